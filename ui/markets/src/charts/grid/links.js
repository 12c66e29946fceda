// A pane's symbol and timeframe, the links that set them (and the crosshair) on every pane, and
// a market list that comes late.
import { emit, resolveSym, sample, store } from "../../store.js";
import * as R from "../rules.js";
import { WATERMARK, renderHeader } from "../pane.js";
import { grid, save, st, symbolNames } from "./state.js";
import { inner, load, replayOf } from "./panes.js";
import { paintBar } from "./bar.js";
import { paintStrip } from "./strip.js";

export function setPaneSymbol(pane, sym, viaLink) {
  if (!sym || !symbolNames().includes(sym)) return;
  if (pane.cfg.symbol !== sym) {
    pane.cfg.symbol = sym;
    pane.cfg.want = sym;
    if (pane.replay) replayOf(pane).exit(true);
    renderHeader(pane, inner);
    load(pane);
    save();
    paintStrip();
  }
  if (!viaLink && st.links.symbol) for (const p of grid.all) if (p !== pane) setPaneSymbol(p, sym, true);
}

export function setPaneTf(pane, tf, viaLink) {
  if (!R.TFS.includes(tf)) return;
  if (pane.cfg.tf !== tf) {
    pane.cfg.tf = tf;
    if (pane.replay) replayOf(pane).exit(true);
    renderHeader(pane, inner);
    load(pane);
    if (pane === st.gridPanes[0]) store.set("tf", tf);
    save();
    paintStrip();
  }
  if (!viaLink && st.links.interval) for (const p of grid.all) if (p !== pane) setPaneTf(p, tf, true);
}

export function setLink(kind, on) {
  if (!(kind in st.links)) return;
  st.links[kind] = !!on;
  if (kind === "cross" && !on) for (const p of grid.all) p.chart.crosshairAt(null);
  save();
  paintBar();
  emit("links", { ...st.links });
}

export function refreshMarket() {
  const names = symbolNames();
  if (!names.length) return;
  for (const p of grid.all) {
    const sym = R.mapSym(p.cfg.want, names, resolveSym) || R.mapSym(p.cfg.symbol, names, resolveSym) || names[0];
    const changed = sym !== p.cfg.symbol;
    p.cfg.symbol = sym;
    if (sample()) p.chart.setWatermark(WATERMARK);
    if (changed || !p.token) {
      renderHeader(p, inner);
      load(p);
    }
  }
  save();
  paintStrip();
}
