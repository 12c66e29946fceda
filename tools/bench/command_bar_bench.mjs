#!/usr/bin/env node
// One keystroke in the command bar, from the key to the rendered list (the input's handler and the
// layout after it), in Chromium through `tovik-markets --serve` with the real host. The market's
// symbol list is faked to 5,000 symbols; the reference is the same typing on the sample market's
// four, in the same browser. Figures: p50 and p95 in ms and p95 as a share of a 16.7 ms frame.
//   node tools/bench/command_bar_bench.mjs [rounds]   (TOVIK_MARKETS_BIN picks the host binary)
import { booted, openApp } from "../../tests/e2e/harness.mjs";

const rounds = Number(process.argv[2]) || 5;
const FRAME_MS = 1000 / 60;
const TYPED = ["symbol s4321", "go to", "eurusd", "timeframe h1"];
const pct = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * p))];

async function typing(app, symbols) {
  const page = await app.newPage("/", {
    prepare: (p) =>
      symbols
        ? p.route(/\/api\/info(\?|$)/, async (route) => {
            const real = await (await route.fetch()).json();
            const like = real.symbols[0];
            const extra = Array.from({ length: symbols - real.symbols.length }, (_, i) => ({ ...like, name: `S${i}` }));
            route.fulfill({ contentType: "application/json", body: JSON.stringify({ ...real, symbols: [...real.symbols, ...extra] }) });
          })
        : null,
  });
  await booted(page);
  const count = await page.evaluate(() => import("/src/store.js").then(({ S }) => S.info.symbols.length));
  await page.locator("#status").click();
  await page.keyboard.press("Control+k");
  await page.evaluate(() => {
    const input = document.getElementById("palInput");
    const list = document.getElementById("palList");
    window.keyTimes = [];
    window.barTimes = [];
    let t0 = 0;
    let t1 = 0;
    addEventListener("keydown", () => (t0 = performance.now()), true);
    addEventListener("input", () => (t1 = performance.now()), true);
    // Registered after the bar's own, so it runs once the list is rendered.
    input.addEventListener("input", () => {
      void list.offsetHeight;
      const t = performance.now();
      window.keyTimes.push(t - t0);
      window.barTimes.push(t - t1);
    });
  });
  for (let r = 0; r < rounds; r++) {
    for (const text of TYPED) {
      await page.fill("#palInput", "");
      for (const ch of text) await page.keyboard.type(ch);
    }
  }
  const { keyTimes: times, barTimes: bar } = await page.evaluate(() => ({ keyTimes: window.keyTimes, barTimes: window.barTimes }));
  await page.close();
  return { count, times, bar };
}

const app = await openApp();
try {
  await booted(app.page);
  // The typed pages run alone, each with the whole main page of its own.
  await app.page.close();
  const sample = await typing(app, 0);
  const big = await typing(app, 5000);
  for (const [name, r] of [
    ["sample market", sample],
    ["5,000 symbols", big],
  ]) {
    const p95 = pct(r.times, 0.95);
    console.log(
      `${name.padEnd(14)} ${String(r.count).padStart(5)} symbols, ${r.times.length} keys: p50 ${pct(r.times, 0.5).toFixed(2)} ms, p95 ${p95.toFixed(2)} ms = ${(p95 / FRAME_MS).toFixed(3)} of a frame (the bar's own render p95 ${pct(r.bar, 0.95).toFixed(2)} ms)`,
    );
  }
  console.log(`5,000 symbols against the sample market (p95): ${(pct(big.times, 0.95) / pct(sample.times, 0.95)).toFixed(2)}x`);
} finally {
  await app.close();
}
