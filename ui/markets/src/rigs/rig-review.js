// A coded rig's run mode ("botModes") and its AI review: two backtests of its source, the task
// "bot_review", the proposal backtested the same two ways, and its apply through "bot_restart".
// The words and the table are in ../trading/rig-rules.js.
import { api } from "../api.js";
import { S, store, tfOf } from "../store.js";
import { html } from "../kit/markup.js";
import { chat } from "../assistant/chat.js";
import { trade } from "../trading/trade.js";
import * as R from "./rig-rules.js";

const ui = trade.ui;
const list = (v) => (Array.isArray(v) ? v : []);
const busy = new Set();

export const modes = () => store.get("botModes", {}) || {};
export function setMode(id, fields) {
  const all = { ...modes() };
  all[id] = { ...(all[id] || {}), ...fields };
  store.set("botModes", all);
}
const aiOn = () => !!(chat.hooks && typeof chat.hooks.aiOn === "function" && chat.hooks.aiOn());

const backtestOf = (b) => (code, part) => api.backtest(code, b.symbol, tfOf(b.tf), b.inputs || {}, {}, part || undefined);

async function examples() {
  try {
    return list(await api.examples())
      .filter((e) => e && typeof e.source === "string")
      .map((e) => e.source);
  } catch (_) {
    return [];
  }
}

// One review; its source is the applied version, else the registry's script, else the library's.
export async function review(b, source) {
  if (busy.has(b.id)) return;
  busy.add(b.id);
  try {
    const code = modes()[b.id]?.source || source;
    if (!code) throw new Error("the code of this rig is no longer in your library");
    const out = await R.runReview({
      rig: { ...b, tf: tfOf(b.tf) },
      code,
      trades: R.reviewTrades(S.account && S.account.history, b.id),
      examples: await examples(),
      ai: (task, vars) => api.ai(task, vars, [], {}),
      backtest: backtestOf(b),
    });
    setMode(b.id, out);
    if (out.proposal && out.proposal.code) ui.toast(`Tovik has a proposal for ${b.name} on the Rigs page.`, "ok");
  } catch (e) {
    setMode(b.id, { err: String((e && e.message) || e) });
  } finally {
    busy.delete(b.id);
  }
}

// On each desk state: a reviewed rig with 10 closed trades since the last review and nothing
// pending is reviewed.
export function reviewDueRigs(rigs, sourceOf) {
  if (!aiOn()) return;
  for (const b of list(rigs)) {
    const m = modes()[b.id];
    if (!m || m.mode !== "review") continue;
    const pending = m.proposal && m.proposal.code && !m.proposal.done;
    if (R.reviewDue(S.account && S.account.history, b.id, m.seen, pending)) review(b, sourceOf(b));
  }
}

const shown = (v) => (v == null ? "n/a" : Number.isFinite(Number(v)) ? String(Math.round(Number(v) * 100) / 100) : String(v));

export function reviewBar(b) {
  const m = modes()[b.id] || {};
  const reviewed = m.mode === "review";
  const n = R.reviewTrades(S.account && S.account.history, b.id).length;
  const p = m.proposal;
  let body = "";
  if (p && p.none != null) body = html`<div class="muted">Last review ${new Date(p.at).toLocaleTimeString()}: ${p.none}</div>`;
  else if (p && p.code && !p.done) {
    body = html`<div class="rg-proposal"><b>Tovik proposes a change</b><p>${p.why}</p>
      <table class="rg-compare"><tr><th></th><th>Now</th><th>Proposed</th></tr>${R.compareRows(p.old, p.new).map(
        (r) => html`<tr><td>${r.label}</td><td class="${r.better === "now" ? "better" : ""}">${shown(r.now)}</td><td class="${r.better === "new" ? "better" : ""}">${shown(r.next)}</td></tr>`,
      )}</table>
      ${p.untested ? html`<p class="muted">Python written by the model runs only once you read it: See the code, then Backtest this proposal.</p>` : html`<button type="button" class="btn sm primary" data-act="apply">Apply and restart the rig</button>`}
      <button type="button" class="btn sm" data-act="code">See the code</button>
      <button type="button" class="btn sm" data-act="dismiss-review">Dismiss</button>
      <p class="muted">Past bars, not a promise. Applying restarts the rig at ${R.levelName(b.level)}; open positions stay.</p></div>`;
  }
  return html`<div class="rg-mode">${reviewed ? "AI-reviewed" : "Rules only (EA)"} · This PC
    <button type="button" class="btn sm" data-act="mode">${reviewed ? "Rules only" : "Turn on AI review"}</button>
    ${reviewed ? html`<button type="button" class="btn sm" data-act="review" title="Tovik reviews after every 10 closed trades (${n} so far).">Review now</button>` : ""}
    ${m.err ? html`<div class="rg-error">Last review failed: ${m.err}</div>` : ""}${body}</div>`;
}

// The card's review buttons; true when the press was one of them.
export async function onReviewAct(act, b, source, repaint) {
  const m = modes()[b.id] || {};
  if (act === "mode") setMode(b.id, { mode: m.mode === "review" ? "ea" : "review" });
  else if (act === "review") {
    if (!aiOn()) ui.toast(`Tovik reviews after every 10 closed trades (${R.reviewTrades(S.account && S.account.history, b.id).length} so far).`);
    else await review(b, source);
  } else if (act === "dismiss-review") setMode(b.id, { proposal: { ...m.proposal, done: true } });
  else if (act === "code") {
    const untested = !!m.proposal.untested;
    const pick = await ui.dialog({
      title: `${b.name}: the proposed code`,
      body: html`<pre class="rg-code">${m.proposal.code}</pre>`,
      wide: true,
      buttons: [{ label: "Close", value: null }, ...(untested ? [{ label: "Backtest this proposal", value: "test", style: "primary" }] : [])],
    });
    if (pick === "test") {
      const tested = await R.testProposal(m.proposal.code, backtestOf(b));
      if (tested.error) setMode(b.id, { err: tested.error });
      else setMode(b.id, { err: null, proposal: { ...m.proposal, new: tested.figures, untested: false } });
    }
  } else if (act === "apply") {
    const yes = await ui.dialog({ title: `Apply to ${b.name}?`, body: "Applying restarts the rig with the reviewed version; open positions stay." });
    if (!yes) return true;
    const reply = await trade.desk({ cmd: "bot_restart", bot: b.id, name: b.name, script: m.proposal.code, symbol: b.symbol, tf: b.tf, inputs: b.inputs || {} }, true);
    if (reply.ok === true) {
      const history = [...list(m.history), { at: Date.now(), why: m.proposal.why }];
      setMode(b.id, { source: m.proposal.code, history, proposal: { ...m.proposal, done: true } });
      ui.toast(`${b.name} restarted with the reviewed version.`, "ok");
      return "applied";
    }
    if (!reply.cancelled) ui.toast(`${b.name} kept its old version: ${reply.error || "refused"}.`, "err", 6000);
  } else return false;
  repaint();
  return true;
}
