// The price series: candles (filled or hollow), OHLC bars, line and area, and tick volume.
// Candles and OHLC bars of one colour go into one path, so a frame costs a handful of canvas calls
// however many bars are on screen; only bars that are growing in are drawn one by one. Volume
// bars are rectangles on a shared base, filled one by one (see drawVolume).
import { clamp } from "../scale.js";

// Bars growing in after a load: 0..1 (1 when done), the eased height fraction at `now`.
export function growFraction(F, i) {
  if (i < F.growFrom) return 1;
  const k = i - F.growFrom;
  const f = (F.now - F.growStart - k * F.growGap) / 260;
  return f <= 0 ? 0 : f >= 1 ? 1 : f;
}
const ease = (f) => 1 - (1 - f) ** 3;

function bodyPath(ctx, x, y0, y1, u, rounded) {
  const top = Math.min(y0, y1);
  const h = Math.max(1, Math.abs(y1 - y0));
  const left = Math.round(x - u / 2);
  if (rounded && u >= 5 && h >= 3) ctx.roundRect(left, top, u, h, Math.min(1.6, u / 5));
  else ctx.rect(left, top, u, h);
}

// `pass` 0: up bars, 1: down bars. Wicks, bodies and outlines each in one path per pass.
export function drawCandles(F, hollowType) {
  const { ctx, cols, first, last, barW } = F;
  const u = Math.max(1, Math.floor(barW * F.body));
  const withBody = u > 2;
  for (let pass = 0; pass < 2; pass++) {
    const up = pass === 0;
    const wick = up ? F.c.upWick : F.c.downWick;
    const bodyColor = up ? (hollowType ? "" : F.c.upBody) : F.c.downBody;
    const border = up ? F.c.upBorder : F.c.downBorder;
    ctx.beginPath();
    for (let i = first; i <= last; i++) {
      if (cols.c[i] >= cols.o[i] !== up || i >= F.growFrom) continue;
      const x = Math.round(F.x(i)) + 0.5;
      ctx.moveTo(x, Math.round(F.y(cols.h[i])));
      ctx.lineTo(x, Math.round(F.y(cols.l[i])) + 1);
    }
    ctx.strokeStyle = wick;
    ctx.lineWidth = 1;
    ctx.stroke();
    if (!withBody) continue;
    ctx.beginPath();
    for (let i = first; i <= last; i++) {
      if (cols.c[i] >= cols.o[i] !== up || i >= F.growFrom) continue;
      bodyPath(ctx, F.x(i), Math.round(F.y(cols.o[i])), Math.round(F.y(cols.c[i])), u, true);
    }
    if (bodyColor) {
      ctx.fillStyle = bodyColor;
      ctx.fill();
      if (border) {
        ctx.strokeStyle = border;
        ctx.stroke();
      }
    } else {
      ctx.fillStyle = F.bg;
      ctx.fill();
      ctx.strokeStyle = wick;
      ctx.stroke();
    }
  }
  if (F.growFrom <= last) drawGrowing(F, hollowType, u, withBody);
}

function drawGrowing(F, hollowType, u, withBody) {
  const { ctx, cols, last } = F;
  for (let i = Math.max(F.first, F.growFrom); i <= last; i++) {
    const f = growFraction(F, i);
    if (f <= 0) continue;
    const e = ease(f);
    const o = cols.o[i];
    const up = cols.c[i] >= o;
    const c = o + (cols.c[i] - o) * e;
    const h = o + (cols.h[i] - o) * e;
    const l = o + (cols.l[i] - o) * e;
    ctx.globalAlpha = 0.35 + 0.65 * f;
    const x = Math.round(F.x(i)) + 0.5;
    ctx.strokeStyle = up ? F.c.upWick : F.c.downWick;
    ctx.beginPath();
    ctx.moveTo(x, Math.round(F.y(h)));
    ctx.lineTo(x, Math.round(F.y(l)) + 1);
    ctx.stroke();
    if (withBody) {
      const color = up ? (hollowType ? "" : F.c.upBody) : F.c.downBody;
      ctx.beginPath();
      bodyPath(ctx, F.x(i), Math.round(F.y(o)), Math.round(F.y(c)), u, true);
      ctx.fillStyle = color || F.bg;
      ctx.fill();
      if (!color) ctx.stroke();
    }
  }
  ctx.globalAlpha = 1;
}

export function drawOhlc(F) {
  const { ctx, cols, first, last, barW } = F;
  const u = Math.max(1, Math.floor(barW * F.body));
  const tick = Math.max(2, Math.floor(u / 2));
  ctx.lineWidth = 1;
  for (let pass = 0; pass < 2; pass++) {
    const up = pass === 0;
    ctx.beginPath();
    for (let i = first; i <= last; i++) {
      if (cols.c[i] >= cols.o[i] !== up) continue;
      const x = Math.round(F.x(i)) + 0.5;
      const yo = Math.round(F.y(cols.o[i])) + 0.5;
      const yc = Math.round(F.y(cols.c[i])) + 0.5;
      ctx.moveTo(x, Math.round(F.y(cols.h[i])));
      ctx.lineTo(x, Math.round(F.y(cols.l[i])) + 1);
      ctx.moveTo(x - tick, yo);
      ctx.lineTo(x, yo);
      ctx.moveTo(x, yc);
      ctx.lineTo(x + tick, yc);
    }
    ctx.strokeStyle = up ? F.c.upWick : F.c.downWick;
    ctx.stroke();
  }
}

// Closes as a smooth curve: quadratic segments through the midpoints of consecutive points.
function closePath(F, first, last) {
  const { ctx, cols } = F;
  let px = F.x(first);
  let py = F.y(cols.c[first]);
  ctx.moveTo(px, py);
  for (let i = first + 1; i <= last; i++) {
    const x = F.x(i);
    const y = F.y(cols.c[i]);
    ctx.quadraticCurveTo(px, py, (px + x) / 2, (py + y) / 2);
    px = x;
    py = y;
  }
  ctx.lineTo(px, py);
  return px;
}

export function drawLine(F, area) {
  const { ctx, first, last } = F;
  if (last < first) return;
  const color = F.c.line;
  if (area) {
    ctx.beginPath();
    const endX = closePath(F, first, last);
    ctx.lineTo(endX, F.priceH);
    ctx.lineTo(F.x(first), F.priceH);
    ctx.closePath();
    const g = ctx.createLinearGradient(0, 0, 0, F.priceH);
    g.addColorStop(0, hexAlpha(color, 0x48));
    g.addColorStop(1, hexAlpha(color, 0));
    ctx.fillStyle = g;
    ctx.fill();
  }
  ctx.beginPath();
  closePath(F, first, last);
  ctx.strokeStyle = color;
  ctx.lineWidth = 1.8;
  ctx.lineJoin = "round";
  ctx.stroke();
  ctx.lineJoin = "miter";
}

// "#rrggbb" with an alpha byte; other colour texts are used as they are.
export function hexAlpha(color, a) {
  if (/^#[0-9a-f]{6}$/i.test(color)) return color + clamp(a | 0, 0, 255).toString(16).padStart(2, "0");
  return color;
}

// Tick volume: the bottom 13% of the price area, scaled to the highest visible volume.
export function drawVolume(F) {
  const { ctx, cols, first, last, barW } = F;
  let top = 0;
  for (let i = first; i <= last; i++) if (cols.v[i] > top) top = cols.v[i];
  if (!(top > 0)) return;
  const hMax = F.priceH * 0.13;
  const u = Math.max(1, Math.floor(barW * F.body));
  // One fillRect a bar: as one path, bars standing on the same base have the rasteriser walk every
  // bar's edges on each row they share, several times the cost of the rectangles' own fill.
  for (let pass = 0; pass < 2; pass++) {
    const up = pass === 0;
    ctx.fillStyle = hexAlpha(up ? F.c.upWick : F.c.downWick, 0x26);
    for (let i = first; i <= last; i++) {
      if (cols.c[i] >= cols.o[i] !== up) continue;
      const h = (cols.v[i] / top) * hMax;
      ctx.fillRect(Math.round(F.x(i) - u / 2), F.priceH - h, u, h);
    }
  }
}
