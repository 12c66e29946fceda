// Custom indicators in Chromium: p95 frame time of a 20,000-bar chart under a quote every 100 ms
// with five indicators written as code, as a ratio to the same chart with the five built-in
// equivalents (rounds alternate); and the main thread's time per custom run beside the built-in
// calculation of the same average.
//
//   node tools/bench/indicators/custom.mjs [rounds]
import { launchBenchBrowser, servePages, quantile as q } from "../page-server.mjs";

const rounds = Math.max(1, Number(process.argv[2]) || 3);
const BARS = 20000;
const MS = 4000;
const SERVED = ["tools/bench/indicators/", "tools/bench/chart/", "ui/markets/src/", "node_modules/lightweight-charts/dist/"];

const { origin, close } = await servePages(SERVED);
const browser = await launchBenchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 700 }, deviceScaleFactor: 1 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${origin}/tools/bench/chart/bench.html`);
  await page.addScriptTag({ type: "module", url: `${origin}/tools/bench/indicators/custom.js` });
  await page.waitForFunction(() => !!window.customBench);
  const frames = { builtIn: [], custom: [] };
  for (let r = 0; r < rounds; r++) {
    for (const name of r % 2 ? ["custom", "builtIn"] : ["builtIn", "custom"]) {
      frames[name].push(...(await page.evaluate(([c, n, ms]) => window.customBench.live(c, window.customBench.makeBars(n), ms), [name === "custom", BARS, MS])));
    }
  }
  const cost = await page.evaluate((n) => window.customBench.runCost(window.customBench.makeBars(n), 20), BARS);
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  console.log(`custom indicators in Chromium: ${BARS} bars, a quote every 100 ms, ${rounds} rounds of ${MS / 1000} s`);
  console.log(`${"frame time".padEnd(24)}${"built-in ms".padStart(13)}${"custom ms".padStart(11)}${"ratio".padStart(8)}`);
  for (const [label, f] of [
    ["median", 0.5],
    ["p95", 0.95],
  ]) {
    const a = q(frames.builtIn, f);
    const b = q(frames.custom, f);
    console.log(`${label.padEnd(24)}${a.toFixed(2).padStart(13)}${b.toFixed(2).padStart(11)}${(b / a).toFixed(2).padStart(8)}`);
  }
  console.log("ratio = custom / built-in (goal: at most 1.5)");
  console.log(
    `one run of SMA 20 on ${BARS} bars, median: main thread ${q(cost.post, 0.5).toFixed(2)} ms posting the bars + ${q(cost.take, 0.5).toFixed(2)} ms taking the reply, reply after ${q(cost.total, 0.5).toFixed(1)} ms; built-in calculation ${q(cost.builtIn, 0.5).toFixed(2)} ms`,
  );
} finally {
  await browser.close();
  close();
}
