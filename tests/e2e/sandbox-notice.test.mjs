// A host whose strategies cannot run sealed says so in Settings, App and data.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp } from "./harness.mjs";

const MISSING = "Strategies run without a sandbox on this PC: install bubblewrap to seal them.";

describe("without a sandbox", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ hostOptions: { env: { TOVIK_TEST_NO_SANDBOX: "1" } } });
    page = app.page;
    await booted(page);
  });
  after(async () => {
    if (app) await app.close();
    assert.deepEqual(app ? app.problems : [], []);
  });

  test("Settings, App and data, carries the sentence", async () => {
    await page.click("#settingsBtn");
    await page.click(".st-sec >> text=App and data");
    await page.locator("#stBody", { hasText: MISSING }).waitFor();
  });
});
