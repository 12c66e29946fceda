// The honesty card under the lab's Overview: the open strategy on the first 70% and on the
// unseen 30% with the same inputs, its overfit risk, and a saved version of what was tested.
import { api } from "../api.js";
import { store } from "../store.js";
import { html } from "../kit/markup.js";
import { honestyRisk, outcome } from "./judging.js";
import { saveVersion } from "./versions.js";

const st = { card: null, seq: 0 };
const f2 = (v) => (v == null ? "∞" : Number(v).toFixed(2));

export const triedBy = (id) => {
  const rec = (store.get("evolve", {}) || {})[id];
  return rec && Number(rec.tried) > 0 ? Number(rec.tried) : 0;
};

// Runs after each lab backtest; a failed test removes the card. `paint` repaints the Overview.
export async function honestyAfterRun({ strategy, symbol, tf, inputs, sample = false }, paint = () => {}) {
  const seq = ++st.seq;
  st.card = null;
  const [a, b] = await Promise.all([
    api.backtest(strategy.source, symbol, tf, inputs, {}, "is").catch(() => null),
    api.backtest(strategy.source, symbol, tf, inputs, {}, "oos").catch(() => null),
  ]);
  if (seq !== st.seq) return null;
  const is = outcome(a).stats;
  const oos = outcome(b).stats;
  if (!is || !oos) return paint(), null;
  const tried = triedBy(strategy.id);
  st.card = { id: strategy.id, symbol, tf, is, oos, tried, sample, risk: honestyRisk(is, oos, tried) };
  saveVersion(store, strategy.id, { source: strategy.source, inputs: inputs || {}, is, oos, symbol, tf, by: "you" });
  paint();
  return st.card;
}

export function honestyHtml(id) {
  const c = st.card;
  if (!c || c.id !== id) return "";
  const row = (label, s) =>
    html`<tr><th>${label}</th><td>${s.trades}</td><td>${Number(s.win_rate ?? 0).toFixed(1)}%</td><td>${f2(s.profit_factor)}</td><td>${f2(s.net)}</td><td>${f2(s.max_drawdown_pct)}%</td></tr>`;
  return html`<div class="lab-honest" data-risk="${c.risk.level}">
    <div class="lab-hr">overfit risk: <b>${c.risk.level}</b> · ${c.risk.why}</div>
    <table class="lab-table"><thead><tr><th></th><th>Trades</th><th>Win rate</th><th>Profit factor</th><th>Net</th><th>Max DD</th></tr></thead><tbody>
      ${row("In-sample (first 70%)", c.is)}${row("Out-of-sample (last 30%)", c.oos)}
    </tbody></table>
    ${c.tried ? html`<div class="lab-hv">${c.tried} variants tried by Evolve on this strategy.</div>` : ""}
    ${c.sample ? html`<div class="lab-samplenote">Sample data</div>` : ""}
  </div>`;
}
