// The accounts controller inside the program on the simulated terminal: add an account through the
// header chip's dialog (first refused by a desktop without a password store), watch it connect and
// become the active account, and reload onto its market.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, openApp } from "./harness.mjs";

let app;
let data;
let bus = null;

// A session bus of its own that activates nothing: a desktop whose keyring is not running.
function bareSessionBus(dir) {
  const conf = path.join(dir, "bus.conf");
  writeFileSync(
    conf,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${dir}</listen><policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`,
  );
  const [address, pid] = execFileSync("dbus-daemon", ["--fork", "--print-address=1", "--print-pid=1", `--config-file=${conf}`], { encoding: "utf8" }).trim().split("\n");
  return { address, pid: Number(pid) };
}

before(async () => {
  data = mkdtempSync(path.join(tmpdir(), "tovik-accounts-"));
  bus = bareSessionBus(data);
  const env = { TOVIK_MARKETS_DATA: data, MT5D_FAKE: "1", MT5D_FAKE_TICK_MS: "100", XDG_RUNTIME_DIR: "/nonexistent", DBUS_SESSION_BUS_ADDRESS: bus.address };
  app = await openApp({ shell: true, hostOptions: { env } });
});
after(async () => {
  if (app) await app.close();
  if (bus) process.kill(bus.pid);
  rmSync(data, { recursive: true, force: true });
});

const menuLabels = (page) => page.locator(".menu .menu-label").allTextContents();

test("add on the simulated install from the chip: a refusal keeps the dialog, the added account becomes active", { timeout: 120000 }, async () => {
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
  await dlg.locator("input[name=password]").fill("secret");

  // An own copy needs the password stored, and this desktop has no password store: the dialog
  // stays with what was typed, the password aside, and says what to do under the form.
  await dlg.locator("button", { hasText: "Add and connect" }).click();
  const error = dlg.locator(".add-error");
  await error.waitFor();
  assert.equal(
    await error.textContent(),
    "credential store unavailable: No password store is running on this desktop (Secret Service): start your desktop's keyring, or use the MT5 you are signed in to.",
  );
  assert.equal(await page.locator(".dlg").count(), 1);
  assert.equal(await dlg.locator("input[name=login]").inputValue(), " 55512 ");
  assert.equal(await dlg.locator("input[name=server]").inputValue(), "Fake-Demo");
  assert.equal(await dlg.locator("input[name=label]").inputValue(), "Sim");
  assert.equal(await dlg.locator("select[name=terminal] option:checked").textContent(), "Fake Broker");
  assert.equal(await dlg.locator("input[name=password]").inputValue(), "");
  assert.equal(await page.locator(".toast.err").count(), 0);

  // The MT5 as it runs needs no password: added, it connects and becomes the active account
  // without a second click, and the page reloads onto its market.
  await dlg.locator("input[name=copy]").uncheck();
  const reloaded = page.waitForEvent("load", { timeout: 60000 });
  await dlg.locator("button", { hasText: "Add and connect" }).click();
  await page.locator(".toast", { hasText: "Account added. Connecting to the terminal…" }).waitFor();
  await reloaded;
  const after = await booted(page);
  assert.equal(after.name, "Sim");
  assert.match(after.sub, /^#55512 · demo · /);
  // The live market: the broker gate is gone.
  assert.equal(await page.evaluate(() => document.body.classList.contains("no-broker")), false);

  // The Navigator's Accounts section lists every account with its state, as the switcher does.
  const navAccounts = () =>
    page.$$eval("#navTree .nv-sec[data-sec='acct'] .nv-row", (rows) => rows.map((r) => [r.querySelector(".nv-label").textContent, r.querySelector(".nv-tag")?.textContent ?? ""]));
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
