// PhoneLink against a fake gateway, a fake keyring and a fake clock: pairing, the queue, polling,
// the live link's state machine and its events, and the commands it runs from them.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";
import * as phone from "../../../tools/fake-phone/phone.mjs";

globalThis.localStorage = new MemoryStorage();
const { makePhoneLink, LINK } = await import("../../../ui/markets/src/phone/link.js");
const { unb64url } = await import("../../../ui/markets/src/phone/envelope.js");

let clock;
let calls;
let replies;
let keyring;
let P;
let ran;

function hooks(extra = {}) {
  return {
    noTimer: true,
    companion: "https://mobile.tovik.app/m",
    now: () => clock,
    gw: async (what, body) => {
      calls.push([what, body]);
      const r = replies[what];
      return typeof r === "function" ? r(body) : (r ?? { ok: true });
    },
    keys: {
      save: async (room, key) => {
        if (keyring === null) return { ok: false, error: "Pairing a phone needs the desktop's keyring (the Secret Service) to keep its key." };
        if (key === null) keyring.delete(room);
        else keyring.set(room, key);
        return { ok: true };
      },
      read: async (room) => (keyring?.has(room) ? { ok: true, key: keyring.get(room) } : { ok: false, key: null }),
    },
    snapshot: () => ({ v: 2, equity: 1000 }),
    run: async (op, args) => {
      ran.push([op, args]);
      return { ok: true, msg: "Closed." };
    },
    ...extra,
  };
}
const sent = (what) => calls.filter((c) => c[0] === what).map((c) => c[1]);

beforeEach(() => {
  globalThis.localStorage = new MemoryStorage();
  clock = 1_800_000_000_000;
  calls = [];
  replies = { pair_sync: { ok: true, phones: 0 } };
  keyring = new Map();
  ran = [];
  P = makePhoneLink();
  P.init(hooks());
});

test("pairing: the link, a record without the key, the first state, and failures that store nothing", async () => {
  replies.pair_open = { ok: false };
  assert.deepEqual(await P.pair(), { ok: false, error: "Could not reach the Tovik gateway." });
  keyring = null;
  replies.pair_open = { ok: true };
  assert.deepEqual(await P.pair(), { ok: false, error: "Pairing a phone needs the desktop's keyring (the Secret Service) to keep its key." });
  assert.equal(P.pairing, null);
  keyring = new Map();
  const r = await P.pair();
  assert.equal(r.ok, true);
  const { room, key } = phone.parseLink(r.link);
  assert.ok(r.link.startsWith("https://mobile.tovik.app/m#r="));
  assert.equal(unb64url(room).length, 16);
  assert.equal(unb64url(key).length, 32);
  assert.equal(JSON.stringify(localStorage.map).includes(key), false);
  assert.equal([...localStorage.map.values()].some((v) => v.includes(key)), false);
  assert.equal(P.pairing.room, room);
  const first = sent("pair_sync").at(-1);
  assert.deepEqual(phone.open(key, first.state), { v: 2, equity: 1000 });

  // Pairing again closes the old room and forgets its key.
  calls = [];
  const again = await P.pair();
  assert.deepEqual(sent("pair_close"), [{ room }]);
  assert.equal(keyring.has(room), false);
  assert.notEqual(phone.parseLink(again.link).room, room);
});

test("the queue keeps 60, a key replaces its older copy, and a failed exchange puts entries back", async () => {
  await P.pair();
  for (let i = 0; i < 61; i++) P.send({ k: "n", i });
  P.send({ k: "bars", v: 1 }, "chart");
  P.send({ k: "bars", v: 2 }, "chart");
  assert.equal(P.queue.length, 60);
  assert.equal(P.queue[0].msg.i, 2);
  assert.deepEqual(P.queue.filter((e) => e.key === "chart").map((e) => e.msg.v), [2]);
  replies.pair_sync = { ok: false, error: "timeout" };
  await P.sync(true);
  assert.equal(sent("pair_sync").at(-1).out.length, LINK.perExchange);
  assert.equal(P.queue.length, 60);
  replies.pair_sync = { ok: true, phones: 1 };
  await P.sync(true);
  assert.equal(P.queue.length, 40);
  assert.equal(P.phones, 1);
});

test("polling and the live link: retries, the link's events, room filtering and unpairing", async () => {
  replies.pair_link = { ok: false, error: "unknown gateway request" };
  const { link } = await P.pair();
  const { room, key } = phone.parseLink(link);
  await new Promise((r) => setImmediate(r));
  clock += LINK.linkRetry;
  await P.sync(true);
  assert.equal(sent("pair_link").length, 1, "a host without the link is not asked again");

  const Q = makePhoneLink();
  replies.pair_link = { ok: true };
  Q.init(hooks());
  calls = [];
  await Q.pair();
  const r2 = Q.pairing.room;
  const k2 = keyring.get(r2);
  await new Promise((r) => setImmediate(r));
  await Q.sync(false); // within 4 s and no phone: nothing goes
  assert.equal(sent("pair_sync").length, 1);
  clock += 1000;
  await Q.sync(false);
  assert.equal(sent("pair_link").length, 1, "the link is retried only every 30 s");

  await Q.onLink({ type: "up", room: "x".repeat(22) });
  assert.equal(Q.linkState.up, false, "another room's events are ignored");
  await Q.onLink({ type: "up", room: r2 });
  calls = [];
  await Q.onLink({ type: "phones", poll: true, room: r2 });
  assert.equal(Q.phones, 1);
  // The tick a rising count starts: awaited by its state going out, not by a sleep.
  for (const end = Date.now() + 5000; Date.now() < end && !sent("pair_send").some((b) => b.msg.type === "state"); ) await new Promise((r) => setTimeout(r, 2));
  await new Promise((r) => setImmediate(r));
  Q.send({ k: "news" });
  await Q.sync(false);
  const out = sent("pair_send");
  assert.deepEqual(out.map((b) => b.msg.type), ["state", "out"]);
  assert.deepEqual(phone.open(k2, out[1].msg).k, "news");
  assert.equal(sent("pair_sync").length, 0);

  // A failed send in live mode drops back to polling with the entry kept.
  replies.pair_send = (b) => (b.msg.type === "out" ? { ok: false, error: "no live link" } : { ok: true });
  Q.send({ k: "again" });
  await Q.sync(true);
  assert.equal(Q.linkState.up, false);
  assert.equal(Q.queue.length, 1);

  // Commands of a "cmds" event run, then "done" carries the new `after`.
  replies.pair_send = { ok: true };
  calls = [];
  const c = phone.seal(k2, { op: "close", args: { ticket: 9 }, t: clock, n: "nonce-xyz1", rid: "q1" });
  await Q.onLink({ type: "cmds", room: r2, cmds: [{ seq: 3, ...c }] });
  assert.deepEqual(ran, [["close", { ticket: 9 }]]);
  assert.deepEqual(sent("pair_send").find((b) => b.msg.type === "done").msg, { type: "done", after: 3 });
  await Q.onLink({ type: "cmds", room: r2, cmds: [{ seq: 3, ...c }] });
  assert.equal(ran.length, 1, "an old seq is not run again");

  await Q.onLink({ type: "unpaired", room: r2 });
  assert.equal(Q.pairing.error, "not paired: pair again from Settings > Phone");
  calls = [];
  await Q.sync(true);
  assert.deepEqual(calls, []);
  void room;
  void key;
});

test("a record whose key is gone from the keyring says so and sends nothing", async () => {
  await P.pair();
  const Q = makePhoneLink();
  Q.init(hooks());
  keyring.clear();
  calls = [];
  await Q.sync(true);
  assert.equal(Q.pairing.error, "not paired: the pairing key is missing from this PC; pair again from Settings > Phone");
  assert.deepEqual(sent("pair_sync"), []);
});

test("pairing again while the old room's socket closes: the old room's 4404 leaves the new record alone", async () => {
  await P.pair();
  const old = P.pairing.room;
  await P.onLink({ type: "up", room: old });
  await P.pair();
  assert.notEqual(P.pairing.room, old);
  await P.onLink({ type: "unpaired", room: old });
  await P.onLink({ type: "down", room: old });
  assert.equal(P.pairing.error, null);
  assert.equal(sent("pair_unlink").length, 1);
});
