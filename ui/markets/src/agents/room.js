// The rig room ("rig"): one agent's own page (its job, what it is thinking, its trades, the talk
// with its checks and orders, a command line with slash commands, its spend and notes) and the
// hiring conversation that turns the trader's words into an agent. The phone link's hire_ask and
// hire_start are here too. Agent and model texts go in through `html` or markdown rendering.
import { S, ago, fmt, money, on, spec, store } from "../store.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { dialog, toast } from "../kit/pop.js";
import { trade } from "../trading/trade.js";
import { accountList } from "../trading/accounts.js";
import { addPage, go } from "../app/nav.js";
import { select as selectAccount } from "../trading/account-control.js";
import { agents } from "./boot.js";
import { listRigRuns } from "./runs.js";
import { AGENT_LEVELS, LEVEL_NAMES, dayKey, deskLevel, hhmm, ownClosed, ownPositions, progress as progressOf } from "./agent-rules.js";
import { agentAct, changeLevel, createForm, setHireOpener, setRoomOpener } from "./rigs-view.js";
import * as V from "./view-rules.js";
import * as F from "./room-facts.js";
import { drawAll, miniBars } from "./mini-chart.js";
import { picker } from "../assistant/picker.js";
import { midOf } from "./agent-rules.js";
import { library, setHire } from "../strategies/library-core.js";

const byId = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);
const PAINT_MS = 250;
const EXAMPLES = [
  "Scalp gold in the London session, both ways, small risk. Stay out around news.",
  "Trade EURUSD breakouts at the New York open, aim for 100 this week.",
  "Swing the US indices on H4, one trade a day at most.",
  "Fade spikes on GBPUSD in the Asian session, tight stops.",
];
const OUTCOME_WORDS = { sent: "placed", waiting: "waiting for you", idea: "an idea for you", refused: "not placed", unknown: "no answer: check your positions" };

let hiring = false;
const midNow = (symbol) => midOf(S.quotes.get(symbol));
const pipOf = (symbol) => (spec(symbol) || {}).pip || 0.0001;
let pending = null; // the phone's pending hire: { spec, at }

const draft = () => ({ msgs: [], spec: null, busy: false, level: "suggest", draft: "", account: null, strategy: null, ...(store.get("hireDraft", {}) || {}) });
const saveDraft = (d) => store.set("hireDraft", d);
const symbolNames = () => list(S.info && S.info.symbols).map((s) => s.name);
// The strategies a rig can be hired for: the library's, written in words, then the coded ones.
const wordNames = () => list(library.strategies && library.strategies()).map((s) => s.name);
const strategyNames = () => [...new Set([...wordNames(), ...list(S.strategies).map((s) => s.name)])];

function sectionEl() {
  let sec = byId("p-rig");
  if (!sec) {
    const pages = document.querySelector(".pages");
    if (!pages) return null;
    sec = document.createElement("section");
    sec.id = "p-rig";
    sec.className = "page";
    sec.hidden = S.page !== "rig";
    pages.append(sec);
    sec.addEventListener("click", onClick);
    sec.addEventListener("change", onChange);
    sec.addEventListener("keydown", onKey);
    sec.addEventListener("input", onInput);
  }
  return sec;
}

export function open(id) {
  hiring = false;
  store.set("rigId", id);
  go("rig");
  paint(true);
}

export function hire(strategy = null) {
  hiring = true;
  if (strategy) saveDraft({ ...draft(), strategy });
  go("rig");
  paint(true);
  setTimeout(() => byId("rrInput")?.focus(), 0);
}

// ---- painting, at most once per 250 ms

let last = 0;
let timer = null;
export function paint(now = false) {
  if (S.page !== "rig") return;
  const wait = now ? 0 : Math.max(0, last + PAINT_MS - Date.now());
  if (timer) return;
  timer = setTimeout(() => {
    timer = null;
    last = Date.now();
    paintNow();
  }, wait);
}

export function paintNow() {
  const sec = sectionEl();
  if (!sec) return;
  const feed = sec.querySelector(".rr-feed");
  const atBottom = !feed || feed.scrollHeight - feed.scrollTop - feed.clientHeight < 60;
  const typed = byId("rrInput") ? byId("rrInput").value : null;
  patch(sec, hiring ? hiringHtml() : roomHtml());
  const input = byId("rrInput");
  if (input && typed !== null && input.value !== typed) input.value = typed;
  const f2 = sec.querySelector(".rr-feed");
  if (f2 && atBottom) f2.scrollTop = f2.scrollHeight;
  drawCharts(sec);
}

// The pictures are made at paint time; the canvases drawn after the patch put them in place.
let pictures = [];
const drawCharts = (sec) => drawAll(sec, hiring ? [] : pictures);

function marketsHtml(agent) {
  const read = F.marketsRead(agent, 3, { live: agents.live(agent.id) });
  pictures = read.map((r) => F.slideChart(miniBars(r.symbol, r.tf), { symbol: r.symbol, mid: midNow(r.symbol), agent, account: S.account }));
  return read.map((r) => html`<li class="rr-market"><div>${r.symbol} <span class="muted">${r.tf} · ${r.label}${r.at ? ` · ${hhmm(r.at)}` : ""}</span></div><canvas class="rr-mini" data-mini="${r.symbol}"></canvas></li>`);
}

export const slideChart = F.slideChart;

function accountChip(agent) {
  const id = agent.account || "demo";
  const a = accountList.byId(id) || { label: id };
  const here = !agents.elsewhere(agent);
  const kind = a.demo === false ? " · real" : " · demo";
  return html`<span class="rr-acct" title="${here ? "It trades on this account, the one open now" : "It trades on another account: switch to it to run it"}">${a.label || id}${a.login ? ` #${a.login}` : ""}${kind}${here ? "" : " · not open"}</span>`;
}

function liveLine(agent, busy, inTrade) {
  if (agent.why) return ["stopped", agent.why.length > 90 ? `${agent.why.slice(0, 88)}…` : agent.why];
  if (busy) {
    const st = agents.live(agent.id).at(-1);
    const n = st ? st.name : "";
    const sym = st && st.args && st.args.symbol ? ` ${st.args.symbol}` : "";
    if (!st) return ["thinking", "Starting its check"];
    if (/close/.test(n)) return ["trading", "Closing a trade"];
    if (/arm/.test(n)) return ["trading", "Setting a price to watch"];
    if (/modify|manage/.test(n)) return ["trading", "Moving a stop or target"];
    if (/order|place/.test(n)) return ["trading", `Placing an order${sym}`];
    if (/bars|market|quote|situation|levels|session|news|calendar/.test(n)) return ["reading", `Reading the market${sym}`];
    if (/note|memory|save|remember/.test(n)) return ["thinking", "Writing a note for later"];
    return ["thinking", "Thinking it through"];
  }
  if (inTrade) return ["watching", "Watching its trade"];
  if (agent.running) return ["watching", agent.nextAt ? `Watching; next check at ${hhmm(agent.nextAt)} UTC` : "Watching the market"];
  return ["sleeping", agent.startedAt ? "Paused. Press Start to wake it." : "Ready. Press Start when you want it to begin."];
}

function messageHtml(m) {
  if (m.who === "me") return html`<div class="rr-msg me">${m.md}</div>`;
  const head = m.who === "review" ? html`<div class="muted">Review · ${hhmm(m.at)}</div>` : m.who === "wake" ? html`<div class="muted">Scheduled check · ${hhmm(m.at)}${list(m.steps).length ? ` · ${m.steps.length} step(s)` : ""}</div>` : "";
  const steps = list(m.steps).length ? html`<ul class="rr-steps">${m.steps.map((s) => html`<li>${s.name === "propose_order" && m.orders && m.orders.some((o) => /: sent/.test(o)) ? "place_order" : s.name}</li>`)}</ul>` : "";
  const orders = list(m.orders).length ? html`<ul class="rr-orders">${m.orders.map((o) => html`<li>${outcomeText(o)}</li>`)}</ul>` : "";
  return html`<div class="rr-msg ${m.err ? "err" : ""}">${head}${steps}<div class="rr-text">${m.md}</div>${orders}</div>`;
}

// The last 80 messages; scheduled answers inside a digest's span fold under it; at most 40 items.
function feedHtml(agent) {
  const items = V.feedItems(list(agent.chat).slice(-80), list(agent.udig)).slice(-40);
  return items.map((it) =>
    it.digest
      ? html`<details class="rr-digest"><summary>${hhmm(it.digest.from)}–${hhmm(it.digest.to)} · ${it.digest.n} check(s)${it.digest.sent ? ` · ${it.digest.sent} order(s)` : ""}</summary><p>${it.digest.text}</p></details>`
      : messageHtml(it.msg),
  );
}

const outcomeText = (line) => String(line).replace(/: (sent|waiting|idea|refused|unknown)\b/, (_, r) => `: ${OUTCOME_WORDS[r]}`);

function roomHtml() {
  const agent = agents.get(store.get("rigId", null));
  if (!agent) return html`<div class="rr-gone"><p>That rig is not here any more.</p><button type="button" class="btn" data-a="back">Back to Rigs</button></div>`;
  const busy = agents.busy(agent.id);
  const acct = S.account;
  const open = ownPositions(agent, acct);
  const away = agents.elsewhere(agent);
  const p = progressOf({ ...agent, period: "day" }, acct, Date.now());
  const closedToday = ownClosed(agent, acct).filter((d) => dayKey(d.close_ms) === dayKey(Date.now()));
  const spendDay = (agent.spend || {})[dayKey(Date.now())] || {};
  const cost = V.spendCost(spendDay, agent.model);
  const fill = F.medianFill(agent);
  const held = acct ? deskLevel(agent, acct) : agent.level;
  const [mood, line] = liveLine(agent, busy, open.length > 0);
  const lastAnswer = list(agent.chat).filter((m) => m.who !== "me").at(-1);
  const chips = busy
    ? []
    : [
        ...(lastAnswer && /\?\s*$/.test(lastAnswer.md || "") ? [["Yes, go ahead", "Yes, go ahead."], ["Not now", "Not now, keep watching."]] : []),
        ...(lastAnswer ? [["Why?", "/why"]] : []),
        agent.running ? ["Pause", "/pause"] : ["Start", "/start"],
        ["Check now", "/check"],
        ...(open.length ? [["My trades", "/trades"]] : []),
      ];
  const showDetails = store.get("rrDetails", innerWidth >= 1600);
  const input = byId("rrInput") ? byId("rrInput").value : "";
  // The slash list and the trades are always there, hidden when empty: the patch matches nodes by
  // place, and one appearing above the composer would replace it and take the focus mid-word.
  const matches = V.cmdMatches(input);
  return html`<div class="rr ${showDetails ? "with-details" : ""}">
    <header class="rr-head"><button type="button" class="btn sm" data-a="back">Rigs</button><b class="rr-name">${agent.name}</b>
      <span class="muted">AI rig · ${V.modelName(agent.model)}${agent.running && agent.startedAt ? ` · on since ${hhmm(agent.startedAt)}` : ""}</span>
      <span class="rr-state" data-state>${V.roomState(agent, busy, open.length > 0)}</span>${accountChip(agent)}
      ${away
        ? html`<button type="button" class="btn sm primary" data-a="switch">Switch to its account</button>`
        : html`<button type="button" class="btn sm" data-a="details">${showDetails ? "Hide details" : "Details"}</button><button type="button" class="btn sm" data-a="check">Check now</button><button type="button" class="btn sm" data-a="${agent.running ? "pause" : "start"}">${agent.running ? "Pause" : "Start"}</button>`}
    </header>
    <div class="rr-band"><label>Orders <select data-a="level">${AGENT_LEVELS.map((l) => html`<option value="${l}" ${l === agent.level ? "selected" : ""}>${LEVEL_NAMES[l]}</option>`)}</select></label>
      <span>Today <b>${money(p.period, true)}</b></span><span>AI spend today <b>$${cost.total.toFixed(2)}</b></span>
      <span>Median fill <b>${fill === null ? "—" : `${fill} ms`}</b></span><span>Closed today <b>${closedToday.length}</b> · ${closedToday.filter((d) => d.pnl > 0).length} won</span>
      ${agent.level !== "suggest" && held !== agent.level ? html`<span class="rr-apply">Press Start to apply ${LEVEL_NAMES[agent.level]}.</span>` : ""}</div>
    <div class="rr-cols">
      <div class="rr-left"><h4>The job</h4><p>${agent.goal}</p>${agent.strategy ? html`<p class="muted">Follows ${agent.strategy} · strategy.md</p>` : ""}
        <h4>Thinking now</h4><p>${agent.last || "—"}${agent.lastAt ? html` <span class="muted">${hhmm(agent.lastAt)}</span>` : ""}</p>
        <h4>Markets it read</h4><ul class="rr-markets">${marketsHtml(agent)}</ul></div>
      <div class="rr-mid">
        <div class="rr-trades" ${open.length ? "" : "hidden"}>${open.map((t) => html`<div class="rr-trade">${t.side} ${t.volume} ${t.symbol} · entry ${t.entry} · stop ${t.sl ?? "none"} · P/L ${money(t.pnl, true)} <span class="muted">#${t.ticket} · opened ${hhmm(t.open_ms)}</span>${agent.thesis && agent.thesis[t.ticket] ? html`<div class="muted">${agent.thesis[t.ticket].why}</div>` : ""}<div class="rr-track">${V.planPoints(t).map((p) => html`<span title="${p.note || ""}">${p.label} ${fmt(p.price, t.symbol)}</span>`)}</div></div>`)}</div>
        <div class="rr-feed">${list(agent.chat).length ? feedHtml(agent) : html`<p class="muted">Talk to ${agent.name} here, or press Check now. Its checks, tool calls and orders show up as they happen.</p>`}</div>
        <div class="rr-live ${mood}" data-mood="${mood}">${line}</div>
        <div class="rr-chips">${chips.map(([label, send]) => html`<button type="button" class="chip" data-send="${send}">${label}</button>`)}</div>
        <ul class="rr-slash" ${matches.length ? "" : "hidden"}>${matches.map(([c, t]) => html`<li><button type="button" data-cmd="${c}">${c} <span class="muted">${t}</span></button></li>`)}</ul>
        <textarea id="rrInput" rows="2" placeholder="${busy ? "It is working; your message goes in right after" : "Tell it what to do, or type / for commands"}"></textarea>
      </div>
      ${showDetails ? detailsHtml(agent, spendDay, cost) : ""}
    </div></div>`;
}

function detailsHtml(agent, day, cost) {
  const runs = listRigRuns(agent.id);
  const lastTokens = (runs.at(-1) || {}).tokens || null;
  const c = F.contextUse(agent, { window: F.contextWindow(picker.list, agent.model), lastTokens });
  const k = (n) => (n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n));
  const running = F.runningNow(agent, S.account, { mid: midNow, pip: pipOf });
  const created = F.createdToday(agent);
  const changes = F.changesToday(agent, S.account);
  const changeMs = (ms) => (ms === null || ms === undefined ? "" : ms < 1000 ? ` · ${ms} ms` : ` · ${(ms / 1000).toFixed(1)} s`);
  const strategy = agent.strategy ? (S.strategies || []).find((x) => x && x.name === agent.strategy) : null;
  const coded = !!strategy && !strategy.text && !!strategy.source;
  const lines = strategy ? String(strategy.text || "").split("\n").length : 0;
  return html`<aside class="rr-details"><h4>Context <span class="muted">${c.known ? "last check" : "estimated"}</span></h4>
    <ul><li>Its job and strategy ${k(c.job)}</li><li>Its notes and log ${k(c.notes)}</li><li>Recent chat ${k(c.chat)}</li><li>Market reads ${k(c.reads)}</li><li>Tovik's instructions and tools ${k(c.rest)}</li></ul>
    <p class="rr-ctx">${(c.share * 100).toFixed(1)}% · ${k(c.total)} of ${k(c.window)} tokens</p>
    <h4>Strategy</h4><p>${agent.strategy ? (coded ? `${agent.strategy} · coded` : `${agent.strategy}/strategy.md · ${lines} line(s)`) : "Its own read of the market. Hire it for a strategy to give it rules in your words."}</p>
    <h4>Running now</h4>${running.length
      ? html`<ul class="rr-running">${running.map((r) => html`<li class="${r.near ? "near" : ""}">${r.symbol ? `${r.symbol} ` : ""}${r.text}${r.away !== null && r.away !== undefined ? html` <span class="muted">${r.away} pips away</span>` : ""}</li>`)}</ul>`
      : html`<p class="muted">Nothing running. Start it, and its checks, armed levels and trade plans show here.</p>`}
    ${created.length ? html`<h4>Created today</h4><ul class="rr-created">${created.map((r) => html`<li>${r.text} <span class="muted">${hhmm(r.at)}</span></li>`)}</ul>` : ""}
    <h4>Changes today</h4>${changes.length
      ? html`<ul class="rr-changes">${changes.map((r) => html`<li>${r.text}${r.pnl !== undefined ? ` · ${money(r.pnl, true)}` : ""}${changeMs(r.ms)} <span class="muted">${hhmm(r.at)}</span></li>`)}</ul>`
      : html`<p class="muted">Its trades opened and closed today.</p>`}
    <h4>AI spend <span class="muted">today, estimated</span></h4><p>$${cost.total.toFixed(2)} · ${day.calls ? `${day.runs || 0} runs · ${day.calls} model calls` : "no model calls yet today"}</p>
    <ul><li>Reading $${cost.input.toFixed(2)}</li><li>Writing $${cost.output.toFixed(2)}</li><li>Remembered prompt $${cost.cached.toFixed(2)}</li><li>Quiet checks skipped ${agent.skipped || 0} · $0.00</li></ul>
    <p class="muted">At list prices for ${V.modelName(agent.model)}.</p>
    <h4>Notes</h4>${list(agent.mem).length
      ? html`<ul class="rr-notes">${agent.mem.map((n) => html`<li>${n.text} <span class="muted">${n.by === "you" ? "from you" : n.type === "lesson" ? "it learned this" : n.type === "rule" ? "your rule" : "the job"} · ${ago(n.at)}</span> <button type="button" class="btn sm" data-note="${n.at}" title="Remove">✕</button></li>`)}</ul>`
      : html`<p class="muted">It writes what its results teach it here.</p>`}
    <input id="rrNote" maxlength="300" placeholder="Add a note for it"></aside>`;
}

// ---- hiring

function contractHtml(d) {
  const s = d.spec || {};
  const free = d.level === "free";
  const accounts = [accountList.byId("demo"), ...list(accountList.list.accounts).filter((a) => a.status !== "closed")];
  const chosen = d.account || accountList.list.active || "demo";
  return html`<aside class="rh-card"><h4>The contract <span class="muted">${d.spec ? "from your words" : "fills in as you talk"}</span></h4>
    <dl><dt>Name</dt><dd>${s.name || "—"}</dd><dt>Markets</dt><dd>${list(s.symbols).length ? s.symbols.join(", ") : "pick one"}</dd>
    <dt>Timeframe</dt><dd>${s.tf || "—"}</dd><dt>Checks</dt><dd>${s.every ? `${s.every} min` : "—"}</dd>
    <dt>Risk a trade</dt><dd>${free ? "its own call" : s.risk ? `${s.risk}%` : "—"}</dd><dt>Trades a day</dt><dd>${free ? "its own call" : s.trades || "—"}</dd>
    <dt>Week loss stop</dt><dd>${free ? "none" : s.weekLoss ? s.weekLoss : "off"}</dd><dt>Aim</dt><dd>${s.target ? `${s.target} a ${s.period}` : "—"}</dd></dl>
    <p>${s.goal || ""}</p>
    <label>Strategy <select data-h="strategy"><option value="">None: its own read of the market</option>${strategyNames().map((n) => html`<option value="${n}" ${n === d.strategy ? "selected" : ""}>${n} · ${wordNames().includes(n) ? "in your words" : "coded"}</option>`)}</select></label>
    <label>Account <select data-h="account">${accounts.filter(Boolean).map((a) => html`<option value="${a.id}" ${a.id === chosen ? "selected" : ""}>${a.label}${a.login ? ` #${a.login}` : ""}${/demo|real/i.test(a.label || "") ? "" : a.demo === false ? " · real" : " · demo"}${a.id === (accountList.list.active || "demo") ? " · open now" : a.status === "connected" || a.id === "demo" ? "" : " · not connected"}</option>`)}</select></label>
    ${chosen !== (accountList.list.active || "demo") ? html`<p class="muted">Start trading switches the app to this account, then press Start on its page.</p>` : ""}
    <fieldset><legend>How it works with you</legend>${AGENT_LEVELS.map((l) => html`<label><input type="radio" name="rhLevel" value="${l}" ${l === d.level ? "checked" : ""}> ${LEVEL_NAMES[l]} <span class="muted">${V.HIRE_LEVELS[l]}</span></label>`)}</fieldset>
  </aside>`;
}

function hiringHtml() {
  const d = draft();
  const hint = V.startHint(d);
  return html`<div class="rh"><header class="rr-head"><button type="button" class="btn sm" data-a="back">Rigs</button><b>Hire a rig</b> <span class="muted">Tell Tovik the job; it sets the rig up as you talk</span>
      <button type="button" class="btn sm" data-a="restart">Start over</button><button type="button" class="btn sm" data-a="form">Fill in the form instead</button></header>
    <div class="rr-cols"><div class="rr-left"><h4>Jobs people hire for</h4>${EXAMPLES.map((e) => html`<button type="button" class="chip" data-example="${e}">${e}</button>`)}
      <h4>How it works</h4><p class="muted">Say the job in your words; Tovik fills in the contract on the right. Check it, pick how it places orders, then Start trading.</p></div>
      <div class="rr-mid"><div class="rr-feed"><div class="rr-msg">What's the job? Tell me like you'd brief a trader you just hired: which market, how bold, what you're after, and when to stay out.</div>
        ${d.msgs.map((m) => html`<div class="rr-msg ${m.who === "me" ? "me" : ""}">${m.text}</div>`)}${d.busy ? html`<div class="rr-msg muted">…</div>` : ""}</div>
        <textarea id="rrInput" rows="2" placeholder="Scalp gold in London, both ways, small risk"></textarea>
        <button type="button" class="btn primary" data-a="startTrading" ${hint ? "disabled" : ""}>Start trading</button>${hint ? html`<p class="rh-hint muted">${hint}</p>` : ""}</div>
      ${contractHtml(d)}</div></div>`;
}

async function hireSay(text) {
  const t = String(text || "").trim();
  if (!t) return;
  let d = draft();
  d = { ...d, msgs: [...d.msgs, { who: "me", text: t }], busy: true, draft: "" };
  saveDraft(d);
  paint(true);
  const words = d.msgs.filter((m) => m.who === "me").map((m) => m.text).join("\n");
  const r = await agents.compile(words, { symbols: symbolNames(), strategies: strategyNames() });
  d = draft();
  if (r.ok) {
    const level = r.spec.level !== "suggest" ? r.spec.level : d.level;
    d = { ...d, spec: r.spec, level, strategy: r.spec.strategy || d.strategy, busy: false, msgs: [...d.msgs, { who: "tovik", text: V.hireReply({ ...r.spec, level }, { currency: (S.account && S.account.currency) || "USD" }) }] };
  } else d = { ...d, busy: false, msgs: [...d.msgs, { who: "tovik", text: r.error }] };
  saveDraft(d);
  paint(true);
}

async function startTrading() {
  const d = draft();
  if (V.startHint(d)) return;
  const account = d.account || accountList.list.active || "demo";
  const made = agents.create({ ...d.spec, strategy: d.strategy, account });
  if (!made.ok) {
    toast(`To start it, add ${made.issues.join(", ")}.`, "err", 5000);
    return;
  }
  const agent = made.agent;
  saveDraft({});
  hiring = false;
  store.set("rigId", agent.id);
  if (account !== (accountList.list.active || "demo")) {
    toast(`${agent.name} is hired for that account. Switching to it…`, "ok");
    selectAccount(account);
    return;
  }
  if (d.level !== "suggest") {
    const r = await changeLevel(agent, d.level);
    if (!r.ok) {
      open(agent.id);
      return;
    }
  }
  const r = await agents.start(agent.id);
  toast(r.ok ? `${agent.name} is on the job.` : r.error || "It could not start.", r.ok ? "ok" : "err");
  open(agent.id);
}

// ---- the phone's hiring

export async function hire_ask(words) {
  const w = String(words ?? "").trim().slice(0, 1200);
  if (w.length < 8) return { ok: false, error: "say the job in a sentence or two" };
  const r = await agents.compile(w, { symbols: symbolNames(), strategies: strategyNames() });
  if (!r.ok) {
    pending = null;
    return { ok: false, error: r.error };
  }
  pending = { spec: r.spec, at: Date.now() };
  const s = r.spec;
  return {
    ok: true,
    read: V.hireReply({ ...s, level: "suggest" }),
    spec: { name: s.name, goal: s.goal, symbols: s.symbols, tf: s.tf, every: s.every, risk: s.risk, lots: s.lots, trades: s.trades, strategy: s.strategy || null, level: s.level },
  };
}

export async function hire_start({ level = "suggest" } = {}) {
  if (level !== "suggest" && level !== "confirm") return { ok: false, error: "Auto is set on the PC" };
  if (!pending || Date.now() - pending.at > 30 * 60000) return { ok: false, error: "Tell Tovik the job first." };
  const active = accountList.list.active || "demo";
  const a = accountList.byId(active);
  if (a && a.demo === false) return { ok: false, error: "Hire rigs for a real account from the PC." };
  const made = agents.create({ ...pending.spec, account: active });
  if (!made.ok) return { ok: false, error: `needs ${made.issues.join(", ")}` };
  pending = null;
  const agent = made.agent;
  if (level === "confirm") await agents.setLevel(agent.id, "confirm");
  const r = await agents.start(agent.id);
  return r.ok ? { ok: true, id: agent.id, text: `${agent.name} is on the job.` } : { ok: true, id: agent.id, text: `${agent.name} is hired; it could not start: ${r.error}` };
}

// ---- commands and events

async function runLine(agent, line) {
  const c = V.readCommand(line);
  if (!c) return;
  const fail = (t) => toast(t || "It did not take that.", "err", 3200);
  if (c.error) {
    fail(c.error);
    return;
  }
  if (c.cmd === "/start" || c.cmd === "/pause") {
    await agentAct(agent, c.cmd.slice(1));
  } else if (c.cmd === "/check") agents.wake(agent.id, true);
  else if (c.cmd === "/why") agents.say(agent.id, "Why did you do your last thing? Say it in two or three short lines.");
  else if (c.cmd === "/trades") agents.say(agent.id, "List your open trades: entry, stop, target, and your plan for each, one line each.");
  else if (c.cmd === "/level") await changeLevel(agent, c.level);
  else if (c.cmd === "/note") agents.addNote(agent.id, c.rest);
  else if (c.cmd === "/details") store.set("rrDetails", !store.get("rrDetails", innerWidth >= 1600));
  else if (c.cmd === "/close") {
    const open = ownPositions(agent, S.account);
    if (!open.length) return fail("It has no open trades.");
    const ok = await dialog({
      title: `Close ${agent.name}'s ${open.length} trade(s)?`,
      body: "They close at market now. The rig keeps running unless you pause it.",
      buttons: [
        { label: "Cancel", value: null },
        { label: "Close them", value: true, style: "primary" },
      ],
    });
    if (ok) for (const p of open) await trade.desk({ cmd: "close", ticket: p.ticket }, true);
  }
  paint(true);
}

async function send() {
  const input = byId("rrInput");
  if (!input) return;
  const text = input.value.trim();
  input.value = "";
  if (!text) return;
  if (hiring) return hireSay(text);
  const agent = agents.get(store.get("rigId", null));
  if (!agent) return;
  if (text.startsWith("/")) return runLine(agent, text);
  agents.say(agent.id, text);
  paint(true);
}

function onKey(e) {
  if (e.target.id === "rrInput" && e.key === "Enter" && !e.shiftKey) {
    e.preventDefault();
    send();
  } else if (e.target.id === "rrNote" && e.key === "Enter") {
    const id = store.get("rigId", null);
    if (id && e.target.value.trim()) agents.addNote(id, e.target.value);
    e.target.value = "";
  }
}

function onInput(e) {
  if (e.target.id === "rrInput" && !hiring) paint(true);
}

async function onChange(e) {
  const h = e.target.dataset.h;
  if (h) return saveDraft({ ...draft(), [h]: e.target.value || null }), paint(true);
  if (e.target.name === "rhLevel") return saveDraft({ ...draft(), level: e.target.value }), paint(true);
  if (e.target.dataset.a === "level") {
    const agent = agents.get(store.get("rigId", null));
    if (agent) {
      const r = await changeLevel(agent, e.target.value);
      if (!r.ok) e.target.value = agent.level;
    }
  }
}

async function onClick(e) {
  const t = e.target;
  const example = t.closest("[data-example]");
  if (example) {
    byId("rrInput").value = example.dataset.example;
    byId("rrInput").focus();
    return;
  }
  const cmd = t.closest("[data-cmd]");
  if (cmd) {
    byId("rrInput").value = `${cmd.dataset.cmd} `;
    byId("rrInput").focus();
    paint(true);
    return;
  }
  const chip = t.closest("[data-send]");
  const agent = agents.get(store.get("rigId", null));
  if (chip && agent) return chip.dataset.send.startsWith("/") ? runLine(agent, chip.dataset.send) : (agents.say(agent.id, chip.dataset.send), paint(true));
  const note = t.closest("[data-note]");
  if (note && agent) return agents.removeNote(agent.id, Number(note.dataset.note));
  const el = t.closest("[data-a]");
  if (!el || el.tagName === "SELECT") return;
  const act = el.dataset.a;
  if (act === "back") go("bots");
  else if (act === "restart") saveDraft({}), paint(true);
  else if (act === "form") {
    const d = draft();
    saveDraft({});
    hiring = false;
    go("bots");
    createForm(d.spec || null);
  } else if (act === "startTrading") startTrading();
  else if (act === "details") store.set("rrDetails", !store.get("rrDetails", innerWidth >= 1600)), paint(true);
  else if (act === "switch" && agent) selectAccount(agent.account);
  else if (agent) {
    await agentAct(agent, act);
    paint(true);
  }
}

export const rigRoom = {
  open, hire, paint, hire_ask, hire_start, slideChart: F.slideChart, marketsRead: F.marketsRead, planPoints: V.planPoints,
  rigFacts: (agent) => F.rigFacts(agent, { account: S.account, busy: agents.busy(agent.id), quote: (s) => S.quotes.get(s) || null }),
  RIG_CMDS: V.RIG_CMDS, spendCost: V.spendCost, modelName: V.modelName,
};

setRoomOpener(open);
setHireOpener(() => hire());
// The library's "Hire a rig for it": the hiring conversation with that strategy.
setHire((name) => hire(name));
on("agents", () => paint());
on("account", () => paint());
on("minibars", () => paint());
on("quote", (q) => {
  const a = S.page === "rig" && !hiring ? agents.get(store.get("rigId", null)) : null;
  if (a && q && F.marketsRead(a, 3, { live: agents.live(a.id) }).some((r) => r.symbol === q.symbol)) paint();
});
addPage("rig", { render: () => (sectionEl(), paint(true)) });
