// Chart loads in a plain browser that always end: with long calls holding connections beside the
// event stream, and with a host that does not answer a pane's bars.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp, waitUntil } from "./harness.mjs";
import { VIEW, clearToasts, fresh, inGrid, ready } from "./chart_page.mjs";

// A strategy whose backtest holds its call for two minutes without using the processor.
const SLEEPER = "import time\nmeta = {}\ntime.sleep(120)\ndef on_bar(ctx):\n    pass\n";

// Holds the first `count` requests matching `pattern` until `release()`; the page may give up on
// them meanwhile.
async function holdFirst(page, pattern, count) {
  let release;
  const held = new Promise((r) => (release = r));
  let n = 0;
  const handler = async (route) => {
    n += 1;
    if (n <= count) await held;
    await route.continue().catch(() => {});
  };
  await page.route(pattern, handler);
  return { release, seen: () => n, done: () => page.unroute(pattern, handler) };
}

const painted = (page, count) =>
  waitUntil(page, async (count) => {
    const { grid } = await import("/src/charts/grid.js");
    return grid.all.length === count && grid.all.every((p) => p.chart.raw.n > 0 && p.chart.lastDraw > 0);
  }, count, { timeout: 20000 });

describe("chart loads", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ contextOptions: VIEW, hostOptions: { env: { TOVIK_JOB_SECONDS: "600" } } });
    page = app.page;
    await booted(page);
    await ready(page);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("six charts loading at once paint while five backtests hold their calls and the event stream is open", async () => {
    await page.evaluate(async (script) => {
      const { api } = await import("/src/api.js");
      for (let i = 0; i < 5; i++) api.backtest(script, "EURUSD", "M15").catch(() => {});
    }, SLEEPER);
    // The backtests are out (or wait their turn in the page) before the charts ask.
    await new Promise((r) => setTimeout(r, 1000));
    await inGrid(page, (grid) => grid.setLayout("6"));
    await painted(page, 6);
    await fresh(page);
  });

  test("a pane whose bars get no answer says so after a retry, and Try again loads it", async () => {
    const target = (url) => url.pathname === "/api/bars" && url.searchParams.get("symbol") === "GBPUSD" && !url.searchParams.has("only");
    // The first read and its quiet retry are held for 30 s; what comes later is answered.
    const held = await holdFirst(page, target, 2);
    const timer = setTimeout(() => held.release(), 30000);
    try {
      await page.evaluate(async () => {
        const { WAITS } = await import("/src/api.js");
        WAITS.bars = 1000;
      });
      await inGrid(page, (grid) => {
        grid.setPaneTf(grid.all[0], "H1");
        grid.setPaneSymbol(grid.all[0], "GBPUSD");
      });
      const notice = page.locator(".cpane .pane-fail");
      await notice.waitFor({ timeout: 15000 });
      assert.equal(await notice.locator("div").textContent(), "Could not load GBPUSD H1: the program did not answer in 1 s.");
      assert.equal(held.seen(), 2, "one quiet retry");
      await notice.getByRole("button", { name: "Try again" }).click();
      await waitUntil(page, async () => {
        const { grid } = await import("/src/charts/grid.js");
        const c = grid.all[0].chart;
        return grid.all[0].cfg.symbol === "GBPUSD" && c.raw.n > 0;
      });
      assert.equal(await page.locator(".cpane .pane-fail").count(), 0);
    } finally {
      clearTimeout(timer);
      held.release();
      await held.done();
      await page.evaluate(async () => {
        (await import("/src/api.js")).WAITS.bars = 20000;
      });
      await clearToasts(page);
    }
  });
});
