// The Rigs page ("bots"): the team at work in a carousel, the totals, the ideas waiting for the
// trader, and tabs for the AI rigs (their cards, the level change, the New agent form) and the
// coded rigs (their own part). Every text from an agent or a model goes in through `html`.
import { S, ago, money, on, store, TFS } from "../store.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { dialog, toast } from "../kit/pop.js";
import { trade } from "../trading/trade.js";
import { accountList } from "../trading/accounts.js";
import { addPage, go, reducedMotion } from "../app/nav.js";
import { openStart, renderCoded } from "../rigs/rigs-page.js";
import { select as selectAccount } from "../trading/account-control.js";
import { agents } from "./boot.js";
import { AGENT_LEVELS, LEVEL_NAMES, PERIODS, WAKES, progress as progressOf } from "./agent-rules.js";
import * as V from "./view-rules.js";
import { slideChart } from "./room-facts.js";
import { drawAll, miniBars } from "./mini-chart.js";
import { sideChat } from "./side-chat.js";
import { tfName } from "../chart/model.js";

const byId = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);
const every = (n) => (n === 60 ? "1 h" : `${n} min`);
let slide = 0;

const accountName = (id) => {
  const a = accountList.byId(id);
  return a ? a.label || id : id;
};
const realMoney = () => {
  const a = accountList.byId(accountList.list.active);
  return !!(a && a.demo === false);
};

// ---- the level change, shared by the cards, the room and its /level

export async function changeLevel(agent, level) {
  if (level === "mandate" || level === "free") {
    const l = agent.limits;
    const where = `It trades on ${accountName(agent.account || "demo")}${realMoney() ? ", with real money" : ""}.`;
    const body =
      level === "mandate"
        ? html`<p>${V.LEVEL_TEXTS.mandate}</p><p>Its limits: ${l.risk}% risk a trade, at most ${l.lots} lots, ${l.trades} trades a day, only ${agent.symbols.join(", ")}${l.weekLoss > 0 ? `, stops for the week at a loss of ${l.weekLoss}` : ""}. Pause it any time; Stop all stops it too.</p><p>${where}</p>`
        : html`<p>${V.LEVEL_TEXTS.free}</p><p>${where}</p>`;
    const ok = await dialog({
      title: `${agent.name} on ${LEVEL_NAMES[level]}?`,
      body,
      buttons: [
        { label: "Cancel", value: null },
        { label: level === "mandate" ? "Turn on Auto" : "Turn on Free", value: true, style: "primary" },
      ],
    });
    if (!ok) return { ok: false, cancelled: true };
  }
  const r = await agents.setLevel(agent.id, level);
  if (r.ok) toast(`${agent.name}: ${LEVEL_NAMES[level]}.`, "ok", 2200);
  else toast(r.error || "The risk gate did not take it.", "err", 4000);
  return r;
}

// ---- the New agent form

function formBody(v, note) {
  const syms = list(S.info && S.info.symbols).map((s) => s.name);
  const opt = (value, label, on) => html`<option value="${value}" ${on ? "selected" : ""}>${label}</option>`;
  return html`<div class="ag-form">
    <p class="muted">${note}</p>
    <label>Name <input data-f="name" maxlength="40" placeholder="Gold breakouts" value="${v.name || ""}"></label>
    <label>The job, in your words <textarea data-f="goal" maxlength="600" placeholder="Trade XAUUSD breakouts in the London session, buy and sell, aim for 150 this week">${v.goal || ""}</textarea></label>
    <label>Markets (comma) <input data-f="symbols" list="agSyms" value="${Array.isArray(v.symbols) ? v.symbols.join(", ") : v.symbols ?? (syms[0] || "")}"></label>
    <datalist id="agSyms">${syms.map((s) => html`<option value="${s}"></option>`)}</datalist>
    <label>Timeframe <select data-f="tf">${TFS.map((t) => opt(t, t, t === (v.tf || "M15")))}</select></label>
    <label>Checks every <select data-f="every">${WAKES.map((n) => opt(n, n === 60 ? "hour" : `${n} min`, n === Number(v.every || 15)))}</select></label>
    <label>Strategy to follow (optional) <select data-f="strategy">${opt("", "None: its own read", !v.strategy)}${list(S.strategies).map((s) => opt(s.name, s.name, s.name === v.strategy))}</select></label>
    <label>Aim (optional) <input data-f="target" value="${v.target ?? ""}"></label>
    <label>per <select data-f="period">${PERIODS.map((p) => opt(p, p, p === (v.period || "week")))}</select></label>
    <label>Stop for the week at a loss of <input data-f="weekLoss" placeholder="off" value="${v.weekLoss || ""}"></label>
    <label>Risk per trade % <input data-f="risk" type="number" min="0.05" max="5" step="0.05" value="${v.risk ?? 0.5}"></label>
    <label>Max lots an order <input data-f="lots" type="number" min="0.01" step="0.01" value="${v.lots ?? 1}"></label>
    <label>Trades a day <input data-f="trades" type="number" min="1" max="20" step="1" value="${v.trades ?? 3}"></label>
    <fieldset><legend>How it places orders</legend>${AGENT_LEVELS.map(
      (l) => html`<label title="${V.LEVEL_TEXTS[l]}"><input type="radio" name="agLevel" value="${l}" ${l === (v.level || "suggest") ? "checked" : ""}> ${LEVEL_NAMES[l]} <span class="muted">${V.LEVEL_TEXTS[l]}</span></label>`,
    )}</fieldset>
  </div>`;
}

function readForm(dlg) {
  const f = (k) => dlg.querySelector(`[data-f="${k}"]`).value;
  const checked = dlg.querySelector('input[name="agLevel"]:checked');
  return {
    name: f("name"), goal: f("goal"), symbols: f("symbols"), tf: f("tf"), every: Number(f("every")), strategy: f("strategy") || null,
    target: f("target").trim() || null, period: f("period"), weekLoss: f("weekLoss").trim() || 0, risk: f("risk"), lots: f("lots"), trades: f("trades"),
    level: checked ? checked.value : "suggest",
  };
}

export async function createForm(spec = null, values = null) {
  const v = values || spec || {};
  let note = "An agent is AI, not a fixed rig program: it reads the market on a schedule and decides inside the limits you set here. Every order passes your risk gate.";
  if (spec && !values) note = `Tovik set this up from your words. Check it, change anything, then Create.${list(spec.assumed).length ? ` Not in your words, so Tovik chose: ${spec.assumed.join("; ")}.` : ""}`;
  const typed = await dialog({
    title: "New agent",
    body: formBody(v, note),
    wide: true,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Create agent", value: (dlg) => readForm(dlg), style: "primary" },
    ],
  });
  if (!typed) return null;
  const numeric = { ...typed, risk: Number(typed.risk), lots: Number(typed.lots), trades: Number(typed.trades), weekLoss: Number(typed.weekLoss), target: typed.target === null ? null : Number(typed.target) };
  const made = agents.create(numeric);
  if (!made.ok) {
    toast(`To create the agent, add ${made.issues.join(", ")}.`, "err", 5000);
    return createForm(spec, typed);
  }
  if (typed.level !== "suggest") await changeLevel(made.agent, typed.level);
  toast(`${made.agent.name} is ready. Press Start when you want it to begin.`, "ok", 3200);
  openRoom(made.agent.id);
  return made.agent;
}

let roomOpener = () => {};
export const setRoomOpener = (f) => (roomOpener = f);
const openRoom = (id) => roomOpener(id);
let hireOpener = () => {};
export const setHireOpener = (f) => (hireOpener = f);

// ---- cards and slides

function agentCard(a) {
  const p = progressOf(a, S.account, Date.now());
  const busy = agents.busy(a.id);
  const pct = a.target ? Math.max(0, Math.min(100, (p.period / a.target) * 100)) : 0;
  const lastLine = a.why
    ? html`<div class="ag-why">${a.why}</div>`
    : a.last
      ? html`<div class="ag-last">${a.last}${a.lastAt ? html` <span class="muted">${ago(a.lastAt)}</span>` : ""}${a.quietAt && a.quietAt === a.lastAt ? html` <span class="muted">Checked ${ago(a.lastAt)}: nothing new.</span>` : ""}</div>`
      : "";
  return html`<div class="ag-card" data-agent="${a.id}">
    <div class="ag-head"><b data-a="open">${a.name}</b> <span class="muted" title="Checks every ${a.every} min">AI · ${a.symbols.join(", ")} · ${a.tf} · ${every(a.every)}</span>
      <span class="ag-state" data-state>${V.stateName(a, busy)}</span></div>
    <div class="ag-goal" data-a="open">${a.goal}</div>
    ${a.target ? html`<div class="ag-bar" title="Its own trades this ${a.period}, open ones included"><i style="width:${pct.toFixed(0)}%"></i><span>${money(p.period)} of ${a.target} this ${a.period}</span></div>` : ""}
    <div class="ag-figs">Net ${money(p.net, true)} · Open ${p.open} · Checks ${a.wakes} · Next ${V.nextText(a)}</div>
    <label>Orders <select data-a="level">${AGENT_LEVELS.map((l) => html`<option value="${l}" title="${V.LEVEL_TEXTS[l]}" ${l === a.level ? "selected" : ""}>${LEVEL_NAMES[l]}</option>`)}</select></label>
    ${lastLine}
    <div class="ag-acts">
      <button type="button" class="btn sm" data-a="open">Open</button>
      ${busy ? html`<button type="button" class="btn sm" data-a="check" title="Run one check now" disabled>Check now</button>` : html`<button type="button" class="btn sm" data-a="check" title="Run one check now">Check now</button>`}
      <button type="button" class="btn sm" data-a="${a.running ? "pause" : "start"}">${a.running ? "Pause" : "Start"}</button>
      <button type="button" class="btn sm" data-a="delete" title="Delete this agent">✕</button>
    </div>
  </div>`;
}

export function section() {
  const mine = agents.list();
  const others = new Map();
  for (const a of agents.others()) others.set(a.account, (others.get(a.account) || 0) + 1);
  return html`<div class="ag-section"><h3>AI rigs <span class="muted">traders you hire with a job in your words</span></h3>
    <button type="button" class="btn" data-a="hire">Hire a rig</button>
    ${[...others].map(([acc, n]) => html`<div class="ag-other" data-account="${acc}">${n} rig${n === 1 ? "" : "s"} on ${accountName(acc)} <button type="button" class="btn sm" data-a="switch">Switch to it</button></div>`)}
    <div class="ag-cards">${mine.length ? mine.map(agentCard) : html`<p class="muted">None yet. The first slide above hires one: tell it the job like you'd tell a person, "scalp gold in London, small risk".</p>`}</div></div>`;
}

const mid = (s) => {
  const q = S.quotes.get(s);
  return q ? (Number(q.bid) + Number(q.ask)) / 2 : null;
};

// The slides' mini charts, made while the carousel is drawn and painted after the patch.
let pictures = [];
function miniHtml(symbol, tf, agent = null) {
  if (!symbol) return "";
  pictures.push(slideChart(miniBars(symbol, tf), { symbol, mid: mid(symbol), agent, account: S.account }));
  return html`<canvas class="rr-mini" data-mini="${symbol}"></canvas>`;
}

function slideHtml(s) {
  if (s.kind === "code") {
    const b = s.bot;
    return html`<div class="rg-slide" data-bot="${b.id}"><span class="muted">Coded rig</span><b>${b.name}</b>${miniHtml(b.symbol, Number(b.tf) > 0 ? tfName(Number(b.tf)) : "M15")}<div>${b.symbol}</div>
      <div class="rg-slide-acts"><button type="button" class="btn sm" data-a="chart">Chart</button><button type="button" class="btn sm" data-a="botpause">Pause</button></div></div>`;
  }
  const a = s.agent;
  const ideas = list(S.account && S.account.proposals).filter((p) => p.requester === `worker:${a.id}`).length;
  const today = progressOf({ ...a, period: "day" }, S.account, Date.now()).period;
  return html`<div class="rg-slide" data-agent="${a.id}"><span class="muted">AI rig</span><b>${a.name}</b> <span class="${today >= 0 ? "up" : "down"}">${money(today, true)}</span>
    ${miniHtml(a.symbols[0], a.tf, a)}<div class="rg-status">${V.statusLine(a, S.account, mid)}</div><div class="muted">${a.symbols[0]}${ideas ? ` · ${ideas} idea${ideas === 1 ? "" : "s"} for you` : ""}</div>
    <div class="rg-slide-acts"><button type="button" class="btn sm" data-a="open">Talk</button><button type="button" class="btn sm" data-a="${a.running ? "pause" : "start"}">${a.running ? "Pause" : "Start"}</button></div></div>`;
}

function carousel() {
  const mine = agents.list();
  const { heading, slides } = V.slidesOf(mine, S.account);
  const last = mine.length
    ? html`<div class="rg-slide hire"><b>Hire another rig</b><p>Give it a job in your words. It works beside the others, with its own limits.</p><button type="button" class="btn primary" data-a="hire">Hire a rig</button></div>`
    : html`<div class="rg-slide hire"><b>Hire your first AI trader</b><p>Tell it the job like you'd tell a person. It'll be trading in a minute.</p><button type="button" class="btn primary" data-a="hire">Hire a rig</button></div>`;
  const n = slides.length + 1;
  slide = Math.min(slide, n - 1);
  return html`<div class="rg-carousel" tabindex="0" aria-label="Rigs at work"><h3>Rigs at work <span class="muted">${heading}</span></h3>
    ${n > 1 ? html`<button type="button" class="btn sm" data-a="prev" aria-label="Previous">‹</button><button type="button" class="btn sm" data-a="next" aria-label="Next">›</button>` : ""}
    <div class="rg-track" data-n="${n}">${slides.map(slideHtml)}${last}</div>
    ${n > 1 ? html`<div class="rg-dots">${Array.from({ length: n }, (_, i) => html`<i class="${i === slide ? "on" : ""}"></i>`)}</div>` : ""}</div>`;
}

function ideasHtml() {
  const props = [...list(S.account && S.account.proposals)].sort((a, b) => (b.at_ms || 0) - (a.at_ms || 0));
  if (!props.length) return "";
  return html`<div class="rg-ideas"><h3>Ideas for you <span class="muted">Your rigs found these; you decide.</span></h3>${props.map((p) => {
    const who = String(p.requester || "").startsWith("worker:") ? agents.nameOf(p.requester) : p.bot_name || p.requester;
    return html`<div class="rg-idea" data-proposal="${p.id}"><b>${who}</b> <span class="muted">${p.at_ms ? ago(p.at_ms) : ""}</span> ${p.action || p.kind}${p.sl ? ` · stop ${p.sl}` : ""}${p.tp ? ` · target ${p.tp}` : ""}${p.risk ? ` · risk ${money(p.risk)}` : ""}
      <button type="button" class="btn sm primary" data-a="confirm">${p.level === "confirm" ? "Send it" : "Place it"}</button><button type="button" class="btn sm" data-a="dismiss">Not this one</button></div>`;
  })}</div>`;
}

function totalsHtml() {
  const t = V.totals(agents.list(), S.account);
  return html`<div class="rg-totals"><div><span>At work</span><b>${t.atWork} of ${t.of}</b></div><div><span>Rigs today</span><b>${money(t.today, true)}</b></div><div><span>Open positions</span><b>${t.open}</b></div><div><span>Ideas for you</span><b>${t.ideas}</b></div></div>`;
}

function paintPage() {
  const sec = byId("p-bots");
  if (!sec) return;
  if (!sec.querySelector(".rg-frame")) {
    sec.innerHTML = html`<div class="rg-frame"><div id="rgMain"></div><div id="rgCoded" hidden></div></div>`.html;
    sec.addEventListener("click", onClick);
    sec.addEventListener("change", onChange);
    sec.addEventListener("keydown", onKey);
  }
  const main = byId("rgMain");
  if (!S.account) {
    patch(main, html`<p class="muted">Starting the demo desk…</p>`);
    return;
  }
  const tab = store.get("rigTab", "overview");
  pictures = [];
  const strategies = list(S.strategies).length;
  const body =
    tab === "ai" ? section() : tab === "coded" ? "" : html`${carousel()}${totalsHtml()}${ideasHtml()}`;
  patch(
    main,
    html`<div class="rg-top"><h2>Rigs</h2><p class="muted">Your trading team: AI rigs you hire with a job in your words, and coded rigs that run your strategies.</p>
      ${strategies ? html`<button type="button" class="btn" data-a="runCoded">Run a coded strategy</button>` : html`<button type="button" class="btn" data-a="runCoded" disabled title="Write a strategy in the Tovik Editor first">Run a coded strategy</button>`}
      <button type="button" class="btn primary" data-a="hire">Hire a rig</button></div>
    ${S.account.kill ? html`<div class="rg-banner warn">Trading is paused (Stop all). Your rigs can't place orders until you resume on the Risk page. <button type="button" class="btn sm" data-a="resume">Resume trading</button></div>` : ""}
    <div class="rg-tabs" role="tablist">${[["overview", "Overview"], ["ai", `AI rigs (${agents.list().length})`], ["coded", `Coded rigs (${list(S.account.bots).length})`]].map(
      ([id, label]) => html`<button type="button" role="tab" class="${tab === id ? "on" : ""}" aria-selected="${tab === id ? "true" : "false"}" data-tab="${id}">${label}</button>`,
    )}</div>${body}`,
  );
  const coded = byId("rgCoded");
  coded.hidden = tab !== "coded";
  if (tab === "coded") renderCoded();
  drawAll(main, pictures);
  moveTo(slide, false);
}

function moveTo(i, animate = true) {
  const track = document.querySelector("#p-bots .rg-track");
  if (!track) return;
  const n = Number(track.dataset.n) || 1;
  slide = (i + n) % n;
  const target = track.children[slide];
  if (target) track.scrollTo({ left: target.offsetLeft - track.offsetLeft, behavior: animate && !reducedMotion() ? "smooth" : "auto" });
  document.querySelectorAll("#p-bots .rg-dots i").forEach((d, k) => d.classList.toggle("on", k === slide));
}

function onKey(e) {
  if (!e.target.closest(".rg-carousel")) return;
  if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
    e.preventDefault();
    moveTo(slide + (e.key === "ArrowRight" ? 1 : -1));
  }
}

async function onClick(e) {
  const tabEl = e.target.closest("[data-tab]");
  if (tabEl) {
    store.set("rigTab", tabEl.dataset.tab);
    paintPage();
    return;
  }
  const el = e.target.closest("[data-a]");
  if (!el || el.tagName === "SELECT") return;
  const act = el.dataset.a;
  const holder = el.closest("[data-agent]");
  const agent = holder ? agents.get(holder.dataset.agent) : null;
  if (act === "hire") hireOpener();
  else if (act === "runCoded") {
    store.set("rigTab", "coded");
    paintPage();
    openStart();
  } else if (act === "prev" || act === "next") moveTo(slide + (act === "next" ? 1 : -1));
  else if (act === "resume") {
    const r = await trade.desk({ cmd: "resume" }, true);
    if (r.ok === true) toast("Trading resumed.", "ok");
    else toast(r.error || "The desk did not take it.", "err");
  } else if (act === "confirm" || act === "dismiss") {
    const id = Number(el.closest("[data-proposal]").dataset.proposal);
    const r = await trade.desk({ cmd: act, proposal: id }, true);
    if (act === "confirm" && r.ok === true && r.decision !== "rejected") toast("Placed.", "ok");
    else if (r.ok !== true) toast(r.error || "The risk gate refused it.", "err", 4000);
  } else if (act === "switch") {
    const acc = el.closest("[data-account]").dataset.account;
    selectAccount(acc);
  } else if (act === "chart") {
    const b = list(S.account.bots).find((x) => x.id === el.closest("[data-bot]").dataset.bot);
    if (b) {
      go("markets");
      trade.grid()?.activePane?.setSymbol?.(b.symbol);
    }
  } else if (act === "botpause") {
    await trade.desk({ cmd: "bot_pause", bot: el.closest("[data-bot]").dataset.bot, running: false }, true);
  } else if (agent) await agentAct(agent, act);
}

export async function agentAct(agent, act) {
  if (act === "open") {
    sideChat.closeChat();
    openRoom(agent.id);
  }
  else if (act === "check") agents.wake(agent.id, true);
  else if (act === "start") {
    const r = await agents.start(agent.id);
    if (r.ok) toast(`${agent.name} is running at ${LEVEL_NAMES[agent.level]}.`, "ok", 2600);
    else toast(r.error || "The risk gate did not take it.", "err", 4000);
  } else if (act === "pause") {
    const r = await agents.pause(agent.id, null);
    if (!r.ok) toast(r.error || "The risk gate did not take it.", "err", 4000);
  } else if (act === "delete") {
    const ok = await dialog({
      title: `Delete ${agent.name}?`,
      body: "Its chat and notes go. Its open trades stay open; they are listed under its name until you close them.",
      buttons: [
        { label: "Cancel", value: null },
        { label: "Delete agent", value: true, style: "primary" },
      ],
    });
    if (ok) await agents.remove(agent.id);
  }
}

async function onChange(e) {
  const el = e.target.closest('[data-a="level"]');
  const holder = el && el.closest("[data-agent]");
  if (!holder) return;
  const agent = agents.get(holder.dataset.agent);
  if (!agent) return;
  const r = await changeLevel(agent, el.value);
  if (!r.ok) el.value = agent.level;
}

export const agentUi = { section, level: changeLevel, create: createForm, click: onClick, start: () => hireOpener(), ...sideChat };
sideChat.init();

// Desk states come many a second and are gathered for 50 ms; an agent's change (paused, started,
// busy) shows on the next frame.
let timer = null;
let frame = false;
const repaint = (soon = false) => {
  if (S.page !== "bots" || frame) return;
  if (soon && typeof requestAnimationFrame === "function") {
    frame = true;
    clearTimeout(timer);
    timer = null;
    requestAnimationFrame(() => {
      frame = false;
      paintPage();
    });
  } else if (!timer) {
    timer = setTimeout(() => {
      timer = null;
      paintPage();
    }, 50);
  }
};
on("account", () => repaint());
on("agents", () => repaint(true));
on("minibars", () => repaint());
on("library", () => repaint());
on("bots:repaint", () => repaint());
addPage("bots", { render: paintPage });
