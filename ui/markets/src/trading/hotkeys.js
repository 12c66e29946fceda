// Trading hotkeys: the actions, their key texts and bindings, and the positions each action picks.
import { S, store } from "../store.js";
import { closePrice, inProfit, plural, stopOpen } from "./figures.js";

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


// ---- running an action

// Runs one action through the trade object, with its texts.
export async function runHotkey(id, trade, account = S.account) {
  const symbol = trade.activeSymbol();
  const ui = trade.ui;
  const got = picks(id, account, symbol);
  switch (id) {
    case "buy":
    case "sell":
      return trade.clickSide(id);
    case "stopAll":
      return trade.stopAll();
    case "flatSym":
    case "flatAll": {
      if (!got.length) return ui.toast(id === "flatSym" ? `No open positions on ${symbol}.` : "No open positions.");
      const r = await trade.desk(id === "flatSym" ? { cmd: "close_all", symbol } : { cmd: "close_all" });
      if (r.ok === true) ui.toast(id === "flatSym" ? `Closed ${got.length} ${symbol} position${got.length === 1 ? "" : "s"}.` : `Closed all ${plural(got.length, "position")}.`, "ok");
      return r;
    }
    case "cancelSym":
    case "cancelAll": {
      if (!got.length) return ui.toast(id === "cancelSym" ? `No pending orders on ${symbol}.` : "No pending orders on every symbol.");
      let k = 0;
      for (const o of got) if ((await trade.desk({ cmd: "cancel", ticket: o.ticket }, true)).ok === true) k++;
      return ui.toast(`Cancelled ${plural(k, "pending order")}.`, k ? "ok" : "err");
    }
    case "beSym": {
      if (!got.length) return ui.toast("No position here is in profit with its stop below entry.");
      let k = 0;
      for (const p of got) if ((await trade.modify(p.ticket, "sl", p.entry, true)).ok === true) k++;
      return ui.toast(`Stop moved to entry on ${plural(k, "position")}.`, k ? "ok" : "err");
    }
    case "halfLast":
    case "revLast":
      if (!got.length) return ui.toast(`No open position on ${symbol}.`);
      return id === "halfLast" ? trade.half(got[0]) : trade.reverse(got[0]);
    default:
      return null;
  }
}

const TYPING = "input, textarea, select, [contenteditable=''], [contenteditable=true]";

// The page's key handler: true when the key was a bound hotkey (and is consumed).
export function handleHotkey(e, trade) {
  if (S.page !== "markets") return false;
  const t = e.target;
  if (t && typeof t.closest === "function" && (t.closest(TYPING) || t.isContentEditable)) return false;
  const id = actionFor(keyText(e));
  if (!id) return false;
  e.preventDefault();
  e.stopPropagation();
  if (trade.inReplay()) trade.ui.toast("Trading is off during bar replay.");
  else runHotkey(id, trade);
  return true;
}
