// The research desk: one strategy (or an idea in words) on the watched markets × M15, H1 and H4,
// judged on the unseen 30% by the rules of judging.js, with the steps shown as they go.
import { api } from "../api.js";
import { S } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog } from "../kit/pop.js";
import * as I from "./inputs.js";
import * as J from "./judging.js";
import { runConversion } from "./vault.js";
import { auth } from "../app/signin.js";
import { addCommands, AT } from "../app/commands.js";
import { COMMANDS } from "../assistant/chat.js";

const st = { hooks: {} };
const f2 = (v) => (v == null ? "∞" : Number(v).toFixed(2));

// Runs the research; `step(text)` shows each step. The result is the report, or {error}.
export async function research({ question = "", strategy = null, signedIn = false, step = () => {} }) {
  const q = String(question).trim();
  if (!q && !strategy) return { error: "Write a question or pick a strategy." };
  let name;
  let code;
  if (strategy) ({ name, source: code } = strategy);
  else {
    const got = await runConversion("words", q || "breakout");
    if (!got.ok) return { error: got.error };
    ({ name, code } = got);
    name = name || "Idea";
  }
  const markets = J.researchMarkets(S.info, st.hooks.watchSymbols ? st.hooks.watchSymbols() : []);
  step(`Testing “${name}” on ${markets.length} markets × 3 timeframes, judged on the unseen last 30% of bars`);
  const check = I.checkLine(await api.check(code).catch(() => null), code);
  if (!check.ok) return step(`Error: ${check.text}`), { error: check.text };
  step(check.text.replace(/^Compiles · /, "Compiles: "));
  step("Backtesting");
  const pairs = [];
  for (const symbol of markets) for (const tf of J.RESEARCH_TFS) pairs.push({ symbol, tf });
  const got = await J.runJobs(
    pairs.map((p) => async () => {
      const [a, b] = await Promise.all([api.backtest(code, p.symbol, p.tf, {}, {}, "is").catch(() => null), api.backtest(code, p.symbol, p.tf, {}, {}, "oos").catch(() => null)]);
      return { ...p, is: J.outcome(a).stats, oos: J.outcome(b).stats };
    }),
  );
  const cells = got.filter((c) => c && c.is && c.oos);
  const review = J.researchReview(cells);
  step(review.review);
  step("Writing");
  let text = review.text;
  if (signedIn) {
    const r = await api.ai("research_summary", { question: q, table: J.researchTable(cells) }, []).catch(() => null);
    if (r && typeof r.text === "string" && r.text.trim()) text = r.text.trim();
  }
  return { name, code, fromWords: !strategy, cells, text, sample: !!(S.info && S.info.mode === "sample") };
}

function reportHtml(r) {
  return html`<div class="rs-report"><h4>${r.name}</h4><div class="muted">${r.sample ? "Sample backtest" : "Backtest"}</div><p class="rs-text">${r.text}</p>
    <table class="lab-table"><thead><tr><th>Market</th><th>TF</th><th>In-sample PF</th><th>Unseen trades</th><th>Unseen PF</th><th>Unseen net</th></tr></thead><tbody>${r.cells.map(
      (c) => html`<tr class="${J.holdsUp(c.oos) ? "pos" : ""}"><td>${c.symbol}</td><td>${c.tf}</td><td>${f2(c.is.profit_factor)}</td><td>${c.oos.trades}</td><td>${f2(c.oos.profit_factor)}</td><td>${f2(c.oos.net)}</td></tr>`,
    )}</tbody></table>
    <details><summary>How I got this</summary><pre class="lib-code">${r.code}</pre><p>“Holds up” = ≥10 OOS trades, PF ≥ 1.1, net &gt; 0.</p></details></div>`;
}

export function openResearch(question = "") {
  const list = (Array.isArray(S.strategies) ? S.strategies : []).filter((s) => s && s.source);
  const body = document.createElement("div");
  body.className = "rs";
  body.innerHTML = html`<label>Question <input type="text" class="rs-q" value="${question}"></label>
    <label>Strategy <select class="rs-s"><option value="">Idea from my words</option>${list.map((s) => html`<option value="${s.id}">${s.name}</option>`)}</select></label>
    <button type="button" class="btn primary rs-go">Research</button><ol class="rs-steps"></ol><div class="rs-out"></div>`.html;
  body.querySelector(".rs-go").onclick = async () => {
    const steps = body.querySelector(".rs-steps");
    steps.textContent = "";
    const step = (t) => steps.append(Object.assign(document.createElement("li"), { textContent: t }));
    const s = list.find((x) => x.id === body.querySelector(".rs-s").value) || null;
    const r = await research({ question: body.querySelector(".rs-q").value, strategy: s, signedIn: !!auth.signedIn, step });
    body.querySelector(".rs-out").innerHTML = r.error ? html`<p class="neg">${r.error}</p>`.html : reportHtml(r).html;
  };
  return dialog({ title: "Research desk", body, wide: true, buttons: [{ label: "Close", value: null }] });
}

export function startResearch(hooks = {}) {
  st.hooks = hooks;
  COMMANDS["/research"] = ["/research <question> — test an idea across markets and timeframes on unseen bars", (words) => void openResearch(words.join(" "))];
  addCommands(() => [{ icon: "search", label: "Research desk", grp: "Strategies", run: () => openResearch() }], AT.tools);
}
