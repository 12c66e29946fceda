// The numbers of trading, as plain functions of the desk state, the quotes and the symbol facts:
// live P/L and equity, order sizing, the box's management plan, half closes, the gate preview.
// Quotes default to the page's; tests hand their own.
import { fmt, money, S, spec, valuePerUnit } from "../store.js";

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => typeof v === "number" && Number.isFinite(v);

export const dirOf = (side) => (side === "sell" ? -1 : 1);
export const otherSide = (side) => (side === "sell" ? "buy" : "sell");
export const cap = (text) => String(text).charAt(0).toUpperCase() + String(text).slice(1);
export const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;
export const vol = (v) => (num(Number(v)) ? Number(v).toFixed(2) : "—");

export function roundTo(value, digits) {
  const f = 10 ** digits;
  return Math.round(value * f) / f;
}

export function digitsOf(symbol) {
  const s = spec(symbol);
  return s && Number.isInteger(s.digits) ? s.digits : 5;
}

export function pipOf(symbol) {
  const s = spec(symbol);
  return s && s.pip > 0 ? s.pip : 0.0001;
}

// One decimal with a trailing ".0" dropped.
export const oneDec = (v) => {
  const t = (Math.round(v * 10) / 10).toFixed(1);
  return t.endsWith(".0") ? t.slice(0, -2) : t;
};

// The price a position of this side closes at now: the bid for a buy, the ask for a sell.
export function closePrice(side, symbol, quotes = S.quotes) {
  const q = quotes.get(symbol);
  if (!q) return NaN;
  const p = side === "sell" ? q.ask : q.bid;
  return num(p) ? p : NaN;
}

// The price a new order of this side fills at now.
export function openPrice(side, symbol, quotes = S.quotes) {
  return closePrice(otherSide(side), symbol, quotes);
}

// P/L of a position at a price (the quote's side when no price is given).
export function pnlAt(p, price) {
  return (price - p.entry) * dirOf(p.side) * valuePerUnit(p.symbol) * Number(p.volume);
}

export function livePnl(p, quotes = S.quotes) {
  if (!p) return 0;
  const now = closePrice(p.side, p.symbol, quotes);
  if (num(now) && num(p.entry)) return pnlAt(p, now);
  return num(p.pnl) ? p.pnl : 0;
}

export function rLive(p, quotes = S.quotes) {
  if (!p || !(p.risk0 > 0)) return null;
  const now = closePrice(p.side, p.symbol, quotes);
  if (!num(now)) return null;
  return ((now - p.entry) * dirOf(p.side)) / p.risk0;
}

export function equityNow(account, quotes = S.quotes) {
  if (!account || typeof account !== "object") return 0;
  return (Number(account.balance) || 0) + list(account.positions).reduce((sum, p) => sum + livePnl(p, quotes), 0);
}

// The equity the header shows: the desk state valued at the quotes now, or the state's own equity
// when it carries no balance to value from.
export const shownEquity = (account, quotes = S.quotes) =>
  account && Number.isFinite(Number(account.balance)) && account.balance !== null ? equityNow(account, quotes) : Number(account && account.equity) || 0;

// Whether the price is beyond the entry on the profit side.
export const inProfit = (p, price) => num(price) && (price - p.entry) * dirOf(p.side) > 0;

// A stop that is missing or still on the losing side of the entry.
export const stopOpen = (p) => !num(p.sl) || (p.sl - p.entry) * dirOf(p.side) < 0;

export function isManaged(p) {
  const m = p && p.manage;
  if (!m || typeof m !== "object") return false;
  return num(m.be_at_r) || num(m.trail) || list(m.scale).some((s) => s && !s.done);
}

// Half of a position on the symbol's lot step, never below the minimum and never leaving less than
// the minimum behind: a position under twice the minimum closes whole.
export function halfVolume(volume, symbol) {
  const s = spec(symbol);
  const step = s && s.volume_step > 0 ? s.volume_step : 0.01;
  const min = s && s.volume_min > 0 ? s.volume_min : 0.01;
  const decimals = Math.max(0, Math.min(8, Math.ceil(-Math.log10(step) - 1e-9)));
  if (volume < 2 * min - 1e-9) return Number(volume);
  const half = Math.floor(volume / 2 / step + 1e-9) * step;
  return Number(Math.max(min, half).toFixed(decimals));
}

// Which pending kind a price makes: only a buy below the ask is a limit, a sell above the bid.
export function pendingKind(side, entry, quote) {
  if (side === "buy") return entry < quote.ask ? "limit" : "stop";
  return entry > quote.bid ? "limit" : "stop";
}

export const BOX_DEFAULTS = {
  lots: 0.1,
  mode: "lots",
  risk: 0.5,
  sl: 20,
  tp: 40,
  useSl: true,
  useTp: true,
  oneClick: false,
  kind: "market",
  price: null,
  open: false,
  side: "buy",
  show: true,
  auto: { be: false, beR: 1, beOff: 1, trail: false, trailPips: 15, trailR: 1, scale: false, scaleR: 1, scalePct: 50 },
};

export function boxSettings(stored) {
  const s = stored && typeof stored === "object" ? stored : {};
  return { ...BOX_DEFAULTS, ...s, auto: { ...BOX_DEFAULTS.auto, ...(s.auto && typeof s.auto === "object" ? s.auto : {}) } };
}

// Sizes one order (an OrderPlan); null without the symbol's facts or a quote. `at` overrides the
// entry of a pending order (a click on the chart).
export function plan(side, symbol, { settings, quotes = S.quotes, account = S.account, at } = {}) {
  const sp = spec(symbol);
  const q = quotes.get(symbol);
  if (!sp || !q || !num(q.bid) || !num(q.ask)) return null;
  const s = boxSettings(settings);
  const d = dirOf(side);
  const market = side === "sell" ? q.bid : q.ask;
  const pending = at !== undefined || s.kind !== "market";
  const wanted = at !== undefined ? at : Number(s.price);
  const entry = pending && wanted > 0 ? wanted : market;
  const digits = digitsOf(symbol);
  const pip = pipOf(symbol);
  const sl = s.useSl && s.sl > 0 ? roundTo(entry - d * s.sl * pip, digits) : null;
  const tp = s.useTp && s.tp > 0 ? roundTo(entry + d * s.tp * pip, digits) : null;
  const unit = valuePerUnit(symbol);
  const equity = account && num(account.equity) ? account.equity : 10000;
  let size;
  if (s.mode === "risk") {
    const perLot = sl === null ? 0 : Math.abs(entry - sl) * unit;
    const step = sp.volume_step > 0 ? sp.volume_step : 0.01;
    size = perLot > 0 ? Math.floor((equity * s.risk) / 100 / perLot / step + 1e-9) * step : 0;
  } else {
    size = Number(s.lots) || 0;
  }
  size = Math.round(Math.max(0, size) * 100) / 100;
  const risk = sl === null ? null : Math.abs(entry - sl) * unit * size;
  const reward = tp === null ? null : Math.abs(tp - entry) * unit * size;
  return {
    symbol,
    side,
    kind: pending ? pendingKind(side, entry, q) : "market",
    volume: size,
    price: pending ? entry : null,
    entry,
    sl,
    tp,
    risk,
    reward,
    riskPct: risk === null ? null : (risk / equity) * 100,
  };
}

// The box's management plan for an order with a stop; null when none applies.
export function autoPlan(settings, p) {
  const a = boxSettings(settings).auto;
  if (!p || p.sl === null || p.sl === undefined || !(a.be || a.trail || a.scale)) return null;
  const digits = digitsOf(p.symbol);
  const pip = pipOf(p.symbol);
  const R = Math.abs(p.entry - p.sl);
  const out = {};
  if (a.be) {
    out.be_at_r = a.beR;
    out.be_offset = roundTo(a.beOff * pip, digits + 1);
  }
  if (a.trail) {
    out.trail = roundTo(a.trailPips * pip, digits + 1);
    if (a.trailR > 0) out.trail_from_r = a.trailR;
  }
  if (a.scale) out.scale = [{ price: roundTo(p.entry + dirOf(p.side) * a.scaleR * R, digits), fraction: a.scalePct / 100 }];
  return out;
}

export function planSummary(m, symbol, { skipDone = false } = {}) {
  if (!m || typeof m !== "object") return "";
  const parts = [];
  if (num(m.be_at_r)) parts.push(`BE ${m.be_at_r}R${m.be_done ? " ✓" : ""}`);
  if (num(m.trail)) parts.push(`trail ${oneDec(m.trail / pipOf(symbol))}p${num(m.trail_from_r) ? ` from ${m.trail_from_r}R` : ""}`);
  for (const st of list(m.scale)) {
    if (!st || (skipDone && st.done)) continue;
    parts.push(`${Math.round(st.fraction * 100)}% at ${fmt(st.price, symbol)}${st.done ? " ✓" : ""}`);
  }
  return parts.join(" · ");
}

// The lines under the box: size and risk, the gate's likely refusals, the currency warning.
export function gatePreview(p, { limits = {}, rulesOn = false, account = S.account } = {}) {
  if (!p) return [];
  let first = `${vol(p.volume)} lots`;
  if (p.risk !== null) first += ` · risk ${money(p.risk)} (${p.riskPct.toFixed(2)}%)`;
  if (p.risk !== null && p.reward !== null && p.risk > 0) first += ` · ${(p.reward / p.risk).toFixed(1)}R`;
  const out = [first];
  if (rulesOn) {
    const why = [];
    if (limits.risk > 0 && p.riskPct !== null && p.riskPct > limits.risk + 1e-9) why.push(`over your ${limits.risk}% risk limit`);
    if (limits.lots > 0 && p.volume > limits.lots + 1e-9) why.push(`over your ${limits.lots} lot limit`);
    if (limits.sl && p.sl === null) why.push("your limits require a stop");
    if (why.length) out.push(`The gate would refuse: ${why.join(", ")}.`);
  }
  const warn = account ? currencyWarning(account, p.symbol, p.side) : "";
  if (warn) out.push(warn);
  out.push("Drag the dotted lines on the chart to set them.");
  return out;
}

const pairOf = (symbol) => (/^[A-Z]{6}/.test(symbol) ? [symbol.slice(0, 3), symbol.slice(3, 6)] : null);

export function currencyWarning(account, symbol, side) {
  const pair = pairOf(symbol);
  if (!pair) return "";
  const net = new Map();
  for (const p of list(account && account.positions)) {
    const pp = pairOf(String(p.symbol));
    if (!pp) continue;
    const d = dirOf(p.side);
    net.set(pp[0], (net.get(pp[0]) || 0) + d);
    net.set(pp[1], (net.get(pp[1]) || 0) - d);
  }
  const d = dirOf(side);
  for (const [cur, sign] of [
    [pair[0], d],
    [pair[1], -d],
  ]) {
    const have = net.get(cur) || 0;
    if (have !== 0 && Math.sign(have) === sign) return `! adds to ${cur} ${sign > 0 ? "long" : "short"} ×${Math.abs(have)} already open`;
  }
  return "";
}

// The chart's right-click orders at a price: each named by the kind `plan` gives it there.
export function contextOrders(price, quote) {
  if (!quote || !num(quote.bid) || !num(quote.ask)) return [];
  const sides = price >= quote.ask ? ["sell", "buy"] : ["buy", "sell"];
  return sides.map((side) => ({ side, kind: pendingKind(side, price, quote) }));
}
