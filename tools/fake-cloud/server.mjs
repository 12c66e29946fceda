#!/usr/bin/env node
// A local stand-in for the maker's cloud (gateway API, site and phone relay on one port), used as
// a test peer. Every path the host uses answers with a plausible default; tests script other
// answers (statuses, bodies, event streams, broken streams, hangs, closed connections) through the
// control endpoints under /__fake/ or, in-process, through the returned object.
//
//   node tools/fake-cloud/server.mjs [--port N] [--lens DIR]   prints "fake cloud on http://127.0.0.1:PORT"
//
// With a Lens tree (DIR/<model>/<tier>/<version>/<file>, as tools/lens-models writes it under
// "cloud"), GET /api/markets/lens/manifest lists it with each file's sha256 and
// GET /api/markets/lens/file?path=m/t/v/f serves the bytes as they are; scripts still win.
//
// Control endpoints (JSON bodies):
//   POST /__fake/script {route: "METHOD /path", responses: [Response, ...]}  queued, used once each;
//     a Response with `task` answers only a task request of that task, before the untasked ones
//   POST /__fake/reset                                                       scripts, log, codes
//   GET  /__fake/log                                                         requests seen, oldest first
//   POST /__fake/signin {key}                                                key given for sign-in codes
//   POST /__fake/serve {route, response}                                     answers every time
//   GET|POST /__fake/sync                                                    the sync store (sync.mjs)
//   GET|POST /__fake/feeds                                                   the feed server (feeds.mjs)
// Response: {status, headers, json | body, delay_ms, hang, close, events: [{data | json | raw,
//   delay_ms}], done, end: "close" | "destroy" | "hold", raw_chunks: [text], chunk_delay_ms}
//   or a file: {file: "/path", length: false (no Content-Length), cut_at: N (the connection
//   drops after N bytes)}
import http from "node:http";
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { createHash, randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";
import { createRelay } from "./relay.mjs";
import { createSyncStore } from "./sync.mjs";
import { createFeedServer } from "./feeds.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function defaultModels() {
  return {
    data: [
      {
        id: "claude-opus-4.8",
        name: "Claude Opus 4.8",
        provider: "Anthropic",
        request_cost: 1,
        context_window: 200000,
        vision: true,
        thinking_levels: ["low", "medium", "high"],
        default_thinking: "medium",
      },
      { id: "fast-small", name: "Fast Small", provider: "Tovik", request_cost: 0, context_window: 32000 },
    ],
  };
}

function defaultUsage() {
  return {
    rate_5h_used: 3,
    rate_5h_limit: 50,
    rate_7d_used: 10,
    rate_7d_limit: 300,
    window_reset_in_sec: [3600, 86400],
    model_caps: [{ name: "Claude Opus 4.8", windows: { h5: { used: 1, limit: 10, resets_in_s: 1200 } } }],
    bonus_requests: 0,
  };
}

// The default streamed answer: a greeting in pieces, then usage, finish reason and [DONE].
function defaultAnswer() {
  const pieces = ["Hello", " from", " the", " fake", " cloud."];
  const events = pieces.map((p, i) => ({
    json: { model: "claude-opus-4.8", choices: [{ index: 0, delta: i === 0 ? { role: "assistant", content: p } : { content: p } }] },
  }));
  events.push({ json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } });
  events.push({ json: { choices: [], usage: { prompt_tokens: 12, completion_tokens: 5 } } });
  return { status: 200, events, done: true };
}

// The relay's feeds: headlines and this week's releases, timed around now.
export function defaultNews() {
  const at = (mins) => new Date(Date.now() + mins * 60000).toISOString();
  return {
    ok: true,
    stale: false,
    at: at(0),
    items: [
      { title: "Euro firms as ECB speakers stay hawkish", source: "FXStreet", at: at(-30), link: "https://example.com/news/euro" },
      { title: "Gold steadies ahead of US data", source: "investingLive", at: at(-90), link: "https://example.com/news/gold" },
      { title: "Yen slips after BoJ minutes", source: "FXStreet", at: at(-120), link: "https://example.com/news/yen" },
    ],
  };
}

export function defaultReleases() {
  const at = (mins) => new Date(Math.floor(Date.now() / 60000) * 60000 + mins * 60000).toISOString();
  return {
    ok: true,
    stale: false,
    at: at(0),
    items: [
      { at: at(120), country: "USD", title: "Core CPI m/m", impact: "high", forecast: "0.3%", previous: "0.2%" },
      { at: at(180), country: "EUR", title: "German ZEW Sentiment", impact: "medium", forecast: "12.0", previous: "10.3" },
      { at: at(-60), country: "GBP", title: "Claimant Count Change", impact: "high", forecast: "20K", previous: "26K" },
      { at: at(240), country: "JPY", title: "Trade Balance", impact: "low", forecast: "", previous: "" },
    ],
  };
}

const folders = (dir) => {
  try {
    return readdirSync(dir).filter((n) => statSync(path.join(dir, n)).isDirectory()).sort();
  } catch {
    return [];
  }
};

// The manifest of a Lens tree, read afresh on every request so a test may change the tree.
export function lensManifest(dir) {
  const models = [];
  for (const model of folders(dir)) {
    for (const tier of folders(path.join(dir, model))) {
      for (const version of folders(path.join(dir, model, tier))) {
        const at = path.join(dir, model, tier, version);
        const files = {};
        for (const name of readdirSync(at).sort()) {
          const bytes = readFileSync(path.join(at, name));
          files[name] = { sha256: createHash("sha256").update(bytes).digest("hex"), size: bytes.length };
        }
        models.push({ model, tier, version, files });
      }
    }
  }
  return { models };
}

// A file of the tree by its "m/t/v/f" path; null for anything outside it.
function lensFile(dir, rel) {
  const parts = (rel ?? "").split("/");
  if (parts.length !== 4 || parts.some((p) => !p || p === "." || p === "..")) return null;
  try {
    return readFileSync(path.join(dir, ...parts));
  } catch {
    return null;
  }
}

export async function startFakeCloud({ port = 0, lensDir = null } = {}) {
  const scripts = new Map(); // "METHOD /path" -> [Response]
  const served = new Map(); // "METHOD /path" -> Response, every time
  const log = [];
  const codes = new Map(); // sign-in code -> key
  const sockets = new Set();
  const relay = createRelay();
  const syncStore = createSyncStore();
  const feedServer = createFeedServer();
  let signinKey = "tvk_live_fake_0123456789abcdef";

  function route(method, path) {
    return `${method} ${path}`;
  }

  function take(method, path, body) {
    const queue = scripts.get(route(method, path));
    if (queue && queue.length) {
      const task = body && typeof body.task === "string" ? body.task : null;
      let i = task ? queue.findIndex((r) => r.task === task) : -1;
      if (i < 0) i = queue.findIndex((r) => !r.task);
      if (i >= 0) return queue.splice(i, 1)[0];
    }
    return served.get(route(method, path)) ?? null;
  }

  // As a function-calling gateway does: each assistant message with tool calls is followed by one
  // tool message for each of its call ids, else the request is refused.
  function toolCallFault(body) {
    const msgs = body && Array.isArray(body.messages) ? body.messages : [];
    for (let i = 0; i < msgs.length; i++) {
      const calls = msgs[i] && msgs[i].role === "assistant" && Array.isArray(msgs[i].tool_calls) ? msgs[i].tool_calls : [];
      if (!calls.length) continue;
      const answered = [];
      for (let j = i + 1; j < msgs.length && msgs[j] && msgs[j].role === "tool"; j++) answered.push(msgs[j].tool_call_id);
      const ids = calls.map((c) => c && c.id);
      const missing = ids.filter((id) => !answered.includes(id));
      const stray = answered.filter((id) => !ids.includes(id));
      if (missing.length || stray.length || answered.length !== ids.length) {
        return `messages[${i}]: an assistant message with tool_calls must be followed by one tool message for each tool_call_id (missing: ${missing.join(", ") || "none"}; unknown: ${stray.join(", ") || "none"})`;
      }
    }
    return null;
  }

  function defaults(req, url, body) {
    const p = url.pathname;
    const m = req.method;
    if (m === "GET" && p === "/v1/models") return { status: 200, json: defaultModels() };
    if (m === "GET" && p === "/api/markets/models/rank") {
      return { status: 200, json: { ok: true, kinds: { chat: [{ model: "claude-opus-4.8" }] } } };
    }
    if (m === "POST" && p === "/api/markets/model-stats") return { status: 200, json: { ok: true } };
    if (m === "GET" && p === "/v1/usage") return { status: 200, json: defaultUsage() };
    if (m === "POST" && p === "/api/markets/usage") return { status: 200, json: { ok: true } };
    if (m === "POST" && p === "/api/markets/feedback") return { status: 200, json: { ok: true, id: "fb-1" } };
    if (m === "POST" && p === "/v1/markets/task") return defaultAnswer();
    if (m === "GET" && p === "/api/markets/control") {
      return { status: 200, json: { ok: true, control: { features: {} }, email: "trader@example.com", app_version: "9.9.9" } };
    }
    const synced = syncStore.http(m, p, body, req.headers.authorization);
    if (synced) return synced;
    if (m === "POST" && (p === "/api/markets/crash" || p === "/api/markets/reviews")) {
      return { status: 200, json: { ok: true, received: Array.isArray(body?.batch) ? body.batch.length : 0 } };
    }
    if (lensDir && m === "GET" && p === "/api/markets/lens/manifest") {
      return { status: 200, json: lensManifest(lensDir) };
    }
    if (lensDir && m === "GET" && p === "/api/markets/lens/file") {
      const bytes = lensFile(lensDir, url.searchParams.get("path"));
      if (!bytes) return { status: 404, json: { error: "no such Lens file" } };
      return { status: 200, headers: { "content-type": "application/octet-stream" }, body: bytes };
    }
    if (m === "GET" && p === "/api/markets/news") return { status: 200, json: defaultNews() };
    if (m === "GET" && p === "/api/markets/calendar") return { status: 200, json: defaultReleases() };
    const fed = feedServer.http(m, p, body, url.search);
    if (fed) return fed;
    const relayed = relay.http(m, p, body, url.search);
    if (relayed) return relayed;
    if (p.startsWith("/api/markets/") || p.startsWith("/api/tools/")) {
      return { status: 200, json: { ok: true, path: p, query: url.search, body: body ?? null } };
    }
    if (m === "GET" && p === "/api/auth/google") {
      // The maker's sign-in page: signs the "user" in at once and sends the browser back.
      const code = "code-" + randomBytes(6).toString("hex");
      codes.set(code, signinKey);
      const port = url.searchParams.get("port");
      const state = url.searchParams.get("cli_nonce") ?? "";
      const to = `http://127.0.0.1:${port}/cb?code=${encodeURIComponent(code)}&state=${encodeURIComponent(state)}`;
      return { status: 302, headers: { location: to }, body: "" };
    }
    if (m === "GET" && p === "/api/auth/exchange") {
      const code = url.searchParams.get("token") ?? "";
      const key = codes.get(code);
      if (key === undefined) return { status: 410, json: { error: "This sign-in code was used or has expired." } };
      codes.delete(code);
      return { status: 200, json: { key } };
    }
    if (m === "GET" && p === "/markets/latest.json") {
      return { status: 200, json: { version: "0.3.0", notes: "", pub_date: "2026-01-01T00:00:00Z", platforms: {} } };
    }
    return { status: 404, json: { error: { message: `The fake cloud has no ${m} ${p}.` } } };
  }

  async function answer(req, res, spec) {
    if (spec.delay_ms) await sleep(spec.delay_ms);
    if (spec.close) {
      req.socket.destroy();
      return;
    }
    if (spec.hang) return; // the connection stays open and silent
    if (spec.file) return sendFile(req, res, spec);
    const headers = { ...(spec.headers || {}) };
    if (spec.events || spec.raw_chunks) {
      if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) {
        headers["content-type"] = "text/event-stream";
      }
      res.writeHead(spec.status ?? 200, headers);
      res.flushHeaders();
      const frames = [];
      for (const e of spec.events || []) {
        const text = e.raw ?? `data: ${e.data ?? JSON.stringify(e.json)}\n\n`;
        frames.push({ text, delay: e.delay_ms ?? spec.chunk_delay_ms ?? 0 });
      }
      for (const c of spec.raw_chunks || []) frames.push({ text: c, delay: spec.chunk_delay_ms ?? 0 });
      if (spec.done) frames.push({ text: "data: [DONE]\n\n", delay: 0 });
      for (const f of frames) {
        if (f.delay) await sleep(f.delay);
        if (res.destroyed) return;
        if (spec.on_write) spec.on_write(f.text); // in-process callers time the frames
        // Each frame leaves before the next step, so a connection destroyed afterwards has sent it.
        await new Promise((resolve) => res.write(f.text, resolve));
      }
      if (spec.end === "destroy") {
        req.socket.destroy();
      } else if (spec.end !== "hold") {
        res.end();
      }
      return;
    }
    let text = spec.body ?? "";
    if (spec.json !== undefined) {
      text = JSON.stringify(spec.json);
      if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) {
        headers["content-type"] = "application/json";
      }
    }
    res.writeHead(spec.status ?? 200, headers);
    res.end(text);
  }

  // In pieces, so the reader sees several chunks; without a length the body goes chunked.
  async function sendFile(req, res, spec) {
    const bytes = readFileSync(spec.file);
    const headers = { "content-type": "application/octet-stream", ...(spec.headers || {}) };
    if (spec.length !== false) headers["content-length"] = String(bytes.length);
    res.writeHead(spec.status ?? 200, headers);
    const end = spec.cut_at ?? bytes.length;
    const piece = spec.piece ?? 64 * 1024;
    for (let at = 0; at < end; at += piece) {
      if (res.destroyed) return;
      await new Promise((resolve) => res.write(bytes.subarray(at, Math.min(end, at + piece)), resolve));
    }
    if (spec.cut_at !== undefined) req.socket.destroy();
    else res.end();
  }

  async function control(req, res, url, body) {
    const reply = (obj, status = 200) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(obj));
    };
    const synced = syncStore.control(req.method, url.pathname, body) ?? feedServer.control(req.method, url.pathname, body);
    if (synced) return reply(synced.json, synced.status);
    const relayed = relay.control(req.method, url.pathname, body);
    if (relayed) return reply(relayed.json, relayed.status);
    if (req.method === "POST" && url.pathname === "/__fake/script") {
      if (!body || typeof body.route !== "string" || !Array.isArray(body.responses)) {
        return reply({ ok: false, error: "route and responses are needed" }, 400);
      }
      script(body.route, ...body.responses);
      return reply({ ok: true });
    }
    if (req.method === "POST" && url.pathname === "/__fake/reset") {
      reset();
      return reply({ ok: true });
    }
    if (req.method === "GET" && url.pathname === "/__fake/log") return reply(log);
    if (req.method === "POST" && url.pathname === "/__fake/serve") {
      if (!body || typeof body.route !== "string" || !body.response) return reply({ ok: false, error: "route and response are needed" }, 400);
      served.set(body.route, body.response);
      return reply({ ok: true });
    }
    if (req.method === "POST" && url.pathname === "/__fake/signin") {
      if (typeof body?.key === "string") signinKey = body.key;
      return reply({ ok: true });
    }
    return reply({ ok: false, error: "unknown control" }, 404);
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const url = new URL(req.url, "http://fake");
      const text = Buffer.concat(chunks).toString("utf8");
      let body = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = null;
      }
      if (url.pathname.startsWith("/__fake/")) return control(req, res, url, body);
      log.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body, text, at: Date.now() });
      const fault = req.method === "POST" && url.pathname === "/v1/markets/task" ? toolCallFault(body) : null;
      const spec = fault ? { status: 400, json: { error: { message: fault, type: "invalid_request_error" } } } : (take(req.method, url.pathname, body) ?? defaults(req, url, body));
      try {
        await answer(req, res, spec);
      } catch {
        req.socket.destroy();
      }
    });
  });
  server.keepAliveTimeout = 60000;
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });

  server.on("upgrade", (req, socket, head) => {
    if (!relay.upgrade(req, socket, head)) socket.destroy();
  });

  function script(routeKey, ...responses) {
    if (!scripts.has(routeKey)) scripts.set(routeKey, []);
    scripts.get(routeKey).push(...responses);
  }
  function reset() {
    scripts.clear();
    served.clear();
    log.length = 0;
    codes.clear();
    relay.reset();
    syncStore.reset();
    feedServer.reset();
  }

  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    script,
    serve: (routeKey, response) => served.set(routeKey, response),
    reset,
    log,
    relay,
    syncStore,
    feedServer,
    setSignInKey: (k) => (signinKey = k),
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        relay.close();
        server.close(() => resolve());
      }),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf("--port");
  const port = i > 0 ? Number(process.argv[i + 1]) : 0;
  const l = process.argv.indexOf("--lens");
  const lensDir = l > 0 ? path.resolve(process.argv[l + 1]) : null;
  const cloud = await startFakeCloud({ port, lensDir });
  process.stdout.write(`fake cloud on ${cloud.url}\n`);
  const stop = () => cloud.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
