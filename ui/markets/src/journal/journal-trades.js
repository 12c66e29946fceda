// The Journal's "Trades" view: the filtered closed trades with their tiles, equity curve and month
// calendar, the "In R" block, and one list of trades, chart notes and fired alerts with tags and
// notes per trade. Repainted when shown and when the desk's history changes.
import { ago, dur, emit, fmt, money, on, S, store } from "../store.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { trade } from "../trading/trade.js";
import { vol } from "../trading/figures.js";
import { applyFilter, filterBar, filterState, groupTrades, handleFilter } from "./filter.js";
import { dayExtremes, dayMap, monthGrid, rSummary, shortMoney, stats, utcDay } from "./stats.js";
import { inRBlock, sparkPath } from "./in-r.js";
import { historyKey, noteKey, noteOf, notesMap, setNoteText, TAGS, toggleTag } from "./notes.js";
import { closedFor, downloadCsv } from "../trading/history-tab.js";

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => typeof v === "number" && Number.isFinite(v);
const tone = (v) => (v > 0 ? "up" : v < 0 ? "down" : "");
const r2 = (v) => (num(v) ? `${v >= 0 ? "+" : "\u2212"}${Math.abs(v).toFixed(2)}R` : "");
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;
const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const KINDS = [
  ["all", "All"],
  ["trade", "Trades"],
  ["note", "Notes"],
  ["alert", "Alerts"],
];

let host = null;
let month = null;
let day = "";
let lastKey = "";
// Opened items: only they carry their tags, note and members, so a long list stays light.
const opened = new Set();

const who = (requester) => (!requester || requester === "human" ? "your order" : String(requester));

function tilesOf(rows, days) {
  const s = stats(rows);
  const r = rSummary(rows);
  const { best, worst } = dayExtremes(days);
  const exp = r.n ? r2(r.mean) : "—";
  const expNote = r.skipped && r.n ? html` <span class="muted small" title="R needs the trade's first stop; the other trades had none, so they are not in this number">${r.n} of ${rows.length} trades</span>` : "";
  return html`<div class="jt-tiles">
    <div class="jt-tile"><div class="jt-k">Net</div><div class="jt-v ${tone(s.net)}">${money(s.net, true)}</div></div>
    <div class="jt-tile"><div class="jt-k">Trades</div><div class="jt-v">${s.n}</div></div>
    <div class="jt-tile"><div class="jt-k">Win rate</div><div class="jt-v">${Math.round(s.win)}%</div></div>
    <div class="jt-tile"><div class="jt-k">Profit factor</div><div class="jt-v">${s.pf}</div></div>
    <div class="jt-tile" data-tile="exp"><div class="jt-k">Expectancy</div><div class="jt-v">${exp}${expNote}</div></div>
    <div class="jt-tile"><div class="jt-k">Best day</div><div class="jt-v">${best ? html`<span class="${tone(best.pnl)}">${money(best.pnl, true)}</span> <span class="muted small">${best.day}</span>` : "—"}</div></div>
    <div class="jt-tile"><div class="jt-k">Worst day</div><div class="jt-v">${worst ? html`<span class="${tone(worst.pnl)}">${money(worst.pnl, true)}</span> <span class="muted small">${worst.day}</span>` : "—"}</div></div>
  </div>`;
}

function equityCurve(oldest) {
  if (oldest.length < 2) return html`<p class="muted jt-curve-empty">The equity curve of your closed trades appears after two trades.</p>`;
  const pts = [0];
  let sum = 0;
  for (const t of oldest) pts.push((sum += Number(t.pnl) || 0));
  return html`<svg class="jt-curve" viewBox="0 0 600 90" preserveAspectRatio="none"><polyline points="${sparkPath(pts, 600, 90)}"/></svg>`;
}

function calendar(days) {
  const [y, m] = month;
  const weeks = monthGrid(y, m, days);
  const cell = (c) => {
    if (!c) return html`<td class="jc-out"></td>`;
    const d = days.get(c.date);
    const title = d ? `${c.date}: ${plural(d.n, "trade")}, ${money(d.pnl, true)}` : `${c.date}: no trades`;
    const bg = d ? `background:color-mix(in srgb, var(${d.pnl >= 0 ? "--up" : "--down"}) ${Math.round(c.strength * 100)}%, transparent)` : "";
    return html`<td class="jc-day${day === c.date ? " on" : ""}${d ? " has" : ""}" data-day="${c.date}" title="${title}" style="${bg}"><span class="jc-n">${c.day}</span>${d ? html`<span class="jc-p">${shortMoney(d.pnl)}</span>` : ""}</td>`;
  };
  return html`<div class="jcal">
    <div class="jcal-head"><button type="button" class="icon-btn" data-month="-1" title="Previous month">‹</button><span>${MONTHS[m]} ${y}</span><button type="button" class="icon-btn" data-month="1" title="Next month">›</button></div>
    <table><thead><tr>${["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"].map((d) => html`<th>${d}</th>`)}</tr></thead><tbody>${weeks.map((w) => html`<tr>${w.map(cell)}</tr>`)}</tbody></table>
  </div>`;
}

// The list's entries {kind, time, ...}: groups or single trades, chart notes, fired alerts.
function entries(rows, notes, kind, tag) {
  const out = [];
  if (kind === "all" || kind === "trade") {
    for (const g of groupTrades(rows)) {
      if (tag && (g.trades.length > 1 || !noteOf(g.trades[0], notes).tags.includes(tag))) continue;
      out.push(g.trades.length > 1 ? { kind: "group", time: g.time, group: g } : { kind: "trade", time: g.time, trade: g.trades[0] });
    }
  }
  if (!tag && (kind === "all" || kind === "note")) for (const p of list(S.pins)) if (p && num(Number(p.created))) out.push({ kind: "note", time: Number(p.created), pin: p });
  if (!tag && (kind === "all" || kind === "alert")) for (const f of list(S.fired)) if (f && num(Number(f.at))) out.push({ kind: "alert", time: Number(f.at), alert: f });
  const picked = day ? out.filter((e) => utcDay(e.time) === day) : out;
  return picked.sort((a, b) => b.time - a.time).slice(0, 300);
}

function tradeItem(t, notes) {
  const n = noteOf(t, notes);
  const key = noteKey(t);
  const open = opened.has(key);
  return html`<details class="jt-item jt-trade" data-trade="${key}"${open ? " open" : ""}>
    <summary><span class="jt-side ${t.side === "buy" ? "up" : "down"}">${t.side === "buy" ? "▲" : "▼"}</span><b>${t.symbol}</b> <span>${t.side} ${vol(t.volume)}</span>
      <span class="muted">${fmt(t.entry, t.symbol)} → ${fmt(t.exit, t.symbol)}</span>
      ${n.tags.map((x) => html`<span class="jt-tag">${x}</span>`)}${n.text ? html`<span class="jt-mark" title="Has a note">✎</span>` : ""}
      <span class="jt-r">${r2(t.r)}</span><span class="jt-pnl ${tone(t.pnl)}">${money(t.pnl, true)}</span><span class="muted jt-time">${new Date(Number(t.close_ms) || 0).toISOString().slice(11, 16)}</span></summary>
    ${open ? html`<div class="jt-open">
      <div class="muted">${String(t.reason ?? "")} · held ${dur((Number(t.close_ms) || 0) - (Number(t.open_ms) || 0))} · ${who(t.requester)}</div>
      <div class="jt-tags">${TAGS.map((x) => html`<button type="button" class="tf-btn${n.tags.includes(x) ? " on" : ""}" data-tag="${x}" data-key="${key}">${x}</button>`)}</div>
      <textarea class="jt-note" data-key="${key}" rows="2" placeholder="What did you see? What would you repeat?">${n.text}</textarea>
      <button type="button" class="btn sm" data-show="${t.symbol}" data-time="${Math.floor((Number(t.open_ms) || 0) / 1000)}">Show on the chart</button>
    </div>` : ""}
  </details>`;
}

function groupItem(g, notes) {
  const first = g.trades[0];
  const lots = g.trades.reduce((s, t) => s + (Number(t.volume) || 0), 0);
  const pnl = g.trades.reduce((s, t) => s + (Number(t.pnl) || 0), 0);
  const key = `g:${noteKey(first)}`;
  const open = opened.has(key);
  return html`<details class="jt-item jt-group" data-trade="${key}"${open ? " open" : ""}>
    <summary><b>${g.trades.length} trades</b> <span>${first.symbol}</span> <span class="muted">${first.side} ${vol(lots)} lots in all</span><span class="jt-pnl ${tone(pnl)}">${money(pnl, true)}</span><span class="muted jt-time">${new Date(g.time).toISOString().slice(11, 16)}</span></summary>
    ${open ? html`<div class="jt-open">${g.trades.map((t) => tradeItem(t, notes))}</div>` : ""}
  </details>`;
}

function pinItem(p) {
  return html`<div class="jt-item jt-pin"><span>${String(p.text ?? "")}</span> <span class="muted">${p.symbol} ${fmt(Number(p.price), p.symbol)}</span>
    <button type="button" class="btn sm" data-show="${p.symbol}" data-time="${Math.floor(Number(p.t) || 0)}">Chart</button><button type="button" class="btn sm" data-pin-del="${p.id}">Delete</button></div>`;
}

function alertItem(f) {
  return html`<div class="jt-item jt-alert">${f.symbol} crossed ${fmt(Number(f.price), f.symbol)} ${f.dir === "down" ? "downward" : "upward"} <span class="muted">${ago(Number(f.at))}</span></div>`;
}

function listMarkup(items, days, notes) {
  if (!items.length) {
    return html`<p class="muted jt-empty">${day ? "Nothing on this day." : "Nothing here yet. Closed demo trades land here on their own; tag them and add a note to learn from them. Pin chart notes with the note tool (N)."}</p>`;
  }
  const out = [];
  let heading = "";
  for (const e of items) {
    const d = utcDay(e.time);
    if (d !== heading) {
      heading = d;
      const sum = days.get(d);
      out.push(html`<div class="jt-day">${d}${sum ? html` <span class="muted">${plural(sum.n, "trade")} · <span class="${tone(sum.pnl)}">${money(sum.pnl, true)}</span>${sum.r ? ` · ${r2(sum.r)}` : ""}</span>` : ""}</div>`);
    }
    out.push(e.kind === "trade" ? tradeItem(e.trade, notes) : e.kind === "group" ? groupItem(e.group, notes) : e.kind === "note" ? pinItem(e.pin) : alertItem(e.alert));
  }
  return html`${out}`;
}

export function paintTrades() {
  if (!host || !host.isConnected) return;
  const a = S.account;
  const all = closedFor(a, paintTrades);
  const symbol = trade.activeSymbol();
  const newest = applyFilter(all, filterState("journal"), symbol);
  const oldest = newest.slice().reverse();
  const days = dayMap(oldest);
  if (!month) {
    const at = newest.length ? new Date(Number(newest[0].close_ms) || Date.now()) : new Date();
    month = [at.getUTCFullYear(), at.getUTCMonth()];
  }
  const notes = notesMap();
  const kind = store.get("jf", "all");
  const tag = store.get("jtag", "");
  const used = TAGS.filter((x) => newest.some((t) => noteOf(t, notes).tags.includes(x)));
  const items = entries(newest, notes, kind, tag);
  const total = Number(a && a.history_total) || all.length;
  patch(
    host,
    html`<div class="jt">
      ${filterBar("journal", newest.length, total, symbol)}
      ${tilesOf(oldest, days)}
      <div class="jt-row">${equityCurve(oldest)}${calendar(days)}</div>
      <div class="jt-kinds">${KINDS.map(([id, label]) => html`<button type="button" class="tf-btn${kind === id && !tag ? " on" : ""}" data-kind="${id}">${label}</button>`)}${used.map(
        (x) => html`<button type="button" class="tf-btn${tag === x ? " on" : ""}" data-jtag="${x}">${x}</button>`,
      )}${day ? html`<button type="button" class="jt-chip" data-day-clear="1" title="Show every day">${day} ×</button>` : ""}${newest.length ? html`<button type="button" class="btn sm jt-csv" data-csv="1" title="The filtered trades as a CSV file">CSV</button>` : ""}</div>
      <details class="jt-inr" data-key="inr"><summary>In R</summary>${inRBlock(oldest, (t) => noteOf(t, notes).tags)}</details>
      <div class="jt-list">${listMarkup(items, days, notes)}</div>
    </div>`,
  );
  // A reused row keeps its open look; the opened set says which trades are open.
  for (const d of host.querySelectorAll(".jt-list details[data-trade]")) {
    const want = opened.has(d.dataset.trade);
    if (d.open !== want) d.open = want;
  }
}

function find(key) {
  return closedFor(S.account, paintTrades).find((t) => noteKey(t) === key) || null;
}

function onClick(e) {
  if (handleFilter(e)) return paintTrades();
  const b = e.target.closest("button, td[data-day]");
  if (!b) return;
  if (b.dataset.month) {
    const [y, m] = month;
    const d = new Date(Date.UTC(y, m + Number(b.dataset.month), 1));
    month = [d.getUTCFullYear(), d.getUTCMonth()];
  } else if (b.dataset.day) day = day === b.dataset.day ? "" : b.dataset.day;
  else if (b.dataset.dayClear) day = "";
  else if (b.dataset.kind) {
    store.set("jf", b.dataset.kind);
    store.set("jtag", "");
  } else if (b.dataset.jtag) store.set("jtag", store.get("jtag", "") === b.dataset.jtag ? "" : b.dataset.jtag);
  else if (b.dataset.tag) {
    const t = find(b.dataset.key);
    if (t) toggleTag(t, b.dataset.tag);
  } else if (b.dataset.show) {
    emit("show", b.dataset.show, Number(b.dataset.time));
    return;
  } else if (b.dataset.csv) {
    void downloadCsv(S.account, "journal");
    return;
  } else if (b.dataset.pinDel) {
    S.pins = list(S.pins).filter((p) => p && p.id !== b.dataset.pinDel);
    store.set("pins", S.pins);
  } else return;
  paintTrades();
}

function onInput(e) {
  const ta = e.target.closest("textarea.jt-note");
  if (!ta) return;
  const t = find(ta.dataset.key);
  if (t) setNoteText(t, ta.value);
}

export function mountTrades(box) {
  host = box;
  box.addEventListener("click", onClick);
  box.addEventListener("change", (e) => {
    if (handleFilter(e)) paintTrades();
  });
  box.addEventListener("input", onInput);
  // "toggle" does not bubble: caught on the way down.
  box.addEventListener(
    "toggle",
    (e) => {
      const d = e.target;
      if (!d.matches || !d.matches("details[data-trade]")) return;
      const was = opened.has(d.dataset.trade);
      if (d.open) opened.add(d.dataset.trade);
      else opened.delete(d.dataset.trade);
      if (was !== d.open) paintTrades();
    },
    true,
  );
  // A finished note repaints the mark on its row.
  box.addEventListener("focusout", (e) => {
    if (e.target.matches && e.target.matches("textarea.jt-note")) setTimeout(paintTrades, 0);
  });
  paintTrades();
  return { paint: paintTrades };
}

on("account", (a) => {
  const key = historyKey(a);
  if (key === lastKey) return;
  lastKey = key;
  if (S.page === "journal" && store.get("jview", "trades") === "trades") paintTrades();
});
