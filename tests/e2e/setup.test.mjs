// The first-run setup inside the program on the simulated terminal: a new user meets it after the
// terms, its steps keep what they are given, "Connect MetaTrader 5" finds the simulated install
// and says why a sign-in was not saved, and the command bar's card opens it again.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { openApp } from "./harness.mjs";

let app;
let data;
before(async () => {
  data = mkdtempSync(path.join(tmpdir(), "tovik-setup-"));
  // No session bus: this desktop has no password store.
  const env = { TOVIK_MARKETS_DATA: data, MT5D_FAKE: "1", XDG_RUNTIME_DIR: "/nonexistent", DBUS_SESSION_BUS_ADDRESS: "" };
  app = await openApp({ shell: true, hostOptions: { env } });
});
after(async () => {
  if (app) await app.close();
  rmSync(data, { recursive: true, force: true });
});

const setup = (page) => page.locator("#setup");
const shown = (page) => setup(page).locator(".dlg-body > div:not([hidden])");
const next = (page) => setup(page).locator("[data-act=next]").click();
const stored = (page, key) => page.evaluate((k) => import("/src/store.js").then(({ store }) => store.get(k, null)), key);

test("a new user's setup: how you trade, the limits, Connect MetaTrader 5, then the summary", { timeout: 90000 }, async () => {
  const page = app.page;
  await page.locator("#termsAccept").click();
  await setup(page).waitFor({ timeout: 30000 });
  await page.evaluate(() => import("/src/store.js").then(({ on }) => on("ob:closed", () => (window.__obClosed = (window.__obClosed || 0) + 1))));
  assert.deepEqual(await setup(page).locator(".ob-steps li").allTextContents(), ["How you trade", "Your risk limits", "Connect MetaTrader 5", "Ready"]);

  await setup(page).locator("[data-style='swing trading']").click();
  await next(page);
  await setup(page).locator("input[name=risk]").fill("0.5");
  await next(page);
  assert.equal(await stored(page, "obStyle"), "swing trading");
  assert.equal((await stored(page, "limits")).risk, 0.5);
  assert.equal(await stored(page, "rulesOn"), true);

  const step = shown(page);
  await step.locator(".ob-tile", { hasText: "Fake Broker" }).waitFor();
  const text = await step.innerText();
  assert.match(text, /^Tovik reads prices and your positions from MT5\. Trading on that account stays off until you switch it on yourself in Risk\./);
  assert.match(text, /Found on this computer/);
  assert.match(text, /Sign in with my account details/);
  assert.match(text, /Tovik makes its own copy of your broker's MT5 for this account and signs it in, so the MT5 you use stays exactly as it is\./);
  const system = await page.evaluate(() => import("/src/api.js").then(({ api }) => api.system()));
  if (!system.ready_for_mt5) {
    assert.match(text, system.python ? /MT5 accounts need the MetaTrader5 package for Python on this PC\./ : /MT5 accounts need Python 3 \(64-bit\) on this PC/);
  }

  // The sign-in cannot be saved on this desktop: the step stays and says what to do.
  await step.locator(".ob-tile", { hasText: "Fake Broker" }).click();
  await step.locator("input[name=login]").fill("80808");
  await step.locator("input[name=server]").fill("Fake-Demo");
  await step.locator("input[name=password]").fill("pw");
  await next(page);
  await step.locator(".ob-error").waitFor();
  assert.equal(
    await step.locator(".ob-error").textContent(),
    "credential store unavailable: No password store is running on this desktop (Secret Service): start your desktop's keyring, or use the MT5 you are signed in to.",
  );
  assert.equal(await setup(page).locator(".ob-steps li.on").textContent(), "Connect MetaTrader 5");
  assert.equal(await step.locator("input[name=login]").inputValue(), "80808");

  // "Not now" asks nothing of Python and adds nothing.
  await step.locator("input[name=way][value=later]").check();
  assert.equal(await step.locator(".ob-python").count(), 0);
  assert.match(await step.innerText(), /Connect any time from Settings\. Charts and Tovik wait for live prices\./);
  await next(page);
  assert.equal(await setup(page).locator(".ob-steps li.on").textContent(), "Ready");
  assert.deepEqual(await shown(page).locator(".ob-summary li").allTextContents(), [
    "How you trade: swing trading",
    "Risk 0.5% a trade, a daily loss limit of 3%, at most 10 open positions",
    "No MT5 account yet: connect one any time from Settings",
  ]);
  assert.equal(await stored(page, "onboarded"), true);
  assert.equal((await page.evaluate(() => import("/src/api.js").then(({ api }) => api.accounts()))).accounts.length, 0);
  await next(page);
  assert.equal(await setup(page).count(), 0);
  assert.equal(await page.evaluate(() => window.__obClosed), 1);

  // The command bar's card opens it again.
  await page.locator("#status").click();
  await page.keyboard.press("Control+k");
  await page.locator("#palInput").fill("Welcome and setup");
  await page.locator("#palList .pal-row", { hasText: "Welcome and setup: set up the desk for how you trade" }).click();
  await setup(page).waitFor();
  assert.equal(await setup(page).locator(".ob-steps li.on").textContent(), "How you trade");
  await setup(page).locator("#setupSkip").click();
  assert.equal(await setup(page).count(), 0);
  assert.deepEqual(app.problems, []);
});
