// The synthetic bar series behind the sample market: a mean-reverting random walk near 1.1,
// the same for the same seed. The host rescales it to each symbol's price level.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tovik {

struct SampleBar {
    std::int64_t time = 0;  // seconds since the Unix epoch, start of the bar
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double tick_volume = 0;
    double spread = 0;  // points of 0.00001
};

constexpr std::uint64_t kMostSampleBars = 10'000'000;

std::vector<SampleBar> sample_bars(std::uint64_t seed, std::uint64_t count, std::int64_t seconds,
                                   std::int64_t start);

// One JSON array of [time, open, high, low, close, tick_volume, spread] arrays.
std::string sample_bars_json(const std::vector<SampleBar>& bars);

}  // namespace tovik
