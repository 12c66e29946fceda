// Chat turns with tools, in Chromium on a host signed in to the fake cloud: the fake cloud scripts
// the model's tool calls and refuses a request whose tool results do not answer their call ids.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { deskPriced, launchBrowser, waitUntil } from "../e2e/harness.mjs";
import { signedInPage, startPair } from "./pair.mjs";

let pair;
let browser;
let page;
const problems = [];

const tasks = () => pair.cloud.log.filter((r) => r.path === "/v1/markets/task");
const text = (content) => ({ events: [{ json: { model: "m1", choices: [{ index: 0, delta: { content } }] } }, { json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } }], done: true });
// One streamed reply that calls tools, the calls split over two chunks as a gateway sends them.
const calls = (...list) => ({
  events: [
    ...list.map(([id, name, args], index) => ({ json: { model: "m1", choices: [{ index: 0, delta: { tool_calls: [{ index, id, type: "function", function: { name, arguments: "" } }] } }] } })),
    ...list.map(([, , args], index) => ({ json: { choices: [{ index: 0, delta: { tool_calls: [{ index, function: { arguments: JSON.stringify(args) } }] } }] } })),
    { json: { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] } },
  ],
  done: true,
});

const last = () => page.locator("#chatLog .cm-tovik").last();
async function ask(words) {
  const before = await page.locator("#chatLog .cm-tovik").count();
  await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
  await page.fill("#chatInput", words);
  await page.press("#chatInput", "Enter");
  await waitUntil(page, (n) => document.querySelectorAll("#chatLog .cm-tovik").length > n, before);
  await waitUntil(page, async () => {
    const { chat } = await import("/src/assistant/chat.js");
    return !chat.hooks.busy(chat.chatId);
  }, undefined, { timeout: 20000 });
}
async function send(words) {
  await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
  await page.fill("#chatInput", words);
  await page.press("#chatInput", "Enter");
}
const setStore = (key, value) =>
  page.evaluate(async ([k, v]) => (await import("/src/store.js")).store.set(k, v), [key, value]);
const quote = (symbol) => page.evaluate(async (s) => (await import("/src/store.js")).S.quotes.get(s), symbol);

before(async () => {
  [pair, browser] = await Promise.all([startPair(), launchBrowser()]);
  ({ page } = await signedInPage(pair, browser, problems));
  await page.locator("#signChip.on").waitFor();
  await waitUntil(page, async () => !!(await import("/src/store.js")).S.quotes.size);
  await deskPriced(page);
});
after(async () => {
  await browser?.close().catch(() => {});
  await pair?.stop();
});

async function orderTurn(symbol) {
  const q = await quote(symbol);
  pair.cloud.reset();
  pair.cloud.script(
    "POST /v1/markets/task",
    calls(["call_q", "get_quote", { symbol }], ["call_o", "propose_order", { symbol, side: "buy", sl: Number((q.bid * 0.995).toFixed(5)), reason: "Breakout <b>retest</b>" }]),
    text("One card for you."),
  );
  await ask(`buy ${symbol}?`);
  return q;
}

test("two rounds answer each call by its own id; a suggest card offers the trade box and dismiss only", async () => {
  await setStore("tovikAutonomy", "suggest");
  // The trader's stored rules size the card: 1% of equity at the stop.
  await setStore("limits", { risk: 1, lots: 5 });
  const symbol = await page.evaluate(async () => (await import("/src/store.js")).S.info.symbols[0].name);
  await orderTurn(symbol);
  const [first, second] = tasks();
  assert.equal(first.body.vars.tools, true);
  assert.match(first.body.vars.context, new RegExp(`^symbol: ${symbol}\ntimeframe: `));
  assert.match(first.body.vars.context, /\n\nWORKSPACE \(what is on screen\)\n\{"page":/);
  const asked = second.body.messages.find((m) => m.tool_calls);
  assert.deepEqual(asked.tool_calls.map((c) => c.id), ["call_q", "call_o"]);
  assert.deepEqual(second.body.messages.filter((m) => m.role === "tool").map((m) => m.tool_call_id), ["call_q", "call_o"]);
  assert.equal(tasks().length, 2, "the fake cloud accepted the second round");
  // The steps are one closed group whose line names them; none failed.
  const group = last().locator("details.cc-g");
  assert.equal(await group.count(), 1);
  assert.equal(await group.locator(":scope > summary .cc-line").innerText(), "Read the quote, prepared an order card");
  assert.deepEqual(await group.evaluate((g) => [g.open, g.classList.contains("bad"), g.querySelectorAll(".cc-r").length]), [false, false, 2]);
  const card = last().locator(".tv-card.order");
  assert.equal(await card.count(), 1, second.body.messages.filter((m) => m.role === "tool").map((m) => m.content).join("\n"));
  assert.deepEqual(await card.locator("button").allInnerTexts(), ["Open in trade box", "Dismiss"]);
  assert.match(await card.innerText(), /Tovik order card · Ideas only/);
  assert.match(await card.locator(".tv-card-reason").innerText(), /^Breakout <b>retest<\/b>$/);
  await card.locator("button", { hasText: "Dismiss" }).click();
  await waitUntil(page, () => [...document.querySelectorAll("#chatLog .cm-tovik")].pop().querySelector(".tv-card-foot")?.textContent === "Dismissed");
});

test("a repaint of the answer's text leaves its finished steps and card as drawn; a closed step's result is filled in when it opens; the stored message is the whole answer", async () => {
  await setStore("tovikAutonomy", "suggest");
  const symbol = await page.evaluate(async () => (await import("/src/store.js")).S.info.symbols[0].name);
  await orderTurn(symbol);
  const group = last().locator("details.cc-g");
  const row = group.locator(".cc-r").first();
  assert.equal(await row.locator(".cc-body").innerHTML(), "");
  await group.locator(":scope > summary").click();
  await row.locator("summary").click();
  await waitUntil(page, () => !![...document.querySelectorAll("#chatLog .cm-tovik")].pop().querySelector("details.cc-r[open] .cc-body pre"));
  assert.match(await row.locator(".cc-body").innerText(), /"bid": \d/);
  await row.locator("summary").click();
  // Opened without a click, as a repaint brings back a row the user had open.
  const second = group.locator(".cc-r").nth(1);
  await second.evaluate((r) => (r.open = true));
  await waitUntil(page, () => !![...document.querySelectorAll("#chatLog .cm-tovik")].pop().querySelectorAll("details.cc-r")[1].querySelector(".cc-body").firstChild);
  await second.evaluate((r) => (r.open = false));
  const got = await page.evaluate(async () => {
    const { chat, last } = await import("/src/assistant/chat.js");
    const m = last("tovik");
    const el = [...document.querySelectorAll("#chatLog .cm-tovik")].pop();
    const [group, card] = [el.querySelector("details.cc-g"), el.querySelector(".tv-card")];
    // Left inside the group, it survives only a repaint that does not walk the group again.
    group.querySelector(".cc-body").append(Object.assign(document.createElement("i"), { className: "mark" }));
    const at = m.pieces.findIndex((p) => p.includes("One card for you."));
    chat.update(m, m.pieces.map((p, i) => (i === at ? p.replace("One card for you.", "One card for you, sized.") : p)));
    return {
      same: [el.querySelector("details.cc-g") === group, el.querySelector(".tv-card") === card, !!group.querySelector(".mark")],
      text: el.querySelector(".cm-body").innerText.includes("One card for you, sized."),
      stored: m.html === m.pieces.join("") && m.html.includes("&quot;bid&quot;") && m.html.includes("sized."),
    };
  });
  assert.deepEqual(got, { same: [true, true, true], text: true, stored: true });
});

test("at confirm the card goes to the risk gate only on the trader's click", async () => {
  await setStore("tovikAutonomy", "confirm");
  const symbol = await page.evaluate(async () => (await import("/src/store.js")).S.info.symbols[0].name);
  const before = (await pair.get("/api/account")).positions.length;
  await orderTurn(symbol);
  const card = last().locator(".tv-card.order");
  assert.deepEqual(await card.locator("button").allInnerTexts(), ["Send to the risk gate", "Open in trade box", "Dismiss"]);
  assert.equal((await pair.get("/api/account")).positions.length, before, "nothing was sent before the click");
  await card.locator("button", { hasText: "Send to the risk gate" }).click();
  await card.locator(".tv-card-foot", { hasText: /^(?!Sending)/ }).waitFor();
  assert.match(await card.locator(".tv-card-foot").innerText(), /^Sent by you · the risk gate approved it · #\d+$/);
  const account = await pair.get("/api/account");
  const fresh = account.positions.at(-1);
  assert.equal(account.positions.length, before + 1);
  assert.equal(fresh.comment, "tovik card");
  assert.ok(!fresh.requester || fresh.requester === "human");
  assert.equal(await card.locator("button").count(), 0, "a card is used once");
});

test("an Ask-mode refusal reaches the model as a tool result", async () => {
  await setStore("tovikMode", "ask");
  pair.cloud.reset();
  pair.cloud.script(
    "POST /v1/markets/task",
    calls(["w1", "write_strategy", { name: '<img src=x onerror="window.hacked=1">', code: "export function onBar(ctx) {}" }], ["n1", "get_news", { query: "gold" }]),
    text("I can't write in Ask mode."),
  );
  await ask("write me a strategy");
  assert.match((await last().locator(".cc-r b").allTextContents()).join("\n"), /<img src=x/, "the step shows the name as text");
  assert.equal(await last().locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  const news = JSON.parse(tasks()[1].body.messages.find((m) => m.tool_call_id === "n1").content);
  assert.deepEqual(news.headlines.map((h) => h.title), ["Gold steadies ahead of US data"]);
  assert.equal(news.stale, false);
  const tool = tasks()[1].body.messages.find((m) => m.tool_call_id === "w1");
  assert.equal(tool.tool_call_id, "w1");
  assert.deepEqual(JSON.parse(tool.content), {
    error: "not run: write_strategy changes something, and the trader has Tovik in Ask mode",
    hint: "Answer from what you can read, and say that Auto mode can do this.",
  });
  await setStore("tovikMode", "auto");
});

test("pane tools change the charts: layout, a missing slot, levels with the view check and a picture", async () => {
  const symbol = await page.evaluate(async () => (await import("/src/store.js")).S.info.symbols[0].name);
  const q = await quote(symbol);
  pair.cloud.reset();
  pair.cloud.script(
    "POST /v1/markets/task",
    calls(["a", "set_layout", { layout: "2" }]),
    calls(["b", "open_chart", { symbol, slot: 3 }], ["c", "draw_levels", { symbol, levels: [{ price: q.bid, label: "here" }, { price: Number((q.bid * 1.2).toFixed(5)) }] }], ["d", "look_at_chart", { symbol }]),
    text("Done."),
  );
  await ask("set it up");
  const results = tasks()
    .slice(1)
    .flatMap((t) => t.body.messages.filter((m) => m.role === "tool"))
    .reduce((all, m) => ({ ...all, [m.tool_call_id]: JSON.parse(m.content) }), {});
  assert.equal(results.a.layout, "2");
  assert.equal(results.b.error, "there is no chart 3 in this layout (it has 2): change the layout first");
  assert.equal(results.c.drawn, 2);
  assert.equal(results.c.in_view, false);
  assert.equal(results.d.image, "attached below");
  const picture = tasks()[2].body.messages.at(-1).content.find((p) => p.type === "image_url");
  const width = await page.evaluate(
    (url) => new Promise((done) => Object.assign(new Image(), { onload() { done(this.width); }, src: url })),
    picture.image_url.url,
  );
  assert.ok(width > 0 && width <= 1400, `picture width ${width}`);
  const levels = await page.evaluate(async () => {
    const { grid } = await import("/src/charts/grid.js");
    return grid.activePane.chart.levels.filter((l) => l.tovik).map((l) => l.label);
  });
  assert.deepEqual(levels, ["here", String(Number((q.bid * 1.2).toFixed(5)))]);
  await last().locator("figure.cm-pic img").waitFor();
  assert.deepEqual(problems, []);
});

test("a reviewer's fix comes back to the model and shows as its part", async () => {
  await setStore("tovikReviser", true);
  pair.cloud.reset();
  pair.cloud.script(
    "POST /v1/markets/task",
    { ...text("FIX: say that <i>writing</i> is not here"), task: "reviser" },
    { ...text(""), task: "reviser" },
    calls(["s1", "write_strategy", { code: "export function onBar(ctx) {}" }]),
    text("Writing strategies is not available here."),
  );
  await ask("write one");
  await setStore("tovikReviser", false);
  const chatAsks = tasks().filter((t) => t.body.task === "chat");
  assert.equal(chatAsks[1].body.messages.at(-1).content, "[Reviewer] say that <i>writing</i> is not here");
  const reviewer = tasks().find((t) => t.body.task === "reviser");
  assert.equal(reviewer.body.vars.final, false);
  assert.match(reviewer.body.vars.work, /- write_strategy\(/);
  const note = last().locator(".tv-note", { hasText: "Reviewer" });
  assert.equal(await note.innerText(), "Reviewer (m1): say that <i>writing</i> is not here");
  assert.match(await last().locator(".cm-ev").innerText(), /Reviser, 1 review/);
});

test("stop mid-turn ends the running step and keeps the streamed text", async () => {
  pair.cloud.reset();
  pair.cloud.script(
    "POST /v1/markets/task",
    calls(["q1", "get_quote", {}]),
    { events: [{ json: { model: "m1", choices: [{ index: 0, delta: { content: "Half an answer" } }] } }], end: "hold" },
  );
  await send("read and wait");
  await waitUntil(page, () => /Half an answer/.test([...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? ""));
  await page.click("#chatSend");
  await last().locator(".tv-note", { hasText: "Stopped" }).waitFor();
  const hist = await page.evaluate(async () => {
    const { chat } = await import("/src/assistant/chat.js");
    return chat.hooks.getHist(chat.chatId);
  });
  assert.equal(hist.at(-1).content, "Half an answer");
  assert.deepEqual(await last().locator("details.cc-g .cc-r").evaluateAll((rows) => rows.map((r) => r.classList.contains("err"))), [false]);
  assert.deepEqual(problems, []);
});

test("/loop: under a minute is refused; 2 h runs a turn at once; stop ends it", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", text("Gold is quiet."));
  const before = await page.locator("#chatLog .cm-tovik").count();
  await send("/loop 30s check gold");
  await waitUntil(page, (n) => /A loop runs every 1 minute to 24 hours\./.test([...document.querySelectorAll("#chatLog .cm-tovik")].slice(n).map((m) => m.innerText).join("\n")), before);
  await send("/loop 2h check <b>gold</b>");
  await waitUntil(page, () => /Gold is quiet\./.test(document.querySelector("#chatLog").innerText));
  await waitUntil(page, async () => {
    const { chat } = await import("/src/assistant/chat.js");
    return !chat.hooks.busy(chat.chatId);
  });
  const asked = tasks().at(-1).body.messages.at(-1);
  assert.match(typeof asked.content === "string" ? asked.content : asked.content[0].text, /^check <b>gold<\/b>\n\n\(Repeating task, run 1, every 2 h\. Do it fully this first time\.\)/);
  await send("/loop stop");
  await waitUntil(page, () => /Stopped every loop\./.test(document.querySelector("#chatLog").innerText));
  assert.deepEqual(problems, []);
});

test("zones replace the assistant's zones and keep its levels; the same indicator twice is already on; a look and colours restyle the chart", async () => {
  const symbol = await page.evaluate(async () => (await import("/src/charts/grid.js")).grid.activePane.cfg.symbol);
  const q = await quote(symbol);
  // Zones inside the price range on screen, whatever span the sample history happens to have.
  const { lo, hi } = await page.evaluate(async () => (({ lo, hi }) => ({ lo, hi }))((await import("/src/charts/grid.js")).grid.activePane.chart.range));
  const zone = (at, label) => ({ low: Number((lo + (hi - lo) * at).toFixed(5)), high: Number((lo + (hi - lo) * (at + 0.1)).toFixed(5)), label, kind: "support" });
  pair.cloud.reset();
  pair.cloud.script(
    "POST /v1/markets/task",
    calls(["l", "draw_levels", { levels: [{ price: q.bid, label: "pivot" }] }], ["z1", "draw_zone", { zones: [zone(0.3, "first")] }]),
    calls(["z2", "draw_zone", { zones: [zone(0.55, "second")] }], ["i1", "add_indicator", { name: "ema", params: { length: 33 } }]),
    calls(["i2", "add_indicator", { name: "EMA", params: { length: 33 } }], ["s1", "style_chart", { look: "Midnight", type: "line", colors: { bg: "#101010", line: "red" }, grid: "both" }], ["s2", "style_chart", { look: "no such look" }]),
    text("Marked."),
  );
  await ask("mark it");
  const result = (id) => JSON.parse(tasks().flatMap((t) => t.body.messages).find((m) => m.role === "tool" && m.tool_call_id === id).content);
  assert.equal(result("z2").shaded, 1);
  assert.equal(result("z2").in_view, true);
  assert.equal(result("i2").already_on, true);
  assert.equal(result("i2").copy, (await page.evaluate(async () => (await import("/src/charts/grid.js")).grid.activePane.cfg.indicators)).find((r) => r.type === "ema" && r.params.length === 33).id);
  assert.ok(result("s1").style, JSON.stringify(result("s1")));
  assert.deepEqual([result("s1").type, result("s1").style.bg, result("s1").style.upBody, "grid" in result("s1").style, "line" in result("s1").style], ["line", "#101010", "#38bdf8", false, false]);
  assert.equal(result("s2").error, "unknown look no such look");
  const marks = await page.evaluate(async () => (await import("/src/charts/grid.js")).grid.activePane.chart.levels.filter((l) => l.tovik).map((l) => l.label));
  assert.deepEqual(marks.sort(), ["pivot", "second"]);
});

test("write_indicator tries the code on the chart's bars and puts it on the chart; add_watch stores the watch", async () => {
  const symbol = await page.evaluate(async () => (await import("/src/charts/grid.js")).grid.activePane.cfg.symbol);
  const q = await quote(symbol);
  const code = "const out = close.map((c, i) => (i < params.n ? NaN : (c + close[i - params.n]) / 2)); return { plots: [{ name: 'Mid', values: out }] };";
  pair.cloud.reset();
  pair.cloud.script(
    "POST /v1/markets/task",
    calls(
      ["wi1", "write_indicator", { name: "Broken mid", code: "return { plots: [{ name: 'x', values: [1] }] };" }],
      ["wi2", "write_indicator", { name: "Two bar mid", code, params: { n: 2 } }],
      ["aw1", "add_watch", { symbol, kind: "below", value: Number((q.bid * 0.99).toFixed(5)), text: "Gold dip" }],
    ),
    text("Done."),
  );
  await ask("write a midpoint indicator and watch for a dip");
  const result = (id) => JSON.parse(tasks().flatMap((t) => t.body.messages).find((m) => m.role === "tool" && m.tool_call_id === id).content);
  const group = last().locator("details.cc-g");
  assert.deepEqual(await group.evaluate((g) => [g.classList.contains("bad"), [...g.querySelectorAll(".cc-r")].map((r) => r.classList.contains("err"))]), [true, [true, false, false]]);
  assert.match(await group.locator(".cc-r").first().textContent(), /failed/);
  assert.match(result("wi1").error, /^the indicator did not run: /);
  assert.match(result("wi1").hint, /^Fix the code and call write_indicator again with the same name\./);
  const wrote = result("wi2");
  assert.equal(wrote.done, true, JSON.stringify(wrote));
  assert.deepEqual([wrote.indicator, wrote.plots, wrote.updated, wrote.note], ["Two bar mid", ["Mid"], false, "added to the chart; it is in the trader's indicator list too"]);
  const on = await page.evaluate(async () => (await import("/src/charts/grid.js")).grid.activePane.cfg.indicators.map((r) => [r.type, r.params]));
  assert.deepEqual(on.find(([type]) => type === wrote.type), [wrote.type, { n: 2 }]);
  const kept = await page.evaluate(async () => (await import("/src/indworker/runner.js")).customList().map((r) => r.name));
  assert.ok(kept.includes("Two bar mid"));
  assert.deepEqual(result("aw1"), { done: true, watch: "Gold dip" });
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.watches")));
  assert.deepEqual([stored[0].symbol, stored[0].kind, stored[0].text, stored[0].armed], [symbol, "below", "Gold dip", true]);
});

test("the fake cloud refuses tool results that do not answer their call ids", async () => {
  const post = (messages) =>
    fetch(`${pair.cloud.url}/v1/markets/task`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ task: "chat", messages }) });
  const asked = { role: "assistant", content: null, tool_calls: [{ id: "a1", type: "function", function: { name: "get_quote", arguments: "{}" } }] };
  const bad = await post([{ role: "user", content: "hi" }, asked, { role: "tool", tool_call_id: "0.0", content: "{}" }]);
  assert.equal(bad.status, 400);
  assert.match((await bad.json()).error.message, /missing: a1; unknown: 0\.0/);
  const good = await post([{ role: "user", content: "hi" }, asked, { role: "tool", tool_call_id: "a1", content: "{}" }]);
  assert.equal(good.status, 200);
  await good.text();
});
