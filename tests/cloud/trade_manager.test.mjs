// The trade manager in a plain browser against the real host and the fake cloud: the user's words
// go out as the "tradeplan" task, the answer is checked into steps and runs on the paper desk.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { openApp } from "../e2e/harness.mjs";
import { buyByKeys, positions, ready, toastSeen, untilPositions } from "../e2e/trading_kit.mjs";
import { startFakeCloud } from "../../tools/fake-cloud/server.mjs";
import { browserGet } from "./pair.mjs";

describe("the trade manager against the fake cloud", () => {
  let cloud;
  let app;
  let scratch;
  before(async () => {
    cloud = await startFakeCloud();
    scratch = mkdtempSync(path.join(tmpdir(), "tovik-trade-"));
    const env = { TOVIK_GATEWAY_URL: cloud.url, TOVIK_SITE_URL: cloud.url, TOVIK_RELAY_URL: cloud.url.replace("http:", "ws:"), TOVIK_TEST_OPEN_LOG: path.join(scratch, "opened.txt") };
    app = await openApp({ hostOptions: { env } });
  });
  after(async () => {
    if (app) await app.close();
    if (cloud) await cloud.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  // Signed in as the cloud suite does: the address the host opened is visited like a browser would.
  async function signIn(page) {
    const start = await page.evaluate(async () => (await import("/src/api.js")).api.signIn());
    assert.equal(start.ok, true, JSON.stringify(start));
    const log = path.join(scratch, "opened.txt");
    let address = "";
    for (let i = 0; i < 100 && !address; i++) {
      address = existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean)[0] || "" : "";
      if (!address) await new Promise((r) => setTimeout(r, 100));
    }
    const visit = await browserGet(address);
    await browserGet(visit.headers.location);
    for (let i = 0; i < 100; i++) {
      if ((await page.evaluate(async () => (await import("/src/api.js")).api.auth())).signed_in === true) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.fail("the sign-in did not end signed in");
  }

  test("a plan told in words is checked and runs on the desk", async () => {
    const page = app.page;
    await ready(page);
    await signIn(page);
    await buyByKeys(page);
    // Beside the whole C++ suite the order's round trip can take a while.
    await untilPositions(page, 1, 30000);
    const [p] = await positions(page);
    const level = Number((p.entry + 0.002).toFixed(5));
    const answer = JSON.stringify({ summary: "half off", scale: [{ price: level, fraction: 0.5 }] });
    cloud.script("POST /v1/markets/task", {
      events: [{ json: { choices: [{ index: 0, delta: { role: "assistant", content: "```json\n" + answer + "\n```" } }] } }, { json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } }],
      done: true,
    });
    await page.click("#apBody [data-act=manage]");
    await page.locator(".dlg-title", { hasText: `Manage #${p.ticket}` }).waitFor();
    assert.match(await page.locator(".tm-trade").textContent(), new RegExp(`^buy 0\\.10 EURUSD, entry ${p.entry.toFixed(5)}, stop \\d\\.\\d{5}, target \\d\\.\\d{5}, price now \\d\\.\\d{5}$`));
    await page.fill(".tm-in", "Take half off 20 pips up");
    await page.click(".tm-send");
    await page.locator(".tm-plan li", { hasText: `At ${level.toFixed(5)}: take 50% off` }).waitFor();
    const asked = cloud.log.filter((r) => r.path === "/v1/markets/task").pop();
    assert.equal(asked.body.task, "tradeplan");
    assert.deepEqual([asked.body.vars.digits, asked.body.vars.pip, asked.body.vars.tools], [5, 0.0001, false]);
    await page.click(".tm-run");
    await toastSeen(page, `#${p.ticket}: the desk runs your plan now. You can step away.`);
    await page.waitForFunction(() => !!window.__S.account.positions[0].manage);
    const [now] = await positions(page);
    assert.deepEqual(now.manage.scale.map((s) => [s.price, s.fraction]), [[level, 0.5]]);
  });
});

