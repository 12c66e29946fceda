// The maker's control document in a plain browser through the real host, which fetches it from
// the fake cloud: the covers, the refusals, the notice banner and the feature locks.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp } from "./harness.mjs";
import { startFakeCloud } from "../../tools/fake-cloud/server.mjs";

describe("remote control", () => {
  const ROUTE = "GET /api/markets/control";
  let cloud;
  let app;
  let page;
  // The cloud's answer to the next check: a reply, or `false` for a cloud that is down.
  const answer = (reply) => {
    cloud.reset();
    cloud.script(ROUTE, reply === false ? { status: 503, body: "down" } : { status: 200, json: reply });
  };
  const load = async (next) => {
    answer(next);
    await page.reload();
    await booted(page);
  };
  before(async () => {
    cloud = await startFakeCloud();
    app = await openApp({ hostOptions: { env: { TOVIK_GATEWAY_URL: cloud.url, TOVIK_SITE_URL: cloud.url } } });
    page = app.page;
    await booted(page);
  });
  after(async () => {
    if (app) await app.close();
    if (cloud) await cloud.close();
  });

  test("closed wins over maintenance, on the cover and in every guarded call", async () => {
    await load({ ok: true, control: { closed: { on: true }, maintenance: { on: true, message: "m" } } });
    await page.locator("#ctlCover h2").waitFor();
    assert.equal(await page.textContent("#ctlCover h2"), "Tovik Markets is closed");
    assert.equal(await page.locator("#ctlQuit").count(), 0);
    const answers = await page.evaluate(async () => {
      const { api } = await import("/src/api.js");
      const { trade } = await import("/src/trading/trade.js");
      return [await api.backtest("x"), await api.ai("chat"), await trade.desk({ cmd: "order", symbol: "EURUSD" }, true)];
    });
    assert.deepEqual(answers[0], { ok: false, error: "Tovik Markets is closed right now.", switched_off: "backtests" });
    assert.equal(answers[1].switched_off, "chat");
    assert.equal(answers[2].decision, "refused");
  });

  test("maintenance shows Back by and Check again, which checks at once", async () => {
    await load({ ok: true, control: { maintenance: { on: true, until: "2030-01-01T10:00:00Z" } } });
    await page.locator("#ctlCheck").waitFor();
    assert.equal(await page.textContent("#ctlCover h2"), "Down for maintenance");
    assert.match(await page.textContent("#ctlCover"), /Back by .+Your positions and orders stay at your broker/);
    answer({ ok: true, control: {} });
    await page.click("#ctlCheck");
    await page.locator("#ctlCover").waitFor({ state: "detached" });
  });

  test("the minimum version: 0.3 and 0.3.0 do not cover; 0.3.1 does, even from the stored copy offline", async () => {
    for (const version of ["0.3", "0.3.0"]) {
      await load({ ok: true, control: { min_version: { version } } });
      await page.waitForFunction(() => localStorage.getItem("tovik.markets.control") !== null);
      assert.equal(await page.locator("#ctlCover").count(), 0, version);
    }
    await load({ ok: true, control: { min_version: { version: "0.3.1" } } });
    await page.locator("#ctlCover h2").waitFor();
    assert.equal(await page.textContent("#ctlCover h2"), "Please update Tovik Markets");
    assert.equal(await page.getAttribute("#ctlCover a", "href"), "https://tovik.app/markets/download");
    // Offline: the stored copy is judged against the version the host reports.
    await load(false);
    await page.locator("#ctlCover h2").waitFor();
    await page.evaluate(() => localStorage.setItem("tovik.markets.control", JSON.stringify({ min_version: { version: "0.3.0" } })));
    await load({ ok: false });
    assert.equal(await page.locator("#ctlCover").count(), 0);
  });

  test("trading off: the trade box is locked and orders refused, a close still reaches the desk", async () => {
    await load({ ok: true, control: { features: { trading: { off: true } } } });
    // The trade box is drawn once the desk has quoted, which a loaded machine can take a while to do.
    await page.locator(".tbox.is-off .off-cover").waitFor({ timeout: 30000 });
    const got = await page.evaluate(async () => {
      const { trade } = await import("/src/trading/trade.js");
      const order = await trade.desk({ cmd: "order", symbol: "EURUSD", side: "buy", volume: 0.1 }, true);
      const close = await trade.desk({ cmd: "close", ticket: 999999 }, true);
      return { order, close };
    });
    assert.deepEqual(got.order, { ok: false, decision: "refused", error: "New orders is switched off for now.", switched_off: "trading" });
    assert.equal(got.close.switched_off, undefined);
    // A box the quotes redrew is locked again at the next pass.
    await page.waitForFunction(() => [...document.querySelectorAll(".tbox button")].filter((b) => !b.closest(".off-cover")).every((b) => b.disabled), null, { timeout: 5000 });
    await load({ ok: true, control: {} });
    assert.equal(await page.locator(".is-off").count(), 0);
  });

  test("the notice shows as text; a dismissed id stays away, a new id comes", async () => {
    await load({ ok: true, control: { notice: { id: "n1", text: "<b>x</b>" } } });
    await page.locator("#ctlBanner").waitFor();
    assert.equal(await page.textContent("#ctlBanner span"), "<b>x</b>");
    await page.click("#ctlBanner button");
    await load({ ok: true, control: { notice: { id: "n1", text: "<b>x</b>" } } });
    await page.waitForTimeout(300);
    assert.equal(await page.locator("#ctlBanner").count(), 0);
    await load({ ok: true, control: { notice: { id: "n2", text: "New" } } });
    await page.locator("#ctlBanner").waitFor();
  });

  test("signed_out reloads the page", async () => {
    await load({ ok: true, control: {} });
    await page.evaluate(() => (window.beforeReload = 1));
    answer({ ok: true, signed_out: true });
    await page.evaluate(() => import("/src/app/control.js").then((m) => m.check()));
    await page.waitForFunction(() => window.beforeReload === undefined);
  });
});
