// The rules behind the study pop-ups and the report cards, on plain data.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { registerCatalogue, CATALOGUE } from "../../../ui/markets/src/chart/catalogue.js";
import { runCheck, runCheckSliced } from "../../../ui/markets/src/chart/self-checks.js";
import {
  explainMessage,
  normColor,
  placeStylePanel,
  readDefaults,
  readRef,
  saveTemplate,
  takeInput,
  toggleStudy,
  verdict,
} from "../../../ui/markets/src/charts/study-rules.js";
import { walkBars } from "../fixtures/study-bars.mjs";

registerCatalogue();

test("colours are normalised", () => {
  for (const [given, want] of [
    ["#a3e635", "#a3e635"],
    ["#ABC", "#AABBCC"],
    [" #fff ", "#ffffff"],
    ["#abcd", "#22d3ee"],
    ["red", "#22d3ee"],
    ["rgba(1,2,3,.5)", "#22d3ee"],
    [42, "#22d3ee"],
    [null, "#22d3ee"],
  ])
    assert.equal(normColor(given), want, String(given));
});

test("inputs: whole-number defaults take whole numbers of at least 1, others any positive number", () => {
  for (const [dflt, text, want] of [
    [14, "21", 21],
    [14, "2.5", 7],
    [14, "0", 7],
    [14, "-3", 7],
    [14, "", 7],
    [14, "abc", 7],
    [0.25, "0.5", 0.5],
    [0.25, "0", 7],
    [0.25, "1e-3", 0.001],
    [2, "Infinity", 7],
  ])
    assert.equal(takeInput(dflt, text, 7), want, `${dflt} ← ${text}`);
});

describe("adding and toggling", () => {
  const add = (list, id, opts = {}) => toggleStudy(list, id, { newId: `${id}${list.length}`, ...opts });
  test("copies of a study get the copy colours in turn; the first keeps its own", () => {
    let list = [];
    for (let i = 0; i < 8; i++) list = add(list, "ema");
    assert.deepEqual(
      list.map((r) => r.color),
      [undefined, "#fbbf24", "#f472b6", "#a3e635", "#a78bfa", "#fb7185", "#34d399", "#fbbf24"],
    );
    assert.deepEqual(list[1].params, { length: 20 });
  });
  test("given colours or default colours keep a copy from the copy colour", () => {
    const one = add([], "ema");
    assert.equal(add(one, "ema", { style: { colors: { v: "#ffffff" } } })[1].color, undefined);
    assert.equal(add(one, "ema", { defaults: { params: {}, style: { colors: { v: "#000000" } } } })[1].color, undefined);
  });
  test("stored defaults, then given inputs, overlay the definition's", () => {
    const d = { params: { length: 34 }, style: { width: 2 } };
    const r = add([], "ema", { defaults: d })[0];
    assert.deepEqual([r.params, r.style], [{ length: 34 }, { width: 2 }]);
    assert.deepEqual(add([], "bb", { defaults: { params: { mult: 3 }, style: {} }, inputs: { length: 10 } })[0].params, { length: 10, mult: 3 });
  });
  test("an own study on the chart is removed without inputs and added again with them", () => {
    const on = add([], "tregime");
    assert.deepEqual(add(on, "tregime"), []);
    assert.equal(add(on, "tregime", { inputs: { length: 30 } }).length, 2);
    assert.deepEqual(add(on, "nosuch"), on);
  });
  test("stored defaults that do not read are ignored for that study only", () => {
    const all = { ema: { params: { length: 34 } }, rsi: { params: { length: 2.5 } }, sma: "x", bb: { params: { nope: 1 } }, atr: { style: [] } };
    assert.deepEqual(readDefaults(all, "ema"), { params: { length: 34 }, style: {} });
    for (const id of ["rsi", "sma", "bb", "atr", "nosuch"]) assert.deepEqual(readDefaults(all, id), { params: {}, style: {} }, id);
    assert.deepEqual(readDefaults(null, "ema"), { params: {}, style: {} });
  });
  test("stored references: unreadable ones drop, bad inputs fall away, unknown types stay as they are", () => {
    assert.equal(readRef(null), null);
    assert.equal(readRef({ id: 3, type: "ema" }), null);
    assert.equal(readRef({ id: "a" }), null);
    assert.deepEqual(readRef({ id: "a", type: "ema", params: { length: "x", bogus: 2 }, color: "#abc" }), {
      id: "a",
      type: "ema",
      params: {},
      style: {},
      hidden: false,
      color: "#aabbcc",
    });
    assert.deepEqual(readRef({ id: "b", type: "gone", params: { n: 5 } }).params, { n: 5 });
  });
});

test("the explain message names the study, its inputs and the chart", () => {
  const def = CATALOGUE.bb;
  assert.equal(
    explainMessage(def, { params: { length: 30 } }, "bb", "EURUSD", "H1"),
    'Explain the Bollinger (30, 2) indicator (id bb, params {"length":30,"mult":2}) on EURUSD H1: what it measures, and what its latest values on this chart show.',
  );
  assert.equal(
    explainMessage(CATALOGUE.vwap, {}, "vwap", "GBPUSD", "M5"),
    "Explain the VWAP indicator (id vwap) on GBPUSD M5: what it measures, and what its latest values on this chart show.",
  );
});

test("verdict chips and their counts", () => {
  for (const [row, chip, count] of [
    [{ value: null, cases: 0 }, "No cases on these bars", "n = 0"],
    [{ value: 0.7, cases: 12, baseline: 0.5 }, "Thin sample: 12 cases", "n = 12 · baseline 50%"],
    [{ value: 0.53, cases: 40, baseline: 0.5 }, "No clear edge over 50%", "n = 40 · baseline 50%"],
    [{ value: 0.62, cases: 40, baseline: 0.5 }, "12 pts above the 50% baseline", "n = 40 · baseline 50%"],
    [{ value: 0.4, cases: 40, baseline: 0.5 }, "10 pts below the 50% baseline", "n = 40 · baseline 50%"],
    [{ value: 0.57, cases: 40, aim: 0.5 }, "Band is well sized", "n = 40 · target 50%"],
    [{ value: 0.7, cases: 40, aim: 0.5 }, "Band is too wide", "n = 40 · target 50%"],
    [{ value: 0.3, cases: 40, aim: 0.5 }, "Band is too narrow", "n = 40 · target 50%"],
    [{ value: 0.8, cases: 31 }, "31 cases", "n = 31"],
  ])
    assert.deepEqual(verdict(row), { chip, count }, chip);
});

test("templates: a name of up to 24 characters, the same name replaced, the last 16 kept", () => {
  let list = [];
  for (let i = 0; i < 20; i++) list = saveTemplate(list, `t${i}`, { bg: "#000000" }, "candles");
  assert.equal(list.length, 16);
  assert.equal(list[0].name, "t4");
  list = saveTemplate(list, "t10", { bg: "#111111" }, "line");
  assert.equal(list.length, 16);
  assert.deepEqual(list[15], { name: "t10", style: { bg: "#111111" }, type: "line" });
  assert.equal(list.filter((t) => t.name === "t10").length, 1);
  assert.equal(saveTemplate([], "x".repeat(30), {}, "bars")[0].name.length, 24);
  assert.deepEqual(saveTemplate([], "   ", {}, "bars"), []);
});

test("the style panel sits 6 px under its button, 340 px left of its right edge, inside the window", () => {
  for (const [button, w, h, want] of [
    [{ bottom: 40, right: 900 }, 1600, 1000, { top: 46, left: 560 }],
    [{ bottom: 40, right: 200 }, 1600, 1000, { top: 46, left: 8 }],
    [{ bottom: 40, right: 1590 }, 1600, 1000, { top: 46, left: 1240 }],
    [{ bottom: 600, right: 900 }, 1600, 1000, { top: 340, left: 560 }],
    [{ bottom: 40, right: 900 }, 300, 500, { top: 8, left: 8 }],
  ])
    assert.deepEqual(placeStylePanel(button, w, h), want);
});

describe("self-checks", () => {
  test("Range Budget on 500 M1 bars has no rows and the note about more days", () => {
    const res = runCheck(CATALOGUE.tbudget.check(walkBars(500, 3, 60), CATALOGUE.tbudget.params));
    assert.deepEqual(res, { rows: [], notes: ["Not enough days loaded: switch to H1 or above for more days."] });
    const h1 = runCheck(CATALOGUE.tbudget.check(walkBars(2000, 3, 3600), CATALOGUE.tbudget.params));
    assert.equal(h1.rows[0].label, "Days that went past 100% of their 20-day average range");
    assert.ok(h1.rows[0].cases > 30);
  });
  test("every check gives rows of shares with their cases, and notes", () => {
    const bars = walkBars(2500, 8);
    for (const id of ["tregime", "tmagnet", "tthrust"]) {
      const res = runCheck(CATALOGUE[id].check(bars, CATALOGUE[id].params));
      for (const r of res.rows) assert.ok(r.cases > 0 && r.value >= 0 && r.value <= 1, `${id}: ${r.label}`);
      assert.ok(res.notes.length, id);
    }
    const reg = runCheck(CATALOGUE.tregime.check(bars, CATALOGUE.tregime.params));
    assert.ok(reg.groups.length >= 2 && reg.groups.every((g) => g.count >= 10));
    assert.match(reg.check.text, /^Trend and Expansion bars moved \d+\.\d× ATR; Range and Quiet \d+\.\d×\.$/);
  });
  test("Déjà vu's check in slices gives the same result as at once", async () => {
    const bars = walkBars(900, 6);
    const p = CATALOGUE.tdejavu.params;
    const whole = runCheck(CATALOGUE.tdejavu.check(bars, p));
    const sliced = await runCheckSliced(CATALOGUE.tdejavu.check(bars, p), 0.01, (fn) => setImmediate(fn));
    assert.deepEqual(sliced, whole);
    assert.ok(whole.rows[0].cases > 10);
    assert.deepEqual(
      whole.rows.map((r) => [r.label, r.aim, r.baseline]),
      [
        ["Outcome inside the middle band", 0.5, undefined],
        ["Outcome on the same side as the median path", undefined, 0.5],
      ],
    );
  });
});
