// Strategist sessions against a scripted model, an injected backtest and an in-memory store: titles,
// the goal check, the work loop with its tools, Goal rounds, side questions, folding messages in,
// stop, compaction, saving bounds and the restart rule.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as SS from "../../../ui/markets/src/strategies/sessions.js";
import { MemoryStorage } from "../memory_storage.mjs";

function memStore(init = {}) {
  const m = new Map(Object.entries(init).map(([k, v]) => [k, JSON.stringify(v)]));
  return { get: (k, d) => (m.has(k) ? JSON.parse(m.get(k)) : d), set: (k, v) => (m.set(k, JSON.stringify(v)), true) };
}

const stats = (trades, pf, dd, net = 100) => ({ trades, profit_factor: pf, max_drawdown_pct: dd, net, win_rate: 50 });
const call = (name, args) => ({ id: `c${Math.random()}`, function: { name, arguments: JSON.stringify(args) } });
const CODE = 'strategy "Cross" (risk: 0.5%)\ninput len = 20\n';

// A world: strategies, runs and a backtest whose figures the test sets.
function world({ signedIn = true, script, full = stats(40, 2, 5), oos = stats(12, 1.8, 3), extra = {} } = {}) {
  const w = { strategies: [], runs: [], calls: [], notices: [], stops: 0, full, oos };
  w.store = memStore();
  w.ss = SS.createSessions({
    store: w.store,
    signedIn: () => signedIn,
    ai: async (task, vars, msgs, opts) => {
      w.calls.push({ task, vars, msgs: msgs.map((m) => ({ ...m })) });
      return script(task, w.calls.length, msgs, vars, w, opts);
    },
    stopAi: () => w.stops++,
    backtest: async (code, sym, tf, part) => {
      const st = part === "oos" ? w.oos : w.full;
      return { ok: true, report: { stats: st, summary: st, trades_count: st.trades, trades: [], equity: [], bars: 500 } };
    },
    strategies: () => w.strategies,
    saveStrategy: (s) => (w.strategies = w.strategies.map((x) => (x.id === s.id ? s : x))),
    newStrategy: (source, name) => {
      const s = { id: `st${w.strategies.length + 1}`, name, source };
      w.strategies.push(s);
      return s;
    },
    runsOf: (id) => w.runs.filter((r) => r.strategy === id),
    record: (st, report, symbol, tf, o) => w.runs.unshift({ strategy: st.id, stats: report.stats, symbol, tf, oos: o }),
    nameInCode: (c) => (/strategy\s+"([^"]{1,60})"/.exec(c) || [])[1] || null,
    notice: (t) => w.notices.push(t),
    steps: () => 4,
    toolEnv: () => ({ spec: (s) => (["EURUSD", "XAUUSD"].includes(s) ? { digits: 5 } : null) }),
    ...extra,
  });
  return w;
}

const says = (w, id) => w.ss.get(id).msgs.filter((m) => m.who === "tovik").map((m) => m.md);

test("titles collapse white space, stop at the first sentence mark and keep 60 characters", () => {
  for (const [input, want] of [
    ["  Buy   the dip, then sell", "Buy the dip"],
    ["x".repeat(200), "x".repeat(60)],
    ["", "New strategy"],
    ["?", "New strategy"],
  ])
    assert.equal(SS.titleOf(input), want);
});

test("the goal check needs a run, enough unseen trades and all three rows", () => {
  const g = { pf: 1.3, trades: 30, dd: 10 };
  const rows = (run, oos) => SS.goalRows(g, run, oos).map((r) => r.met);
  assert.match(SS.goalRows(g, null, null)[0].text, /from 8\+ unseen trades/);
  for (const [run, oos, want] of [
    [null, null, [false, false, false]],
    [{ stats: stats(30, 2, 10) }, stats(8, 1.3, 2), [true, true, true]],
    [{ stats: stats(30, 2, 10) }, stats(7, 3, 2), [false, true, true]],
    [{ stats: stats(29, 2, 10.5) }, { trades: 9, profit_factor: null }, [true, false, false]],
    [{ stats: stats(30, 2, 5) }, null, [false, true, true]],
  ])
    assert.deepEqual(rows(run, oos), want);
  assert.equal(SS.goalRows({ trades: 4 }, null, null)[0].text, "Profit factor on unseen bars ≥ 1.3 (from 5+ unseen trades)");
});

test("signed out, Start makes no session and a message gets the sign-in answer", async () => {
  const w = world({ signedIn: false, script: () => assert.fail("no model call") });
  assert.deepEqual(w.ss.create({ prompt: "a trend idea" }), { error: SS.SIGNED_OUT });
  assert.equal(w.ss.all().length, 0);
});

test("Build writes the strategy through write_strategy, backtests both parts and reports", async () => {
  const w = world({
    script: (task, n) => {
      assert.equal(task, "strategist");
      return n === 1 ? { ok: true, text: "Writing it.", tool_calls: [call("write_strategy", { code: CODE, symbol: "EURUSD" })] } : { ok: true, text: "Done: 40 trades.", model: "m1" };
    },
  });
  const { session } = w.ss.create({ prompt: "A cross of the 20-bar average. With stops", symbol: "XAUUSD", tf: "M15" });
  assert.equal(session.title, "A cross of the 20-bar average");
  await w.ss.say(session.id, session.prompt);
  const s = w.ss.get(session.id);
  assert.equal(s.status, "idle");
  assert.equal(w.strategies.length, 1);
  assert.equal(w.strategies[0].name, "Cross");
  assert.equal(s.strategyId, "st1");
  assert.equal(s.symbol, "EURUSD");
  assert.deepEqual(s.oos, w.oos);
  const step = s.msgs.find((m) => m.who === "step");
  assert.equal(step.name, "write_strategy");
  assert.equal(step.out.saved, true);
  assert.equal(step.out.all_bars.trades, 40);
  assert.equal(step.out.unseen_last_30pct.trades, 12);
  assert.equal(w.runs[0].symbol, "EURUSD");
  assert.deepEqual(says(w, session.id), ["Writing it.", "Done: 40 trades."]);
  assert.equal(s.hist.at(-1).content, "Done: 40 trades.");
  // The second call carries the session's variables with the written code and its run.
  assert.equal(w.calls[1].vars.code, CODE.trim());
  assert.match(w.calls[1].vars.runs, /^EURUSD M15: 40 trades, net 100\.00, PF 2\.00, win 50\.0%, max DD 5\.00%$/);
  assert.equal(w.calls[1].vars.oos, "unseen 30%: 12 trades, PF 1.80, net 100.00");
});

test("Plan mode refuses to write code and the page tool is not offered in a session", async () => {
  const w = world({ script: (t, n) => (n === 1 ? { ok: true, text: "", tool_calls: [call("write_strategy", { code: CODE }), call("show_page", { page: "markets" })] } : { ok: true, text: "Here is the plan." }) });
  const { session } = w.ss.create({ prompt: "plan it", mode: "plan" });
  await w.ss.say(session.id, "plan it");
  const out = w.calls[1].msgs.filter((m) => m.role === "tool").map((m) => m.content).join("\n");
  assert.match(out, /Plan mode: write no code/);
  assert.match(out, /not in a strategy session/);
  assert.equal(w.strategies.length, 0);
});

test("Goal mode: met shows the rows; not met stops after round 6 with the rows still short", async () => {
  const writeThenText = (t, n, msgs) => (msgs.at(-1).role === "tool" ? { ok: true, text: "Tested." } : { ok: true, text: "", tool_calls: [call(n === 1 ? "set_session" : "run_backtest", n === 1 ? { goal_pf: 1.5 } : {})] });
  const met = world({ script: writeThenText });
  met.strategies.push({ id: "st1", name: "Cross", source: CODE });
  const a = met.ss.create({ prompt: "make it hold", mode: "goal", symbol: "EURUSD", strategyId: "st1" }).session;
  await met.ss.say(a.id, "go");
  assert.equal(met.ss.get(a.id).status, "done");
  assert.match(says(met, a.id).at(-1), /^\*\*Goal met\.\*\*\n- Profit factor on unseen bars ≥ 1\.5 \(from 8\+ unseen trades\) \(now PF 1\.80 from 12 trades\)/);
  assert.deepEqual(met.notices, ["Session “make it hold”: goal met."]);

  const short = world({ script: writeThenText, oos: stats(3, 0.9, 3) });
  short.strategies.push({ id: "st1", name: "Cross", source: CODE });
  const b = short.ss.create({ prompt: "hard", mode: "goal", symbol: "EURUSD", strategyId: "st1" }).session;
  await short.ss.say(b.id, "go");
  const s = short.ss.get(b.id);
  assert.equal(s.status, "idle");
  assert.equal(s.msgs.filter((m) => m.who === "tovik" && m.md === "Tested.").length, 6);
  assert.match(says(short, b.id).at(-1), /^I stopped after 6 rounds without reaching the goal\. Still short: Profit factor on unseen bars ≥ 1\.5 .*now PF 0\.90 from 3 trades\)\. Change the goal/);
  assert.ok(s.hist.some((m) => m.content === "Goal not met yet: Profit factor on unseen bars ≥ 1.5 (from 8+ unseen trades) (now PF 0.90 from 3 trades). Change the strategy and test again. Round 6 of 6."));
  const goalLine = short.calls.flatMap((c) => c.msgs).find((m) => m.role === "tool" && /not met: Profit factor/.test(m.content));
  assert.ok(goalLine, "the backtest answer carries the goal rows");
});

test("a message while working is folded in at the next step; a side question leaves the work alone", async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const w = world({
    script: async (task, n, msgs) => {
      if (task === "strategist_side") return { ok: true, text: "RSI is a momentum gauge." };
      if (n === 1) {
        await gate;
        return { ok: true, text: "", tool_calls: [call("set_session", { timeframe: "h4", colour: "red" })] };
      }
      return { ok: true, text: "Folded." };
    },
  });
  const { session } = w.ss.create({ prompt: "build" });
  const running = w.ss.say(session.id, "build");
  assert.equal(w.ss.get(session.id).status, "working");
  assert.deepEqual(await w.ss.say(session.id, "use H4 please"), { answered: SS.FOLDED });
  assert.deepEqual(await w.ss.say(session.id, "what is RSI?", { side: true }), { side: "RSI is a momentum gauge." });
  release();
  await running;
  const second = w.calls.filter((c) => c.task === "strategist")[1].msgs;
  assert.ok(second.some((m) => m.role === "user" && m.content === "use H4 please"));
  const setOut = JSON.parse(second.find((m) => m.role === "tool").content);
  assert.equal(setOut.set, "timeframe H4");
  assert.equal(setOut.not_understood, "colour: use goal_pf, goal_trades and goal_dd (numbers)");
  const s = w.ss.get(session.id);
  assert.equal(s.tf, "H4");
  assert.ok(s.msgs.some((m) => m.who === "tovik" && m.side === true));
  assert.ok(s.hist.some((m) => m.content === "use H4 please"));
});

test("Stop aborts the model call and leaves the session stopped with its note", async () => {
  let release;
  const w = world({ script: () => new Promise((r) => (release = () => r({ ok: false, error: "aborted" }))) });
  const { session } = w.ss.create({ prompt: "build" });
  const running = w.ss.say(session.id, "build");
  assert.equal(w.ss.stop(session.id), true);
  assert.equal(w.stops, 1);
  assert.equal(w.ss.get(session.id).step, "Stopping");
  release();
  await running;
  const s = w.ss.get(session.id);
  assert.equal(s.status, "stopped");
  assert.equal(s.msgs.at(-1).text, SS.STOPPED_NOTE);
});

test("a failed model call marks the session error and shows why", async () => {
  const w = world({ script: () => ({ ok: false, error: "quota reached" }) });
  const { session } = w.ss.create({ prompt: "build" });
  await w.ss.say(session.id, "build");
  assert.equal(w.ss.get(session.id).status, "error");
  assert.equal(w.ss.get(session.id).msgs.at(-1).text, "quota reached");
});

test("compaction needs 8 messages and replaces all but the last 6 with a summary", async () => {
  const w = world({ script: (task, n, msgs) => (task === "compact" ? { ok: true, text: "They want a trend system." } : assert.fail(task)) });
  const { session } = w.ss.create({ prompt: "x" });
  const hist = (k) => Array.from({ length: k }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: `m${i}` }));
  w.ss.update(session.id, (s) => ({ ...s, hist: hist(7) }));
  assert.equal((await w.ss.compact(session.id, { asked: true })).note, SS.NOTHING_TO_COMPACT);
  assert.equal(w.ss.get(session.id).msgs.at(-1).text, "Nothing to compact yet.");
  w.ss.update(session.id, (s) => ({ ...s, hist: hist(8) }));
  assert.deepEqual(await w.ss.compact(session.id, { asked: true }), { ok: true, count: 2 });
  assert.equal(w.calls[0].msgs[0].content, "user: m0\n\nassistant: m1");
  const s = w.ss.get(session.id);
  assert.equal(s.hist.length, 7);
  assert.equal(s.hist[0].content, "(Summary of the earlier part of this session)\nThey want a trend system.");
  assert.equal(s.msgs.at(-1).text, "Context compacted: the older part of this session is now a summary (2 messages).");
});

test("saving keeps 80 visible and 24 sent messages; working sessions come back stopped", () => {
  const many = (k) => Array.from({ length: k }, (_, i) => ({ n: i }));
  const store = memStore({ sessions: [{ id: "a", status: "working", step: "Thinking", msgs: many(100), hist: many(30), side: many(20) }, { id: "b", status: "done" }] });
  const ss = SS.createSessions({ store, signedIn: () => true, ai: async () => ({}) });
  const [a, b] = ss.all();
  assert.equal(a.status, "stopped");
  assert.equal(b.status, "done");
  assert.deepEqual([a.msgs.length, a.hist.length, a.side.length, a.msgs[0].n], [80, 24, 12, 20]);
});

test("set_session: known changes, a zero profit factor left alone, odd names reported", () => {
  const base = { symbol: "EURUSD", tf: "H1", mode: "goal", goal: { pf: 1.3, trades: 30, dd: 10 } };
  const { session, answer } = SS.setSessionAnswer(base, { goal_pf: 0, goal_trades: 40.6, goal_dd: 8, symbol: "XAUUSD" });
  assert.deepEqual(session.goal, { pf: 1.3, trades: 41, dd: 8 });
  assert.equal(session.goalSet, true);
  assert.equal(answer.set, "market XAUUSD; goal PF 1.3+ on unseen bars, 41+ trades, drawdown under 8%");
  assert.deepEqual(answer.session, { symbol: "XAUUSD", timeframe: "H1", goal: { pf: 1.3, trades: 41, dd: 8 } });
  const none = SS.setSessionAnswer({ ...base, mode: "build" }, { goal_pf: 0, timeframe: "W1" });
  assert.equal(none.answer.set, "nothing changed");
  assert.equal(none.answer.session.goal, null);
  assert.equal(none.session.goalSet, undefined);
});

test("reading tools run in a session and only change the step line", async () => {
  const lines = [];
  const w = world({
    script: (t, n, msgs, vars, ww) => {
      if (n === 2) lines.push(ww.ss.all()[0].step);
      return n === 1 ? { ok: true, text: "", tool_calls: [call("get_quote", { symbol: "EURUSD" })] } : { ok: true, text: "Quoted." };
    },
  });
  const { session } = w.ss.create({ prompt: "quote" });
  await w.ss.say(session.id, "quote");
  assert.deepEqual(lines, ["Looking it up"]);
  assert.equal(SS.stepLabel("get_bars"), "Reading recent bars");
  assert.ok(!w.ss.get(session.id).msgs.some((m) => m.who === "step"));
  const tool = w.calls[1].msgs.find((m) => m.role === "tool");
  assert.doesNotMatch(tool.content, /is not one of your tools here/);
});

test("a strategy opened elsewhere gets its session, made once in Build mode with the strategy's name", () => {
  const w = world({ signedIn: false, script: () => assert.fail("no model call") });
  const made = w.ss.bound({ id: "st9", name: "Breakout" }, { symbol: "EURUSD", tf: "H4" });
  assert.deepEqual([made.title, made.mode, made.strategyId, made.tf, made.status], ["Breakout", "build", "st9", "H4", "idle"]);
  assert.equal(w.ss.bound({ id: "st9", name: "Breakout" }).id, made.id);
  assert.equal(w.ss.all().length, 1);
});

// The real workspace (on a fake host) and the real library with its cards, on an in-memory page store.
async function workTools() {
  globalThis.localStorage = new MemoryStorage();
  const W = await import("../../../ui/markets/src/workspace/workspace.js");
  const L = await import("../../../ui/markets/src/strategies/library-doc.js");
  const { store } = await import("../../../ui/markets/src/store.js");
  store.set("wsMode", "ask");
  const sent = [];
  const api = { wsCall: async (route, body) => (sent.push([route, body]), { ok: true, path: body.path }) };
  const workspace = W.createWorkspace({ api, projects: W.createProjects({ reload: () => {} }), dialog: async () => assert.fail("no dialog in a session") });
  workspace.state = { ok: true, folders: [{ path: "/home/t/Work", name: "Work", exists: true }], python: null };
  let n = 0;
  const lib = L.createLibrary({ store, emit: () => {}, now: () => Date.UTC(2026, 2, 4) + n * 1000, uid: () => `u${++n}` });
  const libAsk = L.createAsk();
  const gold = lib.saveText({ name: "Gold", text: "Buy the first pullback after the London open, stop under the low." }).strategy;
  return { sent, lib, gold, workspace, extra: { workspace, libAsk, library: (opts) => L.makeEnv(lib, { ask: libAsk, ...opts }) } };
}
const until = async (fn) => {
  for (let i = 0; i < 200; i++) {
    const v = fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 5));
  }
  assert.fail("waited too long");
};
const cardOf = (w, id, key) => w.ss.get(id).msgs.filter((m) => m.who === "approval" && m[key] && m[key].state === "wait").pop();

test("workspace writes, library reads and notes wait on cards in the thread and follow the trader's answer", async () => {
  const t = await workTools();
  const plan = [
    call("ws_write", { path: "/home/t/Work/a.py", content: "print(1)" }),
    call("ws_write", { path: "/home/t/Work/b.py", content: "print(2)" }),
    call("read_strategy", { name: "Gold" }),
    call("remember", { note: "Trades gold in London", topic: "style" }),
  ];
  const w = world({ extra: t.extra, script: (task, n) => (n <= plan.length ? { ok: true, text: "", tool_calls: [plan[n - 1]] } : { ok: true, text: "Done." }) });
  const { session } = w.ss.create({ prompt: "build" });
  const running = w.ss.say(session.id, "build");
  const a = await until(() => cardOf(w, session.id, "req"));
  assert.deepEqual([a.req.kind, a.req.title, a.req.code], ["write", "Write /home/t/Work/a.py", "print(1)"]);
  assert.equal(w.ss.answer(session.id, a.req.id, "once"), true);
  const b = await until(() => cardOf(w, session.id, "req"));
  w.ss.answer(session.id, b.req.id, "deny", "use c.py");
  const read = await until(() => cardOf(w, session.id, "lib"));
  assert.equal(read.lib.kind, "read");
  w.ss.answer(session.id, read.lib.id, true);
  const note = await until(() => cardOf(w, session.id, "lib"));
  assert.equal(note.lib.kind, "remember");
  w.ss.answer(session.id, note.lib.id, true);
  await running;
  const s = w.ss.get(session.id);
  assert.equal(s.status, "idle");
  assert.deepEqual(t.sent.map(([route, body]) => [route, body.path]), [["/api/ws/write", "/home/t/Work/a.py"]]);
  assert.deepEqual(s.msgs.filter((m) => m.who === "approval").map((m) => (m.req || m.lib).state), ["once", "deny", "yes", "yes"]);
  assert.deepEqual(t.lib.grants(t.gold.id).map((g) => g.scope), [`session:${session.id}`]);
  assert.ok(t.workspace.notes("style").some((x) => x.text === "Trades gold in London"));
  const tools = w.calls.flatMap((c) => c.msgs.filter((m) => m.role === "tool").map((m) => m.content));
  assert.match(tools.join("\n"), /use c\.py/);
  assert.deepEqual(s.msgs.filter((m) => m.who === "step").map((m) => m.name), ["ws_write", "ws_write"]);
});

test("a stop denies the card still waiting", async () => {
  const t = await workTools();
  const w = world({ extra: t.extra, script: (task, n) => (n === 1 ? { ok: true, text: "", tool_calls: [call("run_shell", { command: "ls" })] } : { ok: true, text: "Done." }) });
  const { session } = w.ss.create({ prompt: "build" });
  const running = w.ss.say(session.id, "build");
  const card = await until(() => cardOf(w, session.id, "req"));
  w.ss.stop(session.id);
  await running;
  const s = w.ss.get(session.id);
  assert.equal(s.msgs.find((m) => m.who === "approval").req.state, "deny");
  assert.equal(t.workspace.waiting(card.req.id), false);
  assert.equal(s.status, "stopped");
  assert.deepEqual(t.sent, []);
});

test("step cards cut long outputs; the running time reads in seconds, then minutes", () => {
  const o = SS.shortened({ stdout: "x".repeat(7000), stderr: "e".repeat(10), entries: Array.from({ length: 200 }, (_, i) => i), ok: true });
  assert.deepEqual([o.stdout.length, o.stderr, o.entries.length, o.ok], [6001, "e".repeat(10), 150, true]);
  for (const [ms, want] of [[0, "0s"], [59999, "59s"], [60000, "1m 00s"], [754000, "12m 34s"]]) assert.equal(SS.elapsed(ms), want);
});

test("the model's status shows in the step line while the session works", async () => {
  let seen = null;
  const w = world({
    script: (task, n, msgs, vars, x, opts) => {
      opts.onStatus("Reading your idea");
      seen = x.ss.all()[0].step;
      return { ok: true, text: "Done." };
    },
  });
  const { session } = w.ss.create({ prompt: "build" });
  await w.ss.say(session.id, "build");
  assert.equal(seen, "Reading your idea");
  assert.equal(w.ss.get(session.id).step, null);
});
