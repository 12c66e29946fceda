// Floating chart windows, workspaces and links on the charts page, in a plain browser through the
// real host on the sample market.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { tipText, waitUntil } from "./harness.mjs";
import { fresh, inGrid, openCharts, ready, toasts } from "./chart_page.mjs";

const boxes = (page) => inGrid(page, (grid) => grid.all.filter((p) => p.floating).map((p) => ({ ...p.box })));
const area = (page) => page.evaluate(() => {
  const r = document.getElementById("gridHost").getBoundingClientRect();
  return { w: r.width, h: r.height, x: r.left, y: r.top };
});

describe("floating windows, workspaces and links", () => {
  let app;
  let page;
  before(async () => {
    app = await openCharts();
    page = app.page;
  });
  after(async () => {
    if (app) await app.close();
  });

  test("a window opens at its box, drags and resizes within the limits, and docks", async () => {
    await fresh(page);
    await page.click(".cpane [data-act='float']");
    await ready(page);
    const a = await area(page);
    const [opened] = await boxes(page);
    assert.deepEqual(opened, { x: 40, y: 30, w: Math.min(560, a.w * 0.55), h: Math.min(380, a.h * 0.6) });
    assert.deepEqual(await toasts(page), ["Floating chart: drag its header, resize from any edge. Its trade box and lines work like any chart."]);
    assert.equal(await page.$$eval(".cfloat .rh", (els) => els.map((e) => e.dataset.dir).join(" ")), "n s e w ne nw se sw");

    // Resized from the south-east corner past the minimum: 320 by 200.
    const se = await page.locator(".cfloat .rh-se").boundingBox();
    await page.mouse.move(se.x + 3, se.y + 3);
    await page.mouse.down();
    await page.mouse.move(se.x - 2000, se.y - 2000, { steps: 5 });
    await page.mouse.up();
    let [b] = await boxes(page);
    assert.deepEqual(b, { x: 40, y: 30, w: 320, h: 200 });
    // Dragged far up and left: 120 px stay in view, the top stays at 0.
    const fill = await page.locator(".cfloat .ph-fill").boundingBox();
    await page.mouse.move(fill.x + 5, fill.y + 5);
    await page.mouse.down();
    await page.mouse.move(fill.x - 3000, fill.y - 3000, { steps: 5 });
    await page.mouse.up();
    [b] = await boxes(page);
    assert.deepEqual([b.x, b.y], [-200, 0]);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.floats")));
    assert.deepEqual(stored.map((f) => [f.x, f.y, f.w, f.h]), [[-200, 0, 320, 200]]);

    // Docking: the window closes and its tab shows in the grid.
    const id = await inGrid(page, (grid) => grid.all.find((p) => p.floating).cfg.id);
    await page.click(".cfloat [data-act='dock']");
    assert.deepEqual(await inGrid(page, (grid) => grid.all.map((p) => [p.floating, p.cfg.id])), [[false, id]]);
    assert.deepEqual(app.problems, []);
  });

  test("free layout: maximise and restore by double click, arrangements, and a workspace that reopens its windows", async () => {
    await fresh(page);
    await page.keyboard.press("Alt+2");
    await ready(page);
    await page.keyboard.press("Alt+7");
    await ready(page);
    const a = await area(page);
    assert.equal((await boxes(page)).length, 2);
    assert.deepEqual(await page.$$eval("#cbar [data-arrange]", (els) => els.map((e) => e.title || e.dataset.tip)), ["Cascade", "Tile", "Tile side by side", "Tile stacked"]);

    await page.click("#cbar [data-arrange='cascade']");
    const w = Math.max(320, a.w - 20 - 30);
    const h = Math.max(220, a.h - 20 - 30);
    const cascade = await inGrid(page, (grid) => grid.all.sort((p, q) => p.z - q.z).map((p) => p.box));
    assert.deepEqual(cascade, [{ x: 10, y: 10, w, h }, { x: 40, y: 40, w, h }]);

    const top = await inGrid(page, (grid) => grid.activePane.cfg.id);
    const head = page.locator(`.cfloat[data-tab='${top}'] .ph-fill`);
    await head.dblclick();
    const maxed = await inGrid(page, (grid, K, id) => grid.all.find((p) => p.cfg.id === id).box, top);
    assert.deepEqual(maxed, { x: 0, y: 0, w: a.w, h: a.h });
    assert.equal(await tipText(page.locator(`.cfloat[data-tab='${top}'] [data-act='winmax']`)), "Restore");
    await page.locator(`.cfloat[data-tab='${top}'] .ph-fill`).dblclick();
    assert.deepEqual(await inGrid(page, (grid, K, id) => grid.all.find((p) => p.cfg.id === id).box, top), { x: 40, y: 40, w, h });

    // Saved as a workspace, the windows come back at their boxes after another layout.
    await page.click("#cbar [data-arrange='cols']");
    await page.waitForTimeout(350);
    const saved = await boxes(page);
    await page.click(".ctab-ws");
    await page.click(".menu .menu-item:has-text('Save this setup as…')");
    assert.equal(await page.textContent(".dlg-title"), "Save workspace");
    assert.equal(await page.getAttribute(".dlg input", "placeholder"), "e.g. London open, Gold scalping");
    await page.fill(".dlg input", "London\u200b open");
    await page.click(".dlg button:has-text('Save')");
    assert.ok((await toasts(page)).includes("Saved workspace “London open”. Switch from the strip under the charts or Ctrl+K."));
    assert.equal(await page.textContent(".ctab-ws"), "London open");
    await page.keyboard.press("Alt+1");
    assert.deepEqual(await inGrid(page, (grid) => [grid.layout, grid.all.length]), ["1", 1]);
    await page.click(".ctab-ws");
    const labels = await page.$$eval(".menu .menu-item", (els) => els.map((e) => [e.textContent, e.disabled]));
    assert.deepEqual(labels, [
      ["London open  ✓", false],
      ["Save this setup as…", false],
      ["Update “London open”", false],
      ["Delete “London open”", false],
    ]);
    await page.click(".menu .menu-item:has-text('London open  ✓')");
    await ready(page);
    assert.equal(await inGrid(page, (grid) => grid.layout), "free");
    assert.deepEqual(await boxes(page), saved.map((b) => ({ x: Math.round(b.x), y: Math.round(b.y), w: Math.round(b.w), h: Math.round(b.h) })));
    assert.ok((await toasts(page)).includes("Workspace “London open” loaded."));

    // The last window is not closed.
    await page.click(".cfloat >> nth=0 >> [data-act='fclose']");
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    await page.click(".cfloat >> nth=0 >> [data-act='fclose']");
    assert.deepEqual(await toasts(page), ["This is your last chart. Change its market or timeframe instead."]);
    assert.deepEqual(app.problems, []);
  });

  test("workspace names are cleaned, cut to 32 and shown as text", async () => {
    await fresh(page);
    const name = await inGrid(page, (grid) => {
      grid.saveWs("\u0007<b>Gold</b>\u202e scalping, the whole long morning");
      return grid.workspaces();
    });
    assert.deepEqual(name, [{ name: "<b>Gold</b> scalping, the whole", current: true }]);
    await page.click(".ctab-ws");
    assert.equal(await page.textContent(".menu .menu-item >> nth=0"), "<b>Gold</b> scalping, the whole  ✓");
    assert.equal(await page.locator(".menu b").count(), 0);
    await page.keyboard.press("Escape");
  });

  test("links reach every chart, floating ones included; the crosshair link off clears them", async () => {
    await fresh(page);
    await page.keyboard.press("Alt+2");
    await ready(page);
    await page.click(".cpane >> nth=0 >> [data-act='more']");
    await page.click(".menu .menu-item:has-text('Open in a floating window')");
    await ready(page);
    await page.click("#cbar [data-link='symbol']");
    await page.click("#cbar [data-link='interval']");
    assert.deepEqual(await page.$$eval("#cbar [data-link]", (els) => els.map((e) => (e.title || e.dataset.tip).split(":")[0])), ["Linked", "Linked", "Linked"]);
    await inGrid(page, (grid) => {
      grid.setPaneSymbol(grid.all[1], "XAUUSD");
      grid.setPaneTf(grid.all[2], "H1");
    });
    await ready(page);
    assert.deepEqual(await inGrid(page, (grid) => grid.all.map((p) => [p.floating, p.cfg.symbol, p.cfg.tf])), [
      [false, "XAUUSD", "H1"],
      [false, "XAUUSD", "H1"],
      [true, "XAUUSD", "H1"],
    ]);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.links"))), { symbol: true, interval: true, cross: true });

    const canvas = await page.locator(".cfloat canvas").boundingBox();
    // Right of the middle: the tool strip covers the left of a narrow window's chart.
    await page.mouse.move(canvas.x + canvas.width * 0.7, canvas.y + canvas.height / 2);
    await waitUntil(page, async () => {
      const { grid } = await import("/src/charts/grid.js");
      return grid.all.slice(0, 2).every((p) => p.chart.linkedTime != null);
    });
    // Switched off with the pointer still on the window's chart.
    await inGrid(page, (grid) => grid.setLink("cross", false));
    assert.deepEqual(await inGrid(page, (grid) => grid.all.map((p) => p.chart.linkedTime)), [null, null, null]);
    await page.mouse.move(canvas.x + canvas.width * 0.8, canvas.y + canvas.height / 2);
    await page.waitForTimeout(100);
    assert.deepEqual(await inGrid(page, (grid) => grid.all.map((p) => p.chart.linkedTime)), [null, null, null]);
    assert.equal(await tipText(page.locator("#cbar [data-link='cross']")), "Link: same crosshair on every chart");
    assert.deepEqual(app.problems, []);
  });
});
