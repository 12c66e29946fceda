// Texts and classes that a page writes on every tick or second are written only when they differ:
// an equal write would still lay out and paint the element.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { setClass, setText } from "../../../ui/markets/src/kit/patch.js";

// An element holding one text node (or none), counting every write it takes.
function cell(text) {
  const writes = [];
  const node = text === null ? null : { nodeType: 3, nextSibling: null, _data: text };
  if (node) {
    Object.defineProperty(node, "data", {
      get: () => node._data,
      set: (v) => (writes.push(["data", v]), (node._data = v)),
    });
  }
  const el = {
    firstChild: node,
    _class: "a",
    get textContent() {
      return this.firstChild ? this.firstChild.data : "";
    },
    set textContent(v) {
      writes.push(["textContent", v]);
      this.firstChild = v === "" ? null : { nodeType: 3, nextSibling: null, data: v };
    },
    get className() {
      return this._class;
    },
    set className(v) {
      writes.push(["className", v]);
      this._class = v;
    },
  };
  return { el, node, writes };
}

describe("writes that change nothing", () => {
  test("a text is written into its node only when it differs", () => {
    for (const [before, after, want] of [
      ["1.10012", "1.10012", []],
      ["1.10012", "1.10013", [["data", "1.10013"]]],
      [null, "", []],
      [null, "12 ticks", [["textContent", "12 ticks"]]],
    ]) {
      const { el, node, writes } = cell(before);
      setText(el, after);
      assert.deepEqual(writes, want, `${before} -> ${after}`);
      assert.equal(el.textContent, after);
      if (node && before !== after) assert.equal(el.firstChild, node, "the same text node takes the change");
    }
    setText(null, "x");
  });

  test("a class name is written only when it differs", () => {
    const { el, writes } = cell("x");
    setClass(el, "a");
    assert.deepEqual(writes, []);
    setClass(el, "mw-day up");
    assert.deepEqual(writes, [["className", "mw-day up"]]);
  });
});
