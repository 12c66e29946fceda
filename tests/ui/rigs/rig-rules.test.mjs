// Coded rigs on the page: the rig's strategy, the inputs a start sends, the restore after a
// restart, the review's answer and the Doctor's verdict.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  changedInputs,
  defaultRigName,
  doctorVerdict,
  mandateDefaults,
  newestRun,
  presetName,
  readMandate,
  restartToast,
  savePreset,
  newRigId,
  readReview,
  restorePlan,
  restoreToasts,
  reviewDue,
  rigStrategy,
  startToast,
} from "../../../ui/markets/src/rigs/rig-rules.js";

test("a rig's strategy comes from botMeta, else the longest strategy id it begins with", () => {
  const strategies = [{ id: "ema" }, { id: "ema.fast" }, { id: "rsi" }];
  assert.equal(rigStrategy("x.k3j4h5g6", { "x.k3j4h5g6": { strategy: "rsi", at: 1 } }, strategies), "rsi");
  assert.equal(rigStrategy("ema.fast.k3j4h5g6", {}, strategies), "ema.fast");
  assert.equal(rigStrategy("gone.k3j4h5g6", {}, strategies), "gone");
  const id = newRigId("ema", () => 0.5);
  assert.match(id, /^ema\.[0-9a-z]{8}$/);
});

test("a start sends only the inputs typed and different from the code's value", () => {
  const code = [
    { name: "fast", value: 20 },
    { name: "slow", value: 50 },
    { name: "gap", value: 0.5 },
  ];
  const sent = changedInputs(code, { fast: "20", slow: " ", gap: "0.75", other: "3" });
  assert.deepEqual(sent, { gap: 0.75 });
  assert.equal(startToast("EMA", "EURUSD", "confirm", sent), "EMA is running on EURUSD at Ask first with 1 changed input.");
  assert.equal(startToast("EMA", "EURUSD", "suggest", {}), "EMA is running on EURUSD at Ideas only.");
});

test("the restore starts what the desk does not run, at Suggest on a real-money account", () => {
  const registry = {
    "a.1": { name: "A", script: "s", symbol: "EURUSD", tf: 60, level: "mandate", mandate: { risk: 0.5 }, inputs: { n: 2 }, running: true },
    "b.1": { name: "B", script: "s", symbol: "GBPUSD", tf: 300, level: "full_auto", running: false },
    "c.1": { name: "C", script: "s", symbol: "EURUSD", tf: 60, level: "confirm", running: true },
    "d.1": { name: "D", symbol: "EURUSD", tf: 60, level: "confirm" },
  };
  const demo = restorePlan(registry, ["c.1"], false);
  assert.deepEqual(
    demo.starts.map((s) => [s.cmd.bot, s.cmd.level, s.cmd.mandate, s.pause]),
    [
      ["a.1", "mandate", { risk: 0.5 }, false],
      ["b.1", "full_auto", null, true],
    ],
  );
  assert.deepEqual(demo.starts[0].cmd.inputs, { n: 2 });
  const real = restorePlan(registry, [], true);
  assert.deepEqual(real.starts.map((s) => s.cmd.level), ["suggest", "suggest", "suggest"]);
  assert.equal(real.starts[0].cmd.mandate, null);
  assert.deepEqual(real.registryLevels, { "a.1": "suggest", "b.1": "suggest", "c.1": "suggest" });
  assert.deepEqual(restoreToasts(["A", "B", "C", "E"], [{ name: "D", error: "line 2: bad" }], true), [
    { text: "4 rigs back from your last session: A, B, C…. On a real account they start at Suggest; raise them on the Rigs page.", ms: 5200 },
    { text: "Could not bring back: D: line 2: bad", ms: 6000, kind: "err" },
  ]);
});

test("a review reads NO CHANGE, or WHY and the code, heading only Tovik Script", () => {
  assert.deepEqual(readReview("Looked at it.\nNO CHANGE: it trades as tested", "Gold"), { none: "it trades as tested" });
  const tvk = readReview("WHY: the stop is too tight\n```\non bar:\n  buy stop: 30 pips\n```", "Gold");
  assert.equal(tvk.why, "the stop is too tight");
  assert.equal(tvk.code, 'strategy "Gold" (risk: 0.5%)\n\non bar:\n  buy stop: 30 pips\n');
  const js = readReview("```js\nexport function onBar(ctx) {}\n```", "Gold");
  assert.equal(js.why, "Tovik proposed a change.");
  assert.equal(js.code, "export function onBar(ctx) {}\n");
  const py = readReview("WHY: later\ndef on_bar(ctx):\n    pass\n", "Gold");
  assert.equal(py.code, "def on_bar(ctx):\n    pass\n");
});

test("the review counts the closed trades of the rig's own requester", () => {
  const history = Array.from({ length: 12 }, (_, i) => ({ requester: i < 10 ? "bot:r.1" : "rig:r.1", pnl: 1 }));
  assert.equal(reviewDue(history, "r.1", 0, false), true);
  assert.equal(reviewDue(history, "r.1", 1, false), false);
  assert.equal(reviewDue(history, "r.1", 0, true), false);
});

test("the Doctor compares the live win rate with the backtest's", () => {
  const t = (pnls) => pnls.map((pnl) => ({ pnl }));
  const cases = [
    [t([1, -1]), { win_rate: 50 }, 10, "Doctor: needs 3 trades to compare with the backtest."],
    [t([1, -1, 1]), null, 10, "Doctor: needs 3 trades to compare with the backtest (and a backtest)."],
    [t([1, -1, 1, -1]), { win_rate: 55 }, 10, "Doctor: 4 trades, 50% wins vs 55% in backtest — tracking its backtest. Small sample: read it as a hint."],
    [t([1, -1, -1, -1]), { win_rate: 60 }, 14, "Doctor: 4 trades, 25% wins vs 60% in backtest — winning 35 pts less often than its backtest; spread is wide right now. Small sample: read it as a hint."],
    [t(Array(20).fill(1)), { win_rate: 50 }, 10, "Doctor: 20 trades, 100% wins vs 50% in backtest — doing better than its backtest so far (small sample)."],
  ];
  for (const [trades, run, spread, want] of cases) assert.equal(doctorVerdict(trades, run, spread), want);
});

test("a mandate is never looser than the account's rules", () => {
  assert.deepEqual(mandateDefaults({ risk: 1, lots: 2 }, "EURUSD"), { risk: 0.5, lots: 0.5, trades: 5, symbols: ["EURUSD"] });
  assert.deepEqual(mandateDefaults({ risk: 0.25, lots: 0.1 }, "GBPUSD"), { risk: 0.25, lots: 0.1, trades: 5, symbols: ["GBPUSD"] });
  const limits = { risk: 1, lots: 2 };
  const cases = [
    [{ risk: "0.8", lots: "1", trades: "3" }, { mandate: { risk: 0.8, lots: 1, trades: 3, symbols: ["EURUSD"] } }],
    [{ risk: "1.5", lots: "1", trades: "3" }, /at most 1%/],
    [{ risk: "0.5", lots: "3", trades: "3" }, /at most 2,/],
    [{ risk: "", lots: "1", trades: "3" }, /Risk per trade/],
    [{ risk: "0.5", lots: "1", trades: "2.5" }, /whole number/],
  ];
  for (const [typed, want] of cases) {
    const got = readMandate(typed, limits, "EURUSD");
    if (want instanceof RegExp) assert.match(got.error, want, JSON.stringify(typed));
    else assert.deepEqual(got, want);
  }
});

test("names, presets and the restart's words", () => {
  assert.equal(defaultRigName("EMA", 0), "EMA");
  assert.equal(defaultRigName("EMA", 2), "EMA #3");
  assert.equal(defaultRigName("EMA", 0, true), "EMA #1");
  let presets = savePreset({}, "ema", "Fast", { fast: 5 });
  presets = savePreset(presets, "ema", "x".repeat(50), { fast: 7 });
  presets = savePreset(presets, "ema", "  ", { fast: 9 });  // no name: nothing saved
  assert.deepEqual(Object.keys(presets.ema), ["Fast", "x".repeat(40)]);
  assert.equal(presetName("EMA", new Date("2026-03-04T10:00:00Z")), "EMA 2026-03-04");
  assert.equal(restartToast("EMA", { fast: 5 }), "EMA restarted with 1 changed input. Open trades stayed with it.");
  assert.equal(restartToast("EMA", {}), "EMA restarted with the inputs in its code. Open trades stayed with it.");
});

test("the Doctor compares with the newest run of the same strategy and market", () => {
  const runs = [
    { strategy: "ema", symbol: "EURUSD", at: 1, stats: { win_rate: 80 } },
    { strategy: "ema", symbol: "EURUSD", at: 3, stats: { win_rate: 50 } },
    { strategy: "ema", symbol: "GBPUSD", at: 9, stats: { win_rate: 10 } },
    { strategy: "rsi", symbol: "EURUSD", at: 9, stats: { win_rate: 10 } },
  ];
  const run = newestRun(runs, "ema", "EURUSD");
  assert.equal(run.win_rate, 50);
  assert.equal(newestRun(runs, "ema", "USDJPY"), null);
  const trades = [{ pnl: 1 }, { pnl: -1 }, { pnl: 2 }, { pnl: 3 }];
  assert.match(doctorVerdict(trades, run, 5), /75% wins vs 50% in backtest — doing better/);
});

test("the review reads the rig's trades and both backtests, and ranks the proposal row by row", async () => {
  const R = await import("../../../ui/markets/src/rigs/rig-rules.js");
  assert.equal(R.reviewTradeLines([]), "(no closed trades yet)");
  const many = Array.from({ length: 45 }, (_, i) => ({ side: "buy", volume: 0.1, pnl: i, r: i % 2 ? 1.5 : null, reason: "target" }));
  const lines = R.reviewTradeLines(many).split("\n");
  assert.equal(lines.length, 40);
  assert.equal(lines[0], "buy 0.1 pnl 5.00 R 1.50 target");
  assert.equal(lines[1], "buy 0.1 pnl 6.00 R n/a target");
  const all = { stats: { trades: 12, profit_factor: 1.456, net: 230.5, max_drawdown_pct: 4.2 } };
  assert.equal(R.reviewStats(all, { stats: { profit_factor: 0.9 } }), "all bars: 12 trades, PF 1.46, net 230.50, DD 4.20%; unseen 30%: PF 0.90");
  assert.equal(R.reviewStats({ stats: { trades: 3, profit_factor: null, net: 5, max_drawdown_pct: 0 } }, null), "all bars: 3 trades, PF n/a, net 5.00, DD 0.00%; unseen 30%: PF n/a");
  assert.equal(R.reviewStats(null, null), "backtest failed");
  const rows = R.compareRows({ net: 100, pf: 1.2, pfOos: null, dd: 5, trades: 10 }, { net: 150, pf: 1.1, pfOos: 1, dd: 3, trades: 12 });
  assert.deepEqual(rows.map((r) => r.better), ["new", "now", null, "new", null]);
});
