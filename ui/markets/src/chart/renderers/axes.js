// Frame furniture: background, price grid and labels, time labels, day separators and sessions,
// vertical markers, the watermark, the last-price line, crosshair, status pill and replay text.
import { PRICE_AXIS_W } from "../model.js";
import { clamp, fmtClock, fmtLeft, fmtPrice, fmtTime, priceStep, timeLabelEvery } from "../scale.js";

export const FONT = "Inter Variable, Inter, system-ui, sans-serif";
export const font = (px, weight = 400) => `${weight} ${px}px ${FONT}`;

// A horizontal rule across the plot at y in the current stroke style, dashed by `dash`.
export function ruleAcross(ctx, y, width, dash) {
  ctx.setLineDash(dash);
  ctx.beginPath();
  ctx.moveTo(0, y);
  ctx.lineTo(width, y);
  ctx.stroke();
  ctx.setLineDash([]);
}

export function drawBackground(F) {
  const { ctx, w, h } = F;
  if (F.style.bg2) {
    const g = ctx.createLinearGradient(0, 0, 0, h);
    g.addColorStop(0, F.bg);
    g.addColorStop(1, F.style.bg2);
    ctx.fillStyle = g;
  } else ctx.fillStyle = F.bg;
  ctx.fillRect(0, 0, w, h);
}

export function drawEmpty(F, text, isError) {
  const { ctx } = F;
  ctx.font = font(13, 500);
  ctx.fillStyle = isError ? F.pal.err : F.pal.text;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text, F.plotW / 2, F.plotH / 2);
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
}

export function drawPriceGrid(F) {
  const { ctx, lo, hi, priceH, plotW } = F;
  const step = priceStep(lo, hi, priceH);
  // A scale that is not a finite span (or would need hundreds of rows) draws no grid.
  if (!(hi > lo) || !Number.isFinite(hi - lo) || (hi - lo) / step > 400) return;
  const grid = F.style.grid || "both";
  ctx.font = font(11);
  ctx.fillStyle = F.pal.text;
  ctx.textBaseline = "middle";
  ctx.strokeStyle = F.style.gridColor || F.pal.grid;
  ctx.lineWidth = 1;
  ctx.beginPath();
  const start = Math.ceil(lo / step);
  for (let k = start; k * step <= hi; k++) {
    const p = k * step;
    const y = Math.round(F.y(p)) + 0.5;
    if (y < 4 || y > priceH - 4) continue;
    if (grid !== "none") {
      ctx.moveTo(0, y);
      ctx.lineTo(plotW, y);
    }
    ctx.fillText(fmtPrice(p, F.digits), plotW + 8, y);
  }
  ctx.stroke();
  ctx.textBaseline = "alphabetic";
}

const DAY = 86400;

export function drawTimeLabels(F) {
  const { ctx, cols, first, last, plotW, plotH, tf } = F;
  const every = timeLabelEvery(F.barW);
  const grid = F.style.grid || "both";
  ctx.font = font(11);
  ctx.fillStyle = F.pal.text;
  ctx.textAlign = "center";
  ctx.lineWidth = 1;
  const gridColor = F.style.gridColor || F.pal.grid;
  // Day changes below one day: a dashed line, and the next label shows the date.
  let dayLabel = false;
  if (tf < DAY) {
    ctx.setLineDash([4, 4]);
    ctx.strokeStyle = "rgba(103,232,249,0.08)";
    ctx.beginPath();
    for (let i = Math.max(1, first); i <= last; i++) {
      if (Math.floor(cols.t[i] / DAY) === Math.floor(cols.t[i - 1] / DAY)) continue;
      const x = Math.round(F.x(i)) + 0.5;
      ctx.moveTo(x, 0);
      ctx.lineTo(x, plotH);
    }
    ctx.stroke();
    ctx.setLineDash([]);
  }
  ctx.strokeStyle = gridColor;
  ctx.beginPath();
  let prevDay = first > 0 ? Math.floor(cols.t[first - 1] / DAY) : -1;
  for (let i = first; i <= last; i++) {
    const day = Math.floor(cols.t[i] / DAY);
    if (day !== prevDay && prevDay !== -1) dayLabel = true;
    prevDay = day;
    if (i % every) continue;
    const x = Math.round(F.x(i)) + 0.5;
    if (x < 24 || x > plotW - 24) continue;
    if (grid === "both") {
      ctx.moveTo(x, 0);
      ctx.lineTo(x, plotH);
    }
    let text;
    if (tf < DAY && dayLabel) {
      const d = fmtTime(cols.t[i], tf, true);
      text = `${d.slice(5, 10)} ${fmtClock(cols.t[i])}`;
      dayLabel = false;
    } else text = fmtTime(cols.t[i], tf);
    ctx.fillText(text, x, plotH + 16);
  }
  ctx.stroke();
  ctx.textAlign = "left";
}

export function drawAxisLines(F) {
  const { ctx, plotW, plotH, h } = F;
  ctx.strokeStyle = F.pal.axis;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(plotW + 0.5, 0);
  ctx.lineTo(plotW + 0.5, h);
  ctx.moveTo(0, plotH + 0.5);
  ctx.lineTo(F.w, plotH + 0.5);
  ctx.stroke();
}

const SESSIONS = [
  ["Asia", 0, 9, "rgba(96,165,250,0.035)"],
  ["London", 7, 16, "rgba(45,212,191,0.035)"],
  ["New York", 12, 21, "rgba(251,191,36,0.03)"],
];

// Sessions, below H4: a light fill for each session's hours of every visible day.
export function drawSessions(F) {
  const { ctx, cols, first, last, plotH } = F;
  if (F.tf >= 14400 || last < first) return;
  const d0 = Math.floor(cols.t[first] / DAY);
  const d1 = Math.floor(cols.t[last] / DAY);
  ctx.font = font(10, 500);
  for (let d = d0; d <= d1; d++) {
    for (const [name, a, b, color] of SESSIONS) {
      const x0 = F.xOfTime(d * DAY + a * 3600) - F.barW / 2;
      const x1 = F.xOfTime(d * DAY + b * 3600) - F.barW / 2;
      if (x1 < 0 || x0 > F.plotW) continue;
      ctx.fillStyle = color;
      ctx.fillRect(x0, 0, x1 - x0, plotH);
      if (x1 - x0 > 46) {
        ctx.fillStyle = F.pal.muted;
        ctx.fillText(name, Math.max(4, x0 + 4), 14);
      }
    }
  }
}

const WEEKDAY = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTH = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function drawSeparators(F) {
  const { ctx, cols, first, last, plotH } = F;
  if (F.tf >= DAY) return;
  ctx.setLineDash([3, 5]);
  ctx.strokeStyle = "rgba(174,180,200,0.16)";
  ctx.font = font(10);
  ctx.fillStyle = F.pal.muted;
  for (let i = Math.max(1, first); i <= last; i++) {
    if (Math.floor(cols.t[i] / DAY) === Math.floor(cols.t[i - 1] / DAY)) continue;
    const x = Math.round(F.x(i) - F.barW / 2) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, plotH);
    ctx.stroke();
    const d = new Date(cols.t[i] * 1000);
    ctx.fillText(`${WEEKDAY[d.getUTCDay()]} ${d.getUTCDate()} ${MONTH[d.getUTCMonth()]}`, x + 4, plotH - 6);
  }
  ctx.setLineDash([]);
}

export function drawVMarkers(F, markers) {
  const { ctx, plotH } = F;
  ctx.font = font(10, 600);
  for (const m of markers) {
    const x = Math.round(F.xOfTime(m.time)) + 0.5;
    if (x < 0 || x > F.plotW) continue;
    ctx.strokeStyle = m.color || "#67e8f9";
    ctx.setLineDash([4, 3]);
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, plotH);
    ctx.stroke();
    ctx.setLineDash([]);
    if (m.label) {
      ctx.fillStyle = m.color || "#67e8f9";
      ctx.fillText(String(m.label), x + 4, 26);
    }
  }
}

export function drawWatermark(F, markText, text) {
  const { ctx, plotW, priceH } = F;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  if (markText) {
    ctx.font = font(clamp(plotW / 9, 24, 84), 700);
    ctx.fillStyle = F.style.markColor || "rgba(255,255,255,0.045)";
    ctx.fillText(markText, plotW / 2, priceH / 2);
  }
  if (text) {
    const size = clamp(plotW / 24, 14, 32);
    ctx.font = font(size, 600);
    ctx.fillStyle = "rgba(103,232,249,0.065)";
    ctx.fillText(text, plotW / 2, priceH / 2 + (markText ? clamp(plotW / 9, 24, 84) * 0.8 : 0));
  }
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
}

// A price tag on the axis.
export function axisTag(F, y, text, fill, color = "#07080f") {
  const { ctx, plotW } = F;
  ctx.fillStyle = fill;
  ctx.beginPath();
  ctx.roundRect(plotW + 1, y - 9, PRICE_AXIS_W - 2, 18, 3);
  ctx.fill();
  ctx.fillStyle = color;
  ctx.font = font(11, 600);
  ctx.textBaseline = "middle";
  ctx.fillText(text, plotW + 6, y);
  ctx.textBaseline = "alphabetic";
}

// True when it drew the countdown to the bar's close, which changes every second.
export function drawLastPrice(F, nowSec, replaying) {
  const { ctx, cols, n, plotW } = F;
  if (!n) return false;
  const i = n - 1;
  const up = cols.c[i] >= cols.o[i];
  const color = up ? F.c.upWick : F.c.downWick;
  const y = Math.round(F.y(cols.c[i])) + 0.5;
  ctx.globalAlpha = 0.42;
  ctx.strokeStyle = color;
  ruleAcross(ctx, y, plotW, [1.5, 3]);
  ctx.globalAlpha = 1;
  axisTag(F, y, fmtPrice(cols.c[i], F.digits), color);
  if (F.tf < DAY && !replaying && !F.boxType) {
    const left = cols.t[i] + F.tf - nowSec;
    if (left > 0 && left <= F.tf) {
      ctx.fillStyle = F.pal.tag;
      ctx.fillRect(plotW + 1, y + 9, PRICE_AXIS_W - 2, 15);
      ctx.fillStyle = F.pal.text;
      ctx.font = font(10);
      ctx.fillText(fmtLeft(left), plotW + 6, y + 20);
      return true;
    }
  }
  return false;
}

export function drawCrosshair(F, cx, cy, linkedX) {
  const { ctx, plotW, plotH } = F;
  ctx.strokeStyle = F.pal.crosshair;
  ctx.setLineDash([2, 4]);
  ctx.lineWidth = 1;
  ctx.beginPath();
  const x = Math.round(cx) + 0.5;
  ctx.moveTo(x, 0);
  ctx.lineTo(x, plotH);
  if (!linkedX && cy >= 0) {
    const y = Math.round(cy) + 0.5;
    ctx.moveTo(0, y);
    ctx.lineTo(plotW, y);
  }
  ctx.stroke();
  ctx.setLineDash([]);
  if (linkedX) return;
  if (cy >= 0 && cy <= F.priceH) axisTag(F, cy, fmtPrice(F.priceAt(cy), F.digits), F.pal.tag, F.pal.legend);
  const idx = Math.round(F.barAt(cx));
  const t = F.timeAt(idx);
  if (Number.isFinite(t)) {
    const text = fmtTime(t, F.tf, true);
    ctx.font = font(11, 500);
    const tw = ctx.measureText(text).width + 12;
    const left = clamp(cx - tw / 2, 0, plotW - tw);
    ctx.fillStyle = F.pal.tag;
    ctx.fillRect(left, plotH + 2, tw, 20);
    ctx.fillStyle = F.pal.legend;
    ctx.fillText(text, left + 6, plotH + 16);
  }
}

// Status pill, top right: red outline for errors, a turning arc for "hist".
export function drawStatus(F, status, now, replaying) {
  if (!status || !status.text) return;
  const { ctx, plotW } = F;
  ctx.font = font(11, 500);
  const spin = status.kind === "hist" ? 16 : 0;
  const tw = ctx.measureText(status.text).width + 20 + spin;
  const x = Math.max(4, plotW - tw - 8);
  const y = replaying ? 40 : 8;
  ctx.fillStyle = F.pal.float;
  ctx.beginPath();
  ctx.roundRect(x, y, tw, 22, 11);
  ctx.fill();
  if (status.kind === "err") {
    ctx.strokeStyle = F.pal.err;
    ctx.stroke();
  }
  if (spin) {
    const a = (now / 160) % (Math.PI * 2);
    ctx.strokeStyle = "#67e8f9";
    ctx.lineWidth = 1.6;
    ctx.beginPath();
    ctx.arc(x + 14, y + 11, 5, a, a + Math.PI * 1.3);
    ctx.stroke();
    ctx.lineWidth = 1;
  }
  ctx.fillStyle = status.kind === "err" ? F.pal.err : F.pal.legend;
  ctx.textBaseline = "middle";
  ctx.fillText(status.text, x + 10 + spin, y + 11.5);
  ctx.textBaseline = "alphabetic";
}

export function drawReplayText(F, t) {
  const { ctx, plotW } = F;
  const text = `REPLAY · ${fmtTime(t, F.tf, true)}`;
  ctx.font = font(12, 700);
  ctx.fillStyle = F.pal.warn;
  ctx.textAlign = "right";
  ctx.fillText(text, plotW - 10, 24);
  ctx.textAlign = "left";
}
