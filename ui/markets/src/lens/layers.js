// Lens on charts: a pane's Lens settings (kept in its layout as `lens`), the layer record the chart
// draws from a reading, the chip under the chart, and the controller of a chart grid that reads
// each pane at most once per 15-minute slot.
import { html, setContent } from "../kit/markup.js";
import { CHART_MODELS, NAMES, REGIMES } from "./words.js";

const SLOT = 900;
export const LAYER_DEFAULTS = { regime: true, predictor: true, odds: true, pressure: true, dejavu: false };
export const OPT_DEFAULTS = { cone: "both", horizon: 24, strip: true };
const CONES = ["both", "50", "90"];
const HORIZON_BARS = [1, 4, 24];

const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// A pane's settings with the defaults under them.
export function lensOf(pane) {
  const saved = obj(pane && pane.cfg && pane.cfg.lens);
  const layers = { ...LAYER_DEFAULTS };
  for (const k of Object.keys(LAYER_DEFAULTS)) if (typeof obj(saved.layers)[k] === "boolean") layers[k] = saved.layers[k];
  const o = obj(saved.opts);
  const opts = {
    cone: CONES.includes(o.cone) ? o.cone : OPT_DEFAULTS.cone,
    horizon: HORIZON_BARS.includes(o.horizon) ? o.horizon : OPT_DEFAULTS.horizon,
    strip: typeof o.strip === "boolean" ? o.strip : OPT_DEFAULTS.strip,
  };
  return { on: saved.on === true, layers, opts };
}

// The settings with a change merged in.
export function mergeLens(current, change = {}) {
  const c = obj(change);
  return {
    on: typeof c.on === "boolean" ? c.on : current.on,
    layers: { ...current.layers, ...obj(c.layers) },
    opts: { ...current.opts, ...obj(c.opts) },
  };
}

export const slotOf = (ms) => Math.floor(ms / 1000 / SLOT) * SLOT;

// What the chart draws of a reading under a pane's settings.
export function layerRecord(reading, settings) {
  if (!reading || reading.ok !== true) return null;
  const { layers, opts } = settings;
  const rec = {};
  if (layers.regime && opts.strip && Array.isArray(reading.band)) rec.band = reading.band.map(({ t, call, p }) => ({ t, call, p }));
  const cone = reading.cone;
  if (layers.predictor && cone && Array.isArray(cone.steps)) {
    const steps = cone.steps.filter((s) => s.t - cone.t0 <= opts.horizon * SLOT + 1);
    if (steps.length) rec.cone = { t0: cone.t0, c0: cone.c0, steps, bands: opts.cone };
  }
  if (layers.dejavu && Array.isArray(reading.ghosts) && reading.ghosts.length) {
    rec.ghosts = reading.ghosts;
    rec.ghostFrom = cone ? cone.c0 : reading.series && reading.series.length ? reading.series[reading.series.length - 1].c : undefined;
  }
  return Object.keys(rec).length ? rec : null;
}

// The chip's parts: {text, color} in order; `dim` after a failure.
export function chipParts(state, settings) {
  if (!state || state.reading === undefined || state.busy) return { parts: [{ text: "Lens" }, { text: "reading…" }], dim: false };
  const r = state.reading;
  if (!r) return { parts: [{ text: "Lens" }], dim: false };
  if (r.ok !== true) return { parts: [{ text: "Lens" }, { text: r.error || "no answer" }], dim: true };
  const res = r.results || {};
  const parts = [{ text: "Lens" }];
  const tempo = res.regime;
  if (tempo && tempo.ok) parts.push({ text: tempo.label, color: (REGIMES[tempo.call] || REGIMES.none).color });
  if (res.predictor && res.predictor.ok) parts.push({ text: res.predictor.label });
  if (res.odds && res.odds.ok) parts.push({ text: res.odds.poor ? "Conditions are poor" : res.odds.label });
  if (res.pressure && res.pressure.ok && res.pressure.applies) parts.push({ text: res.pressure.label });
  if (settings.layers.dejavu && res.dejavu && res.dejavu.ok) parts.push({ text: `Echo: ${res.dejavu.label}` });
  return { parts, dim: false };
}

// The controller of one chart grid. `lens`: the Lens client; `save()`: the grid's layout save
// (the grid may fill the slot later); `emit`, `toast`, `now()`; `onChip(pane, el)` wires a chip's
// clicks (gear: customize, rest: the Lens dialog).
export function createLensLayers({ lens, emit = () => {}, toast = () => {}, now = () => Date.now(), save = () => {}, customize = () => {}, open = () => {} }) {
  const states = new WeakMap();
  const stateOf = (pane) => {
    if (!states.has(pane)) states.set(pane, { symbol: null, slot: null, reading: null, busy: false, seq: 0, chip: null });
    return states.get(pane);
  };

  function paintChip(pane) {
    const s = stateOf(pane);
    const settings = lensOf(pane);
    if (!pane.body || typeof document === "undefined") return;
    if (!settings.on) {
      if (s.chip) s.chip.remove();
      s.chip = null;
      return;
    }
    if (!s.chip) {
      s.chip = document.createElement("div");
      s.chip.className = "lens-chip";
      s.chip.addEventListener("click", (e) => {
        e.stopPropagation();
        if (e.target.closest("[data-lens-gear]")) ctl.customize(pane);
        else ctl.open(pane);
      });
      pane.body.append(s.chip);
    }
    const { parts, dim } = chipParts(s, settings);
    s.chip.classList.toggle("dim", dim);
    setContent(
      s.chip,
      html`${parts.map((p, i) => (p.color ? html`<span class="lens-chip-part" style="color:${p.color}">${p.text}</span>` : html`<span class="lens-chip-part${i === 0 ? " lens-chip-brand" : ""}">${p.text}</span>`))}<button type="button" class="lens-chip-gear" data-lens-gear title="Customize Lens on this chart">⚙</button>`,
    );
  }

  function draw(pane) {
    const s = stateOf(pane);
    const settings = lensOf(pane);
    if (pane.chart && typeof pane.chart.setLens === "function") pane.chart.setLens(settings.on ? layerRecord(s.reading, settings) : null);
    paintChip(pane);
  }

  const ctl = {
    save,
    of: lensOf,
    last: (pane) => stateOf(pane).reading || null,
    async refresh(pane, force = false) {
      const s = stateOf(pane);
      const settings = lensOf(pane);
      if (!settings.on) {
        s.symbol = null;
        s.slot = null;
        s.reading = null;
        s.busy = false;
        s.seq++;
        draw(pane);
        return null;
      }
      const symbol = pane.cfg.symbol;
      const slot = slotOf(now());
      if (!force && s.symbol === symbol && s.slot === slot) return s.reading;
      if (s.symbol !== symbol) {
        s.reading = null;
        s.busy = true;
        draw(pane);
      }
      s.symbol = symbol;
      s.slot = slot;
      const mine = ++s.seq;
      let r;
      try {
        r = await lens.read(symbol);
      } catch (e) {
        r = { ok: false, error: (e && e.message) || "no answer" };
      }
      // A reading for a symbol the pane left, or of Lens since switched off, is dropped.
      if (mine !== s.seq || !lensOf(pane).on || pane.cfg.symbol !== symbol) return null;
      s.reading = r;
      s.busy = false;
      draw(pane);
      return r;
    },
    tick(panes) {
      return Promise.all((panes || []).filter((p) => lensOf(p).on).map((p) => ctl.refresh(p, false)));
    },
    set(pane, change) {
      pane.cfg.lens = mergeLens(lensOf(pane), change);
      ctl.save();
      emit("lens:changed", pane);
      const s = stateOf(pane);
      if (pane.cfg.lens.on && s.reading && s.reading.symbol === pane.cfg.symbol) {
        draw(pane);
        return Promise.resolve(s.reading);
      }
      return ctl.refresh(pane, true);
    },
    add(pane, model) {
      if (!CHART_MODELS.includes(model)) {
        toast("That Lens model is not ready for charts yet.");
        return null;
      }
      const cur = lensOf(pane);
      const done = cur.on
        ? ctl.set(pane, { layers: { [model]: true } })
        : ctl.set(pane, { on: true, layers: Object.fromEntries(CHART_MODELS.map((m) => [m, m === model])) });
      toast(`${NAMES[model]} added to ${pane.cfg.symbol}.`);
      return done;
    },
    menuItems(pane) {
      if (lensOf(pane).on) {
        return [
          { label: "Hide Tovik Lens", action: () => ctl.set(pane, { on: false }) },
          { label: "Customize Lens…", action: () => ctl.customize(pane) },
        ];
      }
      return lens.ready ? [{ label: "Tovik Lens: regime and likely range", action: () => ctl.set(pane, { on: true }) }] : [];
    },
    customize: (pane) => customize(ctl, pane),
    open: (pane) => open(ctl, pane),
    repaint: draw,
  };
  return ctl;
}

// The names other parts know the chart layers by.
export const LensChartLayers = createLensLayers;
