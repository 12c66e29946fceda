// `Chart`: one canvas drawing one symbol at one timeframe. It holds the bars and the view, turns
// the bars into the chosen chart type and draws them with every layer other parts hand to it; it
// loads nothing and stores nothing (the pane feeds it, see data.js). Input lives in gui.js, the
// drawing of each layer in renderers/, the coordinate rules in scale.js and view.js.
import {
  BOX_TYPES,
  Cols,
  DEFAULT_PALETTE,
  PRICE_AXIS_W,
  TIME_AXIS_H,
  appendBars,
  colsOf,
  lookOf,
  mergeTick,
  tfName,
  typeId,
  typeName,
} from "./model.js";
import {
  barAtX,
  barsRange,
  clamp,
  clampOffset,
  glideRange,
  indexOfTime,
  layout,
  priceAtY,
  priceScale,
  timeOfIndex,
  visibleRange,
  xOfBar,
  yOfPrice,
} from "./scale.js";
import { autoBox, shape } from "./types.js";
import { clampYZoom, isLive, newView, stepGlide, stepZoom, zoomTo } from "./view.js";
import * as axes from "./renderers/axes.js";
import { drawCandles, drawLine, drawOhlc, drawVolume } from "./renderers/series.js";
import {
  drawAvwaps,
  drawHoverText,
  drawLens,
  drawLevels,
  drawMarkers,
  drawProfile,
  drawRigLayers,
  drawTrades,
} from "./renderers/overlays.js";
import { drawDrawings } from "./renderers/drawings.js";
import { drawOrders, layoutOrders } from "./renderers/orders.js";
import {
  StudyCache,
  drawOverlayStudies,
  drawPane,
  drawStudyFills,
  lineColor,
  onCustomVersion,
  studyDef,
  studyLabel,
  studyShown,
} from "./studies.js";
import { attachInput } from "./gui.js";

const LIVE = new Set();
let palette = { ...DEFAULT_PALETTE };

// The app theme replaces the palette of every chart.
export function setChartPalette(p) {
  palette = { ...DEFAULT_PALETTE, ...(p || {}) };
  for (const c of LIVE) c.dirty = true;
}
onCustomVersion(() => {
  for (const c of LIVE) c.dirty = true;
});

let motionQuery = null;
const reducedMotion = () => {
  if (!motionQuery && typeof matchMedia === "function") motionQuery = matchMedia("(prefers-reduced-motion: reduce)");
  return !!motionQuery && motionQuery.matches;
};

export class Chart {
  constructor(host, { theme = "tovik", type = "candles" } = {}) {
    this.host = host;
    this.raw = new Cols();
    this.bars = this.raw; // the bars drawn
    this.symbol = "";
    this.digits = 5;
    this.tf = 900;
    this.pip = 0.0001;
    this.type = typeId(type);
    this.theme = theme;
    this.style = {};
    this.view = newView(6);
    this.indicators = [];
    this.drawings = [];
    this.orders = [];
    this.levels = [];
    this.trades = [];
    this.notes = [];
    this.pins = [];
    this.marks = [];
    this.botLayers = [];
    this.info = [];
    this.watermark = "";
    this.anchors = [];
    this.lens = null;
    this.vmarkers = [];
    this.showVolume = true;
    this.showProfile = false;
    this.showSessions = false;
    this.showSeps = false;
    this.magnet = false;
    this.tool = "cursor";
    this.selected = "";
    this.draft = null;
    this.measure = null;
    this.replayN = 0; // bars shown while replaying; 0 when not replaying
    this.status = null;
    this.shapeNote = "";
    this.dirty = true;

    this.autoBoxes = {};
    this.shapeDirty = true;
    this.growFrom = Infinity;
    this.growStart = 0;
    this.growGap = 0;
    this.levelsAt = 0;
    this.range = { lo: NaN, hi: NaN, jump: true, frozen: null };
    this.fitOrders = false; // after a click on an edge tag, until the next pan or go-live
    this.openGroups = new Set();
    this.orderLay = { rows: [], tags: { top: [], bottom: [] } };
    this.orderBoxes = [];
    this.orderDrag = null;
    this.hover = null; // {x, y} in CSS px over the canvas
    this.linkedTime = null;
    this.hoverTargets = [];
    this.legendBottom = 0;
    this.studyCache = new StudyCache();
    this.scratch = new Float64Array(0);
    this.lastFrame = 0;
    this.lastDraw = 0;
    this.size = { w: 0, h: 0, dpr: 1 };

    this.onPick = null;
    this.onDrawingsChange = null;
    this.onOrderMove = null;
    this.onOrderClose = null;
    this.onOrderAction = null;
    this.onContext = null;
    this.onCrosshair = null;
    this.onHover = null;
    this.onFocus = null;
    this.onReplayEnd = null;
    this.onLegend = null;

    const canvas = document.createElement("canvas");
    canvas.tabIndex = 0;
    canvas.setAttribute("role", "img");
    canvas.setAttribute("aria-label", "Price chart");
    canvas.className = "chart-canvas";
    canvas.style.cssText = "display:block;width:100%;height:100%;outline:none;touch-action:none";
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    if (getComputedStyle(host).position === "static") host.style.position = "relative";
    host.appendChild(canvas);
    this.zoomBar = this.makeZoomBar();
    host.appendChild(this.zoomBar);

    this.F = this.makeFrame();
    this.detachInput = attachInput(this);
    this.resizer = new ResizeObserver(() => this.resize());
    this.resizer.observe(host);
    // A chart out of sight (a hidden page, pane or window) draws nothing until it shows again.
    this.onScreen = true;
    if (typeof IntersectionObserver === "function") {
      this.seen = new IntersectionObserver((entries) => {
        this.onScreen = entries[entries.length - 1].isIntersecting;
        if (this.onScreen && this._dirty) this.wake();
      });
      this.seen.observe(host);
    }
    this.resize();
    LIVE.add(this);
    this.wake();
  }

  // Frames are asked for only while something is to be drawn or moving; at rest the chart asks
  // for none, and a timer brings the next timed change (a status ending, the bar countdown).
  get dirty() {
    return this._dirty;
  }
  set dirty(on) {
    this._dirty = !!on;
    if (on) this.wake();
  }
  wake() {
    if (this.raf || this.inFrame || !this.canvas || !this.onScreen) return;
    this.raf = requestAnimationFrame(this.loop);
  }
  loop = (now) => {
    this.raf = 0;
    if (!this.canvas || !this.onScreen) return;
    this.inFrame = true;
    try {
      this.frame(now);
    } finally {
      this.inFrame = false;
    }
    clearTimeout(this.later);
    this.later = 0;
    if (this._dirty || this.moving(now)) {
      this.raf = requestAnimationFrame(this.loop);
      return;
    }
    this.lastFrame = 0; // the next frame starts a new run of frames
    const at = this.nextChange(now);
    if (at < Infinity) {
      this.later = setTimeout(() => {
        this.later = 0;
        this.dirty = true;
      }, Math.max(1, at - now));
    }
  };

  // Whether the next frame has something to move: zoom easing, a glide, bars growing in, levels
  // fading in, the price scale gliding.
  moving(now) {
    const v = this.view;
    return (
      !!v.goalW ||
      !!v.glide ||
      !!this.zooming ||
      this.growFrom !== Infinity ||
      (this.levels.length > 0 && now - this.levelsAt < 700) ||
      !!this.range.gliding
    );
  }

  // When the picture changes next by itself (performance.now() time), or Infinity.
  nextChange(now) {
    let at = Infinity;
    const st = this.status;
    if (st && st.until) at = Math.min(at, st.until);
    if (st && st.kind === "hist") at = Math.min(at, this.lastDraw + 120);
    if (this.studyCache.due) at = Math.min(at, this.studyCache.due);
    if (this.countdown) at = Math.min(at, now + 1002 - (Date.now() % 1000));
    return at;
  }

  destroy() {
    cancelAnimationFrame(this.raf);
    clearTimeout(this.later);
    if (this.seen) this.seen.disconnect();
    this.resizer.disconnect();
    this.detachInput();
    LIVE.delete(this);
    this.canvas.remove();
    this.zoomBar.remove();
    this.canvas = null;
  }

  // ---- setters

  setBars(bars, { symbol, digits, tf, pip } = {}) {
    const changed = (symbol !== undefined && symbol !== this.symbol) || (tf !== undefined && tf !== this.tf);
    if (symbol !== undefined) this.symbol = String(symbol);
    if (Number.isFinite(digits)) this.digits = digits;
    if (Number.isFinite(tf) && tf > 0) this.tf = tf;
    if (Number.isFinite(pip) && pip > 0) this.pip = pip;
    this.raw = colsOf(bars);
    this.view.offset = -this.view.rightPad;
    this.view.yZoom = 1;
    this.view.yShift = 0;
    this.view.glide = 0;
    this.replayN = 0;
    this.selected = "";
    this.draft = null;
    this.trades = [];
    this.notes = [];
    this.levels = [];
    this.growFrom = Infinity;
    this.fitOrders = false;
    if (changed) this.range.jump = true;
    this.autoBoxes = {};
    this.reshape();
  }

  replaceBars(bars) {
    const before = this.raw.n;
    this.raw = colsOf(bars);
    const added = this.raw.n - before;
    if (added > 0 && !isLive(this.view, false)) this.view.offset += added;
    this.reshape();
  }

  prependBars(bars) {
    const k = this.raw.prepend(bars || []);
    if (k) {
      if (this.replayN) this.replayN += k;
      if (this.growFrom !== Infinity) this.growFrom += k;
      this.reshape();
    }
    return k;
  }

  tick(price, ms) {
    const got = mergeTick(this.raw, this.tf, price, ms);
    if (!got) return;
    if (got === "new" && !this.replayN && !isLive(this.view, false)) this.view.offset += 1;
    if (this.replayN) return;
    this.reshape();
  }

  // How many bars are drawn (after the chart type shaped them).
  get count() {
    this.ensureShape();
    return this.drawN;
  }

  grow(from) {
    const n = this.count;
    const start = clamp(Math.floor(from), 0, n);
    if (start >= n) return;
    this.growFrom = start;
    this.growStart = performance.now();
    this.growGap = Math.min(45, 650 / (n - start));
    this.dirty = true;
  }

  setStatus(text, kind = "", ms = 0) {
    this.status = text ? { text: String(text), kind: kind || "", until: ms > 0 ? performance.now() + ms : 0 } : null;
    this.dirty = true;
  }

  setType(type) {
    this.type = typeId(type);
    this.autoBoxes = {};
    this.reshape();
  }
  setStyle(style) {
    const old = this.style;
    this.style = { ...(style || {}) };
    if (old.box !== this.style.box || old.lines !== this.style.lines) this.shapeDirty = true;
    if (Number(this.style.zoom) > 0 && old.zoom !== this.style.zoom) this.view.barW = clamp(Number(this.style.zoom), 1.2, 48);
    this.updateRightPad();
    this.dirty = true;
  }
  setTheme(theme) {
    this.theme = theme;
    this.dirty = true;
  }
  setIndicators(list) {
    this.indicators = Array.isArray(list) ? list.slice() : [];
    this.studyCache.prune(new Set(this.indicators.map((r) => r.id)));
    this.updateRightPad();
    this.dirty = true;
  }
  setDrawings(list) {
    this.drawings = Array.isArray(list) ? list.map((d) => ({ ...d, pts: (d.pts || []).map((p) => ({ ...p })) })) : [];
    if (this.selected && !this.drawings.some((d) => d.id === this.selected)) this.selected = "";
    this.dirty = true;
  }
  setOrders(lines) {
    if (this.orderDrag) return;
    this.orders = Array.isArray(lines) ? lines.slice() : [];
    this.dirty = true;
  }
  setLevels(levels) {
    this.levels = Array.isArray(levels) ? levels.slice() : [];
    this.levelsAt = performance.now();
    this.dirty = true;
  }
  setTrades(v) {
    this.trades = Array.isArray(v) ? v.slice() : [];
    this.dirty = true;
  }
  setNotes(v) {
    this.notes = Array.isArray(v) ? v.slice() : [];
    this.dirty = true;
  }
  setPins(v) {
    this.pins = Array.isArray(v) ? v.slice() : [];
    this.dirty = true;
  }
  setMarks(v) {
    this.marks = Array.isArray(v) ? v.slice() : [];
    this.dirty = true;
  }
  setBotLayers(v) {
    this.botLayers = Array.isArray(v) ? v.slice() : [];
    this.dirty = true;
  }
  setInfo(v) {
    const info = Array.isArray(v) ? v.map(String) : v ? [String(v)] : [];
    // The frame hands the same lines again every second.
    if (info.length === this.info.length && info.every((t, i) => t === this.info[i])) return;
    this.info = info;
    this.dirty = true;
  }
  setWatermark(text) {
    this.watermark = text ? String(text) : "";
    this.dirty = true;
  }
  setVolume(on) {
    this.showVolume = !!on;
    this.dirty = true;
  }
  setSessions(on) {
    this.showSessions = !!on;
    this.dirty = true;
  }
  setSeparators(on) {
    this.showSeps = !!on;
    this.dirty = true;
  }
  setTovikV(markers) {
    this.vmarkers = Array.isArray(markers) ? markers.slice(0, 40) : [];
    this.dirty = true;
  }
  setAnchors(times) {
    this.anchors = Array.isArray(times) ? times.slice(0, 6) : [];
    this.dirty = true;
  }
  setLens(lens) {
    this.lens = lens || null;
    this.updateRightPad();
    this.dirty = true;
  }
  setProfile(on) {
    this.showProfile = !!on;
    this.dirty = true;
  }
  setMagnet(on) {
    this.magnet = !!on;
  }
  setTool(tool) {
    this.tool = tool || "cursor";
    this.draft = null;
    this.canvas.style.cursor = this.tool === "cursor" ? "" : "crosshair";
    this.dirty = true;
  }
  crosshairAt(time) {
    this.linkedTime = time == null ? null : Number(time);
    this.dirty = true;
  }
  goLive() {
    this.view.offset = -this.view.rightPad;
    this.view.yZoom = 1;
    this.view.yShift = 0;
    this.view.glide = 0;
    this.fitOrders = false;
    this.dirty = true;
  }
  select(id) {
    this.selected = id || "";
    this.dirty = true;
  }
  reveal(time) {
    this.ensureShape(); // bars set since the last frame are not shaped yet
    const n = this.bars.n;
    if (!n) return;
    const idx = indexOfTime(this.bars.t, n, Number(time), this.tf);
    const { plotW } = this.layout();
    const w = this.view.barW;
    this.view.offset = clampOffset(n - 1 - idx - (plotW / 2 - w / 2) / w, n, plotW, w);
    this.dirty = true;
  }
  zoomTo(barW, anchorX) {
    zoomTo(this.view, barW, Number.isFinite(anchorX) ? anchorX : this.layout().plotW / 2);
    this.dirty = true;
  }
  snapshot() {
    this.render(performance.now());
    return this.canvas.toDataURL("image/png");
  }

  // ---- replay

  get replaying() {
    return this.replayN > 0;
  }
  startReplay(count) {
    const n = this.raw.n;
    if (!n) return;
    this.replayN = Math.max(20, Math.min(n, Math.floor(Number(count) || 0)));
    this.reshape();
    this.goLive();
  }
  stepReplay(k = 1) {
    if (!this.replayN) return false;
    this.replayN += Math.max(1, Math.floor(k));
    if (this.replayN >= this.raw.n) {
      this.stopReplay();
      if (this.onReplayEnd) this.onReplayEnd();
      return false;
    }
    this.reshape();
    return true;
  }
  stopReplay() {
    this.replayN = 0;
    this.reshape();
  }

  // ---- internals

  reshape() {
    this.shapeDirty = true;
    this.dirty = true;
  }

  boxSize() {
    const given = Number(this.style.box);
    if (given > 0) return given;
    if (!(this.type in this.autoBoxes)) this.autoBoxes[this.type] = autoBox(this.raw);
    return this.autoBoxes[this.type];
  }

  ensureShape() {
    if (!this.shapeDirty) return;
    this.shapeDirty = false;
    const n = this.replayN ? Math.min(this.replayN, this.raw.n) : this.raw.n;
    const { cols, note } = shape(this.type, this.raw, {
      n,
      box: this.type === "renko" || this.type === "range" ? this.boxSize() : 0,
      lines: this.style.lines || 3,
    });
    this.shapeNote = note;
    if (cols) {
      this.bars = cols;
      this.drawN = cols.n;
    } else {
      this.bars = this.raw;
      this.drawN = n;
    }
  }

  updateRightPad() {
    const v = this.view;
    const wasLive = Math.abs(v.offset + v.rightPad) < 1e-9;
    let pad = clamp(Math.round(Number(this.style.shift) || 6), 1, 40);
    let longest = 0;
    for (const ref of this.indicators) {
      const def = studyDef(ref.type);
      if (def && def.future > 0 && studyShown(ref, this.tf)) longest = Math.max(longest, def.future);
    }
    const cone = this.lens && this.lens.cone;
    if (cone && Array.isArray(cone.steps) && cone.steps.length && this.raw.n) {
      const ahead = (cone.steps[cone.steps.length - 1].t - this.raw.t[this.raw.n - 1]) / this.tf;
      if (ahead > 0) longest = Math.max(longest, Math.min(60, Math.ceil(ahead)));
    }
    if (longest) pad = Math.max(pad, longest + 4);
    v.rightPad = pad;
    if (wasLive) v.offset = -pad;
  }

  paneStudies() {
    return this.indicators.filter((r) => {
      const def = studyDef(r.type);
      return def && def.kind === "pane" && studyShown(r, this.tf);
    });
  }

  layout() {
    return layout(this.size.w, this.size.h, this.paneStudies().length);
  }

  resize() {
    if (!this.canvas) return;
    const r = this.host.getBoundingClientRect();
    const w = Math.max(120, Math.round(r.width));
    const h = Math.max(120, Math.round(r.height));
    const dpr = window.devicePixelRatio || 1;
    if (w === this.size.w && h === this.size.h && dpr === this.size.dpr) return;
    this.size = { w, h, dpr };
    this.canvas.width = Math.round(w * dpr);
    this.canvas.height = Math.round(h * dpr);
    this.canvas.style.width = `${w}px`;
    this.canvas.style.height = `${h}px`;
    this.dirty = true;
  }

  // Every animation frame: eases, glides, ends statuses, and draws when something changed.
  frame(now) {
    const dt = this.lastFrame ? Math.max(0, now - this.lastFrame) : 16;
    this.lastFrame = now;
    const n = this.drawN ?? this.bars.n;
    const plotW = Math.max(1, this.size.w - PRICE_AXIS_W);
    if (stepZoom(this.view, dt, n, plotW)) this._dirty = true;
    else if (this.view.goalW === 0 && this.zooming) {
      this.zooming = false;
      this._dirty = true;
    }
    if (stepGlide(this.view, dt, n, plotW)) this._dirty = true;
    if (this.view.goalW) this._dirty = true;
    const st = this.status;
    if (st && st.until && now >= st.until) {
      this.status = null;
      this._dirty = true;
    }
    if (this.status && this.status.kind === "hist" && now - this.lastDraw >= 120) this._dirty = true;
    if (this.growFrom !== Infinity) this._dirty = true;
    if (this.levels.length && now - this.levelsAt < 700) this._dirty = true;
    if (this.range.gliding) this._dirty = true;
    if (this.countdown && Math.floor(Date.now() / 1000) !== this.drawnSecond) this._dirty = true;
    if (this.studyCache.due && now >= this.studyCache.due) this._dirty = true;
    if (this._dirty) this.render(now);
  }

  makeFrame() {
    const self = this;
    const F = {
      ctx: this.ctx,
      cols: null,
      n: 0,
      first: 0,
      last: -1,
      w: 0,
      h: 0,
      plotW: 1,
      plotH: 1,
      priceH: 1,
      barW: 6,
      offset: 0,
      lo: 0,
      hi: 1,
      digits: 5,
      tf: 900,
      pip: 0.0001,
      body: 0.7,
      bg: "",
      pal: palette,
      style: {},
      c: { upWick: "", downWick: "", upBody: "", downBody: "", upBorder: "", downBorder: "", line: "" },
      now: 0,
      growFrom: Infinity,
      growStart: 0,
      growGap: 0,
      boxType: false,
      x: (i) => F.plotW - (F.n - 1 - i - F.offset) * F.barW - F.barW / 2,
      y: (p) => 8 + ((F.hi - p) / (F.hi - F.lo)) * (F.priceH - 16),
      priceAt: (y) => priceAtY(y, F.lo, F.hi, F.priceH),
      indexOf: (t) => indexOfTime(F.cols.t, F.n, t, F.tf),
      xOfTime: (t) => F.x(indexOfTime(F.cols.t, F.n, t, F.tf)),
      barAt: (x) => barAtX(x, F.n, F.plotW, F.barW, F.offset),
      timeAt: (idx) => timeOfIndex(F.cols.t, F.n, idx, F.tf),
      chart: self,
    };
    return F;
  }

  colors() {
    const look = lookOf(this.theme);
    const s = this.style;
    const c = this.F.c;
    c.upWick = s.upWick || look.up;
    c.downWick = s.downWick || look.down;
    c.upBody = s.upBody || (look.upBody ? look.up : "");
    c.downBody = s.downBody || look.down;
    c.upBorder = s.upBorder || "";
    c.downBorder = s.downBorder || "";
    c.line = s.line || "#22d3ee";
  }

  // The price range shown: visible bars, fitted orders and levels, padding, shift and zoom.
  goalRange(first, last) {
    const cols = this.bars;
    const { lo, hi } = barsRange(cols, first, last);
    const extra = [];
    if (this.style.fitOrders || this.fitOrders) for (const o of this.orders) extra.push([Number(o.price), 3]);
    for (const lv of this.levels) {
      if (!lv.tovik) continue;
      for (const p of [lv.price, lv.high, lv.low]) if (Number.isFinite(p)) extra.push([p, 1]);
    }
    return priceScale(lo, hi, { yZoom: this.view.yZoom, yShift: this.view.yShift, extra: extra.length ? extra : null });
  }

  render(now = performance.now()) {
    const ctx = this.ctx;
    this._dirty = false;
    this.countdown = false;
    if (!ctx || !this.size.w) return;
    this.lastDraw = now;
    this.studyCache.due = 0;
    this.ensureShape();
    const F = this.F;
    const { w, h, dpr } = this.size;
    const L = this.layout();
    const cols = this.bars;
    const n = this.drawN;
    const v = this.view;
    F.pal = palette;
    F.style = this.style;
    F.bg = this.style.bg || palette.background;
    F.w = w;
    F.h = h;
    F.plotW = L.plotW;
    F.plotH = L.plotH;
    F.priceH = L.priceH;
    F.cols = cols;
    F.n = n;
    F.barW = v.barW;
    v.offset = clampOffset(v.offset, n, L.plotW, v.barW);
    F.offset = v.offset;
    F.digits = this.digits;
    F.tf = this.tf;
    F.pip = this.pip;
    F.now = now;
    F.body = clamp((Number(this.style.body) || 70) / 100, 0.3, 0.95);
    F.boxType = BOX_TYPES.has(this.type);
    this.colors();
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.lineWidth = 1;
    axes.drawBackground(F);
    if (!n) {
      const note = this.shapeNote;
      const st = this.status;
      axes.drawEmpty(F, note || (st && st.text) || "Loading bars…", !!note || (st && st.kind === "err"));
      return;
    }
    const { first, last } = visibleRange(n, L.plotW, v.barW, v.offset);
    F.first = first;
    F.last = last;
    // Range: frozen while an order line is dragged, gliding otherwise.
    if (this.orderDrag && this.range.frozen) {
      F.lo = this.range.frozen.lo;
      F.hi = this.range.frozen.hi;
    } else {
      const goal = last >= first ? this.goalRange(first, last) : { lo: 0, hi: 1 };
      const jump = this.range.jump || reducedMotion() || this.axisDrag;
      const dt = this.prevRender ? now - this.prevRender : 16;
      const [lo, hi] = glideRange(this.range.lo, this.range.hi, goal.lo, goal.hi, dt, jump);
      this.range.lo = lo;
      this.range.hi = hi;
      this.range.jump = false;
      this.range.gliding = lo !== goal.lo || hi !== goal.hi;
      F.lo = lo;
      F.hi = hi;
    }
    this.prevRender = now;
    F.growFrom = this.growFrom;
    F.growStart = this.growStart;
    F.growGap = this.growGap;
    const growEnd = this.growStart + (n - this.growFrom) * this.growGap + 300;
    if (this.growFrom !== Infinity && now > growEnd) this.growFrom = F.growFrom = Infinity;

    axes.drawPriceGrid(F);
    axes.drawTimeLabels(F);
    axes.drawAxisLines(F);
    if (this.showSessions) axes.drawSessions(F);
    if (this.showSeps) axes.drawSeparators(F);
    if (this.vmarkers.length) axes.drawVMarkers(F, this.vmarkers);
    const mark = this.style.mark && !this.watermark ? this.markText() : "";
    if (mark || this.watermark) axes.drawWatermark(F, mark, this.watermark);

    ctx.save();
    ctx.beginPath();
    ctx.rect(0, 0, L.plotW, L.priceH);
    ctx.clip();
    if (this.showVolume) drawVolume(F);
    const overlays = this.studyItems("overlay", now);
    if (overlays.length) drawStudyFills(F, overlays);
    if (this.showProfile) drawProfile(F);
    switch (this.type) {
      case "hollow":
        drawCandles(F, true);
        break;
      case "bars":
        drawOhlc(F);
        break;
      case "line":
      case "area":
        drawLine(F, this.type === "area");
        break;
      default:
        drawCandles(F, false);
    }
    if (this.anchors.length) {
      if (this.scratch.length < n) this.scratch = new Float64Array(n + 256);
      drawAvwaps(F, this.anchors, this.scratch);
    }
    if (this.lens) drawLens(F, this.lens);
    if (overlays.length) drawOverlayStudies(F, overlays);
    if (this.levels.length) drawLevels(F, this.levels, Math.min(1, (now - this.levelsAt) / 650));
    const drawList = this.measure ? [...this.drawings, this.measure] : this.drawings;
    if (drawList.length || this.draft) drawDrawings(F, this.draft ? [...drawList, this.draft] : drawList, this.selected);
    if (this.botLayers.length) drawRigLayers(F, this.botLayers);
    if (this.trades.length) drawTrades(F, this.trades);
    if (this.notes.length || this.pins.length || this.marks.length) {
      drawMarkers(F, this.notes, this.pins, this.marks, this.hoverTargets);
    } else this.hoverTargets.length = 0;
    if (this.hover && this.hoverTargets.length) drawHoverText(F, this.hoverTargets, this.hover.x, this.hover.y);
    ctx.restore();

    // The account's lines are today's: a replay of the past shows none (trading is off meanwhile).
    if (this.orders.length && !this.replaying) {
      const drag = this.orderDrag;
      this.orderLay = layoutOrders(F, this.orders, this.openGroups, drag ? drag.line.key : "", drag ? drag.price : NaN);
      drawOrders(F, this.orderLay, this.orderBoxes, drag ? drag.line.key : "", this.legendBottom);
    } else {
      this.orderLay = { rows: [], tags: { top: [], bottom: [] } };
      this.orderBoxes.length = 0;
    }
    const nowSec = Date.now() / 1000;
    this.countdown = axes.drawLastPrice(F, nowSec, this.replaying);
    this.drawnSecond = Math.floor(nowSec);

    const panes = this.studyItems("pane", now);
    const hoverIdx = this.hoverIndex();
    panes.forEach((item, k) => drawPane(F, item, L.priceH + k * L.paneH, L.paneH, hoverIdx));
    if (this.hover && this.hover.x < L.plotW && this.hover.y < L.plotH) axes.drawCrosshair(F, this.hover.x, this.hover.y, false);
    else if (this.linkedTime !== null) axes.drawCrosshair(F, F.xOfTime(this.linkedTime), -1, true);
    this.drawLegend(F, this.legendItems(overlays), hoverIdx);
    const note = this.shapeNote ? { text: this.shapeNote, kind: "err" } : null;
    axes.drawStatus(F, this.status || note, now, this.replaying);
    if (this.replaying) axes.drawReplayText(F, cols.t[n - 1]);
  }

  markText() {
    let text = `${this.symbol} ${tfName(this.tf)}`;
    if (this.type === "renko" || this.type === "range") text += ` · ${typeName(this.type)} ${this.boxSize()}`;
    return text;
  }

  studyItems(kind, now) {
    const out = [];
    for (const ref of this.indicators) {
      const def = studyDef(ref.type);
      if (!def || (def.kind || "overlay") !== kind) continue;
      if (!studyShown(ref, this.tf)) continue;
      out.push({ def, ref, res: this.studyCache.get(ref, def, this.bars, now) });
    }
    return out;
  }

  // The drawn overlays, and hidden ones greyed in their place.
  legendItems(overlays) {
    if (!this.indicators.some((r) => r && r.hidden)) return overlays;
    const drawn = new Map(overlays.map((it) => [it.ref.id, it]));
    const out = [];
    for (const ref of this.indicators) {
      const def = studyDef(ref.type);
      if (!def || (def.kind || "overlay") !== "overlay") continue;
      if (drawn.has(ref.id)) out.push(drawn.get(ref.id));
      else if (ref.hidden && studyShown({ ...ref, hidden: false }, this.tf)) out.push({ def, ref, res: null });
    }
    return out;
  }

  hoverIndex() {
    const n = this.drawN;
    if (!this.hover || !n) return -1;
    const i = Math.round(barAtX(this.hover.x, n, this.F.plotW, this.view.barW, this.view.offset));
    return i >= 0 && i < n ? i : -1;
  }

  // Legend, top left: symbol and timeframe, OHLC and volume of the hovered (or last) bar, the
  // overlay studies, and the info texts.
  drawLegend(F, overlays, hoverIdx) {
    const { ctx, cols } = F;
    const i = hoverIdx >= 0 ? hoverIdx : F.n - 1;
    let x = 8;
    let y = 18;
    ctx.font = axes.font(12, 600);
    ctx.fillStyle = F.pal.legend;
    const head = `${this.symbol} · ${tfName(this.tf)}${this.type === "heikin" ? " · HA" : ""}`;
    ctx.fillText(head, x, y);
    x += ctx.measureText(head).width + 12;
    ctx.font = axes.font(11, 500);
    const up = cols.c[i] >= cols.o[i];
    ctx.fillStyle = up ? F.c.upWick : F.c.downWick;
    const d = this.digits;
    const ohlc = `O ${cols.o[i].toFixed(d)}  H ${cols.h[i].toFixed(d)}  L ${cols.l[i].toFixed(d)}  C ${cols.c[i].toFixed(d)}`;
    ctx.fillText(ohlc, x, y);
    x += ctx.measureText(ohlc).width + 10;
    const vol = `vol ${Math.round(cols.v[i])}`;
    if (x + ctx.measureText(vol).width < F.plotW - 160) {
      ctx.fillStyle = F.pal.muted;
      ctx.fillText(vol, x, y);
    }
    const wrap = Math.max(260, 0.6 * F.plotW);
    x = 8;
    y += 16;
    for (const { def, ref, res } of overlays) {
      let text = studyLabel(def, ref);
      if (!(ref.style && ref.style.labels === false) && res) {
        for (const [key] of def.lines || []) if (res[key]) text += ` ${fmtLegend(res[key][i])}`;
      }
      if (typeof def.legend === "function" && res) {
        try {
          const extra = def.legend(res, i);
          if (extra) text += ` ${extra}`;
        } catch (_) {
          // an own study's legend failing leaves the entry without it
        }
      }
      const tw = ctx.measureText(text).width + 16;
      if (x > 8 && x + tw > wrap) {
        x = 8;
        y += 15;
      }
      ctx.globalAlpha = ref.hidden ? 0.4 : 1;
      ctx.fillStyle = lineColor(def, ref, 0);
      ctx.beginPath();
      ctx.arc(x + 3, y - 4, 3, 0, Math.PI * 2);
      ctx.fill();
      ctx.fillStyle = F.pal.text;
      ctx.fillText(text, x + 10, y);
      ctx.globalAlpha = 1;
      x += tw;
    }
    if (overlays.length) y += 15;
    if (this.info.length) {
      let text = this.info.join("  ·  ");
      const max = F.plotW - 16;
      if (ctx.measureText(text).width > max) {
        while (text.length > 1 && ctx.measureText(`${text}…`).width > max) text = text.slice(0, -1);
        text += "…";
      }
      ctx.fillStyle = F.pal.muted;
      ctx.fillText(text, 8, y);
      y += 15;
    }
    const bottom = Math.round(y - 8);
    if (bottom !== this.legendBottom) {
      this.legendBottom = bottom;
      if (this.onLegend) this.onLegend(bottom);
    }
  }

  makeZoomBar() {
    const bar = document.createElement("div");
    bar.className = "chart-zoombar";
    bar.style.cssText =
      "position:absolute;left:50%;bottom:30px;transform:translateX(-50%);display:flex;gap:2px;padding:2px;" +
      "border-radius:8px;background:var(--float, rgba(16,19,31,0.85));opacity:0.75;z-index:2";
    const buttons = [
      ["back", "‹", "Back", () => this.pageBy(0.4)],
      ["forward", "›", "Forward", () => this.pageBy(-0.4)],
      ["out", "−", "Zoom out", () => this.zoomBy(1 / 1.35)],
      ["in", "+", "Zoom in", () => this.zoomBy(1.35)],
      ["reset", "⟲", "Reset", () => this.resetZoom()],
      [
        "help",
        "?",
        "Help",
        () => this.setStatus("Zoom: pinch, scroll or ↑↓ · Move: swipe, drag or ←→ · End or double-click: now", "", 7000),
      ],
    ];
    for (const [id, text, title, fn] of buttons) {
      const b = document.createElement("button");
      b.type = "button";
      b.dataset.zoom = id;
      b.title = title;
      b.setAttribute("aria-label", title);
      b.textContent = text;
      b.style.cssText =
        "width:24px;height:22px;border:0;border-radius:6px;background:transparent;color:#aeb4c8;font:13px system-ui;cursor:pointer";
      b.addEventListener("click", (e) => {
        e.stopPropagation();
        fn();
      });
      bar.appendChild(b);
    }
    return bar;
  }

  // Pans by a fraction of a screen (positive: back in time).
  pageBy(frac) {
    const { plotW } = this.layout();
    this.view.glide = 0;
    this.view.offset = clampOffset(this.view.offset + (frac * plotW) / this.view.barW, this.drawN || 0, plotW, this.view.barW);
    this.fitOrders = false;
    this.dirty = true;
  }
  zoomBy(k, pointerX) {
    const v = this.view;
    const n = this.drawN || 0;
    const { plotW } = this.layout();
    const anchor = isLive(v, this.replaying) && n ? xOfBar(n - 1, n, plotW, v.barW, v.offset) : pointerX ?? plotW / 2;
    this.zoomTo((v.goalW || v.barW) * k, anchor);
    this.zooming = true;
  }
  resetZoom() {
    const w = Number(this.style.zoom) > 0 ? Number(this.style.zoom) : 6;
    this.goLive();
    this.view.barW = clamp(w, 1.2, 48);
    this.view.goalW = 0;
  }
  scaleY(k) {
    this.view.yZoom = clampYZoom(this.view.yZoom * k);
    this.dirty = true;
  }

  // The point under the pointer: time of the fractional bar index and the price.
  pointAt(x, y, magnet = this.magnet) {
    const F = this.F;
    const n = this.drawN;
    const idx = barAtX(x, n, F.plotW, this.view.barW, this.view.offset);
    const t = timeOfIndex(this.bars.t, n, Math.round(idx), this.tf);
    let p = priceAtY(y, F.lo, F.hi, F.priceH);
    if (magnet && n) {
      const i = Math.round(idx);
      if (i >= 0 && i < n) {
        let best = p;
        let bestD = 24;
        for (const q of [this.bars.o[i], this.bars.h[i], this.bars.l[i], this.bars.c[i]]) {
          const d = Math.abs(yOfPrice(q, F.lo, F.hi, F.priceH) - y);
          if (d <= bestD) {
            bestD = d;
            best = q;
          }
        }
        p = best;
      }
    }
    return { t, p, idx };
  }
}

function fmtLegend(v) {
  return Number.isFinite(v) ? (Math.abs(v) >= 100 ? v.toFixed(2) : v.toPrecision(6).replace(/\.?0+$/, "")) : "—";
}

export { appendBars, TIME_AXIS_H };
