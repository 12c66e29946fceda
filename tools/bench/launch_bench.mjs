#!/usr/bin/env node
// Launch to the first painted chart: from spawning `tovik-markets --serve` to the main page's first
// chart painted with its bars, in Chromium, on a data folder and a browser profile whose terms were
// answered that day. The reference in the same run: the same launch and navigation to a minimal
// page that holds only the chart engine, asks for the same bars and paints them.
//   node tools/bench/launch_bench.mjs [runs]   (TOVIK_MARKETS_BIN picks the host binary)
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, launchBrowser } from "../../tests/e2e/harness.mjs";
import { startHost } from "../../tests/e2e/host.mjs";
import { median } from "./stats.mjs";

const runs = Number(process.argv[2]) || 7;

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// The minimal page: the chart engine alone, its bars from the same call the page makes.
const MINIMAL = `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/styles/app.css">
<link rel="stylesheet" href="/styles/charts.css"></head><body style="margin:0">
<div id="c" style="position:absolute;inset:0"></div>
<script type="module">
import { Chart } from "/src/chart/chart.js";
const chart = new Chart(document.getElementById("c"));
const r = await fetch("/api/bars?symbol=EURUSD&tf=H1");
const reply = await r.json();
chart.setBars(Array.isArray(reply) ? reply : reply.bars || [], { symbol: "EURUSD" });
requestAnimationFrame(() => { performance.mark("tovik:chart"); document.body.dataset.chart = "1"; });
</script></body></html>`;

async function launch(browser, context, { port, dataDir, shell, minimal }) {
  const t0 = performance.now();
  const host = await startHost({ shell, env: { TOVIK_MARKETS_DATA: dataDir }, args: ["--port", String(port)] });
  const serving = performance.now() - t0;
  try {
    const page = await context.newPage();
    // The default buffer of 250 entries holds fewer than the page's modules.
    await page.addInitScript(() => performance.setResourceTimingBufferSize(2000));
    let nav = 0;
    if (minimal) {
      await context.addCookies([{ name: `tovik_token_${port}`, value: host.token, url: host.origin }]);
      await page.route(`${host.origin}/minimal.html`, (route) => route.fulfill({ contentType: "text/html", body: MINIMAL }));
      nav = performance.now() - t0;
      await page.goto(`${host.origin}/minimal.html`);
      await page.locator("body[data-chart='1']").waitFor({ timeout: 30000 });
    } else {
      nav = performance.now() - t0;
      await page.goto(host.url);
      await page.waitForFunction(() => ["tovik:chart", "tovik:ready"].every((m) => performance.getEntriesByName(m).length), null, { timeout: 30000, polling: 50 });
    }
    const marks = await page.evaluate(() => {
      const m = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
      const mods = performance.getEntriesByType("resource").filter((e) => e.name.endsWith(".js"));
      return { chart: m("tovik:chart"), ready: m("tovik:ready"), modules: mods.length, lastModule: Math.max(0, ...mods.map((e) => e.responseEnd)) };
    });
    // Navigation starts with the goto; the page's marks count from there.
    const total = nav + marks.chart;
    await page.close();
    return { total, serving, ...marks };
  } finally {
    await host.stop();
  }
}

const browser = await launchBrowser();
try {
  for (const shell of [false, true]) {
    const mode = shell ? "shell interface" : "development transport";
    const dataDir = mkdtempSync(path.join(tmpdir(), "tovik-launch-"));
    const port = await freePort();
    const context = await browser.newContext();
    try {
      // The first start answers the terms; the host keeps the answer in its data folder, the
      // profile in its storage for this origin.
      {
        const host = await startHost({ shell, env: { TOVIK_MARKETS_DATA: dataDir }, args: ["--port", String(port)] });
        const page = await context.newPage();
        await page.goto(host.url);
        await booted(page);
        await page.waitForFunction(() => performance.getEntriesByName("tovik:chart").length > 0, null, { timeout: 30000 });
        await page.close();
        await host.stop();
      }
      const full = [];
      const mini = [];
      for (let i = 0; i < runs + 1; i++) {
        // Alternated, so a slower moment of the machine weighs on both alike; the first pair warms up.
        const a = await launch(browser, context, { port, dataDir, shell, minimal: false });
        const b = await launch(browser, context, { port, dataDir, shell, minimal: true });
        if (i > 0) {
          full.push(a);
          mini.push(b);
        }
      }
      const med = (xs, k) => median(xs.map((x) => x[k]));
      console.log(
        `launch to first painted chart, Chromium through --serve (${mode}), ${runs} launches: median ${med(full, "total").toFixed(0)} ms ` +
          `(host serving at ${med(full, "serving").toFixed(0)} ms; in the page: last of ${full[0].modules} modules ${med(full, "lastModule").toFixed(0)} ms, ` +
          `chart ${med(full, "chart").toFixed(0)} ms, boot done ${med(full, "ready").toFixed(0)} ms); minimal chart page ${med(mini, "total").toFixed(0)} ms; ` +
          `ratio ${(med(full, "total") / med(mini, "total")).toFixed(2)}x`,
      );
    } finally {
      await context.close();
      rmSync(dataDir, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
}
