// The phone paired from the page in Chromium, on a host wired to the fake cloud: Settings > Phone
// pairs, the dialog's code painted into a canvas reads back as the link, and the fake phone opens
// the state and trades on the paper account through the page's own PhoneLink.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import jsQR from "jsqr";
import { booted, launchBrowser } from "../e2e/harness.mjs";
import { startPair, signIn } from "./pair.mjs";
import { FakePhone } from "../../tools/fake-phone/phone.mjs";

let pair;
let browser;
let page;
const problems = [];

before(async () => {
  [pair, browser] = await Promise.all([startPair(), launchBrowser()]);
  await signIn(pair);
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(pair.host.url);
  await booted(page);
});
after(async () => {
  await browser?.close().catch(() => {});
  await pair?.stop();
});

test("pair from Settings > Phone, scan the code, and trade from the phone", async () => {
  await page.locator("#status").click();
  await page.keyboard.press("Control+,");
  await page.locator(".st-sec", { hasText: "Phone" }).click();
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

  const phone = new FakePhone(pair.cloud.url, link);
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
