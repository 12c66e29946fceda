#!/usr/bin/env node
// The strategy pages on a big report (5,000 bars, 2,000 trades), in Chromium through
// `tovik-markets --serve` with the real host; the backtest and bar replies are that report.
// Figures:
// - one replay step at speed 256 (the trades, the equity strip, the head-up line and the chart's
//   frame), p50 and p95 in ms and p95 as a share of the 40 ms step interval;
// - the lab's backtest reply to its painted Overview (tiles and four charts, layout included),
//   next to JSON.parse of the same reply text in the same page.
//   node tools/bench/strategy_bench.mjs [rounds]   (TOVIK_MARKETS_BIN picks the host binary)
import { booted, openApp } from "../../tests/e2e/harness.mjs";

const rounds = Number(process.argv[2]) || 5;
const STEP_MS = 40;
const BARS = 5000;
const TRADES = 2000;
const pct = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * p))];

function bigReport() {
  const t0 = 1700000000;
  const bars = [];
  let c = 1.1;
  for (let i = 0; i < BARS; i++) {
    const o = c;
    c = o + Math.sin(i / 17) * 0.0004 + ((i * 7919) % 13 - 6) * 0.00003;
    bars.push([t0 + i * 3600, o, Math.max(o, c) + 0.0003, Math.min(o, c) - 0.0003, c, 100]);
  }
  const trades = [];
  let eq = 10000;
  const equity = [];
  for (let k = 0; k < TRADES; k++) {
    const a = Math.floor((k * BARS) / TRADES);
    const b = Math.min(BARS - 1, a + 2);
    const pnl = ((k * 37) % 11) - 4.5;
    trades.push({ id: k + 1, side: k % 2 ? "sell" : "buy", entry_time: bars[a][0], exit_time: bars[b][0], entry: bars[a][1], exit: bars[b][4], lots: 0.1, sl: null, tp: null, reason: "target", pnl, origin: "market at the next bar's open" });
  }
  let j = 0;
  for (const bar of bars) {
    while (j < trades.length && trades[j].exit_time <= bar[0]) eq += trades[j++].pnl;
    if (equity.length < 2000 || bar === bars[bars.length - 1]) equity.push([bar[0], eq]);
  }
  const net = eq - 10000;
  const stats = { net, trades: TRADES, win_rate: 50, profit_factor: 1.1, max_drawdown_pct: 3, max_drawdown: 300, expectancy: net / TRADES, gross_profit: 5000, gross_loss: -4500, final_balance: eq };
  const annotations = trades.map((t) => [t.entry_time, "why"]);
  return { bars, report: { name: "Big", bars: BARS, stats, trades, equity, annotations, notes: ["Fills: ohlc model"], sample: "Sample data" } };
}

const { bars, report } = bigReport();
const replyText = JSON.stringify({ ok: true, report });
const app = await openApp({ contextOptions: { viewport: { width: 1400, height: 900 } } });
try {
  const page = app.page;
  await page.route(/\/api\/backtest$/, (route) => route.fulfill({ contentType: "application/json", body: replyText }));
  await page.route(/\/api\/bars\?/, (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ bars }) }));
  await booted(page);

  // The replay.
  await page.evaluate(async () => (await import("/src/store.js")).emit("go", "backtests"));
  await page.locator("#p-backtests .bt-start").waitFor();
  const steps = await page.evaluate(async (rounds) => {
    const { tester, step } = await import("/src/strategies/tester.js");
    const { store } = await import("/src/store.js");
    const { newStrategy } = await import("/src/strategies/lab.js");
    newStrategy(undefined, "Big", true);
    store.set("tester", { ...store.get("tester", {}), visual: true, speed: 1, forward: false });
    const out = [];
    for (let r = 0; r < rounds; r++) {
      await tester.start();
      document.querySelector(".bt-play").click(); // pause: the steps below are timed one by one
      for (;;) {
        const t = performance.now();
        const more = step(256);
        tester.chart.render();
        if (!more) break;
        out.push(performance.now() - t);
      }
    }
    return out;
  }, rounds);

  // The Overview.
  await page.evaluate(async () => (await import("/src/store.js")).emit("go", "strategies"));
  await page.locator("#p-strategies .lab-code").waitFor();
  const paint = await page.evaluate(async ({ rounds, text }) => {
    const lab = await import("/src/strategies/lab.js");
    const parse = [];
    const shown = [];
    for (let r = 0; r < rounds * 4; r++) {
      let t = performance.now();
      const reply = JSON.parse(text);
      parse.push(performance.now() - t);
      t = performance.now();
      lab.show(reply.report, lab.lab.sym, lab.lab.tf);
      void document.querySelector(".lab-result").offsetHeight;
      shown.push(performance.now() - t);
    }
    return { parse, shown, tiles: document.querySelectorAll(".lab-tile").length };
  }, { rounds, text: replyText });

  const ms = (v) => v.toFixed(2);
  console.log(`replay step at 256 (${BARS} bars, ${TRADES} trades): p50 ${ms(pct(steps, 0.5))} ms, p95 ${ms(pct(steps, 0.95))} ms, p95 / ${STEP_MS} ms step = ${(pct(steps, 0.95) / STEP_MS).toFixed(3)} (${steps.length} steps)`);
  console.log(`reply to painted Overview: p50 ${ms(pct(paint.shown, 0.5))} ms, p95 ${ms(pct(paint.shown, 0.95))} ms; JSON.parse of the ${(replyText.length / 1024).toFixed(0)} KiB reply: p50 ${ms(pct(paint.parse, 0.5))} ms; ratio ${(pct(paint.shown, 0.5) / pct(paint.parse, 0.5)).toFixed(2)} (${paint.tiles} tiles)`);
} finally {
  await app.close();
}
