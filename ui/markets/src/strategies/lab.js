// The strategy lab: the Strategies page's editor, its check as you type, the inputs panel, the
// backtests and their five result tabs, the lab chart, and the functions the other strategy
// tools call. The engine is reached only through the API client, so its refusals show in place.
import { api } from "../api.js";
import { emit, on, S, sample, spec, store, TF_SEC, uid } from "../store.js";
import { html } from "../kit/markup.js";
import { svg } from "../kit/icons.js";
import { dialog, dismiss, menu, placePop, splitter, toast } from "../kit/pop.js";
import { download } from "../kit/files.js";
import { Chart } from "../chart/chart.js";
import { addPage } from "../app/nav.js";
import { addCommands, AT } from "../app/commands.js";
import * as I from "./inputs.js";
import * as F from "./figures.js";
import { drawBars, drawDrawdown, drawLines } from "./canvas.js";
import { honestyAfterRun, honestyHtml } from "./honesty-view.js";
import { openStory } from "./story-view.js";

export const CHECK_MS = 420;
const LIVE_INPUT_MS = 400;
const TABS = [
  ["overview", "Overview"],
  ["trades", "Trades"],
  ["optimize", "Optimize"],
  ["robust", "Robustness"],
  ["notes", "Assumptions"],
];
const SAMPLE_MARK = "SAMPLE DATA";

const SLOT_WAIT = "waiting for a free slot";

const st = {
  hooks: { grid: null },
  built: false,
  sec: null,
  chart: null,
  examples: [],
  checkTimer: null,
  checkSeq: 0,
  liveTimer: null,
  running: false,
  rerun: false,
  edited: false,
  last: null,
  values: {},
  sweep: null,
  chartKey: "",
  openId: null,
};

// The random source of the reshuffles; a test may set its own.
export const robustRandom = { next: Math.random };

const $ = (sel) => st.sec && st.sec.querySelector(sel);
const errorText = (e) => (e instanceof Error ? e.message : String(e ?? "unknown error"));
const lineText = (r) => I.failureOf(r).text;
const money = (v) => (Number(v) >= 0 ? "" : "−") + Math.abs(Number(v) || 0).toFixed(2);

// ---- the store

const list = () => (Array.isArray(S.strategies) ? S.strategies : []);
export function current() {
  return list().find((s) => s.id === S.current) || list()[0] || null;
}

export function save() {
  store.set("strategies", list());
  store.set("current", S.current);
  emit("strategies");
}

export function btSettings() {
  const s = store.get("btSettings", {}) || {};
  const out = { balance: Number(s.balance) >= 1 ? Number(s.balance) : 10000, commission: Number(s.commission) >= 0 ? Number(s.commission) : 0 };
  for (const k of ["risk", "spread"]) if (s[k] !== "" && s[k] != null && Number.isFinite(Number(s[k]))) out[k] = Number(s[k]);
  return out;
}

function markets() {
  return ((S.info && S.info.symbols) || []).map((s) => s.name);
}

function activeChart() {
  const p = st.hooks.grid && st.hooks.grid.activePane;
  return p ? { symbol: p.cfg.symbol, tf: p.cfg.tf } : null;
}

export const lab = {
  get sym() {
    return store.get("labSym", null) || (activeChart() || {}).symbol || markets()[0] || "";
  },
  get tf() {
    return store.get("labTf", null) || (activeChart() || {}).tf || "M15";
  },
};

// The vault fills these: the open strategy's card and the words converter.
// `opening` hears a strategy being opened in the lab, `page` paints the page around the lab.
export const labButtons = { card: null, fromWords: null, sessions: null, opening: null, page: null };

// A template strategy is named "Untitled" (or "Untitled N"); a given name is written into the code.
// The one the page made by itself for an empty list is the blank strategy asked for, while it is
// still the untouched template: one click gives one strategy.
export function newStrategy(source, name, silent = false) {
  const fresh = source === undefined || source === null;
  const spare = fresh && !name ? list().find((x) => x.placeholder && x.source === I.renameInCode(I.TEMPLATE, x.name)) : null;
  if (spare) {
    delete spare.placeholder;
    S.current = spare.id;
    save();
    if (!silent) {
      open(spare.id);
      setTimeout(() => $(".lab-name")?.select(), 0);
    }
    return spare;
  }
  const wanted = name || (fresh ? I.untitledName(list()) : I.nameInCode(source)) || I.untitledName(list());
  const src = fresh ? I.TEMPLATE : String(source);
  const s = { id: uid(), name: wanted, source: fresh || name ? I.renameInCode(src, wanted) : src, updated: Date.now() };
  S.strategies = [s, ...list()];
  S.current = s.id;
  save();
  if (!silent) {
    open(s.id);
    setTimeout(() => $(".lab-name")?.select(), 0);
  }
  return s;
}

export function fromExample(example) {
  const s = newStrategy(example.source, I.exampleName(example), true);
  s.example = true;
  save();
  open(s.id);
  return s;
}

export function open(id) {
  if (id && list().some((s) => s.id === id)) {
    S.current = id;
    store.set("current", id);
  }
  if (labButtons.opening) labButtons.opening();
  if (S.page !== "strategies") emit("go", "strategies");
  else render();
}

// ---- examples

export async function loadExamples() {
  try {
    const list = await api.examples();
    st.examples = Array.isArray(list) ? list.filter((e) => e && typeof e.source === "string") : [];
  } catch (_) {
    st.examples = [];
  }
  return st.examples;
}

// ---- the page

function build() {
  const page = document.getElementById("p-strategies");
  if (!page || st.built) return;
  // The lab is one pane of the page; the strategy sessions share it.
  st.sec = page.querySelector(".lab-host") || page.appendChild(Object.assign(document.createElement("div"), { className: "lab-host" }));
  st.built = true;
  const L = Math.min(72, Math.max(22, Number(store.get("labL", 44)) || 44));
  const C = Math.min(80, Math.max(18, Number(store.get("labC", 48)) || 48));
  st.sec.innerHTML = html`<div class="lab" style="--labL:${L}%;--labC:${C}%">
    <div class="lab-top">
      <select class="lab-pick" aria-label="Strategy"></select>
      <input class="lab-name" aria-label="Strategy name" spellcheck="false">
      <span class="lab-saved"></span>
      <span class="grow"></span>
      <label class="lab-live-l"><input type="checkbox" class="lab-live"> Live</label>
      <button type="button" class="btn lab-gear" title="Backtest settings" aria-label="Backtest settings">${svg("gear")}</button>
      <button type="button" class="btn lab-more" title="More" aria-label="More">${svg("dots")}</button>
      <button type="button" class="btn lab-card" title="This strategy's card">${svg("vault")}<span>Card</span></button>
      <button type="button" class="btn lab-sessions" title="Have Tovik build and test a strategy">${svg("wand")}<span>Sessions</span></button>
      <button type="button" class="btn lab-words" title="A strategy from your words or Pine Script">${svg("wand")}<span>From words…</span></button>
      <button type="button" class="btn lab-rig" title="Run this strategy as a rig">${svg("bots")}<span>Run as rig</span></button>
      <button type="button" class="btn primary lab-run" title="Backtest (Ctrl+Enter)">${svg("play")}<span>Backtest</span></button>
    </div>
    <div class="lab-body">
      <div class="lab-left">
        <div class="lab-editor"><div class="lab-gutter" aria-hidden="true"></div><div class="lab-codebox"><pre class="lab-hl" aria-hidden="true"></pre><textarea class="lab-code" spellcheck="false" aria-label="Strategy code" wrap="off"></textarea></div></div>
        <div class="lab-check" role="status"></div>
        <div class="lab-inputs"></div>
      </div>
      <div class="lab-sx split-x" role="separator" aria-orientation="vertical"></div>
      <div class="lab-right">
        <div class="lab-chartbar">
          <button type="button" class="lab-sym chip" title="Market"></button>
          <span class="lab-tfs">${F.TESTER_TFS.map((tf) => html`<button type="button" class="lab-tf" data-tf="${tf}">${tf}</button>`)}</span>
          <span class="grow"></span><span class="lab-count"></span><span class="lab-sample" hidden>Sample data</span>
        </div>
        <div class="lab-chart"></div>
        <div class="lab-sy split-y" role="separator" aria-orientation="horizontal"></div>
        <div class="lab-tabs" role="tablist">${TABS.map(([id, label]) => html`<button type="button" class="lab-tab" role="tab" data-tab="${id}">${label}</button>`)}</div>
        <div class="lab-result"></div>
      </div>
    </div>
  </div>`.html;
  const code = $(".lab-code");
  code.addEventListener("input", onEdit);
  code.addEventListener("keydown", onKey);
  code.addEventListener("scroll", () => {
    $(".lab-hl").scrollTop = code.scrollTop;
    $(".lab-hl").scrollLeft = code.scrollLeft;
    $(".lab-gutter").scrollTop = code.scrollTop;
  });
  $(".lab-pick").addEventListener("change", (e) => open(e.target.value));
  $(".lab-name").addEventListener("change", onRename);
  $(".lab-live").addEventListener("change", (e) => store.set("live", e.target.checked));
  $(".lab-run").addEventListener("click", () => run());
  $(".lab-rig").addEventListener("click", () => {
    const s = current();
    if (s) emit("bots:launch", { strategy: s.id, symbol: lab.sym, tf: lab.tf, inputs: inputValues() });
  });
  $(".lab-card").addEventListener("click", () => labButtons.card && labButtons.card(current()));
  $(".lab-words").addEventListener("click", () => labButtons.fromWords && labButtons.fromWords());
  $(".lab-sessions").addEventListener("click", () => labButtons.sessions && labButtons.sessions());
  $(".lab-gear").addEventListener("click", (e) => settingsPop(e.currentTarget));
  $(".lab-more").addEventListener("click", (e) => {
    const r = e.currentTarget.getBoundingClientRect();
    menu(r.left, r.bottom + 4, moreItems());
  });
  $(".lab-sym").addEventListener("click", () => emit("pick-symbol", (sym) => setMarket(sym, lab.tf)));
  $(".lab-tfs").addEventListener("click", (e) => {
    const b = e.target.closest("[data-tf]");
    if (b) setMarket(lab.sym, b.dataset.tf);
  });
  $(".lab-tabs").addEventListener("click", (e) => {
    const b = e.target.closest("[data-tab]");
    if (!b) return;
    store.set("labTab", b.dataset.tab);
    paintResult();
  });
  $(".lab-inputs").addEventListener("input", (e) => {
    const f = e.target.closest("[data-input]");
    if (!f) return;
    st.values[f.dataset.input] = f.value;
    if (store.get("live", false)) {
      clearTimeout(st.liveTimer);
      st.liveTimer = setTimeout(() => run({ live: true }), LIVE_INPUT_MS);
    }
  });
  const lab0 = st.sec.querySelector(".lab");
  percentSplit($(".lab-sx"), "x", st.sec.querySelector(".lab-body"), lab0, { key: "labL", def: 44, lo: 22, hi: 72 });
  percentSplit($(".lab-sy"), "y", $(".lab-right"), lab0, { key: "labC", def: 48, lo: 18, hi: 80 });
  st.chart = new Chart($(".lab-chart"));
}

// A splitter whose place is a share of `box`, stored under `key` and set as the CSS variable
// of the same name on `root`.
function percentSplit(handle, axis, box, root, { key, def, lo, hi }) {
  const size = () => Math.max(1, axis === "x" ? box.clientWidth : box.clientHeight);
  splitter(handle, {
    axis,
    min: 0,
    max: 1e6,
    get: () => (Number(store.get(key, def)) * size()) / 100,
    set: (px) => {
      const pct = Math.min(hi, Math.max(lo, (px / size()) * 100));
      store.set(key, Math.round(pct * 10) / 10);
      root.style.setProperty(`--${key}`, `${pct}%`);
    },
  });
}

function fill() {
  build();
  if (!st.sec) return;
  if (!list().length) newStrategy(null, undefined, true).placeholder = true;
  const s = current();
  S.current = s.id;
  store.set("current", s.id);
  const pick = $(".lab-pick");
  pick.replaceChildren(...list().map((x) => new Option(x.name, x.id, false, x.id === s.id)));
  $(".lab-name").value = s.name;
  $(".lab-live").checked = !!store.get("live", false);
  $(".lab-code").value = s.source;
  $(".lab-saved").textContent = "";
  // Typed input values stay while the same strategy is open.
  if (st.openId !== s.id) {
    st.values = {};
    st.sweep = null;
  }
  st.openId = s.id;
  st.edited = false;
  paintCode();
  paintInputs();
  check();
  loadChart();
  paintResult();
}

function paintCode(errorLine = null) {
  const s = current();
  const src = s ? s.source : "";
  const lang = I.languageOf(src);
  const lines = src.split("\n");
  $(".lab-gutter").innerHTML = lines.map((_, i) => `<div${i + 1 === errorLine ? ' class="bad"' : ""}>${i + 1}</div>`).join("");
  $(".lab-hl").innerHTML =
    lines.map((l) => I.colourLine(l, lang).map((sp) => (sp.kind ? html`<span class="c-${sp.kind}">${sp.text}</span>` : html`${sp.text}`).html).join("")).join("\n") + "\n";
}

function onEdit() {
  const s = current();
  if (!s) return;
  s.source = $(".lab-code").value;
  s.updated = Date.now();
  delete s.example;
  st.edited = true;
  save();
  $(".lab-saved").textContent = "Saved · just now";
  paintCode();
  paintInputs();
  clearTimeout(st.checkTimer);
  st.checkTimer = setTimeout(check, CHECK_MS);
}

function insert(text) {
  const ta = $(".lab-code");
  ta.setRangeText(text, ta.selectionStart, ta.selectionEnd, "end");
  onEdit();
}

function onKey(e) {
  if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    run();
  } else if (e.key === "Tab" && !e.shiftKey && !e.ctrlKey && !e.altKey) {
    e.preventDefault();
    insert("  ");
  } else if (e.key === "Enter" && !e.shiftKey && !e.altKey) {
    e.preventDefault();
    const ta = e.currentTarget;
    insert(I.enterIndent(ta.value.slice(0, ta.selectionStart)));
  }
}

function onRename() {
  const s = current();
  if (!s) return;
  s.name = $(".lab-name").value.trim() || "Untitled";
  s.source = I.renameInCode(s.source, s.name);
  s.updated = Date.now();
  $(".lab-name").value = s.name;
  $(".lab-code").value = s.source;
  save();
  paintCode();
  const opt = [...$(".lab-pick").options].find((o) => o.value === s.id);
  if (opt) opt.textContent = s.name;
}

// Only the answer to the newest check is shown: an older one that arrives late is dropped.
async function check() {
  clearTimeout(st.checkTimer);
  const s = current();
  if (!s) return;
  const seq = ++st.checkSeq;
  const source = s.source;
  const edited = st.edited;
  const line = $(".lab-check");
  line.className = "lab-check busy";
  line.textContent = "Checking…";
  let reply;
  try {
    reply = await api.check(source);
  } catch (e) {
    if (seq !== st.checkSeq) return;
    line.className = "lab-check bad";
    line.textContent = errorText(e);
    toast(errorText(e), "err");
    return;
  }
  if (seq !== st.checkSeq) return;
  const c = I.checkLine(reply, source);
  line.className = `lab-check ${c.ok ? "ok" : "bad"}`;
  line.textContent = c.text;
  paintCode(c.line);
  if (c.ok && edited && store.get("live", false)) run({ live: true });
}

// ---- inputs

function paintInputs() {
  const box = $(".lab-inputs");
  const s = current();
  const groups = I.groupInputs(s ? s.source : "");
  const names = new Set(groups.flatMap((g) => g.items.map((i) => i.name)));
  for (const k of Object.keys(st.values)) if (!names.has(k)) delete st.values[k];
  if (!names.size) {
    box.innerHTML = html`<div class="lab-noinputs">This strategy has no inputs. Add <code>inputs: { len: 20 }</code> to <code>meta</code> to tune values here without editing code.</div>`.html;
    return;
  }
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.input : null;
  box.innerHTML = html`${groups.map(
    (g) => html`<div class="lab-group"><div class="lab-gtitle">${g.title}</div>${g.items.map(
      (i) => html`<label class="lab-input"><span>${i.label}</span><input type="number" step="any" data-input="${i.name}" value="${i.name in st.values ? st.values[i.name] : i.value}" aria-label="${i.label}"></label>`,
    )}</div>`,
  )}`.html;
  if (focused) box.querySelector(`[data-input="${CSS.escape(focused)}"]`)?.focus();
}

function inputValues() {
  const s = current();
  const out = {};
  for (const i of I.scanInputs(s ? s.source : "")) {
    const typed = st.values[i.name];
    out[i.name] = typed !== undefined && typed !== "" && Number.isFinite(Number(typed)) ? Number(typed) : i.value;
  }
  return out;
}

// ---- the chart

function setMarket(sym, tf) {
  if (sym) store.set("labSym", sym);
  if (tf) store.set("labTf", tf);
  loadChart();
  paintResult();
}

async function loadChart() {
  const sym = lab.sym;
  const tf = lab.tf;
  $(".lab-sym").textContent = sym || "Pick a market";
  for (const b of st.sec.querySelectorAll(".lab-tf")) b.classList.toggle("on", b.dataset.tf === tf);
  const key = `${sym}|${tf}`;
  st.chartKey = key;
  const sp = spec(sym) || {};
  st.chart.setBars([], { symbol: sym, digits: Number.isFinite(sp.digits) ? sp.digits : 5, tf: TF_SEC[tf] || 900, pip: Number(sp.pip) > 0 ? Number(sp.pip) : 0.0001 });
  st.chart.setWatermark(sample() ? SAMPLE_MARK : "");
  st.chart.setStatus(`Loading ${sym} ${tf}…`);
  $(".lab-sample").hidden = !sample();
  let bars;
  try {
    bars = await api.bars(sym, tf);
  } catch (e) {
    if (st.chartKey === key) st.chart.setStatus(`Could not load ${sym} ${tf}: ${errorText(e)}`, "err");
    return;
  }
  if (st.chartKey !== key) return;
  bars = Array.isArray(bars) ? bars : [];
  st.chart.setBars(bars, { symbol: sym });
  st.chart.setStatus("");
  $(".lab-count").textContent = `${bars.length} bars`;
  paintChartTrades();
}

function paintChartTrades() {
  const r = st.last;
  const s = current();
  const mine = r && s && r.id === s.id && r.symbol === lab.sym && r.tf === lab.tf;
  st.chart.setTrades(mine ? r.data.trades || [] : []);
  st.chart.setNotes(mine ? r.data.annotations || [] : []);
}

// ---- running

// Draws a report's trades and notes on every chart pane of that market and timeframe.
function onPanes(report, symbol, tf) {
  const grid = st.hooks.grid;
  for (const p of (grid && grid.all) || []) {
    if (p.cfg.symbol !== symbol || p.cfg.tf !== tf) continue;
    p.chart.setTrades(report.trades || []);
    p.chart.setNotes(report.annotations || []);
  }
}

export function record(strategy, report, inputs, symbol, tf, oos, settings = btSettings()) {
  const rec = F.runRecord({ id: uid(), strategy: strategy && strategy.id ? strategy.id : strategy, report, inputs, symbol, tf, oos, settings });
  S.runs = [rec, ...(Array.isArray(S.runs) ? S.runs : [])].slice(0, F.MAX_RUNS);
  store.set("runs", S.runs);
  emit("runs");
  return rec;
}

export function show(report, symbol, tf) {
  const s = current();
  st.last = { id: s ? s.id : null, symbol, tf, data: report, inputs: inputValues() };
  if (symbol !== lab.sym || tf !== lab.tf) setMarket(symbol, tf);
  else paintChartTrades();
  paintResult();
}

const pageShowing = () => S.page === "strategies" && st.sec && !st.sec.hidden;

// `pane` runs on that chart pane's market; `quiet` keeps the failure off the page.
export async function run({ pane = null, quiet = false, live = false, inputs = null } = {}) {
  if (st.running) {
    if (live) st.rerun = true;
    return undefined;
  }
  const s = current();
  if (!s) return { ok: false, error: "No strategy is open." };
  st.running = true;
  st.rerun = false;
  const btn = $(".lab-run");
  if (btn) btn.disabled = true;
  const symbol = pane ? pane.cfg.symbol : lab.sym;
  const tf = pane ? pane.cfg.tf : lab.tf;
  const values = inputs || (st.sec ? inputValues() : undefined);
  const settings = btSettings();
  const source = s.source;
  try {
    const [all, oos] = await Promise.all([
      api.backtest(source, symbol, tf, values, settings),
      api.backtest(source, symbol, tf, values, settings, "oos").catch(() => null),
    ]);
    if (!all || all.ok !== true || !all.report) {
      const error = lineText(all);
      if (!quiet && pageShowing()) {
        showFailure(error);
        paintCode(I.failureOf(all).line);
      }
      return { ok: false, error };
    }
    const report = all.report;
    st.last = { id: s.id, symbol, tf, data: report, inputs: values || {} };
    S.mainReport = report;
    record(s, report, values, symbol, tf, oos && oos.ok === true && oos.report ? oos.report.stats : null, settings);
    honestyAfterRun({ strategy: s, symbol, tf, inputs: values || {}, sample: sample() }, () => pageShowing() && store.get("labTab", "overview") === "overview" && paintResult());
    if (pageShowing() && !pane) {
      if (symbol === lab.sym && tf === lab.tf) paintChartTrades();
      paintResult();
    }
    onPanes(report, symbol, tf);
    return { ok: true, report };
  } catch (e) {
    toast(errorText(e), "err");
    return undefined;
  } finally {
    st.running = false;
    if (st.slotShown && st.chart) st.chart.setStatus("");
    st.slotShown = false;
    if (btn) btn.disabled = false;
    if (st.rerun && store.get("live", false)) {
      st.rerun = false;
      setTimeout(() => run({ live: true }), 0);
    }
  }
}

function showFailure(error) {
  const box = $(".lab-result");
  if (!box) return;
  paintTabs();
  box.innerHTML = html`<div class="lab-fail" role="alert">${error}</div>`.html;
}

// ---- result tabs

function paintTabs() {
  const tab = store.get("labTab", "overview");
  for (const b of st.sec.querySelectorAll(".lab-tab")) {
    b.classList.toggle("on", b.dataset.tab === tab);
    b.setAttribute("aria-selected", String(b.dataset.tab === tab));
  }
  return TABS.some(([id]) => id === tab) ? tab : "overview";
}

function shownReport() {
  const s = current();
  return st.last && s && st.last.id === s.id ? st.last : null;
}

export function paintResult() {
  if (!st.sec) return;
  const tab = paintTabs();
  const box = $(".lab-result");
  const r = shownReport();
  if (tab === "optimize") return paintOptimize(box);
  if (!r) {
    box.innerHTML = html`<div class="lab-empty">Run a backtest to see the results here. <kbd>Ctrl</kbd> <kbd>Enter</kbd></div>`.html;
    return;
  }
  if (tab === "overview") paintOverview(box, r);
  else if (tab === "trades") paintTrades(box, r);
  else if (tab === "robust") paintRobust(box, r);
  else paintNotes(box, r);
}

const tile = (label, value, sub = "", tone = "") => html`<div class="lab-tile${tone ? " " + tone : ""}"><div class="lab-tl">${label}</div><div class="lab-tv">${value}</div><div class="lab-ts">${sub}</div></div>`;

function paintOverview(box, r) {
  const o = F.overview(r.data, btSettings().balance);
  const stats = r.data.stats || {};
  const eq = (r.data.equity || []).map((p) => Number(p[1]));
  const dd = F.drawdowns(eq);
  const bins = F.timeBins(r.data.trades);
  box.innerHTML = html`<div class="lab-ov">
    <div class="lab-tiles">
      ${tile("Net", money(o.net), `${o.netPct.toFixed(2)}%`, o.net >= 0 ? "pos" : "neg")}
      ${tile("Trades", String(stats.trades ?? 0), `${o.won} won · ${o.lost} lost`)}
      ${tile("Win rate", o.winRate)}
      ${tile("Profit factor", o.pf)}
      ${tile("Max drawdown", o.ddPct, money(o.dd))}
      ${tile("Expectancy", money(o.expectancy), "per trade")}
      ${tile("Avg win / loss", `${money(o.avgWin)} / ${money(o.avgLoss)}`, `${o.payoff} payoff`)}
      ${tile("Losing streak", String(o.losingStreak), "longest")}
    </div>
    <div class="lab-ch"><div class="lab-cht">Equity and drawdown</div><div class="lab-eq"></div><div class="lab-dd"></div><div class="lab-chs">drawdown, max ${(dd.max * 100).toFixed(2)}%</div></div>
    <div class="lab-two">
      <div class="lab-ch"><div class="lab-cht">Net by UTC hour of entry</div><div class="lab-hours"></div></div>
      <div class="lab-ch"><div class="lab-cht">Net by weekday</div><div class="lab-days"></div></div>
    </div>
    ${r.data.sample ? html`<div class="lab-samplenote">${r.data.sample}</div>` : ""}
    ${honestyHtml(r.id)}
  </div>`.html;
  drawLines(box.querySelector(".lab-eq"), [{ values: eq, color: "#22d3ee" }], { height: 140, fill: true });
  drawDrawdown(box.querySelector(".lab-dd"), dd.series);
  drawBars(box.querySelector(".lab-hours"), bins.hours, { labels: bins.hours.map((_, h) => (h % 3 ? "" : String(h))) });
  drawBars(box.querySelector(".lab-days"), bins.days, { labels: F.WEEKDAYS });
}

const time = (s) => new Date(Number(s) * 1000).toISOString().slice(0, 16).replace("T", " ");

function paintTrades(box, r) {
  const trades = (r.data.trades || []).slice(-400).reverse();
  const n = (r.data.trades || []).length;
  box.innerHTML = html`<table class="lab-table"><thead><tr><th>#</th><th>Side</th><th>Opened</th><th>Entry</th><th>Exit</th><th>Lots</th><th>Why</th><th>P/L</th></tr></thead><tbody>${trades.map(
    (t, i) =>
      html`<tr data-t="${t.entry_time}"><td>${n - i}</td><td>${t.side}</td><td>${time(t.entry_time)}</td><td>${t.entry}</td><td>${t.exit}</td><td>${t.lots}</td><td>${t.reason}</td><td class="${Number(t.pnl) > 0 ? "pos" : "neg"}">${money(t.pnl)}</td></tr>`,
  )}</tbody></table>`.html;
  box.querySelector("tbody").addEventListener("click", (e) => {
    const row = e.target.closest("[data-t]");
    if (row) st.chart.reveal(Number(row.dataset.t));
  });
  box.querySelector("tbody").addEventListener("dblclick", (e) => {
    const row = e.target.closest("[data-t]");
    const i = row ? [...row.parentNode.children].indexOf(row) : -1;
    if (i >= 0) openStory({ trade: trades[i], number: n - i, report: r.data, name: current() ? current().name : "The strategy", symbol: r.symbol, tf: r.tf, barSec: TF_SEC[r.tf] || 3600, grid: st.hooks.grid });
  });
}

function paintRobust(box, r) {
  const rob = F.robustness(r.data, btSettings().balance, () => robustRandom.next());
  if (rob.error) {
    box.innerHTML = html`<div class="lab-empty">${rob.error}</div>`.html;
    return;
  }
  const pctText = (v) => `${v.toFixed(2)}%`;
  box.innerHTML = html`<div class="lab-ov">
    <div class="lab-tiles">
      ${tile("Max drawdown, typical", pctText(rob.ddTypical), "median of 1,000 reshuffles")}
      ${tile("Max drawdown, bad case", pctText(rob.ddBad), "95th percentile")}
      ${tile("Losing streak, bad case", String(rob.streakBad), "95th percentile")}
      ${tile(`Net without the best ${rob.k}`, money(rob.netWithout), "does it depend on a few trades?")}
    </div>
    <div class="lab-ch"><div class="lab-cht">Max drawdown across 1,000 reshuffles of the same trades</div><div class="lab-hist"></div></div>
    <p class="lab-note">Same trades, random order: shows how deep a drawdown this edge can produce by luck of sequence. Assumes trades are independent; it does not test new market conditions.</p>
  </div>`.html;
  const h = rob.hist;
  drawBars(box.querySelector(".lab-hist"), h.counts, {
    labels: h.counts.map((_, i) => (i % 4 ? "" : `${(h.lo + i * h.width).toFixed(1)}%`)),
    colors: h.counts.map(() => "rgba(34,211,238,0.8)"),
  });
}

function paintNotes(box, r) {
  const settings = { ...btSettings(), inputs: r.inputs || {} };
  box.innerHTML = html`<div class="lab-notes">${(r.data.notes || []).map((n) => html`<div>${n}</div>`)}<div>Settings: ${JSON.stringify(settings)}</div>${r.data.sample ? html`<div>${r.data.sample}</div>` : ""}</div>`.html;
}

function paintOptimize(box) {
  const s = current();
  const inputs = I.scanInputs(s ? s.source : "");
  const sw = st.sweep && st.sweep.id === (s && s.id) ? st.sweep : null;
  const chosen = sw && inputs.some((i) => i.name === sw.input) ? sw.input : inputs[0] ? inputs[0].name : "";
  box.innerHTML = html`<div class="lab-opt">
    <div class="lab-cht">Sweep one input</div>
    <div class="lab-optrow">
      <select class="lab-oin" aria-label="Input">${inputs.length ? inputs.map((i) => html`<option value="${i.name}" ${i.name === chosen ? "selected" : ""}>${i.name}</option>`) : html`<option value="">no inputs</option>`}</select>
      <label>from <input type="number" step="any" class="lab-ofrom" aria-label="From"></label>
      <label>to <input type="number" step="any" class="lab-oto" aria-label="To"></label>
      <label>step <input type="number" step="any" class="lab-ostep" aria-label="Step"></label>
      <button type="button" class="btn primary lab-osweep" ${inputs.length ? "" : "disabled"}>Run sweep</button>
    </div>
    <div class="lab-omsg" role="status"></div>
    <div class="lab-obars"></div>
    <div class="lab-obest"></div>
  </div>`.html;
  const fillRange = (name) => {
    const v = inputValues()[name];
    const r = sw && sw.input === name && sw.range ? sw.range : F.rangeAround(v, 10);
    box.querySelector(".lab-ofrom").value = r.from;
    box.querySelector(".lab-oto").value = r.to;
    box.querySelector(".lab-ostep").value = r.step;
  };
  if (chosen) fillRange(chosen);
  box.querySelector(".lab-oin").addEventListener("change", (e) => {
    if (st.sweep) st.sweep.range = null;
    fillRange(e.target.value);
  });
  box.querySelector(".lab-osweep").addEventListener("click", () => runSweep(box));
  if (sw && sw.points) paintSweep(box, sw);
}

async function runSweep(box) {
  const s = current();
  const msg = box.querySelector(".lab-omsg");
  const input = box.querySelector(".lab-oin").value;
  const range = { from: box.querySelector(".lab-ofrom").value, to: box.querySelector(".lab-oto").value, step: box.querySelector(".lab-ostep").value };
  const plan = F.labSweep(range.from === "" ? NaN : range.from, range.to === "" ? NaN : range.to, range.step === "" ? NaN : range.step);
  msg.className = "lab-omsg";
  if (plan.error) {
    msg.classList.add("bad");
    msg.textContent = plan.error;
    return;
  }
  msg.textContent = `Running ${plan.values.length} backtests…`;
  const btn = box.querySelector(".lab-osweep");
  btn.disabled = true;
  const symbol = lab.sym;
  const tf = lab.tf;
  let reply;
  try {
    reply = await api.sweep(s.source, symbol, tf, inputValues(), input, plan.values, btSettings());
  } catch (e) {
    toast(errorText(e), "err");
    reply = null;
  }
  btn.disabled = false;
  if (!reply) return;
  if (reply.ok !== true) {
    msg.classList.add("bad");
    msg.textContent = lineText(reply);
    return;
  }
  msg.textContent = "";
  st.sweep = { id: s.id, input, range, points: reply.points || [], sample: reply.sample };
  if (box.isConnected) paintSweep(box, st.sweep);
}

function paintSweep(box, sw) {
  const bars = F.sweepBars(sw.points);
  const holder = box.querySelector(".lab-obars");
  const best = bars.find((b) => b.best);
  const layout = drawBars(holder, bars.map((b) => b.net), { height: 130, labels: bars.map((b) => String(b.value)), marks: new Set(bars.map((b, i) => (b.best ? i : -1))) });
  const canvas = holder.querySelector("canvas");
  const at = (e) => Math.floor((e.offsetX / canvas.clientWidth) * layout.n);
  canvas.onmousemove = (e) => {
    const b = bars[at(e)];
    canvas.title = b ? `${sw.input} = ${b.value}: net ${money(b.net)}, ${b.stats.trades ?? 0} trades, PF ${b.stats.profit_factor == null ? "∞" : F.fixed(b.stats.profit_factor)}` : "";
  };
  canvas.onclick = (e) => {
    const b = bars[at(e)];
    if (!b) return;
    st.values[sw.input] = String(b.value);
    paintInputs();
    store.set("labTab", "overview");
    paintResult();
    run();
  };
  box.querySelector(".lab-obest").innerHTML = best
    ? html`<p>Best on these bars: ${sw.input} = ${best.value}, net ${money(best.net)} over ${best.stats.trades ?? 0} trades. Click a bar to use it.</p><p class="lab-note">In-sample only: the best value on the bars you tuned on usually looks better than it will on new data.${sw.sample ? " Sample data." : ""}</p>`.html
    : "";
}

// ---- settings, more

function settingsPop(anchor) {
  document.querySelector(".lab-pop")?.remove();
  const s = store.get("btSettings", {}) || {};
  const pop = document.createElement("div");
  pop.className = "pop lab-pop";
  pop.setAttribute("role", "dialog");
  const v = (k, d) => (s[k] === undefined ? d : s[k]);
  pop.innerHTML = html`<div class="lab-cht">Backtest settings</div>
    <label>Starting balance <input type="number" min="1" data-k="balance" value="${v("balance", 10000)}"></label>
    <label>Risk per trade % <input type="number" step="0.1" min="0" data-k="risk" placeholder="from script" value="${v("risk", "")}"></label>
    <label>Spread (points) <input type="number" min="0" data-k="spread" placeholder="from bars" value="${v("spread", "")}"></label>
    <label>Commission / lot <input type="number" step="0.1" min="0" data-k="commission" value="${v("commission", 0)}"></label>
    <p class="lab-note">Market orders fill at the next bar’s open; stops before targets inside one bar.</p>`.html;
  pop.addEventListener("input", (e) => {
    const f = e.target.closest("[data-k]");
    if (!f) return;
    const next = { ...(store.get("btSettings", {}) || {}) };
    next[f.dataset.k] = f.value === "" ? "" : Number(f.value);
    store.set("btSettings", next);
  });
  document.body.append(pop);
  placePop(pop, anchor);
  dismiss(pop, () => pop.remove(), anchor);
}

function moreItems() {
  const s = current();
  const ext = I.LANGS[I.languageOf(s ? s.source : "")].ext;
  const items = [
    { label: "New strategy", key: "N", icon: "plus", action: () => newStrategy(null) },
    { label: "Duplicate", icon: "copy", action: () => s && newStrategy(s.source, `${s.name} copy`) },
    { label: `Export .${ext} file`, icon: "download", action: () => s && download(I.exportName(s.name, s.source), s.source) },
    { label: "Import strategy file…", icon: "upload", action: importFile },
  ];
  if (list().length > 1) items.push("-", { label: "Delete strategy", icon: "trash", danger: true, action: () => remove(s) });
  return items;
}

function importFile() {
  const input = document.createElement("input");
  input.type = "file";
  input.accept = I.IMPORT_TYPES.join(",");
  input.className = "lab-file";
  input.hidden = true;
  input.addEventListener("change", async () => {
    const f = input.files && input.files[0];
    input.remove();
    if (!f || !(f.size < I.IMPORT_LIMIT)) return;
    const got = I.importedStrategy(f.name, f.size, await f.text());
    if (got) newStrategy(got.source, got.name);
  });
  document.body.append(input);
  input.click();
}

async function remove(s) {
  if (!s || list().length <= 1) return;
  const body = document.createElement("p");
  body.textContent = `Delete “${s.name}”? Its backtest history stays on the Backtests page.`;
  const yes = await dialog({ title: "Delete strategy", body, buttons: [{ label: "Cancel", value: null }, { label: "Delete", value: true, style: "danger" }] });
  if (!yes || list().length <= 1) return;
  S.strategies = list().filter((x) => x.id !== s.id);
  S.current = S.strategies[0].id;
  save();
  fill();
}

// ---- the chat's hooks

// In the shapes the chat's commands read.
export const chatHooks = {
  async backtest(pane) {
    const r = await run({ pane, quiet: true });
    if (!r) return { error: "A backtest is already running." };
    if (!r.ok) return { error: r.error };
    const s = r.report.stats || {};
    return {
      name: r.report.name,
      bars: r.report.bars,
      symbol: pane ? pane.cfg.symbol : lab.sym,
      tf: pane ? pane.cfg.tf : lab.tf,
      trades: s.trades,
      net: s.net,
      win_rate: s.win_rate,
      profit_factor: s.profit_factor,
      max_dd: s.max_drawdown_pct,
      note: r.report.sample || "",
    };
  },
  // Each of the first four inputs at 0.5 to 1.5 times its value, the widest spread of net first.
  async sweepInputs(pane) {
    const s = current();
    if (!s) return [];
    const base = inputValues();
    const out = [];
    for (const i of I.scanInputs(s.source).slice(0, 4)) {
      const v = base[i.name];
      let reply;
      try {
        reply = await api.sweep(s.source, pane ? pane.cfg.symbol : lab.sym, pane ? pane.cfg.tf : lab.tf, base, i.name, F.sensitivityValues(v), btSettings());
      } catch (_) {
        continue;
      }
      if (!reply || reply.ok !== true || !Array.isArray(reply.points) || !reply.points.length) continue;
      const nets = reply.points.map((p) => Number(p.stats && p.stats.net) || 0);
      const top = Math.max(...nets);
      out.push({ input: i.name, now: v, best: reply.points[nets.indexOf(top)].value, net: top, spread: top - Math.min(...nets) });
    }
    return out.sort((a, b) => b.spread - a.spread);
  },
};

// ---- start

export function startLab(hooks) {
  st.hooks = hooks || st.hooks;
  // A finished tester run is kept as a run with its forward stats.
  // While a backtest runs, the chart says when it waits for one of the host's job slots.
  on("jobs", (ev) => {
    if (!st.chart) return;
    const waiting = st.running && ev && ev.waiting > 0;
    if (waiting) st.chart.setStatus(SLOT_WAIT);
    else if (st.slotShown) st.chart.setStatus("");
    st.slotShown = waiting;
  });
  on("tester:run", (t) => {
    if (!t || !t.report) return;
    record(t.strategy, t.report, t.inputs, t.symbol, t.tf, t.forward ? t.forward.stats : null, t.settings || btSettings());
  });
  addCommands(() => st.examples.map((ex) => ({ icon: "file", label: `Start from an example: ${I.exampleName(ex)}`, grp: "Strategies", run: () => fromExample(ex) })), AT.tools);
}

const render = () => (labButtons.page ? labButtons.page(fill) : fill());
addPage("strategies", { render });
