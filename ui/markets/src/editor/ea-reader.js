// Reading an MT4/MT5 Expert Advisor's source for the import: which files fit the budget, the
// inputs with their groups and labels, the title and version, and the skeleton program that
// holds them. Every text taken from the EA enters the program as a JSON string literal, so no
// label or name can become code.
import { tokens } from "./highlight.js";

export const BUDGET = 160000;
export const LABEL_MAX = 80;

const MAIN_EXT = /\.(mq4|mq5)$/i;

// The files that go along, main files first and longer before shorter; the first is cut to the
// budget when it alone is too long, later files that do not fit are left out.
export function budgetFiles(files) {
  const list = files
    .map((f) => ({ name: String(f.name), text: String(f.text ?? "").replace(/\r/g, "") }))
    .sort((a, b) => Number(MAIN_EXT.test(b.name)) - Number(MAIN_EXT.test(a.name)) || b.text.length - a.text.length);
  const taken = [];
  const left = [];
  let used = 0;
  for (const [i, f] of list.entries()) {
    if (used + f.text.length <= BUDGET) {
      taken.push(f);
      used += f.text.length;
    } else if (i === 0) {
      taken.push({ ...f, text: f.text.slice(0, BUDGET), cut: true });
      used = BUDGET;
    } else left.push(f.name);
  }
  const main = taken.find((f) => MAIN_EXT.test(f.name)) || taken[0] || null;
  return { taken, left, main };
}

// Block comments become blanks of the same lines; line comments stay for the labels.
function blankBlockComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, (m) => m.replace(/[^\n]/g, " "));
}

const TIMEFRAMES = { CURRENT: 0, M1: 1, M2: 2, M3: 3, M4: 4, M5: 5, M6: 6, M10: 10, M12: 12, M15: 15, M20: 20, M30: 30, H1: 60, H2: 120, H3: 180, H4: 240, H6: 360, H8: 480, H12: 720, D1: 1440, W1: 10080, MN1: 43200 };
const NUMERIC = new Set(["int", "uint", "long", "ulong", "short", "ushort", "char", "uchar", "double", "float"]);
const NAMED_COLOURS = { clrRed: "#ff0000", clrGreen: "#008000", clrBlue: "#0000ff", clrYellow: "#ffff00", clrWhite: "#ffffff", clrBlack: "#000000", clrGray: "#808080", clrOrange: "#ffa500", clrLime: "#00ff00", clrAqua: "#00ffff", clrMagenta: "#ff00ff", clrDodgerBlue: "#1e90ff", clrGold: "#ffd700", clrSilver: "#c0c0c0", clrNavy: "#000080", clrCrimson: "#dc143c" };
const hex2 = (n) => Math.max(0, Math.min(255, n)).toString(16).padStart(2, "0");

function colourOf(v) {
  let m = /^C'\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*'$/.exec(v);
  if (m) return `#${hex2(+m[1])}${hex2(+m[2])}${hex2(+m[3])}`;
  if (Object.hasOwn(NAMED_COLOURS, v)) return NAMED_COLOURS[v];
  m = /^0x([0-9a-f]{1,6})$/i.exec(v);
  if (m) {
    const n = parseInt(m[1], 16);
    return `#${hex2(n & 255)}${hex2((n >> 8) & 255)}${hex2((n >> 16) & 255)}`;
  }
  return null;
}

function enumsOf(text) {
  const values = new Map();
  for (const m of text.matchAll(/\benum\s+\w+\s*\{([^}]*)\}/g)) {
    let next = 0;
    for (const part of m[1].replace(/\/\/[^\n]*/g, "").split(",")) {
      const e = /^\s*(\w+)\s*(?:=\s*(-?\d+))?\s*$/.exec(part);
      if (!e) continue;
      if (e[2] !== undefined) next = Number(e[2]);
      values.set(e[1], next++);
    }
  }
  return values;
}

function valueOf(type, raw, enums) {
  const v = raw === undefined ? "" : raw.trim();
  if (type === "color") {
    const c = colourOf(v);
    return { note: "a colour (kept for the dashboard)", ...(c ? { colour: c } : {}) };
  }
  if (type === "string") return { note: "text" };
  if (NUMERIC.has(type)) {
    const n = v.replace(/[lLuU]+$/, "");
    return /^[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i.test(n) ? { value: Number(n) } : { note: "not a plain number" };
  }
  if (type === "bool") return v === "true" ? { value: 1 } : v === "false" ? { value: 0 } : { note: "not true/false" };
  if (type === "datetime") {
    const d = /^D'(\d{4})\.(\d{2})\.(\d{2})(?:\s+(\d{1,2}):(\d{2})(?::(\d{2}))?)?'$/.exec(v);
    if (!d) return { note: "date not readable" };
    return { value: Date.UTC(+d[1], +d[2] - 1, +d[3], +(d[4] || 0), +(d[5] || 0), +(d[6] || 0)) / 1000 };
  }
  if (type === "ENUM_TIMEFRAMES") {
    const t = /^PERIOD_(\w+)$/.exec(v);
    return t && Object.hasOwn(TIMEFRAMES, t[1]) ? { value: TIMEFRAMES[t[1]] } : { note: "unknown timeframe" };
  }
  if (enums.has(v)) return { value: enums.get(v) };
  if (/^[-+]?\d+(\.\d+)?$/.test(v)) return { value: Number(v) };
  return { note: `${type} value ${v || "(none)"}` };
}

const unescapeMql = (s) => s.replace(/\\(.)/g, (_, c) => (c === "n" ? "\n" : c === "t" ? "\t" : c));

// The inputs in order: {name, type, value?, note?, colour?, label, group}.
export function readInputs(source) {
  const text = blankBlockComments(String(source ?? "").replace(/\r/g, ""));
  const enums = enumsOf(text);
  const inputs = [];
  let group = "";
  for (const line of text.split("\n")) {
    const g = /^\s*(?:input|sinput)\s+group\s+"((?:[^"\\]|\\.)*)"/.exec(line);
    if (g) {
      group = unescapeMql(g[1]).replace(/^[=\-\s]+|[=\-\s]+$/g, "") || "Inputs";
      continue;
    }
    const m = /^\s*(?:input|sinput|extern)\s+(?:const\s+)?(\w+)\s+(\w+)\s*(?:=\s*((?:"[^"]*"|'[^']*'|[^;/])*))?;\s*(?:\/\/\s*(.*))?$/.exec(line);
    if (!m) continue;
    const [, type, name, raw, comment] = m;
    const label = [...String(comment ?? "").trim()].slice(0, LABEL_MAX).join("");
    inputs.push({ name, type, ...valueOf(type, raw, enums), label, group });
  }
  return inputs;
}

// The file name without its extension, a trailing version and a trailing "EA", underscores as
// blanks; else the first part of the description; else "Expert Advisor".
export function titleOf(fileName, source) {
  const version = /#property\s+version\s+"([^"]*)"/.exec(source || "");
  let name = String(fileName ?? "").replace(/^.*[\\/]/, "").replace(/\.[^.]+$/, "");
  name = name.replace(/(?:[_\s-]*v?\d+(?:\.\d+)*)$/i, "").replace(/[_\s-]*EA$/i, "").replace(/_/g, " ").trim();
  if (!name) {
    const d = /#property\s+description\s+"([^"]*)"/.exec(source || "");
    name = d ? d[1].split(/[.:;\n]/)[0].trim() : "";
  }
  return { title: name || "Expert Advisor", version: version ? version[1] : "" };
}

// ---- the dashboard

export const BUTTONS_MAX = 12;
export const LINES_MAX = 24;

// The code without its comments, strings kept: comment runs of the tokenizer become blanks.
const codeOnly = (text) => tokens(text, "mql").map((t) => (t.k === "com" ? t.s.replace(/[^\n]/g, " ") : t.s)).join("");
const strings = (s) => [...String(s).matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((m) => unescapeMql(m[1]));

// The arguments of a call, split at top-level commas.
function args(s) {
  const out = [];
  let depth = 0;
  let cur = "";
  for (const t of tokens(s, "mql")) {
    if (t.k === "str") {
      cur += t.s;
      continue;
    }
    for (const ch of t.s) {
      if (ch === "(" || ch === "[" || ch === "{") depth++;
      else if (ch === ")" || ch === "]" || ch === "}") depth--;
      if (ch === "," && depth === 0) {
        out.push(cur.trim());
        cur = "";
      } else cur += ch;
    }
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

// Calls name(...) with their argument texts; one level of inner parentheses is enough for
// the calls an EA's dashboard is built with.
function calls(code, name = "\\w+") {
  const re = new RegExp(`\\b(${name})\\s*\\(((?:[^()"]|"(?:[^"\\\\\\n]|\\\\.)*"|\\((?:[^()"]|"(?:[^"\\\\\\n]|\\\\.)*")*\\))*)\\)`, "g");
  return [...code.matchAll(re)].map((m) => ({ name: m[1], args: args(m[2]), raw: m[2] }));
}

const litText = (a) => {
  const m = /^"((?:[^"\\\n]|\\.)*)"$/.exec(String(a ?? "").trim());
  return m ? unescapeMql(m[1]) : null;
};
const buttonText = (t) => typeof t === "string" && t.trim().length >= 3 && t.trim().length <= 30 && (t.match(/[A-Za-z]/g) || []).length >= 3;
const pretty = (name) => name.toLowerCase().replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());

function tabsOf(code) {
  const arr = (kind, key) => [...code.matchAll(new RegExp(`\\b${kind}\\s+(\\w*${key}\\w*)\\s*\\[\\s*\\w*\\s*\\]\\s*=\\s*\\{([^}]*)\\}`, "g"))];
  const t = arr("string", "TAB")[0];
  if (!t) return { tabs: [], own: [] };
  const own = strings(t[2]);
  const o = arr("int", "ORD")[0];
  const ord = o ? o[2].split(",").map((x) => Number(x.trim())) : [];
  const perm = ord.length === own.length && [...ord].sort((a, b) => a - b).every((v, i) => v === i);
  return { tabs: perm ? ord.map((i) => own[i]) : own, own };
}

function strategiesOf(code, inputs) {
  const families = new Map();
  for (const m of code.matchAll(/^[ \t]*#define\s+([A-Z]{1,6})_([A-Z0-9_]+)\s+(-?\d+)\b/gm)) {
    if (m[1] === "CLR") continue;
    if (!families.has(m[1])) families.set(m[1], []);
    families.get(m[1]).push({ prefix: m[1], name: m[2], n: Number(m[3]) });
  }
  const colours = new Map();
  for (const m of code.matchAll(/^[ \t]*#define\s+CLR_([A-Z0-9_]+)\s+(\S+)/gm)) colours.set(m[1], colourOf(m[2].trim()));
  const family = [...families.values()].find((f) => f.length >= 2 && f.filter((x) => colours.has(x.name)).length >= f.length - 1);
  if (!family) return [];
  const hasModes = ["OFF", "SHOW", "AUTO"].every((w) => code.includes(`"${w}"`));
  const flat = (s) => s.toLowerCase().replace(/[^a-z0-9]/g, "");
  return family
    .sort((a, b) => a.n - b.n)
    .map((x, i) => {
      const t = new RegExp(`case\\s+${x.prefix}_${x.name}\\s*:\\s*return\\s*"((?:[^"\\\\\\n]|\\\\.)*)"`).exec(code);
      const key = flat(x.name);
      const input = inputs.find((v) => "value" in v && (flat(v.name).endsWith(`${key}mode`) || flat(v.name).endsWith(`${key}on`)));
      let mode = i === 0 ? "auto" : "show";
      if (input && flat(input.name).endsWith("mode")) mode = input.value <= 0 ? "off" : input.value === 1 ? "show" : "auto";
      else if (input) mode = input.value !== 0 ? "auto" : "off";
      return { id: `${x.prefix}_${x.name}`, label: t ? unescapeMql(t[1]) : pretty(x.name), colour: colours.get(x.name) || null, mode: hasModes ? mode : "auto" };
    });
}

// The settings rows: the first function called at least five times with an id, a tab, a label,
// a type, min, max, step and a text holding the unit and the choices.
function rowsOf(all) {
  const counts = new Map();
  for (const c of all) if (c.args.length === 8 && litText(c.args[2]) !== null && litText(c.args[7]) !== null) counts.set(c.name, (counts.get(c.name) || 0) + 1);
  const fn = [...counts.keys()].find((k) => counts.get(k) >= 5);
  if (!fn) return [];
  const numOf = (a) => (Number.isFinite(Number(a)) ? Number(a) : null);
  return all
    .filter((c) => c.name === fn && c.args.length === 8 && litText(c.args[2]) !== null)
    .map((c) => {
      const [unit, ...choices] = litText(c.args[7]).split("|");
      return { id: litText(c.args[0]) ?? c.args[0], tab: numOf(c.args[1]) ?? litText(c.args[1]) ?? c.args[1], label: litText(c.args[2]), type: litText(c.args[3]) ?? c.args[3], min: numOf(c.args[4]), max: numOf(c.args[5]), step: numOf(c.args[6]), unit: unit.trim(), choices: choices.map((x) => x.trim()).filter(Boolean) };
    });
}

// Chart objects by name and kind, with the texts set on them.
function objectsOf(all) {
  const kinds = new Map();
  const counts = {};
  for (const c of all.filter((x) => x.name === "ObjectCreate")) {
    const kind = c.args.find((a) => /^OBJ_[A-Z_]+$/.test(a));
    if (!kind) continue;
    counts[kind] = (counts[kind] || 0) + 1;
    const name = c.args.map(litText).find((t) => t !== null);
    if (name !== undefined) kinds.set(name, kind);
  }
  const texts = (kind) =>
    all
      .filter((c) => c.name === "ObjectSetString" && c.args.includes("OBJPROP_TEXT") && kinds.get(litText(c.args[1])) === kind)
      .map((c) => litText(c.args[3]))
      .filter((t) => t !== null);
  return { counts, texts };
}

// What the EA shows: tabs, strategies with their modes, settings rows, buttons, status lines,
// chart objects by kind and the kind of dashboard.
export function readDashboard(source, inputs = []) {
  const code = codeOnly(blankBlockComments(String(source ?? "").replace(/\r/g, "")));
  const all = calls(code);
  const { counts, texts } = objectsOf(all);
  const buttons = [];
  const addButton = (t) => buttonText(t) && !buttons.includes(t.trim()) && buttons.length < BUTTONS_MAX && buttons.push(t.trim());
  for (const c of all.filter((x) => /button/i.test(x.name) && x.name !== "ObjectCreate")) {
    const t = c.args.map(litText).filter(buttonText);
    if (t.length) addButton(t[t.length - 1]);
  }
  texts("OBJ_BUTTON").forEach(addButton);
  const cbuttons = [...code.matchAll(/\bCButton\s+(\w+)/g)].map((m) => m[1]);
  for (const c of all.filter((x) => x.name === "Text")) {
    const owner = new RegExp(`\\b(${cbuttons.join("|") || "$^"})\\s*\\.\\s*Text\\s*\\(\\s*${c.raw.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`).test(code);
    if (owner) addButton(litText(c.args[0]));
  }
  const lines = [];
  const addLine = (t) => {
    for (const l of String(t).split("\n").map((x) => x.trim())) if (l.endsWith(":") && l.length > 1 && !lines.includes(l) && lines.length < LINES_MAX) lines.push(l);
  };
  const comments = all.filter((x) => x.name === "Comment");
  for (const c of comments) c.args.map(litText).filter((t) => t !== null).forEach(addLine);
  texts("OBJ_LABEL").forEach(addLine);
  const kind = /\bCAppDialog\b/.test(code) ? "CAppDialog" : /\bCCanvas\b/.test(code) ? "CCanvas" : Object.keys(counts).length ? "chart objects" : comments.length ? "Comment()" : "none";
  const { tabs, own } = tabsOf(code);
  // A row's tab is the EA's own number (or name) of it.
  const rows = rowsOf(all).map((r) => ({ ...r, tabLabel: typeof r.tab === "number" ? (own[r.tab] ?? null) : own.includes(r.tab) ? r.tab : null }));
  return { tabs, strategies: strategiesOf(code, inputs), rows, buttons, lines, objects: counts, kind };
}

// The three lines the Log shows after an import.
export function importSummary(inputs, dash) {
  const numeric = inputs.filter((i) => "value" in i).length;
  const parts = [
    dash.tabs.length && `${dash.tabs.length} tabs`,
    dash.strategies.length && `${dash.strategies.length} strategies`,
    dash.rows.length && `${dash.rows.length} settings rows`,
    dash.buttons.length && `${dash.buttons.length} buttons`,
    dash.lines.length && `${dash.lines.length} status lines`,
  ].filter(Boolean);
  const objects = Object.entries(dash.objects).map(([k, n]) => `${n} ${k}`);
  return [
    `${numeric} inputs read, ${inputs.length - numeric} kept as notes.`,
    dash.kind === "none" && !parts.length ? "No dashboard." : `Dashboard (${dash.kind}): ${parts.join(", ") || "nothing to rebuild"}.`,
    objects.length ? `Chart objects: ${objects.join(", ")}.` : "No chart objects.",
  ];
}

// A file name inside a comment: one line, and nothing that closes the comment.
const commentSafe = (s) => String(s).replace(/[\r\n\u2028\u2029]+/g, " ").replace(/\*\//g, "* /");
const lit = (v) => JSON.stringify(v);

const NO_DASH = { tabs: [], strategies: [], rows: [], buttons: [], lines: [], objects: {}, kind: "none" };

export function skeleton({ title, version, files, inputs, dash = NO_DASH }) {
  const name = version ? `${title} ${version}` : title;
  const numeric = inputs.filter((i) => "value" in i);
  const groups = [...new Set(numeric.map((i) => i.group).filter(Boolean))];
  const d = { ...NO_DASH, ...dash };
  const inPlace = [
    `${numeric.length} inputs with their groups and labels`,
    d.strategies.length ? `${d.strategies.length} strategies with their OFF / SHOW / AUTO modes` : "",
    d.kind !== "none" || d.rows.length ? "the dashboard" : "",
  ].filter(Boolean);
  const look = {
    title: name,
    accent: (d.strategies[0] && d.strategies[0].colour) || "#2563eb",
    strategies: d.strategies.map((x) => ({ id: x.id, label: x.label, colour: x.colour })),
    buttons: d.buttons,
    rows: d.rows.map((r) => ({ id: String(r.id), label: r.label, unit: r.unit, choices: r.choices, tab: r.tabLabel })),
    tabs: d.tabs,
    lines: d.lines,
  };
  const lines = [
    `// Moved from the Expert Advisor ${commentSafe(name)}.`,
    `// Source files: ${files.map((f) => commentSafe(f.name + (f.cut ? " (cut)" : ""))).join(", ") || "none"}.`,
    `// In place: ${inPlace.join(", ")}. The rules come next.`,
    "export const meta = {",
    `  name: ${lit(name)},`,
    `  inputs: {${numeric.map((i) => `${lit(i.name)}: ${lit(i.value)}`).join(", ")}},`,
    `  inputGroups: [${groups.map((g) => lit([g, ...numeric.filter((i) => i.group === g).map((i) => i.name)])).join(", ")}],`,
    `  inputLabels: {${numeric.filter((i) => i.label).map((i) => `${lit(i.name)}: ${lit(i.label)}`).join(", ")}},`,
    "};",
    "",
    "// Each strategy's rules go in its onBar; its mode is OFF, SHOW (signals only) or AUTO.",
    "export const strategies = [",
    ...d.strategies.map((x) => `  { label: ${lit(x.label)}, mode: ${lit(x.mode)}, onBar(ctx) {} },`),
    "];",
    "",
    `const LOOK = ${lit(look)};`,
    "",
    "function card(s, i, ctx) {",
    "  const mode = (ctx.store.modes || {})[s.id] || strategies[i].mode;",
    '  return { kind: "card", id: s.id, title: s.label, accent: s.colour || LOOK.accent, status: { text: mode.toUpperCase() } };',
    "}",
    "",
    "function dash(ctx) {",
    '  const row = (r) => ({ label: r.label, value: r.unit || "" });',
    '  const buttons = LOOK.buttons.map((b, i) => ({ kind: "button", id: `b${i}`, label: b }));',
    "  const cards = LOOK.strategies.map((s, i) => card(s, i, ctx));",
    '  const settings = (rows) => (rows.length ? [{ kind: "rows", title: "Settings", rows: rows.map(row) }] : []);',
    "  if (LOOK.strategies.length || LOOK.tabs.length) {",
    "    const tabs = LOOK.tabs.map((t, i) => ({ id: `t${i}`, label: t, blocks: [...(i ? [] : cards), ...settings(LOOK.rows.filter((r) => r.tab === t || (!i && r.tab === null)))] }));",
    '    const full = { template: "full", title: LOOK.title, accent: LOOK.accent, width: 470 };',
    "    return ctx.dashboard(tabs.length ? { ...full, tabs, blocks: buttons } : { ...full, blocks: [...cards, ...settings(LOOK.rows), ...buttons] });",
    "  }",
    "  if (LOOK.rows.length) return ctx.dashboard({ template: \"card\", title: LOOK.title, accent: LOOK.accent, blocks: [...settings(LOOK.rows), ...buttons] });",
    '  const last = ctx.store.lastClick ? String(ctx.store.lastClick.control) : "running";',
    '  return ctx.dashboard({ template: "card", title: LOOK.title, accent: LOOK.accent, blocks: [{ kind: "rows", rows: [{ label: "Status", value: last }] }, ...buttons] });',
    "}",
    "",
    "// After onBar the engine runs each strategy by its mode: AUTO with its orders, SHOW without them,",
    "// OFF not at all. A mode the dashboard set in ctx.store.modes wins over the one written above.",
    "export function onBar(ctx) {",
    "  strategies.forEach((s, i) => {",
    "    const mode = (ctx.store.modes || {})[LOOK.strategies[i].id];",
    "    if (mode) s.mode = mode;",
    "  });",
    "  dash(ctx);",
    "}",
    "",
    "export function onEvent(ctx, ev) {",
    "  ctx.store.lastClick = { type: ev.type, control: ev.control };",
    "  dash(ctx);",
    "}",
    "",
  ];
  return { name, code: lines.join("\n") };
}

// The message Tovik Coder gets for an import: what the skeleton holds, what to build, then each
// file in a code block whose fence is longer than any run of backticks inside it.
export function importMessage({ taken, left = [], dash = NO_DASH, symbol, tf }) {
  const d = { ...NO_DASH, ...dash };
  const holds = [
    "the inputs with their groups and labels",
    d.kind !== "none" || d.rows.length ? "the dashboard (LOOK, card() and dash())" : "",
    d.strategies.length ? `the strategies ${d.strategies.map((s) => s.label).join(", ")} with their OFF / SHOW / AUTO modes` : "",
  ].filter(Boolean);
  const head = [
    "Move this MT4/MT5 Expert Advisor to Tovik as ONE rig program, per the rig guide.",
    `The Code pane already holds a skeleton with ${holds.join(", ")}: keep them, and keep the names and numbers.`,
    "Write each strategy's rules in its onBar, draw its chart objects through ctx.chart and keep its global state in ctx.store. Keep the same rules and the same numbers.",
    "Then say in two lines what could not be moved (ticks, files, DLLs), and test it on " + `${symbol} ${tf}.`,
  ];
  const files = taken.map((f) => {
    const longest = Math.max(2, ...[...String(f.text).matchAll(/`+/g)].map((m) => m[0].length));
    const fence = "`".repeat(longest + 1);
    return `### ${commentSafe(f.name)}${f.cut ? " (cut)" : ""}\n${fence}mql\n${f.text}\n${fence}`;
  });
  const out = [head.join("\n"), ...files];
  if (left.length) out.push(`Not included (too long): ${left.map(commentSafe).join(", ")}`);
  return out.join("\n\n");
}
