// The panes the grid makes and drops: a tab's chart loaded and wired to the page bus, the active
// pane, a header's buttons, the candle look, live quotes in the headers, bar replay per pane.
import { api } from "../../api.js";
import { emit, spec } from "../../store.js";
import { createLoader, followQuote } from "../../chart/data.js";
import { menu, toast } from "../../kit/pop.js";
import { applyCandles } from "../../app/theme.js";
import { Pane, measure, moreItems, mountChart, paintQuote, renderHeader, typeMenu } from "../pane.js";
import { ReplayControls } from "../replay.js";
import { savePicture } from "../picture.js";
import { orderFlowMenu } from "../../orderflow/of-preview.js";
import { calls, grid, look, maxZ, save, st, symbolNames } from "./state.js";
import { paintStrip } from "./strip.js";

const loader = createLoader({
  api,
  spec: (s) => spec(s),
  emit,
  toast: (text, kind) => toast(text, kind === "error" ? "err" : kind),
  refreshLens: (pane) => grid.refreshLens(pane),
  notice: { show: showLoadFailure, hide: hideLoadFailure },
});

// A load that failed stays said on the pane, with a way to load it again.
function showLoadFailure(pane, text, retry) {
  hideLoadFailure(pane);
  const box = document.createElement("div");
  box.className = "pane-fail";
  box.setAttribute("role", "alert");
  const line = document.createElement("div");
  line.textContent = text;
  const again = document.createElement("button");
  again.type = "button";
  again.className = "btn";
  again.textContent = "Try again";
  again.addEventListener("click", () => {
    hideLoadFailure(pane);
    if (pane.token) retry();
  });
  box.append(line, again);
  pane.body.append(box);
}

function hideLoadFailure(pane) {
  const box = pane.body && pane.body.querySelector(":scope > .pane-fail");
  if (box) box.remove();
}

export const paneHooks = [];

// What the pane module may ask of the grid.
export const inner = {
  grid,
  layout: () => st.layout,
  gridCount: () => st.gridPanes.length,
  maxed: () => st.maxed,
  save,
  setType(pane, type) {
    pane.cfg.type = type;
    pane.chart.setType(type);
    renderHeader(pane, inner);
    save();
  },
  setCandles,
  act: (pane, act) => headerAct(pane, act),
};

export function setCandles(id) {
  emit("candles", id);
  applyCandles(id);
}

export function makePane(cfg, floating) {
  const pane = new Pane(cfg, { floating });
  mountChart(pane, look());
  wirePane(pane);
  renderHeader(pane, inner);
  pane.resizer = new ResizeObserver(() => measure(pane, inner));
  pane.resizer.observe(pane.el);
  load(pane);
  for (const fn of paneHooks) {
    try {
      fn(pane);
    } catch (e) {
      console.error("pane hook:", e);
    }
  }
  emit("pane:made", pane);
  return pane;
}

export function load(pane) {
  // Without market symbols (a live account before its list) the tab waits for the list.
  if (!symbolNames().length) return;
  loader.load(pane);
}

export function destroyPane(pane) {
  if (pane.replay) replayOf(pane).exit(true);
  pane.token = null;
  pane.resizer.disconnect();
  pane.chart.destroy();
  pane.el.remove();
  if (st.active === pane) st.active = null;
  if (st.maxed === pane) st.maxed = null;
}

function wirePane(pane) {
  const c = pane.chart;
  c.onFocus = () => focus(pane);
  c.onCrosshair = (time) => {
    if (!st.links.cross) return;
    for (const p of grid.all) if (p !== pane) p.chart.crosshairAt(time);
  };
  c.onPick = (tool, at) => {
    if (tool === "replay") return replayOf(pane).picked(at.time);
    emit("chart:pick", pane, tool, at);
  };
  c.onDrawingsChange = (...a) => emit("chart:drawings", pane, ...a);
  c.onContext = (...a) => emit("chart:context", pane, ...a);
  c.onOrderMove = (...a) => emit("chart:orderMove", pane, ...a);
  c.onOrderClose = (...a) => emit("chart:orderClose", pane, ...a);
  c.onOrderAction = (...a) => emit("chart:orderAction", pane, ...a);
  c.onReplayEnd = () => {
    toast("Replay reached the present.", "", 3000);
    if (pane.replay) replayOf(pane).exit();
  };
  pane.el.addEventListener("pointerdown", () => focus(pane), true);
  pane.head.addEventListener("click", (e) => onHeadClick(pane, e));
  pane.head.addEventListener("change", (e) => {
    if (e.target.dataset.act === "tfsel") calls.setPaneTf(pane, e.target.value, false);
  });
  pane.el.addEventListener("dragover", (e) => {
    const types = [...(e.dataTransfer ? e.dataTransfer.types : [])];
    if (types.includes("application/x-tovik-bot") || types.includes("application/x-tovik-lens")) e.preventDefault();
  });
  pane.el.addEventListener("drop", (e) => {
    const dt = e.dataTransfer;
    if (!dt) return;
    const bot = dt.getData("application/x-tovik-bot");
    const lens = dt.getData("application/x-tovik-lens");
    if (!bot && !lens) return;
    e.preventDefault();
    if (bot) {
      emit("bots:attach", { strategy: bot, symbol: pane.cfg.symbol, tf: pane.cfg.tf });
      pane.el.classList.add("flash");
      setTimeout(() => pane.el.classList.remove("flash"), 900);
    } else emit("lens:drop", { id: lens, pane });
  });
}

const replays = new WeakMap();
export function replayOf(pane) {
  if (!replays.has(pane)) {
    replays.set(
      pane,
      new ReplayControls(pane, {
        emit,
        toast,
        redraw: () => renderHeader(pane, inner),
      }),
    );
  }
  return replays.get(pane);
}

export function focus(pane) {
  if (st.active === pane && (!pane.floating || pane.z === maxZ())) return;
  st.active = pane;
  if (pane.floating) calls.raise(pane);
  markActive();
  paintStrip();
  emit("pane:active", pane);
}

export function markActive() {
  const many = grid.all.length > 1;
  for (const p of grid.all) p.el.classList.toggle("active", many && p === st.active);
}

function onHeadClick(pane, e) {
  const b = e.target.closest("button");
  if (!b) return;
  if (b.dataset.tf) return calls.setPaneTf(pane, b.dataset.tf, false);
  headerAct(pane, b.dataset.act, b);
}

function headerAct(pane, act, b = null) {
  const r = b ? b.getBoundingClientRect() : pane.head.getBoundingClientRect();
  switch (act) {
    case "sym":
      emit("pick-symbol", (sym) => grid.setPaneSymbol(pane, sym), { pane, anchor: b });
      break;
    case "ind":
      grid.indicatorMenu(pane, b);
      break;
    case "flow":
      orderFlowMenu(b || pane.head, pane, () => grid.toggleProfile(pane));
      break;
    case "type":
      typeMenu(pane, inner, r.left, r.bottom + 4);
      break;
    case "more":
      menu(r.left, r.bottom + 4, moreItems(pane, inner));
      break;
    case "replay":
      replayOf(pane).toggle();
      break;
    case "shot":
      savePicture(pane);
      break;
    case "float":
      calls.duplicate(pane.cfg.id, { float: true });
      break;
    case "close":
      calls.closeTab(pane.cfg.id);
      break;
    case "max":
      calls.toggleMax(pane);
      break;
    case "dock":
      calls.dockFloat(pane);
      break;
    case "winmax":
      calls.toggleWinMax(pane);
      break;
    case "fclose":
      calls.closeTab(pane.cfg.id);
      break;
  }
}

// Headers repaint once a frame however many quotes came in it.
const quoted = new Set();
let quoteFrame = 0;
export function onQuote(q) {
  if (!q) return;
  const all = grid.all;
  followQuote(all, q);
  for (const p of all) if (p.cfg.symbol === q.symbol) quoted.add(p);
  if (!quoteFrame && quoted.size) {
    quoteFrame = requestAnimationFrame(() => {
      quoteFrame = 0;
      for (const p of quoted) if (p.chart.canvas) paintQuote(p);
      quoted.clear();
    });
  }
}
