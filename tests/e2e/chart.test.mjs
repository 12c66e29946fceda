// The chart in Chromium on the sample market through the real host (the window's script interface
// over the loopback transport): loading, every chart type painted where its bars are, wheel and
// drag, live ticks, replay, and the bound on tiny boxes.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { openApp } from "./harness.mjs";

const PAGE = readFileSync(new URL("./fixtures/chart.html", import.meta.url), "utf8");
const TYPES = ["candles", "hollow", "bars", "heikin", "line", "area", "renko", "range", "linebreak"];

// The test page on the host's origin, and the page errors and console errors it shows.
async function chartPage(app) {
  const problems = [];
  const page = await app.newPage("/chart-test.html", {
    prepare: (p) => {
      p.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      p.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
      return p.route(`${app.host.origin}/chart-test.html*`, (route) => route.fulfill({ contentType: "text/html", body: PAGE }));
    },
  });
  await page.waitForFunction(() => !!window.T);
  return { page, problems };
}

// Loads a pane and waits for the fresh bars.
async function load(page, symbol, tf) {
  await page.evaluate(
    ([symbol, tf]) => {
      window.pane = { chart: window.T.chart, symbol, tf };
      window.T.loader.load(window.pane);
    },
    [symbol, tf],
  );
  await page.waitForFunction(() => {
    const st = window.T.chart.status;
    return st && /^(⚡ Ready|Could not load)/.test(st.text);
  });
}

const settle = (page) =>
  page.waitForFunction(() => {
    const v = window.T.chart.view;
    return !v.goalW && !v.glide;
  });

describe("chart on the sample market", () => {
  let app;
  let page;
  let problems;
  before(async () => {
    app = await openApp({ shell: true });
    ({ page, problems } = await chartPage(app));
    await load(page, "EURUSD", "M15");
  });
  after(async () => {
    if (app) await app.close();
  });

  test("loads the sample bars with the load's status and event", async () => {
    const got = await page.evaluate(() => ({
      n: window.T.chart.raw.n,
      symbol: window.T.chart.symbol,
      tf: window.T.chart.tf,
      status: window.T.chart.status.text,
      events: window.T.events,
    }));
    assert.ok(got.n > 500, `${got.n} bars`);
    assert.equal(got.symbol, "EURUSD");
    assert.equal(got.tf, 900);
    assert.match(got.status, /^⚡ Ready in \d+ ms$/);
    assert.deepEqual(got.events, ["pane:loaded"]);
  });

  test("every chart type paints where its bars are", async () => {
    const painted = await page.evaluate(async (types) => {
      const { chart } = window.T;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const ctx = chart.canvas.getContext("2d");
      const dpr = window.devicePixelRatio || 1;
      const out = {};
      for (const type of types) {
        chart.setType(type);
        // Until the drawn price range has glided to the new bars and the load's last bars have grown in.
        for (let k = 0; k < 200 && (k < 2 || chart.range.gliding || chart.dirty || chart.growFrom !== Infinity); k++) await frame();
        const F = chart.F;
        const px = ctx.getImageData(0, 0, chart.canvas.width, chart.canvas.height).data;
        const bg = [7, 8, 15];
        const isPainted = (x, y) => {
          const i = (Math.round(y * dpr) * chart.canvas.width + Math.round(x * dpr)) * 4;
          return Math.abs(px[i] - bg[0]) + Math.abs(px[i + 1] - bg[1]) + Math.abs(px[i + 2] - bg[2]) > 40;
        };
        let hit = 0;
        let seen = 0;
        let empty = 0;
        for (let i = Math.max(F.first, F.last - 30); i <= F.last; i++) {
          const x = F.x(i);
          if (x < 30 || x > F.plotW - 2) continue;
          seen++;
          // The line is a smooth curve through the closes' midpoints: it passes between neighbours.
          const line = type === "line" || type === "area";
          const near = [i - 1, i, i + 1].map((k) => F.y(F.cols.c[Math.min(F.last, Math.max(0, k))]));
          const y0 = line ? Math.min(...near) - 2 : F.y(F.cols.h[i]);
          const y1 = line ? Math.max(...near) + 2 : F.y(F.cols.l[i]);
          let found = false;
          for (let y = Math.ceil(y0); y <= y1 && !found; y++) for (let dx = -1; dx <= 1 && !found; dx++) found = isPainted(x + dx, y);
          if (found) hit++;
          // Well above the bar (outside its range, below the legend): no series paint there.
          const above = F.y(F.cols.h[i]) - 40;
          if (above > 60 && isPainted(x, above)) empty++;
        }
        out[type] = { seen, hit, empty, drawn: F.n };
      }
      chart.setType("candles");
      return out;
    }, TYPES);
    for (const type of TYPES) {
      const r = painted[type];
      assert.ok(r.seen >= 5, `${type}: bars on screen (${JSON.stringify(r)})`);
      assert.ok(r.hit >= r.seen * 0.9, `${type}: painted at its bars (${JSON.stringify(r)})`);
      assert.ok(r.empty <= r.seen * 0.2, `${type}: not painted everywhere (${JSON.stringify(r)})`);
    }
    // Box types draw synthetic bars of their own.
    assert.notEqual(painted.renko.drawn, painted.candles.drawn);
  });

  test("wheel zooms around the newest bar while live, drag pans, a horizontal wheel pans", async () => {
    const box = await page.locator("canvas").boundingBox();
    const read = () =>
      page.evaluate(() => {
        const c = window.T.chart;
        return { barW: c.view.barW, offset: c.view.offset, lastX: c.F.x(c.F.n - 1) };
      });
    await page.evaluate(() => window.T.chart.goLive());
    const before = await read();
    await page.mouse.move(box.x + 300, box.y + 200);
    await page.mouse.wheel(0, -200);
    await settle(page);
    const zoomed = await read();
    assert.ok(zoomed.barW > before.barW * 1.3, `zoomed in: ${before.barW} → ${zoomed.barW}`);
    assert.ok(Math.abs(zoomed.lastX - before.lastX) < 1, "the newest bar stays in place");

    await page.mouse.move(box.x + 300, box.y + 200);
    await page.mouse.down();
    for (let k = 1; k <= 10; k++) await page.mouse.move(box.x + 300 + k * 20, box.y + 200);
    await page.waitForTimeout(120); // no flick: the chart stops where it was dropped
    await page.mouse.up();
    await settle(page);
    const dragged = await read();
    assert.ok(Math.abs(dragged.offset - zoomed.offset - 200 / zoomed.barW) < 0.5, `dragged ${zoomed.offset} → ${dragged.offset}`);

    // Scrolled back, the zoom keeps the bar under the pointer.
    await page.mouse.move(box.x + 300, box.y + 200);
    const under = await page.evaluate(([x]) => window.T.chart.F.barAt(x), [300]);
    await page.mouse.wheel(0, 150);
    await settle(page);
    const after = await page.evaluate(([x]) => window.T.chart.F.barAt(x), [300]);
    assert.ok(Math.abs(after - under) < 0.5, `bar under the pointer ${under} → ${after}`);

    const beforePan = await read();
    await page.mouse.wheel(-120, 0);
    await page.waitForTimeout(50);
    const panned = await read();
    assert.ok(panned.offset > beforePan.offset, "a horizontal wheel pans back in time");
    assert.equal(panned.barW, beforePan.barW);

    await page.mouse.dblclick(box.x + 300, box.y + 200);
    const live = await read();
    assert.equal(live.offset, -6, "a double click goes live");
  });

  test("pointer gestures on order lines and drawing tools reach the owner", async () => {
    const box = await page.locator("canvas").boundingBox();
    const setup = await page.evaluate(() => {
      const { chart } = window.T;
      chart.goLive();
      chart.render();
      const F = chart.F;
      const price = (F.lo + F.hi) / 2;
      window.calls = [];
      chart.onOrderMove = (line, p) => window.calls.push(["move", line.key, p, line.pending === true]);
      chart.onDrawingsChange = (list, added) => window.calls.push(["drawings", list.length, added && added.type]);
      chart.setOrders([{ key: "o1", kind: "pend", price, label: "BUY LIMIT 0.10", drag: true, color: "#2dd4bf" }]);
      chart.render();
      return { y: F.y(price), digits: chart.digits };
    });
    const y = box.y + setup.y;
    const drag = async (dy) => {
      await page.mouse.move(box.x + 400, y);
      await page.mouse.down();
      await page.mouse.move(box.x + 400, y + dy / 2);
      await page.mouse.move(box.x + 400, y + dy);
      await page.mouse.up();
    };
    await drag(2);
    assert.deepEqual(await page.evaluate(() => window.calls), [], "a 2 px drag snaps back and calls nothing");
    await drag(40);
    const [move] = await page.evaluate(() => window.calls);
    assert.equal(move[0], "move");
    assert.equal(move[1], "o1");
    assert.equal(move[3], true, "marked pending");
    assert.equal(Number(move[2].toFixed(setup.digits)), move[2], "rounded to the digits");

    // Trend line the click-click way, then Delete removes the selected drawing.
    await page.evaluate(() => {
      window.T.chart.setOrders([]);
      window.T.chart.setTool("trend");
      window.calls = [];
    });
    await page.mouse.click(box.x + 200, box.y + 150);
    await page.mouse.click(box.x + 320, box.y + 220);
    await page.evaluate(() => window.T.chart.setTool("cursor"));
    await page.keyboard.press("Delete");
    assert.deepEqual(await page.evaluate(() => window.calls), [
      ["drawings", 1, "trend"],
      ["drawings", 0, undefined],
    ]);

    // Keys on the focused canvas: ← moves 5 bars back, End goes live.
    const before = await page.evaluate(() => window.T.chart.view.offset);
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.evaluate(() => window.T.chart.view.offset), before + 5);
    await page.keyboard.press("End");
    assert.equal(await page.evaluate(() => window.T.chart.view.offset), -6);
  });

  test("every overlay layer draws from its plain record", async () => {
    const got = await page.evaluate(async () => {
      const { chart } = window.T;
      const { registerStudies } = await import("/src/chart/studies.js");
      const sma = (bars, n) => bars.map((_, i) => (i < n - 1 ? NaN : bars.slice(i - n + 1, i + 1).reduce((a, b) => a + b[4], 0) / n));
      registerStudies({
        testband: {
          name: "Band",
          kind: "overlay",
          params: { period: 10 },
          lines: [["mid", "#fbbf24"], ["up", "#a78bfa"], ["dn", "#a78bfa"]],
          fill: ["up", "dn", "rgba(167,139,250,0.08)"],
          calc: (bars, p) => {
            const mid = sma(bars, p.period);
            return { mid, up: mid.map((v) => v + 0.001), dn: mid.map((v) => v - 0.001) };
          },
        },
        testosc: {
          name: "Osc",
          kind: "pane",
          params: { period: 5 },
          lines: [["v", "#22d3ee"]],
          hist: "h",
          guides: [0],
          calc: (bars) => ({ v: bars.map((b) => b[4] - b[1]), h: bars.map((b) => (b[4] - b[1]) / 2) }),
        },
      });
      chart.goLive();
      chart.setType("candles");
      const raw = chart.raw;
      const n = raw.n;
      const t = (k) => raw.t[n - 1 - k];
      const c = (k) => raw.c[n - 1 - k];
      chart.setIndicators([
        { id: "a", type: "testband", params: { period: 10 } },
        { id: "b", type: "testosc" },
      ]);
      chart.setLevels([{ price: c(3), label: "Pivot", tovik: true }, { high: c(0) + 0.001, low: c(0), label: "Zone" }]);
      chart.setTrades([{ entry_time: t(40), exit_time: t(10), entry: c(40), exit: c(10), side: "buy", pnl: 12 }]);
      chart.setNotes([[t(20), "A note"]]);
      chart.setPins([{ t: t(25), price: c(25), text: "Pinned" }]);
      chart.setMarks([{ t: t(30), text: "Mark" }]);
      chart.setBotLayers([
        {
          plots: [{ name: "fast", color: "#f472b6", pts: [[t(30), c(30)], [t(5), c(5)]] }],
          draw: [
            { kind: "hline", price: c(8), label: "stop", style: "dash" },
            { kind: "vline", time: t(12), label: "entry" },
            { kind: "box", from: { time: t(20), price: c(20) }, to: { time: t(15), price: c(15) }, alpha: 0.3 },
            { kind: "label", time: t(9), price: c(9), text: "here" },
            { kind: "arrow", time: t(7), price: c(7), dir: "down", text: "sell" },
          ],
        },
      ]);
      chart.setLens({
        band: [{ t: t(50), call: "volatile", p: 0.7 }],
        ghosts: [{ pts: [{ t: t(0) + 900, p: c(0) }, { t: t(0) + 1800, p: c(0) + 0.0005 }] }],
        cone: {
          t0: t(0),
          c0: c(0),
          bands: "both",
          steps: [1, 2, 3].map((k) => ({ t: t(0) + k * 900, p: [-2, -1, 0, 1, 2].map((q) => c(0) + q * 0.0003 * k) })),
        },
      });
      chart.setAnchors([t(60)]);
      chart.setProfile(true);
      chart.setSessions(true);
      chart.setSeparators(true);
      chart.setTovikV([{ time: t(35), color: "#f59e0b", label: "news" }]);
      chart.setInfo(["Sample feed", "Spread 1.2"]);
      chart.setWatermark("SAMPLE DATA · not market prices");
      const pt = (k, dp = 0) => ({ t: t(k), p: c(k) + dp });
      const kinds = ["trend", "ray", "rect", "fib", "measure"].map((type, i) => ({ id: type, type, pts: [pt(30 + i), pt(20 + i, 0.0005)] }));
      kinds.push({ id: "h", type: "hline", pts: [pt(1)] }, { id: "v", type: "vline", pts: [pt(2)] });
      kinds.push({ id: "tx", type: "text", text: "Hi", pts: [pt(4)] });
      kinds.push({ id: "lg", type: "long", pts: [pt(15), { t: t(3), p: c(15) - 0.001 }, { t: t(3), p: c(15) + 0.002 }] });
      kinds.push({ id: "pn", type: "pen", closed: true, pts: [pt(10), pt(8, 0.001), pt(6)] });
      chart.setDrawings(kinds);
      chart.select("lg");
      chart.hover = { x: 400, y: 200 };
      let legend = -1;
      chart.onLegend = (px) => (legend = px);
      chart.render();
      const F = chart.F;
      const ctx = chart.canvas.getContext("2d");
      const lay = chart.layout();
      // The pane strip below the price area holds the oscillator's drawing.
      const pane = ctx.getImageData(0, lay.priceH + 4, F.plotW, lay.paneH - 8).data;
      let paneInk = 0;
      for (let i = 0; i < pane.length; i += 4) if (pane[i] + pane[i + 1] + pane[i + 2] > 120) paneInk++;
      const snapshot = chart.snapshot();
      for (const fn of ["setIndicators", "setLevels", "setTrades", "setNotes", "setPins", "setMarks", "setBotLayers", "setDrawings", "setTovikV", "setAnchors", "setInfo"]) chart[fn]([]);
      chart.setLens(null);
      chart.setProfile(false);
      chart.setSessions(false);
      chart.setSeparators(false);
      chart.setWatermark("");
      chart.hover = null;
      return { paneH: lay.paneH, paneInk, legend, png: snapshot.slice(0, 22) };
    });
    assert.ok(got.paneH >= 56, "a study pane below the price area");
    assert.ok(got.paneInk > 100, `the pane is drawn (${got.paneInk} px)`);
    assert.ok(got.legend > 30, "the legend's bottom is reported below the study and info rows");
    assert.equal(got.png, "data:image/png;base64,");
    assert.deepEqual(problems, []);
  });

  test("follows live ticks of its symbol from the quote feed", async () => {
    const got = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const { chart, api, followQuote } = window.T;
          const quotes = [];
          setTimeout(() => reject(new Error(`only ${quotes.length} quotes`)), 8000);
          const stop = api.stream({
            tick: (q) => {
              const moved = followQuote([window.pane], q);
              if (q.symbol !== "EURUSD") return;
              quotes.push(q);
              if (quotes.length < 3) return;
              stop();
              const n = chart.raw.n;
              const bar = chart.raw.bar(n - 1);
              resolve({ moved, bid: q.bid, bar, barTime: Math.floor(q.time_msc / 1000 / 900) * 900 });
            },
          });
        }),
    );
    assert.equal(got.moved, 1);
    assert.equal(got.bar[4], got.bid, "the last bar closes at the latest bid");
    assert.equal(got.bar[0], got.barTime, "in the tick's bar period");
    assert.ok(got.bar[2] >= got.bid && got.bar[3] <= got.bid);
  });

  test("bar replay: starts at 20 bars, steps, ends once; ticks change only the hidden bars", async () => {
    const got = await page.evaluate(() => {
      const { chart } = window.T;
      let ended = 0;
      chart.onReplayEnd = () => ended++;
      const n = chart.raw.n;
      chart.startReplay(5);
      const first = chart.count;
      chart.stepReplay(3);
      const stepped = chart.count;
      const lastShown = chart.bars.c[chart.count - 1];
      chart.tick(chart.raw.c[n - 1] + 0.01, chart.raw.t[n - 1] * 1000);
      const afterTick = [chart.count, chart.bars.c[chart.count - 1]];
      chart.render();
      let steps = 0;
      while (chart.stepReplay(50)) steps++;
      const more = chart.stepReplay(1);
      return { first, stepped, lastShown, afterTick, ended, more, replaying: chart.replaying, count: chart.count, n };
    });
    assert.equal(got.first, 20);
    assert.equal(got.stepped, 23);
    assert.deepEqual(got.afterTick, [23, got.lastShown]);
    assert.equal(got.ended, 1);
    assert.equal(got.more, false);
    assert.equal(got.replaying, false);
    assert.equal(got.count, got.n);
  });

  test("a renko box tiny against the price range is bounded and says so", async () => {
    const got = await page.evaluate(() => {
      const { chart } = window.T;
      const t0 = performance.now();
      chart.setStyle({ box: 1e-9 });
      chart.setType("renko");
      chart.render();
      const out = { ms: performance.now() - t0, note: chart.shapeNote, drawn: chart.count };
      chart.setStyle({});
      chart.setType("candles");
      chart.render();
      out.after = chart.shapeNote;
      return out;
    });
    assert.match(got.note, /^Renko box 1e-9 is too small for this price range: showing the first 100,000 boxes\.$/);
    assert.equal(got.drawn, 100000);
    assert.equal(got.after, "");
  });

  test("an unknown symbol shows the host's reason", async () => {
    await load(page, "NOPE", "M15");
    const got = await page.evaluate(() => ({ status: window.T.chart.status, events: window.T.events.slice(-2) }));
    assert.equal(got.status.text, "Could not load NOPE M15: unknown symbol NOPE");
    assert.equal(got.status.kind, "err");
    assert.deepEqual(got.events, ["toast: Could not load NOPE M15: unknown symbol NOPE", "pane:loaded"]);
    assert.deepEqual(problems, []);
  });
});
