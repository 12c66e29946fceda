// One chart pane: its element, the `Chart` in it, the header above it and the header's menus. The
// grid owns the panes and does what the header asks through `g` (the grid's inner operations).
import { Chart } from "../chart/chart.js";
import { CHART_TYPES, LOOKS, typeName } from "../chart/model.js";
import { headerQuote } from "../chart/data.js";
import { S, fmt, sample, spec } from "../store.js";
import { svg } from "../kit/icons.js";
import { html } from "../kit/markup.js";
import { menu, toast } from "../kit/pop.js";
import { setClass, setText } from "../kit/patch.js";
import { TFS } from "./rules.js";

export const WATERMARK = "SAMPLE DATA · not market prices";
// Widths below which the timeframes become a drop-down and the header's actions move into More.
const NARROW_PX = 560;
const TIGHT_PX = 820;
const TIGHT_FLOAT_PX = 940; // a window's header also holds its own buttons

export class Pane {
  constructor(cfg, { floating = false } = {}) {
    this.cfg = cfg;
    this.floating = floating;
    this.replay = null;
    this.token = null;
    this.box = null;
    this.z = 0;
    this.winMax = null; // the remembered box of a maximised window
    this.tight = false;
    this.narrow = false;
    this.rowCache = { raw: null, n: -1, rows: [] };
    this.el = document.createElement("div");
    this.el.className = floating ? "cpane cfloat" : "cpane";
    this.head = document.createElement("div");
    this.head.className = "ph";
    this.body = document.createElement("div");
    this.body.className = "pbody";
    this.el.append(this.head, this.body);
    this.el.dataset.tab = cfg.id;
  }
  get symbol() {
    return this.cfg.symbol;
  }
  get tf() {
    return this.cfg.tf;
  }
  // The loaded bars as rows; rebuilt when the count changes, else only the live last row.
  get rows() {
    const raw = this.chart ? this.chart.raw : null;
    const c = this.rowCache;
    if (!raw) return [];
    if (c.raw !== raw || c.n !== raw.n) {
      c.raw = raw;
      c.n = raw.n;
      c.rows = raw.toBars();
    } else if (raw.n) c.rows[raw.n - 1] = raw.bar(raw.n - 1);
    return c.rows;
  }
}

// A chart with the tab's settings, drawn in the pane's body.
export function mountChart(pane, look) {
  const cfg = pane.cfg;
  const chart = new Chart(pane.body, { theme: look, type: cfg.type });
  chart.setStyle(cfg.style);
  chart.setVolume(cfg.volume !== false);
  chart.setProfile(!!cfg.profile);
  chart.setSessions(!!cfg.sessions);
  chart.setSeparators(!!cfg.seps);
  chart.setAnchors(cfg.anchors || []);
  chart.setIndicators(cfg.indicators || []);
  if (sample()) chart.setWatermark(WATERMARK);
  pane.chart = chart;
  return chart;
}

const btn = (act, title, icon, extra = "") =>
  html`<button type="button" class="ph-btn ph-act${extra}" data-act="${act}" title="${title}" aria-label="${title}">${svg(icon)}</button>`;

// The actions that leave the header for More when it is tight, with their labels.
export function headerActions(pane, g) {
  const out = [["replay", pane.replay ? "Exit replay" : "Bar replay", "replay"], ["shot", "Save a picture of this chart", "camera"]];
  if (!pane.floating && g.layout() !== "free") {
    out.push(["float", "Open in a floating window", "float"], ["close", "Close this chart  Ctrl+W", "x"]);
  }
  if (!pane.floating && (g.gridCount() > 1 || g.maxed() === pane)) {
    out.push(["max", g.maxed() === pane ? "Back to the grid" : "Maximize this chart", "focus"]);
  }
  return out;
}

export function renderHeader(pane, g) {
  const cfg = pane.cfg;
  const n = (cfg.indicators || []).length;
  const tfs = pane.narrow
    ? html`<select class="ph-tfsel" data-act="tfsel" aria-label="Timeframe">${TFS.map((tf) => html`<option value="${tf}" ${tf === cfg.tf ? "selected" : ""}>${tf}</option>`)}</select>`
    : html`<span class="ph-tfs">${TFS.map((tf) => html`<button type="button" class="ph-tf${tf === cfg.tf ? " on" : ""}" data-tf="${tf}">${tf}</button>`)}</span>`;
  const actions = pane.tight ? [] : headerActions(pane, g).map(([a, t, i]) => btn(a, t, i));
  const win = [];
  if (pane.floating) {
    if (g.layout() !== "free") win.push(btn("dock", "Show in the grid", "dock", " ph-win"));
    else win.push(btn("winmax", pane.winMax ? "Restore" : "Maximize", "focus", " ph-win"));
    win.push(btn("fclose", "Close", "x", " ph-win"));
  }
  pane.head.innerHTML = html`<button type="button" class="ph-sym" data-act="sym" title="Change the market"><b>${cfg.symbol}</b><span class="ph-bid"></span><span class="ph-chg"></span></button>${tfs}<button type="button" class="ph-btn ph-ind" data-act="ind" title="Indicators">${svg("fx")}<span>Indicators</span>${n ? html`<span class="ph-count">${n}</span>` : ""}</button><button type="button" class="ph-btn ph-flow" data-act="flow" title="Order flow" aria-label="Order flow">${svg("stack")}</button><button type="button" class="ph-btn ph-type" data-act="type" title="Chart type">${svg("candles")}<span>${typeName(cfg.type)}</span></button>${actions}<button type="button" class="ph-btn" data-act="more" title="More" aria-label="More">${svg("dots")}</button><span class="ph-fill"></span>${win}`.html;
  paintQuote(pane);
}

// The header's bid in the symbol's digits and the change since the day's open.
export function paintQuote(pane) {
  const sym = pane.cfg.symbol;
  const q = S.quotes.get(sym);
  const sp = spec(sym);
  const digits = sp && Number.isInteger(sp.digits) ? sp.digits : 5;
  const hq = headerQuote(q ? Number(q.bid) : NaN, Number(S.dayOpen.get(sym)), digits);
  const bid = pane.head.querySelector(".ph-bid");
  const chg = pane.head.querySelector(".ph-chg");
  setText(bid, q ? hq.price : "");
  if (chg) {
    setText(chg, hq.change);
    setClass(chg, `ph-chg ${hq.dir}`);
  }
}

// Width classes: measured on the pane, so a grid of six narrows its headers.
export function measure(pane, g) {
  const w = pane.el.getBoundingClientRect().width;
  if (!w) return;
  const narrow = w < NARROW_PX;
  const tight = w < (pane.floating ? TIGHT_FLOAT_PX : TIGHT_PX);
  if (narrow === pane.narrow && tight === pane.tight) return;
  pane.narrow = narrow;
  pane.tight = tight;
  pane.el.classList.toggle("narrow", narrow);
  renderHeader(pane, g);
}

export function typeMenu(pane, g, x, y) {
  menu(
    x,
    y,
    CHART_TYPES.map(([id, name]) => ({ label: name + (id === pane.cfg.type ? "  ✓" : ""), action: () => g.setType(pane, id) })),
  );
}

export async function copyText(value) {
  try {
    await navigator.clipboard.writeText(value);
    return true;
  } catch (_) {
    const area = document.createElement("textarea");
    area.value = value;
    document.body.append(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  }
}

export function moreItems(pane, g) {
  const cfg = pane.cfg;
  const items = [];
  if (pane.tight) {
    for (const [act, label, icon] of headerActions(pane, g)) items.push({ label, icon, action: () => g.act(pane, act) });
    items.push("-");
  }
  const toggle = (key, on, off, apply) => ({
    label: cfg[key] ? on : off,
    action: () => {
      cfg[key] = !cfg[key];
      apply(cfg[key]);
      g.save();
    },
  });
  items.push({ label: "Chart style…", action: () => g.grid.chartStyle(pane) });
  items.push({
    label: cfg.volume !== false ? "Hide tick volume" : "Show tick volume",
    action: () => {
      cfg.volume = cfg.volume === false;
      pane.chart.setVolume(cfg.volume);
      g.save();
    },
  });
  items.push({ label: cfg.profile ? "Hide volume profile" : "Volume profile (tick)", action: () => g.grid.toggleProfile(pane) });
  items.push(toggle("sessions", "Hide sessions", "Show sessions (Asia, London, New York)", (on) => pane.chart.setSessions(on)));
  items.push(toggle("seps", "Hide day separators", "Show day separators", (on) => pane.chart.setSeparators(on)));
  for (const e of g.grid.lensItems(pane) || []) items.push(e);
  const anchors = cfg.anchors || [];
  if (anchors.length) {
    items.push({ label: anchors.length > 1 ? "Remove anchored VWAPs" : "Remove anchored VWAP", action: () => g.grid.setAnchors(pane, []) });
  }
  items.push({ label: "Reset price scale", action: () => pane.chart.goLive() });
  items.push({
    label: "Copy last price",
    action: async () => {
      const q = S.quotes.get(cfg.symbol);
      if (q && (await copyText(fmt(Number(q.bid), cfg.symbol)))) toast("Copied.", "ok", 1600);
    },
  });
  items.push("-");
  for (const [id, look] of Object.entries(LOOKS)) items.push({ label: `Candles: ${look.name}`, action: () => g.setCandles(id) });
  return items;
}
