#!/usr/bin/env node
// GET "/api/about" through the loopback transport: sequential requests on a kept-alive
// connection, with p50 and p99; also the same call as the page's bridge makes it in the test
// mode. The reference is a static page file from the same server over the same kind of
// connection, so the ratio shows what the call through the dispatcher adds.
//   node tools/bench/loopback_about.mjs [requests]   (TOVIK_MARKETS_BIN picks the host binary)
import http from "node:http";
import { startHost } from "../../tests/e2e/host.mjs";

const requests = Number(process.argv[2]) || 2000;
const warmup = Math.min(200, requests);

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// The kinds take turns request by request, so a change in machine load hits them alike.
async function measure(host, kinds, n) {
  const agents = kinds.map(() => new http.Agent({ keepAlive: true, maxSockets: 1 }));
  const times = kinds.map(() => []);
  try {
    for (let i = 0; i < warmup + n; i++) {
      for (let k = 0; k < kinds.length; k++) {
        const { target, options } = kinds[k];
        const t0 = process.hrtime.bigint();
        const res = await host.request(target, { ...options, agent: agents[k] });
        const dt = Number(process.hrtime.bigint() - t0) / 1000;
        if (res.status !== 200) throw new Error(`${target}: ${res.status} ${res.body}`);
        if (i >= warmup) times[k].push(dt);
      }
    }
  } finally {
    for (const a of agents) a.destroy();
  }
  return times.map((t) => {
    t.sort((a, b) => a - b);
    return { p50: quantile(t, 0.5), p99: quantile(t, 0.99), mean: t.reduce((a, b) => a + b, 0) / t.length };
  });
}

const fmt = (us) => `${us.toFixed(1).padStart(8)} µs`;
function line(name, r) {
  console.log(`${name.padEnd(34)} p50 ${fmt(r.p50)}   p99 ${fmt(r.p99)}   mean ${fmt(r.mean)}`);
}

const host = await startHost({ shell: true });
try {
  console.log(`loopback transport, ${requests} sequential requests each (after ${warmup} warm-up), one kept-alive connection per kind, taking turns`);
  const [ref, about, invoke] = await measure(host, [
    { target: "/host-shim.js", options: {} },
    { target: "/api/about", options: {} },
    {
      target: "/__shell/invoke",
      options: {
        method: "POST",
        body: { command: "markets_call", args: { method: "GET", path: "/api/about", body: null } },
      },
    },
  ], requests);
  line("GET /host-shim.js (reference)", ref);
  line("GET /api/about", about);
  line("POST /__shell/invoke (GET about)", invoke);
  console.log(`ratio to reference, p50: /api/about ${(about.p50 / ref.p50).toFixed(2)}x, invoke ${(invoke.p50 / ref.p50).toFixed(2)}x`);
} finally {
  await host.stop();
}
