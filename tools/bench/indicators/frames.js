// Runs in the studies benchmark page: a 20,000-bar chart panned and zoomed bare and with EMA,
// Bollinger, Ichimoku, RSI, MACD and Regime; and the Déjà vu check run in slices as its report
// card runs it, with the longest slice (main-thread task) it takes.
import { Chart } from "/ui/markets/src/chart/chart.js";
import { CATALOGUE, registerCatalogue } from "/ui/markets/src/chart/catalogue.js";
import { runCheckSliced } from "/ui/markets/src/chart/self-checks.js";
import { makeBars, makePath, nextFrame } from "/tools/bench/chart/path.js";

registerCatalogue();
const host = document.getElementById("host");
const STUDIES = ["ema", "bb", "ichimoku", "rsi", "macd", "tregime"].map((type, i) => ({ id: `s${i}`, type, params: {} }));

async function pan(withStudies, bars, types) {
  await nextFrame();
  const chart = new Chart(host);
  chart.setVolume(false);
  chart.setBars(bars, { symbol: "EURUSD", digits: 5, tf: 900 });
  if (withStudies) chart.setIndicators(types ? types.map((type, i) => ({ id: `x${i}`, type, params: {} })) : STUDIES);
  await nextFrame();
  const frames = [];
  for (const [offset, w] of makePath()) {
    const s = performance.now();
    chart.view.barW = w;
    chart.view.offset = offset;
    chart.dirty = true;
    frames.push(performance.now() - s + (await nextFrame()));
  }
  chart.destroy();
  host.replaceChildren();
  return frames;
}

async function dejavu(bars) {
  const slices = [];
  const later = (fn) =>
    setTimeout(() => {
      const s = performance.now();
      fn();
      slices.push(performance.now() - s);
    }, 0);
  const t0 = performance.now();
  const s = performance.now();
  const done = runCheckSliced(CATALOGUE.tdejavu.check(bars, CATALOGUE.tdejavu.params), undefined, later);
  slices.push(performance.now() - s);
  const res = await done;
  const top = slices.slice().sort((a, b) => b - a).slice(0, 5);
  return { longest: top[0], top, first: slices[slices.length - 1], slices: slices.length, total: performance.now() - t0, cases: res.rows[0].cases };
}

window.studiesBench = { pan, dejavu, makeBars };
