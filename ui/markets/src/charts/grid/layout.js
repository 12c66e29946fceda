// The layout tree: the grid's cells built from the layout's tree, the dividers between them and
// the sizes they keep, changing the layout, maximising a pane in the grid.
import { emit } from "../../store.js";
import * as R from "../rules.js";
import { renderHeader } from "../pane.js";
import { grid, save, st, tabById, tabOpts } from "./state.js";
import { destroyPane, inner, makePane, markActive } from "./panes.js";
import { arrange, closeFloatPane, openFloat } from "./floats.js";
import { paintBar } from "./bar.js";
import { paintStrip } from "./strip.js";

export function build() {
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

export function setLayout(id) {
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

export function toggleMax(pane = grid.activePane) {
  if (!pane || pane.floating) return;
  st.maxed = st.maxed === pane ? null : pane;
  build();
}
