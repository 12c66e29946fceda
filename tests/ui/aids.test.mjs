// The calendar, the trading aids and the watches without a page: UTC weeks, currencies and
// headline keywords, feed copies, the loss budget, the challenge, the radar, what-if values,
// regimes of generated H1 bars, the brief, the coach, idea expiry, watch parsing and checks, and
// the draft rig of a watch.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const C = await import("../../ui/markets/src/trading/calendar-rules.js");
const A = await import("../../ui/markets/src/trading/aids-rules.js");
const W = await import("../../ui/markets/src/trading/watch-rules.js");

const at = (iso) => Date.parse(iso) / 1000;

describe("calendar", () => {
  test("weeks start on the UTC Monday; a Sunday 09:00 release lands in the week before", () => {
    for (const [when, monday] of [
      ["2026-12-20T09:00:00Z", "2026-12-14"], // Sunday
      ["2026-12-14T00:00:00Z", "2026-12-14"], // Monday midnight
      ["2026-12-13T23:59:59Z", "2026-12-07"],
      ["2026-12-16T12:30:00Z", "2026-12-14"],
    ]) {
      assert.equal(C.ymd(C.weekStart(at(when))), monday, when);
    }
  });

  test("a symbol's currencies", () => {
    for (const [sym, want] of [
      ["EURUSD", ["EUR", "USD"]],
      ["XAUUSD", ["XAU", "USD"]],
      ["eur/jpy", ["EUR", "JPY"]],
      ["USOIL", ["OIL", "USD"]],
      ["UKBRENT", ["OIL"]],
      ["US30", ["USD"]],
      ["NAS100", ["USD"]],
      ["BTCUSD", ["BTC", "USD"]],
      ["USDXAU", ["USD"]], // letters four to six only from the first nine
      ["ABCDEF", []],
    ]) {
      assert.deepEqual(C.currenciesOf(sym), want, sym);
    }
  });

  test("headline keywords by currency", () => {
    for (const [title, currencies, want] of [
      ["Fed holds rates", ["USD"], true],
      ["US stocks rally", ["USD"], true],
      ["Stocks rise", ["USD"], false],
      ["Gold slips as bullion demand fades", ["XAU"], true],
      ["ECB speakers line up", ["EUR", "USD"], true],
      ["Bank of England minutes", ["GBP"], true],
      ["Opec meets", ["OIL"], true],
      ["Yen weakens", ["EUR"], false],
    ]) {
      assert.equal(C.headlineMatches(title, currencies), want, title);
    }
  });

  test("the add form, duplicates and the desk body", () => {
    assert.deepEqual(C.formEvent({ name: " ", date: "2026-12-16", time: "12:30" }, "a"), { error: "Give the event a name, a date and a time." });
    assert.deepEqual(C.formEvent({ name: "US CPI", date: "2026-02-30", time: "12:30" }, "a"), { error: "Give the event a name, a date and a time." });
    const { event } = C.formEvent({ name: "US CPI", date: "2026-12-16", time: "13:30", impact: "3" }, "a");
    assert.deepEqual(event, { id: "a", name: "US CPI", time: at("2026-12-16T13:30:00Z"), impact: 3 });
    const one = C.addEvent([], event);
    assert.equal(C.addEvent(one, { ...event, id: "b" }), null);
    const release = { at: "2026-12-18T13:30:00Z", country: "USD", title: "Retail Sales", impact: "medium" };
    const two = C.addEvent(one, C.releaseEvent(release, "c"));
    assert.deepEqual(C.deskBody(two), { cmd: "calendar", events: [{ name: "US CPI", time: event.time }, { name: "USD Retail Sales", time: at(release.at) }] });
    assert.equal(C.addEvent(two, C.releaseEvent(release, "d")), null);
  });

  test("next, past, countdown and the blackout sentence", () => {
    const now = at("2026-12-16T12:00:00Z");
    const events = C.readEvents([
      { id: "1", name: "old", time: now - 7200 },
      { id: "2", name: "recent", time: now - 600 },
      { id: "3", name: "soon", time: now + 90061 },
      { name: "", time: now },
    ]);
    assert.equal(C.nextEvent(events, now).name, "soon");
    assert.deepEqual(C.pastEvents(events, now).map((e) => e.name), ["old"]);
    assert.equal(C.countdown(90061), "01d 01h 01m 01s");
    assert.equal(C.countdown(0), "now");
    assert.equal(C.blackoutLine({ time: at("2026-12-16T13:30:00Z") }, 15), "New orders are blocked from 13:15 to 13:45 UTC.");
    assert.match(C.blackoutLine({ time: now }, 0), /^No news blackout set/);
  });

  test("releases filter by impact and currency", () => {
    const items = [
      { at: "2026-12-16T13:30:00Z", country: "USD", title: "CPI", impact: "high" },
      { at: "2026-12-16T09:00:00Z", country: "EUR", title: "PMI", impact: "medium" },
      { at: "2026-12-16T10:00:00Z", country: "JPY", title: "Tankan", impact: "low" },
      { at: "bad", country: "USD", title: "x", impact: "high" },
    ];
    assert.deepEqual(C.filterReleases(items).map((r) => r.title), ["CPI"]);
    assert.deepEqual(C.filterReleases(items, { impact: 1, currencies: ["EUR", "USD"] }).map((r) => r.title), ["CPI", "PMI"]);
  });

  test("feed copies: reused for five minutes, kept and marked stale on failure", async () => {
    let clock = 0;
    const answers = [{ ok: true, items: [1] }, { ok: false, error: "Sign in." }, { ok: true, items: [2] }];
    let calls = 0;
    const feeds = C.createFeeds(async () => answers[calls++], () => clock);
    assert.deepEqual(await feeds.get("news"), { ok: true, items: [1] });
    clock = 299000;
    await feeds.get("news");
    assert.equal(calls, 1);
    clock = 301000;
    assert.deepEqual(await feeds.get("news"), { ok: true, items: [1], stale: true, error: "Sign in." });
    assert.deepEqual(await feeds.get("news", true), { ok: true, items: [2] });
    const none = C.createFeeds(async () => ({ ok: false }));
    assert.deepEqual(await none.get("calendar"), { ok: false, items: [], error: "The news feed did not answer." });
  });
});

describe("trading aids", () => {
  test("the loss budget and the gauge", () => {
    const limits = { daily: 3 };
    for (const [state, challenge, want] of [
      [{ day_start: 10000, equity: 10000 }, null, { limit: 300, used: 0, left: 300, fraction: 1 }],
      [{ day_start: 10000, equity: 9850 }, null, { limit: 300, used: 150, left: 150, fraction: 0.5 }],
      [{ day_start: 10000, equity: 9500 }, null, { limit: 300, used: 500, left: 0, fraction: 0 }],
      [{ day_start: 10000, equity: 9900 }, { firm: "ftmo" }, { limit: 300, used: 100, left: 200, fraction: 1 - 100 / 300 }],
    ]) {
      assert.deepEqual(A.lossBudget(state, limits, challenge), want);
    }
    assert.deepEqual(A.lossBudget({ day_start: 10000, equity: 9000 }, { daily: 8 }, { firm: "ftmo" }).limit, 500);
    assert.equal(A.lossBudget({ day_start: 10000, equity: 9000 }, { daily: 0 }).fraction, 1);
    const state = { day_start: 10000, equity: 9980, kill: false };
    assert.equal(A.gaugeView(state, { rulesOn: false, limits }), null);
    assert.equal(A.gaugeView(null, { rulesOn: true, limits }), null);
    assert.equal(A.gaugeView(state, { rulesOn: true, limits }).text, "93%");
    assert.equal(A.gaugeView({ ...state, kill: true }, { rulesOn: false, limits }).text, "STOPPED");
  });

  test("the limits push keeps every stored rule and lays the challenge over it", () => {
    const stored = { risk: 1, lots: 1, pos: 10, daily: 6, dd: 0, news: 5, pack: "", sl: true, real: 0, cool: 0, streak: 3, trades: 0, windows: [[420, 435]] };
    assert.deepEqual(A.limitsPush(stored, null), { cmd: "limits", ...stored, real: false });
    const ftmo = A.limitsPush(stored, { firm: "ftmo", size: 100000, start: 1 });
    assert.deepEqual([ftmo.daily, ftmo.dd, ftmo.pack, ftmo.streak, ftmo.windows], [5, 10, "ftmo", 3, [[420, 435]]]);
    const other = A.limitsPush({ ...stored, daily: 2 }, { firm: "the5ers", size: 10000, start: 1 });
    assert.deepEqual([other.daily, other.dd, other.pack], [2, 10, ""]);
  });

  test("the challenge's figures and pace", () => {
    const start = Date.parse("2026-12-01T10:00:00Z");
    const c = { firm: "ftmo", size: 100000, start };
    const day = (n, h = 12) => start + (n - 1) * 86400000 + h * 3600000 - 10 * 3600000;
    const history = [{ close_ms: day(1) }, { close_ms: day(1, 12.1) }, { close_ms: day(2) }, { close_ms: start - 1000 }];
    const f = A.challengeFigures(c, { day_start: 102000, history }, 103000, day(5));
    assert.equal(f.day, 5);
    assert.equal(f.profit, 3000);
    assert.equal(f.target, 10000);
    assert.equal(f.dailyLeft, 5000);
    assert.equal(f.maxLeft, 10000);
    assert.equal(f.tradingDays, 2);
    assert.deepEqual(f.pace, { pace: 600, more: 12, late: false });
    assert.equal(A.challengeFigures(c, { day_start: 100000 }, 101000, day(28)).pace.late, true);
    const broken = A.challengeFigures(c, { day_start: 100000 }, 94900, day(2));
    assert.equal(broken.broken, true);
    assert.equal(broken.maxWarn, true);
    assert.match(A.challengeFigures(c, { day_start: 100000 }, 99000, day(2)).pace, /^No profit yet/);
  });

  test("the radar nets each currency's bets", () => {
    const r = A.radar(
      [
        { symbol: "EURUSD", side: "buy" },
        { symbol: "GBPUSD", side: "buy" },
        { symbol: "EURGBP", side: "sell" },
      ],
      () => 100,
    );
    assert.deepEqual(
      r.rows.map((x) => [x.currency, x.side, x.n, x.risk]),
      [["USD", "short", 2, 100], ["GBP", "long", 2, 100]],
    );
    assert.equal(r.sameBet, true);
    assert.deepEqual(A.radar([]), { rows: [], sameBet: false });
  });

  test("what-if values with stop and target hits and the budget left", () => {
    const spec = { tick_size: 0.00001, tick_value: 1 };
    const positions = [
      { ticket: 1, symbol: "EURUSD", side: "buy", volume: 1, entry: 1.1, sl: 1.099, tp: 1.102 },
      { ticket: 2, symbol: "EURUSD", side: "sell", volume: 0.5, entry: 1.1, sl: 1.101, tp: null },
      { ticket: 3, symbol: "GBPUSD", side: "buy", volume: 1, entry: 1.3, sl: null, tp: null },
    ];
    const near = (a, b) => assert.ok(Math.abs(a - b) < 1e-6, `${a} vs ${b}`);
    const up = A.whatIf(positions, "EURUSD", 1.105, spec, { limit: 300, left: 300 });
    assert.deepEqual(up.rows.map((r) => r.hit), ["target hit", "stop hit"]);
    near(up.total, 200 - 50);
    assert.equal(up.budgetLeft, 100);
    const down = A.whatIf(positions, "EURUSD", 1.0995, spec, { limit: 300, left: 300 });
    assert.deepEqual(down.rows.map((r) => r.hit), ["", ""]);
    near(down.total, -50 + 25);
    assert.equal(down.budgetLeft, 92);
    assert.equal(A.whatIf(positions, "USDJPY", 150, spec).rows.length, 0);
  });

  test("regimes of generated H1 bars at the 80, 20 and 0.3 thresholds", () => {
    // 200 bars: ranges of `range(i)` around a close path of `step(i)`.
    const bars = (range, step) => {
      let c = 100;
      return Array.from({ length: 200 }, (_, i) => {
        const o = c;
        c += step(i);
        return [i * 3600, o, Math.max(o, c) + range(i) / 2, Math.min(o, c) - range(i) / 2, c];
      });
    };
    const calm = (i) => (i < 180 ? 1 : 0.2);
    const wild = (i) => (i < 180 ? 1 : 4);
    // Ranges rising, then flat: the flat windows sit at the 70th percentile.
    const middling = (i) => (i < 100 ? 1 + i * 0.01 : 1.5);
    const zigzag = (i) => (i % 2 ? 0.5 : -0.5);
    for (const [name, b, regime, dir] of [
      ["quiet", bars(calm, () => 0), "quiet", "down"],
      ["volatile", bars(wild, zigzag), "volatile", null],
      ["trending up", bars(middling, () => 0.5), "trending", "up"],
      ["trending down", bars(middling, () => -0.5), "trending", "down"],
      ["ranging", bars(middling, zigzag), "ranging", null],
    ]) {
      const r = A.regimeOf(b);
      assert.equal(r.regime, regime, `${name}: ${JSON.stringify(r)}`);
      if (dir) assert.equal(r.dir, dir, name);
    }
    assert.equal(A.regimeOf(bars(() => 1, () => 0).slice(0, 119)), null);
    assert.equal(A.regimeTag({ regime: "trending", dir: "down" }), "trend ↓");
  });

  test("the brief's greeting and sessions", () => {
    for (const [h, g] of [[4, "Late session"], [5, "Good morning"], [12, "Good afternoon"], [18, "Good evening"]]) assert.equal(A.greeting(h), g);
    assert.deepEqual(A.briefSessions(8), ["Tokyo open", "London open"]);
    assert.deepEqual(A.briefSessions(13), ["London open", "New York open"]);
    assert.deepEqual(A.briefSessions(22), ["Between sessions"]);
  });

  test("the coach's rule and idea expiry at five minutes", () => {
    const loss = { pnl: -80, volume: 1, close_ms: 0 };
    assert.deepEqual(A.coachNote(loss, { volume: 1.5, open_ms: 180000 }), { minutes: 3, ratio: 1.5 });
    assert.equal(A.coachNote(loss, { volume: 1.4, open_ms: 180000 }), null);
    assert.equal(A.coachNote(loss, { volume: 2, open_ms: 600000 }), null);
    assert.equal(A.coachNote({ ...loss, pnl: 10 }, { volume: 2, open_ms: 1000 }), null);
    const ideas = [{ id: "a", at_ms: 0 }, { id: "b", at_ms: 1000 }, { id: "c", at_ms: 0 }];
    assert.deepEqual(A.expiredIdeas(ideas, 300500, new Set(["c"])).map((p) => p.id), ["a"]);
  });
});

describe("watches", () => {
  const listed = ["EURUSD", "GBPUSD", "XAUUSD", "USDJPY"];
  const resolve = (w) => listed.find((s) => s === String(w).toUpperCase()) || null;
  const opts = { resolve, chartSymbol: "EURUSD" };

  test("parse: nicknames, kinds and the value", () => {
    for (const [words, symbol, kind, value] of [
      ["gold below 1890", "XAUUSD", "below", 1890],
      ["XAUUSD spread above 30", "XAUUSD", "spread_above", 30],
      ["cable breaks 1.2750", "GBPUSD", "above", 1.275],
      ["yen drops under 150,5", "USDJPY", "below", 150.5],
      ["moves 0.0001%", "EURUSD", "move_pct", 0.0001],
      ["1.1000", "EURUSD", "cross", 1.1],
      ["silver above 30", null, "above", 30],
      ["EURUSD above", "EURUSD", "above", null],
    ]) {
      const r = W.parseWatch(words, opts);
      assert.deepEqual([r.symbol, r.kind, r.value], [symbol, kind, value], words);
    }
    assert.equal(W.parseWatch("gold below 1890", opts).text, "XAUUSD trades below 1890");
    assert.equal(W.parseWatch("moves 0.5%", opts).text, "EURUSD moves 0.5% from now");
  });

  test("the assistant's reading is laid over a parse without a number", () => {
    const base = W.parseWatch("tell me when gold gets expensive", opts);
    assert.equal(base.value, null);
    for (const [answer, want] of [
      ['Sure: {"symbol":"gold","kind":"above","value":2100} ok', ["XAUUSD", "above", 2100, "XAUUSD trades above 2100"]],
      ['{"value": 2100}', ["XAUUSD", "cross", 2100, "XAUUSD crosses 2100"]],
      ['{"kind":"sideways","value":"x"}', ["XAUUSD", "cross", null, ""]],
      ["no json here", ["XAUUSD", "cross", null, ""]],
    ]) {
      const r = W.layOver(base, answer, (w) => (String(w).toLowerCase() === "gold" ? "XAUUSD" : resolve(w)));
      assert.deepEqual([r.symbol, r.kind, r.value, r.text], want, answer);
    }
  });

  test("refusals: unknown or no value, and already true", () => {
    const ctx = (quote) => ({ listed: (s) => listed.includes(s), quote, point: 0.01, chartSymbol: "EURUSD", chartBid: 1.1 });
    const gold = { symbol: "XAUUSD", bid: 1885, ask: 1885.3 };
    assert.match(W.refusal(W.parseWatch("silver above 30", opts), ctx(null)), /^I couldn’t turn that into a rule\. Try: “EURUSD below 1\.1”/);
    assert.equal(W.refusal(W.parseWatch("gold below 1890", opts), ctx(gold)), "That is already true now (XAUUSD at 1885). Pick a level price has not reached yet.");
    assert.equal(W.refusal(W.parseWatch("gold spread above 30", opts), ctx(gold)), "That is already true now (XAUUSD spread 30 pts). Pick a level price has not reached yet.");
    assert.equal(W.refusal(W.parseWatch("gold above 1890", opts), ctx(gold)), null);
  });

  test("check: each kind, distances, and a cross needs a previous bid", () => {
    const spec = () => ({ point: 0.00001, pip: 0.0001 });
    const make = (kind, value, ref = 1.1) => W.newWatch({ symbol: "EURUSD", kind, value, text: "t" }, { id: kind, bid: ref, now: 0 });
    const q = (bid, ask = bid + 0.0002) => ({ symbol: "EURUSD", bid, ask });
    for (const [kind, value, quote, prev, hit] of [
      ["above", 1.1, q(1.1), undefined, true],
      ["above", 1.1, q(1.0999), undefined, false],
      ["below", 1.1, q(1.1001), undefined, false],
      ["cross", 1.1, q(1.1001), undefined, false],
      ["cross", 1.1, q(1.1001), 1.1001, false],
      ["cross", 1.1, q(1.1001), 1.0999, true],
      ["spread_above", 20, q(1.1, 1.1002), undefined, true],
      ["move_pct", 0.5, q(1.0944), undefined, true],
      ["move_pct", 0.5, q(1.105), undefined, false],
    ]) {
      const w = make(kind, value);
      const fired = W.checkWatches([w], quote, prev, spec);
      assert.equal(fired.length === 1, hit, `${kind} ${value} at ${quote.bid} after ${prev}`);
      assert.equal(w.checks, 1);
      assert.equal(w.armed, !hit);
    }
    const w = make("above", 1.1);
    W.checkWatches([w], q(1.099), undefined, spec);
    W.checkWatches([w], q(1.0995), undefined, spec);
    W.checkWatches([w], q(1.098), undefined, spec);
    assert.equal(W.distanceText(w), "20.0 pips");
    assert.ok(Math.abs(w.best - 5) < 1e-6);
    assert.equal(W.checkWatches([w], { ...q(1.2), symbol: "GBPUSD" }, undefined, spec).length, 0);
  });

  test("the hit text and the presence line", () => {
    const w = { symbol: "EURUSD", kind: "below", text: "EURUSD trades below 1.1", checks: 0 };
    const bars = Array.from({ length: 21 }, (_, i) => [i, 0, 0, 0, 0, i === 20 ? 150 : 100]);
    assert.equal(W.hitText(w, { bid: 1.0999, ask: 1.1 }, 0.00001, W.volumeShare(bars)), "EURUSD at 1.0999 — your watch “EURUSD trades below 1.1”. Tick volume on M5 is 150% of its 20-bar mean.");
    const watches = [{ armed: true, checks: 30 }, { armed: false, checks: 10 }];
    assert.equal(W.presenceLine(watches, { since: 0, now: 7200000, rigs: 1 }), "Tovik Live · 1 watch armed · 40 rule checks (20/h) · 1 rig running");
    assert.equal(W.presenceLine([{ armed: false, checks: 1 }], { since: 0, now: 1 }), "");
  });

  test("a price watch's draft rig is the checked script text", () => {
    const fixture = (name) => readFileSync(new URL(`../fixtures/backtest/scripts/${name}.tvk`, import.meta.url), "utf8");
    for (const [rule, file] of [
      [{ symbol: "XAUUSD", kind: "above", value: 1890, text: "XAUUSD trades above 1890" }, "watch_above"],
      [{ symbol: "EURUSD", kind: "below", value: 1.0985, text: "EURUSD trades below 1.0985" }, "watch_below"],
      [{ symbol: "EURUSD", kind: "cross", value: 1.1, text: "EURUSD crosses 1.1" }, "watch_cross"],
    ]) {
      assert.equal(W.rigOf(rule).text, fixture(file), file);
    }
    assert.equal(W.rigOf({ symbol: "X", kind: "above", value: 1, text: 'a "b"\\c\nd' }).text.split("\n")[8], '    explain "a  b  c d", close');
    assert.equal(W.rigOf({ kind: "spread_above" }), null);
  });
});
