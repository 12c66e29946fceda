// Tovik Lens in the page, through the real host on the sample market and the fake cloud serving
// generated models: installs signed out and signed in, the Lens page with its cards, quality and
// tour, and Lens on a chart pane of the markets page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, launchBrowser, repoRoot, waitUntil } from "../e2e/harness.mjs";
import { signIn, startPair } from "./pair.mjs";

let pair;
let browser;
let context;
let models;
const problems = [];

before(async () => {
  models = mkdtempSync(path.join(tmpdir(), "tovik-lens-page-"));
  execFileSync("/usr/bin/python3", [path.join(repoRoot, "tools/lens-models/generate.py"), models]);
  [pair, browser] = await Promise.all([startPair({ lensDir: path.join(models, "cloud") }), launchBrowser()]);
  context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
});

after(async () => {
  await browser?.close().catch(() => {});
  await pair?.stop();
  rmSync(models, { recursive: true, force: true });
  assert.deepEqual(problems, []);
});

// A new page session of the main page, on `hash` page, with store entries put in first.
async function open(pageId, store = {}) {
  const page = await context.newPage();
  // Cloud pages run beside the C++ suites, whose load can hold a page's answer for many seconds.
  page.setDefaultTimeout(30000);
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !/favicon/.test(m.location().url || "")) problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem("lens.seeded")) return;
    sessionStorage.setItem("lens.seeded", "1");
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(`tovik.markets.${k}`, JSON.stringify(v));
  }, { page: pageId, ...store });
  await page.goto(`${pair.host.origin}/?token=${pair.host.token}`);
  const shown = await booted(page);
  assert.equal(shown.failed, undefined);
  return page;
}

const toastWith = (page, text) => page.locator(".toast", { hasText: text }).first().waitFor();

test("signed out, an install button toasts the host's sentence", async () => {
  const page = await open("lens");
  await page.locator("#p-lens .lens-state", { hasText: "Not installed yet" }).waitFor();
  assert.equal(await page.locator("#p-lens .lens-card .lens-reading").first().textContent(), "Install Tovik Lens above to see it on your markets.");
  await page.click('#p-lens [data-install="mid"]');
  await toastWith(page, "Install failed: Sign in to download Lens models.");
  await page.close();
});

test("signed in with nothing installed, the first list load installs Light, checks the PC and Auto follows its pick", async () => {
  await signIn(pair);
  const page = await open("lens");
  await page.locator("#p-lens .lens-state", { hasText: "Ready · Light" }).waitFor({ timeout: 30000 });
  const auto = await waitUntil(page, () => {
    const b = document.querySelector('#p-lens [data-tier="auto"]');
    return b && /\(/.test(b.textContent) && b.textContent;
  }, null, { timeout: 30000 });
  const scan = await pair.get("/api/lens/scan");
  assert.equal(auto, `Auto (${{ low: "Light", mid: "Standard", high: "Max" }[scan.pick]})`);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.lensAutoDone"))), true);
  const installs = pair.cloud.log.filter((r) => /lens\/manifest|lens\/file/.test(r.path || r.url || ""));
  assert.ok(installs.length > 0);
  // Auto uses the pick: the reading's tier. With only Light installed every model reads Light.
  await page.click('#p-lens [data-install="low"]');
  await toastWith(page, "Lens is up to date.");
  await page.close();
});

// Holds the page's next Lens reading back until `release()`; later ones go straight through.
// `which(body)`, when given, picks the reading to hold: two readings asked for one after the other
// can reach the host in either order, as each first gathers its bars.
async function holdNextRead(page, which = () => true) {
  let release;
  const released = new Promise((r) => (release = r));
  const state = { held: false, delivered: false, release: () => release() };
  await page.route(`${pair.host.origin}/__shell/invoke`, async (route) => {
    const call = JSON.parse(route.request().postData() || "null");
    if (state.held || !call || !call.args || call.args.path !== "/api/lens/read" || !which(call.args.body)) return route.fallback();
    state.held = true;
    await released;
    const res = await route.fetch();
    await route.fulfill({ response: res });
    state.delivered = true;
  });
  return state;
}

const pageText = (page, sel) => page.locator(`#p-lens ${sel}`).allInnerTexts();

test("the Lens page: cards in order with their views, pills and readings, the tour, quality and the previewed market", async () => {
  const page = await open("lens", { lensTier: "auto" });
  await page.locator("#p-lens .lens-state", { hasText: "Ready · Light" }).waitFor();
  assert.deepEqual(await pageText(page, ".lens-cards .lens-name"), ["Tempo", "Reach", "Odds", "Fatigue", "Echo"]);
  assert.deepEqual(await pageText(page, ".lens-cards .lens-tag"), ["preview", "preview", "preview", "preview", "beta"]);
  await page.locator('#p-lens .lens-card[data-model="predictor"] .lens-say').waitFor({ timeout: 20000 });
  const reach = await page.locator('#p-lens .lens-card[data-model="predictor"]').innerText();
  assert.match(reach, /±\d+ pips in the next hour/);
  assert.match(reach, /In the next hour price will most likely stay between \d\.\d{5} and \d\.\d{5}\./);
  assert.equal(await page.locator('#p-lens .lens-card[data-model="odds"] .lens-meter').count(), 1);
  assert.match(await page.locator('#p-lens .lens-card[data-model="odds"] .lens-label').innerText(), /^Conditions: (Poor|Fair|Good)$/);
  assert.deepEqual(await pageText(page, '.lens-card[data-model="dejavu"] .lens-pill'), ["Move size held up when checked", "Direction did not"]);
  assert.deepEqual(await pageText(page, ".lens-training b"), ["Pairs", "Impact", "Scout"]);
  // Advanced: the table and the longer text, kept per model.
  await page.click('#p-lens .lens-card[data-model="predictor"] [data-lens-view="advanced"]');
  assert.equal(await page.locator('#p-lens .lens-card[data-model="predictor"] .lens-adv tr').count(), 6);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.lensViews"))), { predictor: "advanced" });

  // The tour: from the header, arrows, dots, Escape; a card opens it at its step.
  await page.click('#p-lens [data-tour="intro"]');
  const count = () => page.locator(".lens-tour .lt-count").innerText();
  assert.equal(await count(), "Step 1 of 7");
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator(".lens-tour .lt-title").innerText(), "Tempo: the market's mood");
  await page.click('.lens-tour [data-step="6"]');
  assert.equal(await page.locator(".lens-tour .lt-title").innerText(), "How to use it");
  assert.equal(await page.locator('.lens-tour [data-tour="next"]').innerText(), "Done");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".lens-tour").count(), 0);
  await page.locator('#p-lens .lens-card[data-model="odds"] summary').click();
  await page.click('#p-lens .lens-card[data-model="odds"] [data-tour="odds"]');
  assert.equal(await page.locator(".lens-tour .lt-title").innerText(), "Odds: is now a good time?");
  await page.keyboard.press("Escape");

  // Quality: stored, and the page reads again.
  const logged = () => page.evaluate(() => (JSON.parse(localStorage.getItem("tovik.markets.lensLog")) || []).length);
  await page.click('#p-lens [data-tier="mid"]');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.lensTier"))), "mid");
  await page.locator('#p-lens [data-tier="mid"].on').waitFor();
  await page.locator('#p-lens .lens-card[data-model="regime"] .lens-label').waitFor();

  // Preview on: a reading that ends after the choice changed is dropped.
  // Gold's reading, told by its point (two digits).
  const held = await holdNextRead(page, (body) => body && body.point === 0.01);
  await page.selectOption('#p-lens select[data-act="symbol"]', "XAUUSD");
  await page.selectOption('#p-lens select[data-act="symbol"]', "USDJPY");
  await page.locator('#p-lens .lens-card[data-model="predictor"] .lens-adv').waitFor();
  held.release();
  // The held reading is logged as it ends, just before the page decides to drop it.
  await waitUntil(page, () => (JSON.parse(localStorage.getItem("tovik.markets.lensLog")) || []).some((e) => e.symbol === "XAUUSD"));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  const prices = await page.locator('#p-lens .lens-card[data-model="predictor"] .lens-adv td').first().innerText();
  assert.match(prices, /^1\d\d\.\d{3} to 1\d\d\.\d{3}/); // USDJPY's, not gold's
  assert.equal(await page.locator('#p-lens select[data-act="symbol"]').inputValue(), "USDJPY");
  assert.ok((await logged()) >= 3);
  await page.close();
});

test("text from outside goes into the page as text", async () => {
  const page = await context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.route(`${pair.host.origin}/__shell/invoke`, async (route) => {
    const call = JSON.parse(route.request().postData() || "null");
    if (!call || !call.args || call.args.path !== "/api/lens/read") return route.fallback();
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: { ok: false, error: '<img src=x onerror="window.hit=1">bad' } }) });
  });
  await page.addInitScript(() => localStorage.setItem("tovik.markets.page", '"lens"'));
  await page.goto(`${pair.host.origin}/?token=${pair.host.token}`);
  await booted(page);
  const err = page.locator('#p-lens .lens-card[data-model="regime"] .lens-err');
  await err.waitFor({ timeout: 20000 });
  assert.equal(await err.innerText(), '<img src=x onerror="window.hit=1">bad');
  assert.equal(await page.locator("#p-lens img").count(), 0);
  await page.close();
});

// The active chart pane, its Lens controller and a pixel reader of its canvas.
const paneState = (page) =>
  page.evaluate(async () => {
    const { hooks } = await import("/src/app/main.js");
    const { lensParts } = await import("/src/lens/start.js");
    const pane = hooks.grid.activePane;
    const r = lensParts.layers.last(pane);
    return { symbol: pane.cfg.symbol, lens: pane.cfg.lens || null, read: r && r.ok ? r.symbol : r ? r.error : null, chip: pane.el.querySelector(".lens-chip")?.innerText ?? null };
  });

test("Lens on a chart pane: strip, cone, horizon, a dropped late reading, drops and the saved layout", async () => {
  const page = await open("markets", { lensTier: "low", tf: "M15" });
  await waitUntil(page, async () => {
    const { hooks } = await import("/src/app/main.js");
    const p = hooks.grid && hooks.grid.activePane;
    return p && p.chart && p.chart.raw && p.chart.raw.n > 100;
  }, null, { timeout: 20000 });
  // Lens off: the pane menu offers it; a drop of Reach turns it on with only that layer.
  const menu = await page.evaluate(async () => {
    const { hooks } = await import("/src/app/main.js");
    return hooks.grid.lensItems(hooks.grid.activePane).map((i) => i.label);
  });
  assert.deepEqual(menu, ["Tovik Lens: regime and likely range"]);
  await page.evaluate(async () => {
    const { hooks } = await import("/src/app/main.js");
    const dt = new DataTransfer();
    dt.setData("application/x-tovik-lens", "predictor");
    hooks.grid.activePane.el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await toastWith(page, "Reach added to EURUSD.");
  await waitUntil(page, async () => {
    const { hooks } = await import("/src/app/main.js");
    const l = hooks.grid.activePane.chart.lens;
    return l && l.cone && !l.band;
  }, null, { timeout: 20000 });
  assert.deepEqual((await paneState(page)).lens.layers, { regime: false, predictor: true, odds: false, pressure: false, dejavu: false });

  // All layers: the strip at the bottom of the price area in its call's colour, the cone right of the last bar.
  const px = await page.evaluate(async () => {
    const { hooks } = await import("/src/app/main.js");
    const { lensParts } = await import("/src/lens/start.js");
    const pane = hooks.grid.activePane;
    await lensParts.layers.set(pane, { layers: { regime: true, odds: true, pressure: true } });
    const c = pane.chart;
    const lens = c.lens;
    const band = lens.band[lens.band.length - 1];
    const step = lens.cone.steps[1];
    const read = (rec) => {
      c.setLens(rec);
      c.render();
      const F = c.F;
      const dpr = c.size.dpr;
      const at = (x, y) => Array.from(c.ctx.getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data.slice(0, 3));
      return { strip: at(F.xOfTime(band.t) - 1, F.priceH - 4), cone: at(F.xOfTime(step.t) - 2, F.y(step.p[2]) + 1) };
    };
    const on = read(lens);
    const off = read(null);
    c.setLens(lens);
    return { on, off, call: lens.band.at(-1).call };
  });
  const RGB = { chop: [148, 163, 184], volatile: [245, 158, 11], quiet: [96, 165, 250], none: [100, 116, 139] };
  const toward = (pxOn, pxOff, rgb) => pxOn.every((v, i) => Math.abs(v - rgb[i]) <= Math.abs(pxOff[i] - rgb[i]));
  assert.ok(toward(px.on.strip, px.off.strip, RGB[px.call]) && px.on.strip.join() !== px.off.strip.join(), `strip ${px.on.strip} vs ${px.off.strip} for ${px.call}`);
  assert.notEqual(px.on.cone.join(), px.off.cone.join());

  // "1 hour" keeps the cone's first two steps; the chip reads the pane's Lens.
  await page.evaluate(async () => {
    const { hooks } = await import("/src/app/main.js");
    const { lensParts } = await import("/src/lens/start.js");
    await lensParts.layers.set(hooks.grid.activePane, { opts: { horizon: 4 } });
  });
  const steps = await page.evaluate(async () => {
    const { hooks } = await import("/src/app/main.js");
    const cone = hooks.grid.activePane.chart.lens.cone;
    return cone.steps.map((s) => s.t - cone.t0);
  });
  assert.deepEqual(steps, [900, 3600]);
  assert.match((await paneState(page)).chip, /^Lens/);

  // A reading for a symbol the pane left is dropped.
  const held = await holdNextRead(page);
  await page.evaluate(async () => {
    const { hooks } = await import("/src/app/main.js");
    const { lensParts } = await import("/src/lens/start.js");
    lensParts.layers.refresh(hooks.grid.activePane, true);
    hooks.grid.setPaneSymbol(hooks.grid.activePane, "GBPUSD");
  });
  await waitUntil(page, async () => {
    const { hooks } = await import("/src/app/main.js");
    const { lensParts } = await import("/src/lens/start.js");
    const r = lensParts.layers.last(hooks.grid.activePane);
    return r && r.symbol === "GBPUSD";
  }, null, { timeout: 20000 });
  held.release();
  await waitUntil(page, () => (JSON.parse(localStorage.getItem("tovik.markets.lensLog")) || []).filter((e) => e.symbol === "EURUSD").length > 0);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal((await paneState(page)).read, "GBPUSD");

  // The pane's Lens is kept in the layout across a reload.
  await waitUntil(page, () => (JSON.parse(localStorage.getItem("tovik.markets.chartTabs")) || []).some((t) => t.symbol === "GBPUSD" && t.lens && t.lens.on && t.lens.opts.horizon === 4));
  await page.reload();
  await booted(page);
  const back = await waitUntil(page, async () => {
    const { hooks } = await import("/src/app/main.js");
    const p = hooks.grid && hooks.grid.activePane;
    return p && p.cfg.lens && p.el.querySelector(".lens-chip") && { lens: p.cfg.lens, symbol: p.cfg.symbol };
  }, null, { timeout: 20000 });
  assert.equal(back.symbol, "GBPUSD");
  assert.equal(back.lens.on, true);
  assert.equal(back.lens.opts.horizon, 4);
  assert.equal(back.lens.layers.regime, true);
  await page.close();
});

test("the assistant's Lens tools over the page's Lens member, with the calendar's heads-up", async () => {
  const page = await open("markets", { lensTier: "low" });
  const got = await page.evaluate(async () => {
    const { hooks } = await import("/src/app/main.js");
    const { chatToolEnv } = await import("/src/assistant/tool-env.js");
    const { runAssistantTool } = await import("/src/assistant/tool-catalogue.js");
    const env = chatToolEnv(() => hooks.grid);
    const read = await runAssistantTool("get_lens", { symbol: "EURUSD" }, env);
    const set = await runAssistantTool("set_lens", { horizon: "next bar", bands: "50" }, env);
    return { read, set, active: hooks.grid.activePane.cfg.symbol };
  });
  assert.equal(got.read.symbol, "EURUSD");
  for (const name of ["Tempo", "Reach", "Odds", "Fatigue"]) assert.equal(typeof got.read[name].reads, "string", name);
  assert.ok(Array.isArray(got.read.Tempo.trust));
  assert.ok(got.read.Echo);
  assert.match(got.read.heads_up, /^High-impact news within 24 hours: USD Core CPI m\/m at \d{4}-\d\d-\d\d \d\d:\d\d UTC\. Lens ranges/);
  assert.equal(got.set.done, true);
  assert.equal(got.set.note, `Lens updated on ${got.active}`);
  assert.deepEqual(got.set.lens.opts, { cone: "50", horizon: 1, strip: true });
  await page.close();
});

test("the guard pauses a flat rig of the sample market through the real desk, and lets it run again", async () => {
  const page = await open("markets");
  // Whether the desk's rig runs, once the account the page holds says `want`.
  const runs = (want) =>
    waitUntil(page, async (want) => {
      const { S } = await import("/src/store.js");
      const rig = ((S.account && S.account.bots) || []).find((b) => b.id === "lensguard.t1");
      return rig && rig.running === want;
    }, want);
  const start = await page.evaluate(async () => {
    const { trade } = await import("/src/trading/trade.js");
    return trade.desk({ cmd: "bot_start", bot: "lensguard.t1", name: "Calm hands", script: "export function onBar(ctx) {}\n", symbol: "EURUSD", tf: 60 }, true);
  });
  assert.equal(start.ok, true, JSON.stringify(start));
  await runs(true);
  const tick = (call) =>
    page.evaluate(async (call) => {
      const { S, store } = await import("/src/store.js");
      const { trade } = await import("/src/trading/trade.js");
      const { toast } = await import("/src/kit/pop.js");
      const { createLensGuard } = await import("/src/lens/guard.js");
      store.set("lensGuard", { ...store.get("lensGuard", {}), "lensguard.t1": { ...(store.get("lensGuard", {})["lensguard.t1"] || {}), chop: true } });
      const lens = { ready: true, models: async () => ({}), read: async (symbol) => ({ ok: true, symbol, results: { regime: { ok: true, call }, odds: { ok: true, poor: false } } }) };
      const guard = createLensGuard({ lens, rigs: () => S.account.bots, desk: (c) => trade.desk(c, true), store, toast });
      await guard.tick();
      return store.get("lensGuard", {})["lensguard.t1"];
    }, call);
  assert.deepEqual(await tick("chop"), { chop: true, paused: true, hold: false, why: "choppy market" });
  await toastWith(page, "Calm hands sits out: Lens says choppy market on EURUSD.");
  await runs(false);
  assert.deepEqual(await tick("quiet"), { chop: true, paused: false, hold: false, why: null });
  await toastWith(page, "Calm hands is back: Lens no longer says choppy market.");
  await runs(true);
  await page.evaluate(async () => (await import("/src/trading/trade.js")).trade.desk({ cmd: "bot_stop", bot: "lensguard.t1", close_positions: true }, true));
  await page.close();
});

test("the Navigator's Lens rows, the chip's customize popup and the Lens dialog's check of this PC", async () => {
  const page = await open("markets", { lensTier: "low", navOpen: { lens: true } });
  const pane = () =>
    page.evaluate(async () => {
      const { hooks } = await import("/src/app/main.js");
      const p = hooks.grid.activePane;
      return { symbol: p.cfg.symbol, lens: p.cfg.lens };
    });
  const start = await waitUntil(page, async () => {
    const { hooks } = await import("/src/app/main.js");
    const p = hooks.grid && hooks.grid.activePane;
    return p && p.el.querySelector(".lens-chip") && p.cfg.symbol;
  }, null, { timeout: 20000 });
  const rows = page.locator("#navTree .nv-sec[data-sec='lens'] .nv-row");
  await waitUntil(page, () => document.querySelectorAll("#navTree .nv-sec[data-sec='lens'] .nv-row").length === 6);
  assert.deepEqual(await rows.locator(".nv-label").allInnerTexts(), ["Tempo", "Reach", "Odds", "Fatigue", "Echo", "All of Tovik Lens"]);
  assert.equal(await rows.nth(4).getAttribute("draggable"), "true");
  await page.evaluate(() => [...document.querySelectorAll("#navTree .nv-sec[data-sec='lens'] .nv-row")][4].click());
  await toastWith(page, `Echo added to ${start}.`);
  assert.equal((await pane()).lens.layers.dejavu, true);
  await waitUntil(page, () => document.querySelectorAll("#navTree .nv-sec[data-sec='lens'] .nv-row .nv-tag.on").length >= 2);

  // The gear: the customize popup of this chart; each change applies at once.
  await page.evaluate(async () => (await import("/src/app/main.js")).hooks.grid.activePane.el.querySelector(".lens-chip-gear").click());
  const pop = page.locator(".lens-pop");
  assert.match(await pop.innerText(), new RegExp(`Lens on ${start}\\s+This chart only`));
  // The sample market's broker card lies over the charts inside the program: clicks go to the elements.
  await page.evaluate(() => {
    document.querySelector(".lens-pop [data-horizon='24']").click();
    const box = document.querySelector(".lens-pop input[data-layer='predictor']");
    box.click();
  });
  await waitUntil(page, async () => {
    const l = (await import("/src/app/main.js")).hooks.grid.activePane.cfg.lens;
    return l.opts.horizon === 24 && l.layers.predictor === false;
  });
  await page.keyboard.press("Escape");
  await pop.waitFor({ state: "detached" });

  // The rest of the chip: the Lens dialog, whose check times the models again. Its trust lines come
  // from the chart's reading, which a sanitised host beside the other suites can be slow to give.
  await waitUntil(page, async () => {
    const { hooks } = await import("/src/app/main.js");
    const { lensParts } = await import("/src/lens/start.js");
    const r = lensParts.layers && lensParts.layers.last(hooks.grid.activePane);
    return !!(r && r.ok && Object.values(r.results || {}).some((x) => x && x.ok && x.card && x.card.length));
  }, null, { timeout: 60000 });
  await page.evaluate(async () => (await import("/src/app/main.js")).hooks.grid.activePane.el.querySelector(".lens-chip-brand").click());
  const dlg = page.locator(".dlg", { hasText: "How far to trust it" });
  await dlg.waitFor();
  assert.deepEqual(await dlg.locator(".lens-dsec-head b").allInnerTexts(), ["Tempo", "Reach", "Odds", "Fatigue", "Echo"]);
  await dlg.locator("[data-act='check']", { hasText: "Check this PC again" }).evaluate((b) => b.click());
  await dlg.locator(".lens-check", { hasText: /^Done: (Light|Standard|Max) fits this PC$/ }).waitFor({ timeout: 30000 });
  await toastWith(page, "Lens set ");
  await page.keyboard.press("Escape");
  await page.close();
});
