// The editor's code-change difference and its folding, and the optimisation grid's axes.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { changedLines, foldRows, lineDiff } from "../../../ui/markets/src/editor/diff.js";
import { highlightHtml, langOf, tokens } from "../../../ui/markets/src/editor/highlight.js";
import { axisDefaults, axisValues, NO_RANGE, optimisationPlan, TOO_MANY } from "../../../ui/markets/src/editor/optimise.js";

const lines = (n, f = (i) => `line ${i}`) => Array.from({ length: n }, (_, i) => f(i)).join("\n");

describe("line difference", () => {
  test("marks added and removed lines against the common subsequence", () => {
    const cases = [
      ["a\nb\nc", "a\nb\nc", "=a =b =c", 0, 0],
      ["a\nb\nc", "a\nx\nc", "=a -b +x =c", 1, 1],
      ["", "a\nb", "+a +b", 2, 0],
      ["a\nb", "", "-a -b", 0, 2],
      ["a\nb\nc\nd", "b\nd\ne", "-a =b -c =d +e", 1, 2],
    ];
    const sign = { same: "=", add: "+", del: "-" };
    for (const [from, to, want, add, del] of cases) {
      const d = lineDiff(from, to);
      assert.equal(d.rows.map((r) => sign[r.kind] + r.text).join(" "), want, `${from} → ${to}`);
      assert.deepEqual([d.add, d.del], [add, del]);
    }
  });

  test("past 400,000 cells every new line counts as added", () => {
    const big = lineDiff(lines(700), lines(700, (i) => (i === 5 ? "changed" : `line ${i}`)));
    assert.deepEqual([big.add, big.del, big.rows.length], [700, 0, 700]);
    // Equal heads and tails are cut first, but the rule is on the whole texts.
    const edge = lineDiff(lines(400), lines(1000));
    assert.deepEqual([edge.add, edge.del], [600, 0]);
  });

  test("folds unchanged lines more than two away from a change, and keeps 400 rows", () => {
    const d = lineDiff(lines(20), lines(20, (i) => (i === 10 ? "new" : `line ${i}`)));
    const folded = foldRows(d.rows);
    assert.deepEqual(folded.map((r) => r.text), ["… 8 unchanged lines", "line 8", "line 9", "line 10", "new", "line 11", "line 12", "… 7 unchanged lines"]);
    assert.equal(foldRows(lineDiff("a\nb\nc", "a\nb\nc\nd").rows)[0].text, "… 1 unchanged line");
    assert.equal(foldRows(lineDiff("", lines(600)).rows).length, 400);
  });

  test("the lines a change added, numbered in the new code", () => {
    const cases = [
      ["a\nb\nc", "a\nx\nc", [2]],
      ["a\nb", "z\na\nb\ny", [1, 4]],
      ["a\nb\nc", "a\nc", []],
      ["", "p\nq", [1, 2]],
    ];
    for (const [from, to, want] of cases) assert.deepEqual([...changedLines(from, to)], want, `${from} → ${to}`);
    // Past the cell budget the whole new code is the change.
    assert.equal(changedLines(lines(700), lines(700, (i) => (i === 5 ? "x" : `line ${i}`))).size, 700);
  });
});

describe("code colours", () => {
  const kinds = (code, lang) => tokens(code, lang).filter((t) => t.k).map((t) => `${t.k}:${t.s}`);

  test("comments, strings, numbers, ctx, function names and keywords of each language", () => {
    const cases = [
      ["js", "const n = ctx.inputs.n ?? 14; // look back\nreturn sma(x, 2.5e3)", ["kw:const", "ctx:ctx", "num:14", "com:// look back", "kw:return", "fn:sma", "num:2.5e3"]],
      ["js", "let s = `a ${b}` + 'it\\'s' /* one\nmore */ + x1", ["kw:let", "str:`a ${b}`", "str:'it\\'s'", "com:/* one\nmore */"]],
      ["py", "def on_bar(ctx):\n    if ctx.close > 1.5: # up\n        return \"\"\"long\nnote\"\"\"", ["kw:def", "fn:on_bar", "ctx:ctx", "kw:if", "ctx:ctx", "num:1.5", "com:# up", "kw:return", 'str:"""long\nnote"""']],
      ["mql", "input int Period = 14; // bars\ndouble v = iMA(NULL, 0);", ["kw:input", "kw:int", "num:14", "com:// bars", "kw:double", "fn:iMA", "num:0"]],
    ];
    for (const [lang, code, want] of cases) {
      assert.deepEqual(kinds(code, lang), want, code);
      assert.equal(tokens(code, lang).map((t) => t.s).join(""), code, "the runs give back the code");
    }
    assert.deepEqual([langOf("def on_bar(ctx):"), langOf("export function onBar(ctx) {}")], ["py", "js"]);
  });

  test("code is shown as written: markup in it is escaped, unfinished strings and comments end the text", () => {
    const evil = 'const a = "</textarea><img src=x onerror=alert(1)>"; // <script>\n<b>';
    const out = highlightHtml(evil, "js");
    assert.ok(!/<(?!\/?span)/.test(out), out);
    assert.equal(out.replace(/<[^>]+>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, "&"), `${evil}\n`);
    for (const open of ['x = "never closed', "/* open comment\nstill", "`tmpl ${"]) assert.equal(tokens(open, "js").map((t) => t.s).join(""), open);
  });
});

describe("optimisation axes", () => {
  test("defaults from the input's value", () => {
    const cases = [[0, 2, 4, 2], [0.5, 0.3, 0.7, 0.1], [14, 8, 20, 3], [50, 30, 70, 10], [1, 0.6, 1.4, 0.2]];
    for (const [v, from, to, step] of cases) assert.deepEqual(axisDefaults("x", v), { name: "x", from, to, step }, String(v));
  });

  test("values run with a little slack, at most 16, rounded", () => {
    assert.deepEqual(axisValues({ name: "x", from: 0.3, to: 0.7, step: 0.1 }), [0.3, 0.4, 0.5, 0.6, 0.7]);
    assert.equal(axisValues({ name: "x", from: 1, to: 100, step: 1 }).length, 16);
    assert.deepEqual(axisValues({ name: "x", from: 2, to: 1, step: 1 }), []);
  });

  test("the plan: one sweep per value of b, refusals for no range and over 144 runs", () => {
    const a = (n) => ({ name: "a", from: 1, to: n, step: 1 });
    const b = (n) => ({ name: "b", from: 1, to: n, step: 1 });
    assert.deepEqual(optimisationPlan({ name: "a", from: 1, to: 2, step: 0 }), { error: NO_RANGE });
    assert.deepEqual(optimisationPlan(a(13), b(12)), { error: TOO_MANY });
    const ok = optimisationPlan(a(12), b(12));
    assert.equal(ok.runs, 144);
    assert.equal(ok.sweeps.length, 12);
    const small = optimisationPlan(a(3), b(2));
    assert.deepEqual(small.sweeps, [{ fixed: { b: 1 }, input: "a", values: [1, 2, 3] }, { fixed: { b: 2 }, input: "a", values: [1, 2, 3] }]);
    const lone = optimisationPlan(a(3), { name: "a", from: 1, to: 2, step: 1 });
    assert.deepEqual([lone.runs, lone.sweeps[0].fixed], [3, {}], "b on the same input is ignored");
    assert.equal(optimisationPlan(a(3), { name: "b", step: -1 }).runs, 3, "an unusable b is ignored");
  });
});

describe("tester rules", async () => {
  const { backtestSettings, hintFor, settingChange, tickWarning } = await import("../../../ui/markets/src/editor/test-rules.js");

  test("a failed test's hint is the first rule that matches", () => {
    const cases = [
      ["Only 12 bars in that range", "Pick a longer date range"],
      ["FEWER THAN 30 bars", "Pick a longer date range"],
      ["XYZ is not a market", "Pick the market from the Market list"],
      ["not in the sample: pick one of EURUSD, XAUUSD", ""],
      ["no H1 history for it", "Open GBPUSD on a chart"],
      ["line 12: x is not defined", "The code has an error on that line"],
      ["SyntaxError: Unexpected token", "The code has an error on that line"],
      ["the strategy ran too long", "The strategy took too long"],
      ["the engine timed out", "The engine did not answer"],
      ["something else", ""],
    ];
    for (const [error, start] of cases) {
      const hint = hintFor(error, "GBPUSD");
      assert.ok(start === "" ? hint === "" : hint.startsWith(start), `${error} → ${hint}`);
    }
  });

  test("backtest settings: defaults, optional risk and spread, whole UTC days, visual", () => {
    assert.deepEqual(backtestSettings({}), { balance: 10000, commission: 0, model: "m1" });
    assert.deepEqual(backtestSettings({ balance: "", commission: "2", risk: "1.5", spread: "", from: "2026-01-02", to: "2026-01-03", model: "ticks" }, { visual: true }), {
      balance: 10000, commission: 2, model: "ticks", risk: 1.5, from: Date.UTC(2026, 0, 2) / 1000, to: Date.UTC(2026, 0, 3, 23, 59, 59) / 1000, ui: true,
    });
    assert.equal("from" in backtestSettings({ from: "2026-13-45" }), false);
  });

  test("a settings field stores its own member: cleared fields fall back, unreadable values change nothing", () => {
    const cases = [
      ["balance", "", { balance: 10000 }],
      ["balance", " 2500 ", { balance: 2500 }],
      ["commission", "", { commission: 0 }],
      ["risk", "", { risk: "" }],
      ["spread", "1.2", { spread: 1.2 }],
      ["spread", "wide", { spread: "" }],
      ["from", "2026-02-01", { from: "2026-02-01" }],
      ["to", "", { to: "" }],
      ["to", "2026-02-30x", null],
      ["model", "ticks", { model: "ticks" }],
      ["model", "fast", null],
      ["vspeed", "instant", { vspeed: "instant" }],
      ["visual", true, { visual: true }],
      ["symbol", "EURUSD", null],
    ];
    for (const [field, raw, want] of cases) assert.deepEqual(settingChange(field, raw), want, `${field} ${raw}`);
  });

  test("every tick over more than 92 days off M1 warns, in months or all the history", () => {
    const now = Date.UTC(2026, 5, 30) / 1000;
    const tail = " can take a few minutes; 1 minute OHLC is close and faster.";
    const cases = [
      [{ model: "ticks" }, "H1", `Every tick over all the history${tail}`],
      [{ model: "ticks" }, "M1", ""],
      [{ model: "m1" }, "H1", ""],
      [{ model: "ticks", from: "2026-04-01", to: "2026-07-01" }, "M15", ""],
      [{ model: "ticks", from: "2026-04-01", to: "2026-07-02" }, "M15", `Every tick over 3 months${tail}`],
      [{ model: "ticks", from: "2025-12-31" }, "H4", `Every tick over 6 months${tail}`],
    ];
    for (const [t, tf, want] of cases) assert.equal(tickWarning(t, tf, now), want, JSON.stringify(t));
  });

  test("the settings card: the stored values, the warning, Start while busy or without a strategy", async () => {
    const { settingsCard } = await import("../../../ui/markets/src/editor/tester.js");
    const card = (o) => String(settingsCard({ symbol: "EURUSD", tf: "H1", symbols: ["XAUUSD"], tester: {}, strategy: { id: "s" }, ...o }));
    const idle = card({ tester: { balance: 5000, model: "ticks" } });
    assert.match(idle, /data-ts="balance" value="5000" placeholder="10000"/);
    assert.match(idle, /data-ts="commission" value="" placeholder="0"/);
    assert.match(idle, /<option value="ticks" selected>Every tick/);
    assert.match(idle, /Every tick over all the history/);
    assert.match(idle, /<option value="XAUUSD" >XAUUSD/);
    assert.match(idle, /data-act="start" >Start</);
    assert.match(card({ busy: true }), /data-act="start" disabled>Testing…</);
    assert.match(card({ strategy: null }), /data-act="start" disabled>Start</);
    assert.doesNotMatch(idle, /stop-replay/);
    assert.match(card({ replaying: true }), /data-act="stop-replay">Stop</);
  });
});

describe("EA reader", async () => {
  const { budgetFiles, importMessage, importSummary, readDashboard, readInputs, skeleton, titleOf, BUDGET } = await import("../../../ui/markets/src/editor/ea-reader.js");
  const EA = [
    "#property version \"1.20\"",
    "enum Side { BUY_ONLY, SELL_ONLY = 5, BOTH };",
    "/* input int Hidden = 3; */",
    "input group \"=== Entries ===\"",
    "input int    Period = 14;        // Bars looked back",
    "input double Lots = 0.10;",
    "sinput bool  UseTrail = true;",
    "input long   Magic = 1234L;",
    "input ENUM_TIMEFRAMES Frame = PERIOD_H4;",
    "input datetime Start = D'2024.03.05 12:30';",
    "input group \"\"",
    "extern Side  Allowed = BOTH;",
    "input color  Accent = C'255,128,0';",
    "input color  Back = 0x0000FF;",
    "input string Note = \"hi\";",
    "input double Bad = 1.5.2;",
    "input ENUM_TIMEFRAMES Odd = PERIOD_X9;",
  ].join("\n");

  test("inputs with groups, labels, enums, timeframes, dates and colours", () => {
    const got = readInputs(EA).map((i) => [i.name, i.value ?? i.note, i.group, i.label, i.colour ?? ""]);
    assert.deepEqual(got, [
      ["Period", 14, "Entries", "Bars looked back", ""],
      ["Lots", 0.1, "Entries", "", ""],
      ["UseTrail", 1, "Entries", "", ""],
      ["Magic", 1234, "Entries", "", ""],
      ["Frame", 240, "Entries", "", ""],
      ["Start", Date.UTC(2024, 2, 5, 12, 30) / 1000, "Entries", "", ""],
      ["Allowed", 6, "Inputs", "", ""],
      ["Accent", "a colour (kept for the dashboard)", "Inputs", "", "#ff8000"],
      ["Back", "a colour (kept for the dashboard)", "Inputs", "", "#ff0000"],
      ["Note", "text", "Inputs", "", ""],
      ["Bad", "not a plain number", "Inputs", "", ""],
      ["Odd", "unknown timeframe", "Inputs", "", ""],
    ]);
  });

  test("title and version from the file name, else the description", () => {
    assert.deepEqual(titleOf("Gold_Scalper_EA_v1.2.mq5", EA), { title: "Gold Scalper", version: "1.20" });
    assert.deepEqual(titleOf("v2.mq4", '#property description "Grid robot. Trades both ways"'), { title: "Grid robot", version: "" });
    assert.equal(titleOf("", "").title, "Expert Advisor");
  });

  test("the budget: a lone long file is cut, later files that do not fit are left out", () => {
    const lone = budgetFiles([{ name: "big.mq5", text: "x".repeat(200000) }]);
    assert.equal(lone.taken[0].text.length, BUDGET);
    assert.equal(lone.taken[0].cut, true);
    const many = budgetFiles([{ name: "lib.mqh", text: "a".repeat(100) }, { name: "main.mq5", text: "b\r\n".repeat(50000) }, { name: "more.mqh", text: "c".repeat(70000) }]);
    assert.deepEqual(many.taken.map((f) => f.name), ["main.mq5", "lib.mqh"]);
    assert.deepEqual(many.left, ["more.mqh"]);
    assert.equal(many.main.name, "main.mq5");
    assert.ok(!many.taken[0].text.includes("\r"));
  });

  const PANEL = [
    "#define STR_BREAK 0",
    "#define STR_TREND 2",
    "#define STR_GRID 1",
    "#define CLR_BREAK clrGold",
    "#define CLR_TREND C'10,20,30'",
    "#define MAX_ROWS 40",
    'string TABS[3] = {"Main", "Risk", "Info"};',
    "int TAB_ORD[3] = {2, 0, 1};",
    "input int BreakMode = 0;",
    "input bool GridOn = true;",
    'string Title(int s) { switch (s) { case STR_BREAK: return "Breakout"; case STR_TREND: return "Trend"; } return ""; }',
    "CButton m_btn;",
    "void Build() {",
    '  AddRow("lots", 0, "Lot size", "num", 0.01, 10, 0.01, "lots");',
    '  AddRow("sl", 1, "Stop loss", "num", 1, 500, 1, "pips|Off|On");',
    '  AddRow("tp", 1, "Take profit", "num", 1, 500, 1, "pips");',
    '  AddRow("trail", 2, "Trail", "num", 1, 500, 1, "pips");',
    '  AddRow("be", 2, "Break even", "num", 1, 500, 1, "pips");',
    '  Other("x", 0, "Only four", "num", 1, 2, 1, "");',
    '  CreateButton("btnClose", "Close all", 10, 10);',
    '  CreateButton("b2", "OK", 10, 10);',
    '  ObjectCreate(0, "b1", OBJ_BUTTON, 0, 0, 0);',
    '  ObjectSetString(0, "b1", OBJPROP_TEXT, "Buy now");',
    '  ObjectCreate(0, "l1", OBJ_LABEL, 0, 0, 0);',
    '  ObjectCreate(0, "l2", OBJ_LABEL, 0, 0, 0);',
    '  ObjectSetString(0, "l1", OBJPROP_TEXT, "Spread:");',
    '  Comment("Trades: ", 3, "\\nProfit: ", 2, "\\nnot a heading"); // Comment("Hidden:")',
    '  /* Comment("Gone:") */ Print("OFF", "SHOW", "AUTO");',
    '  m_btn.Text("Pause it");',
    "}",
  ].join("\n");

  test("the dashboard: tabs reordered, strategies with colours, titles and modes, rows, buttons, lines, objects", () => {
    const d = readDashboard(PANEL, readInputs(PANEL));
    assert.deepEqual(d.tabs, ["Info", "Main", "Risk"]);
    assert.deepEqual(d.strategies.map((x) => [x.id, x.label, x.colour, x.mode]), [
      ["STR_BREAK", "Breakout", "#ffd700", "off"],
      ["STR_GRID", "Grid", null, "auto"],
      ["STR_TREND", "Trend", "#0a141e", "show"],
    ]);
    assert.deepEqual(d.rows.map((r) => [r.id, r.tabLabel, r.label, r.min, r.max, r.step, r.unit, r.choices.join("/")]).slice(0, 2), [
      ["lots", "Main", "Lot size", 0.01, 10, 0.01, "lots", ""],
      ["sl", "Risk", "Stop loss", 1, 500, 1, "pips", "Off/On"],
    ]);
    assert.equal(d.rows.length, 5, "only the function called five times gives rows");
    assert.deepEqual(d.buttons, ["Close all", "Buy now", "Pause it"]);
    assert.deepEqual(d.lines, ["Trades:", "Profit:", "Spread:"]);
    assert.deepEqual(d.objects, { OBJ_BUTTON: 1, OBJ_LABEL: 2 });
    assert.equal(d.kind, "chart objects");
    assert.deepEqual(importSummary(readInputs(PANEL), d), [
      "2 inputs read, 0 kept as notes.",
      "Dashboard (chart objects): 3 tabs, 3 strategies, 5 settings rows, 3 buttons, 3 status lines.",
      "Chart objects: 1 OBJ_BUTTON, 2 OBJ_LABEL.",
    ]);
    // Without the three mode texts every strategy runs; a lone define or one without colours is no family.
    const plain = readDashboard(PANEL.replace('"OFF", ', ""), []);
    assert.deepEqual(plain.strategies.map((x) => x.mode), ["auto", "auto", "auto"]);
    assert.deepEqual(readDashboard("#define STR_A 1\n#define STR_B 2\n").strategies, []);
    const kinds = [["class P : public CAppDialog {};", "CAppDialog"], ["CCanvas c;", "CCanvas"], ['Comment("hi");', "Comment()"], ["int x;", "none"]];
    for (const [src, kind] of kinds) assert.equal(readDashboard(src).kind, kind);
    assert.deepEqual(importSummary([], readDashboard("int x;")).slice(1), ["No dashboard.", "No chart objects."]);
  });

  test("the program draws the dashboard: full with tabs, a card with rows, or a status row", async () => {
    const drawn = async (src, name) => {
      const inputs = readInputs(src);
      const { code } = skeleton({ title: name, version: "", files: [], inputs, dash: readDashboard(src, inputs) });
      const mod = await import(`data:text/javascript,${encodeURIComponent(code)}`);
      const out = [];
      const ctx = { store: {}, dashboard: (d) => out.push(d) };
      mod.onBar(ctx);
      mod.onEvent(ctx, { type: "click", control: "b0" });
      return { mod, first: out[0], after: out[1] };
    };
    const full = await drawn(PANEL, "Panel");
    assert.deepEqual(full.mod.strategies.map((s) => [s.label, s.mode]), [["Breakout", "off"], ["Grid", "auto"], ["Trend", "show"]]);
    assert.equal(full.first.template, "full");
    assert.equal(full.first.width, 470);
    assert.equal(full.first.accent, "#ffd700");
    assert.deepEqual(full.first.tabs.map((t) => t.label), ["Info", "Main", "Risk"]);
    assert.deepEqual(full.first.tabs[0].blocks.filter((b) => b.kind === "card").map((b) => b.title), ["Breakout", "Grid", "Trend"]);
    assert.deepEqual(full.first.tabs[1].blocks[0].rows.map((r) => r.label), ["Lot size"]);
    assert.deepEqual(full.first.blocks.map((b) => b.label), ["Close all", "Buy now", "Pause it"]);
    const rows = await drawn(PANEL.split("\n").filter((l) => /AddRow/.test(l)).join("\n"), "Rows");
    assert.deepEqual([rows.first.template, rows.first.blocks[0].rows.length, rows.first.accent], ["card", 5, "#2563eb"]);
    const bare = await drawn("input int A = 1;", "Bare");
    assert.deepEqual(bare.first.blocks[0].rows, [{ label: "Status", value: "running" }]);
    assert.deepEqual(bare.after.blocks[0].rows, [{ label: "Status", value: "b0" }], "a click is kept and redrawn");
  });

  test("the message to Tovik Coder: what the skeleton holds, each file fenced whole, the files left out", () => {
    const taken = [{ name: "Main.mq5", text: "int a; // ```mql\n```` b" }, { name: "lib.mqh", text: "int c;", cut: true }];
    const msg = importMessage({ taken, left: ["big.mqh"], dash: readDashboard(PANEL, []), symbol: "XAUUSD", tf: "M15" });
    assert.ok(msg.startsWith("Move this MT4/MT5 Expert Advisor to Tovik as ONE rig program, per the rig guide.\n"));
    assert.match(msg, /the strategies Breakout, Grid, Trend with their OFF \/ SHOW \/ AUTO modes/);
    assert.match(msg, /test it on XAUUSD M15\./);
    assert.ok(msg.includes("### Main.mq5\n`````mql\nint a; // ```mql\n```` b\n`````"), "the fence outlasts the file's own backticks");
    assert.ok(msg.includes("### lib.mqh (cut)\n```mql\nint c;\n```"));
    assert.ok(msg.endsWith("Not included (too long): big.mqh"));
  });

  test("texts of the EA stay strings in the program, file names stay inside their comment", async () => {
    const evil = 'x"; globalThis.hacked = 1; "${1}\\ */';
    const quoted = evil.replace(/\\/g, "\\\\").replace(/"/g, '\\"');
    const src = `input group "${quoted}"\ninput int A = 1; // ${evil}\n`;
    const dash = { tabs: [evil], strategies: [{ id: "S_A", label: evil, colour: evil, mode: "auto" }], rows: [{ id: evil, label: evil, unit: evil, choices: [evil], tabLabel: evil }], buttons: [evil], lines: [evil], objects: {}, kind: "none" };
    const { code } = skeleton({ title: evil, version: "", files: [{ name: "a*/b\nc.mq5" }], inputs: readInputs(src), dash });
    assert.ok(!code.includes("a*/b"), "a file name cannot close the comment");
    assert.equal(code.split("\n").filter((l) => l.startsWith("// Source files:")).length, 1);
    const mod = await import(`data:text/javascript,${encodeURIComponent(code)}`);
    assert.equal(globalThis.hacked, undefined);
    assert.equal(mod.meta.name, evil);
    assert.deepEqual(mod.meta.inputs, { A: 1 });
    assert.equal(mod.meta.inputLabels.A, evil);
    assert.equal(mod.strategies[0].label, evil);
    assert.deepEqual(mod.meta.inputGroups, [[evil.replace(/^[=\-\s]+|[=\-\s]+$/g, ""), "A"]]);
  });

  test("the skeleton's input groups and labels are the ones the inputs scanner and the Tester's Inputs tab read", async () => {
    const { groupInputs } = await import("../../../ui/markets/src/strategies/inputs.js");
    const { inputsHtml } = await import("../../../ui/markets/src/editor/tester.js");
    const src = 'input int Magic = 7;\ninput group "=== Risk ==="\ninput double Lots = 0.5; // Lot size\ninput int Stop = 30;\ninput group "Exits"\ninput int Trail = 12;\n';
    const { code } = skeleton({ title: "G", version: "", files: [], inputs: readInputs(src) });
    const groups = groupInputs(code).map((g) => [g.title, g.items.map((i) => `${i.name}:${i.label}`)]);
    assert.deepEqual(groups, [
      ["General", ["Magic:Magic"]],
      ["Risk", ["Lots:Lot size", "Stop:Stop"]],
      ["Exits", ["Trail:Trail"]],
    ]);
    const tab = String(inputsHtml(code, { Stop: 40 }));
    assert.deepEqual([...tab.matchAll(/<tr class="ed-igroup"><th colspan="3">([^<]*)</g)].map((m) => m[1]), ["General", "Risk", "Exits"]);
    assert.match(tab, /<th title="Lots">Lot size<\/th><td>0.5<\/td>/);
    assert.match(tab, /data-input="Stop" value="40"/);
    // Inputs without groups keep their plain names and no headings.
    assert.doesNotMatch(String(inputsHtml("export const meta = { inputs: { fast: 5 } };")), /ed-igroup/);
  });
});

test("versions: the same code keeps one version, a 41st drops the oldest, a refused write is told", async () => {
  const { listVersions, saveVersion } = await import("../../../ui/markets/src/strategies/versions.js");
  const data = new Map();
  let full = false;
  const store = { get: (k, d) => (data.has(k) ? data.get(k) : d), set: (k, v) => (full ? false : (data.set(k, v), true)) };
  saveVersion(store, "s1", { source: "a", by: "you", at: 1 });
  const again = saveVersion(store, "s1", { source: "a", by: "coder", at: 2 });
  assert.deepEqual(again.list, [{ at: 2, source: "a", by: "coder" }]);
  for (let i = 0; i < 40; i++) saveVersion(store, "s1", { source: `v${i}`, at: 10 + i });
  const list = listVersions(store, "s1");
  assert.equal(list.length, 40);
  assert.equal(list[0].source, "v0");
  assert.deepEqual(listVersions(store, "other"), []);
  full = true;
  assert.equal(saveVersion(store, "s1", { source: "late" }).saved, false);
  data.set("versions", "junk");
  assert.deepEqual(listVersions(store, "s1"), []);
});

test("a report's refused orders: the annotations that say so, five at most, with their reasons", async () => {
  const { refusedOrders } = await import("../../../ui/markets/src/editor/test-rules.js");
  const cases = [
    [null, []],
    [{ annotations: [[1, "cross up"], [2, "refused: risk per trade 2.1% is above your limit of 1%"], [3, "Order refused - Stop all is on"], [4, "Refused"]] }, ["risk per trade 2.1% is above your limit of 1%", "Stop all is on", "no reason given"]],
    [{ annotations: Array.from({ length: 8 }, (_, i) => [i, `refused: r${i}`]) }, ["r0", "r1", "r2", "r3", "r4"]],
    [{ annotations: [{ time: 1, text: "refused: lots below the minimum" }, [2, "not refused here"], "junk"] }, ["lots below the minimum"]],
  ];
  for (const [report, want] of cases) assert.deepEqual(refusedOrders(report), want, JSON.stringify(report));
});

test("the Report: both columns, trade figures, the report's own notes and the warnings", async () => {
  const { reportHtml } = await import("../../../ui/markets/src/editor/workbench.js");
  const trades = [["buy", 10], ["buy", -4], ["sell", -6], ["sell", -2], ["buy", 20]].map(([side, pnl]) => ({ side, pnl }));
  const full = { bars: 900, stats: { net: 18, trades: 5, profit_factor: 2.5, max_drawdown: 0, max_drawdown_pct: 0, gross_profit: 30, gross_loss: -12, expectancy: 3.6, win_rate: 40, final_balance: 10018 }, trades, notes: ["Fills: next open", "Spread: 1.2", "a", "b", "c", "d"] };
  const oos = { bars: 270, stats: { net: -4, trades: 1, profit_factor: null, max_drawdown: 8, max_drawdown_pct: 0.1, final_balance: 9996 }, trades: [{ side: "sell", pnl: -4 }] };
  const out = String(reportHtml({ report: full, oos, symbol: "EURUSD", tf: "H1", inputs: { fast: 12 }, settings: { model: "open", from: Date.UTC(2026, 0, 1) / 1000, to: Date.UTC(2026, 1, 1) / 1000 } }));
  const row = (name) => [...out.matchAll(new RegExp(`<tr><th>${name}</th><td>([^<]*)</td><td>([^<]*)</td></tr>`, "g"))].map((m) => [m[1], m[2]])[0];
  const cases = [
    ["Profit factor", ["2.50", "∞"]],
    ["Recovery factor", ["—", "-0.50"]],
    ["Long trades \\(won\\)", ["3 (66.7%)", "0 (0.0%)"]],
    ["Short trades \\(won\\)", ["2 (0.0%)", "1 (0.0%)"]],
    ["Largest win / loss", ["20.00 / -6.00", "— / -4.00"]],
    ["Max consecutive wins / losses", ["1 / 3", "0 / 1"]],
    ["Trade P/L standard deviation", ["9.91", "0.00"]],
    ["Final balance", ["10018.00", "9996.00"]],
  ];
  for (const [name, want] of cases) assert.deepEqual(row(name), want, name);
  assert.match(out, /EURUSD H1 · your broker&#39;s history · 2026-01-01 00:00 to 2026-02-01 00:00 UTC · Open prices only/);
  assert.deepEqual([...out.matchAll(/ed-rnote">([^<]*)/g)].map((m) => m[1]), ["Spread: 1.2", "a", "b", "c"]);
  assert.match(out, /Run with fast = 12 \(the code itself is unchanged\)\./);
  assert.match(out, /Fewer than 30 trades/);
  assert.doesNotMatch(out, /fitted to the past/, "a null unseen profit factor is no warning");
});

describe("the Overview", async () => {
  const { countUp, equityLine, lastTest, overviewHtml } = await import("../../../ui/markets/src/editor/overview.js");
  const chat = { symbol: "XAUUSD", tf: "M15", ctx: 170000 };

  test("the last test is the chat's result, else the strategy's newest run; the line keeps about 160 points", () => {
    const long = Array.from({ length: 1000 }, (_, i) => [i, 10000 + i]);
    const line = equityLine(long);
    assert.ok(line.length <= 161 && line.length > 100, String(line.length));
    assert.equal(line.at(-1), 10999);
    assert.deepEqual(equityLine([1, 2, 3]), [1, 2, 3]);
    const result = { report: { stats: { net: 5 }, equity: long }, oos: { stats: { profit_factor: 1.2 } }, symbol: "EURUSD", tf: "H1" };
    assert.deepEqual([lastTest(result, []).stats.net, lastTest(result, []).oos.profit_factor], [5, 1.2]);
    const runs = [{ stats: { net: 7 }, oos: null, equity: [1, 2], symbol: "XAUUSD", tf: "M15" }, { stats: { net: 1 } }];
    assert.deepEqual([lastTest(null, runs).stats.net, lastTest({ error: "x" }, runs).equity], [7, [1, 2]]);
    assert.equal(lastTest(null, []), null);
  });

  test("the pane's texts: strategy, language and versions, the last test or Test now, the memory used", () => {
    const cases = [
      ["export function onBar(ctx) {}\n", "JavaScript · 2 lines · 1 saved version"],
      ["def on_bar(ctx):\n  pass\n", "Python · 3 lines · 1 saved version"],
      ['strategy "Old"\n', "an older format · 2 lines · 1 saved version"],
    ];
    for (const [code, want] of cases) assert.ok(String(overviewHtml({ chat, strategy: { name: "S" }, code, versions: 1, test: null })).includes(`S · ${want}`), want);
    const none = String(overviewHtml({ chat, strategy: { name: "S" }, code: "", versions: 3, test: null }));
    assert.match(none, /Not tested yet\.<\/p><button[^>]*data-act="test">Test now/);
    assert.match(none, /data-text="85%">85%<\/b> used\. When it fills, older messages are summed up\./);
    const tested = String(overviewHtml({ chat, strategy: { name: "S" }, code: "", versions: 3, test: { stats: { net: 12.5, trades: 4, profit_factor: null, max_drawdown_pct: 3 }, oos: null, equity: [1, 3, 2] } }));
    assert.match(tested, /Profit factor<\/dt><dd>∞/);
    assert.match(tested, /Unseen 30% profit factor<\/dt><dd>—/);
    assert.match(tested, /Open the tester.*Run as a rig/);
    assert.match(tested, /<polyline/);
    assert.match(String(overviewHtml({ chat: null })), /Open or start a chat/);
  });

  test("numbers count up to their text, or stay as written with reduced motion", () => {
    const el = (count, text) => ({ dataset: { count, text }, textContent: text });
    const els = [el("12.5", "12.50"), el("85", "85%")];
    const root = { querySelectorAll: () => els };
    let t = 0;
    const frames = [];
    countUp(root, { raf: (f) => frames.push(f), now: () => t });
    t = 325;
    frames.shift()();
    assert.deepEqual(els.map((e) => e.textContent), ["6.25", "43%"]);
    t = 700;
    frames.shift()();
    assert.deepEqual(els.map((e) => e.textContent), ["12.50", "85%"]);
    assert.equal(frames.length, 0, "it stops at the end");
    const still = [el("9", "9.00")];
    countUp({ querySelectorAll: () => still }, { reduced: true, raf: () => assert.fail("no frames") });
    assert.equal(still[0].textContent, "9.00");
  });
});

test("the Log: Output, Problems with their count and Tovik Coder's steps; lines naming a code line", async () => {
  const { EMPTY_LOG, logHtml } = await import("../../../ui/markets/src/editor/log-view.js");
  const log = [
    { at: 0, kind: "ok", text: "Check passed: ok" },
    { at: 0, kind: "err", text: "Check: line 4: <b>x</b> is not defined", line: 4 },
    { at: 0, kind: "tool", text: "write_strategy" },
    { at: 0, kind: "err", text: "Test failed: no bars" },
  ];
  const texts = (out) => [...String(out).matchAll(/<div class="[^"]*"[^>]*>\d\d:\d\d:\d\d {2}([^\n]*)\n<\/div>/g)].map((m) => m[1]);
  assert.equal(texts(logHtml(log, "all")).length, 4);
  assert.deepEqual(texts(logHtml(log, "problems")), ["Check: line 4: &lt;b&gt;x&lt;/b&gt; is not defined", "Test failed: no bars"]);
  assert.deepEqual(texts(logHtml(log, "steps")), ["write_strategy"]);
  assert.deepEqual(texts(logHtml(log, "nonsense")).length, 4);
  assert.match(String(logHtml(log)), /data-con="problems" class="">Problems 2</);
  assert.match(String(logHtml(log)), /class="err at" data-line="4"/);
  assert.ok(String(logHtml([])).includes(EMPTY_LOG.replace("'", "&#39;")));
});

test("a test of the code's own values records its unseen profit factor on the newest version", async () => {
  const { MemoryStorage } = await import("../memory_storage.mjs");
  const kept = globalThis.localStorage;
  globalThis.localStorage = new MemoryStorage();
  try {
    const { recordUnseen, versionsHtml } = await import("../../../ui/markets/src/editor/workbench.js");
    const { listVersions, saveVersion } = await import("../../../ui/markets/src/strategies/versions.js");
    const { store } = await import("../../../ui/markets/src/store.js");
    const s = { id: "s1", name: "S" };
    saveVersion(store, "s1", { source: "old", by: "you", at: 1 });
    saveVersion(store, "s1", { source: "new", by: "coder", at: 2 });
    const oos = { stats: { profit_factor: 1.25 } };
    const cases = [
      [{ source: "old", oos, inputs: {} }, false],
      [{ source: "new", oos: null, inputs: {} }, false],
      [{ source: "new", oos, inputs: { fast: 3 } }, false],
      [{ source: "new", oos, inputs: {} }, true],
    ];
    for (const [result, want] of cases) assert.equal(recordUnseen(s, result), want, JSON.stringify(result));
    const list = listVersions(store, "s1");
    assert.deepEqual(list.map((v) => [v.source, v.at, v.by, v.oos?.profit_factor]), [["old", 1, "you", undefined], ["new", 2, "coder", 1.25]]);
    const out = String(versionsHtml(s));
    assert.match(out, /Tovik Coder<\/span> <span class="muted">unseen PF 1\.25<\/span>/);
    assert.equal((out.match(/unseen PF/g) || []).length, 1);
  } finally {
    globalThis.localStorage = kept;
  }
});
