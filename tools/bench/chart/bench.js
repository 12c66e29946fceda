// Runs in the benchmark page: the same 20,000 candles drawn by our chart and by the reference
// library, in the same 1200 × 700 box, driven through the same pan and zoom path.
import { Chart } from "/ui/markets/src/chart/chart.js";
import * as LW from "/node_modules/lightweight-charts/dist/lightweight-charts.standalone.production.mjs";

const host = document.getElementById("host");
const raf = window.__raf;
const macrotask = () => new Promise((r) => setTimeout(r, 0));

// Resolves after the next frame's callbacks and its rendering steps (style, layout, paint and
// the canvas flush all run before the next task), with the main-thread time of that frame.
export function nextFrame() {
  return new Promise((resolve) => {
    raf(() => {
      setTimeout(() => {
        const f = window.__frame;
        const ms = performance.now() - (f.start || performance.now());
        f.start = 0;
        f.work = 0;
        resolve(ms);
      }, 0);
    });
  });
}

export function makeBars(n, seed = 7) {
  let s = seed;
  const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  const bars = [];
  let p = 1.1;
  const t0 = 1700000000 - (1700000000 % 900) - n * 900;
  for (let i = 0; i < n; i++) {
    const o = p;
    const c = o + (rnd() - 0.5) * 0.002 + Math.sin(i / 50) * 0.0002;
    const h = Math.max(o, c) + rnd() * 0.0008;
    const l = Math.min(o, c) - rnd() * 0.0008;
    bars.push([t0 + i * 900, o, h, l, c, Math.round(50 + rnd() * 200), 1]);
    p = c;
  }
  return bars;
}

// The path both charts follow: pans back across history, zooms out to a thin spacing and in to a
// wide one, each a frame. Positions are in bars from the newest bar, widths in pixels per bar.
export function makePath() {
  const steps = [];
  let offset = 0;
  let w = 6;
  for (let k = 0; k < 90; k++) steps.push([(offset += 40), w]);
  for (let k = 0; k < 60; k++) steps.push([offset, (w = Math.max(1.5, w / 1.04))]);
  for (let k = 0; k < 60; k++) steps.push([(offset += 120), w]);
  for (let k = 0; k < 90; k++) steps.push([offset, (w = Math.min(24, w * 1.045))]);
  for (let k = 0; k < 90; k++) steps.push([(offset -= 30), w]);
  return steps;
}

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
