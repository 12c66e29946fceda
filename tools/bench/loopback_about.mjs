#!/usr/bin/env node
// GET "/api/about" through the loopback transport: sequential requests on one kept-alive
// connection, with p50 and p99. The reference is a static page file from the same server on the
// same connection kind, so the ratio shows what the call through the dispatcher adds.
//   node tools/bench/loopback_about.mjs [requests]   (TOVIK_MARKETS_BIN picks the host binary)
import http from "node:http";
import { startHost } from "../../tests/e2e/host.mjs";

const requests = Number(process.argv[2]) || 2000;
const warmup = Math.min(200, requests);

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function measure(host, target, options, n) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const times = [];
  try {
    for (let i = 0; i < warmup + n; i++) {
      const t0 = process.hrtime.bigint();
      const res = await host.request(target, { ...options, agent });
      const dt = Number(process.hrtime.bigint() - t0) / 1000;
      if (res.status !== 200) throw new Error(`${target}: ${res.status} ${res.body}`);
      if (i >= warmup) times.push(dt);
    }
  } finally {
    agent.destroy();
  }
  times.sort((a, b) => a - b);
  return {
    p50: quantile(times, 0.5),
    p99: quantile(times, 0.99),
    mean: times.reduce((a, b) => a + b, 0) / times.length,
  };
}

const fmt = (us) => `${us.toFixed(1).padStart(8)} µs`;
function line(name, r) {
  console.log(`${name.padEnd(34)} p50 ${fmt(r.p50)}   p99 ${fmt(r.p99)}   mean ${fmt(r.mean)}`);
}

const host = await startHost({ shell: true });
try {
  console.log(`loopback transport, ${requests} sequential requests each (after ${warmup} warm-up), one kept-alive connection`);
  const ref = await measure(host, "/host-shim.js", {}, requests);
  const about = await measure(host, "/api/about", {}, requests);
  const invoke = await measure(host, "/__shell/invoke", {
    method: "POST",
    body: { command: "markets_call", args: { method: "GET", path: "/api/about", body: null } },
  }, requests);
  line("GET /host-shim.js (reference)", ref);
  line("GET /api/about", about);
  line("POST /__shell/invoke (GET about)", invoke);
  console.log(`ratio to reference, p50: /api/about ${(about.p50 / ref.p50).toFixed(2)}x, invoke ${(invoke.p50 / ref.p50).toFixed(2)}x`);
} finally {
  await host.stop();
}
