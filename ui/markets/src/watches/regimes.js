// Market regimes from one-hour bars: the one reading that the Market Watch tags, their titles and
// the chat's "/regime" share. Rule-based: the trend efficiency over 48 bars and the percentile of
// the 14-bar average true range among its earlier values.
import { emit } from "../store.js";

const list = (v) => (Array.isArray(v) ? v : []);

// {regime, eff, volPct, dir} from at least 120 bars [time, open, high, low, close, ...], else null.
export function regimeOf(bars) {
  const b = list(bars);
  if (b.length < 120) return null;
  const tr = b.map((x, i) => (i === 0 ? x[2] - x[3] : Math.max(x[2] - x[3], Math.abs(x[2] - b[i - 1][4]), Math.abs(x[3] - b[i - 1][4]))));
  // Each window summed on its own: a running sum drifts, and equal windows must compare equal.
  const atrs = [];
  for (let i = 13; i < tr.length; i++) {
    let sum = 0;
    for (let k = i - 13; k <= i; k++) sum += tr[k];
    atrs.push(sum / 14);
  }
  const now = atrs[atrs.length - 1];
  const earlier = atrs.slice(0, -1);
  const volPct = earlier.length ? (earlier.filter((a) => a <= now).length / earlier.length) * 100 : 50;
  const last = b.length - 1;
  const back = b[last - 48][4];
  let path = 0;
  for (let i = last - 47; i <= last; i++) path += Math.abs(b[i][4] - b[i - 1][4]);
  const eff = path > 0 ? Math.abs(b[last][4] - back) / path : 0;
  const regime = volPct > 80 ? "volatile" : volPct < 20 ? "quiet" : eff > 0.3 ? "trending" : "ranging";
  return { regime, eff, volPct, dir: b[last][4] > back ? "up" : "down" };
}

export function regimeTag(r) {
  if (r.regime === "trending") return `trend ${r.dir === "up" ? "↑" : "↓"}`;
  return { ranging: "range", volatile: "wild", quiet: "quiet" }[r.regime];
}

export const effPct = (r) => Math.round(r.eff * 100);

export const tagTitle = (r) =>
  `${r.regime} on H1 · trend efficiency ${effPct(r)}% over 48 bars · volatility percentile ${Math.round(r.volPct)}. Rule-based until the Regime AI indicator ships with its report card.`;

export const rowTitle = (symbol, r) =>
  `${symbol}: ${r.regime}${r.regime === "trending" ? ` ${r.dir}` : ""} on H1. Click: active chart · double-click: new chart tab · right-click: more`;

// The latest reading per symbol ({sym, regime, eff, volPct, dir}); filled by `readRegimes`.
export const regimes = new Map();

// Reads the regimes of `symbols` (at most 40, four at a time) from their H1 bars, then emits
// "regimes". `bars(symbol)` gives the bars; a symbol without bars keeps no regime.
export async function readRegimes(symbols, bars) {
  const names = list(symbols).slice(0, 40);
  for (let i = 0; i < names.length; i += 4) {
    await Promise.all(
      names.slice(i, i + 4).map(async (sym) => {
        try {
          const r = regimeOf(await bars(sym));
          if (r) regimes.set(sym, { sym, ...r });
          else regimes.delete(sym);
        } catch (_) {
          // a symbol without bars has no regime
        }
      }),
    );
  }
  emit("regimes", regimes);
  return regimes;
}

// What "/regime" shows: a row per market read so far, or none while the first reading runs.
export function regimeReport(symbols = null) {
  const rows = [...regimes.values()].filter((r) => !symbols || symbols.includes(r.sym)).map((r) => ({ symbol: r.sym, regime: r.regime, tag: regimeTag(r), eff: effPct(r) }));
  return { ready: rows.length > 0, rows };
}
