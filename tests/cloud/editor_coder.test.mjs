// Tovik Coder in the editor page, on a host signed in to the fake cloud that scripts the "coder"
// task: its vars, strategy writes and their card, the market rule, variants, reports, a job from
// the trading page, Stop and a failed call. The main page beside it stands for the trading window.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, waitUntil } from "../e2e/harness.mjs";
import { signedInPage, startPair } from "./pair.mjs";

let pair;
let browser;
let main;
let ed;
let example;
const problems = [];
const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tovik-coder-ws-"));
fs.writeFileSync(path.join(folder, "levels.txt"), "1.0850 support\n");

const coderTasks = () => pair.cloud.log.filter((r) => r.path === "/v1/markets/task" && r.body && r.body.task === "coder");
const stream = (events) => ({ task: "coder", status: 200, events, done: true });
const text = (content) => stream([{ json: { model: "m1", choices: [{ index: 0, delta: { content } }] } }, { json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } }]);
const calls = (...list) =>
  stream([
    ...list.map(([id, name, args], index) => ({ json: { model: "m1", choices: [{ index: 0, delta: { tool_calls: [{ index, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] } }] } })),
    { json: { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] } },
  ]);
// The tool result the model was sent for one call id, in the newest request that holds it.
const toolResult = (id) => {
  const m = coderTasks()
    .flatMap((r) => r.body.messages)
    .findLast((x) => x.role === "tool" && x.tool_call_id === id);
  return m ? JSON.parse(m.content) : null;
};
const put = (page, key, value) => page.evaluate(([k, v]) => localStorage.setItem(`tovik.markets.${k}`, JSON.stringify(v)), [key, value]);
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(`tovik.markets.${k}`)), key);
const openChat = () => ed.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.edChats")).find((c) => c.id === JSON.parse(localStorage.getItem("tovik.markets.edUi")).chat));
const idle = () => waitUntil(ed, () => !document.querySelector(".ed-msg.work:not(.done)") && !!document.querySelector(".ed-msgs > .ed-msg.tovik:last-of-type, .ed-msgs > .ed-msg.diff:last-child"), undefined, { timeout: 60000 });

async function turn(words, script, ms = 60000) {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", ...script);
  const answers = await ed.locator(".ed-msg.tovik").count();
  await ed.fill("#edInput", words);
  await ed.press("#edInput", "Enter");
  await waitUntil(ed, (n) => document.querySelectorAll(".ed-msg.tovik").length > n, answers, { timeout: ms });
  await idle();
}

describe("Tovik Coder", () => {
  before(async () => {
    [pair, browser] = await Promise.all([startPair({ env: { TOVIK_TEST_PICK_FOLDER: folder } }), launchBrowser()]);
    let context;
    ({ context, page: main } = await signedInPage(pair, browser, problems, { width: 1440, height: 900 }));
    ed = await context.newPage();
    ed.setDefaultTimeout(30000);
    ed.on("pageerror", (e) => problems.push(e.message));
    await ed.goto(`${pair.host.origin}/editor.html?token=${pair.host.token}`, { timeout: 30000 });
    await ed.locator("body[data-ready='1']").waitFor({ timeout: 30000 });
    example = await ed.evaluate(() => import("/src/api.js").then(({ api }) => api.examples()).then((l) => l.find((x) => x.file.endsWith(".js")).source));
  });
  after(async () => {
    await browser?.close().catch(() => {});
    await pair?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
    assert.deepEqual(problems, []);
  });

  test("a write that does not compile saves nothing; two good writes leave one card against the code before the turn", async () => {
    await ed.click("#edNew");
    await turn("Build an EMA cross on EURUSD M15", [
      calls(["w0", "write_strategy", { code: "export function onBar(ctx) { if ( }" }]),
      calls(["w1", "write_strategy", { code: example }]),
      calls(["w2", "write_strategy", { code: `${example}\n// wait for the close` }]),
      text("Built it: it waits for the close."),
    ]);
    const [first] = coderTasks();
    assert.equal(first.body.vars.tools, true);
    assert.deepEqual([first.body.vars.symbol, first.body.vars.tf, first.body.vars.code, first.body.vars.hub_linked], ["EURUSD", "M15", "", false]);
    assert.equal(first.body.messages.at(-1).content, "Build an EMA cross on EURUSD M15");
    assert.deepEqual([toolResult("w0").saved, toolResult("w0").compiled], [false, false]);
    assert.equal(toolResult("w2").saved, true);
    const chat = await openChat();
    const versions = (await stored(ed, "versions"))[chat.strategyId];
    assert.deepEqual(versions.map((v) => v.by), ["coder", "coder"]);
    const cards = chat.msgs.filter((m) => m.who === "diff");
    assert.equal(cards.length, 1);
    assert.equal(cards[0].before, "", "the chat had no code before the turn");
    assert.equal(await ed.locator(".ed-msg.diff").count(), 1);
    assert.match(await ed.locator(".ed-msg.diff").innerText(), new RegExp(`\\+${example.split("\n").length + 1} −0`));
    assert.ok(chat.msgs.some((m) => m.who === "test"), "the write was tested on the chat's market");

    // Undo brings the empty code back as a version by "undo" and tells the model next time.
    await ed.click(".ed-msg.diff [data-undo]");
    await waitUntil(ed, () => !!document.querySelector(".ed-msg.diff.undone"));
    assert.equal((await stored(ed, "versions"))[chat.strategyId].at(-1).by, "undo");
  });

  test("a tool on another market runs on the chat's and says so; report_to_hub unlinked answers its error", async () => {
    await put(ed, "coderLink", "ask");
    await turn("Test it", [calls(["b1", "run_backtest", { symbol: "GBPUSD", timeframe: "H4" }], ["r1", "report_to_hub", { summary: "Done" }]), text("Ran on EURUSD M15.")]);
    assert.match(toolResult("b1").market_note, /^This chat's market is EURUSD M15 \(the trader chose it under the message box\), so that is what ran, not GBPUSD H4\./);
    assert.equal(toolResult("r1").error, "The trader has not linked Tovik Coder with Tovik in the trading window; nothing was sent.");
    assert.deepEqual(await stored(ed, "coderJobs"), null);
  });

  test("test_variants with 7 variants and 5 markets runs 6 by 4 lanes", async () => {
    const variants = Array.from({ length: 7 }, (_, i) => ({ name: `fast ${i + 5}`, code: example.replace(/\b(fast|period)\b(\s*[:=]\s*)\d+/, `$1$2${i + 5}`) }));
    // Four-hour bars keep the 48 backtests short.
    const markets = ["EURUSD H4", "GBPUSD H4", "XAUUSD H4", "USDJPY H4", "EURUSD D1"];
    // A sanitised host beside the other suites has taken over a minute for them.
    await turn("Compare fast periods", [calls(["v1", "test_variants", { variants, markets }]), text("The fast 7 holds up unseen.")], 180000);
    const out = toolResult("v1");
    assert.equal(out.table.length, 24, JSON.stringify(out).slice(0, 400));
    assert.deepEqual([...new Set(out.table.map((r) => r.variant))].length, 6);
    assert.equal(await ed.locator(".ed-msg.swarm li").count(), 24);
    assert.match(await ed.locator(".ed-msg.swarm").innerText(), /^Variants side by side: 24 tests at once/);
  });

  test("a job from the trading page is taken, finished and reported into its chat", async () => {
    pair.cloud.reset();
    pair.cloud.script("POST /v1/markets/task", calls(["h1", "report_to_hub", { summary: "Built the breakout; PF 1.3 unseen." }]), text("Reported."));
    await main.evaluate(() => import("/src/editor/link.js").then((m) => m.jobs.add({ brief: "Build a London breakout", symbol: "EURUSD", timeframe: "M15" })));
    await waitUntil(ed, () => document.getElementById("edTitle").textContent === "Build a London breakout", undefined, { timeout: 20000 });
    await idle();
    const brief = coderTasks()[0].body;
    assert.equal(brief.messages.at(-1).content, "[Tovik in the trading window, with the trader's permission] Build a London breakout");
    assert.equal(brief.vars.hub_linked, true);
    await waitUntil(main, () => [...document.querySelectorAll("#chatLog .cm-tovik")].some((m) => /Tovik Coder finished: Built the breakout; PF 1\.3 unseen\./.test(m.textContent)), undefined, { timeout: 20000 });
    const job = (await stored(main, "coderJobs")).at(-1);
    assert.equal(job.status, "done");
    assert.ok(job.delivered > 0);
  });

  test("Stop posts the running call's id; a failed call keeps the steps done and says so", async () => {
    await ed.click("#edNew");
    pair.cloud.reset();
    pair.cloud.script("POST /v1/markets/task", { task: "coder", hang: true });
    const posted = [];
    // The page posts through the desktop bridge when there is one, else straight to the host.
    const seen = (r) => {
      if (r.method() !== "POST") return;
      const path = new URL(r.url()).pathname;
      const body = r.postDataJSON();
      if (path !== "/__shell/invoke") posted.push([path, body]);
      else if (body && body.command === "markets_call" && body.args) posted.push([body.args.path, body.args.body]);
    };
    ed.on("request", seen);
    await ed.fill("#edInput", "Think for a long time");
    await ed.press("#edInput", "Enter");
    await ed.locator(".ed-msg.work [data-stop]").click();
    await waitUntil(ed, () => !document.querySelector(".ed-msg.work:not(.done)"), undefined, { timeout: 30000 });
    ed.off("request", seen);
    const call = posted.find(([path]) => path === "/api/ai");
    const stop = posted.find(([path]) => path === "/api/ai/stop");
    assert.ok(call && stop, JSON.stringify(posted.map(([path]) => path)));
    assert.equal(stop[1].req, call[1].req);
    assert.equal(await ed.locator(".ed-msg.work.done").last().locator("summary").innerText().then((t) => t.startsWith("Stopped")), true);

    pair.cloud.reset();
    pair.cloud.script("POST /v1/markets/task", calls(["k1", "write_strategy", { code: example }]), { task: "coder", status: 500, json: { error: "overloaded" } });
    const answers = await ed.locator(".ed-msg.tovik").count();
    await ed.fill("#edInput", "Write it again");
    await ed.press("#edInput", "Enter");
    await waitUntil(ed, (n) => document.querySelectorAll(".ed-msg.tovik").length > n, answers, { timeout: 60000 });
    assert.match(await ed.locator(".ed-msg.tovik.err").last().innerText(), /What was done before this is kept above\. Press ↻ to carry on, or pick another model below\./);
    assert.equal(toolResult("k1").saved, true);

    // The strategy written before the failure replays on the chart.
    await turn("Replay it", [calls(["p1", "replay", { from: "2000-01-01 00:00", to: "2100-01-01 00:00", speed: "instant" }]), text("Watch the chart.")]);
    const replay = toolResult("p1");
    assert.deepEqual([replay.replaying, replay.symbol, replay.speed], [true, "EURUSD", "instant"], JSON.stringify(replay));
    assert.ok(replay.bars_in_range > 0);
    await ed.locator(".ed-chart canvas").waitFor();
  });

  test("the editor's tools: indicators on and off its chart, one written, the drawings, a picture, the workspace, the library and a note", async () => {
    await ed.click("#edNew");
    await ed.evaluate(() => import("/src/workspace/workspace.js").then((m) => m.workspace.pick()));
    // The trader's box on the chart, kept in the chat.
    const t0 = await ed.evaluate(() => import("/src/api.js").then(({ api }) => api.bars("EURUSD", "M15")).then((b) => b.at(-40)[0]));
    await ed.evaluate(async (t) => {
      const s = await import("/src/editor/state.js");
      s.changeChat(s.ed.ui.chat, (c) => ({ ...c, drawings: [{ id: "box1", type: "rect", pts: [{ t, p: 1.2 }, { t: t + 3600, p: 1.1 }] }] }));
    }, t0);
    const code = "const out = Array.from(close, (c, i) => (i < 10 ? NaN : (close[i] + close[i - 10]) / 2));\nreturn { plots: [{ name: \"Mid\", values: out }] };";
    pair.cloud.reset();
    pair.cloud.script(
      "POST /v1/markets/task",
      calls(["a1", "add_indicator", { name: "EMA" }], ["a2", "add_indicator", { name: "RSI" }]),
      calls(["a3", "remove_indicator", { name: "rsi" }], ["i1", "write_indicator", { name: "Mid band", code, overlay: true }]),
      calls(["d1", "get_drawings", {}], ["s1", "look_at_chart", {}], ["w1", "ws_list", {}], ["l1", "list_strategies", {}]),
      calls(["n1", "remember", { note: "Trades only the London session", topic: "sessions" }]),
      calls(["n2", "recall", { topic: "sessions" }]),
      text("EMA and Mid band are on your chart."),
    );
    const answers = await ed.locator(".ed-msg.tovik").count();
    await ed.fill("#edInput", "Put an EMA and my mid band on the chart and note my session");
    await ed.press("#edInput", "Enter");
    // The library asks before it keeps a note about the trader.
    const ask = ed.locator(".dlg", { hasText: "Remember this about you?" });
    await ask.getByRole("button", { name: "Remember" }).click({ timeout: 60000 });
    await waitUntil(ed, (n) => document.querySelectorAll(".ed-msg.tovik").length > n, answers, { timeout: 60000 });
    await idle();

    for (const id of ["a1", "a2", "a3", "i1", "d1", "s1", "w1", "l1", "n1", "n2"]) assert.doesNotMatch(JSON.stringify(toolResult(id)), /not available here|no chart here/, id);
    assert.deepEqual(toolResult("a3").removed, ["RSI"]);
    const made = toolResult("i1");
    assert.deepEqual([made.done, made.chart, made.indicator, made.updated], [true, "Editor chart EURUSD M15", "Mid band", false], JSON.stringify(made));
    const own = (await stored(ed, "customInds")).find((r) => r.name === "Mid band");
    assert.ok(own, "kept with the trader's indicators");
    const types = (await openChat()).inds.map((r) => r.type);
    assert.deepEqual(types, ["ema", `u_${own.id}`]);
    // The chart shows the chat's indicators.
    await waitUntil(ed, (want) => import("/src/editor/state.js").then((s) => JSON.stringify((s.ed.chart?.indicators || []).map((r) => r.type)) === want), JSON.stringify(types));
    assert.deepEqual(toolResult("d1").drawings.map((d) => d.kind), ["box"]);
    assert.deepEqual([toolResult("s1").chart, toolResult("s1").image, toolResult("s1").drawings], ["Editor chart EURUSD M15", "attached below", 1]);
    const pictured = coderTasks().some((r) => r.body.messages.some((m) => Array.isArray(m.content) && m.content.some((x) => x.type === "image_url")));
    assert.ok(pictured, "the picture went to the model");
    assert.match(JSON.stringify(toolResult("w1")), /levels\.txt/);
    assert.ok(Array.isArray(toolResult("l1").strategies));
    assert.equal(toolResult("n1").saved, true);
    assert.ok((await stored(ed, "tovikNotes")).some((n) => n.text === "Trades only the London session"));
    assert.match(JSON.stringify(toolResult("n2")), /Trades only the London session/);
  });
});
