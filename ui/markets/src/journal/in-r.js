// The "In R" block: the R statistics of closed trades as tiles, the R curve, exit efficiency and
// the tables by tag, symbol, weekday and hour. Markup only; the caller places it.
import { html } from "../kit/markup.js";
import { rSummary, rTables, sqnText } from "./stats.js";

const num = (v) => typeof v === "number" && Number.isFinite(v);
const r2 = (v) => (num(v) ? `${v >= 0 ? "+" : "\u2212"}${Math.abs(v).toFixed(2)}R` : "—");
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

// A polyline of values over a width and height; at most `max` points, so long records stay light.
export function sparkPath(values, w, h, max = 600) {
  const n = values.length;
  if (n < 2) return "";
  const step = Math.max(1, Math.ceil(n / max));
  const pick = [];
  for (let i = 0; i < n; i += step) pick.push(i);
  if (pick[pick.length - 1] !== n - 1) pick.push(n - 1);
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  const span = hi - lo || 1;
  return pick.map((i) => `${((i / (n - 1)) * w).toFixed(1)},${(h - ((values[i] - lo) / span) * h).toFixed(1)}`).join(" ");
}

const table = (title, rows) =>
  rows.length
    ? html`<div class="inr-table"><div class="inr-th">${title}</div><table class="ap-table"><thead><tr><th></th><th>Trades</th><th>Win</th><th title="Average R per trade">Exp.</th><th>Net</th></tr></thead><tbody>${rows.map(
        (r) => html`<tr><td>${r.key}</td><td>${r.trades}</td><td>${Math.round(r.win)}%</td><td>${r2(r.exp)}</td><td>${r2(r.net)}</td></tr>`,
      )}</tbody></table></div>`
    : "";

export function inRBlock(trades, tagsOf = () => []) {
  const all = Array.isArray(trades) ? trades : [];
  if (!all.length) return html``;
  const s = rSummary(all);
  if (!s.n) {
    return html`<p class="muted">None of your ${all.length} closed trades had a stop at entry, so none can be measured in R. Trades with a stop show expectancy, drawdown and exit efficiency here.</p>`;
  }
  const tiles = [
    ["Expectancy", r2(s.mean), "Average result per trade, in R"],
    ["Total", r2(s.total), "Sum of every trade, in R"],
    ["Win rate", `${Math.round(s.win)}%`, ""],
    ["Avg win / loss", `${r2(s.avgW)} / ${r2(s.avgL)}`, "Average winner and loser, in R"],
    ["Profit factor", s.pf === Infinity ? "∞" : num(s.pf) ? s.pf.toFixed(2) : "—", "Won R over lost R"],
    ["Max drawdown", `${s.dd.toFixed(2)}R`, "Deepest drop of the R curve from a high"],
    ["Losing streak", String(s.worstStreak), "Most losses in a row"],
    ["SQN", sqnText(s), "Expectancy over its spread, scaled by the trade count (up to 100). Under 30 trades it says little."],
  ];
  const eff = [];
  if (num(s.kept)) eff.push(`Winners kept ${Math.round(s.kept * 100)}% of their best move`, `left ${s.left.toFixed(2)}R on average`, `took ${s.heat.toFixed(2)}R of heat first`);
  eff.push(`${Math.round(s.fullStops)}% of trades lost a full R or more`);
  const tb = rTables(all, tagsOf);
  return html`<div class="inr">
    <div class="inr-head">In R · ${plural(s.n, "trade")} with a stop${s.skipped ? ` (${s.skipped} without one not counted)` : ""}${s.n < 30 ? " · a small sample: read it as a description, not a forecast" : ""}</div>
    <div class="inr-tiles">${tiles.map(([k, v, t]) => html`<div class="jt-tile" title="${t}"><div class="jt-k">${k}</div><div class="jt-v">${v}</div></div>`)}</div>
    <svg class="inr-curve" viewBox="0 0 600 80" preserveAspectRatio="none"><polyline points="${sparkPath(s.curve, 600, 80)}"/></svg>
    <p class="inr-eff">${eff.join(", ")}.</p>
    <div class="inr-tables">${table("By tag", tb.tag)}${table("By symbol", tb.symbol)}${table("By weekday (UTC)", tb.weekday)}${table("By hour opened (UTC)", tb.hour)}</div>
  </div>`;
}
