// The market regimes on one-hour bars, one reading shared by everything that shows them (the
// chat's "/regime", the watchlist rows): read for the watched symbols at start and every 5 minutes.
import { api } from "../api.js";
import { emit } from "../store.js";
import { html } from "../kit/markup.js";
import { regimeOf } from "./aids-rules.js";

export const regimes = new Map();

// Reads at most 40 symbols, four at a time; a symbol without enough bars keeps no regime.
export async function readRegimes(names, bars = (sym) => api.bars(sym, "H1")) {
  const list = names.slice(0, 40);
  for (let i = 0; i < list.length; i += 4) {
    await Promise.all(
      list.slice(i, i + 4).map(async (sym) => {
        try {
          const r = regimeOf(await bars(sym));
          if (r) regimes.set(sym, { sym, ...r });
        } catch (_) {
          // a symbol without bars has no regime
        }
      }),
    );
  }
  emit("regimes", regimes);
  return regimes;
}

// The chat's answer: the table of every market read so far.
export function regimeAnswer(read = regimes) {
  if (!read.size) return "Still reading the markets…";
  const rows = [...read.values()].map((r) => html`<tr><td>${r.sym}</td><td>${r.regime}</td><td>eff ${Math.round(r.eff * 100)}%</td></tr>`);
  return { html: html`<p>Regimes on H1 (also on each watchlist row):</p><table class="cm-table">${rows}</table>`, ev: "Rule-based: trend efficiency + ATR percentile." };
}
