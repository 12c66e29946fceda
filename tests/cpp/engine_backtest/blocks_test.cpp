// A strategy run through blocks of foreseen bars must give the whole outcome it gives when the
// backtester hands it every bar: the same trades, equity, annotations and counts.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backtest/simulator.hpp"
#include "sample_bars.hpp"
#include "scripting/scripts.hpp"

namespace {

using nlohmann::json;
using tovik::strategy::Bar;
using tovik::strategy::BarOutcome;
using tovik::strategy::BarStep;

// Decides from its indicators, the account, the open position and its resting orders; answers
// as the scripts do (JSON), "" when the bar gives nothing.
struct Rules {
    // NAN means no bar has been seen. The first bar sets both averages to its close, and as
    // comparisons with NAN are false, no crossing can be found on it.
    double fast = NAN, slow = NAN, prev_fast = NAN, prev_slow = NAN;
    // Counts bars and drives the order schedule below. Like the averages it is state carried
    // between calls, so bar must run exactly once for each bar and in order; a repeated or skipped
    // bar would change later decisions.
    long seen = 0;
    std::string bar(const BarStep& s) {
        const Bar& b = s.bars[s.index];
        ++seen;
        prev_fast = fast;
        prev_slow = slow;
        // Exponential averages with weights 2/9 and 2/27, which are those of 8 and 26 periods.
        fast = std::isnan(fast) ? b.close : fast + (b.close - fast) * 2 / 9;
        slow = std::isnan(slow) ? b.close : slow + (b.close - slow) * 2 / 27;
        // Three bar heights plus 20 points, so a flat bar still gives a distance above 0 when the
        // point is.
        double range = (b.high - b.low) * 3 + s.point * 20;
        json a = json::array(), x = json::array();
        // Places a pair of resting orders on bars 7, 60, 113 and so on, if no position is open.
        // The buy stop expires by itself after 6 bars, while the sell limit has no expiry and is
        // left to the cancel on bar 30 of the cycle.
        if (seen % 53 == 7 && s.position == 0) {
            a.push_back({{"k", "order"},
                         {"side", "buy"},
                         {"type", "stop"},
                         {"price", b.high + range},
                         {"stop", range * 2},
                         {"target", range * 3},
                         {"expiry", 6},
                         {"tag", "b"}});
            a.push_back({{"k", "order"},
                         {"side", "sell"},
                         {"type", "limit"},
                         {"price", b.high + range * 2},
                         {"stop", range},
                         {"target", range},
                         {"tag", "s"}});
        }
        if (seen % 53 == 30) a.push_back({{"k", "cancel"}, {"tag", "s"}});
        // Writes down an order's remaining life, so a block that let orders age wrongly would
        // change the annotations.
        if (s.orders && !s.orders->empty() && s.orders->front().bars_left == 2)
            x.push_back("left " + std::to_string(s.orders->front().price));
        bool up = prev_fast <= prev_slow && fast > slow,
             down = prev_fast >= prev_slow && fast < slow;
        if (up && s.equity > 9000)
            a.push_back({{"k", "buy"}, {"stop", range * 2}, {"target", range * 4}});
        if (down && s.position >= 0)
            a.push_back({{"k", "sell"}, {"stop", range * 2}, {"target", range * 4}});
        // The stop is optional and is read below, so its presence is tested first.
        if (s.position != 0 && s.equity < s.balance - 25 && s.sl) {
            a.push_back({{"k", "exit"}});
            x.push_back("cut at " + std::to_string(*s.sl));
        }
        // An empty answer marks a quiet bar, which is what lets on_bar carry a block on to the
        // next bar.
        if (a.empty() && x.empty()) return {};
        return json{{"a", a}, {"x", x}}.dump();
    }
};

// One run's state, reached through the runtime's self pointer. calls counts the bars run without
// blocks, or the blocks started with them, not the bars inside a block.
struct Runner {
    Rules rules;
    tovik::scripting::Blocks blocks{"Test"};
    bool in_blocks = false;
    int calls = 0;
};

bool on_bar(void* self, const BarStep& step, BarOutcome* out, std::string* error) {
    auto& r = *static_cast<Runner*>(self);
    if (!r.in_blocks) {
        ++r.calls;
        std::string given = r.rules.bar(step);
        return given.empty() || tovik::scripting::decode_outcome(given, out, error);
    }
    // The rules have already moved past this bar inside an earlier block, so its answer is
    // replayed. Running them again would count the bar twice.
    if (r.blocks.ran_already(step)) return r.blocks.replay(step, out, error);
    ++r.calls;
    std::size_t ahead = r.blocks.foresee(step);
    // k = 0 is the current bar and k = 1 the first foreseen one, so ahead = 3 allows four bars.
    for (std::size_t k = 0; k <= ahead; ++k) {
        std::string given = r.rules.bar(k ? r.blocks.foreseen()[k - 1] : step);
        // The first bar that answers ends the block, since its orders may change what later bars
        // should see. An answer at k = 2 reports three bars as run.
        if (!given.empty()) return r.blocks.ran(step, k + 1, &given, out, error);
    }
    // No bar answered; the null pointer says so for all ahead + 1 of them.
    return r.blocks.ran(step, ahead + 1, nullptr, out, error);
}

// Flattens an outcome to JSON, so one comparison covers it and a failure prints both sides. A
// missing stop or target is written as -1.
json summary(const tovik::backtest::Outcome& o) {
    json trades = json::array();
    for (const auto& t : o.trades)
        trades.push_back({t.id, static_cast<int>(t.side), t.entry_time, t.exit_time, t.entry,
                          t.exit, t.lots, t.sl.value_or(-1), t.tp.value_or(-1), t.reason, t.pnl,
                          t.origin, t.why});
    return {{"ok", o.ok},
            {"error", o.error},
            {"trades", trades},
            {"equity", o.equity.shown()},
            {"dd", o.equity.max_drawdown()},
            {"annotations", o.annotations},
            {"final", o.final_balance},
            {"skipped", o.skipped_orders},
            {"min_lot", o.min_lot_orders}};
}

TEST(Blocks, AStrategyRunThroughBlocksGetsTheOutcomeOfEveryBar) {
    std::vector<Bar> bars, minutes;
    for (const auto& b : tovik::sample_bars(31, 3000, 900, 1700000000))
        bars.push_back(
            {static_cast<double>(b.time), b.open, b.high, b.low, b.close, b.tick_volume, b.spread});
    // 45000 minutes span the same 2,700,000 seconds as the 3000 bars of 900 seconds and start at
    // the same time. Their seed differs, so their prices are a separate series.
    for (const auto& b : tovik::sample_bars(32, 3000 * 15, 60, 1700000000))
        minutes.push_back(
            {static_cast<double>(b.time), b.open, b.high, b.low, b.close, b.tick_volume, b.spread});
    for (auto model : {tovik::backtest::FillModel::ohlc, tovik::backtest::FillModel::m1,
                       tovik::backtest::FillModel::ticks}) {
        tovik::backtest::Settings set;
        set.spec.name = "EURUSD";
        set.tf_seconds = 900;
        set.model = model;
        json seen[2];
        int calls[2] = {0, 0};
        for (int blocked = 0; blocked < 2; ++blocked) {
            // A new Runner for each pass, because the averages and counters of the first would
            // spoil the second.
            Runner r;
            r.in_blocks = blocked;
            tovik::strategy::Runtime rt;
            rt.self = &r;
            rt.info = {"rules", 0.5};
            rt.on_bar = on_bar;
            seen[blocked] = summary(tovik::backtest::simulate(bars, &minutes, set, rt));
            calls[blocked] = r.calls;
        }
        const char* name = tovik::backtest::model_name(model);
        ASSERT_TRUE(seen[0]["ok"].get<bool>()) << name << seen[0]["error"];
        // These minimums keep the comparison meaningful: two runs that did nothing would also be
        // equal.
        EXPECT_GT(seen[0]["trades"].size(), 20u) << name;
        EXPECT_GE(seen[0]["annotations"].size(), 5u) << name;
        EXPECT_EQ(seen[1], seen[0]) << name;
        // The blocks did spare calls: far fewer than one per bar.
        EXPECT_LT(calls[1] * 4, calls[0]) << name;
    }
}

}  // namespace
