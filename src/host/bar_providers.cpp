// Sample bars at the tester's timeframes, the time filter, and bars as the page receives them.
#include <cmath>
#include <limits>

#include "host/host.hpp"

namespace tovik::host {

namespace {

constexpr std::size_t kMostSampleBars = 5000;

std::int64_t whole_seconds(double t) {
    if (std::isnan(t)) return 0;
    if (t >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

std::int64_t bucket_of(std::int64_t t, std::int64_t seconds) {
    std::int64_t q = t / seconds;
    if (t % seconds != 0 && t < 0) --q;
    return q * seconds;
}

}  // namespace

std::optional<std::int64_t> tester_tf_seconds(std::string_view name) {
    static constexpr std::pair<std::string_view, std::int64_t> kTable[] = {
        {"M1", 60},   {"M5", 300},   {"M15", 900},  {"M30", 1800},
        {"H1", 3600}, {"H4", 14400}, {"D1", 86400},
    };
    for (const auto& [n, s] : kTable)
        if (n == name) return s;
    return std::nullopt;
}

BarList aggregate_bars(const BarList& m1, std::int64_t seconds, std::size_t keep) {
    BarList out;
    out.reserve(seconds <= 60 ? m1.size() : m1.size() / static_cast<std::size_t>(seconds / 60) + 2);
    for (const Bar& b : m1) {
        const double bucket = static_cast<double>(bucket_of(whole_seconds(b.time), seconds));
        if (!out.empty() && out.back().time == bucket) {
            Bar& last = out.back();
            // A NaN in the new bar leaves the old value.
            if (b.high > last.high) last.high = b.high;
            if (b.low < last.low) last.low = b.low;
            last.close = b.close;
            last.spread = b.spread;
            last.tick_volume += b.tick_volume;
        } else {
            out.push_back({bucket, b.open, b.high, b.low, b.close, b.tick_volume, b.spread});
        }
    }
    if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
    return out;
}

Result<BarList> sample_bars(Engine& engine, const std::string& symbol, const std::string& tf) {
    using R = Result<BarList>;
    const auto seconds = tester_tf_seconds(tf);
    if (!seconds) return R::fail("unknown timeframe " + tf);
    return engine.m1_bars.with([&](const std::map<std::string, BarList>& all) {
        const auto it = all.find(symbol);
        if (it == all.end()) return R::fail("unknown symbol " + symbol);
        return R::ok(aggregate_bars(it->second, *seconds, kMostSampleBars));
    });
}

Result<BarList> filter_bars_by_time(Result<BarList> bars, std::optional<double> from,
                                    std::optional<double> to) {
    if (!bars) return bars;
    std::erase_if(*bars.value, [&](const Bar& b) {
        return (from && !(b.time >= *from)) || (to && !(b.time <= *to));
    });
    return bars;
}

nlohmann::json bars_to_json(const BarList& bars) {
    nlohmann::json out = nlohmann::json::array();
    auto num = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); };
    for (const Bar& b : bars) {
        out.push_back(nlohmann::json::array({num(b.time), num(b.open), num(b.high), num(b.low),
                                             num(b.close), num(b.tick_volume), num(b.spread)}));
    }
    return out;
}

}  // namespace tovik::host
