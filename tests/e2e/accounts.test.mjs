// The accounts controller inside the program on the simulated terminal: add an account through the
// header chip's dialog, watch it connect, switch to it from the switcher and reload onto its market.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, openApp } from "./harness.mjs";

let app;
let data;
before(async () => {
  data = mkdtempSync(path.join(tmpdir(), "tovik-accounts-"));
  const env = { TOVIK_MARKETS_DATA: data, MT5D_FAKE: "1", MT5D_FAKE_TICK_MS: "100", XDG_RUNTIME_DIR: "/nonexistent" };
  app = await openApp({ shell: true, hostOptions: { env } });
});
after(async () => {
  if (app) await app.close();
  rmSync(data, { recursive: true, force: true });
});

const menuLabels = (page) => page.locator(".menu .menu-label").allTextContents();

async function until(fn, ms = 45000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await fn();
    if (got) return got;
    if (Date.now() > end) return got;
    await new Promise((r) => setTimeout(r, 250));
  }
}

test("add on the simulated install, then switch to it from the chip into the live mode", { timeout: 120000 }, async () => {
  const page = app.page;
  const first = await booted(page);
  assert.equal(first.name, "No broker connected");
  assert.equal(await page.getAttribute("#acct", "title"), "Accounts: switch, add, manage (Ctrl+Alt+1..9)");

  await page.click("#acct");
  const labels = await menuLabels(page);
  assert.match(labels[0], /^✓ Tovik Demo( · .+)?  ·  sample$/);
  assert.deepEqual(labels.slice(1), ["Add MT5 account", "Risk rules and limits"]);
  await page.locator(".menu .menu-item", { hasText: "Add MT5 account" }).click();

  const dlg = page.locator(".dlg");
  await dlg.locator("select[name=terminal]").waitFor();
  assert.equal(await dlg.locator(".dlg-title").textContent(), "Add an MT5 account");
  const brokers = await dlg.locator("select[name=terminal] option").allTextContents();
  assert.ok(brokers.includes("Fake Broker"), brokers.join("|"));
  await dlg.locator("select[name=terminal]").selectOption({ label: "Fake Broker" });
  await dlg.locator("input[name=login]").fill(" 55512 ");
  await dlg.locator("input[name=server]").fill("Fake-Demo");
  await dlg.locator("input[name=label]").fill("Sim");
  await dlg.locator("input[name=copy]").uncheck();
  await dlg.locator("button", { hasText: "Add and connect" }).click();
  await page.locator(".toast", { hasText: "Account added. Connecting to the terminal…" }).waitFor();

  // The account arrives through the stream and connects; the switcher says so.
  const connected = await until(async () => {
    await page.click("#acct");
    const l = await menuLabels(page);
    await page.keyboard.press("Escape");
    return l.find((x) => /^Sim( · .+)?  ·  demo$/.test(x));
  });
  assert.ok(connected, "the account never showed as connected");

  await page.click("#acct");
  const reloaded = page.waitForEvent("load");
  await page.locator(".menu .menu-item", { hasText: /^Sim/ }).click();
  await reloaded;
  const after = await booted(page);
  assert.equal(after.name, "Sim");
  assert.match(after.sub, /^#55512 · demo · /);
  // The live market: the broker gate is gone.
  assert.equal(await page.evaluate(() => document.body.classList.contains("no-broker")), false);

  // The paper account is Ctrl+Alt+1 and the new one is the active entry of the switcher.
  await page.click("#acct");
  const live = await menuLabels(page);
  assert.match(live[1], /^✓ Sim/);
  assert.ok(live.includes("Manage Sim"), live.join("|"));
  assert.deepEqual(app.problems, []);
});
