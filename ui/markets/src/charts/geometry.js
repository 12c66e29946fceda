// Floating chart windows as boxes {x, y, w, h} in an area {w, h}: where a window opens, how far
// it may be dragged and resized, snapping, the four arrangements and what an area resize does.
export const MIN_W = 320;
export const MIN_H = 200;
export const SNAP = 8;
const GAP = 4;

const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

// Inside the area where it fits; a window larger than the area keeps its top-left corner in it.
export function fitInside(box, area) {
  const w = Math.min(box.w, area.w);
  const h = Math.min(box.h, area.h);
  return { x: clamp(box.x, 0, Math.max(0, area.w - w)), y: clamp(box.y, 0, Math.max(0, area.h - h)), w, h };
}

// The box of the i-th window opened without a saved box (or with one), fitted to a real area.
export function openBox(i, area, saved = null) {
  const box = saved ? { ...saved } : { x: 40 + 28 * i, y: 30 + 28 * i, w: Math.min(560, area.w * 0.55), h: Math.min(380, area.h * 0.6) };
  return area.w > 300 && area.h > 200 ? fitInside(box, area) : box;
}

export function cascadeBox(i, area) {
  const at = 12 + 28 * (i % 8);
  return { x: at, y: at, w: Math.max(MIN_W, area.w * 0.62), h: Math.max(220, area.h * 0.62) };
}

// Snaps each edge to the area's edges and to other windows' edges within SNAP px.
export function snapBox(box, area, others = []) {
  const xs = [0, area.w];
  const ys = [0, area.h];
  for (const o of others) {
    xs.push(o.x, o.x + o.w);
    ys.push(o.y, o.y + o.h);
  }
  const near = (v, list) => list.find((t) => Math.abs(v - t) <= SNAP);
  let { x, y } = box;
  const left = near(x, xs);
  const right = near(x + box.w, xs);
  if (left !== undefined) x = left;
  else if (right !== undefined) x = right - box.w;
  const top = near(y, ys);
  const bottom = near(y + box.h, ys);
  if (top !== undefined) y = top;
  else if (bottom !== undefined) y = bottom - box.h;
  return { ...box, x, y };
}

// A drag by (dx, dy) from `start`: at least 120 px of the window stays in the area sideways, the
// top stays between 0 and 40 px short of the bottom; free windows snap.
export function dragBox(start, dx, dy, area, { snap = false, others = [] } = {}) {
  let box = { ...start, x: start.x + dx, y: start.y + dy };
  if (snap) box = snapBox(box, area, others);
  return { ...box, x: clamp(box.x, 120 - box.w, area.w - 120), y: clamp(box.y, 0, Math.max(0, area.h - 40)) };
}

// A resize from handle `dir` (n, s, e, w, ne, nw, se, sw): at least MIN_W by MIN_H, inside the area.
export function resizeBox(start, dir, dx, dy, area) {
  let left = start.x;
  let top = start.y;
  let right = start.x + start.w;
  let bottom = start.y + start.h;
  const minW = Math.min(MIN_W, area.w);
  const minH = Math.min(MIN_H, area.h);
  // A moved edge stays in the area, and 120 px of the window stay in view.
  if (dir.includes("w")) left = clamp(left + dx, 0, Math.max(0, Math.min(right - minW, area.w - 120)));
  if (dir.includes("e")) right = clamp(right + dx, Math.max(left + minW, 120), Math.max(left + minW, area.w));
  if (dir.includes("n")) top = clamp(top + dy, 0, bottom - minH);
  if (dir.includes("s")) bottom = clamp(bottom + dy, top + minH, Math.max(top + minH, area.h));
  return { x: left, y: top, w: right - left, h: bottom - top };
}

// The boxes of n windows (in z order) for "cascade", "tile", "cols" (side by side) or "rows" (stacked).
export function arrange(mode, n, area) {
  if (!n) return [];
  if (mode === "cascade") {
    const w = Math.max(MIN_W, area.w - 20 - 30 * (n - 1));
    const h = Math.max(220, area.h - 20 - 30 * (n - 1));
    return Array.from({ length: n }, (_, r) => ({ x: 10 + 30 * r, y: 10 + 30 * r, w, h }));
  }
  const cols = mode === "cols" ? n : mode === "rows" ? 1 : Math.ceil(Math.sqrt(n));
  const rows = Math.ceil(n / cols);
  const h = (area.h - GAP * (rows + 1)) / rows;
  const out = [];
  for (let r = 0; r < rows; r++) {
    const inRow = r === rows - 1 ? n - cols * (rows - 1) : cols;
    const w = (area.w - GAP * (inRow + 1)) / inRow;
    for (let c = 0; c < inRow; c++) out.push({ x: GAP + c * (w + GAP), y: GAP + r * (h + GAP), w, h });
  }
  return out;
}

// An area resize: free windows scale with it (at least MIN_W by MIN_H), others move back inside.
export function resizeArea(box, from, to, free) {
  if (!free || !(from.w > 0 && from.h > 0)) return fitInside(box, to);
  const kx = to.w / from.w;
  const ky = to.h / from.h;
  return fitInside({ x: box.x * kx, y: box.y * ky, w: Math.max(MIN_W, box.w * kx), h: Math.max(MIN_H, box.h * ky) }, to);
}
