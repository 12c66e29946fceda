#!/usr/bin/env node
// The order-flow heatmap's main-thread time per animation frame during a 300x replay (median and
// p95), next to the 16.7 ms of a 60 Hz frame, in Chromium through `tovik-markets --serve`.
//   node tools/bench/orderflow_bench.mjs   (TOVIK_MARKETS_BIN picks the host binary)
import { booted, openApp } from "../../tests/e2e/harness.mjs";
import { median } from "./stats.mjs";

const app = await openApp();
try {
  await booted(app.page);
  const times = await app.page.evaluate(async () => {
    const { openOrderFlowPreview } = await import("/src/orderflow/of-preview.js");
    // Every frame callback's own time, summed per frame.
    const perFrame = new Map();
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) =>
      raf((t) => {
        const s = performance.now();
        cb(t);
        perFrame.set(t, (perFrame.get(t) || 0) + performance.now() - s);
      });
    openOrderFlowPreview({ id: "heatmap" });
    const q = (sel) => document.querySelector(sel);
    for (let i = 0; i < 600 && !(Number(q(".of-dlg .of-canvas")?.dataset.painted) > 0); i++) await new Promise((r) => setTimeout(r, 50));
    const speed = q(".of-speed");
    speed.value = "300";
    const slider = q(".of-slider");
    slider.value = String(Math.floor(Number(slider.max) / 2)); // about 18 s of replay
    slider.dispatchEvent(new Event("input", { bubbles: true }));
    perFrame.clear();
    q(".of-play").click();
    while (q(".of-play").textContent === "Pause") await new Promise((r) => setTimeout(r, 50));
    window.requestAnimationFrame = raf;
    q(".of-close").click();
    return [...perFrame.values()];
  });
  const sorted = [...times].sort((a, b) => a - b);
  const p95 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
  const med = median(times);
  console.log(`heatmap 300x replay: ${times.length} frames, main thread ${med.toFixed(2)} ms median, ${p95.toFixed(2)} ms p95 a frame`);
  console.log(`against a 60 Hz frame of 16.7 ms: median ${(med / 16.7).toFixed(2)}x, p95 ${(p95 / 16.7).toFixed(2)}x`);
} finally {
  await app.close();
}
