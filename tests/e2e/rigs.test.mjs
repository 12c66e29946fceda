// The Rigs page's coded rigs in Chromium against the real host and paper desk: a JavaScript rig
// started from the dialog runs and pauses, is copied, raised to a mandate and restarted with new
// inputs, comes back from "botsSaved" after the host restarts on
// the same data folder, and stops with its positions closed.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, openApp } from "./harness.mjs";
import { ready, toastSeen } from "./trading_kit.mjs";

const SCRIPT = `export const meta = { name: "Dip", inputs: { len: 20, gap: 2 } };
export function onBar(ctx) {
  if (ctx.position === 0 && ctx.close[ctx.close.length - 1] < ctx.open[ctx.open.length - 1]) ctx.buy({ stop: 0.002 });
}
`;

const seedStrategy = (page) =>
  page.evaluate(async (source) => {
    const { S, store } = await import("/src/store.js");
    S.strategies = [{ id: "dip", name: "Dip", source, updated: Date.now() }];
    store.set("strategies", S.strategies);
  }, SCRIPT);
const go = (page, id) => page.evaluate(async (p) => (await import("/src/store.js")).emit("go", p), id);
// The coded rigs have their own tab on the Rigs page.
const codedTab = (page) => page.locator('#p-bots [data-tab="coded"]').click();
const bots = (page) => page.evaluate(() => (window.__S.account && window.__S.account.bots) || []);

describe("coded rigs", () => {
  const data = mkdtempSync(path.join(tmpdir(), "tovik-e2e-rigs-"));
  let app;
  let page;
  const posted = [];
  const open = async () => {
    app = await openApp({ hostOptions: { env: { TOVIK_MARKETS_DATA: data } }, contextOptions: { viewport: { width: 1480, height: 920 } } });
    page = app.page;
    page.on("request", (r) => {
      if (r.method() === "POST" && new URL(r.url()).pathname === "/api/desk") posted.push(JSON.parse(r.postData() || "null"));
    });
    await ready(page);
  };
  before(() => open());
  after(async () => {
    if (app) await app.close();
    rmSync(data, { recursive: true, force: true });
  });

  test("started from the dialog it runs with only its changed inputs sent, and pauses", async () => {
    await seedStrategy(page);
    await go(page, "bots");
    await codedTab(page);
    await page.locator("#rgRun").click();
    await page.locator('.dlg [data-f="symbol"]').selectOption("EURUSD");
    await page.locator('.dlg [data-f="tf"]').selectOption("M1");
    await page.locator('.dlg [data-tab-go="inputs"]').click();
    await page.locator('.dlg [data-in="len"]').fill("20"); // the code's value: not sent
    await page.locator('.dlg [data-in="gap"]').fill("3");
    assert.equal(await page.locator('.dlg [data-changed]').textContent(), "1 changed");
    await page.locator(".dlg button", { hasText: "Start" }).click();
    await toastSeen(page, "Dip is running on EURUSD at Ideas only with 1 changed input.");
    const start = posted.find((b) => b && b.cmd === "bot_start");
    assert.deepEqual(start.inputs, { gap: 3 });
    assert.match(start.bot, /^dip\.[0-9a-z]{8}$/);
    await page.waitForFunction(() => (window.__S.account.bots || []).length === 1);
    await page.locator(".rg-card [data-state]", { hasText: "Running" }).waitFor();
    assert.equal((await bots(page))[0].lang, "js");
    // The card in the page's card look, like an AI rig's, its state apart from the language.
    const look = await page.locator(".rg-card").first().evaluate((card) => {
      const c = getComputedStyle(card);
      const state = card.querySelector("[data-state]");
      const head = card.querySelector(".rg-head .muted");
      return { radius: c.borderRadius, padding: c.padding, border: c.borderStyle, flex: c.display, gap: state.getBoundingClientRect().left - head.getBoundingClientRect().right, select: getComputedStyle(card.querySelector("select")).borderRadius };
    });
    assert.deepEqual([look.radius, look.padding, look.border, look.flex, look.select], ["10px", "12px", "solid", "flex", "6px"]);
    assert.ok(look.gap >= 6, `state run into the language: ${look.gap}px apart`);

    await page.locator('.rg-card [data-act="pause"]').click();
    await page.locator(".rg-card [data-state]", { hasText: "Paused" }).waitFor();
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.botsSaved")));
    assert.equal(saved.demo[start.bot].running, false);
    assert.equal(saved.demo[start.bot].script, SCRIPT);

    // The card carries the Lens guard's switches; one turned on is kept for that rig.
    await page.locator('.rg-card [data-lens-guard="chop"]').check();
    await page.waitForFunction((id) => {
      const g = JSON.parse(localStorage.getItem("tovik.markets.lensGuard") || "{}");
      return g[id] && g[id].chop === true;
    }, start.bot);
    assert.equal(await page.locator('.rg-card [data-lens-guard="chop"]').isChecked(), true);
  });

  test("Duplicate starts a copy, a raise to Auto, limited sends its mandate, and Properties restarts it with new inputs", async () => {
    const first = (await bots(page))[0].id;
    posted.length = 0;
    await page.locator(`.rg-card[data-bot="${first}"] [data-act="dup"]`).click();
    assert.equal(await page.locator('.dlg [data-f="name"]').inputValue(), "Dip #2");
    await page.locator(".dlg button", { hasText: "Start the copy" }).click();
    await toastSeen(page, "Dip #2 is running on EURUSD at Ideas only with 1 changed input.");
    await page.waitForFunction(() => (window.__S.account.bots || []).length === 2);
    const copy = posted.find((b) => b && b.cmd === "bot_start").bot;
    assert.notEqual(copy, first);
    const card = page.locator(`.rg-card[data-bot="${copy}"]`);

    await card.locator('[data-act="level"]').selectOption("mandate");
    await page.locator('.dlg [data-m="risk"]').fill("0.3");
    await page.locator(".dlg button", { hasText: "Raise" }).click();
    await toastSeen(page, "Dip #2: Auto, limited.");
    const level = posted.find((b) => b && b.cmd === "bot_level");
    assert.equal(level.mandate.risk, 0.3);
    assert.equal(level.mandate.trades, 5);
    assert.deepEqual(level.mandate.symbols, ["EURUSD"]);

    await card.locator("button.btn", { hasText: "Properties" }).click();
    await page.locator('.dlg [data-tab-go="inputs"]').click();
    // Typed only once the dialog shows the rig's own values, as a user would see them first.
    await page.waitForFunction(() => document.querySelector('.dlg [data-in="gap"]')?.value === "3");
    await page.locator('.dlg [data-in="gap"]').fill("5");
    await page.locator(".dlg button", { hasText: "Apply and restart" }).click();
    await toastSeen(page, "Dip #2 restarted with 1 changed input. Open trades stayed with it.");
    assert.deepEqual(posted.find((b) => b && b.cmd === "bot_restart").inputs, { gap: 5 });
    await page.waitForFunction((id) => (window.__S.account.bots || []).find((b) => b.id === id).inputs.gap === 5, copy);

    await card.locator('[data-act="stop"]').click();
    await page.locator(".dlg button", { hasText: "Stop, keep positions" }).click();
    await page.waitForFunction(() => (window.__S.account.bots || []).length === 1);
  });

  test("it comes back from botsSaved after the host restarts on the same data folder, and stops closing its positions", async () => {
    const id = (await bots(page))[0].id;
    // The web view keeps its storage across the restart (the new host has a new origin, so the
    // entries are put back by hand); the desk starts with no rigs.
    const storage = await page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
    await app.close();
    app = null;
    await open();
    await page.evaluate((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    posted.length = 0;
    await page.reload();
    await booted(page); // it opens on the Rigs page it was left on
    await page.evaluate(async () => {
      window.__S = (await import("/src/store.js")).S;
    });
    // The new host's desk restores the rig once it has started, which a loaded machine is slow to do.
    await page.waitForFunction((rig) => (window.__S.account.bots || []).some((b) => b.id === rig), id, { timeout: 60000 });
    await toastSeen(page, "1 rig back from your last session: Dip.");
    const again = (await bots(page)).find((b) => b.id === id);
    assert.equal(again.running, false); // paused before, paused again
    assert.equal(again.level, "suggest");
    assert.deepEqual(again.inputs, { gap: 3 });

    await go(page, "bots");
    await codedTab(page);
    await page.locator('.rg-card [data-act="stop"]').click();
    await page.locator(".dlg button", { hasText: "Stop and close them" }).click();
    await page.waitForFunction(() => (window.__S.account.bots || []).length === 0);
    const stop = posted.find((b) => b && b.cmd === "bot_stop");
    assert.equal(stop.close_positions, true);
    // The stream can tell of the stop before the call's own answer, which is what forgets the rig.
    await page.waitForFunction(() => {
      const saved = JSON.parse(localStorage.getItem("tovik.markets.botsSaved"));
      return saved && saved.demo && Object.keys(saved.demo).length === 0;
    });
    assert.deepEqual(app.problems, []);
  });

  test("the start dialog lists the inputs in their groups with readable labels, finds them, and the card counts them", async () => {
    const bands = `export const meta = { name: "Bands", inputs: { low_band: 20, high_band: 80, fastLen: 14 } };
// inputGroups: [["Bands", "low_band", "high_band"]]
export function onBar(ctx) {}
`;
    await page.evaluate(async (source) => {
      const { S, store } = await import("/src/store.js");
      S.strategies = [...S.strategies, { id: "bands", name: "Bands", source, updated: Date.now() }];
      store.set("strategies", S.strategies);
    }, bands);
    await page.locator("#rgRun").click();
    await page.locator('.dlg [data-f="strategy"]').selectOption("bands");
    await page.locator('.dlg [data-tab-go="inputs"]', { hasText: "Inputs (3)" }).click();
    const groups = await page.locator(".dlg [data-group]").evaluateAll((gs) => gs.map((g) => [g.querySelector("legend").textContent, [...g.querySelectorAll("[data-row] > span:first-child")].map((x) => x.textContent)]));
    assert.deepEqual(groups, [["General", ["Fast len"]], ["Bands", ["Low band", "High band"]]]);
    await page.locator(".dlg [data-find]").fill("band");
    assert.deepEqual(await page.locator(".dlg [data-row]:not([hidden])").evaluateAll((rs) => rs.map((r) => r.dataset.row)), ["low_band", "high_band"]);
    assert.equal(await page.locator(".dlg [data-group][hidden]").count(), 1);
    await page.locator(".dlg [data-find]").fill("nothing like it");
    await page.locator(".dlg [data-nofind]:not([hidden])").waitFor();
    await page.locator(".dlg [data-find]").fill("");
    await page.locator('.dlg [data-in="high_band"]').fill("75");
    assert.equal(await page.locator('.dlg [data-row="high_band"].changed').count(), 1);
    await page.locator(".dlg button", { hasText: "Start" }).click();
    await toastSeen(page, "Bands is running on EURUSD at Ideas only with 1 changed input.");
    const card = page.locator(".rg-card", { hasText: "Bands" });
    await card.locator("button.linkish", { hasText: "3 settings · see or change" }).waitFor();
    await card.locator('[data-act="stop"]').click();
    await page.locator(".dlg button", { hasText: "Stop, keep positions" }).click();
    await page.waitForFunction(() => !(window.__S.account.bots || []).some((b) => b.name === "Bands"));
  });
});
