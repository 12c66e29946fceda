// The maker's control document with a host of its own per test: the closed cover's countdown in
// the window's interface, and the document coming from the fake cloud through the real host.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, fakeHostCall, openApp } from "./harness.mjs";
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
  test("the cloud's document reaches the page: a notice as text and a feature lock; the cloud gone, the stored copy holds", async () => {
    const cloud = await startFakeCloud();
    const app = await openApp({ hostOptions: { env: { TOVIK_GATEWAY_URL: cloud.url, TOVIK_SITE_URL: cloud.url } } });
    try {
      const doc = { ok: true, control: { notice: { id: "c1", text: "<i>From the cloud</i>" }, features: { trading: { off: true } } } };
      cloud.script("GET /api/markets/control", { status: 200, json: doc });
      await app.page.reload();
      await booted(app.page);
      await app.page.locator("#ctlBanner").waitFor();
      assert.equal(await app.page.textContent("#ctlBanner span"), "<i>From the cloud</i>");
      await app.page.locator(".tbox.is-off").waitFor();
      cloud.script("GET /api/markets/control", { status: 503, json: { ok: false } });
      await app.page.reload();
      await booted(app.page);
      await app.page.locator(".tbox.is-off").waitFor();
      assert.ok(cloud.log.some((r) => r.path === "/api/markets/control"));
    } finally {
      await app.close();
      await cloud.close();
    }
  });
});
