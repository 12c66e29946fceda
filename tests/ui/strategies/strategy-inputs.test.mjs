// The strategy text readers: language, inputs and their groups, names in the code, the check
// line and imports.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  checkLine,
  colourLine,
  enterIndent,
  exampleName,
  exportName,
  groupInputs,
  importedStrategy,
  languageOf,
  readableLabel,
  renameInCode,
  scanInputs,
  TEMPLATE,
  untitledName,
} from "../../../ui/markets/src/strategies/inputs.js";

const pairs = (list) => list.map((i) => [i.name, i.value]);

test("scanInputs: the inputs block, Tovik Script lines, strings and nesting", () => {
  const cases = [
    ["quoted dotted and plain", `meta = { inputs: { "trend.len": 9, plain: 21 } }`, [["trend.len", 9], ["plain", 21]]],
    ["Tovik Script lines", `strategy "A"\ninput len = 20\ninput k = -1.5\non bar:\n  exit`, [["len", 20], ["k", -1.5]]],
    ["a name in both forms once, from the block", `inputs = { len: 5 }\ninput len = 20\ninput other = 3`, [["len", 5], ["other", 3]]],
    ["deeper levels skipped, a brace in a string is no end", `inputs: { a: 1, nest: { b: 2 }, s: "x: 3 } y", c: .5, e: 1e3 }`, [["a", 1], ["x", 3], ["c", 0.5], ["e", 1000]]],
    ["a later entry replaces the value", `"inputs": { a: 1, a: 4 }`, [["a", 4]]],
    ["a value that is not a plain number", `inputs: { a: 2x, b: "3", c: 7 }`, [["c", 7]]],
    ["no inputs", `export function onBar(ctx) {}`, []],
    ["an unclosed block keeps what it read", `inputs: { a: 1, b: 2`, [["a", 1], ["b", 2]]],
  ];
  for (const [what, src, want] of cases) assert.deepEqual(pairs(scanInputs(src)), want, what);
});

test("groupInputs: prefixes with the strategies block's label, General first, and inputGroups", () => {
  const dotted = `const strategies = { trend: { label: "Trend filter" } };\nmeta = { inputs: { "trend.fastLen": 9, plain: 21, "exit.atr_mult": 2 } }`;
  assert.deepEqual(
    groupInputs(dotted).map((g) => [g.title, g.items.map((i) => [i.name, i.label])]),
    [
      ["General", [["plain", "Plain"]]],
      ["Trend filter", [["trend.fastLen", "Fast len"]]],
      ["exit", [["exit.atr_mult", "Atr mult"]]],
    ],
  );
  const grouped = `meta = { inputs: { a: 1, b: 2, c: 3, d: 4 } }\nconst inputGroups = [["Entry", "b", "zz", "a"], ["Only title"], ["Again", "a", "c"]];\nconst inputLabels = {"b": "Bee"};`;
  assert.deepEqual(
    groupInputs(grouped).map((g) => [g.title, g.items.map((i) => i.label)]),
    [
      ["General", ["D"]],
      ["Entry", ["Bee", "A"]],
      ["Again", ["C"]],
    ],
  );
});

test("readableLabel", () => {
  for (const [name, want] of [
    ["atr_len", "Atr len"],
    ["fastLen", "Fast len"],
    ["RSI", "Rsi"],
    ["stopATRMult", "Stop atrmult"],
  ])
    assert.equal(readableLabel(name), want, name);
});

test("languageOf and the names inside the code", () => {
  assert.equal(languageOf("def  on_bar (ctx):"), "py");
  assert.equal(languageOf("function onBar(ctx) {}"), "js");
  assert.equal(languageOf('strategy "x"'), "tvk");
  assert.match(renameInCode(TEMPLATE, "Mine"), /name: "Mine"/);
  assert.equal(renameInCode('strategy "Old" (risk: 1%)\non bar:\n  exit', ""), 'strategy "Untitled" (risk: 1%)\non bar:\n  exit');
  assert.equal(renameInCode("meta = {'name': 'a'}\ndef on_bar(ctx): pass", 'b"c'), "meta = {'name': 'bc'}\ndef on_bar(ctx): pass");
  assert.equal(untitledName([]), "Untitled");
  assert.equal(untitledName([{ name: "Untitled" }, { name: "Mine" }, { name: "Untitled 2" }]), "Untitled 3");
  assert.equal(exampleName({ file: "a.tvk", source: 'strategy "Breakout"' }), "Breakout");
  assert.equal(exampleName({ file: "b.js", source: 'meta = { name: "EMA cross" }' }), "EMA cross");
  assert.equal(exampleName({ file: "c.py", source: "pass" }), "c.py");
  assert.equal(exportName("EMA cross: v2!", TEMPLATE), "EMA_cross_v2_.js");
});

test("checkLine: the readable summary and failures", () => {
  const js = "export function onBar(ctx) {}";
  const cases = [
    [{ ok: true, summary: 'ok: {"name":"EMA cross","inputs":{"atr_len":14,"fast":20,"slow":50},"risk":"0.5%"}' }, "meta = { inputs: { fast: 20, slow: 50, atr_len: 14 } }; function onBar() {}", "Compiles · JavaScript · risk 0.5% · inputs fast 20, slow 50, atr_len 14"],
    [{ ok: true, summary: 'ok: {"name":"P","inputs":{},"risk":null}' }, "def on_bar(ctx): pass", "Compiles · Python · no inputs"],
    [{ ok: true, summary: 'ok: {"name":' }, js, 'Compiles · ok: {"name":'],
    [{ ok: true, summary: 'ok: "EMA cross", risk 0.5% · inputs fast 20' }, 'strategy "EMA cross"', "Compiles · risk 0.5% · inputs fast 20"],
    [{ ok: false, line: 7, error: "Unexpected token" }, js, "Line 7: Unexpected token"],
    [{ ok: false, line: null, error: "the strategy needs onBar" }, js, "the strategy needs onBar"],
    [{ ok: false, error: "line 12: TypeError: x is not a function" }, js, "Line 12: TypeError: x is not a function"],
    [null, js, "The check gave no answer."],
  ];
  for (const [reply, src, want] of cases) assert.equal(checkLine(reply, src).text, want);
  assert.deepEqual([checkLine({ ok: false, line: 7, error: "x" }).line, checkLine({ ok: false, error: "line 3: y" }).line], [7, 3]);
});

test("importedStrategy: types, the size limit, line ends and the name", () => {
  assert.deepEqual(importedStrategy("my file.tvk", 10, 'strategy "Box"\r\ninput a = 1\r'), { name: "Box", source: 'strategy "Box"\ninput a = 1\n' });
  assert.equal(importedStrategy("plain.txt", 10, "input a = 1").name, "plain");
  assert.equal(importedStrategy("big.js", 200000, "x"), null);
  assert.ok(importedStrategy("big.js", 199999, "x"));
  assert.equal(importedStrategy("pic.png", 10, "x"), null);
});

test("colourLine and the Enter indent", () => {
  const spans = colourLine('  if ema(close, 20) > 1.5%: # note "x"', "tvk").filter((s) => s.kind);
  assert.deepEqual(
    spans.map((s) => [s.kind, s.text]),
    [
      ["kw", "if"],
      ["fn", "ema"],
      ["var", "close"],
      ["num", "20"],
      ["num", "1.5%"],
      ["com", '# note "x"'],
    ],
  );
  assert.deepEqual(colourLine('x = "a // b" // c', "js").map((s) => s.kind), ["", "", "str", "", "com"]);
  assert.equal(colourLine("a<b", "js").map((s) => s.text).join(""), "a<b");
  assert.equal(enterIndent("on bar:"), "\n  ");
  assert.equal(enterIndent("x\n    buy stop: 1"), "\n    ");
  assert.equal(enterIndent("  if x:  "), "\n    ");
});
