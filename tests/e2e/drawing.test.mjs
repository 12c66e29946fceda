// The charts page's drawing tools through the real host on the sample market: the strip and its
// keys, drawings kept per symbol across timeframes, alerts fired by quotes, notes, the chart menu.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { clearToasts, fresh, inGrid, menuLabels, openCharts, ready, toasts } from "./chart_page.mjs";

const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(`tovik.markets.${k}`) || "null"), key);
const tools = (page) => inGrid(page, (grid) => grid.all.map((p) => p.chart.tool));

// A page point inside pane `i`'s price area, at fractions of its canvas (clear of the trade box).
async function at(page, i, fx, fy) {
  const r = await page.locator(".cpane canvas").nth(i).boundingBox();
  const pt = { x: r.x + r.width * fx, y: r.y + r.height * fy };
  assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y).tagName, pt), "CANVAS");
  return pt;
}

// The page point of a drawing's point on pane `i`.
const pointOn = (page, i, t, p) =>
  inGrid(
    page,
    (grid, K, [i, t, p]) => {
      const c = grid.all[i].chart;
      const r = c.canvas.getBoundingClientRect();
      return { x: r.left + c.F.xOfTime(t), y: r.top + c.F.y(p) };
    },
    [i, t, p],
  );

describe("drawing tools", () => {
  let app;
  let page;
  before(async () => {
    app = await openCharts();
    page = app.page;
    await page.evaluate(() => localStorage.setItem("tovik.markets.drawings", "{}"));
    await fresh(page);
    await inGrid(page, (grid) => grid.setLayout("2"));
    await ready(page);
    await inGrid(page, (grid) => {
      grid.setPaneSymbol(grid.all[0], "EURUSD");
      grid.setPaneSymbol(grid.all[1], "GBPUSD");
    });
    await ready(page);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("the strip: groups, titles, keys on the active chart only, not while typing, Escape", async () => {
    // The drawing strip's own buttons; other parts add theirs after it.
    const titles = await page.$$eval("#tools button:not([data-extra])", (l) => l.map((b) => b.getAttribute("title") ?? b.dataset.tip));
    assert.equal(titles.length, 17);
    assert.equal(titles[0], "Pan and inspect  V");
    assert.equal(titles.at(-2), "Magnet: snap to open, high, low, close");
    assert.equal(titles.at(-1), "Remove drawings on this symbol");
    assert.equal(await page.locator("#tools .tool-sep").count(), 6);

    await page.mouse.click(...Object.values(await at(page, 0, 0.6, 0.8)));
    await clearToasts(page);
    await page.keyboard.press("t");
    assert.deepEqual(await tools(page), ["trend", "cursor"]);
    assert.deepEqual(await toasts(page), ["Click and drag, or click two points."]);
    assert.equal(await page.getAttribute("#tools button.on", "data-tool"), "trend");
    await page.keyboard.press("Shift+P");
    assert.deepEqual(await tools(page), ["short", "cursor"]);
    await page.keyboard.press("Escape");
    assert.deepEqual(await tools(page), ["cursor", "cursor"]);

    await page.evaluate(() => {
      const i = document.createElement("input");
      i.id = "typeHere";
      document.body.append(i);
      i.focus();
    });
    await page.keyboard.press("t");
    assert.deepEqual(await tools(page), ["cursor", "cursor"]);
    await page.evaluate(() => document.getElementById("typeHere").remove());
  });

  test("a trend by click-click and by drag, kept per symbol and shown on its H1 chart", async () => {
    await page.click("#tools [data-tool='trend']");
    const a = await at(page, 0, 0.55, 0.45);
    const b = await at(page, 0, 0.75, 0.7);
    // A press and release in place waits for the second click.
    await page.mouse.click(a.x, a.y);
    assert.equal(await stored(page, "drawings").EURUSD, undefined);
    await page.mouse.click(b.x, b.y);
    let saved = (await stored(page, "drawings")).EURUSD;
    assert.equal(saved.length, 1);
    assert.equal(saved[0].type, "trend");
    assert.deepEqual(await tools(page), ["cursor", "cursor"]);

    await page.keyboard.press("t");
    const c = await at(page, 0, 0.5, 0.75);
    const d = await at(page, 0, 0.7, 0.5);
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    await page.mouse.move(d.x, d.y, { steps: 5 });
    await page.mouse.up();
    saved = (await stored(page, "drawings")).EURUSD;
    assert.equal(saved.length, 2);
    assert.ok(saved[1].pts[0].t < saved[1].pts[1].t);

    // The other pane on the same symbol at H1 gets both lines at the same times and prices.
    await inGrid(page, (grid) => {
      grid.setPaneSymbol(grid.all[1], "EURUSD");
      grid.setPaneTf(grid.all[1], "H1");
    });
    await ready(page);
    const shown = await inGrid(page, (grid) => grid.all[1].chart.drawings.map((x) => ({ id: x.id, type: x.type, pts: x.pts, created: x.created })));
    assert.deepEqual(shown, saved);

    // Delete on the focused chart removes the selection (the last drawing made).
    await page.keyboard.press("Delete");
    assert.deepEqual((await stored(page, "drawings")).EURUSD, saved.slice(0, 1));
  });

  test("alerts: armed by the page event, fired by the crossing rule, two on one quote", async () => {
    await clearToasts(page);
    const [p1, p2, p3] = [0.51234, 0.5125, 0.5127];
    // One synchronous run, so no sample tick comes between the quotes.
    const count = await page.evaluate(async ([a, b, c]) => {
      const { emit } = await import("/src/store.js");
      const { hooks } = await import("/src/app/main.js");
      emit("quote", { symbol: "EURUSD", bid: 0.5 });
      for (const p of [a, b, c]) emit("alert:add", "EURUSD", p);
      const armed = hooks.alertCount();
      // Up to p1 fires it (exact at the new bid); from p1 to p3 fires p2 and p3 but not p1 again.
      emit("quote", { symbol: "EURUSD", bid: a });
      emit("quote", { symbol: "EURUSD", bid: c });
      return [armed, hooks.alertCount()];
    }, [p1, p2, p3]);
    assert.deepEqual(count, [3, 0]);
    const fired = await stored(page, "fired");
    assert.deepEqual(fired.slice(0, 3).map((f) => [f.symbol, f.price, f.dir]), [["EURUSD", p2, "up"], ["EURUSD", p3, "up"], ["EURUSD", p1, "up"]]);
    assert.ok(!(await stored(page, "drawings")).EURUSD.some((x) => x.alert));
    const shown = await toasts(page);
    assert.ok(shown.includes(`Alert armed: EURUSD at ${p3.toFixed(5)}.`), shown.join("|"));
    for (const p of [p1, p2, p3]) assert.ok(shown.includes(`EURUSD crossed ${p.toFixed(5)} upward`), shown.join("|"));

    // An armed line reaches the account panel's alert rows, stored without a colour.
    await page.evaluate(async () => (await import("/src/store.js")).emit("alert:add", "EURUSD", 0.3));
    const armed = await page.evaluate(async () => (await import("/src/trading/acct-panel.js")).alertRows().armed.map((r) => r.price));
    assert.deepEqual(armed, [0.3]);
    assert.equal((await stored(page, "drawings")).EURUSD.find((x) => x.alert).color, undefined);
  });

  test("Market Watch's row menu arms an alert at the typed price; a bad price is refused", async () => {
    await page.click("#watchlist .mw-row[data-sym='GBPUSD']", { button: "right" });
    await page.click(".menu .menu-item:has-text('Set an alert…')");
    // The dialog as it is given: its title, a "Price" field preset to the bid, Cancel and Arm alert.
    assert.equal(await page.locator(".dlg-title").textContent(), "Alert on GBPUSD");
    assert.match(await page.getByLabel("Price", { exact: true }).inputValue(), /^\d\.\d{5}$/);
    assert.deepEqual(await page.locator(".dlg .dlg-buttons button").allTextContents(), ["Cancel", "Arm alert"]);
    await page.fill(".dlg input", "abc");
    await clearToasts(page);
    await page.click(".dlg button:has-text('Arm alert')");
    assert.deepEqual(await toasts(page), ["Type a price above zero."]);
    await page.click("#watchlist .mw-row[data-sym='GBPUSD']", { button: "right" });
    await page.click(".menu .menu-item:has-text('Set an alert…')");
    await page.fill(".dlg input", "9.123456");
    await clearToasts(page);
    await page.click(".dlg button:has-text('Arm alert')");
    assert.deepEqual(await toasts(page), ["Alert armed: GBPUSD at 9.12346."]);
    assert.deepEqual((await stored(page, "drawings")).GBPUSD.map((d) => [d.type, d.alert, d.pts[0].p]), [["hline", true, 9.12346]]);
  });

  test("the chart menu: its entries, a line at the price, delete under the pointer; clearing keeps alerts", async () => {
    const a = await at(page, 0, 0.6, 0.4);
    await page.mouse.click(a.x, a.y, { button: "right" });
    const labels = await menuLabels(page);
    const mine = labels.slice(labels.findIndex((l) => l.startsWith("Alert at ")));
    assert.match(mine[0], /^Alert at \d\.\d{5}$/);
    assert.deepEqual(mine.slice(1).map((l) => l.replace(/\d\.\d{5}/, "P")), ["Horizontal line at P", "Pin a note here", "Anchor VWAP here (tick volume)", "Copy price", "Back to now"]);
    await page.click(".menu .menu-item:has-text('Horizontal line at')");
    const line = (await stored(page, "drawings")).EURUSD.at(-1);
    assert.equal(line.type, "hline");

    const on = await pointOn(page, 0, line.pts[0].t, line.pts[0].p);
    await page.mouse.click(on.x - 40, on.y, { button: "right" });
    assert.ok((await menuLabels(page)).includes("Delete drawing"));
    await page.click(".menu .menu-item:has-text('Delete drawing')");
    assert.ok(!(await stored(page, "drawings")).EURUSD.some((x) => x.id === line.id));

    await clearToasts(page);
    await page.click("#tools [data-act='clear']");
    assert.deepEqual(await toasts(page), ["Cleared drawings on EURUSD (alerts kept)"]);
    assert.ok((await stored(page, "drawings")).EURUSD.every((x) => x.alert));
  });

  test("a note pinned on a candle, the tool back to the cursor; the magnet's toasts", async () => {
    await page.mouse.click(...Object.values(await at(page, 0, 0.6, 0.8)));
    await page.keyboard.press("n");
    const a = await at(page, 0, 0.7, 0.5);
    await page.mouse.click(a.x, a.y);
    await page.locator(".dlg input").waitFor();
    assert.match(await page.textContent(".dlg-title"), /^Note at \d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.equal(await page.getAttribute(".dlg input", "placeholder"), "What do you see here?");
    await clearToasts(page);
    await page.fill(".dlg input", "  Double top\u200b here ");
    await page.click(".dlg button:has-text('Pin note')");
    const pins = await stored(page, "pins");
    assert.equal(pins.at(-1).text, "Double top here");
    assert.equal(pins.at(-1).symbol, "EURUSD");
    assert.deepEqual(await toasts(page), ["Note pinned. It is in your Journal."]);
    assert.deepEqual(await tools(page), ["cursor", "cursor"]);

    await clearToasts(page);
    await page.click("#tools [data-act='magnet']");
    assert.deepEqual(await toasts(page), ["Magnet on: drawings snap to open, high, low and close."]);
    assert.deepEqual(await inGrid(page, (grid) => grid.all.map((p) => p.chart.magnet)), [true, true]);
    await page.click("#tools [data-act='magnet']");
    assert.equal(await stored(page, "magnet"), false);
  });
});
