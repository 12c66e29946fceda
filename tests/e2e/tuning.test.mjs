// Judging and tuning strategies through the real host and engine on the sample market: the
// tournament against a direct unseen-part backtest, the honesty card's one version for unchanged
// runs, a tuning loop from the start dialog that keeps running after a reload and pauses, and the
// loop board's survivor actions on a stored loop, and evolve with Accept on a Tovik Script strategy.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp } from "./harness.mjs";
import { inModule, until } from "./strategy_kit.mjs";

const VIEW = { viewport: { width: 1400, height: 900 } };
const cross = (name, fast, slow) => `export const meta = { name: "${name}", risk: "0.5%", inputs: { fast: ${fast}, slow: ${slow} } };
export function onBar(ctx) {
  const { fast, slow } = ctx.inputs;
  const f = ctx.ta.ema(ctx.close, fast);
  const s = ctx.ta.ema(ctx.close, slow);
  const atr = ctx.ta.atr(14);
  if (ctx.crossAbove(f, s)) { if (ctx.position < 0) ctx.closePosition("up"); ctx.buy({ stop: 2 * atr, target: 3 * atr, why: "up" }); }
  else if (ctx.crossBelow(f, s)) { if (ctx.position > 0) ctx.closePosition("down"); ctx.sell({ stop: 2 * atr, target: 3 * atr, why: "down" }); }
}
`;
const TVK = `strategy "Cross" (risk: 1%)
input fast = 12
input slow = 30

on bar:
  a = atr(14)
  f = ema(close, fast)
  s = ema(close, slow)
  if f crosses above s:
    buy stop: a * 2, target: a * 3
  if f crosses below s:
    sell stop: a * 2, target: a * 3
`;
const STRATS = [
  { id: "s1", name: "Fast cross", source: cross("Fast cross", 5, 20), updated: 1 },
  { id: "s2", name: "Slow cross", source: cross("Slow cross", 10, 40), updated: 1 },
];
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem("tovik.markets." + k)), key);
const go = (page, id) => page.evaluate(async (p) => (await import("/src/store.js")).emit("go", p), id);

describe("judging and tuning strategies", () => {
  let app;
  let page;
  let symbols;
  before(async () => {
    app = await openApp({ contextOptions: VIEW });
    page = app.page;
    page.setDefaultTimeout(60000);
    await page.addInitScript((list) => {
      if (localStorage.getItem("tovik.markets.strategies")) return;
      localStorage.setItem("tovik.markets.strategies", JSON.stringify(list));
      localStorage.setItem("tovik.markets.current", JSON.stringify("s1"));
    }, STRATS);
    await page.reload();
    await booted(page);
    symbols = await page.evaluate(async () => (await import("/src/store.js")).S.info.symbols.map((s) => s.name));
  });
  after(async () => {
    if (app) await app.close();
  });

  test("a tournament of 2 strategies on 2 markets ranks on the unseen part a direct backtest gives", async () => {
    await go(page, "backtests");
    await page.locator(".bt-vtab[data-view=tournament]").click();
    await page.locator(".tn-m").fill(symbols.slice(0, 2).join(", "));
    await page.locator(".tn-tf").selectOption("M15");
    await page.locator(".tn-run").click();
    await page.locator(".tn-progress", { hasText: "8 of 8 backtests" }).waitFor();
    await until("the stored table", async () => (await stored(page, "tournament"))?.table?.length === 4);
    const t = await stored(page, "tournament");
    assert.equal(t.tf, "M15");
    assert.deepEqual(t.symbols, symbols.slice(0, 2));
    const row = t.table.find((r) => r.oos);
    assert.ok(row, "a row with unseen stats");
    const direct = await page.evaluate(
      async ([src, sym]) => (await (await import("/src/api.js")).api.backtest(src, sym, "M15", {}, {}, "oos")).report.stats.trades,
      [STRATS.find((s) => s.id === row.id).source, row.symbol],
    );
    assert.equal(row.oos.trades, direct);
    assert.equal(await page.locator(".tn-board tbody tr").count(), 4);
    for (const r of t.table) assert.equal(r.place == null, r.score == null);
  });

  test("the honesty card under the Overview, and two unchanged lab runs keep one version", async () => {
    // The page opens on the sessions' home; opening a strategy shows its session's Editor pane.
    await go(page, "strategies");
    await page.locator("#p-strategies .ss-home h3", { hasText: "What should Tovik build?" }).waitFor();
    assert.equal(await page.locator("#p-strategies .lab-code").isVisible(), false);
    await inModule(page, "/src/strategies/lab.js", (m) => m.open("s1"));
    await page.locator("#p-strategies .lab-code").waitFor();
    assert.equal(await page.locator(".ss-pane.on").textContent(), "Editor");
    for (let i = 0; i < 2; i++) {
      await page.click(".lab-run");
      await page.locator(".lab-honest .lab-hr", { hasText: "overfit risk:" }).waitFor();
      await until("the version", async () => (await stored(page, "versions"))?.s1?.length >= 1);
    }
    const versions = await stored(page, "versions");
    assert.equal(versions.s1.length, 1);
    assert.equal(versions.s1[0].source, STRATS[0].source);
    assert.ok(versions.s1[0].is && versions.s1[0].oos);
    assert.equal(await page.locator(".lab-honest th", { hasText: "Out-of-sample (last 30%)" }).count(), 1);
  });

  test("the research desk tests a strategy on every market × 3 timeframes and writes its report", async () => {
    await inModule(page, "/src/strategies/research-view.js", (m) => void m.openResearch(""));
    await page.locator(".rs-s").selectOption("s1");
    await page.locator(".rs-go").click();
    await page.locator(".rs-report").waitFor({ timeout: 90000 });
    const steps = await page.locator(".rs-steps li").allTextContents();
    assert.match(steps[0], /^Testing “Fast cross” on \d+ markets × 3 timeframes, judged on the unseen last 30% of bars$/);
    assert.match(steps[1], /^Compiles: /);
    assert.match(steps[3], /^\d+ of \d+ hold up on unseen data; \d+ worked only in-sample$/);
    assert.match(await page.locator(".rs-text").textContent(), /market and timeframe cells were tested, so one or two can look good by chance\.$/);
    await page.locator(".rs-debate-btn").click();
    await page.locator(".rs-debate .muted", { hasText: "Rule-based debate from the records." }).waitFor();
    assert.equal(await page.locator(".rs-debate p b").count(), 2);
    await page.locator(".dlg .btn", { hasText: "Close" }).click();
  });

  test("the strategist home: signed out Start makes no session; Manage strategies lists every strategy", async () => {
    await page.locator(".ss-home-btn").click();
    await page.locator(".ss-home h3", { hasText: "What should Tovik build?" }).waitFor();
    // Opening "Fast cross" in the lab gave it its own session.
    const before = (await stored(page, "sessions")).map((x) => x.title);
    assert.deepEqual(before, ["Fast cross"]);
    assert.equal(await page.locator(".ss-sym").textContent(), await inModule(page, "/src/strategies/lab.js", (m) => m.lab.sym));
    await page.locator(".ss-mode[data-mode=goal]").click();
    await page.locator(".ss-tf").selectOption("M15");
    await page.locator(".ss-g[data-k=trades]").fill("40");
    await page.locator(".ss-g[data-k=trades]").dispatchEvent("change");
    assert.deepEqual([await stored(page, "ssTf"), (await stored(page, "ssGoal")).trades], ["M15", 40]);
    await page.locator(".ss-ask").fill("An average cross with ATR stops");
    await page.locator(".ss-start").click();
    await page.locator(".ss-msg", { hasText: "Sign in with Tovik to build with Tovik." }).waitFor();
    assert.deepEqual((await stored(page, "sessions")).map((x) => x.title), before);
    await page.locator(".ss-manage").click();
    const names = await page.locator(".ss-mcard b").allTextContents();
    assert.ok(names.includes("Fast cross") && names.includes("Slow cross"), names.join(", "));
  });

  test("a working session counts its time, asks before a workspace write in its thread and stops on Esc", async () => {
    // A held model call standing in for a signed-in assistant: one workspace write, then nothing.
    await page.evaluate(async () => {
      const { api } = await import("/src/api.js");
      (await import("/src/app/signin.js")).auth.signedIn = true;
      window.__aiReal = [api.ai, api.aiStop];
      let n = 0;
      api.ai = (task, vars, msgs, opts) => {
        if (opts && opts.run) opts.run.req = "held";
        if (n++ === 0) return Promise.resolve({ ok: true, text: "", tool_calls: [{ id: "w1", function: { name: "ws_write", arguments: JSON.stringify({ path: "notes.txt", content: "hello" }) } }] });
        return new Promise((r) => (window.__release = () => r({ ok: false, error: "stopped" })));
      };
      api.aiStop = async () => window.__release && window.__release();
    });
    try {
      await page.locator(".ss-home-btn").click();
      await page.locator(".ss-ask").fill("Write a note first");
      await page.locator(".ss-start").click();
      const card = page.locator(".ss-thread .ws-card.wait");
      await card.waitFor();
      assert.equal(await card.locator(".ws-card-code").textContent(), "hello");
      await card.locator("[data-choice=deny]").click();
      await page.locator(".ss-thread .ws-card.done", { hasText: "Not allowed" }).waitFor();
      await page.locator(".ss-clock", { hasText: /^[1-9]s$/ }).waitFor({ timeout: 5000 });
      await page.locator(".ss-say").press("Escape");
      await page.locator(".ss-state", { hasText: /^Stopped$/ }).waitFor();
      await page.locator(".ss-note", { hasText: "Stopped. Say go on to continue" }).waitFor();
    } finally {
      await page.evaluate(async () => {
        const { api } = await import("/src/api.js");
        [api.ai, api.aiStop] = window.__aiReal;
        (await import("/src/app/signin.js")).auth.signedIn = false;
      });
    }
    await inModule(page, "/src/strategies/lab.js", (m) => m.open("s1"));
    await page.locator("#p-strategies .lab-code").waitFor();
  });

  test("a lab trade's story in steps, and its replay on the Markets page", async () => {
    await page.locator(".lab-tab[data-tab=trades]").click();
    await page.locator(".lab-table tbody tr").first().dblclick();
    await page.locator(".dlg-title", { hasText: /^Why trade #\d+$/ }).waitFor();
    const steps = await page.locator(".story li b").allTextContents();
    assert.deepEqual(steps, ["Rule fired", "Risk check", "Filled", "Exit", "Result"]);
    await page.locator(".dlg .btn", { hasText: "Replay this trade" }).click();
    await until("the markets page", () => page.evaluate(async () => (await import("/src/store.js")).S.page === "markets"));
  });

  test("a loop from the start dialog runs, keeps running after a reload, pauses and resumes", async () => {
    await go(page, "backtests");
    await page.locator(".bt-vtab[data-view=tester]").click();
    await page.locator(".bt-loop").click();
    await page.locator(".dlg-title", { hasText: "Start a loop" }).waitFor();
    await page.locator(".dlg .btn", { hasText: "Start the loop" }).click();
    await page.locator("#loopBoard .lb-status", { hasText: "Looping" }).waitFor();
    const tries = async () => ((await stored(page, "btLoops")) || [])[0]?.tries.length || 0;
    await until("a first attempt", async () => (await tries()) >= 1);
    await page.reload();
    await booted(page);
    const before = await tries();
    await until("attempts after the reload", async () => (await tries()) > before);
    const id = (await stored(page, "btLoops"))[0].id;
    await page.locator("[data-loops=menu]").click();
    await page.locator(".menu-item", { hasText: "survivors" }).first().click();
    await page.locator("#loopBoard .lb-pause").click();
    await page.locator("#loopBoard .lb-status", { hasText: "Paused" }).waitFor();
    const paused = (await stored(page, "btLoops")).find((l) => l.id === id);
    assert.equal(paused.status, "paused");
    const time = await page.locator("#loopBoard .lb-time").textContent();
    await page.waitForTimeout(1200);
    assert.equal(await page.locator("#loopBoard .lb-time").textContent(), time, "the time figure stops at the pause");
    await page.locator("#loopBoard .lb-resume").click();
    await page.locator("#loopBoard .lb-status", { hasText: "Looping" }).waitFor();
    await page.locator("#loopBoard .lb-pause").click();
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#loopBoard").count(), 0);
  });

  test("a stored survivor: Keep as a version twice keeps one code version; Run as a rig hands it on", async () => {
    await page.evaluate((src) => {
      const part = (trades, pf, dd, net) => ({ trades, pf, dd, net });
      const t = { n: 1, set: { fast: 7, slow: 25 }, is: part(40, 2, 5, 500), oos: part(12, 1.6, 4, 200), w: [10, 5, 8], nb: "4/4", mc: 9, trades: [50, -20, 40, 30], days: 10, pass: true, stage: "done", reason: "", passed: ["runs", "trades", "pf", "dd", "walk", "unseen", "stable", "mc"], curve: [10000, 10200, 10500], oosCurve: [10500, 10700], at: 1, ms: 5 };
      const loop = { id: "lp_stored", name: "Fast cross loop", strategyId: "s1", stratName: "Fast cross", source: src, defs: [{ name: "fast", value: 5 }, { name: "slow", value: 20 }], symbol: "EURUSD", tf: "H1", goal: { pf: 1.5, dd: 20, trades: 30 }, side: "both", commission: 0, maxTries: 300, until: 2, status: "done", doneWhy: "its time ran out", created: 0, doneAt: 60000, elapsed: 5, tries: [t], survivors: [1], queue: [], seen: [], ai: { calls: 0, input: 0, output: 0, notes: [] }, seed: 1 };
      localStorage.setItem("tovik.markets.btLoops", JSON.stringify([loop]));
    }, STRATS[0].source);
    assert.ok(await inModule(page, "/src/strategies/loop.js", (m) => m.loopBoard.open("lp_stored")));
    await page.locator("#loopBoard .lb-s").waitFor();
    // The pointer on the tuned end of its curve (x 0.7 of the plot, 10,500 on a 9,944 to 10,756 scale).
    const box = await page.locator("#loopBoard .lb-all").boundingBox();
    await page.mouse.move(box.x + 8 + 0.7 * (box.width - 16), box.y + 10 + (1 - (10500 - 9944) / 812) * (box.height - 28));
    await page.locator("#loopBoard .lb-tip:not([hidden])").waitFor();
    assert.deepEqual(await page.locator("#loopBoard .lb-tip div").allTextContents(), ["#1 · survived", "fast 7 · slow 25", "Tuned PF 2.00 · DD 5% · 40 trades · never seen PF 1.60"]);
    await page.mouse.move(box.x + 2, box.y + 2);
    await page.locator("#loopBoard .lb-tip").waitFor({ state: "hidden" });
    const inked = await page.evaluate(() =>
      [...document.querySelectorAll("#loopBoard .lb-mini, #loopBoard .lb-bestc")].map((c) => c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0)),
    );
    assert.deepEqual(inked, [true, true], "the best attempt's and the survivor's small curves are drawn");
    for (let i = 0; i < 2; i++) await page.locator("#loopBoard [data-act=keep]").click();
    const lib = await stored(page, "library");
    const s = lib.strats.find((x) => x.name === "Fast cross");
    const code = s.files["code/Fast-cross.js"];
    assert.equal(code.length, 1);
    assert.match(code[0].text, /fast: 7, slow: 25/);
    await page.locator("#loopBoard [data-act=prop]").click();
    await page.locator(".dlg-title", { hasText: "Prop test · Fast cross #1" }).waitFor();
    assert.equal(await page.locator(".dlg tbody tr").count(), 6);
    await page.locator(".dlg .btn", { hasText: "Close" }).click();
    await page.locator("#loopBoard [data-act=rig]").click();
    assert.equal(await page.locator("#loopBoard").count(), 0);
    await until("the rigs page", () => page.evaluate(async () => (await import("/src/store.js")).S.page === "bots"));
    // The board's drawing (the live loop's draw-in included) raised nothing on the page.
    assert.deepEqual(app.problems.filter((p) => p.startsWith("page error")), []);
  });

  test("evolve on sample H1 stores a tree of 3 × 8 variants; Accept writes the winner's input lines", async () => {
    await page.evaluate((src) => {
      const s = { id: "tv1", name: "Breakout", source: src, updated: 1 };
      localStorage.setItem("tovik.markets.strategies", JSON.stringify([s]));
      localStorage.setItem("tovik.markets.current", JSON.stringify("tv1"));
    }, TVK);
    await page.reload();
    await booted(page);
    // The main chart on H1: evolve tests on its market and timeframe.
    await page.evaluate(async () => (await import("/src/charts/grid.js")).grid.setTf("H1"));
    await inModule(page, "/src/strategies/vault.js", (m, { S }) => void m.openCard(S.strategies[0], "evolve"));
    await page.locator(".ev-run").click();
    await until("the evolve record", async () => (await stored(page, "evolve"))?.tv1, 120000);
    const rec = (await stored(page, "evolve")).tv1;
    assert.deepEqual(rec.tree.map((g) => g.length), [1, 8, 8, 8]);
    assert.equal(rec.tried, 24);
    await page.locator(".ev-out p", { hasText: /Selection-slice profit factor/ }).waitFor();
    if (rec.winner === "0.0") {
      await page.locator(".ev-out", { hasText: "No variant beat the current inputs on unseen data. Keep it as is." }).waitFor();
      return;
    }
    await page.locator(".ev-accept").click();
    const after = await stored(page, "strategies");
    for (const [k, v] of Object.entries(rec.best.inputs)) assert.match(after[0].source, new RegExp(`^\\s*input\\s+${k}\\s*=\\s*${String(v).replace(".", "\\.")}\\b`, "m"));
    assert.equal((await stored(page, "evolve")).tv1.accepted, true);
  });
});
