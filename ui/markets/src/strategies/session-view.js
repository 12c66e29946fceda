// The strategist's window: the home ("What should Tovik build?"), a session's chat with its step
// cards and side column, and Manage strategies. The logic lives in sessions.js.
import { api } from "../api.js";
import { emit, on, S, store } from "../store.js";
import { html, Markup } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { auth } from "../app/signin.js";
import { addCommands, AT } from "../app/commands.js";
import { go } from "../app/nav.js";
import { approvalCard, tovikSteps, workspace } from "../workspace/workspace.js";
import { libAsk, library } from "./library.js";
import { chatToolEnv } from "../assistant/tool-env.js";
import { picker } from "../assistant/picker.js";
import { labButtons, lab, loadExamples, newStrategy, open as openLab, record, run as labRun, save as saveStrategies } from "./lab.js";
import { prefill } from "./tester.js";
import { nameInCode } from "./inputs.js";
import * as SS from "./sessions.js";

const st = { hooks: {}, box: null, live: new Map(), paintAt: 0, timer: 0, examples: [], homeSym: null, toEditor: false, clock: 0 };
const list = () => (Array.isArray(S.strategies) ? S.strategies : []);
const runsOf = (id) => (Array.isArray(S.runs) ? S.runs : []).filter((r) => r.strategy === id);
const f2 = (v) => (v === null || v === undefined ? "∞" : Number(v).toFixed(2));


export let sessions = null;
const makeSessions = () => SS.createSessions({
  store,
  signedIn: () => !!auth.signedIn,
  ai: (task, vars, messages, opts) => api.ai(task, vars, messages, opts),
  stopAi: (req) => api.aiStop(req),
  backtest: (code, symbol, tf, part) => api.backtest(code, symbol, tf, undefined, undefined, part),
  strategies: list,
  saveStrategy(s) {
    const i = list().findIndex((x) => x.id === s.id);
    if (i >= 0) S.strategies[i] = s;
    saveStrategies();
  },
  newStrategy: (code, name) => newStrategy(code, name, true),
  runsOf,
  record: (s, report, symbol, tf, oos) => record(s, report, undefined, symbol, tf, oos),
  examples: () => st.examples,
  workspaceLines: () => ({ folders: workspace.folderLine(), notes: workspace.notesLine() }),
  steps: () => tovikSteps(),
  notice: (t) => toast(t, "ok"),
  emit: () => emit("sessions"),
  onLive(id, text, status) {
    st.live.set(id, { text, status });
    schedule(80);
  },
  nameInCode,
  toolEnv: () => chatToolEnv(() => st.hooks.grid || null),
  window: (model) => modelWindow(model),
  workspace,
  library: (opts) => library.env(opts),
  libAsk,
});

// The context window of the session's model (else the coder's pick) in the model list.
function modelWindow(model) {
  const id = model || coderModel();
  const m = id ? (picker.list || []).find((x) => x.id === id) : null;
  const n = Number(m && (m.context ?? m.context_window));
  return n > 0 ? n : SS.WINDOW;
}

function schedule(ms = 0) {
  if (st.timer) return;
  const wait = Math.max(0, st.paintAt + ms - Date.now());
  st.timer = setTimeout(() => {
    st.timer = 0;
    st.paintAt = Date.now();
    paint();
  }, wait);
}

const view = () => store.get("ssView", "home");
const pane = () => (store.get("ssPane", "chat") === "editor" ? "editor" : "chat");
// A session opened from the home starts on its chat.
const setView = (v, open) => {
  store.set("ssView", v);
  if (open !== undefined) {
    store.set("ssOpen", open);
    store.set("ssPane", "chat");
  }
  paint();
};
const statusText = (s) => (s.status === "working" ? s.step || "Working…" : s.status === "done" ? "Goal met" : s.status === "error" ? "Stopped on an error" : s.status === "stopped" ? "Stopped" : "Updated");

function homeHtml() {
  const mode = store.get("ssMode", "build");
  const cards = sessions.all().slice(0, 24);
  return html`<div class="ss-home"><h3>What should Tovik build?</h3>
    <textarea class="ss-ask" rows="3" placeholder="Describe a strategy in plain words"></textarea>
    <div class="ss-modes" role="group">${Object.entries(SS.MODES).map(([k, m]) => html`<button type="button" class="btn ss-mode${k === mode ? " on" : ""}" data-mode="${k}" title="${m.text}">${m.name}</button>`)}</div>
    <p class="muted ss-mode-text">${SS.MODES[mode].text}</p>
    ${homeForm(mode)}
    <div class="ss-row"><button type="button" class="btn primary ss-start">Start</button><button type="button" class="btn ss-blank">Blank strategy</button><button type="button" class="btn ss-manage">Manage strategies</button></div>
    <p class="ss-msg neg" role="alert"></p>
    <div class="ss-cards">${cards.map((s) => {
      const st0 = list().find((x) => x.id === s.strategyId);
      const run = st0 ? runsOf(st0.id)[0] : null;
      const r = run && run.stats;
      return html`<button type="button" class="ss-card" data-open="${s.id}"><b>${s.title}</b><span>${r ? `${run.symbol} · ${r.trades} trades · PF ${f2(r.profit_factor)} · net ${f2(r.net)}` : "No runs yet"}</span><small>${s.status === "working" ? "Working…" : statusText(s)} · ${new Date(s.updated).toLocaleString()}</small></button>`;
    })}</div></div>`;
}

// The market (the lab's until one is picked here), the timeframe and, in Goal mode, the goal.
function homeForm(mode) {
  const tf = store.get("ssTf", "H1");
  const g = SS.goalOf(store.get("ssGoal", SS.DEFAULT_GOAL));
  return html`<div class="ss-row ss-form"><button type="button" class="chip ss-sym" title="Market">${st.homeSym || lab.sym || "Market"}</button>
    <select class="ss-tf" aria-label="Timeframe">${SS.TFS.map((t) => html`<option${t === tf ? " selected" : ""}>${t}</option>`)}</select>
    ${mode === "goal" ? html`<label>Unseen PF ≥ <input type="number" class="ss-g" data-k="pf" min="0.1" step="0.1" value="${g.pf}"></label><label>Trades ≥ <input type="number" class="ss-g" data-k="trades" min="1" step="1" value="${g.trades}"></label><label>Max DD ≤ <input type="number" class="ss-g" data-k="dd" min="0.1" step="0.5" value="${g.dd}">%</label>` : ""}</div>`;
}

// Workspace cards are the workspace's own; library cards the library's. A card whose request
// is gone (the app closed) reads as not answered.
function approvalHtml(m) {
  if (m.req) return new Markup(approvalCard(m.req, (id) => workspace.waiting(id)));
  const rec = m.lib.state === "wait" && !libAsk.waiting(m.lib.id) ? { ...m.lib, state: "no" } : m.lib;
  return new Markup(libAsk.card(rec));
}

function stepHtml(m) {
  const o = m.out || {};
  if ((m.name === "write_strategy" || m.name === "run_backtest") && o.all_bars) {
    const row = (label, r) => (r ? html`<tr><td>${label}</td><td>${r.trades}</td><td>${f2(r.net)}</td><td>${f2(r.profit_factor)}</td><td>${f2(r.win_rate)}%</td><td>${f2(r.max_drawdown_pct)}%</td></tr>` : "");
    return html`<div class="ss-step"><b>${m.name === "write_strategy" ? `Wrote “${o.name || o.strategy}”` : `Backtested ${o.strategy}`}</b> <span class="muted">${o.symbol} ${o.timeframe} · ${o.period ? o.period.bars : ""} bars${o.period && o.period.from ? ` · ${o.period.from} – ${o.period.to}` : ""}${o.data === "SAMPLE" ? " · sample data" : ""}</span>
      <table class="lab-table ss-table"><thead><tr><th></th><th>Trades</th><th>Net</th><th>PF</th><th>Win</th><th>Max DD</th></tr></thead><tbody>${row("All bars", o.all_bars)}${row("Unseen 30%", o.unseen_last_30pct)}</tbody></table>${o.goal ? html`<ul>${o.goal.map((g) => html`<li>${g}</li>`)}</ul>` : ""}</div>`;
  }
  return html`<div class="ss-step"><b>${m.name}</b> <code>${JSON.stringify(m.args || {}).slice(0, 3000)}</code><pre>${JSON.stringify(o).slice(0, 3000)}</pre></div>`;
}

function msgHtml(m) {
  if (m.who === "me") return html`<div class="ss-me${m.side ? " side" : ""}">${m.text}</div>`;
  if (m.who === "tovik") return html`<div class="ss-tovik${m.side ? " side" : ""}">${m.side ? html`<small>On the side</small>` : ""}<div class="ss-md">${m.md}</div>${m.ev && m.ev.model ? html`<small class="muted">${m.ev.model} · ${m.ev.s}s</small>` : ""}</div>`;
  if (m.who === "step") return stepHtml(m);
  if (m.who === "approval") return approvalHtml(m);
  return html`<div class="ss-note muted">${m.text}</div>`;
}

function sideHtml(s) {
  const strat = list().find((x) => x.id === s.strategyId);
  if (!strat) return html`<aside class="ss-side"><button type="button" class="btn ss-template">Start from a template</button></aside>`;
  const runs = runsOf(strat.id).slice(0, 12);
  const r = runs[0] && runs[0].stats;
  const goal = s.mode === "goal" ? SS.goalRows(s.goal, runs[0], s.oos) : null;
  return html`<aside class="ss-side"><h4>${strat.name}</h4><div class="muted">${s.symbol} · ${s.tf} · ${SS.MODES[s.mode].name}</div>
    <div class="ss-row"><button type="button" class="btn ss-editor">Open in the editor</button><button type="button" class="btn ss-tester">Strategy Tester</button><button type="button" class="btn ss-rig">Run as rig…</button></div>
    ${r ? html`<dl class="ss-latest"><dt>Net</dt><dd>${f2(r.net)}</dd><dt>Profit factor</dt><dd>${f2(r.profit_factor)}</dd><dt>Trades</dt><dd>${r.trades}</dd><dt>Max DD</dt><dd>${f2(r.max_drawdown_pct)}%</dd><dt>Win rate</dt><dd>${f2(r.win_rate)}%</dd><dt>Unseen 30% PF</dt><dd>${s.oos ? `${f2(s.oos.profit_factor)} (${s.oos.trades} trades)` : "-"}</dd></dl>` : ""}
    ${goal ? html`<ul class="ss-goal">${goal.map((g) => html`<li class="${g.met ? "pos" : "neg"}">${g.text} (now ${g.value})</li>`)}</ul>` : ""}
    <ol class="ss-runs">${runs.map((x) => html`<li>${x.symbol} ${x.tf}: ${x.stats.trades} trades, PF ${f2(x.stats.profit_factor)}</li>`)}</ol></aside>`;
}

function sessionHtml(s) {
  const live = st.live.get(s.id);
  const g = sessions.gauge(s);
  return html`<div class="ss-session"><div class="ss-head"><input class="ss-title" value="${s.title}" maxlength="80" aria-label="Title">
    <div class="ss-modes" role="group">${Object.entries(SS.MODES).map(([k, m]) => html`<button type="button" class="btn ss-smode${k === s.mode ? " on" : ""}" data-mode="${k}">${m.name}</button>`)}</div>
    <span class="ss-state">${statusText(s)}</span>${s.status === "working" && s.since ? html`<span class="ss-clock muted">${SS.elapsed(Date.now() - s.since)}</span>` : ""}
    <div class="ss-panes" role="tablist">${[["chat", "Chat"], ["editor", "Editor"]].map(([k, l]) => html`<button type="button" class="btn ss-pane${k === pane() ? " on" : ""}" data-pane="${k}">${l}</button>`)}</div>
    <button type="button" class="btn ss-panel-btn" title="Show or hide the side column">Side</button><button type="button" class="btn ss-home-btn">Home</button><button type="button" class="btn ss-delete">Delete…</button></div>
    <div class="ss-body"${pane() === "editor" ? " hidden" : ""}><div class="ss-chat"><div class="ss-thread">${(s.msgs || []).map(msgHtml)}${s.status === "working" && live && live.text ? html`<div class="ss-tovik live">${live.text}</div>` : ""}</div>
    ${s.mode === "plan" && s.status !== "working" && (s.msgs || []).some((m) => m.who === "tovik") ? html`<button type="button" class="btn ss-build-it">Build it</button>` : ""}
    <div class="ss-compose"><textarea class="ss-say" rows="2" placeholder="Message Tovik"></textarea>${s.status === "working" ? html`<label><input type="checkbox" class="ss-side-q"> Ask on the side</label>` : ""}
    <button type="button" class="btn primary ss-send">${s.status === "working" ? "Stop" : "Send"}</button></div>
    <div class="ss-gauge muted">${g.pct}% of the context · ${g.left} tokens before compaction <button type="button" class="btn ss-compact">Compact</button></div></div>
    ${store.get("ssPanel", true) ? sideHtml(s) : ""}</div></div>`;
}

function manageHtml() {
  const sort = store.get("ssSort", "recent");
  const rows = list().map((s) => ({ s, run: runsOf(s.id)[0] || null }));
  const pfKey = (r) => (!r.run ? -1 : r.run.stats.trades > 0 ? (r.run.stats.profit_factor === null ? 9 : r.run.stats.profit_factor) : 0);
  if (sort === "pf") rows.sort((a, b) => pfKey(b) - pfKey(a));
  else if (sort === "net") rows.sort((a, b) => (b.run ? b.run.stats.net : -Infinity) - (a.run ? a.run.stats.net : -Infinity));
  else rows.sort((a, b) => (b.run ? b.run.at : b.s.updated || 0) - (a.run ? a.run.at : a.s.updated || 0));
  return html`<div class="ss-manage"><div class="ss-row"><button type="button" class="btn ss-home-btn">Home</button>
    <select class="ss-sort">${[["recent", "Most recent"], ["pf", "Profit factor"], ["net", "Net result"]].map(([k, l]) => html`<option value="${k}"${k === sort ? " selected" : ""}>${l}</option>`)}</select></div>
    <div class="ss-grid">${rows.map(({ s, run }) => {
      const r = run && run.stats;
      const pf = r ? (r.profit_factor === null ? 3 : Math.min(3, r.profit_factor)) : 0;
      const cls = !r ? "" : pf >= 1.3 ? "good" : pf >= 1 ? "mid" : "bad";
      return html`<div class="ss-mcard" data-id="${s.id}"><b>${s.name}</b>${r ? html`<meter class="${cls}" min="0" max="3" value="${pf}"></meter><span>net ${f2(r.net)} · ${r.trades} trades · win ${f2(r.win_rate)}% · DD ${f2(r.max_drawdown_pct)}% · ${run.symbol} ${run.tf}${run.sample ? " · sample" : ""}</span>` : html`<span class="muted">Not tested</span>`}
        <div class="ss-row"><button type="button" class="btn" data-act="open">Open</button><button type="button" class="btn" data-act="test">Backtest</button><button type="button" class="btn" data-act="rig">Run as rig…</button><button type="button" class="btn" data-act="dup">Duplicate</button><button type="button" class="btn" data-act="del">Delete…</button></div></div>`;
    })}</div></div>`;
}

function paint() {
  const box = st.box;
  if (!box || !box.isConnected) return;
  const s = sessions.get(store.get("ssOpen", null));
  const v = view() === "session" && !s ? "home" : view();
  const keep = box.querySelector(".ss-say, .ss-ask");
  const typed = keep ? keep.value : "";
  const focused = keep && document.activeElement === keep ? [keep.selectionStart, keep.selectionEnd] : null;
  box.innerHTML = (v === "session" ? sessionHtml(s) : v === "manage" ? manageHtml() : homeHtml()).html;
  const host = box.parentElement && box.parentElement.querySelector(".lab-host");
  const editor = v === "session" && pane() === "editor";
  if (host) host.hidden = !editor;
  box.classList.toggle("ss-over-lab", editor);
  tick(v === "session" && s.status === "working");
  const again = box.querySelector(".ss-say, .ss-ask");
  if (again && typed) again.value = typed;
  // Repaints while Tovik works must not take the box from the trader's typing.
  if (again && focused) (again.focus(), again.setSelectionRange(...focused));
  const thread = box.querySelector(".ss-thread");
  if (thread) thread.scrollTop = thread.scrollHeight;
}

// The running time counts while the open session works.
function tick(on) {
  if (on && !st.clock) {
    st.clock = setInterval(() => {
      const el = st.box && st.box.querySelector(".ss-clock");
      const s = sessions.get(store.get("ssOpen", null));
      if (!el || !s || s.status !== "working") return tick(false);
      el.textContent = SS.elapsed(Date.now() - s.since);
    }, 1000);
  } else if (!on && st.clock) {
    clearInterval(st.clock);
    st.clock = 0;
  }
}

// The model picked for the coder's work, when one is picked.
function coderModel() {
  const p = typeof api.pick === "function" ? api.pick("strategist") : null;
  return (p && typeof p.model === "string" && p.model !== "auto" && p.model) || null;
}

function start() {
  const box = st.box;
  const text = box.querySelector(".ss-ask").value.trim();
  const msg = box.querySelector(".ss-msg");
  if (!text) return (msg.textContent = "Describe what to build first.");
  const r = sessions.create({ prompt: text, mode: store.get("ssMode", "build"), symbol: st.homeSym || lab.sym, tf: store.get("ssTf", "H1"), goal: store.get("ssGoal", SS.DEFAULT_GOAL), model: coderModel() });
  if (r.error) return (msg.textContent = r.error);
  setView("session", r.session.id);
  void sessions.say(r.session.id, text);
}

async function send() {
  const s = sessions.get(store.get("ssOpen", null));
  const box = st.box.querySelector(".ss-say");
  const text = box.value.trim();
  if (s.status === "working" && !text) return void sessions.stop(s.id);
  if (!text) return;
  box.value = "";
  const side = !!(st.box.querySelector(".ss-side-q") || {}).checked;
  const r = await sessions.say(s.id, text, { side });
  if (r && r.feedback) emit("feedback:open", r.feedback);
}

async function onClick(e) {
  const s = sessions.get(store.get("ssOpen", null));
  // Only the trader's own clicks answer a card.
  const ws = e.target.closest(".ws-card.wait [data-choice]");
  if (ws && s && e.isTrusted) {
    const card = ws.closest(".ws-card");
    const says = card.querySelector(".ws-card-says");
    return void sessions.answer(s.id, card.dataset.id, ws.dataset.choice, says ? says.value : "");
  }
  const lb = e.target.closest("[data-libask] [data-libyes]");
  if (lb && s && e.isTrusted) return void sessions.answer(s.id, lb.closest("[data-libask]").dataset.libask, lb.dataset.libyes === "1");
  const t = e.target.closest("button");
  if (!t) return;
  if (t.classList.contains("ss-sym")) return emit("pick-symbol", (sym) => ((st.homeSym = sym), paint()));
  if (t.classList.contains("ss-pane") && s) {
    store.set("ssPane", t.dataset.pane);
    if (t.dataset.pane === "editor" && s.strategyId) return openLab(s.strategyId);
    return paint();
  }
  if (t.classList.contains("ss-panel-btn")) return (store.set("ssPanel", !store.get("ssPanel", true)), paint());
  if (t.classList.contains("ss-mode")) {
    store.set("ssMode", t.dataset.mode);
    return paint();
  }
  if (t.classList.contains("ss-start")) return start();
  if (t.classList.contains("ss-blank")) {
    st.toEditor = true;
    return newStrategy(null);
  }
  if (t.classList.contains("ss-manage")) return setView("manage");
  if (t.classList.contains("ss-home-btn")) return setView("home");
  if (t.dataset.open) return setView("session", t.dataset.open);
  if (t.classList.contains("ss-send")) return send();
  if (t.classList.contains("ss-compact") && s) return void sessions.compact(s.id, { asked: true });
  if (t.classList.contains("ss-smode") && s) return void sessions.update(s.id, (x) => ({ ...x, mode: t.dataset.mode }));
  if (t.classList.contains("ss-build-it") && s) {
    sessions.update(s.id, (x) => ({ ...x, mode: "build" }));
    return void sessions.say(s.id, "Go with the plan.");
  }
  if (t.classList.contains("ss-template") && s) {
    const made = newStrategy(SS.templateCode(s.title.replace(/"/g, "")), s.title, true);
    return void sessions.update(s.id, (x) => ({ ...x, strategyId: made.id }));
  }
  if (t.classList.contains("ss-editor") && s) return openLab(s.strategyId);
  if (t.classList.contains("ss-tester") && s) {
    prefill({ strategy: s.strategyId, symbol: s.symbol, timeframe: s.tf });
    return go("backtests");
  }
  if (t.classList.contains("ss-rig") && s) return emit("bots:launch", { strategy: s.strategyId, symbol: s.symbol, tf: s.tf, inputs: {} });
  if (t.classList.contains("ss-delete") && s) {
    const ok = await dialog({ title: "Delete this session?", body: "The chat and the session go. The strategy and its runs stay in Manage strategies.", buttons: [{ label: "Cancel", value: false }, { label: "Delete", value: true, style: "danger" }] });
    if (ok) {
      sessions.remove(s.id);
      setView("home");
    }
    return;
  }
  const card = t.closest(".ss-mcard");
  if (card) return manageAct(t.dataset.act, list().find((x) => x.id === card.dataset.id));
}

async function manageAct(act, s) {
  if (!s) return;
  if (act === "open") return openLab(s.id);
  if (act === "test") {
    openLab(s.id);
    return labRun();
  }
  if (act === "rig") return emit("bots:launch", { strategy: s.id, symbol: lab.sym, tf: lab.tf, inputs: {} });
  if (act === "dup") {
    const name = `${s.name} copy`;
    newStrategy(s.source, name, true);
    return paint();
  }
  if (act === "del") {
    const ok = await dialog({ title: `Delete “${s.name}”?`, body: "The strategy goes from your library. Its past runs stay on the Backtests page. Rigs already running it are not touched.", buttons: [{ label: "Cancel", value: false }, { label: "Delete", value: true, style: "danger" }] });
    if (!ok) return;
    S.strategies = list().filter((x) => x.id !== s.id);
    saveStrategies();
    paint();
  }
}

// A strategy made current elsewhere since the last look opens on its session; one opened in the
// lab opens on that session's Editor pane.
function followCurrent() {
  const cur = typeof S.current === "string" ? S.current : null;
  const seen = store.get("ssSeen", null);
  store.set("ssSeen", cur);
  const toEditor = st.toEditor;
  st.toEditor = false;
  const strategy = cur && (toEditor || (seen && cur !== seen)) ? list().find((x) => x.id === cur) : null;
  if (!strategy) return;
  const s = sessions.bound(strategy, { symbol: lab.sym, tf: store.get("ssTf", "H1") });
  store.set("ssView", "session");
  store.set("ssOpen", s.id);
  if (toEditor) store.set("ssPane", "editor");
}

// The sessions' part of the Strategies page, above the lab's pane.
function mount() {
  const page = document.getElementById("p-strategies");
  if (!page) return null;
  if (st.box && st.box.parentElement === page) return st.box;
  const body = document.createElement("div");
  body.className = "ss";
  page.prepend(body);
  st.box = body;
  body.addEventListener("click", (e) => void onClick(e));
  body.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && e.target.classList.contains("ss-say")) {
      const s = sessions.get(store.get("ssOpen", null));
      if (s && s.status === "working") (e.preventDefault(), sessions.stop(s.id));
      return;
    }
    if (e.key === "Enter" && e.target.classList.contains("ws-card-says")) {
      const s = sessions.get(store.get("ssOpen", null));
      const card = e.target.closest(".ws-card.wait");
      if (s && card) sessions.answer(s.id, card.dataset.id, "deny", e.target.value);
      return;
    }
    if (e.key !== "Enter" || e.shiftKey) return;
    if (e.target.classList.contains("ss-ask")) (e.preventDefault(), start());
    else if (e.target.classList.contains("ss-say")) (e.preventDefault(), void send());
  });
  body.addEventListener("change", (e) => {
    const s = sessions.get(store.get("ssOpen", null));
    if (e.target.classList.contains("ss-title") && s) sessions.update(s.id, (x) => ({ ...x, title: e.target.value.trim().slice(0, 80) || x.title }));
    if (e.target.classList.contains("ss-sort")) (store.set("ssSort", e.target.value), paint());
    if (e.target.classList.contains("ss-tf")) store.set("ssTf", e.target.value);
    if (e.target.classList.contains("ss-g") && Number(e.target.value) > 0) store.set("ssGoal", { ...SS.goalOf(store.get("ssGoal", SS.DEFAULT_GOAL)), [e.target.dataset.k]: Number(e.target.value) });
  });
  return body;
}

// The page's render: the lab is built first (it keeps a current strategy), then the sessions.
function renderPage(fill) {
  fill();
  mount();
  followCurrent();
  paint();
}

// Sessions home on the Strategies page.
export function openSessions() {
  store.set("ssView", "home");
  if (S.page !== "strategies") emit("go", "strategies");
  else paint();
}

export function startSessions(hooks = {}) {
  st.hooks = hooks;
  sessions = makeSessions();
  loadExamples().then((l) => (st.examples = l || []));
  on("sessions", () => schedule());
  labButtons.sessions = () => openSessions();
  labButtons.opening = () => (st.toEditor = true);
  labButtons.page = renderPage;
  if (S.page === "strategies") renderPage(() => {});
  addCommands(() => [{ icon: "wand", label: "Strategist sessions", grp: "Strategies", run: () => openSessions() }], AT.tools);
}
