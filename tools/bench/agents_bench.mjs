#!/usr/bin/env node
// The agents' page-thread costs, in this process on an in-memory storage:
// - recording one run into a full journal of 150 worst-case records (every cap filled), against
//   JSON.stringify of that journal (the floor of any whole-list write), and the journal's stored
//   size as a share of 5,000,000 characters (a browser storage's usual budget);
// - one agents tick with 20 agents, none due, as a share of the 15 s tick.
//   node tools/bench/agents_bench.mjs
import { MemoryStorage } from "../../tests/ui/memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { store } = await import("../../ui/markets/src/store.js");
const { recordRigRun, listRigRuns } = await import("../../ui/markets/src/agents/runs.js");
const { createAgents } = await import("../../ui/markets/src/agents/agents.js");

const N = Number(process.env.BENCH_N) || 200;
const long = (n) => "x".repeat(n);
const worst = (i) => ({
  id: `r${i}`,
  at: Date.now(),
  rig: "ab_bench001",
  name: "Bench rig",
  kind: "check",
  level: "mandate",
  task: "agentbot",
  model: "m",
  ms: 1234,
  delta: Array.from({ length: 30 }, () => long(300)),
  shown: { episodes: 10, digest: true, theses: 3 },
  tools: Array.from({ length: 50 }, (_, k) => ({ name: `get_bars_${k}`, args: { symbol: "EURUSD", pad: long(500) }, out: { bars: long(900) }, ms: 5 })),
  said: long(2000),
  orders: Array.from({ length: 12 }, () => ({ symbol: "EURUSD", side: "buy", volume: 1, entry: 1.1, sl: 1.09, tp: 1.12, result: "sent", what: null, ticket: 1, ms: 40 })),
  px: { EURUSD: 1.1, XAUUSD: 2000, GBPUSD: 1.27, USDJPY: 150, US30: 39000, BTCUSD: 60000 },
  maxRounds: 6,
  msg: long(12000),
  vars: { name: "Bench rig", goal: long(600), markets: "EURUSD", tf: "M15", level: "mandate", limits: long(120), strategy: "", target: "", period: "week" },
  rounds: 6,
  tokens: { calls: 6, input: 40000, output: 2000, cached: 10000 },
});

// One worst-case record as the journal stores it, copied 150 times: the same journal the 150
// calls would leave, without their quadratic set-up.
const one = recordRigRun(worst(0));
store.set("rigRuns", Array.from({ length: 150 }, (_, i) => ({ ...one, id: `r${i}` })));
const journal = listRigRuns();
let t = performance.now();
for (let i = 0; i < N; i++) JSON.stringify(journal);
const ref = (performance.now() - t) / N;
t = performance.now();
for (let i = 0; i < N; i++) recordRigRun(worst(150 + i));
const rec = (performance.now() - t) / N;
const stored = localStorage.getItem("tovik.markets.rigRuns").length;
console.log(`recordRigRun, full journal of 150 worst-case records: ${rec.toFixed(3)} ms a record; JSON.stringify of the journal ${ref.toFixed(3)} ms; ratio ${(rec / ref).toFixed(2)}`);
console.log(`journal stored size: ${stored} characters, ${((stored / 5_000_000) * 100).toFixed(1)}% of 5,000,000`);

const state = { positions: [], history: [], workers: [], triggers: [] };
const agents = createAgents({ store, now: () => Date.now(), desk: async () => ({ ok: true }), ai: async () => ({ ok: true, text: "NO_CHANGE" }), account: () => state, accountId: () => "demo", quote: () => ({ bid: 1.1, ask: 1.1001 }) });
for (let i = 0; i < 20; i++) agents.create({ name: `Rig ${i}`, goal: "Trade EURUSD breakouts.", symbols: "EURUSD" });
store.set("agentBots", store.get("agentBots").map((a) => ({ ...a, running: true, nextAt: Date.now() + 3600000 })));
const TICKS = Number(process.env.BENCH_TICKS) || 200;
t = performance.now();
for (let i = 0; i < TICKS; i++) await agents.tick();
const tick = (performance.now() - t) / TICKS;
console.log(`agents tick, 20 agents none due: ${tick.toFixed(3)} ms, ${((tick / 15000) * 100).toFixed(4)}% of the 15 s tick`);
