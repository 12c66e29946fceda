// The synthetic market of four symbols: history from the engine, first quotes, symbol specs.
#include <algorithm>
#include <array>
#include <cmath>
#include <future>

#include "core/json_bounded.hpp"
#include "host/host.hpp"

namespace tovik::host {

using nlohmann::json;

// The table is static, so references to its rows stay valid in the threads of build_sample_market,
// which also relies on its order to pair results with symbols.
const std::vector<SampleSymbol>& sample_symbols() {
    static const std::vector<SampleSymbol> kSymbols = {
        {"EURUSD", 11, 1.0, 5, 1.0},
        {"GBPUSD", 23, 1.155, 5, 1.0},
        {"USDJPY", 37, 136.4, 3, 0.67},
        {"XAUUSD", 51, 1890.0, 2, 1.0},
    };
    return kSymbols;
}

// For example, 1.23456789 at 5 digits becomes 123456.789, then 123457, then 1.23457. Infinities
// and NaN pass through, which is why the quotes are tested before they become JSON.
double round_price(double x, unsigned digits) {
    const double f = std::pow(10.0, digits);
    return std::round(x * f) / f;  // std::round rounds halves away from zero
}

double point_of(unsigned digits) {
    return std::pow(10.0, -static_cast<double>(digits));
}

// At 5 or 3 digits the last digit is a tenth of a pip, so EURUSD has a pip of 0.0001 and USDJPY
// 0.01. XAUUSD, at 2 digits, has a pip equal to its point, 0.01.
json symbol_spec(const SampleSymbol& s) {
    const double point = point_of(s.digits);
    return {{"name", s.name},     {"digits", s.digits},
            {"point", point},     {"pip", (s.digits == 3 || s.digits == 5) ? point * 10 : point},
            {"tick_size", point}, {"tick_value", s.tick_value},
            {"volume_min", 0.01}, {"volume_max", 100.0},
            {"volume_step", 0.01}};
}

namespace {

// The rows of "sample-bars" read as the parser meets them, without a document: the host reads
// 80,000 of them at every start. Rows of fewer than seven numbers are skipped, numbers past the
// seventh ignored; anything but an array of number arrays spoils the shape.
struct BarRows : nlohmann::json_sax<json> {
    // Handlers for wrong values clear shape but return true, so parsing goes on and a later syntax
    // error is still reported first. Only parse_error stops the parse. Depth 1 is the outer array
    // and depth 2 a row.
    std::vector<std::array<double, 7>> rows;
    std::array<double, 7> row{};
    std::size_t in_row = 0;
    int depth = 0;
    bool shape = true;
    std::string error;

    bool number(double v) {
        if (depth != 2) {
            shape = false;
        } else {
            // The count goes on past the seventh number while the store stops, which keeps a long
            // row from writing outside the array.
            if (in_row < row.size()) row[in_row] = v;
            ++in_row;
        }
        return true;
    }
    bool not_a_number() {
        shape = false;
        return true;
    }
    bool null() override { return not_a_number(); }
    bool boolean(bool) override { return not_a_number(); }
    bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return number(v); }
    bool string(string_t&) override { return not_a_number(); }
    bool binary(binary_t&) override { return not_a_number(); }
    bool start_object(std::size_t) override { return not_a_number(); }
    bool key(string_t&) override { return not_a_number(); }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override {
        if (++depth > 2) shape = false;
        in_row = 0;
        return true;
    }
    bool end_array() override {
        // The row buffer is not cleared between rows; this test makes that harmless, since a row
        // is kept only after all seven places were written anew. It must run before depth drops.
        if (depth == 2 && in_row >= row.size()) rows.push_back(row);
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }
};

}  // namespace

Result<BarList> sample_bars_from_output(const EngineOutput& run, const SampleSymbol& s) {
    using R = Result<BarList>;
    if (run.code != 0) return R::fail("sample-bars failed: " + run.stderr_text);
    // Checked before the parse, so output that nests too deep is refused without being read into
    // rows.
    if (!json_depth_within(run.stdout_text))
        return R::fail("sample-bars: the output nests too deep to be bars");
    BarRows read;
    // A row is at least 14 characters ("[1,1,1,1,1,1,1]"); the engine's are about 50.
    read.rows.reserve(run.stdout_text.size() / 48);
    if (!json::sax_parse(run.stdout_text, &read)) return R::fail("sample-bars: " + read.error);
    if (!read.shape) return R::fail("sample-bars: the output is not an array of number arrays");
    // Shrinks moves around 1.1 to a quarter, then scales them to the symbol: 1.14 becomes 1.11,
    // which is 2097.9 for XAUUSD at scale 1890. The order of prices is kept, so a high stays at or
    // above its low.
    auto price = [&](double x) {
        return round_price(((x - 1.1) * 0.25 + 1.1) * s.scale, s.digits);
    };
    BarList bars;
    bars.reserve(read.rows.size());
    for (const auto& r : read.rows)
        bars.push_back({r[0], price(r[1]), price(r[2]), price(r[3]), price(r[4]), r[5], r[6]});
    // An empty array parses well and has the right shape, so it is caught here; first_quote needs
    // at least one bar.
    if (bars.empty()) return R::fail("no sample bars");
    return R::ok(std::move(bars));
}

json first_quote(const SampleSymbol& s, const BarList& bars, std::int64_t now) {
    const Bar& last = bars.back();
    const double ask = round_price(last.close + last.spread * point_of(s.digits), s.digits);
    // 1440 one-minute bars make a day, so 20000 bars give index 18560. A shorter history uses its
    // first bar.
    const Bar& day = bars.size() >= 1440 ? bars[bars.size() - 1440] : bars.front();
    auto num = [](double v) { return std::isfinite(v) ? json(v) : json(); };
    return {{"symbol", s.name},
            {"bid", num(last.close)},
            {"ask", num(ask)},
            {"time_msc", now},
            {"day_open", num(day.open)}};
}

Result<bool> build_sample_market(Engine& engine, std::int64_t now) {
    // Milliseconds become whole-minute seconds, less 20000 bars of 60 seconds: 1700000030000 gives
    // 1699999980, then 1698799980. The offset must change along with the two figures passed to the
    // engine below.
    const std::int64_t start = (now / 60000) * 60 - 1200000;
    // The four runs are independent: they go side by side, and their results are read in table
    // order, so the first failing row still names the failure.
    std::vector<std::future<Result<BarList>>> runs;
    for (const SampleSymbol& s : sample_symbols()) {
        runs.push_back(std::async(std::launch::async, [&engine, &s, start] {
            auto run = run_engine_cli(engine.engine_exe, {"sample-bars", std::to_string(s.seed),
                                                          "20000", "60", std::to_string(start)});
            if (!run) return Result<BarList>::fail(run.error);
            return sample_bars_from_output(*run.value, s);
        }));
    }
    // Every run is collected before any result is judged, so no thread still uses the engine when
    // a failure returns.
    std::vector<Result<BarList>> lists;
    for (auto& r : runs)
        lists.push_back(r.get());
    std::map<std::string, BarList> bars;
    std::map<std::string, json> quotes;
    json specs = json::array();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const SampleSymbol& s = sample_symbols()[i];
        if (!lists[i]) return Result<bool>::fail(lists[i].error);
        // The quote has to be made before the next line moves the bars away.
        quotes[s.name] = first_quote(s, *lists[i].value, now);
        bars[s.name] = std::move(*lists[i].value);
        specs.push_back(symbol_spec(s));
    }
    // The engine is written only after all symbols succeeded, so a failure leaves no half-built
    // market in it.
    engine.m1_bars.set(std::move(bars));
    engine.quotes.set(std::move(quotes));
    engine.symbol_specs = std::move(specs);
    return Result<bool>::ok(true);
}

}  // namespace tovik::host
