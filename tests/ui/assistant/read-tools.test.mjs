// The reading tools on small bar fixtures whose figures are worked out by hand, account reads on
// fixture desk states, the situation facts block and the news facility's cache.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { measure } from "../../../ui/markets/src/assistant/readers/bar-studies.js";
import { brokerOffset } from "../../../ui/markets/src/assistant/readers/market-hours.js";
import { makeNews } from "../../../ui/markets/src/assistant/readers/news-feed.js";
import { buildSituationFacts } from "../../../ui/markets/src/assistant/readers/situation-facts.js";
import { runAssistantTool } from "../../../ui/markets/src/assistant/tool-catalogue.js";

const H = 3600;
const T0 = Date.UTC(2026, 0, 5) / 1000;
// A steady climb: each close 0.001 above the last, high and low 0.0005 either side.
const climb = (n, tf = H) => Array.from({ length: n }, (_, i) => {
  const c = 1 + i * 0.001;
  return [T0 + i * tf, c - 0.0002, c + 0.0005, c - 0.0005, c, 10];
});

function marketEnv(bars, extra = {}) {
  return {
    active: () => ({ symbol: "EURUSD", tf: "H1" }),
    spec: (s) => (["EURUSD", "GBPUSD"].includes(s) ? { digits: 5, point: 0.00001, pip: 0.0001, tick_size: 0.00001, tick_value: 1, volume_min: 0.01 } : null),
    quote: () => ({ bid: 1.1, ask: 1.1001 }),
    bars: async (symbol, tf) => (typeof bars === "function" ? bars(symbol, tf) : bars),
    ...extra,
  };
}

test("measure of a steady climb, by hand", () => {
  const m = measure(climb(80), { pip: 0.0001 });
  // last 1.079; 24 bars back 1.055; true range 0.0015 (high against the previous close);
  // seeded EMAs lag (n - 1) / 2 steps: EMA20 - EMA50 = (24.5 - 9.5) x 0.001 = 0.015 = 10 ATR.
  assert.deepEqual(
    { ...m, atr_pct_of_price: undefined },
    { last: 1.079, change_24_bars_pct: 2.27, atr14_pips: 15, atr_pct_of_price: undefined, rsi14: 100, trend: "up", trend_strength_atr: 10, range_position_50_pct: 99, note: "at its 50-bar high" },
  );
  assert.deepEqual(measure(climb(59)), { error: "only 59 closed bars: not enough to measure" });
});

test("scan_markets puts a row without enough bars last; multi_timeframe reads the alignment", async () => {
  const env = marketEnv((s) => (s === "GBPUSD" ? climb(60) : climb(82)));
  const scan = await runAssistantTool("scan_markets", { symbols: "GBPUSD EURUSD" }, env);
  assert.deepEqual(scan.rows.map((r) => [r.symbol, r.error || r.trend]), [["EURUSD", "up"], ["GBPUSD", "only 59 closed bars: not enough to measure"]]);
  const mtf = await runAssistantTool("multi_timeframe", { timeframes: ["H1", "H4"] }, env);
  assert.equal(mtf.alignment, "up on every timeframe");
});

test("get_levels groups swings of a zigzag and names the structure", async () => {
  // A zigzag between 1.1000 and 1.1100 every 10 bars, 120 closed bars.
  const bars = Array.from({ length: 121 }, (_, i) => {
    const k = i % 20;
    const c = 1.1 + (k <= 10 ? k : 20 - k) * 0.001;
    return [T0 + i * H, c, c + 0.0002, c - 0.0002, c, 1];
  });
  const out = await runAssistantTool("get_levels", { lookback: 100 }, marketEnv(bars, { quote: () => ({ bid: 1.105, ask: 1.1051 }) }));
  assert.equal(out.nearest_above.price, 1.1102);
  assert.equal(out.nearest_below.price, 1.0998);
  assert.ok(out.nearest_above.touches >= 4);
  assert.equal(out.structure, "mixed swings (range or turn)");
  assert.deepEqual(await runAssistantTool("get_levels", {}, marketEnv(climb(21))), { error: "only 20 closed bars" });
});

test("session_stats: each UTC hour's range, the busiest and quietest hours, complete days only", async () => {
  // Three whole days of H1 bars, each bar (hour + 1) pips high, then the forming bar of day four.
  const bars = Array.from({ length: 73 }, (_, i) => {
    const h = i % 24;
    return [T0 + i * H, 1.1, 1.1 + (h + 1) * 0.0001, 1.1, 1.1, 1];
  });
  const out = await runAssistantTool("session_stats", {}, marketEnv(bars));
  assert.equal(out.by_hour_utc["05:00"], 6);
  assert.deepEqual(out.most_active_hours_utc, ["23:00", "22:00", "21:00", "20:00"]);
  assert.deepEqual(out.quietest_hours_utc, ["02:00", "01:00", "00:00"]);
  // Tokyo 00-09 spans 1 to 9 pips: a range of 9 pips, London 07-16 of 16, both on 2 complete days.
  assert.deepEqual([out.sessions.Tokyo.average_range_pips, out.sessions.London.average_range_pips, out.sessions.London.days], [9, 16, 2]);
  assert.equal(out.average_daily_range_pips, 24);
  assert.equal((await runAssistantTool("session_stats", {}, marketEnv(climb(40)))).error, "only 39 H1 bars");
});

test("get_situation gathers trend, levels and events; a slow calendar or none is named", async () => {
  const now = Date.UTC(2026, 0, 9, 13);
  const economic = async () => ({ events: [{ event: "CPI", currency: "USD", utc: "2026-01-09 14:00", impact: "high" }] });
  const env = marketEnv(climb(120), { now, news: { economic }, account: () => ({ positions: [{ symbol: "EURUSD", side: "buy", volume: 1, entry: 1.05 }] }) });
  const out = await runAssistantTool("get_situation", { symbol: "eurusd", timeframe: "h1" }, env);
  assert.deepEqual([out.symbol, out.timeframe, out.session, out.alignment], ["EURUSD", "H1", "London + New York", "up on every timeframe"]);
  assert.deepEqual(Object.keys(out.trend), ["H1", "H4"]);
  assert.deepEqual(out.high_impact_events, [{ name: "CPI", currency: "USD", utc: "2026-01-09 14:00", in_minutes: 60 }]);
  assert.equal(out.positions_here, 1);
  assert.equal(out.next, "Judge your trade here against its reason first; manage_position acts on it.");
  const bare = await runAssistantTool("get_situation", { symbol: "EURUSD" }, marketEnv(climb(120), { now }));
  assert.deepEqual(bare.high_impact_events, { note: "no economic calendar here" });
});

test("broker offset: within 10 minutes of a whole hour only", () => {
  const now = Date.UTC(2026, 0, 5, 12);
  assert.equal(brokerOffset({ time_msc: now + 3 * 3600000 + 4 * 60000 }, now), 3);
  assert.equal(brokerOffset({ time_msc: now + 3 * 3600000 + 20 * 60000 }, now), null);
  assert.equal(brokerOffset({ time: (now - 15 * 3600000) / 1000 }, now), null);
});

test("get_bars, correlation, execution_cost and calc_profit answer their figures and errors", async () => {
  const env = marketEnv(climb(100));
  assert.equal((await runAssistantTool("get_bars", { count: 500 }, env)).bars.length, 60);
  assert.deepEqual((await runAssistantTool("get_bars", { count: 2 }, env)).bars[1], ["2026-01-09 02:00", 1.0978, 1.0985, 1.0975, 1.098, 10]);
  assert.equal((await runAssistantTool("get_bars", { from: "2026-01-06", to: "2026-01-05 10:00" }, env)).error, "to is before from");
  assert.equal((await runAssistantTool("correlation", {}, env)).error, "name at least two symbols");
  const corr = await runAssistantTool("correlation", { symbols: "EURUSD,GBPUSD", bars: 60 }, env);
  assert.deepEqual([corr.pairs[0].pair, corr.pairs[0].reads], ["EURUSD/GBPUSD", "move together strongly"]);

  // M1 ATR 15 pips (0.0015); spreads of 65% and of exactly 30% of it.
  const reads = [];
  for (const spread of [0.000975, 0.00045]) {
    const e = marketEnv(climb(40), { quote: () => ({ bid: 1.1, ask: 1.1 + spread }) });
    reads.push((await runAssistantTool("execution_cost", { volume: 1, target_pips: 20 }, e)).read);
  }
  assert.match(reads[0], /^The spread is 65% of an M1 bar's range: M1 scalps pay most/);
  assert.match(reads[1], /^The spread is 30% of an M1 bar's range: scalps need targets/);
  const p = await runAssistantTool("calc_profit", { side: "sell", lots: 2, entry: 1.1050 }, env);
  // exit at the ask 1.1001: 0.0049 x 1 / 0.00001 x 2 = 980.
  assert.equal(p.profit, 980);
  assert.equal(p.exit_from, "the live price now");
});

const DESK = {
  label: "Tovik Demo",
  balance: 10000,
  equity: 9800,
  day_start: 10000,
  kill: false,
  limits: { risk: 1, lots: 2, daily: 5, sl: true },
  positions: [
    { ticket: 7, symbol: "EURUSD", side: "buy", volume: 0.5, entry: 1.095, sl: 1.09, tp: null, pnl: 250, risk0: 0.005, requester: "agent:a" },
    { ticket: 8, symbol: "GBPUSD", side: "sell", volume: 0.2, entry: 1.3, sl: null, tp: null, pnl: -30, risk0: null },
  ],
  orders: [],
  history: Array.from({ length: 12 }, (_, i) => ({ ticket: i, symbol: "EURUSD", side: i % 2 ? "sell" : "buy", pnl: i % 3 ? 10 : -5, r: i % 3 ? 1 : -0.5, open_ms: Date.UTC(2026, 0, 5, 9) - i * 86400000, close_ms: Date.UTC(2026, 0, 5, 10) - i * 86400000 })),
  log: [{ at_ms: Date.UTC(2026, 0, 5, 9), requester: "", action: "buy 0.50 EURUSD at market", result: "approved", reasons: [{ text: "ok" }] }],
};

test("account reads on a fixture desk: positions, R, risk, journal groups, agent view", async () => {
  const env = marketEnv(climb(10), { account: () => DESK, now: Date.UTC(2026, 0, 5, 12) });
  const pos = await runAssistantTool("get_positions", {}, env);
  // bid 1.1: (1.1 - 1.095) / 0.005 = 1 R; risk 0.005 / 0.00001 x 1 x 0.5 = 250.
  assert.deepEqual([pos.positions[0].r_now, pos.positions[0].risk_money, pos.positions[1].stop, pos.positions[1].risk_money], [1, 250, "none", null]);
  const risk = await runAssistantTool("get_risk", {}, env);
  assert.deepEqual([risk.daily_loss_used, risk.daily_loss_left, risk.stop_required], [200, 300, true]);
  const stats = await runAssistantTool("journal_stats", { group_by: "side" }, env);
  assert.equal(stats.sample_note, "only 12 trades: read the groups as a description, not a pattern");
  assert.deepEqual(stats.by_side.map((g) => [g.key, g.trades]), [["buy", 6], ["sell", 6]]);
  const agent = await runAssistantTool("get_positions", {}, { ...env, self: "agent:a" });
  assert.equal(agent.account_line, "1 other position (not yours): net short GBPUSD 0.20. get_other_trades lists them.");
  const risky = await runAssistantTool("explain_position_risk", { ticket: 8 }, env);
  assert.match(risky.positions[0].warning, /^no stop: the loss is not capped; each pip costs 2$/);
  assert.deepEqual(await runAssistantTool("explain_position_risk", { ticket: 9 }, env), { error: "no open position with ticket 9", open_tickets: [7, 8] });
});

test("buildSituationFacts writes the facts block in its order", () => {
  const t0 = Date.UTC(2026, 0, 5) / 1000;
  const bars = [];
  for (let i = 0; i < 72; i++) {
    const c = 1.1 + (i % 12) * 0.0005 + Math.floor(i / 24) * 0.001;
    bars.push([t0 + i * H, c - 0.0002, c + 0.0006, c - 0.0006, c, 10 + i]);
  }
  const now = (t0 + 71 * H + 1800) * 1000;
  const { text } = buildSituationFacts({
    symbol: "EURUSD",
    timeframe: "H1",
    bars,
    quote: { bid: 1.1061, ask: 1.1062, time_msc: now + 2 * 3600000 + 60000 },
    spec: { digits: 5, pip: 0.0001, tick_size: 0.00001, tick_value: 1 },
    sample: true,
    now,
    account: { paper: true, balance: 10000, day_start: 10000, equity: 9990, positions: [{ side: "buy", volume: 0.1, symbol: "EURUSD", entry: 1.105, sl: 1.104, tp: null, pnl: -10 }], history: [], orders: [], bots: [] },
    limits: { daily: 3, risk: 1, news: 0, lots: 2, cool: 0, streak: 0, trades: 0, windows: [] },
    calendar: [{ name: "US CPI", time: now / 1000 + 3600 }],
    journal: { trades: 5, with_stop: 4, win: 50, mean: 0.25, total: 1, dd: 1.5 },
    style: "short",
  });
  assert.equal(`${text}\n`, readFileSync(new URL("../fixtures/situation-facts.txt", import.meta.url), "utf8"));
});

test("news: read at most every 5 minutes, a failed read serves the last copy as stale", async () => {
  let now = Date.UTC(2026, 0, 5, 12);
  const at = (m) => new Date(now + m * 60000).toISOString();
  let fail = false;
  let reads = 0;
  const relay = async (kind) => {
    reads += 1;
    if (fail) return { ok: false, error: "relay down" };
    if (kind === "news") return { ok: true, at: at(0), items: [{ title: "Dollar slips as Fed pauses", source: "A", at: at(-5), link: "l1" }, { title: "Yen firms", source: "B", at: at(-9), link: "l2" }] };
    return { ok: true, at: at(0), items: [{ title: "CPI", country: "USD", at: at(60), impact: "high" }, { title: "ZEW", country: "EUR", at: at(30), impact: "medium" }] };
  };
  const news = makeNews(relay, () => now);
  const first = await news.headlines({ symbol: "EURUSD" });
  assert.deepEqual(first.headlines.map((h) => h.title), ["Dollar slips as Fed pauses"]);
  assert.equal((await news.headlines({ query: "yen" })).headlines.length, 1);
  assert.equal(reads, 1);
  assert.equal((await news.headlines({ query: "bitcoin" })).note, "No headline matched; say so plainly, do not invent news.");
  now += 6 * 60000;
  fail = true;
  const stale = await news.headlines({});
  assert.equal(stale.stale, true);
  assert.equal(stale.headlines.length, 2);
  assert.deepEqual(await news.economic({}), { ok: false, error: "relay down" });
  fail = false;
  const ev = await news.economic({ impact: "medium", symbol: "EURUSD" });
  assert.deepEqual(ev.events.map((e) => e.event), ["CPI", "ZEW"]);
});
