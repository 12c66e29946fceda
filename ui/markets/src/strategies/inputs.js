// What the page reads from a strategy's text without running it: the language, the inputs and
// their groups and labels, the name inside the code, and the check line. No DOM, so node:test
// covers it; the lab, the tester and the other strategy tools share it.

export const LANGS = {
  py: { label: "Python", ext: "py", comment: "#" },
  js: { label: "JavaScript", ext: "js", comment: "//" },
  tvk: { label: "Tovik Script", ext: "tvk", comment: "#" },
};

export function languageOf(source) {
  const text = String(source ?? "");
  if (/def\s+on_bar\s*\(/.test(text)) return "py";
  if (/onBar/.test(text)) return "js";
  return "tvk";
}

const NUMBER = String.raw`-?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?`;

// From `at` (just past an opening brace) to its matching brace: the text at depth 1 with the
// contents of strings kept, or null when the brace is never closed.
function depthOneText(text, at) {
  let depth = 1;
  let out = "";
  for (let i = at; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'" || c === "`") {
      let j = i + 1;
      while (j < text.length && text[j] !== c) j += text[j] === "\\" ? 2 : 1;
      if (depth === 1) out += text.slice(i, j + 1);
      i = j;
      continue;
    }
    if (c === "{") depth++;
    else if (c === "}") {
      depth--;
      if (!depth) return out;
    } else if (depth === 1) out += c;
  }
  return out;
}

// The inputs in the order they were found: [{name, value}].
export function scanInputs(source) {
  const text = String(source ?? "");
  const found = new Map();
  const head = /["'`]?inputs["'`]?\s*[:=]\s*\{/.exec(text);
  if (head) {
    const body = depthOneText(text, head.index + head[0].length);
    const entry = new RegExp(String.raw`(?<![\w.])["'\x60]?([A-Za-z_][\w.]*)["'\x60]?\s*:\s*(${NUMBER})(?![\w.])`, "g");
    for (const m of body.matchAll(entry)) found.set(m[1], Number(m[2]));
  }
  const line = new RegExp(String.raw`^[ \t]*input[ \t]+([A-Za-z_]\w*)[ \t]*=[ \t]*(${NUMBER})`, "gm");
  for (const m of text.matchAll(line)) if (!found.has(m[1])) found.set(m[1], Number(m[2]));
  return [...found].map(([name, value]) => ({ name, value }));
}

export function readableLabel(name) {
  const t = String(name ?? "")
    .replace(/_/g, " ")
    .replace(/([a-z])([A-Z])/g, "$1 $2")
    .toLowerCase()
    .trim();
  return t ? t[0].toUpperCase() + t.slice(1) : t;
}

// The balanced JSON value (array or object) after `key` and ":" or "=", parsed; null otherwise.
function jsonAfter(text, key, open, close) {
  const m = new RegExp(String.raw`["']?${key}["']?\s*[:=]\s*` + "\\" + open).exec(text);
  if (!m) return null;
  const start = m.index + m[0].length - 1;
  let depth = 0;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      i = j;
      continue;
    }
    if (c === open) depth++;
    else if (c === close && !--depth) {
      try {
        return JSON.parse(text.slice(start, i + 1));
      } catch (_) {
        return null;
      }
    }
  }
  return null;
}

// The `label` of each entry of a `strategies = { key: { label: "..." } }` block.
function strategyLabels(text) {
  const m = /strategies\s*=\s*\{/.exec(text);
  const out = new Map();
  if (!m) return out;
  const body = text.slice(m.index + m[0].length);
  for (const e of body.matchAll(/["']?([A-Za-z_]\w*)["']?\s*:\s*\{[^{}]*?\blabel\s*:\s*(["'])((?:\\.|(?!\2).)*)\2/g)) {
    if (!out.has(e[1])) out.set(e[1], e[3]);
  }
  return out;
}

// The inputs for display: [{title, items: [{name, label, value}]}], "General" first.
export function groupInputs(source, inputs = scanInputs(source)) {
  const text = String(source ?? "");
  const byName = new Map(inputs.map((i) => [i.name, i]));
  const groups = jsonAfter(text, "inputGroups", "[", "]");
  if (Array.isArray(groups)) {
    const labels = jsonAfter(text, "inputLabels", "{", "}") || {};
    const label = (n) => (typeof labels[n] === "string" ? labels[n] : readableLabel(n));
    const listed = new Set();
    const out = [];
    for (const g of groups) {
      if (!Array.isArray(g) || g.length < 2) continue;
      const items = [];
      for (const n of g.slice(1)) {
        if (!byName.has(n) || listed.has(n)) continue;
        listed.add(n);
        items.push({ ...byName.get(n), label: label(n) });
      }
      if (items.length) out.push({ title: String(g[0]), items });
    }
    const rest = inputs.filter((i) => !listed.has(i.name)).map((i) => ({ ...i, label: label(i.name) }));
    return rest.length ? [{ title: "General", items: rest }, ...out] : out;
  }
  const named = strategyLabels(text);
  const general = [];
  const prefixed = new Map();
  for (const i of inputs) {
    const dot = i.name.indexOf(".");
    if (dot < 0) {
      general.push({ ...i, label: readableLabel(i.name) });
      continue;
    }
    const prefix = i.name.slice(0, dot);
    if (!prefixed.has(prefix)) prefixed.set(prefix, { title: named.get(prefix) ?? prefix, items: [] });
    prefixed.get(prefix).items.push({ ...i, label: readableLabel(i.name.slice(dot + 1)) });
  }
  const out = general.length ? [{ title: "General", items: general }] : [];
  return out.concat([...prefixed.values()]);
}

// The quoted name inside the code, or "".
export function nameInCode(source) {
  const text = String(source ?? "");
  const m = languageOf(text) === "tvk" ? /\bstrategy\s+"((?:\\.|[^"\\])*)"/.exec(text) : /\bname["']?\s*[:=]\s*(["'])((?:\\.|(?!\1).)*)\1/.exec(text);
  if (!m) return "";
  return languageOf(text) === "tvk" ? m[1] : m[2];
}

// The code with its name rewritten; an empty name is "Untitled".
export function renameInCode(source, name) {
  const text = String(source ?? "");
  const safe = (String(name ?? "").trim() || "Untitled").replace(/[\\"']/g, "");
  if (languageOf(text) === "tvk") return text.replace(/\bstrategy\s+"(?:\\.|[^"\\])*"/, `strategy "${safe}"`);
  return text.replace(/\bname(["']?\s*[:=]\s*)(["'])(?:\\.|(?!\2).)*\2/, (_, sep, q) => `name${sep}${q}${safe}${q}`);
}

export function untitledName(strategies) {
  const n = (strategies || []).filter((s) => String(s && s.name).startsWith("Untitled")).length;
  return n ? `Untitled ${n + 1}` : "Untitled";
}

// An example's name: the quoted text after its word strategy, or its quoted name value, else
// its file name.
export function exampleName(example) {
  const src = String((example && example.source) ?? "");
  const m = /\bstrategy\s+"((?:\\.|[^"\\])*)"/.exec(src) || /\bname["']?\s*[:=]\s*"((?:\\.|[^"\\])*)"/.exec(src);
  return m ? m[1] : String((example && example.file) ?? "");
}

// A refused check or backtest: its line (from the answer, or the engine's "line N: " lead) and
// the text "Line N: error", or the error alone.
export function failureOf(reply, fallback = "The engine gave no answer.") {
  let error = String((reply && reply.error) ?? fallback);
  let line = reply && Number.isInteger(reply.line) && reply.line > 0 ? reply.line : null;
  const lead = /^line (\d+): /i.exec(error);
  if (lead) {
    line = line || Number(lead[1]);
    error = error.slice(lead[0].length);
  }
  return { ok: false, line, text: line ? `Line ${line}: ${error}` : error };
}

// The text of an answer of the check: {ok, text, line}.
export function checkLine(reply, source) {
  if (!reply || reply.ok !== true) return failureOf(reply, "The check gave no answer.");
  return { ok: true, line: null, text: `Compiles · ${readableSummary(reply.summary, source)}` };
}

export function readableSummary(summary, source) {
  const text = String(summary ?? "");
  if (text.startsWith("ok: {")) {
    let o;
    try {
      o = JSON.parse(text.slice(4));
    } catch (_) {
      return text;
    }
    const parts = [languageOf(source) === "py" ? "Python" : "JavaScript"];
    if (o && o.risk != null && o.risk !== "") parts.push(`risk ${o.risk}`);
    // The engine may hand the inputs back in another order: they are listed as the script has them.
    const order = scanInputs(source).map((i) => i.name);
    const at = (k) => (order.includes(k) ? order.indexOf(k) : order.length);
    const inputs = o && o.inputs && typeof o.inputs === "object" ? Object.entries(o.inputs).sort((a, b) => at(a[0]) - at(b[0])) : [];
    parts.push(inputs.length ? `inputs ${inputs.map(([k, v]) => `${k} ${v}`).join(", ")}` : "no inputs");
    return parts.join(" · ");
  }
  return text.replace(/^ok: /, "").replace(/^"(?:\\.|[^"\\])*",\s*/, "");
}

// The file name of an export: runs of other characters than letters, digits, _ and - become "_".
export function exportName(name, source) {
  return `${String(name ?? "").replace(/[^A-Za-z0-9_-]+/g, "_") || "strategy"}.${LANGS[languageOf(source)].ext}`;
}

export const IMPORT_LIMIT = 200000;
export const IMPORT_TYPES = [".js", ".py", ".tvk", ".txt"];

// An import's strategy fields, or null when the file is refused.
export function importedStrategy(fileName, size, text) {
  const lower = String(fileName ?? "").toLowerCase();
  if (!IMPORT_TYPES.some((e) => lower.endsWith(e)) || !(size < IMPORT_LIMIT)) return null;
  const source = String(text ?? "").replace(/\r\n?/g, "\n");
  const name = nameInCode(source) || String(fileName).replace(/\.[^.]*$/, "");
  return { name, source };
}

export const TEMPLATE = `// A first strategy: long above the average, short below it.
export const meta = {
  name: "Untitled",
  risk: "0.5%",
  inputs: { len: 20 },
};

export function onBar(ctx) {
  const { len } = ctx.inputs;
  const close = ctx.close[ctx.close.length - 1];
  const avg = ctx.ta.sma(ctx.close, len);
  const atr = ctx.ta.atr(14);
  if (ctx.crossAbove(close, avg) && ctx.position <= 0) {
    if (ctx.position < 0) ctx.closePosition("the close crossed above its average");
    ctx.buy({ stop: 2 * atr, target: 3 * atr, why: "the close crossed above its " + len + "-bar average" });
  } else if (ctx.crossBelow(close, avg) && ctx.position >= 0) {
    if (ctx.position > 0) ctx.closePosition("the close crossed below its average");
    ctx.sell({ stop: 2 * atr, target: 3 * atr, why: "the close crossed below its " + len + "-bar average" });
  }
}
`;

// ---- colouring: [{kind, text}] spans of one line ("" kind is plain text)

const KEYWORDS = {
  js: "const let var function return if else for while of in new export import true false null undefined break continue",
  py: "def return if elif else for while in not and or import from True False None pass break continue lambda",
  tvk: "strategy input on bar if elif else and or not crosses above below buy sell exit explain pips true false stop target risk",
};
const FUNCS = "ema sma rsi atr highest lowest abs min max floor ceil round sqrt";
const VARS = "open high low close volume spread time hour minute weekday bar_index position equity balance open_trades pip point";
const setOf = (s) => new Set(s.split(" "));
const KW = { js: setOf(KEYWORDS.js), py: setOf(KEYWORDS.py), tvk: setOf(KEYWORDS.tvk) };
const FN = setOf(FUNCS);
const VR = setOf(VARS);

export function colourLine(line, lang) {
  const comment = lang === "js" ? "//" : "#";
  const re = new RegExp(String.raw`(${comment === "//" ? "\\/\\/" : "#"}.*$)|("(?:\\.|[^"\\])*"?)|(\b\d+(?:\.\d+)?(?:%|pips\b|[mhd]\b)?)|([A-Za-z_]\w*)`, "g");
  const out = [];
  let at = 0;
  for (const m of String(line).matchAll(re)) {
    if (m.index > at) out.push({ kind: "", text: line.slice(at, m.index) });
    let kind = "";
    if (m[1]) kind = "com";
    else if (m[2]) kind = "str";
    else if (m[3]) kind = "num";
    else if (KW[lang].has(m[4])) kind = "kw";
    else if (FN.has(m[4])) kind = "fn";
    else if (VR.has(m[4])) kind = "var";
    out.push({ kind, text: m[0] });
    at = m.index + m[0].length;
  }
  if (at < line.length) out.push({ kind: "", text: line.slice(at) });
  return out;
}

// What Enter inserts after `before` (the text of the line up to the caret).
export function enterIndent(before) {
  const line = String(before ?? "").split("\n").pop();
  const indent = /^[ ]*/.exec(line)[0];
  return "\n" + indent + (/:\s*$/.test(line) ? "  " : "");
}
