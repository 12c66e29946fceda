// The fake cloud's relay as the PC and the fake phone see it: rooms, single-use tickets checked
// at the upgrade, "hello", "phones", numbered "cmds", "done" and `after`, "pong", and a closed
// room's "not paired" and 4404.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import WebSocket from "ws";
import { startFakeCloud } from "../../tools/fake-cloud/server.mjs";
import { FakePhone, open, seal } from "../../tools/fake-phone/phone.mjs";

let cloud;
before(async () => (cloud = await startFakeCloud()));
after(() => cloud.close());

const post = (p, body = {}) => fetch(cloud.url + p, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) }).then(async (r) => ({ status: r.status, json: await r.json() }));

function socket(room, ticket) {
  const ws = new WebSocket(`${cloud.url.replace("http", "ws")}/api/markets/pair/${room}/pcws${ticket === undefined ? "" : "?t=" + ticket}`);
  const got = [];
  const waiters = [];
  ws.on("message", (d) => {
    got.push(JSON.parse(d.toString()));
    waiters.splice(0).forEach((w) => w());
  });
  const next = (type) =>
    new Promise((ok) => {
      const look = () => {
        const i = got.findIndex((m) => m.type === type);
        if (i >= 0) ok(got.splice(i, 1)[0]);
        else waiters.push(look);
      };
      look();
    });
  const status = new Promise((ok) => {
    ws.on("unexpected-response", (_, res) => ok(res.statusCode));
    ws.on("open", () => ok(101));
  });
  const closed = new Promise((ok) => ws.on("close", (code) => ok(code)));
  return { ws, next, status, closed };
}

test("a room from open to close, as the PC and the phone see it", async () => {
  const room = randomBytes(16).toString("base64url");
  const key = randomBytes(32).toString("base64url");
  const base = `/api/markets/pair/${room}`;
  assert.equal((await post(base + "/ticket")).json.error.includes("not paired"), true);
  assert.deepEqual((await post(base + "/open")).json, { ok: true });
  const ticket = (await post(base + "/ticket")).json.ticket;
  assert.equal(await socket(room).status, 401);
  const pc = socket(room, ticket);
  assert.equal(await pc.status, 101);
  assert.equal(await socket(room, ticket).status, 401, "a ticket is good once");
  assert.deepEqual(await pc.next("hello"), { type: "hello", phones: 0, poll: false, cmds: [] });

  const phone = new FakePhone(cloud.url, `https://mobile.tovik.app/m#r=${room}&k=${key}`);
  await phone.join();
  assert.deepEqual(await pc.next("phones"), { type: "phones", phones: 1, poll: false });
  const a = await phone.send("close", { ticket: 1 });
  const b = await phone.send("stop_all", {});
  assert.deepEqual([a.seq, b.seq], [1, 2]);
  const cmds = (await pc.next("cmds")).cmds;
  assert.equal(open(key, cmds[0]).op, "close");
  pc.ws.send("ping");
  assert.deepEqual(await pc.next("pong"), { type: "pong" });

  // "done" drops what the PC took; the state and messages reach the phone.
  pc.ws.send(JSON.stringify({ type: "done", after: 1 }));
  pc.ws.send(JSON.stringify({ type: "state", ...seal(key, { v: 2 }) }));
  pc.ws.send(JSON.stringify({ type: "out", ...seal(key, { k: "res", rid: "r1" }) }));
  const seen = await phone.until((r) => r.messages.length === 1 && r.state);
  assert.deepEqual(seen.state, { v: 2 });
  assert.deepEqual(seen.sealed.cmds.map((c) => c.seq), [2]);
  assert.deepEqual((await post(base + "/sync", { after: 2 })).json, { ok: true, phones: 1, poll: false, cmds: [] });

  assert.deepEqual((await post(base + "/close")).json, { ok: true });
  assert.equal(await pc.closed, 4404);
  assert.equal((await post(base + "/sync", {})).json.error.includes("not paired"), true);
});
