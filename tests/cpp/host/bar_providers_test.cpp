#include <cmath>

#include "fixture.hpp"

using namespace tovik::host;
using nlohmann::json;

namespace {

// `n` one-minute bars from `start`, each with high open+i and tick volume 1.
BarList minutes(double start, int n) {
    BarList out;
    for (int i = 0; i < n; ++i) {
        const double t = start + 60.0 * i;
        out.push_back({t, 1.0 + i, 2.0 + i, 0.5 + i, 1.5 + i, 1, 10.0 + i});
    }
    return out;
}

}  // namespace

TEST(SampleBars, AggregatesToWholeBucketsAndKeepsTheNewest5000) {
    Engine engine;
    // 30 minutes into an hour, 20000 minutes: the first hour bucket is partial.
    engine.m1_bars.set({{"EURUSD", minutes(1700001000, 20000)}});

    auto m1 = sample_bars(engine, "EURUSD", "M1");
    ASSERT_TRUE(m1);
    ASSERT_EQ(m1.value->size(), 5000u);
    EXPECT_EQ(m1.value->back().time, 1700001000 + 60.0 * 19999);

    auto h1 = sample_bars(engine, "EURUSD", "H1");
    ASSERT_TRUE(h1);
    const BarList& h = *h1.value;
    ASSERT_EQ(h.size(), 334u);  // 30 + 333 * 60 + 50 minutes
    for (const Bar& b : h)
        EXPECT_EQ(std::fmod(b.time, 3600), 0) << b.time;
    const Bar& first = h.front();  // minutes 0..29 of the data
    EXPECT_EQ(first.open, 1.0);
    EXPECT_EQ(first.high, 2.0 + 29);
    EXPECT_EQ(first.low, 0.5);
    EXPECT_EQ(first.close, 1.5 + 29);
    EXPECT_EQ(first.tick_volume, 30);
    EXPECT_EQ(first.spread, 10.0 + 29);
    EXPECT_EQ(h[1].tick_volume, 60);

    EXPECT_EQ(sample_bars(engine, "EURUSD", "W1").error, "unknown timeframe W1");
    EXPECT_EQ(sample_bars(engine, "EURUSD", "h1").error, "unknown timeframe h1");
    EXPECT_EQ(sample_bars(engine, "EURUSDm", "M1").error, "unknown symbol EURUSDm");
}

TEST(SampleBars, NegativeTimesRoundDownAndNaNKeepsTheOldExtreme) {
    BarList m1 = {{-30, 1, 2, 1, 1, 1, 1}, {-10, 1, NAN, NAN, 1, 1, 1}, {10, 1, 1, 1, 1, 1, 1}};
    const BarList out = aggregate_bars(m1, 60, 5000);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].time, -60);
    EXPECT_EQ(out[0].high, 2);
    EXPECT_EQ(out[0].low, 1);
    EXPECT_EQ(out[0].tick_volume, 2);
    EXPECT_EQ(out[1].time, 0);
}

TEST(SampleBars, TimeFilterIsInclusiveAndPassesErrorsOn) {
    const BarList bars = minutes(0, 10);
    auto pick = [&](std::optional<double> from, std::optional<double> to) {
        return filter_bars_by_time(Result<BarList>::ok(bars), from, to).value->size();
    };
    EXPECT_EQ(pick(60, 180), 3u);
    EXPECT_EQ(pick(std::nullopt, 60), 2u);
    EXPECT_EQ(pick(500, std::nullopt), 1u);
    EXPECT_EQ(pick(300, 100), 0u);
    EXPECT_EQ(filter_bars_by_time(Result<BarList>::fail("unknown symbol X"), 0, 1).error,
              "unknown symbol X");
}

TEST(SampleBars, JsonRowsHaveSevenNumbersAndNullForNonFinite) {
    const json rows = bars_to_json({{60, 1.5, 2, 1, 1.25, 7, NAN}});
    EXPECT_EQ(rows.dump(), "[[60.0,1.5,2.0,1.0,1.25,7.0,null]]");
}
