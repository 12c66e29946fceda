// View state: bar width, scroll offset, price zoom and shift, and the easing of zoom and glide.
// Plain functions over a plain object, so the rules are tested without a canvas.
import { Y_ZOOM_MAX, Y_ZOOM_MIN } from "./model.js";
import { barAtX, clamp, clampBarW, clampOffset, xOfBar } from "./scale.js";

export function newView(rightPad = 6, barW = 6) {
  return { barW: clampBarW(barW), offset: -rightPad, rightPad, yZoom: 1, yShift: 0, goalW: 0, anchorX: 0, glide: 0 };
}

export const isLive = (view, replaying) => view.offset < 0.5 && !replaying;

// Keeps the bar under `x` there after the width changed to `w`.
function keepAnchor(view, n, plotW, w, x) {
  const idx = barAtX(x, n, plotW, view.barW, view.offset);
  view.barW = w;
  view.offset = clampOffset(n - 1 - idx - (plotW - w / 2 - x) / w, n, plotW, w);
}

export function zoomTo(view, w, anchorX) {
  view.goalW = clampBarW(w);
  view.anchorX = anchorX;
}

// Anchor of a zoom: the newest bar while live, else the pointer.
export function zoomAnchor(view, n, plotW, pointerX, replaying) {
  return isLive(view, replaying) && n ? xOfBar(n - 1, n, plotW, view.barW, view.offset) : pointerX;
}

// One frame of zoom easing; true while still moving.
export function stepZoom(view, dt, n, plotW) {
  if (!view.goalW) return false;
  const goal = view.goalW;
  let w = view.barW + (goal - view.barW) * (1 - Math.exp(-clamp(dt, 0, 48) / 55));
  if (Math.abs(goal - w) <= 0.02) {
    w = goal;
    view.goalW = 0;
  }
  keepAnchor(view, n, plotW, w, view.anchorX);
  return view.goalW !== 0;
}

// Pans by a pixel delta: dragging right (dx > 0) shows older bars.
export function panBy(view, dx, n, plotW) {
  const before = view.offset;
  view.offset = clampOffset(view.offset + dx / view.barW, n, plotW, view.barW);
  return view.offset !== before;
}

// Release speed in px/ms from samples [[time ms, x], ...] of the last 90 ms; 0 for no glide.
export function releaseSpeed(samples, now) {
  const recent = samples.filter((s) => now - s[0] <= 90);
  if (recent.length < 2) return 0;
  const last = recent[recent.length - 1];
  if (now - last[0] > 60) return 0;
  const first = recent[0];
  const dt = last[0] - first[0];
  if (dt <= 0) return 0;
  const v = (last[1] - first[1]) / dt;
  return Math.abs(v) > 0.25 ? v : 0;
}

// One frame of glide; true while still moving.
export function stepGlide(view, dt, n, plotW) {
  if (!view.glide) return false;
  dt = clamp(dt, 0, 48);
  const moved = panBy(view, view.glide * dt, n, plotW);
  view.glide *= Math.exp(-dt / 320);
  if (Math.abs(view.glide) < 0.015 || !moved) view.glide = 0;
  return view.glide !== 0;
}

export const wheelZoomFactor = (dy, ctrl) => Math.exp(clamp(-dy * (ctrl ? 0.012 : 0.0025), -0.35, 0.35));
export const axisWheelFactor = (dy) => Math.exp(clamp(dy * 0.0015, -0.3, 0.3));
export const clampYZoom = (z) => clamp(z, Y_ZOOM_MIN, Y_ZOOM_MAX);

// Wheel deltas in pixels: line mode counts 16 px, page mode 400 px.
export function wheelPixels(e) {
  const k = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
  return [e.deltaX * k, e.deltaY * k];
}

// What a wheel event does over the plot: "pan" or "zoom" (a gesture keeps its kind for 150 ms).
export function wheelKind(dx, dy, shift, ctrl) {
  if (ctrl) return "zoom";
  return Math.abs(dx) > 1.2 * Math.abs(dy) || shift ? "pan" : "zoom";
}
