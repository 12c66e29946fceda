// Coordinates and scales: pure functions of the view state, shared by the views and the input
// handlers and tested on plain numbers.
import { BAR_W_MAX, BAR_W_MIN, PRICE_AXIS_W, TIME_AXIS_H } from "./model.js";

export const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);

// Plot and pane sizes for a canvas of w by h CSS px with `panes` study panes.
export function layout(w, h, panes = 0) {
  const plotW = Math.max(1, w - PRICE_AXIS_W);
  const plotH = Math.max(1, h - TIME_AXIS_H);
  const paneH = panes ? clamp(Math.round(plotH * 0.17), 56, 130) : 0;
  const priceH = Math.max(40, plotH - paneH * panes);
  return { w, h, plotW, plotH, paneH, priceH };
}

export const visibleCount = (plotW, barW) => Math.ceil(plotW / barW) + 1;

// First and last visible bar indexes, or last < first when none is on screen.
export function visibleRange(n, plotW, barW, offset) {
  const last = Math.min(n - 1, Math.floor(n - 1 - offset));
  const first = Math.max(0, last - visibleCount(plotW, barW));
  return { first, last };
}

export const xOfBar = (i, n, plotW, barW, offset) => plotW - (n - 1 - i - offset) * barW - barW / 2;
export const barAtX = (x, n, plotW, barW, offset) => n - 1 - offset - (plotW - barW / 2 - x) / barW;

export function clampOffset(offset, n, plotW, barW) {
  const lo = -Math.floor(0.7 * visibleCount(plotW, barW));
  const hi = Math.max(0, n - 10);
  return clamp(offset, lo, hi);
}

export const clampBarW = (w) => clamp(w, BAR_W_MIN, BAR_W_MAX);

// Lowest low and highest high of bars first..last; 0..1 when there are none.
export function barsRange(cols, first, last) {
  let lo = Infinity;
  let hi = -Infinity;
  for (let i = first; i <= last; i++) {
    if (cols.l[i] < lo) lo = cols.l[i];
    if (cols.h[i] > hi) hi = cols.h[i];
  }
  return lo <= hi ? { lo, hi } : { lo: 0, hi: 1 };
}

// The padded, shifted and zoomed scale. `extra` are prices that widen it (fitted orders, levels):
// each as [price, within] where within is how many bar ranges away it may lie.
export function priceScale(lo, hi, { yZoom = 1, yShift = 0, extra = null } = {}) {
  const range0 = hi - lo;
  if (extra && range0 > 0) {
    for (const [p, within] of extra) {
      if (!Number.isFinite(p)) continue;
      if (p < lo && lo - p <= within * range0) lo = p;
      if (p > hi && p - hi <= within * range0) hi = p;
    }
  }
  let range = hi - lo;
  let pad = range * 0.06;
  if (!(range > 0)) pad = Math.abs(lo) * 0.001 || 1;
  lo -= pad;
  hi += pad;
  const mid = (lo + hi) / 2 + yShift;
  const half = ((hi - lo) / 2) * yZoom;
  return { lo: mid - half, hi: mid + half };
}

export const yOfPrice = (p, lo, hi, priceH) => 8 + ((hi - p) / (hi - lo)) * (priceH - 16);
export const priceAtY = (y, lo, hi, priceH) => hi - ((y - 8) / (priceH - 16)) * (hi - lo);

// One frame of the glide of the drawn range towards the goal. Returns the new [lo, hi].
export function glideRange(curLo, curHi, lo, hi, dt, jump = false) {
  const range = hi - lo;
  if (jump || !Number.isFinite(curLo) || !Number.isFinite(curHi)) return [lo, hi];
  if (Math.abs(curLo - lo) > 2 * range || Math.abs(curHi - hi) > 2 * range) return [lo, hi];
  const k = 1 - Math.exp(-clamp(dt, 0, 48) / 70);
  const nlo = curLo + (lo - curLo) * k;
  const nhi = curHi + (hi - curHi) * k;
  if (Math.abs(nlo - lo) + Math.abs(nhi - hi) <= 0.0015 * range) return [lo, hi];
  return [nlo, nhi];
}

// 1, 2, 5 or 10 times a power of ten.
export function niceNumber(x) {
  if (!(x > 0) || !Number.isFinite(x)) return 1;
  const p = 10 ** Math.floor(Math.log10(x));
  const f = x / p;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * p;
}
export const priceStep = (lo, hi, priceH) => niceNumber((hi - lo) / Math.max(3, Math.floor(priceH / 56)));
export const timeLabelEvery = (barW) => Math.max(1, Math.ceil(96 / barW));

// Fractional bar index of a time; beyond the ends in whole bar lengths.
export function indexOfTime(times, n, t, tf) {
  if (!n) return NaN;
  if (t >= times[n - 1]) return n - 1 + (t - times[n - 1]) / tf;
  if (t <= times[0]) return (t - times[0]) / tf;
  let a = 0;
  let b = n - 1;
  while (b - a > 1) {
    const m = (a + b) >> 1;
    if (times[m] <= t) a = m;
    else b = m;
  }
  return a + Math.min(1, (t - times[a]) / tf);
}

export function timeOfIndex(times, n, idx, tf) {
  if (!n) return NaN;
  if (idx >= n - 1) return times[n - 1] + Math.round(idx - (n - 1)) * tf;
  if (idx <= 0) return times[0] + Math.round(idx) * tf;
  return times[Math.floor(idx)];
}

const pad2 = (v) => (v < 10 ? "0" : "") + v;
export function fmtDate(sec) {
  const d = new Date(sec * 1000);
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
}
export function fmtClock(sec) {
  const d = new Date(sec * 1000);
  return `${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}`;
}
// "YYYY-MM-DD" for a day or longer, else "HH:MM", or both with `withDate`.
export function fmtTime(sec, tf, withDate = false) {
  if (tf >= 86400) return fmtDate(sec);
  return withDate ? `${fmtDate(sec)} ${fmtClock(sec)}` : fmtClock(sec);
}
export function fmtPrice(p, digits) {
  return Number.isFinite(p) ? p.toFixed(clamp(digits | 0, 0, 10)) : "—";
}
// Time left in the bar: H:MM:SS or MM:SS.
export function fmtLeft(sec) {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h ? `${h}:${pad2(m)}:${pad2(s % 60)}` : `${pad2(m)}:${pad2(s % 60)}`;
}
// Study values: 1 decimal from 100, 2 from 1, 4 from 0.01, else 6.
// A study pane's scale label: as many decimals as the pane's span needs, and a plain 0.
export function fmtAxis(v, lo, hi) {
  if (!Number.isFinite(v)) return "—";
  const span = Math.abs(hi - lo);
  const d = span >= 20 ? 0 : span >= 2 ? 1 : span >= 0.2 ? 2 : span >= 0.002 ? 4 : 6;
  const text = v.toFixed(d);
  return Number(text) === 0 ? "0" : text;
}

export function fmtValue(v) {
  if (!Number.isFinite(v)) return "—";
  const a = Math.abs(v);
  return v.toFixed(a >= 100 ? 1 : a >= 1 ? 2 : a >= 0.01 ? 4 : 6);
}
