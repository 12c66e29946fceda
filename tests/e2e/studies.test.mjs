// The study pop-ups in Chromium on the sample market through `tovik-markets --serve` (plain-browser
// mode), on a test page that mounts bare charts: the Indicators pop-up with its rows, reading and
// search, the own studies and their report cards, the settings dialog, the chart style panel, and
// the own studies painted where they belong.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { openApp, tipText } from "./harness.mjs";

const PAGE = readFileSync(new URL("./fixtures/studies.html", import.meta.url), "utf8");

async function studiesPage(app, { signedIn = false } = {}) {
  const page = await app.newPage("/studies-test.html", {
    prepare: async (p) => {
      await p.route(`${app.host.origin}/studies-test.html*`, (route) => route.fulfill({ contentType: "text/html", body: PAGE }));
      if (signedIn) await p.route(`${app.host.origin}/api/auth*`, (route) => route.fulfill({ contentType: "application/json", body: '{"ok":true,"signed_in":true}' }));
    },
  });
  await page.waitForFunction(() => !!window.T && window.T.panes.every((p) => p.chart.raw.n > 100));
  return page;
}

const refs = (page, k = 0) => page.evaluate((k) => window.T.panes[k].cfg.indicators, k);
const pop = (page) => page.locator(".ind-pop");

describe("studies on bare charts", () => {
  let app;
  before(async () => {
    app = await openApp();
  });
  after(async () => {
    if (app) await app.close();
  });

  test("the pop-up: empty list, search over 41, groups, two EMAs, rows, reading, hiding, removing", async () => {
    const page = await studiesPage(app);
    await page.click("#indBtn");
    await assert.doesNotReject(pop(page).getByText("None yet. Add one below.").waitFor());
    const search = pop(page).locator(".ind-search");
    assert.equal(await search.getAttribute("placeholder"), "Search 41 indicators");
    assert.deepEqual(await pop(page).locator(".ind-list h4").allTextContents(), ["Made by Tovik for you", "Tovik studies ours", "Trend", "Oscillators", "Volume (tick)"]);
    await search.fill("BOLL");
    assert.deepEqual(await pop(page).locator(".ind-add b").allTextContents(), ["Bollinger"]);
    assert.equal(await pop(page).locator(".ind-own").count(), 0);
    await search.fill("tick");
    assert.ok((await pop(page).locator(".ind-toggle b").allTextContents()).includes("Thrust"));
    await search.fill("");

    const ema = pop(page).locator('.ind-add[data-id="ema"]');
    await ema.click();
    await ema.click();
    const list = await refs(page);
    assert.deepEqual(list.map((r) => [r.type, r.color]), [["ema", undefined], ["ema", "#fbbf24"]]);
    assert.equal(await ema.locator("span").textContent(), "on this chart ×2 · add another");
    assert.equal(await tipText(ema), "On this chart: click to add another copy");
    const row = pop(page).locator(".ind-row").first();
    for (const title of ["Hide", "Settings: inputs, colours, line style, timeframes", "Ask Tovik: what it measures and what it shows now", "Settings", "Remove this copy"])
      assert.equal(await row.locator(`button:is([title="${title}"], [data-tip="${title}"])`).count(), 1, title);

    await row.locator('button[title^="Ask Tovik"]').click();
    const reading = pop(page).locator(".ind-reading").first();
    await reading.getByText("Sign in with Tovik for a written explanation.").waitFor();
    const text = await reading.textContent();
    assert.match(text, /An average of the close that weights recent bars more/);
    assert.match(text, /EMA: 1\.\d{5}, (up|down|flat) from 1\.\d{5} five bars earlier; the last close 1\.\d{5} is (above|below) it/);
    assert.match(text, /EURUSD M15 · from the bars on this chart · sample data/);
    // A live input refreshes the open reading.
    await row.locator(".ind-input").fill("5");
    await page.waitForFunction(() => window.T.panes[0].cfg.indicators[0].params.length === 5);
    await row.locator(".ind-input").fill("0");
    assert.equal((await refs(page))[0].params.length, 5);

    await row.locator('button:is([title="Hide"], [data-tip="Hide"])').click();
    assert.equal((await refs(page))[0].hidden, true);
    const legend = await page.evaluate(() => {
      const c = window.T.panes[0].chart;
      return c.legendItems(c.studyItems("overlay", performance.now())).map((it) => [it.ref.hidden, !!it.res]);
    });
    assert.deepEqual(legend, [[true, false], [false, true]]);
    await pop(page).locator('.ind-row button:is([title="Remove this copy"], [data-tip="Remove this copy"])').nth(1).click();
    assert.deepEqual((await refs(page)).map((r) => r.type), ["ema"]);
    await page.click("#indBtn");
    assert.equal(await pop(page).count(), 0);
    await page.close();
  });

  test("signed in, the reading asks Tovik with the study, its inputs and the chart", async () => {
    const page = await studiesPage(app, { signedIn: true });
    await page.evaluate(() => window.T.addStudy(window.T.panes[0], "bb"));
    await page.click("#indBtn");
    await pop(page).locator('button[title^="Ask Tovik"]').click();
    await pop(page).getByText("Ask Tovik to explain").click();
    assert.deepEqual(await page.evaluate(() => window.T.events), [
      'Explain the Bollinger (20, 2) indicator (id bb, params {"length":20,"mult":2}) on EURUSD M15: what it measures, and what its latest values on this chart show.',
    ]);
    await page.close();
  });

  test("own studies switch on and off, paint the regime strip, and Range Budget's card on M1 asks for more days", async () => {
    const page = await studiesPage(app);
    await page.click("#indBtn");
    const regime = pop(page).locator('.ind-toggle[data-id="tregime"]');
    await regime.click();
    assert.deepEqual((await refs(page)).map((r) => r.type), ["tregime"]);
    // The strip: 4 px high, its top 7 px above the bottom of the price area, in a label colour.
    const px = await page.evaluate(() => {
      const c = window.T.panes[0].chart;
      c.render();
      const F = c.F;
      const ctx = c.ctx;
      const dpr = c.size.dpr;
      const x = Math.round(F.x(F.n - 2) * dpr);
      const at = (y) => Array.from(ctx.getImageData(x, Math.round(y * dpr), 1, 1).data.slice(0, 3));
      return { strip: at(F.priceH - 5), above: at(F.priceH - 12) };
    });
    const colours = [[45, 212, 191], [59, 130, 246], [100, 116, 139], [51, 65, 85], [251, 191, 36]];
    const close = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 70);
    assert.ok(colours.some((c) => close(px.strip, c)), `strip pixel ${px.strip}`);
    await regime.click();
    assert.deepEqual(await refs(page), []);

    // Magnet bands reach the right edge at their zone; the cone sits past the last bar between its
    // quartiles: each changes its pixel against the same frame without the study's drawing.
    const painted = await page.evaluate(async (ids) => {
      const p = window.T.panes[0];
      const c = p.chart;
      const out = {};
      for (const id of ids) {
        window.T.addStudy(p, id);
        c.render();
        const res = c.studyItems("overlay", performance.now())[0].res;
        const F = c.F;
        let x;
        let y;
        if (id === "tmagnet") {
          const z = res.zones[0];
          [x, y] = [F.plotW - 4, F.y((z.top + z.bottom) / 2)];
        } else {
          const { cone, e, close, atr } = res;
          [x, y] = [F.x(e + 3), F.y(close + ((cone.q25[2] + cone.q75[2]) / 2) * atr)];
        }
        const dpr = c.size.dpr;
        const px = () => Array.from(c.ctx.getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data.slice(0, 3));
        const withIt = px();
        // The same frame with the study's own drawing left out.
        const def = c.studyItems("overlay", performance.now())[0].def;
        const draw = def.draw;
        def.draw = () => {};
        c.render();
        out[id] = [withIt, px()];
        def.draw = draw;
        p.cfg.indicators = [];
        c.setIndicators([]);
      }
      return out;
    }, ["tmagnet", "tdejavu"]);
    for (const [id, [a, b]] of Object.entries(painted)) assert.notDeepEqual(a, b, id);

    await page.evaluate(() => window.T.load(window.T.panes[0], "M1"));
    await pop(page).locator('.ind-card[data-id="tbudget"]').click();
    const dlg = page.locator(".dlg");
    assert.equal(await dlg.locator(".dlg-title").textContent(), "Range Budget · report card");
    await dlg.getByText("Not enough days loaded: switch to H1 or above for more days.").waitFor();
    assert.match(await dlg.textContent(), /EURUSD M1 · [\d,]+ bars · \d{4}-\d\d-\d\d → \d{4}-\d\d-\d\d · Sample data/);
    assert.match(await dlg.textContent(), /Measured on the bars loaded on this chart\. Past behaviour, not a promise\./);
    await dlg.getByText("Close").click();

    await pop(page).locator('.ind-card[data-id="tthrust"]').click();
    await dlg.locator(".rc-row").waitFor();
    assert.match(await dlg.locator(".rc-row").textContent(), /Next 5 bars went the way Thrust pointed/);
    assert.match(await dlg.locator(".rc-n").textContent(), /^n = \d+ · baseline 50%$/);
    await page.close();
  });

  test("settings: live changes, Cancel undoes them, a saved default applies to later copies, timeframes hide", async () => {
    const page = await studiesPage(app);
    await page.evaluate(() => window.T.addStudy(window.T.panes[0], "ema"));
    await page.click("#indBtn");
    await pop(page).locator('.ind-row button:is([title="Settings"], [data-tip="Settings"])').click();
    const dlg = page.locator(".ind-settings");
    assert.equal(await dlg.locator(".dlg-title").textContent(), "EMA 20 settings");
    await dlg.locator('input[data-param="length"]').fill("34");
    assert.equal((await refs(page))[0].params.length, 34);
    await dlg.getByRole("tab", { name: "Style" }).click();
    assert.equal(await dlg.locator(".set-key").textContent(), "Line");
    await dlg.locator('.swatch[data-color="#f472b6"]').click();
    await dlg.locator('[data-width="3"]').click();
    assert.deepEqual((await refs(page))[0].style, { colors: { v: "#f472b6" }, width: 3 });
    await dlg.getByText("Cancel").click();
    assert.deepEqual((await refs(page))[0].params, { length: 20 });
    assert.deepEqual((await refs(page))[0].style, {});

    await pop(page).locator('.ind-row button:is([title="Settings"], [data-tip="Settings"])').click();
    await dlg.locator('input[data-param="length"]').fill("34");
    await dlg.getByText("Save as default").click();
    await page.evaluate(() => {
      window.T.addStudy(window.T.panes[0], "ema");
      window.T.addStudy(window.T.panes[1], "ema");
    });
    assert.deepEqual((await refs(page, 0)).map((r) => r.params.length), [34, 34]);
    assert.deepEqual((await refs(page, 1)).map((r) => r.params.length), [34]);

    await pop(page).locator('.ind-row button:is([title="Settings"], [data-tip="Settings"])').first().click();
    await dlg.getByRole("tab", { name: "Visibility" }).click();
    await dlg.locator('input[data-tf="H1"]').check();
    await dlg.getByText("Done").click();
    const shown = await page.evaluate(() => {
      const p = window.T.panes[0];
      return [window.T.studyShown(p.cfg.indicators[0], 900), window.T.studyShown(p.cfg.indicators[0], 3600), p.chart.studyItems("overlay", 0).length];
    });
    assert.deepEqual(shown, [false, true, 1]);
    await page.close();
  });

  test("chart style: presets, type with its field, colours back to the theme, templates, new charts", async () => {
    const page = await studiesPage(app);
    await page.click("#moreBtn");
    const panel = page.locator(".style-pop");
    assert.match(await panel.locator(".sty-head").textContent(), /Chart style\s*EURUSD M15/);
    const box = await panel.boundingBox();
    const btn = await page.locator("#moreBtn").boundingBox();
    assert.equal(Math.round(box.y), Math.round(btn.y + btn.height + 6));
    assert.equal(Math.round(box.x), Math.max(8, Math.round(btn.x + btn.width - 340)));

    await panel.getByText("Midnight").click();
    const style = () => page.evaluate(() => window.T.panes[0].cfg.style);
    assert.equal((await style()).bg, "#060b1a");
    assert.equal(await page.evaluate(() => window.T.panes[0].chart.style.bg), "#060b1a");
    await panel.locator('button:is([title="Back to the theme"], [data-tip="Back to the theme"])').first().click();
    assert.equal((await style()).upBody, undefined);
    await panel.getByText("Line break").click();
    await panel.locator("input[data-lines]").fill("4");
    await panel.locator("input[data-lines]").dispatchEvent("change");
    assert.equal((await style()).lines, 4);
    assert.equal(await page.evaluate(() => window.T.panes[0].cfg.type), "linebreak");

    for (const name of ["Night gold", "Night gold"]) {
      await panel.getByText("Save as template").click();
      await page.locator(".dlg input").fill(name);
      await page.locator(".dlg").getByText("Save", { exact: true }).click();
      await page.getByText("Template “Night gold” saved.").first().waitFor();
    }
    const tpl = await page.evaluate(() => window.T.store.get("chartTemplates"));
    assert.deepEqual(tpl.map((t) => [t.name, t.type]), [["Night gold", "linebreak"]]);
    await panel.getByText("Use for new charts").click();
    await page.getByText("New charts open with this look.").waitFor();
    assert.equal((await page.evaluate(() => window.T.store.get("chartStyleNew"))).bg, "#060b1a");
    await panel.getByText("Reset", { exact: true }).click();
    assert.deepEqual(await style(), {});
    await page.close();
  });

  test("no page errors", () => {
    assert.deepEqual(app.problems, []);
  });
});
