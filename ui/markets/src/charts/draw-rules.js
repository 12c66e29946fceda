// The drawing tools' page rules: the tool table and its keys, what a stored drawing keeps, and
// when a quote fires an alert. No page access, so the node tests run them as they are.
import { cleanText } from "./rules.js";

export const ALERT_COLOR = "#fbbf24";

// id, title, key as shown, the group the strip puts it in.
export const TOOLS = [
  { id: "cursor", title: "Pan and inspect", key: "V", group: 0 },
  { id: "pen", title: "Pen: draws exactly what you draw", key: "B", group: 1 },
  { id: "pens", title: "Smart pen: a rough line becomes straight, a loop becomes a closed shape or a box", key: "Shift B", group: 1 },
  { id: "trend", title: "Trend line", key: "T", group: 2 },
  { id: "ray", title: "Ray", key: "R", group: 2 },
  { id: "hline", title: "Horizontal line", key: "H", group: 2 },
  { id: "vline", title: "Vertical line", key: "", group: 2 },
  { id: "rect", title: "Rectangle", key: "X", group: 3 },
  { id: "fib", title: "Fibonacci retracement", key: "F", group: 3 },
  { id: "long", title: "Long position (risk/reward)", key: "P", group: 3 },
  { id: "short", title: "Short position (risk/reward)", key: "Shift P", group: 3 },
  { id: "measure", title: "Measure", key: "M", group: 3 },
  { id: "text", title: "Text", key: "", group: 4 },
  { id: "alert", title: "Price alert", key: "A", group: 4 },
  { id: "note", title: "Note on a candle", key: "N", group: 4 },
];

export const toolTitle = (t) => (t.key ? `${t.title}  ${t.key}` : t.title);

export const HINTS = {
  trend: "Click and drag, or click two points.",
  ray: "Click two points.",
  rect: "Drag a box.",
  fib: "Drag from swing high to low, or low to high.",
  measure: "Drag to measure. Click anywhere to clear.",
  long: "Click the entry; drag the stop and target.",
  short: "Click the entry; drag the stop and target.",
  hline: "Click a price.",
  vline: "Click a time.",
  alert: "Click the price to watch.",
  note: "Click a candle to pin a note.",
  text: "Click where the text goes.",
};

const PLAIN_KEYS = { v: "cursor", t: "trend", r: "ray", h: "hline", x: "rect", f: "fib", m: "measure", a: "alert", n: "note", b: "pen", p: "long" };
const SHIFT_KEYS = { b: "pens", p: "short" };

// The tool a key chooses, or "" (Ctrl, Alt and Meta leave keys to others).
export function toolOfKey(e) {
  if (!e || e.ctrlKey || e.altKey || e.metaKey || typeof e.key !== "string" || e.key.length !== 1) return "";
  const k = e.key.toLowerCase();
  return (e.shiftKey ? SHIFT_KEYS[k] : PLAIN_KEYS[k]) || "";
}

const TYPES = new Set(["trend", "ray", "hline", "vline", "rect", "fib", "long", "short", "measure", "text", "pen"]);
const POINTS = { trend: 2, ray: 2, rect: 2, fib: 2, hline: 1, vline: 1, text: 1, long: 3, short: 3 };
export const TEXT_MAX = 200;

// A drawing as stored: the fields it has, alerts without colour, the alert amber not kept on
// others; null when it does not read (so one bad record does not cost the rest).
export function storedDrawing(d) {
  if (!d || typeof d !== "object" || typeof d.id !== "string" || !d.id || !TYPES.has(d.type) || d.type === "measure") return null;
  if (!Array.isArray(d.pts)) return null;
  const pts = [];
  for (const p of d.pts) {
    if (!p || !Number.isFinite(p.t) || !Number.isFinite(p.p)) return null;
    pts.push({ t: p.t, p: p.p });
  }
  if (d.type === "pen" ? pts.length < 2 : pts.length !== POINTS[d.type]) return null;
  const out = { id: d.id, type: d.type, pts };
  if (d.alert === true && d.type === "hline") out.alert = true;
  if (!out.alert && typeof d.color === "string" && d.color && d.color.toLowerCase() !== ALERT_COLOR) out.color = d.color;
  if (d.type === "pen" && d.closed) out.closed = true;
  if (d.type === "text") out.text = cleanText(d.text, TEXT_MAX);
  if (Number.isFinite(d.created)) out.created = d.created;
  return out;
}

export function storedList(list) {
  return (Array.isArray(list) ? list : []).map(storedDrawing).filter(Boolean);
}

// The "drawings" store as read: only symbols with lists, bad records skipped.
export function readDrawings(v) {
  const out = {};
  if (!v || typeof v !== "object" || Array.isArray(v)) return out;
  for (const [sym, list] of Object.entries(v)) {
    const kept = storedList(list);
    if (kept.length) out[sym] = kept;
  }
  return out;
}

export const isAlert = (d) => !!(d && d.alert && d.type === "hline");

export function roundTo(price, digits) {
  return Number(Number(price).toFixed(Number.isInteger(digits) ? digits : 5));
}

export function alertDrawing(id, price, digits, now = Date.now()) {
  return { id, type: "hline", pts: [{ t: 0, p: roundTo(price, digits) }], alert: true, created: now };
}

// The alerts of `list` a move of the bid from b0 to b1 crosses, with the direction.
export function crossed(list, b0, b1) {
  const out = [];
  if (!Number.isFinite(b0) || !Number.isFinite(b1) || b0 === b1) return out;
  for (const d of list || []) {
    if (!isAlert(d)) continue;
    const p = d.pts[0].p;
    if (b0 < p && p <= b1) out.push({ d, dir: "up" });
    else if (b0 > p && p >= b1) out.push({ d, dir: "down" });
  }
  return out;
}

export const FIRED_MAX = 80;
export const addFired = (fired, rows) => [...rows, ...(Array.isArray(fired) ? fired : [])].slice(0, FIRED_MAX);

// "Cleared drawings on X", with " (alerts kept)" when alerts stay.
export function clearList(list, symbol) {
  const kept = (list || []).filter(isAlert);
  return { kept, text: `Cleared drawings on ${symbol}${kept.length ? " (alerts kept)" : ""}` };
}
