// The phone's studies: the user's custom indicators offered after the program's own, and drawn
// from the worker's reply with their colours, histogram and levels.
import { test } from "node:test";
import assert from "node:assert/strict";
import { customStudyItem, studyList } from "../../../ui/markets/src/phone/studies.js";

const rows = Array.from({ length: 400 }, (_, i) => [1000 + i * 60, 1, 1, 1, 1 + i / 1000, 10]);

test("custom indicators join the studies offered, after the program's own, at most 40", () => {
  const own = { tregime: { name: "Regime", kind: "pane", desc: "Regimes" }, tmagnet: { name: "Magnets", kind: "overlay", desc: "Zones" } };
  const customs = [{ id: "abc123", name: "My spread ribbon", overlay: true, desc: "Made by Tovik for you" }, { id: "d4", name: "Pressure", overlay: false }];
  assert.deepEqual(studyList(own, customs).map((s) => [s.id, s.kind, s.by]), [
    ["tregime", "pane", "tovik"],
    ["tmagnet", "overlay", "tovik"],
    ["u_abc123", "overlay", "you"],
    ["u_d4", "pane", "you"],
  ]);
  assert.equal(studyList({}, Array.from({ length: 50 }, (_, i) => ({ id: `x${i}`, name: `N${i}` }))).length, 40);
});

test("a custom indicator's item: lines in their stored colours, the histogram apart, levels as guides, errors as text", () => {
  const rec = { id: "abc123", name: "Pressure", overlay: false, plots: [{ name: "fast", color: "#ff0000" }, { name: "bars", style: "hist" }, { name: "slow" }] };
  const values = (k) => Float64Array.from(rows, (_, i) => i * k + 0.123456789);
  const reply = { plots: [{ name: "fast", values: values(1) }, { name: "bars", values: values(2) }, { name: "slow", values: values(3), color: "#00ff00" }], levels: [70, 30] };
  const item = customStudyItem(rec, rows, reply);
  assert.deepEqual([item.id, item.name, item.kind, item.t0, item.guides], ["u_abc123", "Pressure", "pane", rows[100][0], [70, 30]]);
  assert.deepEqual(item.lines.map((l) => [l.c, l.v.length, l.v.at(-1)]), [["#ff0000", 300, 399.1235], ["#00ff00", 300, 1197.123]]);
  assert.deepEqual([item.hist.length, item.hist[0]], [300, 200.1235]);
  assert.deepEqual(customStudyItem(rec, rows, { error: "stopped after 3 s: the code is too slow or never ends" }), { id: "u_abc123", name: "Pressure", error: "stopped after 3 s: the code is too slow or never ends" });
  assert.equal(customStudyItem(null, rows, reply), null);
});
