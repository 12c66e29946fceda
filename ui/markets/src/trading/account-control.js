// The accounts controller: the header chip's switcher, the add, details, close and chooser dialogs,
// the pending switch to an account opened from a click, and the Ctrl+Alt+digit keys. It fills the
// write side of the page's account list, so the gate, Settings and the trade box reach it.
import { api } from "../api.js";
import { emit, money, on, S, store } from "../store.js";
import { shownEquity } from "./figures.js";
import { html } from "../kit/markup.js";
import { dialog, KEEP_OPEN, menu, toast } from "../kit/pop.js";
import { accountList } from "./accounts.js";
import * as R from "./account-rules.js";
import { setKey } from "../app/keys.js";
import { addCommands, AT } from "../app/commands.js";
import { navSection } from "../charts/navigator.js";

const ASK_KEY = "acctAskAtStart";
const LATE_KEY = "tovik.lateLoad.";

let supported = true;
let pending = null;

function session(key, value) {
  try {
    if (value === undefined) return sessionStorage.getItem(key);
    sessionStorage.setItem(key, value);
  } catch (_) {
    // blocked storage: the guard is lost for this page only
  }
  return null;
}

const reloadSoon = (ms) => setTimeout(() => location.reload(), ms);
const errorOf = (reply, fallback) => (reply && typeof reply.error === "string" && reply.error ? reply.error : fallback);
const okReply = (reply) => !!reply && reply.ok === true;

async function call(fn, fallback) {
  try {
    return await fn();
  } catch (e) {
    return { ok: false, error: e && e.message ? e.message : fallback };
  }
}

function paper() {
  return accountList.byId("demo");
}

export function byId(id) {
  return accountList.byId(id);
}

export function tradable() {
  return accountList.tradable();
}

export function onEvent(data) {
  accountList.set(data);
  const list = accountList.list;
  const late = R.lateLoadId(list, pending, S.info && S.info.mode);
  if (late && session(LATE_KEY + late) !== "1") {
    session(LATE_KEY + late, "1");
    reloadSoon(150);
    return;
  }
  settlePending();
}

// A failure that came in the first 3 s is acted on once they are over: no further event may come.
let recheck = null;
function settlePending() {
  const list = accountList.list;
  const step = R.pendingStep(pending, list, Date.now());
  const p = pending && list.accounts.find((a) => a.id === pending.id);
  clearTimeout(recheck);
  if (step === "wait" && p && (p.status === "stopped" || p.status === "locked")) {
    recheck = setTimeout(settlePending, Math.max(0, pending.at + R.PENDING_FAIL_MS + 1 - Date.now()));
  }
  if (step === "select") {
    pending = null;
    select(p.id);
  } else if (step === "reload") {
    pending = null;
    location.reload();
  } else if (step === "fail") {
    pending = null;
    toast(R.didNotConnect(p), "err", 6000);
    details(p);
  } else if (step === "drop") {
    pending = null;
  }
}

export async function select(id) {
  const a = id === "demo" ? null : accountList.list.accounts.find((x) => x.id === id);
  if (id !== "demo" && !a) return;
  if (a && a.status === "closed") return open(a, true);
  if (id === accountList.list.active) return;
  if (a && a.status !== "connected") return details(a);
  const reply = await call(() => api.selectAccount(id), "Could not switch.");
  if (!okReply(reply)) {
    toast(errorOf(reply, "Could not switch."), "err");
    return;
  }
  const veil = document.createElement("div");
  veil.className = "switching";
  veil.id = "switching";
  veil.textContent = R.switchingText(a);
  document.body.append(veil);
  session("tovik.cover", "1");
  reloadSoon(220);
}

// Makes the account the active one as soon as it is connected (at once when it already is).
export function follow(id) {
  if (typeof id !== "string" || !id) return;
  pending = { id, at: Date.now() };
  settlePending();
}

export function hotkey(n) {
  const id = R.hotkeyId(accountList.list, n);
  if (id) select(id);
}

export function switcher(anchor = document.getElementById("acct")) {
  const r = anchor ? anchor.getBoundingClientRect() : { left: 8, bottom: 40 };
  const list = accountList.list;
  const items = R.switcherEntries(list, paper()).map((e) => ({
    label: e.label,
    key: e.key,
    action: e.current && e.open ? undefined : () => select(e.id),
  }));
  const active = accountList.active();
  items.push("-", { label: "Add MT5 account", action: () => add() });
  if (list.accounts.length) items.push({ label: "Open or close accounts…", action: () => chooser(false) });
  if (active) items.push({ label: `Manage ${R.labelOf(active)}`, action: () => details(active) });
  items.push({ label: "Risk rules and limits", action: () => emit("go", "risk") });
  return menu(r.left, r.bottom + 4, items);
}

const field = (dlg, name) => dlg.querySelector(`[name="${name}"]`);

export async function add() {
  if (!supported) {
    toast("Adding MT5 accounts comes to this app with the next update; the dev preview has it now.", "warn");
    return;
  }
  const scan = await call(() => api.scanTerminals(), "");
  const { brokers, running } = R.addChoices(okReply(scan) ? scan : null, accountList.list.accounts);
  const linked = new Set(accountList.list.accounts.map((a) => String(a.terminal ?? "")));
  if (!brokers.length) {
    await dialog({
      title: "Add an MT5 account",
      wide: true,
      body: html`<p>No MetaTrader 5 install found under Program Files.</p><p>Install MT5 from your broker once (each broker ships its own installer), then open this again. Tovik makes its own copies from it for every account you add.</p>`,
      buttons: [{ label: "Close", value: null }],
    });
    return;
  }
  const runningPart = running.length
    ? html`<h4>Open on this PC now</h4><div class="add-running">${running.map((t, i) => {
        const mark = R.serverMark(t.server);
        return html`<button type="button" class="btn run-pick" data-run="${i}"><b>${t.broker} · #${t.login}</b>${mark ? html` <span class="tag">${mark}</span>` : ""}<span class="muted">${t.server || "server not saved"} · use it as it runs, no password needed</span></button>`;
      })}</div><p class="muted">or add an account by its details</p>`
    : "";
  const body = html`${runningPart}<p>Tovik runs each account in its own copy of your broker's MT5, made for you, so your own MT5 stays exactly as it is and several accounts trade side by side. Every order passes this account's risk gate. Demo and real accounts both connect; <b>real-money orders stay off</b> until you switch on Allow real-money accounts on the Risk page.</p>
    <div class="form-rows"><label>Broker <select name="terminal">${brokers.map((b, i) => html`<option value="${i}">${b.broker}${linked.has(String(b.path)) ? " · your MT5 is already linked" : ""}</option>`)}</select></label>
    <label>Account number <input name="login" inputmode="numeric" autocomplete="off"></label>
    <label>Server <input name="server" placeholder="as MT5 shows it, e.g. Broker-Demo" autocomplete="off"></label>
    <label>Password <input name="password" type="password" autocomplete="off"></label>
    <label>Name in Tovik <input name="label" maxlength="40" placeholder="optional"></label>
    <label class="check"><input name="copy" type="checkbox" checked> Run on Tovik's own copy of this MT5 (recommended)</label></div>
    <p class="small muted">The password goes straight to the desktop's keyring. Tovik never shows it again, logs it or sends it anywhere else. The first connect copies the MT5 program (about a minute); price history downloads on its own.</p>`;
  const onOpen = (dlg) => {
    dlg.addEventListener("click", (e) => {
      const b = e.target.closest("[data-run]");
      if (!b) return;
      const t = running[Number(b.dataset.run)];
      const at = brokers.indexOf(t) >= 0 ? brokers.indexOf(t) : brokers.findIndex((x) => String(x.path) === String(t.path));
      if (at >= 0) field(dlg, "terminal").value = String(at);
      field(dlg, "login").value = String(t.login ?? "");
      field(dlg, "server").value = String(t.server ?? "");
      field(dlg, "copy").checked = false;
      const pw = field(dlg, "password");
      pw.value = "";
      pw.placeholder = "not needed: this MT5 is signed in";
    });
  };
  // A refused add keeps the dialog with what was typed, the password aside, and says why under
  // the form; an added account becomes the active one once it connects.
  let adding = false;
  const tryAdd = async (dlg) => {
    if (adding) return KEEP_OPEN; // one add at a time, however often the button is pressed
    const b = brokers[Number(field(dlg, "terminal").value)] || brokers[0];
    const form = {
      terminal: String(b.path ?? "").trim(),
      broker: String(b.broker ?? "").trim(),
      login: field(dlg, "login").value.trim(),
      server: field(dlg, "server").value.trim(),
      password: field(dlg, "password").value.trim(),
      label: field(dlg, "label").value.trim(),
      copy: field(dlg, "copy").checked,
    };
    adding = true;
    const reply = await call(() => api.addAccount(form), "Could not add the account.");
    adding = false;
    if (okReply(reply)) return { form, id: reply.id };
    field(dlg, "password").value = "";
    const error = dlg.querySelector(".add-error");
    error.textContent = errorOf(reply, "Could not add the account.");
    error.hidden = false;
    return KEEP_OPEN;
  };
  const added = await dialog({
    title: "Add an MT5 account",
    wide: true,
    body: html`${body}<p class="add-error" role="alert" hidden></p>`,
    onOpen,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Add and connect", style: "primary", value: tryAdd },
    ],
  });
  if (!added) return;
  if (typeof added.id === "string" && added.id) pending = { id: added.id, at: Date.now() };
  toast(added.form.copy ? "Account added. Tovik is making its own copy of MT5 for it, then connects…" : "Account added. Connecting to the terminal…", "ok", 3200);
}

export async function details(account) {
  const a = account && accountList.list.accounts.find((x) => x.id === account.id);
  if (!a) return;
  const look = R.statusLook(a.status);
  const open = R.isOpen(a);
  const known = typeof a.equity === "number";
  const body = html`<dl class="acct-details">
    <dt>Status</dt><dd><span class="dot ${look.pulse}"></span> ${look.label}${a.error ? ` · ${a.error}` : ""}</dd>
    <dt>Account</dt><dd>#${a.login} on ${a.server}${a.demo === false ? html` · <b>real money</b>` : " · demo"}</dd>
    <dt>MT5 install</dt><dd>${a.copy ? "Tovik's own copy · " : ""}${a.terminal}</dd>
    ${known ? html`<dt>Equity</dt><dd>${accountList.line(a)}</dd><dt>Open</dt><dd>${Number(a.positions) || 0} positions, ${Number(a.orders) || 0} pending</dd>` : ""}
    </dl>
    ${a.status === "locked" ? html`<p>Locked for safety: the terminal is signed in to another account than this one. Tovik sends nothing until they match.</p>` : ""}
    ${a.status === "stopped" ? html`<p>Check that MT5 is installed in that folder, that Algo Trading is allowed in Tools → Options → Expert Advisors, and that the login and server are right.</p>` : ""}`;
  const buttons = [{ label: "Remove", value: "remove", style: "danger" }];
  if (open) buttons.push({ label: "Close", value: "close" }, { label: "Reconnect", value: "reconnect" });
  else buttons.push({ label: "Open", value: "open" });
  if (a.status === "connected" && a.id !== accountList.list.active) buttons.push({ label: "Trade on it", value: "select", style: "primary" });
  else buttons.push({ label: "Close", value: null, style: "primary" });
  const choice = await dialog({ title: R.labelOf(a), body, buttons });
  if (choice === "remove") return remove(a);
  if (choice === "close") return close(a);
  if (choice === "open") return open(a, false);
  if (choice === "select") return select(a.id);
  if (choice === "reconnect") {
    toast("Reconnecting…");
    const reply = await call(() => api.reconnectAccount(a.id), "Could not reconnect.");
    if (!okReply(reply)) toast(errorOf(reply, "Could not reconnect."), "err");
  }
}

async function remove(a) {
  const sure = await dialog({
    title: `Remove ${R.labelOf(a)}?`,
    body: "Tovik disconnects from this account and deletes its saved sign-in. Nothing changes in MT5: open trades stay open there.",
    buttons: [
      { label: "Cancel", value: null },
      { label: "Remove", value: true, style: "danger" },
    ],
  });
  if (!sure) return;
  const wasActive = a.id === accountList.list.active;
  const reply = await call(() => api.removeAccount(a.id), "Could not remove it.");
  if (!okReply(reply)) {
    toast(errorOf(reply, "Could not remove it."), "err");
    return;
  }
  toast("Account removed.", "ok");
  if (wasActive) reloadSoon(300);
}

export function rows() {
  return R.accountRows(accountList.list, paper());
}

// A row's click: the add row adds, the active account shows its details, another is chosen.
export function rowClick(id, button = false) {
  if (id === "add") return add();
  const a = byId(id);
  if (button && a) return open(a, false);
  if (id === accountList.list.active && id !== "demo") return details(a);
  return select(id);
}

export async function open(account, withPending = false) {
  const reply = await call(() => api.openAccount(account.id), "Could not open it.");
  if (!okReply(reply)) {
    toast(errorOf(reply, "Could not open it."), "err", 6000);
    return;
  }
  if (withPending) pending = { id: account.id, at: Date.now() };
  toast(`Opening ${R.labelOf(account)}: its MT5 is starting. ${withPending ? "Tovik switches to it when it connects." : ""}`.trim());
}

export async function close(account) {
  const warning = R.closeWarning(account);
  if (warning) {
    const sure = await dialog({
      title: `Close ${R.labelOf(account)}?`,
      body: warning,
      buttons: [
        { label: "Cancel", value: null },
        { label: "Close it", value: true, style: "primary" },
      ],
    });
    if (!sure) return false;
  }
  const reply = await call(() => api.closeAccount(account.id), "Could not close it.");
  if (!okReply(reply)) {
    toast(errorOf(reply, "Could not close it."), "err");
    return false;
  }
  toast(`${R.labelOf(account)} closed. Open it again from the Navigator or the account menu.`, "ok");
  return true;
}

export async function chooser(start = false) {
  const accounts = accountList.list.accounts;
  if (!accounts.length) return add();
  const auto = new Set(Array.isArray(accountList.list.autostart) ? accountList.list.autostart : []);
  const ticked = (a) => R.isOpen(a) || auto.has(a.id) || (start && a.id === accountList.list.active);
  const body = html`<p>${start ? "Nothing opens by itself. " : ""}Tick the accounts to open now. Each one starts its own MT5, so open only the ones you need; untick an open one to close it.</p>
    <input name="search" type="search" placeholder="${R.searchHint(accounts.length)}">
    <div class="row"><button type="button" class="btn" data-all="1">Select all shown</button><button type="button" class="btn" data-all="0">None</button></div>
    <div class="chooser-rows">${accounts.map((a) => html`<label class="check" data-id="${a.id}"><input type="checkbox" value="${a.id}"${ticked(a) ? html` checked` : ""}> ${R.labelOf(a)} <span class="muted">${a.broker ?? ""} · #${a.login ?? ""} · ${a.server ?? ""}</span></label>`)}</div>
    <label class="check"><input name="auto" type="checkbox"${auto.size ? html` checked` : ""}> Open the ticked accounts by themselves every time Tovik Markets starts</label>
    <label class="check"><input name="ask" type="checkbox"${store.get(ASK_KEY, true) ? html` checked` : ""}> Ask me at start when no account is open</label>`;
  const onOpen = (dlg) => {
    const search = field(dlg, "search");
    search.addEventListener("input", () => {
      for (const row of dlg.querySelectorAll(".chooser-rows [data-id]")) {
        const a = accounts.find((x) => x.id === row.dataset.id);
        row.hidden = !R.matchesSearch(a, search.value);
      }
    });
    dlg.addEventListener("click", (e) => {
      const b = e.target.closest("[data-all]");
      if (!b) return;
      for (const row of dlg.querySelectorAll(".chooser-rows [data-id]")) if (!row.hidden) row.querySelector("input").checked = b.dataset.all === "1";
    });
  };
  const picked = await dialog({
    title: start ? "Which accounts should open?" : "Open or close accounts",
    wide: true,
    body,
    onOpen,
    buttons: [
      { label: "Not now", value: null },
      {
        label: "Apply",
        style: "primary",
        value: (dlg) => ({
          ids: [...dlg.querySelectorAll(".chooser-rows input:checked")].map((i) => i.value),
          auto: field(dlg, "auto").checked,
          ask: field(dlg, "ask").checked,
        }),
      },
    ],
  });
  if (!picked) return;
  store.set(ASK_KEY, picked.ask);
  const plan = R.chooserPlan(accounts, picked.ids, picked.auto);
  await call(() => api.autostartAccounts(plan.autostart), "");
  let closed = 0;
  for (const id of plan.close) {
    const reply = await call(() => api.closeAccount(id), "");
    if (okReply(reply)) closed++;
  }
  R.openPaced(plan.open, (id) => call(() => api.openAccount(id), ""));
  toast(R.chooserToast(plan.open.length, closed, plan.autostart.length > 0), "ok");
}

// The header chip of an active MT5 account of the list, or null for the frame's own chip.
export function title() {
  const a = accountList.active();
  return a ? R.chipOf(a, S.status, S.streamUp) : null;
}

// `ok`: whether the boot's GET "/api/accounts" answered with a list.
// The Navigator's Accounts section: the same rows as the switcher, each with its state.
export function navRows() {
  const active = accountList.list.active || "demo";
  const out = rows().map((r) => ({
    key: `acct:${r.id}`,
    pulse: r.pulse,
    cls: `pulse-${r.pulse}`,
    label: r.label,
    sub: r.id === active && S.account ? money(shownEquity(S.account, S.quotes)) : r.equity,
    tag: r.button ? "" : r.tag,
    title: r.tip,
    click: () => rowClick(r.id),
    button: r.button ? { icon: "play", title: "Open this account (starts its MT5)", action: () => rowClick(r.id, true) } : null,
  }));
  out.push({ key: "acct:add", icon: "plus", label: "Add MT5 account", click: () => rowClick("add") });
  return out;
}

export function init({ ok = true } = {}) {
  supported = ok;
  navSection("acct", navRows, { own: true });
  Object.assign(accountList, { add, select, follow, onEvent, hotkey, rows, rowClick, details, open, close, chooser, title, switcher });
  setKey("account", (e, n) => hotkey(n));
  addCommands(() => [{ icon: "folder", label: "Accounts", grp: "App", run: () => switcher() }], AT.app);
  const chip = document.getElementById("acct");
  if (chip) {
    chip.setAttribute("role", "button");
    chip.tabIndex = 0;
    chip.addEventListener("click", () => switcher(chip));
    chip.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        switcher(chip);
      }
    });
  }
  emit("accounts", accountList.list);
  const list = accountList.list;
  if (supported && list.accounts.length && !list.accounts.some(R.isOpen) && store.get(ASK_KEY, true)) setTimeout(askAtStart, 1400);
}

// The start chooser waits for the first-run setup, which has its own way to connect.
let asked = false;
function askAtStart() {
  if (asked) return;
  if (!document.getElementById("setup")) {
    asked = true;
    chooser(true);
    return;
  }
  on("ob:closed", () => {
    if (!asked && !accountList.list.accounts.some(R.isOpen)) askAtStart();
  });
}
