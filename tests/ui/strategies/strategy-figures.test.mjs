// The figures of a backtest report as the lab and the tester show them.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  bins,
  drawdowns,
  gridPlan,
  heatColour,
  labSweep,
  longestRun,
  metricOf,
  overview,
  quantile,
  rangeAround,
  replayAt,
  robustness,
  runFigures,
  runLine,
  runModel,
  runRecord,
  selectRun,
  sensitivityValues,
  stepValues,
  sweepBars,
  testerReport,
  testerTf,
  thinEquity,
  timeBins,
} from "../../../ui/markets/src/strategies/figures.js";

const trade = (side, pnl, entry = 0, exit = entry + 60) => ({ side, pnl, entry_time: entry, exit_time: exit, entry: 1, exit: 1 });
const report = (pnls, stats = {}) => ({ name: "T", bars: 100, trades: pnls.map((p, i) => trade(i % 2 ? "sell" : "buy", p, i * 3600)), stats: { net: pnls.reduce((s, v) => s + v, 0), ...stats } });

test("overview: won and lost, payoff, streaks and the net's share", () => {
  const cases = [
    // pnls, won, lost, payoff, losing streak
    [[10, -5, 0, 20, -5, -1], 2, 4, "5.45", 2],
    [[10, 20], 2, 0, "∞", 0],
    [[-1, 0], 0, 2, "—", 2],
    [[], 0, 0, "—", 0],
  ];
  for (const [pnls, w, l, payoff, streak] of cases) {
    const o = overview(report(pnls, { profit_factor: null }), 0);
    assert.deepEqual([o.won, o.lost, o.payoff, o.losingStreak, o.pf], [w, l, payoff, streak, "∞"], JSON.stringify(pnls));
  }
  assert.equal(overview(report([500]), 20000).netPct, 2.5);
  assert.equal(overview(report([500]), "").netPct, 5);
  assert.equal(longestRun([1, 1, 0, 1, 1, 1], (p) => p > 0), 3);
});

test("drawdowns run from the running peak", () => {
  const { series, max } = drawdowns([100, 120, 90, 130, 117]);
  assert.deepEqual([...series].map((v) => +v.toFixed(4)), [0, 0, 0.25, 0, 0.1]);
  assert.equal(max, 0.25);
});

test("timeBins: UTC hour and weekday of entry, Monday first", () => {
  // 2024-01-01 is a Monday; 23:30 UTC on Sunday the 7th.
  const mon = Date.UTC(2024, 0, 1, 5) / 1000;
  const sun = Date.UTC(2024, 0, 7, 23, 30) / 1000;
  const { hours, days } = timeBins([trade("buy", 10, mon), trade("sell", -4, sun), trade("buy", 1, mon + 600)]);
  assert.equal(hours[5], 11);
  assert.equal(hours[23], -4);
  assert.deepEqual(days, [11, 0, 0, 0, 0, 0, -4]);
});

test("sweep ranges and values", () => {
  assert.deepEqual(rangeAround(20, 10), { from: 10, to: 30, step: 2 });
  assert.deepEqual(rangeAround(1, 10), { from: 1, to: 2, step: 1 });
  assert.deepEqual(rangeAround(1.5, 10), { from: 0.75, to: 2.25, step: 0.15 });
  assert.deepEqual(rangeAround(14, 8), { from: 7, to: 21, step: 2 });
  assert.deepEqual(stepValues(0.1, 0.3, 0.1, 99), [0.1, 0.2, 0.3]);
  const cases = [
    [1, 30, 1, "That is more than 25 runs. Use a bigger step."],
    [10, 30, 1, 21],
    [5, 4, 1, "Set from ≤ to and a positive step."],
    [1, 4, 0, "Set from ≤ to and a positive step."],
    [1, 4, "", "Set from ≤ to and a positive step."],
    [1, 25, 1, 25],
  ];
  for (const [from, to, step, want] of cases) {
    const got = labSweep(from, to, step);
    assert.equal(typeof want === "number" ? got.values.length : got.error, want, `${from}..${to} by ${step}`);
  }
  const bars = sweepBars([
    { value: 1, stats: { net: -50 } },
    { value: 2, stats: { net: 100 } },
    { value: 3, stats: { net: 25 } },
  ]);
  assert.deepEqual(bars.map((b) => [b.h, b.neg, b.best]), [[0.5, true, false], [1, false, true], [0.25, false, false]]);
  assert.deepEqual(sensitivityValues(20), [10, 15, 20, 25, 30]);
  assert.deepEqual(sensitivityValues(1), [1, 2]);
  assert.deepEqual(sensitivityValues(0.3), [0.15, 0.225, 0.3, 0.375, 0.45]);
});

test("robustness: quantiles, bins, the net without the best, a seeded source", () => {
  assert.equal(robustness(report([1, 2, 3, 4]), 0).error, "Needs at least 5 trades.");
  assert.equal(quantile([1, 2, 3, 4], 0.5), 3);
  assert.equal(quantile([1, 2, 3, 4], 0.95), 4);
  assert.deepEqual(bins([0, 1, 2, 3, 4], 4), { lo: 0, hi: 4, width: 1, counts: [1, 1, 1, 2] });
  assert.deepEqual(bins([2, 2], 3).counts, [2, 0, 0]);
  let seed = 1;
  const random = () => ((seed = (seed * 16807) % 2147483647) - 1) / 2147483646;
  const pnls = [100, -50, 30, -20, 10, 200, -80, 5, -5, 40];
  const r = robustness(report(pnls), 1000, random);
  assert.equal(r.k, 2);
  assert.equal(r.netWithout, 230 - 300);
  assert.equal(r.hist.counts.reduce((s, c) => s + c, 0), 1000);
  assert.ok(r.ddTypical <= r.ddBad);
  // Every order of the same trades has its drawdown at least that of the best order and at most
  // the sum of the losses on the balance.
  assert.ok(r.hist.lo >= 0 && r.hist.hi <= (155 / 1000) * 100 + 1e-9);
  seed = 1;
  assert.deepEqual(robustness(report(pnls), 1000, random), r);
});

test("runRecord: thinned equity, rounded P/Ls summing to the net, the out-of-sample stats", () => {
  const equity = Array.from({ length: 1001 }, (_, i) => [i, 10000 + i]);
  assert.deepEqual([thinEquity(equity).length, thinEquity(equity)[1], thinEquity(equity).at(-1)], [201, 10005, 11000]);
  const longer = thinEquity([...equity, [1001, 12345]]);
  assert.deepEqual([longer.length, longer.at(-2), longer.at(-1)], [202, 11000, 12345]);
  assert.deepEqual(thinEquity([[0, 1], [1, 2]]), [1, 2]);
  const r = { ...report([1.234, -0.5]), equity, sample: "Sample data" };
  const rec = runRecord({ id: "r", strategy: "s", report: r, inputs: { a: 1 }, symbol: "EURUSD", tf: "H1", oos: { trades: 3, profit_factor: 1.2, net: 5, extra: 1 }, at: 7 });
  assert.deepEqual(rec.pnls, [1.23, -0.5]);
  assert.equal(rec.sample, true);
  assert.deepEqual(rec.oos, { trades: 3, profit_factor: 1.2, net: 5 });
  assert.equal(runRecord({ report: r }).oos, null);
  // The model and the span of bars it covered tell runs apart; the lab sends no model (the engine's bar OHLC).
  assert.deepEqual([rec.model, rec.span], ["ohlc", [0, 1000]]);
  const ticks = runRecord({ report: { ...r, equity: [10000, 10001] }, symbol: "GBPUSD", tf: "M15", settings: { model: "ticks" }, at: Date.UTC(2026, 11, 17, 23, 18, 40) });
  assert.deepEqual([ticks.model, ticks.span], ["ticks", null]);
  assert.equal(runLine(ticks), "GBPUSD M15 · Every tick · 2026-12-17 23:18");
  assert.deepEqual(["m1", "nonsense", undefined].map((m) => runModel({ settings: { model: m } })), ["m1", "ohlc", "ohlc"]);
});

test("runFigures: one row per figure for each run, forward and inputs when there", () => {
  const run = { symbol: "EURUSD", tf: "H1", at: Date.UTC(2026, 0, 2, 3, 4), bars: 300, model: "m1", inputs: { len: 20, k: 1.5 }, oos: { net: -42.5, profit_factor: 0.83, trades: 12 },
    stats: { net: 120.5, gross_profit: 300, gross_loss: -179.5, trades: 40, win_rate: 45, profit_factor: 1.67, max_drawdown: 60.25, max_drawdown_pct: 0.6, expectancy: 3.01 } };
  const shown = Object.fromEntries(runFigures().map(([label, f]) => [label, f(run)]));
  assert.deepEqual(shown, {
    Market: "EURUSD H1", Model: "1-minute OHLC", Tested: "2026-01-02 03:04", Bars: "300", Net: "120.50", "Gross profit / loss": "300.00 / -179.50", Trades: "40", "Win rate": "45.0%",
    "Profit factor": "1.67", "Max DD": "0.60%", "Recovery factor": "2.00", Expectancy: "3.01", "Unseen 30%": "-42.50 · PF 0.83 · 12 tr", Inputs: "len=20, k=1.5",
  });
  const bare = Object.fromEntries(runFigures().map(([label, f]) => [label, f({ symbol: "X", tf: "D1", at: 0, stats: { profit_factor: null } })]));
  assert.deepEqual([bare.Bars, bare["Profit factor"], bare["Recovery factor"], bare["Unseen 30%"], bare.Inputs, bare.Model], ["—", "∞", "—", "—", "—", "Bar OHLC"]);
});

test("testerReport: the rows' formulas and the warnings", () => {
  const all = {
    bars: 500,
    sample: "Sample data",
    stats: { net: 60, gross_profit: 100, gross_loss: -40, profit_factor: 2.5, expectancy: 12, max_drawdown: 30, max_drawdown_pct: 0.3, trades: 5, win_rate: 60, final_balance: 10060 },
    trades: [trade("buy", 50), trade("buy", -30), trade("sell", 30), trade("buy", 20), trade("sell", -10)],
  };
  const fwd = { bars: 150, stats: { net: -5, profit_factor: 1, max_drawdown: 0, trades: 2, win_rate: 50, gross_loss: 5 } };
  const { rows, warnings } = testerReport(all, fwd);
  const row = (label) => rows.find((r) => r[0] === label).slice(1);
  assert.deepEqual(row("Bars"), ["500", "150"]);
  assert.deepEqual(row("Gross profit / gross loss"), ["100.00 / -40.00", "0.00 / -5.00"]);
  assert.deepEqual(row("Recovery factor"), ["2.00", "—"]);
  assert.deepEqual(row("Max drawdown"), ["30.00 (0.30%)", "0.00 (0.00%)"]);
  assert.deepEqual(row("Long trades (won)"), ["3 (67%)", null]);
  assert.deepEqual(row("Short trades (won)"), ["2 (50%)", null]);
  assert.deepEqual(row("Largest win / loss"), ["50.00 / -30.00", null]);
  assert.deepEqual(row("Average win / loss"), ["33.33 / -20.00", null]);
  assert.deepEqual(row("Max consecutive wins / losses"), ["2 / 1", null]);
  assert.deepEqual(row("Trade P/L standard deviation"), ["28.57", null]);
  assert.deepEqual(warnings, [
    "Fewer than 30 trades: a thin sample. Treat every number above as rough.",
    "The forward profit factor is far below the full run: the rules may be fitted to the past.",
    "Sample data",
  ]);
  const noSells = testerReport({ stats: { trades: 40, profit_factor: null }, trades: [trade("buy", 1)] }, null);
  assert.deepEqual(noSells.rows.find((r) => r[0] === "Short trades (won)")[1], "0 (—)");
  assert.deepEqual(noSells.rows.find((r) => r[0] === "Profit factor"), ["Profit factor", "∞", null]);
  assert.deepEqual(noSells.warnings, []);
});

test("gridPlan: the values of two inputs and the 144-run limit", () => {
  const opt = (name, from, to, step) => ({ name, from, to, step });
  const cases = [
    [opt("a", 1, 3, 1), opt("b", 1, 2, 1), [3, 2]],
    [opt("a", 1, 12, 1), opt("b", 1, 12, 1), [12, 12]],
    [opt("a", 1, 13, 1), opt("b", 1, 12, 1), "That is more than 144 runs. Use bigger steps."],
    [opt("a", 1, 3, 1), opt("b", 1, 5, 0), [3, 1]],
    [opt("a", 1, 40, 1), null, [16, 1]],
    [opt("a", 3, 1, 1), null, "Pick an input and a from / to / step range."],
    [null, opt("b", 1, 2, 1), "Pick an input and a from / to / step range."],
  ];
  for (const [a, b, want] of cases) {
    const got = gridPlan(a, b);
    assert.deepEqual(typeof want === "string" ? got.error : [got.va.length, got.vb.length], want, JSON.stringify([a, b]));
  }
  assert.equal(gridPlan(opt("a", 1, 3, 1), opt("b", 1, 5, 0)).b, null);
});

test("the heat map's colour and metrics, run selection, the tester's timeframe", () => {
  assert.equal(heatColour(0, 0, 10), "rgba(248, 113, 113, 0.85)");
  assert.equal(heatColour(10, 0, 10), "rgba(45, 212, 191, 0.85)");
  assert.equal(heatColour(3, 3, 3), "rgba(147, 163, 152, 0.85)");
  assert.deepEqual([metricOf({ net: 5 }, "net"), metricOf({ profit_factor: null }, "pf"), metricOf({ max_drawdown_pct: 4 }, "dd")], [5, 9, -4]);
  let sel = ["a"];
  for (const id of ["b", "c", "d", "e"]) sel = selectRun(sel, id, true);
  assert.deepEqual(sel, ["b", "c", "d", "e"]);
  assert.deepEqual(selectRun(sel, "c", true), ["b", "d", "e"]);
  assert.deepEqual(selectRun(sel, "x", false), ["x"]);
  assert.deepEqual(["W1", "H4", "", "h1"].map(testerTf), ["H1", "H4", "H1", "H1"]);
});

test("replayAt: closed and open trades, balance, equity and win rate at a bar", () => {
  const r = {
    trades: [trade("buy", 10, 100, 200), trade("sell", -5, 150, 400), trade("buy", 7, 300, 500), trade("buy", 1, 600, 700)],
    equity: [[100, 1000], [200, 1010], [300, 1008], [400, 1005]],
  };
  const at = replayAt(r, 320, 1.5, 1000);
  assert.deepEqual(at.trades.map((t) => [t.entry_time, t.exit_time, t.reason]), [[100, 200, undefined], [150, 320, "open"], [300, 320, "open"]]);
  assert.equal(at.trades[1].exit, 1.5);
  assert.deepEqual([at.balance, at.equity, at.equityTo, at.tradesText, at.winRate], [1010, 1008, 3, "1 + 2 open", 100]);
  const start = replayAt(r, 50, 1, 1000);
  assert.deepEqual([start.balance, start.equity, start.tradesText, start.winRate], [1000, 1000, "0", 0]);
});
