// The classic indicators: definitions and their calculations over bars. The studies compute in
// one pass into their output series, with running values where a whole intermediate series is
// not needed, in the same order of operations as the building blocks, so the values are the same.
import { columns, ema, finite, highest, len, lowest, lwma, nanSeries, ringFor, rma, series, shift, sma, stdev, trueRangeAt } from "./ta.js";

const num = (v, dflt) => {
  const x = Number(v);
  return Number.isFinite(x) && x > 0 ? x : dflt;
};
function sub(a, b) {
  const out = new Float64Array(a.length);
  for (let i = 0; i < a.length; i++) out[i] = finite(a[i] - b[i]);
  return out;
}
function mid(a, b) {
  const out = new Float64Array(a.length);
  for (let i = 0; i < a.length; i++) out[i] = finite((a[i] + b[i]) / 2);
  return out;
}
const median = (B) => mid(B.h, B.l);
function typical(B) {
  const out = new Float64Array(B.n);
  for (let i = 0; i < B.n; i++) out[i] = finite((B.h[i] + B.l[i] + B.c[i]) / 3);
  return out;
}

// The change from the previous close, 0 where either is undefined. Gains and losses are then
// (d + |d|) / 2 and (|d| - d) / 2: the same values as d > 0 ? d : 0 and d < 0 ? -d : 0, without a
// branch that a random walk mispredicts half the time.
function move(close, i) {
  const d = close[i] - close[i - 1];
  return d === d ? d : 0;
}

// Wilder averages of the gains and losses of consecutive closes, from the second bar.
function rsi(close, n) {
  const N = close.length;
  if (N < 2 || 1 + n > N) return nanSeries(N);
  const out = series(N, n);
  const a = 1 / n;
  const b = 1 - a;
  let g = 0;
  let l = 0;
  for (let i = 1; i <= n; i++) {
    const d = move(close, i);
    g += (d + Math.abs(d)) * 0.5;
    l += (Math.abs(d) - d) * 0.5;
  }
  g /= n;
  l /= n;
  for (let i = n; i < N; i++) {
    if (i > n) {
      const d = move(close, i);
      g = (d + Math.abs(d)) * 0.5 * a + g * b;
      l = (Math.abs(d) - d) * 0.5 * a + l * b;
    }
    // No losses reads 100 (g / 0 is infinite); no movement at all reads 50, as the strategy
    // engine's RSI does.
    const r = 100 - 100 / (1 + g / l);
    out[i] = r === r ? r : g === 0 && l === 0 ? 50 : NaN;
  }
  return out;
}

// EMA(fast) - EMA(slow), its EMA(avg) from its first defined value, and their difference. Each
// average is a running value: seeded with the mean of its first n inputs from the first defined
// one, as ema() does (k counts those inputs).
function macd(c, fast, slow, avg) {
  const N = c.length;
  const m = new Float64Array(N);
  const s = new Float64Array(N);
  const h = new Float64Array(N);
  const [af, as, aa] = [2 / (fast + 1), 2 / (slow + 1), 2 / (avg + 1)];
  const [bf, bs, ba] = [1 - af, 1 - as, 1 - aa];
  let vf = 0;
  let vs = 0;
  let va = 0;
  let kf = 0;
  let ks = 0;
  let ka = 0;
  for (let i = 0; i < N; i++) {
    const x = c[i];
    let ef;
    if (kf >= fast) ef = vf = x * af + vf * bf;
    else if (kf === 0 && x !== x) ef = NaN;
    else {
      vf += x;
      ef = ++kf < fast ? NaN : (vf /= fast);
    }
    let es;
    if (ks >= slow) es = vs = x * as + vs * bs;
    else if (ks === 0 && x !== x) es = NaN;
    else {
      vs += x;
      es = ++ks < slow ? NaN : (vs /= slow);
    }
    const mv = finite(ef - es);
    let sv;
    if (ka >= avg) sv = va = mv * aa + va * ba;
    else if (ka === 0 && mv !== mv) sv = NaN;
    else {
      va += mv;
      sv = ++ka < avg ? NaN : (va /= avg);
    }
    m[i] = mv;
    s[i] = sv;
    h[i] = finite(mv - sv);
  }
  return { m, s, h };
}

// SMA ± k population deviations, the sums as sma() and stdev() keep them.
function bollinger(c, n, k) {
  const N = c.length;
  let f = 0;
  while (f < N && c[f] !== c[f]) f++;
  if (f + n > N) return { u: nanSeries(N), m: nanSeries(N), l: nanSeries(N) };
  const from = f + n - 1;
  const u = series(N, from);
  const m = series(N, from);
  const l = series(N, from);
  const x0 = c[f];
  let sum = 0;
  let s = 0;
  let q = 0;
  for (let i = f; i < N; i++) {
    const d = c[i] - x0;
    s += d;
    q += d * d;
    if (i - n >= f) {
      const e = c[i - n] - x0;
      s -= e;
      q -= e * e;
      sum += c[i] - c[i - n];
    } else sum += c[i];
    if (i < from) continue;
    const mean = sum / n;
    const sm = s / n;
    const v = q / n - sm * sm;
    const sd = v > 0 ? Math.sqrt(v) : 0;
    m[i] = mean;
    u[i] = finite(mean + k * sd);
    l[i] = finite(mean - k * sd);
  }
  return { u, m, l };
}

// Wilder average of the true range, a running value as in macd().
function atr(B, n) {
  const N = B.n;
  const out = new Float64Array(N);
  const a = 1 / n;
  const b = 1 - a;
  let v = 0;
  let k = 0;
  for (let i = 0; i < N; i++) {
    const x = trueRangeAt(B.h, B.l, B.c, i);
    if (k >= n) out[i] = v = x * a + v * b;
    else if (k === 0 && x !== x) out[i] = NaN;
    else {
      v += x;
      out[i] = ++k < n ? NaN : (v /= n);
    }
  }
  return out;
}

// (close - lowest low) / range over n bars, as a share of `scale`; `flat` when the range is 0;
// with dn, also its SMA(dn) from its first defined value. The window's highest high and lowest
// low are kept as running values with the bar they came from, and looked for again only when that
// bar leaves the window: on prices this mispredicts far fewer branches than monotonic queues do.
// Bars with an undefined high or low take the queues of highest() and lowest(), which give NaN
// the way those do.
function rangePlace(B, n, fromTop, scale, flat, dn = 0) {
  const N = B.n;
  if (n > N) return { k: nanSeries(N), d: dn ? nanSeries(N) : null };
  const { h, l, c } = B;
  let k;
  if (hasNaN(h, N) || hasNaN(l, N)) {
    const hh = highest(h, n);
    const ll = lowest(l, n);
    k = hh; // each highest high is read before its slot takes the result
    for (let i = 0; i < N; i++) {
      const r = hh[i] - ll[i];
      k[i] = i < n - 1 ? NaN : r === 0 ? flat : ((fromTop ? hh[i] - c[i] : c[i] - ll[i]) / r) * scale;
    }
  } else {
    k = new Float64Array(N);
    let hi = -Infinity;
    let hiAt = -1;
    let lo = Infinity;
    let loAt = -1;
    for (let i = 0; i < N; i++) {
      const x = h[i];
      if (x >= hi) {
        hi = x;
        hiAt = i;
      } else if (hiAt <= i - n) {
        hiAt = i - n + 1;
        hi = h[hiAt];
        for (let j = hiAt + 1; j <= i; j++) {
          if (h[j] >= hi) {
            hi = h[j];
            hiAt = j;
          }
        }
      }
      const y = l[i];
      if (y <= lo) {
        lo = y;
        loAt = i;
      } else if (loAt <= i - n) {
        loAt = i - n + 1;
        lo = l[loAt];
        for (let j = loAt + 1; j <= i; j++) {
          if (l[j] <= lo) {
            lo = l[j];
            loAt = j;
          }
        }
      }
      if (i < n - 1) {
        k[i] = NaN;
        continue;
      }
      const r = hi - lo;
      k[i] = r === 0 ? flat : ((fromTop ? hi - c[i] : c[i] - lo) / r) * scale;
    }
  }
  return { k, d: dn ? sma(k, dn) : null };
}

function hasNaN(a, N) {
  for (let i = 0; i < N; i++) if (a[i] !== a[i]) return true;
  return false;
}

// The 1-2-2-1 weighted mean of the last 4 values, divided by 6.
function swma(src) {
  const out = series(src.length, 3);
  for (let i = 3; i < src.length; i++) out[i] = (src[i] + 2 * src[i - 1] + 2 * src[i - 2] + src[i - 3]) / 6;
  return out;
}

// a / b, `zero` where b is 0 or either is undefined.
function ratio(a, b, zero) {
  const out = new Float64Array(a.length);
  for (let i = 0; i < a.length; i++) out[i] = finite(a[i] === a[i] && b[i] === b[i] && b[i] !== 0 ? a[i] / b[i] : zero);
  return out;
}

// The midpoint of the highest high and lowest low of n bars.
function midRange(B, n) {
  const N = B.n;
  if (n > N) return nanSeries(N);
  const { h, l } = B;
  const out = series(N, n - 1);
  const qh = ringFor(n, N);
  const ql = ringFor(n, N);
  const mask = qh.length - 1;
  let hh = 0;
  let ht = 0;
  let lh = 0;
  let lt = 0;
  for (let i = 0; i < N; i++) {
    const x = h[i];
    while (ht > hh && h[qh[(ht - 1) & mask]] <= x) ht--;
    qh[ht++ & mask] = i;
    if (qh[hh & mask] <= i - n) hh++;
    const y = l[i];
    while (lt > lh && l[ql[(lt - 1) & mask]] >= y) lt--;
    ql[lt++ & mask] = i;
    if (ql[lh & mask] <= i - n) lh++;
    if (i >= n - 1) out[i] = finite((h[qh[hh & mask]] + l[ql[lh & mask]]) / 2);
  }
  return out;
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
  const out = series(N, n);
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
  const out = series(B.n, 1);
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

// +DM and -DM (0 on the first bar), Wilder averages of them and of the true range, the DIs where
// both are defined, and ADX, the Wilder average of DX (0 where the DIs are not defined). The
// averages are running values as in macd(); +DM is rise × (rise > fall and rise > 0), which is the
// rise or a zero without a branch on the bars' random order.
function adx(B, n) {
  const N = B.n;
  const { h, l, c } = B;
  const a = new Float64Array(N);
  const p = new Float64Array(N);
  const m = new Float64Array(N);
  const w = 1 / n;
  const wb = 1 - w;
  let vt = 0;
  let vp = 0;
  let vm = 0;
  let va = 0;
  let kt = 0;
  let kp = 0;
  let ka = 0;
  for (let i = 0; i < N; i++) {
    let up = 0;
    let dn = 0;
    if (i) {
      const rise = h[i] - h[i - 1];
      const fall = l[i - 1] - l[i];
      up = rise * ((rise > fall) & (rise > 0));
      dn = fall * ((fall > rise) & (fall > 0));
    }
    const x = trueRangeAt(h, l, c, i);
    let t;
    if (kt >= n) t = vt = x * w + vt * wb;
    else if (kt === 0 && x !== x) t = NaN;
    else {
      vt += x;
      t = ++kt < n ? NaN : (vt /= n);
    }
    // +DM and -DM are defined from the first bar: their averages share one count.
    let rp;
    let rm;
    if (kp >= n) {
      rp = vp = up * w + vp * wb;
      rm = vm = dn * w + vm * wb;
    } else {
      vp += up;
      vm += dn;
      if (++kp < n) rp = rm = NaN;
      else {
        rp = vp /= n;
        rm = vm /= n;
      }
    }
    const ok = rp === rp && t === t && t !== 0;
    const pi = finite(ok ? rp / t : NaN) * 100;
    const mi = finite(rm === rm && t === t && t !== 0 ? rm / t : NaN) * 100;
    p[i] = pi;
    m[i] = mi;
    const sdi = pi + mi;
    const dx = finite(sdi > 0 ? (100 * Math.abs(pi - mi)) / sdi : 0);
    if (ka >= n) a[i] = va = dx * w + va * wb;
    else if (ka === 0 && dx !== dx) a[i] = NaN;
    else {
      va += dx;
      a[i] = ++ka < n ? NaN : (va /= n);
    }
  }
  return { a, p, m };
}

// Deviations are taken from the window's last typical price, so a flat window is exactly 0.
function cci(B, n) {
  const tp = typical(B);
  const out = series(B.n, n - 1);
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
  const N = B.n;
  const up = series(N, 1);
  const dn = series(N, 1);
  for (let i = 1; i < N; i++) {
    const r = B.h[i] - B.h[i - 1];
    const f = B.l[i] - B.l[i - 1];
    up[i] = r > 0 ? r : 0;
    dn[i] = f < 0 ? -f : 0;
  }
  const a = sma(up, n);
  const b = sma(dn, n);
  const out = up; // the rises are no longer needed
  for (let i = 0; i < N; i++) {
    const s = a[i] + b[i];
    out[i] = finite(s > 0 ? a[i] / s : 0.5);
  }
  return out;
}

function rvi(B, n) {
  const num = swma(sub(B.c, B.o));
  const den = swma(sub(B.h, B.l));
  const v = ratio(sma(num, n), sma(den, n), 0);
  return { v, s: swma(v) };
}

function mfi(B, n) {
  const N = B.n;
  const out = series(N, n);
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
      return bollinger(columns(b).c, len(p.length, 20), num(p.mult, 2));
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
      return macd(columns(b).c, len(p.fast, 12), len(p.slow, 26), len(p.avg, 9));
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
      return { v: atr(columns(b), len(p.length, 14)) };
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
      return rangePlace(columns(b), len(p.k, 14), false, 100, 50, len(p.d, 3));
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
      for (let i = 0; i < e1.length; i++) e2[i] = finite(2 * e1[i] - e2[i]);
      return { v: e2 };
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
      for (let i = 0; i < e1.length; i++) e3[i] = finite(3 * e1[i] - 3 * e2[i] + e3[i]);
      return { v: e3 };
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
      const up = 1 + k;
      const dn = 1 - k;
      const u = new Float64Array(m.length);
      for (let i = 0; i < m.length; i++) {
        u[i] = m[i] * up;
        m[i] *= dn;
      }
      return { u, l: m };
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
      // Span A: the midpoint of the two lines kij bars earlier.
      const a = series(B.n, kij);
      for (let i = kij; i < B.n; i++) a[i] = finite((t[i - kij] + k[i - kij]) / 2);
      return { t, k, a, b: shift(midRange(B, len(p.senkou, 52)), kij) };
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
      const v = series(c.length, n);
      for (let i = n; i < c.length; i++) v[i] = finite((c[i] / c[i - n]) * 100);
      return { v };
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
    calc: (b, p) => ({ v: rangePlace(columns(b), len(p.length, 14), true, -100, -50).k }),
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
      const f = series(B.n, 1);
      for (let i = 1; i < B.n; i++) f[i] = (B.c[i] - B.c[i - 1]) * B.v[i];
      return { v: ema(f, len(p.length, 13)) };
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
      const v = series(e.length, 1);
      for (let i = 1; i < e.length; i++) v[i] = finite(((e[i] - e[i - 1]) / e[i - 1]) * 100);
      return { v };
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
