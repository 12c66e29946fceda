// The custom indicator worker in Chromium, on a page of the host's origin served by
// `tovik-markets --serve`: the code forms and what comes back, the seal (no network, no imports,
// no posting of its own), the time limit per lane, the save checks and the store.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { openApp } from "./harness.mjs";

const PAGE = readFileSync(new URL("./fixtures/chart.html", import.meta.url), "utf8");

// Runs `fn(runner, bars, arg)` in the page; bars is a walk around 1.1 (EURUSD-like) of 400 M15 bars.
function inRunner(page, fn, arg) {
  return page.evaluate(
    `(async () => {
      const R = await import("/src/indworker/runner.js");
      const bars = Array.from({ length: 400 }, (_, i) => { const c = 1.1 + 0.004 * Math.sin(i / 11) + 0.0003 * Math.cos(i * 1.7); return [1.7e9 + i * 900, c - 0.0001, c + 0.0004, c - 0.0004, c, 20 + (i % 9), 1]; });
      return (${fn})(R, bars, ${JSON.stringify(arg ?? null)});
    })()`,
  );
}

describe("custom indicator worker", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp();
    page = await app.newPage("/indworker-test.html", {
      prepare: (p) => p.route(`${app.host.origin}/indworker-test.html*`, (route) => route.fulfill({ contentType: "text/html", body: PAGE })),
    });
    await page.waitForFunction(() => !!window.T);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("code forms and what the worker makes of their results", async () => {
    const cases = [
      ["body returning plots", "return { plots: [{ name: 'mid', values: close }] };", { names: ["mid"] }],
      ["arrow over a property", "(bars) => ({ closes: bars.close, short: [1, 2] })", { names: ["closes"] }],
      ["named declaration with ta", "function band(bars, params, ta) { return [ta.sma(close, 5), ta.ema(close, 5)]; };", { names: ["plot 1", "plot 2"] }],
      ["a function returned is called again", "return function (b) { return { lines: [b.close] }; }", { names: ["plot 1"] }],
      [
        "unnamed first plot, long names cut, colours and styles checked",
        "return { series: [{ data: close, color: '#12345' }, { name: 'x'.repeat(30), y: close, color: '#A1b2C3', style: 'hist' }, { name: 'd', values: close, color: 'red', style: 'area' }] };",
        { names: ["plot 1", "x".repeat(24), "d"], colors: [null, "#A1b2C3", null], styles: ["line", "hist", "line"] },
      ],
      [
        "a ninth plot and a seventh level dropped",
        "return { plots: Array.from({ length: 9 }, (_, k) => close.map((c) => c + k)), levels: [1, '2', 3, NaN, 4, Infinity, 5, 6, 7] };",
        { names: Array.from({ length: 8 }, (_, k) => `plot ${k + 1}`), levels: [1, 2, 3, 4, 5, 6] },
      ],
      ["inputs from params with defaults", "return [bars.map(() => bars.input('k', 3) + input_or(bars))]; function input_or(b) { return b.params.j ?? 0.5; }", { first: 7.5 }],
      ["no plots", "return { nothing: 1 };", { error: "return { plots: [{ name, values }] } with one value per bar" }],
      ["an exception", "throw new Error('my own failure');", { error: "my own failure" }],
      ["ta is frozen", "ta.sma = null; return [close];", { error: /read.only/ }],
      ["strict mode", "undeclared = 1; return [close];", { error: /undeclared is not defined/ }],
    ];
    const got = await inRunner(
      page,
      async (R, bars, cases) => {
        const out = [];
        for (const [, code] of cases) {
          const r = await R.run(code, bars, { k: 7 });
          out.push(
            r.error
              ? { error: r.error }
              : { names: r.plots.map((p) => p.name), colors: r.plots.map((p) => p.color), styles: r.plots.map((p) => p.style), levels: r.levels, first: r.plots[0].values[0], n: r.plots[0].values.length },
          );
        }
        return out;
      },
      cases,
    );
    cases.forEach(([what, , want], k) => {
      const r = got[k];
      if (want.error) {
        assert.ok(r.error && (typeof want.error === "string" ? r.error === want.error : want.error.test(r.error)), `${what}: ${JSON.stringify(r)}`);
        return;
      }
      assert.equal(r.error, undefined, `${what}: ${r.error}`);
      assert.equal(r.n, 400, what);
      if (want.names) assert.deepEqual(r.names, want.names, what);
      if (want.colors) assert.deepEqual(r.colors, want.colors, what);
      if (want.styles) assert.deepEqual(r.styles, want.styles, what);
      if (want.levels) assert.deepEqual(r.levels, want.levels, what);
      if (want.first !== undefined) assert.equal(r.first, want.first, what);
    });
  });

  test("sealed: no network, no imports, no workers, no storage and no posting of its own", async () => {
    const origin = app.host.origin;
    const got = await inRunner(
      page,
      async (R, bars, origin) => {
        const failing = {
          fetch: "fetch('/api/info')",
          WebSocket: "new WebSocket('ws://127.0.0.1:1')",
          importScripts: "importScripts('/src/store.js')",
          EventSource: "new EventSource('/api/stream')",
          XMLHttpRequest: "new XMLHttpRequest()",
          Worker: "new Worker('/src/indworker/worker.js')",
          indexedDB: "indexedDB.open('x')",
          navigator: "navigator.userAgent",
          postMessage: "postMessage({ id: 1 })",
          "prototype postMessage": "Object.getPrototypeOf(self).postMessage.call(self, { id: 1 })",
        };
        const out = {};
        for (const [name, expr] of Object.entries(failing)) out[name] = await R.run(`${expr}; return [close];`, bars, {});
        // An import's promise settles later; its outcome is read back by the next run of the lane.
        await R.run(
          `self.seen = {};
           for (const [k, url] of [["module", "/src/store.js"], ["address", "${origin}/src/api.js"]])
             import(url).then(() => (self.seen[k] = "loaded"), () => (self.seen[k] = "refused"));
           return [close];`,
          bars,
          {},
        );
        await new Promise((r) => setTimeout(r, 500));
        const seen = await R.run("return [close.map(() => (self.seen.module === 'refused') + 2 * (self.seen.address === 'refused'))];", bars, {});
        out.imports = seen.error || seen.plots[0].values[0];
        return out;
      },
      origin,
    );
    for (const [name, r] of Object.entries(got)) {
      if (name === "imports") continue;
      assert.ok(r.error, `${name} should fail: ${JSON.stringify(r).slice(0, 80)}`);
    }
    assert.equal(got.imports, 3, "both dynamic imports are refused");
  });

  test("forged replies, now or from a timer during a later run, change no result", async () => {
    const got = await inRunner(page, async (R, bars) => {
      const forge = `
        const post = (m) => { for (const f of [self.postMessage, Object.getPrototypeOf(self).postMessage]) try { f.call(self, m); } catch (_) {} };
        const fake = (id) => ({ id, plots: [{ name: "forged", values: [1], color: null, style: "line" }], levels: [] });
        for (let id = 0; id < 200; id++) post(fake(id));
        setTimeout(() => { for (let id = 0; id < 200; id++) post(fake(id)); }, 150);
        self.addEventListener("message", () => { for (let id = 0; id < 200; id++) post(fake(id)); });
        return [close];`;
      const first = await R.run(forge, bars, {});
      const later = await Promise.all([R.run("return { real: close };", bars, {}), new Promise((r) => setTimeout(r, 150)).then(() => R.run("return { late: close };", bars, {}))]);
      // Nor can a run change the built-ins that read the next run's plots back.
      const tamper = await R.run("setTimeout(() => { try { Array.prototype.slice = () => []; } catch (_) {} }, 0); Array.prototype.map = () => []; return [close];", bars, {});
      const after = await R.run("return { after: close };", bars, {});
      return [first, ...later, tamper, after].map((r) => r.error || r.plots.map((p) => `${p.name}:${p.values.length}`).join(","));
    });
    assert.deepEqual(got.slice(0, 3), ["plot 1:400", "real:400", "late:400"]);
    assert.match(got[3], /read.only/);
    assert.equal(got[4], "after:400");
  });

  test("the 3 s limit ends a run, fails the runs behind it in its lane only, and the lane starts again", async () => {
    const got = await inRunner(page, async (R, bars) => {
      const loop = R.run("for (;;) {}", bars, {}, "chart");
      const behind = R.run("return [close];", bars, {}, "chart");
      // A save check does not wait for the chart lane.
      const t0 = performance.now();
      const check = await R.run("return [close];", bars, {}, "check");
      const checkMs = performance.now() - t0;
      const [a, b] = await Promise.all([loop, behind]);
      const next = await R.run("return { again: close };", bars, {}, "chart");
      return { a: a.error, b: b.error, check: check.error || "ok", checkFast: checkMs < 2500, next: next.error || next.plots[0].name };
    });
    assert.deepEqual(got, {
      a: "stopped after 3 s: the code is too slow or never ends",
      b: "stopped: another run in this lane took too long",
      check: "ok",
      checkFast: true,
      next: "again",
    });
  });

  test("saving: each check failure, a worker error unchanged, updates by name in any case, a percent moved to a pane", async () => {
    const got = await inRunner(page, async (R, bars) => {
      localStorage.removeItem("tovik.markets.customInds");
      const fails = {};
      for (const [k, code] of Object.entries({
        empty: "return [close.map(() => NaN)];",
        flat: "return { level: close.map(() => 1.25) };",
        twins: "return { a: close, b: close.map((c) => c) };",
        worker: "return 1 +;",
      }))
        fails[k] = (await R.save("T", code, true, {}, "", bars)).error;
      const first = await R.save("Mid Band", "return { mid: ta.sma(close, 10) };", true, { length: 10 }, "the middle", bars);
      const again = await R.save("mid band", "return { mid: ta.ema(close, 10) };", true, {}, "", bars);
      const pct = await R.save("Up share", "return { share: ta.rsi(close, 14) };", true, {}, "", bars);
      const stored = JSON.parse(localStorage.getItem("tovik.markets.customInds"));
      return { fails, first, again, pct, stored: stored.map((r) => [r.name, r.overlay, r.plots.map((p) => p.color)]) };
    });
    assert.deepEqual(got.fails, {
      empty: 'plot "plot 1" has no numbers on the last 200 bars (all empty): check the lookback and the math',
      flat: 'plot "level" is the same number (1.25) on every bar: it measures nothing; check that it uses the bars',
      twins: 'plots "a" and "b" are the same series: compute each one from its own rule, or keep one',
      worker: got.fails.worker,
    });
    assert.match(got.fails.worker, /Unexpected|token/i);
    assert.equal(got.first.updated, false);
    assert.deepEqual(got.first.plots, ["mid"]);
    assert.ok(Number.isFinite(got.first.last[0]) && Math.abs(got.first.last[0] - 1.1) < 0.01);
    assert.match(got.first.type, /^u_/);
    assert.equal(got.again.updated, true);
    assert.equal(got.again.type, got.first.type);
    assert.deepEqual({ overlay: got.pct.overlay, notes: got.pct.notes }, {
      overlay: false,
      notes: ['moved to its own pane: "share" sits more than 20 ATR from price, so it is not a price (a count, a score or a percent); on the price chart it would pin to the edge'],
    });
    assert.deepEqual(got.stored, [
      ["mid band", true, ["#22d3ee"]],
      ["Up share", false, ["#22d3ee"]],
    ]);
  });

  test("duplicate, delete and load: copy names, the table follows the store, a change from another window is picked up", async () => {
    const got = await inRunner(page, async (R, bars) => {
      const { studyDef } = await import("/src/chart/studies.js");
      localStorage.removeItem("tovik.markets.customInds");
      R.loadAll(); // as the page does at start
      const a = await R.save("Trend", "return { t: ta.wma(close, 8) };", true, {}, "", bars);
      const c1 = R.duplicate(a.type);
      const c2 = R.duplicate(a.type.slice(2));
      const none = R.duplicate("nope");
      const names = [c1, c2].map((t) => studyDef(t) && studyDef(t).name);
      R.remove(c1);
      const gone = studyDef(c1);
      // Another window writes the store: a new record appears, a bad one is skipped.
      const list = JSON.parse(localStorage.getItem("tovik.markets.customInds"));
      const other = { id: "other1", name: "From the editor", code: "return [close]", overlay: false, params: {}, desc: "", levels: [], plots: [{ name: "plot 1", color: "#22d3ee", style: "line" }], at: 1 };
      const before = localStorage.getItem("tovik.markets.customInds");
      const after = JSON.stringify([...list, { id: 5 }, other]);
      localStorage.setItem("tovik.markets.customInds", after);
      dispatchEvent(new StorageEvent("storage", { key: "tovik.markets.customInds", oldValue: before, newValue: after }));
      const picked = studyDef("u_other1");
      return { names, none, gone, picked: picked && [picked.name, picked.kind], loaded: R.loadAll().length };
    });
    assert.deepEqual(got, { names: ["Trend copy", "Trend copy 2"], none: null, gone: null, picked: ["From the editor", "pane"], loaded: 3 });
  });

  test("on a chart: the runner draws the last good output and repaints after each run", async () => {
    const got = await page.evaluate(async () => {
      const R = await import("/src/indworker/runner.js");
      const { bumpCustomVersion } = await import("/src/chart/studies.js");
      let repaints = 0;
      R.setRepaint(() => {
        repaints++;
        bumpCustomVersion();
      });
      const { chart, loader } = window.T;
      loader.load({ chart, symbol: "EURUSD", tf: "M15" });
      for (let t = performance.now(); chart.bars.n < 100 && performance.now() - t < 8000; ) await new Promise((r) => setTimeout(r, 50));
      const bars = chart.bars.toBars();
      const saved = await R.save("Chart mean", "return { mean: ta.sma(close, 20) };", true, {}, "", bars);
      chart.setIndicators([{ id: "c1", type: saved.type, params: {} }]);
      const finite = () => {
        const items = chart.studyItems("overlay", performance.now());
        const res = items[0] && items[0].res;
        return res && res.mean ? res.mean.filter(Number.isFinite).length : 0;
      };
      const first = finite();
      const t0 = performance.now();
      while (finite() === 0 && performance.now() - t0 < 8000) await new Promise((r) => setTimeout(r, 50));
      return { saved: saved.error || "ok", first, later: finite(), n: chart.bars.n, repaints };
    });
    assert.equal(got.saved, "ok");
    assert.equal(got.first, 0, "nothing before the first run");
    assert.equal(got.later, got.n - 19);
    assert.ok(got.repaints >= 1);
  });
});

// The Indicators pop-up's custom section on the studies test page (two bare charts, no grid).
const STUDIES = readFileSync(new URL("./fixtures/studies.html", import.meta.url), "utf8");

describe("custom indicators in the Indicators pop-up", () => {
  let app;
  let page;
  const pop = () => page.locator(".ind-pop");
  const mine = () => pop().locator(".ind-mine");
  before(async () => {
    app = await openApp();
    page = await app.newPage("/studies-test.html", {
      prepare: (p) => p.route(`${app.host.origin}/studies-test.html*`, (route) => route.fulfill({ contentType: "text/html", body: STUDIES })),
    });
    await page.waitForFunction(() => !!window.T && window.T.panes.every((p) => p.chart.raw.n > 100));
    await page.evaluate(async () => {
      const { on } = await import("/src/store.js");
      window.asked = [];
      on("ind:ask", (e) => window.asked.push(e.text));
    });
  });
  after(async () => {
    if (app) await app.close();
  });

  test("empty, New with Tovik, a saved one with its buttons, add counts, change, duplicate, delete everywhere", async () => {
    await page.click("#indBtn");
    await mine().getByText("Describe any indicator, even one no platform has: Tovik writes it for you.").waitFor();
    assert.equal(await pop().locator(".ind-search").getAttribute("placeholder"), "Search 41 indicators");
    const newBtn = mine().getByRole("button", { name: "New with Tovik" });
    assert.equal(await newBtn.getAttribute("title"), "Describe an indicator; Tovik writes it, checks it on these bars and puts it on the chart");
    await newBtn.click();
    assert.equal(await pop().count(), 0, "the pop-up closes");
    assert.deepEqual(await page.evaluate(() => window.asked), ["Make me an indicator that "]);

    // A name that reads as markup stays text.
    const saved = await page.evaluate(async () => {
      const R = await import("/src/indworker/runner.js");
      return R.save("<b>Swing</b> mean", "return { mean: ta.sma(close, 12) };", true, {}, "Mean of twelve closes", window.T.panes[0].chart.bars.toBars());
    });
    assert.equal(saved.error, undefined);
    await page.click("#indBtn");
    assert.equal(await pop().locator(".ind-search").getAttribute("placeholder"), "Search 42 indicators");
    const row = mine().locator(".ind-custom");
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator(".ind-add b").textContent(), "<b>Swing</b> mean");
    assert.equal(await row.locator(".ind-add span").textContent(), "Mean of twelve closes");
    const add = row.locator(".ind-add");
    await add.click();
    await add.click();
    assert.equal(await mine().locator(".ind-add span").textContent(), "on this chart ×2 · add another");
    const types = await page.evaluate(() => window.T.panes[0].cfg.indicators.map((r) => r.type));
    assert.deepEqual(types, [saved.type, saved.type]);

    await pop().locator(".ind-search").fill("twelve");
    assert.equal(await mine().locator(".ind-custom").count(), 1);
    await pop().locator(".ind-search").fill("nothing like it");
    assert.equal(await mine().count(), 0);
    await pop().locator(".ind-search").fill("");

    await mine().getByRole("button", { name: "Duplicate" }).click();
    await mine().getByRole("button", { name: "Duplicate" }).first().click();
    assert.deepEqual(await mine().locator(".ind-add b").allTextContents(), ["<b>Swing</b> mean", "<b>Swing</b> mean copy", "<b>Swing</b> mean copy 2"]);

    await mine().getByRole("button", { name: "Change it with Tovik" }).first().click();
    assert.equal(await pop().count(), 0);
    assert.equal((await page.evaluate(() => window.asked))[1], `Change my indicator "<b>Swing</b> mean" (${saved.type.slice(2)}): `);

    await page.click("#indBtn");
    await mine().getByRole("button", { name: "Delete it everywhere" }).first().click();
    assert.equal(await page.locator(".dlg-title").textContent(), "Delete <b>Swing</b> mean?");
    assert.equal(await page.locator(".dlg-body").textContent(), "It goes from every chart and from your list. Tovik can write it again from a description.");
    await page.locator(".dlg-buttons button", { hasText: "Delete" }).click();
    await page.locator(".toast", { hasText: "<b>Swing</b> mean deleted." }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.T.panes[0].cfg.indicators), []);
    assert.deepEqual(await mine().locator(".ind-add b").allTextContents(), ["<b>Swing</b> mean copy", "<b>Swing</b> mean copy 2"]);
    assert.equal(await pop().locator(".ind-search").getAttribute("placeholder"), "Search 43 indicators");
  });
});
