// The trade filter of the History tab and the Journal: time ranges in local days, the symbol
// filter, the bar above each list and the grouping of related trades. Each list keeps its own
// state under "tradeFilter.<key>".
import { store } from "../store.js";
import { html } from "../kit/markup.js";

const list = (v) => (Array.isArray(v) ? v : []);

export const FILTER_DEFAULTS = { range: "all", from: "", to: "", sym: "all", limit: 100 };
const RANGES = [
  ["today", "Today"],
  ["7d", "7 days"],
  ["30d", "30 days"],
  ["month", "This month"],
  ["all", "All"],
  ["custom", "Dates"],
];
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

export function filterState(key) {
  const s = store.get(`tradeFilter.${key}`, null);
  return { ...FILTER_DEFAULTS, ...(s && typeof s === "object" ? s : {}) };
}

export function setFilter(key, changes) {
  const next = { ...filterState(key), ...changes };
  store.set(`tradeFilter.${key}`, next);
  return next;
}

// A typed date is kept when empty or of a year from 1970 to 2200.
export function dateOk(text) {
  if (text === "") return true;
  const m = DATE.exec(String(text));
  return !!m && Number(m[1]) >= 1970 && Number(m[1]) <= 2200;
}

function localDay(text, plusDays = 0) {
  const m = DATE.exec(String(text));
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + plusDays).getTime() : null;
}

// [start, end) in ms for a state, in the local time of `now`.
export function rangeOf(state, now = Date.now()) {
  const mid = new Date(now);
  mid.setHours(0, 0, 0, 0);
  const back = (days) => new Date(mid.getFullYear(), mid.getMonth(), mid.getDate() - days).getTime();
  switch (state.range) {
    case "today":
      return [back(0), Infinity];
    case "7d":
      return [back(6), Infinity];
    case "30d":
      return [back(29), Infinity];
    case "month":
      return [new Date(mid.getFullYear(), mid.getMonth(), 1).getTime(), Infinity];
    case "custom":
      return [localDay(state.from) ?? -Infinity, localDay(state.to, 1) ?? Infinity];
    default:
      return [-Infinity, Infinity];
  }
}

// The matching trades, newest close first.
export function applyFilter(trades, state, chartSymbol, now = Date.now()) {
  const [start, end] = rangeOf(state, now);
  const sym = state.sym === "chart" ? chartSymbol : state.sym;
  const out = list(trades).filter((t) => {
    if (!t) return false;
    const at = Number(t.close_ms) || 0;
    return at >= start && at < end && (!sym || sym === "all" || t.symbol === sym);
  });
  return out.sort((a, b) => (Number(b.close_ms) || 0) - (Number(a.close_ms) || 0));
}

const filtered = (s) => s.range !== "all" || s.sym !== "all";

// The bar above a list.
export function filterBar(key, shown, total, chartSymbol) {
  const s = filterState(key);
  const btn = (attr, value, label, on) => html`<button type="button" class="tf-btn${on ? " on" : ""}" data-tf="${key}" ${attr}="${value}">${label}</button>`;
  const count = filtered(s) || shown !== total ? `${shown} of ${total}` : `${total} trade${total === 1 ? "" : "s"}`;
  return html`<div class="tf-bar" data-tf-key="${key}">
    <span class="tf-group">${RANGES.map(([id, label]) => btn("data-range", id, label, s.range === id))}</span>
    ${s.range === "custom" ? html`<label class="tf-date">From <input type="date" data-tf="${key}" data-date="from" value="${s.from}"></label><label class="tf-date">to <input type="date" data-tf="${key}" data-date="to" value="${s.to}"></label>` : ""}
    <span class="tf-group">${btn("data-sym", "all", "All symbols", s.sym === "all")}${btn("data-sym", "chart", chartSymbol || "This chart", s.sym === "chart")}</span>
    <span class="tf-count">${count}</span>
  </div>`;
}

// Applies a click or a date change on a bar; true when the filter changed.
export function handleFilter(event) {
  const el = event && event.target && event.target.closest ? event.target.closest("[data-tf]") : null;
  if (!el) return false;
  const key = el.dataset.tf;
  if (el.dataset.range && event.type === "click") {
    setFilter(key, { range: el.dataset.range, limit: 100 });
    return true;
  }
  if (el.dataset.sym && event.type === "click") {
    setFilter(key, { sym: el.dataset.sym, limit: 100 });
    return true;
  }
  if (el.dataset.date && event.type === "change") {
    const value = String(el.value || "");
    if (!dateOk(value)) return false;
    setFilter(key, { [el.dataset.date]: value, limit: 100 });
    return true;
  }
  return false;
}

// Related trades: by open time, a trade joins the latest earlier group whose first trade has its
// symbol and side and opened at most 120 s before it. A group's time is its latest close.
export function groupTrades(trades) {
  const sorted = list(trades)
    .filter(Boolean)
    .slice()
    .sort((a, b) => (Number(a.open_ms) || 0) - (Number(b.open_ms) || 0));
  const groups = [];
  for (const t of sorted) {
    const open = Number(t.open_ms) || 0;
    let home = null;
    for (let i = groups.length - 1; i >= 0; i--) {
      const first = groups[i].trades[0];
      if ((Number(first.open_ms) || 0) < open - 120000) break;
      if (first.symbol === t.symbol && first.side === t.side) {
        home = groups[i];
        break;
      }
    }
    if (home) {
      home.trades.push(t);
      home.time = Math.max(home.time, Number(t.close_ms) || 0);
    } else groups.push({ trades: [t], time: Number(t.close_ms) || 0 });
  }
  return groups;
}
