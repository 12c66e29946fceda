// Whole tuning loops against an injected backtest, clock and store: creation checks, the runner,
// its done reasons, pause and resume, a restart, the assistant's ideas and a full storage.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createLoops, KEY, STORAGE_FULL } from "../../../ui/markets/src/strategies/tuning.js";

const SRC = `strategy "Trend"\ninput len = 20\ninput k = 1.5\n`;
const strategy = { id: "s1", name: "Trend", source: SRC };

function memStore() {
  const m = new Map();
  return {
    full: false,
    get: (k, d) => (m.has(k) ? JSON.parse(m.get(k)) : d),
    set(k, v) {
      if (this.full) return false;
      m.set(k, JSON.stringify(v));
      return true;
    },
  };
}

const stats = (trades, pf, dd, net) => ({ trades, profit_factor: pf, max_drawdown_pct: dd, net });
// Every setting passes when `len` is even: enough trades, a good factor everywhere.
const passing = async (source, symbol, tf, set, settings, part) => {
  if (!(set.len % 2 === 0)) return { ok: true, report: { stats: stats(3, 1, 1, 0), trades: [], equity: [] } };
  const trades = Array.from({ length: 30 }, (_, i) => ({ pnl: i % 3 ? 40 : -20, exit_time: i * 86400 }));
  return { ok: true, report: { stats: part === "oos" ? stats(15, 2, 2, 200) : stats(40, 2, 3, 400), trades, equity: [[0, 10000], [1, 10400]] } };
};

async function until(f, what, ms = 3000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (f()) return;
    await new Promise((r) => setTimeout(r, 2));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const make = (over = {}) => {
  const toasts = [];
  const store = over.store || memStore();
  const loops = createLoops({ store, backtest: passing, pauseMs: 0, toast: (t) => toasts.push(t), random: () => 0.5, ...over });
  return { loops, store, toasts };
};

test("create: refusals, clamps and defaults first", async () => {
  const { loops } = make({ backtest: async () => new Promise(() => {}) });
  assert.deepEqual(loops.create({ strategy: { name: "Words", source: " " } }), { ok: false, error: "a coded strategy (the Loop tries settings of real code)" });
  assert.deepEqual(loops.create({ strategy: { name: "Bare", source: "export function onBar() {}" } }), {
    ok: false,
    error: "Bare has no inputs to tune: give it a few in meta.inputs",
  });
  const made = loops.create({ strategy, symbol: "EURUSD", tf: "H1", goal: { pf: 9, dd: 0, trades: 5 }, hours: 99, maxTries: 3, commission: -2 });
  assert.equal(made.ok, true);
  const l = made.loop;
  assert.match(l.id, /^lp_/);
  assert.deepEqual([l.name, l.goal, l.maxTries, l.commission, l.until - l.created], ["Trend loop", { pf: 5, dd: 1, trades: 10 }, 10, 0, 24 * 3600000]);
  await until(() => loops.get(l.id).queue.length, "the first refill");
  assert.deepEqual(loops.get(l.id).queue[0], { len: 20, k: 1.5 });
  loops.remove(l.id);
  assert.equal(loops.get(l.id), null);
});

test("the runner finds survivors and stops at five, reporting it", async () => {
  const { loops, toasts } = make();
  const { loop } = loops.create({ strategy, symbol: "EURUSD", tf: "H1", maxTries: 200 });
  await until(() => loops.get(loop.id).status === "done", "the loop to finish");
  const l = loops.get(loop.id);
  assert.equal(l.doneWhy, "five survivors");
  assert.equal(l.survivors.length, 5);
  assert.deepEqual(l.tries.map((t) => t.n), l.tries.map((_, i) => i + 1));
  assert.ok(l.survivors.every((n) => l.tries[n - 1].pass));
  assert.equal(toasts.at(-1), `Trend loop finished: 5 survivors of ${l.tries.length} attempts.`);
  const [s] = loops.summary();
  assert.deepEqual([s.tries, s.survivors, s.best, s.status], [l.tries.length, 5, 2, "done"]);
});

test("done reasons: attempts, time, and no new settings to try", async () => {
  let t = 1000;
  const a = make({ backtest: async () => ({ ok: false, error: "nope" }) });
  const byTries = a.loops.create({ strategy, symbol: "X", tf: "H1", maxTries: 10 }).loop;
  await until(() => a.loops.get(byTries.id).status === "done", "the attempt limit");
  assert.equal(a.loops.get(byTries.id).doneWhy, "10 attempts");
  assert.equal(a.loops.get(byTries.id).tries[0].reason, "the code did not run: nope");

  const b = make({ now: () => t, backtest: async () => ((t += 3600000), { ok: false, error: "slow" }) });
  const byTime = b.loops.create({ strategy, symbol: "X", tf: "H1", hours: 2 }).loop;
  await until(() => b.loops.get(byTime.id).status === "done", "the time limit");
  assert.equal(b.loops.get(byTime.id).doneWhy, "its time ran out");

  const c = make({ backtest: async () => ({ ok: false, error: "x" }) });
  const small = c.loops.create({ strategy: { id: "s2", name: "Tiny", source: "input n = 1\n" }, symbol: "X", tf: "H1", maxTries: 2000 }).loop;
  await until(() => c.loops.get(small.id).status === "done", "the settings to run out");
  assert.equal(c.loops.get(small.id).doneWhy, "no new settings to try");
});

test("pause, a late resume gets an hour, and a reload continues running loops", async () => {
  let t = 5000;
  let gate = null;
  const held = () => new Promise((r) => (gate = r));
  const store = memStore();
  const first = make({ store, now: () => t, backtest: held });
  const { loop } = first.loops.create({ strategy, symbol: "X", tf: "H1", hours: 1 });
  await until(() => gate, "the first backtest");
  first.loops.pause(loop.id);
  assert.equal(first.loops.get(loop.id).status, "paused");
  assert.equal(first.loops.get(loop.id).pausedAt, 5000);
  gate({ ok: false, error: "late" });
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(first.loops.get(loop.id).tries.length, 0, "an attempt that ends after the pause is not recorded");
  t += 5 * 3600000;
  first.loops.resume(loop.id);
  assert.equal(first.loops.get(loop.id).until, t + 3600000);
  assert.equal(first.loops.get(loop.id).status, "running");
  first.loops.pause(loop.id);
  store.set(KEY, store.get(KEY).map((l) => ({ ...l, status: "running" })));

  let calls = 0;
  const second = make({ store, now: () => t, backtest: async () => (calls++, { ok: false, error: "after reload" }) });
  second.loops.init();
  await until(() => second.loops.get(loop.id).tries.length >= 3, "attempts after the reload");
  assert.ok(calls >= 3);
  assert.equal(second.loops.start(loop.id), false, "a second start does nothing");
  second.loops.pause(loop.id);
});

test("batch 3 asks the assistant once; an unreadable reply adds nothing", async () => {
  const asked = [];
  const ai = async (task, vars, messages) => {
    asked.push({ task, vars, messages });
    return asked.length === 1 ? { text: '```json\n{"sets":[{"len":77,"k":1},{"zz":3}],"note":"try longer"}\n```', usage: { prompt_tokens: 50, completion_tokens: 9 } } : { text: "sorry" };
  };
  const { loops } = make({ ai, backtest: async () => ({ ok: false, error: "x" }) });
  const { loop } = loops.create({ strategy, symbol: "EURUSD", tf: "H1", maxTries: 70 });
  await until(() => loops.get(loop.id).status === "done", "70 attempts");
  const l = loops.get(loop.id);
  assert.deepEqual(asked.map((a) => a.task), ["loopnext", "loopnext"]);
  assert.equal(asked[0].vars.market, "EURUSD H1");
  assert.deepEqual(l.tries[30].set, { len: 77, k: 1 }, "the ideas come first at attempt 31");
  assert.deepEqual(l.ai, { calls: 1, input: 50, output: 9, notes: ["try longer"] });
});

test("a refused store write pauses the loop with the storage full reason", async () => {
  const { loops, store } = make({ backtest: async () => ({ ok: false, error: "x" }) });
  const { loop } = loops.create({ strategy, symbol: "X", tf: "H1", maxTries: 2000 });
  await until(() => loops.get(loop.id).tries.length >= 2, "two attempts");
  store.full = true;
  await until(() => loops.get(loop.id).status === "paused", "the pause");
  const l = loops.get(loop.id);
  assert.equal(l.pauseWhy, STORAGE_FULL);
  assert.equal(loops.running(loop.id), false);
  const stored = store.get(KEY)[0].tries.length;
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(store.get(KEY)[0].tries.length, stored);
  assert.equal(loops.get(loop.id).status, "paused");
});

test("start_loop: by name or part of it, refusals as answers", async () => {
  const { startLoopAnswer } = await import("../../../ui/markets/src/strategies/tuning.js");
  const { loops } = make({ backtest: async () => new Promise(() => {}) });
  const list = [{ id: "w", name: "Words only", source: "" }, strategy, { id: "s3", name: "Trend two", source: SRC }];
  const none = startLoopAnswer(loops, { strategy: "Range" }, { strategies: list });
  assert.deepEqual(none, { error: 'no coded strategy called "Range"', strategies: ["Trend", "Trend two"], hint: "Use one of these names, or write the strategy first (write_strategy)." });
  const r = startLoopAnswer(loops, { strategy: "trend", max_attempts: 50, min_trades: 40 }, { strategies: list, chart: { symbol: "EURUSD", tf: "M15" }, commission: 4 });
  assert.equal(r.started, true);
  assert.deepEqual(r.inputs, ["len=20", "k=1.5"]);
  const l = loops.get(r.loop);
  assert.deepEqual([l.stratName, l.symbol, l.tf, l.maxTries, l.goal.trades, l.commission], ["Trend", "EURUSD", "M15", 50, 40, 4]);
  assert.equal(startLoopAnswer(loops, { strategy: "two" }, { strategies: list }).started, true);
  loops.list().forEach((x) => loops.remove(x.id));
});
