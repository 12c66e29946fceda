#include "sample_bars.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tovik {

namespace {

// splitmix64: small, fast and the same on every platform, unlike the standard distributions.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

double round5(double x) {
    return std::round(x * 100000.0) / 100000.0;
}

}  // namespace

std::vector<SampleBar> sample_bars(std::uint64_t seed, std::uint64_t count, std::int64_t seconds,
                                   std::int64_t start) {
    constexpr double kBase = 1.1;
    constexpr double kStep = 0.0005;  // scale of one bar's move
    constexpr double kPull = 0.001;   // pull back towards the base per bar
    Rng rng{seed};
    std::vector<SampleBar> bars;
    bars.reserve(static_cast<std::size_t>(count));
    double price = round5(kBase + (rng.uniform() - 0.5) * 0.01);
    for (std::uint64_t i = 0; i < count; ++i) {
        SampleBar b;
        b.time = start + static_cast<std::int64_t>(i) * seconds;
        b.open = price;
        double z = rng.uniform() + rng.uniform() + rng.uniform() - 1.5;  // bell-shaped, centred
        b.close = round5(price + z * kStep + kPull * (kBase - price));
        b.high = round5(std::max(b.open, b.close) + rng.uniform() * kStep * 0.5);
        b.low = round5(std::min(b.open, b.close) - rng.uniform() * kStep * 0.5);
        b.tick_volume = 20 + std::floor(rng.uniform() * 180);
        b.spread = 8 + std::floor(rng.uniform() * 7);
        price = b.close;
        bars.push_back(b);
    }
    return bars;
}

std::string sample_bars_json(const std::vector<SampleBar>& bars) {
    // Written straight out, number by number with the JSON library's own formatting: the same
    // text as building the document and dumping it, without a value per number. The host reads
    // these at every start.
    std::string out;
    out.reserve(bars.size() * 64 + 2);
    char buf[64];
    auto whole = [&](std::int64_t v) {
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    };
    auto number = [&](double v) {
        if (!std::isfinite(v)) {
            out += "null";
            return;
        }
        out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, v));
    };
    out += '[';
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const SampleBar& b = bars[i];
        if (i) out += ',';
        out += '[';
        whole(b.time);
        for (double v : {b.open, b.high, b.low, b.close}) {
            out += ',';
            number(v);
        }
        out += ',';
        whole(static_cast<std::int64_t>(b.tick_volume));
        out += ',';
        whole(static_cast<std::int64_t>(b.spread));
        out += ']';
    }
    out += ']';
    return out;
}

}  // namespace tovik
