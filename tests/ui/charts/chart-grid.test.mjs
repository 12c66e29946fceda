// The chart grid's rules: the layout table, normalising stored tabs (bad values included), which
// tab each pane shows, split shares, closing a chart, links, stored windows, names.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import * as R from "../../../ui/markets/src/charts/rules.js";

const SAMPLE = ["EURUSD", "GBPUSD", "USDJPY", "XAUUSD"];
let n = 0;
const opts = (over = {}) => ({ names: SAMPLE, resolve: () => null, newId: () => `id${++n}`, ...over });

describe("layouts", () => {
  test("menu order, pane counts and stepping down", () => {
    assert.deepEqual(R.LAYOUT_ORDER, ["1", "2", "3", "4", "6", "2r", "free"]);
    const counts = Object.fromEntries(R.LAYOUTS.map((l) => [l.id, R.paneCount(l.tree)]));
    assert.deepEqual(counts, { 1: 1, 2: 2, "2r": 2, 3: 3, 4: 4, 6: 6, free: 0 });
    assert.equal(R.layoutId("9"), "1");
    assert.equal(R.layoutId({}), "1");
    for (const [from, to] of [["6", "4"], ["4", "3"], ["3", "2"], ["2", "1"], ["2r", "1"]]) assert.equal(R.STEP_DOWN[from], to);
  });
});

describe("normalising tabs", () => {
  test("a fresh profile: EURUSD M15 with EMA 20 and EMA 50; later places take the defaults", () => {
    const tabs = R.readTabs(null, null, opts());
    assert.equal(tabs.length, 1);
    const t = tabs[0];
    assert.deepEqual([t.symbol, t.want, t.tf, t.type, t.volume], ["EURUSD", "EURUSD", "M15", "candles", true]);
    assert.deepEqual(t.indicators.map((r) => [r.type, r.params.length, r.color]), [["ema", 20, "#3b82f6"], ["ema", 50, "#3b82f6"]]);
    const second = R.normaliseTab({}, 1, opts());
    assert.deepEqual([second.symbol, second.tf, second.indicators], ["GBPUSD", "H1", []]);
    assert.equal(R.normaliseTab({}, 5, opts()).symbol, "GBPUSD");
    assert.equal(R.normaliseTab({}, 0, opts({ tf0: "H4" })).tf, "H4");
    assert.equal(R.normaliseTab({}, 0, opts({ tf0: "H7" })).tf, "M15");
  });

  test("stored values that do not read fall back to defaults", () => {
    const cases = [
      ["not an object", "tab", { symbol: "EURUSD", tf: "M15", type: "candles" }],
      ["unknown symbol", { symbol: "NOPE", tf: "M15" }, { symbol: "EURUSD", want: "NOPE" }],
      ["unknown timeframe and type", { symbol: "USDJPY", tf: "M7", type: "kagi" }, { symbol: "USDJPY", tf: "M15", type: "candles" }],
      ["indicators not a list", { indicators: "ema" }, { indicators: 2 }],
      ["anchors not numbers", { anchors: [1, "x", null, 2, 3, 4, 5, 6, 7] }, { anchors: [1, 2, 3, 4, 5, 6] }],
      ["volume off stays off", { volume: false }, { volume: false }],
    ];
    for (const [name, raw, want] of cases) {
      const t = R.normaliseTab(raw, 0, opts());
      for (const [k, v] of Object.entries(want)) {
        assert.deepEqual(k === "indicators" ? t.indicators.length : t[k], v, `${name}: ${k}`);
      }
      assert.ok(t.id, name);
    }
  });

  test("a broker symbol with a suffix maps to the market's name", () => {
    assert.equal(R.mapSym("EURUSDm", ["EURUSD"], () => null), "EURUSD");
    assert.equal(R.mapSym("GBPUSD.pro", ["GBPUSD"], () => null), "GBPUSD");
    assert.equal(R.mapSym("gold", ["XAUUSD"], (x) => (x === "gold" ? "XAUUSD" : null)), "XAUUSD");
    assert.equal(R.mapSym("NOPE", SAMPLE, () => null), null);
    assert.equal(R.normaliseTab({ want: "XAUUSD#", symbol: "X" }, 2, opts()).symbol, "XAUUSD");
  });

  test("with no market symbols yet a tab keeps its saved name", () => {
    assert.equal(R.normaliseTab({ symbol: "USDJPY" }, 3, opts({ names: [] })).symbol, "USDJPY");
    assert.equal(R.normaliseTab({}, 3, opts({ names: [] })).symbol, "EURUSD");
  });

  test("the older panes list converts, ids stay unique, a new tab takes the new-tab style", () => {
    const tabs = R.readTabs("oops", [{ symbol: "XAUUSD", tf: "H1" }, 7], opts());
    assert.deepEqual(tabs.map((t) => [t.symbol, t.tf]), [["XAUUSD", "H1"], ["GBPUSD", "H1"]]);
    const dup = R.readTabs([{ id: "a" }, { id: "a" }], null, opts());
    assert.notEqual(dup[0].id, dup[1].id);
    assert.deepEqual(R.normaliseTab({}, 1, opts({ styleNew: { zoom: 8 } })).style, { zoom: 8 });
    assert.deepEqual(R.normaliseTab({ id: "k" }, 1, opts({ styleNew: { zoom: 8 } })).style, {});
  });
});

describe("slots", () => {
  const tabs = () => [{ id: "a" }, { id: "b" }, { id: "c" }];
  const make = (i) => ({ id: `new${i}` });
  test("missing, repeated and floating tabs give way to free tabs, then new ones", () => {
    const cases = [
      ["saved", ["b", "a"], [], 2, ["b", "a"]],
      ["repeated", ["a", "a"], [], 2, ["a", "b"]],
      ["missing", ["zz", "c"], [], 2, ["a", "c"]],
      ["not a list", "a", [], 1, ["a"]],
      ["floating", ["a"], ["a"], 1, ["b"]],
      ["more panes than tabs", [], ["c"], 4, ["a", "b", "new3", "new4"]],
    ];
    for (const [name, slots, floating, count, want] of cases) {
      const list = tabs();
      assert.deepEqual(R.fillSlots(count, slots, list, new Set(floating), make), want, name);
    }
  });
});

describe("split shares", () => {
  test("stored shares are used only when they read and match the count", () => {
    assert.deepEqual(R.sharesFor({ "4.0": [0.25, 0.75] }, "4.0", 2), [0.25, 0.75]);
    for (const bad of [[0.5], [0.2, "x"], [0.5, -1], "0.5", null]) assert.deepEqual(R.sharesFor({ p: bad }, "p", 2), [0.5, 0.5]);
    assert.deepEqual(R.sharesFor([], "p", 3).length, 3);
  });
  test("a drag keeps both neighbours at 0.12 at least and their sum", () => {
    const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 1e-9);
    assert.ok(near(R.dragShares([0.5, 0.5], 0, 0.1), [0.6, 0.4]));
    assert.ok(near(R.dragShares([0.5, 0.5], 0, 0.9), [0.88, 0.12]));
    assert.ok(near(R.dragShares([0.2, 0.3, 0.5], 1, -0.6), [0.2, 0.12, 0.68]));
  });
});

describe("closing a chart", () => {
  const tabs = (...ids) => ids.map((id) => ({ id }));
  test("steps the layout down, keeps the others, or refuses the last chart", () => {
    const four = R.planClose({ layout: "4", slots: ["a", "b", "c", "d"], tabs: tabs("a", "b", "c", "d"), floats: [] }, "b");
    assert.deepEqual([four.layout, four.slots, four.tabs.map((t) => t.id)], ["3", ["a", "c", "d"], ["a", "c", "d"]]);
    const one = R.planClose({ layout: "1", slots: ["a"], tabs: tabs("a", "b", "w"), floats: [{ tab: "w" }] }, "a");
    assert.deepEqual(one.slots, ["b"]);
    assert.equal(R.planClose({ layout: "1", slots: ["a"], tabs: tabs("a", "w"), floats: [{ tab: "w" }] }, "a").refused, R.LAST_CHART);
    assert.equal(R.planClose({ layout: "free", slots: [], tabs: tabs("w"), floats: [{ tab: "w" }] }, "w").refused, R.LAST_CHART);
    const win = R.planClose({ layout: "1", slots: ["a"], tabs: tabs("a", "w"), floats: [{ tab: "w" }] }, "w");
    assert.deepEqual([win.floats, win.tabs.map((t) => t.id)], [[], ["a"]]);
    const hidden = R.planClose({ layout: "1", slots: ["a"], tabs: tabs("a", "h"), floats: [] }, "h");
    assert.deepEqual([hidden.layout, hidden.slots, hidden.tabs.length], ["1", ["a"], 1]);
  });
});

describe("stored links, windows and names", () => {
  test("links default to crosshair only", () => {
    assert.deepEqual(R.readLinks(null), { symbol: false, interval: false, cross: true });
    assert.deepEqual(R.readLinks({ symbol: "yes", interval: true, cross: false }), { symbol: false, interval: true, cross: false });
  });
  test("windows: known tabs once, in rising z, boxes that do not read dropped", () => {
    const got = R.readFloats(
      [{ tab: "a", x: 1, y: 2, w: 300, h: 200, z: 12 }, { tab: "b", x: "1", y: 2, w: 3, h: 4, z: 11 }, { tab: "a", x: 0, y: 0, w: 1, h: 1 }, { tab: "zz" }, 5],
      new Set(["a", "b"]),
    );
    assert.deepEqual(got, [{ tab: "b", box: null, z: 11 }, { tab: "a", box: { x: 1, y: 2, w: 300, h: 200 }, z: 12 }]);
    assert.deepEqual(R.readFloats({}, new Set()), []);
  });
  test("workspace names lose control and invisible characters and stop at 32", () => {
    assert.equal(R.cleanWsName("Lon\u0000don\u200b open\n"), "London open");
    assert.equal(R.cleanWsName("x".repeat(40)), "x".repeat(32));
    assert.equal(R.cleanWsName("😀".repeat(33)), "😀".repeat(32));
    assert.equal(R.cleanWsName(null), "");
  });
  test("picture names carry symbol, timeframe and the UTC minute", () => {
    assert.equal(R.pictureName("EURUSD", "M15", new Date(Date.UTC(2026, 11, 16, 2, 5, 59))), "tovik-EURUSD-M15-2026-12-160205.png");
  });
});
