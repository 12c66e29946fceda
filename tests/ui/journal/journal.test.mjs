// The closed-trade record without a page: the filter's local-day ranges (in a fixed time zone),
// grouping, statistics in money and in R, the day map and month grid, the CSV, tags and notes,
// the full history past the state's 200 trades, and the review's profile, growth and debrief.
process.env.TZ = "America/New_York";
import { beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { store } = await import("../../../ui/markets/src/store.js");
const F = await import("../../../ui/markets/src/journal/filter.js");
const St = await import("../../../ui/markets/src/journal/stats.js");
const { historyCsv, csvName } = await import("../../../ui/markets/src/journal/csv.js");
const N = await import("../../../ui/markets/src/journal/notes.js");
const Rv = await import("../../../ui/markets/src/journal/review.js");
const { inRBlock } = await import("../../../ui/markets/src/journal/in-r.js");

const local = (y, m, d, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();
let ticket = 0;
const T = (over) => ({ ticket: ++ticket, symbol: "EURUSD", side: "buy", volume: 0.1, entry: 1.1, exit: 1.101, open_ms: 0, close_ms: 0, pnl: 0, r: null, risk0: null, mae: 0, mfe: 0, reason: "manual", requester: "human", ...over });

beforeEach(() => {
  globalThis.localStorage = new MemoryStorage();
  N.forgetClosed();
});

describe("trade filter", () => {
  const now = local(2026, 3, 18, 10);
  const at = (...a) => T({ close_ms: local(...a) });

  test("ranges run from local midnights; custom dates are whole local days", () => {
    const trades = [at(2026, 3, 18, 0, 1), at(2026, 3, 17, 23, 59), at(2026, 3, 12, 0, 0), at(2026, 3, 11, 23, 59), at(2026, 3, 1, 0, 0), at(2026, 2, 28, 23, 30), at(2026, 2, 17, 0, 0), at(2026, 2, 16, 23, 0)];
    const tickets = (state) => F.applyFilter(trades, { ...F.FILTER_DEFAULTS, ...state }, "EURUSD", now).map((t) => trades.indexOf(t));
    assert.deepEqual(tickets({ range: "today" }), [0]);
    assert.deepEqual(tickets({ range: "7d" }), [0, 1, 2]);
    assert.deepEqual(tickets({ range: "month" }), [0, 1, 2, 3, 4]);
    assert.deepEqual(tickets({ range: "30d" }), [0, 1, 2, 3, 4, 5, 6]);
    assert.deepEqual(tickets({ range: "all" }), [0, 1, 2, 3, 4, 5, 6, 7]);
    // A trade closed at 23:30 local on the "to" day is in; one at midnight after it is not.
    assert.deepEqual(tickets({ range: "custom", from: "2026-02-28", to: "2026-02-28" }), [5]);
    assert.deepEqual(tickets({ range: "custom", from: "", to: "2026-02-17" }), [6, 7]);
    assert.deepEqual(tickets({ range: "custom", from: "2026-03-12", to: "" }), [0, 1, 2]);
  });

  test("the symbol filter, newest first, and dates outside 1970 to 2200 refused", () => {
    const trades = [T({ symbol: "EURUSD", close_ms: 1 }), T({ symbol: "GBPUSD", close_ms: 3 }), T({ symbol: "EURUSD", close_ms: 2 })];
    assert.deepEqual(F.applyFilter(trades, { ...F.FILTER_DEFAULTS, sym: "chart" }, "EURUSD").map((t) => t.close_ms), [2, 1]);
    assert.deepEqual(F.applyFilter(trades, { ...F.FILTER_DEFAULTS, sym: "GBPUSD" }, "EURUSD").map((t) => t.close_ms), [3]);
    assert.deepEqual(["", "1970-01-01", "2200-12-31", "1969-12-31", "2201-01-01", "20-01-01"].map(F.dateOk), [true, true, true, false, false, false]);
  });

  test("each list keeps its state; picking a range resets the rows shown", () => {
    F.setFilter("hist", { limit: 300 });
    const click = (data) => ({ type: "click", target: { closest: () => ({ dataset: { tf: "hist", ...data } }) } });
    assert.equal(F.handleFilter(click({ range: "7d" })), true);
    assert.deepEqual(F.filterState("hist"), { ...F.FILTER_DEFAULTS, range: "7d", limit: 100 });
    assert.deepEqual(F.filterState("journal"), F.FILTER_DEFAULTS);
    assert.match(F.filterBar("hist", 2, 5, "EURUSD").html, /2 of 5/);
    assert.match(F.filterBar("journal", 5, 5, "").html, /5 trades.*|This chart/s);
  });

  test("trades of one symbol and side opened within 120 s of a group's first join it", () => {
    const t0 = 1767261600000;
    const trades = [
      T({ open_ms: t0, close_ms: t0 + 500000 }),
      T({ open_ms: t0 + 90000, close_ms: t0 + 900000 }),
      T({ open_ms: t0 + 150000, close_ms: t0 + 200000 }),
      T({ open_ms: t0 + 60000, side: "sell", close_ms: t0 + 100000 }),
    ];
    const groups = F.groupTrades(trades);
    assert.deepEqual(groups.map((g) => g.trades.map((t) => trades.indexOf(t))), [[0, 1], [3], [2]]);
    assert.equal(groups[0].time, t0 + 900000);
  });
});

describe("statistics", () => {
  test("money: win rate, net, profit factor texts, averages", () => {
    const s = St.stats([T({ pnl: 30 }), T({ pnl: -10 }), T({ pnl: 20 }), T({ pnl: -20 }), T({ pnl: 0 })]);
    assert.deepEqual(s, { n: 5, win: 40, net: 20, pf: "1.67", avgW: 25, avgL: -15, best: 30, worst: -20 });
    assert.equal(St.stats([T({ pnl: 5 })]).pf, "∞");
    assert.deepEqual(St.stats([]), { n: 0, win: 0, net: 0, pf: "—", avgW: null, avgL: null, best: null, worst: null });
  });

  test("R: expectancy, spread, drawdown, streak, SQN and exit efficiency; trades without r skipped", () => {
    const rows = [
      T({ r: 2, risk0: 0.001, mfe: 0.003, mae: 0.0005 }),
      T({ r: -1, risk0: 0.001 }),
      T({ r: -1, risk0: 0.001 }),
      T({ r: null }),
      T({ r: 1, risk0: 0.001, mfe: 0.001, mae: 0.0002 }),
      T({ r: -0.5 }),
    ];
    const s = St.rSummary(rows);
    assert.equal(s.n, 5);
    assert.equal(s.skipped, 1);
    assert.equal(s.total, 0.5);
    assert.equal(s.mean, 0.1);
    assert.ok(Math.abs(s.sd - Math.sqrt(7.2 / 4)) < 1e-12);
    assert.equal(s.win, 40);
    assert.equal(s.avgW, 1.5);
    assert.equal(s.avgL, -2.5 / 3);
    assert.equal(s.pf, 3 / 2.5);
    assert.equal(s.dd, 2);
    assert.equal(s.worstStreak, 2);
    assert.ok(Math.abs(s.sqn - (0.1 / Math.sqrt(7.2 / 4)) * Math.sqrt(5)) < 1e-12);
    assert.deepEqual(s.curve, [0, 2, 1, 0, 1, 0.5]);
    // Winners: kept 2/3 and 1/1, left 1 and 0, heat 0.5 and 0.2.
    assert.ok(Math.abs(s.kept - (2 / 3 + 1) / 2) < 1e-12);
    assert.ok(Math.abs(s.left - 0.5) < 1e-12);
    assert.ok(Math.abs(s.heat - 0.35) < 1e-12);
    assert.equal(s.fullStops, 40);
  });

  test("SQN reads — with fewer than two measurable trades or no spread; pf infinite with no loss", () => {
    for (const rows of [[], [T({ r: 1 })], [T({ r: 1 }), T({ r: 1 }), T({ r: 1 })], [T({ r: null }), T({ r: null })]]) {
      const s = St.rSummary(rows);
      assert.equal(St.sqnText(s), "—");
      assert.ok(!Number.isNaN(s.sqn));
    }
    assert.equal(St.rSummary([T({ r: 1 }), T({ r: 2 })]).pf, Infinity);
  });

  test("tables by tag, symbol, weekday and hour opened (UTC)", () => {
    const mon9 = Date.UTC(2026, 0, 5, 9, 15);
    const rows = [
      T({ r: 1, symbol: "GBPUSD", open_ms: mon9 }),
      T({ r: -1, symbol: "EURUSD", open_ms: mon9 + 86400000 * 6 }),
      T({ r: 2, symbol: "EURUSD", open_ms: mon9 + 3600000 * 5 }),
      T({ r: null, symbol: "USDJPY", open_ms: mon9 }),
    ];
    const tags = (t) => (t.symbol === "EURUSD" ? ["news"] : t.r === 1 ? ["news", "A+ setup"] : []);
    const tb = St.rTables(rows, tags);
    assert.deepEqual(tb.symbol.map((r) => [r.key, r.trades, r.win, r.exp, r.net]), [["EURUSD", 2, 50, 0.5, 1], ["GBPUSD", 1, 100, 1, 1]]);
    assert.deepEqual(tb.tag.map((r) => [r.key, r.trades]), [["news", 3], ["A+ setup", 1]]);
    assert.deepEqual(tb.weekday.map((r) => r.key), ["Sunday", "Monday"]);
    assert.deepEqual(tb.hour.map((r) => [r.key, r.trades]), [["09:00", 2], ["14:00", 1]]);
  });

  test("day map and the month grid from Monday, with strength by the month's largest day", () => {
    const rows = [T({ close_ms: Date.UTC(2026, 0, 1, 12), pnl: 100, r: 1 }), T({ close_ms: Date.UTC(2026, 0, 1, 23), pnl: -40, r: null }), T({ close_ms: Date.UTC(2026, 0, 31, 1), pnl: -120 })];
    const days = St.dayMap(rows);
    assert.deepEqual(days.get("2026-01-01"), { pnl: 60, n: 2, r: 1 });
    const weeks = St.monthGrid(2026, 0, days);
    // 1 January 2026 is a Thursday: three empty cells lead.
    assert.deepEqual(weeks[0].slice(0, 4).map((c) => c && c.day), [null, null, null, 1]);
    assert.equal(weeks.length, 5);
    const jan31 = weeks[4][5];
    assert.equal(jan31.date, "2026-01-31");
    assert.ok(Math.abs(jan31.strength - 0.67) < 1e-12);
    assert.ok(Math.abs(weeks[0][3].strength - (0.12 + 0.55 * 0.5)) < 1e-12);
    assert.equal(weeks[0][4].strength, 0);
    assert.deepEqual(St.dayExtremes(days), { best: { day: "2026-01-01", pnl: 60 }, worst: { day: "2026-01-31", pnl: -120 } });
    assert.deepEqual([1234, -999.6, 12.4].map(St.shortMoney), ["1.2k", "\u22121000", "12"]);
  });
});

describe("the In R block", () => {
  const text = (m) => m.html.replace(/<[^>]+>/g, "|").replace(/\|+/g, "|");
  test("nothing without trades, the no-stop sentence, the heading with skipped trades and a small sample", () => {
    assert.equal(inRBlock([]).html, "");
    assert.match(text(inRBlock([T({ r: null }), T({ r: null })])), /None of your 2 closed trades had a stop at entry/);
    const t = text(inRBlock([T({ r: 1 }), T({ r: -1 }), T({ r: null })]));
    assert.match(t, /In R · 2 trades with a stop \(1 without one not counted\) · a small sample: read it as a description, not a forecast/);
    assert.match(t, /\|SQN\|0\.00\|/);
    assert.match(text(inRBlock([T({ r: 1 }), T({ r: 1 })])), /\|SQN\|—\|/);
  });
});

describe("CSV", () => {
  test("the exact text of a fixture", () => {
    const rows = [
      { ticket: 7, symbol: "EURUSD", side: "buy", volume: 0.58, entry: 1.10012, exit: 1.098, open_ms: Date.UTC(2026, 0, 1, 10, 0, 0), close_ms: Date.UTC(2026, 0, 1, 10, 5, 30), pnl: -122.96, r: -1, risk0: 0.00212, mae: 0.00212, mfe: 0.00053, reason: "stop", requester: "human" },
      { ticket: 8, symbol: "USDJPY", side: "sell", volume: 0.1, entry: 136.4, exit: 136.3, open_ms: Date.UTC(2026, 0, 2, 0, 0, 0), close_ms: Date.UTC(2026, 0, 2, 1, 0, 0), pnl: 7.3333, r: null, risk0: null, mae: 0.01, mfe: 0.2, reason: "manual", requester: "bot:a,b" },
    ];
    assert.equal(
      historyCsv(rows),
      "ticket,symbol,side,volume,entry,exit,open_utc,close_utc,pnl,r,mae_r,mfe_r,reason,by\n" +
        "7,EURUSD,buy,0.58,1.10012,1.098,2026-01-01 10:00:00,2026-01-01 10:05:30,-122.96,-1.000,-1.000,0.250,stop,human\n" +
        '8,USDJPY,sell,0.1,136.4,136.3,2026-01-02 00:00:00,2026-01-02 01:00:00,7.33,,,,manual,"bot:a,b"\n',
    );
    assert.equal(csvName(Date.UTC(2026, 0, 2, 23)), "tovik-history-2026-01-02.csv");
  });

  test("the UTC columns read as the calendar does, across days, years and leap days, in any order", () => {
    const iso = (ms) => new Date(ms).toISOString().replace("T", " ").slice(0, 19);
    const times = [
      Date.UTC(2024, 1, 28, 23, 59, 59, 999),
      Date.UTC(2024, 1, 29, 0, 0, 0),
      Date.UTC(2024, 1, 29, 12, 34, 56, 789),
      Date.UTC(2024, 1, 29, 23, 59, 59),
      Date.UTC(2023, 11, 31, 23, 59, 59, 500),
      Date.UTC(2024, 0, 1, 0, 0, 0, 1),
      Date.UTC(2100, 2, 1, 7, 8, 9),
      Date.UTC(2024, 1, 29, 9, 0, 0) + 0.75,
      1,
      Date.UTC(2024, 1, 29, 18, 0, 0),
    ];
    const rows = historyCsv(times.map((ms, i) => ({ ticket: i, open_ms: ms, close_ms: ms + 3600000 })))
      .trimEnd()
      .split("\n")
      .slice(1)
      .map((line) => line.split(",").slice(6, 8));
    assert.deepEqual(
      rows,
      times.map((ms) => [iso(ms), iso(ms + 3600000)]),
    );
    assert.equal(historyCsv([{ ticket: 1, open_ms: 0, close_ms: "x" }]).split("\n")[1], "1,,,,,,,,,,,,,");
  });
});

describe("tags, notes and the full history", () => {
  test("tags toggle, notes are cleaned, both kept under ticket and close time", () => {
    const t = T({ ticket: 5, close_ms: 99 });
    N.toggleTag(t, "news", 1);
    N.toggleTag(t, "not a tag", 2);
    N.setNoteText(t, "  saw\u0000 the\u200b level  ", 3);
    assert.deepEqual(store.get("tradeNotes", {}), { "5:99": { tags: ["news"], text: "saw the level", at: 3 } });
    N.toggleTag(t, "news");
    N.setNoteText(t, "");
    assert.deepEqual(store.get("tradeNotes", {}), {});
  });

  test("past the state's 200 trades the desk's history is read once per history", async () => {
    const all = Array.from({ length: 250 }, (_, i) => T({ close_ms: i + 1 }));
    const account = { history: all.slice(-200), history_total: 250 };
    let calls = 0;
    const desk = async (cmd, quiet) => {
      calls++;
      assert.deepEqual([cmd, quiet], [{ cmd: "history" }, true]);
      return { ok: true, history: all, history_total: 250 };
    };
    assert.equal((await N.allClosed(account, desk)).length, 250);
    assert.equal((await N.allClosed(account, desk)).length, 250);
    assert.equal(calls, 1);
    assert.equal((await N.allClosed({ history: all.slice(0, 3), history_total: 3 }, desk)).length, 3);
    assert.equal(calls, 1);
    N.forgetClosed();
    assert.equal((await N.allClosed(account, async () => ({ ok: false, error: "x" }))).length, 200);
  });
});

describe("review", () => {
  test("profile: trades, markets, hold, best weekday with 5 trades, averages", () => {
    assert.deepEqual(Rv.traderProfile([]), { empty: "Place a few trades (ticket or rigs) and your profile builds itself." });
    const mon = Date.UTC(2026, 0, 5, 9);
    const rows = [
      ...Array.from({ length: 5 }, () => T({ open_ms: mon, close_ms: mon + 30 * 60000, pnl: 10 })),
      T({ symbol: "GBPUSD", open_ms: mon + 86400000, close_ms: mon + 86400000 + 60000, pnl: -50 }),
    ];
    const p = new Map(Rv.traderProfile(rows).items);
    assert.equal(p.get("Trades"), "6 · 5 wins");
    assert.equal(p.get("Markets"), "EURUSD (5), GBPUSD (1)");
    assert.equal(p.get("Average hold"), "25 min");
    assert.equal(p.get("Best day"), "Monday");
    assert.equal(p.get("Avg win / loss"), "10.00 / \u221250.00");
  });

  test("growth: weakest hour, small wins, closed by hand, strategies that fail out of sample", () => {
    const h = (hour, pnl, reason = "target") => T({ open_ms: Date.UTC(2026, 0, 5, hour), pnl, reason });
    const rows = [...Array.from({ length: 5 }, (_, i) => h(14, i ? -20 : 10, i < 3 ? "manual" : "stop")), h(9, 15)];
    const items = Rv.growthItems(rows, { strategies: [{ id: "s1", name: "Breakout" }, { id: "s2", name: "Fine" }], versions: { s1: [{ is: { net: 5 }, oos: { net: 1 } }, { is: { net: 50 }, oos: { net: -8, profit_factor: 0.8 } }], s2: [{ is: { net: 5 }, oos: { net: 2 } }] } });
    assert.deepEqual(items.map((i) => i.text), [
      "Your weakest hour is 14:00 UTC: 1/5 wins, \u221270.00.",
      "Your average win (12.50) is smaller than your average loss (\u221220.00). Winners may be closed too early.",
      "3 of 6 trades were closed by hand rather than by stop or target.",
      "Breakout made money in-sample but lost on unseen data (OOS PF 0.80).",
    ]);
    assert.deepEqual(["manual", "stop_all", "Closed by user", "flatten all", "close at sl", "take profit close", "stop", "target"].map(Rv.closedByHand), [true, true, true, true, false, false, false, false]);
  });

  test("debrief of the local day: counts, refusals and the one thing for tomorrow", () => {
    const now = local(2026, 3, 18, 21);
    const today = local(2026, 3, 18, 9);
    const rows = [T({ close_ms: today, pnl: 10 }), T({ close_ms: today, pnl: -30, requester: "bot:1" }), T({ close_ms: local(2026, 3, 17, 23), pnl: 99 })];
    const log = [{ at_ms: today, result: "rejected" }, { at_ms: today, result: "approved" }, { at_ms: local(2026, 3, 17, 12), result: "rejected" }];
    assert.equal(Rv.debriefText(rows, log, now), "2 trades (1 yours, 1 by rigs), net \u221220.00. 1 gate refusal. Tomorrow: Let one winner run to its target tomorrow instead of closing it early.");
    assert.equal(Rv.debriefText(rows.slice(0, 1), log, now), "1 trade (1 yours, 0 by rigs), net +10.00. 1 gate refusal. Tomorrow: The gate refused 1 order: check your limits before the session.");
    assert.equal(Rv.debriefText(rows.slice(0, 1), [], now), "1 trade (1 yours, 0 by rigs), net +10.00. Tomorrow: Keep doing what you did: stops on every trade.");
    assert.equal(Rv.debriefText(rows.slice(2), log, now), "No trades today — a quiet day is a fine result.");
    const kept = Rv.withDebrief([{ day: "2026-03-18", html: "old", at: 1 }, { day: "2026-03-17", html: "y", at: 0 }], "new", now);
    assert.deepEqual(kept.map((d) => [d.day, d.html]), [["2026-03-18", "new"], ["2026-03-17", "y"]]);
  });
});
