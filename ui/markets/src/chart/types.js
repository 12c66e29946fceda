// Chart types: turning the owner's bars into the bars drawn. Heikin Ashi keeps one bar per input
// bar; renko, range and line break build synthetic bars whose times only have to keep rising.
//
// The box types are bounded: a box tiny against the price range would otherwise print millions of
// boxes and hang the page, so construction stops at MAX_BOXES and reports why in `note`.
import { Cols } from "./model.js";

export const MAX_BOXES = 100000;

// Mean high-low range of the last 300 bars, rounded to a multiple of 10^(floor(log10(mean)) - 1).
export function autoBox(src, n = src.n) {
  if (!n) return 0;
  let sum = 0;
  const from = Math.max(0, n - 300);
  for (let i = from; i < n; i++) sum += src.h[i] - src.l[i];
  const mean = sum / (n - from);
  if (!(mean > 0) || !Number.isFinite(mean)) return 0;
  const unit = 10 ** (Math.floor(Math.log10(mean)) - 1);
  return Number((Math.round(mean / unit) * unit).toPrecision(12));
}

export function heikinAshi(src, n = src.n) {
  const out = new Cols(n);
  let po = 0;
  let pc = 0;
  for (let i = 0; i < n; i++) {
    const o0 = src.o[i];
    const h0 = src.h[i];
    const l0 = src.l[i];
    const c0 = src.c[i];
    const c = (o0 + h0 + l0 + c0) / 4;
    const o = i === 0 ? (o0 + c0) / 2 : (po + pc) / 2;
    out.push(src.t[i], o, Math.max(h0, o, c), Math.min(l0, o, c), c, src.v[i], src.s[i]);
    po = o;
    pc = c;
  }
  return out;
}

// Each synthetic bar takes its input bar's time, or one second after the previous synthetic bar.
function nextTime(out, t) {
  return out.n && t <= out.t[out.n - 1] ? out.t[out.n - 1] + 1 : t;
}

function boxNote(name, box, n) {
  return `${name} box ${box} is too small for this price range: showing the first ${n.toLocaleString("en-US")} boxes.`;
}

function badBox(box) {
  return !(box > 0) || !Number.isFinite(box);
}

// Band [k·b, (k+1)·b] kept as the integer k, so long runs do not drift.
export function renko(src, box, n = src.n, limit = MAX_BOXES) {
  const out = new Cols(64);
  if (!n || badBox(box)) return { cols: out, note: n ? "Renko needs a box size above zero." : "" };
  let k = Math.floor(src.c[0] / box);
  let sum = 0;
  for (let i = 0; i < n; i++) {
    sum += src.v[i];
    const c = src.c[i];
    while (c >= (k + 2) * box) {
      if (out.n >= limit) return { cols: out, note: boxNote("Renko", box, limit) };
      const lo = (k + 1) * box;
      const hi = (k + 2) * box;
      out.push(nextTime(out, src.t[i]), lo, hi, lo, hi, sum, src.s[i]);
      sum = 0;
      k++;
    }
    while (c <= (k - 1) * box) {
      if (out.n >= limit) return { cols: out, note: boxNote("Renko", box, limit) };
      const hi = k * box;
      const lo = (k - 1) * box;
      out.push(nextTime(out, src.t[i]), hi, hi, lo, lo, sum, src.s[i]);
      sum = 0;
      k--;
    }
  }
  return { cols: out, note: "" };
}

// Range bars: each input bar is walked open, low, high, close (up bar) or open, high, low, close.
export function rangeBars(src, box, n = src.n, limit = MAX_BOXES) {
  const out = new Cols(64);
  if (!n || badBox(box)) return { cols: out, note: n ? "Range bars need a box size above zero." : "" };
  let t = src.t[0];
  let o = src.o[0];
  let h = o;
  let l = o;
  let c = o;
  let v = 0;
  let s = src.s[0];
  const walk = [0, 0, 0, 0];
  for (let i = 0; i < n; i++) {
    const up = src.c[i] >= src.o[i];
    walk[0] = src.o[i];
    walk[1] = up ? src.l[i] : src.h[i];
    walk[2] = up ? src.h[i] : src.l[i];
    walk[3] = src.c[i];
    const q = src.v[i] / 4;
    for (let w = 0; w < 4; w++) {
      const u = walk[w];
      for (;;) {
        let close;
        if (u > l + box) {
          h = l + box;
          close = h;
        } else if (u < h - box) {
          l = h - box;
          close = l;
        } else break;
        if (out.n >= limit) return { cols: out, note: boxNote("Range", box, limit) };
        out.push(t, o, h, l, close, v, s);
        t = nextTime(out, src.t[i]);
        o = h = l = c = close;
        v = 0;
        s = src.s[i];
      }
      if (u > h) h = u;
      if (u < l) l = u;
      c = u;
      v += q;
    }
  }
  out.push(t, o, h, l, c, v, s);
  return { cols: out, note: "" };
}

export function lineBreak(src, lines = 3, n = src.n) {
  const nl = Math.min(5, Math.max(2, Math.round(Number(lines)) || 3));
  const out = new Cols(64);
  if (!n) return { cols: out, note: "" };
  const o0 = src.o[0];
  const c0 = src.c[0];
  out.push(src.t[0], o0, Math.max(o0, c0), Math.min(o0, c0), c0, src.v[0], src.s[0]);
  for (let i = 1; i < n; i++) {
    const c = src.c[i];
    let hi = -Infinity;
    let lo = Infinity;
    for (let j = Math.max(0, out.n - nl); j < out.n; j++) {
      if (out.h[j] > hi) hi = out.h[j];
      if (out.l[j] < lo) lo = out.l[j];
    }
    const last = out.n - 1;
    let from = NaN;
    if (c > hi) from = out.h[last];
    else if (c < lo) from = out.l[last];
    if (Number.isNaN(from)) {
      out.v[last] += src.v[i];
      continue;
    }
    out.push(nextTime(out, src.t[i]), from, Math.max(from, c), Math.min(from, c), c, src.v[i], src.s[i]);
  }
  return { cols: out, note: "" };
}

// The bars drawn for a chart type: `n` is how many raw bars count (the replay cut).
export function shape(type, src, { n = src.n, box = 0, lines = 3 } = {}) {
  switch (type) {
    case "heikin":
      return { cols: heikinAshi(src, n), note: "" };
    case "renko":
      return renko(src, box, n);
    case "range":
      return rangeBars(src, box, n);
    case "linebreak":
      return lineBreak(src, lines, n);
    default:
      return { cols: null, note: "" }; // the raw bars themselves
  }
}
