// The same rules in Tovik Script, JavaScript and Python give the same trades on the same bars.
#include <gtest/gtest.h>

#include "script_helpers.hpp"

namespace {

using namespace script_test;

// Reference rules: kJs and kPy below state the same inputs, lengths, distances and risk, so a
// change here must be made in all three or the trades part. The indicators are worked out above
// the conditions, so each is called on every bar whichever rule fires.
const char* kTvk = R"(strategy "Rules" (risk: 1%)
input fast = 12
input slow = 30
input top = 70

on bar:
  a = atr(14)
  r = rsi(close, 14)
  f = ema(close, fast)
  s = ema(close, slow)
  m = sma(close, 20)
  if f crosses above s:
    buy stop: a * 2, target: a * 3
  if f crosses below s:
    sell stop: a * 2, target: a * 3
  if r crosses above top and position > 0 and close > m:
    exit
)";

// The inputs carry the same names and defaults as in kTvk, because the test overrides them by name
// with --set. A literal 12 in place of ctx.inputs.fast would still pass the first setup and fail
// the second, which sets fast to 8.
const char* kJs =
    R"(export const meta = { name: "Rules", risk: "1%", inputs: { fast: 12, slow: 30, top: 70 } };

export function onBar(ctx) {
  const a = ctx.ta.atr(14);
  const r = ctx.ta.rsi(ctx.close, 14);
  const f = ctx.ta.ema(ctx.close, ctx.inputs.fast);
  const s = ctx.ta.ema(ctx.close, ctx.inputs.slow);
  const m = ctx.ta.sma(ctx.close, 20);
  if (ctx.crossAbove(f, s)) ctx.buy({ stop: a * 2, target: a * 3 });
  if (ctx.crossBelow(f, s)) ctx.sell({ stop: a * 2, target: a * 3 });
  if (ctx.crossAbove(r, ctx.inputs.top) && ctx.position > 0 && ctx.bar.close > m) ctx.closePosition();
}
)";

// Same order of rules as in the other two: buy, sell, then the exit on a cross of the RSI above
// `top` while long and above the 20-bar average.
const char* kPy =
    R"(meta = {"name": "Rules", "risk": "1%", "inputs": {"fast": 12, "slow": 30, "top": 70}}


def on_bar(ctx):
    a = ctx.ta.atr(14)
    r = ctx.ta.rsi(ctx.close, 14)
    f = ctx.ta.ema(ctx.close, ctx.inputs["fast"])
    s = ctx.ta.ema(ctx.close, ctx.inputs["slow"])
    m = ctx.ta.sma(ctx.close, 20)
    if ctx.cross_above(f, s):
        ctx.buy(stop=a * 2, target=a * 3)
    if ctx.cross_below(f, s):
        ctx.sell(stop=a * 2, target=a * 3)
    if ctx.cross_above(r, ctx.inputs["top"]) and ctx.position > 0 and ctx.bar["close"] > m:
        ctx.close_position()
)";

// Runs each rule file through the backtest command on the same bars and flags. The Tovik Script
// run comes first and becomes the reference that the JavaScript and Python runs are held to.
TEST(CrossLanguage, TheSameRulesGiveTheSameTradesInEveryLanguage) {
    const std::string files[] = {write_text("rules.tvk", kTvk), write_text("rules.js", kJs),
                                 write_text("rules.py", kPy)};
    // The setups differ in fill model, and the second also changes two inputs and allows one side
    // only, so overrides and the side filter are compared across languages too.
    struct Setup {
        const char* bars;
        std::vector<std::string> flags;
    } setups[] = {
        {"cross-a.csv", {"--model", "ohlc"}},
        {"cross-b.csv",
         {"--model", "open", "--set", "fast=8", "--set", "top=65", "--side", "long"}},
    };
    std::uint64_t seed = 11;
    for (const auto& setup : setups) {
        // Each setup gets its own series, seed 11 and then 12, made once outside the file loop so
        // that the three languages read the same CSV.
        std::string bars = sample_csv(setup.bars, 3000, seed++);
        json first;
        for (const auto& file : files) {
            std::vector<std::string> args = {file, "--bars", bars, "--json"};
            args.insert(args.end(), setup.flags.begin(), setup.flags.end());
            Result r = backtest(args);
            // A failed run must stop the test here, since its output need not be JSON and the
            // parse below would throw.
            ASSERT_EQ(r.code, 0) << file << ": " << r.err;
            json rep = json::parse(r.out);
            json trades = trade_core(rep);
            // Null means no run has been stored yet. trade_core returns an array even when there
            // are no trades, so this branch is taken for the first file only.
            if (first.is_null()) {
                first = trades;
                EXPECT_GT(trades.size(), 10u) << setup.bars;
                bool exits = false;
                // Index 8 is the reason in the order trade_core packs a trade: side, two times,
                // entry, exit, lots, sl, tp, reason, pnl. Reordering that list breaks this check.
                for (const auto& t : trades)
                    exits = exits || t[8] == "exit";
                EXPECT_TRUE(exits) << "the exit rule never ran on " << setup.bars;
            } else {
                // Prices, lots and profit are compared exactly, with no tolerance, so the
                // languages must do the same arithmetic down to the last bit.
                EXPECT_EQ(trades, first) << file << " on " << setup.bars;
            }
        }
    }
}

}  // namespace

namespace {

// The calendar of both languages: the first Friday of the month at 08:30 New York time, on both
// sides of the summer-time changes.
TEST(CrossLanguage, BothLanguagesSeeTheSameNextRelease) {
    // Speaks on the first bar only, so annotation 0 holds the release time. A throw on an
    // unexpected CPI event makes the run fail, which the exit code check catches.
    const std::string js = write_text("event.js", R"(export function onBar(ctx) {
  if (ctx.index === 0) ctx.explain(String(ctx.nextEvent("farm").time));
  if (ctx.index === 0 && ctx.nextEvent("CPI") !== null) throw new Error("no CPI here");
}
)");
    // int() drops any decimal part, so the text matches what JavaScript's String() gives for a
    // whole number.
    const std::string py = write_text("event.py", R"(def on_bar(ctx):
    if ctx.index == 0:
        ctx.explain(str(int(ctx.next_event("farm")["time"])))
        assert ctx.next_event("CPI") is None
)");
    // 08:30 in New York is 13:30 UTC in winter and 12:30 in summer. The last case starts before
    // the clocks go back and its release falls after: using the offset of the start day would give
    // 1762518600, an hour early.
    struct Case {
        std::int64_t start;
        const char* release;
    } cases[] = {
        {1740787200, "1741354200"},  // 2025-03-01: 7 March 13:30 UTC, before summer time
        {1751241600, "1751632200"},  // 2025-06-30: 4 July 12:30 UTC
        {1761868800, "1762522200"},  // 2025-10-31: 7 November 13:30 UTC, summer time over
    };
    for (const auto& c : cases) {
        // Three bars are enough because the scripts act on index 0. The start time is part of the
        // name, so each case has its own file.
        std::string bars =
            sample_csv("event-" + std::to_string(c.start) + ".csv", 3, 1, 900, c.start);
        for (const auto& file : {js, py}) {
            Result r = backtest({file, "--bars", bars, "--json"});
            ASSERT_EQ(r.code, 0) << file << r.err;
            // An annotation keeps its text at index 1, hence the release times above are strings.
            EXPECT_EQ(json::parse(r.out)["annotations"][0][1], c.release) << file << c.start;
        }
    }
}

}  // namespace

namespace {

// Both languages run through blocks of bars between the bars that give something, each with its
// own packing of the bars: a strategy that decides from equity, the open position and its
// resting orders (and says so only now and then) must get the same whole report in both.
TEST(CrossLanguage, AStrategyReadingItsAccountGetsTheSameWholeReportInBothLanguages) {
    // Orders go in on bars 102, 199, 296 and so on (index 5 fails the `> 30` test), when flat. The
    // buy stop lasts 8 bars; the sell limit has no expiry and is cancelled by its tag 35 bars
    // later. The texts appear only under conditions on the account, so a wrong equity, stop level
    // or bars_left in one language changes the report.
    const std::string js = write_text("account.js", R"(export function onBar(ctx) {
  const a = ctx.ta.atr(14);
  const f = ctx.ta.ema(ctx.close, 12), s = ctx.ta.ema(ctx.close, 30);
  const h = ctx.ta.highest(ctx.high, 20);
  if (ctx.index > 30 && ctx.index % 97 === 5 && ctx.position === 0) {
    ctx.order({ side: "buy", type: "stop", price: h, stop: a * 2, target: a * 3, expiryBars: 8, tag: "b", why: "brk" });
    ctx.order({ side: "sell", type: "limit", price: h + a, stop: a * 2, target: a * 2, tag: "s" });
  }
  if (ctx.index % 97 === 40) ctx.cancel("s");
  if (ctx.orders.length && ctx.orders[0].bars_left === 3) ctx.explain("left " + ctx.orders[0].price);
  if (ctx.crossAbove(f, s) && ctx.equity > 9000) ctx.buy({ stop: a * 2, target: a * 3 });
  if (ctx.crossBelow(f, s) && ctx.position >= 0) ctx.sell({ stop: a * 2, target: a * 3 });
  if (ctx.positions.length && ctx.equity < ctx.balance - 40) ctx.explain("down " + ctx.positions[0].sl);
}
)");
    // repr() and JavaScript's number-to-text both write the shortest digits that read back as the
    // same double, so unrounded prices in these texts can be compared as they are.
    const std::string py = write_text("account.py", R"(def on_bar(ctx):
    a = ctx.ta.atr(14)
    f, s = ctx.ta.ema(ctx.close, 12), ctx.ta.ema(ctx.close, 30)
    h = ctx.ta.highest(ctx.high, 20)
    if ctx.index > 30 and ctx.index % 97 == 5 and ctx.position == 0:
        ctx.order(side="buy", type="stop", price=h, stop=a * 2, target=a * 3, expiry_bars=8, tag="b", why="brk")
        ctx.order(side="sell", type="limit", price=h + a, stop=a * 2, target=a * 2, tag="s")
    if ctx.index % 97 == 40:
        ctx.cancel("s")
    if ctx.orders and ctx.orders[0]["bars_left"] == 3:
        ctx.explain("left " + repr(ctx.orders[0]["price"]))
    if ctx.cross_above(f, s) and ctx.equity > 9000:
        ctx.buy(stop=a * 2, target=a * 3)
    if ctx.cross_below(f, s) and ctx.position >= 0:
        ctx.sell(stop=a * 2, target=a * 3)
    if ctx.positions and ctx.equity < ctx.balance - 40:
        ctx.explain("down " + repr(ctx.positions[0]["sl"]))
)");
    // Both series begin at the default start and cover the same span: 2000 bars of 900 s and 30000
    // of 60 s are each 1800000 s. Changing one count without the other leaves bars without
    // minutes.
    std::string bars = sample_csv("account-m15.csv", 2000, 21);
    std::string minutes = sample_csv("account-m1.csv", 2000 * 15, 22, 60);
    for (const char* model : {"ohlc", "m1"}) {
        std::vector<std::string> flags = {"--bars",  bars,  "--sub", minutes,
                                          "--model", model, "--json"};
        std::vector<std::string> a = {js}, b = {py};
        a.insert(a.end(), flags.begin(), flags.end());
        b.insert(b.end(), flags.begin(), flags.end());
        Result rj = backtest(a), rp = backtest(b);
        ASSERT_EQ(rj.code, 0) << rj.err;
        ASSERT_EQ(rp.code, 0) << rp.err;
        json j = json::parse(rj.out), p = json::parse(rp.out);
        // Two empty reports would also be equal, so these floors make sure that trades and texts
        // were really produced.
        EXPECT_GT(j["trades"].size(), 20u) << model;
        EXPECT_GT(j["annotations"].size(), 5u) << model;
        // The whole report is compared, not just trade_core, so a field that depended on the
        // language or the script's file name would fail here.
        EXPECT_EQ(p, j) << model;
    }
}

// A Python series is made on its first read and grown by the block loop after it; the open
// position is read from the block in hand. Series read first late, now and then, or from the
// previous bar, the bar itself and the open position on a block's last bar must read as the
// JavaScript context reads them, while orders cut the blocks short.
TEST(CrossLanguage, SeriesReadLateOrNowAndThenReadTheSameInBothLanguages) {
    // q turns a price into whole units of 0.00001 (1.08423 gives 108423), so both languages print
    // integers. The periods 11, 13, 17 and 19 share no factor, so orders and reads keep meeting at
    // different offsets. `open` is first read on bar 150 and `volume` on bar 156, long after the
    // series began; reading either earlier would lose the late first read.
    const std::string js = write_text("late.js", R"(const q = (x) => Math.round(x * 100000);
export function onBar(ctx) {
  const i = ctx.index, a = ctx.ta.atr(5);
  if (i % 11 === 3) ctx.position > 0 ? ctx.sell({ stop: a * 3, target: a }) : ctx.buy({ stop: a * 3, target: a });
  if (i === 150) ctx.explain("o " + ctx.open.length + " " + q(ctx.open[0]) + " " + q(ctx.open[149]) + " " + q(ctx.open[150]));
  if (i > 150 && i % 13 === 0) ctx.explain("v " + ctx.volume[i - 1] + " " + q(ctx.open[i]) + " " + (ctx.times[i] - ctx.time));
  if (i % 17 === 0 && ctx.positions.length) ctx.explain("p " + q(ctx.positions[0].entry) + " " + q(ctx.positions[0].sl) + " " + ctx.positions[0].time);
  if (i > 10 && i % 19 === 0) ctx.explain("b " + q(ctx.bar.high) + " " + q(a) + " " + ctx.low.length);
}
)");
    // Must read the same series on the same bars as late.js. Python's round goes to even on an
    // exact half where Math.round goes up; prices with five decimals scale to whole numbers and do
    // not meet that case.
    const std::string py = write_text("late.py", R"(def q(x):
    return round(x * 100000)


def on_bar(ctx):
    i, a = ctx.index, ctx.ta.atr(5)
    if i % 11 == 3:
        if ctx.position > 0:
            ctx.sell(stop=a * 3, target=a)
        else:
            ctx.buy(stop=a * 3, target=a)
    if i == 150:
        ctx.explain("o %d %d %d %d" % (len(ctx.open), q(ctx.open[0]), q(ctx.open[149]), q(ctx.open[150])))
    if i > 150 and i % 13 == 0:
        ctx.explain("v %d %d %d" % (ctx.volume[i - 1], q(ctx.open[i]), ctx.times[i] - ctx.time))
    if i % 17 == 0 and ctx.positions:
        p = ctx.positions[0]
        ctx.explain("p %d %d %d" % (q(p["entry"]), q(p["sl"]), p["time"]))
    if i > 10 and i % 19 == 0:
        ctx.explain("b %d %d %d" % (q(ctx.bar["high"]), q(a), len(ctx.low)))
)");
    // Over 1500 bars the texts that need no open position already number 183: one "o", 104 "v" and
    // 78 "b". The floor of 100 below therefore holds whatever the trades do.
    std::string bars = sample_csv("late-m15.csv", 1500, 31);
    Result rj = backtest({js, "--bars", bars, "--json"}),
           rp = backtest({py, "--bars", bars, "--json"});
    ASSERT_EQ(rj.code, 0) << rj.err;
    ASSERT_EQ(rp.code, 0) << rp.err;
    json j = json::parse(rj.out), p = json::parse(rp.out);
    EXPECT_GT(j["trades"].size(), 50u);
    EXPECT_GT(j["annotations"].size(), 100u);
    EXPECT_EQ(p["annotations"], j["annotations"]);
    EXPECT_EQ(p["trades"], j["trades"]);
}

// The Python harness keeps the bar history in mappings of 65536 bars, then 131072, made anew
// (the bars so far copied over) as a backtest outgrows them. Series read first past a new
// mapping (summed whole), read across its edges and an ATR first called there must read as in
// JavaScript.
TEST(CrossLanguage, SeriesReadAcrossTheHistorysGrowthReadTheSameInBothLanguages) {
    // The listed bars sit on both sides of 65536 and 131072. `high` is first read on bar 70001 and
    // the ATR first called on 131073; the orders use fixed distances so that they do not call it
    // sooner. The close index falls back to i while bar 65536 does not exist yet.
    const std::string js = write_text("grown.js", R"(const q = (x) => Math.round(x * 100000);
const at = [65535, 65536, 65600, 70001, 131071, 131072, 131073, 139999];
export function onBar(ctx) {
  const i = ctx.index, c = ctx.close;
  if (i % 97 === 5) ctx.position > 0 ? ctx.sell({ stop: 0.003, target: 0.001 }) : ctx.buy({ stop: 0.003, target: 0.001 });
  if (!at.includes(i)) return;
  const h = i > 70000 ? ctx.high : null, a = i > 131072 ? ctx.ta.atr(7) : 0;
  ctx.explain([c.length, q(c[0]), q(c[65535]), q(c[i > 65536 ? 65536 : i]), q(c[i - 1]), q(ctx.bar.close)].join(" "));
  if (h) ctx.explain(["h", h.length, q(h.reduce((t, x) => t + x, 0)), q(h[65536]), q(h[i]), q(a)].join(" "));
}
)");
    // The loop adds one value at a time from the left, as reduce does, so both sums round alike.
    // The built-in sum may correct for rounding and give other digits.
    const std::string py = write_text("grown.py", R"(def q(x):
    return round(x * 100000)


at = [65535, 65536, 65600, 70001, 131071, 131072, 131073, 139999]


def on_bar(ctx):
    i, c = ctx.index, ctx.close
    if i % 97 == 5:
        if ctx.position > 0:
            ctx.sell(stop=0.003, target=0.001)
        else:
            ctx.buy(stop=0.003, target=0.001)
    if i not in at:
        return
    h = ctx.high if i > 70000 else None
    a = ctx.ta.atr(7) if i > 131072 else 0
    ctx.explain("%d %d %d %d %d %d" % (len(c), q(c[0]), q(c[65535]), q(c[65536 if i > 65536 else i]), q(c[i - 1]),
                                       q(ctx.bar["close"])))
    if h:
        t = 0.0
        for x in h:
            t += x
        ctx.explain("h %d %d %d %d %d" % (len(h), q(t), q(h[65536]), q(h[i]), q(a)))
)");
    // 140000 bars make 139999, the last entry of the list, the final bar. Fewer would drop its
    // texts.
    std::string bars = sample_csv("grown-m15.csv", 140000, 17);
    Result rj = backtest({js, "--bars", bars, "--json"}),
           rp = backtest({py, "--bars", bars, "--json"});
    ASSERT_EQ(rj.code, 0) << rj.err;
    ASSERT_EQ(rp.code, 0) << rp.err;
    json j = json::parse(rj.out), p = json::parse(rp.out);
    EXPECT_GT(j["trades"].size(), 1000u);
    // Eight listed bars give a close text each, and the five above 70000 add an "h" text: 8 + 5 =
    // 13. Change this number with the list.
    EXPECT_EQ(j["annotations"].size(), 13u);
    EXPECT_EQ(p["annotations"], j["annotations"]);
    EXPECT_EQ(p["trades"], j["trades"]);
}

}  // namespace
