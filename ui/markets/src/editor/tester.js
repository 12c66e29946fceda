// The editor's Tester tabs past the Report: the balance graph, the trades, the input overrides, the
// optimisation grid with its heat map, and the saved runs. Each renders from plain values.
import { html } from "../kit/markup.js";
import { heatColour, metricOf } from "../strategies/figures.js";
import { groupInputs, scanInputs } from "../strategies/inputs.js";
import { TFS } from "../store.js";
import { MODELS, SPEEDS, TESTER_DEFAULTS, tickWarning } from "./test-rules.js";

export const TRADES_SHOWN = 500;
export const RUNS_SHOWN = 40;
export const BROAD =
  "Tuned on the same bars it is scored on: a lone bright cell among dark ones is luck more often than an edge. Prefer a broad bright area.";

const money = (v) => (Number.isFinite(Number(v)) ? Number(v).toFixed(2) : "—");
const pf = (v) => (v == null ? "∞" : money(v));
const sig6 = (v) => (Number.isFinite(Number(v)) ? String(Number(Number(v).toPrecision(6))) : "");
const utc = (t) => (Number.isFinite(Number(t)) && t ? new Date(Number(t) * 1000).toISOString().slice(0, 16).replace("T", " ") : "");

export function testerTabs(result, { overrides = 0, runs = 0, tab = "report" } = {}) {
  const trades = result && result.report ? (result.report.trades || []).length : 0;
  const tabs = [
    ["report", "Report"],
    ["graph", "Graph"],
    ["trades", `Trades ${trades}`],
    ["inputs", overrides ? `Inputs ${overrides} changed` : "Inputs"],
    ["optimise", "Optimisation"],
    ["runs", `Saved runs ${runs}`],
  ];
  return html`<div class="ed-ttabs" role="tablist">${tabs.map(([id, label]) => html`<button type="button" role="tab" data-ttab="${id}" class="${tab === id ? "on" : ""}">${label}</button>`)}</div>`;
}

// The balance from the start through each closed trade.
export function balancePoints(report) {
  const trades = (report && report.trades) || [];
  const s = (report && report.stats) || {};
  const end = Number.isFinite(Number(s.final_balance)) ? Number(s.final_balance) : null;
  const net = trades.reduce((n, t) => n + (Number(t.pnl) || 0), 0);
  const start = end !== null ? end - net : 10000;
  const out = [start];
  for (const t of trades) out.push(out[out.length - 1] + (Number(t.pnl) || 0));
  return out;
}

export function graphSvg(report, w = 520, h = 220) {
  const pts = balancePoints(report);
  if (pts.length < 2) return html`<p class="muted">No closed trade to draw.</p>`;
  const lo = Math.min(...pts);
  const hi = Math.max(...pts);
  const x = (i) => (i / (pts.length - 1)) * (w - 8) + 4;
  const y = (v) => (hi > lo ? h - 4 - ((v - lo) / (hi - lo)) * (h - 8) : h / 2);
  const line = pts.map((v, i) => `${x(i).toFixed(1)},${y(v).toFixed(1)}`).join(" ");
  const colour = pts[pts.length - 1] >= pts[0] ? "#2dd4bf" : "#fb7185";
  const cut = x(Math.floor((pts.length - 1) * 0.7));
  return html`<p class="muted">Balance after each closed trade</p><svg class="ed-graph" viewBox="0 0 ${w} ${h}" width="100%" role="img" aria-label="Balance after each closed trade">
    <line x1="0" x2="${w}" y1="${y(pts[0])}" y2="${y(pts[0])}" stroke="#64748b" stroke-dasharray="4 4"/>
    <line x1="${cut}" x2="${cut}" y1="0" y2="${h}" stroke="#64748b" stroke-dasharray="3 5"/><text x="${cut + 4}" y="14" fill="#94a3b8" font-size="11">unseen 30% →</text>
    <polyline fill="none" stroke="${colour}" stroke-width="1.6" points="${line}"/></svg>`;
}

export function tradesHtml(report) {
  const all = (report && report.trades) || [];
  if (!all.length) return html`<p class="muted">No trades in this test.</p>`;
  const rows = all.slice(-TRADES_SHOWN).reverse();
  return html`<table class="ed-trades"><thead><tr><th>#</th><th>Side</th><th>Opened (UTC)</th><th>Entry</th><th>Closed</th><th>Exit</th><th>Lots</th><th>Exit by</th><th>P/L</th><th>Why</th></tr></thead><tbody>${rows.map(
    (t, i) =>
      html`<tr data-trade="${t.entry_time}"><td>${all.length - i}</td><td>${t.side}</td><td>${utc(t.entry_time)}</td><td>${sig6(t.entry)}</td><td>${utc(t.exit_time)}</td><td>${sig6(t.exit)}</td><td>${t.lots ?? ""}</td><td>${t.reason ?? ""}</td><td class="${Number(t.pnl) > 0 ? "pos" : "neg"}">${money(t.pnl)}</td><td>${t.why ?? ""}</td></tr>`,
  )}</tbody></table>`;
}

// The inputs in their groups (meta.inputGroups with inputLabels, or the strategies' prefixes); a
// lone "General" group draws no heading.
export function inputsHtml(source, overrides = {}) {
  const inputs = scanInputs(source);
  if (!inputs.length) return html`<p class="muted">No inputs found. Put the numbers worth tuning into meta.inputs and read them as ctx.inputs.</p>`;
  const groups = groupInputs(source, inputs);
  const headed = groups.length > 1 || (groups[0] && groups[0].title !== "General");
  const row = (i) => html`<tr><th title="${i.name}">${headed ? i.label : i.name}</th><td>${i.value}</td><td><input type="number" step="any" data-input="${i.name}" value="${overrides[i.name] ?? ""}" placeholder="${i.value}" aria-label="${i.label}"></td></tr>`;
  return html`<table class="ed-inputs"><thead><tr><th>Input</th><th>In the code</th><th>This run</th></tr></thead>${groups.map(
    (g) => html`<tbody data-group="${g.title}">${headed ? html`<tr class="ed-igroup"><th colspan="3">${g.title}</th></tr>` : ""}${g.items.map(row)}</tbody>`,
  )}</table><button type="button" class="btn" data-act="reset-inputs">Reset</button>`;
}

export function runsHtml(runs) {
  const list = (runs || []).slice(0, RUNS_SHOWN);
  if (!list.length) return html`<p class="muted">No saved runs for this strategy yet.</p>`;
  return html`<table class="ed-runs"><thead><tr><th>Market</th><th>Trades</th><th>Net</th><th>PF</th><th>Unseen PF</th><th>Max DD</th><th>When</th></tr></thead><tbody>${list.map((r) => {
    const s = r.stats || {};
    const over = Object.entries(r.inputs || {}).map(([k, v]) => `${k}=${v}`).join(", ");
    return html`<tr><td>${r.symbol} ${r.tf}${over ? ` · ${over}` : ""}</td><td>${s.trades ?? 0}</td><td>${money(s.net)}</td><td>${pf(s.profit_factor)}</td><td>${r.oos ? pf(r.oos.profit_factor) : "—"}</td><td>${money(s.max_drawdown_pct)}%</td><td>${new Date(r.at).toISOString().slice(0, 16).replace("T", " ")}</td></tr>`;
  })}</tbody></table>`;
}

// The grid's form and its heat map. opt: {a, b, metric, cells: [{a, b, s}], runs, running, error}.
export function optimiseHtml(source, opt) {
  const inputs = scanInputs(source);
  if (!inputs.length) return html`<p class="muted">No inputs found. Put the numbers worth tuning into meta.inputs and read them as ctx.inputs.</p>`;
  const axis = (key, ax, optional) => html`<div class="ed-axis" data-axis="${key}"><select data-ax="name">${optional ? html`<option value="">(none)</option>` : ""}${inputs.map(
    (i) => html`<option value="${i.name}" ${ax && ax.name === i.name ? "selected" : ""}>${i.name}</option>`,
  )}</select> from <input type="number" step="any" data-ax="from" value="${ax ? ax.from : ""}"> to <input type="number" step="any" data-ax="to" value="${ax ? ax.to : ""}"> step <input type="number" step="any" data-ax="step" value="${ax ? ax.step : ""}"></div>`;
  const metric = opt.metric || "net";
  const form = html`${axis("a", opt.a, false)}${axis("b", opt.b, true)}<label>Colour by <select data-ax="metric">${[["net", "Net profit"], ["pf", "Profit factor"], ["dd", "Drawdown"]].map(([v, l]) => html`<option value="${v}" ${metric === v ? "selected" : ""}>${l}</option>`)}</select></label> <button type="button" class="btn primary" data-act="optimise" ${opt.running ? "disabled" : ""}>Optimise</button>`;
  return html`${form}${opt.error ? html`<p class="bad">${opt.error}</p>` : ""}${opt.runs ? heatMap(opt, metric) : ""}`;
}

function heatMap(opt, metric) {
  const va = [...new Set(opt.plan.a)];
  const vb = opt.plan.b.length ? opt.plan.b : [null];
  const cellOf = (a, b) => opt.cells.find((c) => c.a === a && c.b === b);
  const values = opt.cells.map((c) => metricOf(c.s, metric));
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const best = opt.cells.length ? opt.cells.reduce((x, c) => (metricOf(c.s, metric) > metricOf(x.s, metric) ? c : x)) : null;
  const head = `${opt.cells.length} of ${opt.runs} runs${opt.running ? "…" : ""}`;
  const label = (c) => `${opt.a.name} ${c.a}${c.b !== null ? ` · ${opt.b.name} ${c.b}` : ""}`;
  return html`<p class="ed-heat-head">${head}</p><table class="ed-heat"><thead><tr><th>${opt.b ? `${opt.b.name} \\ ${opt.a.name}` : opt.a.name}</th>${va.map((a) => html`<th>${a}</th>`)}</tr></thead><tbody>${vb.map(
    (b) =>
      html`<tr><th>${b ?? ""}</th>${va.map((a) => {
        const c = cellOf(a, b);
        if (!c) return html`<td class="pending"></td>`;
        const m = metricOf(c.s, metric);
        return html`<td class="${c === best ? "best" : ""}" data-cell-a="${a}" data-cell-b="${b ?? ""}" style="background:${heatColour(m, lo, hi)}" title="${label(c)}">${metric === "pf" ? pf(c.s.profit_factor) : metric === "dd" ? `${money(c.s.max_drawdown_pct)}%` : money(c.s.net)}</td>`;
      })}</tr>`,
  )}</tbody></table>${best ? html`<p>Best on these bars: ${label(best)}: net ${money(best.s.net)}, PF ${pf(best.s.profit_factor)}, ${best.s.trades ?? 0} trades. Click a cell to run it in full with the unseen 30%.</p>` : ""}<p class="muted">${BROAD}</p>`;
}

// The settings card above the tabs. s: {tester, symbol, tf, symbols, busy, strategy, replaying}.
export function settingsCard(s) {
  const kept = s.tester && typeof s.tester === "object" ? s.tester : {};
  const t = { ...TESTER_DEFAULTS, ...kept };
  const symbols = [...new Set([s.symbol, ...(s.symbols || [])].filter(Boolean))];
  const opt = (list, on) => list.map(([v, l]) => html`<option value="${v}" ${v === on ? "selected" : ""}>${l}</option>`);
  const field = (name, label, value, placeholder, type = "number") =>
    html`<label>${label} <input type="${type}" ${type === "number" ? html`step="any"` : ""} data-ts="${name}" value="${value ?? ""}" placeholder="${placeholder}"></label>`;
  const warning = tickWarning(t, s.tf);
  return html`<div class="ed-tset">
    <label>Market <select data-ts="symbol">${opt(symbols.map((x) => [x, x]), s.symbol)}</select></label>
    <label>Timeframe <select data-ts="tf">${opt(TFS.map((x) => [x, x]), s.tf)}</select></label>
    ${field("from", "From", t.from, "", "date")}${field("to", "To", t.to, "", "date")}
    <label>Modelling <select data-ts="model">${opt(MODELS, t.model)}</select></label>
    ${field("balance", "Deposit", kept.balance, "10000")}${field("risk", "Risk %", t.risk, "from code")}${field("spread", "Spread", t.spread, "market")}${field("commission", "Commission", kept.commission, "0")}
    <label><input type="checkbox" data-ts="visual" ${t.visual === true ? "checked" : ""}> Visual mode</label>
    <label>Speed <select data-ts="vspeed" ${t.visual === true ? "" : "disabled"}>${opt(SPEEDS, t.vspeed)}</select></label>
    ${warning ? html`<p class="ed-warn">${warning}</p>` : ""}
    <div class="ed-tacts"><button type="button" class="btn" data-act="rig" ${s.strategy ? "" : "disabled"}>Run as a rig</button>${s.replaying ? html`<button type="button" class="btn" data-act="stop-replay">Stop</button>` : ""}<button type="button" class="btn primary" data-act="start" ${s.busy || !s.strategy ? "disabled" : ""}>${s.busy ? "Testing…" : "Start"}</button></div>
  </div>`;
}

// The figures of a report's trades that its stats do not carry: long and short trades with their
// winners, the largest and average win and loss, the longest runs, and the spread of results.
export function tradeFigures(report) {
  const pnls = ((report && report.trades) || []).map((t) => ({ side: t.side, p: Number(t.pnl) || 0 }));
  const wins = pnls.filter((t) => t.p > 0).map((t) => t.p);
  const losses = pnls.filter((t) => t.p <= 0).map((t) => t.p);
  const side = (s) => {
    const list = pnls.filter((t) => t.side === s);
    return { n: list.length, won: list.filter((t) => t.p > 0).length };
  };
  let runW = 0;
  let runL = 0;
  let maxW = 0;
  let maxL = 0;
  for (const t of pnls) {
    runW = t.p > 0 ? runW + 1 : 0;
    runL = t.p > 0 ? 0 : runL + 1;
    maxW = Math.max(maxW, runW);
    maxL = Math.max(maxL, runL);
  }
  const mean = pnls.length ? pnls.reduce((n, t) => n + t.p, 0) / pnls.length : 0;
  const avg = (l) => (l.length ? l.reduce((a, b) => a + b, 0) / l.length : null);
  return {
    long: side("buy"),
    short: side("sell"),
    largestWin: wins.length ? Math.max(...wins) : null,
    largestLoss: losses.length ? Math.min(...losses) : null,
    avgWin: avg(wins),
    avgLoss: avg(losses),
    maxWins: maxW,
    maxLosses: maxL,
    sd: pnls.length ? Math.sqrt(pnls.reduce((n, t) => n + (t.p - mean) ** 2, 0) / pnls.length) : null,
  };
}
