// The desktop behaviour's rules without a page: the keys caught first, and the tooltip's text and place.
import { test } from "node:test";
import assert from "node:assert/strict";
import { caughtKey, listPlace, tipParts, tipPlace } from "../../../ui/markets/src/app/desktop.js";

test("keys caught before any other handler", () => {
  const k = (key, mods = {}) => ({ key, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, altKey: !!mods.alt, metaKey: false });
  const cases = [
    [k("=", { ctrl: true }), {}, "block"],
    [k("0", { ctrl: true }), {}, "block"],
    [k("p", { ctrl: true }), {}, "palette"],
    [k("f", { ctrl: true }), {}, "palette"],
    [k("F", { ctrl: true, shift: true }), {}, ""],
    [k("S", { ctrl: true, shift: true }), {}, ""],
    [k("s", { ctrl: true }), {}, "save"],
    [k("d", { ctrl: true }), {}, "block"],
    [k("D", { ctrl: true, shift: true }), {}, ""],
    [k("a", { ctrl: true }), {}, "block"],
    [k("a", { ctrl: true }), { field: true }, ""],
    [k("F3"), {}, "block"],
    [k("F5"), {}, ""],
    [k("F5"), { inside: true }, "block"],
    [k("r", { ctrl: true }), { inside: true }, "block"],
    [k("k", { ctrl: true }), {}, ""],
    [k("b"), {}, ""],
  ];
  for (const [e, ctx, want] of cases) assert.equal(caughtKey(e, ctx), want, JSON.stringify([e.key, e.ctrlKey, e.shiftKey, ctx]));
});

test("a tooltip's key hint, and its place below, above or kept inside the window", () => {
  assert.deepEqual(tipParts("Side column  Ctrl+B"), { text: "Side column", keys: "Ctrl B" });
  assert.deepEqual(tipParts("One blank Ctrl"), { text: "One blank Ctrl", keys: "" });
  const view = { width: 800, height: 600 };
  const tip = { width: 100, height: 20 };
  const at = (left, top, width = 40, height = 20) => ({ left, top, width, height, bottom: top + height });
  assert.deepEqual(tipPlace(at(100, 100), tip, view), { left: 70, top: 128 });
  assert.deepEqual(tipPlace(at(100, 570), tip, view), { left: 70, top: 542 });
  assert.deepEqual(tipPlace(at(0, 100), tip, view), { left: 6, top: 128 });
  assert.deepEqual(tipPlace(at(790, 100), tip, view), { left: 694, top: 128 });
});

test("a select's list sits below its button, above when only there it fits, inside the window", () => {
  const view = { width: 800, height: 600 };
  const list = { width: 120, height: 200 };
  const at = (left, top) => ({ left, top, width: 80, height: 24, bottom: top + 24 });
  const cases = [
    [at(100, 100), { left: 100, top: 126 }],
    [at(100, 500), { left: 100, top: 298 }],
    // No room either way: below, where the list scrolls.
    [at(100, 150), { left: 100, top: 176 }, { width: 800, height: 300 }],
    [at(760, 100), { left: 674, top: 126 }],
  ];
  for (const [anchor, want, v = view] of cases) assert.deepEqual(listPlace(anchor, list, v), want, JSON.stringify(anchor));
});
