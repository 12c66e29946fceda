#!/usr/bin/env node
// The Creator page with 30 plug-ins, from its render until every preview has reported ready, next to
// the same page with one plug-in, in Chromium through `tovik-markets --serve`.
//   node tools/bench/creator_bench.mjs [runs]   (TOVIK_MARKETS_BIN picks the host binary)
import { booted, openApp } from "../../tests/e2e/harness.mjs";

const runs = Number(process.argv[2]) || 5;
import { median } from "./stats.mjs";

const app = await openApp();
try {
  await booted(app.page);
  const measure = (count) =>
    app.page.evaluate(async (n) => {
      const { PluginHost } = await import("/src/plugins/instance.js");
      const { go } = await import("/src/app/nav.js");
      go("markets");
      for (const p of PluginHost.list()) PluginHost.remove(p.id);
      for (let i = 0; i < n; i++) PluginHost.save({ name: `Tile ${i}`, kind: "tile", description: "", code: `document.body.textContent = "tile ${i}";` });
      const t0 = performance.now();
      go("creator");
      const frames = () => [...document.querySelectorAll("#p-creator iframe.pl-frame")];
      for (;;) {
        const f = frames();
        if (f.length === n && f.every((el) => PluginHost.frameOf(el.contentWindow)?.ready)) break;
        if (performance.now() - t0 > 60000) throw new Error(`previews did not all start: ${f.length} frames, ${f.filter((el) => PluginHost.frameOf(el.contentWindow)?.ready).length} ready, ${document.querySelectorAll("#p-creator .pl-preview p").length} refused: ${document.querySelector("#p-creator .pl-preview p")?.textContent}`);
        await new Promise((r) => setTimeout(r, 5));
      }
      return performance.now() - t0;
    }, count);
  const one = [];
  const thirty = [];
  for (let i = 0; i < runs; i++) {
    one.push(await measure(1));
    thirty.push(await measure(30));
  }
  const a = median(one);
  const b = median(thirty);
  console.log(`Creator, 1 plug-in:   ${a.toFixed(0)} ms to every preview ready (median of ${runs})`);
  console.log(`Creator, 30 plug-ins: ${b.toFixed(0)} ms (${(b / a).toFixed(1)}x the page with one)`);
} finally {
  await app.close();
}
