// Shared by the chart grid benchmarks: the host and Chromium, a booted main page at a fixed size
// on a fresh charts screen, and the figures' arithmetic.
import { booted, launchBrowser, startHost, waitUntil } from "../../../tests/e2e/harness.mjs";

export const pct = (a, q) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
};
export const median = (a) => pct(a, 0.5);
export const ms = (v) => `${v.toFixed(1)} ms`;

export async function openCharts({ layout = "1" } = {}) {
  const [host, browser] = await Promise.all([startHost(), launchBrowser()]);
  const context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${host.origin}/?token=${host.token}`);
  await booted(page);
  await page.evaluate((layout) => {
    const first = { chartTabs: [{}], slots: [], layout, floats: [], gridSizes: {}, links: {} };
    for (const [k, v] of Object.entries(first)) localStorage.setItem(`tovik.markets.${k}`, JSON.stringify(v));
  }, layout);
  await page.reload();
  await booted(page);
  await loaded(page);
  return {
    page,
    async close() {
      await browser.close().catch(() => {});
      await host.stop();
    },
  };
}

export const loaded = (page) =>
  waitUntil(page, async () => {
    const { grid } = await import("/src/charts/grid.js");
    return grid.all.length > 0 && grid.all.every((p) => p.chart.raw.n > 0 && p.token);
  });
