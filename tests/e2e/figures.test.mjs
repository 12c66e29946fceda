// One figure everywhere, in Chromium against the real host and paper desk: with a coded rig started
// and a position open, the status line, the page badge, the Rigs page and the Navigator count the
// same running rigs, and the header's equity and the Navigator's account row read the same
// figure at the same moment, also after the account changes again.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openApp } from "./harness.mjs";
import { ready, untilPositions } from "./trading_kit.mjs";

const SCRIPT = `export const meta = { name: "Idle", inputs: { len: 20 } };
export function onBar(ctx) {}
`;

// Every place's figures read in one go, so no desk state comes between them.
const readAll = (page) =>
  page.evaluate(() => {
    const text = (sel) => document.querySelector(sel)?.textContent ?? null;
    const nav = document.querySelector('#navTree .nv-row[data-key="acct:demo"] .nv-sub');
    const strat = [...document.querySelectorAll("#navTree .nv-sec[data-sec='bots'] .nv-row")].find((r) => r.querySelector(".nv-label")?.textContent === "Idle");
    const atWork = [...document.querySelectorAll("#p-bots .rg-totals div")].find((d) => d.querySelector("span").textContent === "At work");
    return {
      status: /(\d+) rigs? running/.exec(text("#status") || "")?.[1] ?? null,
      badge: text('#navItems [data-count="bots"]'),
      navigator: strat ? strat.querySelector(".nv-tag")?.textContent : null,
      rigsPage: atWork ? atWork.querySelector("b").textContent : null,
      header: (text("#eqChip") || "").split(" · ")[1] ?? null,
      navEquity: nav ? nav.textContent : null,
    };
  });

describe("one figure everywhere", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ contextOptions: { viewport: { width: 1480, height: 920 } } });
    page = app.page;
    await ready(page);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("running rigs and equity agree between the status line, badge, Rigs page, Navigator and header", async () => {
    await page.evaluate(async (script) => {
      const { S, store } = await import("/src/store.js");
      S.strategies = [{ id: "idle", name: "Idle", source: script, updated: Date.now() }];
      store.set("strategies", S.strategies);
      const { trade } = await import("/src/trading/trade.js");
      await trade.desk({ cmd: "bot_start", bot: "idle.a1b2c3d4", name: "Idle", script, symbol: "EURUSD", tf: 60, level: "suggest", inputs: {}, mandate: null }, true);
      await trade.desk({ cmd: "order", symbol: "EURUSD", side: "buy", kind: "market", volume: 0.5, sl: null, tp: null }, true);
      (await import("/src/app/nav.js")).go("bots");
    }, SCRIPT);
    await untilPositions(page, 1, 30000);
    await page.waitForFunction(() => (window.__S.account.bots || []).some((b) => b.running));
    await page.locator("#p-bots .rg-totals").waitFor();
    const a = await readAll(page);
    assert.deepEqual([a.status, a.badge, a.navigator, a.rigsPage], ["1", "1 running", "1 running", "1 of 1"], JSON.stringify(a));
    assert.ok(a.header && a.header === a.navEquity, JSON.stringify(a));

    // The account changes: a second position; every place follows at once.
    await page.evaluate(async () => (await import("/src/trading/trade.js")).trade.desk({ cmd: "order", symbol: "EURUSD", side: "sell", kind: "market", volume: 0.2, sl: null, tp: null }, true));
    await untilPositions(page, 2, 30000);
    for (let i = 0; i < 5; i++) {
      const b = await readAll(page);
      assert.equal(b.header, b.navEquity, JSON.stringify(b));
      await page.evaluate(() => new Promise((r) => setTimeout(r, 120)));
    }
  });
});
