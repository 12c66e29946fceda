// The Risk page: the rules the desk's gate checks (stored under "limits" and "rulesOn" and sent
// quietly as "limits"), Resume and Reset, the health tiles against the rules, how the gate works
// and the gate log with its filter.
import { money, on, S, store, utc } from "../store.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { equityNow, limits, rulesOn, trade } from "../trading/trade.js";
import * as R from "./rules.js";
import { forgetClosed } from "../journal/notes.js";
import { addPage } from "../app/nav.js";

const byId = (id) => document.getElementById(id);
const section = () => byId("p-risk");
const ui = trade.ui;

// [field, label, unit, step, min, title]
const NUMBERS = [
  ["risk", "Risk per trade", "%", 0.1, 0.1],
  ["lots", "Lots per order", "lots", 0.01, 0.01],
  ["pos", "Open positions", "max", 1, 1],
  ["daily", "Daily loss limit", "%", 0.1, 0.1],
  ["dd", "Max drawdown", "% · 0 off", 0.5, 0],
  ["news", "News pause", "min", 1, 0, "Minutes before and after each event on your calendar"],
];
const OWN = [
  ["cool", "Pause after a loss", "min", 1, 0],
  ["streak", "Stop after losses in a row", "losses", 1, 0],
  ["trades", "Trades a day", "max", 1, 0],
];

const CHECKS = [
  "Order is well formed (positive volume and prices)",
  "Account in the order = account being traded",
  "Real accounts locked unless you allow them",
  "Terminal connected and Algo Trading on",
  "Stop all not engaged",
  "Volume within broker min, max and step, and your max lots",
  "Stop loss present and on the correct side",
  "Risk per trade within your limit",
  "Daily loss (open positions included) within your limit",
  "Drawdown and prop-firm rules",
  "Open positions and news blackout",
  "Your rules: pause after a loss, losses in a row, trades a day, no-trade times",
  "Autonomy level of whoever sent it",
];
const DIAL = [
  ["Ideas only", "Nothing is sent. Ideas wait for you. Default for anything new."],
  ["Ask first", "One tap from you per order, bound to that exact order."],
  ["Auto, limited", "Trades on its own inside limits you set for that rig."],
  ["Auto", "Trades on its own inside your account limits."],
];

let logFilter = "all";
let built = false;

const numberField = ([f, label, unit, step, min, title]) =>
  html`<label class="rk-field"${title ? html` title="${title}"` : ""}><span>${label}</span><span class="rk-in"><input type="number" data-f="${f}" step="${step}" min="${min}"><span class="rk-unit">${unit}</span></span></label>`;

function layout() {
  return html`<div class="risk">
    <header class="rk-head">
      <div><h2>Risk</h2><p class="muted">Every order, yours, a rig's or one sent from an assistant's card, passes this gate before it reaches an account.</p></div>
      <div class="rk-acts">
        <button type="button" class="btn primary" data-act="resume" id="rkResumeHead" hidden>Resume trading</button>
        <button type="button" class="btn danger" data-act="stopAll" title="Close all positions, cancel pending orders, pause rigs">Stop all…</button>
        <button type="button" class="btn" data-act="reset">Reset demo…</button>
      </div>
    </header>
    <div id="rkHealth" class="rk-health"></div>
    <section class="rk-card" id="rkRules">
      <div class="rk-card-head"><label class="rk-switch"><input type="checkbox" id="rkOn"><span class="rk-title">Your risk rules</span> <span class="muted" id="rkOnText"></span></label></div>
      <p class="rk-offnote muted" id="rkOffNote" hidden>Turn the switch on to set risk per trade, lots, open positions, the daily loss limit, the news pause and prop-firm rules.</p>
      <div class="rk-grid" id="rkMain">
        ${NUMBERS.map(numberField)}
        <label class="rk-field"><span>Prop-firm rules</span><select data-f="pack"><option value="">None</option><option value="ftmo">FTMO (5% daily, 10% max loss)</option></select></label>
        <label class="rk-check"><input type="checkbox" data-f="sl"> <span>Stop loss required</span> <span class="muted small">Orders without a stop, or with one inside the spread, are refused.</span></label>
        <label class="rk-check"><input type="checkbox" data-f="real"> <span>Allow real-money accounts</span></label>
      </div>
    </section>
    <section class="rk-card">
      <div class="rk-card-head"><span class="rk-title">Your rules</span> <span class="muted">they only ever stop new trades</span></div>
      <div class="rk-grid">
        ${OWN.map(numberField)}
        <label class="rk-field rk-wide"><span>No new trades between (UTC)</span><input type="text" data-f="windows" placeholder="07:00-07:15, 13:25-13:40" spellcheck="false"></label>
      </div>
      <p class="muted small">0 turns a rule off. Changes are saved on this device and sent to the gate at once; closing a position always passes.</p>
    </section>
    <details class="rk-card rk-how">
      <summary>How the gate works</summary>
      <ol>${CHECKS.map((c) => html`<li>${c}</li>`)}</ol>
      <div class="rk-dial">${DIAL.map(([t, d]) => html`<div><b>${t}</b><span class="muted">${d}</span></div>`)}</div>
      <p class="muted small">Only you can raise a level or resume after Stop all. Anyone, including the Guard, can lower one or press Stop all. Tovik itself stays at Suggest or Confirm: it prepares order cards and never sends one.</p>
    </details>
    <section class="rk-card">
      <div class="rk-card-head"><span class="rk-title">Gate log</span>
        <span class="rk-filter" id="rkLogFilter">${[["all", "All"], ["refused", "Refused"], ["approved", "Approved"]].map(([id, label]) => html`<button type="button" class="tf-btn" data-log="${id}">${label}</button>`)}</span></div>
      <div id="rkLog"></div>
    </section>
  </div>`;
}

const field = (f) => section().querySelector(`[data-f="${f}"]`);

// Fills the form from the stored rules (at start and after a first-run setup).
export function buildRisk() {
  const sec = section();
  if (!sec) return;
  if (!built) {
    built = true;
    sec.innerHTML = layout().html;
    sec.addEventListener("change", onChange);
    sec.addEventListener("click", onClick);
  }
  const l = limits();
  for (const [f] of [...NUMBERS, ...OWN]) field(f).value = String(Number(l[f]) || 0);
  field("pack").value = l.pack === "ftmo" ? "ftmo" : "";
  field("real").checked = !!l.real;
  field("windows").value = R.windowsText(l.windows);
  paintSwitch();
  riskLive();
}

function paintSwitch() {
  const onNow = rulesOn();
  const l = limits();
  byId("rkOn").checked = onNow;
  byId("rkOnText").textContent = onNow ? "checked on every order" : "off: your orders go through as you place them";
  byId("rkRules").classList.toggle("off", !onNow);
  byId("rkOffNote").hidden = onNow;
  const sl = field("sl");
  sl.checked = onNow && l.sl !== false;
  sl.disabled = !onNow;
  sl.closest("label").title = onNow ? "" : "Part of your risk rules: turn them on to require a stop.";
}

async function flip(onNow) {
  store.set("rulesOn", onNow);
  paintSwitch();
  const reply = await trade.desk(R.limitsCommand(), true);
  if (reply.ok === true) ui.toast(onNow ? "Your risk rules are on." : "Risk rules off. Turn them on here any time.", "ok", 2400);
  trade.view.box();
  riskLive();
}

function formValues() {
  const values = {};
  for (const [f] of [...NUMBERS, ...OWN]) values[f] = field(f).value;
  values.pack = field("pack").value;
  values.sl = field("sl").checked;
  values.real = field("real").checked;
  values.windows = field("windows").value;
  return values;
}

async function save() {
  const got = R.readForm(formValues(), { on: rulesOn(), stored: limits() });
  if (!got.ok) {
    ui.toast(got.error, "err", 4000);
    return;
  }
  const rec = got.limits;
  if (rec.real) {
    const yes = await ui.dialog({
      title: "Allow real-money accounts?",
      body: html`<p>Orders could then reach a live account once one is connected. Leave this off while you develop and test.</p>`,
      buttons: [
        { label: "Keep it off", value: false },
        { label: "Allow", value: true, style: "primary" },
      ],
    });
    if (yes !== true) {
      rec.real = false;
      field("real").checked = false;
    }
  }
  store.set("limits", rec);
  const reply = await trade.desk(R.limitsCommand(), true);
  if (reply.ok === true) ui.toast("Limits saved. The risk gate uses them from now on.", "ok", 2400);
  trade.view.box();
  riskLive();
}

async function resume() {
  const reply = await trade.desk({ cmd: "resume" }, true);
  if (reply.ok === true) ui.toast("Trading resumed.", "ok");
  else if (reply.error) ui.toast(reply.error, "err");
}

async function reset() {
  const balance = await ui.dialog({
    title: "Reset the demo account",
    body: html`<p>Close nothing, forget everything: positions, orders, history and rigs are cleared.</p><label class="rk-field"><span>Starting balance</span><input type="number" id="rkBalance" value="10000" min="100" step="100"></label>`,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Reset", value: (dlg) => Number(dlg.querySelector("#rkBalance").value), style: "danger" },
    ],
  });
  if (balance === null || balance === undefined) return null;
  if (!(balance >= 100)) {
    ui.toast("The starting balance must be at least 100.", "err");
    return null;
  }
  const reply = await trade.desk({ cmd: "reset", balance }, true);
  if (reply.ok !== true) {
    if (reply.error) ui.toast(reply.error, "err");
    return reply;
  }
  forgetClosed();
  ui.toast(`Demo account reset to ${money(balance)}.`, "ok");
  // The reset desk forgets its rules and calendar.
  await R.pushRules((c, quiet) => trade.desk(c, quiet));
  return reply;
}

function onChange(e) {
  if (e.target.id === "rkOn") flip(e.target.checked);
  else if (e.target.dataset.f) save();
}

function onClick(e) {
  const b = e.target.closest("button");
  if (!b) return;
  if (b.dataset.log) {
    logFilter = b.dataset.log;
    riskLive();
  } else if (b.dataset.act === "resume") resume();
  else if (b.dataset.act === "stopAll") trade.stopAll();
  else if (b.dataset.act === "reset") reset();
}

function tileMarkup(t) {
  return html`<div class="rk-tile" data-tile="${t.id}"><div class="rk-t">${t.title}</div><div class="rk-v">${t.value}</div><div class="rk-s">${t.text}</div>${
    t.meter ? html`<div class="rk-meter ${t.meter.level}"><i style="width:${(t.meter.fill * 100).toFixed(1)}%"></i></div>` : ""
  }${t.resume ? html`<button type="button" class="btn sm primary" data-act="resume">Resume trading</button>` : ""}</div>`;
}

// The health tiles and the gate log, from the desk state now.
export function riskLive() {
  const sec = section();
  if (!sec || !built) return;
  const a = S.account;
  byId("rkResumeHead").hidden = !(a && a.kill);
  patch(byId("rkHealth"), html`${R.healthTiles({ account: a, limits: limits(), on: rulesOn(), equity: equityNow(a) }).map(tileMarkup)}`);
  for (const b of sec.querySelectorAll("[data-log]")) b.classList.toggle("on", b.dataset.log === logFilter);
  const { rows, empty } = R.gateLogRows(a && a.log, logFilter);
  patch(
    byId("rkLog"),
    empty
      ? html`<div class="ap-empty">${empty}</div>`
      : html`<table class="ap-table rk-log"><thead><tr><th>Time (UTC)</th><th>Who</th><th>Order</th><th>Result</th><th>Why</th></tr></thead><tbody>${rows.map(
          (r) => html`<tr class="${r.result === "approved" ? "" : "refused"}"><td>${r.at ? utc(r.at) : ""}</td><td>${r.who}</td><td>${r.action}</td><td>${r.result}</td><td>${r.why}</td></tr>`,
        )}</tbody></table>`,
  );
}

function render() {
  buildRisk();
}

on("account", () => {
  if (S.page === "risk") riskLive();
});

addPage("risk", { render });
