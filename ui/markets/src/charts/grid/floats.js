// Floating chart windows: opening a tab in one, raising, dragging and resizing it, maximising it
// to the area, docking it back, the four arrangements and following the area's size.
import { toast } from "../../kit/pop.js";
import { reducedMotion } from "../../app/nav.js";
import * as G from "../geometry.js";
import { renderHeader } from "../pane.js";
import { areaSize, calls, free, maxZ, save, saveSoon, st, tabById } from "./state.js";
import { destroyPane, focus, inner, makePane } from "./panes.js";
import { paintBar } from "./bar.js";
import { paintStrip } from "./strip.js";

export function openFloat(id, box = null, { quiet = false, restoring = false } = {}) {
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
    calls.duplicate(id, { float: true });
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

export function raise(pane) {
  if (pane.z === maxZ() && st.floatPanes.filter((p) => p.z === pane.z).length === 1) return;
  pane.z = maxZ() + 1;
  pane.el.style.zIndex = String(pane.z);
  saveSoon();
}

export function closeFloatPane(pane) {
  st.floatPanes = st.floatPanes.filter((p) => p !== pane);
  destroyPane(pane);
}

export function closeFloat(pane) {
  return calls.closeTab(pane.cfg.id);
}

export function dockFloat(pane) {
  const id = pane.cfg.id;
  closeFloatPane(pane);
  save();
  calls.showTab(id);
}

export function toggleWinMax(pane) {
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

export function arrange(mode, { now = false } = {}) {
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

export function onAreaResize() {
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
