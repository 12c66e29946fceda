// Stop all in Chromium against the real host, its paper desk and the fake cloud: an AI agent at
// Auto, signed in through the cloud, opens a trade on its check; one click of Stop all on the Risk
// page closes the trade, engages the desk's kill and shows the agent paused with its reason; woken
// by its timer afterwards it asks no model and sends nothing until the user presses Start.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { openApp, waitUntil } from "../e2e/harness.mjs";
import { ready, toastSeen } from "../e2e/trading_kit.mjs";
import { browserGet } from "./pair.mjs";
import { startFakeCloud } from "../../tools/fake-cloud/server.mjs";

const REASON = "Stopped by Stop all. Press Start when you want it back.";
const go = (page, id) => page.evaluate(async (p) => (await import("/src/app/nav.js")).go(p), id);

// One streamed answer calling `name` with `args`.
const toolCall = (name, args) => ({
  task: "agentbot_core",
  status: 200,
  done: true,
  events: [
    { json: { model: "claude-opus-4.8", choices: [{ index: 0, delta: { role: "assistant", tool_calls: [{ index: 0, id: "call1", type: "function", function: { name, arguments: JSON.stringify(args) } }] } }] } },
    { json: { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] } },
  ],
});
const said = (text) => ({ task: "agentbot_core", status: 200, done: true, events: [{ json: { model: "claude-opus-4.8", choices: [{ index: 0, delta: { role: "assistant", content: text } }] } }, { json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } }] });

describe("Stop all with an AI agent at Auto", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "tovik-e2e-stopall-"));
  const opened = path.join(dir, "opened.txt");
  let cloud;
  let app;
  let page;
  const modelCalls = () => cloud.log.filter((r) => r.method === "POST" && r.path === "/v1/markets/task").length;

  before(async () => {
    cloud = await startFakeCloud();
    const env = { TOVIK_GATEWAY_URL: cloud.url, TOVIK_SITE_URL: cloud.url, TOVIK_TEST_OPEN_LOG: opened };
    app = await openApp({ hostOptions: { env }, contextOptions: { viewport: { width: 1480, height: 920 } } });
    page = app.page;
    await ready(page);
    assert.equal(await page.evaluate(async () => (await (await import("/src/api.js")).api.signIn()).ok), true);
    const address = await waitFor(() => existsSync(opened) && readFileSync(opened, "utf8").trim().split("\n")[0]);
    // The maker's page signs in at once and sends the browser back to the host.
    const visit = await browserGet(address);
    await browserGet(visit.headers.location);
    await waitUntil(page, async () => (await (await import("/src/api.js")).api.auth()).signed_in, null, { timeout: 20000 });
  });
  after(async () => {
    if (app) await app.close();
    if (cloud) await cloud.close();
    rmSync(dir, { recursive: true, force: true });
  });

  test("one click closes its trade, pauses it with the reason, and its timer wakes it to nothing until Start", async () => {
    const bid = await page.evaluate(() => window.__S.quotes.get("EURUSD").bid);
    cloud.script("POST /v1/markets/task", toolCall("propose_order", { symbol: "EURUSD", side: "buy", kind: "market", sl: Number((bid - 0.002).toFixed(5)), reason: "breakout" }), said("Bought EURUSD on the breakout."));
    const id = await page.evaluate(async () => {
      const { agents } = await import("/src/agents/boot.js");
      const made = agents.create({ name: "Euro rig", goal: "Trade EURUSD breakouts.", symbols: "EURUSD" });
      const level = await agents.setLevel(made.agent.id, "mandate");
      if (!level.ok) throw new Error(level.error);
      await agents.start(made.agent.id);
      return made.agent.id;
    });
    await page.evaluate(async (rig) => (await import("/src/agents/boot.js")).agents.wake(rig), id);
    await page.waitForFunction((tag) => window.__S.account.positions.some((p) => p.requester === tag), `worker:${id}`);
    assert.ok((await page.evaluate(() => window.__S.account.workers)).some((w) => w.id === id && w.level === "mandate"));

    await go(page, "bots");
    await page.locator('#p-bots [data-tab="ai"]').click();
    const card = page.locator(`.ag-card[data-agent="${id}"]`);
    await card.locator('[data-a="pause"]').waitFor();

    await go(page, "risk");
    await page.locator('#p-risk [data-act="stopAll"]').click();
    await page.locator(".dlg button", { hasText: "Stop all" }).click();
    await toastSeen(page, "Stopped: closed 1, cancelled 0. Trading is paused.");
    const state = await page.evaluate(async (rig) => {
      const { agents } = await import("/src/agents/boot.js");
      const a = agents.get(rig);
      return { running: a.running, why: a.why, kill: window.__S.account.kill, open: window.__S.account.positions.length };
    }, id);
    assert.deepEqual(state, { running: false, why: REASON, kill: true, open: 0 });
    await page.waitForFunction((rig) => !(window.__S.account.workers || []).some((w) => w.id === rig), id);

    await go(page, "bots");
    await card.locator(".ag-why", { hasText: REASON }).waitFor();
    await card.locator('[data-a="start"]').waitFor();

    // Its timer comes due: nothing asks the model, nothing reaches the desk.
    cloud.script("POST /v1/markets/task", toolCall("propose_order", { symbol: "EURUSD", side: "buy", kind: "market", sl: Number((bid - 0.002).toFixed(5)), reason: "again" }));
    const before = modelCalls();
    const sent = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && new URL(r.url()).pathname === "/api/desk") sent.push(JSON.parse(r.postData() || "null"));
    });
    const woke = await page.evaluate(async (rig) => {
      const { store } = await import("/src/store.js");
      store.set("agentBots", store.get("agentBots").map((a) => (a.id === rig ? { ...a, nextAt: Date.now() - 1000 } : a)));
      return (await import("/src/agents/boot.js")).agents.tick();
    }, id);
    assert.equal(woke, null);
    assert.equal(modelCalls(), before);
    assert.deepEqual(sent.filter((c) => c && c.cmd === "order"), []);
    assert.equal(await page.evaluate(() => window.__S.account.positions.length), 0);
  });
});

async function waitFor(fn, timeout = 15000) {
  for (const t0 = Date.now(); Date.now() - t0 < timeout; await new Promise((r) => setTimeout(r, 50))) {
    const v = fn();
    if (v) return v;
  }
  throw new Error("timed out");
}
