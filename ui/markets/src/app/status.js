// The texts of the frame: account chip, equity chip, status line, page counts and the charts'
// information line. Plain functions of the state, so the rules are tested without a page.
import { atrOf, dailyBars, money, openSessions, pipsOf } from "../store.js";
import { shownEquity } from "../trading/figures.js";

const list = (v) => (Array.isArray(v) ? v : []);

// The live account (an AccountView) when the host runs on one, else null.
export function liveAccount(info) {
  return info && info.mode === "mt5" && info.account && typeof info.account === "object" ? info.account : null;
}

// {name, sub, dot}. `inside`: the page runs inside the program (the host bridge is there).
export function accountChip({ info, status, streamUp, inside }) {
  const live = liveAccount(info);
  const st = status && typeof status === "object" ? status : {};
  if (live) {
    const kind = live.demo === true ? "demo" : live.demo === false ? "real" : "checking the account";
    const algoOff = st.algo_trading === false;
    const link = !streamUp ? "stream down" : algoOff ? "Algo Trading is off" : "terminal on";
    const connected = live.status === "connected";
    const dot = connected && streamUp && !algoOff ? "ok" : live.status === "starting" ? "warn" : "bad";
    return { name: String(live.label ?? ""), sub: `#${live.login ?? ""} · ${kind} · ${link}`, dot };
  }
  const isSample = !!info && info.mode === "sample";
  if (isSample && inside) return { name: "No broker connected", sub: "Add an MT5 account for live data", dot: "bad" };
  if (isSample) {
    return streamUp
      ? { name: "Tovik Demo · sample feed", sub: "Synthetic prices, no MT5 account", dot: "warn" }
      : { name: "Tovik Demo · sample feed", sub: "Feed disconnected", dot: "bad" };
  }
  const login = st.login !== null && st.login !== undefined && st.login !== "" ? ` · ${st.login} demo` : "";
  const terminal = st.terminal_up ? "Terminal on" : "Terminal down";
  return {
    name: `Tovik Demo on MT5 quotes${login}`,
    sub: `${terminal} · ${streamUp ? "stream up" : "stream down"}`,
    dot: st.terminal_up && streamUp ? "ok" : "bad",
  };
}

// null when hidden (no account snapshot). Open positions are valued at the quotes now: quiet
// quotes bring no new desk state.
export function equityChip(account, info, quotes = new Map()) {
  if (!account || typeof account !== "object") return null;
  const live = liveAccount(info);
  const kind = live ? (live.demo ? "Demo" : "Real") : account.paper ? "Demo" : "Account";
  const equity = shownEquity(account, quotes);
  const parts = [kind, money(equity)];
  if (list(account.positions).length) parts.push(money(equity - (Number(account.balance) || 0), true));
  if (account.kill) parts.push("paused");
  return parts;
}

// Coded rigs the desk runs now: its state marks each with `running`.
export const runningRigs = (account) => list(account && account.bots).filter((b) => b && (b.running === true || b.status === "running")).length;

// The left-hand parts of the status line, in order.
export function statusParts({ info, streamUp, inside, ticks, alerts = 0, account, loops = null }) {
  const isSample = !!info && info.mode === "sample";
  const parts = [];
  if (inside && isSample) parts.push("No broker connected");
  else parts.push(streamUp ? (isSample ? "Sample feed" : "Live feed") : "Feed down");
  parts.push(`${Number(ticks || 0).toLocaleString()} ticks`);
  if (alerts > 0) parts.push(`${alerts} alert${alerts > 1 ? "s" : ""} armed`);
  if (account) {
    const n = runningRigs(account);
    parts.push(`${n} rig${n === 1 ? "" : "s"} running`);
  }
  if (loops) parts.push(loops);
  if (account && account.kill) parts.push("Trading paused");
  if (isSample && !inside) parts.push("Sample data, not market prices");
  parts.push("Volume = tick volume");
  return parts;
}

// Badge per page id: {text, style} or nothing.
export function pageCounts(account, calendar = [], now = Date.now()) {
  const out = {};
  const positions = list(account && account.positions).length;
  if (positions) out.markets = { text: `${positions} open`, style: "live" };
  const waiting = list(account && account.proposals).filter((p) => !p || !p.status || p.status === "pending").length;
  const running = runningRigs(account);
  if (waiting) out.bots = { text: `${waiting} waiting`, style: "warn" };
  else if (running) out.bots = { text: `${running} running`, style: "live" };
  const closed = account ? Number(account.history_total ?? list(account.history).length) || 0 : 0;
  if (closed) out.journal = { text: String(closed) };
  const coming = list(calendar).filter((e) => e && Number(e.time) > now).length;
  if (coming) out.calendar = { text: String(coming) };
  if (account && account.kill) out.risk = { text: "paused", style: "bad" };
  return out;
}

// The line under a chart with at least 30 bars and a known quote; null otherwise.
export function chartInfo(bars, quote, symbol, hour) {
  if (!bars || bars.length < 30 || !quote || !(quote.ask >= quote.bid)) return null;
  const spread = pipsOf(quote.ask - quote.bid, symbol).toFixed(1);
  const atr = pipsOf(atrOf(bars), symbol).toFixed(1);
  const days = dailyBars(bars);
  const today = days[days.length - 1];
  const before = days.slice(-21, -1);
  const avg = before.length ? before.reduce((s, d) => s + (d[2] - d[3]), 0) / before.length : 0;
  const range = avg > 0 ? String(Math.round(((today[2] - today[3]) / avg) * 100)) : "—";
  const sessions = openSessions(hour).join(", ") || "no session";
  return `Spread ${spread} · ATR ${atr} pips · Day range ${range}% of avg · ${sessions}`;
}
