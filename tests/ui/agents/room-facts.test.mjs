// The rig room's readings beside its feed: the markets it read and their mini charts, the details
// column's lists and context estimate, the phone's facts, and the agent's folder variable.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as F from "../../../ui/markets/src/agents/room-facts.js";
import { folderVar } from "../../../ui/markets/src/agents/agent-rules.js";

const NOW = Date.UTC(2026, 2, 10, 12, 0);
const H = 3600000;
const agent = (extra = {}) => ({ id: "ab_1", name: "Euro", goal: "Trade EURUSD breakouts.", symbols: ["EURUSD", "GBPUSD"], tf: "M15", running: true, created: 0, chat: [], mem: [], ep: [], ...extra });
const tag = "worker:ab_1";

test("markets it read: the running check first, then messages newest first, then its markets", () => {
  const a = agent({
    chat: [
      { at: NOW - 2 * H, steps: [{ name: "get_bars", args: { symbol: "XAUUSD", tf: "H1" } }] },
      { at: NOW - H, steps: [{ name: "get_quote", args: { symbol: "USDJPY" } }, { name: "get_levels", args: { symbol: "XAUUSD" } }, { name: "remember", args: { text: "x" } }] },
    ],
  });
  const read = F.marketsRead(a, 3, { live: [{ name: "get_bars", args: { symbol: "GBPUSD", timeframe: "M5" } }], now: NOW });
  assert.deepEqual(
    read.map((r) => [r.symbol, r.tf, r.label, r.at]),
    [
      ["GBPUSD", "M5", "bars", NOW],
      ["XAUUSD", "M15", "levels", NOW - H],
      ["USDJPY", "M15", "quote", NOW - H],
    ],
  );
  assert.deepEqual(
    F.marketsRead(agent()).map((r) => [r.symbol, r.label]),
    [
      ["EURUSD", "its market"],
      ["GBPUSD", "its market"],
    ],
  );
});

test("the mini chart: 70 bars, the last at the live mid, its own lines only, a range holding them", () => {
  const bars = Array.from({ length: 100 }, (_, i) => [i * 900, 1.1, 1.1010, 1.0990, 1.1005]);
  const account = {
    positions: [
      { ticket: 7, symbol: "EURUSD", side: "buy", entry: 1.1, sl: 1.09, tp: 1.13, requester: tag },
      { ticket: 8, symbol: "EURUSD", side: "buy", entry: 1.2, requester: "human" },
    ],
    triggers: [
      { symbol: "EURUSD", when: "above", level: 1.11, requester: tag },
      { symbol: "EURUSD", when: "spread_below", level: 1.2, requester: tag },
      { symbol: "GBPUSD", when: "below", level: 1.3, requester: tag },
    ],
  };
  const pic = F.slideChart(bars, { symbol: "EURUSD", mid: 1.1020, agent: agent(), account });
  assert.equal(pic.bars.length, 70);
  assert.deepEqual(pic.bars.at(-1).slice(2), [1.1020, 1.0990, 1.1020]);
  assert.deepEqual(
    pic.lines.map((l) => [l.label, l.price]),
    [
      ["wake above", 1.11],
      ["Entry #7", 1.1],
      ["Stop", 1.09],
      ["Target", 1.13],
    ],
  );
  assert.deepEqual([pic.lo, pic.hi, pic.last], [1.09, 1.13, 1.102]);
  const empty = F.slideChart([], { symbol: "EURUSD", mid: 1.1 });
  assert.ok(empty.hi > empty.lo && empty.last === 1.1);
});

test("the context estimate uses the model list's window and the last run's tokens per call", () => {
  const models = [{ id: "big", context: 1000000 }, { id: "odd", context: -1 }];
  assert.equal(F.contextWindow(models, "big"), 1000000);
  assert.equal(F.contextWindow(models, "odd"), 200000);
  assert.equal(F.contextWindow(null, "big"), 200000);
  const a = agent({ goal: "x".repeat(360), chat: [{ at: NOW, md: "y".repeat(36), steps: [{ name: "get_bars", out: "z".repeat(34) }] }] });
  const guess = F.contextUse(a, { window: 200000 });
  assert.deepEqual([guess.job, guess.chat, guess.reads, guess.known, guess.rest, guess.total], [100, 10, 10, false, 4900, guess.job + guess.notes + guess.chat + guess.reads + 4900]);
  const known = F.contextUse(a, { window: 100000, lastTokens: { input: 30000, calls: 3 } });
  assert.deepEqual([known.known, known.total, known.share], [true, 10000, 0.1]);
});

test("the details column: running now, created today and changes today", () => {
  const a = agent({
    nextAt: NOW - 1,
    chat: [
      { at: NOW - 30 * H, steps: [{ name: "remember", args: { text: "old" } }] },
      {
        at: NOW - H,
        steps: [
          { name: "arm_trigger", args: { symbol: "EURUSD", when: "above", level: 1.11 } },
          { name: "arm_trigger", args: { symbol: "EURUSD", when: "below", level: 1.0 }, out: { error: "too far" } },
          { name: "ws_write", args: { path: "notes/plan.md" } },
          { name: "remember", args: { text: "London opens quiet on Mondays, wait for the second hour before a trade" } },
        ],
        orders: ["sell EURUSD: refused (outside its markets)", "buy EURUSD: sent"],
        fills: [{ at: NOW - H, ms: 640, ticket: 7 }],
      },
    ],
  });
  const account = {
    positions: [{ ticket: 7, symbol: "EURUSD", side: "buy", volume: 0.1, entry: 1.1, open_ms: NOW - H, manage: { trail: 20 }, requester: tag }],
    history: [{ ticket: 5, symbol: "GBPUSD", side: "sell", volume: 0.2, open_ms: NOW - 40 * H, close_ms: NOW - 2 * H, pnl: 12.5, requester: tag }],
    triggers: [
      { symbol: "EURUSD", when: "above", level: 1.1008, order: { side: "buy", volume: 0.1 }, requester: tag },
      { symbol: "EURUSD", when: "spread_below", level: 0.8, requester: tag },
    ],
  };
  const running = F.runningNow(a, account, { now: NOW, mid: () => 1.1, pip: () => 0.0001 });
  assert.deepEqual(
    running.map((r) => [r.text, r.away ?? null, !!r.near]),
    [
      ["Next check now", null, false],
      ["The desk runs the trail on #7", null, false],
      ["Buy 0.1 above 1.1008", 8, true],
      ["Spread under 0.8", null, false],
    ],
  );
  assert.deepEqual(F.runningNow(agent({ running: false }), {}, { now: NOW }), []);
  assert.deepEqual([F.medianFill(a, NOW), F.medianFill(a, NOW + 24 * H)], [640, null]);
  assert.deepEqual(
    F.createdToday(a, NOW).map((r) => r.text),
    ["Note: London opens quiet on Mondays, wait for the second hour befo", "File plan.md", "Armed above 1.11 on EURUSD"],
  );
  assert.deepEqual(
    F.changesToday(a, account, NOW).map((r) => [r.text, r.ms ?? r.pnl ?? null]),
    [
      ["Opened buy 0.1 EURUSD", 640],
      ["Not placed: sell EURUSD", null],
      ["Closed sell 0.2 GBPUSD", 12.5],
    ],
  );
});

test("the phone's facts are capped and name the agent's own trades and triggers", () => {
  const long = "w".repeat(2000);
  const a = agent({ goal: long, last: long, mem: Array.from({ length: 40 }, (_, i) => ({ at: i, text: long, by: i % 2 ? "you" : "rig", type: "lesson" })) });
  const account = {
    positions: Array.from({ length: 15 }, (_, i) => ({ ticket: i, symbol: "EURUSD", side: "buy", volume: 0.1, entry: 1.1, sl: 1.09, pnl: 1, requester: tag })),
    triggers: [{ symbol: "EURUSD", when: "below", level: 1.09, note: long, requester: tag }, { symbol: "EURUSD", when: "below", level: 1.0, requester: "worker:ab_2" }],
  };
  const f = F.rigFacts(a, { account, now: NOW, quote: () => ({ bid: 1.1, ask: 1.1 }) });
  assert.deepEqual([f.job.length, f.thinking.length, f.trades.length, f.notes.length, f.notes[0].text.length], [600, 400, 12, 30, 300]);
  assert.deepEqual([f.waiting.length, f.waiting[0].note.length, f.state], [1, 120, "running"]);
  assert.deepEqual(f.trades[0].plan, ["Stop", "Entry"]);
  assert.ok(Math.abs(f.waiting[0].away - 0.01) < 1e-9);
});

test("the folder variable sits under the first workspace folder, empty without one", () => {
  const a = { folder: "agents/euro" };
  const CASES = [
    [[{ path: "/home/me/work/" }, { path: "/other" }], "/home/me/work/agents/euro"],
    [["/home/me/work"], "/home/me/work/agents/euro"],
    [[], ""],
    [null, ""],
  ];
  for (const [folders, want] of CASES) assert.equal(folderVar(folders, a), want);
});
