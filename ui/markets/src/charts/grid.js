// The chart grid: chart tabs laid into a layout tree or floating windows, their panes with header,
// loading and live ticks, the tab strip, the chart bar, links, workspaces, pictures and bar replay.
// Other parts reach it only through `hooks.grid` and the page bus.
import { api } from "../api.js";
import { S, emit, on, resolveSym, sample, spec, store, uid } from "../store.js";
import { setChartPalette } from "../chart/chart.js";
import { LOOKS } from "../chart/model.js";
import { createLoader, followQuote } from "../chart/data.js";
import { svg } from "../kit/icons.js";
import { html } from "../kit/markup.js";
import { closeMenu, dialog, menu, toast } from "../kit/pop.js";
import { applyCandles, chartColors, onCandles, onTheme, setCandleLooks } from "../app/theme.js";
import { go, reducedMotion } from "../app/nav.js";
import { addEscape, keyState, setKey } from "../app/keys.js";
import { addCommands, AT } from "../app/commands.js";
import * as R from "./rules.js";
import * as G from "./geometry.js";
import { Pane, WATERMARK, measure, moreItems, mountChart, paintQuote, renderHeader, typeMenu } from "./pane.js";
import { ReplayControls } from "./replay.js";
import { savePicture } from "./picture.js";
import { orderFlowMenu } from "../orderflow/of-preview.js";

const noop = () => {};
const byId = (id) => document.getElementById(id);
const symbolNames = () => ((S.info && Array.isArray(S.info.symbols) && S.info.symbols) || []).filter((s) => s && typeof s.name === "string").map((s) => s.name);
const copy = (v) => JSON.parse(JSON.stringify(v));

const st = {
  host: null,
  cells: null, // the grid tree's element
  floatsEl: null,
  bar: null,
  strip: null,
  layout: "1",
  tabs: [],
  slots: [],
  sizes: {},
  links: { symbol: false, interval: false, cross: true },
  gridPanes: [],
  floatPanes: [],
  maxed: null,
  active: null,
  area: { w: 0, h: 0 },
  floatHintShown: false,
  saveTimer: null,
};

const loader = createLoader({
  api,
  spec: (s) => spec(s),
  emit,
  toast: (text, kind) => toast(text, kind === "error" ? "err" : kind),
  refreshLens: (pane) => grid.refreshLens(pane),
});

const tabById = (id) => st.tabs.find((t) => t.id === id) || null;
const tabOpts = () => ({ names: symbolNames(), resolve: resolveSym, tf0: store.get("tf", "M15"), styleNew: store.get("chartStyleNew", null), newId: uid });
const look = () => store.get("candles", "tovik");
const free = () => st.layout === "free";

export const LAYOUTS = R.LAYOUTS;
// A saved or typed name as a symbol of the market, or null.
export const mapSym = (name) => R.mapSym(name, symbolNames(), resolveSym);

// ---- the grid object of the contract

export const grid = {
  get all() {
    return [...st.gridPanes, ...st.floatPanes];
  },
  get activePane() {
    const all = grid.all;
    if (st.active && all.includes(st.active)) return st.active;
    if (st.gridPanes.length) return st.gridPanes[0];
    return topFloat();
  },
  get layout() {
    return st.layout;
  },
  get links() {
    return { ...st.links };
  },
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
};

const paneHooks = [];

// What the pane module may ask of the grid.
const inner = {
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

// ---- store

function save() {
  store.set("chartTabs", st.tabs);
  store.set("slots", st.slots);
  store.set("floats", st.floatPanes.map((p) => ({ tab: p.cfg.id, ...roundBox(p.winMax || p.box), z: p.z })));
  store.set("layout", st.layout);
  store.set("gridSizes", st.sizes);
  store.set("links", st.links);
}

const roundBox = (b) => (b ? { x: Math.round(b.x), y: Math.round(b.y), w: Math.round(b.w), h: Math.round(b.h) } : { x: 0, y: 0, w: 0, h: 0 });

function saveSoon() {
  clearTimeout(st.saveTimer);
  st.saveTimer = setTimeout(save, 300);
}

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
  const bar = document.createElement("div");
  bar.id = "cbar";
  bar.className = "cbar";
  st.bar = document.createElement("div");
  st.bar.className = "cbar-main";
  // Other parts put their switches here (the trade box's); the grid never repaints it.
  const extra = document.createElement("div");
  extra.id = "cbarExtra";
  extra.className = "cbar-extra";
  bar.append(st.bar, extra);
  // Above the row of the tool strip and the charts.
  const row = host.closest(".chart-row") || host;
  row.parentElement.insertBefore(bar, row);
  st.bar.addEventListener("click", onBarClick);
  st.strip = byId("ctabs");
  if (st.strip) {
    st.strip.hidden = false;
    st.list = document.createElement("div");
    st.list.className = "ctab-list";
    st.tail = document.createElement("div");
    st.tail.className = "ctab-tail";
    st.strip.prepend(st.list, st.tail);
    st.list.addEventListener("click", onStripClick);
    st.list.addEventListener("auxclick", onStripClick);
    st.list.addEventListener("contextmenu", onStripMenu);
    st.list.addEventListener("wheel", (e) => {
      st.list.scrollLeft += e.deltaY || e.deltaX;
      e.preventDefault();
      paintOverflow();
    });
    st.tail.addEventListener("click", onStripClick);
  }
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

const sizesOf = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

function areaSize() {
  const r = st.host.getBoundingClientRect();
  return { w: r.width, h: r.height };
}

// ---- panes

function makePane(cfg, floating) {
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

function load(pane) {
  // Without market symbols (a live account before its list) the tab waits for the list.
  if (!symbolNames().length) return;
  loader.load(pane);
}

function destroyPane(pane) {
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
    if (e.target.dataset.act === "tfsel") setPaneTf(pane, e.target.value, false);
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
function replayOf(pane) {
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

function focus(pane) {
  if (st.active === pane && (!pane.floating || pane.z === maxZ())) return;
  st.active = pane;
  if (pane.floating) raise(pane);
  markActive();
  paintStrip();
  emit("pane:active", pane);
}

function markActive() {
  const many = grid.all.length > 1;
  for (const p of grid.all) p.el.classList.toggle("active", many && p === st.active);
}

function onHeadClick(pane, e) {
  const b = e.target.closest("button");
  if (!b) return;
  if (b.dataset.tf) return setPaneTf(pane, b.dataset.tf, false);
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
      duplicate(pane.cfg.id, { float: true });
      break;
    case "close":
      closeTab(pane.cfg.id);
      break;
    case "max":
      toggleMax(pane);
      break;
    case "dock":
      dockFloat(pane);
      break;
    case "winmax":
      toggleWinMax(pane);
      break;
    case "fclose":
      closeTab(pane.cfg.id);
      break;
  }
}

// Headers repaint once a frame however many quotes came in it.
const quoted = new Set();
let quoteFrame = 0;
function onQuote(q) {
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

// ---- symbol, timeframe, links

function setPaneSymbol(pane, sym, viaLink) {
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

function setPaneTf(pane, tf, viaLink) {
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

function setLink(kind, on) {
  if (!(kind in st.links)) return;
  st.links[kind] = !!on;
  if (kind === "cross" && !on) for (const p of grid.all) p.chart.crosshairAt(null);
  save();
  paintBar();
  emit("links", { ...st.links });
}

function setCandles(id) {
  emit("candles", id);
  applyCandles(id);
}

function refreshMarket() {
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

// ---- layout

function build() {
  const tree = R.layoutOf(st.layout).tree;
  const count = R.paneCount(tree);
  const floating = new Set(st.floatPanes.map((p) => p.cfg.id));
  st.slots = R.fillSlots(count, st.slots, st.tabs, floating, (i) => R.normaliseTab({}, i, tabOpts()));
  // Panes already showing a wanted tab are kept (and not reloaded); the rest are made or destroyed.
  const keep = new Map(st.gridPanes.map((p) => [p.cfg.id, p]));
  const next = st.slots.map((id) => {
    const p = keep.get(id);
    if (p) {
      keep.delete(id);
      return p;
    }
    return makePane(tabById(id), false);
  });
  for (const p of keep.values()) destroyPane(p);
  st.gridPanes = next;
  if (st.maxed && !next.includes(st.maxed)) st.maxed = null;
  st.cells.replaceChildren();
  st.cells.hidden = tree == null;
  if (tree != null) st.cells.append(buildNode(tree, st.layout));
  for (const p of next) renderHeader(p, inner);
  markActive();
}

function buildNode(node, path) {
  if (typeof node === "number") {
    const cell = document.createElement("div");
    cell.className = "ccell";
    const pane = st.gridPanes[node];
    cell.append(pane.el);
    cell.hidden = !!st.maxed && st.maxed !== pane;
    return cell;
  }
  const box = document.createElement("div");
  box.className = `cnode ${node.dir}`;
  const shares = R.sharesFor(st.sizes, path, node.children.length);
  const kids = node.children.map((child, i) => {
    const el = buildNode(child, `${path}.${i}`);
    el.style.flex = st.maxed ? "1 1 0" : `${shares[i]} 1 0`;
    return el;
  });
  kids.forEach((el, i) => {
    if (i) box.append(splitterFor(box, node, path, i - 1, kids, shares));
    box.append(el);
  });
  // With a maximised pane a node that holds nothing shown is hidden as well.
  if (st.maxed) box.hidden = !box.querySelector(".ccell:not([hidden])");
  return box;
}

function splitterFor(box, node, path, k, kids, shares) {
  const s = document.createElement("div");
  s.className = `csplit ${node.dir}`;
  s.setAttribute("role", "separator");
  const apply = (list) => {
    list.forEach((v, i) => (kids[i].style.flex = `${v} 1 0`));
    shares.splice(0, shares.length, ...list);
  };
  s.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const r = box.getBoundingClientRect();
    const span = node.dir === "row" ? r.width : r.height;
    const from = node.dir === "row" ? e.clientX : e.clientY;
    const start = shares.slice();
    s.setPointerCapture?.(e.pointerId);
    const move = (ev) => apply(R.dragShares(start, k, ((node.dir === "row" ? ev.clientX : ev.clientY) - from) / span));
    const up = () => {
      s.removeEventListener("pointermove", move);
      s.removeEventListener("pointerup", up);
      st.sizes[path] = shares.slice();
      save();
    };
    s.addEventListener("pointermove", move);
    s.addEventListener("pointerup", up);
  });
  s.addEventListener("dblclick", () => {
    apply(new Array(shares.length).fill(1 / shares.length));
    st.sizes[path] = shares.slice();
    save();
  });
  return s;
}

function setLayout(id) {
  const next = R.layoutId(id);
  if (next === st.layout) return;
  const was = st.layout;
  if (was === "free") {
    const top = [...st.floatPanes].sort((a, b) => b.z - a.z).map((p) => p.cfg.id);
    for (const p of [...st.floatPanes]) closeFloatPane(p);
    st.slots = [...top, ...st.slots.filter((s) => !top.includes(s))];
  }
  const shown = next === "free" ? st.gridPanes.map((p) => p.cfg.id) : [];
  st.layout = next;
  st.maxed = null;
  if (next === "free") {
    for (const p of st.gridPanes) destroyPane(p);
    st.gridPanes = [];
  }
  build();
  if (next === "free") {
    const ids = shown.length ? shown : [st.tabs[0].id];
    ids.forEach((id) => openFloat(id, null, { quiet: true }));
    arrange("tile");
  }
  save();
  paintBar();
  paintStrip();
  emit("layout", st.layout);
}

function toggleMax(pane = grid.activePane) {
  if (!pane || pane.floating) return;
  st.maxed = st.maxed === pane ? null : pane;
  build();
}

// ---- tabs

function showTab(id) {
  const tab = tabById(id);
  if (!tab) return;
  const shown = grid.all.find((p) => p.cfg.id === id);
  if (shown) {
    if (shown.floating) shown.el.hidden = false;
    focus(shown);
    return;
  }
  if (free()) {
    openFloat(id, G.cascadeBox(st.floatPanes.length, st.area));
    return;
  }
  const target = st.active && !st.active.floating && st.gridPanes.includes(st.active) ? st.active : st.gridPanes[0];
  const at = st.gridPanes.indexOf(target);
  st.slots[at] = id;
  build();
  focus(st.gridPanes[at]);
  save();
  paintStrip();
}

function newTab(symbol) {
  const sym = mapSym(symbol);
  const base = grid.activePane ? grid.activePane.cfg : {};
  const tab = R.normaliseTab({ symbol: sym || base.symbol, tf: base.tf }, st.tabs.length, tabOpts());
  st.tabs.push(tab);
  showTab(tab.id);
  save();
  paintStrip();
  return tab;
}

function duplicate(id, { float = false } = {}) {
  const src = tabById(id);
  if (!src) return null;
  const tab = copy(src);
  tab.id = uid();
  delete tab.widget;
  tab.indicators = (tab.indicators || []).map((r) => ({ ...r, id: uid() }));
  st.tabs.push(tab);
  if (float) openFloat(tab.id);
  else showTab(tab.id);
  save();
  paintStrip();
  return tab;
}

function closeTab(id) {
  const plan = R.planClose({ layout: st.layout, slots: st.slots, tabs: st.tabs, floats: st.floatPanes.map((p) => ({ tab: p.cfg.id })) }, id);
  if (plan.refused) {
    toast(plan.refused, "warn", 2600);
    return false;
  }
  const fl = st.floatPanes.find((p) => p.cfg.id === id);
  if (fl) closeFloatPane(fl);
  st.tabs = plan.tabs;
  st.slots = plan.slots;
  const relayout = plan.layout !== st.layout;
  st.layout = plan.layout;
  if (!fl) build();
  save();
  paintBar();
  paintStrip();
  if (relayout) emit("layout", st.layout);
  return true;
}

// ---- floating windows

const maxZ = () => st.floatPanes.reduce((z, p) => Math.max(z, p.z), 9);
const topFloat = () => st.floatPanes.reduce((a, p) => (!a || p.z > a.z ? p : a), null);

function openFloat(id, box = null, { quiet = false, restoring = false } = {}) {
  const tab = tabById(id);
  if (!tab) return null;
  const already = st.floatPanes.find((p) => p.cfg.id === id);
  if (already) {
    focus(already);
    return already;
  }
  // A tab shown in the grid leaves its pane when it opens as a window.
  const inGrid = st.gridPanes.find((p) => p.cfg.id === id);
  if (inGrid && !restoring) {
    duplicate(id, { float: true });
    return null;
  }
  st.area = areaSize();
  const pane = makePane(tab, true);
  pane.box = G.openBox(st.floatPanes.length, st.area, box);
  for (const dir of ["n", "s", "e", "w", "ne", "nw", "se", "sw"]) {
    const h = document.createElement("div");
    h.className = `rh rh-${dir}`;
    h.dataset.dir = dir;
    pane.el.append(h);
    h.addEventListener("pointerdown", (e) => startResize(pane, dir, e));
  }
  pane.head.addEventListener("pointerdown", (e) => startDrag(pane, e));
  pane.head.addEventListener("dblclick", (e) => {
    if (free() && !e.target.closest("button, select")) toggleWinMax(pane);
  });
  st.floatPanes.push(pane);
  st.floatsEl.append(pane.el);
  placeFloat(pane);
  raise(pane);
  if (!quiet && !free() && !st.floatHintShown) {
    st.floatHintShown = true;
    toast("Floating chart: drag its header, resize from any edge. Its trade box and lines work like any chart.", "", 3200);
  }
  if (!restoring) focus(pane);
  save();
  paintStrip();
  paintBar();
  return pane;
}

function placeFloat(pane, glide = false) {
  const b = pane.box;
  const s = pane.el.style;
  s.transition = glide && !reducedMotion() ? "left .26s, top .26s, width .26s, height .26s" : "";
  s.left = `${b.x}px`;
  s.top = `${b.y}px`;
  s.width = `${b.w}px`;
  s.height = `${b.h}px`;
  if (glide) setTimeout(() => (s.transition = ""), 280);
}

function raise(pane) {
  if (pane.z === maxZ() && st.floatPanes.filter((p) => p.z === pane.z).length === 1) return;
  pane.z = maxZ() + 1;
  pane.el.style.zIndex = String(pane.z);
  saveSoon();
}

function closeFloatPane(pane) {
  st.floatPanes = st.floatPanes.filter((p) => p !== pane);
  destroyPane(pane);
}

function closeFloat(pane) {
  return closeTab(pane.cfg.id);
}

function dockFloat(pane) {
  const id = pane.cfg.id;
  closeFloatPane(pane);
  save();
  showTab(id);
}

function toggleWinMax(pane) {
  if (!pane || !pane.floating) return;
  st.area = areaSize();
  if (pane.winMax) {
    pane.box = pane.winMax;
    pane.winMax = null;
  } else {
    pane.winMax = pane.box;
    pane.box = { x: 0, y: 0, w: st.area.w, h: st.area.h };
  }
  placeFloat(pane, true);
  renderHeader(pane, inner);
  save();
}

function startDrag(pane, e) {
  if (e.button !== 0 || e.target.closest("button, select")) return;
  e.preventDefault();
  st.area = areaSize();
  const start = { ...pane.box };
  const x0 = e.clientX;
  const y0 = e.clientY;
  const others = st.floatPanes.filter((p) => p !== pane).map((p) => p.box);
  track(pane.head, e, (ev) => {
    if (ev.clientX === x0 && ev.clientY === y0) return;
    // A maximised window stops being maximised once it moves.
    if (pane.winMax) {
      pane.winMax = null;
      renderHeader(pane, inner);
    }
    pane.box = G.dragBox(start, ev.clientX - x0, ev.clientY - y0, st.area, { snap: free(), others });
    placeFloat(pane);
  });
}

function startResize(pane, dir, e) {
  if (e.button !== 0) return;
  e.preventDefault();
  e.stopPropagation();
  st.area = areaSize();
  pane.winMax = null;
  const start = { ...pane.box };
  const x0 = e.clientX;
  const y0 = e.clientY;
  track(e.target, e, (ev) => {
    pane.box = G.resizeBox(start, dir, ev.clientX - x0, ev.clientY - y0, st.area);
    placeFloat(pane);
  });
}

function track(el, e, move) {
  el.setPointerCapture?.(e.pointerId);
  const up = () => {
    el.removeEventListener("pointermove", move);
    el.removeEventListener("pointerup", up);
    el.removeEventListener("pointercancel", up);
    save();
  };
  el.addEventListener("pointermove", move);
  el.addEventListener("pointerup", up);
  el.addEventListener("pointercancel", up);
}

function arrange(mode, { now = false } = {}) {
  st.area = areaSize();
  const panes = [...st.floatPanes].sort((a, b) => a.z - b.z);
  const boxes = G.arrange(mode, panes.length, st.area);
  panes.forEach((p, i) => {
    p.winMax = null;
    p.box = boxes[i];
    placeFloat(p, !now);
  });
  save();
}

function onAreaResize() {
  const to = areaSize();
  const from = st.area;
  if (!to.w || !to.h || (to.w === from.w && to.h === from.h)) return;
  st.area = to;
  for (const p of st.floatPanes) {
    if (p.winMax) p.box = { x: 0, y: 0, w: to.w, h: to.h };
    else p.box = G.resizeArea(p.box, from, to, free());
    placeFloat(p);
  }
  saveSoon();
}

// ---- workspaces

const wsAll = () => {
  const v = store.get("workspaces", {});
  return v && typeof v === "object" && !Array.isArray(v) ? v : {};
};
const wsName = () => R.cleanWsName(store.get("wsName", "Workspace")) || "Workspace";

function snapshotWs() {
  return {
    at: Date.now(),
    layout: st.layout,
    tabs: copy(st.tabs),
    slots: st.slots.slice(),
    floats: st.floatPanes.map((p) => ({ tab: p.cfg.id, ...roundBox(p.winMax || p.box), z: p.z })),
    sizes: copy(st.sizes),
    links: { ...st.links },
  };
}

function saveWs(name) {
  const n = R.cleanWsName(name);
  if (!n) return false;
  store.set("workspaces", { ...wsAll(), [n]: snapshotWs() });
  store.set("wsName", n);
  paintStrip();
  toast(`Saved workspace “${n}”. Switch from the strip under the charts or Ctrl+K.`, "ok");
  return true;
}

function deleteWs(name) {
  const all = wsAll();
  if (!(name in all)) return;
  delete all[name];
  store.set("workspaces", all);
  paintStrip();
}

function loadWorkspace(name) {
  const ws = wsAll()[name];
  if (!ws || typeof ws !== "object") return false;
  for (const p of grid.all) destroyPane(p);
  st.gridPanes = [];
  st.floatPanes = [];
  st.maxed = null;
  st.tabs = R.readTabs(ws.tabs, null, tabOpts());
  st.slots = Array.isArray(ws.slots) ? ws.slots : [];
  st.sizes = sizesOf(ws.sizes);
  st.links = R.readLinks(ws.links);
  st.layout = R.layoutId(ws.layout);
  st.area = areaSize();
  build();
  for (const f of R.readFloats(ws.floats, new Set(st.tabs.map((t) => t.id)))) openFloat(f.tab, f.box, { quiet: true, restoring: true });
  if (free() && !st.floatPanes.length) openFloat(st.tabs[0].id, G.cascadeBox(0, st.area), { quiet: true });
  store.set("wsName", R.cleanWsName(name));
  save();
  paintBar();
  paintStrip();
  emit("layout", st.layout);
  toast(`Workspace “${R.cleanWsName(name)}” loaded.`, "ok");
  return true;
}

async function askWsName() {
  const input = document.createElement("input");
  input.className = "input";
  input.maxLength = 32;
  input.placeholder = "e.g. London open, Gold scalping";
  const body = document.createElement("div");
  const p = document.createElement("p");
  p.textContent = "Saves the layout, every chart tab with its indicators, floating windows and divider positions.";
  body.append(p, input);
  const got = await dialog({
    title: "Save workspace",
    body,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Save", value: () => input.value, style: "primary" },
    ],
    onOpen: () => input.focus(),
  });
  if (typeof got === "string") saveWs(got);
}

function wsMenu(anchor) {
  const r = anchor.getBoundingClientRect();
  const name = wsName();
  const all = wsAll();
  const saved = name in all;
  const items = Object.keys(all).map((n) => ({ label: n + (n === name ? "  ✓" : ""), action: () => loadWorkspace(n) }));
  if (items.length) items.push("-");
  items.push({ label: "Save this setup as…", action: () => emit("ws:save") });
  items.push({ label: `Update “${name}”`, disabled: !saved, action: () => saveWs(name) });
  items.push({ label: `Delete “${name}”`, disabled: !saved, danger: true, action: () => deleteWs(name) });
  const m = menu(r.left, r.top, items);
  m.style.top = `${Math.max(6, r.top - m.getBoundingClientRect().height - 4)}px`;
}

// ---- "show": another page shows a symbol, or a moment, on the chart

async function show(symbol, time) {
  go("markets");
  const pane = grid.activePane;
  if (!pane) return;
  const sym = symbol ? mapSym(symbol) : null;
  if (sym && sym !== pane.cfg.symbol) {
    const loaded = new Promise((resolve) => {
      const off = on("pane:loaded", (p) => {
        if (p !== pane) return;
        off();
        resolve();
      });
      setTimeout(() => {
        off();
        resolve();
      }, 3000);
    });
    setPaneSymbol(pane, sym, false);
    await loaded;
  }
  if (time != null && Number.isFinite(Number(time))) {
    // From another page the charts come back through a transition: the time is revealed once
    // the pane has its size again, or a later resize would move it off the middle.
    await chartsShown();
    pane.chart.reveal(Number(time));
  }
}

async function chartsShown() {
  // A frame, or 50 ms where frames do not come (a hidden window).
  const frame = () =>
    new Promise((resolve) => {
      const t = setTimeout(resolve, 50);
      requestAnimationFrame(() => {
        clearTimeout(t);
        resolve();
      });
    });
  for (let i = 0; i < 40 && (S.page !== "markets" || document.getElementById("p-markets")?.hidden); i++) await frame();
  // Two frames: the size observers have run between them.
  await frame();
  await frame();
}

// ---- chart bar

const ARRANGE = [
  ["cascade", "Cascade", "cascade"],
  ["tile", "Tile", "tile"],
  ["cols", "Tile side by side", "tilev"],
  ["rows", "Tile stacked", "tileh"],
];
const LINKS = [
  ["symbol", "symbol"],
  ["interval", "timeframe"],
  ["cross", "crosshair"],
];

function paintBar() {
  if (!st.bar) return;
  const l = R.layoutOf(st.layout);
  const parts = [
    html`<button type="button" class="cb-btn" data-act="now" title="Now (End)">${svg("live")}<span>Now</span></button>`,
    html`<button type="button" class="cb-btn" data-act="layout" title="How many charts, and how they sit (Alt+1 to Alt+${R.LAYOUT_ORDER.length})">${svg(l.icon)}<span>${l.name}</span></button>`,
  ];
  if (free()) for (const [m, t, i] of ARRANGE) parts.push(html`<button type="button" class="cb-btn" data-arrange="${m}" title="${t}" aria-label="${t}">${svg(i)}</button>`);
  if (grid.all.length > 1) {
    for (const [k, word] of LINKS) {
      const onNow = st.links[k];
      parts.push(
        html`<button type="button" class="cb-btn cb-link${onNow ? " on" : ""}" data-link="${k}" title="${onNow ? "Linked" : "Link"}: same ${word} on every chart" aria-pressed="${onNow}">${svg("link")}<span>${word}</span></button>`,
      );
    }
  }
  st.bar.innerHTML = html`${parts}`.html;
}

export function layoutItems() {
  return R.LAYOUT_ORDER.map((id, i) => {
    const l = R.layoutOf(id);
    return { label: l.name + (id === st.layout ? "  ·  now" : ""), key: `Alt+${i + 1}`, icon: l.icon, action: () => setLayout(id) };
  });
}

function onBarClick(e) {
  const b = e.target.closest("button");
  if (!b) return;
  if (b.dataset.arrange) return arrange(b.dataset.arrange);
  if (b.dataset.link) return setLink(b.dataset.link, !st.links[b.dataset.link]);
  if (b.dataset.act === "now") grid.activePane?.chart.goLive();
  if (b.dataset.act === "layout") {
    const r = b.getBoundingClientRect();
    menu(r.left, r.bottom + 4, layoutItems());
  }
}

// ---- tab strip

function paintStrip() {
  if (!st.list) return;
  const active = grid.activePane;
  const parts = st.tabs.map((t) => {
    const pane = grid.all.find((p) => p.cfg.id === t.id);
    const where = pane ? (pane.floating ? "In a floating window" : "Shown in the grid") : "Click to show";
    const cls = `ctab${pane ? " shown" : ""}${active && active.cfg.id === t.id ? " on" : ""}`;
    return html`<button type="button" class="${cls}" data-tab="${t.id}" title="${where} · right-click for more">${pane && pane.floating ? svg("windows") : ""}<b>${t.symbol}</b><span>${t.tf}</span><span class="ctab-x" data-close="${t.id}" title="Close chart">${svg("x")}</span></button>`;
  });
  st.list.innerHTML = html`${parts}`.html;
  st.tail.innerHTML = html`<button type="button" class="ctab-more" data-more hidden></button><button type="button" class="ctab-add" data-add title="New chart (a copy of the active one)">${svg("plus")}</button><button type="button" class="ctab-ws" data-ws title="Workspaces">${svg("stack")}<span>${wsName()}</span></button>`.html;
  paintOverflow();
}

// Tabs past the strip's visible end are listed by the "+N" button.
function hiddenTabs() {
  const edge = st.list.getBoundingClientRect().right;
  return [...st.list.children].filter((el) => el.getBoundingClientRect().right > edge + 1).map((el) => el.dataset.tab);
}

function paintOverflow() {
  const more = st.tail && st.tail.querySelector("[data-more]");
  if (!more) return;
  const n = hiddenTabs().length;
  more.hidden = !n;
  more.textContent = `+${n}`;
}

function onStripClick(e) {
  const x = e.target.closest("[data-close]");
  const b = e.target.closest("button");
  if (!b) return;
  if (x) return closeTab(x.dataset.close);
  if (b.dataset.tab) {
    if (e.type === "auxclick") return e.button === 1 && closeTab(b.dataset.tab);
    return showTab(b.dataset.tab);
  }
  if ("add" in b.dataset) return grid.activePane && duplicate(grid.activePane.cfg.id);
  if ("ws" in b.dataset) return wsMenu(b);
  if ("more" in b.dataset) {
    const r = b.getBoundingClientRect();
    const items = hiddenTabs().map((id) => {
      const t = tabById(id);
      return { label: `${t.symbol} ${t.tf}`, action: () => showTab(id) };
    });
    const m = menu(r.left, r.top, items);
    m.style.top = `${Math.max(6, r.top - m.getBoundingClientRect().height - 4)}px`;
  }
}

function onStripMenu(e) {
  const b = e.target.closest("[data-tab]");
  if (!b) return;
  e.preventDefault();
  const id = b.dataset.tab;
  menu(e.clientX, e.clientY, [
    { label: "Show here", action: () => showTab(id) },
    { label: "Open in a floating window", action: () => openFloat(id) },
    { label: "Duplicate", action: () => duplicate(id) },
    "-",
    { label: "Close chart", danger: true, action: () => closeTab(id) },
  ]);
}

// ---- keys (until the command bar takes them over)

const inField = (t) => !!t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));

// The grid's commands in the command bar.
const WINDOW_MODES = [
  ["cascade", "Cascade"],
  ["tile", "Tile"],
  ["cols", "Tile side by side"],
  ["rows", "Tile stacked"],
];

function chartCommands() {
  const out = R.TFS.map((tf) => ({ icon: "candles", label: `Timeframe ${tf}`, grp: "Chart", run: () => grid.setTf(tf) }));
  for (const id of R.LAYOUT_ORDER) {
    const l = R.layoutOf(id);
    out.push({ icon: l.icon, label: `Layout: ${l.name}`, grp: "Charts", run: () => setLayout(id) });
  }
  return out;
}

function gridCommands() {
  const active = grid.activePane;
  const out = [{ icon: "plus", label: "New chart tab", grp: "Charts", run: () => newTab() }];
  if (active) out.push({ icon: "windows", label: "Open the active chart in a floating window", grp: "Charts", run: () => floatActive() });
  for (const t of st.tabs) out.push({ icon: "markets", label: `Chart: ${t.symbol} ${t.tf}`, grp: "Tab", run: () => (go("markets"), showTab(t.id)) });
  for (const w of grid.workspaces()) out.push({ icon: "file", label: `Workspace: ${w.name}`, grp: "Charts", run: () => loadWorkspace(w.name) });
  out.push({ icon: "file", label: "Save this setup as a workspace…", grp: "Charts", run: () => emit("ws:save") });
  for (const [mode, name] of WINDOW_MODES) {
    out.push({
      icon: "windows",
      label: `Windows: ${name}`,
      grp: "Charts",
      run: () => {
        go("markets");
        if (!free()) setLayout("free");
        arrange(mode);
      },
    });
  }
  if (active) {
    out.push({ icon: "replay", label: "Bar replay on the active chart", grp: "Chart", run: () => (go("markets"), grid.pickReplay(grid.activePane)) });
    out.push({ icon: "camera", label: "Save a picture of the active chart", grp: "Chart", run: () => grid.activePane && savePicture(grid.activePane) });
  }
  return out;
}

function floatActive() {
  const pane = grid.activePane;
  if (!pane) return;
  go("markets");
  if (pane.floating) return focus(pane);
  openFloat(pane.cfg.id);
}

// The grid's rules of the window's key handler.
function wireKeys() {
  setKey("layout", (e, n) => {
    closeMenu();
    go("markets");
    setLayout(R.LAYOUT_ORDER[n - 1]);
  });
  setKey("closeTab", (e) => {
    if (S.page !== "markets" || inField(e.target) || !grid.activePane) return false;
    const target = st.active && !st.active.floating ? st.active : st.gridPanes[0];
    if (!target) return false;
    closeTab(target.cfg.id);
  });
  keyState.floatingActive = () => !!(st.active && st.active.floating && grid.all.includes(st.active));
  addEscape(() => {
    for (const p of grid.all) if (p.replay && p.replay.picking) replayOf(p).cancelPick();
  });
  setKey("end", () => {
    const pane = grid.activePane;
    if (!pane) return false;
    pane.chart.goLive();
  });
  setKey("replay", (e) => {
    const pane = grid.activePane;
    return !!(pane && pane.replay && !pane.replay.picking && replayOf(pane).key(e));
  });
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
