// What the rig room reads out of an agent and the desk state beside its feed: the markets it
// read, the mini charts' lines, the details column's lists, the context window, and the compact
// facts the phone link shows. Plain functions of their arguments; nothing here touches the DOM.
import { LEVEL_NAMES, dayKey, midOf, ownClosed, ownPositions, progress, tagOf } from "./agent-rules.js";
import { nextText, planPoints, spendCost } from "./view-rules.js";

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => (v === null || v === undefined || v === "" ? NaN : Number(v));
const cut = (t, n) => String(t ?? "").slice(0, n);
export const CONTEXT_DEFAULT = 200000;
export const CHART_BARS = 70;

// A tool's short label: "get_bars" reads "bars", "scan_levels" reads "scan levels".
const toolLabel = (name) => String(name || "").replace(/^get_/, "").replace(/_/g, " ");

// The distinct symbols of its latest tool steps (the running check's first, then its room
// messages newest first), then its own markets; the first n.
export function marketsRead(agent, n = 3, { live = [], now = Date.now() } = {}) {
  const out = [];
  const seen = new Set();
  const add = (symbol, tf, at, label) => {
    if (!symbol || seen.has(symbol) || out.length >= n) return;
    seen.add(symbol);
    out.push({ symbol, tf, at, label });
  };
  const fromStep = (st, at) => {
    const a = (st && st.args) || {};
    if (typeof a.symbol === "string" && a.symbol) add(a.symbol, a.tf || a.timeframe || agent.tf, at, toolLabel(st.name));
  };
  for (const st of list(live).slice().reverse()) fromStep(st, now);
  for (const m of list(agent.chat).slice().reverse()) for (const st of list(m.steps).slice().reverse()) fromStep(st, m.at);
  for (const s of list(agent.symbols)) add(s, agent.tf, null, "its market");
  return out;
}

// The window of the agent's model in the model list, else 200,000 tokens.
export function contextWindow(models, model) {
  const m = list(models).find((x) => x && x.id === model);
  return m && Number.isInteger(m.context) && m.context > 0 ? m.context : CONTEXT_DEFAULT;
}

// The context estimate: the parts in tokens (characters / 3.6); the total is the last run's input
// tokens per call when known, else the parts plus 4,900 for the instructions and tools.
export function contextUse(agent, { window = CONTEXT_DEFAULT, lastTokens = null } = {}) {
  const est = (t) => Math.round(String(t || "").length / 3.6);
  const chat = list(agent.chat);
  const lastSteps = list((chat.filter((m) => list(m.steps).length).at(-1) || {}).steps);
  const parts = {
    job: est(agent.goal) + est(agent.strategy),
    notes: est(list(agent.mem).map((n) => n.text).join("\n")) + est(agent.digest) + est(JSON.stringify(list(agent.ep).slice(-12))),
    chat: est(chat.slice(-12).map((m) => m.md).join("\n")),
    reads: est(lastSteps.map((s) => JSON.stringify(s.out ?? "")).join("\n")),
  };
  const sum = parts.job + parts.notes + parts.chat + parts.reads;
  const t = lastTokens || {};
  const perCall = Number(t.input) > 0 && Number(t.calls) > 0 ? Math.round(Number(t.input) / Number(t.calls)) : null;
  const total = perCall ?? sum + 4900;
  return { ...parts, rest: Math.max(0, total - sum), total, known: perCall !== null, window, share: total / window };
}

const sideWord = (s) => (s === "sell" ? "Sell" : s === "buy" ? "Buy" : String(s || ""));
const whenWord = (w) => String(w || "").replace(/_/g, " ");

function triggerText(t) {
  if (t.when === "spread_below") return `Spread under ${t.level}`;
  if (t.order) return `${sideWord(t.order.side)} ${t.order.volume ?? ""} ${whenWord(t.when)} ${t.level}`.replace(/\s+/g, " ");
  return `Wake ${whenWord(t.when)} ${t.level}`;
}

const ownTriggers = (agent, account) => list(account && account.triggers).filter((t) => t && t.requester === tagOf(agent));
const pipOf = (pips, symbol) => (typeof pips === "function" ? pips(symbol) : 0.0001) || 0.0001;

// "Running now": its next check, the desk's plans on its trades and its armed triggers, each
// trigger with its distance from the price in pips, near within 10.
export function runningNow(agent, account, { now = Date.now(), mid = () => null, pip = null } = {}) {
  const rows = [];
  if (agent.running) rows.push({ kind: "next", text: `Next check ${nextText(agent, now)}` });
  for (const p of ownPositions(agent, account)) {
    const m = p.manage || {};
    if (!Object.keys(m).length) continue;
    const what = m.reverse ? "reverse" : Number(m.trail) > 0 ? "trail" : "plan";
    rows.push({ kind: "plan", ticket: p.ticket, text: `The desk runs the ${what} on #${p.ticket}` });
  }
  for (const t of ownTriggers(agent, account)) {
    const px = mid(t.symbol);
    const away = px === null || px === undefined || t.when === "spread_below" ? null : Math.abs(px - Number(t.level)) / pipOf(pip, t.symbol);
    rows.push({ kind: "trigger", symbol: t.symbol, text: triggerText(t), away: away === null ? null : Math.round(away * 10) / 10, near: away !== null && away <= 10 });
  }
  return rows;
}

const CREATED = {
  arm_trigger: (st) => `Armed ${whenWord(st.args && st.args.when)} ${st.args && st.args.level} on ${st.args && st.args.symbol}`,
  set_trade_plan: (st) => `Trade plan on #${st.args && st.args.ticket}`,
  remember: (st) => `Note: ${cut(st.args && (st.args.text || st.args.note), 60)}`,
  ws_write: (st) => `File ${String((st.args && st.args.path) || "").split("/").pop()}`,
  export_bars: () => "Saved bars to a file",
};
const stepFailed = (st) => {
  const o = st && st.out;
  return !!(o && typeof o === "object" && !Array.isArray(o) && o.error);
};

// "Created today": its successful arming, plans, notes, files and saved bars of today, newest 8.
export function createdToday(agent, now = Date.now()) {
  const day = dayKey(now);
  const rows = [];
  for (const m of list(agent.chat)) {
    if (dayKey(m.at) !== day) continue;
    for (const st of list(m.steps)) if (CREATED[st.name] && !stepFailed(st)) rows.push({ at: m.at, text: CREATED[st.name](st) });
  }
  return rows.reverse().slice(0, 8);
}

const REFUSED = /^(\S+)(?: (\S+))?: refused\b/;

// "Changes today": trades opened (with their fill time) and closed today, and orders not placed.
export function changesToday(agent, account, now = Date.now()) {
  const day = dayKey(now);
  const fills = new Map(list(agent.chat).flatMap((m) => list(m.fills)).filter((f) => f.ticket !== undefined && f.ticket !== null).map((f) => [f.ticket, f.ms]));
  const rows = [];
  const opened = [...ownPositions(agent, account), ...ownClosed(agent, account)].filter((p) => dayKey(Number(p.open_ms) || 0) === day);
  for (const p of opened) rows.push({ at: Number(p.open_ms), text: `Opened ${p.side} ${p.vol0 ?? p.volume} ${p.symbol}`, ms: fills.get(p.ticket) ?? null });
  for (const d of ownClosed(agent, account).filter((x) => dayKey(Number(x.close_ms) || 0) === day)) rows.push({ at: Number(d.close_ms), text: `Closed ${d.side} ${d.volume} ${d.symbol}`, pnl: Number(d.pnl) || 0 });
  for (const m of list(agent.chat)) {
    if (dayKey(m.at) !== day) continue;
    for (const line of list(m.orders)) {
      const r = REFUSED.exec(String(line));
      if (r) rows.push({ at: m.at, text: `Not placed: ${r[1]}${r[2] ? ` ${r[2]}` : ""}` });
    }
  }
  return rows.sort((a, b) => b.at - a.at);
}

// One mini chart's picture: the last 70 bars with the last one moved to the live mid, the price
// range holding the bars and the lines, and the dashed lines of its armed triggers (not
// "spread_below"), entries, stops and targets on that symbol.
export function slideChart(bars, { symbol, mid = null, agent = null, account = null } = {}) {
  const b = list(bars)
    .slice(-CHART_BARS)
    .map((x) => (Array.isArray(x) ? x.slice(0, 5).map(Number) : [Number(x.t ?? x.time), Number(x.o), Number(x.h), Number(x.l), Number(x.c)]));
  if (b.length && Number.isFinite(mid) && mid > 0) {
    const l = b.length - 1;
    b[l] = [b[l][0], b[l][1], Math.max(b[l][2], mid), Math.min(b[l][3], mid), mid];
  }
  const lines = [];
  if (agent) {
    for (const t of ownTriggers(agent, account)) {
      if (t.symbol !== symbol || t.when === "spread_below") continue;
      lines.push({ price: Number(t.level), kind: "trigger", label: t.order ? `${t.order.side} ${whenWord(t.when)} ${t.level}` : `wake ${whenWord(t.when)}` });
    }
    for (const p of ownPositions(agent, account).filter((x) => x.symbol === symbol)) {
      lines.push({ price: Number(p.entry), kind: "entry", label: `Entry #${p.ticket}` });
      if (Number(p.sl) > 0) lines.push({ price: Number(p.sl), kind: "stop", label: "Stop" });
      if (Number(p.tp) > 0) lines.push({ price: Number(p.tp), kind: "target", label: "Target" });
    }
  }
  let lo = Infinity;
  let hi = -Infinity;
  for (const x of b) {
    if (x[3] < lo) lo = x[3];
    if (x[2] > hi) hi = x[2];
  }
  for (const l of lines) {
    if (l.price < lo) lo = l.price;
    if (l.price > hi) hi = l.price;
  }
  if (!Number.isFinite(lo)) lo = hi = Number.isFinite(mid) ? mid : 0;
  if (hi - lo <= 0) (hi += 0.5 * (Math.abs(hi) * 1e-4 || 1)), (lo -= 0.5 * (Math.abs(lo) * 1e-4 || 1));
  const last = b.length ? b[b.length - 1][4] : Number.isFinite(mid) ? mid : null;
  return { symbol, bars: b, lines, lo, hi, last };
}

// The median time of today's sent orders, or null.
export function medianFill(agent, now = Date.now()) {
  const day = dayKey(now);
  const ms = list(agent.chat)
    .flatMap((m) => list(m.fills))
    .filter((f) => dayKey(f.at) === day)
    .map((f) => f.ms)
    .sort((a, b) => a - b);
  return ms.length ? ms[Math.floor(ms.length / 2)] : null;
}

// The compact summary the phone link shows of one agent.
export function rigFacts(agent, { account = null, busy = false, now = Date.now(), quote = () => null } = {}) {
  const day = dayKey(now);
  const closed = ownClosed(agent, account).filter((d) => dayKey(Number(d.close_ms) || 0) === day);
  const p = progress({ ...agent, period: "day" }, account, now);
  const spend = spendCost((agent.spend || {})[day], agent.model).total;
  const state = busy ? "busy" : agent.running ? "running" : agent.why ? "stopped" : agent.startedAt ? "paused" : "ready";
  return {
    id: agent.id,
    name: agent.name,
    job: cut(agent.goal, 600),
    strategy: agent.strategy || null,
    running: !!agent.running,
    busy: !!busy,
    state,
    level: agent.level,
    levelName: LEVEL_NAMES[agent.level] || agent.level,
    model: agent.model || null,
    symbols: list(agent.symbols),
    tf: agent.tf,
    every: agent.every,
    thinking: cut(agent.why || agent.last || "", 400),
    lastAt: agent.lastAt || null,
    today: Math.round(p.period * 100),
    closed: closed.length,
    won: closed.filter((d) => Number(d.pnl) > 0).length,
    spend: Math.round(spend * 100),
    fill_ms: medianFill(agent, now),
    trades: ownPositions(agent, account)
      .slice(0, 12)
      .map((t) => ({ t: t.ticket, s: t.symbol, side: t.side, vol: t.volume, entry: t.entry, sl: t.sl ?? null, tp: t.tp ?? null, pnl: t.pnl, plan: planPoints(t).slice(0, 6).map((x) => `${x.label}${x.note ? ` (${x.note})` : ""}`) })),
    waiting: ownTriggers(agent, account)
      .slice(0, 12)
      .map((t) => {
        const m = midOf(quote(t.symbol));
        return { s: t.symbol, what: triggerText(t), away: m === null || t.when === "spread_below" ? null : Math.abs(m - Number(t.level)), note: cut(t.note, 120) };
      }),
    notes: list(agent.mem)
      .slice(-30)
      .map((n) => ({ at: n.at, text: cut(n.text, 300), by: n.by === "you" ? "you" : "rig", topic: n.topic || n.type || "" })),
  };
}
