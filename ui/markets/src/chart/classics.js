// The classic indicators: definitions and their calculations over bars.
import { columns, ema, highest, len, lowest, lwma, mapSeries, nanSeries, rma, shift, sma, stdev, trueRange } from "./ta.js";

const num = (v, dflt) => {
  const x = Number(v);
  return Number.isFinite(x) && x > 0 ? x : dflt;
};
const sub = (a, b) => mapSeries(a.length, (i) => a[i] - b[i]);
const mid = (a, b) => mapSeries(a.length, (i) => (a[i] + b[i]) / 2);
const median = (B) => mid(B.h, B.l);
const typical = (B) => mapSeries(B.n, (i) => (B.h[i] + B.l[i] + B.c[i]) / 3);

// The change of a series from one bar to the next (NaN on the first bar).
function change(src, fn = (d) => d) {
  const out = nanSeries(src.length);
  for (let i = 1; i < src.length; i++) out[i] = fn(src[i] - src[i - 1], i);
  return out;
}

function rsi(close, n) {
  const N = close.length;
  const gain = change(close, (d) => (d > 0 ? d : 0));
  const loss = change(close, (d) => (d < 0 ? -d : 0));
  const g = rma(gain, n);
  const l = rma(loss, n);
  const out = nanSeries(N);
  // No losses reads 100; no movement at all reads 50, as the strategy engine's RSI does.
  for (let i = 0; i < N; i++) if (g[i] === g[i]) out[i] = l[i] === 0 ? (g[i] === 0 ? 50 : 100) : 100 - 100 / (1 + g[i] / l[i]);
  return out;
}

// (close - lowest low) / range over n bars, as a share of `scale`; `flat` when the range is 0.
function rangePlace(B, n, fromTop, scale, flat) {
  const hh = highest(B.h, n);
  const ll = lowest(B.l, n);
  const out = nanSeries(B.n);
  for (let i = n - 1; i < B.n; i++) {
    const r = hh[i] - ll[i];
    out[i] = r === 0 ? flat : ((fromTop ? hh[i] - B.c[i] : B.c[i] - ll[i]) / r) * scale;
  }
  return out;
}

// The 1-2-2-1 weighted mean of the last 4 values, divided by 6.
function swma(src) {
  const out = nanSeries(src.length);
  for (let i = 3; i < src.length; i++) out[i] = (src[i] + 2 * src[i - 1] + 2 * src[i - 2] + src[i - 3]) / 6;
  return out;
}

// a / b, `zero` where b is 0 or either is undefined.
function ratio(a, b, zero) {
  return mapSeries(a.length, (i) => (a[i] === a[i] && b[i] === b[i] && b[i] !== 0 ? a[i] / b[i] : zero));
}

function midRange(B, n) {
  return mid(highest(B.h, n), lowest(B.l, n));
}

function vwap(B) {
  const out = new Float64Array(B.n);
  let day = NaN;
  let pv = 0;
  let w = 0;
  for (let i = 0; i < B.n; i++) {
    const d = Math.floor(B.t[i] / 86400);
    if (d !== day) {
      day = d;
      pv = 0;
      w = 0;
    }
    const wt = B.v[i] || 1;
    pv += ((B.h[i] + B.l[i] + B.c[i]) / 3) * wt;
    w += wt;
    out[i] = pv / w;
  }
  return out;
}

function ama(close, n, fast, slow) {
  const N = close.length;
  const out = nanSeries(N);
  if (n >= N) return out;
  const fs = 2 / (fast + 1);
  const ss = 2 / (slow + 1);
  let path = 0;
  for (let j = 1; j <= n; j++) path += Math.abs(close[j] - close[j - 1]);
  let a = close[n - 1];
  for (let i = n; i < N; i++) {
    if (i > n) path += Math.abs(close[i] - close[i - 1]) - Math.abs(close[i - n] - close[i - n - 1]);
    const er = path > 0 ? Math.abs(close[i] - close[i - n]) / path : 0;
    const sc = (er * (fs - ss) + ss) ** 2;
    a += sc * (close[i] - a);
    out[i] = a;
  }
  return out;
}

function sar(B, step, max) {
  const { h, l, c } = B;
  const out = nanSeries(B.n);
  if (B.n < 2) return out;
  let long = c[1] >= c[0];
  let ep = long ? h[0] : l[0];
  let s = long ? l[0] : h[0];
  let af = step;
  for (let i = 1; i < B.n; i++) {
    s += af * (ep - s);
    if (long) {
      s = Math.min(s, l[i - 1], i > 1 ? l[i - 2] : l[i - 1]);
      if (l[i] < s) {
        long = false;
        s = ep;
        ep = l[i];
        af = step;
      } else if (h[i] > ep) {
        ep = h[i];
        af = Math.min(af + step, max);
      }
    } else {
      s = Math.max(s, h[i - 1], i > 1 ? h[i - 2] : h[i - 1]);
      if (h[i] > s) {
        long = true;
        s = ep;
        ep = h[i];
        af = step;
      } else if (l[i] < ep) {
        ep = l[i];
        af = Math.min(af + step, max);
      }
    }
    out[i] = s;
  }
  return out;
}

function fractals(B) {
  const u = nanSeries(B.n);
  const d = nanSeries(B.n);
  const { h, l } = B;
  for (let o = 2; o <= B.n - 3; o++) {
    if (h[o] > h[o - 1] && h[o] > h[o - 2] && h[o] >= h[o + 1] && h[o] >= h[o + 2]) u[o] = h[o];
    if (l[o] < l[o - 1] && l[o] < l[o - 2] && l[o] <= l[o + 1] && l[o] <= l[o + 2]) d[o] = l[o];
  }
  return { u, d };
}

function adx(B, n) {
  const N = B.n;
  const pdm = new Float64Array(N);
  const mdm = new Float64Array(N);
  for (let i = 1; i < N; i++) {
    const up = B.h[i] - B.h[i - 1];
    const dn = B.l[i - 1] - B.l[i];
    pdm[i] = up > dn && up > 0 ? up : 0;
    mdm[i] = dn > up && dn > 0 ? dn : 0;
  }
  const tr = rma(trueRange(B.h, B.l, B.c), n);
  const p = ratio(rma(pdm, n), tr, NaN).map((x) => x * 100);
  const m = ratio(rma(mdm, n), tr, NaN).map((x) => x * 100);
  const dx = mapSeries(N, (i) => {
    const s = p[i] + m[i];
    return s > 0 ? (100 * Math.abs(p[i] - m[i])) / s : 0;
  });
  return { a: rma(dx, n), p, m };
}

// Deviations are taken from the window's last typical price, so a flat window is exactly 0.
function cci(B, n) {
  const tp = typical(B);
  const out = nanSeries(B.n);
  for (let i = n - 1; i < B.n; i++) {
    let sum = 0;
    for (let j = i - n + 1; j <= i; j++) sum += tp[j] - tp[i];
    const m = sum / n;
    let dev = 0;
    for (let j = i - n + 1; j <= i; j++) dev += Math.abs(tp[j] - tp[i] - m);
    dev /= n;
    out[i] = dev === 0 ? 0 : -m / (0.015 * dev);
  }
  return out;
}

function demarker(B, n) {
  const up = change(B.h, (d) => (d > 0 ? d : 0));
  const dn = change(B.l, (d) => (d < 0 ? -d : 0));
  const a = sma(up, n);
  const b = sma(dn, n);
  return mapSeries(B.n, (i) => {
    const s = a[i] + b[i];
    return s > 0 ? a[i] / s : 0.5;
  });
}

function rvi(B, n) {
  const num = swma(sub(B.c, B.o));
  const den = swma(sub(B.h, B.l));
  const v = ratio(sma(num, n), sma(den, n), 0);
  return { v, s: swma(v) };
}

function mfi(B, n) {
  const N = B.n;
  const out = nanSeries(N);
  const tp = typical(B);
  const pos = new Float64Array(N);
  const neg = new Float64Array(N);
  for (let i = 1; i < N; i++) {
    const f = tp[i] * B.v[i];
    if (tp[i] > tp[i - 1]) pos[i] = f;
    else if (tp[i] < tp[i - 1]) neg[i] = f;
  }
  let P = 0;
  let M = 0;
  for (let i = 1; i < N; i++) {
    P += pos[i];
    M += neg[i];
    if (i > n) {
      P -= pos[i - n];
      M -= neg[i - n];
    }
    if (i >= n) out[i] = M <= 0 ? 100 : 100 - 100 / (1 + P / M);
  }
  return out;
}

function adl(B) {
  const out = new Float64Array(B.n);
  let s = 0;
  for (let i = 0; i < B.n; i++) {
    const r = B.h[i] - B.l[i];
    if (r > 0) s += ((B.c[i] - B.l[i] - (B.h[i] - B.c[i])) / r) * B.v[i];
    out[i] = s;
  }
  return out;
}

function obv(B) {
  const out = new Float64Array(B.n);
  for (let i = 1; i < B.n; i++) {
    const d = B.c[i] - B.c[i - 1];
    out[i] = out[i - 1] + (d > 0 ? B.v[i] : d < 0 ? -B.v[i] : 0);
  }
  return out;
}

// Each definition: name, kind, params, lines [key, colour, label?], hist, fill [up, low, colour],
// range, guides, dots, desc, about, mt5, and calc(bars, params) -> {key: series}.
const P = "overlay";
const Q = "pane";
const defs = {
  ema: {
    name: "EMA",
    kind: P,
    params: { length: 20 },
    lines: [["v", "#22d3ee"]],
    desc: "Exponential moving average of close",
    about: "An average of the close that weights recent bars more; price above it means the close is higher than that average.",
    calc: (b, p) => ({ v: ema(columns(b).c, len(p.length, 20)) }),
  },
  sma: {
    name: "SMA",
    kind: P,
    params: { length: 50 },
    lines: [["v", "#f8fafc"]],
    desc: "Simple moving average of close",
    about: "The plain average of the last N closes.",
    calc: (b, p) => ({ v: sma(columns(b).c, len(p.length, 50)) }),
  },
  bb: {
    name: "Bollinger",
    kind: P,
    params: { length: 20, mult: 2 },
    lines: [
      ["u", "#3b82f6"],
      ["m", "#67e8f9"],
      ["l", "#3b82f6"],
    ],
    fill: ["u", "l", "rgba(59,130,246,.06)"],
    desc: "SMA ± standard deviations",
    about: "A moving average with bands two standard deviations away; the bands widen when price varies more.",
    calc: (b, p) => {
      const c = columns(b).c;
      const n = len(p.length, 20);
      const k = num(p.mult, 2);
      const m = sma(c, n);
      const sd = stdev(c, n);
      return { u: mapSeries(c.length, (i) => m[i] + k * sd[i]), m, l: mapSeries(c.length, (i) => m[i] - k * sd[i]) };
    },
  },
  vwap: {
    name: "VWAP",
    kind: P,
    params: {},
    lines: [["v", "#fbbf24"]],
    desc: "Volume-weighted average price per UTC day (tick volume)",
    about: "The average price weighted by tick volume since the start of the UTC day.",
    calc: (b) => ({ v: vwap(columns(b)) }),
  },
  donchian: {
    name: "Donchian",
    kind: P,
    params: { length: 20 },
    lines: [
      ["u", "#2dd4bf"],
      ["m", "rgba(174,180,200,.5)"],
      ["l", "#2dd4bf"],
    ],
    fill: ["u", "l", "rgba(45,212,191,.05)"],
    desc: "Highest high and lowest low of the last N bars",
    about: "The highest high and lowest low of the last N bars.",
    calc: (b, p) => {
      const B = columns(b);
      const n = len(p.length, 20);
      const u = highest(B.h, n);
      const l = lowest(B.l, n);
      return { u, m: mid(u, l), l };
    },
  },
  rsi: {
    name: "RSI",
    kind: Q,
    params: { length: 14 },
    lines: [["v", "#22d3ee"]],
    range: [0, 100],
    guides: [30, 50, 70],
    desc: "Relative strength index (Wilder)",
    about: "Compares the size of up closes with down closes over N bars, from 0 to 100.",
    calc: (b, p) => ({ v: rsi(columns(b).c, len(p.length, 14)) }),
  },
  macd: {
    name: "MACD",
    kind: Q,
    params: { fast: 12, slow: 26, avg: 9 },
    lines: [
      ["m", "#22d3ee"],
      ["s", "#fbbf24"],
    ],
    hist: "h",
    guides: [0],
    desc: "EMA(fast) − EMA(slow) with its average and histogram",
    about: "The gap between a 12- and a 26-bar EMA, with its 9-bar average and the difference as a histogram.",
    calc: (b, p) => {
      const c = columns(b).c;
      const m = sub(ema(c, len(p.fast, 12)), ema(c, len(p.slow, 26)));
      const s = ema(m, len(p.avg, 9));
      return { m, s, h: sub(m, s) };
    },
  },
  atr: {
    name: "ATR",
    kind: Q,
    params: { length: 14 },
    lines: [["v", "#2dd4bf"]],
    desc: "Average true range (Wilder), in price",
    about: "The average size of a bar including gaps, in price: how far price usually travels in one bar.",
    calc: (b, p) => {
      const B = columns(b);
      return { v: rma(trueRange(B.h, B.l, B.c), len(p.length, 14)) };
    },
  },
  stoch: {
    name: "Stochastic",
    kind: Q,
    params: { k: 14, d: 3 },
    lines: [
      ["k", "#22d3ee"],
      ["d", "#fbbf24"],
    ],
    range: [0, 100],
    guides: [20, 80],
    desc: "%K of the N-bar range and its %D average",
    about: "Where the close sits in the last N bars’ range, from 0 to 100, with its average.",
    calc: (b, p) => {
      const k = rangePlace(columns(b), len(p.k, 14), false, 100, 50);
      return { k, d: sma(k, len(p.d, 3)) };
    },
  },
  smma: {
    name: "SMMA",
    kind: P,
    params: { length: 14 },
    lines: [["v", "#a78bfa"]],
    desc: 'Smoothed moving average of close (MT5 "Smoothed")',
    about: "A slow, smoothed average of the close; it turns later than an EMA and ignores single spikes.",
    calc: (b, p) => ({ v: rma(columns(b).c, len(p.length, 14)) }),
  },
  lwma: {
    name: "LWMA",
    kind: P,
    params: { length: 20 },
    lines: [["v", "#f472b6"]],
    desc: "Linear weighted moving average of close",
    about: "An average of the close that weights the newest bars most, so it reacts faster than an SMA of the same length.",
    calc: (b, p) => ({ v: lwma(columns(b).c, len(p.length, 20)) }),
  },
  dema: {
    name: "DEMA",
    kind: P,
    params: { length: 14 },
    lines: [["v", "#38bdf8"]],
    desc: "Double exponential moving average",
    about: "Two EMAs combined to cut lag: it follows price more closely than one EMA.",
    calc: (b, p) => {
      const n = len(p.length, 14);
      const e1 = ema(columns(b).c, n);
      const e2 = ema(e1, n);
      return { v: mapSeries(e1.length, (i) => 2 * e1[i] - e2[i]) };
    },
  },
  tema: {
    name: "TEMA",
    kind: P,
    params: { length: 14 },
    lines: [["v", "#34d399"]],
    desc: "Triple exponential moving average",
    about: "Three EMAs combined to cut lag further than DEMA.",
    calc: (b, p) => {
      const n = len(p.length, 14);
      const e1 = ema(columns(b).c, n);
      const e2 = ema(e1, n);
      const e3 = ema(e2, n);
      return { v: mapSeries(e1.length, (i) => 3 * e1[i] - 3 * e2[i] + e3[i]) };
    },
  },
  ama: {
    name: "AMA",
    kind: P,
    params: { length: 9, fast: 2, slow: 30 },
    lines: [["v", "#fb923c"]],
    desc: "Adaptive moving average (Kaufman)",
    about: "An average that speeds up when price moves cleanly in one direction and slows down when it chops.",
    calc: (b, p) => ({ v: ama(columns(b).c, len(p.length, 9), num(p.fast, 2), num(p.slow, 30)) }),
  },
  envelopes: {
    name: "Envelopes",
    kind: P,
    params: { length: 14, deviation: 0.1 },
    lines: [
      ["u", "#60a5fa", "Upper"],
      ["l", "#f87171", "Lower"],
    ],
    desc: "SMA with bands a fixed % above and below",
    about: "A moving average with two bands a fixed percent away from it; it shows how far price has stretched from its average.",
    calc: (b, p) => {
      const m = sma(columns(b).c, len(p.length, 14));
      const k = num(p.deviation, 0.1) / 100;
      return { u: m.map((x) => x * (1 + k)), l: m.map((x) => x * (1 - k)) };
    },
  },
  ichimoku: {
    name: "Ichimoku",
    kind: P,
    params: { tenkan: 9, kijun: 26, senkou: 52 },
    lines: [
      ["t", "#f87171", "Tenkan"],
      ["k", "#60a5fa", "Kijun"],
      ["a", "rgba(45,212,191,.7)", "Span A"],
      ["b", "rgba(248,113,113,.7)", "Span B"],
    ],
    fill: ["a", "b", "rgba(148,163,184,.08)"],
    desc: "Tenkan, Kijun, and the Senkou cloud (Chikou left out)",
    about: "Midpoints of the high-low range over 9, 26 and 52 bars; the cloud between the two Senkou spans is drawn where it applies to each bar.",
    calc: (bars, p) => {
      const B = columns(bars);
      const kij = len(p.kijun, 26);
      const t = midRange(B, len(p.tenkan, 9));
      const k = midRange(B, kij);
      return { t, k, a: shift(mid(t, k), kij), b: shift(midRange(B, len(p.senkou, 52)), kij) };
    },
  },
  sar: {
    name: "Parabolic SAR",
    kind: P,
    params: { step: 0.02, max: 0.2 },
    lines: [["v", "#e2e8f0"]],
    dots: true,
    desc: "Stop-and-reverse dots that trail price",
    about: "Dots that trail price and speed up as a move extends; a dot flipping to the other side marks where the move reversed by this rule.",
    calc: (b, p) => ({ v: sar(columns(b), num(p.step, 0.02), num(p.max, 0.2)) }),
  },
  fractals: {
    name: "Fractals",
    kind: P,
    params: {},
    lines: [
      ["u", "#2dd4bf", "Up"],
      ["d", "#3b82f6", "Down"],
    ],
    dots: true,
    desc: "Bill Williams fractals: a high or low with two lower highs / higher lows each side",
    about: "Marks a bar whose high (or low) is the extreme of the five bars around it; the last two bars cannot be marked yet.",
    calc: (b) => fractals(columns(b)),
  },
  alligator: {
    name: "Alligator",
    kind: P,
    params: { jaw: 13, teeth: 8, lips: 5 },
    lines: [
      ["j", "#3b82f6", "Jaw"],
      ["t", "#f87171", "Teeth"],
      ["l", "#34d399", "Lips"],
    ],
    desc: "Three shifted smoothed averages of the median price",
    about: "Three smoothed averages of the median price, each shifted forward; when they spread apart price has been moving, when they twist together it has been flat.",
    calc: (b, p) => {
      const m = median(columns(b));
      return { j: shift(rma(m, len(p.jaw, 13)), 8), t: shift(rma(m, len(p.teeth, 8)), 5), l: shift(rma(m, len(p.lips, 5)), 3) };
    },
  },
  adx: {
    name: "ADX",
    kind: Q,
    params: { length: 14 },
    lines: [
      ["a", "#f8fafc", "ADX"],
      ["p", "#2dd4bf", "+DI"],
      ["m", "#3b82f6", "−DI"],
    ],
    guides: [20],
    desc: "Average directional index with +DI and −DI",
    about: "ADX measures how strongly price has been trending (not which way); +DI and −DI compare the upward and downward parts of the moves.",
    calc: (b, p) => adx(columns(b), len(p.length, 14)),
  },
  cci: {
    name: "CCI",
    kind: Q,
    params: { length: 14 },
    lines: [["v", "#22d3ee"]],
    guides: [-100, 0, 100],
    desc: "Commodity channel index",
    about: "How far the typical price is from its average, in units of its usual deviation; beyond ±100 is an unusually large stretch.",
    calc: (b, p) => ({ v: cci(columns(b), len(p.length, 14)) }),
  },
  momentum: {
    name: "Momentum",
    kind: Q,
    params: { length: 14 },
    lines: [["v", "#a78bfa"]],
    guides: [100],
    desc: "Close as a % of the close N bars ago",
    about: "The close as a percent of the close N bars ago: above 100 price is higher than then, below 100 lower.",
    calc: (b, p) => {
      const c = columns(b).c;
      const n = len(p.length, 14);
      return { v: mapSeries(c.length, (i) => (i >= n ? (c[i] / c[i - n]) * 100 : NaN)) };
    },
  },
  wpr: {
    name: "Williams %R",
    kind: Q,
    params: { length: 14 },
    lines: [["v", "#22d3ee"]],
    range: [-100, 0],
    guides: [-80, -20],
    desc: "Where the close sits in the N-bar range, 0 to −100",
    about: "Where the close sits in the last N bars’ range: 0 is at the top of the range, −100 at the bottom.",
    calc: (b, p) => ({ v: rangePlace(columns(b), len(p.length, 14), true, -100, -50) }),
  },
  demarker: {
    name: "DeMarker",
    kind: Q,
    params: { length: 14 },
    lines: [["v", "#fbbf24"]],
    range: [0, 1],
    guides: [0.3, 0.7],
    desc: "Compares new highs and new lows, 0 to 1",
    about: "Compares how far bars pushed to new highs against new lows over N bars, from 0 to 1.",
    calc: (b, p) => ({ v: demarker(columns(b), len(p.length, 14)) }),
  },
  rvi: {
    name: "RVI",
    kind: Q,
    params: { length: 10 },
    lines: [
      ["v", "#2dd4bf", "RVI"],
      ["s", "#f87171", "Average"],
    ],
    guides: [0],
    desc: "Relative vigor index and its average",
    about: "Compares where bars close against where they open, relative to their range; positive when bars have been closing above their opens.",
    calc: (b, p) => rvi(columns(b), len(p.length, 10)),
  },
  ao: {
    name: "Awesome Oscillator",
    kind: Q,
    params: { fast: 5, slow: 34 },
    hist: "h",
    guides: [0],
    desc: "SMA(5) − SMA(34) of the median price",
    about: "The gap between a 5-bar and a 34-bar average of the median price: above zero the short average is higher.",
    calc: (b, p) => ({ h: awesome(b, p) }),
  },
  ac: {
    name: "Accelerator",
    kind: Q,
    params: { fast: 5, slow: 34 },
    hist: "h",
    guides: [0],
    desc: "Awesome Oscillator minus its 5-bar average",
    about: "How fast the Awesome Oscillator is changing: AO minus its own 5-bar average.",
    calc: (b, p) => {
      const ao = awesome(b, p);
      return { h: sub(ao, sma(ao, 5)) };
    },
  },
  bulls: {
    name: "Bulls Power",
    kind: Q,
    params: { length: 13 },
    hist: "h",
    guides: [0],
    desc: "High minus EMA(13) of close",
    about: "How far each bar’s high reached above a 13-bar EMA of the close.",
    calc: (b, p) => {
      const B = columns(b);
      return { h: sub(B.h, ema(B.c, len(p.length, 13))) };
    },
  },
  bears: {
    name: "Bears Power",
    kind: Q,
    params: { length: 13 },
    hist: "h",
    guides: [0],
    desc: "Low minus EMA(13) of close",
    about: "How far each bar’s low reached below a 13-bar EMA of the close.",
    calc: (b, p) => {
      const B = columns(b);
      return { h: sub(B.l, ema(B.c, len(p.length, 13))) };
    },
  },
  force: {
    name: "Force Index",
    kind: Q,
    params: { length: 13 },
    lines: [["v", "#38bdf8"]],
    guides: [0],
    desc: "EMA of price change × tick volume",
    about: "Price change times tick volume, smoothed: large when a move came with many ticks. Uses tick volume.",
    calc: (b, p) => {
      const B = columns(b);
      return { v: ema(change(B.c, (d, i) => d * B.v[i]), len(p.length, 13)) };
    },
  },
  obv: {
    name: "OBV",
    kind: Q,
    params: {},
    lines: [["v", "#a3e635"]],
    desc: "On-balance volume (tick volume)",
    about: "A running total that adds tick volume on up closes and subtracts it on down closes. Uses tick volume.",
    calc: (b) => ({ v: obv(columns(b)) }),
  },
  mfi: {
    name: "Money Flow Index",
    kind: Q,
    params: { length: 14 },
    lines: [["v", "#fbbf24"]],
    range: [0, 100],
    guides: [20, 80],
    desc: "RSI-like index of typical price × tick volume",
    about: "Like RSI but weighted by tick volume: the share of tick-volume-weighted flow on up bars over N bars, 0 to 100.",
    calc: (b, p) => ({ v: mfi(columns(b), len(p.length, 14)) }),
  },
  chaikin: {
    name: "Chaikin Oscillator",
    kind: Q,
    params: { fast: 3, slow: 10 },
    lines: [["v", "#f472b6"]],
    guides: [0],
    desc: "EMA(3) − EMA(10) of accumulation/distribution (tick volume)",
    about: "The gap between a fast and a slow average of accumulation/distribution, which weighs tick volume by where each bar closed in its range.",
    calc: (b, p) => {
      const a = adl(columns(b));
      return { v: sub(ema(a, len(p.fast, 3)), ema(a, len(p.slow, 10))) };
    },
  },
  stddev: {
    name: "Standard Deviation",
    kind: Q,
    params: { length: 20 },
    lines: [["v", "#94a3b8"]],
    desc: "Standard deviation of close over N bars",
    about: "How widely the close has varied around its N-bar average, in price.",
    calc: (b, p) => ({ v: stdev(columns(b).c, len(p.length, 20)) }),
  },
  trix: {
    name: "TRIX",
    kind: Q,
    params: { length: 14 },
    lines: [["v", "#c084fc"]],
    guides: [0],
    desc: "Rate of change of a triple EMA, in %",
    about: "The percent change of a triple-smoothed EMA from one bar to the next; it filters out small swings.",
    calc: (b, p) => {
      const n = len(p.length, 14);
      const e = ema(ema(ema(columns(b).c, n), n), n);
      return { v: mapSeries(e.length, (i) => (i ? ((e[i] - e[i - 1]) / e[i - 1]) * 100 : NaN)) };
    },
  },
  volumes: {
    name: "Volumes",
    kind: Q,
    params: {},
    hist: "h",
    desc: "Tick volume per bar",
    about: "How many price changes (ticks) each bar had. Forex brokers send tick volume, not traded volume.",
    calc: (b) => ({ h: Float64Array.from(columns(b).v) }),
  },
};

function awesome(b, p) {
  const m = median(columns(b));
  return sub(sma(m, len(p.fast, 5)), sma(m, len(p.slow, 34)));
}

// The MetaTrader 5 set: every row from SMMA on.
let mt5 = false;
for (const [id, def] of Object.entries(defs)) {
  if (id === "smma") mt5 = true;
  if (mt5) def.mt5 = true;
}

export const CLASSICS = defs;
