// The trade manager's phone commands with a fake model, desk and clock: a kept plan expires after
// 15 minutes, an answer without one drops it, a refusal gives the gate's reasons, and the history
// keeps the exchange.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { store } = await import("../../../ui/markets/src/store.js");
const { createTradeManager, PLAN_KEEP_MS } = await import("../../../ui/markets/src/trading/trade-manager.js");

const POS = { ticket: 7, symbol: "EURUSD", side: "buy", volume: 0.1, entry: 1.1, sl: 1.095, tp: null, risk0: 0.005 };
const PLAN = JSON.stringify({ summary: "lock it in", breakeven_at: 1.105 });

function world(answers, deskReply = { ok: true }) {
  globalThis.localStorage = new MemoryStorage();
  const w = { t: 1e12, sent: [], asked: [], positions: [POS] };
  w.tm = createTradeManager({
    store,
    now: () => w.t,
    ai: async (task, vars, msgs) => (w.asked.push({ task, vars, msgs }), answers.shift()),
    desk: async (cmd) => (w.sent.push(cmd), deskReply),
    account: () => ({ positions: w.positions }),
    digits: () => 5,
    pip: () => 0.0001,
    price: () => 1.102,
  });
  return w;
}
const ask = (w, text) => w.tm.planAsk({ ticket: 7, msgs: [{ role: "user", content: text }] });

test("a plan asked is kept 15 minutes, runs once, and an answer without a plan drops it", async () => {
  const w = world([{ ok: true, text: PLAN }, { ok: true, text: PLAN }, { ok: true, text: PLAN }, { ok: true, text: '{"question": "Where is your stop?"}' }]);
  const a = await ask(w, "breakeven at 1.1050");
  assert.deepEqual(a.data, { text: null, question: null, error: null, lines: ["At 1.10500: stop to entry"], summary: "lock it in" });
  assert.equal(w.asked[0].vars.trade, "buy 0.10 EURUSD, entry 1.10000, stop 1.09500, target none, price now 1.10200");
  w.t += PLAN_KEEP_MS + 1;
  assert.deepEqual(await w.tm.planRun({ ticket: 7 }), { ok: false, error: "Tell Tovik the plan first." });
  await ask(w, "again");
  assert.deepEqual(await w.tm.planRun({ ticket: 7 }), { ok: true, msg: "#7: the desk runs your plan now." });
  assert.deepEqual(w.sent, [{ cmd: "manage", ticket: 7, be_at_r: 1, be_offset: 0, summary: "lock it in" }]);
  assert.equal((await w.tm.planRun({ ticket: 7 })).error, "Tell Tovik the plan first.");
  await ask(w, "another");
  const q = await ask(w, "and?");
  assert.equal(q.data.question, "Where is your stop?");
  assert.equal((await w.tm.planRun({ ticket: 7 })).error, "Tell Tovik the plan first.");
  const h = w.tm.planHist({ ticket: 7 }).data;
  assert.deepEqual(h.log.map((l) => l.text), ["breakeven at 1.1050", "lock it in", "again", "lock it in", "Running it on the desk now.", "another", "lock it in", "and?", "Where is your stop?"]);
  assert.deepEqual(h.lines, ["At 1.10500: stop to entry"]);
  assert.equal(h.ran, 1e12 + PLAN_KEEP_MS + 1);
});

test("failures: closed position, the model's error, the gate's reasons", async () => {
  const w = world([{ ok: false, error: "usage limit reached" }, { ok: true, text: PLAN }], { ok: false, reasons: [{ text: "Stop all is on: resume first" }, { text: "no price" }] });
  assert.deepEqual(await w.tm.planAsk({ ticket: 8, msgs: [{ role: "user", content: "x" }] }), { ok: false, error: "That position is closed." });
  assert.equal((await ask(w, "trail it")).data.error, "usage limit reached");
  await ask(w, "trail it");
  assert.deepEqual(await w.tm.planRun({ ticket: 7 }), { ok: false, error: "Stop all is on: resume first; no price" });
  w.positions = [];
  assert.deepEqual(await w.tm.planRun({ ticket: 7 }), { ok: false, error: "That position is closed." });
  assert.deepEqual(w.tm.planHist({ ticket: 99 }), { ok: true, data: null });
});
