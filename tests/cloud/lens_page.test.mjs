// Tovik Lens in the page, through the real host on the sample market and the fake cloud serving
// generated models: installs signed out and signed in, the Lens page with its cards, quality and
// tour, and Lens on a chart pane of the markets page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, launchBrowser, repoRoot, waitUntil } from "../e2e/harness.mjs";
import { signIn, startPair } from "./pair.mjs";

let pair;
let browser;
let context;
let models;
const problems = [];

before(async () => {
  models = mkdtempSync(path.join(tmpdir(), "tovik-lens-page-"));
  execFileSync("/usr/bin/python3", [path.join(repoRoot, "tools/lens-models/generate.py"), models]);
  [pair, browser] = await Promise.all([startPair({ lensDir: path.join(models, "cloud") }), launchBrowser()]);
  context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
});

after(async () => {
  await browser?.close().catch(() => {});
  await pair?.stop();
  rmSync(models, { recursive: true, force: true });
  assert.deepEqual(problems, []);
});

// A new page session of the main page, on `hash` page, with store entries put in first.
async function open(pageId, store = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem("lens.seeded")) return;
    sessionStorage.setItem("lens.seeded", "1");
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(`tovik.markets.${k}`, JSON.stringify(v));
  }, { page: pageId, ...store });
  await page.goto(`${pair.host.origin}/?token=${pair.host.token}`);
  const shown = await booted(page);
  assert.equal(shown.failed, undefined);
  return page;
}

const toastWith = (page, text) => page.locator(".toast", { hasText: text }).first().waitFor();

test("signed out, an install button toasts the host's sentence", async () => {
  const page = await open("lens");
  await page.locator("#p-lens .lens-state", { hasText: "Not installed yet" }).waitFor();
  assert.equal(await page.locator("#p-lens .lens-card .lens-reading").first().textContent(), "Install Tovik Lens above to see it on your markets.");
  await page.click('#p-lens [data-install="mid"]');
  await toastWith(page, "Install failed: Sign in to download Lens models.");
  await page.close();
});

test("signed in with nothing installed, the first list load installs Light, checks the PC and Auto follows its pick", async () => {
  await signIn(pair);
  const page = await open("lens");
  await page.locator("#p-lens .lens-state", { hasText: "Ready · Light" }).waitFor({ timeout: 30000 });
  const auto = await waitUntil(page, () => {
    const b = document.querySelector('#p-lens [data-tier="auto"]');
    return b && /\(/.test(b.textContent) && b.textContent;
  }, null, { timeout: 30000 });
  const scan = await pair.get("/api/lens/scan");
  assert.equal(auto, `Auto (${{ low: "Light", mid: "Standard", high: "Max" }[scan.pick]})`);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.lensAutoDone"))), true);
  const installs = pair.cloud.log.filter((r) => /lens\/manifest|lens\/file/.test(r.path || r.url || ""));
  assert.ok(installs.length > 0);
  // Auto uses the pick: the reading's tier. With only Light installed every model reads Light.
  await page.click('#p-lens [data-install="low"]');
  await toastWith(page, "Lens is up to date.");
  await page.close();
});
