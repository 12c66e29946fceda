// The synthetic market of four symbols: history from the engine, first quotes, symbol specs.
#include <algorithm>
#include <cmath>
#include <future>

#include "core/json_bounded.hpp"
#include "host/host.hpp"

namespace tovik::host {

using nlohmann::json;

const std::vector<SampleSymbol>& sample_symbols() {
    static const std::vector<SampleSymbol> kSymbols = {
        {"EURUSD", 11, 1.0, 5, 1.0},
        {"GBPUSD", 23, 1.155, 5, 1.0},
        {"USDJPY", 37, 136.4, 3, 0.67},
        {"XAUUSD", 51, 1890.0, 2, 1.0},
    };
    return kSymbols;
}

double round_price(double x, unsigned digits) {
    const double f = std::pow(10.0, digits);
    return std::round(x * f) / f;  // std::round rounds halves away from zero
}

double point_of(unsigned digits) {
    return std::pow(10.0, -static_cast<double>(digits));
}

json symbol_spec(const SampleSymbol& s) {
    const double point = point_of(s.digits);
    return {{"name", s.name},     {"digits", s.digits},
            {"point", point},     {"pip", (s.digits == 3 || s.digits == 5) ? point * 10 : point},
            {"tick_size", point}, {"tick_value", s.tick_value},
            {"volume_min", 0.01}, {"volume_max", 100.0},
            {"volume_step", 0.01}};
}

Result<BarList> sample_bars_from_output(const EngineOutput& run, const SampleSymbol& s) {
    using R = Result<BarList>;
    if (run.code != 0) return R::fail("sample-bars failed: " + run.stderr_text);
    if (!json_depth_within(run.stdout_text))
        return R::fail("sample-bars: the output nests too deep to be bars");
    json rows;
    try {
        rows = json::parse(run.stdout_text);
    } catch (const json::parse_error& e) {
        return R::fail(std::string("sample-bars: ") + e.what());
    }
    const bool shape_ok =
        rows.is_array() && std::all_of(rows.begin(), rows.end(), [](const json& r) {
            return r.is_array() &&
                   std::all_of(r.begin(), r.end(), [](const json& v) { return v.is_number(); });
        });
    if (!shape_ok) return R::fail("sample-bars: the output is not an array of number arrays");
    auto price = [&](double x) {
        return round_price(((x - 1.1) * 0.25 + 1.1) * s.scale, s.digits);
    };
    BarList bars;
    bars.reserve(rows.size());
    for (const json& r : rows) {
        if (r.size() < 7) continue;
        bars.push_back({r[0].get<double>(), price(r[1].get<double>()), price(r[2].get<double>()),
                        price(r[3].get<double>()), price(r[4].get<double>()), r[5].get<double>(),
                        r[6].get<double>()});
    }
    if (bars.empty()) return R::fail("no sample bars");
    return R::ok(std::move(bars));
}

json first_quote(const SampleSymbol& s, const BarList& bars, std::int64_t now) {
    const Bar& last = bars.back();
    const double ask = round_price(last.close + last.spread * point_of(s.digits), s.digits);
    const Bar& day = bars.size() >= 1440 ? bars[bars.size() - 1440] : bars.front();
    auto num = [](double v) { return std::isfinite(v) ? json(v) : json(); };
    return {{"symbol", s.name},
            {"bid", num(last.close)},
            {"ask", num(ask)},
            {"time_msc", now},
            {"day_open", num(day.open)}};
}

Result<bool> build_sample_market(Engine& engine, std::int64_t now) {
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
    std::vector<Result<BarList>> lists;
    for (auto& r : runs)
        lists.push_back(r.get());
    std::map<std::string, BarList> bars;
    std::map<std::string, json> quotes;
    json specs = json::array();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const SampleSymbol& s = sample_symbols()[i];
        if (!lists[i]) return Result<bool>::fail(lists[i].error);
        quotes[s.name] = first_quote(s, *lists[i].value, now);
        bars[s.name] = std::move(*lists[i].value);
        specs.push_back(symbol_spec(s));
    }
    engine.m1_bars.set(std::move(bars));
    engine.quotes.set(std::move(quotes));
    engine.symbol_specs = std::move(specs);
    return Result<bool>::ok(true);
}

}  // namespace tovik::host
