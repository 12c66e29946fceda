#!/usr/bin/env node
// Stop all in Chromium against the real host and paper desk, with 5 coded rigs and 3 AI agents
// running: from the click on the dialog's "Stop all" to the desk's reply, and to the last agent
// card on the Rigs page shown paused; the median of each and their ratio.
//   TOVIK_MARKETS_BIN=build/tovik-markets node tools/bench/stop_all_bench.mjs [rounds]
import { openApp } from "../../tests/e2e/harness.mjs";
import { ready } from "../../tests/e2e/trading_kit.mjs";

const rounds = Number(process.argv[2]) || 15;
const SCRIPT = `export const meta = { name: "Idle", inputs: { len: 20 } };
export function onBar(ctx) {}
`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await openApp({ contextOptions: { viewport: { width: 1480, height: 920 } } });
try {
  const page = app.page;
  await ready(page);
  await page.evaluate(async () => (await import("/src/app/nav.js")).go("bots"));
  await page.locator('#p-bots [data-tab="ai"]').click();
  const click = [];
  const reply = [];
  const shown = [];
  for (let i = 0; i < rounds; i++) {
    // Five coded rigs and three agents running, the desk resumed.
    await page.evaluate(async (script) => {
      const { trade } = await import("/src/trading/trade.js");
      const { agents } = await import("/src/agents/boot.js");
      const { store } = await import("/src/store.js");
      await trade.desk({ cmd: "resume", by: "human" }, true);
      for (let k = 0; k < 5; k++) {
        await trade.desk({ cmd: "bot_start", bot: `idle.${k}${Math.random().toString(36).slice(2, 9)}`, name: `Idle ${k}`, script, symbol: "EURUSD", tf: 60, level: "suggest", inputs: {}, mandate: null }, true);
      }
      if (agents.list().length < 3) for (let k = 0; k < 3; k++) agents.create({ name: `Bench rig ${k}`, goal: "Trade EURUSD breakouts.", symbols: "EURUSD" });
      for (const a of agents.list()) await agents.start(a.id);
      // Far off, so no check runs during the round.
      store.set("agentBots", store.get("agentBots").map((a) => ({ ...a, nextAt: Date.now() + 3600000 })));
    }, SCRIPT);
    await page.locator('.ag-card [data-a="pause"]').nth(2).waitFor();
    const t = await page.evaluate(async () => {
      const { trade } = await import("/src/trading/trade.js");
      const real = trade.transport;
      const out = {};
      trade.transport = async (body) => {
        const r = await real(body);
        if (body.cmd === "stop_all") out.reply = performance.now();
        return r;
      };
      const paused = new Promise((resolve) => {
        const seen = () => document.querySelectorAll('.ag-card [data-a="start"]').length >= 3;
        const mo = new MutationObserver(() => {
          if (seen()) {
            mo.disconnect();
            resolve(performance.now());
          }
        });
        mo.observe(document.getElementById("p-bots"), { childList: true, subtree: true });
      });
      const done = trade.stopAll();
      await new Promise((r) => setTimeout(r, 50));
      const button = [...document.querySelectorAll(".dlg button")].find((b) => b.textContent === "Stop all");
      out.click = performance.now();
      button.click();
      out.shown = await paused;
      await done;
      trade.transport = real;
      return out;
    });
    click.push(t.click);
    reply.push(t.reply - t.click);
    shown.push(t.shown - t.click);
    // The coded rigs go between rounds.
    await page.evaluate(async () => {
      const { trade } = await import("/src/trading/trade.js");
      const { S } = await import("/src/store.js");
      for (const b of (S.account && S.account.bots) || []) await trade.desk({ cmd: "bot_stop", bot: b.id, close: false }, true);
    });
  }
  const r = median(reply);
  const s = median(shown);
  console.log(`stop all, ${rounds} rounds, 5 coded rigs and 3 AI agents running`);
  console.log(`  click to the desk's reply      ${r.toFixed(1)} ms (median)`);
  console.log(`  click to the last agent paused ${s.toFixed(1)} ms (median)`);
  console.log(`  ratio                          ${(s / r).toFixed(2)}x (goal <= 1.5x)`);
} finally {
  await app.close();
}
