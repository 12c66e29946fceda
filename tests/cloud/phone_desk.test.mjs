// The phone against the real host, engine and paper desk: PhoneLink runs here as the page runs
// it, fed by the host's events, and the fake phone talks to it through the fake relay. Orders go
// to the desk as the trader's with the comment "phone"; a replay, a foreign key or a changed byte
// runs nothing; trading off refuses orders while closes still run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { MemoryStorage } from "../ui/memory_storage.mjs";
import { startPair, signIn, until, sleep } from "./pair.mjs";
import { FakePhone, seal } from "../../tools/fake-phone/phone.mjs";

globalThis.localStorage = new MemoryStorage();
const { makePhoneLink } = await import("../../ui/markets/src/phone/link.js");
const { makePhoneOps } = await import("../../ui/markets/src/phone/ops.js");
const { buildSnapshot } = await import("../../ui/markets/src/phone/snapshot.js");

let pair;
let events;
let P;
let phone;
let account = null;
const quotes = new Map();
const toasts = [];
let running = true;
let loop;

before(async () => {
  pair = await startPair({});
  await signIn(pair);
  events = pair.events();
  await events.ready;
  P = makePhoneLink();
  P.init({
    companion: "https://mobile.tovik.app/m",
    noTimer: true,
    gw: (what, body) => pair.post("/api/gw", { what, ...body }),
    keys: { save: (room, key) => pair.post("/api/pair/key", { room, key }), read: (room) => pair.get(`/api/pair/key?room=${room}`) },
    snapshot: () => buildSnapshot({ account, quotes, trade: P.canTrade }),
    run: makePhoneOps({
      desk: (cmd) => pair.post("/api/desk", cmd),
      account: () => account,
      quote: (s) => quotes.get(s) || null,
      spec: () => ({ step: 0.01, vpu: 100000 }),
      resolve: (s) => (s.toUpperCase() === "EURUSD" ? "EURUSD" : null),
      active: () => null,
      realOk: () => false,
      emit: () => {},
    }),
    toast: (text) => toasts.push(text),
  });
  let at = 0;
  loop = (async () => {
    while (running) {
      for (; at < events.seen.length; at++) {
        const e = events.seen[at];
        if (e.event !== "markets:event") continue;
        if (e.data.type === "tick") quotes.set(e.data.data.symbol, e.data.data);
        if (e.data.type === "pair") await P.onLink(e.data.data);
      }
      account = await pair.get("/api/account").catch(() => account);
      await P.tick();
      await sleep(20);
    }
  })();
  const { link } = await P.pair();
  phone = new FakePhone(pair.cloud.url, link);
  await phone.join();
  await until(() => quotes.has("EURUSD"), 20000);
});
after(async () => {
  running = false;
  await loop;
  events?.close();
  await pair?.stop();
});

const positions = async () => (await pair.get("/api/account")).positions.filter((p) => p.comment === "phone");

test("the phone reads the paper account and its order opens a position marked \"phone\"", async () => {
  const first = await phone.until((r) => r.state && r.state.v === 2, { timeout: 20000 });
  assert.equal(first.state.acct.label, "Tovik Demo");
  const res = await phone.result((await phone.send("order", { sym: "eurusd", side: "buy", volume: 0.1, sl: 1.0, tp: 2.0 })).rid, { timeout: 20000 });
  assert.deepEqual([res.ok, res.msg], [true, "Bought 0.1 EURUSD."]);
  const mine = await positions();
  assert.equal(mine.length, 1);
  assert.equal(mine[0].requester ?? "human", "human");
});

test("a replay, a foreign key and a changed byte run nothing and answer nothing", async () => {
  const before = (await positions()).length;
  const cmd = phone.command("order", { sym: "EURUSD", side: "buy", volume: 0.1, sl: 1.0 });
  const env = seal(phone.key, cmd);
  await phone.post(env);
  await phone.result(cmd.rid, { timeout: 20000 });
  await phone.post(env);
  const foreign = phone.command("order", { sym: "EURUSD", side: "buy", volume: 0.1, sl: 1.0 });
  await phone.post(seal(randomBytes(32).toString("base64url"), foreign));
  const flipped = phone.command("stop_all", {});
  const f = seal(phone.key, flipped);
  const bytes = f.c.split("");
  bytes[5] = bytes[5] === "A" ? "B" : "A";
  await phone.post({ iv: f.iv, c: bytes.join("") });
  const marker = await phone.send("close", { ticket: 999999 });
  await phone.result(marker.rid, { timeout: 20000 });
  const read = await phone.read();
  assert.equal(read.messages.filter((m) => m?.rid === cmd.rid).length, 1);
  assert.equal(read.messages.some((m) => m?.rid === foreign.rid || m?.rid === flipped.rid), false);
  assert.equal((await positions()).length, before + 1);
  assert.equal(toasts.some((t) => t.includes("Stop all")), false);
});

test("with trading off, an order is refused with its sentence while close still runs", async () => {
  P.setTrade(false);
  const refused = await phone.result((await phone.send("order", { sym: "EURUSD", side: "buy", volume: 0.1, sl: 1.0 })).rid, { timeout: 20000 });
  assert.deepEqual([refused.ok, refused.error], [false, "Trading from the phone is off on your PC (Settings > Phone)."]);
  const [p] = await positions();
  const closed = await phone.result((await phone.send("close", { ticket: p.ticket })).rid, { timeout: 20000 });
  assert.deepEqual([closed.ok, closed.msg], [true, "Closed."]);
  const state = await phone.until((r) => r.state && r.state.trade === false, { timeout: 20000 });
  assert.equal(state.state.trade, false);
  P.setTrade(true);
});
