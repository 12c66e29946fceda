/*
 * Checks the per-bar feature table and the analog search built on it, using made-up markets whose
 * right answers can be worked out by hand. Bars go into lens_features, which gives one row per
 * bar, and the tests read columns by name to see where values begin, turn to NaN or stay 0. The
 * search tests pass such rows, or hand-made ones, together with the same bars to analog_search and
 * read its JSON. Rows and bars must have equal length and order, since a row's index is also its
 * bar's index.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lensdv/analog.hpp"
#include "lensfeat/features.hpp"

using namespace tovik::lensfeat;
using tovik::lensdv::analog_search;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kMonday = 4 * 24 * kHour;  // 1970-01-05 00:00 UTC

// The tests name their columns through this, so they keep working when a feature moves. The result
// is used as a subscript with no check, so the name has to be a known one.
int at(std::string_view name) {
    return feature_index(name);
}

// A zig-zag market: every bar moves, so ATR is never 0; volume and spread vary.
LensBars zigzag(std::size_t n, std::int64_t t0 = 0, std::int64_t step = 15 * 60000) {
    LensBars b;
    double price = 1.1;
    for (std::size_t i = 0; i < n; ++i) {
        // The sign comes from a fixed scramble of i, so runs are repeatable without a random
        // generator. Bar 1 gives 7919 % 13 = 2, which is below 6, so it rises by 0.0004 * 2 =
        // 0.0008; bar 3 gives 6, so it falls by 0.0016.
        const double move = ((i * 7919) % 13 < 6 ? 1 : -1) * 0.0004 * (1 + (i % 5));
        const double open = price;
        price += move;
        b.time.push_back(t0 + static_cast<std::int64_t>(i) * step);
        b.open.push_back(open);
        b.close.push_back(price);
        // The upper wick is twice the lower one, so a mix-up of the two sides would show. With
        // both wicks the range is at least 0.0003 above the move itself and is never 0.
        b.high.push_back(std::max(open, price) + 0.0002);
        b.low.push_back(std::min(open, price) - 0.0001);
        b.tick_volume.push_back(100 + static_cast<double>(i % 17));
        b.spread.push_back(10 + static_cast<double>(i % 3));
    }
    return b;
}

TEST(Features, CompleteDataIsFiniteFromBar384) {
    const LensBars b = zigzag(500);
    const auto rows = lens_features(b, 1e-5);
    ASSERT_EQ(rows.size(), 500u);
    for (std::size_t i = 384; i < rows.size(); ++i)
        for (std::size_t j = 0; j < kFeatureCount; ++j)
            ASSERT_TRUE(std::isfinite(rows[i][j])) << "bar " << i << " " << LENS_FEATURE_NAMES[j];
    // Each pair below pins the first bar at which a look-back is full. A 384-bar return at bar 383
    // would need bar -1. The 14-bar ATR starts at bar 13, so 256 values of it are complete at 13 +
    // 255 = 268, not at 267.
    EXPECT_TRUE(std::isnan(rows[383][at("ret_384_atrs")]));
    EXPECT_TRUE(std::isnan(rows[267][at("atr_pct_256")]));
    EXPECT_TRUE(std::isfinite(rows[268][at("atr_pct_256")]));
    EXPECT_TRUE(std::isnan(rows[222][at("atr_ratio_224")]));
    EXPECT_TRUE(std::isfinite(rows[223][at("atr_ratio_224")]));
    EXPECT_TRUE(std::isfinite(rows[95][at("vol_z")]));
    EXPECT_TRUE(std::isfinite(rows[95][at("rv_ratio")]));
    EXPECT_TRUE(std::isnan(rows[94][at("rv_ratio")]));
}

TEST(Features, TimeOfWeekAndSessions) {
    const struct {
        std::int64_t time;
        double how;  // hours since Monday 00:00 UTC
        int asia, london, ny;
    } cases[] = {
        {0, 72, 1, 0, 0},                  // Thursday 00:00
        {-1, 71.99999972222222, 0, 0, 0},  // day -1, hour 23
        {kMonday, 0, 1, 0, 0},
        {kMonday + 7 * kHour, 7, 1, 1, 0},
        {kMonday + 12 * kHour, 12, 0, 1, 1},
        {kMonday + 21 * kHour, 21, 0, 0, 0},
    };
    // The week is mapped onto a circle of 168 hours, so Sunday night lies next to Monday morning.
    // Hour 12 gives an angle of 12 * 2π / 168, about 0.449. The case at -1 ms needs rounding down
    // rather than towards zero, or it would land on Thursday instead of late Wednesday.
    for (const auto& c : cases) {
        LensBars b = zigzag(20);
        // All 20 bars share one time, so the row that is read depends on the clock value alone and
        // not on the spacing of bars.
        b.time.assign(20, c.time);
        const auto row = lens_features(b, 1e-5)[19];
        const double angle = c.how * 6.283185307179586 / 168;
        EXPECT_NEAR(row[at("how_sin")], std::sin(angle), 1e-12) << c.time;
        EXPECT_NEAR(row[at("how_cos")], std::cos(angle), 1e-12) << c.time;
        EXPECT_EQ(row[at("sess_asia")], c.asia) << c.time;
        EXPECT_EQ(row[at("sess_london")], c.london) << c.time;
        EXPECT_EQ(row[at("sess_ny")], c.ny) << c.time;
    }
    // Bars at -1 ms and 0 ms fall on two days, so the second opens a day of its own.
    LensBars b = zigzag(20);
    b.time.assign(20, -1);
    b.time[19] = 0;
    const auto rows = lens_features(b, 1e-5);
    std::vector<double> tr;
    // The expected ATR is rebuilt here from the same helpers. Bar 0 has no earlier close, so it
    // uses its own, which leaves high minus low as its true range.
    for (std::size_t i = 0; i < 20; ++i)
        tr.push_back(true_range(b.high[i], b.low[i], b.close[i == 0 ? 0 : i - 1]));
    const auto atr = rolling_mean(tr, 14);
    // Bar 19 is measured from its own open, as the first bar of its day, while bar 18 still goes
    // back to the open of bar 0. A day split by truncating division would put -1 and 0 in one day
    // and fail the first check.
    EXPECT_NEAR(rows[19][at("day_open_dist")], (b.close[19] - b.open[19]) / atr[19], 1e-9);
    EXPECT_NEAR(rows[18][at("day_open_dist")], (b.close[18] - b.open[0]) / atr[18], 1e-9);
}

TEST(Features, DegenerateBars) {
    LensBars b = zigzag(300);
    // With no range, body and wicks would be 0 / 0; the rule is that they read 0. The ATR still
    // holds earlier moving bars, so range_atr is a true 0 and not NaN.
    b.high[299] = b.low[299] = b.close[299] = b.open[299];  // high = low
    b.high[250] = kNaN;                                     // a NaN high alone
    b.close[200] = kNaN;                                    // a NaN close
    const auto rows = lens_features(b, 1e-5);
    const auto& flat = rows[299];
    EXPECT_EQ(flat[at("body_range")], 0);
    EXPECT_EQ(flat[at("wick_up")], 0);
    EXPECT_EQ(flat[at("wick_dn")], 0);
    EXPECT_EQ(flat[at("range_atr")], 0);
    const auto& nan_high = rows[250];
    EXPECT_TRUE(std::isnan(nan_high[at("range_atr")]));
    EXPECT_EQ(nan_high[at("body_range")], 0);
    EXPECT_EQ(nan_high[at("wick_up")], 0);
    EXPECT_EQ(nan_high[at("wick_dn")], 0);
    EXPECT_TRUE(std::isfinite(nan_high[at("hi_dist_16")]));  // the true range keeps its third term
    // The 56 bars ending at 260 are 205 to 260: they take in the NaN high of bar 250 but not the
    // NaN close of bar 200, so this shows that the high alone does not spoil the average.
    EXPECT_TRUE(std::isfinite(rows[260][at("atr_ratio_56")]));
    // A NaN close spoils two returns, the one into bar 200 and the one out of it into bar 201. A
    // window of 96 returns still holds the second at bar 296 and is free of it at 297.
    for (std::size_t i = 200; i <= 296; ++i)
        EXPECT_TRUE(std::isnan(rows[i][at("rv_ratio")])) << i;
    EXPECT_TRUE(std::isfinite(rows[297][at("rv_ratio")]));
}

TEST(Features, AFlatStretchHasNoAtr) {
    LensBars b = zigzag(600);
    // Every price equals the close of bar 299, so even bar 300 has a true range of 0 against its
    // previous close. The stretch of 300 bars is longer than the 256 ATR values and their 14-bar
    // lead-in, so the last row sees only zeros.
    for (std::size_t i = 300; i < 600; ++i)
        b.open[i] = b.high[i] = b.low[i] = b.close[i] = b.close[299];
    const FeatureRow row = lens_features(b, 1e-5)[599];
    for (const char* name : {"ret_1_atr", "range_atr", "hi_dist_16", "atr_ratio_56", "spread_atr"})
        EXPECT_TRUE(std::isnan(row[at(name)])) << name;
    EXPECT_TRUE(std::isnan(row[at("atr_bps")]));
    // A path of length 0 would make this ratio 0 / 0 too, but it reads 0, unlike the features
    // divided by ATR, which read NaN.
    EXPECT_EQ(row[at("er_8")], 0);
    EXPECT_EQ(row[at("er_32")], 0);
    // Ties share the middle rank: ranks 1 to 256 average 128.5, and 128.5 / 256 = 0.501953125. The
    // rank is taken on the raw ATR of 0, so it exists although atr_bps is NaN.
    EXPECT_EQ(row[at("atr_pct_256")], 0.501953125);  // equal to all 256 values of its window
}

TEST(AnalogSearch, NeedsMoreThan688BarsAndKeepsAnalogsApart) {
    // The last bar is the query. With 688 bars there is no result and with 689 there is, so this
    // pair holds the exact boundary.
    const LensBars short_bars = zigzag(688);
    EXPECT_TRUE(analog_search(lens_features(short_bars, 1e-5), short_bars).is_null());
    const LensBars b = zigzag(689);
    const nlohmann::json echo = analog_search(lens_features(b, 1e-5), b);
    ASSERT_TRUE(echo.is_object());
    // Candidates are bars 400 .. 592: at most 13 slots 16 apart, and nearer ones crowd out some.
    const int n = echo["n"];
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 12);
    EXPECT_EQ(echo["horizon"], 24);
    EXPECT_EQ(echo["paths"].size(), static_cast<std::size_t>(n));
    // Every analog is counted on exactly one side, so the two counts must add up to n.
    EXPECT_EQ(echo["up"].get<int>() + echo["down"].get<int>(), n);
    for (const auto& p : echo["paths"])
        EXPECT_EQ(p.size(), 24u);
}

TEST(AnalogSearch, AnalogsLieAtLeast16BarsApartNearestFirst) {
    // Feature 0 alone tells the rows apart: bars 500, 515 and 516 lie next to the query (0), the
    // rest far off, nearer the older they are.
    const std::size_t n = 689;
    LensBars b;
    std::vector<FeatureRow> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The sine makes the closes differ from place to place, so a path taken from the wrong bar
        // would not match the expected one. Highs and lows keep a fixed distance from the close,
        // so the ATR stays above 0.
        const double c = 1.0 + 0.01 * std::sin(static_cast<double>(i));
        b.close.push_back(c);
        b.high.push_back(c + 0.001);
        b.low.push_back(c - 0.001);
        rows[i].fill(0.5);
        rows[i][0] = 100.0 + static_cast<double>(i);
    }
    rows[500][0] = 0.0;
    rows[515][0] = 0.001;  // 15 bars from 500: skipped
    rows[516][0] = 0.002;  // 16 bars from 500: taken
    rows[n - 1][0] = 0.0;
    const nlohmann::json echo = analog_search(rows, b);
    ASSERT_EQ(echo["n"], 12);
    // Rebuilds the path of one analog: the 24 closes after bar idx as moves from its own close, in
    // units of the ATR of the 14 bars ending at idx. The results are compared exactly, so the
    // order of the floating-point steps matters here.
    auto path_of = [&](std::size_t idx) {
        double trs = 0;
        for (std::size_t k = idx - 13; k <= idx; ++k)
            trs += true_range(b.high[k], b.low[k], b.close[k - 1]);
        nlohmann::json p = nlohmann::json::array();
        for (std::size_t k = 1; k <= 24; ++k)
            p.push_back((b.close[idx + k] - b.close[idx]) / (trs / 14));
        return p;
    };
    // Nearest first: 500, 516, then the far rows oldest first, 16 apart: 400, 416, ...
    const std::size_t expected[] = {500, 516, 400, 416, 432, 448, 464, 480, 532, 548, 564, 580};
    for (std::size_t a = 0; a < 12; ++a)
        EXPECT_EQ(echo["paths"][a], path_of(expected[a])) << a;
}

TEST(AnalogSearch, QuantileInterpolates) {
    using tovik::lensdv::quantile;
    EXPECT_TRUE(std::isnan(quantile({}, 0.5)));
    // Sorted, the values are 1, 2, 3, 4; the position is 0.25 * 3 = 0.75, so the result lies three
    // quarters of the way from 1 to 2. The input need not be sorted.
    EXPECT_DOUBLE_EQ(quantile({3, 1, 2, 4}, 0.25), 1.75);
    EXPECT_DOUBLE_EQ(quantile({5}, 0.75), 5);
}

}  // namespace
