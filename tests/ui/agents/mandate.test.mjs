// Orders under a mandate with a fake desk and tool environment: the intent checks, the level
// agreement, the second reading, outcomes the desk never answered, and trade changes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const M = await import("../../../ui/markets/src/agents/mandate.js");

const QUOTE = { bid: 1.1, ask: 1.1001 };
const env = {
  spec: (s) => (s === "EURUSD" || s === "GBPUSD" ? { digits: 5, point: 0.00001, tick_size: 0.00001, tick_value: 1, volume_step: 0.01, volume_min: 0.01 } : null),
  quote: () => QUOTE,
  account: () => ({ equity: 10000, limits: { risk: 1, lots: 5 } }),
};
const AUTO = { ...M.MANDATE_DEFAULTS, level: "mandate", symbols: ["EUR"], minRR: 1.5 };
const buyCard = (extra = {}) => ({ args: { symbol: "EURUSD", side: "buy", kind: "market", sl: 1.099, tp: 1.103, risk_pct: 0.5, reason: "breakout", ...extra } });

function fakeDesk(reply = { ok: true, decision: "approved", ticket: 42 }) {
  const sent = [];
  const desk = async (cmd) => {
    sent.push(cmd);
    if (reply instanceof Error) throw reply;
    return typeof reply === "function" ? reply(cmd) : reply;
  };
  return { desk, sent };
}

const ctx = (extra = {}) => ({ env, words: "buy euro", market: { ...QUOTE, atr: 0.002 }, positions: [], agentLevel: "mandate", mandate: AUTO, ...extra });

test("intent checks", async (t) => {
  const base = { symbol: "EURUSD", side: "buy", kind: "market", sl: 1.099, tp: 1.103 };
  const m = { bid: 1.1, ask: 1.1001, atr: 0.002, minRR: 1.5 };
  const CASES = [
    ["no side", { side: "flat" }, {}, ["no side"]],
    ["words say short, the order buys", {}, { words: "go short here" }, ["you said sell; the order buys"]],
    ["words say both: no word check", {}, { words: "sell the rally, then buy the dip" }, []],
    ["words say buy, the order sells", { side: "sell", sl: 1.102, tp: 1.095 }, { words: "go long" }, ["you said buy; the order sells"]],
    ["a word inside another word does not count", {}, { words: "shortly after" }, []],
    ["no stop", { sl: null }, {}, ["no stop"]],
    ["a buy's stop above the entry", { sl: 1.101, tp: null }, {}, ["the stop of a buy must be below the entry"]],
    ["a sell's target above the entry", { side: "sell", sl: 1.102, tp: 1.2 }, {}, ["the target of a sell must be below the entry"]],
    ["reward to risk under the least", { tp: 1.1012 }, {}, ["the target is 1.00 R, under your 1.5 R"]],
    ["no target passes reward to risk", { tp: null }, {}, []],
    ["a pending order far from the market", { kind: "stop", price: 1.11, sl: 1.109, tp: 1.115 }, {}, ["the entry is more than 3 ATR from the market"]],
    ["a buy limit above the market", { kind: "limit", price: 1.1005, sl: 1.099, tp: 1.104 }, {}, ["a limit order on the wrong side of the market (it would fill at once)"]],
    ["against an open sell", {}, { positions: [{ symbol: "EURUSD", side: "sell" }] }, ["you hold a sell on EURUSD: this would trade against it"]],
    ["against an open sell, reversing", {}, { positions: [{ symbol: "EURUSD", side: "sell" }], words: "flip it" }, []],
  ];
  for (const [name, change, extra, want] of CASES) {
    await t.test(name, () => assert.deepEqual(M.intentIssues({ ...base, ...change }, { ...m, ...extra }), want));
  }
});

test("level agreement and markets: refusals before the desk is asked", async (t) => {
  const CASES = [
    ["Auto with the desk at Ask first", { agentLevel: "confirm" }, "no mandate", false],
    ["Ideas only", { mandate: { ...AUTO, level: "suggest" } }, "no mandate", false],
    ["Free not yet at the desk", { mandate: { ...AUTO, level: "free" } }, "the risk gate does not have Tovik at Free yet: pick Free again on the Trader chip", false],
    ["a market outside the mandate", { card: buyCard({ symbol: "GBPUSD" }) }, M.OUTSIDE, true],
    ["a mandate without markets", { mandate: { ...AUTO, symbols: [] } }, M.OUTSIDE, true],
    ["the words say sell", { words: "short it" }, "you said sell; the order buys", true],
  ];
  for (const [name, extra, why, receipt] of CASES) {
    await t.test(name, async () => {
      globalThis.localStorage = new MemoryStorage();
      const { desk, sent } = fakeDesk();
      const out = await M.placeUnderMandate(extra.card || buyCard(), ctx({ desk, ...extra }));
      assert.equal(out.sent, false);
      assert.equal(out.why, why);
      assert.equal(sent.length, 0);
      assert.equal(M.listReceipts().length, receipt ? 1 : 0);
    });
  }
});

test("a sent order: sized under the mandate, named, commented, toasted and kept as a receipt", async () => {
  globalThis.localStorage = new MemoryStorage();
  const { desk, sent } = fakeDesk();
  const toasts = [];
  const out = await M.placeUnderMandate(buyCard({ volume: 50 }), ctx({ desk, toast: (t) => toasts.push(t) }));
  assert.equal(out.sent, true);
  assert.equal(out.ticket, 42);
  assert.equal(sent.length, 1);
  const cmd = sent[0];
  assert.equal(cmd.requester, "agent");
  assert.equal(cmd.comment, "tovik mandate");
  // 0.95 x 0.5% of 10000 over a 110-point stop at 1 a point per lot: 0.43 lots, the card's 50 dropped.
  assert.equal(cmd.volume, 0.43);
  assert.deepEqual(toasts, ["Tovik bought 0.43 EURUSD under your mandate."]);
  const [r] = M.listReceipts();
  assert.equal(r.sent, true);
  assert.equal(r.by, "agent");
  assert.equal(r.words, "buy euro");

  const rig = fakeDesk({ ok: true, decision: "proposal", reasons: [{ text: "Outside its mandate" }] });
  const free = await M.placeUnderMandate(buyCard({ tp: 1.1011 }), ctx({ desk: rig.desk, mandate: { ...AUTO, level: "free", symbols: [] }, agentLevel: "free", who: "Gold", requester: "worker:ab_x", comment: "AR:Gold" }));
  assert.equal(free.sent, false, "a proposal is not a sent order");
  assert.equal(free.why, "Outside its mandate");
  assert.equal(rig.sent[0].requester, "worker:ab_x", "at Free neither the markets nor the reward to risk stop it");
});

test("unknown outcomes: the desk's unknown and a throw after sending", async () => {
  for (const reply of [{ ok: false, error: "timed out", unknown: true }, new Error("socket hang up")]) {
    globalThis.localStorage = new MemoryStorage();
    const { desk, sent } = fakeDesk(reply);
    const out = await M.placeUnderMandate(buyCard(), ctx({ desk }));
    assert.equal(sent.length, 1);
    assert.deepEqual([out.sent, out.unknown, out.why], [false, true, M.NO_ANSWER_SENT]);
    assert.equal(M.listReceipts()[0].unknown, true);
  }
});

test("second reading: parsed, required when on, and must agree", async () => {
  assert.deepEqual(M.parseSecondReading("I read it as:\nside: Buy\nSymbol: eur/usd\nSTOP: about 1.0990"), { side: "buy", symbol: "EURUSD", stop: 1.099 });
  assert.deepEqual(M.parseSecondReading("nothing here"), { side: "none", symbol: null, stop: null });
  const on = { ...AUTO, second: true };
  const CASES = [
    ["not asked", undefined, "no second reading (not asked): shown as a card"],
    ["failed", { ok: false, error: "no answer" }, "no second reading (no answer): shown as a card"],
    ["disagrees everywhere", { ok: true, model: "m2", reading: { side: "none", symbol: "GBPUSD", stop: 1.2 } }, "the second reading says no order; the second reading says GBPUSD; the second reading puts the stop at 1.2"],
    ["agrees", { ok: true, model: "m2", reading: { side: "buy", symbol: "EUR", stop: 1.0985 } }, ""],
  ];
  for (const [name, reading, why] of CASES) {
    globalThis.localStorage = new MemoryStorage();
    const { desk } = fakeDesk();
    const out = await M.placeUnderMandate(buyCard(), ctx({ desk, mandate: on, reading }));
    assert.equal(out.why, why, name);
  }
  const seen = [];
  const ai = async (task, vars, messages, opts) => (seen.push({ task, vars, messages, opts }), { ok: true, text: "SIDE: sell\nSYMBOL: XAUUSD\nSTOP: 2010", model: "m9" });
  const got = await M.secondReading("sell gold", "XAUUSD bid 2000 ask 2000.3", "m9", ai);
  assert.deepEqual(got, { ok: true, reading: { side: "sell", symbol: "XAUUSD", stop: 2010 }, model: "m9" });
  assert.equal(seen[0].task, "second_key");
  assert.equal(seen[0].vars.tools, false);
  assert.deepEqual(await M.secondReading("x", "", null, async () => { throw new Error("down"); }), { ok: false, error: "down" });
});

test("trade changes under a mandate", async () => {
  const card = { manage: { what: "stop to 1.0995", symbol: "EURUSD", op: { cmd: "modify", ticket: 7, sl: 1.0995 } } };
  const CASES = [
    ["applied", { ok: true }, {}, { sent: true, why: "" }, { cmd: "modify", requester: "agent", ticket: 7, sl: 1.0995 }],
    ["refused", { ok: false, error: "Refused." }, {}, { sent: false, why: "Refused." }, { cmd: "modify", requester: "agent", ticket: 7, sl: 1.0995 }],
    ["no answer", new Error("gone"), {}, { sent: false, why: M.NO_ANSWER_CHANGE, unknown: true }, { cmd: "modify", requester: "agent", ticket: 7, sl: 1.0995 }],
    ["no mandate", { ok: true }, { agentLevel: "suggest" }, { sent: false, why: "no mandate" }, undefined],
  ];
  for (const [name, reply, extra, want, cmd] of CASES) {
    globalThis.localStorage = new MemoryStorage();
    const { desk, sent } = fakeDesk(reply);
    assert.deepEqual(await M.changeUnderMandate(card, ctx({ desk, ...extra })), want, name);
    assert.deepEqual(sent[0], cmd, name);
  }
});

test("the stored mandate reads over the defaults", () => {
  globalThis.localStorage = new MemoryStorage({ "tovik.markets.agentMandate": JSON.stringify({ level: "mandate", symbols: ["eurusd"], stage: "shadow", grace: 5 }) });
  const m = M.readMandate();
  assert.deepEqual([m.level, m.symbols, m.stage, m.grace, m.minRR], ["mandate", ["EURUSD"], "live", 0, 1.5]);
  assert.deepEqual(M.agentMandate({ symbols: ["XAUUSD"], limits: { risk: 1, lots: 2, trades: 4 } }).symbols, ["XAUUSD"]);
});

test("the boot check steps an Auto mandate left from an earlier run back to ask-first at the desk", async () => {
  const { store } = await import("../../../ui/markets/src/store.js");
  const state = (level) => ({ ok: true, agent: { level } });
  const CASES = [
    // stored level, applied in this run, the desk's state reply, what it did, the commands sent, the level kept
    ["mandate", false, state("mandate"), "confirm", ["state", "agent_level"], "confirm"],
    ["mandate", false, state("confirm"), "none", ["state"], "mandate"],
    ["mandate", true, state("mandate"), "none", [], "mandate"],
    ["confirm", false, state("mandate"), "none", [], "confirm"],
    ["mandate", false, new Error("gone"), "no answer", ["state"], "mandate"],
    ["mandate", false, (cmd) => (cmd.cmd === "state" ? state("mandate") : { ok: false, error: "no" }), "refused", ["state", "agent_level"], "mandate"],
  ];
  for (const [level, applied, reply, did, cmds, kept] of CASES) {
    store.set(M.MANDATE_KEY, { ...AUTO, level });
    M.markApplied(applied);
    const { desk, sent } = fakeDesk(reply);
    const label = `${level} ${applied} ${did}`;
    assert.equal(await M.bootMandateCheck(desk), did, label);
    assert.deepEqual(sent.map((c) => c.cmd), cmds, label);
    if (did === "confirm") assert.deepEqual(sent[1], { cmd: "agent_level", level: "confirm" });
    assert.equal(M.readMandate().level, kept, label);
    assert.deepEqual(M.readMandate().symbols, ["EUR"], label);
  }
  M.markApplied(false);
  store.set(M.MANDATE_KEY, {});
});
