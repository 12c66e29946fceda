// Drawings: how each drawing type is drawn, and which drawing (or handle) lies under a point.
// Geometry goes through G (xOfTime, y, plotW, priceH, pip, digits), so hit tests run on plain data.
import { fmtPrice } from "../scale.js";
import { font } from "./axes.js";

export const DRAW_COLOR = "#67e8f9";
export const ALERT_COLOR = "#fbbf24";
export const FIB_LEVELS = [0, 0.236, 0.382, 0.5, 0.618, 0.786, 1];

export const drawingColor = (d) => d.color || (d.alert ? ALERT_COLOR : DRAW_COLOR);

function distToSegment(px, py, x0, y0, x1, y1) {
  const dx = x1 - x0;
  const dy = y1 - y0;
  const len2 = dx * dx + dy * dy;
  const f = len2 ? Math.max(0, Math.min(1, ((px - x0) * dx + (py - y0) * dy) / len2)) : 0;
  return Math.hypot(px - (x0 + f * dx), py - (y0 + f * dy));
}

// End of a ray from (x0, y0) through (x1, y1) at the plot's edge (far above or below when vertical).
export function rayEnd(G, x0, y0, x1, y1) {
  if (x1 === x0) return [x0, y1 >= y0 ? 1e6 : -1e6];
  const edge = x1 > x0 ? G.plotW : 0;
  return [edge, y0 + ((y1 - y0) * (edge - x0)) / (x1 - x0)];
}

function pointInPolygon(x, y, pts) {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i];
    const [xj, yj] = pts[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

const screen = (G, pt) => [G.xOfTime(pt.t), G.y(pt.p)];

// Handles of a drawing in screen points: long and short have entry, stop, target and right edge.
export function handlesOf(G, d) {
  const pts = d.pts || [];
  if (d.type === "long" || d.type === "short") {
    if (pts.length < 3) return [];
    const xe = G.xOfTime(pts[0].t);
    const xr = G.xOfTime(pts[1].t);
    return [
      [xe, G.y(pts[0].p)],
      [xr, G.y(pts[1].p)],
      [xr, G.y(pts[2].p)],
      [xr, G.y(pts[0].p)],
    ];
  }
  return pts.map((pt) => screen(G, pt));
}

export function textBox(G, d) {
  const [x, y] = screen(G, d.pts[0]);
  const w = G.measure ? G.measure(d.text || "Text") : 7 * (d.text || "Text").length;
  return [x - 4, y - 16, x + w, y + 4];
}

// Whether (x, y) lies on the drawing's body.
export function onBody(G, d, x, y) {
  const pts = d.pts || [];
  if (!pts.length) return false;
  const s = pts.map((pt) => screen(G, pt));
  switch (d.type) {
    case "hline":
      return Math.abs(y - s[0][1]) <= 5;
    case "vline":
      return Math.abs(x - s[0][0]) <= 5;
    case "trend":
      return s.length > 1 && distToSegment(x, y, ...s[0], ...s[1]) <= 5;
    case "ray":
      return s.length > 1 && distToSegment(x, y, ...s[0], ...rayEnd(G, ...s[0], ...s[1])) <= 5;
    case "pen":
      for (let i = 1; i < s.length; i++) if (distToSegment(x, y, ...s[i - 1], ...s[i]) <= 5) return true;
      if (d.closed && s.length > 2) {
        if (distToSegment(x, y, ...s[s.length - 1], ...s[0]) <= 5) return true;
        return pointInPolygon(x, y, s);
      }
      return false;
    case "rect":
    case "fib":
    case "measure": {
      if (s.length < 2) return false;
      const [x0, x1] = [Math.min(s[0][0], s[1][0]), Math.max(s[0][0], s[1][0])];
      const [y0, y1] = [Math.min(s[0][1], s[1][1]), Math.max(s[0][1], s[1][1])];
      return x >= x0 - 4 && x <= x1 + 4 && y >= y0 - 4 && y <= y1 + 4;
    }
    case "long":
    case "short": {
      if (s.length < 3) return false;
      const ys = [s[1][1], s[2][1]];
      return x >= s[0][0] && x <= s[1][0] && y >= Math.min(...ys) && y <= Math.max(...ys);
    }
    case "text": {
      const [x0, y0, x1, y1] = textBox(G, d);
      return x >= x0 && x <= x1 && y >= y0 && y <= y1;
    }
    default:
      return false;
  }
}

// The drawing under (x, y), tested from the last drawn backwards; the selected one's handles first.
// Returns {drawing, handle} (handle -1 for the body) or null.
export function hitDrawing(G, drawings, x, y, selectedId) {
  const sel = selectedId ? drawings.find((d) => d.id === selectedId) : null;
  if (sel && sel.type !== "pen") {
    const hs = handlesOf(G, sel);
    for (let k = 0; k < hs.length; k++) if (Math.hypot(x - hs[k][0], y - hs[k][1]) <= 7) return { drawing: sel, handle: k };
  }
  for (let i = drawings.length - 1; i >= 0; i--) {
    if (onBody(G, drawings[i], x, y)) return { drawing: drawings[i], handle: -1 };
  }
  return null;
}

// Moves a handle of `d` (in place) to the point (t, p).
export function moveHandle(d, handle, t, p) {
  const pts = d.pts;
  if (d.type === "long" || d.type === "short") {
    if (handle === 0) {
      const dp = p - pts[0].p;
      pts[0] = { t, p };
      pts[1] = { t: pts[1].t, p: pts[1].p + dp };
      pts[2] = { t: pts[2].t, p: pts[2].p + dp };
    } else if (handle === 1 || handle === 2) pts[handle] = { t: pts[handle].t, p };
    else {
      pts[1] = { t, p: pts[1].p };
      pts[2] = { t, p: pts[2].p };
    }
    return;
  }
  if (pts[handle]) pts[handle] = { t, p };
}

export function drawDrawings(F, drawings, selectedId) {
  const { ctx } = F;
  for (const d of drawings) drawOne(F, ctx, d, d.id === selectedId);
  ctx.setLineDash([]);
  ctx.globalAlpha = 1;
  ctx.lineWidth = 1;
}

function drawOne(F, ctx, d, selected) {
  const pts = d.pts || [];
  if (!pts.length) return;
  const color = drawingColor(d);
  const pen = d.type === "pen";
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineWidth = pen ? (selected ? 2.4 : 1.8) : selected ? 2 : 1.4;
  ctx.lineJoin = pen ? "round" : "miter";
  ctx.lineCap = pen ? "round" : "butt";
  ctx.font = font(10, 600);
  const s = pts.map((pt) => screen(F, pt));
  switch (d.type) {
    case "trend":
      if (s.length > 1) line(ctx, ...s[0], ...s[1]);
      break;
    case "ray":
      if (s.length > 1) line(ctx, ...s[0], ...rayEnd(F, ...s[0], ...s[1]));
      break;
    case "hline":
      line(ctx, 0, s[0][1], F.plotW, s[0][1]);
      ctx.textAlign = "right";
      ctx.fillText(fmtPrice(pts[0].p, F.digits), F.plotW - 4, s[0][1] - 4);
      ctx.textAlign = "left";
      break;
    case "vline":
      line(ctx, s[0][0], 0, s[0][0], F.priceH);
      break;
    case "rect":
      if (s.length > 1) {
        ctx.globalAlpha = 0.1;
        ctx.fillRect(s[0][0], s[0][1], s[1][0] - s[0][0], s[1][1] - s[0][1]);
        ctx.globalAlpha = 1;
        ctx.strokeRect(s[0][0], s[0][1], s[1][0] - s[0][0], s[1][1] - s[0][1]);
      }
      break;
    case "fib":
      if (s.length > 1) drawFib(F, ctx, pts, s);
      break;
    case "long":
    case "short":
      if (s.length > 2) drawRisk(F, ctx, d, pts, s, selected);
      break;
    case "measure":
      if (s.length > 1) drawMeasure(F, ctx, pts, s);
      break;
    case "text":
      ctx.font = font(12, 600);
      ctx.fillText(d.text || "Text", s[0][0], s[0][1]);
      if (selected) {
        const w = ctx.measureText(d.text || "Text").width;
        ctx.lineWidth = 1;
        ctx.strokeRect(s[0][0] - 4, s[0][1] - 16, w + 8, 20);
      }
      break;
    case "pen":
      ctx.beginPath();
      ctx.moveTo(...s[0]);
      for (let i = 1; i < s.length; i++) ctx.lineTo(...s[i]);
      if (d.closed) ctx.closePath();
      ctx.stroke();
      break;
    default:
      return;
  }
  ctx.lineJoin = "miter";
  ctx.lineCap = "butt";
  if (selected && d.type !== "long" && d.type !== "short") {
    for (const [x, y] of s) {
      ctx.beginPath();
      ctx.arc(x, y, 4.5, 0, Math.PI * 2);
      ctx.fillStyle = F.bg;
      ctx.fill();
      ctx.lineWidth = 1.4;
      ctx.stroke();
    }
  }
}

function line(ctx, x0, y0, x1, y1) {
  ctx.beginPath();
  ctx.moveTo(x0, y0);
  ctx.lineTo(x1, y1);
  ctx.stroke();
}

// Fibonacci level L sits at p2 + (p1 - p2) × L.
export const fibPrice = (p1, p2, level) => p2 + (p1 - p2) * level;

function drawFib(F, ctx, pts, s) {
  const p1 = pts[0].p;
  const p2 = pts[1].p;
  const x0 = Math.min(s[0][0], s[1][0]);
  const x1 = Math.max(s[0][0], s[1][0], x0 + 40);
  ctx.lineWidth = 1;
  for (const L of FIB_LEVELS) {
    const p = fibPrice(p1, p2, L);
    const y = F.y(p);
    ctx.globalAlpha = L === 0 || L === 1 ? 0.9 : 0.6;
    line(ctx, x0, y, x1, y);
    ctx.fillText(`${(L * 100).toFixed(1)}%  ${fmtPrice(p, F.digits)}`, x0 + 2, y - 3);
  }
  ctx.globalAlpha = 0.5;
  ctx.setLineDash([3, 3]);
  line(ctx, ...s[0], ...s[1]);
  ctx.setLineDash([]);
  ctx.globalAlpha = 1;
}

// Labels of a long or short position drawing: target and stop distance in pips, and the ratio.
export function riskLabels(pts, pip) {
  const stop = Math.abs(pts[0].p - pts[1].p) / pip;
  const target = Math.abs(pts[2].p - pts[0].p) / pip;
  const ratio = stop > 0 ? target / stop : 0;
  return [`Target ${target.toFixed(1)} pips · ${ratio.toFixed(2)}R`, `Stop ${stop.toFixed(1)} pips`];
}

function drawRisk(F, ctx, d, pts, s, selected) {
  const xe = s[0][0];
  const xr = s[1][0];
  const ye = s[0][1];
  const ys = s[1][1];
  const yt = s[2][1];
  ctx.fillStyle = "rgba(45,212,191,.14)";
  ctx.fillRect(xe, Math.min(ye, yt), xr - xe, Math.abs(yt - ye));
  ctx.fillStyle = "rgba(251,113,133,.14)";
  ctx.fillRect(xe, Math.min(ye, ys), xr - xe, Math.abs(ys - ye));
  ctx.lineWidth = selected ? 2 : 1.4;
  line(ctx, xe, ye, xr, ye);
  const [tl, sl] = riskLabels(pts, F.pip);
  ctx.font = font(10, 600);
  ctx.fillStyle = "#2dd4bf";
  ctx.fillText(tl, xe + 4, yt + (yt < ye ? -4 : 12));
  ctx.fillStyle = "#fb7185";
  ctx.fillText(sl, xe + 4, ys + (ys < ye ? -4 : 12));
  if (selected) {
    for (const [x, y] of handlesOf(F, d)) {
      ctx.beginPath();
      ctx.arc(x, y, 4.5, 0, Math.PI * 2);
      ctx.fillStyle = F.bg;
      ctx.fill();
      ctx.stroke();
    }
  }
}

// The measure label: signed change, pips, percent and bar count.
export function measureLabel(p0, p1, bars, pip, digits) {
  const dp = p1 - p0;
  const sign = dp > 0 ? "+" : "";
  const pct = p0 ? (dp / p0) * 100 : 0;
  return `${sign}${fmtPrice(dp, digits)}  ·  ${(dp / pip).toFixed(1)} pips  ·  ${pct.toFixed(2)}%  ·  ${bars} bars`;
}

function drawMeasure(F, ctx, pts, s) {
  const rise = pts[1].p >= pts[0].p;
  ctx.fillStyle = rise ? "rgba(45,212,191,.12)" : "rgba(59,130,246,.14)";
  ctx.fillRect(s[0][0], s[0][1], s[1][0] - s[0][0], s[1][1] - s[0][1]);
  ctx.lineWidth = 1;
  line(ctx, ...s[0], ...s[1]);
  const bars = Math.round(F.indexOf(pts[1].t) - F.indexOf(pts[0].t));
  ctx.fillStyle = F.pal.legend;
  ctx.font = font(11, 600);
  ctx.fillText(measureLabel(pts[0].p, pts[1].p, bars, F.pip, F.digits), Math.min(s[0][0], s[1][0]), Math.min(s[0][1], s[1][1]) - 6);
}
