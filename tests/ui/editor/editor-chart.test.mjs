// The editor chart's tools: what a chat keeps of its drawings, the coder's marks on the chart, the
// replay bar's range and the visual test's pace and frames.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  chartTool,
  dashCorner,
  frameAt,
  markDrawings,
  replayRange,
  textDrawing,
  userDrawings,
  visualStart,
  visualTick,
} from "../../../ui/markets/src/editor/chart-tools.js";

const T0 = Date.UTC(2026, 10, 10) / 1000;
const bars = Array.from({ length: 48 }, (_, i) => [T0 + i * 3600, 1, 1.1, 0.9, 1.05]);

describe("drawing", () => {
  test("the pen arms the plain or the smart pen; an unknown tool is the cursor", () => {
    const cases = [
      ["pen", "free", "pen"],
      ["pen", "smart", "pens"],
      ["pen", undefined, "pen"],
      ["rect", "smart", "rect"],
      ["hline", "", "hline"],
      ["fib", "", "cursor"],
    ];
    for (const [id, pen, want] of cases) assert.equal(chartTool(id, pen), want, `${id} ${pen}`);
  });

  test("a chat keeps the trader's drawings as stored, never the coder's marks or bad records", () => {
    const list = [
      { id: "a", type: "rect", pts: [{ t: T0, p: 1.1 }, { t: T0 + 3600, p: 1 }], selected: true },
      { id: "mark0", by: "coder", type: "hline", pts: [{ t: 0, p: 1.05 }] },
      { id: "b", type: "trend", pts: [{ t: T0, p: NaN }, { t: T0, p: 1 }] },
      { id: "c", type: "pen", closed: true, pts: [{ t: T0, p: 1 }, { t: T0 + 60, p: 1.01 }, { t: T0 + 120, p: 1 }] },
    ];
    assert.deepEqual(userDrawings(list), [
      { id: "a", type: "rect", pts: [{ t: T0, p: 1.1 }, { t: T0 + 3600, p: 1 }] },
      { id: "c", type: "pen", pts: [{ t: T0, p: 1 }, { t: T0 + 60, p: 1.01 }, { t: T0 + 120, p: 1 }], closed: true },
    ]);
    assert.deepEqual(userDrawings(null), []);
  });

  test("a text is one line of at most 80 characters; blank text or no point adds nothing", () => {
    const at = { time: T0, price: 1.2 };
    const d = textDrawing(`  skip\n this   ${"x".repeat(100)}`, at, "t1");
    assert.equal(d.type, "text");
    assert.equal([...d.text].length, 80);
    assert.ok(d.text.startsWith("skip this x"));
    assert.deepEqual(d.pts, [{ t: T0, p: 1.2 }]);
    assert.equal(textDrawing("   ", at, "t2"), null);
    assert.equal(textDrawing("hi", { time: NaN, price: 1 }, "t3"), null);
    assert.equal(userDrawings([d]).length, 1, "the chat keeps it");
  });

  test("the coder's marks become boxes, levels and texts of the coder; unreadable ones are left out", () => {
    const marks = [
      { kind: "box", from: "2026-11-10 02:00", to: T0 + 5 * 3600, low: 1, high: 1.1, by: "coder" },
      { kind: "level", price: 1.05 },
      { kind: "text", text: "breakout", price: 1.08 },
      { kind: "text", text: "at ms", at: (T0 + 3600) * 1000, price: 1.02 },
      { kind: "box", from: "yesterday", to: T0, low: 1, high: 2 },
      { kind: "level", price: null },
      null,
    ];
    const out = markDrawings(marks, T0 + 47 * 3600);
    assert.deepEqual(
      out.map((d) => [d.type, d.pts]),
      [
        ["rect", [{ t: T0 + 7200, p: 1.1 }, { t: T0 + 5 * 3600, p: 1 }]],
        ["hline", [{ t: 0, p: 1.05 }]],
        ["text", [{ t: T0 + 47 * 3600, p: 1.08 }]],
        ["text", [{ t: T0 + 3600, p: 1.02 }]],
      ],
    );
    assert.ok(out.every((d) => d.by === "coder" && d.color));
    assert.deepEqual(userDrawings(out), [], "marks are never saved as the trader's");
  });
});

describe("replay bar", () => {
  test("defaults to the last day of bars and the normal speed; the trader's readable values stay", () => {
    assert.deepEqual(replayRange(bars, {}), { from: "2026-11-10 23:00", to: "2026-11-11 23:00", speed: "normal" });
    assert.deepEqual(replayRange(bars, { rpFrom: "2026-11-10 05:00", rpTo: "junk", rpSpeed: "instant" }), { from: "2026-11-10 05:00", to: "2026-11-11 23:00", speed: "instant" });
    assert.deepEqual(replayRange([], { rpSpeed: "warp" }), { from: "", to: "", speed: "normal" });
  });
});

describe("visual test", () => {
  test("a 33 ms tick gathers bars at each speed's rate and moves by the whole ones", () => {
    const run = (speed, ticks) => {
      let carry = 0;
      let moved = 0;
      for (let i = 0; i < ticks; i++) {
        const t = visualTick(carry, speed);
        carry = t.carry;
        moved += t.step;
      }
      return moved;
    };
    // One second is about 30 ticks: 4, 15 and 60 bars a second, an unknown speed as normal.
    const cases = [
      ["slow", 31, 4],
      ["normal", 31, 15],
      ["fast", 31, 61],
      ["warp", 31, 15],
    ];
    for (const [speed, ticks, want] of cases) assert.equal(run(speed, ticks), want, speed);
    assert.ok(visualTick(0, "instant").step > 1e6, "instant reaches the end in one tick");
    assert.deepEqual([visualStart(500), visualStart(5), visualStart(1)], [20, 4, 0]);
  });

  test("the frame in force is the last one at or before the bar; the dashboard's corner defaults to top right", () => {
    const frames = [
      [T0 + 3600, { draw: [{ kind: "hline", price: 1 }] }],
      [T0 + 7200, { draw: [], dash: { corner: "bl" } }],
    ];
    assert.equal(frameAt(frames, T0), null);
    assert.equal(frameAt(frames, T0 + 3600), frames[0][1]);
    assert.equal(frameAt(frames, T0 + 5000), frames[0][1]);
    assert.equal(frameAt(frames, T0 + 99999), frames[1][1]);
    assert.equal(frameAt(undefined, T0), null);
    assert.deepEqual([dashCorner(frames[1][1].dash), dashCorner({ corner: "middle" }), dashCorner(null)], ["bl", "tr", "tr"]);
  });
});
