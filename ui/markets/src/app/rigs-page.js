// The Rigs page's coded rigs: the start dialog, a card per rig the desk runs (level, pause,
// stop), and the restore of the registry ("botsSaved") once per account per page load. The
// decisions are in ../trading/rig-rules.js; every command goes through the trade object's desk.
import { money, on, S, store, TF_SEC, TFS, tfOf } from "../store.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { trade } from "../trading/trade.js";
import { accountList } from "../trading/accounts.js";
import { scanInputs } from "../strategies/inputs.js";
import * as R from "../trading/rig-rules.js";
import { addPage, go } from "./nav.js";

const byId = (id) => document.getElementById(id);
// The Rigs page's frame gives the coded rigs a tab of their own when it is there.
const section = () => byId("rgCoded") || byId("p-bots");
const ui = trade.ui;
const list = (v) => (Array.isArray(v) ? v : []);

const accountKey = () => accountList.list.active || "demo";
const realMoney = () => !!(S.account && S.account.broker && S.account.broker.demo === false);
const registry = () => (store.get("botsSaved", {}) || {})[accountKey()] || {};
function saveRegistry(next) {
  const all = { ...(store.get("botsSaved", {}) || {}) };
  all[accountKey()] = next;
  store.set("botsSaved", all);
}
function remember(id, fields) {
  const r = { ...registry() };
  r[id] = { ...(r[id] || {}), ...fields };
  saveRegistry(r);
}
function forget(id) {
  const r = { ...registry() };
  delete r[id];
  saveRegistry(r);
}

const strategies = () => list(S.strategies);
const rigs = () => list(S.account && S.account.bots);
const symbols = () => list(S.info && S.info.symbols).map((s) => s.name);

// ---- the start dialog

function startBody(pick) {
  const s = strategies().find((x) => x.id === pick.strategy) || strategies()[0];
  const inputs = s ? scanInputs(s.source) : [];
  const count = s ? rigs().filter((b) => R.rigStrategy(b.id, store.get("botMeta", {}), strategies()) === s.id).length : 0;
  const name = s ? (count ? `${s.name} #${count + 1}` : s.name) : "";
  return html`<div class="rg-start">
    <label>Strategy <select data-f="strategy">${strategies().map((x) => html`<option value="${x.id}" ${s && x.id === s.id ? "selected" : ""}>${x.name}</option>`)}</select></label>
    <label>Name <input data-f="name" maxlength="40" value="${name}"></label>
    <label>Market <select data-f="symbol">${symbols().map((x) => html`<option ${x === pick.symbol ? "selected" : ""}>${x}</option>`)}</select></label>
    <label>Timeframe <select data-f="tf">${TFS.map((t) => html`<option ${t === pick.tf ? "selected" : ""}>${t}</option>`)}</select></label>
    <label>Orders <select data-f="level">${Object.entries(R.RIG_LEVELS).map(([k, v]) => html`<option value="${k}" title="${v.text}">${v.name}</option>`)}</select></label>
    <div class="rg-inputs">${
      inputs.length
        ? inputs.map((i) => html`<label>${i.name} <input data-in="${i.name}" placeholder="${String(i.value)}" value="${pick.inputs && pick.inputs[i.name] != null ? String(pick.inputs[i.name]) : ""}"></label>`)
        : html`<p class="muted">This code names no inputs. Numbers worth changing (lot size, stops, periods) belong in meta.inputs; ask Tovik Coder in the Editor to move them there.</p>`
    }</div>
    <p class="muted">Runs on ${accountKey() === "demo" ? "the demo desk" : "your broker account"} through the risk gate.</p>
  </div>`;
}

export async function openStart(pick = {}) {
  if (!strategies().length) {
    ui.toast("Write or import a strategy first: a rig runs one of your strategies.", "warn");
    return null;
  }
  const choice = {
    strategy: pick.strategy || store.get("botStrat", strategies()[0].id),
    symbol: pick.symbol || store.get("botSym", trade.activeSymbol()),
    tf: pick.tf || store.get("botTf", "M15"),
    inputs: pick.inputs || {},
  };
  const s0 = strategies().find((x) => x.id === choice.strategy) || strategies()[0];
  const read = (dlg) => {
    const f = (k) => dlg.querySelector(`[data-f="${k}"]`).value;
    const typed = {};
    for (const el of dlg.querySelectorAll("[data-in]")) typed[el.dataset.in] = el.value;
    return { strategy: f("strategy"), name: f("name").trim(), symbol: f("symbol"), tf: f("tf"), level: f("level"), typed };
  };
  const picked = await ui.dialog({
    title: `Start ${s0.name}`,
    body: startBody(choice),
    wide: true,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Start", value: (dlg) => read(dlg), style: "primary" },
    ],
    onOpen: (dlg) => {
      dlg.querySelector('[data-f="strategy"]').addEventListener("change", (e) => {
        const body = dlg.querySelector(".dlg-body");
        patch(body, startBody({ ...choice, strategy: e.target.value }));
      });
    },
  });
  if (!picked) return null;
  return startRig(picked);
}

export async function startRig(picked) {
  const s = strategies().find((x) => x.id === picked.strategy);
  if (!s) return null;
  const inputs = R.changedInputs(scanInputs(s.source), picked.typed);
  const id = R.newRigId(s.id);
  const name = (picked.name || s.name).slice(0, 40);
  const tf = TF_SEC[picked.tf] || 900;
  store.set("botSym", picked.symbol);
  store.set("botTf", picked.tf);
  store.set("botStrat", s.id);
  const reply = await trade.desk({ cmd: "bot_start", bot: id, name, script: s.source, symbol: picked.symbol, tf, level: picked.level, inputs, mandate: null }, true);
  if (reply.ok === true) {
    store.set("botMeta", { ...(store.get("botMeta", {}) || {}), [id]: { strategy: s.id, at: Date.now() } });
    remember(id, { id, strategy: s.id, name, script: s.source, symbol: picked.symbol, tf, level: reply.level || picked.level, mandate: null, inputs, running: true });
    ui.toast(R.startToast(name, picked.symbol, reply.level || picked.level, inputs), "ok");
  } else if (!reply.cancelled) {
    ui.toast(`${name} did not start: ${reply.error || "refused"}`, "err", 5000);
  }
  return reply;
}

// ---- cards

function card(b) {
  const lang = b.lang === "py" ? " · Python" : b.lang === "js" ? " · JavaScript" : "";
  const last = list(b.explains)[0];
  return html`<div class="rg-card" data-bot="${b.id}">
    <div class="rg-head"><b>${b.name}</b> <span class="muted">${b.symbol} · ${tfOf(b.tf)}${lang}${b.ui && b.ui.dash ? " · dashboard on the chart" : ""}</span>
      <span class="rg-state ${b.running ? "on" : ""}" data-state>${b.running ? "Running" : "Paused"}</span></div>
    <div class="rg-figs">Net ${money(b.net || 0, true)} · Trades ${b.trades || 0} · Open ${b.open || 0} · Bars checked: ${b.evaluations || 0}</div>
    ${b.error ? html`<div class="rg-error">${b.error}</div>` : ""}
    ${last ? html`<div class="rg-why">${last.text}</div>` : ""}
    <div class="rg-acts">
      <label>Orders <select data-act="level">${Object.entries(R.RIG_LEVELS).map(([k, v]) => html`<option value="${k}" ${k === b.level ? "selected" : ""}>${v.name}</option>`)}</select></label>
      <button type="button" class="btn sm" data-act="pause">${b.running ? "Pause" : "Resume"}</button>
      <button type="button" class="btn sm" data-act="stop">Stop</button>
    </div>
  </div>`;
}

function paint() {
  const box = byId("rgCards");
  if (!box) return;
  const all = rigs();
  patch(
    box,
    all.length
      ? html`${all.map(card)}`
      : html`<div class="ap-empty"><b>No coded rigs yet</b><p>A coded rig runs one of your strategies exactly as written. Start one with Run a coded strategy, drop a strategy from the Navigator onto a chart, or build one with Tovik Coder.</p></div>`,
  );
}

async function onCard(e) {
  const el = e.target.closest("[data-act]");
  const c = e.target.closest("[data-bot]");
  if (!el || !c) return;
  const b = rigs().find((x) => x.id === c.dataset.bot);
  if (!b) return;
  if (el.dataset.act === "pause" && e.type === "click") {
    const reply = await trade.desk({ cmd: "bot_pause", bot: b.id, running: !b.running }, true);
    if (reply.ok === true) remember(b.id, { running: !b.running });
    else ui.toast(reply.error || "refused", "err");
  } else if (el.dataset.act === "stop" && e.type === "click") {
    const n = b.open || 0;
    const close = await ui.dialog({
      title: `Stop ${b.name}`,
      body: `It has ${n} open position${n === 1 ? "" : "s"}.`,
      buttons: [
        { label: "Cancel", value: null },
        { label: "Stop, keep positions", value: "keep" },
        { label: "Stop and close them", value: "close", style: "primary" },
      ],
    });
    if (!close) return;
    const reply = await trade.desk({ cmd: "bot_stop", bot: b.id, close_positions: close === "close" }, true);
    if (reply.ok === true) forget(b.id);
    else ui.toast(reply.error || "refused", "err");
  } else if (el.dataset.act === "level" && e.type === "change") {
    const reply = await trade.desk({ cmd: "bot_level", bot: b.id, level: el.value, mandate: null }, true);
    if (reply.ok === true) {
      remember(b.id, { level: reply.level, mandate: null });
      ui.toast(`${b.name}: ${R.levelName(reply.level)}.`);
    } else ui.toast(reply.error || "refused", "err");
  }
}

// ---- restore, once per account per page load

const restored = new Set();
async function restore() {
  const key = accountKey();
  if (restored.has(key) || !S.account) return;
  restored.add(key);
  const real = realMoney();
  const { starts, registryLevels } = R.restorePlan(registry(), rigs().map((b) => b.id), real);
  const names = [];
  const failures = [];
  for (const { cmd, pause } of starts) {
    const reply = await trade.desk(cmd, true);
    if (reply.ok === true) {
      names.push(cmd.name);
      if (pause) await trade.desk({ cmd: "bot_pause", bot: cmd.bot, running: false }, true);
    } else if (!reply.cancelled) failures.push({ name: cmd.name, error: reply.error || "refused" });
  }
  for (const [id, level] of Object.entries(registryLevels)) remember(id, { level });
  for (const t of R.restoreToasts(names, failures, real)) ui.toast(t.text, t.kind, t.ms);
}

function build() {
  const sec = section();
  if (!sec || sec.dataset.built) return;
  sec.dataset.built = "1";
  sec.innerHTML = html`<div class="rg-page"><h2>Coded rigs</h2><p class="muted">They run your strategies exactly as written, with no AI cost.</p>
    <button type="button" class="btn primary" id="rgRun">Run a coded strategy</button><div id="rgCards" class="rg-cards"></div></div>`.html;
  byId("rgRun").addEventListener("click", () => openStart());
  byId("rgCards").addEventListener("click", onCard);
  byId("rgCards").addEventListener("change", onCard);
  paint();
}

on("account", () => {
  if (S.page === "bots") paint();
  restore();
});
// The boot reads the first desk state without an event: the restore waits for it here too.
if (typeof setInterval === "function") {
  const first = setInterval(() => {
    if (!S.account) return;
    clearInterval(first);
    restore();
  }, 500);
}
on("bots:launch", (pick) => {
  go("bots");
  openStart(pick || {});
});

export const renderCoded = () => (build(), paint());
addPage("bots", { render: renderCoded });
