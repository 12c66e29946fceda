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

  test("saved runs tell their model and time apart, a run shows its figures and scale, several side by side", async () => {
    await page.click('.bt-vtab[data-view="runs"]');
    const lines = await page.locator(".bt-run .bt-rm").allTextContents();
    for (const line of lines) assert.match(line, /^\S+ \S+ · (Every tick|1-minute OHLC|Bar OHLC|Open prices only) · \d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.ok(["Every tick", "1-minute OHLC", "Bar OHLC", "Open prices only"].every((m) => lines.some((l) => l.includes(` · ${m} · `))), lines.join(" | "));
    // What the run's charts write: the equity's values at the right, its first and last days below.
    await page.evaluate(() => {
      window.__drawn = [];
      const fill = CanvasRenderingContext2D.prototype.fillText;
      CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
        window.__drawn.push(String(text));
        return fill.call(this, text, ...rest);
      };
    });
    await page.locator(".bt-run").first().click();
    const drawn = await page.evaluate(() => window.__drawn);
    assert.ok(drawn.filter((t) => /^\d+\.\d\d$/.test(t)).length >= 4, drawn.join(" | "));
    assert.ok(drawn.filter((t) => /^\d{4}-\d\d-\d\d$/.test(t)).length === 2, drawn.join(" | "));
    assert.ok(drawn.some((t) => /^−\d+\.\d\d%$/.test(t)), "the deepest drawdown");
    const figures = await page.locator(".bt-one .bt-figs tbody td:first-child").allTextContents();
    for (const row of ["Market", "Model", "Tested", "Net", "Profit factor", "Max DD", "Trades", "Unseen 30%"]) assert.ok(figures.includes(row), row);
    await page.locator(".bt-run").nth(1).click({ modifiers: ["Control"] });
    await page.locator(".bt-cmp").waitFor();
    assert.equal(await page.locator(".bt-cmp .bt-figs thead th").count(), 3);
    const models = await page.locator(".bt-cmp .bt-figs tbody tr", { hasText: "Model" }).locator("td").allTextContents();
    assert.deepEqual(models.slice(1), [lines[0], lines[1]].map((l) => l.split(" · ")[1]));
    assert.deepEqual(await page.locator(".bt-cmp .bt-key").allTextContents(), await page.locator(".bt-run .bt-rm").allTextContents().then((l) => l.slice(0, 2).map((x) => `Cross ${x}`)));
  });

  test("the optimisation block lays out at 1280 px without wrapping", async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    try {
      await page.click('.bt-vtab[data-view="tester"]');
      const boxes = await page.$$eval(".bt-opt", (opts) =>
        opts.map((o) => {
          const grid = o.getBoundingClientRect();
          const pick = o.querySelector(".sel-btn").getBoundingClientRect();
          const tops = [...o.querySelectorAll("input")].map((i) => Math.round(i.getBoundingClientRect().top));
          return { one: pick.height < 36, spans: Math.abs(pick.width - grid.width) < 2, row: new Set(tops).size === 1, hints: [...o.querySelectorAll("input")].map((i) => i.placeholder) };
        }),
      );
      assert.deepEqual(boxes, [0, 1].map(() => ({ one: true, spans: true, row: true, hints: ["From", "To", "Step"] })));
    } finally {
      await page.setViewportSize(VIEW.viewport);
    }
  });

  test("the tournament: no empty band under its note, and a ranked strategy that lost on the unseen bars says so", async () => {
    await page.evaluate(async () => {
      const { store } = await import("/src/store.js");
      const row = (place, name, net, pf) => ({ id: "s1", name, symbol: "EURUSD", tf: "H1", error: null, full: { profit_factor: 1.4, trades: 40 }, oos: { profit_factor: pf, trades: 12, max_drawdown_pct: 1.2, net }, score: 1 - place / 10, place, why: null });
      store.set("tournament", { at: Date.now(), tf: "H1", symbols: ["EURUSD"], table: [row(1, "Cross", -42.5, 0.83), row(2, "Other", 80, 1.6)] });
    });
    await page.click('.bt-vtab[data-view="tournament"]');
    const gap = await page.evaluate(() => document.querySelector(".tn-set").getBoundingClientRect().top - document.querySelector(".tn-card").getBoundingClientRect().bottom);
    assert.ok(gap < 20, `${gap} px between the note and the settings`);
    assert.equal(await page.locator('.tn-board tr[data-row="0"] .tn-lost').textContent(), "Lost on the unseen bars");
    assert.equal(await page.locator('.tn-board tr[data-row="1"] .tn-lost').count(), 0);
    assert.equal(await page.locator('.tn-board tr[data-row="0"] .tn-rig').count(), 1);
    assert.deepEqual(app.problems, []);
  });
});
