// The Strategies page through the real host and engine on the sample market: the first opening,
// the check as you type (one check after quick typing, a late answer dropped), a backtest of the
// EMA cross example with its run record and chart trades, the result tabs, failures in place, and
// the More menu.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp } from "./harness.mjs";
import { holdFirst, inModule, postsTo, runCount, until } from "./strategy_kit.mjs";

const VIEW = { viewport: { width: 1400, height: 900 } };
const check = (page) => page.locator(".lab-check");

const inLab = (page, fn, arg) => inModule(page, "/src/strategies/lab.js", fn, arg);
const typeCode = (page, text) =>
  page.evaluate((t) => {
    const ta = document.querySelector(".lab-code");
    ta.value = t;
    ta.dispatchEvent(new Event("input", { bubbles: true }));
  }, text);

describe("the strategy lab", () => {
  let app;
  let page;
  let checks;
  let backtests;
  before(async () => {
    app = await openApp({ contextOptions: VIEW });
    page = app.page;
    // Engine work beside other suites can take far longer than the page's usual wait.
    page.setDefaultTimeout(60000);
    checks = postsTo(page, "/api/check");
    backtests = postsTo(page, "/api/backtest");
    await booted(page);
    // The page opens on the strategy sessions; opening the lab shows a session's Editor pane.
    await page.evaluate(async () => (await import("/src/strategies/lab.js")).open());
    await page.locator("#p-strategies .lab-code").waitFor();
  });
  after(async () => {
    if (app) await app.close();
  });

  test("the first opening creates Untitled from the template, checks it, and the template trades", async () => {
    await check(page).filter({ hasText: "Compiles · JavaScript · risk 0.5% · inputs len 20" }).waitFor();
    assert.equal(await page.locator(".lab-name").inputValue(), "Untitled");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.strategies")));
    assert.equal(stored.length, 1);
    assert.match(stored[0].source, /name: "Untitled"/);
    assert.equal(await page.locator(".lab-input input").getAttribute("data-input"), "len");
    assert.equal(await page.locator(".lab-chart canvas").count() > 0, true);
    await until("the bar count", async () => /^\d+ bars$/.test(await page.locator(".lab-count").textContent()));
    // The editor's splitter keeps its share between 22 and 72 percent; it is dragged once the
    // page's transition is over and the pointer meets it.
    for (const [dx, want] of [
      [2000, "72"],
      [-2000, "22"],
    ]) {
      const sx = await until("the splitter", async () => {
        const box = await page.locator(".lab-sx").boundingBox();
        const hit = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.classList.contains("lab-sx"), [box.x + 2, box.y + 100]);
        return hit && box;
      });
      await page.mouse.move(sx.x + 2, sx.y + 100);
      await page.mouse.down();
      await page.mouse.move(sx.x + 2 + dx / 2, sx.y + 100);
      await page.mouse.move(sx.x + 2 + dx, sx.y + 100);
      await page.mouse.up();
      assert.equal(await page.evaluate(() => localStorage.getItem("tovik.markets.labL")), want);
    }
    // The template trades.
    await page.click(".lab-run");
    await page.locator(".lab-tile").first().waitFor();
    assert.match(await page.locator(".lab-tile").nth(1).locator(".lab-tv").textContent(), /^[1-9]\d*$/);
  });

  test("quick typing sends one check 420 ms after the last key; Tab and Enter indent", async () => {
    const before = checks.length;
    const code = page.locator(".lab-code");
    await code.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("Enter");
    await page.keyboard.type("// tuned");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    await page.keyboard.type("// x");
    await until("the check", () => checks.length > before);
    await check(page).filter({ hasText: "Compiles" }).waitFor();
    await page.waitForTimeout(600);
    assert.equal(checks.length - before, 1);
    assert.match(await code.inputValue(), /\n\/\/ tuned\n {2}\/\/ x$/);
    assert.equal(await page.locator(".lab-saved").textContent(), "Saved · just now");
  });

  test("an answer older than the newest check is dropped; a failing check marks its line", async (t) => {
    const hold = await holdFirst(page, "**/api/check", 1);
    t.after(hold.done);
    const good = await page.locator(".lab-code").inputValue();
    await typeCode(page, good + "\n)(");
    await until("the first check", () => hold.seen() === 1);
    await typeCode(page, good);
    await until("the second check", () => hold.seen() === 2);
    await check(page).filter({ hasText: "Compiles" }).waitFor();
    const done = page.waitForResponse((r) => r.url().includes("/api/check"));
    hold.release();
    await done;
    await page.waitForTimeout(100);
    assert.match(await check(page).textContent(), /^Compiles/);
    await hold.done();

    await typeCode(page, good + "\n)(");
    await check(page).filter({ hasText: /^Line \d+: / }).waitFor();
    const line = Number((await check(page).textContent()).match(/^Line (\d+)/)[1]);
    assert.equal(await page.locator(".lab-gutter .bad").textContent(), String(line));
  });

  test("a failed backtest shows in the results tab and keeps the store", async () => {
    await page.click(".lab-run");
    await page.locator(".lab-fail").filter({ hasText: /Line \d+: / }).waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.strategies")).length);
    assert.equal(stored, 1);
    assert.equal(await page.locator(".lab-run").isDisabled(), false);
  });

  test("the EMA cross example: summary, two backtests, the run record, the trades on the charts, Run as rig", async () => {
    const pane = await page.evaluate(async () => {
      const { grid } = await import("/src/charts/grid.js");
      return grid.all[0].cfg && { symbol: grid.all[0].cfg.symbol, tf: grid.all[0].cfg.tf };
    });
    await inLab(page, (lab, { store }, p) => {
      store.set("labSym", p.symbol);
      store.set("labTf", p.tf);
    }, pane);
    // The command bar offers the examples.
    await page.locator("#status").click();
    await page.keyboard.press("Control+k");
    await page.keyboard.type("Start from an example: EMA cross");
    await page.locator(".palette").getByText("Start from an example: EMA cross").first().click();
    await check(page).filter({ hasText: "Compiles · JavaScript · risk 0.5% · inputs fast 20, slow 50, atr_len 14" }).waitFor();
    assert.equal(await page.locator(".lab-name").inputValue(), "EMA cross");
    const sent = backtests.length;
    await page.click(".lab-run");
    await page.locator(".lab-tile").first().waitFor();
    // The run's two, then the honesty card's in-sample and unseen pair with the same inputs.
    await until("the honesty card's backtests", () => backtests.length >= sent + 4);
    assert.deepEqual(backtests.slice(sent).map((b) => [b.part ?? null, b.symbol, b.tf, b.inputs]), [
      [null, pane.symbol, pane.tf, { fast: 20, slow: 50, atr_len: 14 }],
      ["oos", pane.symbol, pane.tf, { fast: 20, slow: 50, atr_len: 14 }],
      ["is", pane.symbol, pane.tf, { fast: 20, slow: 50, atr_len: 14 }],
      ["oos", pane.symbol, pane.tf, { fast: 20, slow: 50, atr_len: 14 }],
    ]);
    const got = await page.evaluate(async () => {
      const { S } = await import("/src/store.js");
      const { grid } = await import("/src/charts/grid.js");
      const run = JSON.parse(localStorage.getItem("tovik.markets.runs"))[0];
      return { run, report: S.mainReport, paneTrades: grid.all[0].chart.trades.length };
    });
    const { run, report } = got;
    assert.deepEqual([run.name, run.symbol, run.tf, run.strategy], ["EMA cross", pane.symbol, pane.tf, await inLab(page, (lab) => lab.current().id)]);
    assert.deepEqual(run.stats, report.stats);
    assert.ok(run.oos && Number.isFinite(run.oos.trades));
    assert.equal(run.pnls.length, report.trades.length);
    const sum = run.pnls.reduce((s, v) => s + v, 0);
    assert.ok(Math.abs(sum - report.stats.net) <= 0.005 * run.pnls.length + 1e-6, `${sum} vs ${report.stats.net}`);
    assert.ok(report.trades.length > 0);
    assert.equal(got.paneTrades, report.trades.length);
    const tiles = await page.locator(".lab-tl").allTextContents();
    assert.deepEqual(tiles, ["Net", "Trades", "Win rate", "Profit factor", "Max drawdown", "Expectancy", "Avg win / loss", "Losing streak"]);
    assert.match(await page.locator(".lab-tile").nth(1).textContent(), /\d+ won · \d+ lost/);
    assert.equal(await page.locator(".lab-ov canvas").count(), 4);
    const launch = await page.evaluate(async () => {
      const { on } = await import("/src/store.js");
      return new Promise((resolve) => {
        const off = on("bots:launch", (x) => (off(), resolve(x)));
        document.querySelector(".lab-rig").click();
      });
    });
    assert.deepEqual(launch, { strategy: run.strategy, symbol: pane.symbol, tf: pane.tf, inputs: { fast: 20, slow: 50, atr_len: 14 } });
  });

  test("Trades, Robustness and Assumptions tabs", async () => {
    // "Run as rig" opened the Rigs page with its start dialog: back to the lab.
    await page.keyboard.press("Escape");
    await page.evaluate(async () => (await import("/src/app/nav.js")).go("strategies"));
    await page.locator('.lab-tab[data-tab="trades"]').waitFor({ state: "visible" });
    await page.click('.lab-tab[data-tab="trades"]');
    const rows = await page.locator(".lab-table tbody tr").count();
    assert.ok(rows > 0 && rows <= 400);
    await page.click('.lab-tab[data-tab="robust"]');
    await page.locator(".lab-tl").filter({ hasText: "Max drawdown, typical" }).waitFor();
    assert.match(await page.locator(".lab-tl").nth(3).textContent(), /^Net without the best [1-5]$/);
    await page.click('.lab-tab[data-tab="notes"]');
    assert.match(await page.locator(".lab-notes").textContent(), /Fills: .*Settings: \{"balance":10000,"commission":0,"inputs":\{"fast":20,"slow":50,"atr_len":14\}\}/s);
  });

  test("Optimize: the 25-run refusal, a five-value sweep, and a bar click that re-runs", async () => {
    await page.click('.lab-tab[data-tab="optimize"]');
    assert.deepEqual(
      await Promise.all([".lab-ofrom", ".lab-oto", ".lab-ostep"].map((s) => page.locator(s).inputValue())),
      ["10", "30", "2"],
    );
    await page.fill(".lab-ofrom", "1");
    await page.fill(".lab-ostep", "1");
    await page.click(".lab-osweep");
    assert.equal(await page.locator(".lab-omsg").textContent(), "That is more than 25 runs. Use a bigger step.");
    await page.fill(".lab-ofrom", "10");
    await page.fill(".lab-ostep", "5");
    const sweep = page.waitForRequest((r) => r.url().includes("/api/sweep"));
    await page.click(".lab-osweep");
    assert.deepEqual((await sweep).postDataJSON().values, [10, 15, 20, 25, 30]);
    await page.locator(".lab-obest").filter({ hasText: "Best on these bars: fast = " }).waitFor();
    const runs = await runCount(page);
    const box = await page.locator(".lab-obars canvas").boundingBox();
    await page.mouse.click(box.x + box.width * 0.1, box.y + box.height / 2);
    await page.locator(".lab-tab.on[data-tab='overview']").waitFor();
    await until("the re-run", async () => (await runCount(page)) === runs + 1);
    assert.equal(await page.locator('[data-input="fast"]').inputValue(), "10");
  });

  test("with Live on, an edit made while a backtest runs gets one more run on the newest code", async (t) => {
    const hold = await holdFirst(page, "**/api/backtest", 2);
    t.after(hold.done);
    await page.locator(".lab-live").check();
    const sent = backtests.length;
    await page.click(".lab-run");
    await until("the held run", () => hold.seen() >= 2);
    const code = await page.locator(".lab-code").inputValue();
    await typeCode(page, code.replace("fast: 20", "fast: 21"));
    await check(page).filter({ hasText: "inputs fast 21" }).waitFor();
    hold.release();
    // The honesty card's pairs (empty settings) go beside the lab's runs; only the runs count here.
    const runs = () => backtests.slice(sent).filter((b) => b.settings && Object.keys(b.settings).length);
    await until("the extra run", () => runs().length === 4);
    assert.deepEqual(runs().map((b) => b.script.includes("fast: 21")), [false, false, true, true]);
    await page.locator(".lab-tile").first().waitFor();
    await page.locator(".lab-live").uncheck();
  });

  test("a rig dashboard: every block kind drawn, texts as text, a chosen segment sends nothing", async () => {
    const got = await page.evaluate(async () => {
      const { renderDash } = await import("/src/strategies/dash.js");
      const sent = [];
      const dash = {
        template: "full",
        title: '<img src=x onerror="window.__owned=1">Gold Desk',
        subtitle: "<b>sub</b>",
        status: { text: "Live", tone: "pos" },
        tabs: [
          { id: "a", label: "Main", blocks: [{ kind: "rows", title: "Now", rows: [{ label: "P/L", value: "+12", tone: "pos", bar: 0.5, badge: "new" }] }] },
          { id: "b", label: "More", blocks: [{ kind: "text", text: "hidden tab" }] },
        ],
        blocks: [
          { kind: "text", text: "<i>plain</i>", small: true },
          { kind: "progress", label: "Day", value: 0.25 },
          { kind: "countdown", label: "Close", to: 3725, text: "in {t}" },
          { kind: "slider", id: "risk", label: "Risk", min: 0, max: 2, step: 0.1, value: 1, unit: "%" },
          { kind: "number", id: "lots", label: "Lots", value: 1 },
          { kind: "segment", id: "mode", label: "Mode", value: "a", options: [{ id: "a", label: "A" }, { id: "b", label: "B" }] },
          { kind: "select", id: "tf", label: "TF", value: "h1", options: [{ id: "m5", label: "M5" }, { id: "h1", label: "H1" }] },
          { kind: "toggle", id: "on", label: "Armed", on: true },
          { kind: "button", id: "go", label: "Flatten", tone: "neg" },
          { kind: "card", id: "c1", title: "Card", blocks: [{ kind: "text", text: "inside" }] },
        ],
      };
      const node = renderDash({ id: "r1", name: "Gold", level: "confirm", running: false }, dash, { now: 0, send: (...a) => sent.push(a.slice(0, 3)) });
      document.body.append(node);
      const seg = [...node.querySelectorAll(".bdash-seg button")];
      seg[0].click();
      seg[1].click();
      node.querySelector(".bdash-btn.neg").click();
      const out = {
        imgs: node.querySelectorAll("img, b, i:not(.bdash-bar i)").length,
        owned: !!window.__owned,
        title: node.querySelector(".bdash-title").textContent,
        logo: node.querySelector(".bdash-logo").textContent,
        paused: !!node.querySelector(".bdash-paused"),
        tabs: [...node.querySelectorAll(".bdash-tabs button")].map((b) => b.textContent),
        texts: node.textContent.includes("hidden tab"),
        count: node.querySelector(".bdash-count").textContent,
        kinds: ["input[type=range]", "input[type=number]", "select", ".bdash-card", ".bdash-bar"].map((s) => node.querySelectorAll(s).length),
        sent,
      };
      node.remove();
      return out;
    });
    assert.deepEqual(got, {
      imgs: 0,
      owned: false,
      title: '<img src=x onerror="window.__owned=1">Gold Desk Ask first',
      logo: "GD",
      paused: true,
      tabs: ["Main", "More"],
      texts: false,
      count: "in 01:02:05",
      kinds: [1, 1, 1, 1, 2],
      sent: [["segment", "mode", "b"], ["button", "go", undefined]],
    });
  });

  test("a rig's dashboard on its market's pane: layers, the skip, a refused control's toast, the look dialog", async (t) => {
    await page.evaluate(async () => (await import("/src/store.js")).emit("go", "markets"));
    await page.locator("#p-markets .pbody").first().waitFor();
    t.after(async () => {
      await page.evaluate(async () => (await import("/src/store.js")).emit("go", "strategies"));
      await page.locator("#p-strategies .lab-code").waitFor();
    });
    const pane = await page.evaluate(async () => {
      const { grid } = await import("/src/charts/grid.js");
      return { symbol: grid.all[0].cfg.symbol };
    });
    const paintOnce = () =>
      page.evaluate(async (symbol) => {
        const { S } = await import("/src/store.js");
        const { grid } = await import("/src/charts/grid.js");
        const { paint } = await import("/src/strategies/dash.js");
        const rig = { id: "r1", name: "Box rig", symbol: `${symbol}.m`, level: "mandate", running: true, ui: { dash: { title: "Box rig", sections: [{ title: "Now", rows: [{ label: "Bias", value: "long" }] }], buttons: [{ id: "flat", label: "Flatten" }] }, draw: [{ kind: "hline", price: 1, color: "red" }], plots: [{ name: "mid", points: [[1, 1]] }] } };
        S.account = { ...(S.account || {}), bots: [rig] };
        paint();
        const body = grid.all[0].body;
        const node = body.querySelector(".bdash");
        return { corner: node && node.parentElement.className, layers: grid.all[0].chart.botLayers.map((l) => [l.draw.length, l.plots[0].pts.length]), same: node };
      }, pane.symbol);
    const first = await paintOnce();
    assert.deepEqual([first.corner, first.layers], ["bdash-col tr", [[1, 1]]]);
    // Unchanged: the refresh leaves the very same node in place.
    assert.equal(await page.evaluate(async () => {
      const { grid } = await import("/src/charts/grid.js");
      const before = grid.all[0].body.querySelector(".bdash");
      (await import("/src/strategies/dash.js")).paint();
      return before === grid.all[0].body.querySelector(".bdash");
    }), true);
    // The rig is not running on the desk: the desk's refusal shows as a warning.
    await page.locator(".bdash .bdash-btn", { hasText: "Flatten" }).first().click();
    await page.locator(".toast.warn").filter({ hasText: "There is no rig" }).first().waitFor();
    // The look dialog applies at once and Cancel puts the look back.
    await page.locator(".bdash-gear").first().click();
    await page.locator(".dlg-title", { hasText: "Customise Box rig" }).waitFor();
    await page.locator(".dlg-body select").first().selectOption("bl");
    await until("the corner", () => page.evaluate(async () => (await import("/src/charts/grid.js")).grid.all[0].body.querySelector(".bdash")?.parentElement.className === "bdash-col bl"));
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.botLooks"))), { "Box rig": { corner: "bl" } });
    await page.locator(".dlg-buttons button", { hasText: "Cancel" }).click();
    await until("the rig's corner", () => page.evaluate(async () => (await import("/src/charts/grid.js")).grid.all[0].body.querySelector(".bdash")?.parentElement.className === "bdash-col tr"));
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.botLooks"))), {});
    await page.evaluate(async () => {
      const { S } = await import("/src/store.js");
      S.account = { ...S.account, bots: [] };
      (await import("/src/strategies/dash.js")).paint();
    });
  });

  test("More: duplicate renames inside the code, import refuses a big file, delete asks and never takes the last", async () => {
    await page.click(".lab-more");
    await page.locator(".menu-item").filter({ hasText: "Duplicate" }).click();
    await until("the copy", async () => (await page.locator(".lab-name").inputValue()) === "EMA cross copy");
    assert.match(await page.locator(".lab-code").inputValue(), /name: "EMA cross copy"/);
    const count = () => page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.strategies")).length);
    const n = await count();
    // The file of 200000 bytes is ignored, the next one taken.
    for (const [name, text] of [
      ["huge.tvk", `strategy "Huge"\n${"#".repeat(200000 - 16)}`],
      ["breakout.tvk", 'strategy "Box breakout"\r\ninput len = 20\r\non bar:\r\n  exit\r\n'],
    ]) {
      await page.click(".lab-more");
      const chooser = page.waitForEvent("filechooser");
      await page.locator(".menu-item").filter({ hasText: "Import strategy file…" }).click();
      await (await chooser).setFiles({ name, mimeType: "text/plain", buffer: Buffer.from(text) });
    }
    await until("the import", async () => (await page.locator(".lab-name").inputValue()) === "Box breakout");
    assert.equal(await count(), n + 1);
    assert.equal(await page.locator(".lab-code").inputValue(), 'strategy "Box breakout"\ninput len = 20\non bar:\n  exit\n');
    await page.click(".lab-more");
    await page.locator(".menu-item").filter({ hasText: "Delete strategy" }).click();
    assert.equal(await page.locator(".dlg-body").textContent(), "Delete “Box breakout”? Its backtest history stays on the Backtests page.");
    await page.locator(".dlg-buttons button").filter({ hasText: "Delete" }).click();
    await until("the deletion", async () => (await count()) === n);
    // Down to one strategy: the menu no longer offers to delete.
    await inLab(page, (lab, { S }) => {
      S.strategies = S.strategies.slice(0, 1);
      lab.save();
      lab.open(S.strategies[0].id);
    });
    await page.click(".lab-more");
    assert.equal(await page.locator(".menu-item").filter({ hasText: "Delete strategy" }).count(), 0);
    await page.keyboard.press("Escape");
    assert.deepEqual(app.problems, []);
  });

  test("go: the editor window keeps the page only when it opened; a refusal or a throw shows it here", async () => {
    const visible = () => page.evaluate(() => [...document.querySelectorAll(".pages > .page")].filter((x) => !x.hidden).map((x) => x.id));
    for (const [answer, want] of [
      [{ ok: false, error: "the Tovik Editor needs the desktop app" }, "p-backtests"],
      ["throw", "p-backtests"],
      [{ ok: true }, "p-journal"],
    ]) {
      await page.evaluate(async () => (await import("/src/app/nav.js")).go("journal"));
      await until("the journal", async () => (await visible()).join() === "p-journal");
      const asked = await page.evaluate(async (a) => {
        const nav = await import("/src/app/nav.js");
        const seen = [];
        nav.setEditorHandOff((id) => (seen.push(id), a === "throw" ? Promise.reject(new Error("no editor")) : a));
        nav.go("backtests");
        await new Promise((r) => setTimeout(r, 0));
        nav.setEditorHandOff(null);
        return seen;
      }, answer);
      assert.deepEqual(asked, ["backtests"]);
      await until(want, async () => (await visible()).join() === want);
    }
  });
});
