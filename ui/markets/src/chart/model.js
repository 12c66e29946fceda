// Chart model: bars as columns of typed arrays (time, open, high, low, close, tick volume, spread),
// the tables of chart types and looks, the shared palette and the view limits. Draw loops read the
// columns directly, so a frame allocates nothing per bar.

export const PRICE_AXIS_W = 68;
export const TIME_AXIS_H = 24;
export const BAR_W_MIN = 1.2;
export const BAR_W_MAX = 48;
export const Y_ZOOM_MIN = 0.05;
export const Y_ZOOM_MAX = 20;

export const CHART_TYPES = [
  ["candles", "Candles"],
  ["hollow", "Hollow candles"],
  ["bars", "OHLC bars"],
  ["heikin", "Heikin Ashi"],
  ["line", "Line"],
  ["area", "Area"],
  ["renko", "Renko"],
  ["range", "Range bars"],
  ["linebreak", "Line break"],
];
const TYPE_NAMES = new Map(CHART_TYPES);
export const BOX_TYPES = new Set(["renko", "range", "linebreak"]);

export function typeId(id) {
  return TYPE_NAMES.has(id) ? id : "candles";
}
export function typeName(id) {
  return TYPE_NAMES.get(typeId(id));
}

export const LOOKS = {
  tovik: { name: "Tovik", up: "#2dd4bf", down: "#3b82f6", upBody: true },
  "tovik-hollow": { name: "Tovik hollow", up: "#2dd4bf", down: "#3b82f6", upBody: false },
  classic: { name: "Classic", up: "#34d399", down: "#fb7185", upBody: true },
  mono: { name: "Mono", up: "#e9ebf5", down: "#6f778f", upBody: true },
};
export function lookOf(id) {
  return LOOKS[id] || LOOKS.tovik;
}

export const DEFAULT_PALETTE = Object.freeze({
  grid: "rgba(255,255,255,0.04)",
  axis: "rgba(255,255,255,0.08)",
  text: "#aeb4c8",
  muted: "#6f778f",
  legend: "#e9ebf5",
  background: "#07080f",
  tag: "#1c2135",
  float: "rgba(16,19,31,0.96)",
  crosshair: "rgba(174,180,200,0.35)",
  err: "#fb7185",
  warn: "#fbbf24",
});

// The page's tokens each palette colour is read back from, so the chart takes the theme's look.
export const PALETTE_TOKENS = Object.freeze({
  grid: "--chart-grid",
  axis: "--chart-axis",
  text: "--text2",
  muted: "--muted",
  legend: "--text",
  background: "--bg0",
  tag: "--chart-tag",
  float: "--float",
  crosshair: "--chart-cross",
  err: "--err",
  warn: "--warn",
});

// The palette of the page's theme (unset tokens keep the default colour).
export function themePalette(root = document.documentElement) {
  const cs = getComputedStyle(root);
  const out = {};
  for (const [k, token] of Object.entries(PALETTE_TOKENS)) {
    const v = cs.getPropertyValue(token).trim();
    if (v) out[k] = v;
  }
  return out;
}

const TF_NAMES = [
  [60, "M1"],
  [300, "M5"],
  [900, "M15"],
  [1800, "M30"],
  [3600, "H1"],
  [14400, "H4"],
  [86400, "D1"],
  [604800, "W1"],
  [2592000, "MN1"],
];
export function tfName(sec) {
  for (const [s, name] of TF_NAMES) if (s === sec) return name;
  return sec >= 86400 ? `${Math.round(sec / 86400)}D` : sec >= 3600 ? `H${Math.round(sec / 3600)}` : `M${Math.round(sec / 60)}`;
}

// Column store with spare capacity at the end, so live ticks append without copying.
export class Cols {
  constructor(capacity = 0) {
    this.n = 0;
    this.alloc(Math.max(16, capacity));
  }
  alloc(cap) {
    const old = this.t ? this : null;
    for (const k of ["t", "o", "h", "l", "c", "v", "s"]) {
      const a = new Float64Array(cap);
      if (old) a.set(old[k].subarray(0, this.n));
      this[k] = a;
    }
    this.cap = cap;
  }
  push(t, o, h, l, c, v, s) {
    if (this.n === this.cap) this.alloc(this.cap * 2);
    const i = this.n++;
    this.t[i] = t;
    this.o[i] = o;
    this.h[i] = h;
    this.l[i] = l;
    this.c[i] = c;
    this.v[i] = v;
    this.s[i] = s;
    return i;
  }
  // Bars older than the first one go in front; returns how many.
  prepend(bars) {
    const first = this.n ? this.t[0] : Infinity;
    let k = 0;
    while (k < bars.length && num(bars[k][0]) < first) k++;
    if (!k) return 0;
    const next = new Cols(this.n + k + 64);
    appendBars(next, bars.slice(0, k));
    const added = next.n;
    if (!added) return 0;
    for (const key of ["t", "o", "h", "l", "c", "v", "s"]) next[key].set(this[key].subarray(0, this.n), next.n);
    next.n += this.n;
    for (const key of ["t", "o", "h", "l", "c", "v", "s", "n", "cap"]) this[key] = next[key];
    return added;
  }
  bar(i) {
    return [this.t[i], this.o[i], this.h[i], this.l[i], this.c[i], this.v[i], this.s[i]];
  }
  toBars() {
    const out = new Array(this.n);
    for (let i = 0; i < this.n; i++) out[i] = this.bar(i);
    return out;
  }
}

function num(x) {
  const v = Number(x);
  return Number.isFinite(v) ? v : 0;
}

// Takes well-formed bars only, oldest first with rising times; anything else is skipped.
export function appendBars(cols, bars) {
  for (const b of bars || []) {
    if (!Array.isArray(b) || b.length < 5) continue;
    const t = Number(b[0]);
    if (!Number.isFinite(t) || (cols.n && t <= cols.t[cols.n - 1])) continue;
    const o = Number(b[1]);
    const h = Number(b[2]);
    const l = Number(b[3]);
    const c = Number(b[4]);
    if (!(Number.isFinite(o) && Number.isFinite(h) && Number.isFinite(l) && Number.isFinite(c))) continue;
    cols.push(t, o, h, l, c, num(b[5]), num(b[6]));
  }
  return cols;
}

export function colsOf(bars) {
  return appendBars(new Cols((bars && bars.length) || 0), bars);
}

// A live price into the bars: a time after the last bar appends one bar [time, last close,
// max(last close, price), min(last close, price), price, 1, last spread], however many periods
// were skipped; otherwise the last bar follows the price and its volume grows by one. Returns
// "new", "same", or "" when there are no bars or no price.
export function mergeTick(cols, tf, price, ms) {
  const p = Number(price);
  if (!cols.n || !Number.isFinite(p)) return "";
  const t = Math.floor((Number(ms) || Date.now()) / 1000 / tf) * tf;
  const i = cols.n - 1;
  if (t > cols.t[i]) {
    const c = cols.c[i];
    cols.push(t, c, Math.max(c, p), Math.min(c, p), p, 1, cols.s[i]);
    return "new";
  }
  if (p > cols.h[i]) cols.h[i] = p;
  if (p < cols.l[i]) cols.l[i] = p;
  cols.c[i] = p;
  cols.v[i] += 1;
  return "same";
}
