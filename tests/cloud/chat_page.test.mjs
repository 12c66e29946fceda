// The chat signed in, in Chromium on a host wired to the fake cloud: the sign-in chip's browser
// flow and sign-out, and the streamed turn with its endings (stopped, refused, broken, whole).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { booted, launchBrowser, waitUntil } from "../e2e/harness.mjs";
import { browserGet, startPair, until } from "./pair.mjs";

let pair;
let browser;
let context;
let page;
const problems = [];

const chunk = (content) => ({ json: { model: "claude-opus-4.8", choices: [{ index: 0, delta: { content } }] } });
const tasks = () => pair.cloud.log.filter((r) => r.path === "/v1/markets/task");

async function open(p, { plain = false } = {}) {
  p.setDefaultTimeout(30000);
  p.on("pageerror", (e) => problems.push(e.message));
  if (plain) {
    // A plain browser: the served shell interface is kept out, so the page speaks plain HTTP.
    await p.addInitScript(() => Object.defineProperty(window, "__TOVIK_SHELL__", { value: undefined, writable: false }));
  }
  await p.goto(pair.host.url);
  await booted(p);
  return p;
}

before(async () => {
  [pair, browser] = await Promise.all([startPair(), launchBrowser()]);
  context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  page = await open(await context.newPage());
});
after(async () => {
  await browser?.close().catch(() => {});
  await pair?.stop();
});

async function ask(p, text) {
  await p.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
  await p.fill("#chatInput", text);
  await p.press("#chatInput", "Enter");
}
const lastAnswer = (p) => p.evaluate(() => [...document.querySelectorAll("#chatLog .cm-tovik")].pop());
const answerText = (p) => p.evaluate(() => [...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? "");

test("the chip signs in through the browser and the page comes back signed in", async () => {
  assert.equal(await page.locator("#signChip").innerText(), "Sign in with Tovik");
  const before = pair.opened().length;
  const reloaded = page.waitForEvent("load", { timeout: 20000 });
  await page.click("#signChip");
  await page.locator(".toast", { hasText: "Finish signing in in your browser." }).waitFor();
  assert.equal(await page.locator("#signChip").innerText(), "Waiting for the browser…");
  const address = await until(() => pair.opened()[before]);
  const site = await browserGet(address);
  await browserGet(site.headers.location);
  await page.locator(".toast", { hasText: "Signed in. Tovik is connected." }).waitFor({ timeout: 8000 });
  await reloaded;
  await booted(page);
  await page.locator("#signChip.on").waitFor();
  assert.match(await page.locator("#signChip").innerText(), /tvk/);
});

test("a streamed answer shows its first pieces before the stream ends, in one message", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", {
    events: [chunk("**Gold** "), chunk("is "), chunk("firm "), chunk("today.")],
    chunk_delay_ms: 700,
    done: true,
  });
  await ask(page, "how is gold?");
  await page.waitForFunction(() => /Gold\s+is/.test([...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? ""), null, { polling: 30 });
  const early = await answerText(page);
  assert.doesNotMatch(early, /today\./, "the answer is still streaming");
  assert.ok(await page.evaluate(() => !![...document.querySelectorAll("#chatLog .cm-tovik")].pop().querySelector(".dots")));
  await page.waitForFunction(() => /today\./.test([...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? ""));
  await page.waitForFunction(() => !document.querySelector("#chatLog .cm-tovik:last-child .dots"));
  assert.equal(await page.evaluate(() => [...document.querySelectorAll("#chatLog .cm-tovik")].pop().querySelector(".cm-body b")?.textContent), "Gold");
  const [sent] = tasks();
  // A turn offers the task's tools; the answer came without calling any.
  assert.equal(sent.body.vars.tools, true);
  const user = sent.body.messages.at(-1);
  assert.match(typeof user.content === "string" ? user.content : user.content[0].text, /^how is gold\?/);
  assert.ok(await lastAnswer(page));
});

test("stop keeps the streamed text in the message and in the history", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", { events: [chunk("Partial "), chunk("words"), chunk(" never")], chunk_delay_ms: 1500, end: "hold" });
  await ask(page, "a long answer please");
  await page.waitForFunction(() => /Partial/.test([...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? ""));
  await page.click("#chatSend");
  await page.waitForFunction(() => /Stopped/.test([...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? ""));
  const hist = await page.evaluate(async () => {
    const { chat } = await import("/src/assistant/chat.js");
    return chat.hooks.getHist(chat.chatId);
  });
  assert.match(hist.at(-1).content, /^Partial/);
  assert.equal(hist.at(-1).role, "assistant");
});

test("refusals and broken streams end in their sentences", async () => {
  const cases = [
    [{ status: 401, body: "" }, "Your Tovik sign-in is no longer valid. Sign in again."],
    [{ status: 402, body: "" }, "Out of Tovik credits for this model."],
    [{ events: [chunk("Par"), { json: { error: { message: "Model overloaded." } } }], end: "hold" }, "Model overloaded."],
    [{ events: [{ raw: ": keep-alive\n\n" }], end: "destroy" }, "The connection to the Tovik Gateway dropped. Try again."],
  ];
  for (const [script, sentence] of cases) {
    pair.cloud.reset();
    // Auto tries the ranked model, then the gateway's own choice: both get the failure.
    pair.cloud.script("POST /v1/markets/task", script, script);
    await ask(page, `case ${sentence.slice(0, 12)}`);
    await page.waitForFunction((s) => ([...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? "").includes(s), sentence);
    await waitUntil(page, async () => !(await import("/src/assistant/chat.js")).chat.hooks.busy((await import("/src/assistant/chat.js")).chat.chatId));
  }
});

test("a plain browser, which does not stream, gets the answer whole", async () => {
  const plain = await open(await context.newPage(), { plain: true });
  assert.equal(await plain.evaluate(() => !!window.__TOVIK_HOST__), false);
  pair.cloud.reset();
  await ask(plain, "hello");
  await plain.waitForFunction(() => /Hello from the fake cloud\./.test([...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? ""));
  await plain.close();
});

test("the chat chip names the ranked model; the chosen model is the one the gateway gets; the ring warns at 80 %", async () => {
  pair.cloud.script("GET /v1/usage", { status: 200, json: { rate_5h_used: 40, rate_5h_limit: 50, rate_7d_used: 1, rate_7d_limit: 300, window_reset_in_sec: [3600, 86400] } });
  const p = await open(await context.newPage());
  await p.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
  const chip = p.locator('#chatChips [data-models="chat"]');
  await chip.waitFor();
  assert.match(await chip.getAttribute("title"), /^Tovik Auto for Chat: the best model from every trader's results, now Claude Opus 4\.8\. Click to change\.$/);
  const ring = p.locator("#chatChips .mdl-ring");
  await ring.waitFor();
  assert.equal(await ring.innerText(), "80");
  assert.match(await ring.getAttribute("class"), /\bwarn\b/);
  await p.screenshot({ path: "build/e2e-shots/chat/picker-ring.png" }).catch(() => {});
  await chip.click();
  await p.locator(".menu-item", { hasText: "Fast Small" }).click();
  await p.locator(".toast", { hasText: "Chat: Fast Small" }).waitFor();
  pair.cloud.reset();
  await ask(p, "which model?");
  await p.waitForFunction(() => /Hello from the fake cloud\./.test([...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? ""));
  assert.equal(tasks()[0].body.model, "fast-small");
  await p.evaluate(() => localStorage.removeItem("tovik.markets.aiModels"));
  await p.close();
});

test("choice cards: clicks and keys answer, every copy turns Answered, the answer goes back as choices", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", {
    events: [chunk("Two things first.\nCHOICES:\nMarket: EURUSD | GBPUSD *\nRisk: 1% * | 2%\nFOLLOWUPS: ignored")],
    done: true,
  });
  await ask(page, "plan a trade");
  const card = page.locator("#chatLog .ch-card").first();
  await card.waitFor();
  assert.match(await card.innerText(), /A few questions first[\s\S]*1 of 2/);
  // A second copy of the same card elsewhere on the page.
  await page.evaluate(() => {
    const box = document.createElement("div");
    box.id = "copyBox";
    box.style.cssText = "position:fixed;left:10px;top:60px;width:300px;z-index:200";
    box.append(document.querySelector("#chatLog .ch-card").cloneNode(true));
    document.body.append(box);
  });
  await card.locator("[data-opt='0']").click();
  await page.waitForFunction(() => [...document.querySelectorAll(".ch-card")].every((c) => /2 of 2/.test(c.innerText)));
  await page.click("#status");
  await page.keyboard.press("b");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => [...document.querySelectorAll(".ch-card")].every((c) => /Answered/.test(c.innerText)));
  assert.equal(await page.locator(".ch-card").count(), 2);
  await page.evaluate(() => document.getElementById("copyBox").remove());
  await page.locator("#chatLog .ch-brief", { hasText: "Your choices" }).waitFor();
  await until(() => tasks().length >= 2);
  const sent = tasks()[1].body.messages.at(-1);
  assert.match(typeof sent.content === "string" ? sent.content : sent.content[0].text, /^Market: EURUSD\nRisk: 2%\nGo with these\./);
  await waitUntil(page, async () => !(await import("/src/assistant/chat.js")).chat.hooks.busy((await import("/src/assistant/chat.js")).chat.chatId));
});

test("feedback goes out cleaned and the toast names its id", async () => {
  pair.cloud.reset();
  await ask(page, "/feedback it broke on login 51234567 with password=hunter22");
  await page.locator(".dlg-title", { hasText: "Send feedback" }).waitFor();
  assert.match(await page.locator(".dlg").innerText(), /1 secret removed, 1 account number masked/);
  await page.locator(".dlg button", { hasText: "Send to Tovik" }).click();
  await page.locator(".toast", { hasText: "Feedback sent (fb-1). Thank you." }).waitFor();
  const got = pair.cloud.log.find((r) => r.path === "/api/markets/feedback");
  const text = JSON.stringify(got.body);
  assert.doesNotMatch(text, /hunter22|51234567/);
  assert.match(text, /login \*{5}567/);
  assert.equal(got.body.kind ?? got.body.package?.kind ?? "tovik-feedback", "tovik-feedback");
});

test("sign-out asks first and reloads signed out", async () => {
  const reloaded = page.waitForEvent("load", { timeout: 10000 });
  await page.click("#signChip");
  await page.locator(".menu-item", { hasText: "Sign out" }).click();
  await page.locator(".dlg-title", { hasText: "Sign out of Tovik" }).waitFor();
  await page.locator(".dlg button", { hasText: "Sign out" }).click();
  await page.locator(".toast", { hasText: "Signed out of Tovik." }).waitFor();
  await reloaded;
  await booted(page);
  assert.equal(await page.locator("#signChip").innerText(), "Sign in with Tovik");
});

test("signed out, feedback that is not sent offers the file", async () => {
  await ask(page, "/feedback still broken");
  await page.locator(".dlg button", { hasText: "Send to Tovik" }).click();
  await page.locator(".dlg-title", { hasText: "Feedback not sent" }).waitFor();
  assert.match(await page.locator(".dlg").innerText(), /Sign in with Tovik to send feedback, or save it as a file\.[\s\S]*You can save it as a file and send it by email instead\./);
  assert.ok(await page.locator(".dlg button", { hasText: "Save as file" }).isVisible());
  await page.locator(".dlg button", { hasText: "Close" }).click();
});

test("in a plain browser the waiting sign-in offers the sign-in page as a link", async () => {
  const plain = await open(await context.newPage(), { plain: true });
  const before = pair.opened().length;
  await plain.click("#signChip");
  await plain.locator("#signLink").waitFor();
  const address = await until(() => pair.opened()[before]);
  assert.equal(await plain.locator("#signChip").innerText(), "Waiting for the browser…");
  assert.deepEqual(await plain.locator("#signLink").evaluate((a) => [a.getAttribute("href"), a.textContent, a.target, a.rel]), [address, address, "_blank", "noopener noreferrer"]);
  // The window's page opens the browser itself and shows no link.
  assert.equal(await page.locator("#signLink").count(), 0);
  await plain.close();
});

test("a refused start toasts its sentence", async () => {
  const p = await context.newPage();
  await p.route("**/__shell/invoke", async (route) => {
    const call = JSON.parse(route.request().postData() || "{}");
    if (call.args && call.args.path === "/api/auth/start") return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "busy" }) });
    return route.fallback();
  });
  await open(p);
  await p.click("#signChip");
  await p.locator(".toast", { hasText: "Could not start the sign-in. Try again." }).waitFor();
  assert.equal(await p.locator("#signChip").innerText(), "Sign in with Tovik");
  await p.close();
});

test("no page errors", () => {
  assert.deepEqual(problems, []);
});
