// The accounts controller's rules without a page: status looks, the switcher's and rows' texts,
// the broker order of the add dialog, the pending switch and the chooser's paced opening.
import { money } from "../store.js";

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (v === null || v === undefined ? "" : String(v));
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

export const PAPER_LABEL = "Tovik Demo";
export const PENDING_FAIL_MS = 3000;
export const PENDING_DROP_MS = 120000;
export const OPEN_BATCH = 3;
export const OPEN_PAUSE_MS = 2500;

const LOOKS = {
  connected: { pulse: "ok", label: "Connected" },
  starting: { pulse: "warn", label: "Connecting…" },
  stopped: { pulse: "bad", label: "Not connected" },
  locked: { pulse: "bad", label: "Locked" },
  closed: { pulse: "off", label: "Closed" },
};

export function statusLook(status) {
  return LOOKS[status] || { pulse: "bad", label: text(status) };
}

export const isOpen = (a) => !!a && a.status !== "closed";
export const labelOf = (a) => (a ? text(a.label ?? a.id) : PAPER_LABEL);
const hasEquity = (a) => !!a && typeof a.equity === "number" && Number.isFinite(a.equity);

// "demo" first, then the accounts in list order; n counts from 1.
export function hotkeyId(accountList, n) {
  const ids = ["demo", ...list(accountList && accountList.accounts).map((a) => a.id)];
  return Number.isInteger(n) && n >= 1 ? ids[n - 1] || null : null;
}

// The switcher's account entries: {id, label, key, current}. `paper` is the paper account with its
// equity as the page knows it.
export function switcherEntries(accountList, paper) {
  const active = accountList.active;
  const rows = [{ ...paper, id: "demo" }, ...list(accountList.accounts)];
  return rows.map((a, i) => {
    const isPaper = a.id === "demo";
    const state = isPaper ? "sample" : a.status === "closed" ? "closed, click to open" : a.status !== "connected" ? statusLook(a.status).label.toLowerCase() : a.demo === false ? "real" : "demo";
    const name = isPaper ? PAPER_LABEL : labelOf(a);
    const equity = hasEquity(a) ? ` · ${money(a.equity)}` : "";
    const current = a.id === active;
    return {
      id: a.id,
      label: `${current ? "✓ " : ""}${name}${equity}  ·  ${state}`,
      key: i < 9 ? `Ctrl+Alt+${i + 1}` : "",
      current,
      open: isPaper || isOpen(a),
    };
  });
}

// The Navigator's rows: {id, pulse, label, equity, tag, button, tip}; the add row is the caller's.
export function accountRows(accountList, paper) {
  const active = accountList.active;
  const rows = [{ id: "demo", pulse: "ok", label: PAPER_LABEL, equity: hasEquity(paper) ? money(paper.equity) : "", tag: active === "demo" ? "trading" : "", button: false, tip: PAPER_LABEL }];
  for (const a of list(accountList.accounts)) {
    const look = statusLook(a.status);
    const connected = a.status === "connected";
    const closed = a.status === "closed";
    const tag = closed ? "Open" : a.id === active ? "trading" : connected ? (a.demo === false ? "real" : "demo") : look.label.toLowerCase();
    const error = a.error ? `: ${text(a.error)}` : "";
    rows.push({
      id: a.id,
      pulse: look.pulse,
      label: labelOf(a),
      equity: connected && hasEquity(a) ? money(a.equity) : "",
      tag,
      button: closed,
      tip: `${labelOf(a)} · #${text(a.login)} · ${look.label}${error}`,
    });
  }
  return rows;
}

// A broker label of the maker's own build ("MetaTrader 5", "metaquotes 5") goes after the brokers'.
const GENERIC = /^meta[a-z0-9_]* 5$/i;

// The add dialog's brokers (installs, generic ones last, then running terminals of no install)
// and the running terminals whose login no account uses.
export function addChoices(scan, accounts) {
  const installs = list(scan && scan.terminals).filter((i) => i && typeof i === "object");
  const own = installs.filter((i) => !GENERIC.test(text(i.broker)));
  const generic = installs.filter((i) => GENERIC.test(text(i.broker)));
  const brokers = [...own, ...generic];
  const used = new Set(list(accounts).map((a) => text(a.login)));
  const running = list(scan && scan.running).filter((r) => r && text(r.login) !== "" && !used.has(text(r.login)));
  const paths = new Set(installs.map((i) => text(i.path)));
  for (const r of running) if (!paths.has(text(r.path))) brokers.push(r);
  return { brokers, running };
}

// "real", "demo" or "" for a running terminal's server name.
export function serverMark(server) {
  const s = text(server).toLowerCase();
  return s.includes("real") ? "real" : s.includes("demo") || s.includes("trial") ? "demo" : "";
}

// What the pending switch does on a new list: "select", "reload", "fail", "drop" or "wait".
export function pendingStep(pending, accountList, now) {
  if (!pending) return "none";
  const p = list(accountList.accounts).find((a) => a.id === pending.id);
  if (now - pending.at > PENDING_DROP_MS) return "drop";
  if (!p) return "wait";
  if (p.status === "connected") return p.id === accountList.active ? "reload" : "select";
  if ((p.status === "stopped" || p.status === "locked") && now - pending.at > PENDING_FAIL_MS) return "fail";
  return "wait";
}

export function didNotConnect(account) {
  return `${labelOf(account)} did not connect${account && account.error ? `: ${text(account.error)}` : "."}`;
}

// The late load: reload once per account and session onto the live page.
export function lateLoadId(accountList, pending, mode) {
  if (pending || mode === "mt5") return null;
  const a = list(accountList.accounts).find((x) => x.id === accountList.active);
  return a && a.status === "connected" ? a.id : null;
}

export function switchingText(account) {
  if (!account) return `${PAPER_LABEL} · sample feed`;
  return `${labelOf(account)} #${text(account.login)} · ${account.demo === false ? "real money" : "demo"}`;
}

export function closeWarning(account) {
  const p = Number(account && account.positions) || 0;
  const o = Number(account && account.orders) || 0;
  if (!p && !o) return null;
  return `It has ${plural(p, "open position")} and ${plural(o, "pending order")}. They stay open at your broker, but Tovik stops watching them and its risk rules stop acting on them until you open the account again.`;
}

export const searchHint = (n) => `Search ${plural(n, "account")} by name, broker, number or server`;

export function matchesSearch(account, query) {
  const q = text(query).trim().toLowerCase();
  if (!q) return true;
  return [account.label, account.broker, account.login, account.server].some((v) => text(v).toLowerCase().includes(q));
}

// The chooser's Apply: which to close and open, and the autostart list.
export function chooserPlan(accounts, ticked, autostart) {
  const on = new Set(ticked);
  const rows = list(accounts);
  return {
    autostart: autostart ? rows.filter((a) => on.has(a.id)).map((a) => a.id) : [],
    close: rows.filter((a) => isOpen(a) && !on.has(a.id)).map((a) => a.id),
    open: rows.filter((a) => !isOpen(a) && on.has(a.id)).map((a) => a.id),
  };
}

export function chooserToast(opened, closed, autostart) {
  let s = opened ? `Opening ${plural(opened, "account")}` : "No new account to open";
  if (closed) s += `, closed ${closed}`;
  s += ".";
  if (autostart) s += " They open by themselves next time.";
  return s;
}

// Starts `open` for every id without awaiting its reply, pausing after every third. Resolves when
// the last has been started.
export function openPaced(ids, open, wait = (ms) => new Promise((r) => setTimeout(r, ms))) {
  return (async () => {
    for (let i = 0; i < ids.length; i++) {
      if (i > 0 && i % OPEN_BATCH === 0) await wait(OPEN_PAUSE_MS);
      open(ids[i]);
    }
  })();
}

// The header chip for an active MT5 account of the list: {name, sub, dot, tip}.
export function chipOf(account, status, streamUp) {
  const kind = account.demo === true ? "demo" : account.demo === false ? "real" : "checking the account";
  const tip = `${labelOf(account)} · #${text(account.login)} on ${text(account.server)} · ${account.demo === false ? "real money" : kind}`;
  if (account.status !== "connected") {
    const look = statusLook(account.status);
    return { name: labelOf(account), sub: `${look.label}${account.error ? `: ${text(account.error)}` : ""}`, dot: account.status === "starting" ? "warn" : "bad", tip };
  }
  const algoOff = !!status && status.algo_trading === false;
  const link = algoOff ? "Algo Trading is off" : streamUp ? "terminal on" : "stream down";
  return { name: labelOf(account), sub: `#${text(account.login)} · ${kind} · ${link}`, dot: streamUp && !algoOff ? "ok" : "bad", tip };
}

// ---- the first-run setup's "Connect MetaTrader 5" step

const BARE_MT5 = /^metatrader 5$/i;

// The installs of GET "/api/mt5/terminals" as tiles: {path, name, broker}, the broker falling
// back to the install's name, the installs named just "MetaTrader 5" last.
export function setupInstalls(reply) {
  const all = list(reply && reply.terminals)
    .filter((t) => t && typeof t === "object" && text(t.path))
    .map((t) => ({ path: text(t.path), name: text(t.name), broker: text(t.broker) || text(t.name) }));
  return [...all.filter((t) => !BARE_MT5.test(t.name)), ...all.filter((t) => BARE_MT5.test(t.name))];
}

// The running terminal of an install that is signed in to an account, or null.
export function runningOf(install, running) {
  return list(running).find((r) => r && install && text(r.path) === install.path && text(r.login) !== "") || null;
}

// The tile's second line: what runs there now, else where it is.
export function installLine(install, running) {
  const r = runningOf(install, running);
  if (!r) return install.path;
  return `Open now · signed in to #${text(r.login)}${text(r.server) ? ` · ${text(r.server)}` : ""}`;
}

// What the Python check asks of the user before an account can connect: null, "package" or
// "python".
export function pythonNeed(check) {
  if (!check || check.ready_for_mt5 === true) return null;
  return check.python ? "package" : "python";
}

// The words under the form when the sign-in was not saved.
export function signinSaveError(error) {
  const t = text(error) || "Could not save the sign-in.";
  return /404|unknown/.test(t) ? "Saving an MT5 sign-in works in the Tovik Markets app." : t;
}

// The add request of the step: the own copy for the sign-in way, the install as it runs otherwise.
export function setupAddRequest(install, login, server, way) {
  const broker = install.broker || "MT5";
  return { terminal: install.path, login: text(login).trim(), server: text(server).trim(), copy: way === "signin", label: `${broker} ${text(login).trim()}` };
}

// The summary line of an added account.
export function connectSummary({ broker, login, way }) {
  return `${text(broker) || "MT5"} #${text(login)} connected${way === "signin" ? " on Tovik's own MT5 copy" : ""}; real-money orders stay off`;
}
