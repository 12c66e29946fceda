// The phone's commands: the table's checks and refusal texts, and the batch runner's replays,
// unreadable envelopes, `after` and the nonce list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { checkPhoneCommand, PHONE_OPS, runCommands } from "../../../ui/markets/src/phone/commands.js";

const NOW = 1_800_000_000_000;
const cmd = (op, args, extra = {}) => ({ op, args, t: NOW, n: "nonce-0001", rid: "r1", ...extra });
const check = (c, { seen = [], trade = true } = {}) => checkPhoneCommand(c, seen, NOW, trade);
const why = (c, opts) => check(c, opts).why;

test("the envelope of a command: clock, nonce, replay, op and the trading switch", () => {
  const cases = [
    [null, "not a command"],
    [cmd("stop_all", {}, { t: NOW - 120001 }), "too old (or the phone clock is far off)"],
    [cmd("stop_all", {}, { t: NOW + 120001 }), "too old (or the phone clock is far off)"],
    [cmd("stop_all", {}, { t: "now" }), "too old (or the phone clock is far off)"],
    [cmd("stop_all", {}, { n: "1234567" }), "no nonce"],
    [cmd("stop_all", {}, { n: "x".repeat(41) }), "no nonce"],
    [cmd("__proto__"), "__proto__ is not allowed from the phone"],
    [cmd("toString"), "toString is not allowed from the phone"],
    [cmd("x".repeat(30)), "x".repeat(20) + " is not allowed from the phone"],
  ];
  for (const [c, text] of cases) assert.equal(why(c), text, JSON.stringify(c));
  assert.equal(check(cmd("stop_all", {}, { t: NOW - 120000 })).ok, true);
  const replay = check(cmd("stop_all"), { seen: ["nonce-0001"] });
  assert.deepEqual(replay, { ok: false, why: "already done (a replay)" });
  assert.equal(check(cmd("stop_all", {}, { rid: "bad rid!" })).rid, undefined);
  // Trading off refuses only the trading operations.
  const off = { trade: false };
  assert.equal(why(cmd("order", { sym: "EURUSD", side: "buy", volume: 0.1 }), off), "Trading from the phone is off on your PC (Settings > Phone).");
  for (const op of ["close", "stop_all", "dismiss", "bot_pause"]) assert.notEqual(why(cmd(op, { ticket: 1, id: op === "bot_pause" ? "r1" : 1 }), off), "Trading from the phone is off on your PC (Settings > Phone).");
});

test("every operation's arguments, as one table", () => {
  assert.equal(Object.keys(PHONE_OPS).length, 40);
  const trading = Object.keys(PHONE_OPS).filter((k) => PHONE_OPS[k].trade).sort();
  assert.deepEqual(trading, ["agent_level", "agent_new", "agent_start", "bot_event", "bot_new", "bot_resume", "confirm", "hire_start", "modify", "order", "plan_run", "resume"]);
  const order = (a) => ({ sym: "EURUSD", side: "buy", ...a });
  const cases = [
    ["view", { tab: "nope" }, "which screen?"],
    ["view", { tab: "chart", tf: "H2" }, "which timeframe?"],
    ["view", { tab: "chart", inds: ["a", "b", "c", "d", "e"] }, "which indicators?"],
    ["view", { tab: "chart", inds: ["9x"] }, "which indicators?"],
    ["view", { tab: "library", strat: "a/b" }, "which strategy?"],
    ["confirm", { id: 1.5 }, "which idea?"],
    ["close", { ticket: 0 }, "which position?"],
    ["cancel", {}, "which order?"],
    ["close_many", { which: "some" }, "which positions?"],
    ["close_many", { which: "tickets", tickets: ["a", -1, 0] }, "pick the positions"],
    ["close_many", { which: "all", side: "long" }, "buy or sell?"],
    ["modify", { ticket: 3 }, "nothing to change"],
    ["modify", { ticket: 3, sl: -1 }, "a stop or target is a price above zero"],
    ["order", order({ volume: 0.1, risk: 1, sl: 1 }), "a size: lots or risk %"],
    ["order", order({}), "a size: lots or risk %"],
    ["order", order({ volume: 100.01 }), "more than 100 lots"],
    ["order", order({ risk: 10.5, sl: 1 }), "more than 10% risk on one trade"],
    ["order", order({ risk: 1 }), "sizing by risk needs a stop"],
    ["order", order({ kind: "limit", volume: 1 }), "a pending order needs its price"],
    ["order", order({ kind: "fok", volume: 1 }), "market, limit or stop?"],
    ["order", order({ side: "long", volume: 1 }), "buy or sell?"],
    ["order", order({ sym: "EUR/USD", volume: 1 }), "which market?"],
    ["account_select", { id: "" }, "which account?"],
    ["agent_pause", { id: "ag_1" }, "which agent?"],
    ["agent_level", { id: "ab_x", level: "full_auto" }, "Auto is set on the PC"],
    ["agent_new", { goal: "scalp", symbols: [] }, "at least one market"],
    ["agent_new", { goal: "scalp", symbols: ["EURUSD"], risk: 6 }, "risk a trade: 0.01 to 5%"],
    ["agent_new", { goal: " ", symbols: ["EURUSD"] }, "the job in your words"],
    ["bot_stop", { id: "r1" }, "close its positions?"],
    ["bot_event", { id: "r1", type: "slider", control: "a" }, "which control?"],
    ["bot_new", { strategy: "s", sym: "EURUSD", tf: "W1" }, "which timeframe?"],
    ["chat", { text: "x".repeat(2001) }, "a message"],
    ["chat", { text: "hi", thread: "bob" }, "which chat?"],
    ["model_set", { role: "writer" }, "which kind of work?"],
    ["model_set", { role: "chat", effort: "max" }, "which model?"],
    ["chat_open", { id: "ABC1" }, "which chat?"],
    ["trader_on", { on: "yes" }, "on or off?"],
    ["trader_level", { level: "free" }, "Auto and Free are set on the PC"],
    ["job_stop", { id: -2 }, "which job?"],
    ["rig_note", { id: "ab_r", text: "x".repeat(301) }, "a note, up to 300 characters"],
    ["rig_note_del", { id: "ab_r" }, "which note?"],
    ["hire_ask", { words: "a job" }, "say the job in a sentence or two"],
    ["hire_start", { level: "mandate" }, "Auto is set on the PC"],
    ["plan_ask", { ticket: 4, msgs: [{ role: "assistant", content: "hi" }] }, "the plan in your words"],
    ["plan_run", {}, "which position?"],
    ["lib_save", { name: "Trend", text: "too short" }, "the strategy in your words: a few lines at least"],
    ["lib_accept", { id: "pr_1" }, "which change?"],
    ["lib_restore", { name: "Trend", n: 0 }, "which version?"],
  ];
  for (const [op, args, text] of cases) assert.equal(why(cmd(op, args)), text, `${op} ${JSON.stringify(args)}`);
  const passes = [
    ["order", order({ risk: 10, sl: 1.05 }), { sym: "EURUSD", side: "buy", kind: "market", price: null, sl: 1.05, tp: null, volume: null, risk: 10 }],
    ["order", order({ volume: 100 }), { sym: "EURUSD", side: "buy", kind: "market", price: null, sl: null, tp: null, volume: 100, risk: null }],
    ["close_many", { which: "tickets", tickets: [3, 3, "x", 4] }, { which: "tickets", tickets: [3, 4] }],
    ["view", { tab: "chart", sym: "EURUSD", tf: "H1", inds: [], news: 1 }, { tab: "chart", sym: "EURUSD", tf: "H1" }],
    ["agent_new", { goal: " scalp ", symbols: ["EURUSD", "a b"], every: 7 }, { goal: "scalp", symbols: ["EURUSD"], level: "suggest", risk: 0.5, every: 15, model: "auto", effort: null, name: null, tf: "M15" }],
    ["plan_ask", { ticket: 4, msgs: [{ role: "user", content: "trail it", x: 1 }] }, { ticket: 4, msgs: [{ role: "user", content: "trail it" }] }],
  ];
  for (const [op, args, want] of passes) assert.deepEqual(check(cmd(op, args)).args, want, op);
});

test("a batch: an unreadable middle command still raises `after`; refusals answer; nonces keep 400", async () => {
  const sent = [];
  const toasts = [];
  const ran = [];
  const bodies = { 5: cmd("close", { ticket: 7 }, { n: "nonce-aaaa", rid: "a" }), 7: cmd("stop_all", {}, { n: "nonce-bbbb", rid: "b" }), 8: cmd("close", { ticket: 1 }, { n: "nonce-aaaa", rid: "c" }), 9: cmd("order", { sym: "EURUSD", side: "buy", volume: 1 }, { n: "nonce-cccc", rid: undefined }) };
  const seen = Array.from({ length: 400 }, (_, i) => `old-nonce-${i}`);
  const out = await runCommands({
    cmds: [{ seq: 5 }, { seq: 6 }, { seq: 7 }, { seq: 8 }, { seq: 9 }],
    after: 4,
    seen,
    now: () => NOW,
    canTrade: false,
    open: async (c) => {
      if (!bodies[c.seq]) throw new Error("bad tag");
      return bodies[c.seq];
    },
    exec: async (op, args) => {
      ran.push([op, args]);
      return op === "close" ? { ok: false, error: "no such position" } : { ok: true, msg: "Stop all is on." };
    },
    send: (m) => sent.push(m),
    toast: (text, o) => toasts.push([text, o.error]),
    view: () => assert.fail("no view"),
  });
  assert.equal(out.after, 9);
  assert.deepEqual(ran, [["close", { ticket: 7 }], ["stop_all", {}]]);
  assert.equal(out.results[1].why, "could not be read with this pairing's key");
  assert.equal(out.results[3].why, "already done (a replay)");
  assert.deepEqual(sent, [
    { k: "res", rid: "a", op: "close", ok: false, error: "no such position", msg: null },
    { k: "res", rid: "b", op: "stop_all", ok: true, error: null, msg: "Stop all is on." },
  ]);
  assert.deepEqual(toasts, [["From your phone: close a position — no such position.", true], ["From your phone: Stop all.", false]]);
  assert.equal(out.seen.length, 400);
  assert.deepEqual(out.seen.slice(0, 3), ["nonce-cccc", "nonce-bbbb", "nonce-aaaa"]);
  assert.equal(out.seen.at(-1), "old-nonce-396");
  assert.equal(out.ran, true);
});
