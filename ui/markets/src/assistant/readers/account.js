// The readers of the account: positions and who opened them, the risk settings and the gate's
// decisions, and what each open position risks to its stop.
import { clampInt, round, utcText } from "../tool-rules.js";
import { atr14 } from "./bar-studies.js";
import { calendarSoon } from "./calendar.js";
import { eventConcerns, marketCurrencies } from "./currencies.js";
import { accountOf, closedBars, pipOf, pool, quoteOf, specOf } from "./read-env.js";

export function rNow(p, q) {
  if (!p.risk0 || !q) return null;
  const dir = p.side === "buy" ? 1 : -1;
  const price = p.side === "buy" ? q.bid : q.ask;
  return round(((price - p.entry) * dir) / p.risk0);
}
export function riskMoney(p, spec) {
  if (!p.sl || !spec || !(spec.tick_size > 0)) return null;
  return round((Math.abs(p.entry - p.sl) * spec.tick_value * p.volume) / spec.tick_size);
}

export const ACCOUNT_READERS = {
  async get_positions(args, env) {
    const a = accountOf(env);
    const mine = (p) => !env.self || p.requester === env.self;
    const row = (p) => {
      const spec = specOf(env, p.symbol);
      return {
        ticket: p.ticket,
        symbol: p.symbol,
        side: p.side,
        volume: p.volume,
        entry: p.entry,
        stop: p.sl || "none",
        target: p.tp || "none",
        pnl: round(p.pnl),
        risk_money: riskMoney(p, spec),
        r_now: rNow(p, quoteOf(env, p.symbol)),
        plan: p.manage || null,
        opened_by: p.requester || "human",
      };
    };
    const positions = a.positions || [];
    const orders = a.orders || [];
    if (!env.self) return { account: a.label || "active account", equity: a.equity, balance: a.balance, positions: positions.map(row), pending_orders: orders };
    const others = positions.filter((p) => !mine(p));
    const net = new Map();
    for (const p of others) net.set(p.symbol, (net.get(p.symbol) || 0) + (p.side === "buy" ? 1 : -1) * p.volume);
    const entries = [...net].filter(([, v]) => Math.abs(v) > 1e-9).map(([s, v]) => `net ${v > 0 ? "long" : "short"} ${s} ${Math.abs(v).toFixed(2)}`);
    const line = others.length
      ? `${others.length} other position${others.length > 1 ? "s" : ""} (not yours)${entries.length ? `: ${entries.join(", ")}` : ""}. get_other_trades lists them.`
      : "No other positions on the account.";
    return { your_trades: positions.filter(mine).map(row), your_pending_orders: orders.filter(mine), account_line: line };
  },

  async get_other_trades(args, env) {
    const a = accountOf(env);
    return {
      other_trades: (a.positions || []).filter((p) => p.requester !== env.self).map((p) => ({ symbol: p.symbol, side: p.side, volume: p.volume, entry: p.entry, pnl: round(p.pnl) })),
      note: "Not yours: read-only. Use this to check exposure overlap before opening a new position.",
    };
  },

  async get_risk(args, env) {
    const a = accountOf(env);
    const l = a.limits || {};
    const used = Math.max(0, (a.day_start || 0) - (a.equity || 0));
    return {
      max_risk_per_trade_pct: l.risk || null,
      max_lots_per_order: l.lots || null,
      daily_loss_limit_pct: l.daily || null,
      max_open_positions: l.pos || null,
      stop_required: !!l.sl,
      daily_loss_used: round(used),
      daily_loss_left: l.daily ? round(Math.max(0, ((a.day_start || 0) * l.daily) / 100 - used)) : null,
      your_rules: {
        pause_minutes_after_a_loss: l.cool || null,
        stop_after_losses_in_a_row: l.streak || null,
        max_trades_a_day: l.trades || null,
        no_trade_windows_utc: Array.isArray(l.windows) ? l.windows : [],
      },
      prop_rule_pack: l.pack || "none",
      kill_switch_on: !!a.kill,
      real_money_orders_allowed: !!l.real,
    };
  },

  async get_gate_log(args, env) {
    const log = accountOf(env).log || [];
    return {
      decisions: log.slice(0, clampInt(args.count, 1, 30, 10)).map((e) => ({
        at_utc: utcText(e.at_ms / 1000),
        who: e.requester || "human",
        what: e.action,
        result: e.result,
        reasons: (e.reasons || []).map((r) => (r && r.text) || String(r)),
      })),
    };
  },

  async explain_position_risk(args, env) {
    const a = accountOf(env);
    const all = a.positions || [];
    const list = args.ticket ? all.filter((p) => String(p.ticket) === String(args.ticket)) : all;
    if (!list.length) return { error: args.ticket ? `no open position with ticket ${args.ticket}` : "no open positions", open_tickets: all.map((p) => p.ticket) };
    const l = a.limits || {};
    const used = Math.max(0, (a.day_start || 0) - (a.equity || 0));
    const left = l.daily ? Math.max(0, ((a.day_start || 0) * l.daily) / 100 - used) : null;
    const events = env.news && typeof env.news.economic === "function" ? await Promise.resolve(env.news.economic({ impact: "high", hours: 24 })).catch(() => null) : null;
    const rows = await pool(list, 3, async (p) => {
      const spec = specOf(env, p.symbol) || {};
      const pip = pipOf(spec);
      const perPip = spec.tick_size > 0 ? (pip / spec.tick_size) * (spec.tick_value || 0) * p.volume : null;
      const q = quoteOf(env, p.symbol);
      const mkt = q ? (p.side === "buy" ? q.bid : q.ask) : p.price;
      const row = { ticket: p.ticket, symbol: p.symbol, side: p.side, volume: p.volume, money_per_pip: round(perPip) };
      if (p.sl) {
        const atEntry = riskMoney(p, spec);
        row.risk_at_entry_money = atEntry;
        row.risk_at_entry_pct_of_equity = a.equity > 0 && atEntry !== null ? round((atEntry / a.equity) * 100) : null;
        const pips = Math.abs(mkt - p.sl) / pip;
        const money = perPip !== null ? pips * perPip * (((mkt - p.sl) * (p.side === "buy" ? 1 : -1)) >= 0 ? 1 : -1) : null;
        row.if_stopped_from_here = { pips: round(pips, 1), money: round(money), pct_of_daily_loss_left: left ? round((money / left) * 100, 0) : null };
        const h1 = await closedBars(env, p.symbol, "H1");
        const atr = atr14(h1);
        row.stop_distance_atr_h1 = Number.isFinite(atr) && atr > 0 ? round(Math.abs(mkt - p.sl) / atr) : null;
      } else row.warning = `no stop: the loss is not capped; each pip costs ${round(perPip)}`;
      row.r_now = rNow(p, q);
      const cur = marketCurrencies(p.symbol);
      row.events_next_24h = [
        ...calendarSoon(env, 24).filter((e) => eventConcerns(e.name, cur)),
        ...((events && events.events) || []).filter((e) => cur.includes(String(e.currency).toUpperCase())),
      ];
      return row;
    });
    const total = rows.reduce((s, r) => s + ((r.if_stopped_from_here && r.if_stopped_from_here.money) || 0), 0);
    return {
      positions: rows,
      equity: a.equity,
      daily_loss_left: left === null ? null : round(left),
      total_risk_to_stops_money: round(total),
      total_risk_pct_of_equity: a.equity > 0 ? round((total / a.equity) * 100) : null,
      positions_without_stop: rows.filter((r) => r.warning).length,
    };
  },
};
