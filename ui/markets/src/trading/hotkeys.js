// Trading hotkeys: the actions, their key texts and bindings, and the positions each action picks.
import { S, store } from "../store.js";
import { closePrice, inProfit, stopOpen } from "./figures.js";

const list = (v) => (Array.isArray(v) ? v : []);

export const ACTIONS = [
  { id: "buy", text: "Buy at market (trade box size, stop and target)", key: "Shift+B" },
  { id: "sell", text: "Sell at market (trade box size, stop and target)", key: "Shift+S" },
  { id: "flatSym", text: "Close every position on this chart's symbol", key: "Shift+F" },
  { id: "cancelSym", text: "Cancel every pending order on this chart's symbol", key: "Shift+C" },
  { id: "beSym", text: "Stop to entry on this symbol's positions in profit", key: "Shift+E" },
  { id: "halfLast", text: "Close half of the newest position on this symbol", key: "Shift+H" },
  { id: "revLast", text: "Reverse the newest position on this symbol", key: "" },
  { id: "flatAll", text: "Close every position on every symbol", key: "" },
  { id: "cancelAll", text: "Cancel every pending order", key: "" },
  { id: "stopAll", text: "Stop all: close, cancel, pause rigs (asks first)", key: "Ctrl+Shift+X" },
];

const MODIFIERS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "CapsLock", "OS"]);

// "Ctrl+Shift+B"; "" for a modifier alone.
export function keyText(e) {
  if (!e || typeof e.key !== "string" || MODIFIERS.has(e.key)) return "";
  const key = e.key === " " ? "Space" : e.key.length === 1 ? e.key.toUpperCase() : e.key;
  const parts = [];
  if (e.ctrlKey || e.metaKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  parts.push(key);
  return parts.join("+");
}

// The bindings in use: the defaults overridden by the stored map.
export function bindings(stored = store.get("hotkeys", {})) {
  const map = stored && typeof stored === "object" ? stored : {};
  const out = {};
  for (const a of ACTIONS) out[a.id] = typeof map[a.id] === "string" ? map[a.id] : a.key;
  return out;
}

// The first key text bound to two actions, or "".
export function boundTwice(map) {
  const seen = new Set();
  for (const a of ACTIONS) {
    const k = map[a.id];
    if (!k) continue;
    if (seen.has(k)) return k;
    seen.add(k);
  }
  return "";
}

export function actionFor(text, map = bindings()) {
  if (!text) return "";
  const a = ACTIONS.find((x) => map[x.id] === text);
  return a ? a.id : "";
}

export function rows(map = bindings()) {
  return ACTIONS.map((a) => [map[a.id] || "—", a.text]);
}

// ---- what each action works on

const positions = (account) => list(account && account.positions);

export function newestOn(account, symbol) {
  let best = null;
  for (const p of positions(account)) if (p.symbol === symbol && (!best || p.open_ms > best.open_ms)) best = p;
  return best;
}

export function picks(id, account, symbol, quotes = S.quotes) {
  const orders = list(account && account.orders);
  switch (id) {
    case "flatSym":
      return positions(account).filter((p) => p.symbol === symbol);
    case "flatAll":
      return positions(account);
    case "cancelSym":
      return orders.filter((o) => o.symbol === symbol);
    case "cancelAll":
      return orders;
    case "beSym":
      return positions(account).filter((p) => p.symbol === symbol && inProfit(p, closePrice(p.side, p.symbol, quotes)) && stopOpen(p));
    case "halfLast":
    case "revLast": {
      const p = newestOn(account, symbol);
      return p ? [p] : [];
    }
    default:
      return [];
  }
}

