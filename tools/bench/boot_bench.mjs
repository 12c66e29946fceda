#!/usr/bin/env node
// The main page's boot to interactive in Chromium through `tovik-markets --serve` with the real
// host (both page modes): page loads in one profile whose terms were answered that day, from
// navigation start to the boot's end (its time waiting on the terms screen, if any, taken out). The reference is a plain navigation to a static file of the same
// server in the same browser, so the ratio shows what the boot adds. Also the embedded assets' size.
//   node tools/bench/boot_bench.mjs [runs]   (TOVIK_MARKETS_BIN picks the host binary)
import { readdirSync, statSync } from "node:fs";
import path from "node:path";
import { booted, launchBrowser, repoRoot, startHost } from "../../tests/e2e/harness.mjs";

const runs = Number(process.argv[2]) || 7;
import { median } from "./stats.mjs";

// One profile: the first visit answers the terms; every run is then a fresh load of the page, as at
// a start of the program on the same day.
async function bootRuns(browser, host, n) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const url = `${host.origin}/?token=${host.token}`;
    await page.goto(url);
    await booted(page); // answers the terms, unless the host's copy of the UI state already did
    const boots = [];
    const refs = [];
    for (let i = 0; i < n; i++) {
      await page.goto(url);
      await page.locator("body[data-ready='1']").waitFor({ timeout: 20000 });
      boots.push(
        await page.evaluate(() => {
          const m = (name) => performance.getEntriesByName(name)[0].startTime;
          return m("tovik:ready") - (m("tovik:terms-done") - m("tovik:terms-asked"));
        }),
      );
      // The reference: a plain load of a small static file from the same server and profile.
      await page.goto(`${host.origin}/vendor/Inter-OFL.txt`);
      refs.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
    }
    return { boots, refs };
  } finally {
    await context.close();
  }
}

function assetSizes() {
  const root = path.join(repoRoot, "ui/markets");
  const kinds = new Map();
  let total = 0;
  let count = 0;
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      if (name.startsWith(".")) continue;
      const p = path.join(dir, name);
      const st = statSync(p);
      if (st.isDirectory()) walk(p);
      else {
        const rel = path.relative(root, p);
        const kind = rel.startsWith("src/chart/") ? "chart engine" : rel.startsWith("vendor/") ? "vendor (font, licence)" : "shell page (html, css, js)";
        kinds.set(kind, (kinds.get(kind) || 0) + st.size);
        total += st.size;
        count++;
      }
    }
  };
  walk(root);
  return { total, count, kinds };
}

const browser = await launchBrowser();
try {
  for (const shell of [true, false]) {
    const host = await startHost({ shell });
    try {
      await bootRuns(browser, host, 1); // warm-up: the host's engine start and the browser's caches
      const { boots, refs } = await bootRuns(browser, host, runs);
      const mode = shell ? "shell interface" : "development transport";
      console.log(
        `boot to interactive, Chromium through --serve (${mode}), ${runs} page loads: median ${median(boots).toFixed(0)} ms ` +
          `(min ${Math.min(...boots).toFixed(0)}, max ${Math.max(...boots).toFixed(0)}); reference static navigation median ` +
          `${median(refs).toFixed(1)} ms; ratio ${(median(boots) / median(refs)).toFixed(1)}x`,
      );
    } finally {
      await host.stop();
    }
  }
} finally {
  await browser.close();
}
const { total, count, kinds } = assetSizes();
console.log(`embedded assets: ${count} files, ${(total / 1024).toFixed(1)} KiB`);
for (const [k, v] of [...kinds].sort()) console.log(`  ${k}: ${(v / 1024).toFixed(1)} KiB`);
