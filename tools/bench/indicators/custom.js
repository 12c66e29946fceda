// Runs in the custom indicators benchmark page: a 20,000-bar chart under a quote every 100 ms with
// five indicators written as code (two SMAs, two EMAs and an RSI) run in the worker, and the same
// chart with the five built-in equivalents; frame times, and the main thread's share of each run.
import { Chart } from "/ui/markets/src/chart/chart.js";
import { CATALOGUE, registerCatalogue } from "/ui/markets/src/chart/catalogue.js";
import { bumpCustomVersion, studyParams } from "/ui/markets/src/chart/studies.js";
import * as R from "/ui/markets/src/indworker/runner.js";
import { Cols, appendBars } from "/ui/markets/src/chart/model.js";
import { makeBars, nextFrame } from "/tools/bench/chart/bench.js";

registerCatalogue();
const host = document.getElementById("host");
const BUILT_IN = [
  ["sma", { length: 20 }],
  ["sma", { length: 50 }],
  ["ema", { length: 20 }],
  ["ema", { length: 50 }],
  ["rsi", { length: 14 }],
];
const CODE = [
  ["bench sma 20", "return { v: ta.sma(close, 20) };", true],
  ["bench sma 50", "return { v: ta.sma(close, 50) };", true],
  ["bench ema 20", "return { v: ta.ema(close, 20) };", true],
  ["bench ema 50", "return { v: ta.ema(close, 50) };", true],
  ["bench rsi 14", "return { v: ta.rsi(close, 14) };", false],
];

async function customRefs(bars) {
  R.setRepaint(bumpCustomVersion);
  const refs = [];
  for (const [name, code, overlay] of CODE) {
    const got = await R.save(name, code, overlay, {}, "", bars);
    if (got.error) throw new Error(`${name}: ${got.error}`);
    refs.push({ id: `c${refs.length}`, type: got.type, params: {} });
  }
  return refs;
}

// Frames of `ms` milliseconds of a live chart: a quote every 100 ms moves the last close.
async function live(custom, bars, ms) {
  await nextFrame();
  const chart = new Chart(host);
  chart.setVolume(false);
  chart.setBars(bars, { symbol: "EURUSD", digits: 5, tf: 900 });
  chart.setIndicators(custom ? await customRefs(bars) : BUILT_IN.map(([type, params], i) => ({ id: `b${i}`, type, params })));
  await nextFrame();
  let price = bars[bars.length - 1][4];
  const lastT = bars[bars.length - 1][0];
  let k = 0;
  const timer = setInterval(() => {
    price += (k++ % 2 ? 1 : -1) * 0.00007;
    chart.tick(price, lastT * 1000 + 1000);
  }, 100);
  const frames = [];
  const t0 = performance.now();
  while (performance.now() - t0 < ms) {
    chart.dirty = true;
    frames.push(await nextFrame());
  }
  clearInterval(timer);
  chart.destroy();
  host.replaceChildren();
  return frames;
}

// The main thread's part of one worker run from the chart's columns, as a chart posts them.
async function runCost(bars, rounds) {
  const cols = new Cols(bars.length);
  appendBars(cols, bars);
  const post = [];
  const take = [];
  const total = [];
  for (let r = 0; r < rounds; r++) {
    const s = performance.now();
    const p = R.run("return { v: ta.sma(close, 20) };", cols, {}, "chart");
    post.push(performance.now() - s);
    const reply = await p;
    total.push(performance.now() - s);
    // The reply is read on the main thread from its structured copy; a copy of it costs as much.
    const c = performance.now();
    structuredClone(reply);
    take.push(performance.now() - c);
  }
  const builtIn = [];
  const def = CATALOGUE.sma;
  for (let r = 0; r < rounds; r++) {
    const s = performance.now();
    def.calc(bars, studyParams(def, { params: { length: 20 } }));
    builtIn.push(performance.now() - s);
  }
  return { post, take, total, builtIn };
}

window.customBench = { live, runCost, makeBars };
