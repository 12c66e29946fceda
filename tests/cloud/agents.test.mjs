// AI rigs in Chromium on a host signed in to the fake cloud, with the real paper desk: a check of
// an agent at Ideas only leaves one desk proposal that "Place it" opens as the rig's own
// position; the rig room's slash commands and hiring; the Rigs page's carousel, other accounts,
// the Stop all banner and the New agent form.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { deskPriced, launchBrowser, waitUntil } from "../e2e/harness.mjs";
import { signedInPage, startPair } from "./pair.mjs";

let pair;
let browser;
let page;
let symbol;
const problems = [];

const text = (content) => ({ events: [{ json: { model: "m1", choices: [{ index: 0, delta: { content } }] } }, { json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } }], done: true });
const calls = (...list) => ({
  events: [
    ...list.map(([id, name, args], index) => ({ json: { model: "m1", choices: [{ index: 0, delta: { tool_calls: [{ index, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] } }] } })),
    { json: { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] } },
  ],
  done: true,
});
const forTask = (task, reply) => ({ ...reply, task });

// The page's CSP allows no eval: the modules are put on window once and called from there.
const agentsDo = (fn, arg) => page.evaluate(fn, arg);
const go = (id) => page.evaluate(async (p) => (await import("/src/app/nav.js")).go(p), id);
const setStore = (key, value) => page.evaluate(async ([k, v]) => (await import("/src/store.js")).store.set(k, v), [key, value]);
const desk = (cmd) => page.evaluate(async (c) => (await import("/src/trading/trade.js")).trade.desk(c, true), cmd);
const toastSeen = (words) => page.locator(".toast", { hasText: words }).first().waitFor();
const hire = (spec) => agentsDo((s) => window.__agents.create(s).agent.id, spec);

before(async () => {
  [pair, browser] = await Promise.all([startPair({ shell: false }), launchBrowser()]);
  ({ page } = await signedInPage(pair, browser, problems, { width: 1500, height: 900 }));
  await page.locator("#signChip.on").waitFor();
  await waitUntil(page, async () => !!(await import("/src/store.js")).S.quotes.size && !!(await import("/src/store.js")).S.account);
  await deskPriced(page);
  symbol = await page.evaluate(async () => {
    window.__S = (await import("/src/store.js")).S;
    window.__agents = (await import("/src/agents/boot.js")).agents;
    window.__room = await import("/src/agents/room.js");
    return window.__S.info.symbols[0].name;
  });
  await setStore("limits", { risk: 1, lots: 5 });
});
after(async () => {
  await browser?.close().catch(() => {});
  await pair?.stop();
});

test("the Rigs page with nobody hired offers only the first hire; ready agents fill the carousel and arrow keys move it", async () => {
  await page.emulateMedia({ reducedMotion: "reduce" });
  await go("bots");
  await page.locator("#p-bots .rg-slide.hire", { hasText: "Hire your first AI trader" }).waitFor();
  assert.equal(await page.locator("#p-bots .rg-slide").count(), 1);
  await hire({ name: "<img src=x onerror=alert(1)>Bold", goal: "Trade the open, small risk.", symbols: symbol });
  await hire({ name: "Second", goal: "Trade the close.", symbols: symbol });
  await page.locator("#p-bots .rg-carousel h3", { hasText: "2 ready to start" }).waitFor();
  await page.locator("#p-bots .rg-slide.hire", { hasText: "Hire another rig" }).waitFor();
  assert.equal(await page.locator("#p-bots .rg-slide img").count(), 0, "a name with markup is shown as text");
  await page.locator("#p-bots .rg-slide b", { hasText: "<img src=x onerror=alert(1)>Bold" }).waitFor();
  await page.locator("#p-bots .rg-carousel").focus();
  await page.keyboard.press("ArrowRight");
  await waitUntil(page, () => [...document.querySelectorAll("#p-bots .rg-dots i")].findIndex((d) => d.classList.contains("on")) === 1);
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  await waitUntil(page, () => [...document.querySelectorAll("#p-bots .rg-dots i")].findIndex((d) => d.classList.contains("on")) === 2);
  for (const a of await agentsDo(() => window.__agents.list().map((x) => x.id))) await agentsDo((id) => window.__agents.remove(id), a);
});

test("an agent of another account is only counted, with a switch button", async () => {
  await hire({ name: "Away", goal: "Trade elsewhere.", symbols: symbol, account: "acc-elsewhere" });
  await go("bots");
  await page.locator('#p-bots [data-tab="ai"]').click();
  await page.locator("#p-bots .ag-other", { hasText: "1 rig on acc-elsewhere" }).locator('[data-a="switch"]').waitFor();
  assert.equal(await page.locator("#p-bots .ag-card").count(), 0);
  assert.equal(await agentsDo(() => window.__agents.list().length), 0);
});

test("a New agent form with issues opens again with what was typed", async () => {
  await go("bots");
  // The form's promise ends with the dialog: it is left running, not awaited.
  await page.evaluate(() => {
    import("/src/agents/rigs-view.js").then((m) => m.createForm());
  });
  await page.locator('.dlg [data-f="name"]').fill("Typed name");
  await page.locator('.dlg [data-f="goal"]').fill("x");
  await page.locator('.dlg [data-f="risk"]').fill("9");
  await page.locator(".dlg button", { hasText: "Create agent" }).click();
  await toastSeen("To create the agent, add the job in your words, risk per trade between 0.05% and 5%.");
  await page.locator(".dlg").waitFor();
  assert.equal(await page.locator('.dlg [data-f="name"]').inputValue(), "Typed name");
  assert.equal(await page.locator('.dlg [data-f="risk"]').inputValue(), "9");
  await page.locator(".dlg button", { hasText: "Cancel" }).click();
});

test("turning an agent to Free asks first, naming the account; declining changes nothing", async () => {
  const id = await hire({ name: "Free rig", goal: "Trade freely.", symbols: symbol });
  await go("bots");
  await page.locator('#p-bots [data-tab="ai"]').click();
  const level = page.locator(`#p-bots .ag-card[data-agent="${id}"] select[data-a="level"]`);
  await level.selectOption("free");
  await page.locator(".dlg", { hasText: "Free rig on Free?" }).locator("text=It trades on Tovik Demo.").waitFor();
  await page.locator(".dlg button", { hasText: "Cancel" }).click();
  await waitUntil(page, (a) => document.querySelector(`#p-bots .ag-card[data-agent="${a}"] select[data-a="level"]`).value === "suggest", id);
  assert.equal(await agentsDo((a) => window.__agents.get(a).level, id), "suggest");
  await level.selectOption("free");
  await page.locator(".dlg button", { hasText: "Turn on Free" }).click();
  await toastSeen("Free rig: Free.");
  await waitUntil(page, (a) => (window.__S.account.workers || []).some((w) => w.id === a && w.level === "free"), id);
  await agentsDo((a) => window.__agents.remove(a), id);
  await waitUntil(page, (a) => !(window.__S.account.workers || []).some((w) => w.id === a), id);
});

test("at Ideas only a check's order is one desk proposal and no position; Place it opens it as the rig's own", async () => {
  const id = await hire({ name: "Idea rig", goal: "Buy the breakouts.", symbols: symbol });
  const q = await page.evaluate(async (s) => (await import("/src/store.js")).S.quotes.get(s), symbol);
  pair.cloud.reset();
  pair.cloud.script(
    "POST /v1/markets/task",
    forTask("agentbot_core", calls(["c1", "get_quote", { symbol }], ["c2", "propose_order", { symbol, side: "buy", sl: Number((q.bid * 0.995).toFixed(5)), reason: "breakout" }])),
    forTask("agentbot_core", text("One idea for you on the Rigs page.")),
  );
  const out = await agentsDo((a) => window.__agents.wake(a, true), id);
  assert.deepEqual(out.orders.map((o) => o.result), ["idea"]);
  const tag = `worker:${id}`;
  const props = await page.evaluate(() => window.__S.account.proposals || []);
  assert.equal(props.filter((p) => p.requester === tag).length, 1);
  assert.equal((await page.evaluate(() => window.__S.account.positions)).filter((p) => p.requester === tag).length, 0);
  const body = pair.cloud.log.filter((r) => r.path === "/v1/markets/task").map((r) => r.body.task);
  assert.deepEqual(body, ["agentbot_core", "agentbot_core"]);

  await go("bots");
  await page.locator('#p-bots [data-tab="overview"]').click();
  await page.locator("#p-bots .rg-idea", { hasText: "Idea rig (agent)" }).locator('[data-a="confirm"]', { hasText: "Place it" }).click();
  await toastSeen("Placed.");
  await waitUntil(page, (t) => (window.__S.account.positions || []).some((p) => p.requester === t), tag);
});

test("the rig room: slash list, level words, /close asks first", async () => {
  const id = await agentsDo(() => window.__agents.list().find((a) => a.name === "Idea rig").id);
  await page.evaluate(async (a) => (await import("/src/agents/room.js")).open(a), id);
  await page.locator("#p-rig .rr-name", { hasText: "Idea rig" }).waitFor();
  // The market it read has its mini chart drawn from the fetched bars, and its trade opened today.
  const drawn = (s) => {
    const c = document.querySelector(`#p-rig canvas[data-mini="${s}"]`);
    return !!c && c.width > 0 && c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v) => v !== 0);
  };
  await waitUntil(page, drawn, symbol);
  if (!(await page.locator("#p-rig .rr-details").count())) await page.locator('#p-rig [data-a="details"]').click();
  await page.locator("#p-rig .rr-changes", { hasText: `Opened buy` }).waitFor();
  await page.locator("#rrInput").pressSequentially("/lev");
  await waitUntil(page, () => [...document.querySelectorAll("#p-rig .rr-slash [data-cmd]")].map((b) => b.dataset.cmd).join() === "/level");
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), "rrInput", "the list's coming keeps the composer focused");
  await page.locator("#rrInput").fill("/level maybe");
  await page.locator("#rrInput").press("Enter");
  await toastSeen("Say which: /level ideas, /level ask, /level auto or /level free.");
  await page.locator("#rrInput").fill("/close");
  await page.locator("#rrInput").press("Enter");
  await page.locator(".dlg", { hasText: "Close Idea rig's 1 trade(s)?" }).waitFor();
  await page.locator(".dlg button", { hasText: "Cancel" }).click();
  const tag = `worker:${id}`;
  assert.equal((await page.evaluate(() => window.__S.account.positions)).filter((p) => p.requester === tag).length, 1, "declining closes nothing");
});

test("hiring: a spec without a market keeps Start trading closed; the phone's hire_ask and hire_start", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", forTask("rigsetup", text('{"name":"Moon rig","symbols":["MOONCOIN"],"tf":"H1"}')));
  await page.evaluate(async () => (await import("/src/agents/room.js")).hire());
  await page.locator("#rrInput").fill("Trade mooncoin on the hourly, small risk");
  await page.locator("#rrInput").press("Enter");
  await page.locator("#p-rig .rh-hint", { hasText: 'Name a market in the chat, like "gold" or "EURUSD".' }).waitFor();
  assert.equal(await page.locator('#p-rig [data-a="startTrading"]').isDisabled(), true);

  assert.deepEqual(await page.evaluate(() => window.__room.hire_start({})), { ok: false, error: "Tell Tovik the job first." });
  assert.deepEqual(await page.evaluate(() => window.__room.hire_ask("gold")), { ok: false, error: "say the job in a sentence or two" });
  assert.deepEqual(await page.evaluate(() => window.__room.hire_start({ level: "mandate" })), { ok: false, error: "Auto is set on the PC" });
  pair.cloud.script("POST /v1/markets/task", forTask("rigsetup", text(`{"name":"Phone rig","symbols":["${symbol}"]}`)));
  const asked = await page.evaluate(() => window.__room.hire_ask("Trade the first market, small risk"));
  assert.equal(asked.ok, true);
  assert.deepEqual(asked.spec.symbols, [symbol]);
  const started = await page.evaluate(() => window.__room.hire_start({ level: "confirm" }));
  assert.equal(started.text, "Phone rig is on the job.");
  const made = await agentsDo((a) => window.__agents.get(a), started.id);
  assert.deepEqual([made.level, made.running], ["confirm", true]);
  await agentsDo((a) => window.__agents.remove(a), started.id);
});

test("Trader on with a mandate at Auto: the chat's order card is sent by the page as the agent, with its receipt and foot", async () => {
  const posted = [];
  const listen = (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/api/desk") posted.push(JSON.parse(r.postData() || "null"));
  };
  page.on("request", listen);
  await setStore("tovikTrader", true);
  const applied = await page.evaluate(async (s) => (await import("/src/agents/chat-mandate.js")).applyMandate({ level: "mandate", symbols: [s], risk: 1, lots: 5, trades: 3 }), symbol);
  assert.equal(applied.ok, true);
  assert.deepEqual(posted.find((b) => b.cmd === "agent_level"), { cmd: "agent_level", level: "mandate", mandate: { risk: 1, lots: 5, symbols: [symbol], trades: 3 } });
  await waitUntil(page, () => window.__S.account.agent && window.__S.account.agent.level === "mandate");
  const q = await page.evaluate((s) => window.__S.quotes.get(s), symbol);
  pair.cloud.reset();
  pair.cloud.script(
    "POST /v1/markets/task",
    forTask("chat", calls(["k1", "propose_order", { symbol, side: "buy", sl: Number((q.bid * 0.995).toFixed(5)), reason: "mandate test" }])),
    forTask("chat", text("Sending it under your mandate.")),
  );
  await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
  await page.fill("#chatInput", `buy ${symbol} now`);
  await page.press("#chatInput", "Enter");
  await page.locator("#chatLog .tv-card-foot", { hasText: "Sent by Tovik under your mandate · the risk gate approved it · #" }).waitFor({ timeout: 20000 });
  const order = posted.find((b) => b.cmd === "order");
  assert.deepEqual([order.requester, order.comment, order.symbol], ["agent", "tovik mandate", symbol]);
  const receipts = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.agentReceipts")));
  assert.equal(receipts[0].sent, true);
  assert.equal(receipts[0].by, "agent");
  await waitUntil(page, () => (window.__S.account.positions || []).some((p) => p.requester === "agent"));
  page.off("request", listen);
  await setStore("tovikTrader", false);
});

test("with Stop all on the Rigs page says so and resumes trading", async () => {
  await desk({ cmd: "stop_all" });
  await go("bots");
  await page.locator("#p-bots .rg-banner", { hasText: "Trading is paused (Stop all)." }).locator('[data-a="resume"]').click();
  await toastSeen("Trading resumed.");
  await waitUntil(page, () => window.__S.account && !window.__S.account.kill);
  assert.deepEqual(problems, []);
});
