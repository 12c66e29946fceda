// The side column's rules that need no page: which symbols Market Watch lists and what a row
// shows, the flashes, Navigator's open sections, the study split and the strategies with their rigs.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { FLASH_MS, flashOf, flasher, nameList, textWidth, watchColumns, watchedSymbols, watchRow } from "../../../ui/markets/src/charts/watch.js";
import { openSections, rigLine, rigStrategy, scriptLang, studyRows, strategyTree } from "../../../ui/markets/src/charts/navigator.js";
import { S } from "../../../ui/markets/src/store.js";

const MINUS = "\u2212";

describe("Market Watch", () => {
  const symbols = [{ name: "EURUSD" }, { name: "GBPUSD" }, { name: "EXOTIC", watch: false }, { name: "XAUUSD" }];

  test("watched symbols: host order, hidden ones out, watch-false ones only once added", () => {
    const cases = [
      [[], [], ["EURUSD", "GBPUSD", "XAUUSD"]],
      [["EXOTIC"], [], ["EURUSD", "GBPUSD", "EXOTIC", "XAUUSD"]],
      // Removing wins over adding, also for a symbol the host would show.
      [["EXOTIC"], ["EXOTIC", "EURUSD"], ["GBPUSD", "XAUUSD"]],
      // A symbol the host does not have is not listed because it was added.
      [["USDCHF"], [], ["EURUSD", "GBPUSD", "XAUUSD"]],
      // Stored values that are not lists of names read as empty.
      ["EXOTIC", { EURUSD: 1 }, ["EURUSD", "GBPUSD", "XAUUSD"]],
      [[null, 5, "EXOTIC"], [null], ["EURUSD", "GBPUSD", "EXOTIC", "XAUUSD"]],
    ];
    for (const [extra, hide, want] of cases) assert.deepEqual(watchedSymbols(symbols, extra, hide), want, JSON.stringify([extra, hide]));
    assert.deepEqual(watchedSymbols(null, [], []), []);
    assert.deepEqual(watchedSymbols([null, { name: 3 }, { name: "EURUSD" }], [], []), ["EURUSD"]);
    assert.deepEqual(nameList(["A", "", 1, "B"]), ["A", "B"]);
  });

  test("a row: prices in the symbol's digits, spread in pips, day change signed and coloured", () => {
    S.info = {
      symbols: [
        { name: "EURUSD", digits: 5, pip: 0.0001, description: "Euro vs US Dollar" },
        { name: "USDJPY", digits: 3, pip: 0.01 },
        { name: "XAUUSD", digits: 2, pip: 0.01, description: "  " },
      ],
    };
    const hint = "Click: active chart · double-click: new chart tab · right-click: more";
    const cases = [
      ["EURUSD", { bid: 1.08512, ask: 1.08527 }, 1.08, ["1.08512", "1.08527", "1.5", "+0.47%", "up"], `Euro vs US Dollar · ${hint}`],
      ["USDJPY", { bid: 136.4, ask: 136.42 }, 137.764, ["136.400", "136.420", "2.0", `${MINUS}0.99%`, "dn"], hint],
      // Unchanged since the open reads as a rise; a blank description adds nothing.
      ["XAUUSD", { bid: 1890, ask: 1890.35 }, 1890, ["1890.00", "1890.35", "35.0", "+0.00%", "up"], hint],
      // Without a quote or a day open the cells show the dash and no colour.
      ["EURUSD", undefined, 1.08, ["—", "—", "—", "—", ""], `Euro vs US Dollar · ${hint}`],
      ["EURUSD", { bid: 1.1, ask: null }, undefined, ["1.10000", "—", "—", "—", ""], `Euro vs US Dollar · ${hint}`],
      ["EURUSD", { bid: 1.1, ask: 1.1 }, 0, ["1.10000", "1.10000", "0.0", "—", ""], `Euro vs US Dollar · ${hint}`],
    ];
    for (const [sym, quote, open, [bid, ask, spread, day, dir], title] of cases) {
      assert.deepEqual(watchRow(sym, quote, open), { symbol: sym, bid, ask, spread, day, dir, title }, `${sym} ${JSON.stringify(quote)}`);
    }
    S.info = null;
  });

  test("the number columns are as wide as their longest text, the symbol takes the rest", () => {
    assert.deepEqual(["44123.50", "−1.41%", "—", "0.9"].map(textWidth), [7.8, 6.1, 1.3, 2.8]);
    const rows = [
      { bid: "1.09894", ask: "1.09905", spread: "1.1", day: "+0.20%" },
      { bid: "44123.50", ask: "44125.70", spread: "13.0", day: "−1.41%" },
    ];
    assert.equal(watchColumns(rows), "minmax(0, 1fr) 7.90ch 7.90ch 3.90ch 6.20ch");
    assert.equal(watchColumns([]), "minmax(0, 1fr) 2.70ch 2.70ch 2.70ch 2.70ch", "the heads' room without rows");
  });

  test("flashes only when the bid moved", () => {
    assert.deepEqual(
      [flashOf(1.1, 1.2), flashOf(1.2, 1.1), flashOf(1.1, 1.1), flashOf(undefined, 1.1), flashOf(1.1, NaN)],
      ["fu", "fd", null, null, null],
    );
  });

  test("a flash holds its tint, ends with a later tick once due or by the timer, and restarts", () => {
    let t = 0;
    const timers = [];
    const f = flasher({ now: () => t, later: (fn, ms) => timers.push({ fn, at: t + ms }) });
    const cell = () => {
      const set = new Set();
      return { set, classList: { add: (c) => set.add(c), remove: (...cs) => cs.forEach((c) => set.delete(c)), contains: (c) => set.has(c) } };
    };
    const a = cell();
    const b = cell();
    f.flash(a, "fu");
    assert.deepEqual([...a.set], ["fu"]);
    assert.equal(timers.length, 1, "one timer for every flash");
    t = 300;
    f.flash(b, "fd");
    assert.equal(timers.length, 1);
    // Due at 600: a tick after that ends it in the same go.
    t = 660;
    f.flash(b, "fu");
    assert.deepEqual([[...a.set], [...b.set]], [[], ["fu"]]);
    assert.equal(f.left(a), 0);
    assert.equal(f.left(b), FLASH_MS);
    // The same direction again restarts it; without ticks the timer ends it, late by its grace.
    t = 900;
    f.flash(b, "fu");
    assert.equal(f.left(b), FLASH_MS);
    for (let i = 0; i < 5 && timers.length; i++) {
      const next = timers.shift();
      t = next.at;
      next.fn();
    }
    assert.deepEqual([...b.set], []);
    assert.ok(t >= 900 + FLASH_MS, `ended at ${t}`);
    assert.equal(timers.length, 0, "no timer once every flash ended");
  });
});

describe("Navigator", () => {
  test("open sections: the defaults, the Library open unless stored, bad stored values ignored", () => {
    const defaults = { acct: true, lens: true, tovik: true, ind: false, flow: true, bots: true, lib: true, ws: false };
    for (const stored of [null, undefined, "lib", [true, false], 7]) assert.deepEqual(openSections(stored), defaults, JSON.stringify(stored));
    // A store written before the Library existed has no entry for it: open.
    assert.deepEqual(openSections({ acct: false, ind: true, ws: "yes" }), { ...defaults, acct: false, ind: true });
    assert.equal(openSections({ lib: false }).lib, false);
  });

  test("studies: own ones apart from the others, custom ones left out, each with its mark", () => {
    const defs = [
      ["ema", { name: "EMA" }],
      ["pulse", { name: "Tovik Pulse", tovik: true }],
      ["mine", { name: "My thing", custom: true }],
      ["rsi", { name: "RSI" }],
      ["bad", null],
    ];
    const got = studyRows(defs, (id) => id === "rsi" || id === "pulse");
    assert.deepEqual(got, {
      own: [{ id: "pulse", name: "Tovik Pulse", on: true }],
      other: [
        { id: "ema", name: "EMA", on: false },
        { id: "rsi", name: "RSI", on: true },
      ],
    });
  });

  test("a rig's strategy: the stored one, else the longest id prefix, else the id up to its dot", () => {
    const ids = ["s1", "s1.v2", "abc"];
    const cases = [
      ["s1.v2.k3j4h5g6", {}, "s1.v2"],
      ["s1.k3j4h5g6", {}, "s1"],
      ["abc.zzz", { "abc.zzz": { strategy: "s1" } }, "s1"],
      ["gone.x1", {}, "gone"],
      ["plain", null, "plain"],
    ];
    for (const [rig, meta, want] of cases) assert.equal(rigStrategy(rig, ids, meta), want, rig);
  });

  test("strategies with their rigs: icons, tags, the rigs under their strategy and the orphans last", () => {
    const strategies = [
      { id: "a", name: "Cross", source: "export function onBar(ctx) {}" },
      { id: "b", name: "Revert", source: "def on_bar (ctx):\n  pass", example: true },
      { id: "c", name: "Rules", source: "when close > ema(20) buy" },
      { bad: true },
    ];
    const bots = [
      { id: "a.r1", name: "Cross EU", symbol: "EURUSD", tf: 900, level: "confirm", running: true },
      { id: "a.r2", name: "Cross GU", symbol: "GBPUSD", tf: 3600, level: "suggest", running: false },
      { id: "x.r3", name: "Lost", symbol: "XAUUSD", tf: 60, level: "full_auto", running: true },
      { id: "zz", name: "Moved", symbol: "USDJPY", tf: 14400, level: "mandate" },
    ];
    const tree = strategyTree(strategies, bots, { zz: { strategy: "b" } });
    assert.deepEqual(
      tree.strategies.map((s) => [s.strategy.id, s.icon, s.tag, s.rigs.map((r) => r.id)]),
      [
        ["a", "bots", "1 running", ["a.r1", "a.r2"]],
        ["b", "bots", "1 running", ["zz"]],
        ["c", "file", "drag", []],
      ],
    );
    assert.deepEqual(tree.orphans.map((r) => r.id), ["x.r3"]);
    assert.match(tree.strategies[2].title, /^Tovik Script strategy\. Drag onto a chart to run it there; double-click runs it on the active chart; right-click for more\.$/);
    assert.equal(strategyTree([strategies[1]], [], {}).strategies[0].tag, "example");
    assert.deepEqual(strategyTree(null, "no", null), { strategies: [], orphans: [] });
    assert.deepEqual([scriptLang(strategies[0].source), scriptLang(strategies[1].source), scriptLang(null)], ["js", "py", "tvk"]);
    assert.deepEqual([rigLine(bots[0]), rigLine(bots[1])], [
      { where: "EURUSD · M15", level: "confirm" },
      { where: "GBPUSD · H1", level: "paused" },
    ]);
  });
});
