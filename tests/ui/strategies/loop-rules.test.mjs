// The tuning loop's rules: the seeded source, settings, gates, scores, refills, one attempt and
// the board's figures.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as L from "../../../ui/markets/src/strategies/loop-rules.js";

const goal = L.clampGoal({});
const part = (trades, pf, dd, net) => ({ trades, pf, dd, net });
const good = { is: part(40, 2, 5, 500), w: [10, 20, -5], oos: part(12, 1.6, 4, 200), nb: "6/8", mc: 12 };

test("rng: xorshift values for fixed seeds, 0 read as 1", () => {
  const r = L.rng(1);
  assert.deepEqual([r(), r(), r()], [0.000270369, 0.067634689, 0.647435461]);
  assert.equal(L.rng(0)(), 0.000270369);
  const a = L.rng(42);
  const b = L.rng(42);
  const xs = Array.from({ length: 1000 }, () => a());
  assert.deepEqual(xs.slice(0, 5), Array.from({ length: 5 }, () => b()));
  assert.ok(xs.every((x) => x >= 0 && x < 1));
});

test("nudge, neighbours, setKey and the drawn settings", () => {
  assert.deepEqual([L.nudge(10, 1.26), L.nudge(1, 0.2), L.nudge(-3, 0.2), L.nudge(0.123456, 1.5)], [13, 1, -1, 0.1852]);
  assert.deepEqual(L.neighbours({ len: 20, k: 0.5, one: 1 }), [
    { len: 18, k: 0.5, one: 1 },
    { len: 22, k: 0.5, one: 1 },
    { len: 20, k: 0.45, one: 1 },
    { len: 20, k: 0.55, one: 1 },
    { len: 20, k: 0.5, one: 2 },
  ]);
  assert.deepEqual(L.neighbours({ z: 0.0 + 0 * 1.5 }).length, 2, "a whole 0 steps by 1 both ways");
  assert.equal(L.neighbours({ a: 1, b: 2, c: 3, d: 4, e: 5 }).length, 8);
  assert.equal(L.setKey({ b: 2, a: 1.5 }), "a=1.5&b=2");
  const defs = [{ name: "len", value: 20 }, { name: "bias", value: 0 }, { name: "k", value: 1.5 }];
  for (let seed = 1; seed < 50; seed++) {
    const s = L.randomSet(defs, L.rng(seed));
    assert.ok(Number.isInteger(s.len) && s.len >= 10 && s.len <= 40, `len ${s.len}`);
    assert.ok(s.bias >= -1 && s.bias <= 1 && Math.round(s.bias * 1000) === s.bias * 1000, `bias ${s.bias}`);
    assert.ok(s.k >= 0.75 && s.k <= 3, `k ${s.k}`);
    const m = L.mutate(s, L.rng(seed));
    assert.ok(m.len >= Math.round(s.len * 0.75) && m.len <= Math.round(s.len * 1.25));
  }
  assert.deepEqual(L.mutate({ a: 10 }, L.rng(5)), L.mutate({ a: 10 }, L.rng(5)));
});

test("maxDD and mcDD", () => {
  assert.equal(L.maxDD([], 10000), 0);
  assert.equal(L.maxDD([1000, -2200, 500], 10000), 20);
  assert.equal(L.mcDD([-500], 10000), 5, "one trade is its own drawdown");
  const trades = [100, -50, 200, -300, 50, -100];
  const mc = L.mcDD(trades, 10000);
  assert.equal(mc, L.mcDD(trades, 10000));
  assert.ok(mc >= L.maxDD(trades, 10000) - 1e-9 && mc <= L.maxDD([-50, -300, -100], 10000) + 1e-9);
});

test("judge: one row per gate with its exact reason", () => {
  const cases = [
    ["runs", { error: "x".repeat(130) }, "runs", "the code did not run: " + "x".repeat(120)],
    ["trades", { is: part(20, 3, 1, 9) }, "trades", "20 trades in the tuned part, needs 21"],
    ["pf", { is: part(21, 1.234, 1, 9) }, "pf", "profit factor 1.23 in the tuned part, under 1.5"],
    ["dd", { is: part(21, 2, 25.5, 9) }, "dd", "drawdown 25.5%, over 20%"],
    ["walk", { ...good, w: [10, null, 0] }, "walk", "lost money (or never traded) in 2 of 3 walk-forward windows"],
    ["unseen trades", { ...good, oos: part(4, 2, 1, 9) }, "unseen", "4 trades on the never-seen part, needs 5"],
    ["unseen pf", { ...good, oos: part(9, 1.1, 1, 9) }, "unseen", "profit factor 1.10 on the never-seen part, under 1.13"],
    ["unseen dd", { ...good, oos: part(9, 2, 21, 9) }, "unseen", "drawdown 21% on the never-seen part, over 20%"],
    ["stable", { ...good, nb: "5/8" }, "stable", "only 5 of 8 neighbouring settings make money: a lucky spike"],
    ["mc", { ...good, mc: 25.5 }, "mc", "1 in 20 reshuffled trade orders reaches 25.5% drawdown (limit 25%)"],
    ["no neighbours passes stable", { ...good, nb: "0/0" }, "done", ""],
    ["pass", good, "done", ""],
  ];
  for (const [what, a, stage, reason] of cases) {
    const j = L.judge(a, goal);
    assert.deepEqual([j.stage, j.reason, j.pending], [stage, reason, false], what);
    assert.equal(j.pass, stage === "done", what);
  }
  const pending = [
    [{ is: part(40, 2, 5, 1) }, "walk"],
    [{ ...good, oos: null }, "unseen"],
    [{ ...good, nb: null }, "stable"],
    [{ ...good, mc: null }, "mc"],
  ];
  for (const [a, stage] of pending) assert.deepEqual([L.judge(a, goal).pending, L.judge(a, goal).stage], [true, stage]);
  assert.deepEqual(L.judge(good, goal).passed, L.STAGES.map((s) => s.id));
});

test("score and scoreOf", () => {
  const pass = { ...good, ...L.judge(good, goal) };
  assert.equal(L.score(pass), 80 + 2 + 1.6 - 0.25);
  assert.equal(L.scoreOf(pass, goal), 100);
  const at = (a) => {
    const j = L.judge(a, goal);
    return L.scoreOf({ ...a, ...j }, goal);
  };
  assert.equal(at({ error: "boom" }), 1, "kept at 1 at least");
  assert.equal(at({ is: part(20, 3, 1, 9) }), Math.round(((1 + 20 / 21) / 8) * 100));
  assert.equal(at({ is: part(21, 0.75, 1, 9) }), Math.round(((2 + 0.5) / 8) * 100));
  assert.equal(at({ is: part(21, 2, 40, 9) }), Math.round(((3 + 0.5) / 8) * 100));
  assert.equal(at({ ...good, oos: part(9, 0.565, 1, 1) }), Math.round(((5 + 0.5) / 8) * 100));
  assert.equal(at({ ...good, mc: 99 }), Math.round(((7 + 0.5) / 8) * 100));
  assert.equal(L.score({ is: part(1, 20, 40, 1), oos: part(1, 7, 1, 1), passed: ["runs"] }), 10 + 5 + 5 - 2);
});

test("clampGoal and setInputs", () => {
  assert.deepEqual(L.clampGoal({ pf: 9, dd: 0, trades: 5 }), { pf: 5, dd: 1, trades: 10 });
  assert.deepEqual(L.clampGoal({ pf: "2", dd: 30, trades: 44.6 }), { pf: 2, dd: 30, trades: 45 });
  const js = `const meta = { inputs: { "fast": 9, slow: 21, k: -1.5e0 } };\nconst fastLen = 3; // fast: 4`;
  assert.equal(L.setInputs(js, { fast: 12, slow: 30, k: 2.25 }), `const meta = { inputs: { "fast": 12, slow: 30, k: 2.25 } };\nconst fastLen = 3; // fast: 4`);
  const tvk = `strategy "T"\ninput len = 20\ninput k = 1.5\non bar:\n  # len = 3\n`;
  assert.equal(L.setInputs(tvk, { len: 33, k: 0.7 }), `strategy "T"\ninput len = 33\ninput k = 0.7\non bar:\n  # len = 3\n`);
  assert.equal(L.setInputLines(js, { fast: 1 }), js, "an inputs object is not an input line");
});

const loopOf = (over = {}) => ({
  defs: [{ name: "len", value: 20 }, { name: "k", value: 1.5 }],
  goal,
  seed: 123,
  tries: [],
  queue: [],
  seen: [],
  ai: { calls: 0, input: 0, output: 0, notes: [] },
  stratName: "Trend",
  symbol: "EURUSD",
  tf: "H1",
  ...over,
});
const triesOf = (n) => Array.from({ length: n }, (_, i) => ({ n: i + 1, set: { len: 100 + i, k: 1 }, stage: "pf", reason: "r", passed: ["runs"], is: part(i, 1, 1, 1) }));

test("refill: defaults first, ideas at batch 3 once, only known finite inputs, seeded draws", async () => {
  const first = loopOf();
  await L.refill(first);
  assert.deepEqual(first.queue[0], { len: 20, k: 1.5 });
  assert.equal(first.queue.length, 10);
  assert.equal(new Set(first.queue.map(L.setKey)).size, 10);
  const again = loopOf();
  await L.refill(again);
  assert.deepEqual(again.queue, first.queue, "the same seed draws the same settings");

  const asked = [];
  const ask = async (req) => {
    asked.push(req);
    return { sets: [{ len: 7, k: 2, other: 5 }, { len: "x" }, { nope: 1 }, { k: Infinity, len: 8 }], note: "shorter lengths", usage: { prompt_tokens: 10, completion_tokens: 4 } };
  };
  const l = loopOf({ tries: triesOf(30) });
  await L.refill(l, ask);
  assert.equal(asked.length, 1);
  assert.equal(asked[0].vars.goal, "profit factor 1.5+, drawdown under 20%, at least 30 trades");
  assert.equal(asked[0].vars.inputs, '{"len":20,"k":1.5}');
  assert.equal(JSON.parse(asked[0].messages[0].content).tried, 30);
  assert.deepEqual(l.queue.slice(0, 2), [{ len: 7, k: 2 }, { len: 8 }]);
  assert.deepEqual(l.ai, { calls: 1, input: 10, output: 4, notes: ["shorter lengths"] });
  l.queue = [];
  await L.refill(l, ask);
  assert.equal(asked.length, 1, "asked at most once per batch number");
  for (const n of [10, 20, 45]) {
    await L.refill(loopOf({ tries: triesOf(n) }), ask);
  }
  assert.equal(asked.length, 1);
  const unread = loopOf({ tries: triesOf(60) });
  await L.refill(unread, async () => L.readIdeas("not json"));
  assert.equal(unread.ai.calls, 0);
  assert.equal(unread.queue.length, 10);
  assert.deepEqual(L.readIdeas('```json\n{"sets":[{"a":1}],"note":"n"}\n```'), { sets: [{ a: 1 }], note: "n" });
});

test("refill: one small whole-number input runs out of settings", async () => {
  const l = loopOf({ defs: [{ name: "n", value: 1 }] });
  const added = [];
  for (let i = 0; i < 6; i++) {
    added.push(await L.refill(l));
    l.tries.push(...l.queue.map((set, j) => ({ n: l.tries.length + j + 1, set, passed: [] })));
    l.queue = [];
  }
  assert.ok(added[0] >= 1);
  assert.equal(added.at(-1), 0);
});

const reply = (stats, trades = [], equity = []) => ({ ok: true, report: { stats, trades, equity } });
const st = (trades, pf, dd, net) => ({ trades, profit_factor: pf, max_drawdown_pct: dd, net });

test("attempt: runs only what the gates need, in order, and a failure is a row", async () => {
  const calls = [];
  const trade = (pnl, t) => ({ pnl, exit_time: t });
  const bt = async (set, p) => {
    calls.push(`${p}:${set.len}`);
    if (p === "is") return reply(st(40, 2, 5, 500), [trade(10.123, 0), trade(-5, 86400 * 3)], Array.from({ length: 100 }, (_, i) => [i, 10000 + i]));
    if (p.startsWith("w")) return p === "w2" ? { ok: false, error: "x" } : reply(st(5, 1.5, 1, 50));
    if (p === "oos") return reply(st(12, 1.6, 4, 200), [trade(20, 86400 * 5)]);
    return reply(st(20, 1.2, 3, 10));
  };
  const a = await L.attempt({ len: 20 }, goal, bt);
  assert.equal(a.stage, "done");
  assert.deepEqual(calls, ["is:20", "w1:20", "w2:20", "w3:20", "oos:20", "is:18", "is:22"]);
  assert.deepEqual(a.w, [50, null, 50]);
  assert.deepEqual(a.trades, [10.12, -5, 20]);
  assert.equal(a.days, 5);
  assert.equal(a.nb, "2/2");
  assert.equal(a.curve.length, 51);
  assert.equal(a.curve.at(-1), 10099);
  const failed = await L.attempt({ len: 20 }, goal, async () => {
    throw new Error("compile error");
  });
  assert.deepEqual([failed.stage, failed.reason, failed.pass], ["runs", "the code did not run: compile error", false]);
  const cheap = [];
  await L.attempt({ len: 3 }, goal, async (s, p) => (cheap.push(p), reply(st(3, 2, 1, 5))));
  assert.deepEqual(cheap, ["is"]);
});

test("propSim: only losers never pass, the same seed gives the same result", () => {
  const firm = L.FIRMS[0];
  assert.deepEqual(L.propSim([], 2, firm), { pass: 0, days: null, runs: 0 });
  assert.deepEqual(L.propSim([-0.5, -1, -0.2], 3, firm), { pass: 0, days: null, runs: 1000 });
  const results = [1.2, -0.8, 0.9, -0.5, 2, -1];
  const a = L.propSim(results, 2, firm);
  assert.deepEqual(a, L.propSim(results, 2, firm));
  assert.ok(a.pass > 0 && a.days >= firm.minDays && a.days <= firm.days);
  assert.ok(L.propSim(results, 2, firm, { size: 2 }).pass !== a.pass || L.propSim(results, 2, firm, { seed: 3 }).pass !== undefined);
  assert.equal(L.propSim([3], 1, L.FIRMS[1]).days, 3, "a target reached early still waits for the minimum days");
});

test("trades per day, nice steps and the wheel's zoom clamp", () => {
  assert.deepEqual([L.tradesPerDay(30, 10), L.tradesPerDay(1, 100), L.tradesPerDay(10, null), L.tradesPerDay(50, null)], [3, 0.05, 0.5, 1]);
  const steps = [[4, 1], [7, 2], [20, 5], [30, 10], [400, 100], [0.4, 0.1], [10000, 2000]];
  for (const [range, want] of steps) assert.ok(Math.abs(L.niceStep(range) - want) < 1e-12, `range ${range}`);
  assert.equal(L.wheelZoom(100), Math.exp(0.18));
  assert.equal(L.wheelZoom(1000), Math.exp(0.4));
  assert.equal(L.wheelZoom(-100, true), Math.exp(-0.4));
});

test("a survivor kept again: one code version, a new finding once its evidence changed, and the texts", async () => {
  const { MemoryStorage } = await import("../memory_storage.mjs");
  globalThis.localStorage = new MemoryStorage();
  const { createLibrary } = await import("../../../ui/markets/src/strategies/library-doc.js");
  const { store } = await import("../../../ui/markets/src/store.js");
  const { keepSurvivor, codePath, propTable } = await import("../../../ui/markets/src/strategies/loop-actions.js");
  let n = 0;
  const lib = createLibrary({ store, emit: () => {}, now: () => Date.UTC(2026, 0, 2), uid: () => `u${++n}` });
  const loop = { stratName: "Trend (v2)", source: "strategy \"T\"\ninput len = 20\non bar:\n  exit\n", symbol: "EURUSD", tf: "H1", side: "long", commission: 3, goal, tries: [1, 2, 3] };
  const t = { n: 2, set: { len: 24 }, is: part(40, 2, 5, 500), oos: part(12, 1.6, 4, 200), w: [10, null, 5], nb: "2/2", mc: 9.5, trades: [100, -50, 80] };
  const first = keepSurvivor(lib, loop, t, Date.UTC(2026, 0, 2));
  assert.deepEqual(first, { ok: true, message: "Kept: Trend (v2) has this version and its evidence in the Library." });
  keepSurvivor(lib, loop, t, Date.UTC(2026, 0, 2));
  loop.tries.push(4);
  keepSurvivor(lib, loop, t, Date.UTC(2026, 0, 2));
  const s = lib.get("Trend (v2)");
  assert.equal(codePath("Trend (v2)"), "code/Trend-v2-.js");
  assert.equal(s.files["code/Trend-v2-.js"].length, 1);
  assert.match(s.files["code/Trend-v2-.js"][0].text, /input len = 24/);
  assert.equal(s.files["code/Trend-v2-.js"][0].msg, "Loop survivor #2: len = 24");
  const findings = Object.keys(s.files).filter((p) => p.startsWith("findings/"));
  assert.equal(findings.reduce((k, p) => k + s.files[p].length, 0), 2);
  const text = s.files[findings[0]].at(-1).text;
  assert.match(text, /Settings: len = 24\./);
  assert.match(text, /Walk-forward thirds \(net\): 10, —, 5\. Neighbours making money: 2\/2\./);
  assert.match(text, /with the recorded spread and 3 commission a lot, long only, goal PF 1\.5\+, drawdown under 20%, 30\+ trades; attempt 2 of 4; 2026-01-02\./);
  assert.equal(s.files["strategy.md"][0].msg, "First version (from the Loop)");
  const table = propTable(t);
  assert.equal(table.rows.length, 6);
  assert.equal(table.perDay, 52 / Math.max(20, 52));
});

test("the board's hover finds the curve point nearest the pointer within 14 pixels and describes its attempt", () => {
  const fell = { n: 3, pass: false, stage: "is", set: { fast: 5, slow: 20 }, is: { pf: 0.8, dd: 12.5, trades: 40 }, curve: [0, 100, 200], oosCurve: [] };
  const kept = { n: 4, pass: true, set: { fast: 8 }, is: { pf: 1.9, dd: 4, trades: 60 }, oos: { pf: 1.4 }, curve: [0, 50], oosCurve: [10, 30, 70] };
  // The never-seen part carries on from the tuned end, over the last 30% of the width.
  assert.deepEqual(L.curvePoints(kept), { tuned: [[0, 0], [0.7, 50]], unseen: [[0.7, 50], [0.85, 70], [1, 110]] });
  assert.deepEqual(L.curvePoints({ curve: [], oosCurve: [1, 2] }), { tuned: [], unseen: [] });
  const at = (x, u) => [x * 1000, 300 - u];
  for (const [pointer, want] of [
    [[350, 200], 3],
    [[1000, 190], 4],
    [[700, 250], 4],
    [[500, 20], null],
    [[1000, 175], null],
  ])
    assert.equal(L.nearestTry([fell, kept], at, pointer)?.n ?? null, want, JSON.stringify(pointer));
  const label = (id) => ({ is: "Goal on the tuned 70%" })[id];
  assert.deepEqual(L.tipLines(fell, label), ["#3 · fell at Goal on the tuned 70%", "fast 5 · slow 20", "Tuned PF 0.80 · DD 12.5% · 40 trades"]);
  assert.deepEqual(L.tipLines(kept, label), ["#4 · survived", "fast 8", "Tuned PF 1.90 · DD 4% · 60 trades · never seen PF 1.40"]);
});
