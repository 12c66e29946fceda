// The vault card's Evolve tab and the night shift: evolve runs on the main chart's market and
// timeframe through the API client, its record is kept in "evolve", Accept rewrites the input lines.
import { api } from "../api.js";
import { S, store } from "../store.js";
import { html } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import * as I from "./inputs.js";
import { acceptSource, evolve, nightDue, nightMessage } from "./evolve.js";
import { outcome } from "./judging.js";
import { rng } from "./loop-rules.js";
import { open as openLab, save as saveStrategies } from "./lab.js";
import { market, vaultHooks } from "./vault.js";

const st = { hooks: {}, running: new Set() };
const f2 = (v) => (v == null ? "∞" : Number(v).toFixed(2));
const records = () => store.get("evolve", {}) || {};

// One evolve of `s`, stored; `onProgress` shows the count as it goes.
export async function evolveStrategy(s, onProgress = () => {}, { night = false } = {}) {
  const { symbol, tf } = market();
  const inputs = Object.fromEntries(I.scanInputs(s.source).map((i) => [i.name, i.value]));
  const test = async (values, part) => outcome(await api.backtest(s.source, symbol, tf, values, {}, part).catch((e) => ({ ok: false, error: e.message })));
  const prev = records()[s.id];
  const r = await evolve({ inputs, test, random: rng(Math.floor(Math.random() * 1e9)), tried: prev ? prev.tried || 0 : 0, onProgress });
  if (r.error) return r;
  store.set("evolve", { ...records(), [s.id]: { ...r, symbol, tf, at: Date.now(), night } });
  return r;
}

function recordHtml(rec) {
  const won = rec.winner !== "0.0";
  const node = (n) => html`<span class="ev-n${n.pf != null && n.pf < 1 ? " faded" : ""}${n.id === rec.winner ? " win" : ""}" title="${Object.entries(n.inputs).map(([k, v]) => `${k} = ${v}`).join(", ")}">${n.pf == null ? "—" : f2(n.pf)}</span>`;
  const changed = Object.entries(rec.best.inputs).filter(([k, v]) => rec.base.inputs[k] !== v);
  const row = (label, s) => html`<tr><th>${label}</th><td>${s ? f2(s.profit_factor) : "—"}</td><td>${s ? `${f2(s.max_drawdown_pct)}%` : "—"}</td><td>${s ? s.trades : "—"}</td></tr>`;
  return html`<div class="ev-tree">${rec.tree.map((g) => html`<div class="ev-g">${g.map(node)}</div>`)}</div>
    <p class="muted">Selection-slice profit factor per variant (hover for inputs). Faded = below 1. The table below is on the holdout slice.</p>
    ${won
      ? html`<pre class="lib-code">${changed.map(([k, v]) => `input ${k} = ${v}`).join("\n")}</pre>
        <table class="lab-table"><thead><tr><th></th><th>Profit factor</th><th>Max DD</th><th>Trades</th></tr></thead><tbody>${row("Current", rec.base.s)}${row("Winner", rec.best.s)}</tbody></table>
        <p class="muted">Picked from ${rec.tried} variants. The holdout is the last 20% of the same history, so treat it as a check, not proof.</p>
        ${rec.accepted ? html`<p>Accepted.</p>` : html`<button type="button" class="btn primary ev-accept">Accept as new version</button>`}`
      : html`<p>No variant beat the current inputs on unseen data. Keep it as is.</p>`}`;
}

function paint(box, s) {
  const night = !!(store.get("night", {}) || {})[s.id];
  const rec = records()[s.id];
  if (!I.scanInputs(s.source).length) {
    box.innerHTML = html`<p class="muted">This strategy has no inputs to evolve. Add <code>input name = value</code> lines.</p>`.html;
    return;
  }
  box.innerHTML = html`<div class="ev">
    <div class="ev-bar"><button type="button" class="btn primary ev-run" ${st.running.has(s.id) ? "disabled" : ""}>Evolve</button>
      <label><input type="checkbox" class="ev-night" ${night ? "checked" : ""}> Night shift</label><span class="ev-progress" role="status"></span></div>
    <div class="ev-out">${rec ? recordHtml(rec) : ""}</div></div>`.html;
  box.onclick = async (e) => {
    if (e.target.closest(".ev-run")) {
      st.running.add(s.id);
      paint(box, s);
      const r = await evolveStrategy(s, (p) => {
        const el = box.querySelector(".ev-progress");
        if (el) el.textContent = p;
      });
      st.running.delete(s.id);
      paint(box, s);
      if (r.error) toast(r.error, "err");
    } else if (e.target.closest(".ev-accept")) {
      accept(s);
      paint(box, s);
    }
  };
  box.querySelector(".ev-night").onchange = (e) => {
    const on = e.target.checked;
    store.set("night", { ...(store.get("night", {}) || {}), [s.id]: on });
    toast(on ? "Night shift on: Tovik evolves this strategy the first time you open the app after 05:00. Results wait in the morning briefing." : "Night shift off.");
  };
}

export function accept(s) {
  const rec = records()[s.id];
  if (!rec) return;
  const live = (S.strategies || []).find((x) => x.id === s.id);
  if (live) {
    live.source = acceptSource(live.source, rec.best.inputs);
    live.updated = Date.now();
    saveStrategies();
  }
  store.set("evolve", { ...records(), [s.id]: { ...rec, accepted: true } });
  toast("Accepted as a new version. Backtest it in the Lab to save the version.", "ok");
  openLab(s.id);
}

// At start: once a local day from 05:00, evolve every strategy with the night shift on.
export async function nightShift(now = new Date()) {
  const due = nightDue(store.get("night", {}), store.get("nightDay", null), now);
  if (!due.ids.length) return 0;
  store.set("nightDay", due.today);
  let n = 0;
  for (const id of due.ids) {
    const s = (S.strategies || []).find((x) => x.id === id && x.source);
    if (s && !(await evolveStrategy(s, () => {}, { night: true })).error) n++;
  }
  const text = nightMessage(n);
  if (typeof st.hooks.chatNote === "function") st.hooks.chatNote(text, "Engine backtests; runs on the first open after 05:00.");
  else toast(text, "ok", 8000);
  return n;
}

export function startEvolve(hooks = {}) {
  st.hooks = hooks;
  vaultHooks.evolve = paint;
  setTimeout(() => nightShift().catch(() => {}), 3000);
}
