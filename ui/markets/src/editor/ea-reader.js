// Reading an MT4/MT5 Expert Advisor's source for the import: which files fit the budget, the
// inputs with their groups and labels, the title and version, and the skeleton program that
// holds them. Every text taken from the EA enters the program as a JSON string literal, so no
// label or name can become code.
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

// A file name inside a comment: one line, and nothing that closes the comment.
const commentSafe = (s) => String(s).replace(/[\r\n\u2028\u2029]+/g, " ").replace(/\*\//g, "* /");
const lit = (v) => JSON.stringify(v);

export function skeleton({ title, version, files, inputs }) {
  const name = version ? `${title} ${version}` : title;
  const numeric = inputs.filter((i) => "value" in i);
  const groups = [...new Set(numeric.map((i) => i.group).filter(Boolean))];
  const lines = [
    `// Moved from the Expert Advisor ${commentSafe(name)}.`,
    `// Source files: ${files.map((f) => commentSafe(f.name + (f.cut ? " (cut)" : ""))).join(", ") || "none"}.`,
    `// In place: ${numeric.length} inputs with their groups and labels. The rules come next.`,
    "export const meta = {",
    `  name: ${lit(name)},`,
    `  inputs: {${numeric.map((i) => `${lit(i.name)}: ${lit(i.value)}`).join(", ")}},`,
    `  inputGroups: {${groups.map((g) => `${lit(g)}: ${lit(numeric.filter((i) => i.group === g).map((i) => i.name))}`).join(", ")}},`,
    `  inputLabels: {${numeric.filter((i) => i.label).map((i) => `${lit(i.name)}: ${lit(i.label)}`).join(", ")}},`,
    "};",
    "",
    "export function onBar(ctx) {}",
    "",
  ];
  return { name, code: lines.join("\n") };
}
