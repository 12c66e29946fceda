// The drawing tools' page rules: the keys, what a stored drawing keeps, the alert crossing and
// the fired list.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import * as D from "../../../ui/markets/src/charts/draw-rules.js";

const alert = (id, p) => D.alertDrawing(id, p, 5, 1);

describe("tool strip", () => {
  test("keys choose tools; Ctrl, Alt and other keys do not", () => {
    const cases = [
      [{ key: "t" }, "trend"],
      [{ key: "T", shiftKey: false }, "trend"],
      [{ key: "b" }, "pen"],
      [{ key: "B", shiftKey: true }, "pens"],
      [{ key: "p" }, "long"],
      [{ key: "P", shiftKey: true }, "short"],
      [{ key: "V", shiftKey: true }, ""],
      [{ key: "t", ctrlKey: true }, ""],
      [{ key: "a", altKey: true }, ""],
      [{ key: "q" }, ""],
      [{ key: "Escape" }, ""],
    ];
    for (const [e, want] of cases) assert.equal(D.toolOfKey(e), want, JSON.stringify(e));
  });

  test("titles carry the key after two blanks, fifteen tools in five groups", () => {
    assert.equal(D.TOOLS.length, 15);
    assert.equal(new Set(D.TOOLS.map((t) => t.group)).size, 5);
    assert.equal(D.toolTitle(D.TOOLS.find((t) => t.id === "short")), "Short position (risk/reward)  Shift P");
    assert.equal(D.toolTitle(D.TOOLS.find((t) => t.id === "vline")), "Vertical line");
  });
});

describe("stored drawings", () => {
  test("alerts lose their colour, amber is not kept on others, a bad record is skipped", () => {
    const got = D.readDrawings({
      EURUSD: [
        { ...alert("a1", 1.1), color: "#ff0000" },
        { id: "t1", type: "trend", pts: [{ t: 1, p: 1 }, { t: 2, p: 2 }], color: "#FBBF24", selected: true },
        { id: "t2", type: "trend", pts: [{ t: 1, p: 1 }, { t: 2, p: 2 }], color: "#ff0000" },
        { id: "bad", type: "trend", pts: [{ t: 1, p: 1 }] },
        { id: "nan", type: "hline", pts: [{ t: 1, p: "x" }] },
        { id: "m", type: "measure", pts: [{ t: 1, p: 1 }, { t: 2, p: 2 }] },
        null,
      ],
      GBPUSD: "not a list",
    });
    assert.deepEqual(got, {
      EURUSD: [
        { id: "a1", type: "hline", pts: [{ t: 0, p: 1.1 }], alert: true, created: 1 },
        { id: "t1", type: "trend", pts: [{ t: 1, p: 1 }, { t: 2, p: 2 }] },
        { id: "t2", type: "trend", pts: [{ t: 1, p: 1 }, { t: 2, p: 2 }], color: "#ff0000" },
      ],
    });
  });

  test("texts are cleaned and cut; pens keep closed", () => {
    const [t, p] = D.storedList([
      { id: "x", type: "text", pts: [{ t: 1, p: 1 }], text: `a\u200b\u0007b${"c".repeat(300)}` },
      { id: "y", type: "pen", pts: [{ t: 1, p: 1 }, { t: 2, p: 1 }, { t: 3, p: 2 }], closed: true },
    ]);
    assert.equal(t.text, "ab" + "c".repeat(198));
    assert.equal(p.closed, true);
  });

  test("an alert's price is rounded to the symbol's digits", () => {
    assert.equal(D.alertDrawing("z", 1.234567, 3).pts[0].p, 1.235);
  });
});

describe("alerts", () => {
  const list = [alert("a", 1.1), alert("b", 1.102), alert("c", 1.105), { id: "h", type: "hline", pts: [{ t: 0, p: 1.101 }] }];
  const ids = (hits) => hits.map((h) => `${h.d.id}:${h.dir}`);

  test("a quote fires the alerts between the previous bid (excluded) and the new one (included)", () => {
    const cases = [
      [1.099, 1.1, ["a:up"]],
      [1.1, 1.101, []],
      [1.099, 1.103, ["a:up", "b:up"]],
      [1.106, 1.102, ["b:down", "c:down"]],
      [1.102, 1.102, []],
      [undefined, 1.2, []],
    ];
    for (const [b0, b1, want] of cases) assert.deepEqual(ids(D.crossed(list, b0, b1)), want, `${b0} -> ${b1}`);
  });

  test("fired alerts: newest first, at most 80", () => {
    const old = Array.from({ length: 80 }, (_, i) => ({ id: `o${i}` }));
    const got = D.addFired(old, [{ id: "n1" }, { id: "n2" }]);
    assert.equal(got.length, 80);
    assert.deepEqual(got.slice(0, 3).map((f) => f.id), ["n1", "n2", "o0"]);
  });

  test("clearing keeps the alerts and says so", () => {
    assert.deepEqual(D.clearList(list, "EURUSD"), { kept: list.slice(0, 3), text: "Cleared drawings on EURUSD (alerts kept)" });
    assert.equal(D.clearList([list[3]], "EURUSD").text, "Cleared drawings on EURUSD");
  });
});
