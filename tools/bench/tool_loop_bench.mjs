#!/usr/bin/env node
// Three figures of the assistant's tool loop, each against a reference run in the same process:
//   1. shrinkToolResult on a 2,000-bar result against one JSON.stringify of it;
//   2. cleanAssistantText plus dropRepeats on 50 KB against 5 KB of the same text, with no
//      sentence ends (linear work gives about 10x; a backtracking blow-up gives far more);
//   3. one round of 6 fake read tools (each measures 1,000 bars) through runToolLoop against
//      calling them directly.
//   node tools/bench/tool_loop_bench.mjs [rounds]
import { cleanAssistantText, dropRepeats, runToolLoop } from "../../ui/markets/src/assistant/tool-loop.js";
import { shrinkToolResult } from "../../ui/markets/src/assistant/tool-rules.js";
import { measure } from "../../ui/markets/src/assistant/read-tools.js";

const rounds = Number(process.argv[2]) || 50;
import { median } from "./stats.mjs";
async function time(fn, n = rounds) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await fn(i);
  return Number(process.hrtime.bigint() - t0) / 1e6 / n;
}
// Trials alternate between the two sides so a busy machine weighs on both alike.
async function pair(a, b, n) {
  const ra = [];
  const rb = [];
  for (let t = 0; t < 7; t++) {
    ra.push(await time(a, n));
    rb.push(await time(b, n));
  }
  return [median(ra), median(rb)];
}

const bars = Array.from({ length: 2000 }, (_, i) => [`2026-01-05 ${String(i % 24).padStart(2, "0")}:00`, 1.1 + i / 1e5, 1.1003 + i / 1e5, 1.0997 + i / 1e5, 1.1001 + i / 1e5, 100 + i]);
const result = { symbol: "EURUSD", timeframe: "H1", columns: "time,open,high,low,close,tick_volume", bars, data: "SAMPLE" };
const [shrink, stringify] = await pair(() => shrinkToolResult(result), () => JSON.stringify(result));

const words = "EURUSD holds above the London open while gold drifts and I am watching the spread and the range of the session with care ";
const run = (size) => {
  let t = "";
  while (t.length < size) t += words;
  return t.slice(0, size);
};
const big = run(50 * 1024);
const small = run(5 * 1024);
const earlier = [run(2000)];
const [clean50, clean5] = await pair(
  () => dropRepeats(cleanAssistantText(big), earlier),
  () => dropRepeats(cleanAssistantText(small), earlier),
  Math.max(5, rounds >> 2),
);

// Each fake read measures 1,000 bars, about what a real read of the market does.
const series = Array.from({ length: 1000 }, (_, i) => [i * 3600, 1.1, 1.1 + 0.002 * Math.sin(i / 7) + 0.001, 1.1 + 0.002 * Math.sin(i / 7) - 0.001, 1.1 + 0.002 * Math.sin(i / 7), 10]);
const tools = Object.fromEntries(["get_quote", "get_bars", "get_levels", "get_positions", "get_risk", "get_calendar"].map((n) => [n, async (a) => ({ tool: n, ...a, ...measure(series, { pip: 0.0001 }) })]));
const env = { extra: tools };
const calls = Object.keys(tools).map((name, i) => ({ id: `c${i}`, type: "function", function: { name, arguments: JSON.stringify({ symbol: "EURUSD", n: i }) } }));
const [loop, direct] = await pair(
  () => {
    let first = true;
    return runToolLoop({
      env,
      messages: [{ role: "user", content: "go" }],
      call: async () => {
        const reply = first ? { ok: true, text: "", tool_calls: calls } : { ok: true, text: "done" };
        first = false;
        return reply;
      },
    });
  },
  () => Promise.all(calls.map((c) => tools[c.function.name](JSON.parse(c.function.arguments), env))).then((outs) => outs.map((o) => JSON.stringify(o))),
  rounds * 20,
);

const row = (name, a, b, goal) => console.log(`${name.padEnd(44)} ${a.toFixed(4).padStart(10)} ms  vs ${b.toFixed(4).padStart(10)} ms  ratio ${(a / b).toFixed(2)}x  (goal at most ${goal}x)`);
row("shrinkToolResult, 2,000 bars / JSON.stringify", shrink, stringify, 15);
row("clean + dropRepeats, 50 KB / 5 KB", clean50, clean5, 12);
row("runToolLoop round of 6 reads / direct calls", loop, direct, 1.3);
