// How some pages lay out at the tests' size in a plain browser: Market Watch with a long name and a
// large price, the account strip beside the docked chat, the start-rig dialog's fields, the
// calendar's form, the shortcuts dialog's line, and the side windows' buttons from another page.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp, waitUntil } from "./harness.mjs";

const VIEW = { viewport: { width: 1280, height: 800 } };
const go = (page, name) => page.evaluate(async (n) => (await import("/src/app/nav.js")).go(n), name);

// Elements among `selector` whose text does not fit their box.
const clipped = (page, selector) =>
  page.$$eval(selector, (els) => els.filter((e) => e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(e).lineHeight || "16")).map((e) => e.textContent.trim()));

describe("page layouts", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ contextOptions: VIEW });
    page = app.page;
    await booted(page);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("Market Watch shows a long market name and a large price and change whole", async () => {
    await page.evaluate(async () => {
      const { S } = await import("/src/store.js");
      S.info.symbols.push({ name: "US30.cash", digits: 2, pip: 1, description: "Wall Street 30" });
      S.quotes.set("US30.cash", { symbol: "US30.cash", bid: 44123.5, ask: 44125.7, time_msc: Date.now() });
      S.dayOpen.set("US30.cash", 44755);
      (await import("/src/charts/watch.js")).renderWatch();
    });
    const row = page.locator("#watchlist .mw-row[data-sym='US30.cash']");
    assert.deepEqual(await row.locator("span").allTextContents(), ["US30.cash", "44123.50", "44125.70", "2.2", "−1.41%"]);
    // The regime tags may end in an ellipsis; the names and figures may not.
    assert.deepEqual(await clipped(page, "#watchlist .mw-row span:not(.mw-tag)"), []);
    // Nor is any cut off by the list's edge.
    const edge = await page.evaluate(() => {
      const list = document.getElementById("watchlist").getBoundingClientRect();
      return [...document.querySelectorAll("#watchlist .mw-row span")].filter((e) => e.getBoundingClientRect().right > list.right + 0.5).map((e) => e.textContent);
    });
    assert.deepEqual(edge, []);
  });

  test("beside the docked chat the account strip keeps every tab on one line and every figure whole", async () => {
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
    await waitUntil(page, () => getComputedStyle(document.getElementById("dock")).display !== "none");
    assert.deepEqual(await clipped(page, "#apTabs .ap-tab"), []);
    const cut = await page.evaluate(() => {
      const strip = document.querySelector(".ap-head").getBoundingClientRect();
      return [...document.querySelectorAll("#apSum > *")].filter((e) => e.getBoundingClientRect().right > strip.right + 0.5 || e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent);
    });
    assert.deepEqual(cut, []);
    assert.ok(await page.locator("#apSum").getByText("Today").isVisible());
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).close());
  });

  test("the start-rig dialog puts each field's name beside its control, one field a line", async () => {
    await page.evaluate(async () => {
      const { S, store, emit } = await import("/src/store.js");
      const list = [{ id: "rg1", name: "Cross", source: "export const meta = { name: \"Cross\", inputs: { fast: 10, slow: 30 } };\nexport function onBar() {}\n", updated: 1 }];
      S.strategies = list;
      store.set("strategies", list);
      emit("bots:launch", { strategy: "rg1", symbol: "EURUSD", tf: "H1" });
    });
    await page.locator(".dlg .rg-start").waitFor();
    const rows = await page.$$eval(".dlg .form-rows > label:not(.check)", (labels) =>
      labels.filter((l) => l.getClientRects().length).map((l) => {
        const box = l.getBoundingClientRect();
        const control = [...l.children].find((c) => c.matches("input, .sel-btn") && c.getClientRects().length);
        const c = control.getBoundingClientRect();
        return { name: l.firstChild.textContent.trim(), oneLine: box.height < 44, beside: c.left > box.left + 60 && Math.abs(c.top + c.height / 2 - (box.top + box.height / 2)) < 4 };
      }),
    );
    assert.ok(rows.length >= 6, JSON.stringify(rows));
    for (const r of rows) assert.deepEqual(r, { name: r.name, oneLine: true, beside: true });
    await page.locator(".dlg").getByRole("button", { name: "Cancel" }).click();
  });

  test("the calendar's form: a labelled event field whose hint is no value, the date and time in the program's forms", async () => {
    await go(page, "calendar");
    const form = page.locator(".cal-form");
    await form.waitFor();
    const name = form.getByLabel("Event");
    assert.equal(await name.inputValue(), "");
    assert.equal(await name.getAttribute("placeholder"), "US Non-Farm Payrolls");
    const look = await name.evaluate((e) => [getComputedStyle(e, "::placeholder").fontStyle, getComputedStyle(e, "::placeholder").color !== getComputedStyle(e).color]);
    assert.deepEqual(look, ["italic", true]);
    const date = form.getByLabel("Date (UTC)");
    const time = form.getByLabel("Time (UTC)");
    assert.deepEqual(await Promise.all([date.getAttribute("type"), time.getAttribute("type")]), [null, null]);
    assert.match(await date.inputValue(), /^\d{4}-\d\d-\d\d$/);
    assert.equal(await time.inputValue(), "12:30");
    assert.deepEqual(await Promise.all([date.getAttribute("placeholder"), time.getAttribute("placeholder")]), ["YYYY-MM-DD", "HH:MM"]);
    await form.getByRole("button", { name: "Add to calendar" }).click();
    assert.equal(await page.locator("#calNote").textContent(), "Give the event a name, a date and a time.");
    await name.fill("US CPI");
    await date.fill("2030-01-15");
    await time.fill("13:30");
    await form.getByRole("button", { name: "Add to calendar" }).click();
    await page.locator("#calNote", { hasText: "Added US CPI." }).waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.calendar")).find((e) => e.name === "US CPI").time);
    assert.equal(stored, Date.UTC(2030, 0, 15, 13, 30) / 1000);
  });

  test("the shortcuts dialog names where the trading keys are changed", async () => {
    await page.evaluate(async () => {
      void (await import("/src/app/shortcuts.js")).showShortcuts();
    });
    await page.locator(".dlg").getByText("Trading keys can be changed in Settings → Trading → Edit hotkeys.").waitFor();
    await page.locator(".dlg").getByRole("button", { name: "Close" }).click();
  });

  test("Watchlist from another page shows the Markets page with Market Watch, and hides it only there", async () => {
    await go(page, "journal");
    await page.locator(".nav-btn[data-toggle='market']").click();
    await page.waitForFunction(() => document.body.dataset.page === "markets");
    const shown = () => page.evaluate(() => getComputedStyle(document.getElementById("wMarket")).display !== "none");
    assert.equal(await shown(), true);
    await page.locator(".nav-btn[data-toggle='market']").click();
    assert.equal(await shown(), false);
    await go(page, "journal");
    await page.locator(".nav-btn[data-toggle='market']").click();
    await page.waitForFunction(() => document.body.dataset.page === "markets");
    assert.equal(await shown(), true);
    assert.deepEqual(app.problems, []);
  });
});
