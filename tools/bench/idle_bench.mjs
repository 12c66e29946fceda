#!/usr/bin/env node
// The idle cost of the page's periodic work in Chromium, on a page served by `tovik-markets --serve`
// that runs only the desktop behaviour and the remote control's locks (the main page's charts and
// quotes would drown the figure): the 700 ms re-sync of enhanced selects and the 2 s re-application
// of the feature locks, with 200 selects and trading switched off over a locked area. The figure is
// the main thread's busy share over the window (the browser's task duration), next to the same page
// with neither.
//   node tools/bench/idle_bench.mjs [seconds]   (default 60; TOVIK_MARKETS_BIN picks the host binary)
import { openApp } from "../../tests/e2e/harness.mjs";

const seconds = Number(process.argv[2]) || 60;

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/styles/app.css"><link rel="stylesheet" href="/styles/command.css"></head>
<body><div data-lock="trading" style="height:200px"><button>Buy</button><input></div><div id="box"></div>
<script type="module">
  import { startDesktop } from "/src/app/desktop.js";
  import { applyControl } from "/src/app/control.js";
  const loaded = new URLSearchParams(location.search).get("loaded") === "1";
  if (loaded) {
    const box = document.getElementById("box");
    for (let i = 0; i < 200; i++) {
      const s = document.createElement("select");
      s.innerHTML = "<option>One</option><option>Two</option><option>Three</option>";
      box.append(s);
    }
  }
  startDesktop({ palette: () => {}, save: () => {} });
  if (loaded) applyControl({ features: { trading: { off: true } } });
  window.ready = true;
</script></body></html>`;

async function busyShare(app, loaded) {
  const page = await app.newPage(`/idle-bench.html?loaded=${loaded ? 1 : 0}`, {
    prepare: (p) => p.route(`${app.host.origin}/idle-bench.html*`, (route) => route.fulfill({ contentType: "text/html", body: PAGE })),
  });
  await page.waitForFunction(() => window.ready === true);
  // The locked area is what keeps the 2 s re-application running.
  if (loaded && !(await page.locator("[data-lock=trading].is-off .off-cover").count())) throw new Error("the trading lock is not on");
  // The page settles (the first quotes, the selects' buttons) before the window starts.
  await page.waitForTimeout(3000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const b0 = await busy();
  const t0 = Date.now();
  await page.waitForTimeout(seconds * 1000);
  const share = (await busy()) - b0;
  const wall = (Date.now() - t0) / 1000;
  await page.close();
  return share / wall;
}

const app = await openApp();
try {
  // Only the measured page runs: the main page's charts and quotes would add their own noise.
  await app.page.close();
  const plain = await busyShare(app, false);
  const loaded = await busyShare(app, true);
  console.log(`neither                               busy ${(plain * 100).toFixed(2)} % of the main thread over ${seconds} s`);
  console.log(`200 selects and trading switched off  busy ${(loaded * 100).toFixed(2)} % of the main thread over ${seconds} s`);
  console.log(`added by the re-sync and the locks: ${((loaded - plain) * 100).toFixed(3)} points (goal: under 1 %)`);
} finally {
  await app.close();
}
