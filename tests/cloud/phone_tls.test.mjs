// The live link over TLS: a relay socket behind a TLS front with certificates the test makes and
// the host trusts through SSL_CERT_FILE. A certificate for another name gives no "up"; the right
// one does, with the host name sent as SNI.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import net from "node:net";
import tls from "node:tls";
import { tmpdir } from "node:os";
import path from "node:path";
import { startPair, signIn, sleep } from "./pair.mjs";

const dir = mkdtempSync(path.join(tmpdir(), "tovik-tls-"));
function cert(name) {
  const key = path.join(dir, name + ".key");
  const crt = path.join(dir, name + ".crt");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name], { stdio: "ignore" });
  return { key: readFileSync(key), cert: readFileSync(crt) };
}
const good = cert("localhost");
const other = cert("elsewhere.example");
const bundle = path.join(dir, "trusted.pem");
writeFileSync(bundle, Buffer.concat([good.cert, other.cert]));

let pair;
let front;
let events;
let serving = other;
const names = [];

before(async () => {
  // The TLS front forwards each connection to the fake cloud, whose relay checks the ticket.
  front = tls.createServer({ SNICallback: (name, cb) => (names.push(name), cb(null, tls.createSecureContext(serving))) }, (s) => {
    const to = net.connect(Number(new URL(pair.cloud.url).port), "127.0.0.1");
    s.pipe(to).pipe(s);
    s.on("error", () => to.destroy());
    to.on("error", () => s.destroy());
  });
  await new Promise((r) => front.listen(0, "127.0.0.1", r));
  pair = await startPair({ env: { TOVIK_TEST_LINK_WAITS: "20", TOVIK_RELAY_URL: `wss://localhost:${front.address().port}`, SSL_CERT_FILE: bundle } });
  await signIn(pair);
  events = pair.events();
  await events.ready;
});
after(async () => {
  events?.close();
  await pair?.stop();
  front?.close();
  rmSync(dir, { recursive: true, force: true });
});

test("the relay socket over TLS: the name is checked, then the link comes up", async () => {
  const room = randomBytes(16).toString("base64url");
  const ofRoom = () => events.of("markets:event").filter((e) => e.type === "pair" && e.data.room === room).map((e) => e.data.type);
  assert.deepEqual(await pair.post("/api/gw", { what: "pair_open", room }), { ok: true });
  assert.deepEqual(await pair.post("/api/gw", { what: "pair_link", room }), { ok: true });
  const end = Date.now() + 10000;
  while (names.length < 2 && Date.now() < end) await sleep(50); // two attempts with the wrong name
  assert.ok(names.length >= 2);
  assert.deepEqual(ofRoom(), []);
  assert.equal(names[0], "localhost");
  serving = good;
  await events.waitFor((e) => e.event === "markets:event" && e.data.type === "pair" && e.data.data.room === room && e.data.data.type === "up", 15000);
  assert.ok(pair.cloud.relay.connected(room) === 1);
  await pair.post("/api/gw", { what: "pair_unlink" });
});
