// Studies on plain bar arrays: the averages, ATR and RSI, daily bars, a market's measure, its
// levels and the correlation of two return series. No environment: bars in, figures out.
import { atrOf } from "../../store.js";
import { round, sig, utcText } from "../tool-rules.js";
import { pipOf } from "./read-env.js";

// Indicators on plain arrays.
export function emaFirst(values, n) {
  const k = 2 / (n + 1);
  const out = [];
  values.forEach((x, i) => out.push(i === 0 ? x : x * k + out[i - 1] * (1 - k)));
  return out;
}
export function emaAverage(values, n) {
  if (values.length < n) return [];
  const k = 2 / (n + 1);
  let e = values.slice(0, n).reduce((a, b) => a + b, 0) / n;
  const out = [e];
  for (let i = n; i < values.length; i++) {
    e = values[i] * k + e * (1 - k);
    out.push(e);
  }
  return out;
}
export const atr14 = (bars) => atrOf(bars, 14);
export function rsi14(closes) {
  if (closes.length < 15) return NaN;
  let gain = 0;
  let loss = 0;
  for (let i = 1; i <= 14; i++) {
    const d = closes[i] - closes[i - 1];
    if (d > 0) gain += d;
    else loss -= d;
  }
  gain /= 14;
  loss /= 14;
  for (let i = 15; i < closes.length; i++) {
    const d = closes[i] - closes[i - 1];
    gain = (gain * 13 + Math.max(d, 0)) / 14;
    loss = (loss * 13 + Math.max(-d, 0)) / 14;
  }
  if (loss === 0) return 100;
  return 100 - 100 / (1 + gain / loss);
}
export function dailyBars(bars, span = 86400) {
  const out = [];
  for (const b of bars) {
    const day = Math.floor(b[0] / span);
    const last = out[out.length - 1];
    if (last && last.day === day) {
      last.high = Math.max(last.high, b[2]);
      last.low = Math.min(last.low, b[3]);
      last.close = b[4];
    } else out.push({ day, open: b[1], high: b[2], low: b[3], close: b[4] });
  }
  return out;
}

export function measure(bars, spec) {
  if (bars.length < 60) return { error: `only ${bars.length} closed bars: not enough to measure` };
  const closes = bars.map((b) => b[4]);
  const last = closes[closes.length - 1];
  const e20 = emaAverage(closes, 20).at(-1);
  const e50 = emaAverage(closes, 50).at(-1);
  const atr = atr14(bars);
  const back = closes[closes.length - 25];
  const win = bars.slice(-50);
  const hi = Math.max(...win.map((b) => b[2]));
  const lo = Math.min(...win.map((b) => b[3]));
  const pos = hi > lo ? ((last - lo) / (hi - lo)) * 100 : 50;
  const trend = e20 > e50 && last > e20 ? "up" : e20 < e50 && last < e20 ? "down" : "mixed";
  const m = {
    last: sig(last),
    change_24_bars_pct: round(((last - back) / back) * 100),
    atr14_pips: round(atr / pipOf(spec), 1),
    atr_pct_of_price: round((atr / last) * 100, 3),
    rsi14: round(rsi14(closes), 1),
    trend,
    trend_strength_atr: atr > 0 ? round((e20 - e50) / atr) : null,
    range_position_50_pct: round(pos, 1),
  };
  if (pos >= 95) m.note = "at its 50-bar high";
  else if (pos <= 5) m.note = "at its 50-bar low";
  return m;
}

export function levelsOf(bars, spec, lookback, maxLevels, price) {
  const use = bars.slice(-lookback);
  if (use.length < 30) return { error: `only ${use.length} closed bars` };
  const pip = pipOf(spec);
  let atr = atr14(use);
  if (!Number.isFinite(atr) || atr <= 0) atr = (Math.max(...use.map((b) => b[2])) - Math.min(...use.map((b) => b[3]))) / 20;
  const swings = [];
  for (let i = 3; i < use.length - 3; i++) {
    const win = use.slice(i - 3, i + 4);
    if (use[i][2] === Math.max(...win.map((b) => b[2]))) swings.push({ price: use[i][2], time: use[i][0], kind: "high", i });
    if (use[i][3] === Math.min(...win.map((b) => b[3]))) swings.push({ price: use[i][3], time: use[i][0], kind: "low", i });
  }
  const ref = Number.isFinite(price) ? price : use[use.length - 1][4];
  const sorted = [...swings].sort((a, b) => a.price - b.price);
  const groups = [];
  for (const s of sorted) {
    const g = groups[groups.length - 1];
    if (g && s.price - g.top <= 0.25 * atr) {
      g.items.push(s);
      g.top = s.price;
    } else groups.push({ items: [s], top: s.price });
  }
  const all = groups.map((g) => {
    const p = g.items.reduce((a, s) => a + s.price, 0) / g.items.length;
    return {
      price: sig(p),
      low: sig(g.items[0].price),
      high: sig(g.top),
      touches: g.items.length,
      last_touch_utc: utcText(Math.max(...g.items.map((s) => s.time))),
      side: p > ref ? "above" : "below",
      distance_pips: round(Math.abs(p - ref) / pip, 1),
      distance_atr: round(Math.abs(p - ref) / atr),
    };
  });
  const above = all.filter((l) => l.side === "above").sort((a, b) => a.price - b.price);
  const below = all.filter((l) => l.side === "below").sort((a, b) => b.price - a.price);
  const levels = [...above.slice(0, Math.ceil(maxLevels / 2)), ...below.slice(0, Math.max(1, Math.floor(maxLevels / 2)))].sort((a, b) => b.price - a.price);
  const days = dailyBars(use);
  const weeks = dailyBars(use, 604800);
  const pd = days.length >= 2 ? days[days.length - 2] : null;
  const pw = weeks.length >= 2 ? weeks[weeks.length - 2] : null;
  const step = 10 ** Math.floor(Math.log10(4 * atr));
  const chrono = [...swings].sort((a, b) => a.i - b.i).slice(-8);
  const highs = chrono.filter((s) => s.kind === "high").slice(-2);
  const lows = chrono.filter((s) => s.kind === "low").slice(-2);
  let structure = "not enough swings";
  if (highs.length === 2 && lows.length === 2) {
    if (highs[1].price > highs[0].price && lows[1].price > lows[0].price) structure = "higher highs and higher lows";
    else if (highs[1].price < highs[0].price && lows[1].price < lows[0].price) structure = "lower highs and lower lows";
    else structure = "mixed swings (range or turn)";
  }
  return {
    levels,
    nearest_above: above[0] || null,
    nearest_below: below[0] || null,
    previous_day: pd ? { high: sig(pd.high), low: sig(pd.low), close: sig(pd.close) } : null,
    previous_week: pw ? { high: sig(pw.high), low: sig(pw.low) } : null,
    round_numbers: [sig(Math.floor(ref / step) * step), sig(Math.ceil(ref / step) * step)],
    structure,
    last_swings: chrono.slice(-4).map((s) => ({ kind: s.kind, price: sig(s.price), utc: utcText(s.time) })),
    atr14_pips: round(atr / pip, 1),
    method: "swing highs/lows (3 bars each side) grouped within 0.25 ATR; touches = swings in the group",
  };
}

export function pearson(a, b) {
  const n = a.length;
  const ma = a.reduce((x, y) => x + y, 0) / n;
  const mb = b.reduce((x, y) => x + y, 0) / n;
  let sab = 0;
  let saa = 0;
  let sbb = 0;
  for (let i = 0; i < n; i++) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) ** 2;
    sbb += (b[i] - mb) ** 2;
  }
  return saa > 0 && sbb > 0 ? sab / Math.sqrt(saa * sbb) : 0;
}
