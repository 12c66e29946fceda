// The page's shared state: the store in browser storage, the main page's state object `S`,
// timeframes and sessions, symbol helpers, formatters and the event bus. Nothing here touches the
// DOM, so the node tests load it as it is; the DOM kit lives in kit/.
import { makeRequestId } from "./api.js";

export const PREFIX = "tovik.markets.";

// Keys kept apart per project.
export const PROJECT_KEYS = new Set(["tovikNotes", "tovikChats", "sessions", "tovikSkills"]);

// Asked on every call: a test (or a browser that refuses storage) may change it at any time.
function storage() {
  try {
    return globalThis.localStorage || null;
  } catch (_) {
    return null;
  }
}

const setListeners = [];
const failListeners = [];

// Adds a listener called with the stored key after every write; returns its remover.
export function onStoreSet(listener) {
  setListeners.push(listener);
  return () => {
    const i = setListeners.indexOf(listener);
    if (i >= 0) setListeners.splice(i, 1);
  };
}

// Adds a listener called with (key, error) when browser storage refuses a write (a full storage);
// the page shows a notice through it. Returns its remover.
export function onStoreFail(listener) {
  failListeners.push(listener);
  return () => {
    const i = failListeners.indexOf(listener);
    if (i >= 0) failListeners.splice(i, 1);
  };
}

function callEach(list, ...args) {
  for (const f of list.slice()) {
    try {
      f(...args);
    } catch (_) {
      // one listener's failure must not stop the others
    }
  }
}

function readRaw(key, fallback) {
  let text = null;
  try {
    const s = storage();
    text = s ? s.getItem(PREFIX + key) : null;
  } catch (_) {
    return fallback;
  }
  if (text === null || text === undefined) return fallback;
  try {
    return JSON.parse(text);
  } catch (_) {
    return fallback;
  }
}

// True when stored. A refused write (storage full or switched off) is reported to the fail
// listeners, not swallowed, and calls no change listener: nothing changed.
function writeRaw(key, value) {
  let text;
  try {
    text = JSON.stringify(value);
    const s = storage();
    if (!s) throw new Error("no browser storage");
    if (text === undefined) s.removeItem(PREFIX + key);
    else s.setItem(PREFIX + key, text);
  } catch (error) {
    callEach(failListeners, key, error);
    return false;
  }
  callEach(setListeners, key);
  return true;
}

export const rawStore = { get: readRaw, set: writeRaw };

export function activeProject() {
  const p = readRaw("project", "default");
  return typeof p === "string" && p ? p : "default";
}

export function scopedKey(key) {
  const project = activeProject();
  return project !== "default" && PROJECT_KEYS.has(key) ? `p.${project}.${key}` : key;
}

export const store = {
  get: (key, fallback) => readRaw(scopedKey(key), fallback),
  set: (key, value) => writeRaw(scopedKey(key), value),
  // The stored JSON text of a key, unparsed (null when absent): lets a big list's owner see
  // whether what it last wrote is still what is stored without parsing it again.
  text: (key) => {
    try {
      const s = storage();
      return s ? s.getItem(PREFIX + scopedKey(key)) : null;
    } catch (_) {
      return null;
    }
  },
};

// The main page's state; some fields start from the store.
export const S = {
  info: null,
  page: store.get("page", "markets"),
  quotes: new Map(),
  dayOpen: new Map(),
  status: null,
  streamUp: false,
  ticks: 0,
  strategies: store.get("strategies", []),
  current: store.get("current", null),
  runs: store.get("runs", []),
  drawings: store.get("drawings", {}),
  pins: store.get("pins", []),
  fired: store.get("fired", []),
  account: null,
  calendar: store.get("calendar", []),
  tradeNotes: store.get("tradeNotes", {}),
  mainReport: null,
};

// ---- timeframes and sessions

export const TFS = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];
export const TF_SEC = { M1: 60, M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D1: 86400 };

export function tfOf(seconds) {
  return TFS.find((tf) => TF_SEC[tf] === seconds) || "M15";
}

// UTC hours, start included, end excluded; a start above the end runs across midnight.
export const SESSIONS = [
  { name: "Sydney", start: 21, end: 6 },
  { name: "Tokyo", start: 0, end: 9 },
  { name: "London", start: 7, end: 16 },
  { name: "New York", start: 12, end: 21 },
];

export function openSessions(hour = new Date().getUTCHours()) {
  return SESSIONS.filter((s) => (s.start < s.end ? hour >= s.start && hour < s.end : hour >= s.start || hour < s.end)).map(
    (s) => s.name,
  );
}

// ---- symbols (all read S.info)

const ALIASES = { GOLD: "XAUUSD", SILVER: "XAGUSD", BITCOIN: "BTCUSD", ETHEREUM: "ETHUSD", OIL: "USOIL", NASDAQ: "USTEC", DOW: "US30" };

function symbolList() {
  const list = S.info && Array.isArray(S.info.symbols) ? S.info.symbols : [];
  return list.filter((s) => s && typeof s.name === "string");
}

export const normSym = (text) => String(text).toUpperCase().replace(/[^A-Z0-9]/g, "");

export function sample() {
  return !!S.info && S.info.mode === "sample";
}

export function spec(name) {
  return symbolList().find((s) => s.name === name) || undefined;
}

export function resolveSym(text) {
  const typed = String(text ?? "").trim();
  if (!typed) return null;
  const names = symbolList().map((s) => s.name);
  if (names.includes(typed)) return typed;
  const lower = typed.toLowerCase();
  const caseless = names.find((n) => n.toLowerCase() === lower);
  if (caseless) return caseless;
  const n0 = normSym(typed);
  const wanted = ALIASES[n0] || n0;
  if (!wanted) return null;
  const same = names.find((n) => normSym(n) === wanted);
  if (same) return same;
  let best = null;
  for (const n of names) {
    if (normSym(n).startsWith(wanted) && n.length <= wanted.length + 5 && (!best || n.length < best.length)) best = n;
  }
  return best;
}

export function nearSyms(text) {
  const head = normSym(text ?? "").slice(0, 3);
  if (!head) return [];
  return symbolList()
    .map((s) => s.name)
    .filter((n) => n.toUpperCase().includes(head))
    .slice(0, 6);
}

const finite = (v) => typeof v === "number" && Number.isFinite(v);

export function fmt(price, symbol) {
  if (!finite(price)) return "—";
  const s = spec(symbol);
  const digits = s && Number.isInteger(s.digits) ? s.digits : 5;
  return price.toFixed(digits);
}

export function pipsOf(difference, symbol) {
  const s = spec(symbol);
  return difference / (s && s.pip > 0 ? s.pip : 0.0001);
}

export function valuePerUnit(symbol) {
  const s = spec(symbol);
  return s && s.tick_size > 0 ? s.tick_value / s.tick_size : 0;
}

// ---- numbers and time

const MINUS = "\u2212";
// Made at its first use: a number format costs tens of milliseconds to make, which the page's
// first module would otherwise pay before it can ask the host anything.
let moneyFormat = null;

export function money(value, signed = false) {
  if (!finite(value)) return "—";
  moneyFormat = moneyFormat || new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: true });
  const text = moneyFormat.format(Math.abs(value));
  if (value < 0 && text !== moneyFormat.format(0)) return MINUS + text;
  return (signed && value > 0 ? "+" : "") + text;
}

export function pct(value, digits = 2) {
  if (!finite(value)) return "—";
  return (value < 0 ? MINUS : "+") + Math.abs(value).toFixed(digits) + "%";
}

export function ago(ms, now = Date.now()) {
  const d = now - ms;
  if (d < 45000) return "just now";
  if (d < 3600000) return `${Math.max(1, Math.round(d / 60000))} min ago`;
  if (d < 86400000) return `${Math.floor(d / 3600000)} h ago`;
  return new Date(ms).toLocaleDateString();
}

const two = (n) => String(n).padStart(2, "0");

export function utc(ms, date = true) {
  const t = new Date(ms);
  const hm = `${two(t.getUTCHours())}:${two(t.getUTCMinutes())}`;
  if (date === false) return hm;
  return `${t.getUTCFullYear()}-${two(t.getUTCMonth() + 1)}-${two(t.getUTCDate())} ${hm}`;
}

export function dur(ms) {
  const m = Math.round(ms / 60000);
  if (m < 60) return `${m}m`;
  if (m < 1440) return `${Math.floor(m / 60)}h ${m % 60}m`;
  return `${Math.floor(m / 1440)}d ${Math.floor((m % 1440) / 60)}h`;
}

export function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

export const uid = () => makeRequestId();

const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function esc(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) => ESC[c]);
}

// Bar rows [time s, open, high, low, close, ...] folded into one row per UTC day, in the order
// the days first appear.
export function dailyBars(bars) {
  const days = new Map();
  for (const b of bars || []) {
    const day = Math.floor(b[0] / 86400);
    const d = days.get(day);
    if (!d) days.set(day, [day * 86400, b[1], b[2], b[3], b[4]]);
    else {
      d[2] = Math.max(d[2], b[2]);
      d[3] = Math.min(d[3], b[3]);
      d[4] = b[4];
    }
  }
  return [...days.values()];
}

export function atrOf(bars, n = 14) {
  if (!bars || bars.length <= n) return NaN;
  let sum = 0;
  for (let i = bars.length - n; i < bars.length; i++) {
    const [, , h, l] = bars[i];
    const pc = bars[i - 1][4];
    sum += Math.max(h - l, Math.abs(h - pc), Math.abs(l - pc));
  }
  return sum / n;
}

// ---- the event bus

const handlers = new Map();

export function on(name, handler) {
  if (!handlers.has(name)) handlers.set(name, []);
  handlers.get(name).push(handler);
  return () => {
    const list = handlers.get(name) || [];
    const i = list.indexOf(handler);
    if (i >= 0) list.splice(i, 1);
  };
}

export function emit(name, ...args) {
  for (const h of (handlers.get(name) || []).slice()) {
    try {
      h(...args);
    } catch (error) {
      console.error(`bus "${name}":`, error);
    }
  }
}
