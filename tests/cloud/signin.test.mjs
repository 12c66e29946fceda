// The browser sign-in end to end: the host under --serve, the fake cloud as the maker's site, the
// key in a private Secret Service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { startPair, browserGet, rawToListener, signIn, until, sleep } from "./pair.mjs";
import { startHost } from "../e2e/host.mjs";

const KEY = "tvk_live_fake_0123456789abcdef";
const MASKED = "tvk_\u2022\u2022\u2022\u2022cdef";

test("sign-in stores the key, survives a restart, and sign-out removes it and the sign-in time", async () => {
  const pair = await startPair();
  try {
    const events = pair.events();
    await events.ready;
    assert.equal((await pair.get("/api/auth")).signin, null);
    const start = await pair.post("/api/auth/start", null);
    const address = await until(() => pair.opened()[0]);
    // The page that started it gets the address it opened, to show as a link.
    assert.deepEqual(start, { ok: true, address });
    const m = /^(http:\/\/127\.0\.0\.1:\d+)\/api\/auth\/google\?dest=cli&port=(\d+)&cli_nonce=([A-Za-z0-9_-]{32})$/.exec(address);
    assert.ok(m, address);
    assert.equal(m[1], pair.cloud.url);
    assert.deepEqual((await pair.get("/api/auth")).signin, { pending: true });

    const redirect = await browserGet(address);
    assert.equal(redirect.status, 302);
    const page = await browserGet(redirect.headers.location);
    assert.equal(page.status, 200);
    assert.match(page.body, /<h1>You're signed in<\/h1>/);
    assert.equal(page.headers["cache-control"], "no-store");

    const result = await events.waitFor((e) => e.event === "auth:result");
    assert.deepEqual(result.data, { ok: true, error: null, masked_key: MASKED });
    const status = await pair.get("/api/auth");
    assert.deepEqual(status, { signed_in: true, masked: MASKED, from: "vault", signin: { ok: true, masked: MASKED }, vault: true });
    // The nonce never leaves in a reply or an event.
    assert.ok(!JSON.stringify(events.seen.map((e) => e.data)).includes(m[3]));
    assert.ok(!JSON.stringify(status).includes(m[3]));

    // The code exchange carries neither the key header nor the client header.
    const exchange = pair.cloud.log.find((r) => r.path === "/api/auth/exchange");
    assert.equal(exchange.headers.authorization, undefined);
    assert.equal(exchange.headers["tovik-client"], undefined);

    // The key is used as the bearer token, and the first control document records the sign-in.
    assert.equal((await pair.get("/api/limits")).ok, true);
    const usage = pair.cloud.log.find((r) => r.path === "/v1/usage");
    assert.equal(usage.headers.authorization, `Bearer ${KEY}`);
    assert.equal(usage.headers["tovik-client"], "tovik-markets/0.3.0");
    await pair.get("/api/control");
    const signinFile = path.join(pair.host.dataDir, "signin-time.json");
    assert.ok(existsSync(signinFile));

    // A new host reads the stored key.
    const again = await startHost({ env: { TOVIK_GATEWAY_URL: pair.cloud.url } });
    try {
      assert.equal(JSON.parse((await again.request("/api/auth")).body).masked, MASKED);
    } finally {
      await again.stop();
    }

    assert.deepEqual(await pair.post("/api/auth/signout"), { ok: true, signed_in: false });
    assert.deepEqual(await pair.get("/api/auth"), {
      signed_in: false, masked: null, from: "none", signin: { ok: true, masked: MASKED }, vault: true,
    });
    assert.ok(!existsSync(signinFile));
    assert.deepEqual(await pair.post("/api/auth/signout"), { ok: true, signed_in: false });
    const after = await startHost({ env: { TOVIK_GATEWAY_URL: pair.cloud.url } });
    try {
      assert.equal(JSON.parse((await after.request("/api/auth")).body).signed_in, false);
    } finally {
      await after.stop();
    }
  } finally {
    await pair.stop();
  }
});

test("the listener waits through stray requests, a wrong state and a request line sent in pieces", async () => {
  const pair = await startPair();
  try {
    await pair.post("/api/auth/start");
    const address = await until(() => pair.opened()[0]);
    const u = new URL(address);
    const port = Number(u.searchParams.get("port"));
    const nonce = u.searchParams.get("cli_nonce");

    const notFound = await rawToListener(port, ["GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"]);
    assert.match(notFound, /^HTTP\/1\.1 404 Not Found\r\n/);
    const wrong = await rawToListener(port, ["GET /cb?code=abc&st", "ate=not-the-nonce HTTP/1.1\r\n\r\n"]);
    assert.match(wrong, /^HTTP\/1\.1 400 Bad Request\r\n/);
    assert.match(wrong, /Stale sign-in link/);
    const noCode = await rawToListener(port, [`GET /cb?code=&state=${nonce} HTTP/1.1\r\n\r\n`]);
    assert.match(noCode, /^HTTP\/1\.1 400 /);
    assert.equal(pair.cloud.log.filter((r) => r.path === "/api/auth/exchange").length, 0);
    assert.deepEqual((await pair.get("/api/auth")).signin, { pending: true });

    // The real callback, its request line split across three writes and the hyphen escaped.
    const redirect = await browserGet(address);
    const target = new URL(redirect.headers.location);
    const code = target.searchParams.get("code");
    const escaped = nonce.replaceAll("-", "%2D");
    const ok = await rawToListener(port, [`GET /cb?co`, `de=${code}&state=${escaped}`, ` HTTP/1.1\r\n\r\n`]);
    assert.match(ok, /^HTTP\/1\.1 200 OK\r\n/);
    await until(async () => (await pair.get("/api/auth")).signed_in);
    // The listener is gone once the sign-in ended.
    await assert.rejects(rawToListener(port, ["GET / HTTP/1.1\r\n\r\n"]));
  } finally {
    await pair.stop();
  }
});

test("a newer sign-in cancels the older one, whose outcome never replaces the newer one", async () => {
  const pair = await startPair();
  try {
    const events = pair.events();
    await events.ready;
    await pair.post("/api/auth/start");
    const first = new URL(await until(() => pair.opened()[0]));
    await pair.post("/api/auth/start");
    const second = await until(() => pair.opened()[1]);
    const cancelled = await events.waitFor((e) => e.event === "auth:result");
    assert.deepEqual(cancelled.data, { ok: false, error: "cancelled", masked_key: null });
    assert.deepEqual((await pair.get("/api/auth")).signin, { pending: true });
    await until(async () => {
      try {
        await rawToListener(Number(first.searchParams.get("port")), ["GET / HTTP/1.1\r\n\r\n"]);
        return false;
      } catch {
        return true;
      }
    });
    const page = await browserGet((await browserGet(second)).headers.location);
    assert.equal(page.status, 200);
    await until(async () => (await pair.get("/api/auth")).signin?.ok === true);
  } finally {
    await pair.stop();
  }
});

test("exchange failures: a used code and an unreachable site end the sign-in with their sentences", async () => {
  const pair = await startPair();
  try {
    // A failed sign-in leaves the key as it was.
    const before = await pair.get("/api/auth");
    const cases = [
      { script: { status: 410, json: { error: "used" } }, page: 410, error: "The sign-in session expired \u2014 please try again." },
      { script: { status: 200, json: { key: "   " } }, page: 410, error: "The sign-in session expired \u2014 please try again." },
      { script: { status: 200, body: "not json" }, page: 410, error: "The sign-in session expired \u2014 please try again." },
      { script: { close: true }, page: 502, error: "Could not reach the Tovik gateway to finish sign-in." },
    ];
    for (const [i, c] of cases.entries()) {
      pair.cloud.reset();
      // A closed connection twice: the client tries once more on a fresh connection when a kept
      // one dies unanswered.
      pair.cloud.script("GET /api/auth/exchange", c.script, ...(c.script.close ? [c.script] : []));
      await pair.post("/api/auth/start");
      const address = await until(() => pair.opened()[i]);
      const page = await browserGet((await browserGet(address)).headers.location);
      assert.equal(page.status, c.page, JSON.stringify(c.script));
      const outcome = await until(async () => {
        const s = (await pair.get("/api/auth")).signin;
        return s && s.pending !== true && s;
      });
      assert.deepEqual(outcome, { ok: false, error: c.error });
      assert.equal((await pair.get("/api/auth")).masked, before.masked);
    }
  } finally {
    await pair.stop();
  }
});
