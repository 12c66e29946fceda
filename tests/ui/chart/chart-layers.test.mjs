// Layer rules on plain data: drawing and order-line hit tests, pen strokes, study visibility and
// caching, the volume profile, Lens band alpha and the anchored VWAP.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { colsOf } from "../../../ui/markets/src/chart/model.js";
import { fibPrice, hitDrawing, measureLabel, moveHandle, riskLabels } from "../../../ui/markets/src/chart/renderers/drawings.js";
import { hitOrder, layoutOrders, orderLabel } from "../../../ui/markets/src/chart/renderers/orders.js";
import { avwapFrom, lensBandAlpha, volumeProfile } from "../../../ui/markets/src/chart/renderers/overlays.js";
import { drawVolume } from "../../../ui/markets/src/chart/renderers/series.js";
import { finishStroke, simplify } from "../../../ui/markets/src/chart/pen.js";
import { StudyCache, drawPane, paneRange, studyLabel, studyShown } from "../../../ui/markets/src/chart/studies.js";
import { CLASSICS } from "../../../ui/markets/src/chart/classics.js";
import { fmtAxis } from "../../../ui/markets/src/chart/scale.js";

// A plain geometry: one second is one pixel from t = 0, price p sits at y = 1000 - p.
const G = { xOfTime: (t) => t, y: (p) => 1000 - p, plotW: 800, priceH: 600, measure: (s) => 7 * s.length };
const d = (id, type, pts, extra = {}) => ({ id, type, pts: pts.map(([t, p]) => ({ t, p })), ...extra });

describe("drawing hit tests", () => {
  const drawings = [
    d("h", "hline", [[0, 500]]),
    d("v", "vline", [[300, 0]]),
    d("tr", "trend", [[100, 900], [200, 800]]),
    d("ry", "ray", [[100, 700], [150, 650]]),
    d("rc", "rect", [[400, 900], [500, 800]]),
    d("tx", "text", [[600, 900]], { text: "Hello" }),
    d("lg", "long", [[650, 700], [750, 690], [750, 720]]),
    d("pn", "pen", [[50, 300], [90, 300], [90, 340], [50, 340]], { closed: true }),
  ];
  const table = [
    ["on the horizontal line", 20, 503, "h"],
    ["5 px off the vertical line", 305, 50, "v"],
    ["on the trend segment", 150, 150, "tr"],
    ["beyond the trend segment's end", 260, 40, null],
    ["on the ray past its second point", 300, 500, "ry"],
    ["inside the rectangle widened by 4 px", 396, 150, "rc"],
    ["inside the text's label box", 620, 95, "tx"],
    ["inside the long box between stop and target", 700, 295, "lg"],
    ["inside a closed pen shape", 70, 680, "pn"],
    ["empty space", 560, 560, null],
  ];
  for (const [name, x, y, want] of table) {
    test(name, () => {
      const hit = hitDrawing(G, drawings, x, y, "");
      assert.equal(hit ? hit.drawing.id : null, want);
    });
  }

  test("the last drawn wins, and the selected drawing's handles come first", () => {
    const list = [d("a", "hline", [[0, 500]]), d("b", "hline", [[0, 502]])];
    assert.equal(hitDrawing(G, list, 10, 499, "").drawing.id, "b");
    const tr = d("t", "trend", [[100, 500], [200, 400]]);
    const over = d("o", "rect", [[90, 510], [110, 490]]);
    assert.equal(hitDrawing(G, [tr, over], 102, 500, "").drawing.id, "o");
    const hit = hitDrawing(G, [tr, over], 102, 500, "t");
    assert.deepEqual([hit.drawing.id, hit.handle], ["t", 0]);
  });

  test("moving the entry of a long position moves its stop and target by the same price", () => {
    const lg = d("lg", "long", [[650, 700], [750, 690], [750, 720]]);
    moveHandle(lg, 0, 660, 705);
    assert.deepEqual(lg.pts, [{ t: 660, p: 705 }, { t: 750, p: 695 }, { t: 750, p: 725 }]);
    moveHandle(lg, 3, 800, 0);
    assert.deepEqual([lg.pts[1].t, lg.pts[2].t, lg.pts[1].p], [800, 800, 695]);
  });

  test("labels: fibonacci levels, risk and reward, measure", () => {
    assert.ok(Math.abs(fibPrice(1.2, 1.1, 0.618) - 1.1618) < 1e-12);
    assert.deepEqual(riskLabels([{ p: 1.1 }, { p: 1.099 }, { p: 1.103 }], 0.0001), ["Target 30.0 pips · 3.00R", "Stop 10.0 pips"]);
    assert.equal(measureLabel(1.1, 1.1022, 12, 0.0001, 5), "+0.00220  ·  22.0 pips  ·  0.20%  ·  12 bars");
  });
});

describe("pen strokes", () => {
  const line = Array.from({ length: 30 }, (_, i) => [i * 5, i * 2 + (i % 2 ? 0.3 : 0)]);
  const box = [];
  for (let i = 0; i <= 20; i++) box.push([i * 5, 0]);
  for (let i = 0; i <= 12; i++) box.push([100, i * 5]);
  for (let i = 20; i >= 0; i--) box.push([i * 5, 60]);
  for (let i = 12; i >= 1; i--) box.push([0, i * 5]);
  const circle = Array.from({ length: 40 }, (_, i) => [100 + 50 * Math.cos((i / 40) * 2 * Math.PI), 100 + 50 * Math.sin((i / 40) * 2 * Math.PI)]);

  test("the smart pen: straight becomes a trend line, a box a rectangle, a circle a closed shape", () => {
    assert.equal(finishStroke(line, true).type, "trend");
    assert.deepEqual(finishStroke(box, true), { type: "rect", pts: [[0, 0], [100, 60]] });
    const c = finishStroke(circle, true);
    assert.equal(c.type, "pen");
    assert.equal(c.closed, true);
    assert.ok(c.pts.length >= 3 && c.pts.length <= 8);
    // A zigzag that neither runs straight nor comes back stays an open pen stroke.
    const scribble = Array.from({ length: 40 }, (_, i) => [i * 6, i % 4 < 2 ? (i % 2) * 30 : 60 - (i % 2) * 30]);
    const z = finishStroke(scribble, true);
    assert.equal(z.type, "pen");
    assert.ok(!z.closed && z.pts.length >= 3);
  });

  test("the plain pen keeps a simplified stroke; a dab makes nothing", () => {
    const p = finishStroke(line, false);
    assert.equal(p.type, "pen");
    assert.ok(p.pts.length < line.length && p.pts.length >= 2);
    assert.equal(finishStroke([[0, 0], [2, 2]], false), null);
    assert.deepEqual(simplify([[0, 0], [5, 0.5], [10, 0]], 1), [[0, 0], [10, 0]]);
  });
});

describe("order lines", () => {
  const line = (key, kind, price, extra = {}) => ({ key, kind, price, label: `${key} label`, drag: true, ...extra });

  test("lines of one kind within 20 px group under one label with a chip; open groups stack", () => {
    const lines = [line("a", "pend", 500), line("b", "pend", 490), line("c", "pend", 460), line("s", "sl", 495)];
    const lay = layoutOrders(G, lines, new Set());
    const byKey = Object.fromEntries(lay.rows.map((r) => [r.line.key, r]));
    assert.equal(byKey.a.chip, "+1");
    assert.equal(byKey.b.label, false);
    assert.equal(byKey.c.chip, "", "30 px away: its own group");
    assert.equal(byKey.s.label, true, "another kind is not grouped");
    const open = layoutOrders(G, lines, new Set(["a"]));
    const o = Object.fromEntries(open.rows.map((r) => [r.line.key, r]));
    assert.equal(o.a.chip, "−");
    assert.equal(o.b.labelY - o.a.labelY, 22);
  });

  test("lines off the price area become edge tags, at most 4 per edge, ghosts none", () => {
    const far = [1, 2, 3, 4, 5].map((k) => line(`t${k}`, "pend", 1000 + k * 20));
    const lay = layoutOrders(G, [...far, line("g", "ghost", 100), line("lo", "sl", 300)], new Set());
    assert.equal(lay.tags.top.length, 4);
    assert.deepEqual(lay.tags.bottom.map((t) => t.line.key), ["lo"]);
    assert.equal(lay.rows.length, 0);
  });

  test("hit boxes first, newest first; otherwise the nearest draggable line within 8 px", () => {
    const rows = [
      { line: line("a", "pend", 500), y: 500 },
      { line: line("b", "pend", 480, { drag: false }), y: 486 },
    ];
    const boxes = [
      { x0: 0, y0: 490, x1: 100, y1: 510, what: "label", line: rows[0].line },
      { x0: 60, y0: 492, x1: 80, y1: 508, what: "close", line: rows[0].line },
    ];
    assert.equal(hitOrder(boxes, rows, 70, 500).what, "close");
    assert.equal(hitOrder(boxes, rows, 300, 493).line.key, "a");
    assert.equal(hitOrder(boxes, rows, 300, 486), null, "the undraggable line is skipped");
    assert.equal(hitOrder(boxes, rows, 300, 470), null);
  });

  test("a dragged or ghost line's label: name, price, pips from ref and the money text", () => {
    const l = { kind: "ghost", name: "Stop", ref: 1.1, extra: (p) => `-$${((1.1 - p) * 1e5).toFixed(0)}` };
    assert.equal(orderLabel(l, 1.099, false, 5, 0.0001), "Stop 1.09900  -10.0 pips  -$100");
    assert.equal(orderLabel({ kind: "sl", label: "SL -$10" }, 1, false, 5, 0.0001), "SL -$10");
    const failing = { kind: "pend", name: "BUY LIMIT", extra: () => { throw new Error("x"); } };
    assert.equal(orderLabel(failing, 1.2, true, 2, 0.01), "BUY LIMIT 1.20");
  });
});

describe("studies", () => {
  test("a study restricted to H1 disappears on M15 and reappears on H1", () => {
    const ref = { id: "1", type: "ema", style: { tfs: ["H1"] } };
    assert.equal(studyShown(ref, 3600), true);
    assert.equal(studyShown(ref, 900), false);
    assert.equal(studyShown({ id: "2", type: "ema" }, 900), true);
    assert.equal(studyShown({ id: "3", type: "ema", hidden: true }, 900), false);
  });

  test("labels: parameter values for classic studies, the name for own ones", () => {
    const def = { name: "EMA", params: { period: 20, shift: 0 } };
    assert.equal(studyLabel(def, { params: { period: 50 } }), "EMA 50 0");
    assert.equal(studyLabel(def, {}, ", "), "EMA 20, 0");
    assert.equal(studyLabel({ name: "Regime", tovik: true, params: { n: 3 } }, {}), "Regime");
  });

  test("results are cached; a moved last close waits before recomputing, a new bar does not", () => {
    let calls = 0;
    const def = { params: { n: 2 }, calc: (bars) => (calls++, { v: bars.map((b) => b[4]) }) };
    const ref = { id: "x", type: "t" };
    const cols = colsOf(Array.from({ length: 100 }, (_, i) => [i * 60, 1, 2, 0, 1, 0, 0]));
    const cache = new StudyCache();
    cache.get(ref, def, cols, 0);
    cache.get(ref, def, cols, 100);
    assert.equal(calls, 1, "same bars: reused");
    cols.c[99] = 1.5;
    cache.get(ref, def, cols, 120);
    assert.equal(calls, 1, "only the last close moved: reused for 150 ms");
    cache.get(ref, def, cols, 160);
    assert.equal(calls, 2);
    cols.push(6000, 1, 1, 1, 1, 0, 0);
    cache.get(ref, def, cols, 161);
    assert.equal(calls, 3, "a new bar: computed again");
    const failing = { calc: () => { throw new Error("bad"); } };
    assert.equal(cache.get({ id: "y", type: "f" }, failing, cols, 0), null);
  });

  test("a pane's scale: its ends and its guide levels labelled in the decimals its span needs", () => {
    const texts = [];
    // A context that records the texts and ignores the rest.
    const ctx = new Proxy({}, { get: (o, k) => (k === "fillText" ? (t) => texts.push(t) : k in o ? o[k] : () => {}), set: (o, k, v) => ((o[k] = v), true) });
    const F = { ctx, plotW: 700, w: 760, first: 0, last: 2, n: 3, barW: 8, x: (i) => i * 10, pal: { axis: "#333", muted: "#999", text: "#ccc" } };
    drawPane(F, { def: CLASSICS.rsi, ref: { id: "r", type: "rsi" }, res: { v: new Float64Array([40, 55, 61.25]) } }, 400, 120, -1);
    assert.deepEqual(texts.slice(0, 5), ["100", "0", "30", "50", "70"]);
    assert.equal(texts[5], "RSI 14  61.25");
    assert.deepEqual([[0, 0, 100], [0.0004, -0.001, 0.002], [1.23456, 0, 3], [-12.5, -30, 30], [2.5e-7, 0, 1e-6]].map(([v, lo, hi]) => fmtAxis(v, lo, hi)), ["0", "0.0004", "1.2", "-13", "0"]);
  });

  // Bars are filled as rectangles one by one, so each must carry its own sign's colour.
  test("histogram and volume bars: one rectangle a bar from the base to its value, in its side's colour", () => {
    const rects = [];
    const paths = [];
    const ctx = new Proxy(
      {},
      {
        get: (o, k) => (k === "fillRect" ? (...r) => rects.push([o.fillStyle, ...r.map((v) => Math.round(v * 1e6) / 1e6)]) : k === "fill" ? () => paths.push(o.fillStyle) : k in o ? o[k] : () => {}),
        set: (o, k, v) => ((o[k] = v), true),
      },
    );
    const F = { ctx, plotW: 700, w: 760, first: 0, last: 3, n: 4, barW: 8, x: (i) => 20 + i * 10, pal: { axis: "#333", muted: "#999", text: "#ccc" } };
    // A fixed -10..10 scale on a pane at 400 of 120 px: zero at y 460, 1 is 5.2 px.
    const def = { ...CLASSICS.macd, range: [-10, 10] };
    drawPane(F, { def, ref: { id: "m", type: "macd" }, res: { m: new Float64Array(4), s: new Float64Array(4), h: new Float64Array([5, NaN, -2.5, 0.5]) } }, 400, 120, -1);
    const UP = "rgba(45,212,191,.45)";
    const DOWN = "rgba(59,130,246,.5)";
    assert.deepEqual(rects, [
      [UP, 18, 434, 4, 26],
      [UP, 48, 457.4, 4, 2.6],
      [DOWN, 38, 460, 4, 13],
    ]);
    assert.deepEqual(paths, []);

    rects.length = 0;
    const cols = colsOf([
      [0, 1, 1, 1, 1.2, 100, 0],
      [60, 1.2, 1, 1, 1.1, 50, 0],
      [120, 1.1, 1, 1, 1.3, 25, 0],
    ]);
    const c = { upWick: "#00ff00", downWick: "#ff0000" };
    drawVolume({ ctx, cols, first: 0, last: 2, barW: 10, body: 0.7, priceH: 200, c, x: (i) => 5 + i * 10 });
    assert.deepEqual(rects, [
      ["#00ff0026", 2, 174, 7, 26],
      ["#00ff0026", 22, 193.5, 7, 6.5],
      ["#ff000026", 12, 187, 7, 13],
    ]);
    assert.deepEqual(paths, []);
  });

  test("pane range: fixed, or the visible values padded by 10% with the histogram from zero", () => {
    assert.deepEqual(paneRange({ range: [0, 100] }, {}, 0, 1), { lo: 0, hi: 100 });
    const r = paneRange({ lines: [["a"]], hist: "h" }, { a: [NaN, 5, 10], h: [1, 2, 3] }, 0, 2);
    assert.deepEqual(r, { lo: -1, hi: 11 });
  });
});

describe("overlays", () => {
  test("volume profile: point of control and a value area holding 70%", () => {
    const cols = colsOf([
      [0, 1, 1.9, 1, 1.5, 10, 0],
      [60, 1.5, 1.5, 1.5, 1.5, 50, 0],
      [120, 1.5, 1.55, 1.45, 1.5, 30, 0],
    ]);
    const { vol, poc, vaLo, vaHi } = volumeProfile(cols, 0, 2, 1, 2, 10);
    assert.equal(poc, 5);
    let inside = 0;
    for (let b = vaLo; b <= vaHi; b++) inside += vol[b];
    assert.ok(inside >= 0.7 * 90);
    assert.ok(vaLo <= 5 && vaHi >= 5);
  });

  test("Lens band alpha and the anchored VWAP", () => {
    assert.equal(lensBandAlpha("none", 0.9), 0.25);
    assert.equal(lensBandAlpha("chop", 0.2), 0.35);
    assert.ok(Math.abs(lensBandAlpha("quiet", 0.83) - 0.95) < 1e-12);
    const cols = colsOf([
      [0, 1, 3, 1, 2, 0, 0],
      [60, 2, 6, 3, 3, 3, 0],
    ]);
    const out = avwapFrom(cols, 2, 0, new Float64Array(2));
    assert.equal(out[0], 2);
    assert.equal(out[1], (2 * 1 + 4 * 3) / 4);
  });
});
