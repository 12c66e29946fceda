// The acting tools against recording fakes of the page actions, the workspace, the library and
// the workers: what each passes on, what it refuses, the bar export and the strategy test summary.
import { test } from "node:test";
import assert from "node:assert/strict";
import { runAssistantTool } from "../../../ui/markets/src/assistant/tool-catalogue.js";
import { strategyTestResult } from "../../../ui/markets/src/assistant/act-tools.js";
import { MemoryStorage } from "../memory_storage.mjs";

function recorder() {
  const calls = [];
  const rec = (name, answer = { done: true }) => (arg) => {
    calls.push([name, arg]);
    return typeof answer === "function" ? answer(arg) : answer;
  };
  return { calls, rec };
}

function env(over = {}) {
  const { calls, rec } = recorder();
  const names = ["drawLevels", "drawZones", "drawVLines", "chartOptions", "setLayout", "showPage", "addIndicator", "removeIndicator", "writeStrategy", "remember", "setAlert", "addWatch"];
  const e = {
    active: () => ({ symbol: "EURUSD", tf: "H1" }),
    spec: (s) => (s === "EURUSD" ? { digits: 5, pip: 0.0001 } : null),
    quote: () => ({ bid: 1.1, ask: 1.1001 }),
    ui: Object.fromEntries(names.map((n) => [n, rec(n)])),
    indicators: { ema: { name: "EMA", params: { period: 20 } }, u_mine: { name: "My Bands", params: { len: 5 } } },
    ...over,
  };
  return { e, calls, rec };
}

test("chart marking and app tools pass what they check, and refuse with their texts", async () => {
  const { e, calls } = env();
  await runAssistantTool("draw_levels", { levels: [{ price: 1.11 }] }, e);
  await runAssistantTool("draw_levels", { levels: [{ price: 1.12, label: "R" }], replace: false }, e);
  await runAssistantTool("draw_vlines", { lines: [{ time: "2026-01-05T10:30" }] }, e);
  await runAssistantTool("chart_options", { sessions: false }, e);
  await runAssistantTool("show_page", { page: "Journal" }, e);
  await runAssistantTool("add_indicator", { name: "ema", color: "red", params: { period: 0, other: 3 } }, e);
  assert.deepEqual(calls, [
    ["drawLevels", { symbol: "EURUSD", levels: [{ price: 1.11, label: "1.11" }], replace: true }],
    ["drawLevels", { symbol: "EURUSD", levels: [{ price: 1.12, label: "R" }], replace: false }],
    ["drawVLines", { symbol: "EURUSD", lines: [{ time: Date.UTC(2026, 0, 5, 10, 30) / 1000, label: "" }] }],
    ["chartOptions", { symbol: "EURUSD", sessions: false }],
    ["showPage", "journal"],
    ["addIndicator", { id: "ema", params: {}, color: null, symbol: null }],
  ]);
  const refusals = [
    ["draw_levels", { levels: [{ price: 1.5 }] }, "level 1.5 is far from EURUSD at 1.1: use a price from a tool result"],
    ["draw_zone", { zones: [{ low: 1.1, high: 1.1 }] }, "zone high 1.1 must be above its low 1.1"],
    ["draw_vlines", { lines: [{ time: "2026-01-05" }] }, 'time "2026-01-05" must be YYYY-MM-DD HH:MM on the broker\'s clock'],
    ["chart_options", {}, "say day_separators and/or sessions (true or false)"],
    ["add_watch", { kind: "move_pct", value: 0 }, "value must be above 0 for spread and move watches"],
    ["add_watch", { kind: "above", value: 1.54 }, "watch level 1.54 is far from EURUSD at 1.1: use a price from a tool result"],
    ["add_indicator", { name: "vwapx" }, "unknown indicator vwapx; available: ema, u_mine (My Bands)"],
  ];
  for (const [name, args, message] of refusals) await assert.rejects(runAssistantTool(name, args, e), { message }, name);
  assert.deepEqual(await runAssistantTool("set_layout", { layout: "2R" }, e), { error: "unknown layout 2R", available: ["1", "2", "2r", "3", "4", "6", "free"] });
  const noQuote = env({ quote: () => null });
  await runAssistantTool("draw_levels", { levels: [{ price: 1.5 }] }, noQuote.e);
  assert.equal(noQuote.calls.length, 1);
});

test("write_strategy adds the header or the name where the text lacks it", async () => {
  const { e, calls } = env();
  const cases = [
    [{ code: "if close > open then buy", name: 'My "Best"' }, 'strategy "My Best" (risk: 0.5%)\n\nif close > open then buy'],
    [{ code: "```python\nmeta = {\"risk\": 1}\ndef on_bar(ctx):\n    pass\n```", name: "Py" }, 'meta = {"name": "Py", "risk": 1}\ndef on_bar(ctx):\n    pass'],
    [{ code: 'meta = {"name": "Kept"}\ndef on_bar(ctx): pass', name: "Other" }, 'meta = {"name": "Kept"}\ndef on_bar(ctx): pass'],
    [{ code: "export function onBar(ctx) {}", name: "Js" }, 'export const meta = { name: "Js" };\nexport function onBar(ctx) {}'],
  ];
  for (const [args] of cases) await runAssistantTool("write_strategy", args, e);
  assert.deepEqual(calls.map((c) => c[1].code), cases.map((c) => c[1]));
  assert.match((await runAssistantTool("write_strategy", { code: " " }, e)).error, /^code is empty/);
});

test("workspace tools ask first; a refusal carries the trader's words; ws_write over the limit asks nothing", async () => {
  const asked = [];
  const sent = [];
  const ws = {
    approve: async (r) => {
      asked.push(r);
      return r.kind === "python" ? { says: "  use H4 instead " } : true;
    },
    call: async (path, body) => {
      sent.push([path, body]);
      return { ok: true, path: body.path };
    },
  };
  const { e } = env({ ws });
  const refused = await runAssistantTool("run_python", { code: "print(1)", why: "check" }, e);
  assert.equal(refused.trader_says, "use H4 instead");
  assert.match(refused.note, / They told you what to do instead \(trader_says\): follow that\.$/);
  const long = await runAssistantTool("ws_write", { path: "a.txt", content: "x".repeat(60001) }, e);
  assert.match(long.error, /^content is 60,001 characters/);
  assert.equal(asked.length, 1);
  assert.deepEqual(sent, []);
  await assert.rejects(runAssistantTool("ws_write", { path: "a", content: "b" }, env().e), { message: "the workspace is not available here" });
  assert.equal((await runAssistantTool("remember", { note: "\u0001\u0002" }, e)).error, "note is empty");
});

test("export_bars writes the CSV of closed bars and previews it; read_it quotes the path for Python", async () => {
  const day = Date.UTC(2026, 0, 5) / 1000;
  const bars = Array.from({ length: 9 }, (_, i) => [day + i * 3600, 1.1 + i / 1000, 1.2, 1.0, 1.15, i === 2 ? undefined : 5]);
  const asked = [];
  const written = [];
  const ws = {
    approve: async (r) => (asked.push(r), true),
    call: async (path, body) => (written.push(body), { ok: true, path: 'C:\\data\\it"s\\' }),
  };
  const { e } = env({ ws, bars: async () => bars, now: (day + 86400) * 1000, sample: true });
  const out = await runAssistantTool("export_bars", { path: "eu", days: 3 }, e);
  const lines = written[0].content.split("\n");
  assert.equal(lines[0], "time_utc,open,high,low,close,tick_volume");
  assert.equal(lines[1], "2026-01-05 00:00,1.1,1.2,1,1.15,5");
  assert.equal(lines[3], "2026-01-05 02:00,1.102,1.2,1,1.15,0");
  assert.equal(lines.length, 10); // 8 closed rows, a header and the final line feed
  assert.equal(written[0].path, "eu.csv");
  assert.equal(asked[0].title, "Save 8 EURUSD H1 bars to eu.csv");
  assert.deepEqual(asked[0].code.split("\n").slice(6), [lines[6], "… 1 more rows …", lines[8]]);
  assert.equal(out.rows, 8);
  assert.equal(out.data, "SAMPLE");
  assert.equal(out.read_it, 'import pandas as pd; df = pd.read_csv("C:\\\\data\\\\it\\"s\\\\", parse_dates=["time_utc"])');
  assert.equal((await runAssistantTool("export_bars", { from: "2026-01-06", to: "2026-01-05" }, e)).error, "from must be before to (dates as YYYY-MM-DD, UTC)");
});

test("workers and the library need their services; start_workers starts at most 8 goals", async () => {
  const started = [];
  const workers = { start: (g) => (started.push(g), { started: g.length }), check: () => ({}), message: () => ({}), stop: () => ({}) };
  const { e } = env({ workers });
  await runAssistantTool("start_workers", { goals: Array.from({ length: 10 }, (_, i) => ` goal ${i} `) }, e);
  assert.equal(started[0].length, 8);
  assert.equal(started[0][0], "goal 0");
  assert.equal((await runAssistantTool("message_worker", { id: "w1" }, e)).error, "id and text are required");
});

test("strategyTestResult: the report, no-data and failed forms", () => {
  const trades = (n, pnl, side = "buy") => Array.from({ length: n }, (_, i) => ({ side: i % 2 ? "sell" : side, entry: 1.1, exit: 1.2, sl: 1.0, pnl: pnl(i), reason: "target", why: "" }));
  const full = { ok: true, report: { bars: 500, trades: trades(40, (i) => (i % 3 ? 10 : -12)), profit_factor: 1.2, equity: [{ time: 1767571200 }, { time: 1767657600 }] } };
  const oos = { ok: true, report: { trades: trades(12, (i) => (i % 3 ? 3 : -12)), profit_factor: 0.5 } };
  const r = strategyTestResult({ full, oos, strategy: "s1", symbol: "EURUSD", timeframe: "H1", code: "export function onBar(){}" });
  assert.equal(r.compiled, true);
  assert.equal(r.language, "JavaScript");
  assert.deepEqual(r.period, { bars: 500, from: "2026-01-05 00:00", to: "2026-01-06 00:00" });
  assert.equal(r.last_trades.length, 6);
  assert.deepEqual(r.checks, ["no trade gave a why", "unseen 30% is much weaker (PF 0.5 vs 1.2): may be fitted to the past"]);
  const noData = strategyTestResult({ full: { ok: false, error: "only 12 bars of history" }, strategy: "s1" });
  assert.equal(noData.tested, false);
  const failed = strategyTestResult({ full: { ok: false, error: "unexpected token", line: 4 }, strategy: "s1" });
  assert.deepEqual([failed.compiled, failed.error], [false, "line 4: unexpected token"]);
});

test("the library tools reach the library's own operations: list, a granted read, a proposal", async () => {
  globalThis.localStorage = new MemoryStorage();
  const L = await import("../../../ui/markets/src/strategies/library-doc.js");
  const { store } = await import("../../../ui/markets/src/store.js");
  let n = 0;
  const lib = L.createLibrary({ store, emit: () => {}, now: () => Date.UTC(2026, 2, 4) + n * 1000, uid: () => `u${++n}` });
  const words = "Buy the first pullback after the London open, stop under the low.";
  const s = lib.saveText({ name: "Gold", text: words }).strategy;
  lib.grant(s.id, "Tovik", "chat");
  const e = { lib: lib.env({ who: "Tovik", scope: "chat" }) };
  const listed = await runAssistantTool("list_strategies", {}, e);
  assert.deepEqual(listed.strategies.map((x) => [x.name, x.access]), [["Gold", "yes"]]);
  const read = await runAssistantTool("read_strategy", { name: "Gold" }, e);
  assert.ok(JSON.stringify(read).includes(words), JSON.stringify(read));
  await runAssistantTool("propose_strategy_change", { name: "Gold", text: `${words} Exit at the close.`, message: "an exit" }, e);
  assert.equal(lib.proposals(s.id).length, 1);
});
