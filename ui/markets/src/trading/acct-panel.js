// The account panel under the charts: the summary, the Positions, Orders, History, Gate log and
// Alerts tabs, the bulk buttons and the table gestures. It redraws from the desk state and, while
// positions are open, from the quotes.
import { ago, dur, emit, fmt, money, on, S, sample, spec, store } from "../store.js";
import { html } from "../kit/markup.js";
import { menu, splitter } from "../kit/pop.js";
import { patch } from "../kit/patch.js";
import { trade } from "./trade.js";
import { closePrice, dirOf, equityNow, halfVolume, livePnl, pipOf, planSummary, rLive, vol } from "./figures.js";
import { handleFilter } from "../journal/filter.js";
import { downloadCsv, gateLogTab, historyTab, showMore } from "./history-tab.js";

const list = (v) => (Array.isArray(v) ? v : []);
const byId = (id) => document.getElementById(id);

const TABS = [
  { id: "positions", title: "Positions" },
  { id: "orders", title: "Orders" },
  { id: "history", title: "History" },
  { id: "gate", title: "Gate log" },
  { id: "alerts", title: "Alerts" },
  { id: "plugins", title: "Plugins" },
];

let editing = false;

// Who sent an order, as the panel names it.
export function byName(requester, account = S.account) {
  const r = String(requester || "");
  if (!r || r === "human") return "You";
  if (r === "agent") return "Tovik";
  if (r.startsWith("bot:")) {
    const b = list(account && account.bots).find((x) => String(x.id) === r.slice(4));
    return b && b.name ? b.name : "Rig";
  }
  return r;
}

// Armed alert drawings and fired alerts (the drawing tools keep them).
export function alertRows(drawings = S.drawings, fired = S.fired) {
  const armed = [];
  for (const [symbol, items] of Object.entries(drawings && typeof drawings === "object" ? drawings : {})) {
    for (const d of list(items)) {
      if (!d || !(d.type === "alert" || d.alert) || d.fired) continue;
      const price = Number(d.price ?? (d.pts && d.pts[0] && d.pts[0].p));
      if (Number.isFinite(price)) armed.push({ symbol, id: d.id, price, at: d.at ?? d.created ?? null });
    }
  }
  return { armed, fired: list(fired).filter((f) => f && Number.isFinite(Number(f.price))) };
}

function counts(a) {
  const { armed, fired } = alertRows();
  const closed = Number(a && a.history_total) || list(a && a.history).length;
  return { positions: list(a && a.positions).length, orders: list(a && a.orders).length, history: closed, gate: list(a && a.log).length, alerts: armed.length + fired.length, plugins: trade.pluginCount ? trade.pluginCount() : 0 };
}

// ---- the summary

export function summaryItems(a = S.account) {
  if (!a) return [{ text: "Demo desk starting…" }];
  const out = [];
  if (a.kill) out.push({ text: "Trading paused", cls: "bad" });
  // Why the saved account was not all there: shown until the user has seen it.
  if (a.note_waits === true) out.push({ text: String(a.note || ""), cls: "bad", act: "noteSeen" });
  const real = a.paper !== true && a.demo === false;
  if (real) out.push({ text: "Real", title: "A real-money account at your broker.", cls: "real" });
  else {
    const title = a.paper ? "Tovik Demo: simulated fills on the quotes you see. No broker is involved." : String(a.note || "").replace(/paper/g, "demo");
    out.push({ text: `Demo${sample() ? " · sample" : ""}`, title });
  }
  const eq = equityNow(a);
  out.push({ label: "Balance", text: money(a.balance) });
  out.push({ label: "Equity", text: money(eq) });
  out.push({ label: "Open P/L", text: money(eq - (Number(a.balance) || 0), true), sign: eq - a.balance });
  out.push({ label: "Today", text: money(eq - (Number(a.day_start) || 0), true), sign: eq - a.day_start });
  return out;
}

const tone = (v) => (v > 0 ? "up" : v < 0 ? "down" : "");

function renderSummary() {
  const el = byId("apSum");
  if (!el) return;
  const items = summaryItems();
  patch(
    el,
    html`${items.map((i) => html`<span class="ap-si ${i.cls || ""} ${tone(i.sign)}" title="${i.title || ""}">${i.label ? html`<span class="ap-sl">${i.label}</span> ` : ""}${i.text}${i.act ? html` <button type="button" class="btn sm" data-act="${i.act}">Dismiss</button>` : ""}</span>`)}`,
  );
  if (S.account) emit("equity", equityNow(S.account));
}

// ---- the tabs

function positionsTab(a) {
  if (!a) return html`<div class="ap-empty">Starting the demo desk…</div>`;
  const rows = list(a.positions);
  if (!rows.length) {
    return html`<div class="ap-empty">No open positions. Use <b>Buy</b> or <b>Sell</b> on the chart, or right-click a price for a limit or stop order.</div>`;
  }
  const pnl = rows.map((p) => livePnl(p));
  const total = pnl.reduce((s, v) => s + v, 0);
  const lots = rows.reduce((s, p) => s + Number(p.volume || 0), 0);
  const win = pnl.filter((v) => v > 0).length;
  const loss = pnl.filter((v) => v < 0).length;
  const busy = trade.busy;
  const now = Date.now();
  const bar = html`<div class="ap-bar"><span>${rows.length} open · ${vol(lots)} lots · <span class="${tone(total)}">${money(total, true)}</span></span>
    <button type="button" class="btn sm" data-act="bulk" data-kind="all" title="Close every open position now, in one burst" ${busy ? "disabled" : ""}>${busy && busy.kind === "all" ? `Closing ${busy.n}…` : "Close all"}</button>
    <button type="button" class="btn sm" data-act="more" ${busy ? "disabled" : ""}>${busy && busy.kind !== "all" ? `Closing ${busy.n}…` : "More"}${win + loss ? html` <span class="badge">${win + loss}</span>` : ""}</button></div>`;
  const body = rows.map((p, i) => {
    const now$ = closePrice(p.side, p.symbol);
    const pips = Number.isFinite(now$) ? (((now$ - p.entry) * dirOf(p.side)) / pipOf(p.symbol)).toFixed(1) : "—";
    const r = rLive(p);
    return html`<tr data-ticket="${p.ticket}" data-symbol="${p.symbol}" data-time="${Math.floor((p.open_ms || 0) / 1000)}">
      <td>${p.symbol}</td><td class="${p.side === "buy" ? "up" : "down"}">${p.side}</td><td>${vol(p.volume)}</td><td>${fmt(p.entry, p.symbol)}</td><td>${fmt(now$, p.symbol)}</td>
      <td class="lvl" data-edit="sl" title="Click to set the stop">${Number.isFinite(p.sl) ? fmt(p.sl, p.symbol) : html`<span class="faint">+ stop</span>`}</td>
      <td class="lvl" data-edit="tp" title="Click to set the target">${Number.isFinite(p.tp) ? fmt(p.tp, p.symbol) : html`<span class="faint">+ target</span>`}</td>
      <td>${pips}</td><td>${r === null ? "—" : `${r >= 0 ? "+" : "\u2212"}${Math.abs(r).toFixed(2)}`}</td><td class="${tone(pnl[i])}">${money(pnl[i], true)}</td>
      <td>${planSummary(p.manage, p.symbol, { skipDone: true })}</td><td>${p.open_ms ? dur(now - p.open_ms) : ""}</td><td>${byName(p.requester, a)}</td>
      <td class="ap-btns"><button type="button" class="btn sm" data-act="manage" title="Tell Tovik the plan for this trade; the desk runs it on every tick">Manage</button><button type="button" class="btn sm" data-act="close">Close</button><button type="button" class="btn sm" data-act="posmenu" title="Close half, breakeven, reverse">⋯</button></td></tr>`;
  });
  return html`${bar}<table class="ap-table"><thead><tr><th>Symbol</th><th>Side</th><th>Lots</th><th>Entry</th><th>Price</th><th>Stop</th><th>Target</th><th>Pips</th><th>R</th><th>P/L</th><th>Plan</th><th>Opened</th><th>By</th><th></th></tr></thead><tbody>${body}</tbody></table>
    <div class="ap-foot">${a.note ? `${a.note} ` : ""}Click a stop or target to type a price; drag a position's line on the chart to add one.</div>`;
}

function ordersTab(a) {
  const rows = list(a && a.orders);
  if (!rows.length) {
    return html`<div class="ap-empty">No pending orders. Right-click the chart at a price to place a limit or stop order, or switch the trade box to Limit / Stop.</div>`;
  }
  const now = Date.now();
  const body = rows.map((o) => {
    const q = S.quotes.get(o.symbol);
    const market = q ? (o.side === "buy" ? q.ask : q.bid) : NaN;
    const distance = Number.isFinite(market) ? `${(Math.abs(o.price - market) / pipOf(o.symbol)).toFixed(1)} pips` : "—";
    const expires = o.expires_ms ? `${new Date(o.expires_ms).toISOString().slice(0, 16).replace("T", " ")} UTC` : "never";
    return html`<tr data-ticket="${o.ticket}" data-symbol="${o.symbol}" data-time="${Math.floor((o.placed_ms || 0) / 1000)}">
      <td>${o.symbol}</td><td>${o.side} ${o.kind}</td><td>${vol(o.volume)}</td><td>${fmt(o.price, o.symbol)}</td><td>${distance}</td>
      <td>${fmt(o.sl, o.symbol)}</td><td>${fmt(o.tp, o.symbol)}</td><td>${o.placed_ms ? ago(o.placed_ms, now) : ""}</td><td>${expires}</td><td>${byName(o.requester, a)}</td>
      <td class="ap-btns"><button type="button" class="btn sm" data-act="cancel">Cancel</button></td></tr>`;
  });
  return html`<table class="ap-table"><thead><tr><th>Symbol</th><th>Type</th><th>Lots</th><th>Price</th><th>Distance</th><th>Stop</th><th>Target</th><th>Placed</th><th>Expires</th><th>By</th><th></th></tr></thead><tbody>${body}</tbody></table>`;
}

function alertsTab() {
  const { armed, fired } = alertRows();
  if (!armed.length && !fired.length) {
    return html`<div class="ap-empty">No alerts. Pick the bell in the chart tools (A) and click a price, or type <b>/alert 1.0850</b> to Tovik.</div>`;
  }
  const when = (ms) => (ms ? ago(ms) : "");
  const rows = [
    ...armed.map((x) => {
      const q = S.quotes.get(x.symbol);
      const d = q ? `${(Math.abs(x.price - q.bid) / pipOf(x.symbol)).toFixed(1)} pips` : "—";
      return html`<tr data-symbol="${x.symbol}" data-time="${Math.floor((x.at || 0) / 1000)}"><td>${x.symbol}</td><td>${fmt(x.price, x.symbol)}</td><td>${d}</td><td>armed</td><td>${when(x.at)}</td><td class="ap-btns"><button type="button" class="btn sm" data-act="alertRemove" data-id="${x.id}">Remove</button></td></tr>`;
    }),
    ...fired.map(
      (f) =>
        html`<tr data-symbol="${f.symbol}" data-time="${Math.floor((f.at || 0) / 1000)}"><td>${f.symbol}</td><td>${fmt(Number(f.price), f.symbol)}</td><td>crossed ${f.dir === "down" ? "downward" : "upward"}</td><td>fired</td><td>${when(f.at)}</td><td></td></tr>`,
    ),
  ];
  return html`<table class="ap-table"><thead><tr><th>Symbol</th><th>Price</th><th>Distance</th><th>State</th><th>When</th><th></th></tr></thead><tbody>${rows}</tbody></table>`;
}

function renderTab() {
  const body = byId("apBody");
  if (!body || editing) return;
  const tab = store.get("acctTab", "positions");
  const a = S.account;
  // The plug-in pages module renders its own tab; its frames must not be patched over.
  if (tab === "plugins") return trade.pluginTab ? trade.pluginTab(body) : patch(body, html``);
  const views = { orders: () => ordersTab(a), history: () => historyTab(a, byName, renderTab), gate: () => gateLogTab(a, byName), alerts: alertsTab };
  patch(body, (views[tab] || (() => positionsTab(a)))());
}

function renderTabs() {
  const el = byId("apTabs");
  if (!el) return;
  const tab = store.get("acctTab", "positions");
  const c = counts(S.account);
  patch(el, html`${TABS.map((t) => html`<button type="button" class="ap-tab${t.id === tab ? " on" : ""}" data-tab="${t.id}">${t.title} <span class="count">${c[t.id] || 0}</span></button>`)}`);
}

export function renderPanel() {
  renderTabs();
  renderSummary();
  renderTab();
}

// The quote refresh: the summary and, when open, the positions tab.
export function refreshLive() {
  renderSummary();
  if (store.get("acctTab", "positions") === "positions") renderTab();
}

// ---- sizes

function applySize() {
  const panel = byId("acctPanel");
  if (!panel) return;
  const collapsed = store.get("acctCollapsed", false);
  panel.classList.toggle("collapsed", collapsed);
  panel.style.height = collapsed ? "" : `${Number(store.get("acctH", 210)) || 210}px`;
  const btn = panel.querySelector("[data-act=collapse]");
  if (btn) {
    btn.title = collapsed ? "Expand" : "Collapse";
    btn.textContent = collapsed ? "▴" : "▾";
  }
  globalThis.dispatchEvent(new Event("resize"));
}

// ---- gestures

function editLevel(td, p) {
  const field = td.dataset.edit;
  const digits = spec(p.symbol) && Number.isInteger(spec(p.symbol).digits) ? spec(p.symbol).digits : 5;
  const current = p[field];
  const now = closePrice(p.side, p.symbol);
  const start = Number.isFinite(current) ? current : Number.isFinite(now) ? now : p.entry;
  const input = document.createElement("input");
  input.type = "number";
  input.className = "ap-edit";
  input.step = String(spec(p.symbol) && spec(p.symbol).point > 0 ? spec(p.symbol).point : 0.00001);
  input.value = start.toFixed(digits);
  editing = true;
  td.replaceChildren(input);
  input.focus();
  input.select();
  let done = false;
  const finish = async (commit) => {
    if (done) return;
    done = true;
    editing = false;
    const v = Number(input.value);
    if (commit && Number.isFinite(v) && v > 0 && v !== current) {
      const reply = await trade.modify(p.ticket, field, v, true);
      if (reply.ok === true) trade.ui.toast(`${field === "sl" ? "Stop" : "Target"} set at ${fmt(v, p.symbol)}.`, "ok", 2200);
      else if (reply.unknown) trade.explain(reply);
      else trade.ui.toast(reply.error || "The gate refused it.", "err", 3500);
    }
    renderTab();
  };
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") finish(true);
    else if (e.key === "Escape") {
      e.stopPropagation();
      finish(false);
    }
  });
  input.addEventListener("blur", () => finish(true));
}

function moreMenu(anchor) {
  const rows = list(S.account && S.account.positions);
  const win = rows.filter((p) => livePnl(p) > 0).length;
  const loss = rows.filter((p) => livePnl(p) < 0).length;
  const r = anchor.getBoundingClientRect();
  menu(r.left, r.bottom + 4, [
    { label: `Close winners (${win})`, disabled: !win, action: () => trade.bulk("win") },
    { label: `Close losers (${loss})`, disabled: !loss, action: () => trade.bulk("loss") },
    { label: "Breakeven all in profit", action: () => trade.bulk("be") },
    "-",
    { label: store.get("hideTrades", false) ? "Show trades on the chart" : "Hide trades on the chart", action: () => trade.bulk("hide") },
  ]);
}

function positionMenu(anchor, p) {
  const r = anchor.getBoundingClientRect();
  menu(r.left, r.bottom + 4, [
    { label: `Close half (${halfVolume(p.volume, p.symbol).toFixed(2)} lots)`, action: () => trade.half(p) },
    { label: "Stop to breakeven", action: () => trade.breakEven(p) },
    { label: "Reverse: close and open the other way", action: () => trade.reverse(p) },
  ]);
}

function onPanelClick(e) {
  const t = e.target;
  if (handleFilter(e)) {
    renderTab();
    return;
  }
  const tabBtn = t.closest("[data-tab]");
  if (tabBtn) {
    store.set("acctTab", tabBtn.dataset.tab);
    renderTabs();
    renderTab();
    return;
  }
  const btn = t.closest("[data-act]");
  const row = t.closest("tr[data-symbol]");
  const ticket = row && row.dataset.ticket ? Number(row.dataset.ticket) : null;
  if (btn) {
    const act = btn.dataset.act;
    const p = ticket !== null ? trade.position(ticket) : null;
    if (act === "collapse") {
      store.set("acctCollapsed", !store.get("acctCollapsed", false));
      applySize();
    } else if (act === "bulk") trade.bulk(btn.dataset.kind);
    else if (act === "more") moreMenu(btn);
    else if (act === "noteSeen") trade.desk({ cmd: "dismiss", note: true });
    else if (act === "close" && p) trade.close(p.ticket);
    else if (act === "manage" && p) trade.dialogs.manager(p);
    else if (act === "posmenu" && p) positionMenu(btn, p);
    else if (act === "cancel" && ticket !== null) {
      trade.desk({ cmd: "cancel", ticket }).then((r) => {
        if (r.ok === true) trade.ui.toast("Order cancelled.", "ok", 2000);
      });
    } else if (act === "alertRemove") emit("alert:remove", row.dataset.symbol, btn.dataset.id);
    else if (act === "csv") downloadCsv(S.account);
    else if (act === "histMore") {
      showMore();
      renderTab();
    }
    return;
  }
  const cell = t.closest("td[data-edit]");
  if (cell && ticket !== null) {
    if (cell.querySelector("input")) return;
    const p = trade.position(ticket);
    if (p) editLevel(cell, p);
    return;
  }
  if (row && !t.closest("input")) emit("show", row.dataset.symbol, Number(row.dataset.time));
}

export function bindPanel() {
  const panel = byId("acctPanel");
  const split = byId("acctSplit");
  if (!panel) return;
  panel.innerHTML = html`<div class="ap-head"><button type="button" class="icon-btn" data-act="collapse"></button><div id="apTabs" class="ap-tabs"></div><div id="apSum" class="ap-sum"></div></div><div id="apBody" class="ap-body"></div>`.html;
  panel.hidden = false;
  if (split) {
    split.hidden = false;
    splitter(split, {
      axis: "y",
      min: 120,
      max: 560,
      invert: true,
      get: () => Number(store.get("acctH", 210)) || 210,
      set: (v) => {
        store.set("acctH", Math.round(v));
        applySize();
      },
      done: (reset) => {
        if (reset) store.set("acctH", 210);
        applySize();
      },
    });
  }
  panel.addEventListener("click", onPanelClick);
  panel.addEventListener("change", (e) => {
    if (handleFilter(e)) renderTab();
  });
  applySize();
  renderPanel();
  on("plugins:tab", () => {
    renderTabs();
    if (store.get("acctTab", "positions") === "plugins") renderTab();
  });
}
