// The research desk: one strategy (or an idea in words) on the watched markets × M15, H1 and H4,
// judged on the unseen 30% by the rules of judging.js, with the steps shown as they go.
import { api } from "../api.js";
import { S } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import * as I from "./inputs.js";
import * as J from "./judging.js";
import { runConversion } from "./vault.js";
import * as V from "./vault-rules.js";
import { newStrategy } from "./lab.js";
import { auth } from "../app/signin.js";
import { addCommands, AT } from "../app/commands.js";
import { COMMANDS } from "../assistant/chat.js";

const st = { hooks: {} };
const f2 = (v) => (v == null ? "∞" : Number(v).toFixed(2));

// Runs the research; `step(text)` shows each step. The result is the report, or {error}.
export function research({ question = "", strategy = null, signedIn = false, step = () => {} }) {
  return J.runResearch({
    question,
    strategy,
    signedIn,
    step,
    markets: J.researchMarkets(S.info, st.hooks.watchSymbols ? st.hooks.watchSymbols() : []),
    convert: (text) => runConversion("words", text),
    check: async (code) => I.checkLine(await api.check(code).catch(() => null), code),
    backtest: (code, symbol, tf, part) => api.backtest(code, symbol, tf, {}, {}, part),
    ai: (task, vars, messages) => api.ai(task, vars, messages),
    sample: !!(S.info && S.info.mode === "sample"),
  });
}

async function debateIt(r, box) {
  const strategy = { name: r.name, source: r.code };
  box.innerHTML = html`<p class="muted">Debating…</p>`.html;
  const d = await J.debate({ persona: V.personaOf(strategy), facts: r.text, report: r, signedIn: !!auth.signedIn, ai: (task, vars, messages) => api.ai(task, { ...vars, tools: false }, messages) });
  box.innerHTML = html`<div class="rs-debate">${d.lines.map((l) => html`<p><b>${l.who}:</b> ${l.text}</p>`)}${d.summary ? html`<p class="rs-verdict">${d.summary}</p>` : ""}${d.note ? html`<p class="muted">${d.note}</p>` : ""}</div>`.html;
}

function reportHtml(r) {
  return html`<div class="rs-report"><h4>${r.name}</h4><div class="muted">${r.sample ? "Sample backtest" : "Backtest"}</div><p class="rs-text">${r.text}</p>
    <table class="lab-table"><thead><tr><th>Market</th><th>TF</th><th>In-sample PF</th><th>Unseen trades</th><th>Unseen PF</th><th>Unseen net</th></tr></thead><tbody>${r.cells.map(
      (c) => html`<tr class="${J.holdsUp(c.oos) ? "pos" : ""}"><td>${c.symbol}</td><td>${c.tf}</td><td>${f2(c.is.profit_factor)}</td><td>${c.oos.trades}</td><td>${f2(c.oos.profit_factor)}</td><td>${f2(c.oos.net)}</td></tr>`,
    )}</tbody></table>
    <div class="rs-acts">${r.fromWords ? html`<button type="button" class="btn rs-save">Save to Vault</button>` : ""}<button type="button" class="btn rs-debate-btn">Debate it</button></div><div class="rs-debate-box"></div>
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
    const out = body.querySelector(".rs-out");
    out.innerHTML = r.error ? html`<p class="neg">${r.error}</p>`.html : reportHtml(r).html;
    if (r.error) return;
    out.querySelector(".rs-debate-btn").onclick = () => debateIt(r, out.querySelector(".rs-debate-box"));
    const save = out.querySelector(".rs-save");
    if (save)
      save.onclick = () => {
        newStrategy(r.code, r.name, true);
        save.disabled = true;
        toast(`“${r.name}” is in your strategies.`, "ok");
      };
  };
  return dialog({ title: "Research desk", body, wide: true, buttons: [{ label: "Close", value: null }] });
}

export function startResearch(hooks = {}) {
  st.hooks = hooks;
  COMMANDS["/research"] = ["/research <question> — test an idea across markets and timeframes on unseen bars", (words) => void openResearch(words.join(" "))];
  addCommands(() => [{ icon: "search", label: "Research desk", grp: "Strategies", run: () => openResearch() }], AT.tools);
}
