// Chart tabs: showing one in the grid or a window, a new tab, a copy of one, closing one (or
// refusing to close the last).
import { emit, uid } from "../../store.js";
import { toast } from "../../kit/pop.js";
import * as R from "../rules.js";
import * as G from "../geometry.js";
import { copy, free, grid, mapSym, save, st, tabById, tabOpts } from "./state.js";
import { focus } from "./panes.js";
import { closeFloatPane, openFloat } from "./floats.js";
import { build } from "./layout.js";
import { paintBar } from "./bar.js";
import { paintStrip } from "./strip.js";

export function showTab(id) {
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

export function newTab(symbol) {
  const sym = mapSym(symbol);
  const base = grid.activePane ? grid.activePane.cfg : {};
  const tab = R.normaliseTab({ symbol: sym || base.symbol, tf: base.tf }, st.tabs.length, tabOpts());
  st.tabs.push(tab);
  showTab(tab.id);
  save();
  paintStrip();
  return tab;
}

export function duplicate(id, { float = false } = {}) {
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

export function closeTab(id) {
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
