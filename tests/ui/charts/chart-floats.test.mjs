// Floating chart windows as boxes: opening box, drag limits and snapping, resize minimum, the four
// arrangements, and what an area resize does.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as G from "../../../ui/markets/src/charts/geometry.js";

const AREA = { w: 1000, h: 600 };

test("opening boxes: the i-th default, a saved box, fitted into a real area", () => {
  const cases = [
    [0, AREA, null, { x: 40, y: 30, w: 550, h: 360 }],
    [2, { w: 2000, h: 1000 }, null, { x: 96, y: 86, w: 560, h: 380 }],
    [0, AREA, { x: 900, y: -50, w: 400, h: 300 }, { x: 600, y: 0, w: 400, h: 300 }],
    [0, AREA, { x: 5000, y: 5000, w: 1400, h: 900 }, { x: 0, y: 0, w: 1000, h: 600 }],
    [0, { w: 200, h: 100 }, { x: 5000, y: 10, w: 400, h: 300 }, { x: 5000, y: 10, w: 400, h: 300 }],
  ];
  for (const [i, area, saved, want] of cases) assert.deepEqual(G.openBox(i, area, saved), want);
  assert.deepEqual(G.cascadeBox(9, AREA), { x: 40, y: 40, w: 620, h: 372 });
  assert.deepEqual(G.cascadeBox(0, { w: 300, h: 200 }), { x: 12, y: 12, w: 320, h: 220 });
});

test("dragging keeps 120 px in view, the top above the last 40 px, and snaps free windows within 8 px", () => {
  const box = { x: 100, y: 100, w: 400, h: 300 };
  const cases = [
    [-2000, 0, {}, { x: -280, y: 100 }],
    [2000, 2000, {}, { x: 880, y: 560 }],
    [0, -500, {}, { x: 100, y: 0 }],
    [-95, 7, { snap: true }, { x: 0, y: 107 }],
    [495, 0, { snap: true }, { x: 600, y: 100 }],
    [9, 0, { snap: true }, { x: 109, y: 100 }],
    [0, 0, { snap: true, others: [{ x: 505, y: 0, w: 100, h: 100 }] }, { x: 105, y: 100 }],
    [-95, 0, { snap: false }, { x: 5, y: 100 }],
  ];
  for (const [dx, dy, o, want] of cases) {
    const got = G.dragBox(box, dx, dy, AREA, o);
    assert.deepEqual({ x: got.x, y: got.y }, want, `${dx},${dy}`);
  }
});

test("resizing keeps 320 by 200 and stays in the area", () => {
  const box = { x: 100, y: 100, w: 400, h: 300 };
  const cases = [
    ["se", 50, 20, { x: 100, y: 100, w: 450, h: 320 }],
    ["se", -500, -500, { x: 100, y: 100, w: 320, h: 200 }],
    ["nw", -500, -500, { x: 0, y: 0, w: 500, h: 400 }],
    ["nw", 300, 300, { x: 180, y: 200, w: 320, h: 200 }],
    ["e", 2000, 0, { x: 100, y: 100, w: 900, h: 300 }],
    ["s", 0, 2000, { x: 100, y: 100, w: 400, h: 500 }],
    ["n", 0, 50, { x: 100, y: 150, w: 400, h: 250 }],
  ];
  // A window mostly off the left edge keeps 120 px in view when narrowed.
  assert.deepEqual(G.resizeBox({ x: -300, y: 0, w: 500, h: 300 }, "e", -400, 0, AREA), { x: -300, y: 0, w: 420, h: 300 });
  assert.deepEqual(G.resizeBox({ x: 800, y: 0, w: 500, h: 300 }, "w", 300, 0, AREA), { x: 880, y: 0, w: 420, h: 300 });
  for (const [dir, dx, dy, want] of cases) assert.deepEqual(G.resizeBox(box, dir, dx, dy, AREA), want, dir);
});

test("arrangements", () => {
  assert.deepEqual(G.arrange("cascade", 3, AREA), [
    { x: 10, y: 10, w: 920, h: 520 },
    { x: 40, y: 40, w: 920, h: 520 },
    { x: 70, y: 70, w: 920, h: 520 },
  ]);
  assert.equal(G.arrange("cascade", 40, AREA)[0].w, 320);
  const tile = G.arrange("tile", 3, AREA);
  assert.deepEqual(tile.map((b) => [b.x, b.y, b.w, b.h]), [
    [4, 4, 494, 294],
    [502, 4, 494, 294],
    [4, 302, 992, 294],
  ]);
  assert.deepEqual(G.arrange("cols", 2, AREA).map((b) => [b.x, b.w, b.h]), [[4, 494, 592], [502, 494, 592]]);
  assert.deepEqual(G.arrange("rows", 2, AREA).map((b) => [b.y, b.w, b.h]), [[4, 992, 294], [302, 992, 294]]);
  assert.deepEqual(G.arrange("tile", 0, AREA), []);
});

test("an area resize scales free windows (at least 320 by 200) and moves others back inside", () => {
  const box = { x: 500, y: 300, w: 400, h: 300 };
  assert.deepEqual(G.resizeArea(box, AREA, { w: 500, h: 300 }, true), { x: 180, y: 100, w: 320, h: 200 });
  assert.deepEqual(G.resizeArea(box, AREA, { w: 2000, h: 1200 }, true), { x: 1000, y: 600, w: 800, h: 600 });
  assert.deepEqual(G.resizeArea(box, AREA, { w: 700, h: 500 }, false), { x: 300, y: 200, w: 400, h: 300 });
});
