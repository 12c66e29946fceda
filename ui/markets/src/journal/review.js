// The Journal's review of habits from all closed trades: the trader profile, the growth items and
// the day's debrief text.
import { money } from "../store.js";
import { stats, WEEKDAYS } from "./stats.js";

const list = (v) => (Array.isArray(v) ? v : []);
const two = (n) => String(n).padStart(2, "0");
const pnlOf = (t) => Number(t.pnl) || 0;
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function localDay(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function holdText(trades) {
  const held = trades.map((t) => (Number(t.close_ms) || 0) - (Number(t.open_ms) || 0)).filter((ms) => ms >= 0);
  if (!held.length) return "—";
  const minutes = held.reduce((s, v) => s + v, 0) / held.length / 60000;
  return minutes < 120 ? `${Math.round(minutes)} min` : `${(minutes / 60).toFixed(1)} h`;
}

function bucket(trades, keyOf) {
  const by = new Map();
  for (const t of trades) {
    const k = keyOf(t);
    const b = by.get(k) || { key: k, n: 0, wins: 0, pnl: 0 };
    b.n++;
    if (pnlOf(t) > 0) b.wins++;
    b.pnl += pnlOf(t);
    by.set(k, b);
  }
  return [...by.values()];
}

// {items: [[label, value]]} or {empty} without trades.
export function traderProfile(trades) {
  const rows = list(trades).filter(Boolean);
  if (!rows.length) return { empty: "Place a few trades (ticket or rigs) and your profile builds itself." };
  const s = stats(rows);
  const wins = rows.filter((t) => pnlOf(t) > 0).length;
  const markets = bucket(rows, (t) => String(t.symbol ?? ""))
    .sort((a, b) => b.n - a.n || a.key.localeCompare(b.key))
    .map((b) => `${b.key} (${b.n})`)
    .join(", ");
  const days = bucket(rows, (t) => new Date(Number(t.open_ms) || 0).getUTCDay()).filter((b) => b.n >= 5);
  const bestDay = days.length ? WEEKDAYS[days.reduce((a, b) => (b.pnl > a.pnl ? b : a)).key] : "—";
  return {
    items: [
      ["Trades", `${rows.length} · ${wins} wins`],
      ["Markets", markets],
      ["Average hold", holdText(rows)],
      ["Best day", bestDay],
      ["Avg win / loss", `${money(s.avgW)} / ${money(s.avgL)}`],
    ],
  };
}

// Closed by the user rather than by a stop or a target: the desk's "manual" and "stop_all", and
// broker words that say close, stop all or flatten without naming a stop loss or take profit.
export function closedByHand(reason) {
  const r = String(reason ?? "").toLowerCase();
  if (r === "manual" || r === "stop_all") return true;
  return /close|stop.?all|flatten/.test(r) && !/\bsl\b|\btp\b|stop.?loss|take.?profit/.test(r);
}

// Growth items: {text, action, label}; `strategies` are [{id, name}], `versions` id → versions.
export function growthItems(trades, { strategies = [], versions = {} } = {}) {
  const rows = list(trades).filter(Boolean);
  const out = [];
  const hours = bucket(rows, (t) => new Date(Number(t.open_ms) || 0).getUTCHours()).filter((b) => b.n >= 5);
  if (hours.length) {
    const weak = hours.reduce((a, b) => (b.pnl < a.pnl ? b : a));
    if (weak.pnl < 0) out.push({ action: "watch-hour", hour: weak.key, label: "Add a watch for that hour", text: `Your weakest hour is ${two(weak.key)}:00 UTC: ${weak.wins}/${weak.n} wins, ${money(weak.pnl, true)}.` });
  }
  const s = stats(rows);
  if (s.avgW !== null && s.avgL !== null && s.avgW < Math.abs(s.avgL)) {
    out.push({ action: "partial-exit", label: "Try a partial-exit rule in the Lab", text: `Your average win (${money(s.avgW)}) is smaller than your average loss (${money(s.avgL)}). Winners may be closed too early.` });
  }
  const byHand = rows.filter((t) => closedByHand(t.reason)).length;
  if (byHand >= 3) out.push({ action: "coach", label: "Turn on the behavior coach", text: `${byHand} of ${rows.length} trades were closed by hand rather than by stop or target.` });
  for (const st of list(strategies)) {
    const vs = list(versions && versions[st && st.id]);
    const v = vs[vs.length - 1];
    const is = v && v.is;
    const oos = v && v.oos;
    if (!is || !oos || !(Number(is.net) > 0) || !(Number(oos.net) < 0)) continue;
    const pf = oos.profit_factor === null || oos.profit_factor === undefined ? "∞" : Number(oos.profit_factor).toFixed(2);
    out.push({ action: "evolve", id: st.id, label: "Evolve it", text: `${st.name} made money in-sample but lost on unseen data (OOS PF ${pf}).` });
  }
  return out;
}

const refused = (e) => e && e.result !== "approved";
const humanOf = (t) => !t.requester || t.requester === "human";

// Today's debrief text (local day of `now`).
export function debriefText(trades, log, now = Date.now()) {
  const today = localDay(now);
  const mine = list(trades).filter((t) => t && localDay(Number(t.close_ms) || 0) === today);
  if (!mine.length) return "No trades today — a quiet day is a fine result.";
  const yours = mine.filter(humanOf).length;
  const net = mine.reduce((s, t) => s + pnlOf(t), 0);
  const k = list(log).filter((e) => refused(e) && localDay(Number(e.at_ms) || 0) === today).length;
  let text = `${plural(mine.length, "trade")} (${yours} yours, ${mine.length - yours} by rigs), net ${money(net, true)}. `;
  if (k) text += `${plural(k, "gate refusal")}. `;
  const s = stats(mine);
  let tip = "Keep doing what you did: stops on every trade.";
  if (s.avgW !== null && s.avgL !== null && s.avgW < Math.abs(s.avgL)) tip = "Let one winner run to its target tomorrow instead of closing it early.";
  else if (k) tip = `The gate refused ${plural(k, "order")}: check your limits before the session.`;
  return `${text}Tomorrow: ${tip}`;
}

// The debriefs with today's replaced (newest first, at most 60).
export function withDebrief(debriefs, text, now = Date.now()) {
  const day = localDay(now);
  const rest = list(debriefs).filter((d) => d && d.day !== day);
  return [{ day, html: text, at: now }, ...rest].slice(0, 60);
}
