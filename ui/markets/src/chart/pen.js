// Finishing a pen stroke (screen points): the plain pen keeps a simplified stroke; the smart pen
// turns an almost straight stroke into a trend line and a rough box into a rectangle.

function perpDist(p, a, b) {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len = Math.hypot(dx, dy);
  if (!len) return Math.hypot(p[0] - a[0], p[1] - a[1]);
  return Math.abs(dy * p[0] - dx * p[1] + b[0] * a[1] - b[1] * a[0]) / len;
}

// Ramer-Douglas-Peucker simplification at tolerance eps.
export function simplify(pts, eps) {
  if (pts.length < 3) return pts.slice();
  let idx = 0;
  let max = 0;
  for (let i = 1; i < pts.length - 1; i++) {
    const d = perpDist(pts[i], pts[0], pts[pts.length - 1]);
    if (d > max) {
      max = d;
      idx = i;
    }
  }
  if (max <= eps) return [pts[0], pts[pts.length - 1]];
  const left = simplify(pts.slice(0, idx + 1), eps);
  return left.slice(0, -1).concat(simplify(pts.slice(idx), eps));
}

const pathLength = (pts) => {
  let L = 0;
  for (let i = 1; i < pts.length; i++) L += Math.hypot(pts[i][0] - pts[i - 1][0], pts[i][1] - pts[i - 1][1]);
  return L;
};

// Returns {type, pts (screen points), closed} or null for nothing.
export function finishStroke(pts, smart) {
  const L = pathLength(pts);
  if (pts.length < 2 || L < 6) return null;
  if (!smart) return { type: "pen", pts: simplify(pts, 1.2) };
  const first = pts[0];
  const last = pts[pts.length - 1];
  const s = Math.hypot(last[0] - first[0], last[1] - first[1]);
  if (s / L > 0.92) return { type: "trend", pts: [first, last] };
  if (s < Math.max(18, 0.12 * L)) {
    const loop = simplify([...pts, first], 0.035 * L).slice(0, -1);
    if (loop.length === 4 || loop.length === 5) {
      const xs = loop.map((p) => p[0]);
      const ys = loop.map((p) => p[1]);
      const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
      const bw = x1 - x0;
      const bh = y1 - y0;
      const boxy = loop.every(
        ([x, y]) => Math.min(x - x0, x1 - x) <= 0.2 * bw && Math.min(y - y0, y1 - y) <= 0.2 * bh,
      );
      if (boxy) return { type: "rect", pts: [[x0, y0], [x1, y1]] };
    }
    if (loop.length >= 3 && loop.length <= 8) return { type: "pen", pts: loop, closed: true };
    return { type: "pen", pts: simplify(pts, 2.5), closed: true };
  }
  return { type: "pen", pts: simplify(pts, Math.max(4, 0.03 * L)) };
}
