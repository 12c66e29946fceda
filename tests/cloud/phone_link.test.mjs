// The host's live link to the phone relay through `--serve` against the fake cloud, its waits
// divided by 20: the ticket and the socket, "up", passthrough, pings, the size limits, closes and
// reconnects, queued texts after a wait, replaced links, stalled and silent relays, signing out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import jsQR from "jsqr";
import { startPair, signIn, until } from "./pair.mjs";

let pair;
let events;
const room = () => randomBytes(16).toString("base64url");
const gw = (what, body = {}) => pair.post("/api/gw", { what, ...body });
const fake = (path, body = {}) => fetch(pair.cloud.url + path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
const pairEvents = (r) => events.of("markets:event").filter((e) => e.type === "pair" && e.data.room === r).map((e) => e.data);
const seen = (r, pred, ms = 15000) => events.waitFor((e) => e.event === "markets:event" && e.data.type === "pair" && e.data.data.room === r && pred(e.data.data), ms);
const framesOf = (r) => pair.cloud.relay.frames.filter((f) => f.room === r).map((f) => f.text);
const objectOf = (bytes) => {
  const base = JSON.stringify({ type: "big", p: "" });
  return JSON.stringify({ type: "big", p: "x".repeat(bytes - base.length) });
};

before(async () => {
  pair = await startPair({ env: { TOVIK_TEST_LINK_WAITS: "20" } });
  await signIn(pair);
  events = pair.events();
  await events.ready;
});
after(async () => {
  if (pair && pair.host.process.exitCode !== null) console.log(pair.host.stderr());
  events?.close();
  await pair?.stop();
});

// Paints the document's squares into pixels as a canvas would and reads the code back.
function decodeSvg(svg) {
  const side = Number(/width="(\d+)"/.exec(svg)[1]);
  const px = new Uint8ClampedArray(side * side * 4).fill(255);
  for (const [, x, y, m] of svg.matchAll(/M(\d+) (\d+)h(\d+)/g)) {
    for (let j = Number(y); j < Number(y) + Number(m); j++) {
      for (let i = Number(x); i < Number(x) + Number(m); i++) px.fill(0, (j * side + i) * 4, (j * side + i) * 4 + 3);
    }
  }
  return jsQR(px, side, side)?.data ?? null;
}

async function linkUp(r) {
  assert.deepEqual(await gw("pair_open", { room: r }), { ok: true });
  assert.deepEqual(await gw("pair_link", { room: r }), { ok: true });
  await seen(r, (d) => d.type === "up");
}

test("up, passthrough, the size limits, pings, a close and a reconnect, texts queued in a wait", async () => {
  const r = room();
  await linkUp(r);
  assert.deepEqual(await gw("pair_link", { room: r }), { ok: true, already: true });
  await seen(r, (d) => d.type === "hello" && d.phones === 0 && Array.isArray(d.cmds));

  const out = JSON.stringify({ type: "out", iv: "i", c: "" });
  const exact = { type: "out", iv: "i", c: "c".repeat(140000 - out.length) };
  assert.deepEqual(await gw("pair_send", { room: r, msg: exact }), { ok: true });
  assert.deepEqual(await gw("pair_send", { room: r, msg: { ...exact, c: exact.c + "c" } }), { ok: false, error: "too large" });
  assert.deepEqual(await gw("pair_send", { room: room(), msg: { type: "beat" } }), { ok: false, error: "no live link" });
  await until(() => framesOf(r).some((t) => t.length === 140000));

  await fake("/__fake/relay/frames", { texts: ["pong", '{"type":"pong"}', objectOf(200001), "[1]", "not json", objectOf(200000), '{"type":"marker"}'] });
  await seen(r, (d) => d.type === "marker");
  const bigs = pairEvents(r).filter((d) => d.type === "big");
  assert.deepEqual(bigs.map((d) => d.p.length), [200000 - JSON.stringify({ type: "big", p: "" }).length]);
  assert.equal(pairEvents(r).some((d) => d.type === "pong"), false);
  await until(() => framesOf(r).includes("ping"), 10000);

  // Close 1000: "down", then the back-off; the tickets refused meanwhile keep the link waiting.
  await fake("/__fake/relay/mode", { refuse: 4 });
  await fake("/__fake/relay/close", { code: 1000 });
  await seen(r, (d) => d.type === "down" && !d.why);
  for (const n of [1, 2, 3]) assert.deepEqual(await gw("pair_send", { room: r, msg: { type: "done", after: n } }), { ok: true });
  const ups = pairEvents(r).filter((d) => d.type === "up").length;
  await until(() => pairEvents(r).filter((d) => d.type === "up").length > ups, 15000);
  await until(() => framesOf(r).filter((t) => t.includes('"done"')).length === 3);
  assert.deepEqual(framesOf(r).filter((t) => t.includes('"done"')), [1, 2, 3].map((n) => JSON.stringify({ after: n, type: "done" })));

  // 4404 ends the link with "unpaired".
  await fake("/__fake/relay/close", { code: 4404 });
  await seen(r, (d) => d.type === "unpaired");
  await until(async () => (await gw("pair_send", { room: r, msg: { type: "beat" } })).error === "no live link");
});

test("a ticket refusal with \"not paired\" inside a sentence ends the link as unpaired", async () => {
  const r = room();
  pair.cloud.script(`POST /api/markets/pair/${r}/ticket`, { status: 404, json: { error: "This room is not paired with any phone." } });
  assert.deepEqual(await gw("pair_link", { room: r }), { ok: true });
  await seen(r, (d) => d.type === "unpaired");
  assert.deepEqual(await gw("pair_link", { room: "short" }), { ok: false, error: "unknown pairing" });
});

test("a replaced link closes its socket and says nothing more", async () => {
  const a = room();
  const b = room();
  await linkUp(a);
  await seen(a, (d) => d.type === "hello");
  assert.deepEqual(await gw("pair_open", { room: b }), { ok: true });
  const before = pairEvents(a).length;
  assert.deepEqual(await gw("pair_link", { room: b }), { ok: true });
  await seen(b, (d) => d.type === "up");
  await until(() => pair.cloud.relay.connected(a) === 0);
  await gw("pair_close", { room: a });
  await gw("pair_unlink");
  await until(() => pair.cloud.relay.connected(b) === 0);
  assert.equal(pairEvents(a).length, before);
  assert.equal(pairEvents(b).some((d) => d.type === "down" || d.type === "unpaired"), false);
});

test("a handshake that never answers times out and retries; a silent relay counts as down", async () => {
  const r = room();
  assert.deepEqual(await gw("pair_open", { room: r }), { ok: true });
  await fake("/__fake/relay/mode", { hang: true });
  assert.deepEqual(await gw("pair_link", { room: r }), { ok: true });
  await new Promise((ok) => setTimeout(ok, 1500)); // past one connect wait
  assert.equal(pairEvents(r).length, 0);
  await fake("/__fake/relay/mode", {});
  await seen(r, (d) => d.type === "up");
  await fake("/__fake/relay/silent");
  await seen(r, (d) => d.type === "down", 15000);
  await until(() => pairEvents(r).filter((d) => d.type === "up").length === 2, 15000);
  await gw("pair_unlink");
});

test("signed out while connected: the next cycle says so and ends", async () => {
  const r = room();
  await linkUp(r);
  assert.equal((await pair.post("/api/auth/signout", {})).ok, true);
  await fake("/__fake/relay/close", { code: 1000 });
  await seen(r, (d) => d.type === "down" && d.why === "signed out");
  await until(async () => (await gw("pair_send", { room: r, msg: { type: "beat" } })).error === "no live link");
});

test("the pairing key lives in the keyring only, and the code draws only companion links", async () => {
  const r = room();
  const key = randomBytes(32).toString("base64url");
  const about = await pair.get("/api/about");
  assert.equal(about.companion, "https://mobile.tovik.app/m");
  assert.deepEqual(await pair.post("/api/pair/key", { room: r, key }), { ok: true });
  assert.deepEqual(await pair.get(`/api/pair/key?room=${r}`), { ok: true, key });
  assert.deepEqual(await pair.post("/api/pair/key", { room: "x", key }), { ok: false, error: "unknown pairing" });
  assert.deepEqual(await pair.get("/api/pair/key?room=x"), { ok: false, error: "unknown pairing" });
  const qr = await pair.post("/api/qr", { text: `${about.companion}#r=${r}&k=${key}` });
  assert.equal(qr.ok, true);
  assert.match(qr.svg, /^<\?xml version="1.0" standalone="yes"\?><svg /);
  assert.equal(decodeSvg(qr.svg), `${about.companion}#r=${r}&k=${key}`);
  assert.deepEqual(await pair.post("/api/qr", { text: `https://example.com/m#r=${r}&k=${key}` }), { ok: false, error: "not a pairing link" });
  assert.deepEqual(await pair.post("/api/pair/key", { room: r, key: null }), { ok: true });
  assert.deepEqual(await pair.get(`/api/pair/key?room=${r}`), { ok: false, key: null });
  const { readdirSync, readFileSync, statSync } = await import("node:fs");
  const walk = (d) => readdirSync(d).flatMap((n) => (statSync(`${d}/${n}`).isDirectory() ? walk(`${d}/${n}`) : [`${d}/${n}`]));
  for (const f of walk(pair.host.dataDir)) assert.equal(readFileSync(f, "latin1").includes(key), false, f);
  assert.equal(pair.host.stderr().includes(key), false);
  assert.equal(pair.cloud.log.some((l) => l.text.includes(key)), false);
});
