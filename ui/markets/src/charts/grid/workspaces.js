// Workspaces: the whole setup (layout, tabs, windows, dividers, links) saved under a name, loaded,
// updated or deleted, and the strip's workspace menu.
import { emit, store } from "../../store.js";
import { dialog, menu, toast } from "../../kit/pop.js";
import * as R from "../rules.js";
import * as G from "../geometry.js";
import { areaSize, copy, free, grid, roundBox, save, sizesOf, st, tabOpts, wsAll, wsName } from "./state.js";
import { destroyPane } from "./panes.js";
import { openFloat } from "./floats.js";
import { build } from "./layout.js";
import { paintBar } from "./bar.js";
import { paintStrip } from "./strip.js";

export function snapshotWs() {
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

export function saveWs(name) {
  const n = R.cleanWsName(name);
  if (!n) return false;
  store.set("workspaces", { ...wsAll(), [n]: snapshotWs() });
  store.set("wsName", n);
  paintStrip();
  toast(`Saved workspace “${n}”. Switch from the strip under the charts or Ctrl+K.`, "ok");
  return true;
}

export function deleteWs(name) {
  const all = wsAll();
  if (!(name in all)) return;
  delete all[name];
  store.set("workspaces", all);
  paintStrip();
}

export function loadWorkspace(name) {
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

export async function askWsName() {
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

export function wsMenu(anchor) {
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
