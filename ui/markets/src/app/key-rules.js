// The window's shortcuts as one ordered list of rules: which rule a key press reaches. No DOM
// here, so node:test covers it; keys.js runs the rule the parts filled.

import { toolOfKey } from "../charts/draw-rules.js";

const digit = (e, max) => {
  const m = /^Digit([1-9])$/.exec(e.code || "");
  const n = m ? Number(m[1]) : 0;
  return n && n <= max ? n : 0;
};

// `ctx`: { field, page, paletteOpen, floatingActive, has(slot), hotkeys(e) → handled,
// cards(e) → handled (a live choice card's letters) }.
// Returns { rule, arg } or null when the key is left to the page.
export function keyRule(e, ctx) {
  const has = (slot) => !!ctx.has(slot);
  const key = typeof e.key === "string" ? e.key : "";
  const low = key.toLowerCase();
  const ctrl = !!(e.ctrlKey || e.metaKey);
  const alt = !!e.altKey;
  const shift = !!e.shiftKey;
  const r = (rule, arg) => ({ rule, arg });

  if (ctrl && !alt && low === "k") return r("palette");
  if (ctrl && !alt && !shift && low === "b") return r("side");
  if (ctrl && alt && digit(e, 9)) return has("account") ? r("account", digit(e, 9)) : null;
  if (ctrl && !alt && low === "w" && has("closeTab") && !ctx.floatingActive) return r("closeTab");
  if (ctrl && !alt && !shift && low === "m") return r("market");
  if (ctrl && !alt && key === "," && has("settings")) return r("settings");
  if ((ctrl !== alt) && !shift && low === "n") return r("navigator");
  if ((ctrl !== alt) && !shift && low === "t" && has("toolStrip")) return r("toolStrip");
  if (ctrl && !alt && low === "j" && has("chat")) return r(shift ? "chatNext" : "chat");
  if (ctx.cards && ctx.cards(e)) return r("cards");
  if (key === "Escape") return r("escape");
  if (ctx.hotkeys(e)) return r("hotkeys");
  if (alt && !ctrl && digit(e, 7) && has("layout")) return r("layout", digit(e, 7));
  if (key === "F4" && !ctrl && !alt && has("editor")) return r("editor");
  if (ctrl || alt || ctx.field) return null;
  if (key === "/" && has("slash")) return r("slash");
  if (key === "?") return r("help");
  if (low === "n" && !shift && ctx.page !== "markets" && has("newStrategy")) return r("newStrategy");
  if (ctx.page !== "markets") return null;
  if (key.length === 1 && /[a-z]/i.test(key)) {
    const tool = toolOfKey(e);
    if (tool && has("tool")) return r("tool", tool);
    if (!shift && low === "w" && has("tradeBox")) return r("tradeBox");
    return null;
  }
  if (key === "End" && has("end")) return r("end");
  if (has("replay")) return r("replay");
  return null;
}
