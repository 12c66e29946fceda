// Helpers of the trading tests in the browser: the desk state, toasts, and orders by hotkey.
import { booted } from "./harness.mjs";

export const account = (page) => page.evaluate(async () => (await import("/src/store.js")).S.account);
export const toastSeen = (page, text, timeout = 10000) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout });
export const positions = async (page) => ((await account(page)) || {}).positions || [];

export async function untilPositions(page, n, timeout = 10000) {
  await page.waitForFunction((want) => window.__S.account && window.__S.account.positions.length === want, n, { timeout });
}

// Both presses of the two-click confirm, with the page's focus on the document.
export async function buyByKeys(page) {
  await page.locator("#status").click();
  await page.keyboard.press("Shift+B");
  await page.keyboard.press("Shift+B");
}

export async function ready(page) {
  await booted(page);
  await page.locator("#acctPanel .ap-tab").first().waitFor();
  // The page's state, for the waits below (their predicates cannot be async).
  await page.evaluate(async () => {
    window.__S = (await import("/src/store.js")).S;
  });
  await page.waitForFunction(() => window.__S.account !== null);
}

// Until the chart grid is on main the tests stand two or more panes of the real chart engine in
// its place, with the grid's members the trading part reads and its forwarding of the chart's
// order callbacks to the bus.
export async function standInGrid(page, specs) {
  await page.evaluate(async (list) => {
    const { hooks } = await import("/src/app/main.js");
    const { S, emit } = await import("/src/store.js");
    const { api } = await import("/src/api.js");
    const { Chart } = await import("/src/chart/chart.js");
    const host = document.getElementById("gridHost");
    const panes = [];
    for (const [symbol, tf] of list) {
      const el = document.createElement("div");
      el.className = "stand-in-pane";
      el.style.cssText = `position:relative;height:${Math.floor(100 / list.length)}%;`;
      host.append(el);
      const chart = new Chart(el);
      const rows = await api.bars(symbol, tf);
      const spec = S.info.symbols.find((s) => s.name === symbol);
      chart.setBars(rows, { symbol, digits: spec.digits, tf, pip: spec.pip });
      const pane = { cfg: { id: `${symbol}-${tf}`, symbol, tf, indicators: [] }, chart, rows, el, replay: null, floating: false };
      chart.onOrderMove = (line, price) => emit("chart:orderMove", line, price, pane);
      chart.onOrderClose = (line) => emit("chart:orderClose", line, pane);
      chart.onOrderAction = (line, id) => emit("chart:orderAction", line, id, pane);
      panes.push(pane);
    }
    const hooked = [];
    hooks.grid = { all: panes, activePane: panes[0], onPane: (f) => (hooked.push(f), panes.forEach(f)), save() {}, tabCount: () => panes.length };
    window.__grid = hooks.grid;
    emit("layout");
    emit("pane:active", panes[0]);
  }, specs);
}

// The page point of an order line of pane `i`: its row's y, an x clear of the labels on the left
// and the zoom bar under the middle.
export async function linePoint(page, i, key) {
  return page.evaluate(
    ([k, at]) => {
      const chart = window.__grid.all[at].chart;
      const row = chart.orderLay.rows.find((r) => r.line.key === k);
      if (!row) return null;
      const r = chart.canvas.getBoundingClientRect();
      return { x: r.left + r.width * 0.72, y: r.top + row.y };
    },
    [key, i],
  );
}
