// A command from the fake phone to its result opened on the phone, through the real host under
// --serve and the fake cloud, with PhoneLink running in this process as the page would: over the
// live link and over polling, next to the fake relay's own HTTP round trip in the same run.
// Prints p50 and p99 in milliseconds. Run under a Secret Service (tests/cpp/platform/with_keyring.sh).
import { MemoryStorage } from "../../tests/ui/memory_storage.mjs";
import { startPair, signIn } from "../../tests/cloud/pair.mjs";
import { FakePhone } from "../fake-phone/phone.mjs";

globalThis.localStorage = new MemoryStorage();
const { makePhoneLink } = await import("../../ui/markets/src/phone/link.js");

const N = Number(process.env.BENCH_N || 40);
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
const fmt = (xs) => `p50 ${pct(xs, 50).toFixed(1)} ms, p99 ${pct(xs, 99).toFixed(1)} ms`;

const pair = await startPair({});
await signIn(pair);
const events = pair.events();
await events.ready;

async function measure(live) {
  localStorage.map.clear();
  const P = makePhoneLink();
  P.init({
    companion: "https://mobile.tovik.app/m",
    noTimer: true,
    noLink: !live,
    gw: (what, body) => pair.post("/api/gw", { what, ...body }),
    keys: { save: (room, key) => pair.post("/api/pair/key", { room, key }), read: (room) => pair.get(`/api/pair/key?room=${room}`) },
    snapshot: () => ({ v: 2 }),
    run: async () => ({ ok: true, msg: "Done." }),
  });
  const seen = events.seen.length;
  let at = seen;
  const { link } = await P.pair();
  const phone = new FakePhone(pair.cloud.url, link);
  await phone.join();
  let on = true;
  const loop = (async () => {
    while (on) {
      for (; at < events.seen.length; at++) if (events.seen[at].data?.type === "pair") await P.onLink(events.seen[at].data.data);
      await P.tick();
      await new Promise((r) => setTimeout(r, 10));
    }
  })();
  if (live) await phone.until(() => P.linkState.up, { timeout: 20000 });
  const times = [];
  for (let i = 0; i < N; i++) {
    const t0 = performance.now();
    const { rid } = await phone.send("stop_all", {});
    await phone.result(rid, { every: 2 });
    times.push(performance.now() - t0);
  }
  on = false;
  await loop;
  await P.unpair();
  return times;
}

const live = await measure(true);
const polled = await measure(false);
const http = [];
const probe = new FakePhone(pair.cloud.url, "x#r=" + "a".repeat(22));
await pair.cloud.relay.http("POST", `/api/markets/pair/${"a".repeat(22)}/open`, {});
for (let i = 0; i < N; i++) {
  const t0 = performance.now();
  await probe.call("GET");
  http.push(performance.now() - t0);
}
console.log(`phone command to result, live link: ${fmt(live)}`);
console.log(`phone command to result, polling:   ${fmt(polled)}`);
console.log(`fake relay HTTP round trip:          ${fmt(http)}`);
console.log(`ratio live/relay p50: ${(pct(live, 50) / pct(http, 50)).toFixed(1)}, polling/relay p50: ${(pct(polled, 50) / pct(http, 50)).toFixed(1)}`);
events.close();
await pair.stop();
