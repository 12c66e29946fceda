#!/usr/bin/env node
// Timeframe switch: from the click on a pane's timeframe button to the first painted frame of the
// new bars, against `api.barsPage` alone for the same bars in the same page (the reference).
//   node tools/bench/chart_grid/tf_switch.mjs [switches]   (TOVIK_MARKETS_BIN picks the host binary)
import { median, ms, openCharts, pct } from "./common.mjs";

const switches = Number(process.argv[2]) || 20;
const app = await openCharts();
try {
  const got = await app.page.evaluate(async (switches) => {
    const { grid } = await import("/src/charts/grid.js");
    const { api } = await import("/src/api.js");
    const pane = grid.all[0];
    const chart = pane.chart;
    const render = chart.render.bind(chart);
    let want = null;
    let painted = null;
    chart.render = (now) => {
      render(now);
      if (want && chart.tf === want.sec && chart.raw.n > 0 && chart.symbol === pane.cfg.symbol) {
        want.resolve(performance.now());
        want = null;
      }
    };
    const SEC = { M5: 300, H1: 3600 };
    const switchTimes = [];
    const pageTimes = [];
    for (let i = 0; i < switches; i++) {
      const tf = i % 2 ? "M5" : "H1";
      painted = new Promise((resolve) => (want = { sec: SEC[tf], resolve }));
      const button = pane.head.querySelector(`[data-tf='${tf}']`);
      const t0 = performance.now();
      button.click();
      switchTimes.push((await painted) - t0);
      // Let the load finish before the next switch, then time the host call alone.
      await new Promise((r) => setTimeout(r, 300));
      const t1 = performance.now();
      await api.barsPage(pane.cfg.symbol, tf);
      pageTimes.push(performance.now() - t1);
    }
    return { switchTimes, pageTimes };
  }, switches);
  const s = got.switchTimes;
  const r = got.pageTimes;
  console.log(`timeframe switch, ${switches} switches (EURUSD, H1 and M5 in turn)`);
  console.log(`  click to first painted frame: median ${ms(median(s))}, p95 ${ms(pct(s, 0.95))}`);
  console.log(`  api.barsPage alone:           median ${ms(median(r))}, p95 ${ms(pct(r, 0.95))}`);
  console.log(`  ratio (median): ${(median(s) / median(r)).toFixed(2)}x  (p95): ${(pct(s, 0.95) / pct(r, 0.95)).toFixed(2)}x  goal: at most 1.5x`);
} finally {
  await app.close();
}
