// The charts page in a plain browser through the real host on the sample market: panes that
// load, tick and show their header, the header's menus, layouts and split shares, the tab strip,
// and stored values that do not read.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp, tipText, waitUntil } from "./harness.mjs";
import { VIEW, fresh, inGrid, menuLabels, ready, toasts } from "./chart_page.mjs";

describe("charts page", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ contextOptions: VIEW });
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"]);
    page = app.page;
    await booted(page);
    await ready(page);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("first start: one pane, EURUSD M15 with its two EMAs, painted under the watermark, header following ticks", async () => {
    const first = await inGrid(page, (grid) => {
      const p = grid.all[0];
      return {
        count: grid.all.length,
        tabs: grid.tabCount(),
        cfg: [p.cfg.symbol, p.cfg.tf, p.cfg.type],
        studies: p.cfg.indicators.map((r) => [r.type, r.params.length, r.color]),
        watermark: p.chart.watermark,
        bars: p.chart.raw.n,
        same: grid.activePane === p,
        painted: p.chart.lastDraw > 0,
      };
    });
    assert.deepEqual({ ...first, bars: first.bars > 100 }, {
      count: 1,
      tabs: 1,
      cfg: ["EURUSD", "M15", "candles"],
      studies: [["ema", 20, "#3b82f6"], ["ema", 50, "#3b82f6"]],
      watermark: "SAMPLE DATA · not market prices",
      bars: true,
      same: true,
      painted: true,
    });
    // The header shows the latest bid in five digits and the day's change, and follows the ticks.
    await page.evaluate(async () => {
      const { on, S } = await import("/src/store.js");
      window.__ticks = 0;
      on("quote", (q) => q.symbol === "EURUSD" && window.__ticks++);
      window.__S = S;
    });
    await page.waitForFunction(() => window.__ticks >= 2, null, { timeout: 15000 });
    const head = await page.evaluate(() => {
      const q = window.__S.quotes.get("EURUSD");
      return {
        bid: document.querySelector(".cpane .ph-bid").textContent,
        want: q.bid.toFixed(5),
        change: document.querySelector(".cpane .ph-chg").textContent,
      };
    });
    assert.equal(head.bid, head.want);
    assert.match(head.change, /^(\+\d+\.\d\d%|-\d+\.\d\d%|0\.00%)$/);
    const moved = await inGrid(page, (grid, K) => {
      const c = grid.all[0].chart;
      return [c.raw.c[c.raw.n - 1], K.S.quotes.get("EURUSD").bid];
    });
    assert.equal(moved[0], moved[1]);
    // The information line is the chart's own once a second.
    await waitUntil(page, async () => {
      const { grid } = await import("/src/charts/grid.js");
      return /^Spread \d+\.\d · ATR \d+\.\d pips · Day range (\d+|—)% of avg · /.test(grid.all[0].chart.info[0] || "");
    });
    assert.deepEqual(app.problems, []);
  });

  test("a reload rebuilds the same screen, and the older panes list is converted", async () => {
    await inGrid(page, (grid) => {
      grid.setLayout("2");
      grid.all[1].chart.onFocus();
      grid.setTf("H4");
    });
    await ready(page);
    const before = await inGrid(page, (grid) => [grid.layout, grid.all.map((p) => [p.cfg.id, p.cfg.symbol, p.cfg.tf])]);
    assert.deepEqual(before[1].map((x) => x.slice(1)), [["EURUSD", "M15"], ["GBPUSD", "H4"]]);
    await page.reload();
    await booted(page);
    await ready(page);
    assert.deepEqual(await inGrid(page, (grid) => [grid.layout, grid.all.map((p) => [p.cfg.id, p.cfg.symbol, p.cfg.tf])]), before);

    // The older single list, written before the page's scripts run, in a browser context of its
    // own: a second tab of this one shares its storage, and its saves could land in between.
    const ctx = await app.browser.newContext(VIEW);
    try {
      const old = await ctx.newPage();
      old.setDefaultTimeout(10000);
      await old.addInitScript(() => {
        localStorage.setItem("tovik.markets.layout", JSON.stringify("1"));
        localStorage.setItem("tovik.markets.panes", JSON.stringify([{ symbol: "XAUUSD", tf: "H1" }, { symbol: "USDJPY", tf: "M5" }]));
        localStorage.removeItem("tovik.markets.chartTabs");
        localStorage.removeItem("tovik.markets.slots");
      });
      await old.goto(`${app.host.origin}/?token=${app.host.token}`);
      await booted(old);
      await ready(old);
      const converted = await inGrid(old, (grid, K) => [grid.tabs().map((t) => [t.symbol, t.tf]), K.store.get("slots").length]);
      assert.deepEqual(converted, [[["XAUUSD", "H1"], ["USDJPY", "M5"]], 1]);
    } finally {
      await ctx.close();
    }
    await fresh(page);
  });

  test("stored values that do not read leave a working page on defaults", async () => {
    await page.evaluate(() => {
      const write = () => {
        const set = (k, v) => localStorage.setItem(`tovik.markets.${k}`, JSON.stringify(v));
        set("chartTabs", [5, { id: "b", symbol: "NOPE", tf: "M7", type: "kagi", indicators: "x" }, { id: "c", symbol: "USDJPY" }, { id: "d", want: "EURUSDm" }]);
        set("slots", ["b", "b", 9]);
        set("layout", "2");
        set("floats", [{ tab: "c", x: "a", y: 1, w: 2, h: 3, z: 1 }, { tab: "d", x: 99999, y: -500, w: 400, h: 300, z: 2 }, { tab: "zz" }, "w"]);
        set("gridSizes", { 2: [0.3] });
        set("links", 7);
        localStorage.setItem("tovik.markets.workspaces", "{not json");
      };
      write();
      // A save the page still had waiting may land before the reload; the last word is ours.
      addEventListener("pagehide", write);
    });
    await page.reload();
    await booted(page);
    await ready(page);
    const got = await inGrid(page, (grid) => {
      const area = document.getElementById("gridHost").getBoundingClientRect();
      return {
        layout: grid.layout,
        panes: grid.all.map((p) => [p.floating, p.cfg.symbol, p.cfg.tf, p.cfg.type]),
        inside: grid.all.filter((p) => p.floating).every((p) => p.box.x >= 0 && p.box.y >= 0 && p.box.x + p.box.w <= area.width + 0.5 && p.box.y + p.box.h <= area.height + 0.5),
        shares: [...document.querySelectorAll(".cgrid .cnode > .ccell")].map((c) => c.style.flexGrow),
        links: grid.links,
        ws: grid.workspaces(),
        ignored: grid.setSymbol("NOPE"),
        still: grid.activePane.cfg.symbol,
      };
    });
    assert.deepEqual(got, {
      layout: "2",
      panes: [
        [false, "GBPUSD", "H1", "candles"],
        [false, "EURUSD", "M15", "candles"],
        [true, "USDJPY", "M5", "candles"],
        [true, "EURUSD", "H4", "candles"],
      ],
      inside: true,
      shares: ["0.5", "0.5"],
      links: { symbol: false, interval: false, cross: true },
      ws: [],
      ignored: false,
      still: "GBPUSD",
    });
    assert.deepEqual(app.problems, []);
    await fresh(page);
  });

  test("header: timeframe switches, type menu, More, copy, candles, maximise and close", async () => {
    // Two quick switches: only the second load changes the chart.
    await page.click(".cpane .ph-tf[data-tf='H1']");
    await page.click(".cpane .ph-tf[data-tf='H4']");
    await ready(page);
    await waitUntil(page, async () => {
      const { grid } = await import("/src/charts/grid.js");
      return /^⚡ Ready/.test(grid.all[0].chart.status?.text || "");
    });
    await page.waitForTimeout(500);
    const tf = await inGrid(page, (grid) => {
      const c = grid.all[0].chart;
      return [grid.all[0].cfg.tf, c.tf, c.raw.t[c.raw.n - 2] - c.raw.t[c.raw.n - 3], document.querySelector(".ph-tf.on").textContent];
    });
    assert.deepEqual(tf, ["H4", 14400, 14400, "H4"]);

    await page.click(".cpane [data-act='type']");
    assert.deepEqual(await menuLabels(page), [
      "Candles  ✓",
      "Hollow candles",
      "OHLC bars",
      "Heikin Ashi",
      "Line",
      "Area",
      "Renko",
      "Range bars",
      "Line break",
    ]);
    await page.click(".menu .menu-item:has-text('Heikin Ashi')");
    await page.click(".cpane [data-act='type']");
    assert.ok((await menuLabels(page)).includes("Heikin Ashi  ✓"));
    assert.equal(await inGrid(page, (grid) => grid.all[0].chart.type), "heikin");
    await page.keyboard.press("Escape");

    await page.click(".cpane [data-act='more']");
    assert.deepEqual(await menuLabels(page), [
      "Chart style…",
      "Hide tick volume",
      "Volume profile (tick)",
      "Show sessions (Asia, London, New York)",
      "Show day separators",
      "Reset price scale",
      "Copy last price",
      "Candles: Tovik",
      "Candles: Tovik hollow",
      "Candles: Classic",
      "Candles: Mono",
    ]);
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    await page.click(".menu .menu-item:has-text('Copy last price')");
    await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "Copied."));
    const copied = await page.evaluate(async () => [await navigator.clipboard.readText(), document.querySelector(".cpane .ph-bid").textContent]);
    assert.match(copied[0], /^\d\.\d{5}$/);

    await page.evaluate(async () => {
      const { on } = await import("/src/store.js");
      window.__candles = [];
      on("candles", (l) => window.__candles.push([l, localStorage.getItem("tovik.markets.candles")]));
    });
    await page.click(".cpane [data-act='more']");
    await page.click(".menu .menu-item:has-text('Candles: Classic')");
    const look = await page.evaluate(async () => {
      const { grid } = await import("/src/charts/grid.js");
      return [window.__candles, localStorage.getItem("tovik.markets.candles"), document.documentElement.style.getPropertyValue("--up"), grid.all[0].chart.theme];
    });
    assert.deepEqual(look, [[["classic", '"tovik"']], '"classic"', "#34d399", "classic"]);

    // Maximise in a grid of two, then back.
    await inGrid(page, (grid) => grid.setLayout("2"));
    await ready(page);
    // Half a window is too narrow for the header's actions: they lead the More menu.
    await page.click(".cpane >> nth=0 >> [data-act='more']");
    assert.deepEqual((await menuLabels(page)).slice(0, 6), [
      "Bar replay",
      "Save a picture of this chart",
      "Open in a floating window",
      "Close this chart  Ctrl+W",
      "Maximize this chart",
      "Chart style…",
    ]);
    await page.click(".menu .menu-item:has-text('Maximize this chart')");
    await page.waitForSelector(".cpane >> nth=0 >> [data-act='max']");
    const maxed = await page.evaluate(() => [...document.querySelectorAll(".ccell")].map((c) => c.hidden));
    assert.deepEqual(maxed, [false, true]);
    assert.equal(await tipText(page.locator(".cpane >> nth=0 >> [data-act='max']")), "Back to the grid");
    await page.click(".cpane >> nth=0 >> [data-act='max']");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".ccell")].map((c) => c.hidden)), [false, false]);

    // Closing a chart of the grid of four steps down to three and keeps the other three.
    await inGrid(page, (grid) => grid.setLayout("4"));
    await ready(page);
    const four = await inGrid(page, (grid) => grid.all.map((p) => p.cfg.id));
    await page.click(".cpane >> nth=1 >> [data-act='more']");
    await page.click(".menu .menu-item:has-text('Close this chart')");
    const three = await inGrid(page, (grid) => [grid.layout, grid.all.map((p) => p.cfg.id), grid.tabCount()]);
    assert.deepEqual(three, ["3", [four[0], four[2], four[3]], 3]);

    // The last chart is not closed.
    await fresh(page);
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    await page.click(".cpane [data-act='close']");
    assert.deepEqual(await toasts(page), ["This is your last chart. Change its market or timeframe instead."]);
    assert.equal(await inGrid(page, (grid) => grid.tabCount()), 1);
  });

  test("layouts: the menu, Alt+1 to Alt+7, split shares, and leaving the free layout", async () => {
    await fresh(page);
    await page.click("#cbar [data-act='layout']");
    assert.deepEqual(await menuLabels(page), [
      "One chart  ·  now",
      "Two side by side",
      "One large, two small",
      "Grid of four",
      "Grid of six",
      "Two stacked",
      "Free windows",
    ]);
    assert.deepEqual(await page.$$eval(".menu .menu-key", (els) => els.map((e) => e.textContent)), [1, 2, 3, 4, 5, 6, 7].map((i) => `Alt+${i}`));
    assert.equal(await tipText(page.locator("#cbar [data-act='layout']")), "How many charts, and how they sit (Alt+1 to Alt+7)");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Alt+5");
    await ready(page);
    assert.deepEqual(await inGrid(page, (grid) => [grid.layout, grid.all.length]), ["6", 6]);
    await page.keyboard.press("Alt+6");
    const stacked = await inGrid(page, (grid) => {
      const [a, b] = grid.all.map((p) => p.el.getBoundingClientRect());
      return [grid.layout, grid.all.length, Math.round(a.left) === Math.round(b.left) && b.top > a.top];
    });
    assert.deepEqual(stacked, ["2r", 2, true]);
    // The link buttons, each titled for its state.
    assert.deepEqual(await page.$$eval("#cbar [data-link]", (els) => els.map((e) => e.title || e.dataset.tip)), [
      "Link: same symbol on every chart",
      "Link: same timeframe on every chart",
      "Linked: same crosshair on every chart",
    ]);

    // Split shares: a drag far past the end keeps 0.12, a double click makes them equal again.
    await page.keyboard.press("Alt+2");
    const split = await page.locator(".csplit").boundingBox();
    await page.mouse.move(split.x + 2, split.y + split.height / 2);
    await page.mouse.down();
    await page.mouse.move(5, split.y + split.height / 2, { steps: 4 });
    await page.mouse.up();
    const sizes = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.gridSizes"))["2"]);
    assert.deepEqual(sizes.map((v) => Math.round(v * 100) / 100), [0.12, 0.88]);
    await page.dblclick(".csplit");
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.gridSizes"))["2"]), [0.5, 0.5]);

    // Free windows back into the grid: the windows come first, topmost first.
    await page.keyboard.press("Alt+3");
    await ready(page);
    await page.keyboard.press("Alt+7");
    await ready(page);
    const order = await inGrid(page, (grid) => {
      grid.all[1].chart.onFocus();
      return [...grid.all].sort((a, b) => b.z - a.z).map((p) => p.cfg.id);
    });
    assert.equal(order.length, 3);
    await page.keyboard.press("Alt+2");
    assert.deepEqual(await inGrid(page, (grid) => [grid.layout, grid.all.map((p) => p.cfg.id)]), ["2", order.slice(0, 2)]);
    assert.deepEqual(app.problems, []);
  });

  test("tab strip: shown tabs marked, a copy of the active tab, show here, middle click closes", async () => {
    await fresh(page);
    await page.click(".ctab-add");
    await ready(page);
    const strip = await page.$$eval(".ctab", (els) => els.map((e) => [e.textContent, e.classList.contains("shown"), e.title || e.dataset.tip]));
    assert.deepEqual(strip, [
      ["EURUSDM15", false, "Click to show · right-click for more"],
      ["EURUSDM15", true, "Shown in the grid · right-click for more"],
    ]);
    const dup = await inGrid(page, (grid) => grid.tabs().map((t) => t.indicators.map((r) => r.id)));
    assert.equal(new Set(dup.flat()).size, 4, "the copy's studies have new ids");
    await page.click(".ctab >> nth=1", { button: "right" });
    assert.deepEqual(await menuLabels(page), ["Show here", "Open in a floating window", "Duplicate", "Close chart"]);
    await page.keyboard.press("Escape");
    await page.click(".ctab >> nth=0");
    await ready(page);
    assert.equal(await tipText(page.locator(".ctab >> nth=0")), "Shown in the grid · right-click for more");
    await page.click(".ctab >> nth=1", { button: "middle" });
    assert.equal(await inGrid(page, (grid) => grid.tabCount()), 1);
    assert.equal(await page.textContent(".ctab-ws"), "Workspace");
  });
  test("what other parts call: pane hooks, the Lens refresh, the Indicators button, studies, Ctrl+W", async () => {
    await fresh(page);
    await inGrid(page, (grid, K) => {
      window.__calls = [];
      const log = (...a) => window.__calls.push(a.map((x) => (x && x.cfg ? `pane:${x.cfg.symbol}` : x && x.nodeType ? x.dataset.act : x)));
      grid.onPane((p) => log("onPane", p));
      grid.refreshLens = (p) => log("lens", p);
      grid.indicatorMenu = (p, el) => log("menu", p, el);
      for (const e of ["pane:active", "pane:made", "indicators", "layout"]) K.on(e, (...a) => log(e, ...a));
    });
    await page.click(".cpane [data-act='ind']");
    await page.keyboard.press("Alt+2");
    await ready(page);
    const studies = await inGrid(page, (grid) => {
      const p = grid.all[1];
      grid.toggleIndicator(p, "rsi");
      const on = grid.hasIndicator(p, "rsi");
      grid.toggleIndicator(p, "rsi");
      return [on, grid.hasIndicator(p, "rsi"), p.head.querySelector(".ph-count") ? p.head.querySelector(".ph-count").textContent : ""];
    });
    assert.deepEqual(studies, [true, false, ""]);
    assert.deepEqual(await page.evaluate(() => window.__calls), [
      ["onPane", "pane:EURUSD"],
      ["pane:active", "pane:EURUSD"],
      ["menu", "pane:EURUSD", "ind"],
      ["onPane", "pane:GBPUSD"],
      ["pane:made", "pane:GBPUSD"],
      ["layout", "2"],
      ["lens", "pane:GBPUSD"],
      ["indicators", "pane:GBPUSD"],
      ["indicators", "pane:GBPUSD"],
    ]);
    assert.equal(await page.textContent(".cpane >> nth=0 >> .ph-count"), "2");
    // Ctrl+W closes the active grid pane's chart.
    await page.click(".ccell >> nth=1 >> canvas");
    await page.keyboard.press("Control+w");
    assert.deepEqual(await inGrid(page, (grid) => [grid.layout, grid.all.map((p) => p.cfg.symbol)]), ["1", ["EURUSD"]]);
  });
});
