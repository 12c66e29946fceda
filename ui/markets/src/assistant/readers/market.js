// The readers of the market: quotes, bars, indicators, scans across markets and timeframes,
// levels, sessions, correlation, and the situation they sum up.
import { clampInt, nowMs, pickTimeframe, round, sig, utcText } from "../tool-rules.js";
import { rNow } from "./account.js";
import { atr14, levelsOf, measure, pearson } from "./bar-studies.js";
import { SESSIONS, openSessions } from "./market-hours.js";
import { accountOf, closedBars, dataOf, pipOf, pool, quoteOf, specOf, symbolArg } from "./read-env.js";
import { buildSituationFacts } from "./situation-facts.js";

async function measureOf(env, symbol, tf) {
  return measure(await closedBars(env, symbol, tf), specOf(env, symbol));
}

export const MARKET_READERS = {
  async get_quote(args, env) {
    const symbol = symbolArg(env, args.symbol);
    const q = quoteOf(env, symbol);
    if (!q || !Number.isFinite(q.bid)) return { symbol, error: "no quote yet" };
    return { symbol, bid: q.bid, ask: q.ask, spread_pips: round((q.ask - q.bid) / pipOf(specOf(env, symbol)), 1), data: dataOf(env) };
  },

  async get_bars(args, env) {
    const symbol = symbolArg(env, args.symbol);
    const tf = pickTimeframe(env, args.timeframe);
    const row = (b) => [utcText(b[0]), sig(b[1], 8), sig(b[2], 8), sig(b[3], 8), sig(b[4], 8), Number(b[5]) || 0];
    const base = { symbol, timeframe: tf, columns: "time,open,high,low,close,tick_volume", times_are: (env.brokerClock && env.brokerClock()) || "the broker's server clock", data: dataOf(env) };
    if (args.from === undefined || args.from === null || args.from === "") {
      const bars = await closedBars(env, symbol, tf);
      return { ...base, bars: bars.slice(-clampInt(args.count, 1, 60, 20)).map(row) };
    }
    const read = (t) => {
      const m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}))?$/.exec(String(t).trim());
      return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0)) / 1000 : NaN;
    };
    const from = read(args.from);
    const hasTo = args.to !== undefined && args.to !== null && args.to !== "";
    const to = hasTo ? read(args.to) : null;
    if (!Number.isFinite(from) || (hasTo && !Number.isFinite(to))) return { error: "from and to are YYYY-MM-DD HH:MM on the broker clock" };
    if (hasTo && to < from) return { error: "to is before from" };
    let bars;
    if (typeof env.barsRange === "function") bars = (await env.barsRange(symbol, tf, from, to)) || [];
    else bars = (await closedBars(env, symbol, tf)).filter((b) => b[0] >= from && (to === null || b[0] <= to));
    const out = { ...base, bars: bars.slice(0, 300).map(row) };
    if (bars.length > 300) out.more = `${bars.length - 300} more bars after these: ask for the next window or a higher timeframe`;
    if (!bars.length) out.note = "no bars in that window: the market was closed then, or the broker has no history that far back on this timeframe (try a higher one)";
    return out;
  },

  async get_facts(args, env) {
    const symbol = symbolArg(env, args.symbol);
    const tf = pickTimeframe(env, args.timeframe);
    const bars = typeof env.bars === "function" ? (await env.bars(symbol, tf)) || [] : [];
    const { facts } = buildSituationFacts({ symbol, timeframe: tf, bars, quote: quoteOf(env, symbol), spec: specOf(env, symbol), sample: env.sample, now: nowMs(env) });
    return { symbol, timeframe: tf, facts };
  },

  async get_indicator(args, env) {
    const id = String(args.name ?? "")
      .toLowerCase()
      .replace(/[^a-z0-9_]/g, "");
    const table = env.indicators || {};
    const ind = table[id];
    if (!ind || typeof ind.calc !== "function") return { error: `unknown indicator ${args.name}`, available: Object.keys(table).filter((k) => typeof table[k].calc === "function") };
    const symbol = symbolArg(env, args.symbol);
    const tf = pickTimeframe(env, args.timeframe);
    const params = { ...(ind.params || {}) };
    for (const [k, v] of Object.entries(args.params || {})) if (k in params && Number.isFinite(Number(v))) params[k] = Number(v);
    const bars = await closedBars(env, symbol, tf);
    const out = ind.calc(bars, params) || {};
    const values = {};
    for (const [key, series] of Object.entries(out)) {
      if (!Array.isArray(series)) continue;
      const line = (ind.lines || []).find((l) => l.key === key);
      values[(line && line.name) || key] = series.slice(-5).map((x) => sig(x, 8));
    }
    return { indicator: id, params, symbol, timeframe: tf, last_5_values_oldest_first: values, bar_times: bars.slice(-5).map((b) => utcText(b[0])) };
  },

  async scan_markets(args, env) {
    const tf = args.timeframe || pickTimeframe(env);
    const symbols = args.symbols && args.symbols.length ? args.symbols : [symbolArg(env, "")];
    const rows = await pool(symbols, 4, async (s) => ({ symbol: s, ...(await measureOf(env, s, tf)) }));
    const by = args.sort_by || "change";
    const score = {
      change: (r) => Math.abs(r.change_24_bars_pct),
      volatility: (r) => r.atr_pct_of_price,
      trend: (r) => Math.abs(r.trend_strength_atr),
      range_position: (r) => Math.abs(r.range_position_50_pct - 50),
      rsi: (r) => Math.abs(r.rsi14 - 50),
    }[by];
    rows.sort((a, b) => (a.error ? 1 : 0) - (b.error ? 1 : 0) || (a.error ? 0 : score(b) - score(a)));
    return {
      timeframe: tf,
      scanned: symbols.length,
      sorted_by: by === "change" ? "size of the 24-bar change" : by,
      rows,
      method: "closed bars; trend = EMA20 vs EMA50 and price vs EMA20; strength = (EMA20 - EMA50) / ATR14",
      data: dataOf(env),
    };
  },

  async multi_timeframe(args, env) {
    const symbol = args.symbol || symbolArg(env, "");
    const tfs = args.timeframes && args.timeframes.length ? args.timeframes : ["M15", "H1", "H4", "D1"];
    const rows = await pool(tfs, 4, (tf) => measureOf(env, symbol, tf));
    const by = {};
    tfs.forEach((tf, i) => (by[tf] = rows[i]));
    const ok = rows.filter((r) => !r.error);
    const up = ok.filter((r) => r.trend === "up").length;
    const down = ok.filter((r) => r.trend === "down").length;
    const alignment = !ok.length
      ? "not enough bars"
      : up === ok.length
        ? "up on every timeframe"
        : down === ok.length
          ? "down on every timeframe"
          : `mixed: ${up} up, ${down} down, ${ok.length - up - down} mixed`;
    return { symbol, timeframes: by, alignment, data: dataOf(env) };
  },

  async get_levels(args, env) {
    const symbol = args.symbol || symbolArg(env, "");
    const tf = args.timeframe || pickTimeframe(env);
    const bars = await closedBars(env, symbol, tf);
    const q = quoteOf(env, symbol);
    const r = levelsOf(bars, specOf(env, symbol), args.lookback || 300, args.max_levels || 8, q && q.bid);
    return r.error ? r : { symbol, timeframe: tf, ...r, data: dataOf(env) };
  },

  async session_stats(args, env) {
    const symbol = args.symbol || symbolArg(env, "");
    const bars = await closedBars(env, symbol, "H1");
    if (bars.length < 48) return { error: `only ${bars.length} H1 bars` };
    const pip = pipOf(specOf(env, symbol));
    const byDay = new Map();
    for (const b of bars) {
      const d = Math.floor(b[0] / 86400);
      if (!byDay.has(d)) byDay.set(d, []);
      byDay.get(d).push(b);
    }
    const dayKeys = [...byDay.keys()].sort((a, b) => a - b);
    const today = dayKeys[dayKeys.length - 1];
    const complete = dayKeys.slice(0, -1).slice(-(args.days || 20));
    const range = (list) => (list.length ? Math.max(...list.map((b) => b[2])) - Math.min(...list.map((b) => b[3])) : 0);
    const hourOf = (b) => new Date(b[0] * 1000).getUTCHours();
    const sessions = {};
    for (const [name, a, z] of SESSIONS) {
      const inSession = (b) => hourOf(b) >= a && hourOf(b) < z;
      const ranges = complete.map((d) => range(byDay.get(d).filter(inSession)));
      const shares = complete.map((d, i) => (range(byDay.get(d)) > 0 ? ranges[i] / range(byDay.get(d)) : 0));
      const now = byDay.get(today).filter(inSession);
      sessions[name] = {
        average_range_pips: round(ranges.reduce((x, y) => x + y, 0) / (ranges.length || 1) / pip, 1),
        average_share_of_day_pct: round((shares.reduce((x, y) => x + y, 0) / (shares.length || 1)) * 100, 0),
        today_range_pips: now.length ? round(range(now) / pip, 1) : "not started",
        days: complete.length,
      };
    }
    const hours = Array.from({ length: 24 }, (_, h) => {
      const list = complete.flatMap((d) => byDay.get(d)).filter((b) => hourOf(b) === h);
      return { hour: h, avg: list.length ? list.reduce((x, b) => x + b[2] - b[3], 0) / list.length : 0 };
    });
    const ranked = [...hours].sort((a, b) => b.avg - a.avg);
    const adr = complete.reduce((x, d) => x + range(byDay.get(d)), 0) / (complete.length || 1);
    const tr = range(byDay.get(today));
    const atrs = [];
    for (let i = 15; i <= bars.length; i++) atrs.push(atr14(bars.slice(0, i)));
    const atrNow = atrs[atrs.length - 1];
    const hh = (h) => `${String(h).padStart(2, "0")}:00`;
    return {
      symbol,
      sessions,
      by_hour_utc: Object.fromEntries(hours.map((h) => [hh(h.hour), round(h.avg / pip, 1)])),
      most_active_hours_utc: ranked.slice(0, 4).map((h) => hh(h.hour)),
      quietest_hours_utc: ranked.slice(-3).map((h) => hh(h.hour)),
      average_daily_range_pips: round(adr / pip, 1),
      today_range_pips: round(tr / pip, 1),
      today_pct_of_average: adr > 0 ? round((tr / adr) * 100, 0) : null,
      atr14_h1_pips: round(atrNow / pip, 1),
      atr_percentile_in_history: round((atrs.filter((a) => a <= atrNow).length / atrs.length) * 100, 0),
      method: "H1 bars, UTC days; sessions overlap (London and New York share 12:00-16:00)",
      data: dataOf(env),
    };
  },

  async correlation(args, env) {
    const tf = args.timeframe || "H1";
    const n = args.bars || 200;
    const symbols = (args.symbols && args.symbols.length ? args.symbols : [symbolArg(env, "")]).slice(0, 8);
    if (symbols.length < 2) return { error: "name at least two symbols" };
    const series = await pool(symbols, 4, async (s) => {
      const bars = (await closedBars(env, s, tf)).slice(-(n + 1));
      const m = new Map();
      for (let i = 1; i < bars.length; i++) m.set(bars[i][0], Math.log(bars[i][4] / bars[i - 1][4]));
      return m;
    });
    const pairs = [];
    for (let i = 0; i < symbols.length; i++) {
      for (let j = i + 1; j < symbols.length; j++) {
        const a = [];
        const b = [];
        if (series[i] instanceof Map && series[j] instanceof Map) {
          for (const [t, r] of series[i]) if (series[j].has(t)) a.push(r), b.push(series[j].get(t));
        }
        if (a.length < 20) {
          pairs.push({ pair: `${symbols[i]}/${symbols[j]}`, corr: null, note: "too few shared bars" });
          continue;
        }
        const c = pearson(a, b);
        const s = Math.abs(c);
        const dir = c >= 0 ? "together" : "opposite";
        pairs.push({ pair: `${symbols[i]}/${symbols[j]}`, corr: round(c), shared_bars: a.length, reads: s >= 0.7 ? `move ${dir} strongly` : s >= 0.4 ? `often move ${dir}` : "little relation" });
      }
    }
    pairs.sort((x, y) => Math.abs(y.corr ?? 0) - Math.abs(x.corr ?? 0));
    return { timeframe: tf, pairs, method: `Pearson correlation of ${tf} log returns on shared bar times, last ${n} bars`, data: dataOf(env) };
  },

  async get_situation(args, env) {
    const symbol = symbolArg(env, args.symbol);
    const tf = pickTimeframe(env, args.timeframe);
    const full = args.detail === "full";
    const next = { M1: "M15", M5: "H1", M15: "H1", M30: "H4", H1: "H4", H4: "D1", D1: "D1" }[tf];
    const safe = (p) => Promise.resolve(p).catch((e) => ({ error: String((e && e.message) || e).slice(0, 120) }));
    const events = () => {
      if (!env.news || typeof env.news.economic !== "function") return { note: "no economic calendar here" };
      return Promise.race([env.news.economic({ impact: "high", hours: full ? 24 : 6, symbol }), new Promise((r) => setTimeout(() => r({ error: "calendar slow, skipped" }), 3000))]);
    };
    const [mtf, lv, ev] = await Promise.all([
      safe(MARKET_READERS.multi_timeframe({ symbol, timeframes: [...new Set([tf, next])] }, env)),
      safe(MARKET_READERS.get_levels({ symbol, timeframe: tf, max_levels: full ? 8 : 4 }, env)),
      safe(events()),
    ]);
    const q = quoteOf(env, symbol);
    const pip = pipOf(specOf(env, symbol));
    const now = nowMs(env);
    const open = openSessions(now);
    const out = {
      symbol,
      timeframe: tf,
      utc: utcText(now / 1000),
      session: open.length ? open.join(" + ") : "between sessions",
      quote: q && Number.isFinite(q.bid) ? { bid: q.bid, ask: q.ask, spread_pips: round((q.ask - q.bid) / pip, 1) } : "no quote yet",
    };
    if (mtf.error) out.trend_error = mtf.error;
    else {
      out.trend = Object.fromEntries(Object.entries(mtf.timeframes).map(([k, m]) => [k, Object.fromEntries(Object.entries(m).filter(([, x]) => x !== null && typeof x !== "object"))]));
      out.alignment = mtf.alignment;
    }
    if (lv.error) out.levels = { error: lv.error };
    else {
      const near = (l) => (l ? { price: l.price, pips: l.distance_pips, touches: l.touches } : null);
      out.levels = { nearest_above: near(lv.nearest_above), nearest_below: near(lv.nearest_below), previous_day: lv.previous_day, structure: lv.structure, atr14_pips: lv.atr14_pips };
      if (full) Object.assign(out.levels, { all: lv.levels, round_numbers: lv.round_numbers, last_swings: lv.last_swings });
    }
    if (ev && Array.isArray(ev.events)) {
      out.high_impact_events = ev.events.slice(0, full ? 8 : 3).map((e) => ({ name: e.event, currency: e.currency, utc: e.utc, in_minutes: Math.round((Date.parse(`${e.utc.replace(" ", "T")}:00Z`) - now) / 60000) }));
    } else out.high_impact_events = ev;
    const positions = (accountOf(env).positions || []).filter((p) => p.symbol === symbol);
    if (env.self) {
      out.your_trades_here = positions
        .filter((p) => p.requester === env.self)
        .map((p) => ({ ticket: p.ticket, side: p.side, volume: p.volume, entry: p.entry, stop: p.sl || "none", target: p.tp || "none", r_now: rNow(p, q), pnl: round(p.pnl) }));
    } else out.positions_here = positions.length;
    out.next = positions.length
      ? "Judge your trade here against its reason first; manage_position acts on it."
      : 'For more detail: get_levels, multi_timeframe, get_bars or session_stats on this market; detail "full" here lists every level and event.';
    out.data = dataOf(env);
    return out;
  },
};
