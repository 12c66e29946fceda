#!/usr/bin/env node
// Streamed assistant answers through the host: the time from the fake cloud writing a piece to
// the page receiving it as "markets:ai" (p50, p99), and the host's deltas per second on a long
// answer. The reference is the same fake-cloud stream read directly by this process, so the ratio
// shows what the host (gateway client, event, front end) adds.
//   node tools/bench/ai_stream.mjs loopback|window   (run through tools/bench/ai_stream.sh)
import http from "node:http";
import net from "node:net";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startFakeCloud } from "../fake-cloud/server.mjs";
import { startHost, hostBinary } from "../../tests/e2e/host.mjs";
import { shellEvents, browserGet, until, sleep } from "../../tests/cloud/pair.mjs";

const mode = process.argv[2] || "loopback";
const PIECES = Number(process.env.BENCH_PIECES) || 300;
const GAP_MS = 10;
const LONG = Number(process.env.BENCH_LONG) || 20000;
const now = () => performance.timeOrigin + performance.now(); // ms, comparable across processes

const q = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const fmt = (ms) => `${(ms * 1000).toFixed(0).padStart(6)} µs`;
function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return { p50: q(s, 0.5), p99: q(s, 0.99), n: s.length };
}

// A paced answer: piece i is "<i>;" written GAP_MS after the previous one; write times kept.
function pacedAnswer(written, count = PIECES, gap = GAP_MS) {
  const events = [];
  for (let i = 0; i < count; i++) {
    events.push({ json: { choices: [{ index: 0, delta: { content: `${i};` } }] }, delay_ms: i ? gap : 0 });
  }
  events.push({ json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } });
  return {
    events,
    done: true,
    on_write: (text) => {
      const m = /"content":"(\d+);"/.exec(text);
      if (m) written[Number(m[1])] = now();
    },
  };
}

// A long answer sent as fast as the socket takes it, in frames of 100 pieces.
function longAnswer(count = LONG) {
  const raw = [];
  for (let i = 0; i < count; i += 100) {
    let chunk = "";
    for (let k = i; k < Math.min(count, i + 100); k++) {
      chunk += `data: {"choices":[{"index":0,"delta":{"content":"${k};"}}]}\n\n`;
    }
    raw.push(chunk);
  }
  raw.push(`data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n`);
  return { raw_chunks: raw };
}

// POSTs to the fake cloud's task path and hands each line of the streamed answer to `onLine`.
function readTask(cloud, onLine) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${cloud.url}/v1/markets/task`, { method: "POST" }, (res) => {
      let buf = "";
      res.setEncoding("utf8");
      res.on("data", (d) => {
        buf += d;
        let at;
        while ((at = buf.indexOf("\n")) >= 0) {
          onLine(buf.slice(0, at));
          buf = buf.slice(at + 1);
        }
      });
      res.on("end", resolve);
    });
    req.on("error", reject);
    req.end("{}");
  });
}

// The reference: the fake cloud's stream read straight from it by this process.
async function direct(cloud) {
  const written = [];
  const got = [];
  cloud.script("POST /v1/markets/task", pacedAnswer(written));
  await readTask(cloud, (line) => {
    const m = /"content":"(\d+);"/.exec(line);
    if (m) got[Number(m[1])] = now();
  });
  return stats(got.map((t, i) => t - written[i]));
}

async function directThroughput(cloud) {
  cloud.script("POST /v1/markets/task", longAnswer());
  let n = 0;
  let first = 0;
  let last = 0;
  await readTask(cloud, (line) => {
    if (!line.startsWith("data:") || !line.includes('"content"')) return;
    const piece = JSON.parse(line.slice(5)).choices[0].delta.content;
    if (piece) {
      if (!n++) first = now();
      last = now();
    }
  });
  return n / ((last - first) / 1000);
}

// ---- the loopback front end -------------------------------------------------------------

async function loopback(cloud) {
  const scratch = mkdtempSync(path.join(tmpdir(), "tovik-bench-"));
  const openLog = path.join(scratch, "opened.txt");
  const host = await startHost({
    shell: true,
    env: { TOVIK_GATEWAY_URL: cloud.url, TOVIK_SITE_URL: cloud.url, TOVIK_TEST_OPEN_LOG: openLog },
  });
  const call = async (method, target, body) =>
    JSON.parse((await host.request(target, { method, body: method === "POST" ? body : undefined })).body);
  try {
    await call("POST", "/api/auth/start", null);
    const address = await until(() => existsSync(openLog) && readFileSync(openLog, "utf8").split("\n")[0]);
    await browserGet((await browserGet(address)).headers.location);
    await until(async () => (await call("GET", "/api/auth")).signed_in);

    const events = shellEvents(host);
    await events.ready;
    // Warm-up: connections, the tool sets, the page's event stream.
    cloud.script("POST /v1/markets/task", pacedAnswer([], 20, 1));
    await call("POST", "/api/ai", { task: "chat", req: "warm0000" });

    const written = [];
    cloud.script("POST /v1/markets/task", pacedAnswer(written));
    await call("POST", "/api/ai", { task: "chat", req: "lat00000" });
    await events.waitFor((e) => e.event === "markets:ai" && e.data.delta === `${PIECES - 1};`);
    const lat = [];
    for (const e of events.seen) {
      if (e.event !== "markets:ai" || e.data.req !== "lat00000") continue;
      const i = Number(e.data.delta.slice(0, -1));
      lat.push(Number(e.at) / 1e6 - hr0 + t0 - written[i]);
    }

    cloud.script("POST /v1/markets/task", longAnswer());
    const reply = await call("POST", "/api/ai", { task: "chat", req: "long0000" });
    await events.waitFor((e) => e.event === "markets:ai" && e.data.delta === `${LONG - 1};`, 60000);
    const long = events.seen.filter((e) => e.event === "markets:ai" && e.data.req === "long0000");
    const span = Number(long.at(-1).at - long[0].at) / 1e9;
    events.close();
    return { latency: stats(lat), throughput: long.length / span, hostMs: reply.ms, pieces: long.length };
  } finally {
    await host.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}
// hrtime (event receipt) to the shared clock
const t0 = now();
const hr0 = Number(process.hrtime.bigint()) / 1e6;

// ---- the window front end ----------------------------------------------------------------

function control(sock, line) {
  return new Promise((resolve, reject) => {
    const s = net.connect(sock);
    let data = "";
    s.setEncoding("utf8");
    s.on("data", (d) => {
      data += d;
      if (data.endsWith("\n")) {
        s.end();
        if (data.startsWith("ok ")) resolve(JSON.parse(data.slice(3)));
        else reject(new Error(data.trim()));
      }
    });
    s.on("error", reject);
    s.write(line + "\n");
  });
}
const evaluate = (sock, script) => control(sock, "eval " + JSON.stringify(script));

async function windowed(cloud) {
  const scratch = mkdtempSync(path.join(tmpdir(), "tovik-bench-win-"));
  const sock = path.join(scratch, "control.sock");
  const openLog = path.join(scratch, "opened.txt");
  const child = spawn(hostBinary, [], {
    env: {
      ...process.env,
      TOVIK_MARKETS_DATA: path.join(scratch, "data"),
      TOVIK_TEST_CONTROL: sock,
      TOVIK_GATEWAY_URL: cloud.url,
      TOVIK_SITE_URL: cloud.url,
      TOVIK_TEST_OPEN_LOG: openLog,
    },
    stdio: ["ignore", "ignore", "ignore"],
  });
  const invoke = (method, p, body) =>
    `return await window.__TOVIK_SHELL__.invoke("markets_call", {method: ${JSON.stringify(method)}, path: ${JSON.stringify(p)}, body: ${JSON.stringify(body ?? null)}});`;
  try {
    await until(async () => {
      try {
        return (await control(sock, "painted")) !== null;
      } catch {
        return false;
      }
    }, 30000, 200);
    await evaluate(sock, invoke("POST", "/api/auth/start"));
    const address = await until(() => existsSync(openLog) && readFileSync(openLog, "utf8").split("\n")[0]);
    await browserGet((await browserGet(address)).headers.location);
    await until(async () => (await evaluate(sock, invoke("GET", "/api/auth"))).signed_in);
    await evaluate(sock, `window.__bench = []; await window.__TOVIK_SHELL__.listen("markets:ai", (p) =>
      window.__bench.push([p.req, p.delta, performance.timeOrigin + performance.now()])); return true;`);

    cloud.script("POST /v1/markets/task", pacedAnswer([], 20, 1));
    await evaluate(sock, invoke("POST", "/api/ai", { task: "chat", req: "warm0000" }));
    const written = [];
    cloud.script("POST /v1/markets/task", pacedAnswer(written));
    await evaluate(sock, invoke("POST", "/api/ai", { task: "chat", req: "lat00000" }));
    await sleep(300);
    const got = await evaluate(sock, `return window.__bench.filter((e) => e[0] === "lat00000");`);
    const lat = got.map(([, d, t]) => t - written[Number(d.slice(0, -1))]);

    cloud.script("POST /v1/markets/task", longAnswer());
    const reply = await evaluate(sock, invoke("POST", "/api/ai", { task: "chat", req: "long0000" }), 60000);
    await until(async () => (await evaluate(sock, `return window.__bench.filter((e) => e[0] === "long0000").length;`)) >= LONG, 60000, 200);
    const span = await evaluate(sock, `const l = window.__bench.filter((e) => e[0] === "long0000");
      return (l[l.length - 1][2] - l[0][2]) / 1000;`);
    return { latency: stats(lat), throughput: LONG / span, hostMs: reply.ms, pieces: LONG };
  } finally {
    try {
      await control(sock, "tray quit");
    } catch {}
    const killer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await new Promise((r) => child.once("exit", r));
    clearTimeout(killer);
    rmSync(scratch, { recursive: true, force: true });
  }
}

const cloud = await startFakeCloud();
try {
  const ref = await direct(cloud);
  const refRate = await directThroughput(cloud);
  const r = mode === "window" ? await windowed(cloud) : await loopback(cloud);
  console.log(`assistant stream through the ${mode === "window" ? "window (WebKitGTK page)" : "loopback transport (page-shell event stream)"}`);
  console.log(`  first byte of a piece at the fake cloud -> "markets:ai" at the page, ${r.latency.n} pieces ${GAP_MS} ms apart:`);
  console.log(`    through the host   p50 ${fmt(r.latency.p50)}   p99 ${fmt(r.latency.p99)}`);
  console.log(`    reference (direct) p50 ${fmt(ref.p50)}   p99 ${fmt(ref.p99)}   ratio p50 ${(r.latency.p50 / ref.p50).toFixed(1)}x`);
  console.log(`  long answer, ${r.pieces} pieces: ${Math.round(r.throughput)} deltas/s at the page (reference direct ${Math.round(refRate)} /s, ratio ${(r.throughput / refRate).toFixed(2)}), host reply ms ${r.hostMs}`);
} finally {
  await cloud.close();
}
