// The broker gate: inside the program on the sample market the trading pages wait for a
// connected MT5 account, then the page reloads once onto live data.
import { accountList } from "./accounts.js";

const RELOAD_KEY = "tovik.gateReload";
const SPACING_MS = 5000;

function session() {
  try {
    return globalThis.sessionStorage || null;
  } catch (_) {
    return null;
  }
}

// `reloadPage` and `guideOpen` are the page's; tests hand their own with the clock and storage.
export function createGate({ list = () => accountList, storage = session, now = Date.now, reloadPage = () => {}, guideOpen = () => false } = {}) {
  let putOff = false;
  const read = (key) => {
    try {
      const s = storage();
      return s ? s.getItem(key) : null;
    } catch (_) {
      return null;
    }
  };
  const write = (key, value) => {
    try {
      const s = storage();
      if (s) s.setItem(key, value);
    } catch (_) {
      // a blocked storage only loses the spacing and the cover
    }
  };
  const gate = {
    ready() {
      const active = list().active();
      if (!active || active.status !== "connected") return false;
      const last = Number(read(RELOAD_KEY)) || 0;
      const t = now();
      if (t - last < SPACING_MS) return false;
      write(RELOAD_KEY, String(t));
      return true;
    },
    reload(forced = false) {
      if (!forced && guideOpen()) {
        putOff = true;
        return false;
      }
      putOff = false;
      write("tovik.cover", "1");
      reloadPage();
      return true;
    },
    // What the card does on the bus events; true when it reloaded.
    onAccounts() {
      return gate.ready() ? gate.reload() : false;
    },
    onGuideClosed() {
      return putOff || gate.ready() ? gate.reload(true) : false;
    },
  };
  return gate;
}

const STATE_TEXT = (a) => {
  if (a.status === "connected") return "Ready";
  if (a.status === "starting") return a.error || a.message || "Connecting…";
  if (a.status === "locked") return "Locked: signed in to another account";
  return a.error || a.message || "Not connected";
};

// The rows of the card: {id, dot, label, line, button, primary}.
export function gateRows(accounts) {
  return (Array.isArray(accounts) ? accounts : []).map((a) => ({
    id: a.id,
    dot: a.status === "connected" ? "ok" : a.status === "starting" ? "warn" : "bad",
    label: String(a.label ?? ""),
    line: `${a.broker ?? ""} · #${a.login ?? ""} · ${STATE_TEXT(a)}`,
    button: a.status === "connected" ? "Use this account" : "Open it",
    primary: a.status === "connected",
  }));
}
