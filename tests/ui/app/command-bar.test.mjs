// The command bar's matching and the window's key rules, without a page.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { addCommands, allCommands, AT, clampSel, MAX_ROWS, paletteRows } from "../../../ui/markets/src/app/commands.js";
import { keyRule } from "../../../ui/markets/src/app/key-rules.js";

const cmd = (label, grp) => ({ label, grp, run: () => {} });
const FIXTURE = [
  cmd("Go to Markets", "Page"),
  cmd("Go to Risk", "Page"),
  cmd("Symbol GBPUSD", "1.26500"),
  cmd("Windows: Tile", "Charts"),
  cmd("Windows: Tile stacked", "Charts"),
  cmd("Layout: Grid of four", "Charts"),
  cmd("Timeframe H1", "Chart"),
];
const labels = (rows) => rows.map((r) => r.label);

describe("command bar rows", () => {
  test("every word matches the label or the group; the ask row comes last", () => {
    const cases = [
      ["go risk", ["Go to Risk", "Ask Tovik: go risk"]],
      ["  charts   TILE ", ["Windows: Tile", "Windows: Tile stacked", "Ask Tovik: charts   TILE"]],
      ["gbpusd", ["Symbol GBPUSD", "Ask Tovik: gbpusd"]],
      ["1.265", ["Symbol GBPUSD", "Ask Tovik: 1.265"]],
      ["zzz nothing", ["Ask Tovik: zzz nothing"]],
      ["", labels(FIXTURE)],
    ];
    for (const [q, want] of cases) assert.deepEqual(labels(paletteRows(FIXTURE, q)), want, q);
    const ask = paletteRows(FIXTURE, "what now").at(-1);
    assert.equal(ask.ask, "what now");
    assert.equal(ask.grp, "\u21b5");
  });

  test("symbol-pick mode has no ask row", () => {
    assert.deepEqual(labels(paletteRows(FIXTURE, "gbp", "symbols")), ["Symbol GBPUSD"]);
    assert.deepEqual(paletteRows(FIXTURE, "zzz", "symbols"), []);
  });

  test("at most forty matches, and the selection stays in the list", () => {
    const many = Array.from({ length: 90 }, (_, i) => cmd(`Symbol S${i}`, "1"));
    assert.equal(paletteRows(many, "").length, MAX_ROWS);
    assert.equal(paletteRows(many, "symbol").length, MAX_ROWS + 1);
    const rows = paletteRows(FIXTURE, "tile");
    for (const [sel, want] of [[-1, 0], [0, 0], [2, 2], [3, 2], [99, 2]]) assert.equal(clampSel(sel, rows), want, String(sel));
    assert.equal(clampSel(5, []), 0);
  });

  test("the list keeps the table's order whichever part registers first", () => {
    addCommands(() => [cmd("Stop all", "Risk")], AT.trading);
    addCommands(() => [cmd("Keyboard shortcuts", "?")]);
    addCommands(() => [cmd("Tool: Ray", "Draw")], AT.tools);
    addCommands(() => [cmd("Go to Markets", "Page")], AT.pages);
    addCommands(() => [cmd("Timeframe M1", "Chart")], AT.chart);
    assert.deepEqual(labels(allCommands()), ["Go to Markets", "Timeframe M1", "Tool: Ray", "Stop all", "Keyboard shortcuts"]);
  });

  test("providers are asked at each build; a failing one adds nothing", () => {
    let n = 0;
    const list = [() => [cmd(`Call ${++n}`, "x")], () => { throw new Error("broken"); }, () => [null, { label: "no run" }]];
    const quiet = console.error;
    console.error = () => {};
    try {
      assert.deepEqual(labels(allCommands(list)), ["Call 1"]);
      assert.deepEqual(labels(allCommands(list)), ["Call 2"]);
    } finally {
      console.error = quiet;
    }
  });
});

describe("window key rules", () => {
  const ALL = ["account", "closeTab", "settings", "toolStrip", "chat", "layout", "editor", "slash", "newStrategy", "tool", "tradeBox", "end", "replay"];
  const rule = (key, mods = {}, ctx = {}) => {
    const slots = new Set(ctx.slots || ALL);
    const hit = keyRule(
      { key, code: mods.code || "", ctrlKey: !!mods.ctrl, altKey: !!mods.alt, shiftKey: !!mods.shift, metaKey: !!mods.meta },
      { field: !!ctx.field, page: ctx.page || "markets", floatingActive: !!ctx.floating, has: (s) => slots.has(s), hotkeys: ctx.hotkeys || (() => false) },
    );
    return hit ? (hit.arg == null ? hit.rule : `${hit.rule}:${hit.arg}`) : null;
  };
  const buyKey = (e) => e.shiftKey && e.key === "B";

  test("each key reaches the first rule that applies", () => {
    const cases = [
      // key, modifiers, context, rule
      ["k", { ctrl: true }, {}, "palette"],
      ["k", { meta: true }, { field: true }, "palette"],
      ["b", { ctrl: true }, {}, "side"],
      ["3", { ctrl: true, alt: true, code: "Digit3" }, {}, "account:3"],
      ["3", { ctrl: true, alt: true, code: "Digit3" }, { slots: [] }, null],
      ["w", { ctrl: true }, {}, "closeTab"],
      ["w", { ctrl: true }, { floating: true }, null],
      ["m", { ctrl: true }, {}, "market"],
      [",", { ctrl: true }, {}, "settings"],
      ["n", { ctrl: true }, {}, "navigator"],
      ["n", { alt: true }, { field: true }, "navigator"],
      ["t", { alt: true }, {}, "toolStrip"],
      ["t", { alt: true }, { slots: [] }, null],
      ["j", { ctrl: true }, {}, "chat"],
      ["J", { ctrl: true, shift: true }, {}, "chatNext"],
      ["Escape", {}, { field: true }, "escape"],
      ["B", { shift: true }, { hotkeys: buyKey }, "hotkeys"],
      ["B", { shift: true }, {}, "tool:pens"],
      ["T", { shift: true }, {}, null],
      ["5", { alt: true, code: "Digit5" }, {}, "layout:5"],
      ["7", { alt: true, code: "Digit7" }, { page: "journal" }, "layout:7"],
      ["8", { alt: true, code: "Digit8" }, {}, null],
      ["F4", {}, { field: true }, "editor"],
      ["F4", { ctrl: true }, {}, null],
      ["x", { ctrl: true }, {}, null],
      ["t", {}, { field: true }, null],
      ["/", {}, {}, "slash"],
      ["?", { shift: true }, { page: "journal" }, "help"],
      ["n", {}, { page: "journal" }, "newStrategy"],
      ["n", {}, {}, "tool:note"],
      ["t", {}, {}, "tool:trend"],
      ["t", {}, { slots: [] }, null],
      ["t", {}, { page: "journal" }, null],
      ["w", {}, {}, "tradeBox"],
      ["W", { shift: true }, {}, null],
      ["End", {}, {}, "end"],
      [" ", {}, {}, "replay"],
    ];
    for (const [key, mods, ctx, want] of cases) assert.equal(rule(key, mods, ctx), want, JSON.stringify([key, mods, ctx.page, ctx.field]));
  });

  test("the hotkeys are asked only for keys the earlier rules leave", () => {
    const asked = [];
    const hotkeys = (e) => (asked.push(e.key), false);
    rule("k", { ctrl: true }, { hotkeys });
    rule("Escape", {}, { hotkeys });
    rule("S", { shift: true }, { hotkeys });
    assert.deepEqual(asked, ["S"]);
  });
});
