// The window's one key handler: the rules of key-rules.js, each run by the slot its part fills.
// A rule whose slot is empty does not apply, and the key goes on to the next rule.
import { S } from "../store.js";
import { closeMenu } from "../kit/pop.js";
import { keyRule } from "./key-rules.js";

const slots = new Map();
const escapes = [];

// `fn(e, arg)`; a slot that returns false leaves the key's default alone.
export function setKey(rule, fn) {
  if (typeof fn === "function") slots.set(rule, fn);
  else slots.delete(rule);
}

// Escape's steps after the menus: each returns true when it acted and the rest are skipped.
// `last` steps (the frame's leaving focus mode) run after every part's.
export function addEscape(fn, { last = false } = {}) {
  if (typeof fn !== "function") return;
  const at = last ? -1 : escapes.findIndex((s) => s.last);
  escapes.splice(at < 0 ? escapes.length : at, 0, { fn, last });
}

export const inField = (t) => !!(t && typeof t.closest === "function" && (t.closest("input, textarea, select") || t.isContentEditable));

// Set by the window: whether the command bar is open, and whether the active chart floats.
export const keyState = { paletteOpen: () => false, floatingActive: () => false };

export function onKey(e) {
  const hit = keyRule(e, {
    field: inField(e.target),
    page: S.page,
    paletteOpen: keyState.paletteOpen(),
    floatingActive: keyState.floatingActive(),
    has: (rule) => slots.has(rule),
    hotkeys: (ev) => !!(slots.has("hotkeys") && slots.get("hotkeys")(ev)),
    cards: (ev) => !!(slots.has("cards") && slots.get("cards")(ev)),
  });
  if (!hit) return;
  if (hit.rule === "hotkeys" || hit.rule === "cards") return;
  if (hit.rule === "escape") return escape(e);
  const fn = slots.get(hit.rule);
  if (fn && fn(e, hit.arg) !== false) e.preventDefault();
}

function escape(e) {
  const bar = slots.get("palette");
  if (keyState.paletteOpen() && bar) {
    e.preventDefault();
    bar(e);
    return;
  }
  closeMenu();
  for (const { fn } of escapes) {
    try {
      if (fn(e)) return;
    } catch (err) {
      console.error("escape:", err);
    }
  }
}

let installed = false;
export function installKeys() {
  if (installed) return;
  installed = true;
  document.addEventListener("keydown", onKey);
}
