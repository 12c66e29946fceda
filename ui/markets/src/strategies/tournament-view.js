// The Strategy Tester page's Tournament view: pick strategies, markets and a timeframe, run every
// pair on all bars and on the unseen 30%, and show the leaderboard kept in "tournament".
import { api } from "../api.js";
import { emit, resolveSym, S, store } from "../store.js";
import { strategyActions } from "./actions.js";
import { html } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import * as J from "./judging.js";

const st = { box: null, running: false, progress: "", picked: null };
const strategies = () => (Array.isArray(S.strategies) ? S.strategies : []).filter((s) => s && s.source).slice(0, 30);
const markets = () => ((S.info && S.info.symbols) || []).map((s) => s.name);
const f2 = (v) => (v == null ? "∞" : Number(v).toFixed(2));

export function lastTournament() {
  const t = store.get("tournament", null);
  return t && Array.isArray(t.table) ? t : null;
}

function defaults() {
  const t = lastTournament();
  return {
    markets: t && t.symbols && t.symbols.length ? t.symbols.join(" ") : markets().slice(0, 3).join(" "),
    tf: t && J.TOURNAMENT_TFS.includes(t.tf) ? t.tf : "H1",
  };
}

function board(t) {
  if (!t) return "";
  return html`<table class="tn-board"><thead><tr><th>#</th><th>Strategy</th><th>Market</th><th>Score</th><th>Unseen PF</th><th>Trades</th><th>Max DD</th><th>Net</th><th>Full run</th><th></th></tr></thead><tbody>${t.table.map(
    (r, i) =>
      html`<tr data-row="${i}"><td>${r.place ?? "—"}</td><td>${r.name}</td><td>${r.symbol}</td><td>${r.score ?? "—"}</td><td>${r.oos ? f2(r.oos.profit_factor) : "—"}</td><td>${r.oos ? r.oos.trades : "—"}</td><td>${r.oos ? `${f2(r.oos.max_drawdown_pct)}%` : "—"}</td><td>${r.oos ? f2(r.oos.net) : "—"}</td><td>${r.full ? `PF ${f2(r.full.profit_factor)} · ${r.full.trades} tr` : "—"}</td><td>${
        r.place ? html`${J.lostUnseen(r) ? html`<span class="tn-lost">Lost on the unseen bars</span>` : ""}<button type="button" class="btn tn-rig" data-row="${i}">Run as demo rig</button>` : html`<span class="tn-why">${r.why}</span>`
      }</td></tr>`,
  )}</tbody></table>`;
}

export function paintTournament(box) {
  st.box = box || st.box;
  if (!st.box) return;
  const d = defaults();
  const list = strategies();
  const picked = st.picked || new Set(list.map((s) => s.id));
  st.box.innerHTML = html`<div class="tn">
    <div class="tn-card">Every strategy runs on the same bars; the table ranks them on the unseen last 30% only, which no strategy was tuned on. At least ${J.MIN_UNSEEN} unseen trades to be ranked. Past bars, not a promise.</div>
    <div class="tn-set">
      <div class="tn-strats">${list.length ? list.map((s) => html`<label><input type="checkbox" class="tn-s" value="${s.id}" ${picked.has(s.id) ? "checked" : ""}> ${s.name}</label>`) : "No coded strategies yet."}</div>
      <label>Markets <input type="text" class="tn-m" value="${d.markets}" aria-label="Markets"></label>
      <label>Timeframe <select class="tn-tf" aria-label="Timeframe">${J.TOURNAMENT_TFS.map((tf) => html`<option ${tf === d.tf ? "selected" : ""}>${tf}</option>`)}</select></label>
      <button type="button" class="btn primary tn-run" ${st.running ? "disabled" : ""}>Run tournament</button>
      <span class="tn-progress" role="status">${st.progress}</span>
    </div>
    <div class="tn-out">${board(lastTournament())}</div>
  </div>`.html;
  st.box.onclick = onClick;
}

function onClick(e) {
  const run = e.target.closest(".tn-run");
  if (run) return runFromForm();
  const rig = e.target.closest(".tn-rig");
  if (rig) {
    const t = lastTournament();
    const r = t && t.table[Number(rig.dataset.row)];
    if (r) emit("bots:launch", { strategy: r.id, symbol: r.symbol, tf: r.tf, inputs: {} });
  }
}

async function runFromForm() {
  const box = st.box;
  const ids = [...box.querySelectorAll(".tn-s:checked")].map((c) => c.value);
  st.picked = new Set(ids);
  const chosen = strategies().filter((s) => ids.includes(s.id));
  const symbols = J.tournamentMarkets(box.querySelector(".tn-m").value, markets());
  const tf = box.querySelector(".tn-tf").value;
  if (!chosen.length || !symbols.length) return toast("Pick at least one strategy and one known market.", "err");
  await runTournament({ strategies: chosen, symbols, tf });
}

// Also the assistant's tournament tool: runs, stores and repaints.
export async function runTournament({ strategies: chosen, symbols, tf }) {
  if (st.running) return { ok: false, error: "a tournament is already running" };
  st.running = true;
  st.progress = `0 of ${chosen.length * symbols.length * 2} backtests`;
  paintTournament();
  try {
    const t = await J.runTournament({
      strategies: chosen,
      symbols,
      tf,
      backtest: (...a) => api.backtest(...a),
      onProgress: (p) => {
        st.progress = p;
        const el = st.box && st.box.querySelector(".tn-progress");
        if (el) el.textContent = p;
      },
    });
    store.set("tournament", t);
    return { ok: true, tournament: t };
  } finally {
    st.running = false;
    paintTournament();
  }
}

strategyActions.tournament = (args) =>
  J.tournamentAnswer(args, {
    strategies: Array.isArray(S.strategies) ? S.strategies : [],
    resolve: resolveSym,
    run: async (x) => {
      const r = await runTournament(x);
      if (!r.ok) throw new Error(r.error);
      return r.tournament;
    },
  });
