// Helpers of the trading tests in the browser: the desk state, toasts, and orders by hotkey.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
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
  // The desk can take its first price after the page is ready; an order before it meets "no price".
  await deskQuoted(page);
}

// Two stream ticks of `symbol` seen by the page: the host writes each tick to the paper desk after
// showing it, so by the second the desk holds a price and an order cannot meet "no price".
export async function deskQuoted(page, symbol = "EURUSD", timeout = 30000) {
  await page.evaluate((sym) => {
    window.__ticks = 0;
    import("/src/store.js").then(({ on }) => on("quote", (q) => q && q.symbol === sym && window.__ticks++));
  }, symbol);
  await page.waitForFunction(() => window.__ticks >= 2, null, { timeout });
}

// The charts page's grid laid out as "3", its panes on these symbols, loaded; `window.__grid` for
// the waits.
export async function gridWith(page, symbols) {
  await page.evaluate(async (list) => {
    const { hooks } = await import("/src/app/main.js");
    const { on } = await import("/src/store.js");
    const grid = hooks.grid;
    window.__grid = grid;
    grid.setLayout("3");
    const loaded = new Set();
    on("pane:loaded", (p) => loaded.add(p));
    grid.all.forEach((p, i) => grid.setPaneSymbol(p, list[i]));
    const t0 = Date.now();
    while (Date.now() - t0 < 10000 && !grid.all.every((p, i) => p.cfg.symbol === list[i] && p.rows && p.rows.length)) {
      await new Promise((r) => setTimeout(r, 50));
    }
  }, symbols);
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

// A data folder whose saved paper account holds `n` closed trades, one a minute up to now: long
// histories without placing them one by one. The caller removes the folder after its host stopped.
export function savedAccountFolder(n) {
  const dir = mkdtempSync(path.join(tmpdir(), "tovik-e2e-risk-"));
  const now = Date.now();
  const history = Array.from({ length: n }, (_, i) => {
    const close = now - (n - i) * 60000;
    const win = i % 3 !== 0;
    return { ticket: i + 1, symbol: i % 2 ? "GBPUSD" : "EURUSD", side: "buy", volume: 0.1, entry: 1.1, exit: win ? 1.101 : 1.0995, open_ms: close - 30000, close_ms: close, pnl: win ? 10 : -5, r: win ? 1 : -0.5, risk0: 0.001, mae: 0.0002, mfe: 0.0012, reason: win ? "target" : "manual", requester: "human", comment: "ticket" };
  });
  const saved = { version: 1, balance: 10000, initial: 10000, day_start: 10000, day: Math.floor(now / 86400000), next_ticket: n + 1, trades_today: 0, kill: false, positions: [], orders: [], history, log: [] };
  writeFileSync(path.join(dir, "markets-paper.json"), JSON.stringify({ mode: "sample", saved }));
  return dir;
}
