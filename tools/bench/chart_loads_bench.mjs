#!/usr/bin/env node
// Chart loads in Chromium through `tovik-markets --serve` with the real host and engine on the sample
// market: the time from asking every pane of a layout to load until the last one has painted its
// bars. The reference is one chart alone, loaded the same way in the same page; the six charts load
// at once with the event stream open and a backtest running all the while, and once more with five
// backtests holding their calls (more than the browser's six connections to the host leave free).
//   node tools/bench/chart_loads_bench.mjs [runs]   (TOVIK_MARKETS_BIN picks the host binary)
import { booted, launchBrowser, startHost, waitUntil } from "../../tests/e2e/harness.mjs";
import { median } from "./stats.mjs";

const runs = Number(process.argv[2]) || 9;
const MARKETS = ["EURUSD", "GBPUSD", "USDJPY", "XAUUSD", "EURUSD", "GBPUSD"];
const TFS = ["M5", "M15", "H1", "M30", "H4", "M1"];

// A backtest with work in it: an average cross over every one-minute bar, every tick modelled.
const BUSY = `export const meta = { name: "Bench cross", inputs: { fast: 8, slow: 34 } };
export function onBar(ctx) {
  const f = ctx.ta.ema(ctx.close, ctx.inputs.fast);
  const s = ctx.ta.ema(ctx.close, ctx.inputs.slow);
  if (ctx.crossAbove(f, s)) { if (ctx.position < 0) ctx.closePosition("up"); ctx.buy({ why: "up" }); }
  else if (ctx.crossBelow(f, s)) { if (ctx.position > 0) ctx.closePosition("down"); ctx.sell({ why: "down" }); }
}
`;
// One that only waits: it holds its call without using the processor.
const SLEEPER = "import time\nmeta = {}\ntime.sleep(600)\ndef on_bar(ctx):\n    pass\n";

const host = await startHost({ env: { TOVIK_JOB_SECONDS: "900" } });
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  await page.goto(`${host.origin}/?token=${host.token}`);
  await booted(page);
  await waitUntil(page, async () => {
    const { grid } = await import("/src/charts/grid.js");
    return grid.all.length > 0 && grid.all.every((p) => p.chart.raw.n > 0);
  }, null, { timeout: 60000 });

  // Lays out `count` panes with their markets, then times one load of them all to the last paint.
  const loadAll = (count) =>
    page.evaluate(
      async ([count, markets, tfs]) => {
        const { grid } = await import("/src/charts/grid.js");
        const { load } = await import("/src/charts/grid/panes.js");
        grid.setLayout(count === 6 ? "6" : "1");
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const panes = grid.all.slice(0, count);
        panes.forEach((p, i) => {
          p.cfg.symbol = markets[i];
          p.cfg.tf = tfs[i];
        });
        const t0 = performance.now();
        for (const p of panes) load(p);
        // A pane counts once a frame was drawn after its bars arrived.
        const got = new Map();
        return new Promise((resolve) => {
          const check = () => {
            const now = performance.now();
            for (const p of panes) if (!got.has(p) && p.chart.raw.n > 0) got.set(p, now);
            if (got.size === panes.length && panes.every((p) => p.chart.lastDraw >= got.get(p))) resolve(Math.max(...panes.map((p) => p.chart.lastDraw)) - t0);
            else requestAnimationFrame(check);
          };
          check();
        });
      },
      [count, MARKETS, TFS],
    );

  // Keeps `n` backtests of `script` in flight from the page, each started again when it ends.
  const keepRunning = (script, n, model) =>
    page.evaluate(
      ([script, n, model]) => {
        window.__benchJobs = { on: true, done: 0 };
        const again = async () => {
          const { api } = await import("/src/api.js");
          while (window.__benchJobs.on) {
            await api.backtest(script, "EURUSD", "M1", {}, { balance: 10000, commission: 0, model }).catch(() => null);
            window.__benchJobs.done++;
          }
        };
        for (let i = 0; i < n; i++) again();
      },
      [script, n, model],
    );
  const stopRunning = () => page.evaluate(() => (window.__benchJobs.on = false));

  const alone = [];
  for (let i = 0; i < runs; i++) alone.push(await loadAll(1));
  await keepRunning(BUSY, 1, "ticks");
  await page.waitForTimeout(1000);
  const aloneBusy = [];
  const six = [];
  for (let i = 0; i < runs; i++) {
    aloneBusy.push(await loadAll(1));
    six.push(await loadAll(6));
  }
  await stopRunning();
  const finished = await page.evaluate(() => window.__benchJobs.done);

  // Five calls that hold their connection: beside the event stream they would take all six.
  await page.evaluate((script) => {
    window.__sleepers = [];
    return import("/src/api.js").then(({ api }) => {
      for (let i = 0; i < 5; i++) api.backtest(script, "EURUSD", "M15").catch(() => null);
    });
  }, SLEEPER);
  await page.waitForTimeout(1000);
  const sixHeld = [];
  for (let i = 0; i < Math.min(runs, 5); i++) sixHeld.push(await loadAll(6));

  const ms = (v) => `${v.toFixed(0)} ms`;
  const idle = median(alone);
  const ref = median(aloneBusy);
  const x = (v, r) => `${(v / r).toFixed(2)}x`;
  console.log(`chart loads through --serve, ${runs} runs each, medians, the event stream open throughout`);
  console.log(`  one chart, nothing else running:                  ${ms(idle)}`);
  console.log(`  one chart, a backtest running (the reference):    ${ms(ref)}`);
  console.log(`  six charts at once, a backtest running:           ${ms(median(six))}  ${x(median(six), ref)} the reference (goal <= 2x), ${x(median(six), idle)} the idle chart  [${finished} backtests ended meanwhile]`);
  console.log(`  six charts at once, five backtests holding calls: ${ms(median(sixHeld))}  ${x(median(sixHeld), ref)} the reference`);
} finally {
  await browser.close().catch(() => {});
  await host.stop();
}
