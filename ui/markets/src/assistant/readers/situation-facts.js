// The situation facts block the assistant reads first: one line per fact about the market,
// the account, its limits, the calendar and the journal, each only when its data exists.
import { round, utcText } from "../tool-rules.js";
import { atr14, dailyBars, emaFirst } from "./bar-studies.js";
import { brokerOffset, offsetText, openSessions } from "./market-hours.js";
import { pipOf } from "./read-env.js";

// The situation facts: one line per fact, each only when its data exists.
export function buildSituationFacts(o) {
  const { symbol, timeframe, bars = [], quote, spec, account, limits, calendar, journal, style, indicators, sample, now = Date.now() } = o;
  const f = {};
  const digits = spec && Number.isInteger(spec.digits) ? spec.digits : 5;
  const px = (v) => (Number.isFinite(v) ? Number(v).toFixed(digits) : null);
  const pip = pipOf(spec);
  const pips = (d) => (Number(d) / pip).toFixed(1);
  const closed = bars.length ? bars.slice(0, -1) : [];
  f.symbol = symbol;
  f.timeframe = timeframe;
  f.data = sample ? "SAMPLE (synthetic, not market prices)" : "live feed";
  f.time_utc = `${utcText(now / 1000)}`;
  if (quote && Number.isFinite(quote.bid)) {
    f.bid = px(quote.bid);
    f.ask = px(quote.ask);
    f.spread_pips = pips(quote.ask - quote.bid);
  }
  const off = brokerOffset(quote, now);
  if (off !== null) {
    f.broker_time = utcText(now / 1000 + off * 3600);
    f.broker_utc_offset = offsetText(off);
    f.bar_times = "the broker's clock (broker_time)";
  }
  const price = quote && Number.isFinite(quote.bid) ? quote.bid : bars.length ? bars[bars.length - 1][4] : NaN;
  const days = dailyBars(bars);
  if (days.length >= 2) {
    const y = days[days.length - 2];
    const t = days[days.length - 1];
    const before = days.slice(Math.max(0, days.length - 21), -1);
    const adr = before.reduce((a, d) => a + (d.high - d.low), 0) / before.length;
    f.yesterday_high = px(y.high);
    f.yesterday_low = px(y.low);
    f.yesterday_close = px(y.close);
    f.today_open = px(t.open);
    f.today_high = px(t.high);
    f.today_low = px(t.low);
    f.change_today_pips = pips(price - t.open);
    f.change_today_pct = (((price - t.open) / t.open) * 100).toFixed(2);
    f.today_range_pips = pips(t.high - t.low);
    f.average_daily_range_pips = pips(adr);
    f.days_in_average = before.length;
    f.today_range_pct_of_average = adr > 0 ? (((t.high - t.low) / adr) * 100).toFixed(0) : "0";
    const rel = (lvl) => (price < lvl ? `${pips(lvl - price)} pips below it` : `${pips(price - lvl)} pips above it`);
    f.price_vs_yesterday_high = rel(y.high);
    f.price_vs_yesterday_low = rel(y.low);
  }
  if (bars.length > 15) f.atr14_pips = pips(atr14(bars));
  if (bars.length >= 50) {
    const closes = bars.map((b) => b[4]);
    const e20 = emaFirst(closes, 20);
    const e50 = emaFirst(closes, 50);
    const last = closes[closes.length - 1];
    const w = bars.slice(-50);
    f.ema20 = px(e20.at(-1));
    f.ema50 = px(e50.at(-1));
    f.price_vs_ema20 = last >= e20.at(-1) ? "above" : "below";
    f.price_vs_ema50 = last >= e50.at(-1) ? "above" : "below";
    f.ema50_change_last_10_bars_pips = pips(e50.at(-1) - e50.at(-11));
    f.high_last_50_bars = px(Math.max(...w.map((b) => b[2])));
    f.low_last_50_bars = px(Math.min(...w.map((b) => b[3])));
    f.up_bars_of_last_50 = w.filter((b) => b[4] > b[1]).length;
  }
  const open = openSessions(now);
  f.sessions_open = open.length ? open.join(", ") : "none (between sessions)";
  if (indicators && indicators.length) f.indicators_on_chart = indicators.join(", ");
  if (account && typeof account === "object" && Number.isFinite(account.balance)) {
    f.account = account.paper ? "Tovik Demo (simulated fills, no real money)" : account.label || "active account";
    f.balance = Number(account.balance).toFixed(2);
    const positions = account.positions || [];
    const openPnl = positions.reduce((a, p) => a + (Number(p.pnl) || 0), 0);
    f.equity = (account.balance + openPnl).toFixed(2);
    if (Number.isFinite(account.day_start)) f.day_pnl = (account.balance + openPnl - account.day_start).toFixed(2);
    if (spec && spec.tick_size > 0 && spec.tick_value > 0) f.value_per_pip_per_lot = ((pip / spec.tick_size) * spec.tick_value).toFixed(2);
    if (spec && /(^|[\\/])cent([\\/]|$)/i.test(String(spec.path || ""))) {
      f.account_units = `cent account: balance, equity and P/L are US cents (${Math.round(account.balance)} cents = $${(account.balance / 100).toFixed(2)})`;
    }
    f.open_positions = positions.length
      ? positions
          .map((p) => `${p.side} ${p.volume} ${p.symbol} @ ${p.entry} ${p.sl ? `stop ${p.sl}` : "no stop"}${p.tp ? ` target ${p.tp}` : ""} P/L ${(Number(p.pnl) || 0).toFixed(2)}`)
          .join("; ")
      : "none";
    const dayStart = Math.floor(now / 86400000) * 86400000;
    const today = (account.history || []).filter((t) => t.close_ms >= dayStart);
    f.closed_today = today.length
      ? `${today.length}, net ${today.reduce((a, t) => a + (Number(t.pnl) || 0), 0).toFixed(2)}: ${today
          .slice(-6)
          .map((t) => `${t.side} ${t.symbol} ${(Number(t.pnl) || 0).toFixed(2)}`)
          .join("; ")}`
      : "none";
    f.pending_orders = (account.orders || []).length;
    f.bots_running = (account.bots || []).filter((b) => b && b.running).length;
  }
  if (limits && typeof limits === "object") {
    const v = (x) => (x === null || x === undefined || x === "" ? "off" : x);
    f.daily_loss_limit_pct = v(limits.daily);
    f.max_risk_per_trade_pct = v(limits.risk);
    f.news_blackout_min = v(limits.news);
    f.max_lots_per_order = v(limits.lots);
    f.rule_pause_minutes_after_loss = v(limits.cool);
    f.rule_stop_after_losses_in_a_row = v(limits.streak);
    f.rule_max_trades_a_day = v(limits.trades);
    f.rule_no_trade_windows_utc = Array.isArray(limits.windows) && limits.windows.length ? limits.windows.map((w) => w.join("-")).join(", ") : "none";
    if (account && limits.daily > 0 && Number.isFinite(account.day_start) && Number.isFinite(account.equity)) {
      const used = Math.max(0, account.day_start - account.equity);
      f.daily_loss_used_pct_of_limit = ((used / ((account.day_start * limits.daily) / 100)) * 100).toFixed(0);
    }
  }
  if (Array.isArray(calendar)) {
    const soon = calendar.filter((e) => e.time * 1000 >= now && e.time * 1000 <= now + 86400000).slice(0, 5);
    f.events_next_24h = soon.length
      ? soon.map((e) => `${e.name} at ${utcText(e.time).slice(11)} UTC (in ${Math.round((e.time * 1000 - now) / 60000)} min)`).join("; ")
      : "none on the user’s calendar";
  }
  if (journal) {
    f.journal_30d = journal.with_stop
      ? `${journal.trades} trades, ${journal.with_stop} with a stop: win rate ${round(journal.win, 0)}%, expectancy ${round(journal.mean)} R, total ${round(journal.total)} R, max drawdown ${round(journal.dd)} R`
      : `${journal.trades} trades, none with a stop to measure in R`;
  }
  if (style) f.trader_style = style;
  if (closed.length) {
    f.last_12_bars = closed
      .slice(-12)
      .map((b) => `${utcText(b[0]).slice(11)} O${px(b[1])} H${px(b[2])} L${px(b[3])} C${px(b[4])}`)
      .join(" | ");
  }
  return { facts: f, text: Object.entries(f).map(([k, v]) => `${k}: ${v}`).join("\n") };
}
