/*
 * Runs the two strategy sub-commands: each takes its arguments and two streams, and gives back the
 * process's exit code. A bad command line or unreadable file goes through refuse() and gives 2,
 * and a script that does not load gives the loader's code. A backtest takes its flags into
 * optionals, loads the script and bars, fills Settings with defaults, runs simulate() and writes
 * the report, with notes that tell the reader which assumptions were used. The time limit stands
 * apart: a detached thread that shares no state with the commands and ends the process from
 * outside.
 */
#include "backtest/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backtest/bars_file.hpp"
#include "backtest/report.hpp"
#include "backtest/simulator.hpp"
#include "core/files.hpp"
#include "scripting/scripts.hpp"
#include "tvk/interpreter.hpp"
#include "tvk/program.hpp"

namespace tovik::backtest {

namespace {

// Hands back the exit code 2 so a caller can write the sentence and leave in one return statement.
int refuse(std::ostream& err, const std::string& sentence) {
    err << "tovik: " << sentence << "\n";
    return 2;
}

// Loads and checks the script; on a fault prints it the way the host's line form reads it.
std::optional<tvk::Program> load_program(const std::string& path, std::ostream& err, int* code) {
    // `*code` is set only on a failure, so callers read it only when no program comes back.
    std::string why;
    // The file is read before its language is looked at, so an unreadable file gives the same
    // sentence and code 2 for each kind of script.
    const auto text = read_file(path, &why);
    if (!text) {
        *code = refuse(err, "cannot read " + path + ": " + why + ".");
        return std::nullopt;
    }
    if (scripting::language_of(path)) return scripting::load_script(path, err, code);
    tvk::ParseError pe;
    auto program = tvk::parse_program(*text, &pe);
    if (!program) {
        // A fault in the script itself starts with its path and line, not with "tovik: ", and
        // gives 1 where an unreadable file gives 2.
        err << path << ": line " << pe.line << ": " << pe.message << "\n";
        *code = 1;
    }
    return program;
}

// A flag's number: "null" reads as not given; exponents are fine; anything else refuses.
bool number_arg(const std::string& text, std::optional<double>* out) {
    // A reset optional lets "--spread null" behave as if the flag was left out, so the default is
    // chosen later in one place, by value_or.
    if (text == "null") {
        out->reset();
        return true;
    }
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12abc" leaves `end` at "a" and is
    // refused. An empty text leaves `end` at its NUL and needs the test of its own. Overflow gives
    // infinity, which isfinite refuses along with "inf" and "nan".
    if (text.empty() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Decimals of a price from its point size: 0.00001 has a log10 of -5 and gives 5, 0.01 gives 2.
// The rounding takes up the small error of log10, and a point of 10 gives -1, held at 0. A point
// that is not above 0 has no usable logarithm and gives 5.
int digits_of(double point) {
    if (!(point > 0)) return 5;
    double d = std::round(-std::log10(point));
    return static_cast<int>(std::clamp(d, 0.0, 10.0));
}

// The first note of the report: how the chosen model fills orders, in words that must stay true to
// what simulate() does. `sub_bars` shows only in the m1 and ticks texts, and is 0 there when no
// --sub file was given.
std::string fill_note(FillModel m, std::size_t sub_bars) {
    switch (m) {
        case FillModel::open:
            return "Fills: open model: only bar opens are seen; market orders fill at the next "
                   "bar's open, and stops and targets are checked at bar opens only, filling at "
                   "the open.";
        case FillModel::ohlc:
            return "Fills: ohlc model: each bar runs from its open to the extreme against the open "
                   "position (the nearer one when flat), the other extreme and the close; market "
                   "orders fill at the next bar's open, stops and targets at their level (at the "
                   "open when a bar opens past them), and a bar that reaches both takes the stop. "
                   "Moves inside a bar are not known.";
        case FillModel::m1:
            return "Fills: m1 model: each bar runs through its one-minute bars (" +
                   std::to_string(sub_bars) +
                   " given), each walked like an ohlc bar; market orders fill at the next bar's "
                   "open, stops and targets at their level (at a minute's open when it opens past "
                   "them).";
        case FillModel::ticks:
            return "Fills: ticks model: ticks made from the one-minute bars (" +
                   std::to_string(sub_bars) +
                   " given; 4 to 60 ticks a minute after its tick volume, along the open, the "
                   "nearer extreme, the other extreme and the close); market orders fill at the "
                   "next bar's open, stops and targets at the first tick that reaches them, so "
                   "they can slip past the level. The ticks are modelled, not recorded.";
    }
    // Each model returns above; this is only for a value outside the enumeration.
    return {};
}

}  // namespace

int check_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1) return refuse(err, "check takes one file: tovik check FILE.tvk");
    // Scripts of the other languages have a check of their own, so load_program below only gets
    // tvk files from here.
    if (scripting::language_of(args[0])) return scripting::check_command(args[0], out, err);
    int code = 0;
    auto program = load_program(args[0], err, &code);
    if (!program) return code;
    // The name comes from the script and may hold invalid UTF-8, on which dump() throws by
    // default; the replace handler writes a replacement character instead. The quotes and escapes
    // keep the name on one line.
    out << "ok: "
        << nlohmann::json(program->name)
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
        << ", " << tvk::describe(*program) << "\n";
    return 0;
}

// The flags are read and checked before any file is opened, and the report is written to `out`
// last, so each earlier return leaves `out` untouched by this function and explains itself on
// `err`.
int backtest_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty() || args[0].starts_with("--"))
        return refuse(
            err, "backtest needs the script's file first: tovik backtest FILE --bars B.csv --json");
    const std::string script = args[0];
    std::string bars_path, sub_path, symbol = "SYMBOL";
    std::optional<double> point, pip, tick_size, tick_value, tf, balance, risk, spread, commission;
    std::map<std::string, double> set;
    int side = 0;
    FillModel model = FillModel::ohlc;
    bool want_ui = false;
    // Flags that take a plain number, each with the variable it fills. A new one needs its entry
    // here and, where not every number makes sense, a range check after the loop.
    std::map<std::string, std::optional<double>*> numbers = {
        {"--point", &point},
        {"--pip", &pip},
        {"--tick-size", &tick_size},
        {"--tick-value", &tick_value},
        {"--tf", &tf},
        {"--balance", &balance},
        {"--risk", &risk},
        {"--spread", &spread},
        {"--commission", &commission},
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The two flags without a value must be dealt with before the next argument is taken as
        // one. The output is JSON with or without --json.
        if (a == "--ui") want_ui = true;
        if (a == "--json" || a == "--ui") continue;
        if (i + 1 >= args.size()) return refuse(err, a + " needs a value.");
        const std::string& v = args[++i];
        if (auto it = numbers.find(a); it != numbers.end()) {
            if (!number_arg(v, it->second))
                return refuse(err, a + " needs a number, not \"" + v + "\".");
        } else if (a == "--bars") {
            bars_path = v;
        } else if (a == "--sub") {
            sub_path = v;
        } else if (a == "--symbol") {
            symbol = v;
        } else if (a == "--set") {
            // The last "=" splits the text, so "a=b=3" sets the input "a=b" to 3. An empty name is
            // refused, and so is "null", which number_arg accepts but leaves without a value.
            std::size_t eq = v.rfind('=');
            std::optional<double> value;
            if (eq == std::string::npos || eq == 0 || !number_arg(v.substr(eq + 1), &value) ||
                !value)
                return refuse(err, "--set takes name=number, not \"" + v + "\".");
            // A name given twice keeps its last value.
            set[v.substr(0, eq)] = *value;
        } else if (a == "--side") {
            if (v != "long" && v != "short") return refuse(err, "--side is long or short.");
            side = v == "long" ? 1 : -1;
        } else if (a == "--model") {
            auto m = parse_model(v);
            if (!m) return refuse(err, "--model is open, ohlc, m1 or ticks.");
            model = *m;
        } else {
            return refuse(err, "backtest does not take \"" + a + "\".");
        }
    }
    if (bars_path.empty()) return refuse(err, "backtest needs --bars and a bars file.");
    // A flag not given passes both tests; its default is filled in further down. number_arg has
    // already refused NaN, so the comparisons can be relied on.
    auto positive = [](const std::optional<double>& x) { return !x || *x > 0; };
    auto not_negative = [](const std::optional<double>& x) { return !x || *x >= 0; };
    if (!positive(point) || !positive(pip) || !positive(tick_size) || !positive(tick_value))
        return refuse(err, "--point, --pip, --tick-size and --tick-value must be above 0.");
    if (!positive(balance)) return refuse(err, "--balance must be above 0.");
    if (!not_negative(risk) || !not_negative(spread) || !not_negative(commission) ||
        !not_negative(tf))
        return refuse(err, "--risk, --spread, --commission and --tf cannot be below 0.");

    int code = 0;
    auto program = load_program(script, err, &code);
    if (!program) return code;

    std::vector<Bar> bars, sub;
    std::string error;
    if (!read_bars_file(bars_path, &bars, &error)) return refuse(err, error);
    bool have_sub = !sub_path.empty();
    if (have_sub && !read_bars_file(sub_path, &sub, &error)) return refuse(err, error);

    Settings s;
    s.spec.name = symbol;
    s.spec.point = point.value_or(0.00001);
    // The digits, pip and tick size follow the point unless given: a point of 0.00001 makes 5
    // digits, a pip of 0.0001 and a tick size of 0.00001. The point must therefore be set first.
    s.spec.digits = digits_of(s.spec.point);
    s.spec.pip = pip.value_or(s.spec.point * 10);
    s.spec.tick_size = tick_size.value_or(s.spec.point);
    s.spec.tick_value = tick_value.value_or(1.0);
    s.tf_seconds = tf.value_or(0);
    // Without --tf the bar length is the gap between the first two bars: times 3600 and 7200 give
    // 3600. The m1 and ticks models use it to find the one-minute bars inside a bar. With a single
    // bar it stays 0.
    if (s.tf_seconds <= 0 && bars.size() > 1) s.tf_seconds = bars[1].time - bars[0].time;
    s.balance = balance.value_or(10000);
    // A risk of 0 counts as not given, so the script's own risk still applies.
    if (risk && *risk > 0) s.risk_pct = risk;
    s.spread_points = spread;
    s.commission = commission.value_or(0);
    s.side = side;
    s.model = model;

    std::vector<std::string> notes;
    // A value for an input the script does not have is reported in the notes and does not stop the
    // test. The map is sorted, so these notes come in name order.
    for (const auto& [name, value] : set) {
        bool known = false;
        for (const auto& in : program->inputs)
            known = known || in.name == name;
        if (!known)
            notes.push_back("The input " + name + " is not in the script, so its value " +
                            tvk::number_text(value) + " was not used.");
    }
    strategy::Runtime rt = tvk::make_runtime(*program, set, s.spec.pip);
    // The tvk runtime is released before `rt` is overwritten, so each runtime made here gets its
    // own release.
    if (scripting::language_of(script)) {
        strategy::release(rt);
        rt = scripting::make_runtime(script, set, want_ui);
    }
    Outcome outcome = simulate(bars, have_sub ? &sub : nullptr, s, rt);
    // The UI text is asked of the strategy's own state, so it must be fetched before release().
    // The release comes before the test of the outcome, so a failed run frees the strategy too.
    std::string ui_text = want_ui && rt.ui ? rt.ui(rt.self) : std::string();
    strategy::release(rt);
    if (!outcome.ok) {
        err << script << ": " << outcome.error << "\n";
        return 1;
    }

    // The notes start with the fill model, then spread, commission, sizing, side and unused
    // inputs; report_json adds its own after them.
    std::vector<std::string> all = {fill_note(model, sub.size())};
    all.push_back(spread ? "Spread: " + tvk::number_text(*spread) +
                               " points on every bar; buys fill at the ask, the bid plus the "
                               "spread."
                         : "Spread: each bar's own spread; buys fill at the ask, the bid plus "
                           "the spread.");
    if (s.commission > 0)
        all.push_back("Commission: " + tvk::number_text(s.commission) +
                      " per lot for the round turn, taken from each trade's P/L.");
    // The same choice lots_for makes in the simulator: the setting first, then the script's risk.
    // The two must agree or the note would describe another sizing.
    auto risk_used = s.risk_pct ? s.risk_pct : program->risk_pct;
    all.push_back(risk_used ? "Sizing: " + tvk::number_text(*risk_used) +
                                  "% of equity at risk per trade, from the stop distance; a trade "
                                  "without a stop takes 0.1 lots."
                            : "Sizing: 0.1 lots a trade (no risk set).");
    if (side)
        all.push_back(side > 0 ? "Side: long only; sell signals only close longs."
                               : "Side: short only; buy signals only close shorts.");
    all.insert(all.end(), notes.begin(), notes.end());
    auto report = report_json(program->name, outcome, std::move(all));
    scripting::add_ui(report, ui_text);
    write_report(out, report, outcome.trades);
    out << "\n";
    out.flush();
    // The flush above brings out a failed write, such as a full disk, so a report cut short does
    // not end with 0.
    return out ? 0 : 2;
}

double job_time_limit() {
    const char* v = std::getenv("TOVIK_JOB_SECONDS");
    if (v && *v) {
        char* end = nullptr;
        double s = std::strtod(v, &end);
        // Text after the number ("60s"), "inf", "nan", 0 and negative numbers all fall through to
        // the default.
        if (*end == '\0' && std::isfinite(s) && s > 0) return s;
    }
    return 300;
}

void start_job_time_limit(const std::string& file, double seconds) {
    // The sentence is made up front and copied into the thread, which outlives this call and its
    // arguments. When the time is up there is nothing left to format.
    std::string message =
        file + ": the strategy ran too long (" + tvk::number_text(seconds) + " s)\n";
    std::thread([message, seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // The strategy may be anywhere; write the sentence and leave without running destructors.
        ssize_t ignored = ::write(2, message.data(), message.size());
        (void)ignored;
        ::_exit(3);
    }).detach();
}

}  // namespace tovik::backtest
