// The tournament's score and ranking, the honesty card's rules, the research desk's rules and
// report, the trade story, the shared job queue and the strategy versions.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  honestyRisk,
  lostUnseen,
  rankRows,
  replayStart,
  researchReview,
  runJobs,
  runTournament,
  tournamentMarkets,
  tournamentScore,
  tradeStory,
} from "../../../ui/markets/src/strategies/judging.js";
import { listVersions, saveVersion } from "../../../ui/markets/src/strategies/versions.js";

const stats = (trades, pf, dd = 0, net = 100) => ({ trades, profit_factor: pf, max_drawdown_pct: dd, net });
const memStore = () => {
  const m = new Map();
  return { get: (k, d) => (m.has(k) ? JSON.parse(m.get(k)) : d), set: (k, v) => (m.set(k, JSON.stringify(v)), true) };
};

test("tournamentScore: clamps, the trade weight, and too few unseen trades", () => {
  const cases = [
    ["PF 2, 30 trades, DD 5%", stats(30, 2, 5), 1.4],
    ["PF above 3 scores as 3", stats(30, 7, 0), tournamentScore(stats(30, 3, 0))],
    ["no losing trade counts as 3", stats(30, null, 0), 2],
    ["9 unseen trades", stats(9, 2, 0), null],
    ["no stats", null, null],
    ["a losing set can score below 1", stats(10, 0.5, 10), 0.675],
  ];
  for (const [what, s, want] of cases) assert.equal(tournamentScore(s), want, what);
});

test("runTournament: errors and thin rows unranked with their why, order kept, progress in backtests", async () => {
  const sources = { a: "A", b: "B", c: "C" };
  const replies = {
    "A EURUSD all": stats(50, 2, 5),
    "A EURUSD oos": stats(30, 2, 5),
    "B EURUSD all": stats(50, 1.1),
    "B EURUSD oos": stats(9, 4),
    "C EURUSD all": null,
    "A XAUUSD all": stats(40, 3),
    "A XAUUSD oos": stats(30, 3, 0),
    "B XAUUSD all": stats(40, 3),
    "B XAUUSD oos": null,
  };
  const seen = [];
  const backtest = async (source, symbol, tf, inputs, settings, part) => {
    seen.push([tf, part ?? "all"]);
    await new Promise((r) => setTimeout(r, Math.random() * 5));
    const s = replies[`${source} ${symbol} ${part || "all"}`];
    if (source === "C") throw new Error("compile error on line 2");
    return s ? { ok: true, report: { stats: s } } : { ok: false };
  };
  const progress = [];
  const strategies = Object.entries(sources).map(([id, source]) => ({ id, name: id.toUpperCase(), source }));
  const t = await runTournament({ strategies, symbols: ["EURUSD", "XAUUSD"], tf: "M15", backtest, limit: 4, onProgress: (p) => progress.push(p), now: () => 5 });
  assert.deepEqual(
    t.table.map((r) => [r.name, r.symbol, r.place, r.score, r.why]),
    [
      ["A", "XAUUSD", 1, 2, null],
      ["A", "EURUSD", 2, 1.4, null],
      ["B", "EURUSD", null, null, "fewer than 10 unseen trades"],
      ["B", "XAUUSD", null, null, "unseen part failed"],
      ["C", "EURUSD", null, null, "compile error on line 2"],
      ["C", "XAUUSD", null, null, "compile error on line 2"],
    ],
  );
  assert.equal(t.at, 5);
  assert.equal(progress.at(-1), "12 of 12 backtests");
  assert.deepEqual(progress, ["2", "4", "6", "8", "10", "12"].map((n) => `${n} of 12 backtests`));
  assert.ok(seen.every(([tf]) => tf === "M15"));
});

test("a row that lost money on the unseen bars is told apart, whatever its place", () => {
  assert.deepEqual([{ oos: { net: -0.01 } }, { oos: { net: 0 } }, { oos: { net: 12 } }, { oos: null }, null].map(lostUnseen), [true, false, false, false, false]);
});

test("rankRows keeps unscored rows in order and tournamentMarkets keeps known ones, at most 8", () => {
  const rows = rankRows([{ score: null, error: null }, { score: 1 }, { score: null, error: "x" }, { score: 2 }]);
  assert.deepEqual(rows.map((r) => [r.score, r.place, r.why]), [[2, 1, null], [1, 2, null], [null, null, "fewer than 10 unseen trades"], [null, null, "x"]]);
  const known = ["A", "B", "C", "D", "E", "F", "G", "H", "I"];
  assert.deepEqual(tournamentMarkets("A, b;C  Z C", known), ["A", "C"]);
  assert.equal(tournamentMarkets(known.join(" "), known).length, 8);
});

test("runJobs keeps at most the limit in flight and gives results in order", async () => {
  let inFlight = 0;
  let most = 0;
  const jobs = Array.from({ length: 12 }, (_, i) => async () => {
    most = Math.max(most, ++inFlight);
    await new Promise((r) => setTimeout(r, (12 - i) % 4));
    inFlight--;
    if (i === 3) throw new Error("boom");
    return i;
  });
  const counts = [];
  const out = await runJobs(jobs, 3, (n) => counts.push(n));
  assert.equal(most, 3);
  assert.deepEqual(out.map((v, i) => (i === 3 ? v.error : v)), [0, 1, 2, "boom", 4, 5, 6, 7, 8, 9, 10, 11]);
  assert.deepEqual(counts, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
});

test("honestyRisk: the first rule that applies", () => {
  const cases = [
    ["no winner in-sample is high, not a division by 0", stats(20, 0, 5, -300), stats(12, 1.4), 0, "high", "no winning trade in-sample"],
    ["no losing trade in-sample is medium even when unseen is good", stats(20, null), stats(30, 2), 0, "medium", "no losing trade in-sample: too clean to trust yet"],
    ["too few unseen trades", stats(40, 1.5), stats(9, 2), 0, "high", "too few out-of-sample trades to judge"],
    ["ratio below 0.6", stats(40, 2), stats(20, 1.1), 0, "high", "falls apart on the unseen 30%"],
    ["unseen loses while in-sample wins", stats(40, 1.2), stats(20, 1.1, 0, -5), 0, "high", "falls apart on the unseen 30%"],
    ["ratio below 0.85", stats(40, 2), stats(20, 1.6), 0, "medium", "weaker on the unseen 30%"],
    ["many variants tried", stats(40, 2), stats(20, 2), 51, "medium", "51 variants tried, some luck is likely"],
    ["no losing trade unseen reads as ratio 1", stats(40, 2), stats(20, null), 0, "low", "holds up on the unseen 30%"],
    ["holds up", stats(40, 1.5), stats(20, 1.5), 50, "low", "holds up on the unseen 30%"],
    ["no in-sample trades, unseen without losers", stats(0, null, 0, 0), stats(12, null), 0, "low", "holds up on the unseen 30%"],
  ];
  for (const [what, is, oos, tried, level, why] of cases) assert.deepEqual(honestyRisk(is, oos, tried), { level, why }, what);
});

test("saveVersion: unchanged code and inputs keep one version, a 41st drops the oldest", () => {
  const store = memStore();
  saveVersion(store, "s1", { source: "a", inputs: { n: 1 }, at: 1 });
  const again = saveVersion(store, "s1", { source: "a", inputs: { n: 1 }, at: 2 });
  assert.equal(again.saved, false);
  assert.deepEqual(listVersions(store, "s1").map((v) => v.at), [2]);
  assert.equal(saveVersion(store, "s1", { source: "a", inputs: { n: 2 } }).saved, true);
  for (let i = 0; i < 40; i++) saveVersion(store, "s1", { source: `v${i}`, by: "Tovik" });
  const list = listVersions(store, "s1");
  assert.equal(list.length, 40);
  assert.equal(list[0].source, "v0");
  assert.equal(list.at(-1).by, "Tovik");
  assert.deepEqual(listVersions(store, "other"), []);
});

test("researchReview: holds-up cells, in-sample-only cells and the report text", () => {
  const cell = (symbol, tf, is, oos) => ({ symbol, tf, is, oos });
  const cells = [
    cell("EURUSD", "H1", stats(30, 1.5), stats(10, 1.1, 0, 5)),
    cell("EURUSD", "H4", stats(30, 1.5), stats(12, null, 0, 50)),
    cell("XAUUSD", "H1", stats(30, 1.5), stats(9, 2, 0, 50)),
    cell("XAUUSD", "H4", stats(30, 1.5, 0, 80), stats(20, 0.8, 0, 0)),
    cell("GBPUSD", "M15", stats(30, 0.8, 0, -10), stats(20, 1.09, 0, 3)),
  ];
  const r = researchReview(cells);
  assert.equal(r.review, "2 of 5 hold up on unseen data; 1 worked only in-sample");
  assert.equal(
    r.text,
    "It holds up on unseen data in EURUSD H1, EURUSD H4. It looked good in-sample but failed out-of-sample on XAUUSD H4. 5 market and timeframe cells were tested, so one or two can look good by chance.",
  );
  assert.match(researchReview([cells[2]]).text, /^It does not hold up on unseen data anywhere tested\. 1 market/);
});

test("tradeStory: notes within two bars of the entry, else the strategy's line; replay never before bar 30", () => {
  const trade = { entry_time: 36000, exit_time: 43200, side: "buy", entry: 1.1, exit: 1.102, lots: 0.1, sl: 1.09, tp: null, reason: "target", pnl: 20, origin: "" };
  const report = { annotations: [[36000 - 7200, "cross up"], [36000 + 7201, "too late"], [36000 - 7201, "too early"]] };
  const steps = tradeStory(trade, report, { name: "Trend", barSec: 3600 });
  assert.deepEqual(steps.map((s) => s.title), ["Rule fired", "Risk check", "Filled", "Exit", "Result"]);
  assert.equal(steps[0].text, "cross up");
  assert.equal(steps[0].at, "1970-01-01 10:00");
  assert.equal(steps[1].text, "0.1 lots · stop 1.09 · risk sized from the strategy’s risk %");
  assert.equal(steps[2].text, "buy at 1.1 (market)");
  assert.equal(steps[3].text, "target at 1.102 (20 pips)");
  assert.equal(tradeStory(trade, { annotations: [] }, { name: "Trend" })[0].text, "Trend entered on this bar");
  assert.deepEqual([replayStart(10), replayStart(50), replayStart(100)], [30, 30, 80]);
});

test("tournamentAnswer: unknown markets, unknown names, and the rows for the model", async () => {
  const { tournamentAnswer } = await import("../../../ui/markets/src/strategies/judging.js");
  const strategies = [{ id: "a", name: "Alpha", source: "A" }, { id: "w", name: "Words", source: "" }, { id: "b", name: "Beta", source: "B" }];
  const resolve = (s) => ({ eurusd: "EURUSD", gold: "XAUUSD" })[String(s).toLowerCase()] || null;
  const calls = [];
  const run = async (x) => (calls.push(x), { table: rankRows([{ name: "Alpha", symbol: "EURUSD", score: 1.2, oos: stats(20, 1.5, 3, 90) }, { name: "Beta", symbol: "EURUSD", score: null, error: "x", oos: null }]) });
  assert.deepEqual(await tournamentAnswer({ symbols: ["Mars"] }, { strategies, resolve, run }), { error: "no known market in symbols" });
  assert.deepEqual(await tournamentAnswer({ names: ["Gamma"], symbols: ["gold"] }, { strategies, resolve, run }), { error: "no strategy named Gamma" });
  assert.deepEqual(await tournamentAnswer({ symbols: ["gold"] }, { strategies: [], resolve, run }), { error: "no strategies yet" });
  const r = await tournamentAnswer({ names: [" alpha "], symbols: ["gold", "EURUSD", "Gold"], timeframe: "W1" }, { strategies, resolve, run });
  assert.deepEqual(calls[0].symbols, ["XAUUSD", "EURUSD"]);
  assert.deepEqual(calls[0].strategies.map((s) => s.id), ["a"]);
  assert.equal(calls[0].tf, "H1");
  assert.deepEqual(r.rows[0], { place: 1, strategy: "Alpha", symbol: "EURUSD", score: 1.2, unseen: { pf: 1.5, trades: 20, max_dd_pct: 3, net: 90 }, why_unranked: null });
  assert.equal(r.rows[1].why_unranked, "x");
  await tournamentAnswer({ symbols: ["gold"] }, { strategies, resolve, run });
  assert.deepEqual(calls[1].strategies.map((s) => s.id), ["a", "b"], "all coded strategies when no names");
});

test("runBacktestAnswer: by name or the current one, the chart's timeframe for an unknown one, refusals", async () => {
  const { runBacktestAnswer } = await import("../../../ui/markets/src/strategies/strategy-tools.js");
  const strategies = [{ id: "a", name: "Alpha", source: "A" }, { id: "b", name: "Beta", source: "B" }];
  const sent = [];
  const recorded = [];
  const backtest = async (src, sym, tf, inputs, settings, part) => (sent.push([src, sym, tf, part ?? null, settings.balance]), { ok: true, report: { stats: stats(12, 1.3), trades: [], equity: [] } });
  const deps = { strategies, current: "b", chart: { symbol: "EURUSD", tf: "M15" }, resolve: (s) => (s === "gold" ? "XAUUSD" : null), backtest, settings: { balance: 5000 }, record: (...a) => recorded.push(a) };
  assert.deepEqual(await runBacktestAnswer({ strategy: "Gamma" }, deps), { error: "no such strategy", available: ["Alpha", "Beta"] });
  await runBacktestAnswer({ timeframe: "W1" }, deps);
  assert.deepEqual(sent, [["B", "EURUSD", "M15", null, 5000], ["B", "EURUSD", "M15", "oos", 5000]]);
  await runBacktestAnswer({ strategy: " alpha ", symbol: "gold", timeframe: "H4" }, deps);
  assert.deepEqual(sent.slice(2).map((x) => x.slice(0, 4)), [["A", "XAUUSD", "H4", null], ["A", "XAUUSD", "H4", "oos"]]);
  assert.equal(recorded.length, 2);
  assert.equal(recorded[1][4].trades, 12, "the unseen stats go with the record");
});

test("writeStrategyAnswer: edits the same-named strategy in place with a version, refuses an unknown id, makes a new one", async () => {
  const { writeStrategyAnswer, codeName } = await import("../../../ui/markets/src/strategies/strategy-tools.js");
  assert.equal(codeName('strategy "Dip buyer" (risk: 1%)'), "Dip buyer");
  assert.equal(codeName('export const meta = { name: "Js one" };'), "Js one");
  assert.equal(codeName("export function onBar() {}"), "Tovik strategy");
  const world = () => {
    const w = { list: [{ id: "a", name: "Alpha", source: 'strategy "Alpha"\nold' }], versions: [], lab: [], tests: [] };
    w.deps = {
      strategies: () => w.list,
      now: () => 5,
      setLab: (s, tf) => w.lab.push([s, tf]),
      saveVersion: (id, code) => w.versions.push([id, code]),
      replace: (id, patch) => Object.assign(w.list.find((x) => x.id === id), patch),
      create: (code, name) => (w.list.push({ id: "n", name, source: code }), w.list.at(-1)),
      wait: async () => {},
      labMarket: () => ({ symbol: "EURUSD", tf: "H1" }),
      labRun: async () => ({ ok: true, report: { stats: stats(20, 1.5), summary: stats(20, 1.5), trades_count: 20, trades: [], equity: [] } }),
      backtest: async (code, sym, tf, part) => (w.tests.push([sym, tf, part]), { ok: true, report: { stats: stats(6, 1.2), trades_count: 6, trades: [], equity: [] } }),
    };
    return w;
  };
  const edit = world();
  const newCode = 'strategy "Alpha"\nnew';
  const out = await writeStrategyAnswer({ code: newCode, symbol: "XAUUSD" }, edit.deps);
  assert.deepEqual([out.saved, out.edited, out.strategy_id, out.name, out.note], [true, true, "a", "Alpha", "Changed in place; the code before is kept as a version."]);
  assert.deepEqual(edit.versions, [["a", 'strategy "Alpha"\nold']]);
  assert.equal(edit.list[0].source, newCode);
  assert.deepEqual(edit.lab, [["XAUUSD", null]]);
  assert.deepEqual(edit.tests, [["EURUSD", "H1", "oos"]]);
  assert.equal(out.all_bars.trades, 20);
  assert.equal(out.unseen_last_30pct.trades, 6);

  const wrong = world();
  assert.deepEqual(await writeStrategyAnswer({ code: newCode, strategy: "zz9" }, wrong.deps), { error: "no strategy zz9", available: [{ id: "a", name: "Alpha" }] });
  assert.equal(wrong.list[0].source, 'strategy "Alpha"\nold');
  assert.deepEqual(wrong.lab, []);

  const fresh = world();
  const made = await writeStrategyAnswer({ code: 'strategy "Beta"\nx', strategy: " alpha " }, fresh.deps);
  assert.equal(made.strategy_id, "a", "a name given by `strategy` targets that strategy, ignoring case and blanks");
  const other = await writeStrategyAnswer({ code: 'strategy "Gamma"\nx' }, fresh.deps);
  assert.deepEqual([other.edited, other.strategy_id, other.note.startsWith("New strategy.")], [false, "n", true]);
  assert.deepEqual(fresh.versions.length, 1);
});

test("openTesterAnswer fills the tester and opens the named (else current) strategy in the editor", async () => {
  const { openTesterAnswer } = await import("../../../ui/markets/src/strategies/strategy-tools.js");
  const opened = [];
  const deps = { prefill: (a) => ({ symbol: a.symbol || "EURUSD", tf: a.timeframe || "H1" }), openEditor: async (...a) => opened.push(a), strategies: [{ id: "a", name: "Alpha" }, { id: "b", name: "Beta" }], current: "b" };
  assert.deepEqual(await openTesterAnswer({ strategy: "ALPHA", symbol: "XAUUSD" }, deps), { done: true, opened: "the Tester in the Tovik Editor", note: "filled in, not run" });
  await openTesterAnswer({}, deps);
  assert.deepEqual(opened, [["a", { symbol: "XAUUSD", tf: "H1", show: "results" }], ["b", { symbol: "EURUSD", tf: "H1", show: "results" }]]);
});

test("debate: two exchanges and a summary with the model, each side given the transcript; one rule-based exchange without", async () => {
  const { debate, RULE_DEBATE_NOTE } = await import("../../../ui/markets/src/strategies/judging.js");
  const persona = { name: "Trend Rider", trait: "patient" };
  const report = { text: "It holds up.", cells: [{ symbol: "EURUSD", tf: "H1", is: stats(20, 1.5), oos: { ...stats(12, 1.4), net: 50 } }, { symbol: "XAUUSD", tf: "H1", is: stats(20, 1.5), oos: { ...stats(3, 0.5), net: -5 } }] };
  const asked = [];
  const ai = async (task, vars) => (asked.push([task, vars.transcript]), { ok: true, text: `${task} ${asked.length}` });
  const d = await debate({ persona, facts: "f", report, signedIn: true, ai });
  assert.deepEqual(asked.map((a) => a[0]), ["debate_for", "debate_against", "debate_for", "debate_against", "debate_summary"]);
  assert.equal(asked[1][1], "Trend Rider: debate_for 1");
  assert.deepEqual(d.lines.map((l) => l.who), ["Trend Rider", "Skeptic", "Trend Rider", "Skeptic"]);
  assert.deepEqual([d.summary, d.note], ["debate_summary 5", ""]);
  const off = await debate({ persona, facts: "Run: 20 trades.", report, signedIn: false, ai: () => assert.fail("no model call") });
  assert.equal(off.note, RULE_DEBATE_NOTE);
  assert.deepEqual(off.lines.map((l) => l.text), ["I’m Trend Rider: patient. Run: 20 trades.", "1 of 2 cells held up on unseen bars; with that many tried, one or two can look good by chance."]);
});
