// The chart grid's pure rules: the layout table, what a stored tab or slot list means, the split
// shares, closing a chart, workspace names and picture names. No DOM here, so node:test covers it.
import { CHART_TYPES } from "../chart/model.js";

export const TFS = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];

const row = (...children) => ({ dir: "row", children });
const col = (...children) => ({ dir: "col", children });

export const LAYOUTS = [
  { id: "1", icon: "layout1", name: "One chart", tree: 0 },
  { id: "2", icon: "layout2", name: "Two side by side", tree: row(0, 1) },
  { id: "2r", icon: "layout2r", name: "Two stacked", tree: col(0, 1) },
  { id: "3", icon: "layout3", name: "One large, two small", tree: row(0, col(1, 2)) },
  { id: "4", icon: "layout4", name: "Grid of four", tree: col(row(0, 1), row(2, 3)) },
  { id: "6", icon: "layout6", name: "Grid of six", tree: col(row(0, 1, 2), row(3, 4, 5)) },
  { id: "free", icon: "windows", name: "Free windows", tree: null },
];

// The layout menu's order, and the order of Alt+1 to Alt+7.
export const LAYOUT_ORDER = ["1", "2", "3", "4", "6", "2r", "free"];

export const layoutOf = (id) => LAYOUTS.find((l) => l.id === id) || LAYOUTS[0];
export const layoutId = (id) => layoutOf(id).id;

export function paneCount(tree) {
  if (tree == null) return 0;
  if (typeof tree === "number") return 1;
  return tree.children.reduce((n, c) => n + paneCount(c), 0);
}

// Closing a grid pane's chart steps the layout down by one pane.
export const STEP_DOWN = { 6: "4", 4: "3", 3: "2", 2: "1", "2r": "1" };

const TYPES = new Set(CHART_TYPES.map(([id]) => id));
const FIRST_SYMBOLS = ["EURUSD", "GBPUSD", "USDJPY", "XAUUSD"];
const OTHER_TFS = ["M15", "H1", "M5", "H4", "M1", "D1"];
const isObj = (v) => !!v && typeof v === "object" && !Array.isArray(v);
const text = (v) => (typeof v === "string" && v ? v : "");

// A name of the market, else what the resolver makes of it, else of its base (cut at the first
// ".", "_", "#" or "-", trailing lower case removed), else null.
export function mapSym(name, names, resolve = () => null) {
  const n = text(name);
  if (!n) return null;
  const ask = (x) => {
    if (names.includes(x)) return x;
    const got = resolve(x);
    return got && names.includes(got) ? got : null;
  };
  const base = n.split(/[._#-]/)[0].replace(/[a-z]+$/, "");
  return ask(n) || (base && base !== n ? ask(base) : null);
}

export const defaultIndicators = (newId) => [
  { id: newId(), type: "ema", params: { length: 20 }, color: "#3b82f6" },
  { id: newId(), type: "ema", params: { length: 50 }, color: "#3b82f6" },
];

// A stored tab made whole for place i. Without market symbols yet (a live account before its list)
// a tab keeps its saved name and loads once the list comes.
export function normaliseTab(raw, i, { names = [], resolve, tf0 = "M15", styleNew = null, newId }) {
  const t = isObj(raw) ? raw : {};
  const asked = text(t.want) || text(t.symbol);
  let symbol = mapSym(text(t.want), names, resolve) || mapSym(text(t.symbol), names, resolve);
  if (!symbol && names.length) {
    const first = FIRST_SYMBOLS[i % 4];
    symbol = names.find((n) => n.startsWith(first)) || names[i % names.length];
  }
  if (!symbol) symbol = asked || "EURUSD";
  const tf = TFS.includes(t.tf) ? t.tf : i === 0 ? (TFS.includes(tf0) ? tf0 : "M15") : OTHER_TFS[i % 6];
  const out = {
    ...t,
    id: text(t.id) || newId(),
    symbol,
    want: asked || symbol,
    tf,
    type: TYPES.has(t.type) ? t.type : "candles",
    indicators: Array.isArray(t.indicators) ? t.indicators.filter(isObj) : i === 0 ? defaultIndicators(newId) : [],
    volume: t.volume !== false,
    style: isObj(t.style) ? t.style : !text(t.id) && isObj(styleNew) ? { ...styleNew } : {},
    anchors: Array.isArray(t.anchors) ? t.anchors.filter(Number.isFinite).slice(0, 6) : [],
  };
  return out;
}

// The stored tab list (or the older "panes" list), normalised; at least one tab, unique ids.
export function readTabs(chartTabs, oldPanes, opts) {
  let list = Array.isArray(chartTabs) ? chartTabs : null;
  if (!list || !list.length) list = Array.isArray(oldPanes) && oldPanes.length ? oldPanes : [{}];
  const seen = new Set();
  const tabs = [];
  for (const raw of list) {
    const tab = normaliseTab(raw, tabs.length, opts);
    if (seen.has(tab.id)) tab.id = opts.newId();
    seen.add(tab.id);
    tabs.push(tab);
  }
  return tabs;
}

// Which tab each of `count` grid panes shows: its slot's tab when it exists and is not in an
// earlier slot, else the first tab neither in a slot nor in a window, else a new one
// (`make(i)` with i its place in the tab list, which the caller appends).
export function fillSlots(count, slots, tabs, floating, make) {
  const ids = new Set(tabs.map((t) => t.id));
  const saved = (Array.isArray(slots) ? slots : []).slice(0, count).map((s) => (typeof s === "string" && ids.has(s) ? s : null));
  const out = [];
  for (let p = 0; p < count; p++) {
    let id = saved[p];
    if (id && (out.includes(id) || floating.has(id))) id = null;
    if (!id) {
      const taken = new Set([...out, ...saved.slice(p + 1).filter(Boolean), ...floating]);
      const free = tabs.find((t) => !taken.has(t.id));
      if (free) id = free.id;
      else {
        const tab = make(tabs.length);
        tabs.push(tab);
        id = tab.id;
      }
    }
    out.push(id);
  }
  return out;
}

export const MIN_SHARE = 0.12;

// A node's flex shares: the stored list when its count matches and it reads, else equal shares.
export function sharesFor(sizes, path, count) {
  const got = isObj(sizes) ? sizes[path] : null;
  if (Array.isArray(got) && got.length === count && got.every((v) => Number.isFinite(v) && v > 0)) {
    const sum = got.reduce((a, b) => a + b, 0);
    return got.map((v) => v / sum);
  }
  return new Array(count).fill(1 / count);
}

// Moves the boundary after cell k by `delta` (a fraction of the node); both neighbours keep at
// least MIN_SHARE and their sum stays.
export function dragShares(shares, k, delta) {
  const out = shares.slice();
  const pair = out[k] + out[k + 1];
  const lo = Math.min(MIN_SHARE, pair / 2);
  const a = Math.min(pair - lo, Math.max(lo, out[k] + delta));
  out[k] = a;
  out[k + 1] = pair - a;
  return out;
}

// Closing a tab: the new {layout, slots, tabs, floats}, or {refused} with the text to show.
export const LAST_CHART = "This is your last chart. Change its market or timeframe instead.";

export function planClose({ layout, slots, tabs, floats }, id) {
  const drop = (list) => list.filter((t) => t.id !== id);
  const inFloat = floats.some((f) => f.tab === id);
  if (inFloat) {
    if (layout === "free" && floats.length === 1) return { refused: LAST_CHART };
    return { layout, slots, tabs: drop(tabs), floats: floats.filter((f) => f.tab !== id) };
  }
  const count = paneCount(layoutOf(layout).tree);
  const at = slots.slice(0, count).indexOf(id);
  if (at < 0) return { layout, slots: slots.filter((s) => s !== id), tabs: drop(tabs), floats };
  if (count > 1) {
    return { layout: STEP_DOWN[layout] || "1", slots: slots.filter((_, i) => i !== at), tabs: drop(tabs), floats };
  }
  const other = tabs.find((t) => t.id !== id && !floats.some((f) => f.tab === t.id));
  if (!other) return { refused: LAST_CHART };
  return { layout, slots: [other.id], tabs: drop(tabs), floats };
}

// The links: symbol and interval off, crosshair on, unless stored otherwise.
export function readLinks(v) {
  const o = isObj(v) ? v : {};
  return { symbol: o.symbol === true, interval: o.interval === true, cross: o.cross !== false };
}

// Stored floating windows: entries naming a known tab once; a box that does not read is dropped
// (the window opens at its default box).
export function readFloats(v, tabIds) {
  const out = [];
  for (const f of Array.isArray(v) ? v : []) {
    if (!isObj(f) || typeof f.tab !== "string" || !tabIds.has(f.tab) || out.some((o) => o.tab === f.tab)) continue;
    const box = ["x", "y", "w", "h"].every((k) => Number.isFinite(f[k])) && f.w > 0 && f.h > 0 ? { x: f.x, y: f.y, w: f.w, h: f.h } : null;
    out.push({ tab: f.tab, box, z: Number.isFinite(f.z) ? f.z : 0 });
  }
  return out.sort((a, b) => a.z - b.z);
}

// A user's text as kept: no control or invisible characters, at most `max` characters.
export function cleanText(text, max) {
  const kept = String(text ?? "")
    .replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, "")
    .trim();
  return [...kept].slice(0, max).join("").trim();
}

export const cleanWsName = (name) => cleanText(name, 32);

// "tovik-<symbol>-<tf>-<stamp>.png", the stamp being the UTC date, hours and minutes.
export function pictureName(symbol, tf, date = new Date()) {
  const stamp = date.toISOString().slice(0, 16).replace(/[:T]/g, "");
  return `tovik-${symbol}-${tf}-${stamp}.png`;
}
