// Rules of the study pop-ups, free of the page: colours, inputs, adding and toggling instances,
// stored defaults and templates, the report card's verdicts, and the style panel's placement.
import { studyDef } from "../chart/studies.js";

export const SWATCHES = ["#22d3ee", "#3b82f6", "#a78bfa", "#f472b6", "#fb7185", "#f97316", "#fbbf24", "#a3e635", "#34d399", "#94a3b8", "#e2e8f0"];
export const COPY_COLORS = ["#fbbf24", "#f472b6", "#a3e635", "#a78bfa", "#fb7185", "#34d399"];
export const TIMEFRAMES = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];
export const WIDTHS = [1, 1.4, 2, 3, 4];
export const LINE_STYLES = [
  ["solid", "Solid"],
  ["dashed", "Dashed"],
  ["dotted", "Dotted"],
];
const KEY_LABELS = { v: "Line", up: "Upper", lo: "Lower", mid: "Middle", sig: "Average", k: "%K", d: "%D" };

// "#" and six hex digits stay, three are doubled, anything else is the default cyan.
export function normColor(c) {
  const s = typeof c === "string" ? c.trim() : "";
  if (/^#[0-9a-f]{6}$/i.test(s)) return s;
  if (/^#[0-9a-f]{3}$/i.test(s)) return `#${[...s.slice(1)].map((x) => x + x).join("")}`;
  return "#22d3ee";
}

export const keyLabel = (key) => KEY_LABELS[key] || key;
export const inputLabel = (name) => {
  const s = String(name).replace(/_/g, " ");
  return s.charAt(0).toUpperCase() + s.slice(1);
};

// An input whose default is a whole number takes whole numbers of at least 1, others any positive
// number; anything else keeps the last good value.
export function takeInput(dflt, text, last) {
  const t = String(text).trim();
  const v = t === "" ? NaN : Number(t);
  if (!Number.isFinite(v) || v <= 0) return last;
  if (Number.isInteger(dflt) && (!Number.isInteger(v) || v < 1)) return last;
  return v;
}
export const inputOk = (dflt, v) => takeInput(dflt, v, null) !== null;

const isObj = (x) => !!x && typeof x === "object" && !Array.isArray(x);

// A stored IndicatorRef reads when it has a string id and type; its parts that do not read fall away.
export function readRef(ref) {
  if (!isObj(ref) || typeof ref.id !== "string" || !ref.id || typeof ref.type !== "string" || !ref.type) return null;
  const out = { id: ref.id, type: ref.type, params: {}, style: isObj(ref.style) ? ref.style : {}, hidden: ref.hidden === true };
  const def = studyDef(ref.type);
  if (isObj(ref.params)) {
    for (const [k, v] of Object.entries(ref.params)) if (!def || (k in (def.params || {}) && inputOk(def.params[k], v))) out.params[k] = Number(v);
  }
  if (typeof ref.color === "string") out.color = normColor(ref.color);
  return out;
}

// The stored defaults of one study id ({params, style}); an entry that does not read is ignored.
export function readDefaults(all, id) {
  const def = studyDef(id);
  const e = isObj(all) ? all[id] : null;
  if (!def || !isObj(e)) return { params: {}, style: {} };
  const params = e.params === undefined ? {} : e.params;
  const style = e.style === undefined ? {} : e.style;
  if (!isObj(params) || !isObj(style)) return { params: {}, style: {} };
  for (const [k, v] of Object.entries(params)) if (!(k in (def.params || {})) || !inputOk(def.params[k], v)) return { params: {}, style: {} };
  return { params: { ...params }, style: { ...style } };
}

// Adds a new instance, or, for an own study already on the chart and no inputs given, removes it.
// Returns the new list.
export function toggleStudy(list, id, { inputs, style, defaults, newId } = {}) {
  const def = studyDef(id);
  if (!def) return list;
  if (def.tovik && !inputs && list.some((r) => r.type === id)) return list.filter((r) => r.type !== id);
  const d = defaults || { params: {}, style: {} };
  const ref = {
    id: newId || `${id}-${Math.random().toString(36).slice(2, 10)}`,
    type: id,
    params: { ...(def.params || {}), ...d.params, ...(inputs || {}) },
    style: { ...d.style, ...(style || {}) },
    hidden: false,
  };
  const copies = list.filter((r) => r.type === id).length;
  const colored = (ref.style.colors && Object.keys(ref.style.colors).length) || d.color;
  if (copies >= 1 && !colored) ref.color = COPY_COLORS[(copies - 1) % COPY_COLORS.length];
  return [...list, ref];
}

// The assistant's message for "Ask Tovik to explain".
export function explainMessage(def, ref, type, symbol, tf) {
  const params = { ...(def.params || {}), ...((ref && ref.params) || {}) };
  const keys = Object.keys(def.params || {});
  const vals = keys.map((k) => params[k]);
  let s = `Explain the ${def.name}`;
  if (keys.length) s += ` (${vals.join(", ")})`;
  s += ` indicator (id ${type}`;
  if (keys.length) s += `, params ${JSON.stringify(Object.fromEntries(keys.map((k) => [k, params[k]])))}`;
  return `${s}) on ${symbol} ${tf}: what it measures, and what its latest values on this chart show.`;
}

// ---- templates and the style panel

export const MAX_TEMPLATES = 16;
export function saveTemplate(list, name, style, type) {
  const n = String(name || "").trim().slice(0, 24);
  if (!n) return list;
  const rest = (Array.isArray(list) ? list : []).filter((t) => isObj(t) && t.name !== n);
  return [...rest, { name: n, style: { ...(style || {}) }, type }].slice(-MAX_TEMPLATES);
}

// 6 px below the button, the left edge 340 px left of its right edge, kept inside the window.
export function placeStylePanel(button, winW, winH) {
  const top = Math.max(8, Math.min(button.bottom + 6, winH - 660));
  const left = Math.max(8, Math.min(button.right - 340, winW - 360));
  return { top, left };
}

export const PRESETS = [
  ["tovik", "Tovik", {}],
  ["midnight", "Midnight", { bg: "#060b1a", bg2: "#0b1530", upBody: "#38bdf8", downBody: "#1e3a8a", upWick: "#38bdf8", downWick: "#3b82f6", grid: "h", gridColor: "rgba(56,189,248,0.07)", mark: true }],
  ["classic", "Classic", { upBody: "#26a69a", downBody: "#ef5350", upWick: "#26a69a", downWick: "#ef5350" }],
  ["ember", "Ember", { bg: "#120806", bg2: "#1c0d07", upBody: "#fbbf24", downBody: "#7c2d12", upWick: "#fbbf24", downWick: "#ea580c", downBorder: "#ea580c", grid: "none", mark: true }],
  ["ice", "Ice", { bg: "#f7f9fc", upBody: "#0ea5e9", downBody: "#ffffff", upWick: "#0ea5e9", downWick: "#475569", downBorder: "#475569", grid: "h", gridColor: "rgba(15,23,42,0.06)", line: "#0ea5e9" }],
  ["mono", "Mono", { upBody: "#e9ebf5", downBody: "#3f4458", upWick: "#e9ebf5", downWick: "#6f778f", grid: "none" }],
  ["neon", "Neon", { bg: "#05010d", bg2: "#0d0221", upBody: "#00f5d4", downBody: "#f72585", upWick: "#00f5d4", downWick: "#f72585", grid: "h", gridColor: "rgba(247,37,133,0.06)", mark: true, line: "#00f5d4" }],
];

export const COLOR_FIELDS = [
  ["upBody", "Up body"],
  ["downBody", "Down body"],
  ["upWick", "Up wick"],
  ["downWick", "Down wick"],
  ["upBorder", "Up border"],
  ["downBorder", "Down border"],
  ["line", "Line and area"],
];
const UNSET = { upBody: "#2dd4bf", downBody: "#3b82f6", upWick: "#2dd4bf", downWick: "#3b82f6", line: "#22d3ee", bg: "#07080f", bg2: "#0b0d17", gridColor: "#1a1d2a" };
export const shownColor = (field, style) => (style && typeof style[field] === "string" && style[field]) || UNSET[field] || "#888888";

// ---- report cards

// The verdict chip of a report row and its "n = " line. A share exactly on a limit (0.53 against
// 0.5) counts as within it despite the float error of the difference.
const within = (d, lim) => Math.abs(d) <= lim + 1e-9;
export function verdict(row) {
  const n = row.cases || 0;
  let chip;
  if (row.value === null || row.value === undefined || !n) chip = "No cases on these bars";
  else if (n < 30) chip = `Thin sample: ${n} cases`;
  else if (row.baseline !== undefined) {
    const d = row.value - row.baseline;
    if (within(d, 0.03)) chip = "No clear edge over 50%";
    else chip = `${Math.round(Math.abs(d) * 100)} pts ${d > 0 ? "above" : "below"} the 50% baseline`;
  } else if (row.aim !== undefined) {
    const d = row.value - row.aim;
    chip = within(d, 0.08) ? "Band is well sized" : d > 0 ? "Band is too wide" : "Band is too narrow";
  } else chip = `${n} cases`;
  let count = `n = ${n}`;
  if (row.baseline !== undefined) count += ` · baseline ${Math.round(row.baseline * 100)}%`;
  else if (row.aim !== undefined) count += ` · target ${Math.round(row.aim * 100)}%`;
  return { chip, count };
}

// The count-up's ease over 900 ms.
export const countUp = (f) => 1 - (1 - Math.max(0, Math.min(1, f))) ** 3;
