// Studies in Chromium: the main-thread time per frame while panning and zooming a chart of 20,000
// bars with EMA, Bollinger, Ichimoku, RSI, MACD and Regime, as a ratio to the bare chart in the
// same page (rounds alternate); and the longest main-thread task while the Déjà vu report card's
// check fills on 20,000 bars.
//
//   node tools/bench/indicators/frames.mjs [rounds]
import { launchBenchBrowser, servePages, quantile as q } from "../page-server.mjs";

const rounds = Math.max(1, Number(process.argv[2]) || 3);
const BARS = 20000;
const SERVED = ["tools/bench/indicators/", "tools/bench/chart/", "ui/markets/src/chart/", "node_modules/lightweight-charts/dist/"];

const { origin, close } = await servePages(SERVED);
const browser = await launchBenchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 700 }, deviceScaleFactor: 1 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  // The chart benchmark's page times the frames; the studies' driver joins it.
  await page.goto(`${origin}/tools/bench/chart/bench.html`);
  await page.addScriptTag({ type: "module", url: `${origin}/tools/bench/indicators/frames.js` });
  await page.waitForFunction(() => !!(window.studiesBench));
  const frames = { bare: [], studies: [] };
  for (let r = 0; r < rounds; r++) {
    for (const name of r % 2 ? ["studies", "bare"] : ["bare", "studies"]) {
      frames[name].push(...(await page.evaluate(([w, n]) => window.studiesBench.pan(w, window.studiesBench.makeBars(n)), [name === "studies", BARS])));
    }
  }
  const dv = await page.evaluate((n) => window.studiesBench.dejavu(window.studiesBench.makeBars(n)), BARS);
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  console.log(`studies in Chromium: ${BARS} bars, 1200 x 700 px, ${rounds} rounds`);
  console.log(`${"frame while panning and zooming".padEnd(36)}${"bare ms".padStart(9)}${"studies ms".padStart(12)}${"ratio".padStart(8)}`);
  for (const [label, f] of [
    ["median", 0.5],
    ["p95", 0.95],
  ]) {
    const a = q(frames.bare, f);
    const b = q(frames.studies, f);
    console.log(`${label.padEnd(36)}${a.toFixed(2).padStart(9)}${b.toFixed(2).padStart(12)}${(b / a).toFixed(2).padStart(8)}`);
  }
  console.log("ratio = with studies / bare (goal: at most 1.5)");
  console.log(`Déjà vu check on ${BARS} bars: ${dv.cases} cases in ${dv.slices} tasks, ${dv.total.toFixed(0)} ms in all, longest task ${dv.longest.toFixed(1)} ms (goal: under 50); next longest ${dv.top.slice(1).map((x) => x.toFixed(1)).join(", ")} ms`);
} finally {
  await browser.close();
  close();
}
