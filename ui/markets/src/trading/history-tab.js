// The account panel's History and Gate log tabs: the closed trades under the filter "hist" with
// their statistics and the CSV, and the whole gate log.
import { dur, fmt, money, utc } from "../store.js";
import { html } from "../kit/markup.js";
import { download } from "../kit/files.js";
import { trade } from "./trade.js";
import { vol } from "./figures.js";
import { applyFilter, filterBar, filterState, setFilter } from "../journal/filter.js";
import { stats } from "../journal/stats.js";
import { csvName, historyCsv } from "../journal/csv.js";
import { allClosed, closedNow, historyCut } from "../journal/notes.js";
import { reasonTexts } from "../risk/rules.js";

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => typeof v === "number" && Number.isFinite(v);
const tone = (v) => (v > 0 ? "up" : v < 0 ? "down" : "");
const quietDesk = (c) => trade.desk(c, true);

export const WHY = { manual: "closed", stop: "stop", target: "target", scale_out: "scale-out", stop_all: "stop all", bot: "bot" };
export const whyText = (reason) => WHY[reason] ?? String(reason ?? "");

const signed = (v, digits = 2) => (num(v) ? `${v >= 0 ? "+" : "\u2212"}${Math.abs(v).toFixed(digits)}` : "—");
const inR = (v, risk0, sign) => (num(v) && risk0 > 0 ? `${sign}${(v / risk0).toFixed(2)}` : "—");

// The full history is read when the state holds only its last trades; the tab repaints once it came.
export function closedFor(a, repaint) {
  const now = closedNow(a);
  if (historyCut(a) && now === a.history) {
    allClosed(a, quietDesk).then((got) => {
      if (got !== a.history) repaint();
    });
  }
  return now;
}

export function historyTab(a, who, repaint) {
  const all = closedFor(a, repaint);
  const total = Number(a && a.history_total) || all.length;
  const symbol = trade.activeSymbol();
  const state = filterState("hist");
  const rows = applyFilter(all, state, symbol);
  const bar = filterBar("hist", rows.length, total, symbol);
  if (!rows.length) {
    return html`${bar}<div class="ap-empty">${total ? "No trades in this range. Pick another range above." : "No closed trades yet."}</div>`;
  }
  const s = stats(rows);
  const line = [
    ["Trades", String(s.n)],
    ["Win rate", `${Math.round(s.win)}%`],
    ["Net", money(s.net, true), s.net],
    ["Profit factor", s.pf],
    ["Avg win", money(s.avgW)],
    ["Avg loss", money(s.avgL)],
    ["Best", money(s.best, true)],
    ["Worst", money(s.worst, true)],
  ];
  const shown = rows.slice(0, state.limit);
  const rest = rows.length - shown.length;
  const body = shown.map(
    (t) => html`<tr data-symbol="${t.symbol}" data-time="${Math.floor((Number(t.open_ms) || 0) / 1000)}">
      <td>${utc(Number(t.close_ms) || 0)}</td><td>${t.symbol}</td><td class="${t.side === "buy" ? "up" : "down"}">${t.side}</td><td>${vol(t.volume)}</td>
      <td>${fmt(t.entry, t.symbol)}</td><td>${fmt(t.exit, t.symbol)}</td><td>${whyText(t.reason)}</td><td>${t.open_ms && t.close_ms ? dur(t.close_ms - t.open_ms) : ""}</td>
      <td>${signed(t.r)}</td><td>${inR(t.mae, t.risk0, "-")}</td><td>${inR(t.mfe, t.risk0, "+")}</td><td class="${tone(t.pnl)}">${money(t.pnl, true)}</td><td>${who(t.requester, a)}</td></tr>`,
  );
  return html`${bar}<div class="ap-bar hist-stats">${line.map(([k, v, sign]) => html`<span class="hs-i"><span class="ap-sl">${k}</span> <span class="${tone(sign)}">${v}</span></span>`)}<button type="button" class="btn sm" data-act="csv">CSV</button></div>
    <table class="ap-table"><thead><tr><th>Closed (UTC)</th><th>Symbol</th><th>Side</th><th>Lots</th><th>Entry</th><th>Exit</th><th>Why</th><th>Held</th>
    <th title="Result over the initial stop distance">R</th><th title="Worst move against the trade, in R">MAE</th><th title="Best move for the trade, in R">MFE</th><th>P/L</th><th>By</th></tr></thead><tbody>${body}</tbody></table>
    ${rest > 0 ? html`<div class="ap-foot"><button type="button" class="btn sm" data-act="histMore">Show ${Math.min(100, rest)} more</button> <span class="muted">${rest} not shown</span></div>` : ""}`;
}

export function showMore() {
  setFilter("hist", { limit: filterState("hist").limit + 100 });
}

// Exactly the filtered trades (of the filter `key`: the History tab's or the Journal's), read in
// full from the desk first when the state holds only the last.
export async function downloadCsv(a, key = "hist") {
  const all = await allClosed(a, quietDesk);
  const rows = applyFilter(all, filterState(key), trade.activeSymbol());
  return download(csvName(), historyCsv(rows), "text/csv");
}

export function gateLogTab(a, who) {
  const log = list(a && a.log);
  if (!log.length) return html`<div class="ap-empty">Every order, close and change passes the risk gate. Its decisions are listed here.</div>`;
  const body = log.map(
    (e) => html`<tr class="${e.result === "approved" ? "" : "refused"}"><td>${utc(Number(e.at_ms) || 0)}</td><td>${who(e.requester, a)}</td><td>${String(e.action ?? "")}</td><td>${String(e.result ?? "")}</td><td>${reasonTexts(e).join(" ")}</td></tr>`,
  );
  return html`<table class="ap-table gate-tab"><thead><tr><th>Time</th><th>Who</th><th>Order</th><th>Gate</th><th>Why</th></tr></thead><tbody>${body}</tbody></table>`;
}
