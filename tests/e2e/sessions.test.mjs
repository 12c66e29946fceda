// Two hosts in one browser: each keeps its own session and trades; the token leaves the address
// after the first visit; and a call the door refuses is told as a refusal, never as unknown, in
// the plain browser and through the page shell alike.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, startHost } from "./harness.mjs";
import { buyByKeys, positions, ready, toastSeen, untilPositions } from "./trading_kit.mjs";

const REFUSED = "The request was refused before it reached the desk: nothing was sent.";

let browser;
let context;
const apps = [];
before(async () => {
  const [plain, shell, b] = await Promise.all([startHost(), startHost({ shell: true }), launchBrowser()]);
  browser = b;
  context = await browser.newContext();
  // One after the other, as a user opens them: the second visit must not end the first session.
  for (const [host, mode] of [[plain, "plain"], [shell, "shell"]]) {
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    apps.push({ host, mode, page });
    await page.goto(host.url, { timeout: 30000 });
    await ready(page);
  }
});
after(async () => {
  if (browser) await browser.close().catch(() => {});
  await Promise.all(apps.map((a) => a.host.stop()));
});

// The desk's positions as the host holds them, asked outside the browser.
const hostPositions = async (host) => JSON.parse((await host.request("/api/account")).body).positions.length;

test("two hosts in one browser both trade, and neither address keeps its token", async () => {
  for (const { host, mode, page } of apps) {
    assert.equal(new URL(page.url()).search, "", mode);
    assert.equal(page.url(), `${host.origin}/`, mode);
  }
  const cookies = await context.cookies();
  assert.deepEqual(cookies.map((c) => c.name).sort(), apps.map((a) => `tovik_token_${a.host.port}`).sort());
  for (const { host, mode, page } of apps) {
    await buyByKeys(page);
    await toastSeen(page, "Bought 0.10 EURUSD");
    await untilPositions(page, 1);
    assert.equal(await hostPositions(host), 1, mode);
  }
  // A reload of the token-less address is let in by the cookie.
  await apps[0].page.reload();
  await ready(apps[0].page);
  assert.equal((await positions(apps[0].page)).length, 1);
});

test("a call the door refuses is told as a refusal and nothing reaches the desk", async () => {
  await context.clearCookies();
  for (const { host, mode, page } of apps) {
    const before = await hostPositions(host);
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    await buyByKeys(page);
    await toastSeen(page, REFUSED);
    const told = await page.locator(".toast", { hasText: REFUSED }).first().textContent();
    assert.equal(told, `${REFUSED}forbidden`, mode);
    assert.equal(await page.locator(".toast", { hasText: "No answer from the desk" }).count(), 0, `${mode}: not unknown`);
    assert.equal(await page.locator(".toast.ok").count(), 0, `${mode}: nor done`);
    assert.equal(await hostPositions(host), before, mode);
  }
});
