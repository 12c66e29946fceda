// The trading aids without a page: the loss budget, the challenge, the radar, what-if values,
// regimes of generated H1 bars, the brief, the coach and idea expiry.
import { describe, test } from "node:test";
import assert from "node:assert/strict";

const A = await import("../../../ui/markets/src/aids/aids-rules.js");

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

