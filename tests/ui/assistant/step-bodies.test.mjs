// The chat draws closed step rows without their results and keeps the results to fill a row in
// when it opens.
import { test } from "node:test";
import assert from "node:assert/strict";
import { renderSteps } from "../../../ui/markets/src/assistant/render.js";
import { shownPieces } from "../../../ui/markets/src/assistant/chat/step-bodies.js";

const steps = [
  { name: "get_bars", args: { symbol: "EURUSD" }, phase: "end", out: { bars: [{ c: 1.0842 }] } },
  { name: "ws_write", args: { path: "a.txt" }, phase: "end", out: { denied: true } },
  { name: "run_shell", args: { command: "ls <dir>" }, phase: "start" },
];
const bodyWith = (open) => ({ querySelectorAll: () => open.map((k) => ({ dataset: { k } })) });

test("closed rows lose their results, kept by row key; an open row keeps its own; other pieces pass as they are", () => {
  const group = renderSteps(steps, "m1.1");
  const m = { pieces: ["<p>Before</p>", group, '<div class="tv-card order">card</div>'] };
  const [text, closed, card] = shownPieces(m, bodyWith([]));
  assert.deepEqual([text, card], m.pieces.filter((p) => p !== group));
  // The rows and their summaries stay; only what was inside them is gone.
  assert.equal((closed.match(/<div class="cc-body"><\/div>/g) || []).length, 3);
  assert.equal(closed.length, group.length - [...m.bodies.values()].join("").length);
  assert.match(closed, /not allowed/);
  assert.deepEqual([...m.bodies.keys()], ["m1.1.0", "m1.1.1", "m1.1.2"]);
  assert.match(m.bodies.get("m1.1.0"), /1\.0842/);
  assert.equal(m.bodies.get("m1.1.1"), "<p>You did not allow this, so Tovik did not do it.</p>");
  assert.equal(m.bodies.get("m1.1.2"), "<p>Working…</p>");

  const [, withOpen] = shownPieces(m, bodyWith(["m1.1.0"]));
  assert.ok(withOpen.includes(m.bodies.get("m1.1.0")));
  assert.equal((withOpen.match(/<div class="cc-body"><\/div>/g) || []).length, 2);
});
