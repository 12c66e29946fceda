// The command bar and the window's key handler in a plain browser through the real host on the
// sample market: finding and showing a symbol, symbol picking for the other parts, the shortcuts
// dialog, and the key rules that need the real page (hotkeys before tools, fields, layouts, Escape).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { fresh, inGrid, openCharts } from "./chart_page.mjs";
import { waitUntil } from "./harness.mjs";

const rows = (page) => page.$$eval("#palList .pal-row", (els) => els.map((e) => [e.querySelector(".pal-label").textContent, e.querySelector(".pal-grp").textContent]));
const tools = (page) => inGrid(page, (grid) => grid.all.map((p) => p.chart.tool));

describe("command bar and keys", () => {
  let app;
  let page;
  before(async () => {
    app = await openCharts();
    page = app.page;
  });
  after(async () => {
    if (app) await app.close();
    assert.deepEqual(app ? app.problems : [], []);
  });

  test("Ctrl+K, gbpusd, Enter shows it on the active chart; Ctrl+K again and Escape close", async () => {
    await fresh(page);
    await page.locator("#status").click();
    await page.keyboard.press("Control+k");
    assert.equal(await page.locator("#palette").isVisible(), true);
    assert.equal(await page.getAttribute("#palInput", "placeholder"), "Go to, symbol, timeframe, layout, or ask Tovik…");
    assert.equal(await page.evaluate(() => document.activeElement.id), "palInput");
    await page.keyboard.type("gbpusd");
    const got = await rows(page);
    assert.equal(got.length, 2);
    assert.equal(got[0][0], "Symbol GBPUSD");
    assert.match(got[0][1], /^\d+\.\d{5}$/);
    assert.deepEqual(got[1], ["Ask Tovik: gbpusd", "\u21b5"]);
    await page.keyboard.press("Enter");
    assert.equal(await page.locator("#palette").isHidden(), true);
    await waitUntil(page, async () => (await import("/src/charts/grid.js")).grid.activePane.cfg.symbol === "GBPUSD");

    await page.keyboard.press("Control+k");
    await page.keyboard.press("Control+k");
    assert.equal(await page.locator("#palette").isHidden(), true);
    await page.click("#searchPill");
    await page.keyboard.type("zz no such thing");
    assert.deepEqual(await rows(page), [["Ask Tovik: zz no such thing", "\u21b5"]]);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /Also in the chat\./.test(document.getElementById("palAns").textContent), null, { timeout: 8000, polling: 50 });
    assert.match(await page.textContent("#palAns .msg"), /open conversation in this preview/);
    assert.equal(await page.locator("#palette").isVisible(), true);
    assert.equal(await page.inputValue("#palInput"), "");
    await page.click("#palAns button");
    assert.equal(await page.locator("#palette").isHidden(), true);
    assert.equal(await page.locator("#chatInput").isVisible(), true);
  });

  test("a question asked behind a running turn shows its own answer, not the one before", async () => {
    await page.evaluate(async () => {
      const { chat } = await import("/src/assistant/chat.js");
      window.__busy = true;
      window.__real = [chat.hooks.chat, chat.hooks.busy];
      chat.hooks.busy = () => window.__busy;
      chat.hooks.chat = () => ((window.__busy = true), true);
      chat.say("An earlier answer.");
    });
    await page.locator("#status").click();
    await page.keyboard.press("Control+k");
    await page.keyboard.type("what moved gold");
    await page.keyboard.press("Enter");
    assert.equal(await page.textContent("#palAns"), "Tovik is looking…");
    await page.evaluate(async () => {
      const { chat } = await import("/src/assistant/chat.js");
      const { emit } = await import("/src/store.js");
      window.__busy = false;
      emit("tovik:run", { sid: chat.chatId, busy: false });
      emit("tovik:busy", false);
    });
    await page.waitForFunction(() => window.__busy === true, null, { timeout: 4000, polling: 50 });
    assert.equal(await page.textContent("#palAns"), "Tovik is looking…");
    await page.evaluate(async () => {
      const { chat } = await import("/src/assistant/chat.js");
      const { emit } = await import("/src/store.js");
      chat.say("Gold rose on the rate cut.");
      window.__busy = false;
      emit("tovik:busy", false);
      [chat.hooks.chat, chat.hooks.busy] = window.__real;
    });
    await page.waitForFunction(() => /Also in the chat\./.test(document.getElementById("palAns").textContent), null, { timeout: 4000, polling: 50 });
    assert.equal(await page.textContent("#palAns .msg"), "Gold rose on the rate cut.");
    await page.keyboard.press("Escape");
  });

  test("the chat's rows sit after the tools, before the looks; one sends its command", async () => {
    const labels = await page.evaluate(async () => (await import("/src/app/commands.js")).allCommands().map((c) => c.label));
    const first = (re) => labels.findIndex((l) => re.test(l));
    const lastOf = (re) => labels.length - 1 - [...labels].reverse().findIndex((l) => re.test(l));
    assert.ok(lastOf(/^Layout: /) < first(/^Tool: /), "layouts before tools");
    assert.ok(lastOf(/^Tool: /) < first(/^\/\w+  /), "tools before the chat's commands");
    assert.ok(lastOf(/^\/\w+  /) < first(/^Tovik: /), "commands before the placements");
    assert.ok(lastOf(/^Tovik: /) < first(/^Candles: /), "placements before the looks");
    assert.ok(labels.includes("Tovik: in the chart (ask bar on every chart)"));

    await page.locator("#status").click();
    await page.keyboard.press("Control+k");
    await page.keyboard.type("/levels");
    assert.equal((await rows(page))[0][1], "Tovik");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /Drew 4 levels on/.test(document.getElementById("chatLog").innerText), null, { timeout: 8000, polling: 50 });
    await page.keyboard.press("Control+k");
    await page.keyboard.type("tovik floating");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("tovik.markets.chatMode")) === "float", null, { timeout: 4000, polling: 50 });
    // The floating chat takes the focus a moment after it opens.
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "chatInput", null, { timeout: 4000, polling: 50 });
  });

  test("the bar opened while the chat moves keeps the focus and the typing", async () => {
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
    await page.keyboard.press("Control+k");
    await page.keyboard.type("eurusd");
    // Past the chat's own timer, which was set first.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 80)));
    assert.equal(await page.evaluate(() => document.activeElement.id), "palInput");
    assert.equal(await page.inputValue("#palInput"), "eurusd");
    await page.keyboard.press("Escape");
  });

  test("the bar's commands of the parts: charts tile, a layout, a timeframe", async () => {
    await page.locator("#status").click();
    await page.keyboard.press("Control+k");
    await page.keyboard.type("charts tile");
    // The list follows the typing a frame later.
    await page.waitForFunction(() => [...document.querySelectorAll("#palList .pal-label")].some((e) => e.textContent === "Ask Tovik: charts tile"), null, { timeout: 5000, polling: 50 });
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["Windows: Tile", "Windows: Tile side by side", "Windows: Tile stacked", "Ask Tovik: charts tile"]);
    await page.fill("#palInput", "timeframe h4");
    await page.keyboard.press("Enter");
    await waitUntil(page, async () => (await import("/src/charts/grid.js")).grid.activePane.cfg.tf === "H4");
    await page.keyboard.press("Control+k");
    await page.keyboard.type("grid of four");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    assert.equal(await inGrid(page, (grid) => grid.layout), "4");
  });

  test("the selected row stays in view; typing selects the first row and scrolls back to it", async () => {
    await page.locator("#status").click();
    await page.keyboard.press("Control+k");
    const view = () =>
      page.evaluate(() => {
        const list = document.getElementById("palList");
        const on = list.querySelector(".pal-row.on");
        const [l, r] = [list.getBoundingClientRect(), on.getBoundingClientRect()];
        return { i: Number(on.dataset.i), inside: r.top >= l.top - 1 && r.bottom <= l.bottom + 1, scrolled: list.scrollTop > 0 };
      });
    for (let i = 0; i < 39; i++) await page.keyboard.press("ArrowDown");
    assert.deepEqual(await view(), { i: 39, inside: true, scrolled: true });
    await page.keyboard.type("g");
    assert.deepEqual(await view(), { i: 0, inside: true, scrolled: false });
    await page.keyboard.press("Escape");
  });

  test("a pane's symbol button picks through the bar, with no ask row", async () => {
    await fresh(page);
    await page.evaluate(() =>
      import("/src/store.js").then(({ emit }) => emit("pick-symbol", (s) => (window.picked = s))),
    );
    assert.equal(await page.getAttribute("#palInput", "placeholder"), "Pick a symbol…");
    await page.keyboard.type("xau");
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["Symbol XAUUSD"]);
    await page.keyboard.type("zz");
    assert.equal(await page.textContent("#palList"), "No matches");
    await page.fill("#palInput", "XAU");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => window.picked), "XAUUSD");
    assert.equal(await inGrid(page, (grid) => grid.activePane.cfg.symbol), "EURUSD");
  });

  test("keys: tools outside fields, Shift+T no tool, Escape closes only the bar, Alt+5 and Alt+7", async () => {
    await fresh(page);
    await page.locator("#status").click();
    await page.keyboard.press("t");
    assert.deepEqual(await tools(page), ["trend"]);
    await page.keyboard.press("Control+k");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#palette").isHidden(), true);
    assert.deepEqual(await tools(page), ["trend"]);
    await page.keyboard.press("Escape");
    assert.deepEqual(await tools(page), ["cursor"]);
    await page.keyboard.press("Shift+T");
    assert.deepEqual(await tools(page), ["cursor"]);
    await page.evaluate(() => document.body.append(Object.assign(document.createElement("input"), { id: "typing" })));
    await page.locator("#typing").focus();
    await page.keyboard.press("t");
    assert.equal(await page.locator("#typing").inputValue(), "t");
    assert.deepEqual(await tools(page), ["cursor"]);
    await page.evaluate(() => document.getElementById("typing").remove());
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
    await page.locator("#chatInput").click();
    await page.keyboard.press("t");
    assert.equal(await page.locator("#chatInput").inputValue(), "t");
    assert.deepEqual(await tools(page), ["cursor"]);
    await page.locator("#chatInput").fill("");
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).close());

    await page.keyboard.press("Alt+5");
    assert.equal(await inGrid(page, (grid) => grid.layout), "6");
    await page.keyboard.press("Alt+7");
    assert.equal(await inGrid(page, (grid) => grid.layout), "free");
    await page.keyboard.press("Alt+1");
  });

  test("Shift+B buys through the hotkeys; unassigned, it picks the smart pen", async () => {
    await fresh(page);
    await page.locator("#status").click();
    await page.keyboard.press("Shift+B");
    assert.equal(await page.evaluate(async () => (await import("/src/trading/trade.js")).trade.armed.side), "buy");
    assert.deepEqual(await tools(page), ["cursor"]);
    await page.keyboard.press("Escape");
    await page.evaluate(() => localStorage.setItem("tovik.markets.hotkeys", JSON.stringify({ buy: "" })));
    await page.keyboard.press("Shift+B");
    assert.deepEqual(await tools(page), ["pens"]);
    await page.evaluate(() => localStorage.removeItem("tovik.markets.hotkeys"));
    await page.keyboard.press("Escape");
  });

  test("? shows the shortcuts with the assigned trading keys", async () => {
    await page.locator("#status").click();
    await page.keyboard.press("?");
    const table = await page.$$eval(".keys-table tr", (trs) => trs.map((tr) => [[...tr.querySelectorAll("kbd")].map((k) => k.textContent).join("|"), tr.lastChild.textContent]));
    assert.deepEqual(table[8], ["Alt|1…7", "Chart layouts"]);
    assert.deepEqual(table[4], ["Ctrl|T|Alt|T", "Tool strip (drawing tools)"]);
    assert.deepEqual(table[16], ["Shift|B", "Buy at market (trade box size, stop and target)"]);
    assert.deepEqual(table.at(-1), ["Ctrl|Shift|X", "Stop all: close, cancel, pause rigs (asks first)"]);
    assert.equal(table.length, 16 + 7);
    await page.click(".dlg button:has-text('Close')");
  });
});
