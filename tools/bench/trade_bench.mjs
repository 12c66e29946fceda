#!/usr/bin/env node
// Trading in the page, in Chromium through `tovik-markets --serve` with the real host and paper
// desk, on two charts of the charts page's grid:
// 1. from the confirming click to the position's line on the chart and its row in the panel
//    (p50, p99 over N orders), next to the same page's POST "/api/desk" round trip alone;
// 2. with 50 positions and 20 pending orders: the page's time for one desk state and for one
//    quote refresh, next to one chart frame without order lines.
//   node tools/bench/trade_bench.mjs [orders]   (TOVIK_MARKETS_BIN picks the host binary)
import { booted, launchBrowser, startHost } from "../../tests/e2e/harness.mjs";

const n = Number(process.argv[2]) || 50;
const pct = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor((a.length * p) / 100))];

const host = await startHost();
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext({ viewport: { width: 1480, height: 920 } })).newPage();
  await page.goto(`${host.origin}/?token=${host.token}`);
  await booted(page);
  await page.locator("#acctPanel .ap-tab").first().waitFor();

  const out = await page.evaluate(async (count) => {
    const { hooks } = await import("/src/app/main.js");
    const { S, emit } = await import("/src/store.js");
    const { api } = await import("/src/api.js");
    const { trade } = await import("/src/trading/trade.js");
    const { paintLines } = await import("/src/trading/trading.js");
    const { refreshLive } = await import("/src/trading/acct-panel.js");
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const until = async (ok) => {
      while (!ok()) await frame();
    };

    // The charts page's grid with two panes: EURUSD and GBPUSD.
    const grid = hooks.grid;
    grid.setLayout("2");
    grid.all.forEach((p, i) => grid.setPaneSymbol(p, i ? "GBPUSD" : "EURUSD"));
    await until(() => grid.all.length >= 2 && grid.all.every((p) => p.rows && p.rows.length));
    const panes = grid.all;
    trade.settings.oneClick = false;
    trade.settings.lots = 0.01;
    const chart = panes[0].chart;

    // 1. The confirming click to the line painted and the row shown.
    const click = [];
    for (let i = 0; i < count; i++) {
      trade.clickSide("buy");
      const t0 = performance.now();
      const reply = await trade.clickSide("buy");
      const key = `p${reply.ticket}`;
      await until(() => chart.orders.some((l) => l.key === key) && document.querySelector(`#apBody tr[data-ticket="${reply.ticket}"]`));
      await frame(); // the chart paints the new line in this frame
      click.push(performance.now() - t0);
    }
    const trip = [];
    for (let i = 0; i < count; i++) {
      const t0 = performance.now();
      await api.desk({ cmd: "order", symbol: "EURUSD", side: "buy", kind: "market", volume: 0.01, price: null, sl: null, tp: null });
      trip.push(performance.now() - t0);
    }
    await api.desk({ cmd: "close_all" });

    // 2. 50 positions and 20 pending orders across the two charts.
    for (let i = 0; i < 50; i++) {
      await api.desk({ cmd: "order", symbol: i % 2 ? "GBPUSD" : "EURUSD", side: i % 3 ? "buy" : "sell", kind: "market", volume: 0.01, price: null, sl: null, tp: null });
    }
    for (let i = 0; i < 20; i++) {
      const symbol = i % 2 ? "GBPUSD" : "EURUSD";
      const q = S.quotes.get(symbol);
      await api.desk({ cmd: "order", symbol, side: "buy", kind: "limit", volume: 0.01, price: Number((q.bid - 0.002 - i * 0.0001).toFixed(5)) });
    }
    await until(() => S.account && S.account.positions.length === 50 && S.account.orders.length === 20);
    const state = S.account;
    const time = (f, k = 30) => {
      const t = [];
      for (let i = 0; i < k; i++) {
        const t0 = performance.now();
        f();
        t.push(performance.now() - t0);
      }
      return t.sort((a, b) => a - b)[Math.floor(k / 2)];
    };
    const deskState = time(() => emit("account", state));
    const quote = time(() => {
      paintLines();
      refreshLive();
    });
    const withLines = time(() => {
      chart.dirty = true;
      chart.render();
    });
    const lines = chart.orders;
    chart.setOrders([]);
    const bare = time(() => {
      chart.dirty = true;
      chart.render();
    });
    chart.setOrders(lines);
    return { click, trip, deskState, quote, withLines, bare, lines: lines.length };
  }, n);

  const f = (v) => v.toFixed(2);
  console.log(`trade bench: ${n} orders, two charts`);
  console.log(`  confirming click to line and row: p50 ${f(pct(out.click, 50))} ms, p99 ${f(pct(out.click, 99))} ms`);
  console.log(`  POST /api/desk round trip alone:  p50 ${f(pct(out.trip, 50))} ms, p99 ${f(pct(out.trip, 99))} ms`);
  console.log(`  ratio p50: ${(pct(out.click, 50) / pct(out.trip, 50)).toFixed(2)}`);
  console.log(`  50 positions + 20 orders (${out.lines} lines on the EURUSD chart):`);
  console.log(`    one desk state ${f(out.deskState)} ms, one quote refresh ${f(out.quote)} ms`);
  console.log(`    one chart frame with the lines ${f(out.withLines)} ms, without order lines ${f(out.bare)} ms`);
  console.log(`    ratios to the bare frame: desk state ${(out.deskState / out.bare).toFixed(2)}, quote ${(out.quote / out.bare).toFixed(2)}, frame with lines ${(out.withLines / out.bare).toFixed(2)}`);
} finally {
  await browser.close();
  await host.stop();
}
