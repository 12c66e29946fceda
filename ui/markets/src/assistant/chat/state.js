// What the chat's parts share: the open conversation and those working in the background, the
// page's hooks (installed as `chat.hooks`), the active chart and the element lookups.
import { uid } from "../../store.js";

export const byId = (id) => document.getElementById(id);

export const newConv = (id = uid()) => ({ id, msgs: [], queue: [], unread: false, title: "" });

export let conv = newConv();
export const background = new Map();

// Only the chats list opens another conversation.
export function setConv(c) {
  conv = c;
}

export const hooks = {};
export const hook = (name, ...args) => (typeof hooks[name] === "function" ? hooks[name](...args) : undefined);
export const aiOn = () => !!hook("aiOn");
export const isBusy = (sid = conv.id) => !!hook("busy", sid);

export function convOf(sid) {
  if (!sid || sid === conv.id) return conv;
  return background.get(sid) || null;
}

export function activeChart() {
  const grid = hooks.grid && hooks.grid();
  const pane = grid && grid.activePane;
  return pane ? { symbol: pane.cfg.symbol, tf: pane.cfg.tf, pane } : { symbol: "EURUSD", tf: "M15", pane: null };
}

export const inField = (el) => !!el && (el.matches?.("input, textarea, select, [contenteditable], [contenteditable] *") || false);
