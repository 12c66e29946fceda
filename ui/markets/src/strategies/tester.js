// The Strategy Tester page: the tester with its modelling choice, forward column and visual
// replay, the one- or two-input optimisation grid, and the saved runs with their comparison.
import { api } from "../api.js";
import { emit, on, S, sample, spec, store, TF_SEC } from "../store.js";
import { html } from "../kit/markup.js";
import { svg } from "../kit/icons.js";
import { dialog, splitter, toast } from "../kit/pop.js";
import { Chart } from "../chart/chart.js";
import { addPage } from "../app/nav.js";
import * as I from "./inputs.js";
import * as F from "./figures.js";
import { drawDrawdown, drawLines } from "./canvas.js";
import { paintTournament } from "./tournament-view.js";

const STEP_MS = 40;
const SAMPLE_MARK = "SAMPLE DATA";
const TABS = [
  ["report", "Report"],
  ["graph", "Graph"],
  ["trades", "Trades"],
  ["opt", "Optimisation"],
  ["journal", "Journal"],
];
const VIEWS = [
  ["tester", "Tester"],
  ["runs", "Saved runs"],
  ["tournament", "Tournament"],
];
const DEFAULTS = { strategy: null, symbol: "", tf: "H1", model: "m1", balance: 10000, risk: "", spread: "", commission: 0, forward: true, visual: true, speed: 16, inputs: {}, optA: null, optB: null, optRes: null };

const st = { hooks: { grid: null }, sec: null, chart: null, built: false, last: null, timer: null, playing: false, previewKey: "", optRun: 0, eqBox: null };

const $ = (sel) => st.sec && st.sec.querySelector(sel);
const errorText = (e) => (e instanceof Error ? e.message : String(e ?? "unknown error"));
const lineText = (r) => I.failureOf(r).text;
const money = (v) => F.fixed(v);
const strategies = () => (Array.isArray(S.strategies) ? S.strategies : []);
const markets = () => ((S.info && S.info.symbols) || []).map((s) => s.name);

export function testerSettings() {
  const t = store.get("tester", {}) || {};
  return { ...DEFAULTS, ...(t && typeof t === "object" ? t : {}) };
}
function setTester(patch) {
  store.set("tester", { ...testerSettings(), ...patch });
}

// The backtest settings of the tester: balance, commission and model always; risk and spread
// only when set.
export function settings() {
  const t = testerSettings();
  const out = { balance: Number(t.balance) > 0 ? Number(t.balance) : 10000, commission: Number(t.commission) > 0 ? Number(t.commission) : 0, model: t.model };
  for (const k of ["risk", "spread"]) if (t[k] !== "" && t[k] != null && Number.isFinite(Number(t[k]))) out[k] = Number(t[k]);
  return out;
}

function strategyOf(t = testerSettings()) {
  return strategies().find((s) => s.id === t.strategy) || strategies().find((s) => s.id === S.current) || strategies()[0] || null;
}

// The fields another module sets: a strategy by id or by name ignoring case.
export function prefill({ strategy, symbol, timeframe, model, balance, forward, visual } = {}) {
  const patch = {};
  if (strategy) {
    const key = String(strategy).toLowerCase();
    const s = strategies().find((x) => x.id === strategy) || strategies().find((x) => String(x.name).toLowerCase() === key);
    if (s) patch.strategy = s.id;
  }
  if (symbol) patch.symbol = String(symbol);
  if (timeframe) patch.tf = F.testerTf(String(timeframe));
  if (model && F.MODELS.some((m) => m.id === model)) patch.model = model;
  if (Number(balance) > 0) patch.balance = Number(balance);
  if (typeof forward === "boolean") patch.forward = forward;
  if (typeof visual === "boolean") patch.visual = visual;
  setTester(patch);
  if (st.built) paintPanel();
  return testerSettings();
}

// ---- the page

function build() {
  st.sec = document.getElementById("p-backtests");
  if (!st.sec || st.built) return;
  st.built = true;
  const w = Math.min(620, Math.max(240, Number(store.get("btW", 340)) || 340));
  st.sec.innerHTML = html`<div class="bt" style="--btW:${w}px">
    <div class="bt-views" role="tablist">${VIEWS.map(([id, label]) => html`<button type="button" class="bt-vtab" role="tab" data-view="${id}">${label}</button>`)}<button type="button" class="btn bt-loop">Start a loop…</button></div>
    <div class="bt-view bt-tester" data-view="tester">
      <div class="bt-panel"></div>
      <div class="bt-main">
        <div class="bt-hud" role="status"></div>
        <div class="bt-chart"></div>
        <div class="bt-eq"></div>
        <div class="bt-replay">
          <button type="button" class="btn bt-play" aria-label="Play or pause">${svg("pause")}</button>
          <button type="button" class="btn bt-step" aria-label="One bar">${svg("step")}</button>
          <span class="bt-speeds">${F.SPEEDS.map((v) => html`<button type="button" class="bt-speed" data-speed="${v}">${v ? `${v}×` : "End"}</button>`)}</span>
        </div>
        <div class="bt-tabs" role="tablist">${TABS.map(([id, label]) => html`<button type="button" class="bt-tab" role="tab" data-tab="${id}">${label}</button>`)}</div>
        <div class="bt-result"></div>
      </div>
    </div>
    <div class="bt-view bt-runs" data-view="runs" hidden><div class="bt-list"></div><div class="bt-ls split-x" role="separator" aria-orientation="vertical"></div><div class="bt-detail"></div></div>
    <div class="bt-view bt-tourn" data-view="tournament" hidden></div>
  </div>`.html;
  st.chart = new Chart($(".bt-chart"));
  const root = st.sec.querySelector(".bt");
  splitter($(".bt-ls"), {
    axis: "x",
    min: 240,
    max: 620,
    get: () => Number(store.get("btW", 340)) || 340,
    set: (px) => {
      store.set("btW", Math.round(px));
      root.style.setProperty("--btW", `${Math.round(px)}px`);
    },
  });
  st.eqBox = $(".bt-eq");
  $(".bt-views").addEventListener("click", (e) => {
    if (e.target.closest(".bt-loop")) {
      const t = testerSettings();
      return emit("loop:start", { strategy: strategyOf(t) && strategyOf(t).id, symbol: t.symbol, timeframe: t.tf });
    }
    const b = e.target.closest("[data-view]");
    if (!b) return;
    store.set("btView", b.dataset.view);
    render();
  });
  $(".bt-tabs").addEventListener("click", (e) => {
    const b = e.target.closest("[data-tab]");
    if (!b) return;
    store.set("testerTab", b.dataset.tab);
    paintResult();
  });
  $(".bt-play").addEventListener("click", () => (st.playing ? pause() : play()));
  $(".bt-step").addEventListener("click", () => {
    pause();
    step(1);
  });
  $(".bt-speeds").addEventListener("click", (e) => {
    const b = e.target.closest("[data-speed]");
    if (!b) return;
    setTester({ speed: Number(b.dataset.speed) });
    paintSpeeds();
    if (Number(b.dataset.speed) === 0 && st.chart.replaying) finish();
  });
  const panel = $(".bt-panel");
  panel.addEventListener("change", onPanelChange);
  panel.addEventListener("click", (e) => {
    if (e.target.closest(".bt-start")) start();
    else if (e.target.closest(".bt-optimise")) optimise();
  });
  paintRuns.bound = false;
}

export function render() {
  build();
  if (!st.sec) return;
  const view = VIEWS.some(([id]) => id === store.get("btView", "tester")) ? store.get("btView", "tester") : "tester";
  for (const b of st.sec.querySelectorAll(".bt-vtab")) {
    b.classList.toggle("on", b.dataset.view === view);
    b.setAttribute("aria-selected", String(b.dataset.view === view));
  }
  for (const v of st.sec.querySelectorAll(".bt-view")) v.hidden = v.dataset.view !== view;
  if (view === "runs") return paintRuns();
  if (view === "tournament") return paintTournament($(".bt-tourn"));
  paintPanel();
  if (!st.last) preview();
  paintSpeeds();
  paintResult();
}

// A market outside the list falls back to the active chart's, else the first; a timeframe
// outside M1 to D1 to H1.
function normalise() {
  const t = testerSettings();
  const names = markets();
  const patch = {};
  const active = st.hooks.grid && st.hooks.grid.activePane ? st.hooks.grid.activePane.cfg.symbol : "";
  if (!names.includes(t.symbol) && names.length) patch.symbol = names.includes(active) ? active : names[0];
  if (F.testerTf(t.tf) !== t.tf) patch.tf = F.testerTf(t.tf);
  if (Object.keys(patch).length) setTester(patch);
}

function optFields(key, opt, inputs) {
  return html`<div class="bt-opt" data-opt="${key}">
    <select data-f="${key}.name" aria-label="${key === "optA" ? "First input" : "Second input"}"><option value="">${key === "optA" ? "Pick an input" : "No second input"}</option>${inputs.map((i) => html`<option value="${i.name}" ${opt && opt.name === i.name ? "selected" : ""}>${i.name}</option>`)}</select>
    <input type="number" step="any" data-f="${key}.from" aria-label="From" placeholder="From" value="${opt ? opt.from : ""}">
    <input type="number" step="any" data-f="${key}.to" aria-label="To" placeholder="To" value="${opt ? opt.to : ""}">
    <input type="number" step="any" data-f="${key}.step" aria-label="Step" placeholder="Step" value="${opt ? opt.step : ""}">
  </div>`;
}

function paintPanel() {
  normalise();
  const t = testerSettings();
  const panel = $(".bt-panel");
  const list = strategies();
  const s = strategyOf(t);
  const inputs = I.scanInputs(s ? s.source : "");
  const sel = (f, options, value, label) => html`<select data-f="${f}" aria-label="${label}">${options.map(([v, l]) => html`<option value="${v}" ${String(v) === String(value) ? "selected" : ""}>${l}</option>`)}</select>`;
  panel.innerHTML = html`
    ${list.length ? html`<label class="bt-field">Strategy ${sel("strategy", list.map((x) => [x.id, x.name]), s && s.id, "Strategy")}</label>` : html`<div class="bt-banner">No strategies yet. Build one on the Strategies page first.</div>`}
    <label class="bt-field">Market ${sel("symbol", markets().map((m) => [m, m]), t.symbol, "Market")}</label>
    <label class="bt-field">Timeframe ${sel("tf", F.TESTER_TFS.map((x) => [x, x]), t.tf, "Timeframe")}</label>
    <div class="bt-models" role="radiogroup" aria-label="Modelling">${F.MODELS.map(
      (m) => html`<label class="bt-model${m.id === t.model ? " on" : ""}"><input type="radio" name="btModel" data-f="model" value="${m.id}" ${m.id === t.model ? "checked" : ""}><span class="bt-ml">${m.label}</span><span class="bt-mn">${m.note}</span></label>`,
    )}</div>
    <label class="bt-field">Deposit <input type="number" min="100" step="100" data-f="balance" value="${t.balance}"></label>
    <label class="bt-field">Risk % per trade <input type="number" step="0.1" data-f="risk" placeholder="script's" value="${t.risk}"></label>
    <label class="bt-field">Spread (points) <input type="number" step="1" data-f="spread" placeholder="from data" value="${t.spread}"></label>
    <label class="bt-field">Commission / lot <input type="number" step="0.5" data-f="commission" value="${t.commission}"></label>
    <label class="bt-check"><input type="checkbox" data-f="forward" ${t.forward ? "checked" : ""}> Forward test on the unseen last 30%</label>
    <label class="bt-check"><input type="checkbox" data-f="visual" ${t.visual ? "checked" : ""}> Visual mode (replay the run on the chart)</label>
    <button type="button" class="btn primary bt-start" ${s ? "" : "disabled"}>${svg("play")}<span>Start</span></button>
    <div class="bt-optbox"><div class="bt-sub">Optimisation</div>${optFields("optA", t.optA, inputs)}${optFields("optB", t.optB, inputs)}
    <button type="button" class="btn bt-optimise" ${s ? "" : "disabled"}>Optimise</button><div class="bt-optmsg" role="status"></div></div>`.html;
}

function onPanelChange(e) {
  const f = e.target.closest("[data-f]");
  if (!f) return;
  const key = f.dataset.f;
  const t = testerSettings();
  const value = f.type === "checkbox" ? f.checked : f.value;
  if (key.startsWith("opt")) {
    const [which, field] = key.split(".");
    let opt = { ...(t[which] || {}), [field]: field === "name" ? value : value === "" ? "" : Number(value) };
    if (field === "name") {
      if (!value) opt = null;
      else {
        const s = strategyOf(t);
        const found = I.scanInputs(s ? s.source : "").find((i) => i.name === value);
        opt = { name: value, ...F.rangeAround(found ? found.value : 10, 8) };
      }
      setTester({ [which]: opt });
      paintPanel();
      return;
    }
    setTester({ [which]: opt });
    return;
  }
  if (key === "balance") setTester({ balance: Number(value) > 0 ? Number(value) : 10000 });
  else if (key === "commission") setTester({ commission: value === "" ? 0 : Number(value) });
  else if (key === "risk" || key === "spread") setTester({ [key]: value === "" ? "" : Number(value) });
  else setTester({ [key]: value });
  if (key === "strategy" || key === "model") paintPanel();
  if ((key === "symbol" || key === "tf") && !st.last) preview();
}

// ---- the chart preview

async function preview() {
  const t = testerSettings();
  const sym = t.symbol;
  const tf = t.tf;
  const key = `${sym}|${tf}`;
  st.previewKey = key;
  st.chart.setWatermark(sample() ? SAMPLE_MARK : "");
  if (!sym || !markets().includes(sym)) {
    st.chart.setBars([], {});
    st.chart.setStatus(sym ? `${sym} is not a market on this account` : "Pick a market", "err");
    return;
  }
  const sp = spec(sym) || {};
  st.chart.setBars([], { symbol: sym, digits: Number.isFinite(sp.digits) ? sp.digits : 5, tf: TF_SEC[tf] || 3600, pip: Number(sp.pip) > 0 ? Number(sp.pip) : 0.0001 });
  st.chart.setTrades([]);
  st.chart.setNotes([]);
  st.chart.setStatus(`Loading ${sym} ${tf}…`);
  let bars;
  try {
    bars = await api.bars(sym, tf);
  } catch (e) {
    if (st.previewKey === key) st.chart.setStatus(`Could not load ${sym} ${tf}: ${errorText(e)}`, "err");
    return;
  }
  if (st.previewKey !== key || st.last) return;
  bars = Array.isArray(bars) ? bars : [];
  if (!bars.length) {
    st.chart.setStatus(`No ${sym} ${tf} bars from the broker`, "err");
    return;
  }
  st.chart.setBars(bars, { symbol: sym });
  st.chart.setStatus(`${bars.length} bars · press Start to test${t.visual ? " and watch it here" : ""}`);
}

// ---- start

const hud = (text, kind = "") => {
  const el = $(".bt-hud");
  if (!el) return;
  el.className = `bt-hud${kind ? " " + kind : ""}`;
  el.textContent = text;
};

export async function start(inputs) {
  build();
  stopReplay();
  const t = testerSettings();
  const s = strategyOf(t);
  if (!s) return { ok: false, error: "No strategies yet. Build one on the Strategies page first." };
  const btn = $(".bt-start");
  if (btn) btn.disabled = true;
  const symbol = t.symbol;
  const tf = t.tf;
  const model = t.model;
  const values = { ...Object.fromEntries(I.scanInputs(s.source).map((i) => [i.name, i.value])), ...(inputs || {}) };
  const set = settings();
  const testing = `Testing ${s.name} on ${symbol} ${tf}, ${F.modelLabel(model).toLowerCase()}…`;
  hud(testing);
  st.testing = testing;
  try {
    const [all, fwd, bars] = await Promise.all([
      api.backtest(s.source, symbol, tf, values, set),
      t.forward ? api.backtest(s.source, symbol, tf, values, set, "oos").catch(() => null) : Promise.resolve(null),
      api.bars(symbol, tf).catch(() => []),
    ]);
    if (!all || all.ok !== true || !all.report) {
      const error = lineText(all);
      hud(error, "bad");
      return { ok: false, error };
    }
    const report = all.report;
    const forward = fwd && fwd.ok === true && fwd.report ? fwd.report : null;
    const shown = Array.isArray(bars) ? bars.slice(0, -1) : [];
    st.last = { strategy: s, report, forward, inputs: values, symbol, tf, model, bars: shown, at: Date.now(), settings: set, deposit: set.balance };
    emit("tester:run", st.last);
    st.chart.setWatermark(sample() ? SAMPLE_MARK : "");
    st.chart.setBars(shown, { symbol });
    st.chart.setStatus("");
    if (t.visual && Number(t.speed) !== 0 && shown.length > 1) beginReplay();
    else finish();
    paintResult();
    return { ok: true, report, forward };
  } catch (e) {
    toast(errorText(e), "err");
    hud(errorText(e), "bad");
    return { ok: false, error: errorText(e) };
  } finally {
    st.testing = "";
    if (btn && btn.isConnected) btn.disabled = false;
  }
}

// ---- the replay

function beginReplay() {
  const n = st.last.bars.length;
  st.chart.startReplay(Math.min(60, n - 1));
  st.chart.onReplayEnd = () => finish();
  paintStep();
  play();
}

function play() {
  if (!st.chart.replaying) return;
  st.playing = true;
  clearInterval(st.timer);
  st.timer = setInterval(() => {
    if (S.page !== "backtests") return stopReplay();
    const speed = Number(testerSettings().speed);
    if (!speed) return finish();
    step(speed);
  }, STEP_MS);
  $(".bt-play").innerHTML = svg("pause").html;
}

function pause() {
  st.playing = false;
  clearInterval(st.timer);
  st.timer = null;
  const b = $(".bt-play");
  if (b) b.innerHTML = svg("play").html;
}

function stopReplay() {
  pause();
  if (st.chart && st.chart.replaying) st.chart.stopReplay();
}

// One replay step; the figures are those of the last bar shown.
export function step(k) {
  if (!st.last || !st.chart.replaying) return false;
  if (!st.chart.stepReplay(k)) return false;
  paintStep();
  return true;
}

function paintStep() {
  const n = st.chart.replayN;
  const bar = st.last.bars[n - 1];
  if (!bar) return;
  const at = F.replayAt(st.last.report, bar[0], bar[4], st.last.deposit);
  st.chart.setTrades(at.trades);
  st.chart.setNotes([]);
  drawLines(st.eqBox, [{ values: (st.last.report.equity || []).slice(0, at.equityTo).map((p) => p[1]), color: "#22d3ee" }], { height: 60 });
  hud(`Time ${new Date(bar[0] * 1000).toISOString().slice(0, 16).replace("T", " ")} · Balance ${money(at.balance)} · Equity ${money(at.equity)} · Trades ${at.tradesText} · Win rate ${at.winRate}%`);
}

function finish() {
  pause();
  if (!st.last) return;
  if (st.chart.replaying) st.chart.stopReplay();
  const r = st.last.report;
  const s = r.stats || {};
  st.chart.setTrades(r.trades || []);
  st.chart.setNotes(r.annotations || []);
  drawLines(st.eqBox, [{ values: (r.equity || []).map((p) => p[1]), color: "#22d3ee" }], { height: 60 });
  hud(
    `Done · ${r.bars} bars · Net ${money(s.net)} · Profit factor ${s.profit_factor == null ? "∞" : F.fixed(s.profit_factor)} · Trades ${s.trades ?? 0} · Max DD ${F.fixed(s.max_drawdown_pct)}%${r.sample ? " · Sample data" : ""}`,
  );
}

function paintSpeeds() {
  const speed = Number(testerSettings().speed);
  for (const b of st.sec.querySelectorAll(".bt-speed")) b.classList.toggle("on", Number(b.dataset.speed) === speed);
}

// ---- result tabs

function paintResult() {
  const tab = TABS.some(([id]) => id === store.get("testerTab", "report")) ? store.get("testerTab", "report") : "report";
  for (const b of st.sec.querySelectorAll(".bt-tab")) {
    b.classList.toggle("on", b.dataset.tab === tab);
    b.setAttribute("aria-selected", String(b.dataset.tab === tab));
  }
  const box = $(".bt-result");
  if (tab === "opt") return paintGrid(box);
  const l = st.last;
  if (!l) {
    box.innerHTML = html`<div class="lab-empty">Results appear here after a run.</div>`.html;
    return;
  }
  if (tab === "report") {
    const { rows, warnings } = F.testerReport(l.report, l.forward);
    box.innerHTML = html`<table class="lab-table bt-report"><thead><tr><th>${l.strategy.name} · ${l.symbol} ${l.tf} · ${F.modelLabel(l.model)}</th><th>All bars</th>${l.forward ? html`<th>Forward (unseen 30%)</th>` : ""}</tr></thead><tbody>${rows.map(
      ([label, a, f]) => html`<tr><td>${label}</td><td>${a}</td>${l.forward ? html`<td>${f ?? ""}</td>` : ""}</tr>`,
    )}</tbody></table>${warnings.map((w) => html`<p class="lab-note">${w}</p>`)}`.html;
  } else if (tab === "graph") {
    box.innerHTML = html`<div class="lab-ch"><div class="lab-cht">Balance after each closed trade</div><div class="bt-graph"></div></div>`.html;
    let bal = l.deposit;
    const values = [bal, ...(l.report.trades || []).map((t) => (bal += Number(t.pnl) || 0))];
    drawLines(box.querySelector(".bt-graph"), [{ values, color: "#3b82f6" }], { height: 200, fill: true });
  } else if (tab === "trades") {
    const all = l.report.trades || [];
    const time = (s) => new Date(Number(s) * 1000).toISOString().slice(0, 16).replace("T", " ");
    box.innerHTML = html`<table class="lab-table"><thead><tr><th>#</th><th>Side</th><th>Opened</th><th>Entry</th><th>Closed</th><th>Exit</th><th>Lots</th><th>Exit by</th><th>P/L</th></tr></thead><tbody>${all
      .slice(-500)
      .reverse()
      .map(
        (t, i) =>
          html`<tr data-t="${t.entry_time}"><td>${all.length - i}</td><td>${t.side}</td><td>${time(t.entry_time)}</td><td>${t.entry}</td><td>${time(t.exit_time)}</td><td>${t.exit}</td><td>${t.lots}</td><td>${t.reason}</td><td class="${Number(t.pnl) > 0 ? "pos" : "neg"}">${money(t.pnl)}</td></tr>`,
      )}</tbody></table>`.html;
    box.querySelector("tbody").addEventListener("click", (e) => {
      const row = e.target.closest("[data-t]");
      if (row) st.chart.reveal(Number(row.dataset.t));
    });
  } else {
    const notes = (l.report.annotations || []).slice(-40);
    const time = (s) => new Date(Number(s) * 1000).toISOString().slice(0, 16).replace("T", " ");
    box.innerHTML = html`<div class="lab-notes">${(l.report.notes || []).map((n) => html`<div>${n}</div>`)}${notes.map((a) => html`<div>${time(a[0])} explain: ${a[1]}</div>`)}</div>`.html;
  }
}

// ---- optimisation

export async function optimise() {
  const t = testerSettings();
  const s = strategyOf(t);
  const msg = $(".bt-optmsg");
  const plan = s ? F.gridPlan(t.optA, t.optB) : { error: "Pick an input and a from / to / step range." };
  if (plan.error) {
    if (msg) msg.textContent = plan.error;
    return { ok: false, error: plan.error };
  }
  if (msg) msg.textContent = "";
  const mine = ++st.optRun;
  const res = { a: plan.a, b: plan.b, va: plan.va, vb: plan.vb, cells: [], running: true };
  setTester({ optRes: res });
  store.set("testerTab", "opt");
  paintResult();
  const base = { ...Object.fromEntries(I.scanInputs(s.source).map((i) => [i.name, i.value])), ...(t.inputs || {}) };
  for (const b of plan.vb) {
    const inputs = plan.b ? { ...base, [plan.b]: b } : base;
    let reply;
    try {
      reply = await api.sweep(s.source, t.symbol, t.tf, inputs, plan.a, plan.va, settings());
    } catch (e) {
      reply = { ok: false, error: errorText(e) };
    }
    if (mine !== st.optRun) return { ok: false, error: "replaced" };
    if (!reply || reply.ok !== true) {
      toast(lineText(reply), "err");
      res.running = false;
      setTester({ optRes: res });
      paintResult();
      return { ok: false, error: lineText(reply) };
    }
    for (const p of reply.points || []) res.cells.push({ a: p.value, b, s: p.stats || {} });
    setTester({ optRes: res });
    paintResult();
  }
  res.running = false;
  setTester({ optRes: res });
  paintResult();
  return { ok: true, cells: res.cells.length };
}

function paintGrid(box) {
  const res = testerSettings().optRes;
  if (!res || !Array.isArray(res.va)) {
    box.innerHTML = html`<div class="lab-empty">Results appear here after a run.</div>`.html;
    return;
  }
  const metric = ["net", "pf", "dd"].includes(store.get("optMetric", "net")) ? store.get("optMetric", "net") : "net";
  const total = res.va.length * res.vb.length;
  const cellAt = new Map(res.cells.map((c) => [`${c.a}|${c.b}`, c]));
  const ms = res.cells.map((c) => F.metricOf(c.s, metric));
  const lo = Math.min(...ms);
  const hi = Math.max(...ms);
  let best = null;
  for (const c of res.cells) if (!best || F.metricOf(c.s, metric) > F.metricOf(best.s, metric)) best = c;
  const valuesOf = (c) => [[res.a, c.a], ...(res.b ? [[res.b, c.b]] : [])];
  const described = (c) => valuesOf(c).map(([n, v]) => `${n} = ${v}`).join(", ");
  box.innerHTML = html`<div class="bt-grid">
    <div class="bt-ghead"><span class="bt-gcount">${res.cells.length} of ${total} runs${res.running ? "…" : ""}</span>
      <span class="bt-metrics">${[["net", "Net"], ["pf", "Profit factor"], ["dd", "Drawdown"]].map(([id, label]) => html`<button type="button" class="bt-metric${id === metric ? " on" : ""}" data-metric="${id}">${label}</button>`)}</span></div>
    ${res.b ? html`<div class="bt-gaxes">${res.a} across, ${res.b} down</div>` : ""}
    <table class="bt-cells"><thead><tr><th></th>${res.va.map((a) => html`<th>${a}</th>`)}</tr></thead><tbody>${res.vb.map(
      (b) => html`<tr><th>${b ?? ""}</th>${res.va.map((a) => {
        const c = cellAt.get(`${a}|${b}`);
        if (!c) return html`<td class="bt-cell pending"></td>`;
        return html`<td class="bt-cell${c === best ? " best" : ""}" data-a="${a}" data-b="${b ?? ""}" style="background:${F.heatColour(F.metricOf(c.s, metric), lo, hi)}" title="${described(c)}: net ${money(c.s.net)}">${metric === "net" ? Math.round(Number(c.s.net) || 0) : metric === "pf" ? (c.s.profit_factor == null ? "∞" : F.fixed(c.s.profit_factor)) : F.fixed(c.s.max_drawdown_pct)}</td>`;
      })}</tr>`,
    )}</tbody></table>
    ${best ? html`<p class="bt-best">Best on these bars: ${described(best)} (net ${money(best.s.net)}, PF ${best.s.profit_factor == null ? "∞" : F.fixed(best.s.profit_factor)}, ${best.s.trades ?? 0} trades). Click any cell to run it with the forward test.</p><p class="lab-note">In-sample only: a lone bright cell surrounded by dark ones is luck more often than an edge. Prefer a broad bright area.</p>` : ""}
  </div>`.html;
  box.querySelector(".bt-metrics").addEventListener("click", (e) => {
    const b = e.target.closest("[data-metric]");
    if (!b) return;
    store.set("optMetric", b.dataset.metric);
    paintResult();
  });
  box.querySelector(".bt-cells").addEventListener("click", (e) => {
    const cell = e.target.closest("[data-a]");
    if (!cell) return;
    const inputs = { [res.a]: Number(cell.dataset.a) };
    if (res.b) inputs[res.b] = Number(cell.dataset.b);
    setTester({ inputs, forward: true });
    hud(`Running with ${Object.entries(inputs).map(([n, v]) => `${n} = ${v}`).join(", ")}`);
    store.set("testerTab", "report");
    start(inputs);
  });
}

// ---- saved runs

const runs = () => (Array.isArray(S.runs) ? S.runs : []);

function paintRuns() {
  const list = $(".bt-list");
  const filter = String(store.get("btFilter", "") || "");
  if (!list.dataset.bound) {
    list.dataset.bound = "1";
    list.innerHTML = html`<div class="bt-lhead"><input class="bt-filter" placeholder="Filter by strategy or market" aria-label="Filter by strategy or market"><button type="button" class="btn bt-clear" title="Delete all backtests" aria-label="Delete all backtests">${svg("trash")}</button></div><div class="bt-rows"></div>`.html;
    list.querySelector(".bt-filter").addEventListener("input", (e) => {
      store.set("btFilter", e.target.value);
      paintRuns();
    });
    list.querySelector(".bt-clear").addEventListener("click", clearRuns);
    list.querySelector(".bt-rows").addEventListener("click", (e) => {
      const row = e.target.closest("[data-run]");
      if (!row) return;
      store.set("btSel", F.selectRun(store.get("btSel", []), row.dataset.run, e.ctrlKey || e.metaKey || e.shiftKey));
      paintRuns();
    });
  }
  list.querySelector(".bt-filter").value = filter;
  const f = filter.toLowerCase();
  const shown = runs().filter((r) => !f || `${r.name} ${r.symbol} ${r.tf}`.toLowerCase().includes(f));
  const sel = (store.get("btSel", []) || []).filter((id) => runs().some((r) => r.id === id));
  list.querySelector(".bt-rows").innerHTML = html`${shown.map((r) => {
    const i = sel.indexOf(r.id);
    const net = Number(r.stats && r.stats.net) || 0;
    return html`<button type="button" class="bt-run${i >= 0 ? " on" : ""}" data-run="${r.id}" style="${i >= 0 ? `--sel:${F.RUN_COLOURS[i]}` : ""}"><span class="bt-rn">${r.name}</span><span class="bt-rm">${F.runLine(r)}</span><span class="bt-rv ${net >= 0 ? "pos" : "neg"}">${money(net)}</span></button>`;
  })}`.html;
  paintDetail(sel.map((id) => runs().find((r) => r.id === id)));
}

function equityDd(values) {
  return F.drawdowns(values).series;
}

function paintDetail(chosen) {
  const box = $(".bt-detail");
  if (!runs().length) {
    box.innerHTML = html`<div class="lab-empty">No backtests yet. Open a strategy on the Strategies page and press <b>Backtest</b>; every run is kept here so you can compare them.</div>`.html;
    return;
  }
  if (!chosen.length) {
    box.innerHTML = "";
    return;
  }
  const figures = F.runFigures();
  const table = (list) =>
    html`<table class="lab-table bt-figs"><thead><tr><th></th>${list.map((r, i) => html`<th style="color:${F.RUN_COLOURS[i]}">${r.name}</th>`)}</tr></thead><tbody>${figures.map(
      ([label, f]) => html`<tr><td>${label}</td>${list.map((r) => html`<td>${f({ ...r, stats: r.stats || {} })}</td>`)}</tr>`,
    )}</tbody></table>`;
  const span = (r) => (Array.isArray(r.span) ? { from: F.utcDay(r.span[0]), to: F.utcDay(r.span[1]) } : {});
  if (chosen.length === 1) {
    const r = chosen[0];
    box.innerHTML = html`<div class="bt-one"><h3>${r.name}</h3><div class="bt-meta">${r.symbol} · ${r.tf} · ${F.modelLabel(F.runModel(r))} · ${r.bars ?? "—"} bars · ${F.utcMinute(r.at)}${r.sample ? " · Sample data" : ""}</div>
      <div class="lab-ch"><div class="bt-sub">Equity</div><div class="bt-oeq"></div><div class="bt-sub">Drawdown</div><div class="bt-odd"></div></div>
      ${table([r])}
      <div class="bt-acts"><button type="button" class="btn primary bt-open">Open in the Lab</button><button type="button" class="btn bt-del">Delete run</button></div></div>`.html;
    drawLines(box.querySelector(".bt-oeq"), [{ values: r.equity || [], color: F.RUN_COLOURS[0] }], { height: 170, fill: true, axis: { format: (v) => money(v), ...span(r) } });
    drawDrawdown(box.querySelector(".bt-odd"), equityDd(r.equity || []), 60, { label: true });
    box.querySelector(".bt-open").addEventListener("click", () => {
      if (strategies().some((s) => s.id === r.strategy)) {
        S.current = r.strategy;
        store.set("current", r.strategy);
      }
      emit("go", "strategies");
    });
    box.querySelector(".bt-del").addEventListener("click", () => {
      S.runs = runs().filter((x) => x.id !== r.id);
      store.set("runs", S.runs);
      emit("runs");
      paintRuns();
    });
    return;
  }
  box.innerHTML = html`<div class="bt-cmp"><h3>Comparing ${chosen.length} runs</h3>
    <div class="bt-keys">${chosen.map((r, i) => html`<span class="bt-key" style="--sel:${F.RUN_COLOURS[i]}"><b>${r.name}</b> ${F.runLine(r)}</span>`)}</div>
    <div class="lab-ch"><div class="bt-sub">Equity, change from its start</div><div class="bt-ceq"></div></div>${table(chosen)}</div>`.html;
  drawLines(
    box.querySelector(".bt-ceq"),
    chosen.map((r, i) => {
      const eq = r.equity || [];
      const first = Number(eq[0]) || 1;
      return { values: eq.map((v) => ((v - first) / first) * 100), color: F.RUN_COLOURS[i] };
    }),
    { height: 180, zero: 0, axis: { format: (v) => `${v > 0 ? "+" : ""}${v.toFixed(2)}%`, from: "start", to: "end" } },
  );
}

async function clearRuns() {
  const n = runs().length;
  if (!n) return;
  const body = document.createElement("p");
  body.textContent = `Delete all ${n} runs on this device?`;
  const yes = await dialog({ title: "Delete all backtests", body, buttons: [{ label: "Cancel", value: null }, { label: "Delete", value: true, style: "danger" }] });
  if (!yes) return;
  S.runs = [];
  store.set("runs", []);
  store.set("btSel", []);
  emit("runs");
  paintRuns();
}

export const tester = {
  settings,
  prefill,
  start,
  optimise,
  render,
  step,
  get last() {
    return st.last;
  },
  get chart() {
    return st.chart;
  },
};

export function startTester(hooks) {
  st.hooks = hooks || st.hooks;
  // While a test runs, its line says when it waits for one of the host's job slots.
  on("jobs", (ev) => {
    if (st.testing) hud(ev && ev.waiting > 0 ? `${st.testing} waiting for a free slot` : st.testing);
  });
  on("runs", () => {
    if (st.built && S.page === "backtests" && store.get("btView", "tester") === "runs") paintRuns();
  });
  on("strategies", () => {
    if (st.built && S.page === "backtests") paintPanel();
  });
}

addPage("backtests", { render });
