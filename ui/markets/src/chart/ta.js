// Building blocks of the studies: averages and window statistics over arrays of numbers. Every
// result is a Float64Array as long as its input, NaN where undefined. The averages start at the
// input's first defined value, so a chain of them (a signal line of an average) needs no care.

export const nanSeries = (n) => new Float64Array(n).fill(NaN);

// A new series of n values with NaN in the first k (its warm-up): the caller writes the rest once.
export function series(n, k) {
  const out = new Float64Array(n);
  if (k > 0) out.fill(NaN, 0, k < n ? k : n);
  return out;
}

// The value itself when finite, else NaN.
export const finite = (x) => (x - x === 0 ? x : NaN);

export function firstDefined(src, from = 0) {
  for (let i = from; i < src.length; i++) if (src[i] === src[i]) return i;
  return src.length;
}

// A length input: a whole number of at least 1 (a bad value falls back to the default).
export function len(v, dflt) {
  const x = Math.round(Number(v));
  return Number.isFinite(x) && x >= 1 ? x : dflt;
}

export function sma(src, n) {
  const N = src.length;
  const f = firstDefined(src);
  if (n < 1 || f + n > N) return nanSeries(N);
  const out = series(N, f + n - 1);
  let sum = 0;
  for (let i = f; i < f + n; i++) sum += src[i];
  out[f + n - 1] = sum / n;
  for (let i = f + n; i < N; i++) {
    sum += src[i] - src[i - n];
    out[i] = sum / n;
  }
  return out;
}

// Seeded with the mean of the first n values, then value × a + previous × (1 - a).
function smoothed(src, n, a) {
  const N = src.length;
  const f = firstDefined(src);
  if (n < 1 || f + n > N) return nanSeries(N);
  const out = series(N, f + n - 1);
  let v = 0;
  for (let i = f; i < f + n; i++) v += src[i];
  v /= n;
  out[f + n - 1] = v;
  const b = 1 - a;
  for (let i = f + n; i < N; i++) {
    v = src[i] * a + v * b;
    out[i] = v;
  }
  return out;
}
export const ema = (src, n) => smoothed(src, n, 2 / (n + 1));
// Wilder's average: (previous × (n - 1) + value) / n.
export const rma = (src, n) => smoothed(src, n, 1 / n);

// Weights n for the newest value down to 1, kept as running sums.
export function lwma(src, n) {
  const N = src.length;
  const f = firstDefined(src);
  if (n < 1 || f + n > N) return nanSeries(N);
  const out = series(N, f + n - 1);
  const div = (n * (n + 1)) / 2;
  let sum = 0;
  let wsum = 0;
  for (let k = 0; k < n; k++) {
    sum += src[f + k];
    wsum += (k + 1) * src[f + k];
  }
  out[f + n - 1] = wsum / div;
  for (let i = f + n; i < N; i++) {
    wsum += n * src[i] - sum;
    sum += src[i] - src[i - n];
    out[i] = wsum / div;
  }
  return out;
}

// Population standard deviation of the last n values around their mean. The sums run over the
// values minus the first one, which keeps the squares small and exact on a flat series.
export function stdev(src, n) {
  const N = src.length;
  const f = firstDefined(src);
  if (n < 1 || f + n > N) return nanSeries(N);
  const out = series(N, f + n - 1);
  const x0 = src[f];
  let s = 0;
  let q = 0;
  for (let i = f; i < N; i++) {
    const d = src[i] - x0;
    s += d;
    q += d * d;
    if (i - n >= f) {
      const e = src[i - n] - x0;
      s -= e;
      q -= e * e;
    }
    if (i >= f + n - 1) {
      const m = s / n;
      const v = q / n - m * m;
      out[i] = v > 0 ? Math.sqrt(v) : 0;
    }
  }
  return out;
}

// Monotonic queues of bar indexes for the highest (lowest) of the last n values: a ring of a power
// of two that holds the n + 1 indexes a queue can have before its head leaves.
export function ringFor(n, N) {
  let size = 16;
  while (size < Math.min(n, N) + 1) size *= 2;
  return new Int32Array(size);
}

// The window's largest value (dir 1) or smallest (dir -1), by a queue of indexes whose values
// fall away from its head: one pass whatever the window's length.
function extreme(src, n, dir) {
  const N = src.length;
  if (n < 1 || n > N) return nanSeries(N);
  const out = series(N, n - 1);
  const q = ringFor(n, N);
  const mask = q.length - 1;
  let head = 0;
  let tail = 0;
  for (let i = 0; i < N; i++) {
    const x = dir * src[i];
    while (tail > head && dir * src[q[(tail - 1) & mask]] <= x) tail--;
    q[tail++ & mask] = i;
    if (q[head & mask] <= i - n) head++;
    if (i >= n - 1) out[i] = src[q[head & mask]];
  }
  return out;
}

export const highest = (src, n) => extreme(src, n, 1);
export const lowest = (src, n) => extreme(src, n, -1);

// The value k bars earlier.
export function shift(src, k) {
  const N = src.length;
  const out = series(N, Math.max(0, k));
  for (let i = Math.max(0, k); i < N; i++) out[i] = src[i - k];
  return out;
}

// The true range of bar i: high - low for the first bar, else the largest of that and the gaps
// from the previous close.
export function trueRangeAt(H, L, C, i) {
  const r = H[i] - L[i];
  return i ? Math.max(r, Math.abs(H[i] - C[i - 1]), Math.abs(L[i] - C[i - 1])) : r;
}

export function trueRange(H, L, C) {
  const N = C.length;
  const out = new Float64Array(N);
  for (let i = 0; i < N; i++) out[i] = trueRangeAt(H, L, C, i);
  return out;
}

// Sort ascending, position (count - 1) × q, linear between neighbours.
export function quantile(list, q) {
  if (!list.length) return NaN;
  const s = Float64Array.from(list).sort();
  const pos = (s.length - 1) * q;
  const lo = Math.floor(pos);
  const hi = Math.min(s.length - 1, lo + 1);
  return s[lo] + (s[hi] - s[lo]) * (pos - lo);
}
export const median = (list) => quantile(list, 0.5);

// Bar columns of a bar list [time, open, high, low, close, tick volume, ...], read once per list;
// the chart's own column store (model.js) is taken as it is, cut to its bars.
const colCache = new WeakMap();
export function columns(bars) {
  if (!Array.isArray(bars) && bars && bars.c instanceof Float64Array) {
    const n = bars.n;
    return { n, t: bars.t.subarray(0, n), o: bars.o.subarray(0, n), h: bars.h.subarray(0, n), l: bars.l.subarray(0, n), c: bars.c.subarray(0, n), v: bars.v.subarray(0, n) };
  }
  let c = colCache.get(bars);
  if (c) return c;
  const N = bars.length;
  c = { n: N, t: new Float64Array(N), o: new Float64Array(N), h: new Float64Array(N), l: new Float64Array(N), c: new Float64Array(N), v: new Float64Array(N) };
  for (let i = 0; i < N; i++) {
    const b = bars[i];
    c.t[i] = b[0];
    c.o[i] = b[1];
    c.h[i] = b[2];
    c.l[i] = b[3];
    c.c[i] = b[4];
    c.v[i] = b[5];
  }
  colCache.set(bars, c);
  return c;
}
