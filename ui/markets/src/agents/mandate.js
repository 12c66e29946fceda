// Orders under a mandate: the checks an assistant's order passes before it leaves on its own
// (the mandate and the desk's level for the sender, the mandate's markets, the card's order check,
// the intent checks, an optional second reading), and a receipt of every decision. Nothing here
// throws: each refusal is a result with `sent` false and a reason. The desk's gate checks again.
import { store } from "../store.js";
import { checkOrderCard } from "../assistant/cards.js";

export const MANDATE_KEY = "agentMandate";
export const RECEIPTS_KEY = "agentReceipts";
export const RECEIPTS_MAX = 100;
export const MANDATE_DEFAULTS = {
  level: "suggest",
  symbols: [],
  risk: 0.5,
  lots: 1,
  trades: 3,
  grace: 0,
  minRR: 1.5,
  need: 20,
  second: false,
  stage: "live",
};
export const LEVELS = ["suggest", "confirm", "mandate", "free"];
export const NO_ANSWER_SENT = "no answer from the desk after sending: check your positions before sending it again";
export const NO_ANSWER_CHANGE = "no answer from the desk: check the position before applying it again";
export const OUTSIDE = "outside the mandate's symbols: shown as a card";
const FREE_NOT_YET = "the risk gate does not have Tovik at Free yet: pick Free again on the Trader chip";
const EPS = 1e-9;

const num = (v) => (v === null || v === undefined || v === "" ? NaN : Number(v));
const cleanSymbols = (list) =>
  (Array.isArray(list) ? list : [])
    .map((s) => String(s).trim().toUpperCase())
    .filter(Boolean)
    .slice(0, 12);

// The user's own mandate: the defaults under what is stored.
export function readMandate() {
  const stored = store.get(MANDATE_KEY, {});
  const m = { ...MANDATE_DEFAULTS, ...(stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {}) };
  m.level = LEVELS.includes(m.level) ? m.level : "suggest";
  m.symbols = cleanSymbols(m.symbols);
  m.grace = 0;
  m.stage = "live";
  m.second = m.second === true;
  return m;
}

// An agent's mandate is built from the agent's own markets and limits.
export function agentMandate(agent) {
  const l = (agent && agent.limits) || {};
  return {
    ...MANDATE_DEFAULTS,
    level: "mandate",
    symbols: cleanSymbols(agent && agent.symbols),
    risk: Number(l.risk) || MANDATE_DEFAULTS.risk,
    lots: Number(l.lots) || MANDATE_DEFAULTS.lots,
    trades: Number(l.trades) || MANDATE_DEFAULTS.trades,
    grace: 0,
    second: false,
    stage: "live",
  };
}

// Whether the trader applied the mandate at the desk in this page's life. The stored record's
// `stage` always reads "live"; an Auto mandate carried over from an earlier run is not live until
// it is applied again.
let appliedHere = false;
export const markApplied = (on = true) => {
  appliedHere = !!on;
};
export const BOOT_CHECK_MS = 4000;

// At boot: a stored Auto mandate not applied here, with the desk still holding the assistant at
// "mandate", goes back to "confirm" at the desk and in the store. Returns what it did.
export async function bootMandateCheck(desk) {
  const m = readMandate();
  if (m.level !== "mandate" || appliedHere) return "none";
  let state;
  try {
    state = await desk({ cmd: "state" });
  } catch (_) {
    return "no answer";
  }
  if (!state || state.ok !== true || !state.agent || state.agent.level !== "mandate") return "none";
  let reply;
  try {
    reply = await desk({ cmd: "agent_level", level: "confirm" });
  } catch (_) {
    return "no answer";
  }
  if (!reply || reply.ok !== true) return "refused";
  store.set(MANDATE_KEY, { ...(store.get(MANDATE_KEY, {}) || {}), level: "confirm" });
  return "confirm";
}

export function listReceipts() {
  const list = store.get(RECEIPTS_KEY, []);
  return Array.isArray(list) ? list : [];
}

export function addReceipt(receipt, now = Date.now()) {
  const r = { at: now, ...receipt };
  if (typeof r.words === "string") r.words = r.words.slice(0, 300);
  store.set(RECEIPTS_KEY, [r, ...listReceipts()].slice(0, RECEIPTS_MAX));
  return r;
}

const wordsSay = (words, list) => {
  const text = String(words || "").toLowerCase();
  return list.some((w) => new RegExp(`(^|[^a-z0-9])${w.replace(/ /g, "\\s+")}($|[^a-z0-9])`).test(text));
};
const BUY_WORDS = ["buy", "long", "go long", "bid", "call", "calls", "bullish entry"];
const SELL_WORDS = ["sell", "short", "go short", "offer", "fade", "put", "puts", "bearish entry"];
const REVERSE_WORDS = ["reverse", "flip", "close it", "close my", "close the", "switch side", "switch sides"];
const r2 = (v) => (Math.round(v * 100) / 100).toFixed(2);

// Does the order match what the user said and sit sensibly against the market? Issues, in order.
export function intentIssues(order, { words = "", bid, ask, atr, positions = [], minRR = 1 } = {}) {
  const o = order || {};
  if (o.side !== "buy" && o.side !== "sell") return ["no side"];
  const issues = [];
  const saysBuy = wordsSay(words, BUY_WORDS);
  const saysSell = wordsSay(words, SELL_WORDS);
  if (saysBuy && !saysSell && o.side === "sell") issues.push("you said buy; the order sells");
  if (saysSell && !saysBuy && o.side === "buy") issues.push("you said sell; the order buys");
  const buy = o.side === "buy";
  const pending = o.kind === "limit" || o.kind === "stop";
  const market = buy ? num(ask) : num(bid);
  const entry = pending ? num(o.price) : market;
  const sl = num(o.sl) > 0 ? num(o.sl) : null;
  const tp = num(o.tp) > 0 ? num(o.tp) : null;
  if (sl === null) issues.push("no stop");
  else if (buy && sl >= entry) issues.push("the stop of a buy must be below the entry");
  else if (!buy && sl <= entry) issues.push("the stop of a sell must be above the entry");
  if (tp !== null) {
    if (buy && tp <= entry) issues.push("the target of a buy must be above the entry");
    else if (!buy && tp >= entry) issues.push("the target of a sell must be below the entry");
    else if (sl !== null && Math.abs(entry - sl) > 0) {
      const rr = Math.abs(tp - entry) / Math.abs(entry - sl);
      const least = Number.isFinite(Number(minRR)) ? Number(minRR) : 1;
      if (rr < least - EPS) issues.push(`the target is ${r2(rr)} R, under your ${least} R`);
    }
  }
  if (pending && num(atr) > 0 && Number.isFinite(market) && Math.abs(entry - market) > 3 * num(atr)) issues.push("the entry is more than 3 ATR from the market");
  if (o.kind === "limit" && Number.isFinite(market) && ((buy && entry > market) || (!buy && entry < market))) {
    issues.push("a limit order on the wrong side of the market (it would fill at once)");
  }
  const against = (Array.isArray(positions) ? positions : []).find((p) => p && p.symbol === o.symbol && p.side && p.side !== o.side);
  if (against && !wordsSay(words, REVERSE_WORDS)) issues.push(`you hold a ${against.side} on ${o.symbol}: this would trade against it`);
  return issues;
}

// The second model's answer: SIDE, SYMBOL and STOP lines, anywhere in the text, any case.
export function parseSecondReading(text) {
  const t = String(text ?? "");
  const field = (label) => {
    const m = new RegExp(`${label}\\s*:\\s*([^\\n\\r]*)`, "i").exec(t);
    return m ? m[1].trim() : "";
  };
  const side = field("SIDE").toLowerCase();
  const symbol = field("SYMBOL").toUpperCase().replace(/[^A-Z0-9.]/g, "");
  const stop = Number(field("STOP").replace(/[^0-9.]/g, ""));
  return { side: side.startsWith("buy") ? "buy" : side.startsWith("sell") ? "sell" : "none", symbol: symbol || null, stop: stop > 0 ? stop : null };
}

export function readingIssues(reading, order, atr) {
  const issues = [];
  const r = reading || {};
  if (r.side !== order.side) issues.push(`the second reading says ${r.side === "buy" || r.side === "sell" ? r.side : "no order"}`);
  const sym = String(order.symbol || "").toUpperCase();
  if (r.symbol && !r.symbol.startsWith(sym) && !sym.startsWith(r.symbol)) issues.push(`the second reading says ${r.symbol}`);
  const sl = num(order.sl);
  if (r.stop > 0 && sl > 0) {
    const room = num(atr) > 0 ? num(atr) : sl * 0.005;
    if (Math.abs(r.stop - sl) > room) issues.push(`the second reading puts the stop at ${r.stop}`);
  }
  return issues;
}

// A second model call with no tools reads the user's words: the side, market and stop it hears.
export async function secondReading(words, facts, model, ai) {
  try {
    const reply = await ai("second_key", { facts: String(facts ?? "").slice(0, 4000), tools: false }, [{ role: "user", content: String(words ?? "").slice(0, 2000) }], model ? { model } : {});
    if (!reply || reply.ok === false || typeof reply.text !== "string" || !reply.text.trim()) return { ok: false, error: (reply && reply.error) || "no answer" };
    return { ok: true, reading: parseSecondReading(reply.text), model: reply.model || model || null };
  } catch (e) {
    return { ok: false, error: (e && e.message) || "no answer" };
  }
}

const reasonsText = (reply) => {
  const list = Array.isArray(reply && reply.reasons) ? reply.reasons : [];
  const texts = list.map((r) => (typeof r === "string" ? r : r && typeof r.text === "string" ? r.text : "")).filter(Boolean);
  return texts.length ? texts.join("; ") : "";
};

const inMarkets = (symbol, symbols) => {
  const s = String(symbol || "").toUpperCase();
  return symbols.some((p) => s.startsWith(String(p).toUpperCase()));
};

const sideWord = (side) => (side === "sell" ? "sold" : "bought");

export async function placeUnderMandate(card, ctx = {}) {
  const mandate = ctx.mandate || readMandate();
  const args = (card && card.args) || {};
  const desk = ctx.desk;
  const requester = ctx.requester || "agent";
  const who = ctx.who || "Tovik";
  const comment = ctx.comment || "tovik mandate";
  const free = mandate.level === "free" && ctx.agentLevel === "free";
  const receipt = (r) => {
    addReceipt({ by: requester, words: ctx.words || "", reason: args.reason ?? null, ...r });
    return r;
  };
  if (!free && (mandate.level !== "mandate" || ctx.agentLevel !== "mandate")) {
    return { sent: false, why: mandate.level === "free" ? FREE_NOT_YET : "no mandate" };
  }
  if (!free && (!mandate.symbols.length || !inMarkets(args.symbol, mandate.symbols))) return receipt({ sent: false, decision: null, why: OUTSIDE });
  const { volume: _drop, ...rest } = args;
  const asked = Number(args.risk_pct) > 0 ? Number(args.risk_pct) : null;
  const riskPct = free ? (asked ?? mandate.risk) : 0.95 * Math.min(asked ?? mandate.risk, mandate.risk);
  const check = checkOrderCard({ ...rest, risk_pct: riskPct }, ctx.env || {});
  if (!check.ok) return receipt({ sent: false, decision: null, why: check.issues.join("; "), order: check.order || null });
  const order = check.order;
  const market = ctx.market || {};
  const intent = intentIssues(order, { words: ctx.words, bid: market.bid, ask: market.ask, atr: market.atr, positions: ctx.positions, minRR: free ? 0 : mandate.minRR });
  if (intent.length) return receipt({ sent: false, decision: null, why: intent.join("; "), order });
  let second;
  if (mandate.second) {
    const reading = ctx.reading;
    if (!reading || !reading.ok) return receipt({ sent: false, decision: null, why: `no second reading (${(reading && reading.error) || "not asked"}): shown as a card`, order });
    second = { model: reading.model ?? null, reading: reading.reading };
    const disagree = readingIssues(reading.reading, order, market.atr);
    if (disagree.length) return receipt({ sent: false, decision: null, why: disagree.join("; "), order, second });
  }
  const command = { cmd: "order", requester, symbol: order.symbol, side: order.side, kind: order.kind, volume: order.volume, price: order.price, sl: order.sl, tp: order.tp, comment };
  let reply;
  try {
    reply = await desk(command);
  } catch (_) {
    return receipt({ sent: false, decision: null, why: NO_ANSWER_SENT, unknown: true, order, second });
  }
  if (reply && reply.unknown) return receipt({ sent: false, decision: null, why: NO_ANSWER_SENT, unknown: true, order, second });
  const sent = !!(reply && reply.ok === true && reply.decision === "approved");
  const out = {
    sent,
    decision: (reply && reply.decision) || null,
    why: sent ? "" : reasonsText(reply) || (reply && reply.error) || "the risk gate refused it",
    ticket: (reply && reply.ticket) ?? null,
    order,
  };
  if (sent && typeof ctx.toast === "function") {
    const how = who === "Tovik" ? (free ? " at Free" : " under your mandate") : " on Auto";
    ctx.toast(`${who} ${sideWord(order.side)} ${order.volume} ${order.symbol}${how}.`, 4000);
  }
  receipt({ ...out, second });
  return out;
}

export async function changeUnderMandate(card, ctx = {}) {
  const mandate = ctx.mandate || readMandate();
  const manage = (card && card.manage) || {};
  const op = manage.op || {};
  const requester = ctx.requester || "agent";
  const free = mandate.level === "free" && ctx.agentLevel === "free";
  const receipt = (r) => {
    addReceipt({ by: requester, words: ctx.words || "", reason: null, manage: manage.what ?? null, ticket: op.ticket ?? null, ...r });
    return r;
  };
  if (!free && (mandate.level !== "mandate" || ctx.agentLevel !== "mandate")) return { sent: false, why: "no mandate" };
  if (!free && (!mandate.symbols.length || !inMarkets(manage.symbol, mandate.symbols))) return receipt({ sent: false, why: OUTSIDE });
  const command = op.cmd === "close" ? { cmd: "close", requester, ticket: op.ticket } : { cmd: "modify", requester, ticket: op.ticket };
  if (op.cmd === "close" && op.volume !== undefined && op.volume !== null) command.volume = op.volume;
  if (op.cmd !== "close") {
    if (op.sl !== undefined) command.sl = op.sl;
    if (op.tp !== undefined) command.tp = op.tp;
  }
  let reply;
  try {
    reply = await ctx.desk(command);
  } catch (_) {
    return receipt({ sent: false, why: NO_ANSWER_CHANGE, unknown: true });
  }
  if (reply && reply.unknown) return receipt({ sent: false, why: NO_ANSWER_CHANGE, unknown: true });
  const sent = !!(reply && reply.ok === true && (!reply.decision || reply.decision === "approved"));
  return receipt({ sent, why: sent ? "" : reasonsText(reply) || (reply && reply.error) || "the risk gate refused it" });
}
