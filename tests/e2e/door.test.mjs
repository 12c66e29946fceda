// The loopback transport's locks, seen from outside any browser: what it refuses, what it lets
// in, how a rejected call answers, and that SIGTERM and SIGINT quit cleanly.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { startHost } from "./host.mjs";

let host;
before(async () => {
  host = await startHost();
});
after(async () => {
  if (host) await host.stop();
});

test("refusals are 403 and change nothing", async () => {
  const quit = (headers, body = "{}") => ({ method: "POST", headers, body });
  const cases = [
    ["no token", "/api/about", { headers: { authorization: null } }],
    ["no token for a page", "/", { headers: { authorization: null } }],
    ["wrong bearer token", "/api/about", { headers: { authorization: "Bearer 0123" } }],
    ["wrong token in the query", "/?token=0123", { headers: { authorization: null } }],
    ["foreign host name", "/api/about", { headers: { host: `evil.example:${host.port}` } }],
    ["another port", "/api/about", { headers: { host: `127.0.0.1:${host.port + 1}` } }],
    ["no host header", "/api/about", { headers: { host: null } }],
    ["foreign origin", "/api/about", { headers: { origin: `http://127.0.0.1:${host.port + 1}` } }],
    ["opaque origin", "/api/about", { headers: { origin: "null" } }],
    ["quit as plain text", "/api/quit", quit({ "content-type": "text/plain" })],
    ["quit as a form", "/api/quit", quit({ "content-type": "application/x-www-form-urlencoded" })],
    ["quit without a content type", "/api/quit", quit({ "content-type": null })],
    ["quit without the token", "/api/quit", quit({ authorization: null, "content-type": "application/json" })],
    ["quit from a foreign origin", "/api/quit", quit({ "content-type": "application/json", origin: "http://localhost:1" })],
  ];
  for (const [name, target, options] of cases) {
    const res = await host.request(target, options);
    assert.equal(res.status, 403, name);
    assert.equal(res.headers["set-cookie"], undefined, `${name}: no session cookie`);
  }
  const about = await host.request("/api/about");
  assert.equal(about.status, 200, "the host still answers");
  assert.equal(host.process.exitCode, null, "and did not quit");
});

test("the token, the right host names and the own origin get in", async () => {
  for (const headers of [
    {},
    { host: `localhost:${host.port}` },
    { origin: host.origin },
    { origin: `http://localhost:${host.port}`, host: `localhost:${host.port}` },
  ]) {
    const res = await host.request("/api/about", { headers });
    assert.equal(res.status, 200, JSON.stringify(headers));
    assert.match(res.headers["content-type"], /^application\/json/);
    const about = JSON.parse(res.body);
    assert.equal(about.version, "0.3.0");
    assert.equal(about.arch, "x86_64");
    assert.equal(typeof about.os, "string");
  }

  const visit = await host.request(`/?token=${host.token}`, { headers: { authorization: null } });
  assert.equal(visit.status, 200);
  assert.match(visit.headers["content-type"], /^text\/html/);
  assert.match(visit.headers["content-security-policy"], /script-src 'self'/);
  const [cookie] = visit.headers["set-cookie"];
  assert.match(cookie, new RegExp(`^tovik_token_${host.port}=${host.token};`));
  assert.match(cookie, /;\s*HttpOnly/i);
  assert.match(cookie, /;\s*SameSite=Strict/i);
  const withCookie = await host.request("/api/about", {
    headers: { authorization: null, cookie: cookie.split(";")[0] },
  });
  assert.equal(withCookie.status, 200);

  assert.equal((await host.request("/no-such-page.html")).status, 404);
});

test("scripts are revalidated by their hash, the page never kept, and it preloads its module graph", async () => {
  const first = await host.request("/src/api.js");
  assert.equal(first.status, 200);
  assert.equal(first.headers["cache-control"], "no-cache");
  const etag = first.headers.etag;
  assert.match(etag, /^"[0-9a-f]{16}"$/);
  const again = await host.request("/src/api.js", { headers: { "if-none-match": etag } });
  assert.equal(again.status, 304);
  assert.equal(again.body, "");
  assert.equal(again.headers.etag, etag);
  assert.equal((await host.request("/src/api.js", { headers: { "if-none-match": '"0000000000000000"' } })).status, 200, "another copy gets the bytes");
  assert.notEqual((await host.request("/src/store.js")).headers.etag, etag);

  const page = await host.request("/", { headers: { "if-none-match": etag } });
  assert.equal(page.status, 200);
  assert.equal(page.headers["cache-control"], "no-store");
  assert.equal(page.headers.etag, undefined);
  // Every static import of the boot is announced, and each announced module is carried.
  const preloads = [...page.body.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  for (const want of ["src/api.js", "src/charts/grid/state.js", "src/chart/chart.js", "src/assistant/chat/log.js"]) assert.ok(preloads.includes(want), want);
  for (const href of preloads.slice(0, 40)) assert.equal((await host.request(`/${href}`)).status, 200, href);
});

test("a rejected call answers a failure status with the error text as its body", async () => {
  for (const [method, body] of [["GET", undefined], ["POST", {}]]) {
    const res = await host.request("/api/nothing", { method, body });
    assert.equal(res.status, 500, method);
    assert.match(res.headers["content-type"], /^text\/plain/);
    assert.equal(res.body, `unknown call ${method} /api/nothing`);
  }
});

test("/api/stream is an event stream", async () => {
  const res = await new Promise((resolve, reject) => {
    const req = http.get(
      { host: "127.0.0.1", port: host.port, path: "/api/stream", headers: { authorization: `Bearer ${host.token}` } },
      resolve,
    );
    req.on("error", reject);
  });
  assert.equal(res.statusCode, 200);
  assert.match(res.headers["content-type"], /^text\/event-stream/);
  res.destroy();
});

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test("--port picks the port; SIGINT and SIGTERM quit with exit code 0", async () => {
  const port = await freePort();
  const second = await startHost({ args: ["--port", String(port)] });
  assert.equal(second.port, port);
  assert.equal((await second.request("/api/about")).status, 200);
  assert.deepEqual(await second.stop("SIGINT"), { code: 0, signal: null });
  assert.deepEqual(await host.stop("SIGTERM"), { code: 0, signal: null });
});
