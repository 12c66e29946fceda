// The window layout: side column and its windows, the assistant's placements, the splitters.
// The layout classes go on #app; the sizes go into custom properties the style sheet reads.
import { clamp, emit, store } from "../store.js";
import { splitter } from "../kit/pop.js";

// The assistant's placement, owned by the chat part once it exists: "chart", "dock", "float",
// "mini" or "focus", and whether it is open.
export const chat = { open: false, place: "dock" };
// Minimised side windows live in memory only: every start shows them restored.
const minimised = new Set();
let sideOverlay = false;

export const isNarrow = (width = innerWidth) => width <= 980;

export function windowsShown() {
  const w = store.get("wins", { market: true, nav: true });
  return { market: !w || w.market !== false, nav: !w || w.nav !== false };
}

// The class list of #app for a state; a plain function, so the rules are tested without a page.
export function layoutClasses({ width, sideOff, wins, min, toolboxOff, chat: c, overlay }) {
  const narrow = isNarrow(width);
  const cls = [];
  if (sideOff || (!wins.market && !wins.nav)) cls.push("side-off");
  if (!wins.market) cls.push("mw-off");
  if (!wins.nav) cls.push("nv-off");
  if (min.has("market")) cls.push("mw-min");
  if (min.has("nav")) cls.push("nv-min");
  if (toolboxOff) cls.push("tb-off");
  const open = c.open && ["dock", "float"].includes(c.place);
  if (!c.open || ["mini", "focus", "chart"].includes(c.place)) cls.push("chat-closed");
  if (c.open && c.place === "chart") cls.push("ca-on");
  if (open && c.place === "float" && !narrow) cls.push("chat-float");
  if (open && narrow) cls.push("chat-overlay");
  if (c.open && c.place === "focus") cls.push("focus-on");
  if (narrow) cls.push("narrow");
  if (narrow && overlay) cls.push("side-open");
  return { cls, scrim: narrow && (overlay || open) };
}

// `pos` is the stored {x, y, w, h}; the answer is the box in style names.
export function floatBox(pos, width = innerWidth, height = innerHeight) {
  const p = pos && typeof pos === "object" ? pos : {};
  return {
    left: clamp(Number(p.x) || 8, 8, width - 200),
    top: clamp(Number(p.y) || 8, 8, height - 120),
    width: Number(p.w) > 0 ? Number(p.w) : 380,
    height: Number(p.h) > 0 ? Number(p.h) : 540,
  };
}

const SIZES = [
  ["sideW", "--side-w", 290, 210, 460],
  ["mwPx", "--mw-h", 300, 120, 900],
  ["dockW", "--dock-w", 360, 300, 640],
];

export function layout() {
  const app = document.getElementById("app");
  if (!app) return;
  if (store.get("winMin", null) !== null) store.set("winMin", null);
  const { cls, scrim } = layoutClasses({
    width: innerWidth,
    sideOff: !!store.get("sideOff", false),
    wins: windowsShown(),
    min: minimised,
    toolboxOff: !!store.get("toolboxOff", false),
    chat,
    overlay: sideOverlay,
  });
  app.className = ["app", ...cls].join(" ");
  const root = document.documentElement;
  for (const [key, prop, def, lo, hi] of SIZES) root.style.setProperty(prop, `${clamp(Number(store.get(key, def)) || def, lo, hi)}px`);
  const dock = document.getElementById("dock");
  if (dock) {
    if (cls.includes("chat-float")) {
      const b = floatBox(store.get("floatPos", null));
      Object.assign(dock.style, { left: `${b.left}px`, top: `${b.top}px`, width: `${b.width}px`, height: `${b.height}px` });
    } else dock.removeAttribute("style");
  }
  const sc = document.getElementById("scrim");
  if (sc) sc.hidden = !scrim;
  const mini = document.getElementById("mini");
  if (mini) mini.hidden = !(chat.open && chat.place === "mini");
  const focus = document.getElementById("focus");
  if (focus) focus.hidden = !(chat.open && chat.place === "focus");
}

const resizeCharts = () => requestAnimationFrame(() => emit("layout"));

export function toggleSide() {
  const w = windowsShown();
  if (!w.market && !w.nav) {
    store.set("wins", { market: true, nav: true });
    store.set("sideOff", false);
  } else store.set("sideOff", !store.get("sideOff", false));
  layout();
  resizeCharts();
}

export function toggleWindow(which) {
  const w = windowsShown();
  if (store.get("sideOff", false)) store.set("sideOff", false);
  w[which] = !w[which];
  store.set("wins", w);
  layout();
  resizeCharts();
}

// Shows a side window (restored, with its column), whatever its state was.
export function showWindow(which) {
  const w = windowsShown();
  w[which] = true;
  store.set("wins", w);
  if (store.get("sideOff", false)) store.set("sideOff", false);
  minimised.delete(which);
  layout();
  resizeCharts();
}

export function setMinimised(which, on) {
  if (on) minimised.add(which);
  else minimised.delete(which);
  layout();
  resizeCharts();
}

export function setSideOverlay(open) {
  sideOverlay = !!open;
  layout();
}
export const sideOverlayOpen = () => sideOverlay;

export function installSplitters() {
  const px = (key, def) => Number(store.get(key, def)) || def;
  const wire = (id, opts) => {
    const h = document.getElementById(id);
    if (h) splitter(h, opts);
  };
  const sized = (key, def, lo, hi, extra = {}) => ({
    min: lo,
    max: hi,
    get: () => px(key, def),
    set: (v) => {
      store.set(key, Math.round(v));
      layout();
    },
    done: (reset) => {
      if (reset) store.set(key, def);
      layout();
      resizeCharts();
    },
    ...extra,
  });
  wire("dockSplit", sized("dockW", 360, 300, 640, { invert: true }));
  wire("sideSplit", sized("sideW", 290, 210, 460));
  wire("winSplit", sized("mwPx", 300, 120, 900, { axis: "y" }));
}
