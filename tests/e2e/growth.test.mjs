// The Journal's growth buttons and the session brief's night shift line in Chromium against the
// real host: "Evolve it" opens the strategy's card on its Evolve tab, the coach button turns the
// behaviour coach on, the partial-exit button opens the Lab and asks Tovik, the hour watch speaks
// when its hour starts, and the brief counts last night's evolve results.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openApp } from "./harness.mjs";
import { ready, toastSeen } from "./trading_kit.mjs";

const SOURCE = `export const meta = { name: "Dip", inputs: { len: 20 } };
export function onBar(ctx) {}
`;

describe("growth buttons", () => {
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

  test("Evolve it opens the strategy's card on Evolve", async () => {
    await page.evaluate(async (source) => {
      const { S, store } = await import("/src/store.js");
      S.strategies = [{ id: "dip", name: "Dip", source, updated: Date.now() }];
      store.set("strategies", S.strategies);
      store.set("versions", { dip: [{ n: 1, at: Date.now(), is: { net: 120, profit_factor: 1.4 }, oos: { net: -40, profit_factor: 0.8 } }] });
      (await import("/src/app/nav.js")).go("journal");
    }, SOURCE);
    await page.locator('#p-journal .jv-tab[data-view="review"]').click();
    const item = page.locator(".jr-grow", { hasText: "Dip made money in-sample but lost on unseen data (OOS PF 0.80)." });
    await item.locator("button", { hasText: "Evolve it" }).click();
    await page.locator('.dlg [data-tab="evolve"].on').waitFor();
    await page.locator(".dlg .ev-run", { hasText: "Evolve" }).waitFor();
    await page.keyboard.press("Escape");
  });

  test("the coach, the partial exit and the hour watch each do their part", async () => {
    const asked = await page.evaluate(async () => {
      const { emit, on, store } = await import("/src/store.js");
      const seen = [];
      on("chat:ask", (t) => seen.push(t));
      emit("review:coach", { action: "coach" });
      emit("review:partial-exit", { action: "partial-exit" });
      await new Promise((r) => setTimeout(r, 50));
      return { seen, coach: store.get("featOpts", {}).coach, page: (await import("/src/store.js")).S.page };
    });
    assert.equal(asked.coach, true);
    assert.equal(asked.page, "strategies");
    assert.match(asked.seen[0], /^Add a partial-exit rule to the strategy open in the Lab/);
    await toastSeen(page, "Behaviour coach is on");

    // The watched hour is this one, so it speaks on the next second, once.
    const hour = await page.evaluate(() => new Date().getUTCHours());
    await page.evaluate(async (h) => (await import("/src/store.js")).emit("review:watch-hour", { action: "watch-hour", hour: h, text: `Your weakest hour is ${h}:00 UTC: 1/6 wins, −120.00.` }), hour);
    await toastSeen(page, `Watching ${String(hour).padStart(2, "0")}:00 UTC`);
    await toastSeen(page, `Your weakest hour starts now (${String(hour).padStart(2, "0")}:00 UTC): 1/6 wins, −120.00. Trade smaller or sit it out.`);
    const watch = await page.evaluate(async () => (await import("/src/store.js")).store.get("hourWatch"));
    assert.equal(watch.day, new Date().toISOString().slice(0, 10));
  });

  test("the session brief names the night shift's results", async () => {
    await page.evaluate(async () => {
      const { store } = await import("/src/store.js");
      store.set("evolve", { dip: { winner: "1.2", tried: 8, night: true, at: Date.now() - 3 * 3600000, best: { inputs: { len: 30 } }, base: { inputs: { len: 20 } }, tree: [] } });
    });
    await page.locator("#status").click();
    await page.keyboard.press("Control+k");
    await page.keyboard.type("Session-open briefing");
    await page.keyboard.press("Enter");
    await page.locator(".dlg .brief-night", { hasText: "Night shift: 1 strategy has results in the library." }).waitFor();
  });
});
