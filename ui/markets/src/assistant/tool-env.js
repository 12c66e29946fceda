// The main window's tool environment: what the chat assistant, its workers and the agents can
// read and do in the page. Every member reads the page's state when it is called.
import { api } from "../api.js";
import { S, emit, nearSyms, on, openSessions, resolveSym, sample, spec, store } from "../store.js";
import { html } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { go, pageTitle } from "../app/nav.js";
import { calendar } from "../calendar/calendar.js";
import { LIMIT_DEFAULTS, rulesOn } from "../trading/trade.js";
import { studyDef, studyDefs } from "../chart/studies.js";
import { rSummary } from "../journal/stats.js";
import { CHART_TYPES } from "../chart/model.js";
import { PRESETS } from "../charts/study-rules.js";
import { workspace } from "../workspace/workspace.js";
import { PluginHost } from "../plugins/instance.js";
import { brokerOffset, buildSituationFacts, makeNews } from "./read-tools.js";
import { normalizeAutonomy } from "./cards.js";
import { sig, utcText } from "./tool-rules.js";
import { lensToolsFor } from "../lens/start.js";
import { strategyActions } from "../strategies/actions.js";
import { editorActions } from "../app/editor-openers.js";

const TOVIK = "#67e8f9";
const ZONE_COLORS = { support: "#2dd4bf", resistance: "#fb7185", range: "#93c5fd", focus: "#fbbf24" };
const LAYOUTS = ["1", "2", "2r", "3", "4", "6", "free"];
const norm = (s) => String(s ?? "").toLowerCase().replace(/[^a-z0-9]/g, "");
const say = (text) => toast(html`<span class="tovik-toast">Tovik: ${text}</span>`, "", 2200);

export const news = makeNews((kind, body) => api.gw(kind, body));

export function brokerClockText(quote, now = Date.now()) {
  const h = brokerOffset(quote, now);
  return h === null ? "the broker's server clock" : `the broker's server clock (UTC${h >= 0 ? "+" : ""}${h})`;
}

export function accountState() {
  const desk = S.account || {};
  const stored = store.get("limits", null);
  return {
    ...desk,
    limits: { ...LIMIT_DEFAULTS, ...(desk.limits || {}), ...(stored && typeof stored === "object" ? stored : {}) },
    rules_on: rulesOn(),
    label: desk.label,
  };
}

function indicatorTable() {
  const out = {};
  for (const [id, def] of studyDefs()) {
    out[id] = { name: def.name || id, params: def.params || {}, calc: def.calc, lines: (def.lines || []).map(([key, , name]) => ({ key, name: name || key })) };
  }
  return out;
}

// The last finite value of each output line of a study instance, 6 significant digits.
export function latestValues(pane, ref) {
  const def = studyDef(ref.type);
  const rows = pane.rows || [];
  if (!def || typeof def.calc !== "function" || rows.length < 30) return null;
  try {
    const out = def.calc(rows, { ...(def.params || {}), ...(ref.params || {}) }) || {};
    const values = {};
    for (const [key, series] of Object.entries(out)) {
      if (!series || typeof series.length !== "number") continue;
      let v = null;
      for (let i = series.length - 1; i >= 0; i--) {
        if (Number.isFinite(series[i])) {
          v = sig(series[i]);
          break;
        }
      }
      const line = (def.lines || []).find((l) => l[0] === key);
      values[(line && line[2]) || key] = v;
    }
    return values;
  } catch (_) {
    return null;
  }
}

const chartName = (pane) => `${pane.cfg.symbol} ${pane.cfg.tf}`;
const indicatorsOf = (pane) => (pane.cfg.indicators || []).map((r) => ({ copy: r.id, name: (studyDef(r.type) || {}).name || r.type, type: r.type }));

function waitLoaded(pane, ms = 3000) {
  return new Promise((resolve) => {
    let off = () => {};
    const done = () => {
      off();
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(done, ms);
    off = on("pane:loaded", (p) => p === pane && done());
  });
}

// A PNG of the pane's chart, at most 1400 pixels wide, over the page's background.
export function chartPicture(pane) {
  const src = pane && pane.chart && pane.chart.canvas;
  if (!src || !src.width) return null;
  pane.chart.render(performance.now());
  const scale = Math.min(1, 1400 / src.width);
  const out = document.createElement("canvas");
  out.width = Math.max(1, Math.round(src.width * scale));
  out.height = Math.max(1, Math.round(src.height * scale));
  const g = out.getContext("2d");
  const bg = getComputedStyle(pane.body || document.body).backgroundColor;
  g.fillStyle = bg && bg !== "rgba(0, 0, 0, 0)" ? bg : "#000";
  g.fillRect(0, 0, out.width, out.height);
  g.drawImage(src, 0, 0, out.width, out.height);
  return out.toDataURL("image/png");
}

export function inViewHint(pane, prices) {
  const r = pane.chart && pane.chart.range;
  if (!r || !Number.isFinite(r.lo) || !Number.isFinite(r.hi)) return {};
  const out = prices.filter((p) => p < r.lo || p > r.hi).length;
  return out
    ? { in_view: false, hint: `${out} of them sit outside the price range on screen: tell the trader where (above or below) and that they can scroll the price scale` }
    : { in_view: true };
}

// The assistant's own marks of a pane; the chart's levels are them, drawn in its colours.
function marksOf(pane) {
  if (!pane.tovikMarks) pane.tovikMarks = { levels: [], zones: [], vlines: [] };
  return pane.tovikMarks;
}
function paintMarks(pane) {
  const m = marksOf(pane);
  pane.chart.setLevels([...m.zones, ...m.levels]);
  pane.chart.setTovikV(m.vlines);
}

const INDICATOR_HINT =
  "Fix the code and call write_indicator again with the same name. The code gets (bars, params, ta, open, high, low, close, volume, time): bars = [[time, open, high, low, close, volume], ...] oldest first, params = your inputs by name (params.entry), and returns { plots: [{ name, values (one per bar), color }], levels: [prices] }.";
const WATCH_WORDS = { above: "above", below: "below", cross: "crosses", spread_above: "spread above", move_pct: "moves" };

export function pageActions(grid) {
  const g = () => grid() || null;
  const paneOf = (symbol) => {
    const gr = g();
    if (!gr) return null;
    return (symbol && gr.all.find((p) => p.cfg.symbol === symbol)) || gr.activePane || null;
  };
  const shownFor = async (symbol) => {
    const gr = g();
    if (!gr) return null;
    const there = symbol && gr.all.find((p) => p.cfg.symbol === symbol);
    if (there) return there;
    go("markets");
    const pane = gr.activePane;
    if (!pane) return null;
    if (symbol && pane.cfg.symbol !== symbol) {
      const loaded = waitLoaded(pane);
      gr.setPaneSymbol(pane, symbol);
      await loaded;
    }
    return pane;
  };
  const noChart = { error: "no chart open" };
  const named = (pane) => ({ chart: chartName(pane), indicators: indicatorsOf(pane) });

  return {
    writePlugin: (args) => PluginHost.writePlugin(args),
    async drawLevels({ symbol, levels, replace }) {
      const pane = await shownFor(symbol);
      if (!pane) return noChart;
      const m = marksOf(pane);
      const fresh = levels.map((l) => ({ price: l.price, label: l.label, color: TOVIK, tovik: true }));
      if (replace === false) m.levels = [...m.levels, ...fresh];
      else {
        m.levels = fresh;
        m.zones = [];
      }
      paintMarks(pane);
      return { done: true, drawn: fresh.length, on: chartName(pane), ...inViewHint(pane, levels.map((l) => l.price)) };
    },
    async drawZones({ symbol, zones }) {
      const pane = await shownFor(symbol);
      if (!pane) return noChart;
      const m = marksOf(pane);
      m.zones = zones.map((z) => ({ low: z.low, high: z.high, label: z.label, color: ZONE_COLORS[z.kind] || ZONE_COLORS.range, tovik: true }));
      paintMarks(pane);
      return { done: true, shaded: zones.length, on: chartName(pane), ...inViewHint(pane, zones.flatMap((z) => [z.low, z.high])) };
    },
    async drawVLines({ symbol, lines, replace }) {
      const pane = await shownFor(symbol);
      if (!pane) return noChart;
      const m = marksOf(pane);
      const fresh = lines.map((l) => ({ time: l.time, label: l.label || "", color: TOVIK }));
      m.vlines = replace === false ? [...m.vlines, ...fresh] : fresh;
      paintMarks(pane);
      const rows = pane.rows || [];
      const out = { done: true, drawn: fresh.length, on: chartName(pane) };
      if (rows.length) {
        const miss = lines.filter((l) => l.time < rows[0][0] || l.time > rows[rows.length - 1][0]).length;
        if (miss) Object.assign(out, { not_in_view: miss, hint: "Some lines are outside the bars on screen: say so, or open a longer timeframe." });
      }
      return out;
    },
    async chartOptions({ symbol, day_separators, sessions }) {
      const pane = await shownFor(symbol);
      if (!pane) return noChart;
      if (typeof day_separators === "boolean") {
        pane.cfg.seps = day_separators;
        pane.chart.setSeparators(day_separators);
      }
      if (typeof sessions === "boolean") {
        pane.cfg.sessions = sessions;
        pane.chart.setSessions(sessions);
      }
      g().save();
      const out = { done: true, on: chartName(pane), day_separators: !!pane.cfg.seps, sessions: !!pane.cfg.sessions };
      if (pane.cfg.seps && ["D1"].includes(pane.cfg.tf)) out.note = "day separators show on intraday charts only";
      return out;
    },
    async clearTovik({ symbol }) {
      const pane = paneOf(symbol);
      if (!pane) return noChart;
      const m = marksOf(pane);
      m.levels = [];
      m.zones = [];
      paintMarks(pane);
      return { done: true, cleared: chartName(pane) };
    },
    async writeIndicator({ name, code, overlay, params, desc, symbol }) {
      const pane = await shownFor(symbol);
      if (!pane) return noChart;
      const [{ save }, { saveWritten }] = await Promise.all([import("../indworker/runner.js"), import("../indworker/write.js")]);
      const tried = await saveWritten({ name, code, overlay, params, desc }, pane.rows, { save, hint: INDICATOR_HINT });
      if (tried.error) return { error: tried.error, hint: tried.hint };
      const saved = tried.saved;
      const there = (pane.cfg.indicators || []).find((r) => r.type === saved.type);
      if (there) there.params = { ...(params || {}) };
      else {
        const before = new Set((pane.cfg.indicators || []).map((r) => r.id));
        g().addIndicator(pane, saved.type);
        const ref = (pane.cfg.indicators || []).find((r) => !before.has(r.id));
        if (ref) ref.params = { ...(ref.params || {}), ...(params || {}) };
      }
      g().applyStudies(pane);
      return {
        done: true,
        ...named(pane),
        indicator: name,
        ...saved,
        note: saved.updated ? "updated on the chart" : "added to the chart; it is in the trader's indicator list too",
      };
    },
    async addWatch({ symbol, kind, value, text }) {
      const { createWatch } = await import("../watches/watches.js");
      const words = `${symbol} ${WATCH_WORDS[kind] || "crosses"} ${value}${kind === "move_pct" ? "%" : ""}`;
      const made = createWatch(words, text || "");
      if (made.error) return { error: String(made.error).replace(/<[^>]*>/g, "") };
      return { done: true, watch: made.watch.text };
    },
    async setAlert({ symbol, price }) {
      emit("alert:add", symbol, price);
      return { done: true, alert: { symbol, price } };
    },
    async openChart({ symbol, timeframe, new_tab, slot }) {
      const gr = g();
      if (!gr) return noChart;
      go("markets");
      if (new_tab) gr.newTab(symbol);
      let pane = gr.activePane;
      if (slot && !new_tab) {
        const panes = gr.all;
        if (!panes[slot - 1]) return { error: `there is no chart ${slot} in this layout (it has ${panes.length}): change the layout first` };
        pane = panes[slot - 1];
        gr.focus(pane);
      }
      if (!pane) return noChart;
      const loaded = waitLoaded(pane);
      const change = pane.cfg.symbol !== symbol || pane.cfg.tf !== timeframe;
      if (pane.cfg.tf !== timeframe) gr.setPaneTf(pane, timeframe);
      if (pane.cfg.symbol !== symbol) gr.setPaneSymbol(pane, symbol);
      if (change) await loaded;
      say(`opened ${symbol} ${timeframe}`);
      return { done: true, ...named(pane), new_tab: !!new_tab };
    },
    async setLayout(layout) {
      const gr = g();
      if (!gr) return noChart;
      go("markets");
      gr.setLayout(layout);
      return {
        done: gr.layout === layout,
        layout: gr.layout,
        charts: gr.all.map((p, i) => `${i + 1}: ${chartName(p)}`),
        note: "open_chart with slot puts a symbol in one of these",
      };
    },
    async addIndicator({ id, params, color, symbol }) {
      const pane = paneOf(symbol);
      if (!pane) return noChart;
      const def = studyDef(id) || {};
      const want = { ...(def.params || {}), ...(params || {}) };
      const same = (pane.cfg.indicators || []).find((r) => r.type === id && Object.keys(want).every((k) => Number(r.params && r.params[k]) === Number(want[k])));
      if (same) return { done: true, already_on: true, copy: same.id };
      const before = new Set((pane.cfg.indicators || []).map((r) => r.id));
      g().addIndicator(pane, id);
      const ref = (pane.cfg.indicators || []).find((r) => !before.has(r.id));
      if (ref) {
        ref.params = { ...(ref.params || {}), ...(params || {}) };
        if (color) ref.style = { ...(ref.style || {}), colors: { ...((ref.style && ref.style.colors) || {}), [((def.lines || [])[0] || [])[0]]: color } };
        g().applyStudies(pane);
      }
      say(`added ${def.name || id} to ${pane.cfg.symbol}`);
      return { done: true, ...named(pane), latest: ref ? latestValues(pane, ref) : null };
    },
    async removeIndicator({ id, name, symbol }) {
      const pane = paneOf(symbol);
      if (!pane) return noChart;
      const refs = pane.cfg.indicators || [];
      const byName = refs.filter((r) => r.id === name || norm((studyDef(r.type) || {}).name) === norm(name));
      const gone = byName.length ? byName : refs.filter((r) => r.type === id);
      if (!gone.length) return { done: true, was_not_on: true };
      for (const r of gone) g().removeIndicator(pane, r.id);
      const names = gone.map((r) => (studyDef(r.type) || {}).name || r.type);
      say(`removed ${names.join(", ")} from ${pane.cfg.symbol}`);
      return { done: true, removed: names };
    },
    async previewIndicator({ id, params, symbol, timeframe }) {
      const gr = g();
      if (!gr) return noChart;
      go("markets");
      gr.newTab(symbol);
      const pane = gr.activePane;
      if (!pane) return noChart;
      pane.cfg.indicators = [];
      gr.applyStudies(pane);
      const loaded = waitLoaded(pane);
      if (pane.cfg.tf !== timeframe) gr.setPaneTf(pane, timeframe);
      await loaded;
      gr.addIndicator(pane, id);
      const ref = (pane.cfg.indicators || []).find((r) => r.type === id);
      if (ref) {
        ref.params = { ...(ref.params || {}), ...(params || {}) };
        gr.applyStudies(pane);
      }
      const name = (studyDef(id) || {}).name || id;
      say(`preview: ${name} on ${symbol} ${timeframe}`);
      return { done: true, preview_tab: `${symbol} ${timeframe}`, indicator: name, params: ref ? ref.params : {}, latest: ref ? latestValues(pane, ref) : null };
    },
    async styleChart({ look, type, box, colors, grid: gridLines, watermark, symbol }) {
      const pane = paneOf(symbol);
      if (!pane) return noChart;
      const saved = store.get("chartTemplates", []);
      const templates = (Array.isArray(saved) ? saved : []).filter((t) => t && typeof t.name === "string" && t.style && typeof t.style === "object");
      let base = { ...(pane.cfg.style || {}) };
      let lookType = null;
      if (look) {
        const key = String(look).toLowerCase();
        const preset = PRESETS.find((p) => p[0] === key);
        const template = templates.find((t) => t.name.toLowerCase() === key);
        if (!preset && !template) return { error: `unknown look ${look}`, available: [...PRESETS.map((p) => p[0]), ...templates.map((t) => t.name)] };
        base = { ...(preset ? preset[2] : template.style) };
        lookType = template && template.type ? template.type : null;
      }
      const types = CHART_TYPES.map((t) => t[0]);
      if (type && !types.includes(type)) return { error: `unknown chart type ${type}`, available: types };
      const style = { ...base, ...(colors || {}) };
      if (box) style.box = box;
      if (gridLines === "both") delete style.grid;
      else if (gridLines) style.grid = gridLines;
      if (typeof watermark === "boolean") style.mark = watermark;
      pane.cfg.style = style;
      pane.cfg.type = type || lookType || pane.cfg.type;
      if (pane.chart.type !== pane.cfg.type) pane.chart.setType(pane.cfg.type);
      g().applyStyle(pane);
      return { done: true, ...named(pane), type: pane.cfg.type, style };
    },
    async showPage(page) {
      go(page);
      return { done: true, page };
    },
    async snapshot({ symbol }) {
      const pane = paneOf(symbol);
      if (!pane) return noChart;
      return { chart: chartName(pane), image: chartPicture(pane), note: "picture attached" };
    },
    async drawings({ symbol }) {
      const pane = paneOf(symbol);
      if (!pane) return { error: "no chart here" };
      const list = ((S.drawings && S.drawings[pane.cfg.symbol]) || []).slice(0, 40);
      const p7 = (v) => sig(v, 7);
      const t = (v) => utcText(v);
      const rows = list.map((d) => {
        const pts = d.pts || [];
        const [a, b] = pts;
        if (d.type === "rect" || d.type === "box") return { kind: "box", from: t(a && a.t), to: t(b && b.t), low: p7(Math.min(a.p, b.p)), high: p7(Math.max(a.p, b.p)) };
        if (d.type === "hline") return { kind: "level", price: p7(a && a.p) };
        if (d.type === "vline") return { kind: "time", at: t(a && a.t) };
        if (d.type === "text" || d.type === "note") return { kind: "text", text: d.text || "", at: t(a && a.t), price: p7(a && a.p) };
        if (d.type === "long" || d.type === "short") return { kind: `${d.type} idea`, at: t(a && a.t), entry: p7(a && a.p), stop: p7(b && b.p), target: p7(pts[2] && pts[2].p) };
        return { kind: d.type, from: t(a && a.t), from_price: p7(a && a.p), to: t(b && b.t), to_price: p7(b && b.p) };
      });
      return { chart: chartName(pane), drawings: rows, note: rows.length ? "UTC times. The trader drew these." : "Nothing drawn on this chart." };
    },
    async remember(note) {
      const r = workspace.remember(note);
      if (r && r.saved) say(`noted: ${note.text}`);
      return r;
    },
    // The strategy pages add their actions here (the tournament, ...).
    ...strategyActions,
  };
}

export function workspaceSummary(grid) {
  const gr = grid();
  const panes = gr ? gr.all : [];
  const active = gr ? gr.activePane : null;
  const shown = new Set(panes.map((p) => p.cfg.id));
  const runs = Array.isArray(S.runs) ? S.runs : [];
  return {
    page: pageTitle(S.page) || S.page,
    layout: gr ? (gr.layout === "free" ? "free windows" : gr.layout) : null,
    chat_mode: store.get("chatPlace", null),
    charts_on_screen: panes.map((p) => ({
      symbol: p.cfg.symbol,
      timeframe: p.cfg.tf,
      active: p === active,
      bars_loaded: (p.rows || []).length,
      indicators: (p.cfg.indicators || []).map((r) => ({ copy: r.id, id: r.type, name: (studyDef(r.type) || {}).name || r.type, params: r.params || {}, hidden: !!r.hidden, latest: latestValues(p, r) })),
    })),
    other_chart_tabs: gr ? gr.tabs().filter((t) => !shown.has(t.id)).map((t) => `${t.symbol} ${t.tf}`) : [],
    strategies: (S.strategies || []).slice(0, 12).map((s) => {
      const run = runs.find((r) => r.strategy === s.id || r.strategy_id === s.id || r.name === s.name);
      const sum = run ? run.summary || run.report || run : null;
      return {
        name: s.name,
        id: s.id,
        open_in_editor: S.current === s.id,
        last_backtest: sum
          ? {
              symbol: run.symbol,
              timeframe: run.tf || run.timeframe,
              trades: sum.trades,
              net: sig(sum.net),
              profit_factor: Number.isFinite(sum.profit_factor ?? sum.pf) ? sig(sum.profit_factor ?? sum.pf) : "no losses",
              max_drawdown_pct: sig(sum.max_drawdown_pct ?? sum.dd),
              at_utc: Number.isFinite(run.at) ? utcText(run.at / 1000) : null,
            }
          : null,
      };
    }),
    bots: ((S.account && S.account.bots) || []).map((b) => ({ name: b.name || b.id, symbol: b.symbol, running: !!b.running, autonomy: b.level || b.autonomy })),
    market_sessions_open: openSessions().join(", ") || "none",
  };
}

export function situationText(grid, style) {
  const gr = grid();
  const pane = gr && gr.activePane;
  if (!pane) return "";
  const symbol = pane.cfg.symbol;
  const since = Date.now() - 30 * 86400000;
  const closed = ((S.account && S.account.history) || []).filter((t) => t.close_ms >= since);
  const r = rSummary(closed);
  const journal = r && r.n > 0 ? { trades: closed.length, with_stop: r.n, win: r.win, mean: r.mean, total: r.total, dd: r.dd } : { trades: closed.length, with_stop: 0 };
  const account = accountState();
  return buildSituationFacts({
    symbol,
    timeframe: pane.cfg.tf,
    bars: pane.rows || [],
    quote: S.quotes.get(symbol),
    spec: spec(symbol),
    account: S.account ? account : null,
    limits: account.limits,
    calendar: calendar.events(),
    journal,
    style,
    sample: sample(),
    indicators: (pane.cfg.indicators || []).map((x) => x.type),
  }).text;
}

export function chatToolEnv(grid, { workers = null } = {}) {
  const active = () => {
    const pane = grid() && grid().activePane;
    return pane ? { symbol: pane.cfg.symbol, tf: pane.cfg.tf } : { symbol: (S.info && S.info.symbols && S.info.symbols[0] && S.info.symbols[0].name) || "", tf: "H1" };
  };
  const lens = lensToolsFor(grid, (q) => news.economic(q));
  return {
    active,
    spec: (s) => spec(s) || null,
    resolve: resolveSym,
    near: nearSyms,
    quote: (s) => S.quotes.get(s) || null,
    bars: async (symbol, tf) => {
      const pane = grid() && grid().activePane;
      if (pane && pane.cfg.symbol === symbol && pane.cfg.tf === tf && (pane.rows || []).length) return pane.rows;
      return api.bars(symbol, tf);
    },
    barsRange: typeof api.barsRange === "function" ? (s, tf, from, to) => api.barsRange(s, tf, from, to) : undefined,
    barsBefore: async (symbol, tf, before, count) => {
      const r = await api.barsPage(symbol, tf, { before, count });
      return { bars: (r && r.bars) || [], more: !!(r && r.more) };
    },
    brokerClock: () => brokerClockText(S.quotes.get(active().symbol)),
    runs: () => S.runs || [],
    account: accountState,
    calendar: () => calendar.events(),
    indicators: indicatorTable(),
    rSummary,
    sample: sample(),
    autonomy: normalizeAutonomy(store.get("tovikAutonomy", "suggest")),
    workspace: () => workspaceSummary(grid),
    ui: Object.assign(pageActions(grid), { setLens: lens.setLens }, editorActions(active)),
    lens,
    ws: workspace.env(null),
    news,
    workers: workers || undefined,
    notes: (topic) => workspace.notes(topic),
  };
}

export { LAYOUTS };
