// The AI agents run whole with a fake desk, a fake model per task and a fake clock: quiet skips,
// one run per tick, the guards, other accounts, notes, triggers, and one routing table of what
// leaves for the desk at each level and what the run reports.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { store } = await import("../../../ui/markets/src/store.js");
const { createAgents, closePartVolume, folderWs } = await import("../../../ui/markets/src/agents/agents.js");
const R = await import("../../../ui/markets/src/agents/agent-rules.js");
const { listRigRuns } = await import("../../../ui/markets/src/agents/runs.js");

const T0 = Date.UTC(2026, 2, 4, 9, 0, 0); // a Wednesday
const MIN = 60000;
let seq = 0;
const tc = (name, args = {}) => ({ id: `c${++seq}`, type: "function", function: { name, arguments: JSON.stringify(args) } });
const calls = (...list) => ({ ok: true, text: "", tool_calls: list, model: "m", usage: { prompt_tokens: 100, completion_tokens: 10 } });
const text = (t) => ({ ok: true, text: t, model: "m", usage: { prompt_tokens: 100, completion_tokens: 10 } });
const GOLD = { digits: 2, point: 0.01, tick_size: 0.01, tick_value: 1, volume_step: 0.01, volume_min: 0.01 };
const SPEC = { digits: 5, point: 0.00001, tick_size: 0.00001, tick_value: 1, volume_step: 0.01, volume_min: 0.01 };

// A world: the store, the clock, the desk state and its answers, quotes and a scripted model.
function world({ answers = {}, replies = [], deskState = {} } = {}) {
  globalThis.localStorage = new MemoryStorage();
  const w = { t: T0, sent: [], asked: [], replies: [...replies], active: "demo" };
  w.state = { positions: [], history: [], workers: [], triggers: [], equity: 10000, limits: { risk: 1, lots: 5 }, ...deskState };
  w.quotes = { EURUSD: { bid: 1.1, ask: 1.1001 }, XAUUSD: { bid: 2000, ask: 2000.3 } };
  const desk = async (cmd) => {
    w.sent.push(cmd);
    if (cmd.cmd === "worker_level") {
      w.state.workers = w.state.workers.filter((x) => x.id !== cmd.worker);
      if (cmd.level !== "suggest") w.state.workers.push({ id: cmd.worker, level: cmd.level, mandate: cmd.mandate || null });
      return { ok: true, worker: cmd.worker, level: cmd.level };
    }
    const a = answers[cmd.cmd];
    if (a instanceof Error) throw a;
    return typeof a === "function" ? a(cmd) : a || { ok: true };
  };
  const ai = async (task, vars, messages, opts) => {
    w.asked.push({ task, vars, messages, opts });
    const next = w.replies.length ? w.replies.shift() : text("NO_CHANGE");
    return typeof next === "function" ? next(task, vars, messages) : next;
  };
  const env = () => ({ spec: (s) => (s === "XAUUSD" ? GOLD : w.quotes[s] ? SPEC : null), quote: (s) => w.quotes[s] || null, account: () => w.state });
  w.libs = [];
  const library = (agent, said) => (w.libs.push({ scope: `rig:${agent.id}`, said }), { scope: `rig:${agent.id}` });
  w.agents = createAgents({ store, now: () => w.t, desk, ai, env: () => env(), account: () => w.state, accountId: () => w.active, quote: (s) => w.quotes[s], library });
  return w;
}

const hire = (w, extra = {}) => {
  const r = w.agents.create({ name: "Euro rig", goal: "Trade EURUSD breakouts.", symbols: "EURUSD", ...extra });
  assert.equal(r.ok, true, JSON.stringify(r.issues));
  return r.agent.id;
};

test("the spec check names each problem; a new agent greets from its room", () => {
  const w = world();
  const CASES = [
    [{}, ["a name", "the job in your words", "at least one market"]],
    [{ name: "x", goal: "abc", symbols: "A B C D E F G" }, ["at most 6 markets", "market names like XAUUSD or EURUSDm"]],
    [{ name: "x", goal: "abc", symbols: "EURUSD", risk: 9, lots: 0, trades: 2.5, weekLoss: -1, target: "lots" }, [
      "risk per trade between 0.05% and 5%", "max lots between 0.01 and 100", "trades a day, a whole number from 1 to 20", "a weekly loss stop of 0 (off) or more", "the aim as an amount, like 150",
    ]],
  ];
  for (const [spec, issues] of CASES) assert.deepEqual(w.agents.create(spec).issues, issues);
  const id = hire(w, { name: "  Gold\u0007  <b>rig</b>  " });
  const a = w.agents.get(id);
  assert.match(id, /^ab_[0-9a-z]{8}$/);
  assert.equal(a.name, "Gold <b>rig</b>");
  assert.equal(a.folder, "agents/gold-b-rig-b");
  assert.equal(R.commentOf(a), "AR:Gold brigb");
  assert.equal(a.account, "demo");
  assert.equal(a.chat[0].md, "Ready. My job: Trade EURUSD breakouts. Press Start when you want me to begin; tell me here if the plan changes.");
  for (let i = 0; i < 19; i++) hire(w);
  assert.deepEqual(w.agents.create({ name: "x", goal: "abc", symbols: "EURUSD" }).issues, ["at most 20 agents"]);
});

test("quiet checks: four skipped without the model only after a quiet one; the fifth asks", async () => {
  const w = world();
  const id = hire(w);
  await w.agents.start(id);
  await w.agents.tick();
  assert.equal(w.asked.length, 1, "the first check always asks");
  assert.equal(w.agents.get(id).ep.at(-1).kind, "quiet");
  assert.equal(w.asked[0].task, "agentbot_core");
  for (let i = 0; i < 5; i++) {
    w.t += 15 * MIN;
    const r = await w.agents.tick();
    assert.equal(r.quiet, true);
  }
  assert.equal(w.asked.length, 2, "four skips, then the model again");
  assert.equal(w.agents.get(id).skipped, 4);
  assert.equal(w.agents.get(id).wakes, 6);
  w.t += 15 * MIN;
  w.quotes.EURUSD = { bid: 1.105, ask: 1.1051 };
  await w.agents.tick();
  assert.equal(w.asked.length, 3, "a moved price is a change");
  assert.match(w.asked[2].messages[0].content, /EURUSD 1\.10005 -> 1\.10505 \(\+0\.00500, \+0\.45%\)\./);
  assert.equal(listRigRuns(id).length, 3, "skipped checks leave no run record");
});

test("one run per tick: the earliest due agent; none while one is busy", async () => {
  const w = world();
  const a = hire(w);
  const b = hire(w);
  await w.agents.start(b);
  w.t += 1000;
  await w.agents.start(a);
  await w.agents.tick();
  assert.equal(w.asked.length, 1);
  assert.equal(w.asked[0].vars.who, `worker:${b}`);
  await w.agents.tick();
  assert.equal(w.asked[1].vars.who, `worker:${a}`);
  assert.equal(await w.agents.tick(), null, "nobody is due");
});

test("guards: the weekly loss and the desk's level pause a running agent", async () => {
  const w = world();
  const id = hire(w, { weekLoss: 100 });
  await w.agents.start(id);
  const tag = `worker:${id}`;
  w.state.history = [{ requester: tag, pnl: -80, close_ms: T0 + 1 }];
  w.state.positions = [{ ticket: 5, symbol: "EURUSD", side: "buy", volume: 0.1, pnl: -25, requester: tag }];
  w.t += MIN;
  await w.agents.tick();
  let a = w.agents.get(id);
  assert.equal(a.running, false);
  assert.equal(a.why, "Stopped for the week: down 105.00, the limit you set is 100.");
  assert.deepEqual(w.sent.at(-1), { cmd: "worker_level", worker: id, level: "suggest" });

  w.state.history = [];
  w.state.positions = [];
  await w.agents.setLevel(id, "confirm");
  await w.agents.start(id);
  w.state.workers = []; // the desk restarted: everyone at "suggest"
  w.t += 30000;
  await w.agents.guard(w.agents.get(id));
  assert.equal(w.agents.get(id).running, true, "not within 60 s of its level change");
  w.t += 31000;
  await w.agents.guard(w.agents.get(id));
  a = w.agents.get(id);
  assert.equal(a.running, false);
  assert.match(a.why, /^The risk gate holds it at Ideas only again/);
});

test("Stop all pauses every running agent at once; a check under way sends nothing after it, and timer or trigger wake none until Start", async () => {
  const w = world();
  const a = hire(w);
  const b = hire(w);
  const idle = hire(w);
  const other = hire(w, { account: "acc2" });
  for (const id of [a, b]) {
    await w.agents.setLevel(id, "mandate");
    await w.agents.start(id);
  }
  // The check of `a` is under way when Stop all comes: its order proposal must stay home.
  let release;
  const held = new Promise((r) => (release = r));
  w.replies = [async () => (await held, calls(tc("propose_order", { symbol: "EURUSD", side: "buy", kind: "market", sl: 1.095, reason: "breakout" }))), text("Done.")];
  const running = w.agents.wake(a);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(w.agents.busy(a), true);
  w.sent.length = 0;
  const r = await w.agents.stopAll();
  assert.deepEqual(r, { ok: true, paused: 2, failed: 0 });
  for (const id of [a, b]) assert.deepEqual([w.agents.get(id).running, w.agents.get(id).why], [false, "Stopped by Stop all. Press Start when you want it back."]);
  assert.equal(w.agents.get(idle).why, null, "an agent that was not running keeps its state");
  assert.equal(w.agents.get(idle).running, false);
  assert.deepEqual(w.sent.map((c) => [c.cmd, c.worker, c.level]).sort(), [a, b].sort().map((id) => ["worker_level", id, "suggest"]));

  release();
  const out = await running;
  assert.equal(w.sent.filter((c) => c.cmd === "order").length, 0, "the proposal after Stop all is not sent");
  assert.deepEqual(out.orders.map((o) => [o.result, o.why]), [["refused", "Stopped by Stop all. Press Start when you want it back."]]);

  // Later: the timer, a forced timed check and a trigger wake none of them.
  w.t += 60 * MIN;
  const asked = w.asked.length;
  assert.equal(await w.agents.tick(), null);
  assert.equal((await w.agents.wake(b, true)).ok, false);
  await w.agents.onTrigger({ requester: `worker:${b}`, symbol: "EURUSD", note: "level", decision: "approved", ticket: 9, order: { side: "buy" } });
  assert.equal(w.asked.length, asked, "no model call while held by Stop all");
  // Start gives it back.
  await w.agents.start(b);
  assert.equal(w.agents.get(b).why, null);
  await w.agents.tick();
  assert.equal(w.asked.length, asked + 1);
  assert.equal(w.agents.others().map((x) => x.id).includes(other), true);
  assert.equal(w.agents.others().find((x) => x.id === other).why, null, "another account's agents are not touched");
});

test("an agent of another account is neither listed, run nor changed", async () => {
  const w = world();
  const id = hire(w, { account: "acc2" });
  assert.deepEqual(w.agents.list().map((a) => a.id), []);
  assert.deepEqual(w.agents.others().map((a) => a.id), [id]);
  assert.deepEqual(await w.agents.setLevel(id, "confirm"), { ok: false, error: "this rig trades on another account: switch to it first" });
  store.set("agentBots", store.get("agentBots").map((a) => ({ ...a, running: true, nextAt: T0 })));
  assert.equal(await w.agents.tick(), null);
  assert.equal((await w.agents.wake(id, true)).ok, false);
  assert.equal(w.asked.length, 0);
  assert.equal(w.sent.length, 0);
});

test("notes: a rule the trader never said is refused, one they said is kept; three notes a check", async () => {
  const w = world({
    replies: [
      calls(tc("remember", { topic: "rule", text: "Never trade during the Asian session" }), tc("remember", { topic: "rule", text: "no trades before london opens" })),
      text("Noted."),
      calls(...["one", "two", "three", "four"].map((n) => tc("remember", { topic: "lesson", text: `lesson ${n} about spreads widening` }))),
      text("Done."),
    ],
  });
  const id = hire(w);
  await w.agents.say(id, "Please: no trades before London opens.");
  const first = w.agents.get(id).chat.at(-1).steps.map((s) => s.out.error || "saved");
  assert.deepEqual(first, ["rule notes come only from what the trader told you in this chat, in their words. Save what a result taught you as a lesson instead.", "saved"]);
  await w.agents.start(id);
  await w.agents.tick();
  const a = w.agents.get(id);
  assert.deepEqual(a.mem.map((n) => n.type), ["lesson", "lesson", "lesson", "rule"]);
  assert.equal(a.chat.at(-1).steps.at(-1).out.error, "at most 3 new notes per check");
});

// What leaves for the desk at each level and what the run reports.
const ORDER = { symbol: "EURUSD", side: "buy", kind: "market", sl: 1.099, tp: 1.104, reason: "breakout" };
const ROUTES = [
  { level: "suggest", desk: { ok: true, decision: "proposal", proposal: 7 }, cmd: "order", result: "idea" },
  { level: "confirm", desk: { ok: true, decision: "proposal", proposal: 8 }, cmd: "order", result: "waiting" },
  { level: "confirm", desk: { ok: true, decision: "approved", ticket: 11 }, cmd: "order", result: "sent" },
  { level: "suggest", desk: { ok: false, reasons: [{ text: "Stop all is on." }] }, cmd: "order", result: "refused", why: "Stop all is on." },
  { level: "mandate", desk: { ok: true, decision: "approved", ticket: 12 }, cmd: "order", result: "sent" },
  { level: "mandate", desk: new Error("socket hang up"), cmd: "order", result: "unknown" },
  { level: "free", desk: { ok: true, decision: "approved", ticket: 13 }, cmd: "order", result: "sent" },
  { level: "suggest", order: { symbol: "XAUUSD", sl: 1990, tp: 2020 }, cmd: null, result: "refused", why: "outside this agent's markets" },
];

test("routing: command, requester, comment and outcome at each level", async (t) => {
  for (const c of ROUTES) {
    await t.test(`${c.level}: ${c.result}`, async () => {
      const w = world({ answers: { order: c.desk }, replies: [calls(tc("propose_order", { ...ORDER, ...(c.order || {}) })), text("Placed my idea.")] });
      const id = hire(w);
      if (c.level !== "suggest") await w.agents.setLevel(id, c.level);
      w.sent.length = 0;
      const out = await w.agents.wake(id, true);
      const orders = w.sent.filter((s) => s.cmd === "order");
      if (!c.cmd) assert.equal(orders.length, 0);
      else {
        assert.equal(orders.length, 1);
        assert.equal(orders[0].requester, `worker:${id}`);
        assert.equal(orders[0].comment, "AR:Euro rig");
        // 0.5% of 10000 over a 110-point stop; under a mandate 0.95 of that.
        assert.equal(orders[0].volume, c.level === "mandate" ? 0.43 : 0.45);
      }
      assert.equal(out.orders.length, 1);
      assert.equal(out.orders[0].result, c.result);
      if (c.why) assert.equal(out.orders[0].why, c.why);
      const rec = listRigRuns(id).at(-1);
      assert.equal(rec.orders[0].result, c.result);
    });
  }
});

test("a trade change waits below Auto, goes under the mandate at Auto, and must be the agent's own", async (t) => {
  const CASES = [
    ["suggest", true, [["idea", "at Ask first and Ideas only, changes to a trade wait for you"]], 0],
    ["mandate", true, [["sent", ""]], 1],
    ["mandate", false, [["refused", "not one of this agent's positions"]], 0],
  ];
  for (const [level, own, want, modifies] of CASES) {
    await t.test(`${level}, ${own ? "its own" : "another's"}`, async () => {
      const w = world({ replies: [calls(tc("manage_position", { ticket: 5, action: "stop", price: 1.0995 })), text("Moved.")] });
      const id = hire(w);
      if (level !== "suggest") await w.agents.setLevel(id, level);
      w.state.positions = [{ ticket: 5, symbol: "EURUSD", side: "buy", volume: 0.1, entry: 1.0995, sl: 1.099, pnl: 3, requester: own ? `worker:${id}` : "human" }];
      const out = await w.agents.wake(id, true);
      assert.deepEqual(out.orders.map((o) => [o.result, o.why]), want);
      const sent = w.sent.filter((s) => s.cmd === "modify");
      assert.equal(sent.length, modifies);
      if (modifies) assert.equal(sent[0].requester, `worker:${id}`);
    });
  }
});

test("triggers: a fired one wakes its agent; removing an agent disarms its triggers first", async () => {
  const w = world({ answers: { arm: { ok: true, trigger: 3 }, disarm: (c) => ({ ok: true, trigger: c.trigger }) } });
  const id = hire(w);
  await w.agents.onTrigger({ requester: `worker:${id}`, symbol: "EURUSD", level: 1.1, note: "", order: null });
  assert.equal(w.asked.length, 1);
  assert.match(w.asked[0].messages[0].content, /Trigger fired: EURUSD 1\.1 \(wake\)/);
  assert.equal(listRigRuns(id).at(-1).kind, "trigger");
  w.state.triggers = [{ id: 3, requester: `worker:${id}` }, { id: 4, requester: "worker:ab_other" }];
  await w.agents.remove(id);
  assert.deepEqual(w.sent.filter((s) => s.cmd === "disarm"), [{ cmd: "disarm", trigger: 3, requester: `worker:${id}` }]);
  assert.equal(w.agents.get(id), null);
});

test("arm_trigger holds the order to the agent's markets and size", async () => {
  const w = world({ answers: { arm: { ok: true, trigger: 9 } } });
  const id = hire(w, { lots: 0.2 });
  const env = w.agents.envFor(w.agents.get(id), { timed: false, said: "", notes: 0, outcomes: [] });
  assert.deepEqual(await env.extra.arm_trigger({ symbol: "XAUUSD", when: "above", level: 2010, side: "buy", sl: 2000 }), { error: "outside this agent's markets" });
  const ok = await env.extra.arm_trigger({ symbol: "EURUSD", when: "above", level: 1.102, side: "buy", sl: 1.1 });
  assert.equal(ok.armed, true);
  const arm = w.sent.find((s) => s.cmd === "arm");
  assert.equal(arm.order.volume, 0.2, "0.5% would be 0.25 lots; the agent's lots cap it");
  assert.equal(arm.order.comment, "AR:Euro rig");
  assert.equal(arm.wake, false);
  assert.deepEqual(env.lib, { scope: `rig:${id}` }, "the library under the agent's own scope");
});

test("close_part floors to the volume step; workspace paths stay in the agent's folder", async () => {
  const CASES = [
    [{ volume: 0.15 }, { fraction: 0.5 }, { volume: 0.07 }],
    [{ volume: 1 }, { fraction: 0.333 }, { volume: 0.33 }],
    [{ volume: 0.01 }, { fraction: 0.5 }, { error: "the position is too small to split" }],
    [{ volume: 1 }, { volume: 0.4 }, { volume: 0.4 }],
  ];
  for (const [pos, args, want] of CASES) assert.deepEqual(closePartVolume(pos, args, { volume_step: 0.01 }), want);
  const seen = [];
  let unattended = true;
  const ws = folderWs({ call: async (route, body) => (seen.push(body.path), { ok: true }), approve: async () => ({ ok: true }) }, "agents/euro", () => unattended);
  assert.deepEqual(await ws.call("write", { path: "../x" }), { error: "../x is outside your folder; use paths inside agents/euro/" });
  assert.deepEqual(await ws.call("write", { path: "/etc/x" }), { error: "/etc/x is outside your folder; use paths inside agents/euro/" });
  await ws.call("write", { path: "notes/a.md" });
  assert.deepEqual(seen, ["agents/euro/notes/a.md"]);
  assert.equal((await ws.approve({})).denied, true);
  unattended = false;
  assert.deepEqual(await ws.approve({}), { ok: true });
});

test("hiring from words and reviews", async () => {
  const w = world({
    replies: [
      text('Sure: {"name":"Gold scalper","symbols":["xauusd","DAX"],"tf":"M5","every":5,"risk":9,"level":"mandate","assumed":["small risk means 0.5%"]}'),
      text("no json here"),
    ],
  });
  const got = await w.agents.compile("Scalp gold in London, small risk", { symbols: ["XAUUSD", "EURUSD"], strategies: [] });
  assert.equal(got.ok, true);
  assert.deepEqual([got.spec.name, got.spec.symbols, got.spec.tf, got.spec.every, got.spec.risk, got.spec.level, got.spec.goal], ["Gold scalper", ["XAUUSD"], "M5", 5, 0.5, "mandate", "Scalp gold in London, small risk"]);
  assert.deepEqual(got.spec.assumed, ["small risk means 0.5%"]);
  assert.equal((await w.agents.compile("trade gold please", { symbols: [] })).error, "The answer was not in the expected form. Try again, or fill in the form yourself.");
  assert.equal((await w.agents.compile("gold")).error, "Say what the rig should do in a sentence or two.");
  const id = hire(w);
  assert.match((await w.agents.review(id)).text, /^Nothing new to review/);
  w.replies.push(text("Something failed, I'll check."));
  await w.agents.wake(id, true);
  w.replies.push(text('{"scores":{"own_first":1,"reason":1,"focus":1,"tools":1,"job":1},"verdict":"mixed","should":"read the bars first","cause":"prompt"}'));
  const r = await w.agents.review(id);
  assert.equal(r.reviewed, 1);
  assert.match(r.text, /\*\*mixed\*\*\. read the bars first \(cause: prompt\)/);
  assert.match(r.text, /So far: 1 reviewed, 0 good, 1 mixed, 0 bad; most common cause: prompt \(1\)/);
  assert.equal(w.agents.get(id).chat.at(-1).who, "review");
});

test("the room's digest: not before six answers or an hour, then the model's text or a count", async () => {
  const WORDS = ["gold", "euro", "yen", "cable", "dax", "oil", "silver", "bonds"];
  // Different words each time: a repeated answer would count as a quiet check.
  const w = world({ replies: WORDS.map((x, i) => text(`Check ${i}: ${x} looks ${x === "oil" ? "weak" : "firm"} near ${x} resistance now.`)) });
  const id = hire(w);
  await w.agents.start(id);
  for (let i = 0; i < 5; i++) {
    w.t += 15 * MIN;
    await w.agents.wake(id, true);
  }
  assert.deepEqual(w.agents.get(id).udig, [], "five answers within the hour: no digest yet");
  w.t += 15 * MIN;
  await w.agents.wake(id, true);
  const [dig] = w.agents.get(id).udig;
  assert.equal(dig.n, 6);
  assert.equal(w.asked.at(-1).task, "rigdigest");
  assert.match(w.asked.at(-1).messages[0].content, /^09:15 UTC: Check 0/);
  w.replies.length = 0;
  w.replies.push(text("Something new on the pound today."));
  w.t += 15 * MIN;
  await w.agents.wake(id, true);
  w.replies.push({ ok: false, error: "down" });
  const forced = await w.agents.maybeDigest(id, true);
  assert.equal(forced.n, 1);
  assert.match(forced.text, /^1 check\(s\), no orders\. Last: /);
});
