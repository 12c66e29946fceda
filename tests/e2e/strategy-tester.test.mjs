// The Strategy Tester page through the real host and engine on the sample market: the settings
// panel, each modelling choice, the forward column, the replay, the lab's record of a tester run,
// the optimisation grid and the saved runs' selection.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp } from "./harness.mjs";
import { inModule, postsTo, runCount, until } from "./strategy_kit.mjs";

const VIEW = { viewport: { width: 1400, height: 900 } };
const EMA = `export const meta = { name: "Cross", risk: "0.5%", inputs: { fast: 10, slow: 30 } };
export function onBar(ctx) {
  const { fast, slow } = ctx.inputs;
  const f = ctx.ta.ema(ctx.close, fast);
  const s = ctx.ta.ema(ctx.close, slow);
  const atr = ctx.ta.atr(14);
  if (ctx.crossAbove(f, s)) { if (ctx.position < 0) ctx.closePosition("up"); ctx.buy({ stop: 2 * atr, target: 3 * atr, why: "up" }); }
  else if (ctx.crossBelow(f, s)) { if (ctx.position > 0) ctx.closePosition("down"); ctx.sell({ stop: 2 * atr, target: 3 * atr, why: "down" }); }
}
`;

const inTester = (page, fn, arg) => inModule(page, "/src/strategies/tester.js", fn, arg);
const hud = (page) => page.locator(".bt-hud");

describe("the strategy tester", () => {
  let app;
  let page;
  let backtests;
  let sweeps;
  before(async () => {
    app = await openApp({ contextOptions: VIEW });
    page = app.page;
    // Engine work beside other suites can take far longer than the page's usual wait.
    page.setDefaultTimeout(60000);
    await page.addInitScript((src) => {
      if (localStorage.getItem("tovik.markets.strategies")) return;
      localStorage.setItem("tovik.markets.strategies", JSON.stringify([{ id: "s1", name: "Cross", source: src, updated: 1 }]));
      localStorage.setItem("tovik.markets.tester", JSON.stringify({ tf: "W1", visual: false, forward: true }));
    }, EMA);
    await page.reload();
    backtests = postsTo(page, "/api/backtest");
    sweeps = postsTo(page, "/api/sweep");
    await booted(page);
    await page.evaluate(async () => (await import("/src/store.js")).emit("go", "backtests"));
    await page.locator("#p-backtests .bt-start").waitFor();
  });
  after(async () => {
    if (app) await app.close();
  });

  test("a stored W1 shows H1; the preview counts the bars", async () => {
    assert.equal(await page.locator('[data-f="tf"]').inputValue(), "H1");
    assert.equal(await page.locator('[data-f="strategy"]').inputValue(), "s1");
    assert.deepEqual(await page.locator(".bt-ml").allTextContents(), ["Every tick", "1-minute OHLC", "Bar OHLC", "Open prices only"]);
    await until("the preview", () => page.evaluate(() => document.querySelector(".bt-chart canvas") && true));
    assert.deepEqual(await inTester(page, (t) => t.settings()), { balance: 10000, commission: 0, model: "m1" });
  });

  test("Start with each model names it, and the two minute-bar models run on minute bars", async () => {
    for (const [id, label] of [
      ["ticks", "Every tick"],
      ["m1", "1-minute OHLC"],
      ["ohlc", "Bar OHLC"],
      ["open", "Open prices only"],
    ]) {
      await page.locator(`input[data-f="model"][value="${id}"]`).check();
      const sent = backtests.length;
      await page.click(".bt-start");
      await hud(page).filter({ hasText: /^Done · \d+ bars/ }).waitFor();
      assert.deepEqual(backtests.slice(sent).map((b) => [b.settings.model, b.part ?? null]), [[id, null], [id, "oos"]], id);
      await page.click('.bt-tab[data-tab="report"]');
      assert.match(await page.locator(".bt-report thead th").first().textContent(), new RegExp(`· ${label}$`));
      assert.deepEqual(await page.locator(".bt-report thead th").allTextContents().then((t) => t.slice(1)), ["All bars", "Forward (unseen 30%)"]);
      await page.click('.bt-tab[data-tab="journal"]');
      const notes = await page.locator(".lab-notes div").allTextContents();
      assert.ok(notes.some((n) => n.startsWith(`Fills: ${id} model`)), `${id}: ${notes.join(" | ")}`);
    }
  });

  test("forward off sends one backtest and shows no forward column; the lab records the run", async () => {
    await page.locator('input[data-f="forward"]').uncheck();
    const runs = await runCount(page);
    const sent = backtests.length;
    await page.click(".bt-start");
    await hud(page).filter({ hasText: /^Done/ }).waitFor();
    assert.equal(backtests.length - sent, 1);
    await page.click('.bt-tab[data-tab="report"]');
    assert.deepEqual(await page.locator(".bt-report thead th").allTextContents().then((t) => t.slice(1)), ["All bars"]);
    await until("the record", async () => (await runCount(page)) === runs + 1);
    const rec = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.runs"))[0]);
    assert.deepEqual([rec.strategy, rec.name, rec.oos, rec.settings.model], ["s1", "Cross", null, "open"]);
  });

  test("the replay steps at every speed and End finishes it", async () => {
    await page.locator('input[data-f="visual"]').check();
    await page.click('.bt-speed[data-speed="1"]');
    await page.click(".bt-start");
    await hud(page).filter({ hasText: /^Time .* · Balance .* · Equity .* · Trades .* · Win rate \d+%$/ }).waitFor();
    const replaying = () => page.evaluate(async () => (await import("/src/strategies/tester.js")).tester.last && document.querySelector(".bt-hud").textContent.startsWith("Time"));
    assert.ok(await replaying());
    for (const speed of [4, 16, 64, 256]) {
      await page.click(`.bt-speed[data-speed="${speed}"]`);
      assert.equal(await page.locator(".bt-speed.on").getAttribute("data-speed"), String(speed));
    }
    await page.click('.bt-speed[data-speed="1"]');
    await page.click('.bt-speed[data-speed="0"]');
    await hud(page).filter({ hasText: /^Done · / }).waitFor();
  });

  test("the grid: 3 × 2 values run 6 backtests in 2 sweeps, 13 × 12 is refused, a step-0 second input gives one row", async () => {
    const setOpt = (v) => inTester(page, (t, { store }, opts) => {
      store.set("tester", { ...store.get("tester", {}), ...opts });
      t.render();
    }, v);
    await setOpt({ optA: { name: "fast", from: 5, to: 7, step: 1 }, optB: { name: "slow", from: 20, to: 30, step: 10 }, visual: false });
    const sent = sweeps.length;
    await page.click(".bt-optimise");
    await page.locator(".bt-gcount").filter({ hasText: /^6 of 6 runs$/ }).waitFor();
    assert.deepEqual(sweeps.slice(sent).map((s) => [s.input, s.values, s.inputs.slow]), [
      ["fast", [5, 6, 7], 20],
      ["fast", [5, 6, 7], 30],
    ]);
    assert.equal(await page.locator(".bt-gaxes").textContent(), "fast across, slow down");
    // The best cell by net is the greenest.
    const best = await page.locator(".bt-cell.best").evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(best, "rgba(45, 212, 191, 0.85)");
    assert.match(await page.locator(".bt-best").textContent(), /^Best on these bars: fast = \d, slow = \d+ \(net .*\)\. Click any cell to run it with the forward test\.$/);

    await setOpt({ optA: { name: "fast", from: 1, to: 13, step: 1 }, optB: { name: "slow", from: 1, to: 12, step: 1 } });
    await page.click(".bt-optimise");
    assert.equal(await page.locator(".bt-optmsg").textContent(), "That is more than 144 runs. Use bigger steps.");

    await setOpt({ optA: { name: "fast", from: 5, to: 6, step: 1 }, optB: { name: "slow", from: 20, to: 30, step: 0 } });
    await page.click(".bt-optimise");
    await page.locator(".bt-gcount").filter({ hasText: /^2 of 2 runs$/ }).waitFor();
    assert.equal(await page.locator(".bt-cells tbody tr").count(), 1);

    // A cell runs with its values and the forward test.
    const runs = await runCount(page);
    await page.locator(".bt-cell").first().click();
    await until("the cell's run", async () => (await runCount(page)) === runs + 1);
    const last = backtests.at(-1);
    assert.equal(last.inputs.fast, 5);
  });

  test("prefill finds a strategy by name ignoring case; a fifth selected run drops the first", async () => {
    const set = await inTester(page, (t) => t.prefill({ strategy: "cross", timeframe: "M30", balance: -5, model: "ohlc" }));
    assert.deepEqual([set.strategy, set.tf, set.model, set.balance], ["s1", "M30", "ohlc", 10000]);
    const n = await runCount(page);
    assert.ok(n >= 5, `${n} runs`);
    await page.click('.bt-vtab[data-view="runs"]');
    const rows = page.locator(".bt-run");
    await rows.first().click();
    assert.match(await page.locator(".bt-one h3").textContent(), /Cross/);
    for (let i = 1; i < 5; i++) await rows.nth(i).click({ modifiers: ["Control"] });
    const ids = await rows.evaluateAll((els) => els.map((e) => e.dataset.run));
    const sel = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.btSel")));
    assert.deepEqual(sel, ids.slice(1, 5));
    assert.equal(await page.locator(".bt-cmp h3").textContent(), "Comparing 4 runs");
    assert.deepEqual(app.problems, []);
  });
});
