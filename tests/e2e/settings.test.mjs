// The settings window in a plain browser through the real host on the sample market: opening and
// closing, the search, rows writing their store keys, and Escape leaving the focus mode alone.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp } from "./harness.mjs";

const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(`tovik.markets.${k}`)), key);
const shown = (page) => page.$$eval("#stBody h4, #stBody .st-row-title, #stBody .st-none", (els) => els.map((e) => e.textContent));

describe("settings", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp();
    page = app.page;
    await booted(page);
  });
  after(async () => {
    if (app) await app.close();
    assert.deepEqual(app ? app.problems : [], []);
  });

  test("Ctrl+, and the top bar's button open it; the sections in order; Escape and the backdrop close it", async () => {
    await page.locator("#status").click();
    await page.keyboard.press("Control+,");
    await page.locator(".st-veil").waitFor();
    const sections = await page.$$eval(".st-sec", (els) => els.map((e) => e.textContent));
    assert.deepEqual(sections, ["General", "Appearance", "Tovik", "Workspace", "Trading", "Accounts", "Tovik Editor", "Phone", "Privacy", "App and data"]);
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "stSearch");
    await page.keyboard.press("Escape");
    await page.locator(".st-veil").waitFor({ state: "detached" });
    await page.click("#settingsBtn");
    await page.mouse.click(5, 5);
    await page.locator(".st-veil").waitFor({ state: "detached" });
    await page.evaluate(() => import("/src/store.js").then(({ emit }) => emit("settings:open", "privacy")));
    assert.deepEqual((await shown(page))[0], "Privacy");
    await page.click(".st-close");
    await page.locator(".st-veil").waitFor({ state: "detached" });
  });

  test("the search: sound finds one row under General; no match gives the sentence", async () => {
    await page.click("#settingsBtn");
    await page.fill("#stSearch", "sound");
    assert.deepEqual(await shown(page), ["General", "Sound on alerts and fills"]);
    await page.fill("#stSearch", "Zebra stripes");
    assert.deepEqual(await shown(page), ["Nothing matches \u201czebra stripes\u201d."]);
    await page.click(".st-sec >> text=Tovik Editor");
    assert.equal(await page.inputValue("#stSearch"), "");
    assert.deepEqual((await shown(page))[0], "Tovik Editor");
    await page.keyboard.press("Escape");
  });

  test("rows write their keys: a toggle, a choice, the worker limits, a theme, the trade box", async () => {
    await page.click("#settingsBtn");
    await page.click(".st-sec >> text=General");
    await page.check("[data-key='motion']");
    assert.equal(await stored(page, "motion"), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains("reduce-motion")), true);
    await page.uncheck("[data-key='motion']");
    await page.click(".st-sec >> text=Tovik");
    await page.fill("[data-key='swarmBudget.workers']", "0");
    await page.press("[data-key='swarmBudget.workers']", "Tab");
    await page.fill("[data-key='swarmBudget.calls']", "500");
    await page.press("[data-key='swarmBudget.calls']", "Tab");
    assert.deepEqual(await stored(page, "swarmBudget"), { workers: 1, calls: 200 });
    assert.equal(await page.inputValue("[data-key='swarmBudget.calls']"), "200");
    await page.selectOption("[data-key='tovikAutonomy']", "confirm");
    assert.equal(await stored(page, "tovikAutonomy"), "confirm");
    await page.click(".st-sec >> text=Appearance");
    await page.click(".st-swatch[data-pick='light']");
    assert.equal(await stored(page, "theme"), "light");
    assert.equal(await page.getAttribute("html", "data-theme"), "light");
    await page.click(".st-swatch[data-pick='black']");
    await page.click(".st-sec >> text=Trading");
    const before = (await stored(page, "trade")) || {};
    await page.click("[data-key='trade.oneClick']");
    assert.equal((await stored(page, "trade")).oneClick, !before.oneClick);
    await page.click("[data-key='trade.oneClick']");
    await page.click("button:has-text('Show')");
    await page.locator(".dlg-title >> text=Keyboard shortcuts").waitFor();
    await page.locator(".st-veil").waitFor({ state: "detached" });
    await page.click(".dlg button:has-text('Close')");
  });

  test("the parts' rows: workspace, this PC before the app actions, an account with its dot", async () => {
    // An opening asks for this PC's check only while none was read.
    await page.evaluate(() => import("/src/workspace/settings.js").then(({ renderThisPc }) => (renderThisPc.last = null)));
    const system = page.waitForRequest((r) => r.url().endsWith("/api/system"));
    await page.click("#settingsBtn");
    await system;
    await page.click(".st-sec >> text=Workspace");
    await page.locator("#stBody .set-title >> text=Folders Tovik can work in").waitFor();
    await page.click(".st-sec >> text=Trading");
    assert.deepEqual((await shown(page)).slice(1), ["One-click trading", "Trade box on the chart", "Trading hotkeys", "Keyboard shortcuts"]);
    await page.click(".st-sec >> text=App and data");
    await page.locator("#stBody .pc-buttons").waitFor();
    const order = await page.$$eval("#stBody .set-title, #stBody .st-row-title", (els) => els.map((e) => e.textContent));
    assert.deepEqual(order, ["This PC", "Start fresh"]);
    await page.fill("#stSearch", "folders");
    assert.deepEqual(await shown(page), ["Workspace"]);
    await page.keyboard.press("Escape");
    await page.locator(".st-veil").waitFor({ state: "detached" });

    await page.evaluate(() =>
      import("/src/trading/accounts.js").then(({ accountList }) =>
        accountList.set({ active: "demo", accounts: [{ id: "mt5-1", label: "Main", broker: "Acme", login: 41, demo: true, status: "starting" }] }),
      ),
    );
    await page.evaluate(() => import("/src/store.js").then(({ emit }) => emit("settings:open", "accounts")));
    assert.deepEqual(await shown(page), ["Accounts", "Main", "Add an MT5 account"]);
    assert.equal(await page.textContent("#stBody .st-row-expl"), "Acme · #41 · demo · starting");
    assert.equal(await page.getAttribute("#stBody [data-account='mt5-1']", "class"), "dot warn");
    await page.keyboard.press("Escape");
    await page.evaluate(() => import("/src/trading/accounts.js").then(({ accountList }) => accountList.set({ active: "demo", accounts: [] })));
  });

  test("Escape closes the settings without leaving the focus mode", async () => {
    await page.evaluate(() => import("/src/app/layout.js").then(({ chat }) => Object.assign(chat, { open: true, place: "focus" })));
    await page.click("#settingsBtn");
    await page.keyboard.press("Escape");
    await page.locator(".st-veil").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => import("/src/app/layout.js").then(({ chat }) => chat.place)), "focus");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => import("/src/app/layout.js").then(({ chat }) => chat.place)), "dock");
  });
});
