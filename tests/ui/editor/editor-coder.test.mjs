// Tovik Coder's turn with a scripted model and a fake engine: the market rule, strategy writes
// and their cards, variants side by side, reports to the trading window, Stop and failures.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { coderVars, createCoder, cutValue, feedbackContext, marketRule, runLanes } from "../../../ui/markets/src/editor/coder.js";
import { askCoder, deliverJobs, testerRequest } from "../../../ui/markets/src/editor/hub.js";
import { createLink } from "../../../ui/markets/src/editor/link.js";
import { BAD_TIMES, replayPlan } from "../../../ui/markets/src/editor/replay.js";

const tc = (name, args, id = `c${Math.random().toString(36).slice(2)}`) => ({ id, type: "function", function: { name, arguments: JSON.stringify(args) } });
const calls = (...list) => ({ ok: true, text: "", tool_calls: list, model: "fake-1" });
const say = (text) => ({ ok: true, text, model: "fake-1" });
const GOOD = 'export const meta = { name: "Breakout" };\nexport function onBar(ctx) {\n  ctx.buy();\n}';
const GOOD2 = 'export const meta = { name: "Breakout" };\nexport function onBar(ctx) {\n  if (ctx.i > 3) ctx.buy();\n}';
const GOOD3 = 'export const meta = { name: "Breakout" };\nexport function onBar(ctx) {\n  if (ctx.i > 5) ctx.buy();\n}';
const report = (trades, pf) => ({ ok: true, report: { stats: { trades, net: trades * 1.5, profit_factor: pf, max_drawdown_pct: 3 } } });

// A desk of one chat, one strategy store and a job list, with every call recorded.
function desk({ replies = [], chat = {}, link = "ask", strategies = [], backtest = null, jobList = null } = {}) {
  const state = {
    chats: [{ id: "c1", title: "New chat", folder: "f", strategyId: null, symbol: "EURUSD", tf: "M15", msgs: [], hist: [], ...chat }],
    strategies: [...strategies],
    versions: [],
    jobs: [],
    logs: [],
    asked: [],
    stops: [],
    tests: 0,
  };
  const jobs = jobList || {
    add(f) {
      const j = { id: `j${state.jobs.length + 1}`, status: "new", ...f };
      state.jobs.push(j);
      return j;
    },
    update(id, f) {
      const j = state.jobs.find((x) => x.id === id);
      if (!j) return null;
      Object.assign(j, f);
      return j;
    },
  };
  const strategyOf = (c) => state.strategies.find((s) => s.id === c.strategyId) || null;
  const coder = createCoder({
    ai: async (task, vars, messages, options) => {
      state.asked.push({ task, vars, messages: structuredClone(messages), model: options.model });
      if (options.run) options.run.req = `req${state.asked.length}`;
      const next = replies.length ? replies.shift() : say("done");
      return typeof next === "function" ? next(options) : next;
    },
    aiStop: (req) => state.stops.push(req),
    check: async (code) => (/onBar/.test(code) && !/syntax error/.test(code) ? { ok: true } : { ok: false, error: "line 2: unexpected token" }),
    test: async () => {
      state.tests++;
      return { report: report(40, 1.4).report, oos: report(12, 1.1).report };
    },
    backtest: backtest || (async () => report(40, 1.2)),
    saveStrategy(c, code, by, name) {
      let s = strategyOf(c);
      const created = !s;
      if (s) s.source = code;
      else state.strategies.push((s = { id: `s${state.strategies.length + 1}`, name: name || "Breakout", source: code }));
      state.versions.push({ id: s.id, code, by });
      return { strategy: s, created };
    },
    strategyOf,
    getChat: (id) => state.chats.find((c) => c.id === id),
    changeChat: (id, f) => (state.chats = state.chats.map((c) => (c.id === id ? f(c) : c))),
    log: (kind, text) => state.logs.push(`${kind} ${text}`),
    jobs,
    link: { get: () => link },
    resolve: (w) => ({ gold: "XAUUSD", xauusd: "XAUUSD", eurusd: "EURUSD", gbpusd: "GBPUSD" })[String(w).toLowerCase()] ?? null,
  });
  const msgs = () => state.chats[0].msgs;
  return { state, coder, msgs, kinds: () => msgs().map((m) => m.who) };
}

describe("market rule", () => {
  const chat = { symbol: "EURUSD", tf: "M15" };
  test("moves only to a market the trader's words named", () => {
    const cases = [
      ["test it on gold", "XAUUSD", null, "XAUUSD", "M15", false],
      ["test it on xauusd", "XAUUSD", "H1", "XAUUSD", "M15", true],
      ["try h1 instead", null, "H1", "EURUSD", "H1", false],
      ["make it faster", "XAUUSD", "H1", "EURUSD", "M15", true],
      ["", null, null, "EURUSD", "M15", false],
    ];
    for (const [said, symbol, tf, wantSym, wantTf, noted] of cases) {
      const r = marketRule({ chat, said, symbol, tf, resolve: (w) => (w.toLowerCase() === "gold" ? "XAUUSD" : null) });
      assert.deepEqual([r.symbol, r.tf, "market_note" in r], [wantSym, wantTf, noted], said);
    }
    const r = marketRule({ chat, said: "hello", symbol: "GBPUSD", tf: "H4" });
    assert.equal(r.market_note, "This chat's market is EURUSD M15 (the trader chose it under the message box), so that is what ran, not GBPUSD H4. Say EURUSD M15 in your answer.");
  });
});

describe("vars and stored values", () => {
  test("the vars of a call come from the chat, its runs and the link", () => {
    const chat = { title: "Gold ORB", symbol: "XAUUSD", tf: "M15", notes: "x".repeat(2000), inds: [{ id: "a", type: "ema" }, { id: "b", type: "rsi" }], brief: "", job: null };
    const runs = [{ symbol: "XAUUSD", tf: "M15", stats: { trades: 31, net: 12.345, profit_factor: 1.5, max_drawdown: 4 }, oos: { stats: { trades: 9, profit_factor: 1.2 } } }];
    const v = coderVars(chat, { runs, link: "on", style: "short", code: GOOD, folders: "/w", folderName: "Mine", memory: [{ topic: "risk", text: "half a percent" }], indicatorName: (t) => (t === "ema" ? "EMA" : t) });
    assert.equal(v.notes.length, 1500);
    assert.equal(v.indicators, "EMA, rsi");
    assert.equal(v.runs, "XAUUSD M15: 31 trades, net 12.35, PF 1.50, max drawdown 4.00, unseen PF 1.20 (9 trades)");
    assert.equal(v.oos, "unseen 30%: 9 trades, PF 1.20");
    assert.deepEqual([v.hub_linked, v.style, v.memory, v.folder, v.code], [true, "short", "[risk] half a percent", "Mine", GOOD]);
    assert.equal(coderVars({ ...chat, job: null }, { link: "ask" }).hub_linked, false);
    assert.equal(coderVars({ ...chat, job: "j1" }, { link: "off" }).hub_linked, true);
  });

  test("a long tool value keeps only its plain members", () => {
    assert.deepEqual(cutValue({ a: 1 }, 100), { a: 1 });
    const big = cutValue({ note: "y".repeat(900), rows: [1, 2, 3], image: "data:…", deep: { x: 1 }, n: 5 }, 100);
    assert.deepEqual(big, { note: "y".repeat(600), n_rows: 3, n: 5, _cut: "the rest of this result is not kept" });
  });

  test("lanes run four at a time and keep their order", async () => {
    let on = 0;
    let most = 0;
    const out = await runLanes(Array.from({ length: 9 }, (_, i) => i), async (i) => {
      most = Math.max(most, ++on);
      await new Promise((r) => setTimeout(r, 2));
      on--;
      return i * 2;
    });
    assert.deepEqual([most, out], [4, [0, 2, 4, 6, 8, 10, 12, 14, 16]]);
  });
});

describe("a turn", () => {
  test("a write that does not compile saves nothing and adds no card", async () => {
    const d = desk({ replies: [calls(tc("write_strategy", { code: "export function onBar(ctx) { syntax error" })), say("It does not compile yet.")] });
    await d.coder.send("c1", { text: "build a breakout" });
    assert.deepEqual([d.state.strategies.length, d.state.versions.length, d.state.tests], [0, 0, 0]);
    assert.deepEqual(d.kinds(), ["me", "work", "tovik"]);
    assert.ok(d.state.logs.includes("err Tovik Coder's code did not compile: line 2: unexpected token"));
    const tool = d.state.asked[1].messages.find((m) => m.role === "tool");
    assert.equal(JSON.parse(tool.content).saved, false);
  });

  test("two writes in one turn leave one card against the code before the turn, after the turn's messages", async () => {
    const d = desk({
      strategies: [{ id: "s1", name: "Breakout", source: GOOD }],
      chat: { strategyId: "s1", title: "Breakout" },
      replies: [calls(tc("write_strategy", { code: GOOD2 })), calls(tc("write_strategy", { code: GOOD3 })), say("Done: it waits five bars.")],
    });
    await d.coder.send("c1", { text: "wait a few bars first" });
    const cards = d.msgs().filter((m) => m.who === "diff");
    assert.equal(cards.length, 1);
    assert.deepEqual([cards[0].before, cards[0].after, cards[0].add, cards[0].del], [GOOD, GOOD3, 1, 1]);
    assert.deepEqual(d.kinds(), ["me", "work", "tovik", "diff"]);
    assert.deepEqual(d.state.versions.map((v) => v.by), ["coder", "coder"]);
    assert.equal(d.state.tests, 2);
    assert.equal(d.msgs().at(-2).foot.startsWith("fake-1 · "), true);
    assert.deepEqual(d.state.chats[0].hist.map((m) => m.role), ["user", "assistant"]);

    // Undo brings the old code back by "undo" and tells the model.
    assert.equal(d.coder.undo("c1", cards[0].id), true);
    assert.equal(d.state.strategies[0].source, GOOD);
    assert.equal(d.state.versions.at(-1).by, "undo");
    assert.equal(d.msgs().at(-1).undone, true);
    assert.equal(d.state.chats[0].hist.at(-1).content, "[The trader undid your last change to Breakout; the code is back to the version before it.]");
    assert.equal(d.coder.undo("c1", cards[0].id), false);
  });

  test("a write that leaves the code as it was keeps no card", async () => {
    const d = desk({ strategies: [{ id: "s1", name: "Breakout", source: GOOD }], chat: { strategyId: "s1" }, replies: [calls(tc("write_strategy", { code: GOOD })), say("Same.")] });
    await d.coder.send("c1", { text: "save it again" });
    assert.equal(d.msgs().filter((m) => m.who === "diff").length, 0);
  });

  test("test_variants with 7 variants and 5 markets runs 6 by 4 lanes four at a time", async () => {
    let on = 0;
    let most = 0;
    const seen = [];
    const backtest = async (code, symbol, tf, part) => {
      seen.push(`${symbol} ${tf} ${part ?? "all"}`);
      most = Math.max(most, ++on);
      await new Promise((r) => setTimeout(r, 1));
      on--;
      return part === "oos" ? report(8, 0.9) : report(20, null);
    };
    const variants = Array.from({ length: 7 }, (_, i) => ({ name: `v${i}`, code: "```js\n" + GOOD + "\n```" }));
    const markets = ["EURUSD", "GBPUSD H1", { symbol: "XAUUSD", timeframe: "h4" }, "USDJPY", "AUDUSD"];
    const d = desk({ backtest, replies: [calls(tc("test_variants", { variants, markets })), say("v2 holds up best.")] });
    await d.coder.send("c1", { text: "compare them" });
    assert.equal(seen.length, 48);
    assert.equal(most, 8);
    const tool = JSON.parse(d.state.asked[1].messages.find((m) => m.role === "tool").content);
    assert.equal(tool.table.length, 24);
    assert.deepEqual(tool.table[2], { variant: "v0", market: "XAUUSD H4", trades: 20, net: 30, profit_factor: "no losses", max_drawdown_pct: 3, unseen_trades: 8, unseen_profit_factor: 0.9, thin: "under 30 trades" });
    const swarm = d.msgs().find((m) => m.who === "swarm");
    assert.equal(swarm.text, "Variants side by side: 24 tests at once");
    assert.ok(swarm.lanes.every((l) => l.state === "PF ∞ · unseen 0.90"));
    assert.ok(d.state.logs.includes("info Variants done: 24 of 24"));
  });

  test("variants that do not compile are named, and none compiling is an error", async () => {
    const d = desk({ replies: [calls(tc("test_variants", { variants: [{ name: "bit", code: "ctx.buy()" }] })), say("None ran.")] });
    await d.coder.send("c1", { text: "try these" });
    const tool = JSON.parse(d.state.asked[1].messages.find((m) => m.role === "tool").content);
    assert.equal(tool.error, "none of the variants compiled");
    assert.match(tool.problems[0].error, /must be the FULL strategy/);
  });

  test("report_to_hub answers by the link and the chat's job", async () => {
    const sent = async (link, chat) => {
      const d = desk({ link, chat, replies: [calls(tc("report_to_hub", { summary: "PF 1.4 on EURUSD" })), say("Reported.")] });
      if (chat && chat.job) d.state.jobs.push({ id: chat.job, status: "taken" });
      await d.coder.send("c1", { text: "tell Tovik" });
      return { d, out: JSON.parse(d.state.asked[1].messages.find((m) => m.role === "tool").content) };
    };
    const ask = await sent("ask");
    assert.equal(ask.out.error, "The trader has not linked Tovik Coder with Tovik in the trading window; nothing was sent.");
    assert.equal(ask.d.state.jobs.length, 0);
    const on = await sent("on");
    assert.deepEqual(on.out, { sent: true });
    assert.deepEqual([on.d.state.jobs[0].brief, on.d.state.jobs[0].status, on.d.state.jobs[0].summary], ["(started in the Editor)", "done", "PF 1.4 on EURUSD"]);
    const job = await sent("off", { job: "j9", brief: "build it" });
    assert.deepEqual([job.d.state.jobs[0].status, job.d.state.jobs[0].summary, job.d.state.chats[0].reported], ["done", "PF 1.4 on EURUSD", true]);
  });

  test("a job chat sends its brief as from the trading window and ends the job with the turn", async () => {
    const d = desk({ chat: { job: "j1", brief: "build a gold ORB" }, replies: [say("Built it.")] });
    d.state.jobs.push({ id: "j1", status: "taken" });
    await d.coder.send("c1", { text: "build a gold ORB", hub: true });
    assert.equal(d.state.asked[0].messages[0].content, "[Tovik in the trading window, with the trader's permission] build a gold ORB");
    assert.equal(d.state.asked[0].vars.from_hub, "build a gold ORB");
    assert.deepEqual([d.kinds()[0], d.state.jobs[0].status, d.state.jobs[0].summary], ["hub", "done", "Built it."]);
  });

  test("a failed model call keeps the steps done and says so; a retry carries on", async () => {
    const d = desk({ strategies: [{ id: "s1", name: "Breakout", source: GOOD }], chat: { strategyId: "s1" }, replies: [calls(tc("write_strategy", { code: GOOD2 })), { ok: false, error: "The model is busy." }] });
    await d.coder.send("c1", { text: "tighten it" });
    const last = d.msgs().at(-2);
    assert.equal(last.err, "The model is busy. What was done before this is kept above. Press ↻ to carry on, or pick another model below.");
    assert.equal(d.msgs().at(-1).who, "diff");
    assert.equal(d.msgs().find((m) => m.who === "work").steps[0].name, "write_strategy");
    assert.equal(d.state.strategies[0].source, GOOD2);

    const fresh = desk({ replies: [{ ok: false }] });
    await fresh.coder.send("c1", { text: "hi" });
    assert.deepEqual(fresh.kinds(), ["me", "tovik"]);
    assert.equal(fresh.msgs().at(-1).err, "No answer from the model. Press ↻ to carry on, or pick another model below.");
    fresh.state.asked.length = 0;
    await fresh.coder.send("c1", { retry: true });
    assert.deepEqual([fresh.kinds(), fresh.state.asked[0].messages.length], [["me", "tovik"], 1]);
    assert.equal(fresh.msgs().at(-1).md, "done");
  });

  test("Stop asks the host to stop the running call, and a running chat takes no second message", async () => {
    let release;
    const d = desk({ replies: [(options) => new Promise((r) => (release = () => r({ ok: false, error: "stopped", req: options.run.req })))] });
    const turn = d.coder.send("c1", { text: "go" });
    await new Promise((r) => setTimeout(r, 5));
    assert.equal(await d.coder.send("c1", { text: "again" }), null);
    assert.equal(d.coder.stop("c1"), true);
    assert.deepEqual(d.state.stops, ["req1"]);
    release();
    await turn;
    assert.equal(d.msgs().find((m) => m.who === "work").stopped, true);
    assert.equal(d.coder.running("c1"), false);
  });

  test("a feedback report leaves the work turns out and lists every step", async () => {
    const d = desk({ strategies: [{ id: "s1", name: "Breakout", source: GOOD }], chat: { strategyId: "s1" }, replies: [calls(tc("write_strategy", { code: GOOD2 })), say("Done.")] });
    await d.coder.send("c1", { text: "tighten it" });
    const f = feedbackContext(d.state.chats[0], "auto");
    assert.deepEqual(f.messages.map((m) => `${m.who}: ${m.text}`), ["me: tighten it", "tovik: Done.", "change: change Breakout +1 −1"]);
    assert.deepEqual([f.steps.length, f.steps[0].where, f.steps[0].name, f.steps[0].ok, f.chart, f.model], [1, "editor", "write_strategy", true, "EURUSD M15", "auto"]);
    assert.ok(f.steps[0].args.length <= 600 && f.steps[0].out.length <= 900);
  });

  test("a picture without words goes as the chart picture", async () => {
    const d = desk();
    await d.coder.send("c1", { picture: "data:image/png;base64,AAAA" });
    assert.deepEqual(d.state.asked[0].messages[0].content, [
      { type: "text", text: "See the chart picture." },
      { type: "image_url", image_url: { url: "data:image/png;base64,AAAA" } },
    ]);
    assert.equal(await d.coder.send("c1", { text: "  " }), null);
  });
});

describe("the model of a turn", () => {
  test("the chat's own model, else the editor's, never merely the one that answered last", async () => {
    const cases = [
      [{ set: { model: "m-own" }, model: "fake-1" }, "m-own"],
      [{ set: { model: "" }, model: "fake-1" }, "auto"],
      [{ model: "fake-1" }, "auto"],
    ];
    for (const [chat, want] of cases) {
      const d = desk({ chat });
      await d.coder.send("c1", { text: "hello" });
      assert.equal(d.state.asked[0].model, want, JSON.stringify(chat));
    }
  });
});

describe("jobs from the trading window", () => {
  const shared = (coderLink) => {
    const data = new Map(coderLink ? [["coderLink", coderLink]] : []);
    const store = { get: (k, d) => (data.has(k) ? data.get(k) : d), set: (k, v) => data.set(k, v) };
    let n = 0;
    return createLink({ store, api: {}, host: () => ({}), now: () => 5000, win: { addEventListener() {}, removeEventListener() {} }, newId: () => `j${++n}` });
  };
  const ask = (l, answer, open = async () => ({ ok: true })) =>
    askCoder({ brief: "build a gold ORB", symbol: null, strategy: null }, { link: l.link, jobs: l.jobs, ask: async () => answer, openEditor: open, current: () => ({ symbol: "XAUUSD", tf: "M15" }) });

  test("ask_coder follows the link setting and the trader's answer", async () => {
    assert.equal((await askCoder({ brief: " " }, { link: shared().link })).error, "empty brief: say what Tovik Coder should build");
    const off = shared("off");
    assert.match((await ask(off, "once")).error, /turned off the link/);
    const no = shared();
    assert.equal((await ask(no, null)).denied, true);
    assert.equal(no.jobs.list().length, 0);
    const always = shared();
    const sent = await ask(always, "always");
    assert.deepEqual([sent.sent, sent.job, always.link.get()], [true, "j1", "on"]);
    assert.deepEqual([always.jobs.get("j1").symbol, always.jobs.get("j1").timeframe, always.jobs.get("j1").status], ["XAUUSD", "M15", "new"]);
    const shut = shared("on");
    assert.equal((await ask(shut, null, async () => ({ ok: false, error: "The Tovik Editor needs the desktop window." }))).error, "The Tovik Editor did not open: The Tovik Editor needs the desktop window.");
    assert.deepEqual([shut.jobs.get("j1").status, shut.jobs.get("j1").summary], ["failed", "The Tovik Editor needs the desktop window."]);
  });

  test("a handed job is built in the editor and delivered once into the main chat", async () => {
    const l = shared("on");
    const { job } = await ask(l, null);
    l.jobs.update(job, { status: "taken" });
    const d = desk({ jobList: l.jobs, chat: { job, brief: "build a gold ORB" }, replies: [calls(tc("write_strategy", { code: GOOD })), calls(tc("report_to_hub", { summary: "Built the ORB: PF 1.4" })), say("Done.")] });
    await d.coder.send("c1", { text: "build a gold ORB", hub: true });
    assert.deepEqual([l.jobs.get(job).status, l.jobs.get(job).summary, l.jobs.get(job).strategy], ["done", "Built the ORB: PF 1.4", "Breakout"]);
    const shown = deliverJobs(l.jobs, 9000);
    assert.deepEqual(shown, [{ head: "finished", summary: "Built the ORB: PF 1.4", strategy: "Breakout", toast: "Tovik Coder finished. The report is in the Tovik chat." }]);
    assert.deepEqual(deliverJobs(l.jobs, 9500), []);
  });

  test("openTester finds the strategy by id or name and keeps only the tester's members", () => {
    const strategies = [{ id: "s1", name: "Gold ORB" }, { id: "s2", name: "Trend" }];
    assert.deepEqual(testerRequest({ strategy: "gold orb", symbol: "XAUUSD", model: "ticks", balance: 5000, forward: true }, { strategies, current: "s2" }), { strategy: "s1", symbol: "XAUUSD", timeframe: null, fields: { model: "ticks", balance: 5000 } });
    assert.equal(testerRequest({ strategy: "nothing" }, { strategies, current: "s2" }).strategy, "s2");
  });
});

describe("replay", () => {
  const t0 = Date.UTC(2026, 10, 10, 0, 0) / 1000;
  const bars = Array.from({ length: 100 }, (_, i) => [t0 + i * 3600, 1, 1, 1, 1]);
  const trades = [{ side: "buy", entry_time: t0 + 30 * 3600, exit_time: t0 + 33 * 3600, entry: 1.123456789, exit: 1.2, reason: "tp", pnl: 12.345 }];
  test("plays from the first bar in range but never before bar 20, at the speed named", () => {
    const p = replayPlan({ bars, trades, from: "2026-11-10 05:00", to: "2026-11-11 12:00:00", speed: "fast", symbol: "EURUSD", tf: "H1" });
    assert.deepEqual([p.start, p.end, p.ms, p.reply.bars_in_range, p.reply.speed], [20, 36, 25, 17, "fast"]);
    assert.deepEqual(p.reply.trades_in_range, [{ side: "buy", opened: "2026-11-11 06:00", closed: "2026-11-11 09:00", entry: 1.123457, exit: 1.2, ended_by: "tp", pnl: 12.35 }]);
    const quiet = replayPlan({ bars, trades, from: "2026-11-12 00:00", to: "2026-11-13 00:00", speed: "warp" });
    assert.deepEqual([quiet.ms, quiet.reply.note], [110, "No trade opened in this range: say which rule kept it out, from the code."]);
  });
  test("refuses bad times, no bars and a range outside the bars", () => {
    const cases = [
      [{ bars, from: "yesterday", to: "2026-11-11 00:00" }, BAD_TIMES],
      [{ bars, from: "2026-11-11 00:00", to: "2026-11-10 00:00" }, BAD_TIMES],
      [{ bars: [], from: "2026-11-10 00:00", to: "2026-11-11 00:00" }, "no bars for this market"],
      [{ bars, from: "2027-01-01 00:00", to: "2027-01-02 00:00" }, "that range is outside the bars loaded (2026-11-10 00:00 to 2026-11-14 03:00 UTC)"],
    ];
    for (const [args, error] of cases) assert.equal(replayPlan(args).error, error);
  });
});
