// The Rigs page's coded rigs: the start dialog, a card per rig the desk runs (level, pause,
// stop), and the restore of the registry ("botsSaved") once per account per page load. The
// decisions are in ../trading/rig-rules.js; every command goes through the trade object's desk.
import { money, on, S, store, TF_SEC, TFS, tfOf } from "../store.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { trade } from "../trading/trade.js";
import { accountList } from "../trading/accounts.js";
import { groupInputs, scanInputs } from "../strategies/inputs.js";
import * as R from "./rig-rules.js";
import { addPage, go } from "../app/nav.js";
import { modes, onReviewAct, reviewBar, reviewDueRigs, setMode } from "./rig-review.js";
import { lensParts } from "../lens/start.js";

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

// ---- the start dialog: "start", "copy" (Duplicate) and "edit" (Properties)

const limits = () => (S.account && S.account.limits) || {};
const source = (b) => {
  const saved = registry()[b.id];
  if (saved && saved.script) return saved.script;
  const s = strategies().find((x) => x.id === R.rigStrategy(b.id, store.get("botMeta", {}), strategies()));
  return s ? s.source : null;
};

function mandateRows(m) {
  return html`<div class="rg-mandate form-rows" data-mandate>
    <label>Risk per trade % <input data-m="risk" value="${String(m.risk)}"></label>
    <label>Max lots <input data-m="lots" value="${String(m.lots)}"></label>
    <label>Trades per day <input data-m="trades" value="${String(m.trades)}"></label>
    <p class="muted">${R.limitsNote(limits())}</p>
  </div>`;
}

// The script's inputs in their groups, each row with its readable label and the code's value;
// a finder above them, and the rows changed from the code marked and counted.
function inputsPane(code, values) {
  const groups = code ? groupInputs(code) : [];
  if (!groups.length) return html`<p class="muted">This code names no inputs. Numbers worth changing (lot size, stops, periods) belong in meta.inputs; ask Tovik Coder in the Editor to move them there.</p>`;
  const typed = (name) => (values && values[name] != null ? String(values[name]) : "");
  const row = (i) => {
    const changed = R.inputChanged(typed(i.name), i.value);
    return html`<label class="rg-in ${changed ? "changed" : ""}" data-row="${i.name}" data-find-text="${`${i.label} ${i.name}`.toLowerCase()}"><span>${i.label}</span> <input data-in="${i.name}" data-code="${String(i.value)}" placeholder="${String(i.value)}" value="${typed(i.name)}"> <span class="muted">code: ${String(i.value)}</span></label>`;
  };
  const n = Object.keys(R.changedInputs(groups.flatMap((g) => g.items), values || {})).length;
  return html`<div class="rg-find"><input type="search" data-find placeholder="Find an input" aria-label="Find an input"> <span class="muted" data-changed>${R.changedText(n)}</span></div>
    ${groups.map((g) => html`<fieldset class="rg-group" data-group><legend>${g.title}</legend>${g.items.map(row)}</fieldset>`)}
    <p class="muted" data-nofind hidden>No input matches</p>`;
}

function startBody(pick, mode) {
  const s = strategies().find((x) => x.id === pick.strategy) || strategies()[0];
  const code = pick.script || (s ? s.source : "");
  const inputs = code ? scanInputs(code) : [];
  const count = s ? rigs().filter((b) => R.rigStrategy(b.id, store.get("botMeta", {}), strategies()) === s.id).length : 0;
  const name = pick.name || (s ? R.defaultRigName(s.name, count, mode === "copy") : "");
  const edit = mode === "edit";
  const presets = (s && (store.get("botPresets", {}) || {})[s.id]) || {};
  const fixed = edit ? html`<p class="muted">A rig keeps its market: Duplicate it to run it on another one</p>` : "";
  return html`<div class="rg-start">
    <div class="rg-tabs" role="tablist"><button type="button" role="tab" class="on" aria-selected="true" data-tab-go="common">Common</button><button type="button" role="tab" aria-selected="false" data-tab-go="inputs">Inputs (${inputs.length})</button></div>
    <div data-tab-body="common" class="form-rows">
    ${edit ? "" : html`<label>Strategy <select data-f="strategy">${strategies().map((x) => html`<option value="${x.id}" ${s && x.id === s.id ? "selected" : ""}>${x.name}</option>`)}</select></label>`}
    <label>Name <input data-f="name" maxlength="40" value="${name}"></label>
    <label>Market <select data-f="symbol" ${edit ? "disabled" : ""}>${symbols().map((x) => html`<option ${x === pick.symbol ? "selected" : ""}>${x}</option>`)}</select></label>
    <label>Timeframe <select data-f="tf" ${edit ? "disabled" : ""}>${TFS.map((t) => html`<option ${t === pick.tf ? "selected" : ""}>${t}</option>`)}</select></label>
    ${fixed}
    ${
      edit
        ? html`<p class="muted">Orders: ${R.levelName(pick.level)}. Change it on the rig's card.</p>`
        : html`<label>Orders <select data-f="level">${Object.entries(R.RIG_LEVELS).map(([k, v]) => html`<option value="${k}" title="${v.text}" ${k === (pick.level || "suggest") ? "selected" : ""}>${v.name}</option>`)}</select></label>
    <div data-mandate-box ${pick.level === "mandate" ? "" : "hidden"}>${mandateRows(pick.mandate || R.mandateDefaults(limits(), pick.symbol))}</div>`
    }
    ${
      edit
        ? ""
        : html`<label>How it runs <select data-f="mode">${Object.entries(R.RUN_MODES).map(([k, v]) => html`<option value="${k}" title="${v.text}" ${k === (pick.mode || store.get("botLaunchMode", "ea")) ? "selected" : ""}>${v.name}</option>`)}</select></label>
    <label>Runs on <select data-f="where"><option value="pc">This PC</option><option value="cloud">The Tovik cloud</option></select></label>`
    }
    </div>
    <div data-tab-body="inputs" hidden>
    <div class="rg-presets">
      <select data-preset><option value="">Presets…</option>${Object.keys(presets).map((k) => html`<option>${k}</option>`)}</select>
      <button type="button" class="btn sm" data-save-preset>Save preset</button>
      <button type="button" class="btn sm" data-defaults>Defaults</button>
    </div>
    <div class="rg-inputs form-rows">${inputsPane(code, pick.inputs)}</div>
    </div>
    <p class="muted">${edit ? "Apply restarts this rig with the new inputs. Its open trades stay with it; its own memory (ctx.store) starts fresh." : `Runs on ${accountKey() === "demo" ? "the demo desk" : "your broker account"} through the risk gate.`}</p>
  </div>`;
}

const TITLES = { start: (s) => `Start ${s}`, copy: (s, b) => `Duplicate ${b}`, edit: (s, b) => `${b}: properties` };
const GO = { start: "Start", copy: "Start the copy", edit: "Apply and restart" };

function readDialog(dlg) {
  const f = (k) => {
    const el = dlg.querySelector(`[data-f="${k}"]`);
    return el ? el.value : "";
  };
  const typed = {};
  for (const el of dlg.querySelectorAll("[data-in]")) typed[el.dataset.in] = el.value;
  const m = {};
  for (const el of dlg.querySelectorAll("[data-m]")) m[el.dataset.m] = el.value;
  return { strategy: f("strategy"), name: f("name").trim(), symbol: f("symbol"), tf: f("tf"), level: f("level"), mode: f("mode") || "ea", typed, mandateTyped: m };
}

// The rows whose label or name holds the finder's text; groups left empty hide.
function findInputs(body, text) {
  const q = String(text || "").trim().toLowerCase();
  let shown = 0;
  for (const g of body.querySelectorAll("[data-group]")) {
    let inGroup = 0;
    for (const r of g.querySelectorAll("[data-row]")) {
      const hit = !q || r.dataset.findText.includes(q);
      r.hidden = !hit;
      if (hit) inGroup++;
    }
    g.hidden = !inGroup;
    shown += inGroup;
  }
  const none = body.querySelector("[data-nofind]");
  if (none) none.hidden = shown > 0;
}

function markChanged(body) {
  let n = 0;
  for (const el of body.querySelectorAll("[data-in]")) {
    const changed = R.inputChanged(el.value, el.dataset.code);
    el.closest("[data-row]")?.classList.toggle("changed", changed);
    if (changed) n++;
  }
  const out = body.querySelector("[data-changed]");
  if (out) out.textContent = R.changedText(n);
}

// The dialog's own controls: the tabs, the strategy, the level's mandate rows, the finder and the presets.
function wireDialog(dlg, choice, mode) {
  const body = dlg.querySelector(".dlg-body");
  const redraw = (next) => patch(body, startBody(next, mode));
  body.addEventListener("change", (e) => {
    const t = e.target;
    if (t.dataset.f === "where" && t.value === "cloud") {
      ui.toast("Running rigs in the Tovik cloud is coming soon. We noted that you asked. For now rigs run on this PC while the app is open or in the tray.");
      t.value = "pc";
    } else if (t.dataset.f === "strategy") redraw({ ...choice, strategy: t.value, script: null, name: null });
    else if (t.dataset.f === "level") {
      const box = body.querySelector("[data-mandate-box]");
      if (box) box.hidden = t.value !== "mandate";
    } else if (t.hasAttribute("data-preset") && t.value) {
      const sid = mode === "start" ? readDialog(dlg).strategy : choice.strategy;
      const set = ((store.get("botPresets", {}) || {})[sid] || {})[t.value] || {};
      for (const el of body.querySelectorAll("[data-in]")) el.value = set[el.dataset.in] != null ? String(set[el.dataset.in]) : "";
      markChanged(body);
    }
  });
  body.addEventListener("input", (e) => {
    const t = e.target;
    if (t.hasAttribute("data-find")) findInputs(body, t.value);
    else if (t.hasAttribute("data-in")) markChanged(body);
  });
  body.addEventListener("click", async (e) => {
    const tab = e.target.closest("[data-tab-go]");
    if (tab) {
      for (const b of body.querySelectorAll("[data-tab-go]")) {
        b.classList.toggle("on", b === tab);
        b.setAttribute("aria-selected", b === tab ? "true" : "false");
      }
      for (const el of body.querySelectorAll("[data-tab-body]")) el.hidden = el.dataset.tabBody !== tab.dataset.tabGo;
    } else if (e.target.closest("[data-defaults]")) {
      for (const el of body.querySelectorAll("[data-in]")) el.value = "";
      markChanged(body);
    } else if (e.target.closest("[data-save-preset]")) {
      const picked = readDialog(dlg);
      const sid = picked.strategy || choice.strategy;
      const s = strategies().find((x) => x.id === sid);
      if (!s) return;
      const name = await ui.dialog({
        title: "Save preset",
        body: html`<label>Name <input data-preset-name maxlength="40" value="${R.presetName(s.name)}"></label>`,
        buttons: [
          { label: "Cancel", value: null },
          { label: "Save", value: (d) => d.querySelector("[data-preset-name]").value.trim(), style: "primary" },
        ],
      });
      if (!name) return;
      const inputs = R.changedInputs(scanInputs(choice.script || s.source), picked.typed);
      store.set("botPresets", R.savePreset(store.get("botPresets", {}), s.id, name, inputs));
      ui.toast(`Preset "${name.trim().slice(0, 40)}" saved.`, "ok");
    }
  });
}

async function openDialog(mode, choice, rigName = "") {
  const s0 = strategies().find((x) => x.id === choice.strategy) || strategies()[0];
  return ui.dialog({
    title: TITLES[mode](s0 ? s0.name : "", rigName),
    body: startBody(choice, mode),
    wide: true,
    buttons: [
      { label: "Cancel", value: null },
      { label: GO[mode], value: (dlg) => readDialog(dlg), style: "primary" },
    ],
    onOpen: (dlg) => wireDialog(dlg, choice, mode),
  });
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
  const picked = await openDialog("start", choice);
  if (!picked) return null;
  return startRig(picked);
}

export async function startRig(picked, script = null) {
  const s = strategies().find((x) => x.id === picked.strategy);
  if (!s) return null;
  const code = script || s.source;
  const inputs = R.changedInputs(scanInputs(code), picked.typed);
  let mandate = null;
  if (picked.level === "mandate") {
    const read = R.readMandate(picked.mandateTyped || {}, limits(), picked.symbol);
    if (read.error) {
      ui.toast(read.error, "err", 5000);
      return null;
    }
    mandate = read.mandate;
  }
  const id = R.newRigId(s.id);
  const name = (picked.name || s.name).slice(0, 40);
  setMode(id, { mode: picked.mode === "review" ? "review" : "ea" });
  if (picked.mode) store.set("botLaunchMode", picked.mode === "review" ? "review" : "ea");
  const tf = TF_SEC[picked.tf] || 900;
  store.set("botSym", picked.symbol);
  store.set("botTf", picked.tf);
  store.set("botStrat", s.id);
  const reply = await trade.desk({ cmd: "bot_start", bot: id, name, script: code, symbol: picked.symbol, tf, level: picked.level, inputs, mandate }, true);
  if (reply.ok === true) {
    store.set("botMeta", { ...(store.get("botMeta", {}) || {}), [id]: { strategy: s.id, at: Date.now() } });
    remember(id, { id, strategy: s.id, name, script: code, symbol: picked.symbol, tf, level: reply.level || picked.level, mandate, inputs, running: true });
    ui.toast(R.startToast(name, picked.symbol, reply.level || picked.level, inputs), "ok");
  } else if (!reply.cancelled) {
    ui.toast(`${name} did not start: ${reply.error || "refused"}`, "err", 5000);
  }
  return reply;
}

// Properties: the same rig restarted with new inputs; its market, level and trades stay.
async function editRig(b) {
  const code = source(b);
  if (!code) {
    ui.toast("The code of this rig is no longer in your library, so its inputs cannot be read.", "err");
    return;
  }
  const strategy = R.rigStrategy(b.id, store.get("botMeta", {}), strategies());
  const picked = await openDialog("edit", { strategy, script: code, name: b.name, symbol: b.symbol, tf: tfOf(b.tf), level: b.level, inputs: b.inputs || {} }, b.name);
  if (!picked) return;
  const inputs = R.changedInputs(scanInputs(code), picked.typed);
  const name = (picked.name || b.name).slice(0, 40);
  const reply = await trade.desk({ cmd: "bot_restart", bot: b.id, name, script: code, symbol: b.symbol, tf: b.tf, inputs }, true);
  if (reply.ok === true) {
    remember(b.id, { name, inputs });
    ui.toast(R.restartToast(name, inputs), "ok");
  } else if (!reply.cancelled) ui.toast(`${name} kept its old inputs: ${reply.error || "refused"}`, "err", 5000);
}

async function duplicateRig(b) {
  const strategy = R.rigStrategy(b.id, store.get("botMeta", {}), strategies());
  const s = strategies().find((x) => x.id === strategy);
  if (!s) {
    ui.toast("The strategy of this rig is no longer in your library, so it cannot be copied.", "err");
    return;
  }
  const picked = await openDialog("copy", { strategy, symbol: b.symbol, tf: tfOf(b.tf), level: b.level, mandate: b.mandate, inputs: b.inputs || {} }, b.name);
  if (!picked) return;
  await startRig({ ...picked, strategy });
}

// A raise to "Auto, limited" asks for its limits; every other level goes at once.
async function levelRig(b, level) {
  let mandate = null;
  if (level === "mandate") {
    const typed = await ui.dialog({
      title: `Raise ${b.name} to ${R.levelName("mandate")}?`,
      body: html`${mandateRows(b.mandate || R.mandateDefaults(limits(), b.symbol))}<p class="muted">Market: ${b.symbol}</p>`,
      buttons: [
        { label: "Cancel", value: null },
        { label: "Raise", value: (dlg) => readDialog(dlg).mandateTyped, style: "primary" },
      ],
    });
    if (!typed) return paint();
    const read = R.readMandate(typed, limits(), b.symbol);
    if (read.error) {
      ui.toast(read.error, "err", 5000);
      return paint();
    }
    mandate = read.mandate;
  }
  const reply = await trade.desk({ cmd: "bot_level", bot: b.id, level, mandate }, true);
  if (reply.ok === true) {
    remember(b.id, { level: reply.level, mandate: reply.level === "mandate" ? mandate : null });
    ui.toast(`${b.name}: ${R.levelName(reply.level)}.`);
  } else ui.toast(reply.error || "refused", "err");
}

// ---- cards

function doctor(b) {
  const strategy = R.rigStrategy(b.id, store.get("botMeta", {}), strategies());
  const run = R.newestRun(S.runs || store.get("runs", []), strategy, b.symbol);
  const trades = R.reviewTrades(S.account && S.account.history, b.id);
  const q = S.quotes && S.quotes.get ? S.quotes.get(b.symbol) : null;
  const spec = list(S.info && S.info.symbols).find((x) => x.name === b.symbol);
  const spread = q && spec && spec.point ? (q.ask - q.bid) / spec.point : 0;
  return R.doctorVerdict(trades, run, spread);
}

function card(b) {
  const lang = b.lang === "py" ? " · Python" : b.lang === "js" ? " · JavaScript" : "";
  const explains = list(b.explains);
  const code = source(b);
  const n = code ? scanInputs(code).length : R.changedCount(b.inputs);
  return html`<div class="rg-card" data-bot="${b.id}">
    <div class="rg-head"><b>${b.name}</b> <span class="muted">${b.symbol} · ${tfOf(b.tf)}${lang}${b.ui && b.ui.dash ? " · dashboard on the chart" : ""}</span>
      <span class="rg-state ${b.running ? "on" : ""}" data-state>${b.running ? "Running" : "Paused"}</span></div>
    <div class="rg-figs">Net ${money(b.net || 0, true)} · Trades ${b.trades || 0} · Open ${b.open || 0} · Last check ${b.last_eval ? new Date(b.last_eval * 1000).toISOString().slice(11, 16) : "–"}</div>
    ${b.error ? html`<div class="rg-error">${b.error}</div>` : ""}
    ${explains[0] ? html`<div class="rg-why">${explains[0].text}</div>` : ""}
    <button type="button" class="linkish" data-act="props">${n} setting${n === 1 ? "" : "s"} · see or change</button>
    <div class="rg-acts">
      <label>Orders <select data-act="level">${Object.entries(R.RIG_LEVELS).map(([k, v]) => html`<option value="${k}" ${k === b.level ? "selected" : ""}>${v.name}</option>`)}</select></label>
      <button type="button" class="btn sm" data-act="props" title="Change its inputs (restarts it, open trades stay)">Properties</button>
      <button type="button" class="btn sm" data-act="dup" title="Start another copy with other inputs or on another market">Duplicate</button>
      <button type="button" class="btn sm" data-act="pause">${b.running ? "Pause" : "Resume"}</button>
      <button type="button" class="btn sm" data-act="stop">Stop</button>
    </div>
    ${lensParts.guard ? lensParts.guard.html(b) : ""}
    <details class="rg-more"><summary>Details</summary>
      ${explains.slice(1, 5).map((e) => html`<div class="rg-why">${e.text}</div>`)}
      ${list(b.skipped)[0] ? html`<div class="muted">Skipped: ${list(b.skipped)[0]}</div>` : ""}
      <div>Bars checked: ${b.evaluations || 0}</div>
      <div class="rg-doctor" data-doctor>${doctor(b)}</div>
      ${reviewBar(b)}
    </details>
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

// Stop: keeping or closing its positions; the registry forgets it.
async function stopRig(b) {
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
}

async function onCard(e) {
  const sw = e.target.closest("[data-lens-guard]");
  if (sw && e.type === "change" && lensParts.guard) {
    lensParts.guard.change(sw.dataset.rig, sw.dataset.lensGuard, sw.checked);
    return paint();
  }
  const el = e.target.closest("[data-act]");
  const c = e.target.closest("[data-bot]");
  if (!el || !c) return;
  const b = rigs().find((x) => x.id === c.dataset.bot);
  if (!b) return;
  if (e.type === "click") {
    const done = await onReviewAct(el.dataset.act, b, source(b), paint);
    if (done === "applied") remember(b.id, { script: modes()[b.id].source });
    if (done) return;
  }
  if (el.dataset.act === "pause" && e.type === "click") {
    const reply = await trade.desk({ cmd: "bot_pause", bot: b.id, running: !b.running }, true);
    if (reply.ok === true) remember(b.id, { running: !b.running });
    else ui.toast(reply.error || "refused", "err");
  } else if (el.dataset.act === "stop" && e.type === "click") {
    await stopRig(b);
  } else if (el.dataset.act === "level" && e.type === "change") {
    await levelRig(b, el.value);
  } else if (el.dataset.act === "props" && e.type === "click") {
    await editRig(b);
  } else if (el.dataset.act === "dup" && e.type === "click") {
    await duplicateRig(b);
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
  reviewDueRigs(rigs(), source);
});
// The boot reads the first desk state without an event: the restore waits for it here too.
if (typeof setInterval === "function") {
  const first = setInterval(() => {
    if (!S.account) return;
    clearInterval(first);
    restore();
  }, 500);
}
for (const [name, act] of [
  ["bots:props", editRig],
  ["bots:dup", duplicateRig],
  ["bots:stop", stopRig],
]) {
  on(name, (id) => {
    const b = rigs().find((x) => x.id === id);
    if (b) act(b);
  });
}
on("bots:launch", (pick) => {
  go("bots");
  openStart(pick || {});
});

export const renderCoded = () => (build(), paint());
addPage("bots", { render: renderCoded });
