// Rules of custom indicators free of the page: the checks a new one must pass before it is kept,
// its definition in the study table, the stored records and the name of a copy.

export const PALETTE = ["#22d3ee", "#fbbf24", "#a78bfa", "#f472b6", "#34d399", "#fb7185", "#93c5fd", "#e9ebf5"];
export const MAX_STORED = 40;
export const CHECK_BARS = 5000;
export const TYPE_PREFIX = "u_";
export const DEFAULT_DESC = "Made by Tovik for you";

const finite = Number.isFinite;
const isObj = (x) => !!x && typeof x === "object" && !Array.isArray(x);
const quoted = (name) => `"${name}"`;

// The last `k` values of a plot.
const tail = (values, k) => (values.length > k ? values.slice(values.length - k) : values);

// Checks on the worker's plots and the bars they were computed on ([t, o, h, l, c, ...] rows).
// Returns {error} or {overlay, notes}.
export function checkPlots(plots, bars, overlay) {
  if (!Array.isArray(plots) || !plots.length) return { error: "no plots: return { plots: [{ name, values }] }" };
  const tails = plots.map((p) => tail(p.values || [], 200));
  for (let k = 0; k < plots.length; k++) {
    const nums = tails[k].filter(finite);
    const name = quoted(plots[k].name);
    if (!nums.length) return { error: `plot ${name} has no numbers on the last 200 bars (all empty): check the lookback and the math` };
    if (nums.length > 5) {
      const spread = Math.max(...nums) - Math.min(...nums);
      if (spread <= Math.abs(nums[0]) * 1e-12 + 1e-12) return { error: `plot ${name} is the same number (${nums[0]}) on every bar: it measures nothing; check that it uses the bars` };
    }
  }
  for (let a = 0; a < plots.length; a++) {
    for (let b = a + 1; b < plots.length; b++) {
      const x = tails[a];
      const y = tails[b];
      const off = x.length - y.length;
      let both = 0;
      let same = true;
      for (let i = Math.max(0, off); i < x.length && same; i++) {
        const u = x[i];
        const v = y[i - off];
        if (!finite(u) || !finite(v)) continue;
        both++;
        same = Math.abs(u - v) <= Math.max(1e-9, Math.abs(u) * 1e-9);
      }
      if (both > 10 && same) return { error: `plots ${quoted(plots[a].name)} and ${quoted(plots[b].name)} are the same series: compute each one from its own rule, or keep one` };
    }
  }
  const notes = [];
  if (overlay && bars.length > 20) {
    const far = offPrice(plots, bars);
    if (far.length) {
      overlay = false;
      notes.push(`moved to its own pane: ${far.map(quoted).join(", ")} sits more than 20 ATR from price, so it is not a price (a count, a score or a percent); on the price chart it would pin to the edge`);
    }
  }
  return { overlay: !!overlay, notes };
}

// Names of the plots whose finite values on the last 200 bars lie mostly more than 20 ATR from
// the close of their bar.
function offPrice(plots, bars) {
  const n = bars.length;
  const from = Math.max(0, n - 200);
  let sum = 0;
  for (let i = from; i < n; i++) {
    const [, , h, l] = bars[i];
    const prev = i ? bars[i - 1][4] : NaN;
    sum += finite(prev) ? Math.max(h, prev) - Math.min(l, prev) : h - l;
  }
  const atr = sum / (n - from);
  const out = [];
  for (const p of plots) {
    const values = p.values || [];
    let seen = 0;
    let away = 0;
    for (let i = from; i < n; i++) {
      const v = values[i - n + values.length];
      if (!finite(v)) continue;
      seen++;
      if (Math.abs(v - bars[i][4]) > 20 * atr) away++;
    }
    if (seen && away > seen / 2) out.push(p.name);
  }
  return out;
}

// The name of a copy: " copy", then " copy 2", " copy 3", … until no stored name matches
// (letter case aside).
export function copyName(name, taken) {
  const used = new Set(taken.map((n) => String(n).toLowerCase()));
  let candidate = `${name} copy`;
  for (let k = 2; used.has(candidate.toLowerCase()); k++) candidate = `${name} copy ${k}`;
  return candidate;
}

// The stored list; records that do not read are skipped.
export function readStored(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((r) => isObj(r) && typeof r.id === "string" && r.id && typeof r.name === "string" && typeof r.code === "string").slice(-MAX_STORED);
}

// The study-table definition of a stored record; `calc` is the chart runner.
export function definitionOf(rec, calc) {
  const plots = Array.isArray(rec.plots) ? rec.plots : [];
  const lines = [];
  let hist = null;
  plots.forEach((p, k) => {
    if (p.style === "hist") hist = hist || p.name;
    else lines.push([p.name, p.color || PALETTE[k % PALETTE.length], p.name]);
  });
  const def = {
    name: rec.name,
    kind: rec.overlay ? "overlay" : "pane",
    params: isObj(rec.params) ? { ...rec.params } : {},
    desc: rec.desc || DEFAULT_DESC,
    custom: true,
    code: rec.code,
    lines,
    calc,
  };
  if (hist) def.hist = hist;
  if (Array.isArray(rec.levels) && rec.levels.length) def.guides = rec.levels.slice();
  if (plots.length && plots.every((p) => p.style === "dots")) def.dots = true;
  return def;
}

// A plot of the last good output fitted to `n` bars: padded with NaN at the front, or cut there.
export function fitSeries(values, n) {
  const out = new Float64Array(n).fill(NaN);
  if (!values) return out;
  const k = Math.min(n, values.length);
  for (let i = 0; i < k; i++) out[n - k + i] = values[values.length - k + i];
  return out;
}
