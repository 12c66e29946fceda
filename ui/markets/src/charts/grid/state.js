// The chart grid's state, shared by all its pieces: the tabs, the layout's slots, the panes in
// the tree and in windows, links and sizes; what of it the store keeps; the grid object's reads.
import { S, resolveSym, store, uid } from "../../store.js";
import * as R from "../rules.js";

export const byId = (id) => document.getElementById(id);
export const symbolNames = () => ((S.info && Array.isArray(S.info.symbols) && S.info.symbols) || []).filter((s) => s && typeof s.name === "string").map((s) => s.name);
export const copy = (v) => JSON.parse(JSON.stringify(v));

export const st = {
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

export const tabById = (id) => st.tabs.find((t) => t.id === id) || null;
export const tabOpts = () => ({ names: symbolNames(), resolve: resolveSym, tf0: store.get("tf", "M15"), styleNew: store.get("chartStyleNew", null), newId: uid });
export const look = () => store.get("candles", "tovik");
export const free = () => st.layout === "free";

// The markets and timeframes of the charts the grid's layout shows, in its order, from what the
// store keeps, so the boot can ask for their bars before the grid is built.
export function layoutCharts() {
  const opts = tabOpts();
  const tabs = R.readTabs(store.get("chartTabs", null), store.get("panes", null), opts);
  const tree = R.layoutOf(R.layoutId(store.get("layout", "1"))).tree;
  if (tree == null) return [];
  const slots = R.fillSlots(R.paneCount(tree), Array.isArray(store.get("slots", null)) ? store.get("slots", null) : [], tabs, new Set(), (i) => R.normaliseTab({}, i, opts));
  return slots.map((id) => tabs.find((t) => t.id === id)).filter(Boolean).map((t) => ({ symbol: t.symbol, tf: t.tf }));
}

// A saved or typed name as a symbol of the market, or null.
export const mapSym = (name) => R.mapSym(name, symbolNames(), resolveSym);

// ---- the grid object of the contract: its reads are here, where every piece reaches them;
// grid.js adds its calls.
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
};

// What a piece calls in a piece above it (a tab strip click, a pane header's button). grid.js
// fills it once every piece is loaded, so each piece imports only the ones below it.
export const calls = {};

// ---- store

export function save() {
  store.set("chartTabs", st.tabs);
  store.set("slots", st.slots);
  store.set("floats", st.floatPanes.map((p) => ({ tab: p.cfg.id, ...roundBox(p.winMax || p.box), z: p.z })));
  store.set("layout", st.layout);
  store.set("gridSizes", st.sizes);
  store.set("links", st.links);
}

export const roundBox = (b) => (b ? { x: Math.round(b.x), y: Math.round(b.y), w: Math.round(b.w), h: Math.round(b.h) } : { x: 0, y: 0, w: 0, h: 0 });

export function saveSoon() {
  clearTimeout(st.saveTimer);
  st.saveTimer = setTimeout(save, 300);
}

export const sizesOf = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

export function areaSize() {
  const r = st.host.getBoundingClientRect();
  return { w: r.width, h: r.height };
}

export const maxZ = () => st.floatPanes.reduce((z, p) => Math.max(z, p.z), 9);
export const topFloat = () => st.floatPanes.reduce((a, p) => (!a || p.z > a.z ? p : a), null);

// The saved workspaces and the current one's name.
export const wsAll = () => {
  const v = store.get("workspaces", {});
  return v && typeof v === "object" && !Array.isArray(v) ? v : {};
};
export const wsName = () => R.cleanWsName(store.get("wsName", "Workspace")) || "Workspace";
