// Lens layers benchmark: our chart over 20,000 candles panned and zoomed along the same path as
// the chart benchmark, with the Lens layers on (a 96-row regime strip, the range cone and 12
// look-alike paths) and off, in one Chromium page. Prints the median and p95 main-thread time per
// frame and the ratio with / without (goal: within 1.1). Rounds alternate the two.
//
//   node tools/bench/chart/lens.mjs [rounds]
import { launchBenchBrowser, quantile, servePages } from "../page-server.mjs";

const rounds = Math.max(1, Number(process.argv[2]) || 6);
const BARS = 20000;
const { origin, close } = await servePages(["tools/bench/chart/", "ui/markets/src/chart/"]);
const browser = await launchBenchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 700 }, deviceScaleFactor: 1 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${origin}/tools/bench/chart/bench.html?run=lens`);
  await page.waitForFunction(() => !!window.bench);
  const frames = { on: [], off: [] };
  for (let r = 0; r < rounds; r++) {
    for (const name of r % 2 ? ["off", "on"] : ["on", "off"]) {
      frames[name].push(...(await page.evaluate(([on, n]) => window.bench.round(on, n), [name === "on", BARS])));
    }
  }
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  console.log(`Lens layers benchmark: ${BARS} candles, 1200 x 700 px, ${rounds} rounds, ${frames.on.length / rounds} frames a round`);
  console.log(`${"".padEnd(40)}${"Lens on ms".padStart(12)}${"off ms".padStart(10)}${"on / off".padStart(10)}`);
  for (const [label, f] of [["frame while panning and zooming, median", 0.5], ["frame while panning and zooming, p95", 0.95]]) {
    const a = quantile(frames.on, f);
    const b = quantile(frames.off, f);
    console.log(`${label.padEnd(40)}${a.toFixed(2).padStart(12)}${b.toFixed(2).padStart(10)}${(a / b).toFixed(2).padStart(10)}`);
  }
} finally {
  await browser.close();
  close();
}
