// The accounts controller inside the program on the simulated terminal: add an account through the
// header chip's dialog, watch it connect, switch to it from the switcher and reload onto its market.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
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
  // The Navigator's Accounts section lists it too, with its state, as the switcher does.
  const navAccounts = () =>
    page.$$eval("#navTree .nv-sec[data-sec='acct'] .nv-row", (rows) => rows.map((r) => [r.querySelector(".nv-label").textContent, r.querySelector(".nv-tag")?.textContent ?? ""]));
  assert.deepEqual(await until(async () => ((await navAccounts()).some(([l, t]) => l === "Sim" && t === "demo") ? navAccounts() : null)), [["Tovik Demo", "trading"], ["Sim", "demo"], ["Add MT5 account", ""]]);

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
  await page.keyboard.press("Escape");
  assert.deepEqual(await navAccounts(), [["Tovik Demo", ""], ["Sim", "trading"], ["Add MT5 account", ""]]);
  assert.ok(live.includes("Manage Sim"), live.join("|"));
  assert.deepEqual(app.problems, []);
});

test("a closed account opened from the switcher that signs in elsewhere tells so and shows its details", { timeout: 120000 }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "tovik-accounts-lock-"));
  const sim = path.join(dir, "test-terminal", "Fake Broker MT5");
  mkdirSync(sim, { recursive: true });
  writeFileSync(path.join(sim, "terminal64.exe"), "");
  const rec = { id: "mt5-4001", login: 4001, server: "Fake-Demo", broker: "Fake", terminal: sim, fake: true, label: "Sim" };
  writeFileSync(path.join(dir, "accounts.json"), JSON.stringify({ active: "demo", autostart: [], accounts: [rec] }));
  // The simulated terminal is signed in to another account than the record's.
  writeFileSync(path.join(dir, "script.json"), JSON.stringify({ login: 4242 }));
  const env = { TOVIK_MARKETS_DATA: dir, MT5D_FAKE: "1", MT5D_FAKE_TICK_MS: "100", MT5D_FAKE_SCRIPT: path.join(dir, "script.json"), XDG_RUNTIME_DIR: "/nonexistent" };
  const other = await openApp({ shell: true, hostOptions: { env } });
  try {
    const page = other.page;
    await booted(page);
    // No account is open: the start chooser asks, with the account unticked.
    const chooser = page.locator(".dlg", { hasText: "Which accounts should open?" });
    await chooser.waitFor();
    assert.match(await chooser.locator(".dlg-body p").first().textContent(), /^Nothing opens by itself\. Tick the accounts/);
    assert.equal(await chooser.locator(".chooser-rows input").isChecked(), false);
    await chooser.locator("button", { hasText: "Not now" }).click();
    await page.click("#acct");
    assert.deepEqual((await menuLabels(page)).slice(1, 2), ["Sim  ·  closed, click to open"]);
    await page.locator(".menu .menu-item", { hasText: /^Sim/ }).click();
    await page.locator(".toast", { hasText: "Opening Sim: its MT5 is starting. Tovik switches to it when it connects." }).waitFor();
    await page.locator(".toast", { hasText: "Sim did not connect: the terminal is signed in to 4242, not 4001" }).waitFor({ timeout: 45000 });
    const dlg = page.locator(".dlg");
    assert.equal(await dlg.count(), 1);
    assert.equal(await dlg.locator(".dlg-title").textContent(), "Sim");
    assert.match(await dlg.locator(".dlg-body").textContent(), /Locked for safety: the terminal is signed in to another account than this one\./);
    assert.deepEqual(await dlg.locator(".dlg-buttons button").allTextContents(), ["Remove", "Close", "Reconnect", "Close"]);
    assert.deepEqual(other.problems, []);
  } finally {
    await other.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
