#!/usr/bin/env node
// The grid of six under load: the sample feed plus 200 quotes a second injected through the page's
// quote path (the stream's tick handler), for a few seconds; frame times from requestAnimationFrame
// and long tasks from the browser, next to one chart under the same load.
//   node tools/bench/chart_grid/grid_load.mjs [seconds]   (TOVIK_MARKETS_BIN picks the host binary)
import { ms, openCharts, pct } from "./common.mjs";

const seconds = Number(process.argv[2]) || 10;
const FRAME = 1000 / 60;

async function measure(layout) {
  const app = await openCharts({ layout });
  try {
    // Past the history backfill's start, so both runs see settled charts.
    await app.page.waitForTimeout(3500);
    return await app.page.evaluate(async (seconds) => {
      const { streamHandlers } = await import("/src/app/main.js");
      const { S } = await import("/src/store.js");
      const symbols = [...S.quotes.keys()];
      const longTasks = [];
      const obs = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
      obs.observe({ type: "longtask", buffered: false });
      let sent = 0;
      const t0 = performance.now();
      const feed = setInterval(() => {
        // Whatever the timer's lateness, the count keeps up with 200 a second.
        const due = Math.floor(((performance.now() - t0) / 1000) * 200);
        for (; sent < due; sent++) {
          const sym = symbols[sent % symbols.length];
          const q = S.quotes.get(sym);
          const bid = Number(q.bid) * (1 + (Math.random() - 0.5) * 2e-5);
          streamHandlers.tick({ symbol: sym, bid, ask: bid + (Number(q.ask) - Number(q.bid)), time_msc: Date.now() });
        }
      }, 5);
      const frames = [];
      await new Promise((resolve) => {
        let last = 0;
        const step = (now) => {
          if (last) frames.push(now - last);
          last = now;
          if (now - t0 < seconds * 1000) requestAnimationFrame(step);
          else resolve();
        };
        requestAnimationFrame(step);
      });
      clearInterval(feed);
      obs.disconnect();
      const { grid } = await import("/src/charts/grid.js");
      return { frames, longTasks, sent, panes: grid.all.length, secs: (performance.now() - t0) / 1000 };
    }, seconds);
  } finally {
    await app.close();
  }
}

const six = await measure("6");
const one = await measure("1");
for (const [name, r] of [["grid of six", six], ["one chart", one]]) {
  const p95 = pct(r.frames, 0.95);
  console.log(`${name} (${r.panes} panes), ${r.secs.toFixed(1)} s, ${Math.round(r.sent / r.secs)} injected quotes/s plus the sample feed`);
  console.log(`  frames ${r.frames.length}, median ${ms(pct(r.frames, 0.5))}, p95 ${ms(p95)} = ${(p95 / FRAME).toFixed(2)} of the 16.7 ms frame (goal: at most 1)`);
  console.log(`  long tasks: ${r.longTasks.length}${r.longTasks.length ? ` (longest ${ms(Math.max(...r.longTasks))})` : ""} (goal: none)`);
}
console.log(`p95 frame, six against one: ${(pct(six.frames, 0.95) / pct(one.frames, 0.95)).toFixed(2)}x`);
