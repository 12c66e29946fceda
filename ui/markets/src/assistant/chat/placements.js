// The chat's placements: which one is open and stored, where the log and the composer are
// mounted, the ask bars shown only on the charts, and the floating window dragged and sized.
import { emit, store } from "../../store.js";
import { toast } from "../../kit/pop.js";
import { chat as place, layout } from "../../app/layout.js";
import { nextPlace, placeName, placeOf } from "../chat-rules.js";
import { mountFocusChart } from "./focus-chart.js";
import { paint, paintMini } from "./log.js";
import { byId, inField } from "./state.js";

function storePlace() {
  store.set("chatMode", place.place);
  store.set("chatOpen", place.open);
}

// When the layout last placed the dock: its own size changes then are not the user's.
let placedAt = 0;

export function setMode(mode) {
  placedAt = performance.now();
  place.place = placeOf(mode);
  place.open = true;
  storePlace();
  emit("chat:layout", place.place);
  mountBody();
  layout();
  paint();
  requestAnimationFrame(() => emit("layout"));
  setTimeout(() => focusInput(), 60);
}

export function toggle() {
  if (place.open) close();
  else setMode(place.place);
}

export function close() {
  place.open = false;
  storePlace();
  emit("chat:layout", place.place);
  mountBody();
  layout();
  requestAnimationFrame(() => emit("layout"));
}

export function cycle() {
  setMode(nextPlace(place.place));
  toast(`Tovik: ${placeName(place.place)}   Ctrl Shift J`, "", 1600);
}

export function reveal() {
  if (place.open) return;
  let mode = place.place;
  if (mode === "focus") mode = "dock";
  if (mode === "dock" && innerWidth < 980) mode = "mini";
  setMode(mode);
}

// A little after the move, so it lands on the laid-out composer; by then the user may be typing
// in another field (the command bar, opened at once), which keeps the focus.
function focusInput() {
  if (place.open && place.place === "chart") return;
  const input = byId("chatInput");
  const now = document.activeElement;
  if (now && now !== input && inField(now)) return;
  if (input && input.offsetParent !== null) input.focus();
}

// The log and the composer live in the dock, or in the focus view in focus.
export function mountBody() {
  const body = byId("chatBody");
  if (!body) return;
  const target = place.open && place.place === "focus" ? byId("focusSide") : byId("dock");
  if (target && body.parentElement !== target) target.append(body);
  if (place.open && place.place === "focus") mountFocusChart();
  paintMini();
  paintAskBars();
}

export function paintAskBars() {
  const on = place.open && place.place === "chart";
  for (const bar of document.querySelectorAll(".askbar")) bar.hidden = !on;
}

// The floating window is dragged by its head and kept inside the page.
export function wireFloatDrag() {
  const dock = byId("dock");
  const head = dock.querySelector(".cd-head");
  head.addEventListener("pointerdown", (e) => {
    if (!document.getElementById("app").classList.contains("chat-float") || e.target.closest("button")) return;
    const r = dock.getBoundingClientRect();
    const dx = e.clientX - r.left;
    const dy = e.clientY - r.top;
    const moveTo = (ev) => {
      const x = Math.min(Math.max(ev.clientX - dx, 8), innerWidth - 140);
      const y = Math.min(Math.max(ev.clientY - dy, 8), innerHeight - 60);
      dock.style.left = `${x}px`;
      dock.style.top = `${y}px`;
    };
    const end = () => {
      removeEventListener("pointermove", moveTo);
      removeEventListener("pointerup", end);
      storeFloat();
    };
    addEventListener("pointermove", moveTo);
    addEventListener("pointerup", end);
  });
  new ResizeObserver(() => {
    if (!document.getElementById("app").classList.contains("chat-float") || performance.now() - placedAt < 600) return;
    if (dock.getBoundingClientRect().width > 200) storeFloat();
  }).observe(dock);
}

function storeFloat() {
  const r = byId("dock").getBoundingClientRect();
  store.set("floatPos", { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) });
}
