// What a Tovik Script sees and computes bar by bar, read through its explanations.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "tvk/interpreter.hpp"
#include "tvk/program.hpp"

namespace {

using tovik::strategy::Bar;

struct Trace {
    std::vector<std::string> lines;  // the explanations of each bar, "" when none
    std::vector<std::vector<tovik::strategy::Action>> actions;
    std::string error;
};

std::vector<Bar> bars_from_closes(const std::vector<double>& closes) {
    std::vector<Bar> bars;
    double t = 1704067200;  // Monday 2024-01-01 00:00 UTC
    double prev = closes.front();
    for (double c : closes) {
        bars.push_back({t, prev, std::max(prev, c) + 1, std::min(prev, c) - 1, c, 10, 2});
        prev = c;
        t += 3600;
    }
    return bars;
}

Trace run(const std::string& body, const std::vector<Bar>& bars, int position = 0,
          std::map<std::string, double> set = {}) {
    tovik::tvk::ParseError e;
    auto p = tovik::tvk::parse_program("strategy \"T\"\ninput n = 3\non bar:\n" + body, &e);
    Trace t;
    if (!p) {
        t.error = "parse line " + std::to_string(e.line) + ": " + e.message;
        return t;
    }
    auto rt = tovik::tvk::make_runtime(*p, set, 0.0001);
    tovik::strategy::BarOutcome out;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        tovik::strategy::BarStep s;
        s.bars = bars.data();
        s.index = i;
        s.point = 0.00001;
        s.pip = 0.0001;
        s.position = position;
        s.open_trades = position != 0;
        s.equity = 1000;
        s.balance = 900;
        out.clear();
        if (!rt.on_bar(rt.self, s, &out, &t.error)) break;
        std::string line;
        for (const auto& x : out.explains)
            line += (line.empty() ? "" : "|") + x;
        t.lines.push_back(line);
        t.actions.push_back(out.actions);
    }
    tovik::strategy::release(rt);
    return t;
}

std::vector<std::string> values(const std::string& expr, const std::vector<double>& closes) {
    auto t = run("  explain \"\", " + expr + "\n", bars_from_closes(closes));
    EXPECT_EQ(t.error, "");
    for (auto& l : t.lines)
        l = l.substr(2, l.size() - 3);  // " (x)" -> "x"
    return t.lines;
}

using V = std::vector<std::string>;

TEST(TvkInterpreter, SeriesFunctionsWarmUpThenFollowTheirDefinitions) {
    std::vector<double> c = {1, 2, 3, 4, 5, 4};
    EXPECT_EQ(values("sma(close, n)", c), (V{"na", "na", "2", "3", "4", "4.33333"}));
    // Seeded with the first three's average, then alpha = 2 / (3 + 1).
    EXPECT_EQ(values("ema(close, n)", c), (V{"na", "na", "2", "3", "4", "4"}));
    EXPECT_EQ(values("highest(close, n)", c), (V{"na", "na", "3", "4", "5", "5"}));
    EXPECT_EQ(values("lowest(close, 2)", c), (V{"na", "1", "2", "3", "4", "4"}));
    EXPECT_EQ(values("highest(high[1], 2)", c), (V{"na", "na", "3", "4", "5", "6"}));
    // Gains 1,1,1 then loss 1: Wilder's averages 1 and 0, then 2/3 and 1/3.
    EXPECT_EQ(values("rsi(close, n)", c), (V{"na", "na", "na", "100", "100", "66.66667"}));
    // True ranges 2, 3, 3, 3, 3, 3 (high = max + 1, low = min - 1).
    EXPECT_EQ(values("atr(n)", c), (V{"na", "na", "2.66667", "2.77778", "2.85185", "2.90123"}));
    // A series of a series skips the values that are not there yet.
    EXPECT_EQ(values("sma(sma(close, 2), 2)", c), (V{"na", "na", "2", "3", "4", "4.5"}));
}

TEST(TvkInterpreter, HistoryArithmeticAndMissingValues) {
    std::vector<double> c = {10, 12, 11};
    EXPECT_EQ(values("close[1]", c), (V{"na", "10", "12"}));
    EXPECT_EQ(values("close[1.5] + high[n - 3]", c), (V{"na", "23", "25"}));  // counts floored
    EXPECT_EQ(values("close - close[2]", c), (V{"na", "na", "1"}));
    EXPECT_EQ(values("close / 0", c), (V{"na", "na", "na"}));
    EXPECT_EQ(values("min(close, 11, 13)", c), (V{"10", "11", "11"}));
    EXPECT_EQ(values("max(close, close[1])", c), (V{"na", "12", "12"}));
    EXPECT_EQ(values("-close * 2 + 1", c), (V{"-19", "-23", "-21"}));
    EXPECT_EQ(
        values("floor(close / 4) + ceil(close / 4) + round(close / 4) + sqrt(close * 0 + 16)", c),
        (V{"12", "13", "12"}));
    EXPECT_EQ(values("not (close > 11)", c), (V{"1", "0", "1"}));
    EXPECT_EQ(values("close[1] > 0", c), (V{"0", "1", "1"}));
    EXPECT_EQ(values("abs(open - close)", c), (V{"0", "2", "1"}));
}

TEST(TvkInterpreter, UnitsAndBarValues) {
    std::vector<double> c = {1, 2, 3};
    EXPECT_EQ(values("20 pips", c)[0], "0.002");
    EXPECT_EQ(values("0.5% + 30m + 4h + 1d", c)[0], "102600.005");
    EXPECT_EQ(values("hour * 100 + minute", c), (V{"0", "100", "200"}));
    EXPECT_EQ(values("weekday", c)[0], "1");  // Monday
    EXPECT_EQ(values("bar_index", c), (V{"0", "1", "2"}));
    EXPECT_EQ(values("volume + spread + point + pip", c)[0], "12.00011");
    EXPECT_EQ(values("equity - balance + position + open_trades", c)[0], "100");
    EXPECT_EQ(values("time - time[1]", c)[2], "3600");
}

// Hour, minute and weekday count from whole seconds, down before 1970 and far ahead alike.
TEST(TvkInterpreter, ClockValuesBeforeTheEpochAndFarAhead) {
    auto bars = bars_from_closes({1, 2, 3, 4, 5});
    const double times[] = {-1, -4 * 86400 - 0.5, -11 * 86400, 1e12 + 5 * 3600 + 7 * 60, 59.9};
    for (std::size_t i = 0; i < bars.size(); ++i)
        bars[i].time = times[i];
    auto t = run("  explain \"\", hour, minute, weekday\n", bars);
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(t.lines,
              (V{" (23, 59, 3)", " (23, 59, 6)", " (0, 0, 0)", " (6, 53, 5)", " (0, 0, 4)"}));
}

TEST(TvkInterpreter, CrossesNeedThePreviousBarOnTheOtherSide) {
    std::vector<double> c = {1, 3, 5, 5, 2, 1, 6};
    auto t =
        run("  if close crosses above 4:\n    explain \"up\"\n"
            "  if close crosses below 4:\n    explain \"down\"\n",
            bars_from_closes(c));
    EXPECT_EQ(t.lines, (V{"", "", "up", "", "down", "", "up"}));
}

// Both sides of and/or run, so a crossing behind a false condition keeps its memory.
TEST(TvkInterpreter, AndOrRunBothSides) {
    std::vector<double> c = {1, 5, 1, 5};
    auto t = run("  if bar_index >= 3 and close crosses above 3:\n    explain \"x\"\n",
                 bars_from_closes(c));
    EXPECT_EQ(t.lines, (V{"", "", "", "x"}));
}

// Each place keeps its own memory: the same call written twice agrees wherever both run on every
// bar, and a place behind a condition sees only the bars on which it runs.
TEST(TvkInterpreter, SeriesMemoryBelongsToItsPlace) {
    std::vector<double> c = {1, 2, 3, 4, 5, 6, 7, 8};
    auto t =
        run("  if ema(close, 2) > 0:\n    explain \"a\", ema(close, 2)\n"
            "  explain \"b\", ema(close, 2), ema(close + 0, n - 1), sma(x, 2)\n"
            "  x = close\n"
            "  if bar_index >= 4:\n    explain \"c\", ema(close, 2)\n"
            "  elif ema(close, 2) > 0:\n    explain \"d\"\n",
            bars_from_closes(c));
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(t.lines,
              (V{"b (na, na, na)", "a (na)|b (1.5, 1.5, na)|d", "a (2.5)|b (2.5, 2.5, 1.5)|d",
                 "a (3.5)|b (3.5, 3.5, 2.5)|d", "a (4.5)|b (4.5, 4.5, 3.5)|c (na)",
                 "a (5.5)|b (5.5, 5.5, 4.5)|c (5.5)", "a (6.5)|b (6.5, 6.5, 5.5)|c (6.5)",
                 "a (7.5)|b (7.5, 7.5, 6.5)|c (7.5)"}));
}

// A call that shares a place with an earlier one reads that call's value, not a name the earlier
// value was stored in and then changed; a bar that runs again (a live bar closing after its
// warm-up) feeds no series twice.
TEST(TvkInterpreter, SharedCallsAndARepeatedBarKeepTheirValues) {
    auto bars = bars_from_closes({1, 2, 3, 4, 5});
    tovik::tvk::ParseError e;
    auto p = tovik::tvk::parse_program(
        "strategy \"T\"\non bar:\n  a = ema(close, 2)\n  a = a * 10\n  b = ema(close, 2)\n"
        "  s = sma(close, 2)\n  t = sma(close, 2)\n  if s crosses above 2 and a > 0:\n"
        "    explain \"up\"\n  explain \"\", a, b, t\n",
        &e);
    ASSERT_TRUE(p) << e.message;
    auto rt = tovik::tvk::make_runtime(*p, {}, 0.0001);
    std::vector<std::string> lines;
    for (std::size_t i : {0, 1, 2, 3, 3, 4}) {
        tovik::strategy::BarStep s;
        s.bars = bars.data();
        s.index = i;
        tovik::strategy::BarOutcome out;
        std::string error;
        ASSERT_TRUE(rt.on_bar(rt.self, s, &out, &error)) << error;
        std::string line;
        for (const auto& x : out.explains)
            line += (line.empty() ? "" : "|") + x;
        lines.push_back(line);
    }
    tovik::strategy::release(rt);
    EXPECT_EQ(lines, (V{" (na, na, na)", " (15, 1.5, 1.5)", "up| (25, 2.5, 2.5)", " (35, 3.5, 3.5)",
                        " (35, 3.5, 3.5)", " (45, 4.5, 4.5)"}));
}

// A bar run again gives what it gave the first time and leaves the later bars as if it had run
// once, for every kind of series call: a fixed length, a length worked out on the bar, one on the
// bar's own value, each past its warm-up, and one behind a condition that first holds when the
// bar runs again (that call takes the bar then).
TEST(TvkInterpreter, ARepeatedBarFeedsNoKindOfSeriesTwice) {
    auto bars = bars_from_closes({1, 3, 2, 5, 4, 6, 3, 7});
    tovik::tvk::ParseError e;
    auto p = tovik::tvk::parse_program(
        "strategy \"T\"\non bar:\n  k = 2 + bar_index * 0\n"
        "  explain \"\", atr(2), atr(k), ema(close, 2), ema(close + 0, 2), ema(close, k)\n"
        "  explain \"\", sma(high, 2), sma(close, k), rsi(low, 2), rsi(close, k)\n"
        "  explain \"\", highest(open, 2), lowest(close, k)\n"
        "  if position > 0:\n"
        "    explain \"\", ema(close, k), sma(close, 2), atr(3), highest(close, k)\n",
        &e);
    ASSERT_TRUE(p) << e.message;
    // Bars by number and the position each run sees.
    auto lines_of = [&](const std::vector<std::pair<std::size_t, int>>& runs) {
        auto rt = tovik::tvk::make_runtime(*p, {}, 0.0001);
        std::vector<std::string> lines;
        for (auto [i, position] : runs) {
            tovik::strategy::BarStep s;
            s.bars = bars.data();
            s.index = i;
            s.position = position;
            tovik::strategy::BarOutcome out;
            std::string error;
            EXPECT_TRUE(rt.on_bar(rt.self, s, &out, &error)) << error;
            std::string line;
            for (const auto& x : out.explains)
                line += x;
            lines.push_back(line);
        }
        tovik::strategy::release(rt);
        return lines;
    };
    std::vector<std::pair<std::size_t, int>> single, repeated;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        single.emplace_back(i, 1);
        if (i == 0 || i == 3 || i == 5) repeated.emplace_back(i, 0);
        repeated.emplace_back(i, 1);
        if (i == 3 || i == 6) repeated.emplace_back(i, 1);
    }
    auto once = lines_of(single);
    auto again = lines_of(repeated);
    std::vector<std::string> again_held;  // the runs that see the position
    for (std::size_t k = 0; k < repeated.size(); ++k)
        if (repeated[k].second == 1) again_held.push_back(again[k]);
    EXPECT_EQ(again_held, (V{once[0], once[1], once[2], once[3], once[3], once[4], once[5], once[6],
                             once[6], once[7]}));
    EXPECT_EQ(std::count(once[7].begin(), once[7].end(), '('), 4) << once[7];
}

TEST(TvkInterpreter, BlocksVariablesAndOrders) {
    std::vector<double> c = {1, 2, 3, 4};
    auto t =
        run("  count = count + 1\n"
            "  if bar_index == 0:\n    count = 0\n"
            "  if count == 1:\n    buy stop: 20 pips, target: n * pip\n"
            "  elif count == 2:\n    sell\n"
            "  else:\n    exit\n"
            "  explain \"c\", count\n",
            bars_from_closes(c));
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(t.lines, (V{"c (0)", "c (1)", "c (2)", "c (3)"}));
    ASSERT_EQ(t.actions[1].size(), 1u);
    EXPECT_EQ(t.actions[1][0].kind, tovik::strategy::ActionKind::buy);
    EXPECT_NEAR(*t.actions[1][0].stop, 0.002, 1e-12);
    EXPECT_NEAR(*t.actions[1][0].target, 0.0003, 1e-12);
    EXPECT_EQ(t.actions[2][0].kind, tovik::strategy::ActionKind::sell);
    EXPECT_FALSE(t.actions[2][0].stop);
    EXPECT_EQ(t.actions[3][0].kind, tovik::strategy::ActionKind::exit);
    EXPECT_EQ(t.actions[0][0].kind, tovik::strategy::ActionKind::exit);
}

TEST(TvkInterpreter, SetValuesTakeTheInputsUnit) {
    tovik::tvk::ParseError e;
    auto p = tovik::tvk::parse_program(
        "strategy \"S\"\ninput gap = 10 pips\ninput len = 2\non bar:\n  explain \"\", gap, len\n",
        &e);
    ASSERT_TRUE(p);
    auto rt = tovik::tvk::make_runtime(*p, {{"gap", 25}}, 0.01);
    auto bars = bars_from_closes({1});
    tovik::strategy::BarOutcome out;
    std::string error;
    tovik::strategy::BarStep s;
    s.bars = bars.data();
    s.point = 0.001;
    s.pip = 0.01;
    ASSERT_TRUE(rt.on_bar(rt.self, s, &out, &error));
    EXPECT_EQ(out.explains[0], " (0.25, 2)");
    tovik::strategy::release(rt);
}

TEST(TvkInterpreter, RuntimeFaultsNameTheirLine) {
    auto bars = bars_from_closes({1, 2});
    EXPECT_EQ(run("  x = ema(close, n - 3)\n", bars).error,
              "line 4: ema needs a length from 1 to 10000000, not 0.");
    EXPECT_EQ(run("  x = 1\n  y = close[x - 2]\n", bars).error,
              "line 5: a history such as close[1] counts back from 0, not -1.");
}

}  // namespace
