// The charts page's tools through the real host on the sample market: bar replay, pictures (a
// plain browser's download and the window interface's save), "show", strategy drops, and a market
// that has no symbols yet.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, fakeHostCall, openApp, tipText, waitUntil } from "./harness.mjs";
import { VIEW, clearToasts, inGrid, ready, toasts } from "./chart_page.mjs";

const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const NAME = /^tovik-EURUSD-M15-\d{4}-\d\d-\d{6}\.png$/;

// Records the bus events `names` in window.__seen.
const record = (page, names) =>
  page.evaluate(async (names) => {
    const { on } = await import("/src/store.js");
    window.__seen = [];
    for (const n of names) on(n, (...a) => window.__seen.push([n, ...a.map((x) => (x && x.cfg ? "pane" : x))]));
  }, names);

describe("chart tools in a plain browser", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ contextOptions: { ...VIEW, acceptDownloads: true } });
    page = app.page;
    await booted(page);
    await ready(page);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("replay: the pick and Esc, the control bar and its keys, 20 bars at the start, the end", async () => {
    await record(page, ["replay"]);
    await clearToasts(page);
    await page.click(".cpane [data-act='replay']");
    assert.deepEqual(await toasts(page), ["Click the bar where the replay should start. Esc cancels."]);
    assert.deepEqual(await inGrid(page, (grid) => [grid.all[0].replay, grid.all[0].chart.tool]), [{ picking: true }, "replay"]);
    await page.keyboard.press("Escape");
    assert.deepEqual(await inGrid(page, (grid) => [grid.all[0].replay, grid.all[0].chart.tool]), [null, "cursor"]);

    // A pick in the middle of the chart starts the replay there.
    await page.click(".cpane [data-act='replay']");
    const c = await page.locator(".cpane canvas").boundingBox();
    await page.mouse.click(c.x + c.width / 2, c.y + c.height / 2);
    const started = await inGrid(page, (grid) => {
      const p = grid.all[0];
      return [p.replay && p.replay.picking, p.chart.replaying, p.chart.tool, p.chart.replayN < p.chart.raw.n];
    });
    assert.deepEqual(started, [false, true, "cursor", true]);
    assert.deepEqual(await page.$$eval(".replay-bar > *", (els) => els.map((e) => e.textContent || e.title || e.dataset.tip)), [
      "Replay",
      "Play (Space)",
      "Next bar  →",
      "1×",
      "2×",
      "5×",
      "10×",
      "Trading is off during replay",
      "Exit replay",
    ]);
    const n0 = await inGrid(page, (grid) => grid.all[0].chart.replayN);
    await page.keyboard.press("ArrowRight");
    await page.click(".replay-bar [data-rb='step']");
    assert.equal(await inGrid(page, (grid) => grid.all[0].chart.replayN), n0 + 2);
    await page.keyboard.press("Space");
    assert.deepEqual(await inGrid(page, (grid) => [grid.all[0].replay.playing, grid.all[0].replay.speed]), [true, 1]);
    assert.equal(await tipText(page.locator(".replay-bar [data-rb='play']")), "Pause (Space)");
    await page.click(".replay-bar [data-speed='10']");
    assert.deepEqual(await inGrid(page, (grid) => [grid.all[0].replay.playing, grid.all[0].replay.speed]), [true, 10]);
    await page.keyboard.press("Space");
    assert.equal(await inGrid(page, (grid) => grid.all[0].replay.playing), false);
    await page.click(".replay-bar [data-rb='exit']");
    assert.deepEqual(await inGrid(page, (grid) => [grid.all[0].replay, grid.all[0].chart.replaying]), [null, false]);
    assert.equal(await page.locator(".replay-bar").count(), 0);

    // Started on the very first bar it still shows 20; near the end, steps reach the present.
    assert.equal(await inGrid(page, (grid) => grid.startReplay(grid.all[0], grid.all[0].chart.raw.t[0]) && grid.all[0].chart.replayN), 20);
    await inGrid(page, (grid) => grid.stopReplay(grid.all[0]));
    await clearToasts(page);
    await inGrid(page, (grid) => {
      const raw = grid.all[0].chart.raw;
      grid.startReplay(grid.all[0], raw.t[raw.n - 4]);
    });
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowRight");
    assert.deepEqual(await toasts(page), ["Replay reached the present."]);
    assert.deepEqual(await inGrid(page, (grid) => [grid.all[0].replay, grid.all[0].chart.replaying]), [null, false]);
    const seen = await page.evaluate(() => window.__seen);
    assert.deepEqual(seen, [
      ["replay", true, "pane"],
      ["replay", false, "pane"],
      ["replay", true, "pane"],
      ["replay", false, "pane"],
      ["replay", true, "pane"],
      ["replay", false, "pane"],
    ]);
    // The account's lines are today's: a replay draws none of them, and they come back after it.
    const drawnLines = (replaying) =>
      inGrid(
        page,
        (grid, K, on) => {
          const p = grid.all[0];
          const c = p.chart;
          if (on) grid.startReplay(p, c.raw.t[c.raw.n - 60]);
          c.setOrders([{ key: "p1", kind: "pos", price: c.raw.c[c.replaying ? c.replayN - 1 : c.raw.n - 1], color: "#2dd4bf", label: "BUY 0.10" }]);
          c.render();
          const rows = c.orderLay.rows.length;
          if (on) grid.stopReplay(p);
          c.setOrders([]);
          return rows;
        },
        replaying,
      );
    assert.deepEqual([await drawnLines(false), await drawnLines(true), await drawnLines(false)], [1, 0, 1]);
    await clearToasts(page);
    assert.deepEqual(app.problems, []);
  });

  test("picture: a download named for the chart that starts with the PNG signature, one toast", async () => {
    await clearToasts(page);
    const [file] = await Promise.all([page.waitForEvent("download"), page.click(".cpane [data-act='shot']")]);
    assert.match(file.suggestedFilename(), NAME);
    const bytes = readFileSync(await file.path());
    assert.deepEqual(bytes.subarray(0, 8), PNG);
    assert.deepEqual(await toasts(page), [`Saved ${file.suggestedFilename()} (sample data, watermarked).`]);
  });

  test("show: the symbol is set, its load awaited, and the time revealed", async () => {
    await page.evaluate(async () => {
      const { go } = await import("/src/app/nav.js");
      go("journal");
    });
    const at = await inGrid(page, async (grid) => {
      const { api } = await import("/src/api.js");
      const bars = await api.bars("XAUUSD", "M15");
      const t = bars[Math.floor(bars.length / 2)][0];
      await grid.show("XAUUSD", t);
      return t;
    });
    // The page comes back through a view transition, which applies on a later frame.
    await waitUntil(page, async () => (await import("/src/store.js")).S.page === "markets");
    const shown = await inGrid(page, (grid, K, t) => {
      const c = grid.all[0].chart;
      const { plotW } = c.layout();
      // The time is on screen (it is placed in the middle; bars may still arrive and move it).
      const right = Math.min(c.raw.n - 1, c.raw.n - 1 - Math.round(c.view.offset));
      const left = Math.max(0, right - Math.floor(plotW / c.view.barW));
      return [K.S.page, c.symbol, c.raw.t[left] <= t && t <= c.raw.t[right]];
    }, at);
    assert.deepEqual(shown, ["markets", "XAUUSD", true]);
    // A symbol the market lacks changes nothing.
    assert.equal(await inGrid(page, (grid) => grid.setSymbol("NOPE") || grid.activePane.cfg.symbol), "XAUUSD");
  });

  test("a strategy dropped on a pane raises bots:attach and flashes it; a Lens model goes to Lens", async () => {
    await record(page, ["bots:attach", "lens:drop"]);
    const got = await page.evaluate(async () => {
      const pane = document.querySelector(".cpane");
      const drop = (type, value) => {
        const dt = new DataTransfer();
        dt.setData(type, value);
        pane.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      };
      drop("application/x-tovik-bot", "trend-1");
      const flash = pane.classList.contains("flash");
      drop("application/x-tovik-lens", "m7");
      drop("text/plain", "nothing");
      return [window.__seen.map((e) => (e[0] === "lens:drop" ? [e[0], e[1].id, !!e[1].pane.cfg] : e)), flash];
    });
    const { symbol, tf } = await inGrid(page, (grid) => grid.all[0].cfg);
    assert.deepEqual(got, [[["bots:attach", { strategy: "trend-1", symbol, tf }], ["lens:drop", "m7", true]], true]);
  });
});

describe("chart tools inside the program", () => {
  let app;
  const dir = mkdtempSync(path.join(tmpdir(), "tovik-shot-"));
  const target = path.join(dir, "chart.png");
  before(async () => {
    app = await openApp({ shell: true, contextOptions: VIEW, hostOptions: { env: { TOVIK_TEST_SAVE_DIALOG: target } } });
    await booted(app.page);
    await ready(app.page);
  });
  after(async () => {
    if (app) await app.close();
    rmSync(dir, { recursive: true, force: true });
  });

  test("picture: the host writes the PNG's bytes, one toast", async () => {
    // Inside the program the broker gate covers the sample market's charts; the picture is taken
    // on a page that sees a connected account's market.
    const page = await app.newPage("/", {
      prepare: async (p) => {
        const info = JSON.parse(await (await fetch(`${app.host.origin}/api/info`, { headers: { Authorization: `Bearer ${app.host.token}` } })).text());
        await fakeHostCall(app, p, "GET", "/api/info", () => ({ value: { ...info, mode: "mt5" } }));
      },
    });
    await booted(page);
    await ready(page);
    await clearToasts(page);
    const sent = [];
    page.on("request", (r) => r.url().endsWith("/__shell/invoke") && sent.push(JSON.parse(r.postData() || "null")));
    await page.click(".cpane [data-act='shot']");
    await page.waitForFunction(() => document.querySelectorAll(".toast").length > 0);
    const call = sent.find((c) => c && c.args && c.args.path === "/api/save-file");
    assert.match(call.args.body.name, NAME);
    assert.equal(call.args.body.text, undefined);
    assert.ok(existsSync(target));
    assert.deepEqual(readFileSync(target).subarray(0, 8), PNG);
    const shown = await toasts(page);
    assert.equal(shown.length, 1);
    assert.match(shown[0], /^Saved tovik-EURUSD-M15-\d{4}-\d\d-\d{6}\.png( \(sample data, watermarked\))?\.$/);
  });

  test("a market with no symbols yet keeps the saved tab and loads once the list comes", async () => {
    const page = await app.newPage("/", {
      prepare: async (p) => {
        const info = JSON.parse(await (await fetch(`${app.host.origin}/api/info`, { headers: { Authorization: `Bearer ${app.host.token}` } })).text());
        await fakeHostCall(app, p, "GET", "/api/info", () => ({ value: { ...info, symbols: [] } }));
      },
    });
    await booted(page);
    await waitUntil(page, async () => {
      const { grid } = await import("/src/charts/grid.js");
      return grid.all.length === 1;
    });
    await page.waitForTimeout(500);
    const waiting = await inGrid(page, (grid) => [grid.all[0].cfg.symbol, grid.all[0].token, grid.all[0].chart.raw.n]);
    assert.deepEqual(waiting, ["EURUSD", null, 0]);
    await page.unrouteAll();
    await inGrid(page, async (grid, K) => {
      const { api } = await import("/src/api.js");
      K.S.info = await api.info();
      K.emit("info");
    });
    await ready(page);
    assert.equal(await inGrid(page, (grid) => grid.all[0].cfg.symbol), "EURUSD");
    await page.close();
  });
});
