import { describe, test } from "node:test";
import assert from "node:assert/strict";

const M = await import("../../../ui/markets/src/sync/merge.js");

const s = (id, updated, code = `c${updated}`) => ({ id, name: id, source: code, updated });

describe("three-way merge", () => {
  test("cases", () => {
    const rows = [
      ["both changed, no base: the greater time wins", "strategies", null, [s("a", 5, "local")], [s("a", 9, "cloud")], [s("a", 9, "cloud")]],
      ["both changed, equal times keep the local copy", "strategies", null, [s("a", 5, "local")], [s("a", 5, "cloud")], [s("a", 5, "local")]],
      ["only the cloud changed since the base", "strategies", [s("a", 5)], [s("a", 5)], [s("a", 1, "edited")], [s("a", 1, "edited")]],
      ["only the local side changed, though older", "strategies", [s("a", 5)], [s("a", 2, "edited")], [s("a", 5)], [s("a", 2, "edited")]],
      ["deleted here, unchanged in the cloud: dropped", "memory", [{ text: "Note", at: 1 }], [], [{ text: "note", at: 1 }].map((n) => ({ ...n, text: "Note" })), []],
      ["added on each side: both kept, local first", "strategies", [], [s("a", 1)], [s("b", 2)], [s("a", 1), s("b", 2)]],
      ["deleted in the cloud: dropped here", "layouts", { main: { at: 1 } }, { main: { at: 1 }, mine: { at: 2 } }, {}, { mine: { at: 2 } }],
      ["empty keys dropped, the last of a key wins", "indicators", null, [{ id: "", at: 1 }, { id: "x", at: 1 }, { id: "x", at: 2 }], null, [{ id: "x", at: 2 }]],
    ];
    for (const [name, kind, base, local, cloud, out] of rows) assert.deepEqual(M.mergeThreeWay(kind, base, local, cloud), out, name);
  });

  test("key order does not make equal items look changed", () => {
    const local = [{ id: "a", name: "x", updated: 3 }];
    const cloud = [{ updated: 3, name: "x", id: "a" }];
    const merged = M.mergeThreeWay("strategies", local, local, cloud);
    assert.equal(M.canonical(merged), M.canonical(cloud));
    assert.equal(M.canonical({ b: 1, a: [{ d: 2, c: 1 }] }), '{"a":[{"c":1,"d":2}],"b":1}');
  });
});

describe("library merge", () => {
  const e = (at, text, by = "you") => ({ at, by, text, n: 0 });
  const strat = (over) => ({ id: "s1", name: "Trend", at: 10, files: { "strategy.md": [e(1, "one")] }, ...over });
  const lib = (over) => ({ v: 1, strats: [], props: [], grants: [], mem: {}, folders: [], ...over });

  test("entries are unioned by their identity and renumbered", () => {
    const out = M.mergeLibrary(lib({}), lib({ strats: [strat({ files: { "strategy.md": [e(1, "one"), e(3, "three")] } })] }), lib({ strats: [strat({ at: 12, name: "Trend 2", files: { "strategy.md": [e(2, "two"), e(1, "one")] } })] }));
    assert.deepEqual(out.strats[0].files["strategy.md"].map((x) => [x.n, x.text]), [[1, "one"], [2, "two"], [3, "three"]]);
    assert.equal(out.strats[0].name, "Trend 2");
    assert.equal(out.strats[0].at, 12);
  });

  test("a deletion at or after the other side's edit stays; an edit after it brings it back", () => {
    const gone = M.mergeLibrary(null, lib({ strats: [strat({ gone: 20, at: 20 })], props: [{ id: "p", sid: "s1" }] }), lib({ strats: [strat({ at: 15 })] }));
    assert.deepEqual(gone.strats[0].files, {});
    assert.equal(gone.strats[0].gone, 20);
    assert.deepEqual(gone.props, [], "a prop of a deleted strategy goes");
    const back = M.mergeLibrary(null, lib({ strats: [strat({ gone: 20, at: 20 })] }), lib({ strats: [strat({ at: 25 })] }));
    assert.equal(back.strats[0].gone, undefined);
    assert.equal(back.strats[0].files["strategy.md"].length, 1);
  });

  test("grants, memory, folders and a missing side", () => {
    const base = lib({ folders: ["old", "kept"], grants: [{ sid: "s1", scope: "read", at: 1 }] });
    const local = lib({ folders: ["kept", "mine"], grants: [{ sid: "s1", scope: "read", at: 1 }, { sid: "s1", scope: "write", at: 5 }], mem: { k: [e(1, "a")] } });
    const cloud = lib({ folders: ["old", "kept", "theirs"], grants: [{ sid: "s1", scope: "write", at: 6 }], mem: { k: [e(2, "b")] } });
    const out = M.mergeLibrary(base, local, cloud);
    assert.deepEqual(out.folders, ["kept", "mine", "theirs"]);
    assert.deepEqual(out.grants, [{ sid: "s1", scope: "write", at: 6 }], "the cloud dropped the read grant; the later write grant wins");
    assert.deepEqual(out.mem.k.map((x) => x.text), ["a", "b"]);
    assert.equal(M.mergeLibrary(base, local, null), local);
    assert.equal(M.mergeLibrary(base, null, cloud), cloud);
  });
});
