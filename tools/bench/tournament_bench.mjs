#!/usr/bin/env node
// A tournament of 6 strategies × 4 markets on sample M15 (48 backtests) through the page's runner
// module in Node against `tovik-markets --serve`: as many connections as cores against the same
// round one after another through the same client; the speed-up is the ratio. Also the size of a
// full "btLoops" (12 loops × 600 attempts at their caps) against a 5 MiB storage quota, and the
// time of one save of it.
//   node tools/bench/tournament_bench.mjs [rounds]   (TOVIK_MARKETS_BIN picks the host binary)
import http from "node:http";
import os from "node:os";
import { startHost } from "../../tests/e2e/harness.mjs";
import { createClient } from "../../ui/markets/src/api.js";
import { runTournament } from "../../ui/markets/src/strategies/judging.js";

const rounds = Number(process.argv[2]) || 3;
const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
import { median } from "./stats.mjs";

const cross = (fast, slow) => `export const meta = { name: "C${fast}", inputs: { fast: ${fast}, slow: ${slow} } };
export function onBar(ctx) {
  const f = ctx.ta.ema(ctx.close, ctx.inputs.fast);
  const s = ctx.ta.ema(ctx.close, ctx.inputs.slow);
  const atr = ctx.ta.atr(14);
  if (ctx.crossAbove(f, s)) { if (ctx.position < 0) ctx.closePosition("up"); ctx.buy({ stop: 2 * atr, target: 3 * atr }); }
  else if (ctx.crossBelow(f, s)) { if (ctx.position > 0) ctx.closePosition("down"); ctx.sell({ stop: 2 * atr, target: 3 * atr }); }
}
`;
const strategies = [[5, 20], [8, 21], [10, 30], [12, 40], [20, 50], [3, 15]].map(([f, s], i) => ({ id: `s${i}`, name: `C${f}`, source: cross(f, s) }));

function clientOf(host, sockets) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: sockets });
  const post = (path, body) =>
    host.request(path, { method: "POST", body: JSON.stringify(body), agent }).then((r) => JSON.parse(r.body));
  const get = (path) => host.request(path, { agent }).then((r) => JSON.parse(r.body));
  return createClient({ host: () => ({ get, post }) });
}

async function round(api, limit, symbols) {
  const t0 = performance.now();
  const t = await runTournament({ strategies, symbols, tf: "M15", backtest: (...a) => api.backtest(...a), limit });
  const ms = performance.now() - t0;
  if (t.table.length !== 24) throw new Error("a round lost rows");
  return ms;
}

const host = await startHost();
try {
  const api = clientOf(host, cores);
  const symbols = (await api.info()).symbols.map((s) => s.name).slice(0, 4);
  await round(api, cores, symbols); // warm the host's bar caches
  const one = [];
  const many = [];
  for (let i = 0; i < rounds; i++) {
    one.push(await round(api, 1, symbols));
    many.push(await round(api, cores, symbols));
  }
  const speedup = median(one) / median(many);
  console.log(`tournament 6 × 4 on sample M15 (48 backtests), ${cores} cores, median of ${rounds}:`);
  console.log(`  one after another  ${median(one).toFixed(0)} ms`);
  console.log(`  ${cores} in flight        ${median(many).toFixed(0)} ms`);
  console.log(`  speed-up ${speedup.toFixed(2)}× = ${(speedup / cores).toFixed(2)} × cores (goal 0.70 × cores)`);
} finally {
  await host.stop();
}

// A full "btLoops": 12 loops, 600 attempts each with 49-point curves and 400 trade profits.
const part = { trades: 1234, pf: 1.23, dd: 12.34, net: -1234.56 };
const curve = Array.from({ length: 49 }, (_, i) => 10000 + i * 12.34);
const attempt = (n) => ({ n, set: { fastLen: 12.345, slowLen: 123, atrMult: 2.345, bias: -0.123 }, is: part, curve, w: [123.45, -67.89, 12.34], oos: part, oosCurve: curve, trades: Array.from({ length: 400 }, (_, i) => -123.45 + i), days: 123.45, nb: "6/8", mc: 12.34, pass: false, stage: "unseen", reason: "profit factor 1.02 on the never-seen part, under 1.13", passed: ["runs", "trades", "pf", "dd", "walk"], at: 1765000000000, ms: 1234 });
const loops = Array.from({ length: 12 }, (_, i) => ({ id: `lp_${i}`, name: "A strategy loop", tries: Array.from({ length: 600 }, (_, n) => attempt(n + 1)), seen: Array.from({ length: 1500 }, (_, k) => `fastLen=${k}&slowLen=123`), queue: [] }));
const saves = [];
let text = "";
for (let i = 0; i < 5; i++) {
  const t0 = performance.now();
  text = JSON.stringify(loops);
  saves.push(performance.now() - t0);
}
const quota = 5 * 1024 * 1024;
console.log(`full "btLoops": ${(text.length / 1e6).toFixed(1)} M characters, ${(text.length / quota).toFixed(1)} × a 5 Mi-character storage quota`);
console.log(`  one save (JSON text of the list), median of 5: ${median(saves).toFixed(0)} ms`);
