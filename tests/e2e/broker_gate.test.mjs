// The broker gate inside the program (the window's interface over the loopback transport) on the
// sample market: the card covers the trading pages only, and lists the accounts of an
// accounts.json written by hand.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, openApp } from "./harness.mjs";

let app;
let data;
before(async () => {
  data = mkdtempSync(path.join(tmpdir(), "tovik-gate-"));
  const record = (login, label) => ({ id: `mt5-${login}`, label, login, server: "Broker-Demo", broker: "Broker Ltd", terminal: "/nowhere/terminal64.exe" });
  writeFileSync(path.join(data, "accounts.json"), JSON.stringify({ active: "demo", autostart: [], accounts: [record(5001, "Main"), record(5002, "Spare")] }));
  app = await openApp({ shell: true, hostOptions: { env: { TOVIK_MARKETS_DATA: data } } });
});
after(async () => {
  if (app) await app.close();
  rmSync(data, { recursive: true, force: true });
});

test("the card covers markets, strategies, the tester and rigs, lists the accounts and stays off the other pages", async () => {
  const page = app.page;
  await booted(page);
  const card = page.locator("#brokerGate");
  await card.locator(".bg-row").nth(1).waitFor();
  assert.equal(await card.locator("h2").textContent(), "Connect your broker to get live data");
  const rows = await card.locator(".bg-row").evaluateAll((els) => els.map((e) => [e.querySelector(".dot").className, e.querySelector("b").textContent, e.querySelector(".muted").textContent, e.querySelector("button").textContent]));
  assert.deepEqual(rows, [
    ["dot bad", "Main", "Broker Ltd · #5001 · Not connected", "Open it"],
    ["dot bad", "Spare", "Broker Ltd · #5002 · Not connected", "Open it"],
  ]);
  assert.equal(await card.locator("[data-act=add]").textContent(), "Add MT5 account");
  const shown = {};
  for (const id of ["markets", "strategies", "backtests", "bots", "risk", "journal", "calendar"]) {
    shown[id] = await page.evaluate((p) => {
      document.body.dataset.page = p;
      return getComputedStyle(document.getElementById("brokerGate")).display !== "none";
    }, id);
  }
  assert.deepEqual(shown, { markets: true, strategies: true, backtests: true, bots: true, risk: false, journal: false, calendar: false });
  assert.equal(await page.evaluate(() => document.body.classList.contains("no-broker")), true);
  assert.deepEqual(app.problems, []);
});
