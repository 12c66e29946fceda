// Chart model and coordinates on plain numbers: scales, view-state limits and easing, chart-type
// construction, and live ticks into the forming bar.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { Cols, colsOf, mergeTick, typeId } from "../../../ui/markets/src/chart/model.js";
import * as S from "../../../ui/markets/src/chart/scale.js";
import * as V from "../../../ui/markets/src/chart/view.js";
import { MAX_BOXES, autoBox, heikinAshi, lineBreak, rangeBars, renko } from "../../../ui/markets/src/chart/types.js";

const close = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) <= eps, `${a} ≈ ${b}`);
// Bars from closes: open = previous close, high/low 0.5 around the body.
function fromCloses(closes, t0 = 1000, tf = 60) {
  const bars = [];
  let prev = closes[0];
  closes.forEach((c, i) => {
    bars.push([t0 + i * tf, prev, Math.max(prev, c) + 0.5, Math.min(prev, c) - 0.5, c, 10, 2]);
    prev = c;
  });
  return colsOf(bars);
}

describe("scales", () => {
  test("bar x and its inverse, visible range and offset limits", () => {
    const [n, plotW, barW] = [500, 932, 6];
    for (const offset of [-6, 0, 37.5]) {
      const x = S.xOfBar(420, n, plotW, barW, offset);
      close(S.barAtX(x, n, plotW, barW, offset), 420);
    }
    // The newest bar at offset 0 sits half a bar in from the plot's right edge.
    assert.equal(S.xOfBar(n - 1, n, plotW, barW, 0), plotW - 3);
    const vc = S.visibleCount(plotW, barW);
    assert.equal(vc, 157);
    assert.deepEqual(S.visibleRange(n, plotW, barW, 10.4), { first: 488 - vc, last: 488 });
    assert.deepEqual(S.visibleRange(100, plotW, barW, 0), { first: 0, last: 99 });
    assert.equal(S.clampOffset(-1000, n, plotW, barW), -Math.floor(0.7 * vc));
    assert.equal(S.clampOffset(1e9, n, plotW, barW), n - 10);
    assert.equal(S.clampOffset(5, 4, plotW, barW), 0);
    assert.equal(S.clampBarW(0.1), 1.2);
    assert.equal(S.clampBarW(99), 48);
  });

  test("price scale: padding, flat range, zoom, shift and widening prices", () => {
    const a = S.priceScale(100, 110);
    close(a.lo, 99.4);
    close(a.hi, 110.6);
    const flat = S.priceScale(2, 2);
    close(flat.lo, 1.998);
    close(flat.hi, 2.002);
    const zero = S.priceScale(0, 0);
    assert.deepEqual([zero.lo, zero.hi], [-1, 1]);
    const z = S.priceScale(100, 110, { yZoom: 2, yShift: 1 });
    close(z.lo, 105 + 1 - 11.2);
    close(z.hi, 105 + 1 + 11.2);
    // An order 2 ranges above widens it (within 3), one 5 ranges away does not.
    const w = S.priceScale(100, 110, { extra: [[130, 3], [200, 3]] });
    close(w.hi, 130 + 30 * 0.06);
    for (const p of [99.4, 105, 110.6]) close(S.priceAtY(S.yOfPrice(p, a.lo, a.hi, 500), a.lo, a.hi, 500), p);
    assert.equal(S.yOfPrice(a.hi, a.lo, a.hi, 500), 8);
    assert.equal(S.yOfPrice(a.lo, a.lo, a.hi, 500), 492);
  });

  test("nice steps and label spacing", () => {
    for (const [x, want] of [
      [0.00013, 0.0001],
      [0.00016, 0.0002],
      [0.0004, 0.0005],
      [0.8, 1],
      [3.4, 2],
      [7.4, 5],
      [7.6, 10],
      [230, 200],
    ])
      close(S.niceNumber(x), want, want * 1e-9);
    close(S.priceStep(1.1, 1.2, 560), 0.01, 1e-12);
    assert.equal(S.timeLabelEvery(6), 16);
    assert.equal(S.timeLabelEvery(100), 1);
  });

  test("fractional index of a time, and time of an index beyond the ends", () => {
    const t = new Float64Array([1000, 1060, 1120, 1300]);
    close(S.indexOfTime(t, 4, 1090, 60), 1.5);
    close(S.indexOfTime(t, 4, 1180, 60), 2 + 1); // a gap in the bars: at most the next bar
    close(S.indexOfTime(t, 4, 1420, 60), 5);
    close(S.indexOfTime(t, 4, 880, 60), -2);
    assert.equal(S.timeOfIndex(t, 4, 5.2, 60), 1420);
    assert.equal(S.timeOfIndex(t, 4, -3, 60), 820);
    assert.equal(S.timeOfIndex(t, 4, 2.7, 60), 1120);
  });

  test("the drawn range glides, snaps near the goal and jumps when far", () => {
    let [lo, hi] = [100, 110];
    [lo, hi] = S.glideRange(lo, hi, 101, 111, 16);
    assert.ok(lo > 100 && lo < 101, "moves part of the way");
    close(lo - 100, 1 - Math.exp(-16 / 70));
    for (let k = 0; k < 200 && lo !== 101; k++) [lo, hi] = S.glideRange(lo, hi, 101, 111, 16);
    assert.deepEqual([lo, hi], [101, 111], "snaps exactly");
    assert.deepEqual(S.glideRange(100, 110, 200, 210, 16), [200, 210], "more than 2 ranges away jumps");
    assert.deepEqual(S.glideRange(100, 110, 101, 111, 16, true), [101, 111]);
    assert.deepEqual(S.glideRange(NaN, NaN, 1, 2, 16), [1, 2]);
  });

  test("time, price and value texts", () => {
    assert.equal(S.fmtTime(1700000000, 900), "22:13");
    assert.equal(S.fmtTime(1700000000, 900, true), "2023-11-14 22:13");
    assert.equal(S.fmtTime(1700000000, 86400, true), "2023-11-14");
    assert.equal(S.fmtLeft(3725), "1:02:05");
    assert.equal(S.fmtLeft(65), "01:05");
    assert.deepEqual([123.456, 1.23456, 0.0123456, 0.00123456].map(S.fmtValue), ["123.5", "1.23", "0.0123", "0.001235"]);
  });
});

describe("view state", () => {
  const [n, plotW] = [500, 932];

  test("zoom easing at the live edge keeps the newest bar in place", () => {
    const v = V.newView(6);
    const x0 = S.xOfBar(n - 1, n, plotW, v.barW, v.offset);
    V.zoomTo(v, 20, V.zoomAnchor(v, n, plotW, 100, false));
    let frames = 0;
    while (V.stepZoom(v, 16, n, plotW)) frames++;
    assert.ok(frames > 3 && frames < 200, `eases over frames (${frames})`);
    assert.equal(v.barW, 20);
    close(S.xOfBar(n - 1, n, plotW, v.barW, v.offset), x0, 1e-6);
  });

  test("zooming scrolled back keeps the bar under the pointer in place", () => {
    const v = V.newView(6);
    v.offset = 200;
    const px = 300;
    const under = S.barAtX(px, n, plotW, v.barW, v.offset);
    V.zoomTo(v, 3, V.zoomAnchor(v, n, plotW, px, false));
    while (V.stepZoom(v, 16, n, plotW));
    close(S.barAtX(px, n, plotW, v.barW, v.offset), under, 1e-6);
    V.zoomTo(v, 500, px);
    assert.equal(v.goalW, 48, "goal width clamped");
  });

  test("a glide decays and stops; the release speed needs a quick, recent flick", () => {
    const v = V.newView(6);
    v.offset = 100;
    v.glide = 1;
    let frames = 0;
    while (V.stepGlide(v, 16, n, plotW)) frames++;
    assert.ok(v.offset > 100 && frames > 10, "glided on");
    assert.equal(v.glide, 0);
    const flick = [[0, 0], [20, 10], [40, 30]];
    close(V.releaseSpeed(flick, 45), 0.75);
    assert.equal(V.releaseSpeed(flick, 101), 0, "released more than 60 ms after the last move");
    assert.equal(V.releaseSpeed([[0, 0], [40, 4]], 41), 0, "slower than 0.25 px/ms");
  });

  test("wheel: pan or zoom, factors and delta modes", () => {
    assert.equal(V.wheelKind(30, 10, false, false), "pan");
    assert.equal(V.wheelKind(10, 30, false, false), "zoom");
    assert.equal(V.wheelKind(0, 30, true, false), "pan");
    assert.equal(V.wheelKind(30, 0, false, true), "zoom");
    close(V.wheelZoomFactor(-100, false), Math.exp(0.25));
    close(V.wheelZoomFactor(-1000, false), Math.exp(0.35));
    close(V.wheelZoomFactor(10, true), Math.exp(-0.12));
    close(V.axisWheelFactor(1000), Math.exp(0.3));
    assert.deepEqual(V.wheelPixels({ deltaX: 0, deltaY: 3, deltaMode: 1 }), [0, 48]);
    assert.deepEqual(V.wheelPixels({ deltaX: 1, deltaY: 1, deltaMode: 2 }), [400, 400]);
    assert.equal(V.clampYZoom(100), 20);
    assert.equal(V.clampYZoom(0), 0.05);
  });
});

describe("chart types", () => {
  test("unknown types fall back to candles", () => {
    assert.equal(typeId("renko"), "renko");
    assert.equal(typeId("kagi"), "candles");
  });

  test("Heikin Ashi", () => {
    const src = colsOf([
      [0, 10, 12, 9, 11, 5, 1],
      [60, 11, 13, 10, 12, 6, 1],
    ]);
    const ha = heikinAshi(src);
    close(ha.o[0], 10.5);
    close(ha.c[0], 10.5);
    close(ha.h[0], 12);
    close(ha.l[0], 9);
    close(ha.o[1], 10.5);
    close(ha.c[1], 11.5);
    close(ha.h[1], 13);
    close(ha.l[1], 10);
    assert.deepEqual([ha.t[1], ha.v[1], ha.s[1]], [60, 6, 1]);
  });

  test("renko bricks up and down, volume sums and rising synthetic times", () => {
    // Band starts [10, 11]; 13.2 prints bricks 11-12 and 12-13; 9.9 prints 12-11 and 11-10.
    const src = colsOf([
      [100, 10, 10.5, 10, 10.2, 1, 0],
      [160, 10.2, 13.5, 10.2, 13.2, 2, 0],
      [220, 13.2, 13.2, 9.5, 9.9, 4, 0],
    ]);
    const { cols, note } = renko(src, 1);
    assert.equal(note, "");
    const bricks = cols.toBars().map((b) => [b[0], b[1], b[4], b[5]]);
    assert.deepEqual(bricks, [
      [160, 11, 12, 3],
      [161, 12, 13, 0],
      [220, 12, 11, 4],
      [221, 11, 10, 0],
    ]);
  });

  test("a box larger than the whole move prints nothing; a zero box says so", () => {
    const src = fromCloses([10, 10.4, 10.8, 10.3]);
    assert.equal(renko(src, 5).cols.n, 0);
    assert.equal(rangeBars(src, 50).cols.n, 1, "only the unfinished range bar");
    assert.match(renko(src, 0).note, /above zero/);
    assert.equal(renko(src, 0).cols.n, 0);
    assert.match(rangeBars(src, NaN).note, /above zero/);
    assert.equal(autoBox(colsOf([[0, 1, 1, 1, 1, 0, 0]])), 0, "flat bars give no automatic box");
  });

  test("a box tiny against the price range is bounded and says so", () => {
    const src = fromCloses([1.1, 1.2, 1.0, 1.3]);
    const started = process.hrtime.bigint();
    for (const build of [renko, rangeBars]) {
      const { cols, note } = build(src, 1e-12);
      assert.ok(cols.n <= MAX_BOXES, `${build.name}: at most ${MAX_BOXES} boxes`);
      assert.equal(cols.n, MAX_BOXES, `${build.name}: stopped at the bound`);
      assert.match(note, /too small for this price range: showing the first 100,000 boxes\./);
    }
    // A sanity bound for a hang, not a timing check: ~1e11 boxes would never finish.
    assert.ok(process.hrtime.bigint() - started < 30_000_000_000n);
  });

  test("range bars walk open, low, high, close and stay within the range", () => {
    const src = colsOf([
      [0, 10, 13, 9, 12, 8, 0],
      [60, 12, 13.5, 11, 11.2, 4, 0],
    ]);
    const { cols } = rangeBars(src, 2);
    const bars = cols.toBars();
    for (let i = 0; i < bars.length - 1; i++) {
      close(bars[i][2] - bars[i][3], 2, 1e-9);
      assert.ok(bars[i + 1][0] > bars[i][0], "times rise");
    }
    // 10 → 9 → 13 closes at 11 (9 + 2); 13.5 closes at 13; the fall to 11 closes at 11.5.
    assert.deepEqual(
      bars.map((b) => [b[1], b[2], b[3], b[4]]),
      [
        [10, 11, 9, 11],
        [11, 13, 11, 13],
        [13, 13.5, 11.5, 11.5],
        [11.5, 11.5, 11, 11.2],
      ],
    );
    let vol = 0;
    for (const b of bars) vol += b[5];
    close(vol, 12);
  });

  test("line break with 2 lines breaks sooner than with 3", () => {
    const src = fromCloses([10, 11, 12, 13, 11.5, 10.5, 9.5]);
    const two = lineBreak(src, 2).cols.toBars();
    const three = lineBreak(src, 3).cols.toBars();
    const firstDown = (bars) => bars.findIndex((b, i) => i > 0 && b[4] < b[1]);
    assert.ok(two.length > three.length);
    assert.ok(two[firstDown(two)][0] < three[firstDown(three)][0]);
    // Lines start where the previous line ended on the breaking side.
    assert.deepEqual(three.map((b) => [b[1], b[4]]), [[10, 10], [10, 11], [11, 12], [12, 13], [12, 9.5]]);
    assert.deepEqual(two.slice(4).map((b) => [b[1], b[4]]), [[12, 10.5], [10.5, 9.5]]);
  });

  test("automatic box: mean range of the last 300 bars, rounded", () => {
    const bars = [];
    for (let i = 0; i < 400; i++) bars.push([i * 60, 1, 1 + (i < 100 ? 1 : 0.00123), 1, 1, 0, 0]);
    assert.equal(autoBox(colsOf(bars)), 0.0012);
    assert.equal(autoBox(new Cols()), 0);
  });
});

describe("live ticks into the forming bar", () => {
  test("same period follows the price; a later period appends exactly one bar", () => {
    const cols = colsOf([[900, 1, 1.2, 0.9, 1.1, 5, 3]]);
    assert.equal(mergeTick(cols, 900, 1.3, 1700 * 1000), "same");
    assert.deepEqual(cols.bar(0), [900, 1, 1.3, 0.9, 1.3, 6, 3]);
    assert.equal(mergeTick(cols, 900, 0.8, 1799 * 1000), "same");
    assert.deepEqual(cols.bar(0), [900, 1, 1.3, 0.8, 0.8, 7, 3]);
    // Four periods later: one bar at the tick's period, opened at the last close.
    assert.equal(mergeTick(cols, 900, 0.85, 5 * 900 * 1000 + 10), "new");
    assert.equal(cols.n, 2);
    assert.deepEqual(cols.bar(1), [4500, 0.8, 0.85, 0.8, 0.85, 1, 3]);
  });

  test("no bars or no price: ignored", () => {
    const cols = new Cols();
    assert.equal(mergeTick(cols, 60, 1, 1000), "");
    assert.equal(cols.n, 0);
    const one = colsOf([[0, 1, 1, 1, 1, 0, 0]]);
    assert.equal(mergeTick(one, 60, "x", 1000), "");
  });

  test("prepending takes only bars older than the first and skips malformed ones", () => {
    const cols = colsOf([[300, 1, 1, 1, 1, 0, 0], [360, 2, 2, 2, 2, 0, 0]]);
    const added = cols.prepend([[180, 0, 0, 0, 0, 0, 0], [240, "x"], [300, 9, 9, 9, 9, 0, 0]]);
    assert.equal(added, 1);
    assert.deepEqual(Array.from(cols.t.subarray(0, cols.n)), [180, 300, 360]);
    assert.equal(cols.prepend([[400, 1, 1, 1, 1]]), 0);
  });
});
