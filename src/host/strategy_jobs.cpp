// Checks, backtests, sweeps and bar ranges: the host's side of strategy jobs.
#include "host/strategy_jobs.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "core/json_bounded.hpp"
#include "core/json_member.hpp"
#include "core/sandbox.hpp"
#include "core/text.hpp"

namespace tovik::host {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The code point at `i` of UTF-8 text and its length; invalid bytes read as themselves.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xE3 >> 4 is 14, so a sequence of three
    // bytes. A byte that matches no pattern, such as a continuation byte on its own, counts as
    // one.
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps the loop
    // below inside `s`. The length is at least 1 on every path, so callers that step by it always
    // move on.
    if (i + len > s.size()) return {b, 1};
    // The mask drops the length bits of the lead byte: 0x7F >> 3 is 0x0F, so E3 80 80 starts at 3,
    // becomes 0xC0 and then 0x3000, the ideographic space that is_white accepts.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

// Takes decoded code points, not raw bytes: U+00A0 is stored as C2 A0 and matches only after
// code_point has joined the two. U+200B, just past the 0x200A bound, is not white and stays in
// trimmed text.
bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits as an unsigned 64-bit number; nothing when they do not fit.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
    std::uint64_t v = 0;
    for (char c : digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a next digit of 5 gives exactly the maximum and passes, while 6
        // lowers the limit by one and is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The shape shared by every failed check. A null line means that no usable line number was found,
// and the error text is still given.
json failed_check(std::optional<std::uint64_t> line, std::string_view error) {
    return {{"ok", false},
            {"line", line ? json(*line) : json(nullptr)},
            {"error", trim_unicode(error)}};
}

std::optional<json> line_form(const std::string& e) {
    const auto at = e.find(": line ");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 7, j = i;
    while (j < e.size() && ascii_digit(e[j]))
        ++j;
    if (j == i || j + 1 >= e.size() || e[j] != ':' || e[j + 1] != ' ') return std::nullopt;
    const auto n = digits_value(std::string_view(e).substr(i, j - i));
    // A number too large for 64 bits makes this form not match, and check_reply goes on to its
    // other forms. position_form differs here: it keeps the message and reports a null line.
    if (!n) return std::nullopt;
    return failed_check(n, std::string_view(e).substr(j + 2));
}

// Goes through the output line by line for the first ":N: ", as in "s:12: bad name". The message
// ends with its own output line, whereas line_form keeps everything up to the end of the text.
std::optional<json> position_form(const std::string& e) {
    std::size_t start = 0;
    while (start <= e.size()) {
        std::size_t end = e.find('\n', start);
        if (end == std::string::npos) end = e.size();
        std::string_view line(e.data() + start, end - start);
        // Drops the '\r' of a "\r\n" ending. A '\r' at the very end of the text, with no newline
        // after it, is left for the trim in failed_check.
        if (!line.empty() && line.back() == '\r' && end < e.size()) line.remove_suffix(1);
        for (std::size_t c = 0; c < line.size(); ++c) {
            if (line[c] != ':') continue;
            std::size_t j = c + 1;
            while (j < line.size() && ascii_digit(line[j]))
                ++j;
            // Asks for at least one digit and then ": ", so a colon inside a path or a time does
            // not match by itself; the scan then tries the next colon.
            if (j > c + 1 && j + 1 < line.size() && line[j] == ':' && line[j + 1] == ' ')
                return failed_check(digits_value(line.substr(c + 1, j - c - 1)),
                                    line.substr(j + 2));
        }
        if (end == e.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

// A missing key, a value that is not a number and an `obj` that is not an object all read as "not
// given". A number sent as a string is therefore ignored, not refused.
std::optional<double> number_of(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

double now_seconds_exact() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Returns a reference into `request`, or to one shared empty object, so callers can look up keys
// without testing for settings first. The result must not outlive the request.
const json& settings_of(const json& request) {
    static const json none = json::object();
    if (request.is_object()) {
        const auto it = request.find("settings");
        if (it != request.end() && it->is_object()) return *it;
    }
    return none;
}

std::string known_timeframes() {
    return "M1, M5, M15, M30, H1, H4, D1";
}

json range_of(const BarList& bars) {
    // JSON has no NaN or infinity, so such a time becomes null. An empty list gives [null, null],
    // which keeps the reply at two elements.
    auto num = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
    if (bars.empty()) return json::array({nullptr, nullptr});
    return json::array({num(bars.front().time), num(bars.back().time)});
}

// Every sample one-minute bar in [from, to): the tester models inside its bars with all of them,
// not only the newest that charts get.
BarList sample_minutes(Engine& engine, const std::string& symbol, double from, double to) {
    // The bars are copied inside the callback, so the result holds no reference into the shared
    // map once `with` returns. An unknown symbol gives an empty list.
    return engine.m1_bars.with([&](const std::map<std::string, BarList>& all) {
        BarList out;
        const auto it = all.find(symbol);
        if (it == all.end()) return out;
        for (const Bar& b : it->second)
            if (b.time >= from && b.time < to) out.push_back(b);
        return out;
    });
}

}  // namespace

std::string trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, len] = code_point(text, begin);
        if (!is_white(cp)) break;
        begin += len;
    }
    std::size_t end = begin, i = begin;
    // Scans forward only, because UTF-8 is decoded from its lead bytes. `end` moves past each
    // character that is not white, so inner spaces stay and trailing ones are left behind. Text
    // that is all white leaves end equal to begin and gives an empty string.
    while (i < text.size()) {
        auto [cp, len] = code_point(text, i);
        i += len;
        if (!is_white(cp)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

// The forms are tried from the most specific to the loosest: ": line N: ", then the text after a
// script file name, then ":N: ", then the whole output. Because the file name comes before
// position_form, "a.js: x:3: bad" is reported without a line.
json check_reply(const EngineOutput& run) {
    if (run.code == 0) return {{"ok", true}, {"summary", trim_unicode(run.stdout_text)}};
    const std::string& e = run.stderr_text;
    if (auto r = line_form(e)) return *r;
    for (const char* marker : {".js: ", ".py: "}) {
        const auto at = e.find(marker);
        if (at != std::string::npos) return failed_check(std::nullopt, e.substr(at + 5));
    }
    if (auto r = position_form(e)) return *r;
    return failed_check(std::nullopt, e);
}

// There are two kinds of failure: a job that could not run fails the Result, while a script that
// does not compile is a successful Result whose reply has ok false. Callers have to test both.
Result<json> check_script(Engine& engine, const std::string& script) {
    auto run = run_engine_job(engine, {{detect_script_language(script), script}},
                              [](const std::vector<fs::path>& paths) {
                                  return std::vector<std::string>{"check", paths[0].string()};
                              });
    if (!run) return Result<json>::fail(run.error);
    json reply = check_reply(*run.value);
    if (!sandbox_available()) reply["note"] = sandbox_missing_text();
    return Result<json>::ok(std::move(reply));
}

// Both ends are cut with trunc on the same fractions, so neighbouring parts meet without a gap or
// a shared bar. For 100 bars, w1 is [0, 23), w2 [23, 46), w3 [46, 70) and oos [70, 100). The
// select part [60, 80) overlaps both is and oos.
BarList select_test_part(const BarList& bars, std::string_view part) {
    static constexpr struct {
        std::string_view name;
        double a, b;
    } kParts[] = {
        {"is", 0, 0.7},
        {"w1", 0, 0.2333333333333333},
        {"w2", 0.2333333333333333, 0.4666666666666666},
        {"w3", 0.4666666666666666, 0.7},
        {"oos", 0.7, 1},
        {"hold", 0.8, 1},
        {"select", 0.6, 0.8},
    };
    const double n = static_cast<double>(bars.size());
    for (const auto& p : kParts) {
        if (p.name != part) continue;
        const auto from = static_cast<std::size_t>(std::trunc(p.a * n));
        const auto to = static_cast<std::size_t>(std::trunc(p.b * n));
        return BarList(bars.begin() + static_cast<std::ptrdiff_t>(std::min(from, bars.size())),
                       bars.begin() + static_cast<std::ptrdiff_t>(std::min(to, bars.size())));
    }
    return bars;
}

// Both bounds are inclusive and a missing one leaves that side open, unlike the half-open range of
// sample_minutes.
BarList clip_bars(const BarList& bars, std::optional<double> from, std::optional<double> to) {
    BarList out;
    for (const Bar& b : bars)
        if ((!from || b.time >= *from) && (!to || b.time <= *to)) out.push_back(b);
    return out;
}

// Only the exact lower-case words pass. Anything else counts as not given, so backtest_flags
// leaves the flag out and nothing is reported.
std::optional<std::string> parse_side(const json& v) {
    if (v.is_string() && (v == "long" || v == "short")) return v.get<std::string>();
    return std::nullopt;
}

// Matches exactly like parse_side. The values "m1" and "ticks" also make prepare_test_bars gather
// one-minute bars.
std::optional<std::string> parse_model(const json& v) {
    if (v.is_string() && (v == "ohlc" || v == "open" || v == "m1" || v == "ticks"))
        return v.get<std::string>();
    return std::nullopt;
}

std::string report_parse_error(const std::string& message) {
    return "report: " + message;
}

json text_list_to_json(const std::vector<std::string>& texts) {
    json out = json::array();
    for (const auto& t : texts)
        out.push_back(t);
    return out;
}

// Builds the arguments as separate strings, in a fixed order. Settings that are absent or unusable
// are left out, while the symbol and the four price flags are always present.
std::vector<std::string> backtest_flags(const json& request, const json& spec,
                                        std::int64_t tf_seconds, const std::string& bars_path,
                                        const std::optional<std::string>& sub_path) {
    std::vector<std::string> a = {"--bars", bars_path, "--json", "--symbol",
                                  text_of(request, "symbol", "")};
    for (auto [flag, key] : {std::pair{"--point", "point"},
                             {"--pip", "pip"},
                             {"--tick-size", "tick_size"},
                             {"--tick-value", "tick_value"}}) {
        a.push_back(flag);
        // Passes the value as JSON text, so a number keeps the digits of its dump. The word "null"
        // holds the place of a missing key, so the flag still has a value after it.
        a.push_back(spec.is_object() && spec.contains(key) ? spec[key].dump() : "null");
    }
    a.push_back("--tf");
    a.push_back(std::to_string(tf_seconds));
    if (request.is_object() && request.contains("inputs") && request["inputs"].is_object()) {
        for (const auto& [name, value] : request["inputs"].items()) {
            // Only numeric inputs are passed on; strings, booleans and nulls produce no --set.
            if (!value.is_number()) continue;
            a.push_back("--set");
            a.push_back(name + "=" + plain_decimal(value.get<double>()));
        }
    }
    const json& settings = settings_of(request);
    for (auto [key, flag] : {std::pair{"balance", "--balance"},
                             {"risk", "--risk"},
                             {"spread", "--spread"},
                             {"commission", "--commission"}}) {
        const auto v = number_of(settings, key);
        // A balance of 0 would get through here, but prepare_test_bars has refused it by then;
        // this test only decides whether a flag is written.
        if (!v || !std::isfinite(*v) || *v < 0) continue;
        a.push_back(flag);
        a.push_back(plain_decimal(*v));
    }
    if (settings.contains("side")) {
        if (auto side = parse_side(settings["side"])) {
            a.push_back("--side");
            a.push_back(*side);
        }
    }
    // Needs a real JSON true, not 1 or "true", and is left out for the oos part even when asked
    // for. A `settings` that holds keys came from an object request, so request.contains is valid
    // here.
    if (settings.contains("ui") && settings["ui"] == true &&
        !(request.contains("part") && request["part"] == "oos"))
        a.push_back("--ui");
    if (settings.contains("model")) {
        if (auto model = parse_model(settings["model"])) {
            a.push_back("--model");
            a.push_back(*model);
        }
    }
    if (sub_path) {
        a.push_back("--sub");
        a.push_back(*sub_path);
    }
    return a;
}

namespace {

// What a backtest tests, made before its engine run: the symbol description, the tested part and
// the job files' bars, with the host's notes.
struct TestBars {
    // Host notes gathered while the bars are made. run_prepared copies them for each run, so every
    // point of a sweep reports the same ones.
    std::vector<std::string> notes;
    // Stays null until a symbol matches; prepare_test_bars uses that null to tell that the symbol
    // was not found.
    json spec;
    std::int64_t tf_seconds = 0;
    BarList part;
    std::string csv;                    // the part as a bars CSV
    std::optional<std::string> m1_csv;  // the one-minute bars inside it, for m1 and ticks
};

// Steps 2 to 7 and the bars of steps 8 to 10: everything of a test but its script's check and
// the engine run, none of it read from the inputs. A sweep makes it once for all its points.
Result<TestBars> prepare_test_bars(Engine& engine, const json& request, const LiveAccount& live) {
    using R = Result<TestBars>;
    // 2. Timeframe.
    const std::string symbol = text_of(request, "symbol", "");
    // A missing timeframe means M15. An unknown one stops the test here, before any symbol or bar
    // is looked up.
    const std::string tf = text_of(request, "tf", "M15");
    const auto tf_seconds = tester_tf_seconds(tf);
    if (!tf_seconds)
        return R::fail(tf + " is not a timeframe the tester knows (" + known_timeframes() + ")");

    // 3. Dates.
    const json& settings = settings_of(request);
    // Either date may be missing, which leaves that side of the range open. Equal dates are
    // allowed, as only from > to is refused.
    const auto from = number_of(settings, "from");
    const auto to = number_of(settings, "to");
    if (from && to && *from > *to) return R::fail("The To date is before the From date.");
    if (const auto b = number_of(settings, "balance"); b && !(*b > 0))
        return R::fail("The starting balance must be above 0.");
    for (const char* key : {"risk", "spread", "commission"}) {
        // Written as !(v >= 0), not v < 0, so a NaN would be refused too, since comparisons with
        // NaN are false.
        if (const auto v = number_of(settings, key); v && !(*v >= 0))
            return R::fail(std::string("The ") + key + " cannot be below 0.");
    }

    // 4. Bars.
    TestBars t;
    // An alias into `t`, so the matching symbol description is stored straight in the result that
    // is returned.
    json& spec = t.spec;
    BarList bars;
    if (live) {
        for (const auto& s : accounts::account_symbols(*live)) {
            if (s.is_object() && s.contains("name") && s["name"] == symbol) {
                spec = s;
                break;
            }
        }
        if (spec.is_null())
            return R::fail(symbol +
                           " is not a market on this account. Pick one from the Market list.");
        auto got = account_bars_range(*live, symbol, tf, from, to, 10000, 200000);
        if (!got)
            return R::fail("The broker sent no " + symbol + " " + tf + " history (" + got.error +
                           "). Open that chart once so MT5 downloads it, then try again.");
        // A capped range is still tested; the note tells the user that the test begins later than
        // the From date asked for.
        if (got.value->capped)
            t.notes.push_back("The range is longer than 200,000 " + tf +
                              " bars: the test starts at the first bar the broker sent.");
        bars = std::move(got.value->bars);
    } else {
        for (const auto& s : engine.symbol_specs) {
            if (s.is_object() && s.contains("name") && s["name"] == symbol) {
                spec = s;
                break;
            }
        }
        if (spec.is_null())
            return R::fail(symbol +
                           " is not in the sample data (it has EURUSD, GBPUSD, USDJPY, XAUUSD).");
        auto sample = sample_bars(engine, symbol, tf);
        if (!sample) return R::fail(sample.error);
        // The sample bars are moved when no date is set and copied through clip_bars otherwise.
        bars = (from || to) ? clip_bars(*sample.value, from, to) : std::move(*sample.value);
    }

    // 5. The bar still forming is never tested.
    if (!bars.empty() && bars.back().time + static_cast<double>(*tf_seconds) > now_seconds_exact())
        bars.pop_back();

    // 6. Enough bars.
    if (bars.size() < 30) {
        const std::string count =
            bars.empty() ? "no bars" : "only " + std::to_string(bars.size()) + " bars";
        return R::fail(symbol + " " + tf + " has " + count + " in that date range" +
                       (live ? " at your broker" : " of the sample data") +
                       ". Widen the dates or pick a shorter timeframe.");
    }

    // 7. The test part.
    t.part = select_test_part(bars, text_of(request, "part", ""));
    // From here on everything uses the part, so the one-minute bars cover just the tested span and
    // not the whole date range.
    const BarList& part = t.part;

    // 8-10. The bars as the job files carry them, and the one-minute bars inside them when
    // modelled.
    t.csv = bars_csv(part);
    t.tf_seconds = *tf_seconds;
    const auto model = settings.contains("model") ? parse_model(settings["model"]) : std::nullopt;
    // M1 bars have no finer bars to be modelled from, and an empty part has no front() or back()
    // to take the span from.
    if (model && (*model == "m1" || *model == "ticks") && tf != "M1" && !part.empty()) {
        const double first = part.front().time;
        // The end of the last bar, not its opening time: an M15 bar that opens at 12:00 puts
        // `last` at 12:15, so its final minutes are included.
        const double last = part.back().time + static_cast<double>(*tf_seconds);
        BarList minutes;
        if (live) {
            // The request ends at last - 60, the opening time of the last minute inside the span:
            // 12:14 when `last` is 12:15. The loop below still applies [first, last), so no minute
            // outside the tested bars is kept.
            auto got = account_bars_range(*live, symbol, "M1", first, last - 60, 0, 300000);
            if (!got) {
                // Missing one-minute history does not fail the test. The note explains the coarser
                // modelling, and `minutes` stays empty.
                t.notes.push_back("No one-minute history from the broker (" + got.error +
                                  "): bars are modelled from their own open, high, low and close.");
            } else {
                if (got.value->capped)
                    t.notes.push_back(
                        "The broker's one-minute history does not reach the start of the range: "
                        "the first bars are modelled from their own open, high, low and close.");
                for (const Bar& b : got.value->bars)
                    if (b.time >= first && b.time < last) minutes.push_back(b);
            }
        } else {
            minutes = sample_minutes(engine, symbol, first, last);
        }
        // Set whenever the model asks for minutes, even if none were found, so run_prepared writes
        // m1.csv and passes --sub in that case too.
        t.m1_csv = bars_csv(minutes);
    }
    return R::ok(std::move(t));
}

// A test from its checked script and its bars: steps 8 to 13.
Result<json> run_prepared(Engine& engine, const json& request, const LiveAccount& live,
                          const std::string& script, const TestBars& t) {
    using R = Result<json>;
    // The order matters: the callback below finds the script at paths[0], the bars at paths[1] and
    // the optional minutes at paths[2]. A new file has to go after these, or the indexes must
    // change with it.
    std::vector<JobFile> files = {{detect_script_language(script), script}, {"b.csv", t.csv}};
    const bool with_sub = t.m1_csv.has_value();
    if (with_sub) files.push_back({"m1.csv", *t.m1_csv});
    const json& spec = t.spec;
    const BarList& part = t.part;
    // 11. Run; the job layer removes every file it wrote whatever happens.
    auto run = run_engine_job(engine, files, [&](const std::vector<fs::path>& paths) {
        std::vector<std::string> args = {"backtest", paths[0].string()};
        auto flags =
            backtest_flags(request, spec, t.tf_seconds, paths[1].string(),
                           with_sub ? std::optional<std::string>(paths[2].string()) : std::nullopt);
        args.insert(args.end(), flags.begin(), flags.end());
        return args;
    });
    if (!run) return R::fail(run.error);

    // 12. The engine's own message.
    if (run.value->code != 0) {
        // The text up to and including the script's file name is cut, so "x.js: bad input" becomes
        // "bad input". The markers are tried in list order, so ".js: " wins over ".py: " even if
        // it stands later in the text.
        const std::string e = trim_unicode(run.value->stderr_text);
        std::string message = e;
        for (const char* marker : {".js: ", ".py: ", ".tvk: "}) {
            const auto at = e.find(marker);
            if (at != std::string::npos) {
                message = e.substr(at + std::string_view(marker).size());
                break;
            }
        }
        if (message.empty()) message = "The engine stopped without a message.";
        return R::fail(message);
    }

    // 13. The report with the host's keys.
    if (!json_depth_within(run.value->stdout_text))
        return R::fail(report_parse_error("the report nests too deep"));
    // The nesting depth was checked on the raw text above, before a tree is built from it. A parse
    // error becomes a failed Result, so bad engine output does not throw out of here.
    json report;
    try {
        report = json::parse(run.value->stdout_text);
    } catch (const json::parse_error& e) {
        return R::fail(report_parse_error(e.what()));
    }
    // A report of null counts as an empty one and still gets the host's keys; an array, string or
    // number is refused, since those keys need an object.
    if (report.is_null()) report = json::object();
    if (!report.is_object())
        return R::fail(report_parse_error("the engine printed " + std::string(report.type_name()) +
                                          " where a report object belongs."));
    // A copy, because `t` is shared by all points of a sweep; adding the sandbox note to the
    // original would repeat it at each point.
    std::vector<std::string> notes = t.notes;
    if (!sandbox_available()) notes.push_back(sandbox_missing_text());
    if (!notes.empty()) {
        // The host's notes come first and the engine's after them. Without host notes the report's
        // own "notes" are left as they are.
        json all = text_list_to_json(notes);
        if (report.contains("notes") && report["notes"].is_array())
            for (const auto& n : report["notes"])
                all.push_back(n);
        report["notes"] = std::move(all);
    }
    // These keys overwrite any of the same name from the engine, so the source, bar count and
    // range describe the bars the host really passed.
    report["sample"] = live ? json(nullptr) : json(kSampleLabel);
    report["data"] = live ? "broker" : "sample";
    report["bars_used"] = part.size();
    report["range"] = range_of(part);
    return R::ok(json{{"ok", true}, {"report", std::move(report)}});
}

// The test with the bars made at its first call and kept in `bars` for the next ones.
Result<json> backtest_with_bars(Engine& engine, const json& request, const LiveAccount& live,
                                std::optional<TestBars>* bars) {
    const std::string script = text_of(request, "script", "");
    // 1. The script must compile before any bar is fetched.
    auto checked = check_script(engine, script);
    if (!checked) return checked;
    // A script that does not compile comes back as the check's own reply, with its line and error,
    // and no bars are made.
    if ((*checked.value)["ok"] != true) return checked;
    // Filled only when the preparation succeeds; a failure leaves `bars` empty. Reuse is right
    // only while symbol, timeframe, settings, part and account stay the same between calls.
    if (!bars->has_value()) {
        auto made = prepare_test_bars(engine, request, live);
        if (!made) return Result<json>::fail(made.error);
        *bars = std::move(*made.value);
    }
    return run_prepared(engine, request, live, script, **bars);
}

}  // namespace

// Uses a local `bars`, so each single backtest makes its own and nothing is kept between requests.
Result<json> run_backtest(Engine& engine, const json& request, const LiveAccount& live) {
    std::optional<TestBars> bars;
    return backtest_with_bars(engine, request, live, &bars);
}

// Turns a failed Result into a reply with ok false, so the page reads one shape for every outcome.
json handle_backtest(Engine& engine, const json& request, const LiveAccount& live) {
    auto r = run_backtest(engine, request, live);
    if (!r) return {{"ok", false}, {"error", r.error}};
    return std::move(*r.value);
}

json run_sweep(Engine& engine, const json& request, const LiveAccount& live) {
    const std::string input = text_of(request, "input", "");
    const json values =
        request.is_object() && request.contains("values") && request["values"].is_array()
            ? request["values"]
            : json::array();
    // The limit bounds the work, since each value costs a check and an engine run of its own.
    if (input.empty() || values.empty() || values.size() > 25)
        return {{"ok", false}, {"error", "give one input and 1-25 values"}};
    json points = json::array();
    // The bars do not depend on the inputs: made once, at the first point, and carried by every
    // point's job files from there, so every point tests the same bars.
    std::optional<TestBars> bars;
    for (const auto& value : values) {
        // Works on a copy, so each point changes only the swept input and the other inputs keep
        // the values of the request. `values` is not empty here, which proves that the request is
        // an object.
        json copy = request;
        if (!copy.contains("inputs") || !copy["inputs"].is_object())
            copy["inputs"] = json::object();
        copy["inputs"][input] = value;
        auto r = backtest_with_bars(engine, copy, live, &bars);
        json reply = r ? std::move(*r.value) : json{{"ok", false}, {"error", r.error}};
        // The first failing point ends the sweep, and its reply is returned in place of the points
        // gathered so far.
        if (reply["ok"] != true) return reply;
        const json& report = reply["report"];
        // A report without stats gives null, so each value still has its point, in the order
        // asked.
        json stats =
            report.is_object() && report.contains("stats") ? report["stats"] : json(nullptr);
        points.push_back({{"value", value}, {"stats", std::move(stats)}});
    }
    json reply = {{"ok", true},
                  {"input", input},
                  {"points", std::move(points)},
                  {"sample", live ? json(nullptr) : json(kSampleLabel)}};
    if (!sandbox_available()) reply["note"] = sandbox_missing_text();
    return reply;
}

// Returns plain bars for a range: it has neither the 30-bar minimum nor the removal of the last
// bar that prepare_test_bars applies.
json bars_range(Engine& engine, const json& body, const LiveAccount& live) {
    const std::string symbol = text_of(body, "symbol", "");
    const std::string tf = text_of(body, "tf", "M15");
    if (live) {
        // Uses the same two limits as the backtest's own fetch. Whether the range was capped is
        // not passed on in the reply.
        auto got = account_bars_range(*live, symbol, tf, number_of(body, "from"),
                                      number_of(body, "to"), 10000, 200000);
        if (!got) return {{"ok", false}, {"error", got.error}};
        return {{"ok", true}, {"bars", bars_to_json(got.value->bars)}};
    }
    // The one test after the filter covers both the sample lookup and the filtering.
    auto bars = filter_bars_by_time(sample_bars(engine, symbol, tf), number_of(body, "from"),
                                    number_of(body, "to"));
    if (!bars) return {{"ok", false}, {"error", bars.error}};
    return {{"ok", true}, {"bars", bars_to_json(*bars.value)}};
}

}  // namespace tovik::host
