// Chart benchmark: the same 20,000 candles drawn by our chart and by lightweight-charts (a dev
// dependency loaded from node_modules, used by nothing else), in one Chromium page of the same
// size. Prints the first full render and the median and p95 main-thread time per frame while
// panning and zooming across the bars, each as a ratio of the reference to ours (above 1: we are
// faster). Rounds alternate between the two so that load drift hits both alike.
//
//   node tools/bench/chart/run.mjs [rounds]
import { launchBenchBrowser, servePages } from "../page-server.mjs";

const rounds = Math.max(1, Number(process.argv[2]) || 5);
const BARS = 20000;
// Only these folders are served.
const SERVED = ["tools/bench/chart/", "ui/markets/src/chart/", "node_modules/lightweight-charts/dist/"];

const { origin, close } = await servePages(SERVED);
const browser = await launchBenchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 700 }, deviceScaleFactor: 1 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${origin}/tools/bench/chart/bench.html`);
  await page.waitForFunction(() => !!window.bench);
  const results = { ours: { first: [], frames: [] }, reference: { first: [], frames: [] } };
  for (let r = 0; r < rounds; r++) {
    for (const name of r % 2 ? ["reference", "ours"] : ["ours", "reference"]) {
      const got = await page.evaluate(async ([name, n]) => window.bench.round(name, window.bench.makeBars(n)), [name, BARS]);
      results[name].first.push(got.first);
      results[name].frames.push(...got.frames);
    }
  }
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  const q = (xs, f) => {
    const s = [...xs].sort((a, b) => a - b);
    const pos = (s.length - 1) * f;
    const lo = Math.floor(pos);
    return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (pos - lo);
  };
  const rows = [
    ["first full render (median of rounds)", (x) => q(x.first, 0.5)],
    ["frame while panning and zooming, median", (x) => q(x.frames, 0.5)],
    ["frame while panning and zooming, p95", (x) => q(x.frames, 0.95)],
  ];
  console.log(`chart benchmark: ${BARS} candles, 1200 x 700 px, ${rounds} rounds, ${results.ours.frames.length / rounds} frames a round`);
  console.log(`${"".padEnd(42)}${"ours ms".padStart(10)}${"reference ms".padStart(14)}${"ratio".padStart(8)}`);
  for (const [label, f] of rows) {
    const a = f(results.ours);
    const b = f(results.reference);
    console.log(`${label.padEnd(42)}${a.toFixed(2).padStart(10)}${b.toFixed(2).padStart(14)}${(b / a).toFixed(2).padStart(8)}`);
  }
  console.log("ratio = reference / ours: above 1 means our chart is faster");
} finally {
  await browser.close();
  close();
}
