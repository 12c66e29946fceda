import { describe, test } from "node:test";
import assert from "node:assert/strict";

const R = await import("../../../ui/markets/src/orderflow/of-rules.js");
const { generate } = await import("../../../tools/of-preview/generate.mjs");

describe("heat colours", () => {
  const table = R.heatColours();
  test("256 entries through the five stops, the curve bending low intensities down", () => {
    assert.equal(table.length, 256);
    for (const [v, want] of [
      [0, [0, 0, 0, 0]],
      [255, [255, 245, 225, 255]],
    ])
      assert.deepEqual(table[v], want, `entry ${v}`);
    // t = 0.45 lands on the third stop exactly: v = 255 × 0.45^(1/1.7).
    const v45 = Math.round(255 * Math.pow(0.45, 1 / 1.7));
    const t = Math.pow(v45 / 255, 1.7);
    assert.ok(Math.abs(t - 0.45) < 0.01);
    for (const [k, x] of [30, 150, 210, 230].entries()) assert.ok(Math.abs(table[v45][k] - x) <= 4, `channel ${k}: ${table[v45]}`);
    // Between two stops the channels move one way only.
    for (let v = 1; v < 256; v++) assert.ok(table[v][3] >= table[v - 1][3], `alpha falls at ${v}`);
  });
});

describe("axis steps", () => {
  test("the first step not below the wanted spacing, the largest when none is", () => {
    for (const [rows, h, want] of [
      [40, 680, 5],
      [120, 680, 10],
      [400, 340, 50],
      [5000, 100, 100],
    ])
      assert.equal(R.priceStep(rows, h), want, `${rows} rows in ${h} px`);
    for (const [cols, w, want] of [
      [100, 1200, 12],
      [720, 1200, 60],
      [720, 400, 180],
      [99999, 90, 360],
    ])
      assert.equal(R.timeStep(cols, w), want, `${cols} columns in ${w} px`);
  });
});

describe("the heatmap's view", () => {
  test("zoom keeps 40 columns to all of them, and at least 10 rows, inside the data", () => {
    let view = { c0: 0, c1: 720, r0: 0, r1: 320 };
    for (let i = 0; i < 60; i++) [view.c0, view.c1] = R.zoomTime(view, 700, -400, 720);
    assert.ok(Math.abs(view.c1 - view.c0 - 40) < 1e-9, `${view.c1 - view.c0} columns`);
    assert.ok(view.c0 >= 0 && view.c1 <= 720);
    for (let i = 0; i < 60; i++) [view.c0, view.c1] = R.zoomTime(view, 10, 400, 720);
    assert.deepEqual([view.c0, view.c1], [0, 720]);
    for (let i = 0; i < 60; i++) [view.r0, view.r1] = R.zoomPrice(view, 315, -400, 320);
    assert.ok(Math.abs(view.r1 - view.r0 - 10) < 1e-9 && view.r1 <= 320);
  });

  test("the first price span: mids' range plus 60 around their centre, columns without both sides skipped, clamped", () => {
    const lo = 1000;
    assert.deepEqual(R.initialRows([[lo + 100, lo + 101], [null, lo + 400], [lo + 120, lo + 121]], lo, 320), { r0: 70.5, r1: 150.5 });
    assert.deepEqual(R.initialRows([[lo + 2, lo + 3]], lo, 320), { r0: 0, r1: 32.5 });
    assert.deepEqual(R.initialRows([[lo + 318, lo + 319]], lo, 320), { r0: 288.5, r1: 320 });
    assert.deepEqual(R.initialRows([[null, null]], lo, 320), { r0: 0, r1: 320 });
  });

  test("easing closes a quarter of the gap and snaps within 0.05", () => {
    assert.equal(R.ease(0, 100), 25);
    assert.equal(R.ease(99.96, 100), 100);
  });
});

describe("replay", () => {
  test("at 300× it stops at the last column; play there starts again from 0", () => {
    const cols = 720;
    let s = { col: 500, playing: true };
    let frames = 0;
    while (s.playing && frames < 10000) {
      s = R.replayStep(s.col, 1 / 60, 300, 15, cols);
      frames++;
    }
    assert.deepEqual(s, { col: cols - 1, playing: false });
    // 219 columns at 20 a second: about 11 s of 60 Hz frames.
    assert.ok(Math.abs(frames - 657) <= 1, `${frames} frames`);
    for (const [col, want] of [
      [cols - 1, 0],
      [cols - 2, 0],
      [cols - 3, cols - 3],
      [10, 10],
    ])
      assert.equal(R.replayStart(col, cols), want, `from ${col}`);
  });
});

describe("footprint rows", () => {
  const cells = [
    [46001, 3, 1],
    [46004, 0, 7],
    [46009, 2, 2],
    [46010, 5, 0],
    [46019, 1, 9],
  ];
  test("grouping by 1, 2, 5 and 10 ticks keeps the bar's delta and volume", () => {
    const base = R.footprintTotals(R.footprintRows(cells, 1));
    assert.deepEqual([base.delta, base.volume], [8, 30]);
    for (const [ticks, prices] of [
      [1, [46001, 46004, 46009, 46010, 46019]],
      [2, [46000, 46004, 46008, 46010, 46018]],
      [5, [46000, 46005, 46010, 46015]],
      [10, [46000, 46010]],
    ]) {
      const rows = R.footprintRows(cells, ticks);
      assert.deepEqual(rows.map((r) => r[0]), prices, `${ticks} ticks`);
      const t = R.footprintTotals(rows);
      assert.deepEqual([t.delta, t.volume], [base.delta, base.volume], `${ticks} ticks`);
    }
    assert.deepEqual(R.footprintRows(cells, 10), [[46000, 5, 10], [46010, 6, 9]]);
    assert.equal(R.footprintTotals(R.footprintRows(cells, 10)).top, 0);
  });

  test("cell colours: teal when buying leads, blue otherwise, brighter with size and imbalance", () => {
    assert.equal(R.cellFill(0, 10, 10), "rgba(45,212,191,1.008)".replace("1.008", String(+(0.72 * 1.4).toFixed(3))));
    assert.equal(R.cellFill(5, 5, 20), `rgba(45,212,191,${+((0.12 + 0.3) * 0.4).toFixed(3)})`);
    assert.match(R.cellFill(6, 4, 20), /^rgba\(59,130,246,/);
  });
});

describe("time and sales", () => {
  const tape = [
    [0, 1, 1, "B"],
    [1, 1, 25, "S"],
    [2, 1, 3, "B"],
    [3, 1, 40, "B"],
  ];
  test("newest first, up to what is revealed, from the minimum size", () => {
    assert.deepEqual(R.tapeRows(tape, 4, 1).map((p) => p[0]), [3, 2, 1, 0]);
    assert.deepEqual(R.tapeRows(tape, 3, 3).map((p) => p[0]), [2, 1]);
    assert.deepEqual(R.tapeRows(tape, 4, 20).map((p) => p[2]), [40, 25]);
  });
});

describe("the generated session", () => {
  const d = generate();
  test("has every field, consistent in size, the same from one run to the next", () => {
    for (const k of ["source", "symbol", "contract", "day", "start_utc", "end_utc", "t0", "tick", "lo", "levels", "heat_sec", "heat_cols", "heat", "bbo", "dom", "bars", "footprint", "tape", "big", "big_lots", "tape_from", "tape_to", "events", "trades"])
      assert.ok(k in d, k);
    assert.equal(d.source, "Generated sample session (not exchange data)");
    assert.equal(Buffer.from(d.heat, "base64").length, d.heat_cols * d.levels);
    assert.equal(d.bbo.length, d.heat_cols);
    assert.equal(d.dom.length, d.heat_cols);
    assert.ok(d.dom.every(([b, a]) => b.length === a.length && b[0][0] < a[0][0]));
    assert.ok(d.bbo.some(([b]) => b === null), "a gap in the best bid");
    assert.ok(d.big.length && d.big.every((p) => p[2] >= d.big_lots));
    // Each one-minute bar's delta is bought minus sold, and the cumulative delta adds them up.
    let cum = 0;
    for (const b of d.bars) assert.equal(b[8], (cum += b[5] - b[6]));
    assert.equal(JSON.stringify(generate()), JSON.stringify(d));
  });
});
