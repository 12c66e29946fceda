// "Start fresh" with the window's interface (the UI state mirror runs): the desk is reset, the
// host's copy and the page's storage are emptied, and a host that keeps its copy wipes nothing.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, fakeHostCall, openApp } from "./harness.mjs";
import { buyByKeys, ready, toastSeen, untilPositions } from "./trading_kit.mjs";

async function confirmFresh(page) {
  await page.click("#settingsBtn");
  await page.click(".st-sec >> text=App and data");
  await page.click("button:has-text('Start fresh…')");
  await page.locator(".dlg-title >> text=Start fresh?").waitFor();
  await page.click(".dlg button.danger");
}

const deskAccount = (app) =>
  fetch(`${app.host.origin}/api/account`, { headers: { authorization: `Bearer ${app.host.token}` } }).then((r) => r.json());

describe("start fresh", () => {
  let app;
  before(async () => {
    app = await openApp({ shell: true });
  });
  after(async () => {
    if (app) await app.close();
  });

  test("a host that keeps its copy: nothing is wiped and the mirror's sentence shows", async () => {
    const page = await app.newPage("/", { prepare: (p) => fakeHostCall(app, p, "POST", "/api/ui-state", async () => ({ error: "disk full" })) });
    await booted(page);
    await page.evaluate(() => localStorage.setItem("tovik.markets.motion", "true"));
    await confirmFresh(page);
    await toastSeen(page, "could not be cleared");
    assert.equal(await page.evaluate(() => localStorage.getItem("tovik.markets.motion")), "true");
    await page.close();
  });

  test("the desk goes back to 10000 with no position, and nothing comes back after the reload", async () => {
    const page = app.page;
    await ready(page);
    await buyByKeys(page);
    await untilPositions(page, 1);
    await page.evaluate(() => localStorage.setItem("tovik.markets.motion", "true"));
    await page.waitForTimeout(1500);
    const loaded = page.waitForEvent("load");
    await confirmFresh(page);
    await loaded;
    // A new user again: the terms, then the first-run setup.
    await page.locator("#termsAccept").click();
    await page.locator("#setup .ob-steps li.on", { hasText: "How you trade" }).waitFor({ timeout: 30000 });
    await booted(page);
    assert.equal(await page.evaluate(() => localStorage.getItem("tovik.markets.motion")), null);
    const account = await deskAccount(app);
    assert.equal(account.balance, 10000);
    assert.deepEqual(account.positions, []);
  });
});
