// The trade box on the active chart and the order lines on every chart of the market, in a plain
// browser against the real host and paper desk, on the charts page's grid.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openApp, tipText } from "./harness.mjs";
import { gridWith, linePoint, positions, ready, toastSeen, untilPositions } from "./trading_kit.mjs";

const keys = (page, i) => page.evaluate((at) => window.__grid.all[at].chart.orders.map((l) => l.key), i);

async function drag(page, from, dy) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x, from.y + dy / 2, { steps: 3 });
  await page.mouse.move(from.x, from.y + dy, { steps: 3 });
  await page.mouse.up();
}

describe("the trade box and the order lines", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ contextOptions: { viewport: { width: 1480, height: 920 } } });
    page = app.page;
    await ready(page);
    await gridWith(page, ["EURUSD", "EURUSD", "GBPUSD"]);
    await page.locator("#gridHost .tbox").waitFor();
  });
  after(async () => {
    if (app) await app.close();
  });

  test("Buy arms with its tooltip, the second click sends; the lines show on every chart of the market", async () => {
    await page.fill(".tbox .tb-vol", "0.58");
    await page.locator(".tbox .tb-vol").press("Enter");
    await page.click(".tbox .tb-side.buy");
    const armed = page.locator(".tbox .tb-side.buy.armed");
    assert.equal(await armed.locator(".tb-lbl").textContent(), "CONFIRM");
    assert.equal(await tipText(armed), "Click again to buy 0.58 EURUSD at market");
    // The confirm step shows the time it has left: a bar draining over its 4 s from now.
    assert.deepEqual(
      await armed.evaluate((b) => {
        const after = getComputedStyle(b, "::after");
        const d = after.animationDelay;
        const s = d.endsWith("ms") ? Number.parseFloat(d) / 1000 : Number.parseFloat(d);
        return [after.animationName, after.animationDuration, s <= 0 && s > -1];
      }),
      ["tb-drain", "4s", true],
    );
    await page.click(".tbox .tb-side.buy");
    await toastSeen(page, /^✓ Bought 0\.58 EURUSD · stop /);
    await untilPositions(page, 1);
    const [p] = await positions(page);
    await page.waitForFunction((k) => window.__grid.all[1].chart.orders.some((l) => l.key === k), `p${p.ticket}`);
    assert.deepEqual(await keys(page, 0), [`p${p.ticket}`, `s${p.ticket}`, `t${p.ticket}`]);
    assert.deepEqual(await keys(page, 1), [`p${p.ticket}`, `s${p.ticket}`, `t${p.ticket}`]);
    assert.deepEqual(await keys(page, 2), []);
    await page.locator(`#apBody tr[data-ticket="${p.ticket}"]`).waitFor();
  });

  test("one-click sends at once; the gate preview and the currency warning under the box", async () => {
    await page.click(".tbox [data-act=more]");
    await page.check(".tbox [data-f=oneClick]");
    await page.fill(".tbox .tb-vol", "0.1");
    await page.locator(".tbox .tb-vol").press("Enter");
    await page.hover(".tbox .tb-side.buy");
    const sum = await page.locator(".tbox .tb-sum").allInnerTexts();
    assert.match(sum[0], /^0\.10 lots · risk 20\.00 \(0\.\d\d%\) · 2\.0R\n/);
    assert.match(sum[0], /! adds to EUR long ×1 already open/);
    assert.match(sum[0], /Drag the dotted lines on the chart to set them\.$/);
    // The ghost lines of the open section on the active chart only.
    await page.waitForFunction(() => window.__grid.all[0].chart.orders.some((l) => l.key === "gs"));
    assert.equal((await keys(page, 1)).includes("gs"), false);
    await page.click(".tbox .tb-side.sell");
    await untilPositions(page, 2);
    await page.uncheck(".tbox [data-f=oneClick]");
    await page.click(".tbox [data-act=more]");
  });

  test("dragging lines moves the stop, the entry line to the losing side sets a stop, a refused move snaps back, the cross closes", async () => {
    const [p] = await positions(page);
    await page.waitForFunction(() => window.__grid.all[0].chart.orderLay.rows.length > 0);
    // A stop dragged above the bid of a buy is refused: the line goes back to the desk's stop.
    const stop = await linePoint(page, 0, `s${p.ticket}`);
    const entryY = (await linePoint(page, 0, `p${p.ticket}`)).y;
    await drag(page, stop, entryY - stop.y - 25);
    await toastSeen(page, "The risk gate refused it");
    await page.waitForFunction(([k, sl]) => window.__grid.all[0].chart.orders.find((l) => l.key === k).price === sl, [`s${p.ticket}`, p.sl]);

    await drag(page, await linePoint(page, 0, `s${p.ticket}`), 15);
    await toastSeen(page, /^Stop moved to \d\.\d{5}\.$/);
    const moved = await page.evaluate(async () => (await (await import("/src/api.js")).api.account()).positions[0].sl);
    assert.ok(moved < p.sl, `${moved} below ${p.sl}`);

    // The sell's entry line dragged up (its losing side) sets its stop there.
    const sell = (await positions(page))[1];
    const entry = await linePoint(page, 0, `p${sell.ticket}`);
    await drag(page, entry, -60);
    await toastSeen(page, /^Stop moved to /);
    await page.waitForFunction((t) => window.__S.account.positions.find((x) => x.ticket === t).sl > 0, sell.ticket);

    // The cross on a position's line (grouped lines show the cross on the first) closes it; the
    // box, which may cover the labels on the left, is hidden for it.
    const cross = await page.evaluate(async () => {
      (await import("/src/trading/trade.js")).trade.toggleWidget(false);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const chart = window.__grid.all[0].chart;
      const b = chart.orderBoxes.find((x) => x.what === "close" && x.line.kind === "pos");
      const r = chart.canvas.getBoundingClientRect();
      return b && { x: r.left + (b.x0 + b.x1) / 2, y: r.top + (b.y0 + b.y1) / 2, ticket: b.line.ticket };
    });
    assert.ok(cross, "a position line has a close cross");
    await page.mouse.click(cross.x, cross.y);
    await toastSeen(page, /^Closed 0\.\d\d EURUSD · /);
    await page.evaluate(async () => (await import("/src/trading/trade.js")).trade.toggleWidget(true));
    await untilPositions(page, 1);
  });

  test("a right-click above the ask offers a sell limit and a buy stop there; the order gets its line", async () => {
    const at = await page.evaluate(() => {
      const chart = window.__grid.all[0].chart;
      const r = chart.canvas.getBoundingClientRect();
      return { x: r.left + r.width * 0.6, y: r.top + 20 };
    });
    await page.mouse.click(at.x, at.y, { button: "right" });
    const items = await page.locator(".menu .menu-label").allTextContents();
    // The trading entries come first in the chart's menu.
    assert.match(items[0], /^Sell limit at \d\.\d{5}$/);
    assert.match(items[1], /^Buy stop at \d\.\d{5}$/);
    assert.match(items[2], /^Alert at \d\.\d{5}$/);
    await page.click(".menu-item:has-text('Sell limit')");
    await toastSeen(page, /^Sell limit 0\.\d\d at \d\.\d{5} placed\.$/);
    await page.waitForFunction(() => window.__S.account.orders.length === 1);
    const ticket = await page.evaluate(() => window.__S.account.orders[0].ticket);
    await page.waitForFunction((k) => window.__grid.all[1].chart.orders.some((l) => l.key === k), `o${ticket}`);
    await page.click("[data-tab=orders]");
    assert.match(await page.locator("#apBody tbody tr td").nth(1).textContent(), /^sell limit$/);
    await page.click("#apBody [data-act=cancel]");
    await toastSeen(page, "Order cancelled.");
    await page.click("[data-tab=positions]");
  });

  test("the box leaves in replay and trading stops there; the account button shows with a second tradable account", async () => {
    await page.evaluate(async () => {
      const { emit } = await import("/src/store.js");
      window.__grid.activePane.replay = { at: 0 };
      emit("replay", true);
    });
    assert.equal(await page.locator("#gridHost .tbox").count(), 0);
    await page.locator("#status").click();
    await page.keyboard.press("Shift+B");
    await toastSeen(page, "Trading is off during bar replay.");
    await page.evaluate(async () => {
      const { emit } = await import("/src/store.js");
      window.__grid.activePane.replay = null;
      emit("replay", false);
    });
    await page.locator("#gridHost .tbox").waitFor();
    assert.equal(await page.locator(".tbox .tb-acct").count(), 0, "one tradable account: no button");
    await page.evaluate(async () => {
      const { accountList } = await import("/src/trading/accounts.js");
      accountList.set({ active: "demo", accounts: [{ id: "mt5-7", label: "Main", login: 7, demo: false, status: "connected", equity: 2500 }, { id: "mt5-8", label: "Off", login: 8, status: "closed" }] });
    });
    await page.locator(".tbox .tb-acct").waitFor();
    assert.equal(await tipText(page.locator(".tbox .tb-acct")), "Choose the account this box sends orders to");
    await page.click(".tbox .tb-acct");
    const items = await page.locator(".menu .menu-label").allTextContents();
    assert.equal(items.length, 2);
    assert.match(items[0], /^✓ Tovik Demo · [\d,.]+  ·  sample  \(this chart\)$/);
    assert.equal(items[1], "Main · 2,500.00  ·  real");
    await page.click(".menu-item:has-text('Main')");
    await toastSeen(page, "Orders from this box now go to Main (real money). Its own risk gate checks each one.");
    assert.match(await page.locator(".tbox .tb-acct").textContent(), /^To Main real · chart stays on Tovik Demo$/);
    assert.deepEqual(app.problems, []);
  });
});
