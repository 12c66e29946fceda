/*
 * Checks how one-minute bars are grouped into larger ones, filtered by time and written as JSON,
 * and how a range of bars is fetched from a broker in one request or in pages. The grouping tests
 * feed in rising series, so an expected number tells which minute it came from. The range tests
 * use History, which both answers requests and logs them, so they can check the requests made as
 * well as the bars returned. Times are seconds throughout.
 */
#include <cmath>

#include "fixture.hpp"

using namespace tovik::host;
using nlohmann::json;

namespace {

// `n` one-minute bars from `start`, each with high open+i and tick volume 1.
BarList minutes(double start, int n) {
    // The prices and the spread rise by 1 a bar: bar 0 has low 0.5 and close 1.5, bar 29 has high
    // 31, close 30.5 and spread 39.
    BarList out;
    for (int i = 0; i < n; ++i) {
        const double t = start + 60.0 * i;
        out.push_back({t, 1.0 + i, 2.0 + i, 0.5 + i, 1.5 + i, 1, 10.0 + i});
    }
    return out;
}

}  // namespace

TEST(SampleBars, AggregatesToWholeBucketsAndKeepsTheNewest5000) {
    // 1700001000 is 1800 seconds past a multiple of 3600, which puts the first bar in the middle
    // of an hour.
    Engine engine;
    // 30 minutes into an hour, 20000 minutes: the first hour bucket is partial.
    engine.m1_bars.set({{"EURUSD", minutes(1700001000, 20000)}});

    auto m1 = sample_bars(engine, "EURUSD", "M1");
    ASSERT_TRUE(m1);
    // The cap drops the oldest bars: of 20000 minutes the last 5000 stay, so the final bar is
    // still number 19999.
    ASSERT_EQ(m1.value->size(), 5000u);
    EXPECT_EQ(m1.value->back().time, 1700001000 + 60.0 * 19999);

    // The first 30 minutes share one bucket, the next 19920 fill 332 hours and the last 50 make
    // one more: 334.
    auto h1 = sample_bars(engine, "EURUSD", "H1");
    ASSERT_TRUE(h1);
    const BarList& h = *h1.value;
    ASSERT_EQ(h.size(), 334u);  // 30 + 333 * 60 + 50 minutes
    // A bucket carries the start of its hour, not the time of its first minute, so the first one
    // is stamped 1699999200 although its data begins 1800 seconds later.
    for (const Bar& b : h)
        EXPECT_EQ(std::fmod(b.time, 3600), 0) << b.time;
    const Bar& first = h.front();  // minutes 0..29 of the data
    // The open comes from the first minute and the close from the last, high and low are the
    // extremes, and the volumes add up. On this rising series the spread of 39 is both the last
    // and the largest.
    EXPECT_EQ(first.open, 1.0);
    EXPECT_EQ(first.high, 2.0 + 29);
    EXPECT_EQ(first.low, 0.5);
    EXPECT_EQ(first.close, 1.5 + 29);
    EXPECT_EQ(first.tick_volume, 30);
    EXPECT_EQ(first.spread, 10.0 + 29);
    EXPECT_EQ(h[1].tick_volume, 60);

    // Names must match exactly: a lower-case timeframe or a symbol with a suffix is an error, not
    // a near match.
    EXPECT_EQ(sample_bars(engine, "EURUSD", "W1").error, "unknown timeframe W1");
    EXPECT_EQ(sample_bars(engine, "EURUSD", "h1").error, "unknown timeframe h1");
    EXPECT_EQ(sample_bars(engine, "EURUSDm", "M1").error, "unknown symbol EURUSDm");
}

TEST(SampleBars, NegativeTimesRoundDownAndNaNKeepsTheOldExtreme) {
    BarList m1 = {{-30, 1, 2, 1, 1, 1, 1}, {-10, 1, NAN, NAN, 1, 1, 1}, {10, 1, 1, 1, 1, 1, 1}};
    const BarList out = aggregate_bars(m1, 60, 5000);
    ASSERT_EQ(out.size(), 2u);
    // -30 / 60 rounds down to -1, which gives -60. Rounding towards zero would give 0 and merge
    // all three bars into one.
    EXPECT_EQ(out[0].time, -60);
    // Ordered comparisons with NaN are false, so the second bar must neither replace nor spoil the
    // extremes 2 and 1. Its volume still counts, hence 2 below.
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
    // The bars lie at 0, 60 up to 540. Both limits count, so 60 to 180 picks 60, 120 and 180; a
    // missing limit leaves that side open, and reversed limits pick nothing.
    EXPECT_EQ(pick(60, 180), 3u);
    EXPECT_EQ(pick(std::nullopt, 60), 2u);
    EXPECT_EQ(pick(500, std::nullopt), 1u);
    EXPECT_EQ(pick(300, 100), 0u);
    EXPECT_EQ(filter_bars_by_time(Result<BarList>::fail("unknown symbol X"), 0, 1).error,
              "unknown symbol X");
}

TEST(SampleBars, JsonRowsHaveSevenNumbersAndNullForNonFinite) {
    // JSON has no NaN, so the spread becomes null and the row keeps its seven places. Whole
    // numbers print as 60.0 because they are doubles.
    const json rows = bars_to_json({{60, 1.5, 2, 1, 1.25, 7, NAN}});
    EXPECT_EQ(rows.dump(), "[[60.0,1.5,2.0,1.0,1.25,7.0,null]]");
}

namespace {

// A broker history of bars every `tf` seconds from `first` to `last` (both whole bars), answering
// as the bridge does; `largest` is the biggest count it serves (larger asks fail), `fail_all`
// makes every request fail.
struct History {
    // A `first` later than `last` makes an empty history. `tf` must be positive, or the loops
    // below would not end.
    double tf, first, last;
    std::int64_t largest = 1'000'000;
    bool fail_all = false;
    std::vector<json> asked = {};

    tovik::accounts::BarsOrError operator()(const json& extra) {
        // Logged before any failure, so refused requests count in `asked` too.
        asked.push_back(extra);
        if (fail_all) return {std::nullopt, "no answer from the terminal"};
        BarList out;
        auto bar = [&](double t) { out.push_back({t, 1, 2, 0.5, 1.5, 1, 3}); };
        if (extra.contains("since")) {
            // Both ends are inclusive here, while `before` further down is exclusive. `until` must
            // come with `since`, as a lookup in a const json needs the key to exist.
            const double lo = extra["since"].get<double>(), hi = extra["until"].get<double>();
            for (double t = first; t <= last; t += tf)
                if (t >= lo && t <= hi) bar(t);
            return {out, {}};
        }
        const std::int64_t count = extra["count"].get<std::int64_t>();
        if (count > largest) return {std::nullopt, "too many bars asked"};
        const double before = extra["before"].get<double>();
        std::vector<double> times;
        for (double t = first; t <= last; t += tf)
            if (t < before) times.push_back(t);
        // Keeps the newest `count` bars, oldest first: 150 bars with a count of 100 start at index
        // 50. The size check prevents the unsigned subtraction from wrapping when fewer exist.
        const std::size_t from_index =
            times.size() > static_cast<std::size_t>(count) ? times.size() - count : 0;
        for (std::size_t i = from_index; i < times.size(); ++i)
            bar(times[i]);
        return {out, {}};
    }
};

Result<BarsRange> range_of(History& h, double now, std::optional<double> from,
                           std::optional<double> to, std::int64_t count, std::int64_t cap) {
    // Passed by reference so that requests are logged in the caller's `h`, not in a copy.
    return bars_range_from(std::ref(h), now, static_cast<std::int64_t>(h.tf), from, to, count, cap);
}

}  // namespace

TEST(AccountBarsRange, AWholeRangeIsOneSinceUntilRequest) {
    const double day = 86400, now = 1'700'000'000;
    History h{.tf = 3600, .first = 1'690'000'000 - 1'690'000'000 % 3600, .last = now - 3600};
    const double from = now - 10 * day, to = now - day;
    auto r = range_of(h, now, from, to, 10000, 200000);
    ASSERT_TRUE(r) << r.error;
    ASSERT_EQ(h.asked.size(), 1u);
    // `until` is `to` plus one bar, 1699913600 + 3600; the surplus bar is trimmed, as the check on
    // the last bar shows.
    EXPECT_EQ(h.asked[0], (json{{"since", 1'699'136'000}, {"until", 1'699'917'200}}));
    EXPECT_FALSE(r.value->capped);
    ASSERT_FALSE(r.value->bars.empty());
    EXPECT_GE(r.value->bars.front().time, from);
    EXPECT_LE(r.value->bars.back().time, to);
    EXPECT_EQ(r.value->bars.size(), 216u);  // nine days of hours
}

TEST(AccountBarsRange, ARangeBeyondTheCapAsksForTheCapAndSaysItIsCapped) {
    // The broker holds 150 bars; the range wants 300 with a cap of 100.
    const double now = 1'000'000;
    History h{.tf = 60, .first = now - 150 * 60, .last = now - 60};
    auto r = range_of(h, now, now - 300 * 60, std::nullopt, 10000, 100);
    ASSERT_TRUE(r);
    // `before` is exclusive, so one bar past `now` lets a bar starting at `now` in.
    EXPECT_EQ(h.asked[0], (json{{"before", now + 60}, {"count", 100}}));
    // The 100 bars reach back only to now - 6000, short of the start asked for at now - 18000.
    EXPECT_TRUE(r.value->capped);
    ASSERT_EQ(r.value->bars.size(), 100u);
    EXPECT_EQ(r.value->bars.back().time, now - 60);

    // History that reaches the start is not capped, though it asked past the cap.
    History all{.tf = 60, .first = now - 400 * 60, .last = now - 60};
    // The 300 bars wanted fit under the cap of 1000, and the bar exactly at the start is included.
    auto whole = range_of(all, now, now - 300 * 60, std::nullopt, 10000, 1000);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole.value->capped);
    EXPECT_EQ(whole.value->bars.front().time, now - 300 * 60);
}

TEST(AccountBarsRange, PagesBackPastAShortAnswerAndReturnsEachBarOnce) {
    // No start: 1000 bars asked, the broker serves at most 300 a request; the pages shrink until
    // one fits and overlap nothing twice in the result.
    const double now = 10'000'000;
    History h{.tf = 60, .first = now - 5000 * 60, .last = now - 60, .largest = 400};
    auto r = range_of(h, now, std::nullopt, std::nullopt, 1000, 200000);
    ASSERT_TRUE(r) << r.error;
    std::vector<std::int64_t> counts;
    for (const auto& a : h.asked)
        counts.push_back(a["count"].get<std::int64_t>());
    // The first 1000 is refused, then the page size halves from 5000 until 312 is within the 400
    // served. Three pages hold 936 bars, so a fourth is needed: 1248.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1000, 5000, 2500, 1250, 625, 312, 312, 312, 312}));
    const BarList& bars = r.value->bars;
    ASSERT_EQ(bars.size(), 1248u);  // every page kept: paging stops once 1000 are held
    // Steps of exactly 60 seconds show that no bar is lost or repeated where two pages meet.
    for (std::size_t i = 1; i < bars.size(); ++i)
        ASSERT_EQ(bars[i].time, bars[i - 1].time + 60) << i;
}

TEST(AccountBarsRange, FailuresAndEmptyHistories) {
    const double now = 1'000'000;
    History failing{.tf = 60, .first = 0, .last = 0, .fail_all = true};
    auto r = range_of(failing, now, now - 3600, std::nullopt, 10000, 200000);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, "no answer from the terminal");
    // since/until, then the pages 5000 down to 156.
    EXPECT_EQ(failing.asked.size(), 7u);

    // An answer without bars is a success with an empty list, unlike the failed requests above.
    History empty{.tf = 60, .first = 1, .last = 0};
    auto none = range_of(empty, now, now - 3600, std::nullopt, 10000, 200000);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none.value->bars.empty());
    EXPECT_FALSE(none.value->capped);

    History h{.tf = 60, .first = now - 600 * 60, .last = now - 60};
    // The start lies after the end. Bars exist on both sides, yet the result is empty and not an
    // error.
    auto reversed = range_of(h, now, now - 60 * 60, now - 120 * 60, 10000, 200000);
    ASSERT_TRUE(reversed);
    EXPECT_TRUE(reversed.value->bars.empty());
}
