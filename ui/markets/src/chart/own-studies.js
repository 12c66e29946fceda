// The program's own studies: regime labels, liquidity magnets, analog paths, thrust and range
// budget, with their legends and their own canvas drawing.
import { columns, len, nanSeries, quantile, rma, trueRange } from "./ta.js";
import { font } from "./renderers/axes.js";

const pos = (v, dflt) => {
  const x = Number(v);
  return Number.isFinite(x) && x > 0 ? x : dflt;
};

export function atr14(B) {
  return rma(trueRange(B.h, B.l, B.c), 14);
}

// ---- Regime

export const REGIME_COLORS = {
  "Trend up": "#2dd4bf",
  "Trend down": "#3b82f6",
  Range: "#64748b",
  Quiet: "#334155",
  Expansion: "#fbbf24",
};

// Median of the defined values among the last n, kept as a sorted window.
function rollingMedian(src, n) {
  const out = nanSeries(src.length);
  const win = [];
  const at = (x) => {
    let lo = 0;
    let hi = win.length;
    while (lo < hi) {
      const m = (lo + hi) >> 1;
      if (win[m] < x) lo = m + 1;
      else hi = m;
    }
    return lo;
  };
  for (let i = 0; i < src.length; i++) {
    if (src[i] === src[i]) win.splice(at(src[i]), 0, src[i]);
    if (i >= n && src[i - n] === src[i - n]) win.splice(at(src[i - n]), 1);
    const k = win.length;
    if (k) out[i] = k % 2 ? win[(k - 1) / 2] : (win[k / 2 - 1] + win[k / 2]) / 2;
  }
  return out;
}

export function regime(bars, p) {
  const B = columns(bars);
  const N = B.n;
  const n = len(p.length, 20);
  const trend = pos(p.trend, 0.35);
  const atr = atr14(B);
  const med = rollingMedian(atr, 100);
  const label = new Array(N).fill("");
  const c = B.c;
  const start = Math.max(n, 114);
  let path = 0;
  for (let h = Math.max(1, start - n + 1); h <= start && h < N; h++) path += Math.abs(c[h] - c[h - 1]);
  for (let r = start; r < N; r++) {
    if (r > start) path += Math.abs(c[r] - c[r - 1]) - Math.abs(c[r - n] - c[r - n - 1]);
    const move = c[r] - c[r - n];
    const eff = path > 0 ? Math.abs(move) / path : 0;
    const ratio = atr[r] / med[r];
    if (eff >= trend) label[r] = move > 0 ? "Trend up" : "Trend down";
    else if (ratio >= 1.3) label[r] = "Expansion";
    else if (ratio <= 0.8) label[r] = "Quiet";
    else label[r] = "Range";
  }
  return { label, atr };
}

// One cell per bar, runs of one label drawn as one rectangle.
function drawRegime(F, res) {
  const { ctx } = F;
  const top = F.priceH - 7;
  const w = Math.max(1, F.barW);
  let i = F.first;
  while (i <= F.last) {
    const lab = res.label[i];
    let j = i;
    while (j + 1 <= F.last && res.label[j + 1] === lab) j++;
    if (lab) {
      ctx.globalAlpha = lab === "Quiet" ? 0.6 : 0.85;
      ctx.fillStyle = REGIME_COLORS[lab];
      ctx.fillRect(F.x(i) - w / 2, top, F.x(j) - F.x(i) + w, 4);
    }
    i = j + 1;
  }
  ctx.globalAlpha = 1;
}

// ---- Liquidity magnets

// Pivots of width 3: every other high (low) within 3 bars either side strictly lower (higher).
export function pivots(B, from = 3) {
  const highs = [];
  const lows = [];
  const { h, l } = B;
  for (let o = Math.max(3, from); o < B.n - 3; o++) {
    let hi = true;
    let lo = true;
    for (let k = 1; k <= 3 && (hi || lo); k++) {
      if (h[o - k] >= h[o] || h[o + k] >= h[o]) hi = false;
      if (l[o - k] <= l[o] || l[o + k] <= l[o]) lo = false;
    }
    if (hi) highs.push(o);
    if (lo) lows.push(o);
  }
  return { highs, lows };
}

// A zone is swept when a bar from its last pivot + 4 on trades past its extreme by 0.2 t.
export function swept(B, zone, t) {
  const { h, l } = B;
  if (zone.side === "high") {
    const lim = zone.hiVal + 0.2 * t;
    for (let i = zone.last + 4; i < B.n; i++) if (h[i] > lim) return true;
  } else {
    const lim = zone.loVal - 0.2 * t;
    for (let i = zone.last + 4; i < B.n; i++) if (l[i] < lim) return true;
  }
  return false;
}

function groupPivots(B, idx, vals, side, t) {
  const taken = new Uint8Array(idx.length);
  const zones = [];
  for (let a = 0; a < idx.length; a++) {
    if (taken[a]) continue;
    taken[a] = 1;
    const v0 = vals[idx[a]];
    const members = [idx[a]];
    for (let b = a + 1; b < idx.length; b++) {
      if (!taken[b] && Math.abs(vals[idx[b]] - v0) <= t) {
        taken[b] = 1;
        members.push(idx[b]);
      }
    }
    if (members.length < 2) continue;
    let hiVal = -Infinity;
    let loVal = Infinity;
    for (const m of members) {
      hiVal = Math.max(hiVal, vals[m]);
      loVal = Math.min(loVal, vals[m]);
    }
    const zone = { side, hiVal, loVal, top: hiVal + 0.15 * t, bottom: loVal - 0.15 * t, first: members[0], last: members[members.length - 1], count: members.length };
    if (!swept(B, zone, t)) zones.push(zone);
  }
  return zones;
}

export function magnets(bars, p) {
  const B = columns(bars);
  const N = B.n;
  if (N < 7) return { zones: [] };
  const lookback = len(p.lookback, 400);
  const atr = atr14(B);
  const t = atr[N - 1] * pos(p.tolerance, 0.25);
  if (!(t >= 0)) return { zones: [] };
  const { highs, lows } = pivots(B, N - lookback);
  const zones = [...groupPivots(B, highs, B.h, "high", t), ...groupPivots(B, lows, B.l, "low", t)];
  for (const z of zones) z.score = z.count * Math.exp(-(N - 1 - z.last) / 200);
  zones.sort((a, b) => b.score - a.score);
  return { zones: zones.slice(0, len(p.max, 6)) };
}

function drawMagnets(F, res) {
  const { ctx, plotW } = F;
  for (const z of res.zones) {
    const rgb = z.side === "high" ? "251,191,36" : "34,211,238";
    const x0 = Math.max(0, F.x(z.first));
    if (x0 >= plotW) continue;
    let y0 = F.y(z.top);
    let y1 = F.y(z.bottom);
    if (y1 - y0 < 3) {
      const c = (y0 + y1) / 2;
      y0 = c - 1.5;
      y1 = c + 1.5;
    }
    const f = Math.min(0.28, 0.08 + 0.05 * z.score);
    const g = ctx.createLinearGradient(x0, 0, plotW, 0);
    g.addColorStop(0, `rgba(${rgb},${0.4 * f})`);
    g.addColorStop(1, `rgba(${rgb},${f})`);
    ctx.fillStyle = g;
    ctx.fillRect(x0, y0, plotW - x0, y1 - y0);
    const edge = z.side === "high" ? y0 : y1;
    ctx.setLineDash([2, 3]);
    ctx.strokeStyle = `rgba(${rgb},0.55)`;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(x0, edge);
    ctx.lineTo(plotW, edge);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.font = font(10, 600);
    ctx.fillStyle = `rgb(${rgb})`;
    const tx = Math.min(Math.max(x0 + 6, 0.45 * plotW), plotW - 90);
    ctx.fillText(`${z.count} equal ${z.side === "high" ? "highs" : "lows"}`, tx, z.side === "high" ? y0 - 4 : y1 + 11);
  }
}

// ---- Déjà vu

// The cone of outcomes after the paths most like the one ending at `e`, searching candidates up
// to `upTo`; null when too few distinct matches exist.
export function analogCone(B, atr, e, window, horizon, matches, upTo = e - horizon - 1) {
  const c = B.c;
  const ae = atr[e];
  if (!(ae > 0) || e - window + 1 < 0) return null;
  const pat = new Float64Array(window);
  for (let k = 0; k < window; k++) pat[k] = (c[e - window + 1 + k] - c[e]) / ae;
  // dist[j] belongs to candidate bar first + j; Infinity marks one that cannot be taken.
  const first = window + 14;
  const dist = new Float64Array(Math.max(0, upTo - first + 1)).fill(Infinity);
  for (let d = first; d <= upTo; d++) {
    const ad = atr[d];
    if (!(ad > 0)) continue;
    let x2 = 0;
    const base = d - window + 1;
    for (let k = 0; k < window; k++) {
      const x = (c[base + k] - c[d]) / ad - pat[k];
      x2 += x * x;
    }
    dist[d - first] = x2;
  }
  // The greedy pick in order of distance, done as repeated minimum searches: the nearest candidate
  // more than window / 2 bars from every accepted one is the next accepted. It needs no sort, so
  // one cone stays short on long histories.
  const picked = [];
  const gap = window / 2;
  while (picked.length < matches) {
    let best = -1;
    let bestD = Infinity;
    for (let j = 0; j < dist.length; j++) {
      if (dist[j] < bestD) {
        bestD = dist[j];
        best = j;
      }
    }
    if (best < 0) break;
    const d = first + best;
    picked.push(d);
    const lo = Math.max(0, Math.ceil(d - gap) - first);
    const hi = Math.min(dist.length - 1, Math.floor(d + gap) - first);
    for (let j = lo; j <= hi; j++) dist[j] = Infinity;
  }
  if (picked.length < Math.min(8, matches)) return null;
  const q25 = new Float64Array(horizon);
  const q50 = new Float64Array(horizon);
  const q75 = new Float64Array(horizon);
  const out = new Float64Array(picked.length);
  for (let s = 1; s <= horizon; s++) {
    picked.forEach((d, j) => (out[j] = (c[d + s] - c[d]) / atr[d]));
    q25[s - 1] = quantile(out, 0.25);
    q50[s - 1] = quantile(out, 0.5);
    q75[s - 1] = quantile(out, 0.75);
  }
  return { q25, q50, q75, paths: picked.length };
}

export function dejavu(bars, p) {
  const B = columns(bars);
  const N = B.n;
  const window = len(p.window, 24);
  const horizon = len(p.horizon, 10);
  if (N < window * 4 + horizon) return { need: true };
  const atr = atr14(B);
  const e = N - 1;
  const cone = analogCone(B, atr, e, window, horizon, len(p.matches, 20));
  if (!cone) return { cone: null };
  return { cone, e, close: B.c[e], atr: atr[e] };
}

function drawDejavu(F, res) {
  if (!res.cone) return;
  const { ctx } = F;
  const { cone, e, close, atr } = res;
  const H = cone.q25.length;
  const x = (s) => F.x(e + s);
  const yOf = (q) => F.y(close + q * atr);
  const g = ctx.createLinearGradient(x(0), 0, x(H), 0);
  g.addColorStop(0, "rgba(34,211,238,.28)");
  g.addColorStop(1, "rgba(34,211,238,.06)");
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.moveTo(x(0), F.y(close));
  for (let s = 1; s <= H; s++) ctx.lineTo(x(s), yOf(cone.q75[s - 1]));
  for (let s = H; s >= 1; s--) ctx.lineTo(x(s), yOf(cone.q25[s - 1]));
  ctx.closePath();
  ctx.fill();
  ctx.setLineDash([4, 3]);
  ctx.strokeStyle = "rgba(103,232,249,.9)";
  ctx.lineWidth = 1.4;
  ctx.beginPath();
  ctx.moveTo(x(0), F.y(close));
  for (let s = 1; s <= H; s++) ctx.lineTo(x(s), yOf(cone.q50[s - 1]));
  ctx.stroke();
  ctx.setLineDash([]);
  ctx.font = font(10, 600);
  ctx.fillStyle = "rgba(103,232,249,.9)";
  const top = Math.min(F.y(close), yOf(cone.q75[H - 1]));
  ctx.fillText(`déjà vu · ${cone.paths} paths`, x(1), top - 4);
}

// ---- Thrust and range budget

export function thrust(bars, p) {
  const B = columns(bars);
  const N = B.n;
  const h = nanSeries(N);
  let vsum = 0;
  for (let i = 0; i < N; i++) {
    vsum += B.v[i];
    if (i >= 20) vsum -= B.v[i - 20];
    if (i < 19) continue;
    const avg = vsum / 20;
    const r = B.h[i] - B.l[i];
    h[i] = r > 0 && avg > 0 ? ((B.c[i] - B.o[i]) / r) * (B.v[i] / avg) : 0;
  }
  // The average starts at the first value itself.
  const n = len(p.smooth, 5);
  const a = 2 / (n + 1);
  const out = nanSeries(N);
  for (let i = 19; i < N; i++) out[i] = i === 19 ? h[i] : h[i] * a + out[i - 1] * (1 - a);
  return { t: out, h };
}

// The finished days' ranges, and for each bar the day's range so far and how many days had finished.
export function dayRanges(B) {
  const ranges = [];
  const range = new Float64Array(B.n);
  const done = new Int32Array(B.n);
  let day = NaN;
  let hi = -Infinity;
  let lo = Infinity;
  for (let i = 0; i < B.n; i++) {
    const d = Math.floor(B.t[i] / 86400);
    if (d !== day) {
      if (day === day) ranges.push(hi - lo);
      day = d;
      hi = -Infinity;
      lo = Infinity;
    }
    if (B.h[i] > hi) hi = B.h[i];
    if (B.l[i] < lo) lo = B.l[i];
    range[i] = hi - lo;
    done[i] = ranges.length;
  }
  return { ranges, range, done };
}

export function budget(bars, p) {
  const B = columns(bars);
  const days = len(p.days, 20);
  const { ranges, range, done } = dayRanges(B);
  const v = nanSeries(B.n);
  const prefix = new Float64Array(ranges.length + 1);
  ranges.forEach((r, i) => (prefix[i + 1] = prefix[i] + r));
  for (let i = 0; i < B.n; i++) {
    const f = done[i];
    if (f < 3) continue;
    const k = Math.min(days, f);
    const avg = (prefix[f] - prefix[f - k]) / k;
    if (avg > 0) v[i] = (range[i] / avg) * 100;
  }
  return { v };
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export const OWN = {
  tregime: {
    name: "Tovik Regime",
    kind: "overlay",
    tovik: true,
    params: { length: 20, trend: 0.35 },
    color: "#2dd4bf",
    desc: "Labels every bar Trend up, Trend down, Range, Quiet or Expansion from path efficiency and ATR against its 100-bar median.",
    calc: regime,
    legend: (res, i) => res.label[i] || "",
    draw: drawRegime,
  },
  tmagnet: {
    name: "Liquidity Magnets",
    kind: "overlay",
    tovik: true,
    params: { lookback: 400, tolerance: 0.25, max: 6 },
    color: "#fbbf24",
    desc: "Clusters of equal highs and lows that price has not traded through yet: where stop orders tend to rest.",
    calc: magnets,
    legend: (res) => plural(res.zones.length, "zone", "zones"),
    draw: drawMagnets,
  },
  tdejavu: {
    name: "Déjà vu",
    kind: "overlay",
    tovik: true,
    params: { window: 24, horizon: 10, matches: 20 },
    future: 10,
    color: "#67e8f9",
    desc: "Finds the most similar past paths of the last N bars and draws what followed them: middle half as a band, median as a line. A distribution of past outcomes, not a forecast.",
    calc: dejavu,
    legend: (res) => (res.need ? "needs more history" : res.cone ? `${res.cone.paths} paths` : ""),
    draw: drawDejavu,
  },
  tthrust: {
    name: "Thrust",
    kind: "pane",
    tovik: true,
    params: { smooth: 5 },
    color: "#67e8f9",
    guides: [0],
    lines: [["t", "#67e8f9"]],
    hist: "h",
    desc: "Candle body direction times relative tick volume, smoothed: which side pushed, and how hard compared with usual.",
    calc: thrust,
  },
  tbudget: {
    name: "Range Budget",
    kind: "pane",
    tovik: true,
    params: { days: 20 },
    color: "#fbbf24",
    guides: [50, 100],
    lines: [["v", "#fbbf24"]],
    desc: "Today’s high-low range as a percent of the average day, bar by bar.",
    calc: budget,
  },
};

