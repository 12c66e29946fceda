// The readers of the trader's record: the closed trades by period and by group, and the saved
// backtests side by side.
import { clampInt, nowMs, round, utcText } from "../tool-rules.js";
import { accountOf } from "./read-env.js";

export const JOURNAL_READERS = {
  async get_journal(args, env) {
    const now = nowMs(env);
    const d = new Date(now);
    const day0 = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate());
    const period = String(args.period ?? "").toLowerCase();
    const win = {
      today: [day0, Infinity],
      yesterday: [day0 - 86400000, day0],
      week: [day0 - ((d.getUTCDay() + 6) % 7) * 86400000, Infinity],
      month: [Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), 1), Infinity],
    }[period] || [now - clampInt(args.days, 1, 365, 30) * 86400000, Infinity];
    const all = (accountOf(env).history || []).filter((t) => t.close_ms >= win[0] && t.close_ms < win[1]);
    const trades = env.self ? all.filter((t) => t.requester === env.self) : all;
    const out = { period: win === undefined ? null : period || `last ${clampInt(args.days, 1, 365, 30)} days`, trades: trades.length, net: round(trades.reduce((x, t) => x + (Number(t.pnl) || 0), 0)) };
    const r = typeof env.rSummary === "function" ? env.rSummary(trades) : null;
    if (r && r.n > 0) {
      out.in_r = {
        trades_with_stop: r.n,
        trades_without_stop: r.skipped,
        win_rate_pct: round(r.win, 1),
        expectancy_r: round(r.mean),
        total_r: round(r.total),
        profit_factor: Number.isFinite(r.pf) ? round(r.pf) : "no losses",
        max_drawdown_r: round(r.dd),
        worst_losing_streak: r.worstStreak,
      };
    } else {
      out.in_r = {
        trades_with_stop: 0,
        note: "The trade history does not carry the stop of these trades (MT5 keeps it on the order, not the deal), so R cannot be computed. Do not say the trader trades without stops; use net, win rate and sizes instead.",
      };
    }
    const by = {};
    for (const t of trades) {
      const b = (by[t.symbol] ||= { trades: 0, net: 0 });
      b.trades += 1;
      b.net = round(b.net + (Number(t.pnl) || 0));
    }
    out.by_symbol = by;
    out.trades_list = trades.slice(period ? -30 : -8);
    if (env.self) {
      const others = all.filter((t) => t.requester !== env.self);
      out.other_trades = { trades: others.length, net: round(others.reduce((x, t) => x + (Number(t.pnl) || 0), 0)) };
    }
    return out;
  },

  async compare_backtests(args, env) {
    const runs = typeof env.runs === "function" ? env.runs() || [] : [];
    if (!runs.length) return { error: "no backtests saved yet" };
    let pick = runs.slice(0, args.last || 4);
    if (args.strategies && args.strategies.length) {
      const want = args.strategies.map((s) => s.toLowerCase());
      pick = runs.filter((r) => want.includes(String(r.strategy_id ?? r.id ?? "").toLowerCase()) || want.includes(String(r.name ?? r.strategy ?? "").toLowerCase()));
      if (!pick.length) return { error: "none of those strategies has a saved backtest", available: [...new Set(runs.map((r) => r.name ?? r.strategy))].slice(0, 20) };
    }
    const rows = pick.map((r) => {
      const s = r.summary || r.report || r;
      const row = {
        strategy: r.name ?? r.strategy,
        symbol: r.symbol,
        timeframe: r.tf ?? r.timeframe,
        trades: s.trades,
        net: round(s.net),
        profit_factor: Number.isFinite(s.profit_factor ?? s.pf) ? round(s.profit_factor ?? s.pf) : "no losses",
        win_rate_pct: round(s.win_rate ?? s.win_rate_pct, 1),
        max_drawdown_pct: round(s.max_drawdown_pct ?? s.dd, 2),
        at_utc: Number.isFinite(r.at) ? utcText(r.at / 1000) : null,
        data: "SAMPLE",
      };
      if (row.trades < 30) row.thin = "under 30 trades";
      return row;
    });
    const pf = (r) => (r.profit_factor === "no losses" ? 99 : r.profit_factor);
    const best = (f, lo) => rows.reduce((a, b) => (lo ? f(b) < f(a) : f(b) > f(a)) ? b : a).strategy;
    const out = { rows, highest_profit_factor: best(pf), highest_net: best((r) => r.net), lowest_drawdown: best((r) => r.max_drawdown_pct, true) };
    if (new Set(rows.map((r) => `${r.symbol} ${r.timeframe}`)).size > 1) out.caution = "runs are on different markets or timeframes: compare with care";
    return out;
  },

  async journal_stats(args, env) {
    const days = args.days || 90;
    const since = nowMs(env) - days * 86400000;
    const trades = (accountOf(env).history || []).filter((t) => t.close_ms >= since && (!env.self || t.requester === env.self));
    if (!trades.length) return { days, trades: 0, note: "no closed trades in this window" };
    const hh = (ms) => `${String(new Date(ms).getUTCHours()).padStart(2, "0")}:00 UTC`;
    const hold = (t) => {
      const m = (t.close_ms - t.open_ms) / 60000;
      if (!Number.isFinite(m)) return "unknown";
      return m < 15 ? "under 15 min" : m < 60 ? "15-60 min" : m < 240 ? "1-4 h" : m < 1440 ? "4-24 h" : "over a day";
    };
    const keys = {
      hour: (t) => hh(t.open_ms),
      weekday: (t) => ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"][new Date(t.open_ms).getUTCDay()],
      symbol: (t) => t.symbol,
      side: (t) => t.side,
      setup: (t) => String(t.setup || t.comment || t.plan || (t.requester && t.requester !== "human" ? t.requester : "") || "manual").slice(0, 40),
      hold,
    };
    const group = (fn) => {
      const m = new Map();
      for (const t of trades) {
        const k = fn(t);
        if (!m.has(k)) m.set(k, []);
        m.get(k).push(t);
      }
      return [...m].map(([key, list]) => {
        const rs = list.filter((t) => Number.isFinite(t.r)).map((t) => t.r);
        return {
          key,
          trades: list.length,
          win_rate_pct: round((list.filter((t) => t.pnl > 0).length / list.length) * 100, 1),
          net: round(list.reduce((a, t) => a + (Number(t.pnl) || 0), 0)),
          avg_r: rs.length ? round(rs.reduce((a, b) => a + b, 0) / rs.length) : null,
        };
      }).sort((a, b) => b.net - a.net);
    };
    const by = args.group_by || "all";
    const out = { days, trades: trades.length };
    if (by === "all") for (const k of Object.keys(keys)) out[`by_${k}`] = group(keys[k]);
    else out[`by_${by}`] = group(keys[by]);
    const hours = group(keys.hour).filter((g) => g.trades >= 3);
    if (hours.length) {
      out.best_hour = hours[0].key;
      out.worst_hour = hours[hours.length - 1].key;
    }
    if (trades.length < 30) out.sample_note = `only ${trades.length} trades: read the groups as a description, not a pattern`;
    return out;
  },
};
