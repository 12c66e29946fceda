// The studies on the charts page in a plain browser through the real host on the sample market:
// the first chart's EMAs drawn from the table, the pane header's Indicators pop-up adding and
// removing copies, the report card from the pop-up, and "Chart style…" from the More menu, each
// saved with the tab.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp, waitUntil } from "./harness.mjs";

const VIEW = { viewport: { width: 1280, height: 800 } };

const ready = (page) =>
  waitUntil(page, async () => {
    const { grid } = await import("/src/charts/grid.js");
    return grid.all.length > 0 && grid.all.every((p) => p.chart.raw.n > 0 && p.token);
  });

// Runs `fn(grid, arg)` in the page (the page's policy forbids eval; the driver's does not).
function inGrid(page, fn, arg) {
  return page.evaluate(`(async () => { const { grid } = await import("/src/charts/grid.js"); return (${fn})(grid, ${JSON.stringify(arg ?? null)}); })()`);
}
const savedTab = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.chartTabs"))[0]);
const pop = (page) => page.locator(".ind-pop");

describe("studies on the charts page", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ contextOptions: VIEW });
    page = app.page;
    await booted(page);
    await ready(page);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("the first chart draws its EMA 20 and EMA 50 and lists them in the pop-up", async () => {
    const drawn = await inGrid(page, (grid) => {
      const c = grid.all[0].chart;
      return c.studyItems("overlay", performance.now()).map((it) => [it.ref.params.length, Number.isFinite(it.res.v[c.raw.n - 1])]);
    });
    assert.deepEqual(drawn, [
      [20, true],
      [50, true],
    ]);
    await page.locator(".ph-ind").first().click();
    assert.deepEqual(await pop(page).locator(".ind-name span").allTextContents(), ["EMA 20", "EMA 50"]);
    assert.equal(await pop(page).locator(".ind-search").getAttribute("placeholder"), "Search 41 indicators");
    await page.locator(".ph-ind").first().click();
    assert.equal(await pop(page).count(), 0);
  });

  test("removing both and adding EMA twice: the copy colour, the header count and the saved tab", async () => {
    await page.locator(".ph-ind").first().click();
    for (let i = 0; i < 2; i++) await pop(page).locator('.ind-row button:is([title="Remove this copy"], [data-tip="Remove this copy"])').first().click();
    await pop(page).getByText("None yet. Add one below.").waitFor();
    const ema = pop(page).locator('.ind-add[data-id="ema"]');
    await ema.click();
    await ema.click();
    const tab = await savedTab(page);
    assert.deepEqual(tab.indicators.map((r) => [r.type, r.color]), [["ema", undefined], ["ema", "#fbbf24"]]);
    assert.equal(await page.locator(".ph-ind .ph-count").first().textContent(), "2");
    await pop(page).locator('.ind-toggle[data-id="tmagnet"]').click();
    assert.deepEqual((await savedTab(page)).indicators.map((r) => r.type), ["ema", "ema", "tmagnet"]);
    await pop(page).locator('.ind-toggle[data-id="tmagnet"]').click();
    assert.deepEqual((await savedTab(page)).indicators.map((r) => r.type), ["ema", "ema"]);
    await page.keyboard.press("Escape");
  });

  test("the report card on EURUSD M1: Range Budget asks for more days", async () => {
    await inGrid(page, (grid) => grid.setTf("M1"));
    await ready(page);
    await page.locator(".ph-ind").first().click();
    await pop(page).locator('.ind-card[data-id="tbudget"]').click();
    const dlg = page.locator(".dlg");
    await dlg.getByText("Not enough days loaded: switch to H1 or above for more days.").waitFor();
    assert.match(await dlg.textContent(), /EURUSD M1 · [\d,]+ bars/);
    await dlg.getByText("Close").click();
    await page.keyboard.press("Escape");
  });

  test("Chart style from More: placed under the More button, a preset saved with the tab", async () => {
    const more = page.locator('.ph-btn[data-act="more"]').first();
    await more.click();
    await page.locator(".menu .menu-item", { hasText: "Chart style…" }).click();
    const panel = page.locator(".style-pop");
    await panel.waitFor();
    const box = await panel.boundingBox();
    const btn = await more.boundingBox();
    assert.equal(Math.round(box.y), Math.round(Math.max(8, Math.min(btn.y + btn.height + 6, 800 - 660))));
    assert.equal(Math.round(box.x), Math.round(Math.max(8, Math.min(btn.x + btn.width - 340, 1280 - 360))));
    await panel.getByText("Classic", { exact: true }).click();
    assert.equal((await savedTab(page)).style.upBody, "#26a69a");
    assert.equal(await inGrid(page, (grid) => grid.all[0].chart.style.upBody), "#26a69a");
  });

  test("the Navigator's study sections come from the same table, the own studies with their report cards", async () => {
    const labels = (sec) => page.$$eval(`#navTree .nv-sec[data-sec='${sec}'] .nv-row .nv-label`, (l) => l.map((e) => e.textContent));
    assert.deepEqual(await labels("tovik"), ["Tovik Regime", "Liquidity Magnets", "Déjà vu", "Thrust", "Range Budget"]);
    assert.equal(await page.locator("#navTree .nv-sec[data-sec='tovik'] .nv-btn").count(), 5);
    if (!(await labels("ind")).length) await page.click("#navTree .nv-sec[data-sec='ind'] .nv-head");
    assert.equal((await labels("ind")).length, 36);
  });

  test("an EMA added from the Navigator takes the saved EMA default and the copy colour", async () => {
    await page.evaluate(() => localStorage.setItem("tovik.markets.indDefaults", JSON.stringify({ ema: { params: { length: 34 } } })));
    await inGrid(page, (grid) => {
      const p = grid.activePane;
      for (const r of [...(p.cfg.indicators || [])]) grid.removeIndicator(p, r.id);
    });
    const emaRow = page.locator("#navTree .nv-sec[data-sec='ind'] .nv-row", { hasText: /^EMA$/ });
    await emaRow.click();
    assert.deepEqual((await savedTab(page)).indicators.map((r) => [r.type, r.params.length, r.color]), [["ema", 34, undefined]]);
    // A second EMA from the pop-up is a copy of the first: its own colour, the same default.
    await page.locator(".ph-ind").first().click();
    await pop(page).locator('.ind-add[data-id="ema"]').click();
    await page.keyboard.press("Escape");
    assert.deepEqual((await savedTab(page)).indicators.map((r) => [r.type, r.params.length, r.color]), [
      ["ema", 34, undefined],
      ["ema", 34, "#fbbf24"],
    ]);
  });

  test("no page errors", () => {
    assert.deepEqual(app.problems, []);
  });
});
