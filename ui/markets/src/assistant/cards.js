// Orders and trade changes the assistant proposes become cards the trader sends. Nothing here
// sends a desk command: the checks size and vet the order, the card records what was checked, and
// the send test runs just before the trader's own one-tap send.
import { nowMs, randomId, resolveSymbol } from "./tool-rules.js";
import { priceDigits } from "./act-tools.js";

export const OrderAutonomy = {
  suggest: { name: "Ideas only", text: "Tovik prepares order cards; you open one in the trade box and place it yourself.", actions: ["ticket", "dismiss"] },
  confirm: {
    name: "Ask first",
    text: "Tovik prepares order cards with a one-tap send; nothing goes until you tap it, and the risk gate still decides.",
    actions: ["send", "ticket", "dismiss"],
  },
};
export const normalizeAutonomy = (v) => (v === "confirm" ? "confirm" : "suggest");

const EPS = 0.000000001;
const r2 = (v) => Math.round(v * 100) / 100;
const pos = (v) => Number.isFinite(Number(v)) && Number(v) > 0;

export function orderCardKey(order) {
  if (!order) return "";
  const o = order;
  return [o.symbol, o.side, o.kind, o.price ?? "mkt", o.sl ?? "-", o.tp ?? "-"].join("|");
}

export function checkOrderCard(args = {}, env = {}) {
  const issues = [];
  const adjusted = [];
  let symbol;
  try {
    symbol = resolveSymbol(env, args.symbol ?? "");
  } catch (e) {
    return { ok: false, issues: [e.message], adjusted: [] };
  }
  const side = args.side === "buy" || args.side === "sell" ? args.side : null;
  if (!side) issues.push("side must be buy or sell");
  const kind = args.kind === "limit" || args.kind === "stop" ? args.kind : "market";
  const q = typeof env.quote === "function" ? env.quote(symbol) : null;
  if (!q || !Number.isFinite(q.bid) || !Number.isFinite(q.ask)) return { ok: false, issues: [...issues, `no quote for ${symbol}`], adjusted: [] };
  const spec = (typeof env.spec === "function" && env.spec(symbol)) || {};
  const account = (typeof env.account === "function" && env.account()) || {};
  const limits = account.limits || {};
  const dir = side === "sell" ? -1 : 1;
  let entry;
  if (kind === "market") entry = side === "sell" ? q.bid : q.ask;
  else {
    entry = Number(args.price);
    if (!(entry > 0)) {
      issues.push("a limit or stop order needs a price");
      entry = NaN;
    }
  }
  const sl = pos(args.sl) ? Number(args.sl) : null;
  const tp = pos(args.tp) ? Number(args.tp) : null;
  if (Number.isFinite(entry)) {
    if (sl !== null) {
      if ((entry - sl) * dir <= 0) issues.push(`the stop ${sl} is on the wrong side of the entry ${entry}`);
      else if (Math.abs(entry - sl) <= q.ask - q.bid) issues.push("the stop is inside the spread");
    } else issues.push("a stop is required");
    if (tp !== null && (tp - entry) * dir <= 0) issues.push(`the target ${tp} is on the wrong side of the entry`);
    if (kind === "limit" && ((side === "buy" && entry >= q.ask) || (side === "sell" && entry <= q.bid))) issues.push("a buy limit sits below the market and a sell limit above it");
    if (kind === "stop" && ((side === "buy" && entry <= q.ask) || (side === "sell" && entry >= q.bid))) issues.push("a buy stop sits above the market and a sell stop below it");
  } else if (sl === null) issues.push("a stop is required");

  const perLot = sl !== null && Number.isFinite(entry) && spec.tick_size > 0 ? (Math.abs(entry - sl) * (spec.tick_value || 0)) / spec.tick_size : 0;
  const equity = Number(account.equity) || Number(account.balance) || 0;
  const step = spec.volume_step > 0 ? spec.volume_step : 0.01;
  const max = pos(limits.risk) ? Number(limits.risk) : null;
  const asked = pos(args.risk_pct) ? Number(args.risk_pct) : null;
  const use = max !== null && asked !== null ? Math.min(max, asked) : (asked ?? max);
  const lotsFor = (p) => Math.floor((equity * p) / 100 / perLot / step + EPS) * step;
  if (asked !== null && max !== null && asked > max) adjusted.push(`risk ${asked}% lowered to your max ${max}% per trade`);
  let volume = pos(args.volume) ? Number(args.volume) : null;
  if (volume !== null && max !== null && perLot > 0 && equity > 0) {
    const pct = ((volume * perLot) / equity) * 100;
    if (pct > max + 0.000001) {
      adjusted.push(`${volume} lots would risk ${pct.toFixed(2)}%; sized to your max ${max}%`);
      volume = lotsFor(max);
    }
  }
  if (volume === null && use !== null && perLot > 0 && equity > 0) volume = lotsFor(use);
  if (volume !== null && pos(limits.lots) && volume > limits.lots) {
    adjusted.push(`${volume.toFixed(2)} lots cut to your max ${limits.lots} per order`);
    volume = Math.floor(limits.lots / step + EPS) * step;
  }
  if (volume !== null) volume = r2(volume);
  if (use === null && !pos(args.volume)) issues.push("no size: set a max risk per trade in your risk settings");
  else if (volume > 0 && spec.volume_min > 0 && volume < spec.volume_min) issues.push(`the size works out to ${volume} lots, under the broker's minimum ${spec.volume_min}`);
  else if (!(volume > 0)) issues.push("the size works out to zero lots at this stop distance");
  const vol = volume || 0;
  const riskMoney = perLot * vol;
  const riskPct = equity > 0 ? (riskMoney / equity) * 100 : null;
  if (riskPct !== null && max !== null && riskPct > max + 0.000001) issues.push(`risk ${r2(riskPct)}% is above your max ${max}% per trade`);
  if (pos(limits.lots) && vol > limits.lots) issues.push(`${vol} lots is above your max ${limits.lots} per order`);
  if (account.kill) issues.push("Stop all is on: no new orders until you resume");
  const rr = tp !== null && perLot > 0 && Number.isFinite(entry) ? r2(Math.abs(tp - entry) / Math.abs(entry - sl)) : null;
  return {
    ok: issues.length === 0,
    issues,
    adjusted,
    order: { symbol, side, kind, volume: vol, price: kind === "market" ? null : Number.isFinite(entry) ? entry : null, sl, tp, entry: Number.isFinite(entry) ? entry : null },
    risk_money: r2(riskMoney),
    risk_pct: riskPct === null ? null : r2(riskPct),
    rr,
  };
}

export function checkPositionChange(args = {}, env = {}) {
  const account = (typeof env.account === "function" && env.account()) || {};
  const p = (account.positions || []).find((x) => String(x.ticket) === String(args.ticket));
  if (!p) return { ok: false, issues: [`no open position #${args.ticket}`] };
  const q = typeof env.quote === "function" ? env.quote(p.symbol) : null;
  const long = p.side === "buy";
  const market = q ? (long ? q.bid : q.ask) : NaN;
  const issues = [];
  let op = null;
  let what = "";
  const price = Number(args.price);
  switch (args.action) {
    case "breakeven":
      if (!(market > 0) || (long ? market <= p.entry : market >= p.entry)) issues.push("break-even only when the trade is in profit");
      else {
        op = { cmd: "modify", ticket: p.ticket, sl: p.entry };
        what = `stop to break-even (${p.entry})`;
      }
      break;
    case "stop":
      if (!(price > 0)) issues.push("price is required");
      else {
        if (p.sl && (long ? price < p.sl - 1e-12 : price > p.sl + 1e-12)) issues.push("a stop may only move toward the price, never away (that would add risk)");
        if (market > 0 && (long ? price >= market : price <= market)) issues.push("the stop would be past the market price");
        op = { cmd: "modify", ticket: p.ticket, sl: price };
        what = `stop to ${price}`;
      }
      break;
    case "target":
      if (!(price > 0)) issues.push("price is required");
      else {
        if (market > 0 && (long ? price <= market : price >= market)) issues.push("the target must be beyond the market price");
        op = { cmd: "modify", ticket: p.ticket, tp: price };
        what = `target to ${price}`;
      }
      break;
    case "close":
      op = { cmd: "close", ticket: p.ticket };
      what = "close the whole trade";
      break;
    case "close_part": {
      const f = Number(args.fraction);
      if (!(f >= 0.1 && f <= 0.9)) {
        issues.push("fraction must be between 0.1 and 0.9");
        break;
      }
      const spec = (typeof env.spec === "function" && env.spec(p.symbol)) || {};
      const step = spec.volume_step > 0 ? spec.volume_step : 0.01;
      const vol = Math.floor((p.volume * f) / step + EPS) * step;
      if (vol < step - EPS || vol >= p.volume - EPS) {
        issues.push("the position is too small to split");
        break;
      }
      const volume = Number(vol.toFixed(8));
      op = { cmd: "close", ticket: p.ticket, volume };
      what = `close ${Math.round(f * 100)}% (${volume} lots)`;
      break;
    }
    default:
      issues.push("action must be breakeven, stop, target, close or close_part");
  }
  return { ok: issues.length === 0 && op !== null, op, issues, what, symbol: p.symbol, side: p.side };
}

export function buildAgentOrder(args = {}, env = {}, { ref } = {}) {
  let symbol;
  try {
    symbol = resolveSymbol(env, args.symbol ?? "");
  } catch (e) {
    return { ok: false, error: e.message };
  }
  const side = args.side === "buy" || args.side === "sell" ? args.side : null;
  if (!side) return { ok: false, error: "side must be buy or sell" };
  const kind = args.kind === "limit" || args.kind === "stop" ? args.kind : "market";
  const q = (typeof env.quote === "function" && env.quote(symbol)) || {};
  const spec = (typeof env.spec === "function" && env.spec(symbol)) || {};
  const trig = pos(ref) ? Number(ref) : null;
  const bid = trig ?? q.bid;
  const ask = trig ?? q.ask;
  let entry;
  if (kind === "market") entry = side === "sell" ? bid : ask;
  else {
    entry = Number(args.price);
    if (!(entry > 0)) return { ok: false, error: "a limit or stop order needs a price" };
  }
  const sl = pos(args.sl) ? Number(args.sl) : null;
  const tp = pos(args.tp) ? Number(args.tp) : null;
  const p = priceDigits;
  if (kind !== "market" && trig === null && Number.isFinite(q.bid) && Number.isFinite(q.ask)) {
    const vsAsk = side === "buy";
    const mkt = vsAsk ? q.ask : q.bid;
    const below = (side === "buy") === (kind === "limit");
    const fine = below ? entry < mkt : entry > mkt;
    if (!fine) {
      const other = kind === "limit" ? "stop" : "limit";
      return {
        ok: false,
        error: `a ${side} ${kind} at ${p(entry)} must be ${below ? "below" : "above"} the ${vsAsk ? "ask" : "bid"} ${p(mkt)}; for an entry on the other side use a ${other} order, or a market order now`,
      };
    }
  }
  let refPrice;
  let refName;
  if (kind !== "market") {
    refPrice = entry;
    refName = `the entry ${p(entry)}`;
  } else if (trig !== null) {
    refPrice = trig;
    refName = `the trigger level ${p(trig)}`;
  } else {
    refPrice = side === "buy" ? q.bid : q.ask;
    refName = `the ${side === "buy" ? "bid" : "ask"} ${p(refPrice)}`;
  }
  if (refPrice > 0) {
    const dist = (Number(spec.stops_level) || 0) * (spec.point || spec.tick_size || 0);
    const tail = dist ? `, at least ${p(dist)} away (the broker's stop level)` : "";
    const long = side === "buy";
    const who = long ? "long" : "short";
    if (sl !== null && (long ? !(sl < refPrice - dist) : !(sl > refPrice + dist))) {
      return { ok: false, error: `stop ${p(sl)} is ${long ? "above" : "below"} ${refName} for a ${who}; place it ${long ? "below" : "above"} ${p(refPrice)}${tail}` };
    }
    if (tp !== null && (long ? !(tp > refPrice + dist) : !(tp < refPrice - dist))) {
      return { ok: false, error: `target ${p(tp)} is ${long ? "below" : "above"} ${refName} for a ${who}; place it ${long ? "above" : "below"} ${p(refPrice)}${tail}` };
    }
  }
  let volume = pos(args.volume) ? Number(args.volume) : 0;
  const account = (typeof env.account === "function" && env.account()) || {};
  const equity = Number(account.equity) || Number(account.balance) || 0;
  if (!(volume > 0) && pos(args.risk_pct) && sl !== null && spec.tick_size > 0 && spec.tick_value > 0 && equity > 0) {
    volume = (equity * args.risk_pct) / 100 / ((Math.abs(entry - sl) / spec.tick_size) * spec.tick_value);
  }
  const step = spec.volume_step > 0 ? spec.volume_step : 0.01;
  const min = spec.volume_min > 0 ? spec.volume_min : step;
  const maxV = spec.volume_max > 0 ? spec.volume_max : 1000000000;
  if (!(volume > 0)) volume = min;
  volume = Math.floor(volume / step + EPS) * step;
  volume = Math.min(maxV, Math.max(min, volume));
  volume = Number(volume.toFixed(Math.max(0, Math.ceil(-Math.log10(step)))));
  const order = { symbol, side, kind, volume };
  if (kind !== "market") order.price = entry;
  if (sl !== null) order.sl = sl;
  if (tp !== null) order.tp = tp;
  return { ok: true, order };
}

export function cardSendRefusal(card, now = Date.now()) {
  if (!card) return "no such card";
  if (normalizeAutonomy(card.autonomy) !== "confirm") return "Tovik is on Suggest: open the card in the trade box and place it yourself";
  if (card.used) return "this card was already used";
  if (now - card.at > 120000) return "this card is older than two minutes; ask again for fresh prices";
  if (card.check && !card.check.ok) return (card.check.issues || []).join("; ");
  return null;
}

// propose_order and manage_position: a card in the turn's list, never a desk command.
export const CARD_TOOLS = {
  manage_position(args, env, cards) {
    const check = checkPositionChange(args, env);
    if (!check.ok) return { card: null, sent: false, issues: check.issues, note: "Nothing was shown or changed. Managing may only reduce risk." };
    const key = `m:${JSON.stringify(check.op)}`;
    if (cards.some((c) => c.key === key)) return { card: true, duplicate: true, sent: false, note: "This change is already on screen." };
    const card = { id: randomId("m"), key, kind: "manage", args, manage: check, at: nowMs(env), used: false };
    cards.push(card);
    return {
      card: card.id,
      shown_to_trader: true,
      sent: false,
      change: check.what,
      note: "Shown as a card. The trader applies it, or under their mandate the app applies it after its checks; the risk gate decides.",
    };
  },
  propose_order(args, env, cards) {
    const check = checkOrderCard(args, env);
    if (!check.ok) {
      return {
        card: null,
        shown_to_trader: false,
        sent: false,
        issues: check.issues,
        note: "No card was shown. A card needs a stop and a size from the risk settings, inside the limits. Fix the issues once, or tell the trader plainly why there is no card.",
      };
    }
    const key = orderCardKey(check.order);
    const same = cards.find((c) => c.key === key && !c.used);
    if (same) {
      return { card: same.id, shown_to_trader: true, duplicate: true, sent: false, note: "This exact card is already on screen; no second card was made. Do not propose it again." };
    }
    const card = { id: randomId("p"), key, args, check, at: nowMs(env), autonomy: normalizeAutonomy(env.autonomy), used: false };
    cards.push(card);
    const out = {
      card: card.id,
      shown_to_trader: true,
      sent: false,
      preview_ok: true,
      order: check.order,
      risk_money: check.risk_money,
      risk_pct: check.risk_pct,
      reward_to_risk: check.rr,
    };
    if (check.adjusted.length) out.adjusted = check.adjusted;
    out.note = "Nothing was sent. The trader decides from the card; the risk gate checks it if they send it.";
    return out;
  },
};
