// The maker's control document with a host of its own per test: the closed cover's countdown in
// the window's interface, and the document coming from the fake cloud through the real host.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, fakeHostCall, openApp, tipText } from "./harness.mjs";
import { startFakeCloud } from "../../tools/fake-cloud/server.mjs";

describe("remote control in the window's interface", () => {
  test("the closed cover counts down on Quit and then ends the program with status 0", async () => {
    const app = await openApp({ shell: true });
    try {
      const closed = { ok: true, app_version: "0.3.0", control: { closed: { on: true, message: "Closed for the move." } } };
      const page = await app.newPage("/", {
        prepare: async (p) => {
          await p.clock.install();
          await fakeHostCall(app, p, "GET", "/api/control", async () => ({ value: closed }));
        },
      });
      await booted(page);
      await page.locator("#ctlCover h2").waitFor();
      assert.match(await page.textContent("#ctlQuit"), /^Quit \(closes in (60|59) s\)$/);
      await page.clock.fastForward(61000);
      const status = await Promise.race([app.host.exited, new Promise((r) => setTimeout(() => r("still running"), 15000))]);
      assert.deepEqual(status, { code: 0, signal: null });
    } finally {
      await app.close();
    }
  });
});

describe("remote control through the host from the cloud", () => {
  const ROUTE = "GET /api/markets/control";
  let cloud;
  let app;
  let page;
  // The part's page events from the first script on, each with the cover's title as it was raised.
  const record = () => {
    window.__ctl = [];
    for (const type of ["tovik:control", "tovik:latest"]) {
      document.addEventListener(type, (e) => window.__ctl.push([type, e.detail, document.querySelector("#ctlCover h2")?.textContent ?? null]));
    }
  };
  // The next start's check gets `reply` from the cloud.
  const startWith = async (reply) => {
    cloud.script(ROUTE, { status: 200, json: reply });
    await page.reload();
    await booted(page);
  };
  const events = () => page.evaluate(() => window.__ctl);
  const stored = (key) => page.evaluate((k) => import("/src/store.js").then(({ store }) => store.get(k, null)), key);

  before(async () => {
    cloud = await startFakeCloud();
    app = await openApp({ shell: true, hostOptions: { env: { TOVIK_GATEWAY_URL: cloud.url, TOVIK_SITE_URL: cloud.url } } });
    page = app.page;
    await page.addInitScript(record);
  });
  after(async () => {
    if (app) await app.close();
    if (cloud) await cloud.close();
  });

  test("the cloud's document reaches the page: a notice as text and a feature lock; the cloud gone, the stored copy holds", async () => {
    const doc = { ok: true, control: { notice: { id: "c1", text: "<i>From the cloud</i>" }, features: { trading: { off: true } } } };
    await startWith(doc);
    await page.locator("#ctlBanner").waitFor();
    assert.equal(await page.textContent("#ctlBanner span"), "<i>From the cloud</i>");
    await page.locator(".tbox.is-off").waitFor();
    cloud.script(ROUTE, { status: 503, json: { ok: false } });
    await page.reload();
    await booted(page);
    await page.locator(".tbox.is-off").waitFor();
    assert.ok(cloud.log.some((r) => r.path === "/api/markets/control"));
  });

  test("the stored document is applied before the first check; the reply's email, coder looks and latest release are kept", async () => {
    const first = { maintenance: { on: true, message: "Moving racks." } };
    await startWith({ ok: true, control: first });
    await page.locator("#ctlCheck").waitFor();
    assert.deepEqual(await stored("control"), first);
    const looks = [{ id: "ink", name: "Ink" }];
    const latest = { version: "0.4.0", notes: "Faster charts." };
    await startWith({ ok: true, control: {}, email: "pat@example.com", coder_looks: looks, latest });
    await page.waitForFunction(() => window.__ctl.some(([type]) => type === "tovik:latest"));
    // The stored maintenance cover first, then the cloud's empty document takes it away.
    assert.deepEqual(await events(), [
      ["tovik:control", first, "Down for maintenance"],
      ["tovik:control", {}, null],
      ["tovik:latest", { ...latest, current: "0.3.0" }, null],
    ]);
    assert.equal(await page.locator("#ctlCover").count(), 0);
    assert.deepEqual([await stored("acctEmail"), await stored("coderLooks"), await stored("control")], ["pat@example.com", looks, {}]);
  });

  test("too old: Update now reads Updating… while the host installs, and comes back with the failure as its tooltip", async () => {
    await startWith({ ok: true, control: { min_version: { version: "0.4.0", message: "This build has a pricing fault." } } });
    await page.locator("#ctlUpdate").waitFor();
    assert.equal(await page.textContent("#ctlCover h2"), "Please update Tovik Markets");
    assert.equal(await page.textContent("#ctlCover .ctl-msg"), "This build has a pricing fault.");
    assert.deepEqual(await page.locator("#ctlCover .dlg-buttons > *").allTextContents(), ["Update now", "Download page", "Quit"]);
    let release;
    const held = new Promise((r) => (release = r));
    await fakeHostCall(app, page, "POST", "/api/update/install", () => held);
    await page.click("#ctlUpdate");
    await page.waitForFunction(() => {
      const b = document.getElementById("ctlUpdate");
      return b.disabled && b.textContent === "Updating…";
    });
    release({ value: { ok: false, error: "The download did not verify." } });
    await page.waitForFunction(() => !document.getElementById("ctlUpdate").disabled);
    assert.equal(await page.textContent("#ctlUpdate"), "Update now");
    assert.equal(await tipText(page.locator("#ctlUpdate")), "The download did not verify.");
    // Still too old: every guarded call is refused with the document's message.
    const answer = await page.evaluate(() => import("/src/api.js").then(({ api }) => api.backtest("x")));
    assert.deepEqual(answer, { ok: false, error: "This build has a pricing fault.", switched_off: "backtests" });
    await page.unroute(`${app.host.origin}/__shell/invoke`);
  });
});
