// The composer's mode and Trader chips on a host signed in to the fake cloud: Trader turned on from
// the mode chip, each level picked on the Trader chip held by the desk, the order cards that follow
// from it, the chip paused after the host restarts, and Trader turned off.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, deskPriced, launchBrowser, waitUntil } from "../e2e/harness.mjs";
import { signedInPage, startPair } from "./pair.mjs";

let pair;
let browser;
let page;
let dataDir;
const problems = [];

const text = (content) => ({ events: [{ json: { model: "m1", choices: [{ index: 0, delta: { content } }] } }, { json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } }], done: true });
const calls = (...list) => ({
  events: [
    ...list.map(([id, name, args], index) => ({ json: { model: "m1", choices: [{ index: 0, delta: { tool_calls: [{ index, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] } }] } })),
    { json: { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] } },
  ],
  done: true,
});

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

before(async () => {
  dataDir = mkdtempSync(path.join(tmpdir(), "tovik-trader-"));
  const port = await freePort();
  [pair, browser] = await Promise.all([
    startPair({ env: { TOVIK_MARKETS_DATA: dataDir }, args: ["--port", String(port)] }),
    launchBrowser(),
  ]);
  ({ page } = await signedInPage(pair, browser, problems));
  await page.locator("#signChip.on").waitFor();
  await deskPriced(page);
  await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
});
after(async () => {
  await browser?.close().catch(() => {});
  await pair?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

const chip = (kind) => page.locator(`#chatModes [data-chip="${kind}"]`);
async function pick(kind, label) {
  await chip(kind).click();
  await page.locator(".menu .menu-item", { hasText: label }).first().click();
}
const deskLevel = async () => (await pair.get("/api/account")).agent?.level;
// An order the assistant sends by itself: the gate decides it by the level the desk holds.
async function agentOrder() {
  const symbol = await page.evaluate(async () => (await import("/src/store.js")).S.info.symbols[0].name);
  return pair.post("/api/desk", { cmd: "order", requester: "agent", symbol, side: "buy", kind: "market", volume: 0.01, comment: "tovik mandate" });
}
const last = () => page.locator("#chatLog .cm-tovik").last();

async function orderTurn() {
  const symbol = await page.evaluate(async () => (await import("/src/store.js")).S.info.symbols[0].name);
  const q = await page.evaluate(async (s) => (await import("/src/store.js")).S.quotes.get(s), symbol);
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", calls(["o1", "propose_order", { symbol, side: "buy", volume: 1, sl: Number((q.bid * 0.995).toFixed(5)) }]), text("One card."));
  const before = await page.locator("#chatLog .cm-tovik").count();
  await page.fill("#chatInput", `buy ${symbol}`);
  await page.press("#chatInput", "Enter");
  await waitUntil(page, (n) => document.querySelectorAll("#chatLog .cm-tovik").length > n, before);
  await waitUntil(page, async () => {
    const { chat } = await import("/src/assistant/chat.js");
    return !chat.hooks.busy(chat.chatId);
  }, undefined, { timeout: 20000 });
  return last().locator(".tv-card.order");
}

test("Trader from the mode chip; Ideas only leaves the card to the trader, Ask first sends it on one click", async () => {
  assert.equal(await chip("mode").innerText(), "Auto");
  assert.equal(await chip("trader").count(), 0);
  await pick("mode", "Reviser");
  assert.equal(await chip("mode").innerText(), "Auto · Reviser");
  await pick("mode", "Reviser");
  await pick("mode", "Trader");
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.tovikTrader"))), true);
  assert.equal(await chip("trader").innerText(), "Trader · Ideas");

  await chip("trader").click();
  assert.deepEqual(await page.locator(".menu .menu-item").allInnerTexts().then((t) => t.map((s) => s.replace(/\s+/g, " ").trim())), [
    "Ideas only ✓ Order cards; you place them",
    "Ask first One tap on Send",
    "Auto Trades on its own inside your limits",
    "Free Trades on its own, like a rig at Free",
    "Limits and receipts",
    "Turn Trader off",
  ]);
  await page.locator(".menu .menu-item", { hasText: "Ask first" }).click();
  await waitUntil(page, async () => (await import("/src/store.js")).store.get("tovikAutonomy") === "confirm");
  assert.equal(await deskLevel(), "confirm");
  await waitUntil(page, () => document.querySelector('#chatModes [data-chip="trader"]')?.textContent === "Trader · Ask first");

  const before = (await pair.get("/api/account")).positions.length;
  let card = await orderTurn();
  await card.locator("button", { hasText: "Send to the risk gate" }).click();
  await card.locator(".tv-card-foot", { hasText: /^(?!Sending)/ }).waitFor();
  assert.match(await card.locator(".tv-card-foot").innerText(), /^Sent by you · the risk gate approved it/);
  assert.equal((await pair.get("/api/account")).positions.length, before + 1);

  await pick("trader", "Ideas only");
  await waitUntil(page, async () => (await import("/src/store.js")).store.get("tovikAutonomy") === "suggest");
  assert.equal(await deskLevel(), "suggest");
  assert.equal((await agentOrder()).decision, "proposal", "at Ideas only the gate holds the assistant's own order");
  card = await orderTurn();
  assert.deepEqual(await card.locator("button").allInnerTexts(), ["Open in trade box", "Dismiss"]);
  assert.equal((await pair.get("/api/account")).positions.length, before + 1, "nothing went out without the trader");
});

test("the Settings row Models shows a chip per kind; the trade manager has the manager's chip", async () => {
  await page.evaluate(async () => (await import("/src/app/settings.js")).openSettings("tovik"));
  const row = page.locator(".st-row", { hasText: "The Tovik model for each kind of work. Tovik runs on Tovik models only for now." });
  await row.waitFor();
  assert.equal(await row.locator(".st-row-title").innerText(), "Models");
  assert.deepEqual(await row.locator(".set-row > span:first-child").allInnerTexts(), ["Chat", "Coder", "Quick tasks", "Trade manager"]);
  assert.equal(await row.locator("[data-models]:not([hidden])").count(), 4);
  assert.equal(await row.locator(".mdl-ring").count(), 0, "no usage rings in the settings");
  await row.locator("[data-byok]").click();
  await page.locator(".toast", { hasText: "Bring your own key is coming soon. We noted that you asked." }).waitFor();
  await page.keyboard.press("Escape");

  const ticket = await page.evaluate(async () => {
    const { S } = await import("/src/store.js");
    const p = S.account.positions[0];
    (await import("/src/trading/trade-dialogs.js")).tradeManager(p);
    return p.ticket;
  });
  await page.locator(".dlg-title", { hasText: `Manage #${ticket}` }).waitFor();
  const chipEl = page.locator('.tm-ask [data-models="manager"]');
  await chipEl.waitFor();
  assert.equal(await page.locator(".tm-ask .mdl-ring").count(), 0);
  await chipEl.click();
  await page.locator(".menu .menu-item", { hasText: /^More models/ }).waitFor();
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
});

test("Free is held by the desk; after a restart of the host the chip is paused until Free is picked again", async () => {
  await pick("trader", "Free");
  await waitUntil(page, () => document.querySelector('#chatModes [data-chip="trader"]')?.textContent === "Trader · Free");
  assert.equal(await deskLevel(), "free");
  assert.equal(await chip("trader").evaluate((e) => e.classList.contains("paused")), false);
  assert.equal((await agentOrder()).decision, "approved", "at Free the gate lets the assistant's order through");

  await pair.restart();
  await page.reload();
  await booted(page);
  await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
  await waitUntil(page, () => document.querySelector('#chatModes [data-chip="trader"].paused'), undefined, { timeout: 20000 });
  assert.equal(await deskLevel(), "suggest");
  assert.equal(
    await chip("trader").evaluate((e) => e.getAttribute("title") ?? e.dataset.tip),
    "The risk gate has Tovik at Ideas only (Tovik Markets restarted or the account changed). Click and pick Free again to turn it back on.",
  );
  await pick("trader", "Free");
  await waitUntil(page, () => document.querySelector('#chatModes [data-chip="trader"]:not(.paused)'));
  assert.equal(await deskLevel(), "free");

  await pick("trader", "Turn Trader off");
  assert.equal(await chip("trader").count(), 0);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.tovikTrader"))), false);
  assert.deepEqual(problems, []);
});
