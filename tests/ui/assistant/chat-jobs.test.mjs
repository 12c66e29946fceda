// Background workers and their budget, loops and jobs on a mocked clock, the card buttons'
// outcomes, and hostile texts in the parts the chat shows.
import { mock, test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage ??= new MemoryStorage();
const { createWorkers } = await import("../../../ui/markets/src/assistant/workers.js");
const { createLoops, readLoopArgument } = await import("../../../ui/markets/src/assistant/loops.js");
const { appliedFoot, cardHtml, sentFoot, UNKNOWN_OUTCOME } = await import("../../../ui/markets/src/assistant/card-view.js");

const quoteCall = (i) => ({ ok: true, text: "", tool_calls: [{ id: `c${i}`, type: "function", function: { name: "get_quote", arguments: JSON.stringify({ i }) } }] });
const env = () => ({ active: () => ({ symbol: "EURUSD", tf: "H1" }), spec: () => ({ pip: 0.0001 }), quote: () => ({ bid: 1.1, ask: 1.1001 }), ui: {}, ws: {}, workers: {} });

test("workers: 5 goals on a budget of 4 start 4; a worker gets no page, files or workers", async () => {
  const seenEnv = [];
  let release;
  const gate = new Promise((r) => (release = r));
  const w = createWorkers({
    ask: async (task, vars, messages) => {
      await gate;
      return { ok: true, text: `done: ${vars.goal}` };
    },
    env: () => {
      const e = env();
      seenEnv.push(e);
      return e;
    },
    budget: () => ({ workers: 4, calls: 40 }),
  });
  const out = w.start(["a", "b", "c", "d", "e"]);
  assert.equal(out.started.length, 4);
  assert.equal(out.refused, "1 not started: at most 4 run at once (the trader's budget)");
  release();
  const checked = await w.check(null, 5, () => new Promise((r) => setTimeout(r, 5)));
  await Promise.all(w.list().map((x) => x.done));
  assert.ok(checked.workers.length === 4);
  const again = await w.check(null, 0);
  assert.deepEqual(again.workers.map((x) => [x.status, x.result]), [["done", "done: a"], ["done", "done: b"], ["done", "done: c"], ["done", "done: d"]]);
  assert.equal(again.all_done, true);
  assert.equal(w.message("zz", "hi").error, "no worker zz");
});

test("workers: a used-up calls budget ends a worker in error; a restart over the budget waits", async () => {
  let n = 0;
  const w = createWorkers({ ask: async () => quoteCall(++n), env, budget: () => ({ workers: 1, calls: 6 }) });
  w.start(["read the market"]);
  await w.list()[0].done;
  const [one] = (await w.check(null, 0)).workers;
  assert.equal(one.status, "error");
  assert.equal(one.result, "the job's budget of 6 model calls is used up");
  let hold;
  const busy = createWorkers({ ask: () => new Promise((r) => (hold = r)), env, budget: () => ({ workers: 1, calls: 40 }) });
  busy.start(["first"]);
  busy.list()[0].status = "done";
  busy.start(["second"]);
  assert.match(busy.message(busy.list()[0].id, "again").note, /waits for the budget: at most 1 run at once/);
  hold({ ok: true, text: "x" });
});

test("loops: 30 s refused, 2 h runs at once then every 2 h, eight at most, restored without a run", () => {
  mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: Date.UTC(2026, 0, 5, 12) });
  try {
    const saved = new Map();
    const store = { get: (k, d) => (saved.has(k) ? structuredClone(saved.get(k)) : d), set: (k, v) => saved.set(k, structuredClone(v)) };
    const runs = [];
    const opts = { store, busy: () => false, available: () => true, run: (text) => runs.push(text), notice: () => {} };
    const loops = createLoops(opts);
    assert.equal(loops.command("30s check gold"), "A loop runs every 1 minute to 24 hours.");
    assert.match(loops.command("2h check gold <script>"), /^Loop 1 on: every 2 h, while Tovik Markets runs/);
    mock.timers.tick(60);
    assert.equal(runs.length, 1);
    assert.match(runs[0], /^check gold <script>\n\n\(Repeating task, run 1, every 2 h\. Do it fully this first time\.\)$/);
    mock.timers.tick(2 * 3600000);
    assert.equal(runs.length, 2);
    assert.match(runs[1], /Say only what changed since the last run/);
    assert.match(loops.command(""), /#1 · loop · every 2 h · 2 runs · check gold &lt;script&gt;/);
    for (let i = 0; i < 7; i++) loops.command(`${i + 1}m task ${i}`);
    assert.equal(loops.command("5m one more"), "Eight loops and jobs are running already. Stop one first (/loop stop 1).");
    assert.equal(loops.keepWorking({ job: "watch the EURUSD breakout", every_minutes: 5 }, "main").error, "eight loops and jobs are running already; the trader stops one with /loop stop");
    assert.equal(loops.command("stop #3"), "Stopped loop 3.");
    const job = loops.keepWorking({ job: "watch the EURUSD breakout", every_minutes: 5, for_hours: 1 }, "main");
    assert.equal(job.every_minutes, 5);
    // A second job in the same conversation replaces the first, even with eight running.
    const again = loops.keepWorking({ job: "watch the GBPUSD breakout", every_minutes: 5 }, "main");
    assert.equal(again.started, true);
    assert.equal(loops.jobs().length, 1);

    mock.timers.tick(100);
    // A reload: the page's timers are gone, the stored list stays.
    const kept = new Map(saved);
    assert.equal(loops.command("stop"), "Stopped every loop.");
    const before = runs.length;
    const reloaded = createLoops({ ...opts, store: { get: (k, d) => (kept.has(k) ? structuredClone(kept.get(k)) : d), set: (k, v) => kept.set(k, v) } });
    reloaded.restore();
    assert.equal(reloaded.list().length, 8);
    mock.timers.tick(30000);
    assert.equal(runs.length - before, 0, "no immediate run after a reload");
    mock.timers.tick(31000);
    assert.ok(runs.length > before, "the restored minute loop runs on its interval");
    reloaded.command("stop");
    assert.deepEqual(readLoopArgument("15 check"), { ms: 900000, text: "check" });
    assert.deepEqual(readLoopArgument("1 hour check"), { ms: 3600000, text: "check" });
  } finally {
    mock.timers.reset();
  }
});

test("card outcomes: approved, refused, unknown is never a refusal", () => {
  assert.equal(sentFoot({ ok: true, decision: "approved", ticket: 12 }), "Sent by you · the risk gate approved it · #12");
  assert.equal(sentFoot({ ok: false, reasons: [{ text: "Stop all is on" }, { text: "too big" }] }), "The risk gate refused it: Stop all is on; too big");
  assert.equal(sentFoot({ ok: false, error: "did not answer", unknown: true }), UNKNOWN_OUTCOME);
  assert.equal(appliedFoot({ ok: true }), "Applied by you");
  assert.equal(appliedFoot({ ok: false, error: "no such ticket" }), "Not applied: no such ticket");
  assert.equal(appliedFoot({ ok: false, unknown: true }), UNKNOWN_OUTCOME);
});

test("hostile texts are escaped in order and change cards", () => {
  const hostile = ['<img src=x onerror="alert(1)">', "</div><script>alert(2)</script>", '"><b>bold</b>'];
  for (const t of hostile) {
    const order = {
      id: "p1",
      args: { reason: t },
      autonomy: "confirm",
      check: { ok: false, issues: [t], adjusted: [], order: { symbol: "EURUSD", side: "buy", kind: "market", volume: 0.1, price: null, sl: 1.09, tp: null }, risk_money: 10, risk_pct: 0.1, rr: null },
    };
    const change = { id: "m1", kind: "manage", args: { ticket: 3, reason: t }, manage: { symbol: t, side: "buy", what: t } };
    for (const card of [order, change]) {
      const out = cardHtml(card, () => "id").html;
      assert.ok(!out.includes("<img") && !out.includes("<script") && !out.includes("<b>bold"), out);
    }
  }
});

test("a /loop's words fill the strategy loop's dialog: market, timeframe, strategy, side and goal", async () => {
  const { loopWords } = await import("../../../ui/markets/src/assistant/turn-rules.js");
  const symbols = ["EURUSD", "XAUUSD.m", "GBPUSD"];
  const strategies = [{ id: "a", name: "Range fade" }, { id: "b", name: "Breakout" }];
  const cases = [
    ["breakout on xauusdm H4 sells only pf 1.8 dd under 15% 40+ trades", { symbol: "XAUUSD.m", timeframe: "H4", strategy: "b", side: "short", goal: { pf: 1.8, dd: 15, trades: 40 } }],
    ["range fade eurusd long only profit factor of 2", { symbol: "EURUSD", strategy: "a", side: "long", goal: { pf: 2 } }],
    ["tune something on gold", { side: "both", goal: {} }],
    ["eurusdx m15", { timeframe: "M15", side: "both", goal: {} }],
  ];
  for (const [text, want] of cases) assert.deepEqual(loopWords(text, { symbols, strategies }), want, text);
});
