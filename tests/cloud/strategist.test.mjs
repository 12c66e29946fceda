// Strategist sessions with the Tovik model: the session loop on the real host's "/api/ai" path to
// the fake cloud (scripted per task) and its backtests on the real engine's sample market; also
// the research desk's summary task.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { modelAnswer as answer, signIn, startPair, until } from "./pair.mjs";
import * as SS from "../../ui/markets/src/strategies/sessions.js";
import { runResearch } from "../../ui/markets/src/strategies/judging.js";

let pair;
let symbol;
const stops = [];
before(async () => {
  pair = await startPair();
  symbol = (await pair.get("/api/info")).symbols[0].name;
});
after(async () => {
  await pair?.stop();
});

const CODE = SS.templateCode("Average cross");
const calls = (...list) => ({
  events: [
    ...list.map(([name, args], index) => ({ json: { model: "m1", choices: [{ index: 0, delta: { tool_calls: [{ index, id: `call_${name}_${index}`, type: "function", function: { name, arguments: JSON.stringify(args) } }] } }] } })),
    { json: { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] } },
  ],
  done: true,
});
const tasks = () => pair.cloud.log.filter((r) => r.path === "/v1/markets/task").map((r) => r.body);
const script = (...replies) => pair.cloud.script("POST /v1/markets/task", ...replies);

function memStore() {
  const m = new Map();
  return { get: (k, d) => (m.has(k) ? JSON.parse(m.get(k)) : d), set: (k, v) => (m.set(k, JSON.stringify(v)), true) };
}

// The session module wired to the host as the page wires it, with plain objects for the page state.
async function sessionsOnHost() {
  const w = { strategies: [], runs: [] };
  const signed = (await pair.get("/api/auth")).signed_in === true;
  let n = 0;
  w.ss = SS.createSessions({
    store: memStore(),
    signedIn: () => signed,
    ai: (task, vars, messages, opts = {}) => {
      const req = `ss${Date.now().toString(36)}${n++}`;
      if (opts.run) opts.run.req = req;
      return pair.post("/api/ai", { task, vars, messages, req });
    },
    stopAi: async (req) => stops.push({ req, answer: await pair.post("/api/ai/stop", { req }) }),
    backtest: (code, sym, tf, part) => pair.post("/api/backtest", { script: code, symbol: sym, tf, part }),
    strategies: () => w.strategies,
    saveStrategy: (s) => (w.strategies = w.strategies.map((x) => (x.id === s.id ? s : x))),
    newStrategy: (source, name) => (w.strategies.push({ id: `st${w.strategies.length + 1}`, name, source }), w.strategies.at(-1)),
    runsOf: (id) => w.runs.filter((r) => r.strategy === id),
    record: (st, report, sym, tf, oos) => w.runs.unshift({ strategy: st.id, stats: report.stats, symbol: sym, tf, oos }),
    nameInCode: (c) => (/strategy\s+"([^"]{1,60})"/.exec(c) || [])[1] || null,
    toolEnv: () => ({ spec: (s) => (s === symbol ? { digits: 5 } : null) }),
    steps: () => 4,
  });
  return w;
}
const says = (w, id) => w.ss.get(id).msgs.filter((m) => m.who === "tovik").map((m) => m.md);

test("signed out, Start makes no session", async () => {
  const w = await sessionsOnHost();
  assert.deepEqual(w.ss.create({ prompt: "An EMA cross" }), { error: "Sign in with Tovik to build with Tovik." });
  assert.equal(w.ss.all().length, 0);
  await signIn(pair);
});

test("Build writes a Tovik Script strategy through write_strategy and shows the full and unseen table", async () => {
  pair.cloud.reset();
  script({ task: "strategist", ...calls(["write_strategy", { code: CODE }]) }, { task: "strategist", ...answer("It trades the cross; see the table.") });
  const w = await sessionsOnHost();
  const { session } = w.ss.create({ prompt: "An average cross", symbol, tf: "M15" });
  await w.ss.say(session.id, session.prompt);
  const s = w.ss.get(session.id);
  assert.equal(s.status, "idle", JSON.stringify(s.msgs));
  const step = s.msgs.find((m) => m.who === "step" && m.name === "write_strategy");
  assert.equal(step.out.saved, true, JSON.stringify(step.out));
  assert.match(step.out.language, /^Tovik Script/);
  assert.ok(step.out.all_bars.trades > 0 && step.out.unseen_last_30pct.trades > 0);
  assert.ok(step.out.unseen_last_30pct.trades < step.out.all_bars.trades);
  assert.equal(w.strategies[0].source.trim(), CODE.trim());
  assert.equal(says(w, session.id).at(-1), "It trades the cross; see the table.");
  const [first, second] = tasks();
  assert.deepEqual([first.task, first.vars.mode, first.vars.symbol, first.vars.code], ["strategist", "build", symbol, ""]);
  assert.equal(second.vars.code.trim(), CODE.trim());
  assert.ok(second.messages.some((m) => m.role === "tool"));
});

test("Goal mode: a reachable goal is met; an unreachable one stops after round 6 with the rows short", async () => {
  pair.cloud.reset();
  script(
    { task: "strategist", ...calls(["set_session", { goal_pf: 0.01, goal_trades: 1, goal_dd: 100 }], ["write_strategy", { code: CODE }]) },
    { task: "strategist", ...answer("Tested.") },
  );
  const w = await sessionsOnHost();
  const a = w.ss.create({ prompt: "make it hold", mode: "goal", symbol, tf: "M15" }).session;
  await w.ss.say(a.id, "go");
  assert.equal(w.ss.get(a.id).status, "done", JSON.stringify(w.ss.get(a.id).msgs.slice(-3)));
  assert.match(says(w, a.id).at(-1), /^\*\*Goal met\.\*\*\n- Profit factor on unseen bars ≥ 0\.01 \(from 5\+ unseen trades\)/);

  pair.cloud.reset();
  const round = [{ task: "strategist", ...calls(["run_backtest", {}]) }, { task: "strategist", ...answer("Tested again.") }];
  script({ task: "strategist", ...calls(["set_session", { goal_pf: 1000 }], ["write_strategy", { code: CODE }]) }, round[1], ...Array.from({ length: 5 }, () => round).flat());
  const b = w.ss.create({ prompt: "impossible", mode: "goal", symbol, tf: "M15" }).session;
  await w.ss.say(b.id, "go");
  const s = w.ss.get(b.id);
  assert.equal(s.status, "idle");
  assert.match(says(w, b.id).at(-1), /^I stopped after 6 rounds without reaching the goal\. Still short: Profit factor on unseen bars ≥ 1000 .*\. Change the goal or the idea and say go on\.$/);
  assert.equal(tasks().filter((t) => t.task === "strategist").length, 12);
});

test("a message while working is folded in; Stop on a held stream sends the stop", async () => {
  pair.cloud.reset();
  script({ task: "strategist", ...calls(["set_session", { timeframe: "M15" }]), chunk_delay_ms: 800 }, { task: "strategist", ...answer("Folded in.") });
  const w = await sessionsOnHost();
  const { session } = w.ss.create({ prompt: "build", symbol, tf: "H1" });
  const running = w.ss.say(session.id, "build");
  assert.deepEqual(await w.ss.say(session.id, "use M15"), { answered: "Got it, I will fold that into the next step." });
  await running;
  const second = tasks()[1];
  assert.ok(second.messages.some((m) => m.role === "user" && m.content === "use M15"));
  assert.equal(w.ss.get(session.id).tf, "M15");

  pair.cloud.reset();
  script({ task: "strategist", events: [{ json: { model: "m1", choices: [{ index: 0, delta: { content: "thinking" } }] } }, { json: { choices: [{ index: 0, delta: { content: " more" } }] } }], chunk_delay_ms: 3000, end: "hold" });
  const held = w.ss.say(session.id, "go on");
  await until(() => tasks().length === 1);
  assert.equal(w.ss.stop(session.id), true);
  await held;
  await until(() => stops.length === 1);
  assert.deepEqual(stops[0].answer, { ok: true, stopped: true });
  assert.equal(w.ss.get(session.id).status, "stopped");
});

test("8 conversation messages compact through the compact task; 7 do not", async () => {
  pair.cloud.reset();
  script({ task: "compact", ...answer("The trader wants an EMA cross on H1.") });
  const w = await sessionsOnHost();
  const { session } = w.ss.create({ prompt: "x", symbol });
  const hist = (k) => Array.from({ length: k }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: `m${i}` }));
  w.ss.update(session.id, (s) => ({ ...s, hist: hist(7) }));
  await w.ss.compact(session.id, { asked: true });
  assert.equal(w.ss.get(session.id).msgs.at(-1).text, "Nothing to compact yet.");
  assert.equal(tasks().length, 0);
  w.ss.update(session.id, (s) => ({ ...s, hist: hist(8) }));
  await w.ss.compact(session.id, { asked: true });
  assert.equal(w.ss.get(session.id).hist[0].content, "(Summary of the earlier part of this session)\nThe trader wants an EMA cross on H1.");
  assert.equal(tasks()[0].task, "compact");
});

test("the research desk's summary task replaces the rule-based text with the cells' table", async () => {
  pair.cloud.reset();
  script({ task: "research_summary", ...answer("It holds up on a few cells; treat it as a lead.") });
  const r = await runResearch({
    question: "Does the average cross hold up?",
    strategy: { name: "Average cross", source: CODE },
    markets: [symbol],
    signedIn: true,
    check: async (code) => ((await pair.post("/api/check", { script: code })).ok === true ? { ok: true, text: "Compiles" } : { ok: false, text: "does not compile" }),
    backtest: (code, sym, tf, part) => pair.post("/api/backtest", { script: code, symbol: sym, tf, part }),
    ai: (task, vars, messages) => pair.post("/api/ai", { task, vars: { ...vars, tools: false }, messages }),
  });
  assert.equal(r.cells.length, 3, JSON.stringify(r));
  assert.equal(r.text, "It holds up on a few cells; treat it as a lead.");
  const [asked] = tasks();
  assert.equal(asked.task, "research_summary");
  assert.equal(asked.vars.question, "Does the average cross hold up?");
  assert.equal(asked.vars.table.split("\n").length, 3);
  assert.match(asked.vars.table, new RegExp(`^${symbol} M15: in-sample \\d+ trades, PF`));
});
