// The chat's "/regime" over the one regime reading that the watchlist rows show: the aids read it
// for the watched symbols at start and every 5 minutes.
import { api } from "../api.js";
import { html } from "../kit/markup.js";
import { readRegimes as readFrom, regimes } from "../watches/regimes.js";

export { regimes };

export const readRegimes = (names, bars = (sym) => api.bars(sym, "H1")) => readFrom(names, bars);

// The chat's answer: the table of every market read so far.
export function regimeAnswer(read = regimes) {
  if (!read.size) return "Still reading the markets…";
  const rows = [...read.values()].map((r) => html`<tr><td>${r.sym}</td><td>${r.regime}</td><td>eff ${Math.round(r.eff * 100)}%</td></tr>`);
  return { html: html`<p>Regimes on H1 (also on each watchlist row):</p><table class="cm-table">${rows}</table>`, ev: "Rule-based: trend efficiency + ATR percentile." };
}
