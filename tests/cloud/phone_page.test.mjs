// The phone paired from the page in Chromium, on a host wired to the fake cloud: Settings > Phone
// pairs, the dialog's code painted into a canvas reads back as the link, and the fake phone opens
// the state and trades on the paper account through the page's own PhoneLink.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import jsQR from "jsqr";
import { launchBrowser } from "../e2e/harness.mjs";
import { signedInPage, startPair } from "./pair.mjs";
import { FakePhone, open, seal } from "../../tools/fake-phone/phone.mjs";

let pair;
let browser;
let page;
let phone;
const problems = [];
const fake = (path, body = {}) => fetch(pair.cloud.url + path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
async function until(pred, timeout = 20000) {
  const end = Date.now() + timeout;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

before(async () => {
  // The link's waits divided by 10, so a dropped socket comes back within the test's time.
  [pair, browser] = await Promise.all([startPair({ env: { TOVIK_TEST_LINK_WAITS: "10" } }), launchBrowser()]);
  ({ page } = await signedInPage(pair, browser, problems));
});
after(async () => {
  await browser?.close().catch(() => {});
  await pair?.stop();
});

// Pairs from the open Phone section and reads the dialog's code back as the link.
async function pairAndScan() {
  await page.locator('button[data-act="pair"]').click();
  await page.locator(".pair-code svg").waitFor();
  // The code as the dialog shows it, painted into a canvas.
  const { w, data } = await page.evaluate(async () => {
    const svg = document.querySelector(".pair-code svg");
    const w = Number(svg.getAttribute("width"));
    const img = new Image();
    img.src = "data:image/svg+xml;base64," + btoa(new XMLSerializer().serializeToString(svg));
    await img.decode();
    const c = document.createElement("canvas");
    c.width = c.height = w;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    return { w, data: Array.from(g.getImageData(0, 0, w, w).data) };
  });
  const link = jsQR(Uint8ClampedArray.from(data), w, w)?.data;
  assert.match(link, /^https:\/\/mobile\.tovik\.app\/m#r=[A-Za-z0-9_-]{22}&k=[A-Za-z0-9_-]{43}$/);
  assert.equal(await page.locator(".pair-link").inputValue(), link);
  await page.locator(".dlg button", { hasText: "Done" }).click();
  return link;
}

test("pair from Settings > Phone, scan the code, and trade from the phone", async () => {
  await page.locator("#status").click();
  await page.keyboard.press("Control+,");
  await page.locator(".st-sec", { hasText: "Phone" }).click();
  const link = await pairAndScan();

  phone = new FakePhone(pair.cloud.url, link);
  await phone.join();
  const first = await phone.until((r) => r.state && r.state.v === 2, { timeout: 30000 });
  assert.equal(first.state.acct.label, "Tovik Demo");
  const { rid } = await phone.send("order", { sym: "EURUSD", side: "buy", volume: 0.1, sl: 1.0, tp: 2.0 });
  const res = await phone.result(rid, { timeout: 30000 });
  assert.deepEqual([res.ok, res.msg], [true, "Bought 0.1 EURUSD."]);
  const account = await pair.get("/api/account");
  assert.equal(account.positions.filter((p) => p.comment === "phone").length, 1);

  // The key is in no file of the data folder, nothing sent to the cloud, and neither output.
  const key = phone.key;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 1500))); // the store's mirror
  const walk = (d) => readdirSync(d).flatMap((n) => (statSync(`${d}/${n}`).isDirectory() ? walk(`${d}/${n}`) : [`${d}/${n}`]));
  for (const f of walk(pair.host.dataDir)) assert.equal(readFileSync(f, "latin1").includes(key), false, f);
  assert.equal(pair.cloud.log.some((l) => l.text.includes(key)), false);
  assert.equal(pair.host.stderr().includes(key), false);
  assert.deepEqual(problems, []);
});

test("the phone asks the trade manager for a plan, runs it on the desk and reads its history back", async () => {
  const [p] = (await pair.get("/api/account")).positions.filter((x) => x.comment === "phone");
  const ask = (text) => phone.send("plan_ask", { ticket: p.ticket, msgs: [{ role: "user", content: text }] }).then((r) => phone.result(r.rid, { timeout: 30000 }));
  // Running before any plan was asked is refused.
  const early = await phone.result((await phone.send("plan_run", { ticket: p.ticket })).rid, { timeout: 30000 });
  assert.deepEqual([early.ok, early.error], [false, "Tell Tovik the plan first."]);

  const level = Number((p.entry + 0.004).toFixed(5));
  const answer = JSON.stringify({ summary: "half off higher up", scale: [{ price: level, fraction: 0.5 }] });
  const said = (text) => ({ task: "tradeplan", status: 200, done: true, events: [{ json: { choices: [{ index: 0, delta: { role: "assistant", content: text } }] } }, { json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } }] });
  pair.cloud.script("POST /v1/markets/task", said("```json\n" + answer + "\n```"));
  const asked = await ask("Take half off 40 pips up.");
  assert.equal(asked.ok, true, JSON.stringify(asked));
  assert.deepEqual(asked.data, { text: null, question: null, error: null, lines: [`At ${level.toFixed(5)}: take 50% off`], summary: "half off higher up" });
  const sent = pair.cloud.log.filter((l) => l.path === "/v1/markets/task").at(-1).body;
  assert.equal(sent.task, "tradeplan");
  assert.match(sent.vars.trade, new RegExp(`^buy 0\\.10 EURUSD, entry ${p.entry.toFixed(5).replace(".", "\\.")}`));

  const ran = await phone.result((await phone.send("plan_run", { ticket: p.ticket })).rid, { timeout: 30000 });
  assert.deepEqual([ran.ok, ran.msg], [true, `#${p.ticket}: the desk runs your plan now.`]);
  const managed = (await pair.get("/api/account")).positions.find((x) => x.ticket === p.ticket).manage;
  assert.deepEqual(managed.scale.map((x) => [x.price, x.fraction]), [[level, 0.5]]);
  // Run once: the kept plan is gone.
  const again = await phone.result((await phone.send("plan_run", { ticket: p.ticket })).rid, { timeout: 30000 });
  assert.equal(again.error, "Tell Tovik the plan first.");

  const hist = await phone.result((await phone.send("plan_hist", { ticket: p.ticket })).rid, { timeout: 30000 });
  assert.equal(hist.ok, true);
  assert.deepEqual(hist.data.log.map((l) => [l.who, l.text]), [["me", "Take half off 40 pips up."], ["a", "half off higher up"], ["a", "Running it on the desk now."]]);
  assert.deepEqual(hist.data.lines, [`At ${level.toFixed(5)}: take 50% off`]);
  assert.equal(typeof hist.data.ran, "number");
  assert.equal(hist.data.msgs.length, 2);
  const none = await phone.result((await phone.send("plan_hist", { ticket: 999999 })).rid, { timeout: 30000 });
  assert.deepEqual([none.ok, none.data ?? null], [true, null]);
  const closed = await phone.result((await phone.send("plan_ask", { ticket: 999999, msgs: [{ role: "user", content: "Trail it." }] })).rid, { timeout: 30000 });
  assert.deepEqual([closed.ok, closed.error], [false, "That position is closed."]);
});

test("the phone's views: custom indicators among the studies, and a rig's page with its figures", async () => {
  const id = await page.evaluate(async () => {
    const { store } = await import("/src/store.js");
    store.set("customInds", [{ id: "press1", name: "Pressure", code: "return { plots: [{ name: 'p', values: bars.close.map((c) => c * 2) }] };", overlay: false, params: {}, plots: [{ name: "p", color: "#ff0000" }], desc: "Made by Tovik for you" }]);
    const { agents } = await import("/src/agents/boot.js");
    const a = agents.create({ name: "Euro rig", goal: "Trade EURUSD breakouts.", symbols: "EURUSD" }).agent;
    const day = new Date().toISOString().slice(0, 10);
    store.set("agentBots", store.get("agentBots").map((x) => (x.id === a.id ? { ...x, spend: { [day]: { calls: 3, input: 12000, output: 900, cached: 0, runs: 2 } }, chat: [...x.chat, { at: Date.now(), who: "wake", md: "Bought.", orders: ["buy EURUSD: sent"], fills: [{ at: Date.now(), ms: 420, ticket: 1 }] }] } : x)));
    return a.id;
  });
  const snap = await phone.until((r) => r.state && (r.state.studies || []).some((x) => x.id === "u_press1"), { timeout: 30000 });
  const mine = snap.state.studies.find((x) => x.id === "u_press1");
  assert.deepEqual([mine.name, mine.kind, mine.by], ["Pressure", "pane", "you"]);
  const own = snap.state.studies.findIndex((x) => x.by === "tovik");
  assert.ok(own >= 0 && own < snap.state.studies.indexOf(mine), "the program's own studies come first");

  await phone.send("view", { tab: "rig", rig: id });
  const got = await phone.until((r) => r.messages.some((m) => m && m.k === "rig" && m.id === id), { timeout: 30000 });
  const rig = got.messages.filter((m) => m && m.k === "rig" && m.id === id).at(-1);
  assert.equal(rig.fill_ms, 420);
  assert.equal(typeof rig.spend, "number");
  assert.ok(rig.spend > 0, JSON.stringify(rig));
  assert.deepEqual([rig.closed, rig.won, rig.trades, rig.waiting], [0, 0, [], []]);
  assert.equal(rig.today, 0);
});

test("an order the gate refuses brings the gate's reasons to the phone", async () => {
  assert.equal((await phone.result((await phone.send("stop_all", {})).rid, { timeout: 30000 })).ok, true);
  const res = await phone.result((await phone.send("order", { sym: "EURUSD", side: "buy", volume: 0.1 })).rid, { timeout: 30000 });
  assert.equal(res.ok, false);
  assert.match(res.error, /Stop all is on: resume first/);
  assert.equal((await phone.result((await phone.send("resume", {})).rid, { timeout: 30000 })).msg, "Trading resumed.");
});

test("a relay that drops the socket keeps the phone served by polling until the link is back", async () => {
  await until(() => pair.cloud.relay.connected(phone.room) > 0);
  // Every new socket hangs, so the link stays down while the phone is served.
  await fake("/__fake/relay/mode", { hang: true });
  await fake("/__fake/relay/drop");
  await until(() => pair.cloud.relay.connected(phone.room) === 0);
  const off = await phone.result((await phone.send("trader_on", { on: false })).rid, { timeout: 30000 });
  assert.deepEqual([off.ok, off.msg], [true, "Trader is off."]);
  assert.equal(pair.cloud.relay.connected(phone.room), 0, "served while the socket was down");
  await fake("/__fake/relay/mode", {});
  await until(() => pair.cloud.relay.connected(phone.room) > 0, 25000);
  const on = await phone.result((await phone.send("trader_on", { on: true })).rid, { timeout: 30000 });
  assert.equal(on.msg, "Trader is on.");
});

test("after unpairing and pairing again the old phone's commands reach no room and its key opens nothing new", async () => {
  const old = phone;
  const before = (await pair.get("/api/account")).positions.length;
  await page.locator('button[data-act="unpair"]').click();
  await page.locator(".dlg button", { hasText: "Unpair" }).click();
  await page.locator('button[data-act="pair"]').waitFor();
  const link = await pairAndScan();
  const fresh = new FakePhone(pair.cloud.url, link);
  assert.notEqual(fresh.room, old.room);
  assert.notEqual(fresh.key, old.key);
  await fresh.join();
  const seen = await fresh.until((r) => r.state && r.state.v === 2, { timeout: 30000 });
  assert.equal(seen.state.acct.label, "Tovik Demo");

  const sent = await old.send("order", { sym: "EURUSD", side: "buy", volume: 0.1 });
  assert.equal(sent.error, "not paired");
  // Sealed with the old key into the new room: nothing runs, nothing answers.
  const stray = await old.post(seal(old.key, old.command("order", { sym: "EURUSD", side: "buy", volume: 0.1 })));
  assert.equal(stray.error, "not paired");
  const forged = await fresh.post(seal(old.key, fresh.command("order", { sym: "EURUSD", side: "buy", volume: 0.1 })));
  assert.equal(forged.ok, true);
  const probe = await fresh.result((await fresh.send("trader_on", { on: true })).rid, { timeout: 30000 });
  assert.equal(probe.ok, true);
  const box = await fresh.read();
  assert.equal(box.messages.filter((m) => m && m.k === "res").length, 1, "only the new phone's command answered");
  assert.equal(open(old.key, box.sealed.state), null);
  assert.equal((await pair.get("/api/account")).positions.length, before);
  assert.deepEqual(problems, []);
});
