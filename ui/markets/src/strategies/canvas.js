// The result charts of the lab and the tester: lines and bars on canvases at the device pixel
// ratio, sized to their box.

const css = (name, fallback) => {
  const v = getComputedStyle(document.body).getPropertyValue(name).trim();
  return v || fallback;
};

// A canvas filling `box` (its CSS size) with its drawing context scaled to the pixel ratio.
export function canvasIn(box, height) {
  let c = box.querySelector("canvas");
  if (!c) {
    c = document.createElement("canvas");
    box.append(c);
  }
  const dpr = globalThis.devicePixelRatio || 1;
  const w = Math.max(40, Math.floor(box.clientWidth || 320));
  const h = height;
  // Resizing a canvas reallocates it: only when its size changed (the replay redraws every step).
  if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
    c.style.width = `${w}px`;
    c.style.height = `${h}px`;
    c.width = Math.round(w * dpr);
    c.height = Math.round(h * dpr);
  }
  const ctx = c.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.font = `10px ${css("--font", "sans-serif")}`;
  return { c, ctx, w, h };
}

function extent(series) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of series) {
    for (const v of s.values) {
      if (!Number.isFinite(v)) continue;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  if (!Number.isFinite(lo)) return [0, 1];
  if (lo === hi) return [lo - 1, hi + 1];
  return [lo, hi];
}

// Lines over one vertical scale; `zero` draws a base line at that value. `axis` gives the chart its
// scale: value labels at the right by `axis.format` with their grid lines, and `axis.from` and
// `axis.to` under the two ends.
export function drawLines(box, series, { height = 150, zero = null, fill = false, axis = null } = {}) {
  const { ctx, w: fullW, h: fullH } = canvasIn(box, height);
  const [lo0, hi0] = extent(series);
  const lo = zero === null ? lo0 : Math.min(lo0, zero);
  const hi = zero === null ? hi0 : Math.max(hi0, zero);
  const w = axis ? Math.max(40, fullW - 64) : fullW;
  const h = axis && (axis.from || axis.to) ? fullH - 16 : fullH;
  const y = (v) => 4 + (h - 8) * (1 - (v - lo) / (hi - lo || 1));
  if (axis) {
    const format = typeof axis.format === "function" ? axis.format : (v) => String(v);
    ctx.fillStyle = css("--muted", "#8d95ab");
    ctx.strokeStyle = css("--line", "#333");
    ctx.lineWidth = 1;
    ctx.textBaseline = "middle";
    for (let k = 0; k <= 3; k++) {
      const v = lo + ((hi - lo) * k) / 3;
      const at = Math.round(y(v)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(0, at);
      ctx.lineTo(w, at);
      ctx.stroke();
      ctx.fillText(format(v), w + 6, Math.min(h - 6, Math.max(6, at)));
    }
    ctx.textBaseline = "alphabetic";
    if (axis.from) ctx.fillText(axis.from, 2, fullH - 3);
    if (axis.to) {
      ctx.textAlign = "right";
      ctx.fillText(axis.to, w, fullH - 3);
      ctx.textAlign = "left";
    }
  }
  if (zero !== null) {
    ctx.strokeStyle = css("--line2", "#444");
    ctx.beginPath();
    ctx.moveTo(0, y(zero));
    ctx.lineTo(w, y(zero));
    ctx.stroke();
  }
  for (const s of series) {
    const n = s.values.length;
    if (!n) continue;
    const x = (i) => (n === 1 ? w / 2 : (i / (n - 1)) * (w - 2) + 1);
    ctx.strokeStyle = s.color || "#22d3ee";
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    for (let i = 0; i < n; i++) i ? ctx.lineTo(x(i), y(s.values[i])) : ctx.moveTo(x(i), y(s.values[i]));
    ctx.stroke();
    if (fill) {
      ctx.lineTo(x(n - 1), h);
      ctx.lineTo(x(0), h);
      ctx.closePath();
      ctx.globalAlpha = 0.15;
      ctx.fillStyle = s.color || "#22d3ee";
      ctx.fill();
      ctx.globalAlpha = 1;
    }
  }
  return { plotW: w, plotH: h };
}

// The drawdown (fractions, drawn downwards from the top); `label` writes its deepest point as a
// percentage at the right, beside a chart drawn with an axis.
export function drawDrawdown(box, series, height = 60, { label = false } = {}) {
  const { ctx, w: fullW, h } = canvasIn(box, height);
  const w = label ? Math.max(40, fullW - 64) : fullW;
  const n = series.length;
  let max = 0;
  for (const v of series) if (v > max) max = v;
  if (!n || !max) return;
  ctx.fillStyle = "rgba(251,113,133,0.35)";
  ctx.strokeStyle = "rgba(251,113,133,0.9)";
  ctx.beginPath();
  ctx.moveTo(0, 0);
  for (let i = 0; i < n; i++) ctx.lineTo((i / Math.max(1, n - 1)) * w, (series[i] / max) * (h - 2));
  ctx.lineTo(w, 0);
  ctx.closePath();
  ctx.fill();
  ctx.stroke();
  if (label) {
    ctx.fillStyle = css("--muted", "#8d95ab");
    ctx.textBaseline = "top";
    ctx.fillText("0%", w + 6, 1);
    ctx.textBaseline = "bottom";
    ctx.fillText(`−${(max * 100).toFixed(2)}%`, w + 6, h - 1);
    ctx.textBaseline = "alphabetic";
  }
}

// Bars from a zero line; `labels[i]` under bar i when given; `marks` outlines chosen bars.
// Returns the bars' left edges and width for hit tests.
export function drawBars(box, values, { height = 120, labels = [], colors = null, marks = new Set() } = {}) {
  const { ctx, w, h } = canvasIn(box, height);
  const n = values.length;
  const base = h - 14;
  let top = 0;
  for (const v of values) if (Math.abs(v) > top) top = Math.abs(v);
  const anyNeg = values.some((v) => v < 0);
  const zeroY = anyNeg ? base / 2 : base;
  const span = anyNeg ? base / 2 - 4 : base - 4;
  const bw = w / Math.max(1, n);
  ctx.strokeStyle = css("--line2", "#444");
  ctx.beginPath();
  ctx.moveTo(0, zeroY);
  ctx.lineTo(w, zeroY);
  ctx.stroke();
  ctx.fillStyle = css("--muted", "#888");
  ctx.textAlign = "center";
  for (let i = 0; i < n; i++) {
    const v = values[i];
    const bh = top ? (Math.abs(v) / top) * span : 0;
    ctx.fillStyle = colors ? colors[i] : v < 0 ? "rgba(251,113,133,0.85)" : "rgba(45,212,191,0.85)";
    const x = i * bw + bw * 0.15;
    ctx.fillRect(x, v < 0 ? zeroY : zeroY - bh, bw * 0.7, bh);
    if (marks.has(i)) {
      ctx.strokeStyle = "#fbbf24";
      ctx.lineWidth = 2;
      ctx.strokeRect(x - 1, 2, bw * 0.7 + 2, base - 2);
      ctx.lineWidth = 1;
    }
    if (labels[i]) {
      ctx.fillStyle = css("--muted", "#888");
      ctx.fillText(labels[i], i * bw + bw / 2, h - 3);
    }
  }
  return { bw, n };
}
