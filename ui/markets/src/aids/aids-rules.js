// The trading aids' figures without a page: the loss budget, the prop challenge and its pace, the
// correlation radar, what-if values, market regimes of H1 bars, the brief's greeting and sessions,
// the coach's rule and the expiry of rig ideas.

const num = (v) => typeof v === "number" && Number.isFinite(v);
const list = (v) => (Array.isArray(v) ? v : []);
const dirOf = (side) => (side === "sell" ? -1 : 1);

export const FIRMS = {
  ftmo: { key: "ftmo", name: "FTMO", target: 10, daily: 5, max: 10, minDays: 4, days: 30 },
  the5ers: { key: "the5ers", name: "The5ers", target: 8, daily: 5, max: 10, minDays: 3, days: 60 },
};
export const SIZES = [10000, 25000, 50000, 100000];

export function readChallenge(stored) {
  if (!stored || typeof stored !== "object" || !FIRMS[stored.firm]) return null;
  const size = Number(stored.size);
  const start = Number(stored.start);
  if (!(size > 0) || !num(start)) return null;
  return { firm: stored.firm, size, start };
}

// The "limits" body of the aids: the whole stored rule set with the challenge's values laid over
// it. The host gives the last "limits" to account desks at connect, so a subset would drop rules.
export function limitsPush(stored, challenge) {
  const body = { ...stored, real: !!stored.real };
  const c = readChallenge(challenge);
  if (c) {
    const firm = FIRMS[c.firm];
    body.daily = Math.min(Number(stored.daily) || firm.daily, firm.daily);
    body.dd = firm.max;
    body.pack = c.firm === "ftmo" ? "ftmo" : "";
  }
  return { cmd: "limits", ...body };
}

// The day's loss budget from the desk state.
export function lossBudget(state, limits, challenge = null) {
  const dayStart = Number(state && state.day_start) || 0;
  const equity = Number(state && state.equity) || 0;
  const daily = Number(limits && limits.daily) || 0;
  const pctLimit = challenge ? Math.min(daily, 5) : daily;
  const limit = (dayStart * pctLimit) / 100;
  const used = Math.max(0, dayStart - equity);
  const left = Math.max(0, limit - used);
  const fraction = limit > 0 ? Math.max(0, 1 - used / limit) : 1;
  return { limit, used, left, fraction };
}

// What the top bar's gauge shows: null when hidden.
export function gaugeView(state, { rulesOn, limits, challenge }) {
  if (!state) return null;
  const stopped = !!state.kill;
  if (!rulesOn && !stopped) return null;
  const b = lossBudget(state, limits, challenge);
  const tone = b.fraction < 0.1 ? "err" : b.fraction < 0.3 ? "warn" : "ok";
  return { ...b, stopped, tone, text: stopped ? "STOPPED" : `${Math.round(b.fraction * 100)}%` };
}

const localDate = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
};

// The running challenge's figures at `now` (ms).
export function challengeFigures(challenge, state, equity, now) {
  const firm = FIRMS[challenge.firm];
  const size = challenge.size;
  const day = Math.floor((now - challenge.start) / 86400000) + 1;
  const profit = equity - size;
  const dailyLoss = Math.max(0, (Number(state.day_start) || 0) - equity);
  const totalLoss = Math.max(0, size - equity);
  const dailyCap = (size * firm.daily) / 100;
  const maxCap = (size * firm.max) / 100;
  const target = (size * firm.target) / 100;
  const broken = dailyLoss >= dailyCap || totalLoss >= maxCap;
  const tradingDays = new Set(list(state.history).filter((t) => num(t.close_ms) && t.close_ms >= challenge.start).map((t) => localDate(t.close_ms))).size;
  const pace = day > 0 && profit > 0 ? profit / day : 0;
  let paceLine = "No profit yet. The pace line appears after your first winning day.";
  if (pace > 0) {
    const more = Math.max(0, Math.ceil((target - profit) / pace));
    paceLine = { pace, more, late: more + day > firm.days };
  }
  return {
    firm,
    day,
    profit,
    target,
    dailyLeft: Math.max(0, dailyCap - dailyLoss),
    maxLeft: Math.max(0, maxCap - totalLoss),
    maxWarn: totalLoss > maxCap / 2,
    broken,
    tradingDays,
    pace: paceLine,
  };
}

// Net exposure per currency of the open positions: largest count first.
export function radar(positions, riskAt = () => 0) {
  const by = new Map();
  const touch = (c) => {
    if (!by.has(c)) by.set(c, { currency: c, net: 0, symbols: new Set(), risk: 0 });
    return by.get(c);
  };
  for (const p of list(positions)) {
    const sym = String(p.symbol ?? "").toUpperCase();
    if (sym.length < 6) continue;
    const d = dirOf(p.side);
    const risk = Number(riskAt(p)) || 0;
    const base = touch(sym.slice(0, 3));
    const quote = touch(sym.slice(3, 6));
    base.net += d;
    quote.net -= d;
    for (const c of [base, quote]) {
      c.symbols.add(p.symbol);
      c.risk += risk / 2;
    }
  }
  const rows = [...by.values()]
    .filter((c) => Math.abs(c.net) >= 1)
    .map((c) => ({ currency: c.currency, side: c.net > 0 ? "long" : "short", n: Math.abs(c.net), symbols: [...c.symbols], risk: c.risk, marked: Math.abs(c.net) >= 2 }))
    .sort((a, b) => b.n - a.n);
  return { rows, sameBet: rows.some((r) => r.marked) };
}

// One position valued at price `p`, with the stop or target when reached.
export function whatIfRow(pos, p, { tickSize, tickValue }) {
  const d = dirOf(pos.side);
  let at = p;
  let hit = "";
  if (num(pos.sl) && (d > 0 ? p <= pos.sl : p >= pos.sl)) {
    at = pos.sl;
    hit = "stop hit";
  } else if (num(pos.tp) && (d > 0 ? p >= pos.tp : p <= pos.tp)) {
    at = pos.tp;
    hit = "target hit";
  }
  const pnl = tickSize > 0 ? (((at - pos.entry) * d) / tickSize) * tickValue * Number(pos.volume) : 0;
  return { ticket: pos.ticket, side: pos.side, volume: pos.volume, entry: pos.entry, at, hit, pnl };
}

export function whatIf(positions, symbol, p, spec, budget = null) {
  const rows = list(positions)
    .filter((x) => x.symbol === symbol)
    .map((x) => whatIfRow(x, p, { tickSize: spec.tick_size, tickValue: spec.tick_value }));
  const total = rows.reduce((s, r) => s + r.pnl, 0);
  const left = budget && budget.limit > 0 ? Math.max(0, Math.round(((budget.left + Math.min(0, total)) / budget.limit) * 100)) : null;
  return { rows, total, budgetLeft: left };
}

// ---- market regimes: one reading in ../watches/regimes.js
export { regimeOf, regimeTag } from "../watches/regimes.js";

// ---- the session brief

export function greeting(localHour) {
  if (localHour < 5) return "Late session";
  if (localHour < 12) return "Good morning";
  if (localHour < 18) return "Good afternoon";
  return "Good evening";
}

const BRIEF_SESSIONS = [
  ["Tokyo", 0, 9],
  ["London", 7, 16],
  ["New York", 12, 21],
];

export function briefSessions(utcHour) {
  const open = BRIEF_SESSIONS.filter(([, s, e]) => utcHour >= s && utcHour < e).map(([n]) => `${n} open`);
  return open.length ? open : ["Between sessions"];
}

// ---- the behaviour coach

// The position opened too soon after a loss with too much size, or null.
export function coachNote(lastLoss, position) {
  if (!lastLoss || !position || !(lastLoss.pnl < 0)) return null;
  const after = position.open_ms - lastLoss.close_ms;
  if (!(after >= 0 && after < 600000)) return null;
  const ratio = Number(position.volume) / Number(lastLoss.volume);
  if (!(ratio > 1.4)) return null;
  return { minutes: Math.round(after / 60000), ratio };
}

// Proposals older than five minutes, not yet dismissed.
export function expiredIdeas(proposals, now, dismissed) {
  return list(proposals).filter((p) => p && num(p.at_ms) && now - p.at_ms > 300000 && !dismissed.has(p.id));
}

// ---- the growth buttons' hour watch

// The watched hour is due once a UTC day, from the top of that hour to its end.
export function hourWatchDue(watch, now = Date.now()) {
  if (!watch || !Number.isInteger(watch.hour)) return false;
  const d = new Date(now);
  return d.getUTCHours() === watch.hour && watch.day !== d.toISOString().slice(0, 10);
}

export const hourWatchNote = (watch) =>
  `Your weakest hour starts now (${String(watch.hour).padStart(2, "0")}:00 UTC)${watch.record ? `: ${watch.record}` : ""}. Trade smaller or sit it out.`;
