// The command bar's list: the parts add providers, asked each time the list is built, and the
// matching rules. No DOM here, so node:test covers it.

export const MAX_ROWS = 40;
export const ASK_GROUP = "\u21b5";

// Where a provider's commands sit in the list, whichever part starts first.
export const AT = { pages: 10, symbols: 20, chart: 30, tools: 40, chat: 50, looks: 60, app: 70, trading: 80, charts: 90, help: 100 };

const providers = [];

// `provider()` returns commands `{icon, label, grp, run}`; a provider that throws adds none.
export function addCommands(provider, at = AT.help) {
  if (typeof provider !== "function") return;
  const i = providers.findIndex((p) => p.at > at);
  providers.splice(i < 0 ? providers.length : i, 0, { fn: provider, at });
}

export function allCommands(list = providers.map((p) => p.fn)) {
  const out = [];
  for (const p of list) {
    try {
      for (const c of p() || []) if (c && typeof c.label === "string" && typeof c.run === "function") out.push(c);
    } catch (e) {
      console.error("commands:", e);
    }
  }
  return out;
}

// A command may carry `key`, its label in lower case made once; the group (a live bid for a
// symbol) is read only when the label lacks a word, since it costs more on long lists.
function matches(c, words) {
  const label = c.key ?? c.label.toLowerCase();
  let grp = null;
  for (const w of words) {
    if (label.includes(w)) continue;
    if (grp === null) grp = String(c.grp ?? "").toLowerCase();
    if (!grp.includes(w)) return false;
  }
  return true;
}

// Every word must be in the label or the group; the ask row closes the list unless picking.
export function paletteRows(commands, input, mode = "") {
  const query = String(input ?? "").trim();
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const rows = [];
  for (const c of commands) {
    if (rows.length >= MAX_ROWS) break;
    if (matches(c, words)) rows.push(c);
  }
  if (query && mode !== "symbols") rows.push({ icon: "spark", label: `Ask Tovik: ${query}`, grp: ASK_GROUP, ask: query });
  return rows;
}

// The selection stays within the list; the ask row alone is selected.
export function clampSel(sel, rows) {
  if (!rows.length) return 0;
  if (rows.length === 1) return 0;
  return Math.max(0, Math.min(rows.length - 1, sel));
}
