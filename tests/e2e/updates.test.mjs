// Update notices in the window's interface: the "updated to" toast, the check 20 s after start
// with its banner, the required-update cover, the Updates row and What's new. The host's update
// paths are answered in the browser; the host's side has its own suite.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, fakeHostCall, openApp } from "./harness.mjs";

describe("update notices inside the program", () => {
  let app;
  const calls = [];
  let installReply = { ok: false, error: "The update package has no tovik-markets." };
  let checkReply = { ok: true, current: "0.3.0", available: true, version: "0.4.0", notes: "Faster charts. The journal opens quicker.", date: "2026-12-01 9:30:00.0 +00:00:00" };
  before(async () => {
    app = await openApp({ shell: true });
  });
  after(() => app && app.close());

  async function open({ clock = false } = {}) {
    calls.length = 0;
    const page = await app.newPage("/", {
      prepare: async (p) => {
        if (clock) await p.clock.install();
        const answer = (path, f) => fakeHostCall(app, p, path.split(" ")[0], path.split(" ")[1], async (body) => {
          calls.push(path);
          return { value: f(body) };
        });
        await answer("GET /api/update", () => checkReply);
        await answer("POST /api/update/download", () => ({ ok: true, ready: true, version: checkReply.version }));
        await answer("POST /api/update/install", () => installReply);
        await answer("POST /api/gw", (body) => (body && body.what === "changelog" ? { releases: [{ version: "0.3.0", date: "2026-11-25", notes: "From the changelog." }] } : { ok: false }));
      },
    });
    await booted(page);
    return page;
  }
  const setStore = (page, values) => page.evaluate((v) => import("/src/store.js").then(({ store }) => Object.entries(v).forEach(([k, x]) => store.set(k, x))), values);
  const toasts = (page) => page.$$eval("#toasts .toast", (ts) => ts.map((t) => t.textContent));

  test("the updated-to toast shows once after a newer start", async () => {
    let page = await open();
    await setStore(page, { lastVersion: "0.2.3", lastNotes: "Notes of 0.3.0." });
    await page.close();
    page = await open();
    await page.locator("#toasts .toast", { hasText: "Tovik Markets updated to 0.3.0. Notes of 0.3.0." }).waitFor();
    await page.close();
    page = await open();
    await page.locator("#newsChip").waitFor();
    assert.ok(!(await toasts(page)).some((t) => t.includes("updated to")));
    await page.close();
  });

  test("20 s after start the release downloads once and the banner offers restart or quit", async () => {
    const page = await open({ clock: true });
    assert.equal(await page.locator("#updBanner").count(), 0);
    await page.clock.fastForward(20500);
    await page.locator("#updBanner").waitFor();
    assert.equal(await page.textContent("#updBanner strong"), "Tovik Markets 0.4.0 is ready");
    assert.equal(await page.getAttribute("#updBanner", "role"), "status");
    // A script's click does not count.
    await page.evaluate(() => document.getElementById("updRestart").click());
    assert.ok(!calls.includes("POST /api/update/install"));
    await page.click("#updRestart");
    await page.locator("#updRestart", { hasText: "Try again" }).waitFor();
    await page.locator("#toasts .toast", { hasText: "The update package has no tovik-markets." }).waitFor();
    await page.click("#updLater");
    assert.equal(await page.locator("#updBanner").count(), 0);
    await page.locator("#toasts .toast", { hasText: "It installs when you quit Tovik Markets." }).waitFor();
    // The same release named again starts no second download and no banner.
    await page.evaluate(() => document.dispatchEvent(new CustomEvent("tovik:latest", { detail: { version: "0.4.0", notes: "Again.", current: "0.3.0" } })));
    await page.waitForTimeout(200);
    assert.equal(calls.filter((c) => c === "POST /api/update/download").length, 1);
    assert.equal(await page.locator("#updBanner").count(), 0);
    await page.close();
  });

  test("a critical release covers the window with its update button", async () => {
    const page = await open();
    await page.evaluate(() => document.dispatchEvent(new CustomEvent("tovik:latest", { detail: { version: "0.5.0", critical: true, current: "0.3.0" } })));
    await page.locator("#updCover").waitFor();
    assert.equal(await page.getAttribute("#updCover", "role"), "alertdialog");
    assert.equal(await page.textContent("#updCover h2"), "Update required: Tovik Markets 0.5.0");
    assert.match(await page.textContent("#updCover"), /This update fixes something that cannot wait\./);
    await page.click("#updNow");
    await page.locator("#updNow", { hasText: "Try again" }).waitFor();
    assert.ok(!calls.includes("POST /api/update/download"));
    await page.close();
  });

  test("the Updates row checks and offers the install; What's new lists, tags and hides", async () => {
    const page = await open();
    await page.evaluate(() => import("/src/store.js").then(({ emit }) => emit("settings:open", "app")));
    const row = page.locator(".set-row, .st-row", { hasText: "Updates" }).first();
    await row.locator("text=Tovik Markets checks tovik.app for a newer version.").waitFor();
    await row.locator("button", { hasText: "Check for updates" }).click();
    await row.locator("text=Version 0.4.0 is ready (you have 0.3.0). Faster charts.").waitFor();
    await row.locator("button", { hasText: "Install and restart" }).waitFor();
    await page.keyboard.press("Escape");

    await setStore(page, { whatsNewSeen: "0.2.2" });
    await page.reload();
    await booted(page);
    const order = await page.evaluate(() => [...document.getElementById("signChip").parentNode.children].map((c) => c.id));
    assert.equal(order[order.indexOf("signChip") - 1], "newsChip");
    assert.equal(await page.locator("#newsChip .dot").count(), 1);
    await page.click("#newsChip");
    await page.locator("#newsPop").waitFor();
    assert.equal(await page.getAttribute("#newsPop", "aria-label"), "What’s new");
    const item = (v) => page.locator(`#newsPop .news-item[data-version="${v}"]`);
    assert.equal(await item("0.3.0").locator(".news-tag").textContent(), "Installed");
    assert.equal(await item("0.2.3").locator(".news-tag").textContent(), "New");
    assert.equal(await item("0.2.2").locator(".news-tag").count(), 0);
    assert.equal(await item("0.3.0").locator("p").textContent(), "From the changelog.");
    assert.ok((await item("0.2.3").locator("li").count()) === 2);
    assert.equal(await page.locator("#newsPop .news-item").count(), 34);
    assert.equal(await page.locator("#newsChip .dot").count(), 0);
    await page.click("#newsPop button:has-text('Hide this button')");
    assert.equal(await page.locator("#newsChip").count(), 0);
    assert.equal(await page.locator("#newsPop").count(), 0);
    await page.evaluate(() => import("/src/store.js").then(({ emit }) => emit("settings:open", "app")));
    await page.locator("button", { hasText: "Show the button" }).click();
    await page.locator("#newsChip").waitFor();
    await page.close();
  });
});
