// The editor page through the real host on the sample market, with the main page beside it in the
// same browser context standing for the two windows that share one storage.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp, waitUntil } from "./harness.mjs";

const put = (page, key, value) => page.evaluate(([k, v]) => localStorage.setItem(`tovik.markets.${k}`, JSON.stringify(v)), [key, value]);
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(`tovik.markets.${k}`)), key);
const title = (page) => page.locator("#edTitle").textContent();
// Tovik Coder answers every message (here with its error, as no one is signed in); a chat takes
// its next message once the turn has ended.
const answered = (page, n) => waitUntil(page, (k) => document.querySelectorAll(".ed-msg.tovik").length >= k, n);

describe("the editor page", () => {
  let app;
  let main;
  let ed;
  before(async () => {
    app = await openApp();
    main = app.page;
    await booted(main);
    ed = await app.newPage("/editor.html");
    await ed.locator("body[data-ready='1']").waitFor({ timeout: 30000 });
  });
  after(async () => {
    if (app) await app.close();
    assert.deepEqual(app ? app.problems : [], []);
  });

  test("the frame: an empty chat's greeting, the pane tabs with their texts, a tab clicked twice hides the side", async () => {
    assert.equal(await ed.title(), "Tovik Editor");
    assert.equal(await ed.locator(".ed-empty h2").textContent(), "What should we build?");
    assert.equal(await ed.locator("[data-sugg]").count(), 4);
    const tabs = await ed.$$eval("#edTabs [data-pane]", (els) => els.map((e) => e.textContent));
    assert.deepEqual(tabs, ["Overview", "Code", "Chart", "Tester", "Versions", "Log", "Library"]);
    await ed.click("#edTabs [data-pane='log']");
    assert.equal(await ed.locator("#edPaneText").textContent(), "What ran: checks, tests and each step Tovik Coder took.");
    assert.match(await ed.locator("#edPane").textContent(), /Tovik Editor ready: \d+ strategies, \d+ chats · sample data/);
    await ed.click("#edTabs [data-pane='log']");
    assert.equal(await ed.locator("#edSide").isVisible(), false);
    await ed.keyboard.press("Control+j");
    assert.equal(await ed.locator("#edSide").isVisible(), true);
    await ed.keyboard.press("Control+b");
    assert.equal(await ed.locator("#edNav").isVisible(), false);
    await ed.keyboard.press("Control+b");
  });

  test("a fresh request from the main page opens that strategy's chat and is cleared; a stale one stays", async () => {
    // Written by the editor, so the main page hears it and takes the list up.
    await put(ed, "strategies", [...((await stored(main, "strategies")) || []), { id: "e2e-gold", name: "Gold breakout", source: "// gold" }]);
    await waitUntil(main, () => import("/src/store.js").then(({ S }) => S.strategies.some((s) => s.id === "e2e-gold")));
    await main.evaluate(() => import("/src/editor/link.js").then((m) => m.openEditor("e2e-gold", { symbol: "XAUUSD", timeframe: "H1" })));
    await waitUntil(ed, () => document.getElementById("edTitle").textContent === "Gold breakout");
    // The editor clears the request once it has opened the chat, just after the title.
    await waitUntil(main, () => JSON.parse(localStorage.getItem("tovik.markets.editorOpen")) === null);
    assert.deepEqual(await ed.$$eval("#edPickers [data-pick]", (els) => els.map((e) => e.textContent).slice(0, 2)), ["XAUUSD", "H1"]);
    assert.equal(await ed.locator("#edPaneText").textContent(), "The strategy itself. Tovik Coder writes it here and you can edit it too. Check looks for mistakes, Test runs it on past bars.");
    assert.equal(await ed.inputValue("textarea.ed-code"), "// gold");

    const stale = { strategy: "e2e-gold", at: Date.now() - 61000 };
    await put(main, "editorOpen", stale);
    await ed.click("#edNew");
    await waitUntil(ed, () => document.getElementById("edTitle").textContent === "New chat");
    // The editor heard the write (its storage event runs before this evaluate) and left it be.
    await ed.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await title(ed), "New chat");
    assert.deepEqual(await stored(ed, "editorOpen"), stale);
  });

  test("the composer names a new chat; the list shows Recent, then folder headings with a second folder", async () => {
    await ed.fill("#edInput", "Build a London breakout on gold M15 with a 1.5 ATR stop and more words here");
    await ed.press("#edInput", "Enter");
    await waitUntil(ed, () => document.getElementById("edTitle").textContent.endsWith("…"));
    assert.equal(await title(ed), "Build a London breakout on gold M15 with a 1.5 A…");
    assert.equal(await ed.locator(".ed-msg.me").count(), 1);
    await answered(ed, 1);
    await ed.evaluate(() => (document.querySelector(".ed-msg.me").dataset.kept = "1"));
    await ed.fill("#edInput", "And a second one");
    await ed.press("#edInput", "Enter");
    await ed.locator(".ed-msg.me >> nth=1").waitFor();
    assert.equal(await ed.locator(".ed-msg.me[data-kept='1']").count(), 1, "the first message was patched, not rebuilt");
    const saved = (await stored(ed, "edChats")).find((c) => c.title.startsWith("Build a London"));
    assert.equal(saved.msgs.filter((m) => m.who === "me").length, 2);
    await answered(ed, 2);
    assert.match(await ed.locator(".ed-msg.tovik.err").last().textContent(), /Press ↻ to carry on, or pick another model below\./);

    const headings = () => ed.$$eval(".ed-sec h4 > span", (els) => els.map((e) => e.textContent));
    assert.deepEqual(await headings(), ["Recent"]);
    await ed.click("#edNewFolder");
    await ed.locator("input.ed-rename").fill("Gold ideas");
    await ed.keyboard.press("Enter");
    assert.deepEqual(await headings(), ["My strategies", "Gold ideas"]);
    assert.equal(await ed.locator(".ed-sec[data-sec='folder'] >> nth=1").locator("p").textContent(), "Empty");
    await ed.fill("#edSearch", "zzz no such chat");
    assert.equal(await ed.locator(".ed-list > p").textContent(), "No chat matches");
    await ed.fill("#edSearch", "");
  });

  test("the row menu forks, exports Markdown and deletes on a second click", async () => {
    const open = await ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat);
    const menu = () => ed.click(`[data-menu="${open}"]`);
    await menu();
    const [file] = await Promise.all([ed.waitForEvent("download"), ed.click(".ed-pop >> text=Export Markdown")]);
    assert.equal(file.suggestedFilename(), "Build-a-London-breakout-on-gold-M15-with-a-15-A.md");
    await menu();
    await ed.click(".ed-pop >> text=Fork");
    assert.equal(await title(ed), "Build a London breakout on gold M15 with a 1.5 A… (fork)");
    const fork = await ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat);
    await ed.click(`[data-menu="${fork}"]`);
    await ed.click(".ed-pop >> text=Delete");
    await ed.click(".ed-pop >> text=Click again to delete");
    assert.equal((await stored(ed, "edChats")).some((c) => c.id === fork), false);
    assert.notEqual(await title(ed), "Build a London breakout on gold M15 with a 1.5 A… (fork)");
  });

  test("the settings button asks the main page for its Editor section; a rig launch reaches the Rigs page's event", async () => {
    await ed.click("#edSettings");
    await main.locator(".st-sec.on").waitFor();
    assert.equal(await main.locator(".st-sec.on").textContent(), "Tovik Editor");
    assert.equal(await stored(main, "openSettings"), null);
    await main.keyboard.press("Escape");

    await main.evaluate(() => import("/src/store.js").then(({ on }) => on("bots:launch", (p) => (window.__launch = p))));
    await ed.evaluate(() => import("/src/editor/link.js").then((m) => m.launchBot("e2e-gold", "XAUUSD", "H1")));
    const launch = await waitUntil(main, () => window.__launch);
    assert.deepEqual(launch, { strategy: "e2e-gold", symbol: "XAUUSD", tf: "H1", inputs: {} });
    assert.equal(await stored(main, "botLaunch"), null);
  });

  test("the command bar and the Settings button open the editor; the link commands store the link with their toast", async () => {
    // A desktop bridge that opens the window by recording the request; the rest goes to the host.
    await main.evaluate(async () => {
      const { createDevTransport } = await import("/src/api.js");
      const dev = createDevTransport();
      window.__opened = [];
      window.__TOVIK_HOST__ = {
        get: (p) => dev.get(p),
        post: (p, b) => (p === "/api/editor/open" ? (window.__opened.push(b), Promise.resolve({ ok: true, opened: "existing" })) : dev.post(p, b)),
      };
      (await import("/src/store.js")).S.current = "e2e-gold";
    });
    const palette = async (words) => {
      await main.keyboard.press("Escape");
      await main.keyboard.press("Control+k");
      await main.fill("#palInput", words);
      return main.$$eval("#palList .pal-row", (els) => els.map((e) => [e.querySelector(".pal-label").textContent, e.querySelector(".pal-grp").textContent]));
    };
    try {
      await ed.click("#edNew");
      assert.deepEqual((await palette("open the tovik editor"))[0], ["Open the Tovik Editor (F4)", "/editor"]);
      await main.keyboard.press("Enter");
      await waitUntil(main, () => window.__opened.length === 1);
      assert.deepEqual(await main.evaluate(() => window.__opened[0]), { strategy: "e2e-gold" });
      await waitUntil(ed, () => document.getElementById("edTitle").textContent === "Gold breakout");

      assert.deepEqual((await palette("new strategy in the tovik editor"))[0], ["New strategy in the Tovik Editor", "N"]);
      await main.keyboard.press("Enter");
      await waitUntil(main, () => window.__opened.length === 2);
      assert.deepEqual(await main.evaluate(() => window.__opened[1]), {});
      assert.equal(await stored(main, "editorOpen"), null, "a new strategy names none");

      await put(main, "coderLink", "ask");
      const links = (await palette("tovik coder link")).filter(([label]) => label.startsWith("Tovik and Tovik Coder link: "));
      assert.deepEqual(links, [
        ["Tovik and Tovik Coder link: Ask me each time (now)", "/editor"],
        ["Tovik and Tovik Coder link: Always allowed", "/editor"],
        ["Tovik and Tovik Coder link: Off", "/editor"],
      ]);
      await main.locator("#palList .pal-row", { hasText: "Always allowed" }).click();
      await main.locator(".toast", { hasText: "Tovik and Tovik Coder: always allowed." }).waitFor();
      assert.equal(await stored(main, "coderLink"), "on");
      assert.ok((await palette("tovik coder link")).some(([label]) => label === "Tovik and Tovik Coder link: Always allowed (now)"));
      await main.keyboard.press("Escape");

      await main.evaluate(() => import("/src/store.js").then(({ emit }) => emit("settings:open", "editor")));
      const row = main.locator(".st-row", { hasText: "Write, test and replay strategies with Tovik Coder in a window of its own (F4)." });
      await row.getByRole("button", { name: "Open the Editor" }).click();
      await waitUntil(main, () => window.__opened.length === 3 && !document.querySelector(".st-sec.on"));
      assert.deepEqual(await main.evaluate(() => window.__opened[2]), {});
    } finally {
      await main.evaluate(() => delete window.__TOVIK_HOST__);
      await put(main, "coderLink", "ask");
    }
  });

  test("a job goes new, taken, failed and delivered across the two pages", async () => {
    // The editor takes the job and runs Tovik Coder, which cannot answer here (no one is signed
    // in), so the job fails and the trading page shows that in its chat.
    await main.evaluate(() => import("/src/editor/link.js").then((m) => { window.__jobs = []; m.onJobs((l) => window.__jobs.push(l.map((j) => j.status).join())); }));
    const id = await main.evaluate(() => import("/src/editor/link.js").then((m) => m.jobs.add({ brief: "Write a breakout", symbol: "EURUSD", timeframe: "M15" }).id));
    await waitUntil(ed, () => document.getElementById("edTitle").textContent === "Write a breakout");
    assert.equal(await ed.locator(".ed-msg.hub").last().textContent(), "Write a breakout");
    await waitUntil(main, (jid) => import("/src/editor/link.js").then((m) => !!m.jobs.get(jid).delivered), id, { timeout: 20000 });
    const job = await main.evaluate((jid) => import("/src/editor/link.js").then((m) => m.jobs.get(jid)), id);
    assert.equal(job.status, "failed");
    assert.ok(job.summary.length > 0);
    assert.ok(await main.evaluate(() => window.__jobs.some((s) => s.endsWith("taken"))));
    await waitUntil(main, () => [...document.querySelectorAll("#chatLog .cm-tovik")].some((m) => m.textContent.includes("Tovik Coder could not finish")));
  });

  test("save, check, test with both columns and a saved run, and a restored version", async () => {
    const example = await ed.evaluate(() => import("/src/api.js").then(({ api }) => api.examples()).then((l) => l[0].source));
    await ed.click("#edNew");
    await ed.click("#edTabs [data-pane='code']");
    if (!(await ed.locator("textarea.ed-code").isVisible())) await ed.click("#edTabs [data-pane='code']");
    await ed.fill("textarea.ed-code", 'strategy "Broken" (risk: 0.5%)\non bar:\n  a = atr(((\n');
    await ed.keyboard.press("F7");
    await waitUntil(ed, () => document.querySelector(".ed-check").textContent.startsWith("Check: "));
    assert.equal(await ed.locator(".ed-gutter > div").count(), 4, "a number for every line");
    assert.equal(await ed.locator(".ed-gutter > div.bad").count(), 1, "the error line is marked");
    await ed.click("#edTabs [data-pane='log']");
    await ed.click("[data-con='problems']");
    await ed.click(".ed-log .err.at >> nth=-1");
    await waitUntil(ed, () => document.activeElement?.matches("textarea.ed-code") && document.activeElement.selectionEnd > document.activeElement.selectionStart);
    await ed.fill("textarea.ed-code", example);
    await ed.keyboard.press("Control+s");
    await waitUntil(ed, () => document.querySelector(".ed-file").textContent !== "" && !document.querySelector(".ed-file").textContent.includes("not saved") && document.querySelector(".ed-check").textContent.startsWith("Check passed"));
    const id = await ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat).strategyId);
    assert.ok(id);

    await ed.keyboard.press("F5");
    await ed.locator(".ed-report").waitFor({ timeout: 60000 });
    assert.deepEqual(await ed.$$eval(".ed-report thead th", (els) => els.map((e) => e.textContent)), ["", "All bars", "Unseen 30%"]);
    const runs = (await stored(ed, "runs")).filter((r) => r.strategy === id);
    assert.equal(runs.length, 1);
    assert.equal(runs[0].by, "editor");
    assert.equal(await ed.locator(".ed-msg.test").count(), 1);

    await ed.click("#edTabs [data-pane='code']");
    await ed.fill("textarea.ed-code", `${example}\n// a second version`);
    await ed.keyboard.press("Control+s");
    await waitUntil(ed, (sid) => (JSON.parse(localStorage.getItem("tovik.markets.versions"))[sid] || []).length === 2, id);
    await ed.click("#edTabs [data-pane='versions']");
    await ed.click("[data-restore]");
    const versions = (await stored(ed, "versions"))[id];
    assert.deepEqual(versions.map((v) => v.by), ["you", "you", "undo"]);
    assert.equal(versions[2].source, example);
    assert.ok(versions.every((v) => !("code" in v)));
  });

  test("the Tester's tabs; a 3 × 2 optimisation runs two sweeps and paints its heat map, and a cell runs in full", async () => {
    await ed.click("#edTabs [data-pane='results']");
    if (await ed.evaluate(() => document.body.classList.contains("side-hidden"))) await ed.click("#edTabs [data-pane='results']");
    await ed.locator(".ed-report").waitFor();
    await ed.click("[data-ttab='graph']");
    await ed.locator("svg.ed-graph polyline").waitFor();
    await ed.click("[data-ttab='trades']");
    const count = Number((await ed.locator("[data-ttab='trades']").textContent()).replace(/\D+/g, ""));
    assert.equal(await ed.locator(".ed-trades tbody tr").count(), Math.min(500, count));
    await ed.click("[data-ttab='inputs']");
    assert.deepEqual(await ed.$$eval(".ed-inputs tbody th", (els) => els.map((e) => e.textContent)), ["fast", "slow", "atr_len"]);

    await ed.click("[data-ttab='optimise']");
    await ed.selectOption("[data-axis='b'] [data-ax='name']", "slow");
    await waitUntil(ed, () => document.querySelector("[data-axis='b'] [data-ax='step']").value === "10");
    await ed.evaluate(() => {
      const set = (axis, field, v) => (document.querySelector(`[data-axis='${axis}'] [data-ax='${field}']`).value = v);
      [["a", "from", 10], ["a", "to", 30], ["a", "step", 10], ["b", "from", 40], ["b", "to", 50], ["b", "step", 10]].forEach((x) => set(...x));
    });
    const sweeps = [];
    const seen = (r) => new URL(r.url()).pathname === "/api/sweep" && sweeps.push(r.postDataJSON());
    ed.on("request", seen);
    await ed.click("[data-act='optimise']");
    await waitUntil(ed, () => document.querySelector(".ed-heat-head")?.textContent === "6 of 6 runs", undefined, { timeout: 60000 });
    ed.off("request", seen);
    assert.deepEqual(sweeps.map((b) => [b.input, b.values, b.inputs]), [["fast", [10, 20, 30], { slow: 40 }], ["fast", [10, 20, 30], { slow: 50 }]]);
    assert.equal(await ed.locator(".ed-heat td[data-cell-a]").count(), 6);
    assert.equal(await ed.locator(".ed-heat td.best").count(), 1);
    assert.match(await ed.locator(".ed-heat td[data-cell-a]").first().getAttribute("style"), /^background:rgba\(\d+, \d+, \d+, 0\.85\)$/);

    const strategy = await ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat).strategyId);
    const before = (await stored(ed, "runs")).filter((r) => r.strategy === strategy).length;
    await ed.click(".ed-heat td[data-cell-a='20'][data-cell-b='50']");
    await ed.locator(".ed-report").waitFor({ timeout: 60000 });
    const runs = (await stored(ed, "runs")).filter((r) => r.strategy === strategy);
    assert.equal(runs.length, before + 1);
    assert.deepEqual(runs[0].inputs, { fast: 20, slow: 50 });
  });

  test("the Tester's settings card writes back only what it changed and warns about long tick tests", async () => {
    await put(main, "tester", { vspeed: "slow", balance: 2500 });
    await ed.click("[data-ttab='report']");
    await ed.fill("[data-ts='balance']", "");
    await ed.locator("[data-ts='balance']").dispatchEvent("change");
    await waitUntil(ed, () => JSON.parse(localStorage.getItem("tovik.markets.tester")).balance === 10000);
    assert.deepEqual(await stored(ed, "tester"), { vspeed: "slow", balance: 10000 });
    await ed.selectOption("[data-ts='model']", "ticks");
    await ed.locator(".ed-tset .ed-warn").waitFor();
    assert.match(await ed.locator(".ed-tset .ed-warn").textContent(), /^Every tick over all the history can take a few minutes/);
    await ed.selectOption("[data-ts='model']", "m1");
    await waitUntil(ed, () => !document.querySelector(".ed-tset .ed-warn"));
    assert.equal((await stored(main, "tester")).model, "m1");
    await ed.click("[data-act='rig']");
    await ed.click("#edTabs [data-pane='log']");
    await ed.click("[data-con='all']");
    assert.match(await ed.locator("#edPane").textContent(), /Opened the Rigs page in the trading window with .+ on \w+ \w+: start it there/);
    await ed.click("#edTabs [data-pane='results']");
    await ed.click("[data-ttab='trades']");
    await ed.click(".ed-trades tbody tr >> nth=0");
    await ed.locator(".ed-chart canvas").waitFor();
  });

  test("a code-change card shows the code with its lines marked and coloured, until the code is edited", async () => {
    const chat = await ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat));
    const source = (await stored(ed, "strategies")).find((x) => x.id === chat.strategyId).source;
    const lines = source.split("\n");
    const before = [...lines.slice(0, 1), ...lines.slice(3)].join("\n");
    const card = { who: "diff", id: "card1", name: "Change", strategyId: chat.strategyId, before, after: source, add: 2, del: 0, at: Date.now() };
    await ed.evaluate(([id, m]) => {
      const all = JSON.parse(localStorage.getItem("tovik.markets.edChats"));
      all.find((c) => c.id === id).msgs.push(m);
      localStorage.setItem("tovik.markets.edChats", JSON.stringify(all));
    }, [chat.id, card]);
    await ed.reload();
    await ed.locator("body[data-ready='1']").waitFor({ timeout: 30000 });
    // The card's fold-out, once opened, is kept with the card.
    await ed.click(".ed-msg.diff[data-card='card1'] summary");
    await waitUntil(ed, (id) => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === id).msgs.find((m) => m.id === "card1").open === true, chat.id);
    await ed.reload();
    await ed.locator("body[data-ready='1']").waitFor({ timeout: 30000 });
    assert.equal(await ed.locator(".ed-msg.diff[data-card='card1'] details[open]").count(), 1);
    await ed.click("[data-view='card1']");
    await ed.locator(".ed-gutter .chg").first().waitFor();
    assert.deepEqual(await ed.$$eval(".ed-gutter .chg", (els) => els.map((e) => e.textContent)), ["2", "3"]);
    assert.ok((await ed.locator(".ed-hl span").count()) > 0, "the code is coloured");
    await ed.press("textarea.ed-code", "End");
    await ed.keyboard.type(" ");
    await waitUntil(ed, () => !document.querySelector(".ed-gutter .chg"));
  });

  test("a request to show results opens the Tester and tests quietly, adding no message", async () => {
    const before = await ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.strategyId === "e2e-gold").msgs.length);
    await main.evaluate(() => import("/src/editor/link.js").then((m) => m.openEditor("e2e-gold", { show: "results" })));
    await waitUntil(ed, () => document.getElementById("edPane").dataset.pane === "results" && /The test did not run|All bars/.test(document.getElementById("edPane").textContent), undefined, { timeout: 60000 });
    assert.equal(await title(ed), "Gold breakout");
    const after = await ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.strategyId === "e2e-gold").msgs.length);
    assert.equal(after, before);
    await ed.click("#edTabs [data-pane='info']");
    await waitUntil(ed, () => /^Gold breakout · /.test(document.querySelector("#edPane h3 + p")?.textContent ?? ""));
    await ed.click("#edPane [data-act='to-code']");
    await ed.locator("textarea.ed-code").waitFor();
  });

  test("the Library pane is the main window's library: a strategy opens its chat, hiring points to the Rigs page", async () => {
    await ed.click("#edNew");
    await ed.click("#edTabs [data-pane='library']");
    if (await ed.evaluate(() => document.body.classList.contains("side-hidden"))) await ed.click("#edTabs [data-pane='library']");
    await ed.click(".ed-lib .lib-node[data-key='c:e2e-gold']");
    await ed.click(".ed-lib [data-act='hire']");
    await waitUntil(ed, () => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "Hire a rig for it from the Rigs page in the main window."));
    await ed.click(".ed-lib [data-act='editor']");
    await waitUntil(ed, () => document.getElementById("edTitle").textContent === "Gold breakout");
  });

  test("the Chart pane draws the chat's market; a chart picture goes with the message but is not stored", async () => {
    await ed.click("#edTabs [data-pane='chart']");
    await ed.locator(".ed-chart canvas").waitFor();
    await waitUntil(ed, () => document.querySelector(".ed-chart canvas").width > 50);
    assert.equal(await ed.locator("#edPaneText").textContent(), "The market, with the trades of the last test. Draw on it, then ask Tovik Coder about your drawing.");
    await ed.click("[data-act='ask']");
    assert.match(await ed.locator("#edMarket").textContent(), /chart picture attached/);
    for (let i = 0; i < 10; i++) {
      if (i) await ed.click("[data-act='ask']");
      await ed.fill("#edInput", `What about this bar? ${i}`);
      await ed.press("#edInput", "Enter");
      await waitUntil(ed, (k) => document.querySelectorAll(".ed-msg.me").length > k && !document.querySelector(".ed-msg.work:not(.done)") && document.querySelector(".ed-msgs > .ed-msg:last-child.tovik"), i);
    }
    assert.equal(await ed.locator(".ed-msg.me img.ed-pic").count(), 10);
    const chat = await ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat));
    const pictures = chat.msgs.filter((m) => m.img);
    assert.equal(pictures.length, 10, "the chat with ten pictures saved");
    assert.ok(pictures.every((m) => m.img === "(chart picture not kept)"));
  });

  test("the chart draws the chat's indicators; the chart layout docks the Tester under it, its tab shows or hides the dock", async () => {
    await ed.evaluate(async () => {
      const s = await import("/src/editor/state.js");
      s.changeChat(s.ed.ui.chat, (c) => ({ ...c, inds: [{ id: "e1", type: "ema", params: { length: 9 } }] }));
      // A second showPane of the pane shown would hide the side.
      if (s.ed.ui.side !== "chart" || s.ed.ui.sideHidden) (await import("/src/editor/main.js")).showPane("chart");
      else s.page.renderPane();
    });
    const types = () => ed.evaluate(() => import("/src/editor/state.js").then((s) => (s.ed.chart?.indicators || []).map((r) => `${r.type}:${r.params.length}`).join()));
    await waitUntil(ed, () => import("/src/editor/state.js").then((s) => (s.ed.chart?.indicators || []).length === 1));
    assert.equal(await types(), "ema:9");

    await ed.evaluate(() => import("/src/editor/main.js").then((m) => m.switchLayout("chart")));
    assert.equal(await ed.getAttribute("body", "data-layout"), "chart");
    await ed.locator("#edDock .ed-tbody").waitFor();
    assert.equal(await ed.getAttribute("#edPane", "data-pane"), "chart", "the chart stays in the middle");
    assert.equal(await ed.getAttribute("#edTabs [data-pane='results']", "class"), "on");
    assert.equal(await types(), "ema:9");
    await ed.click("#edTabs [data-pane='results']");
    assert.equal(await ed.locator("#edDock").isHidden(), true);
    assert.equal(await ed.getAttribute("#edTabs [data-pane='results']", "class"), "");
    assert.equal(await ed.getAttribute("#edPane", "data-pane"), "chart");
    await ed.click("#edTabs [data-pane='results']");
    await ed.locator("#edDock [data-ttab]").first().waitFor();
    // The dock's own tabs work where it stands.
    await ed.click("#edDock [data-ttab='runs']");
    await waitUntil(ed, () => document.querySelector("#edDock [data-ttab='runs']").classList.contains("on"));
    await ed.evaluate(() => import("/src/editor/state.js").then((s) => ((s.ed.ui.ttab = "report"), s.saveUi())));

    await ed.evaluate(() => import("/src/editor/main.js").then((m) => m.switchLayout("chat")));
    assert.equal(await ed.locator("#edDock").isHidden(), true);
    await ed.evaluate(() => import("/src/editor/state.js").then((s) => s.changeChat(s.ed.ui.chat, (c) => ({ ...c, inds: [] }))));
  });

  test("the chart's tools keep a box in the chat; replay plays at every speed to the end of its range", async () => {
    const example = await ed.evaluate(() => import("/src/api.js").then(({ api }) => api.examples()).then((l) => l[0].source));
    await ed.click("#edNew");
    await ed.click("#edTabs [data-pane='code']");
    if (!(await ed.locator("textarea.ed-code").isVisible())) await ed.click("#edTabs [data-pane='code']");
    await ed.fill("textarea.ed-code", example);
    await ed.keyboard.press("Control+s");
    await waitUntil(ed, () => !document.querySelector(".ed-file").textContent.includes("not saved") && document.querySelector(".ed-file").textContent !== "");
    await ed.click("#edTabs [data-pane='chart']");
    await waitUntil(ed, () => document.querySelector(".ed-chart canvas")?.width > 50 && document.querySelector(".ed-replay input").value !== "");
    await ed.click("[data-tool='rect']");
    const box = await ed.locator(".ed-chart canvas").boundingBox();
    await ed.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.2);
    await ed.mouse.down();
    await ed.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.4, { steps: 4 });
    await ed.mouse.up();
    const kept = () => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat).drawings;
    await waitUntil(ed, () => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat).drawings.length > 0);
    assert.deepEqual((await ed.evaluate(kept)).map((d) => d.type), ["rect"]);
    await ed.click("[data-tool='text']");
    await ed.mouse.click(box.x + box.width * 0.6, box.y + box.height * 0.5);
    await ed.locator(".dlg input").fill(`skip here ${"x".repeat(90)}`);
    await ed.click(".dlg .btn.primary");
    await waitUntil(ed, () => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat).drawings.length > 1);
    const label = (await ed.evaluate(kept)).find((d) => d.type === "text");
    assert.equal(label.text, `skip here ${"x".repeat(70)}`, "one line of at most 80 characters");
    await ed.click("[data-act='clear-drawings']");
    assert.deepEqual(await ed.evaluate(kept), []);

    // A few bars before the last hour at each speed: each plays to the last bar of its range.
    const last = await ed.locator(".ed-replay [data-rp='rpTo']").inputValue();
    const t = Date.parse(`${last.replace(" ", "T")}:00Z`);
    const text = (ms) => new Date(ms).toISOString().slice(0, 16).replace("T", " ");
    for (const speed of ["slow", "normal", "fast", "instant"]) {
      await ed.fill(".ed-replay [data-rp='rpFrom']", text(t - 2 * 3600000));
      await ed.fill(".ed-replay [data-rp='rpTo']", text(t - 3600000));
      await ed.selectOption(".ed-replay [data-rp='rpSpeed']", speed);
      await ed.evaluate(() => delete document.querySelector(".ed-replay").dataset.at);
      await ed.click(".ed-replay [data-rpact='play']");
      if (speed === "slow") await waitUntil(ed, () => document.querySelector(".ed-rp-state")?.textContent.includes("→"), undefined, { timeout: 20000 });
      await waitUntil(ed, (end) => document.querySelector(".ed-replay").dataset.at === end && document.querySelector(".ed-replay [data-rpact='play']"), text(t - 3600000), { timeout: 20000 });
    }
    assert.equal(await ed.locator(".ed-replay .ed-rp-state").textContent(), "UTC");
    await ed.click(".ed-replay [data-rpact='live']");
    await waitUntil(ed, () => !document.querySelector(".ed-replay [data-rpact='live']"));
  });

  test("the visual test plays the report's chart frames on the test's bars; its picture is not blank", async () => {
    const code = `export const meta = { name: "Frames" };
export function onBar(ctx) {
  if (ctx.index % 10 === 0) {
    ctx.chart([{ kind: "hline", price: ctx.bar.close, color: "#f472b6", label: "c" + ctx.index }]);
    ctx.dashboard({ title: "Frames", corner: "bl", sections: [{ title: "Bar", rows: [{ label: "i", value: ctx.index }] }] });
  }
}`;
    await ed.click("#edNew");
    await ed.click("#edTabs [data-pane='code']");
    if (!(await ed.locator("textarea.ed-code").isVisible())) await ed.click("#edTabs [data-pane='code']");
    await ed.fill("textarea.ed-code", code);
    await ed.keyboard.press("Control+s");
    await waitUntil(ed, () => document.querySelector(".ed-file").textContent === "Frames");
    await ed.evaluate(() => localStorage.setItem("tovik.markets.tester", JSON.stringify({ vspeed: "slow" })));
    const ran = await ed.evaluate(() => import("/src/editor/main.js").then((m) => m.test({ quiet: true, visual: true })).then((r) => ({ frames: (r.report.ui || []).length, error: r.error || null })));
    assert.ok(ran.frames > 1, JSON.stringify(ran));
    await ed.locator(".ed-vdash.bl").waitFor({ timeout: 20000 });
    assert.match(await ed.locator(".ed-visual").textContent(), /^Visual test\d+%/);
    assert.ok(await ed.evaluate(() => performance.getEntriesByType("resource").some((e) => e.name.includes("/api/bars_range"))), "the bars come from the test's range");
    const figures = await ed.evaluate(async () => {
      const { chartPicture } = await import("/src/editor/main.js");
      const img = new Image();
      img.src = chartPicture();
      await img.decode();
      const c = document.createElement("canvas");
      [c.width, c.height] = [img.width, img.height];
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, c.width, c.height).data;
      const seen = new Set();
      let sum = 0;
      let sq = 0;
      for (let i = 0; i < px.length; i += 4) {
        seen.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
        const l = (px[i] + px[i + 1] + px[i + 2]) / 765;
        sum += l;
        sq += l * l;
      }
      const n = px.length / 4;
      return { colours: seen.size, spread: Math.sqrt(sq / n - (sum / n) ** 2) };
    });
    console.log(`  visual test picture: ${figures.colours} colours, spread ${figures.spread.toFixed(3)}`);
    assert.ok(figures.colours >= 16 && figures.spread > 0.01, JSON.stringify(figures));
    await ed.click(".ed-visual [data-vact='skip']");
    await waitUntil(ed, () => document.querySelector(".ed-visual b")?.textContent === "Visual test finished", undefined, { timeout: 20000 });
    await ed.click(".ed-visual [data-vact='stop']");
    await waitUntil(ed, () => document.querySelector(".ed-visual").hidden && !document.querySelector(".ed-vdash"));
  });

  test("chat settings save at once and close on Escape; the market picker moves the chat and reloads its chart", async () => {
    await ed.click("#edNew");
    const open = () => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat);
    // The model picker draws the model's look: "auto" is the product mark.
    assert.equal(await ed.locator("#edPickers [data-pick='model'] .ed-look[data-mark='tovik'] svg").count(), 1);
    await ed.keyboard.press("Control+,");
    await ed.locator(".ed-settings").waitFor();
    await ed.locator(".ed-settings [data-set='title']").fill("Settings");
    await ed.locator(".ed-settings [data-set='title']").pressSequentially(" check");
    await ed.click(".ed-settings [data-colour='#a78bfa']");
    await ed.click(".ed-settings [data-stab='coder']");
    await ed.selectOption(".ed-settings [data-set='style']", "thorough");
    await ed.locator(".ed-settings [data-set='notes']").pressSequentially("only longs");
    assert.equal(await ed.locator(".ed-notes-count").textContent(), "10 / 1500");
    assert.equal(await ed.locator(".ed-saved").isVisible(), true);
    const c = await ed.evaluate(open);
    assert.deepEqual([c.title, c.set.color, c.set.style, c.set.notes], ["Settings check", "#a78bfa", "thorough", "only longs"]);
    assert.equal(await title(ed), "Settings check");
    await ed.keyboard.press("Escape");
    assert.equal(await ed.locator(".ed-settings").count(), 0);

    await ed.click("#edTabs [data-pane='chart']");
    await ed.click("#edPickers [data-pick='symbol']");
    const rows = await ed.locator(".ed-picker [data-value]").count();
    assert.equal(await ed.locator(".ed-picker input[type='search']").count(), rows > 9 ? 1 : 0);
    if (rows > 9) await ed.fill(".ed-picker input[type='search']", "gbp");
    await ed.click(".ed-picker [data-value='GBPUSD']");
    await waitUntil(ed, () => document.querySelector("#edPickers [data-pick='symbol']").textContent === "GBPUSD");
    assert.equal((await ed.evaluate(open)).symbol, "GBPUSD");
    await waitUntil(ed, () => performance.getEntriesByType("resource").some((e) => e.name.includes("/api/bars?symbol=GBPUSD")));
  });

  test("an EA import starts its chat with a skeleton saved by import", async () => {
    const mql = '#property version "2.1"\ninput group "Risk"\ninput double Lots = 0.5; // Lot size\ninput int Stop = 30;\n';
    await ed.setInputFiles("#edEaFile", [{ name: "Gold_Hunter_EA.mq5", mimeType: "text/plain", buffer: Buffer.from(mql) }]);
    await waitUntil(ed, () => document.getElementById("edTitle").textContent === "Gold_Hunter_EA (EA import)");
    await waitUntil(ed, () => /^Import the EA Gold_Hunter_EA: 1 file, 0 KB\. Rebuild it as one rig/.test(document.querySelector(".ed-msg.me")?.textContent ?? ""));
    const hist = await ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat).hist);
    assert.match(hist[0].content, /^Move this MT4\/MT5 Expert Advisor to Tovik as ONE rig program, per the rig guide\.\n[\s\S]*### Gold_Hunter_EA\.mq5\n```mql\n#property version/);
    const s = (await stored(ed, "strategies")).find((x) => x.name === "Gold Hunter 2.1");
    assert.ok(s, "the skeleton is saved under the EA's title and version");
    assert.match(s.source, /inputs: \{"Lots": 0\.5, "Stop": 30\}/);
    assert.deepEqual((await stored(ed, "versions"))[s.id].map((v) => v.by), ["import"]);
  });

  test("an imported EA's program backtests by its strategies' modes: AUTO trades, SHOW only signals, OFF not at all", async () => {
    const run = (modes) =>
      ed.evaluate(async (m) => {
        const R = await import("/src/editor/ea-reader.js");
        const { api } = await import("/src/api.js");
        const strategies = [["S_A", "Buyer", m[0]], ["S_B", "Seller", m[1]], ["S_C", "Idle", m[2]]].map(([id, label, mode]) => ({ id, label, colour: null, mode }));
        let { code } = R.skeleton({ title: "Modes", version: "", files: [], inputs: [], dash: { strategies, tabs: [], rows: [], buttons: [], lines: [], objects: {}, kind: "none" } });
        const rules = {
          Buyer: 'if (ctx.index % 40 === 0) ctx.buy({ stop: 30 * ctx.pip, target: 30 * ctx.pip, why: "buyer signal" });',
          Seller: 'if (ctx.index % 40 === 20) ctx.sell({ stop: 30 * ctx.pip, target: 30 * ctx.pip, why: "seller signal" });',
          Idle: 'if (ctx.index % 40 === 10) ctx.buy({ stop: 30 * ctx.pip, target: 30 * ctx.pip, why: "idle signal" });',
        };
        for (const [label, body] of Object.entries(rules)) code = code.replace(new RegExp(`(label: "${label}", mode: "\\w+", onBar\\(ctx\\) \\{)\\}`), `$1 ${body} }`);
        const r = await api.backtest(code, "EURUSD", "H1", {}, {}, undefined);
        const said = new Set((r.report?.annotations || []).map((a) => a[1]));
        return { ok: r.ok, error: r.error, trades: r.report?.stats.trades ?? 0, sides: [...new Set((r.report?.trades || []).map((t) => t.side))], said: [...said].sort() };
      }, modes);
    const mixed = await run(["auto", "show", "off"]);
    assert.equal(mixed.ok, true, mixed.error);
    assert.ok(mixed.trades > 0);
    assert.deepEqual(mixed.sides, ["buy"], "only the AUTO strategy trades");
    assert.deepEqual(mixed.said, ["buyer signal", "seller signal"], "SHOW still gives its signals; OFF does not run");
    const alone = await run(["auto", "off", "off"]);
    assert.equal(alone.trades, mixed.trades, "AUTO runs once a bar, not twice");
    assert.deepEqual((await run(["off", "off", "off"])).trades, 0);
  });

  test("code and messages are text; a refused write of the chats is told", async () => {
    const evil = '</textarea><img src=x onerror="window.__ran = 1"><script>window.__ran = 2</script>';
    await ed.click("#edTabs [data-pane='code']");
    if (!(await ed.locator("textarea.ed-code").isVisible())) await ed.click("#edTabs [data-pane='code']");
    await ed.fill("textarea.ed-code", evil);
    await ed.fill("#edInput", evil);
    await ed.press("#edInput", "Enter");
    await ed.keyboard.press("F7");
    await ed.click("#edTabs [data-pane='log']");
    assert.equal(await ed.locator(".ed-msg.me").last().textContent(), evil);
    assert.equal(await ed.locator("#edPane img").count(), 0);
    await ed.click("#edTabs [data-pane='code']");
    assert.equal(await ed.locator(".ed-hl").textContent(), `${evil}\n`, "the coloured copy shows the code as written");
    await ed.click("#edTabs [data-pane='log']");
    assert.equal(await ed.locator(".ed-msgs img:not(.ed-pic)").count(), 0);
    assert.equal(await ed.evaluate(() => window.__ran), undefined);

    await ed.evaluate(() => {
      const real = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k === "tovik.markets.edChats") throw new DOMException("full", "QuotaExceededError");
        return real.call(this, k, v);
      };
    });
    await ed.fill("#edInput", "this one cannot be stored");
    await ed.press("#edInput", "Enter");
    await ed.locator(".toast.err").waitFor();
    assert.equal(await ed.locator(".toast.err").first().textContent(), "Your change could not be saved: the browser storage is full.");
  });

  test("without the desktop window the opener says so", async () => {
    const r = await main.evaluate(() => import("/src/editor/link.js").then((m) => m.openEditor()));
    assert.deepEqual(r, { ok: false, error: "the Tovik Editor needs the desktop app" });
  });
});
