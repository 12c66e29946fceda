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
