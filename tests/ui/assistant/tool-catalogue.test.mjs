// The tool catalogue: argument rules and their error texts, symbol resolution, result shrinking,
// and that every tool the task sets offer is run by the dispatcher or its caller and has a label.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { ArgumentError, CALLER_EXTRAS, TOOL_LABELS, checkToolArguments, dispatchedTools, resolveSymbol, runAssistantTool, shrinkToolResult } from "../../../ui/markets/src/assistant/tool-catalogue.js";

const SPECS = { EURUSD: { digits: 5, pip: 0.0001 }, GBPUSD: { digits: 5, pip: 0.0001 }, "XAUUSD.r": { digits: 2, pip: 0.1 } };
const env = {
  active: () => ({ symbol: "EURUSD", tf: "H1" }),
  spec: (s) => SPECS[s] || null,
  resolve: (s) => (String(s).toLowerCase() === "gold" ? "XAUUSD.r" : null),
  near: (s) => (String(s).toUpperCase().startsWith("EUR") ? ["EURUSD", "EURGBP"] : []),
};

test("checkToolArguments: each rule kind passes and fails with its text", () => {
  const cases = [
    ["get_levels", { lookback: 20 }, "lookback must be a whole number from 50 to 2000"],
    ["get_levels", { lookback: 300.5 }, "lookback must be a whole number from 50 to 2000"],
    ["get_levels", { timeframe: "h2" }, "timeframe must be one of M1, M5, M15, M30, H1, H4, D1"],
    ["multi_timeframe", { timeframes: "H1, W1" }, "timeframes must list timeframes from M1, M5, M15, M30, H1, H4, D1"],
    ["scan_markets", { symbols: [] }, "symbols must list 1 to 20 symbols"],
    ["scan_markets", { sort_by: "alpha" }, "sort_by must be one of change, volatility, trend, range_position, rsi"],
    ["execution_cost", { volume: 0 }, "volume must be a number from 0.001 to 1000"],
    ["execution_cost", { symbol: "EURX" }, "unknown symbol EURX; this broker has EURUSD, EURGBP"],
    ["session_stats", { symbol: "ZZZ" }, "unknown symbol ZZZ"],
    ["draw_levels", { levels: [{ label: "a" }] }, "levels[0].price is required"],
    ["draw_levels", { levels: ["1.1"] }, "levels[0] must be an object"],
    ["draw_levels", { levels: [] }, "levels must be a list of 1 to 12 items"],
    ["draw_levels", {}, "levels is required"],
    ["calc_profit", { side: "long", lots: 1, entry: 1 }, "side must be one of buy, sell"],
  ];
  for (const [name, args, message] of cases) {
    assert.throws(() => checkToolArguments(name, args, env), (e) => e instanceof ArgumentError && e.message === message, `${name} ${JSON.stringify(args)}`);
  }
  assert.deepEqual(checkToolArguments("scan_markets", { symbols: "eurusd, EURUSD GBPUSD", timeframe: "h4", extra: 1 }, env), { symbols: ["EURUSD", "GBPUSD"], timeframe: "H4" });
  assert.deepEqual(checkToolArguments("draw_levels", { levels: [{ price: "1.2", label: "a\u0007b".padEnd(200, "x") }], replace: "true", symbol: "" }, env), {
    levels: [{ price: 1.2, label: `a b${"x".repeat(117)}` }],
    replace: true,
  });
  assert.deepEqual(checkToolArguments("add_watch", { kind: "ABOVE", value: -3, symbol: "gold" }, env), { kind: "above", value: -3, symbol: "XAUUSD.r" });
});

test("resolveSymbol: the resolver, the text, its upper case, then the unknown-symbol error", () => {
  assert.equal(resolveSymbol(env, "gold"), "XAUUSD.r");
  assert.equal(resolveSymbol(env, "gbpusd"), "GBPUSD");
  assert.equal(resolveSymbol(env, ""), "EURUSD");
  assert.throws(() => resolveSymbol(env, "EURJPY"), { message: "unknown symbol EURJPY; this broker has EURUSD, EURGBP" });
});

test("shrinkToolResult: lists are halved until the JSON fits, list results included", () => {
  const bars = Array.from({ length: 2000 }, (_, i) => [`2026-01-01 ${i}`, 1.1 + i / 1e5, 1.2, 1.0, 1.15, 100]);
  const out = shrinkToolResult({ symbol: "EURUSD", bars, notes: ["a", "b"] });
  assert.ok(JSON.stringify(out).length <= 6000);
  assert.equal(out.truncated, "some lists were shortened to fit");
  assert.deepEqual(out.bars[0], bars[0]);
  assert.deepEqual(out.notes, ["a", "b"]);
  const list = shrinkToolResult(bars);
  assert.ok(Array.isArray(list) && JSON.stringify(list).length <= 6000);
  const huge = shrinkToolResult({ text: "x".repeat(9000) });
  assert.equal(huge.truncated, "result too large");
  assert.equal(huge.preview.length, 5800);
  const small = { a: 1 };
  assert.equal(shrinkToolResult(small), small);
  assert.equal(shrinkToolResult("y".repeat(9000)).length, 9000);
});

test("runAssistantTool: missing services and unknown tools answer their texts", async () => {
  assert.deepEqual(await runAssistantTool("nope", {}, env), { error: "no tool named nope", hint: "Call only the tools in your tool list, by their exact names." });
  await assert.rejects(runAssistantTool("clear_drawings", {}, env), { message: "app tools are not available here" });
  assert.deepEqual(await runAssistantTool("look_at_chart", {}, env), { error: "the chart is not available here" });
  assert.deepEqual(await runAssistantTool("get_lens", {}, env), { error: "Tovik Lens is not available here" });
  assert.deepEqual(await runAssistantTool("list_strategies", {}, env), { error: "the library is not available here" });
  assert.deepEqual(await runAssistantTool("start_workers", { goals: ["a"] }, env), { error: "workers are not available here" });
});

test("every tool of every task set is dispatched or supplied by its caller, and has a label", () => {
  const sets = JSON.parse(readFileSync(new URL("../../../src/assistant/task_toolsets.json", import.meta.url), "utf8"));
  const dispatched = new Set(dispatchedTools());
  const missing = [];
  for (const [task, tools] of Object.entries(sets)) {
    for (const t of tools) {
      const name = t.function.name;
      const extra = (CALLER_EXTRAS[task] || []).includes(name);
      if (!dispatched.has(name) && !extra) missing.push(`${task}: ${name}`);
      if (!TOOL_LABELS[name]) missing.push(`${task}: ${name} has no label`);
    }
  }
  assert.deepEqual(missing, []);
});
