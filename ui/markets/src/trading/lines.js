// The order lines of one chart, built from the desk state: positions with their stops, targets
// and scale steps, pending orders, and the trade box's ghost lines. Nothing of them is kept.
import { money, S, spec } from "../store.js";
import { closePrice, dirOf, inProfit, isManaged, livePnl, pnlAt, rLive, stopOpen, vol } from "./figures.js";

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => typeof v === "number" && Number.isFinite(v);

export const LOSS = "#fb7185";
export const GAIN = "#2dd4bf";
export const SCALE = "#a7f3d0";
export const SIDE_COLORS = { up: "#2dd4bf", down: "#3b82f6" };

const rig = (requester) => (String(requester || "").startsWith("bot:") ? "  rig" : "");

// `ghost`: the trade box's plan for the ghost lines (or null); `hide`: only ghost lines.
export function orderLines(account, symbol, { ghost = null, hide = false, colors = SIDE_COLORS, quotes = S.quotes } = {}) {
  if (!spec(symbol)) return [];
  const sideColor = (side) => (side === "sell" ? colors.down : colors.up);
  const out = [];
  if (!hide && account) {
    for (const p of list(account.positions)) {
      if (p.symbol !== symbol) continue;
      const t = p.ticket;
      const r = rLive(p, quotes);
      let label = `${p.side.toUpperCase()} ${vol(p.volume)}  ${money(livePnl(p, quotes), true)}`;
      if (r !== null) label += `  ${r >= 0 ? "+" : "\u2212"}${Math.abs(r).toFixed(2)}R`;
      if (isManaged(p)) label += "  managed";
      label += rig(p.requester);
      const actions = [];
      if (!num(p.sl)) actions.push({ id: "sl", label: "+SL" });
      if (!num(p.tp)) actions.push({ id: "tp", label: "+TP" });
      actions.push({ id: "half", label: "½" });
      if (stopOpen(p)) actions.push({ id: "be", label: "BE" });
      actions.push({ id: "manage", label: "⋯" });
      const extra = (price) => `${inProfit(p, price) ? "target" : "stop"} ${money(pnlAt(p, price), true)}`;
      out.push({ key: `p${t}`, ticket: t, kind: "pos", price: p.entry, color: sideColor(p.side), close: true, actions, drag: true, ref: p.entry, name: "Set", extra, label });
      for (const st of list(p.manage && p.manage.scale)) {
        if (!st || st.done || !num(st.price)) continue;
        out.push({ key: `x${t}${st.price}`, ticket: t, kind: "scale", price: st.price, color: SCALE, close: false, actions: [], drag: false, name: "Scale", label: `Scale ${Math.round(st.fraction * 100)}%` });
      }
      const level = (kind, key, name, price, color) => ({
        key: `${key}${t}`,
        ticket: t,
        kind,
        price,
        color,
        close: true,
        actions: [],
        drag: true,
        ref: p.entry,
        name,
        extra: (at) => money(pnlAt(p, at), true),
        label: `${name} ${money(pnlAt(p, price), true)}`,
      });
      if (num(p.sl)) out.push(level("sl", "s", "SL", p.sl, LOSS));
      if (num(p.tp)) out.push(level("tp", "t", "TP", p.tp, GAIN));
    }
    for (const o of list(account.orders)) {
      if (o.symbol !== symbol) continue;
      const t = o.ticket;
      const name = `${o.side.toUpperCase()} ${String(o.kind).toUpperCase()}`;
      out.push({ key: `o${t}`, ticket: t, kind: "pend", price: o.price, color: sideColor(o.side), close: true, actions: [], drag: true, name, label: `${name} ${vol(o.volume)}${rig(o.requester)}` });
      const level = (kind, key, name, price, color) => ({ key: `${key}${t}`, ticket: t, kind, price, color, close: false, actions: [], drag: true, ref: o.price, name, label: name });
      if (num(o.sl)) out.push(level("osl", "os", "SL", o.sl, LOSS));
      if (num(o.tp)) out.push(level("otp", "ot", "TP", o.tp, GAIN));
    }
  }
  if (ghost) {
    const ref = ghost.price ?? ghost.entry;
    if (ghost.kind !== "market") {
      out.push({ key: "ge", kind: "ghost", ghost: "price", price: ghost.entry, color: sideColor(ghost.side), close: false, actions: [], drag: true, name: `${ghost.side} ${ghost.kind}`, label: "" });
    }
    if (num(ghost.sl)) out.push({ key: "gs", kind: "ghost", ghost: "sl", price: ghost.sl, color: LOSS, close: false, actions: [], drag: true, ref, name: "Stop", label: "" });
    if (num(ghost.tp)) out.push({ key: "gt", kind: "ghost", ghost: "tp", price: ghost.tp, color: GAIN, close: false, actions: [], drag: true, ref, name: "Target", label: "" });
  }
  return out;
}

// Which level a drag of a line moves: the entry line of a position sets a stop on its losing
// side and a target on its profit side.
export function dragField(line, position, price) {
  if (line.kind === "sl" || line.kind === "osl") return "sl";
  if (line.kind === "tp" || line.kind === "otp") return "tp";
  if (line.kind === "pend") return "price";
  if (line.kind === "pos" && position) return (price - position.entry) * dirOf(position.side) < 0 ? "sl" : "tp";
  return "";
}

// A stop or target a line button adds: 1.5 and 3 ATRs from the entry (20 pips without an ATR).
export function addedLevel(position, which, atr, pip, digits) {
  const a = atr > 0 ? atr : 20 * pip;
  const d = dirOf(position.side);
  const v = which === "sl" ? position.entry - d * 1.5 * a : position.entry + d * 3 * a;
  const f = 10 ** digits;
  return Math.round(v * f) / f;
}

// The price now of a position's side, for texts that need it.
export const nowOf = (p, quotes = S.quotes) => closePrice(p.side, p.symbol, quotes);
