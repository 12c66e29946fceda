// Runs in the benchmark page: the same 20,000 candles drawn by our chart and by the reference
// library, in the same 1200 × 700 box, driven through the same pan and zoom path.
import { Chart } from "/ui/markets/src/chart/chart.js";
import * as LW from "/node_modules/lightweight-charts/dist/lightweight-charts.standalone.production.mjs";
import { macrotask, makeBars, makePath, nextFrame } from "./path.js";

const host = document.getElementById("host");

const drivers = {
  ours: {
    create(bars) {
      const chart = new Chart(host);
      chart.setVolume(false);
      chart.setBars(bars, { symbol: "EURUSD", digits: 5, tf: 900 });
      return chart;
    },
    move(chart, offset, w) {
      chart.view.barW = w;
      chart.view.offset = offset;
      chart.dirty = true;
    },
    destroy: (chart) => chart.destroy(),
  },
  reference: {
    prepare: (bars) => bars.map((b) => ({ time: b[0], open: b[1], high: b[2], low: b[3], close: b[4] })),
    create(data) {
      const chart = LW.createChart(host, {
        width: 1200,
        height: 700,
        layout: { background: { type: "solid", color: "#07080f" }, textColor: "#aeb4c8" },
        grid: { vertLines: { color: "rgba(255,255,255,0.04)" }, horzLines: { color: "rgba(255,255,255,0.04)" } },
        timeScale: { timeVisible: true, minBarSpacing: 1, rightOffset: 6, barSpacing: 6 },
      });
      const series = chart.addSeries(LW.CandlestickSeries, {
        upColor: "#2dd4bf",
        downColor: "#3b82f6",
        wickUpColor: "#2dd4bf",
        wickDownColor: "#3b82f6",
        borderVisible: false,
      });
      series.setData(data);
      return chart;
    },
    move(chart, offset, w) {
      chart.applyOptions({ timeScale: { barSpacing: w } });
      chart.timeScale().scrollToPosition(-offset, false);
    },
    destroy: (chart) => chart.remove(),
  },
};

// One round of one chart: first full render, then the frame times along the path.
export async function round(name, bars) {
  const d = drivers[name];
  const input = d.prepare ? d.prepare(bars) : bars;
  await macrotask();
  await nextFrame();
  const t0 = performance.now();
  const chart = d.create(input);
  await nextFrame();
  const first = performance.now() - t0;
  const frames = [];
  for (const [offset, w] of makePath()) {
    const s = performance.now();
    d.move(chart, offset, w);
    const apply = performance.now() - s;
    frames.push(apply + (await nextFrame()));
  }
  d.destroy(chart);
  host.replaceChildren();
  return { first, frames };
}

window.bench = { round, makeBars };
window.dispatchEvent(new Event("bench-ready"));
