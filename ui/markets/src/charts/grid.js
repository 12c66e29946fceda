// The chart grid: chart tabs laid into a layout tree or floating windows, with the tab strip, the
// chart bar, links, workspaces, pictures and bar replay. Its pieces are in grid/; here the grid
// object other parts hold, and the start. Other parts reach it only through `hooks.grid` and the
// page bus.
import { emit, on, spec, store, uid } from "../store.js";
import { setChartPalette } from "../chart/chart.js";
import { LOOKS } from "../chart/model.js";
import { chartColors, onCandles, onTheme, setCandleLooks } from "../app/theme.js";
import { addCommands, AT } from "../app/commands.js";
import * as R from "./rules.js";
import * as G from "./geometry.js";
import { renderHeader } from "./pane.js";
import { savePicture } from "./picture.js";
import { areaSize, byId, calls, free, grid, layoutCharts, mapSym, save, sizesOf, st, tabOpts, wsAll, wsName } from "./grid/state.js";
import { focus, inner, onQuote, paneHooks, replayOf, setCandles } from "./grid/panes.js";
import { mountStrip, paintStrip } from "./grid/strip.js";
import { layoutItems, mountBar, paintBar } from "./grid/bar.js";
import { refreshMarket, setLink, setPaneSymbol, setPaneTf } from "./grid/links.js";
import { arrange, closeFloat, dockFloat, onAreaResize, openFloat, raise, toggleWinMax } from "./grid/floats.js";
import { build, setLayout, toggleMax } from "./grid/layout.js";
import { closeTab, duplicate, newTab, showTab } from "./grid/tabs.js";
import { askWsName, deleteWs, loadWorkspace, saveWs, snapshotWs, wsMenu } from "./grid/workspaces.js";
import { show } from "./grid/show.js";
import { chartCommands, gridCommands, wireKeys } from "./grid/commands.js";

export { grid, layoutCharts, layoutItems, mapSym };

const noop = () => {};

export const LAYOUTS = R.LAYOUTS;

// ---- the grid object of the contract
Object.assign(grid, {
  init,
  save,
  tabCount: () => st.tabs.length,
  tabs: () => st.tabs,
  setLayout,
  focus,
  setSymbol(symbol, { all = false } = {}) {
    const sym = mapSym(symbol);
    if (!sym) return false;
    const panes = all ? grid.all : [grid.activePane].filter(Boolean);
    for (const p of panes) setPaneSymbol(p, sym, all);
    return panes.length > 0;
  },
  setTf(tf, { all = false } = {}) {
    if (!R.TFS.includes(tf)) return false;
    const panes = all ? grid.all : [grid.activePane].filter(Boolean);
    for (const p of panes) setPaneTf(p, tf, all);
    return panes.length > 0;
  },
  setPaneSymbol: (pane, sym) => setPaneSymbol(pane, mapSym(sym), false),
  setPaneTf: (pane, tf) => setPaneTf(pane, tf, false),
  setLink,
  showTab,
  newTab,
  closeTab,
  duplicate,
  openFloat,
  closeFloat,
  dockFloat,
  arrange,
  toggleMax,
  toggleWinMax,
  snapshotWs,
  loadWs: loadWorkspace,
  loadWorkspace,
  saveWs,
  deleteWs,
  workspaces() {
    const name = wsName();
    return Object.keys(wsAll()).map((n) => ({ name: n, current: n === name }));
  },
  setCandles,
  setAnchors(pane, times) {
    pane.cfg.anchors = (Array.isArray(times) ? times : []).filter(Number.isFinite).slice(0, 6);
    pane.chart.setAnchors(pane.cfg.anchors);
    save();
  },
  toggleProfile(pane) {
    pane.cfg.profile = !pane.cfg.profile;
    pane.chart.setProfile(pane.cfg.profile);
    save();
  },
  hasProfile: (pane) => !!(pane && pane.cfg.profile),
  toggleIndicator(pane, id) {
    if (!grid.hasIndicator(pane, id)) return grid.addIndicator(pane, id);
    pane.cfg.indicators = (pane.cfg.indicators || []).filter((r) => r.type !== id);
    grid.applyStudies(pane);
  },
  // The studies part replaces this with its own add (stored defaults, copy colours).
  addIndicator(pane, id) {
    pane.cfg.indicators = [...(pane.cfg.indicators || []), { id: uid(), type: id, params: {} }];
    grid.applyStudies(pane);
  },
  hasIndicator: (pane, id) => !!(pane && (pane.cfg.indicators || []).some((r) => r.type === id)),
  removeIndicator(pane, refId) {
    pane.cfg.indicators = (pane.cfg.indicators || []).filter((r) => r.id !== refId);
    grid.applyStudies(pane);
  },
  applyStudies(pane) {
    pane.chart.setIndicators(pane.cfg.indicators || []);
    renderHeader(pane, inner);
    save();
    emit("indicators", pane);
  },
  applyStyle(pane) {
    pane.chart.setStyle(pane.cfg.style || {});
    save();
    emit("indicators", pane);
  },
  // Set by the studies, Lens and other parts; until then they do nothing.
  indicatorMenu: noop,
  indicatorSettings: noop,
  chartStyle: noop,
  refreshLens: noop,
  lensItems: () => [],
  startReplay: (pane, time) => replayOf(pane).start(time),
  stopReplay: (pane) => pane && pane.replay && replayOf(pane).exit(),
  pickReplay: (pane) => replayOf(pane).toggle(),
  show,
  onPane(fn) {
    paneHooks.push(fn);
    for (const p of grid.all) fn(p);
  },
  picture: (pane) => savePicture(pane),
  // A market list that came late (or changed): the tabs are mapped again and reload.
  refreshMarket,
});

// What the pieces call in the pieces above them.
Object.assign(calls, { setLayout, arrange, setLink, closeTab, showTab, duplicate, openFloat, wsMenu, raise, setPaneTf, toggleMax, dockFloat, toggleWinMax });

// ---- start

function init(host) {
  st.host = host;
  setCandleLooks(LOOKS);
  setChartPalette(chartColors());
  onTheme(() => setChartPalette(chartColors()));
  onCandles((l) => {
    for (const p of grid.all) p.chart.setTheme(l);
  });
  st.floatsEl = byId("cfloats") || host.appendChild(Object.assign(document.createElement("div"), { id: "cfloats" }));
  st.cells = document.createElement("div");
  st.cells.className = "cgrid";
  host.insertBefore(st.cells, st.floatsEl);
  mountBar(host);
  mountStrip();
  st.area = areaSize();

  const opts = tabOpts();
  st.tabs = R.readTabs(store.get("chartTabs", null), store.get("panes", null), opts);
  st.slots = Array.isArray(store.get("slots", null)) ? store.get("slots", null) : [];
  st.sizes = sizesOf(store.get("gridSizes", {}));
  st.links = R.readLinks(store.get("links", null));
  st.layout = R.layoutId(store.get("layout", "1"));
  build();
  const saved = R.readFloats(store.get("floats", null), new Set(st.tabs.map((t) => t.id)));
  for (const f of saved) openFloat(f.tab, f.box, { quiet: true, restoring: true });
  if (free() && !st.floatPanes.length) {
    openFloat(st.tabs[0].id, G.cascadeBox(0, st.area), { quiet: true });
    arrange("tile", { now: true });
  }
  new ResizeObserver(onAreaResize).observe(host);
  on("quote", onQuote);
  on("show", (symbol, time) => show(symbol, time));
  on("ws:save", askWsName);
  on("info", refreshMarket);
  wireKeys();
  addCommands(chartCommands, AT.chart);
  addCommands(gridCommands, AT.charts);
  paintBar();
  paintStrip();
  save();
}

// The boot's charts part.
export function startCharts(hooks) {
  const host = byId("gridHost");
  if (!host) return;
  init(host);
  hooks.grid = grid;
  hooks.charts = () =>
    grid.all.map((p) => ({
      bars: p.rows,
      symbol: spec(p.cfg.symbol) ? p.cfg.symbol : "",
      info: (line) => p.chart.setInfo(line),
    }));
}
