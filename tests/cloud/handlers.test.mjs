// The cloud handlers through the loopback transport: their signed-out answers, their answers
// from the fake cloud, and their offline answers (a gateway that closes the connection or is not
// there at all).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { existsSync } from "node:fs";
import path from "node:path";
import { startPair, signIn } from "./pair.mjs";

let pair;
let offline; // signed in (same keyring), gateway on a port where nothing listens
const gone = { close: true };

async function closedPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

before(async () => {
  pair = await startPair();
});
after(async () => {
  await pair.stop();
  if (offline) await offline.stop();
});

const last = (p) => pair.cloud.log.filter((r) => r.path === p).at(-1);

test("signed out, each handler gives its own answer without a key", async () => {
  assert.deepEqual(await pair.get("/api/limits"), { ok: false, signed_in: false });
  assert.deepEqual(await pair.post("/api/model-stats", { batch: [] }), { ok: false, error: "not signed in" });
  assert.deepEqual(await pair.post("/api/usage", {}), { ok: false, signed_out: true });
  assert.deepEqual(await pair.post("/api/feedback", { kind: "x" }), { ok: false, error: "Sign in with Tovik to send feedback, or save it as a file." });
  assert.deepEqual(await pair.post("/api/gw", { what: "news" }), { ok: false, error: "Sign in with Tovik to read news and search the web." });
  assert.deepEqual(await pair.post("/api/gw", { what: "pair_cmds", room: "a".repeat(21) }), { ok: false, error: "unknown pairing" });
  assert.deepEqual(await pair.post("/api/gw", { what: "pair_send", room: "a".repeat(22), msg: { type: "beat" } }), { ok: false, error: "no live link" });
  assert.deepEqual(await pair.post("/api/gw", { what: "News" }), { ok: false, error: "unknown gateway request" });
  assert.deepEqual(await pair.post("/api/sync", { kind: "Strategies" }), { ok: false, error: "unknown sync kind" });
  assert.deepEqual(await pair.post("/api/sync", { kind: "journal" }), { ok: false, error: "Sign in with Tovik to sync." });
  assert.deepEqual(await pair.post("/api/crash", { batch: [] }), { ok: false, error: "not signed in" });
  assert.deepEqual(await pair.post("/api/reviews", { batch: [] }), { ok: false, error: "not signed in" });
  const models = await pair.get("/api/models");
  assert.equal(models.ai, false);
  assert.equal(models.default, "claude-opus-4.8");
  assert.deepEqual(models.scores, {});
  assert.deepEqual(models.models[1], {
    id: "fast-small", name: "Fast Small", provider: "Tovik", cost: 0, context: 32000,
    vision: false, degraded: false, thinking: [], thinking_default: null,
  });
  assert.equal(last("/v1/models").headers.authorization, undefined);
  const control = await pair.get("/api/control");
  assert.equal(control.ok, true);
  assert.equal(control.app_version, "0.3.0");
  assert.equal(control.email, "trader@example.com");
  // Only the key-less paths reached the gateway.
  const paths = new Set(pair.cloud.log.map((r) => r.path));
  assert.deepEqual([...paths].sort(), ["/api/markets/control", "/v1/models"]);
});

test("signed in, each handler relays as it should", async () => {
  await signIn(pair);
  pair.cloud.reset();

  const limits = await pair.get("/api/limits");
  assert.deepEqual(limits.windows[0], { name: "5-hour limit", used: 3, limit: 50, reset_in_s: 3600 });
  assert.deepEqual(limits.models, [{ name: "Claude Opus 4.8 \u00b7 h5", used: 1, limit: 10, reset_in_s: 1200 }]);

  pair.cloud.script("GET /v1/models", { status: 401, json: { error: "stale" } });
  const models = await pair.get("/api/models");
  assert.equal(models.ai, true);
  assert.equal(models.models.length, 2);
  const modelCalls = pair.cloud.log.filter((r) => r.path === "/v1/models");
  assert.equal(modelCalls.length, 2);
  assert.match(modelCalls[0].headers.authorization, /^Bearer /);
  assert.equal(modelCalls[1].headers.authorization, undefined);

  assert.deepEqual(await pair.get("/api/model-rank"), { ok: true, kinds: { chat: [{ model: "claude-opus-4.8" }] } });
  assert.equal(last("/api/markets/models/rank").headers.authorization, undefined);
  pair.cloud.script("GET /api/markets/models/rank", { status: 500, json: { ok: true } });
  assert.deepEqual(await pair.get("/api/model-rank"), { ok: false });

  assert.deepEqual(await pair.post("/api/model-stats", {}), { ok: true });
  assert.deepEqual(last("/api/markets/model-stats").body, { batch: null });

  const usage = await pair.post("/api/usage", {
    counters: { trades_opened: 12.8, "Bad-Name": 3, zero: 0, big: 50000 },
    interest: ["a", "x".repeat(17), "b"],
    facts: { bots: 2000, sample: false, theme: "t".repeat(17), autonomy: { suggest: 900 } },
    secret: "never sent",
  });
  assert.deepEqual(usage, { ok: true });
  const snap = last("/api/markets/usage");
  assert.equal(snap.text.includes("never sent"), false);
  assert.match(snap.text, /"trades_opened":12\.0/);
  assert.deepEqual(snap.body.counters, { big: 10000, trades_opened: 12 });
  assert.deepEqual(snap.body.interest, ["a", "b"]);
  assert.equal(snap.body.facts.bots, 1000);
  assert.equal(snap.body.facts.sample, true);
  assert.equal(snap.body.facts.theme, null);
  assert.equal(snap.body.facts.autonomy.suggest, 500);
  pair.cloud.script("POST /api/markets/usage", { status: 503, body: "<html>" });
  const failed = await pair.post("/api/usage", {});
  assert.equal(failed.rejected, "The Tovik gateway is having trouble (HTTP 503). Please retry.");

  assert.deepEqual(await pair.post("/api/feedback", { kind: "Tovik-Feedback" }), { ok: false, error: "Not a feedback package." });
  assert.deepEqual(await pair.post("/api/feedback", { kind: "tovik-feedback", os: "mine", note: "hi" }), { ok: true, id: "fb-1" });
  const fb = last("/api/markets/feedback").body;
  assert.equal(fb.app, "tovik-markets");
  assert.equal(fb.version, "0.3.0");
  assert.notEqual(fb.os, "mine");
  assert.equal(fb.note, "hi");

  const search = await pair.post("/api/gw", { what: "search", q: "q".repeat(500) });
  assert.equal(search.ok, true);
  assert.equal(last("/api/tools/search").body.q.length, 160);
  await pair.post("/api/gw", { what: "feed_events", feed: "my-feed", after: 2.5 });
  assert.equal(last("/api/markets/feeds/my-feed/events").query, "?after=0");
  assert.deepEqual(await pair.post("/api/gw", { what: "feed_reset", feed: "my-feed" }), { ok: false, error: "only dev- feeds can be reset" });
  await pair.post("/api/gw", { what: "follow_like", feed: "-bad" });
  assert.deepEqual(last("/api/markets/follow/like").body, { feed: null, on: true });
  await pair.post("/api/gw", { what: "pair_sync", room: "A".repeat(22), after: 7 });
  assert.deepEqual(last(`/api/markets/pair/${"A".repeat(22)}/sync`).body, { after: 7, beat: false, out: null, state: null });
  pair.cloud.script("GET /api/markets/news", { status: 403, json: { error: { message: "   " } } });
  assert.deepEqual(await pair.post("/api/gw", { what: "news" }), { ok: false, error: "Request failed (HTTP 403)." });

  assert.deepEqual(await pair.post("/api/sync", { kind: "journal" }), { ok: true, rev: 1, data: null, status: 200 });
  assert.deepEqual(await pair.post("/api/sync", { kind: "layouts", put: "true" }), { ok: true, rev: 1, data: null, status: 200 });
  assert.equal(last("/api/markets/sync/layouts").method, "GET");
  assert.deepEqual(await pair.post("/api/sync", { kind: "memory", put: true }), { ok: false, error: "stale revision", rev: 1, status: 409 });
  assert.deepEqual(last("/api/markets/sync/memory").body, { base_rev: null, data: null });
  pair.cloud.script("PUT /api/markets/sync/library", { status: 409, json: { rev: 5 } });
  assert.deepEqual(await pair.post("/api/sync", { kind: "library", put: true, base_rev: 3, data: [1] }), { ok: false, rev: 5, status: 409 });
  pair.cloud.script("GET /api/markets/sync/journal", { status: 200, body: "" });
  assert.deepEqual(await pair.post("/api/sync", { kind: "journal" }), { status: 200 });

  assert.deepEqual(await pair.post("/api/crash", {}), { ok: true, received: 0 });
  const crash = last("/api/markets/crash").body;
  assert.equal(crash.batch, null);
  assert.match(crash.os, /kernel/);
  assert.deepEqual(await pair.post("/api/reviews", { batch: [{ verdict: "ok" }] }), { ok: true, received: 1 });
  assert.deepEqual(Object.keys(last("/api/markets/reviews").body), ["batch"]);
});

test("a redirect is answered as its status, and the key never follows it", async () => {
  pair.cloud.reset();
  const elsewhere = { location: `${pair.cloud.url}/elsewhere` };
  pair.cloud.script("GET /v1/usage", { status: 302, headers: elsewhere, body: "" });
  assert.deepEqual(await pair.get("/api/limits"), { ok: false, error: "Request failed (HTTP 302)." });
  pair.cloud.script("POST /v1/markets/task", { status: 307, headers: elsewhere, body: "" });
  const ai = await pair.post("/api/ai", { task: "chat" });
  assert.deepEqual([ai.ok, ai.status, ai.error], [false, 307, "The Tovik Gateway had a problem (HTTP 307). Try again later."]);
  pair.cloud.script("GET /api/markets/control", { status: 301, headers: elsewhere, body: "" });
  assert.deepEqual(await pair.get("/api/control"), { ok: false, app_version: "0.3.0" });
  assert.deepEqual(pair.cloud.log.filter((r) => r.path === "/elsewhere"), []);
});

test("the control document: pass-through, the sign-in time, and the forced sign-out", async () => {
  const signinFile = path.join(pair.host.dataDir, "signin-time.json");
  const doc = await pair.get("/api/control");
  assert.equal(doc.app_version, "0.3.0");
  assert.ok(existsSync(signinFile));
  // A sign-in recorded now is newer than a forced sign-out in the past.
  pair.cloud.script("GET /api/markets/control", { status: 200, json: { ok: true, force_signout_at: 1000 } });
  assert.equal((await pair.get("/api/control")).signed_out, undefined);
  pair.cloud.script("GET /api/markets/control", { status: 500, json: { ok: true } }, { status: 200, json: [1] });
  assert.deepEqual(await pair.get("/api/control"), { ok: false, app_version: "0.3.0" });
  assert.deepEqual(await pair.get("/api/control"), { ok: false, app_version: "0.3.0" });
  pair.cloud.script("GET /api/markets/control", { status: 200, json: { ok: false, force_signout_at: Date.now() + 60000 } });
  assert.deepEqual(await pair.get("/api/control"), { ok: true, signed_out: true, app_version: "0.3.0" });
  assert.equal((await pair.get("/api/auth")).signed_in, false);
  assert.ok(!existsSync(signinFile));
});

test("offline, each handler gives its offline answer", async () => {
  await signIn(pair);
  offline = await startPair({ gateway: `http://127.0.0.1:${await closedPort()}` });
  assert.equal((await offline.get("/api/auth")).signed_in, true);
  const unreachable = "Could not reach the Tovik gateway. Check your connection.";
  assert.deepEqual(await offline.get("/api/limits"), { ok: false, error: unreachable });
  const models = await offline.get("/api/models");
  assert.deepEqual([models.models, models.ai], [[], true]);
  assert.deepEqual(await offline.get("/api/model-rank"), { ok: false });
  assert.deepEqual(await offline.post("/api/model-stats", { batch: [] }), { ok: false, error: unreachable });
  assert.equal((await offline.post("/api/usage", {})).rejected, unreachable);
  assert.deepEqual(await offline.post("/api/feedback", { kind: "tovik-feedback" }), { ok: false, error: unreachable });
  assert.deepEqual(await offline.post("/api/gw", { what: "calendar" }), { ok: false, error: unreachable });
  assert.deepEqual(await offline.get("/api/control"), { ok: false, app_version: "0.3.0" });
  assert.deepEqual(await offline.post("/api/sync", { kind: "journal" }), { ok: false, offline: true, error: "Could not reach Tovik to sync." });
  assert.deepEqual(await offline.post("/api/crash", {}), { ok: false, error: unreachable });
  assert.deepEqual(await offline.post("/api/reviews", {}), { ok: false, error: unreachable });
  const ai = await offline.post("/api/ai", { task: "chat" });
  assert.deepEqual([ai.status, ai.error], [1, "Could not reach the Tovik Gateway. Check your internet connection and try again."]);

  // A gateway that takes the connection and closes it without an answer.
  for (const route of ["GET /v1/usage", "GET /api/markets/control", "GET /api/markets/sync/journal"]) {
    pair.cloud.script(route, gone, gone);
  }
  assert.deepEqual(await pair.get("/api/limits"), { ok: false, error: unreachable });
  assert.deepEqual(await pair.get("/api/control"), { ok: false, app_version: "0.3.0" });
  assert.deepEqual(await pair.post("/api/sync", { kind: "journal" }), { ok: false, offline: true, error: "Could not reach Tovik to sync." });
});
