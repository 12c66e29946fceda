#!/usr/bin/env node
// The closed-trade record at size, in Chromium through `tovik-markets --serve` with the real host
// and a paper desk whose saved account holds 10,000 closed trades (read through the desk's
// "history" command): painting the Journal's trades view, the R statistics and the CSV text, each
// next to the same with the last 100 trades, in the same page. Linear growth reads 100.
//   node tools/bench/journal_bench.mjs [trades]   (TOVIK_MARKETS_BIN picks the host binary)
import { rmSync } from "node:fs";
import { booted, launchBrowser, startHost } from "../../tests/e2e/harness.mjs";
import { savedAccountFolder } from "../../tests/e2e/trading_kit.mjs";

const n = Number(process.argv[2]) || 10000;
const folder = savedAccountFolder(n);
const host = await startHost({ env: { TOVIK_MARKETS_DATA: folder } });
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext({ viewport: { width: 1480, height: 920 } })).newPage();
  await page.goto(`${host.origin}/?token=${host.token}`);
  await booted(page);
  const out = await page.evaluate(async (count) => {
    const { S, emit } = await import("/src/store.js");
    const { trade } = await import("/src/trading/trade.js");
    const { allClosed, forgetClosed } = await import("/src/journal/notes.js");
    const { rSummary } = await import("/src/journal/stats.js");
    const { historyCsv } = await import("/src/journal/csv.js");
    const { paintTrades } = await import("/src/journal/journal-trades.js");
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    while (!S.account || S.account.history_total !== count) await frame();
    const median = async (f, k) => {
      const t = [];
      for (let i = 0; i < k; i++) {
        const t0 = performance.now();
        await f();
        t.push(performance.now() - t0);
      }
      return t.sort((a, b) => a - b)[Math.floor(k / 2)];
    };
    const desk = (c, quiet) => trade.desk(c, quiet);
    const read = await median(async () => {
      forgetClosed();
      await allClosed(S.account, desk);
    }, 5);
    const all = await allClosed(S.account, desk);
    emit("go", "journal");
    while (!document.querySelector("#p-journal .jt-list")) await frame();
    const full = S.account;
    const small = { ...full, history: all.slice(-100), history_total: 100 };
    // A layout pass belongs to the paint: reading a size forces it.
    const paint = () => {
      paintTrades();
      return document.querySelector(".jt-list").offsetHeight;
    };
    const paintBig = await median(paint, 9);
    S.account = small;
    const paintSmall = await median(paint, 9);
    S.account = full;
    const few = all.slice(-100);
    // Repeated so each sample is well above the browser's coarse clock.
    const rBig = await median(() => {
      for (let i = 0; i < 50; i++) rSummary(all);
    }, 21);
    const rSmall = await median(() => {
      for (let i = 0; i < 5000; i++) rSummary(few);
    }, 21);
    const csvBig = await median(() => historyCsv(all), 9);
    const csvSmall = await median(() => {
      for (let i = 0; i < 100; i++) historyCsv(few);
    }, 9);
    return { read, paintBig, paintSmall, rBig: rBig / 50, rSmall: rSmall / 5000, csvBig, csvSmall: csvSmall / 100, items: document.querySelectorAll(".jt-list .jt-item").length };
  }, n);
  const f = (v) => (v < 1 ? v.toFixed(3) : v.toFixed(1));
  console.log(`journal bench: ${n} closed trades against the last 100 (linear = ${n / 100})`);
  console.log(`  "history" read of all trades: ${f(out.read)} ms`);
  console.log(`  trades view paint: ${f(out.paintBig)} ms against ${f(out.paintSmall)} ms, ratio ${(out.paintBig / out.paintSmall).toFixed(1)} (${out.items} list items shown)`);
  console.log(`  R statistics:      ${f(out.rBig)} ms against ${f(out.rSmall)} ms, ratio ${(out.rBig / out.rSmall).toFixed(1)}`);
  console.log(`  CSV text:          ${f(out.csvBig)} ms against ${f(out.csvSmall)} ms, ratio ${(out.csvBig / out.csvSmall).toFixed(1)}`);
} finally {
  await browser.close();
  await host.stop();
  rmSync(folder, { recursive: true, force: true });
}
