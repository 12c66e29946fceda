// Helpers of the charts page's end-to-end tests: waiting for loaded panes, running code against
// the page's grid, and going back to a first start's screen.
import { booted, openApp, waitUntil } from "./harness.mjs";

export const VIEW = { viewport: { width: 1280, height: 800 } };

// The app on the charts page at the tests' size, booted with its panes loaded.
export async function openCharts() {
  const app = await openApp({ contextOptions: VIEW });
  await booted(app.page);
  await ready(app.page);
  return app;
}

// Every pane has bars and a load of its own.
export const ready = (page) =>
  waitUntil(page, async () => {
    const { grid } = await import("/src/charts/grid.js");
    return grid.all.length > 0 && grid.all.every((p) => p.chart.raw.n > 0 && p.token);
  });

// Runs `fn(grid, store module, arg)` in the page (the page's policy forbids eval; the driver's does not).
export function inGrid(page, fn, arg) {
  return page.evaluate(
    `(async () => { const { grid } = await import("/src/charts/grid.js"); const K = await import("/src/store.js"); return (${fn})(grid, K, ${JSON.stringify(arg ?? null)}); })()`,
  );
}

export const toasts = (page) => page.$$eval(".toast", (els) => els.map((e) => e.textContent));
export const clearToasts = (page) => page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
export const menuLabels = (page) => page.$$eval(".menu .menu-item .menu-label", (els) => els.map((e) => e.textContent));

// Back to a first start's screen; the keys are written, not removed, so the host's copy of the
// store does not bring the old ones back.
export async function fresh(page) {
  await page.evaluate(() => {
    const first = { chartTabs: [{}], slots: [], layout: "1", floats: [], gridSizes: {}, links: {}, workspaces: {}, wsName: "Workspace", tf: "M15", candles: "tovik" };
    const write = () => {
      for (const [k, v] of Object.entries(first)) localStorage.setItem(`tovik.markets.${k}`, JSON.stringify(v));
    };
    write();
    // A save the page still had waiting may land before the reload; the last word is ours.
    addEventListener("pagehide", write);
  });
  await page.reload();
  await booted(page);
  await ready(page);
  await clearToasts(page);
}
