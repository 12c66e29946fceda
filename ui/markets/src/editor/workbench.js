// The editor's strategy workbench: saving a chat's code with its version, the check, and the test
// that runs every strategy twice (all bars and the unseen last 30 %), with the report it shows.
import { api } from "../api.js";
import { html } from "../kit/markup.js";
import { store, uid } from "../store.js";
import { codeName } from "../assistant/chat-rules.js";
import * as F from "../strategies/figures.js";
import { listVersions, saveVersion } from "../strategies/versions.js";
import { backtestSettings, hintFor, MODELS } from "./test-rules.js";
import { tradeFigures } from "./tester.js";

const strategies = () => {
  const l = store.get("strategies", []);
  return Array.isArray(l) ? l.filter((s) => s && typeof s.id === "string") : [];
};
export const strategyOf = (chat) => (chat && chat.strategyId ? strategies().find((s) => s.id === chat.strategyId) || null : null);

// The strategy's name: the code's own, else the given one, the current one, the chat's title.
export function saveStrategy(chat, source, by, name) {
  const list = strategies();
  const bound = strategyOf(chat);
  const chosen = codeName(source) || name || (bound && bound.name) || (chat && chat.title !== "New chat" ? chat.title : "") || "Tovik strategy";
  let s;
  if (bound) {
    s = { ...bound, name: chosen, source, updated: Date.now() };
    store.set("strategies", list.map((x) => (x.id === s.id ? s : x)));
  } else {
    s = { id: uid(), name: chosen, source, updated: Date.now() };
    store.set("strategies", [s, ...list]);
  }
  const v = saveVersion(store, s.id, { source, by, inputs: {}, symbol: chat ? chat.symbol : undefined, tf: chat ? chat.tf : undefined });
  return { strategy: s, created: !bound, versions: v.list };
}

// {ok, summary} or {ok: false, error, line}: the line a failure names, for the gutter.
export async function checkCode(source) {
  let r;
  try {
    r = await api.check(source);
  } catch (e) {
    r = { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  if (r && r.ok === true) {
    const summary = String(r.summary ?? r.message ?? "").replace(/^ok:\s*/, "") || "ok";
    return { ok: true, summary };
  }
  const error = String((r && r.error) || "no answer from the engine");
  // The host gives the line apart from the message; an older answer names it in the text.
  const m = /\bline\s+(\d+)/i.exec(error);
  const line = r && Number.isInteger(r.line) && r.line > 0 ? r.line : m ? Number(m[1]) : null;
  return { ok: false, error: line && !m ? `line ${line}: ${error}` : error, line };
}

const errorOf = (r) => (r && typeof r.error === "string" && r.error ? r.error : "no answer from the engine");

// Both runs at once; the unseen one failing alone leaves its column empty.
export async function runTest({ source, symbol, tf, inputs = {}, visual = false }) {
  if (!source) return { error: "no strategy yet: write one first" };
  const settings = backtestSettings(store.get("tester", {}), { visual });
  const call = (part) => api.backtest(source, symbol, tf, inputs, settings, part).catch((e) => ({ ok: false, error: e instanceof Error ? e.message : String(e) }));
  const [all, oos] = await Promise.all([call(undefined), call("oos")]);
  if (!all || all.ok !== true || !all.report) {
    const error = errorOf(all);
    return { error, hint: hintFor(error, symbol) };
  }
  return { report: all.report, oos: oos && oos.ok === true && oos.report ? oos.report : null, symbol, tf, source, inputs, settings };
}

export function saveRun(strategy, result) {
  const rec = { ...F.runRecord({ id: uid(), strategy: strategy.id, report: result.report, inputs: result.inputs, symbol: result.symbol, tf: result.tf, oos: result.oos, settings: result.settings }), name: strategy.name, by: "editor" };
  const runs = store.get("runs", []);
  store.set("runs", [rec, ...(Array.isArray(runs) ? runs : [])].slice(0, F.MAX_RUNS));
  return rec;
}

// A test of the code's own values on its newest version records the unseen profit factor there.
export function recordUnseen(strategy, result) {
  const list = listVersions(store, strategy.id);
  const newest = list[list.length - 1];
  if (!newest || !result.oos || newest.source !== result.source || Object.keys(result.inputs || {}).length) return false;
  saveVersion(store, strategy.id, { ...newest, oos: { ...(result.oos.stats || {}) } });
  return true;
}

export const statsOf = (report) => (report && report.stats) || {};

const money = (v) => (Number.isFinite(Number(v)) ? Number(v).toFixed(2) : "—");
const pf = (s) => (s.profit_factor == null ? "∞" : money(s.profit_factor));
const won = (x) => `${x.n} (${x.n ? ((x.won / x.n) * 100).toFixed(1) : "0.0"}%)`;
const some = (v) => (v == null ? "—" : money(v));
const pair = (a, b) => `${some(a)} / ${some(b)}`;
const ROWS = [
  ["Bars", (r) => String(r.bars ?? "—")],
  ["Total net profit", (r) => money(statsOf(r).net)],
  ["Gross profit / gross loss", (r) => pair(statsOf(r).gross_profit, statsOf(r).gross_loss)],
  ["Profit factor", (r) => pf(statsOf(r))],
  ["Expected payoff", (r) => money(statsOf(r).expectancy)],
  ["Recovery factor", (r) => (Number(statsOf(r).max_drawdown) > 0 ? money(statsOf(r).net / statsOf(r).max_drawdown) : "—")],
  ["Max drawdown", (r) => `${money(statsOf(r).max_drawdown)} (${money(statsOf(r).max_drawdown_pct)}%)`],
  ["Total trades", (r) => String(statsOf(r).trades ?? 0)],
  ["Win rate", (r) => `${money(statsOf(r).win_rate)}%`],
  ["Long trades (won)", (r, f) => won(f.long)],
  ["Short trades (won)", (r, f) => won(f.short)],
  ["Largest win / loss", (r, f) => pair(f.largestWin, f.largestLoss)],
  ["Average win / loss", (r, f) => pair(f.avgWin, f.avgLoss)],
  ["Max consecutive wins / losses", (r, f) => `${f.maxWins} / ${f.maxLosses}`],
  ["Trade P/L standard deviation", (r, f) => some(f.sd)],
  ["Final balance", (r) => money(statsOf(r).final_balance)],
];
const MODEL_NAMES = Object.fromEntries(MODELS);
const day = (t) => new Date(Number(t) * 1000).toISOString().slice(0, 16).replace("T", " ");

export function reportHtml(result) {
  const figures = new Map([result.report, result.oos].filter(Boolean).map((r) => [r, tradeFigures(r)]));
  const cell = (r, f) => (r ? f(r, figures.get(r)) : "");
  const s = statsOf(result.report);
  const o = result.oos ? statsOf(result.oos) : null;
  const notes = [];
  const over = Object.entries(result.inputs || {});
  if (over.length) notes.push(`Run with ${over.map(([k, v]) => `${k} = ${v}`).join(", ")} (the code itself is unchanged).`);
  if ((Number(s.trades) || 0) < 30) notes.push("Fewer than 30 trades: a thin sample. Treat every number above as rough.");
  if (o && s.profit_factor != null && o.profit_factor != null && o.profit_factor < 0.6 * s.profit_factor) {
    notes.push("The unseen profit factor is far below the full run: the rules may be fitted to the past.");
  }
  notes.push("Past bars, not a promise.");
  const source = result.report.sample ? "sample data (not market prices)" : "your broker's history";
  const set = result.settings || {};
  const eq = Array.isArray(result.report.equity) ? result.report.equity : [];
  const from = set.from ?? (eq.length ? eq[0][0] : null);
  const to = set.to ?? (eq.length ? eq[eq.length - 1][0] : null);
  const range = from != null && to != null ? `${day(from)} to ${day(to)} UTC` : "all the history";
  const own = (Array.isArray(result.report.notes) ? result.report.notes : []).filter((n) => typeof n === "string" && !n.startsWith("Fills:")).slice(0, 4);
  return html`<p class="ed-src">${result.symbol} ${result.tf} · ${source} · ${range} · ${MODEL_NAMES[set.model] || MODEL_NAMES.m1}</p>
    ${own.map((n) => html`<p class="muted ed-rnote">${n}</p>`)}
    <table class="ed-report"><thead><tr><th></th><th>All bars</th><th>Unseen 30%</th></tr></thead>
    <tbody>${ROWS.map(([name, f]) => html`<tr><th>${name}</th><td>${cell(result.report, f)}</td><td>${cell(result.oos, f)}</td></tr>`)}</tbody></table>
    ${notes.map((n) => html`<p class="muted">${n}</p>`)}`;
}

export function versionsHtml(strategy) {
  if (!strategy) return html`<p class="muted">Every save and every change Tovik Coder makes is kept here, so you can go back.</p>`;
  const list = listVersions(store, strategy.id).slice().reverse();
  if (!list.length) return html`<p class="muted">No versions yet.</p>`;
  const who = (by) => (by === "coder" ? "Tovik Coder" : by === "undo" ? "undo" : "you");
  return html`<ol class="ed-versions">${list.map(
    (v, i) => html`<li data-at="${v.at}"><span>${new Date(v.at).toISOString().slice(0, 16).replace("T", " ")} UTC</span> <span class="muted">${who(v.by)}</span>${v.oos && typeof v.oos === "object" && "profit_factor" in v.oos ? html` <span class="muted">unseen PF ${pf(v.oos)}</span>` : ""}${i ? html` <button type="button" class="btn" data-restore="${v.at}">Restore</button>` : ""}</li>`,
  )}</ol>`;
}
