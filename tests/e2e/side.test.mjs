// The markets page's side column in a plain browser on the sample market, with the host's symbol
// list faked to hold a symbol it does not watch: Market Watch's rows, flashes, clicks and menu, and
// Navigator's sections, rows, hooks and drags. The chart grid is a stub that records its calls.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, fakeHostCall, openApp, waitUntil } from "./harness.mjs";

// XAUUSD is held back from Market Watch by the host; EURUSD gets a description.
async function fakeInfo(app, page) {
  await fakeHostCall(app, page, "GET", "/api/info", async () => {
    const r = await fetch(`${app.host.origin}/api/info`, { headers: { authorization: `Bearer ${app.host.token}` } });
    const info = await r.json();
    for (const s of info.symbols) {
      if (s.name === "XAUUSD") s.watch = false;
      if (s.name === "EURUSD") s.description = "Euro vs US Dollar";
    }
    return { value: info };
  });
}

async function openMarkets(app, { store = {} } = {}) {
  const page = await app.newPage("/", {
    prepare: async (p) => {
      await fakeInfo(app, p);
      // Each page starts from its own store: the browser context is shared between tests.
      await p.addInitScript((entries) => {
        if (sessionStorage.getItem("side.seeded")) return;
        sessionStorage.setItem("side.seeded", "1");
        for (const k of Object.keys(localStorage)) if (/\.(mwExtra|mwHide|navOpen)$/.test(k)) localStorage.removeItem(k);
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(`tovik.markets.${k}`, v);
      }, store);
    },
  });
  const shown = await booted(page);
  assert.equal(shown.failed, undefined);
  return page;
}

// A grid stand-in on `hooks.grid`: its calls land in window.gridCalls.
function installGrid(page, extra = {}) {
  return page.evaluate(async (extra) => {
    const { hooks } = await import("/src/app/main.js");
    window.gridCalls = [];
    const rec = (name) => (...args) => window.gridCalls.push([name, ...args.map((a) => (a && a.cfg ? "pane" : a))]);
    const pane = { cfg: { id: "t0", symbol: "EURUSD", tf: "M15", indicators: [] } };
    const on = new Set(extra.on || []);
    let profile = false;
    hooks.grid = {
      all: [pane],
      activePane: pane,
      setSymbol: rec("setSymbol"),
      setTf: rec("setTf"),
      newTab: rec("newTab"),
      toggleIndicator: (p, id) => {
        rec("toggleIndicator")(p, id);
        if (!on.delete(id)) on.add(id);
      },
      hasIndicator: (p, id) => on.has(id),
      toggleProfile: (p) => {
        rec("toggleProfile")(p);
        profile = !profile;
      },
      hasProfile: () => profile,
      workspaces: () => extra.workspaces || [],
      loadWorkspace: rec("loadWorkspace"),
    };
  }, extra);
}

const rows = (page) => page.$$eval("#watchlist .mw-row", (list) => list.map((r) => r.dataset.sym));
const menuLabels = (page) => page.$$eval(".menu .menu-item .menu-label", (l) => l.map((e) => e.textContent));
const calls = (page) => page.evaluate(() => window.gridCalls);

// One host and page for both windows: each test sets up the grid stub and the state it reads.
let app;
let page;
before(async () => {
  app = await openApp();
  page = await openMarkets(app);
});
after(async () => {
  if (app) await app.close();
});

describe("Market Watch", () => {
  test("rows: the watched symbols with their quotes, and a tick flashing its row only", async () => {
    assert.deepEqual(await page.$$eval("#watchlist .mw-head span", (l) => l.map((e) => e.textContent)), ["Symbol", "Bid", "Ask", "Spr", "Day"]);
    assert.deepEqual(await rows(page), ["EURUSD", "GBPUSD", "USDJPY"]);
    assert.match(await page.textContent("#mwClock"), /^\d\d:\d\d:\d\d UTC$/);
    const row = await page.$eval("#watchlist .mw-row[data-sym='USDJPY']", (r) => ({
      cells: [...r.children].map((c) => c.textContent),
      title: r.title,
    }));
    assert.match(row.cells[1], /^\d+\.\d{3}$/);
    assert.match(row.cells[3], /^\d+\.\d$/);
    assert.match(row.cells[4], /^[+\u2212]\d+\.\d\d%$/);
    // The regime reading at start may already have titled the rows.
    assert.match(row.title, /^(USDJPY: [a-z ]+ on H1\. )?Click: active chart · double-click: new chart tab · right-click: more$/);
    assert.match(await page.$eval("#watchlist .mw-row[data-sym='EURUSD']", (r) => r.title || r.dataset.tip), /^Euro vs US Dollar · (EURUSD: [a-z ]+ on H1\. )?Click: active chart · double-click: new chart tab · right-click: more$/);

    // Ticks go in through the page's quote handler, in one go so that no live tick comes between.
    const got = await page.evaluate(async () => {
      const { streamHandlers } = await import("/src/app/main.js");
      const { S } = await import("/src/store.js");
      const cell = (sym, c) => document.querySelector(`#watchlist .mw-row[data-sym='${sym}'] .${c}`);
      const classes = (sym) => ["mw-bid", "mw-ask"].map((c) => cell(sym, c).className);
      const q = S.quotes.get("EURUSD");
      const out = {};
      streamHandlers.tick({ symbol: "EURUSD", bid: q.bid + 0.001, ask: q.ask + 0.001 });
      out.up = [...classes("EURUSD"), cell("EURUSD", "mw-bid").textContent === (q.bid + 0.001).toFixed(5)];
      streamHandlers.tick({ symbol: "EURUSD", bid: q.bid, ask: q.ask + 0.001 });
      out.down = classes("EURUSD");
      // An unchanged bid leaves the last flash as it was.
      streamHandlers.tick({ symbol: "EURUSD", bid: q.bid, ask: q.ask });
      out.same = classes("EURUSD");
      // The same direction again restarts the flash rather than leaving it run out.
      await new Promise((r) => setTimeout(r, 300));
      const again = S.quotes.get("EURUSD");
      streamHandlers.tick({ symbol: "EURUSD", bid: again.bid - 0.001, ask: again.ask });
      const { flashLeft } = await import("/src/charts/watch.js");
      out.restarted = [flashLeft(cell("EURUSD", "mw-bid")) > 500];
      const before = document.getElementById("watchlist").innerHTML;
      streamHandlers.tick({ symbol: "XAUUSD", bid: 1, ask: 2 });
      out.outside = document.getElementById("watchlist").innerHTML === before;
      return out;
    });
    assert.deepEqual(got, {
      up: ["mw-bid fu", "mw-ask fu", true],
      down: ["mw-bid fd", "mw-ask fd"],
      same: ["mw-bid fd", "mw-ask fd"],
      restarted: [true],
      outside: true,
    });
  });

  test("a regime reading tags its row and titles it; the same reading answers /regime", async () => {
    const got = await page.evaluate(async () => {
      const G = await import("/src/watches/regimes.js");
      let c = 1;
      const bars = Array.from({ length: 160 }, (_, i) => {
        c += 0.5;
        const range = i < 100 ? 1 + i * 0.01 : 1.5;
        return [i * 3600, c, c + range / 2, c - range / 2, c];
      });
      await G.readRegimes(["GBPUSD"], async () => bars);
      await new Promise((r) => setTimeout(r, 50));
      const row = document.querySelector("#watchlist .mw-row[data-sym='GBPUSD']");
      const tag = row.querySelector(".mw-tag");
      return { tag: tag && tag.textContent, tagTitle: tag && (tag.title || tag.dataset.tip), title: row.title || row.dataset.tip, report: G.regimeReport(["GBPUSD"]) };
    });
    assert.equal(got.tag, "trend ↑");
    assert.match(got.tagTitle, /^trending on H1 · trend efficiency 100% over 48 bars · volatility percentile \d+\. Rule-based until the Regime AI indicator ships with its report card\.$/);
    assert.equal(got.title, "GBPUSD: trending up on H1. Click: active chart · double-click: new chart tab · right-click: more");
    assert.deepEqual(got.report, { ready: true, rows: [{ symbol: "GBPUSD", regime: "trending", tag: "trend ↑", eff: 100 }] });
  });

  test("clicks: none harmful without a grid; then the active chart, a new tab, Enter, and the mark", async () => {
    await page.evaluate(async () => {
      (await import("/src/app/main.js")).hooks.grid = null;
    });
    await page.click("#watchlist .mw-row[data-sym='GBPUSD']");
    await page.dblclick("#watchlist .mw-row[data-sym='USDJPY']");
    await page.waitForTimeout(300);
    assert.deepEqual(app.problems, []);

    await installGrid(page);
    await page.click("#watchlist .mw-row[data-sym='GBPUSD']");
    await page.waitForFunction(() => window.gridCalls.length === 1);
    await page.dblclick("#watchlist .mw-row[data-sym='USDJPY']");
    await page.focus("#watchlist .mw-row[data-sym='EURUSD']");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    // The double click opens a tab without first changing the active chart.
    assert.deepEqual(await calls(page), [
      ["setSymbol", "GBPUSD"],
      ["newTab", "USDJPY"],
      ["setSymbol", "EURUSD"],
    ]);

    const marked = () => page.$$eval("#watchlist .mw-row.on", (l) => l.map((r) => r.dataset.sym));
    await page.evaluate(async () => {
      const { emit } = await import("/src/store.js");
      const { hooks } = await import("/src/app/main.js");
      emit("pane:active", hooks.grid.activePane);
    });
    assert.deepEqual(await marked(), ["EURUSD"]);
    await page.evaluate(async () => {
      const { emit } = await import("/src/store.js");
      const { hooks } = await import("/src/app/main.js");
      hooks.grid.activePane = { cfg: { symbol: "GBPUSD", tf: "H1" } };
      emit("pane:active", hooks.grid.activePane);
    });
    assert.deepEqual(await marked(), ["GBPUSD"]);
  });

  test("the row menu: its entries with a later part's, every chart, add through the picker, remove", async () => {
    await installGrid(page);
    await page.evaluate(async () => {
      const { addWatchMenu } = await import("/src/charts/watch.js");
      addWatchMenu((sym) => [{ label: `Later entry for ${sym}`, action: () => {} }]);
    });
    await page.click("#watchlist .mw-row[data-sym='EURUSD']", { button: "right" });
    assert.deepEqual(await menuLabels(page), [
      "Open on the active chart",
      "Show on every chart",
      "Brief me",
      "Set an alert…",
      "Later entry for EURUSD",
      "Add a symbol… (4 at your broker)",
      "Remove from Market Watch",
    ]);
    assert.equal(await page.locator(".menu .menu-sep").count(), 1);
    await page.click(".menu .menu-item:has-text('Show on every chart')");
    assert.deepEqual(await calls(page), [["setSymbol", "EURUSD", { all: true }]]);

    // The command bar picks from every symbol of the market with its bid; the held-back one joins the list.
    await page.click("#watchlist .mw-row[data-sym='EURUSD']", { button: "right" });
    await page.click(".menu .menu-item:has-text('Add a symbol')");
    const picks = await page.$$eval("#palList .pal-row", (l) => l.map((e) => [e.querySelector(".pal-label").textContent, e.querySelector(".pal-grp").textContent]));
    assert.deepEqual(picks.map((p) => p[0]), ["Symbol EURUSD", "Symbol GBPUSD", "Symbol USDJPY", "Symbol XAUUSD"]);
    assert.match(picks[3][1], /^\d+\.\d\d$/);
    await page.click("#palList .pal-row:has-text('XAUUSD')");
    assert.deepEqual(await rows(page), ["EURUSD", "GBPUSD", "USDJPY", "XAUUSD"]);
    assert.deepEqual((await calls(page)).at(-1), ["setSymbol", "XAUUSD"]);

    for (const sym of ["XAUUSD", "EURUSD"]) {
      await page.click(`#watchlist .mw-row[data-sym='${sym}']`, { button: "right" });
      await page.click(".menu .menu-item:has-text('Remove from Market Watch')");
    }
    assert.deepEqual(await rows(page), ["GBPUSD", "USDJPY"]);
    const stored = await page.evaluate(() => [localStorage.getItem("tovik.markets.mwExtra"), localStorage.getItem("tovik.markets.mwHide")]);
    assert.deepEqual(stored, ["[]", '["XAUUSD","EURUSD"]']);

    await page.reload();
    await booted(page);
    assert.deepEqual(await rows(page), ["GBPUSD", "USDJPY"]);
    assert.deepEqual(app.problems, []);
  });

  test("stored lists that do not read leave the defaults", async () => {
    const p = await openMarkets(app, { store: { mwExtra: '"XAUUSD"', mwHide: '{"EURUSD":true}', navOpen: "[1,2]" } });
    assert.deepEqual(await rows(p), ["EURUSD", "GBPUSD", "USDJPY"]);
    assert.deepEqual(await p.$$eval("#navTree .nv-sec.open", (l) => l.map((s) => s.dataset.sec)), ["acct", "lens", "tovik", "flow", "bots", "lib"]);
    await p.close();
  });
});

const FLOW_PREVIEWS = ["Footprint bars", "Liquidity heatmap", "DOM ladder", "Delta and cumulative delta", "Time and sales"].map((n) => [n, "preview"]);

describe("Navigator", () => {
  const sectionRows = (sec) => page.$$eval(`#navTree .nv-sec[data-sec='${sec}'] .nv-row`, (l) => l.map((r) => [r.querySelector(".nv-label").textContent, r.querySelector(".nv-tag")?.textContent ?? ""]));
  const rowIn = (sec, label) => `#navTree .nv-sec[data-sec='${sec}'] .nv-row:has(.nv-label:text-is("${label}"))`;
  const bus = (names) =>
    page.evaluate(async (names) => {
      const { on } = await import("/src/store.js");
      window.busSeen = [];
      for (const n of names) on(n, (...a) => window.busSeen.push([n, ...a]));
    }, names);

  test("eight sections with their open state, stored on a toggle; the paper account and the empty texts", async () => {
    const heads = await page.$$eval("#navTree .nv-sec", (l) => l.map((s) => [s.dataset.sec, s.querySelector(".nv-head").textContent, s.classList.contains("open")]));
    assert.deepEqual(heads, [
      ["acct", "Accounts", true],
      ["lens", "Tovik Lens", true],
      ["tovik", "Tovik studiesours", true],
      ["ind", "Indicators", false],
      ["flow", "Order flow", true],
      ["bots", "Rigs and strategies", true],
      ["lib", "Library", true],
      ["ws", "Workspaces", false],
    ]);
    // The paper account is listed before any snapshot; an account event brings its equity.
    assert.equal(await page.locator(rowIn("acct", "Tovik Demo")).count(), 1);
    await page.evaluate(async () => {
      const { streamHandlers } = await import("/src/app/main.js");
      streamHandlers.account({ paper: true, equity: 12345.67, positions: [], bots: [] });
    });
    assert.equal(await page.$eval(rowIn("acct", "Tovik Demo"), (r) => r.querySelector(".nv-sub").textContent), "12,345.67");
    assert.equal(await page.$eval("#navTree .nv-sec[data-sec='bots'] .nv-empty", (e) => e.textContent), "No strategies yet: ask Tovik Coder in the Editor (F4)");
    await page.click("#navTree .nv-sec[data-sec='ws'] .nv-head");
    await page.click("#navTree .nv-sec[data-sec='lib'] .nv-head");
    assert.equal(await page.$eval("#navTree .nv-sec[data-sec='ws'] .nv-empty", (e) => e.textContent), "Save one from the chart tabs");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("tovik.markets.navOpen")));
    assert.equal(stored.ws, true);
    assert.equal(stored.lib, false);
    await page.reload();
    await booted(page);
    const open = await page.$$eval("#navTree .nv-sec.open", (l) => l.map((s) => s.dataset.sec));
    assert.deepEqual(open, ["acct", "lens", "tovik", "flow", "bots", "ws"]);
  });

  test("studies, the volume profile and workspaces act on the grid", async () => {
    await page.evaluate(async () => {
      const { registerStudies } = await import("/src/chart/studies.js");
      registerStudies({ pulse: { name: "Tovik Pulse", tovik: true, calc: () => null }, ema: { name: "EMA", params: { period: 20 }, calc: () => null } });
    });
    await installGrid(page, {
      on: ["ema"],
      workspaces: [
        { name: "Morning", current: true },
        { name: "<img src=x onerror=window.hit=1>", current: false },
      ],
    });
    await page.evaluate(async () => (await import("/src/store.js")).emit("layout"));
    await page.click("#navTree .nv-sec[data-sec='ind'] .nv-head");
    // The page's own table is there too: the rows registered here come with it.
    assert.deepEqual((await sectionRows("tovik")).at(-1), ["Tovik Pulse", ""]);
    assert.deepEqual((await sectionRows("ind")).filter((r) => r[1] === "on"), [["EMA", "on"]]);
    assert.deepEqual(await sectionRows("flow"), [["Volume profile (tick)", ""], ...FLOW_PREVIEWS]);
    assert.deepEqual(await sectionRows("ws"), [
      ["Morning", "open"],
      ["<img src=x onerror=window.hit=1>", ""],
    ]);
    assert.equal(await page.evaluate(() => window.hit), undefined);

    await page.click(rowIn("tovik", "Tovik Pulse"));
    await page.locator(".toast", { hasText: "Tovik Pulse added to EURUSD M15." }).waitFor();
    await page.click(rowIn("ind", "EMA"));
    await page.locator(".toast", { hasText: "EMA removed from EURUSD M15." }).waitFor();
    await page.click(rowIn("flow", "Volume profile (tick)"));
    await page.click(rowIn("ws", "Morning"));
    assert.deepEqual(await calls(page), [
      ["toggleIndicator", "pane", "pulse"],
      ["toggleIndicator", "pane", "ema"],
      ["toggleProfile", "pane"],
      ["loadWorkspace", "Morning"],
    ]);
    await page.evaluate(async () => (await import("/src/store.js")).emit("indicators"));
    assert.deepEqual((await sectionRows("tovik")).at(-1), ["Tovik Pulse", "on"]);
    assert.deepEqual(await sectionRows("flow"), [["Volume profile (tick)", "on"], ...FLOW_PREVIEWS]);
  });

  test("order flow: the menu, the five views painted, a 300× replay to the end and again, interest per tab, the data loaded once", async () => {
    await installGrid(page);
    await page.evaluate(() => localStorage.removeItem("ofInterest"));
    await page.click(rowIn("flow", "Liquidity heatmap"));
    const dlg = page.locator(".of-dlg");
    await dlg.locator(".of-note-text b", { hasText: "Generated sample session (not exchange data)" }).waitFor();
    assert.equal(await dlg.locator(".of-tab.on").textContent(), "Heatmap");
    const painted = () => page.waitForFunction(() => Number(document.querySelector(".of-dlg .of-canvas")?.dataset.painted) > 0);
    await painted();

    // Asking to be told stores the heatmap only; the other tabs still offer it.
    await dlg.getByRole("button", { name: "Tell me when it is live" }).click();
    assert.equal(await dlg.locator(".of-tell").isDisabled(), true);
    assert.equal(await dlg.locator(".of-tell").textContent(), "You will be told");
    const interest = await page.evaluate(async () => Object.keys((await import("/src/store.js")).store.get("ofInterest", {})));
    assert.deepEqual(interest, ["heatmap"]);
    // The wheel zooms time down to 40 columns, and Shift+wheel price down to 10 rows.
    const span = await page.evaluate(async () => {
      const { ofCurrent } = await import("/src/orderflow/of-preview.js");
      const canvas = document.querySelector(".of-dlg .of-canvas");
      const r = canvas.getBoundingClientRect();
      for (const shiftKey of [false, true])
        for (let i = 0; i < 40; i++) canvas.dispatchEvent(new WheelEvent("wheel", { deltaY: -400, shiftKey, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, cancelable: true, bubbles: true }));
      const v = ofCurrent().state.view.view();
      return [v.c1 - v.c0, v.r1 - v.r0];
    });
    assert.deepEqual(span.map((x) => Math.round(x)), [40, 10]);
    for (const [tab, shown] of [
      ["Footprint", painted],
      ["Delta", painted],
      ["DOM", () => dlg.locator(".of-ladder .of-lrow.bid").first().waitFor()],
      ["Time & sales", () => dlg.locator(".of-trow.buy, .of-trow.sell").first().waitFor()],
    ]) {
      await dlg.locator(".of-tab", { hasText: tab }).click();
      await shown();
      assert.equal(await dlg.locator(".of-tell").textContent(), "Tell me when it is live", tab);
    }

    // At 300× from near the end the replay stops on the last column; pressing it again starts at 0.
    await dlg.locator(".of-tab", { hasText: "Heatmap" }).click();
    const slider = dlg.locator(".of-slider");
    const last = Number(await slider.getAttribute("max"));
    await dlg.locator(".of-speed").selectOption("300");
    await slider.evaluate((el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }, last - 40);
    await dlg.locator(".of-play").click();
    await page.waitForFunction(() => document.querySelector(".of-play").textContent === "Replay", null, { timeout: 15000 });
    assert.equal(Number(await slider.inputValue()), last);
    await dlg.locator(".of-play").click();
    assert.ok(Number(await slider.inputValue()) < 40);
    await page.keyboard.press("Escape");
    await dlg.waitFor({ state: "detached" });

    // The menu (the palette offers it too): the profile's state, the previews, the foot; a row opens its tab on the kept data.
    assert.equal(await page.evaluate(async () => (await import("/src/app/commands.js")).allCommands().filter((c) => c.label === "Order flow tools").length), 1);
    await page.evaluate(async () => {
      const { orderFlowMenu } = await import("/src/orderflow/of-preview.js");
      orderFlowMenu(document.querySelector("#navTree"), { cfg: { profile: false } }, () => {});
    });
    const pop = page.locator(".of-menu");
    assert.deepEqual(await pop.locator(".of-tag").allTextContents(), ["Off", "Preview", "Preview", "Preview", "Preview", "Preview"]);
    assert.match(await pop.locator(".of-menu-foot").textContent(), /generated sample session; live versions are coming soon\.$/);
    await pop.locator(".of-row", { hasText: "Footprint bars" }).click();
    await pop.waitFor({ state: "detached" });
    assert.equal(await dlg.locator(".of-tab.on").textContent(), "Footprint");
    await painted();
    assert.equal(await page.evaluate(async () => (await import("/src/orderflow/of-preview.js")).ofStats.loads), 1);
    await dlg.locator(".of-close").click();
    await dlg.waitFor({ state: "detached" });
  });

  test("strategies and rigs: rows, clicks, menus, the attach event and the drag", async () => {
    await installGrid(page);
    await bus(["bots:attach", "bots:stop", "go"]);
    const shown = await page.evaluate(async () => {
      const { S, emit } = await import("/src/store.js");
      const { streamHandlers } = await import("/src/app/main.js");
      S.strategies = [{ id: "s1", name: "Cross", source: "function onBar(c) {}" }];
      emit("strategies");
      // The desk's own state events keep coming: each one carries the test's rig.
      const bots = [{ id: "s1.ab12cd34", name: "Cross EU", symbol: "GBPUSD", tf: 3600, level: "confirm", running: true }];
      const real = streamHandlers.account;
      streamHandlers.account = (a) => real({ ...a, bots });
      streamHandlers.account(S.account);
      await Promise.resolve();
      return [...document.querySelectorAll("#navTree .nv-sec[data-sec='bots'] .nv-row")].map((r) => r.textContent);
    });
    assert.deepEqual(shown, ["Cross1 running", "Cross EUGBPUSD · H1confirm"]);
    // The running rig's pulse beats a few times as it shows, then rests: nothing on the page
    // animates for ever.
    const beats = await page.evaluate(() => ({
      pulse: [...document.querySelectorAll("#navTree .nv-pulse")].flatMap((e) => e.getAnimations()).map((a) => a.effect.getComputedTiming().iterations),
      endless: document.getAnimations().filter((a) => a.playState === "running" && a.effect.getComputedTiming().iterations === Infinity).length,
    }));
    assert.deepEqual(beats, { pulse: [3], endless: 0 });

    // A double click runs the strategy without opening it; a single click opens it.
    const current = () => page.evaluate(() => localStorage.getItem("tovik.markets.current"));
    await page.dblclick(rowIn("bots", "Cross"));
    await page.waitForTimeout(300);
    assert.notEqual(await current(), '"s1"');
    await page.click(rowIn("bots", "Cross"));
    await page.waitForFunction(() => localStorage.getItem("tovik.markets.current") === '"s1"');
    // Opening it shows the Strategies page; the Navigator lives on the charts page.
    await page.evaluate(async () => (await import("/src/app/nav.js")).go("markets"));
    await page.waitForFunction(() => document.body.dataset.page === "markets" && !document.getElementById("p-markets").hidden);
    await page.click(rowIn("bots", "Cross"), { button: "right" });
    assert.deepEqual(await menuLabels(page), [
      "Run on EURUSD M15…",
      "Run on another market…",
      "Open in the Tovik Editor",
      "Backtest in the Tovik Editor",
      "Open on the Strategies page",
    ]);
    await page.click(".menu .menu-item:has-text('Run on another market')");
    await page.click(rowIn("bots", "Cross EU"), { button: "right" });
    assert.deepEqual(await menuLabels(page), ["Properties (inputs)", "Duplicate", "Show GBPUSD chart", "Open on the Rigs page", "Stop…"]);
    await page.click(".menu .menu-item:has-text('Show GBPUSD chart')");
    await page.click(rowIn("bots", "Cross EU"), { button: "right" });
    await page.click(".menu .menu-item:has-text('Stop')");
    const seen = await page.evaluate(() => window.busSeen.filter((e) => e[0] !== "go"));
    assert.deepEqual(seen, [
      ["bots:attach", { strategy: "s1", symbol: "EURUSD", tf: "M15" }],
      ["bots:attach", { strategy: "s1" }],
      ["bots:stop", "s1.ab12cd34"],
    ]);
    assert.deepEqual(await calls(page), [
      ["setSymbol", "GBPUSD"],
      ["setTf", "H1"],
    ]);

    const drag = await page.evaluate(() => {
      const row = [...document.querySelectorAll("#navTree .nv-sec[data-sec='bots'] .nv-row")][0];
      const dt = new DataTransfer();
      row.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: dt }));
      const during = [dt.getData("application/x-tovik-bot"), document.body.classList.contains("bot-dragging"), row.classList.contains("lift")];
      row.dispatchEvent(new DragEvent("dragend", { bubbles: true, dataTransfer: dt }));
      return [...during, document.body.classList.contains("bot-dragging"), row.draggable];
    });
    assert.deepEqual(drag, ["s1", true, true, false, true]);
  });

  test("later parts add rows to a section; a Lens layer drags with its own type", async () => {
    const got = await page.evaluate(async () => {
      const { navSection } = await import("/src/charts/navigator.js");
      window.clicked = [];
      navSection("lens", () => [{ label: "Regime", tag: "drag", icon: "lens", drag: { type: "lens", id: "regime", name: "Regime" }, click: () => window.clicked.push("regime") }]);
      navSection("acct", () => [{ label: "Main · 5,000.00", icon: "wallet" }]);
      await Promise.resolve();
      const row = [...document.querySelectorAll("#navTree .nv-sec[data-sec='lens'] .nv-row")].find((r) => r.textContent.includes("Regime"));
      const dt = new DataTransfer();
      row.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: dt }));
      const out = [dt.getData("application/x-tovik-lens"), document.body.classList.contains("lens-dragging")];
      row.dispatchEvent(new DragEvent("dragend", { bubbles: true, dataTransfer: dt }));
      out.push(document.body.classList.contains("lens-dragging"));
      row.click();
      return out;
    });
    assert.deepEqual(got, ["regime", true, false]);
    assert.deepEqual(await page.evaluate(() => window.clicked), ["regime"]);
    // The account controller's rows come first: the paper account trading, then the add row.
    assert.deepEqual(await sectionRows("acct"), [
      ["Tovik Demo", "trading"],
      ["Add MT5 account", ""],
      ["Main · 5,000.00", ""],
    ]);
    assert.deepEqual(app.problems, []);
  });
});

describe("with the chart grid", () => {
  test("a Market Watch click sets the active chart's symbol, a workspace row loads it back, the header's picker and a strategy dropped onto it", async () => {
    const p = await openMarkets(app);
    const active = () => p.evaluate(async () => (await import("/src/app/main.js")).hooks.grid.activePane.cfg.symbol);
    await waitUntil(p, async () => {
      const { hooks } = await import("/src/app/main.js");
      return hooks.grid && hooks.grid.all.length > 0 && hooks.grid.all.every((x) => x.chart.raw.n > 0);
    });
    // The charts kept what earlier tests did: the workspace holds whatever the active chart shows.
    const start = await active();
    const other = start === "GBPUSD" ? "USDJPY" : "GBPUSD";
    await p.evaluate(async () => (await import("/src/app/main.js")).hooks.grid.saveWs("Start"));
    await p.click("#navTree .nv-sec[data-sec='ws'] .nv-head");
    const ws = "#navTree .nv-sec[data-sec='ws'] .nv-row";
    assert.deepEqual(await p.$$eval(ws, (l) => l.map((r) => r.textContent)), ["Startopen"]);

    await p.click(`#watchlist .mw-row[data-sym='${other}']`);
    await waitUntil(p, async (sym) => (await import("/src/app/main.js")).hooks.grid.activePane.cfg.symbol === sym, other);
    await p.locator(`#watchlist .mw-row.on[data-sym='${other}']`).waitFor();

    await p.click(ws);
    await p.locator(".toast", { hasText: "Workspace “Start” loaded." }).waitFor();
    assert.equal(await active(), start);
    await p.locator(`#watchlist .mw-row.on[data-sym='${start}']`).waitFor();

    const target = await p.evaluate(async () => {
      const pane = (await import("/src/app/main.js")).hooks.grid.activePane;
      pane.el.dataset.dropTarget = "1";
      return { symbol: pane.cfg.symbol, tf: pane.cfg.tf };
    });
    // The header's market button asks the page for a symbol: the command bar picks it.
    await p.click("[data-drop-target='1'] .ph-sym");
    assert.equal(await p.getAttribute("#palInput", "placeholder"), "Pick a symbol…");
    await p.click("#palList .pal-row:has-text('XAUUSD')");
    await waitUntil(p, async () => (await import("/src/app/main.js")).hooks.grid.activePane.cfg.symbol === "XAUUSD");
    target.symbol = "XAUUSD";

    // A strategy dragged from Navigator onto the chart is attached there.
    await p.evaluate(async () => {
      const { S, emit, on } = await import("/src/store.js");
      window.attached = [];
      on("bots:attach", (a) => window.attached.push(a));
      S.strategies = [{ id: "s9", name: "Dropper", source: "function onBar(c) {}" }];
      emit("strategies");
    });
    await p.dragAndDrop("#navTree .nv-sec[data-sec='bots'] .nv-row", "[data-drop-target='1']");
    await p.waitForFunction(() => window.attached.length === 1);
    assert.deepEqual(await p.evaluate(() => window.attached), [{ strategy: "s9", ...target }]);
    assert.equal(await p.evaluate(() => document.body.classList.contains("bot-dragging")), false);
    assert.deepEqual(app.problems, []);
    await p.close();
  });

  test("the pane header's order-flow button opens the menu, whose profile row toggles that chart's profile", async () => {
    const p = await openMarkets(app);
    await waitUntil(p, async () => (await import("/src/app/main.js")).hooks.grid?.activePane?.chart.raw.n > 0);
    const profile = () => p.evaluate(async () => !!(await import("/src/app/main.js")).hooks.grid.activePane.cfg.profile);
    const before = await profile();
    await p.locator(".cpane .ph-flow").first().click();
    const pop = p.locator(".of-menu");
    assert.equal(await pop.locator(".of-row[data-tool='profile'] .of-tag").textContent(), before ? "On" : "Off");
    await pop.locator(".of-row[data-tool='profile']").click();
    await pop.waitFor({ state: "detached" });
    assert.equal(await profile(), !before);
    await p.close();
  });
});
