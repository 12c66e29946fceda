// The chat welcome's rigs list and its heat map of closed trades.
import { test } from "node:test";
import assert from "node:assert/strict";

const { heatMap, rigRows } = await import("../../../ui/markets/src/assistant/chat/welcome-rules.js");

test("rigs: five rows at most, their states, the running count and the All button", () => {
  const rigs = Array.from({ length: 7 }, (_, i) => ({ id: `a${i}`, name: `R${i}`, running: i % 2 === 0, busy: i === 0 }));
  const r = rigRows(rigs);
  assert.deepEqual(r.rows.map((x) => x.state), ["Working", "Paused", "Watching", "Paused", "Watching"]);
  assert.deepEqual([r.running, r.total, r.more], [4, 7, "All 7 rigs"]);
  assert.equal(rigRows(rigs.slice(0, 5)).more, "");
});

test("heat map: cells by period, strength by the largest profit, and the footer", () => {
  // Wednesday 2026-12-16, local time.
  const now = new Date(2026, 11, 16, 15, 30).getTime();
  const at = (d, h) => new Date(2026, 11, d, h).getTime();
  const trades = [
    { close_ms: at(14, 10), pnl: 40 },
    { close_ms: at(14, 11), pnl: -10 },
    { close_ms: at(15, 9), pnl: -20 },
    { close_ms: at(16, 9), pnl: 10 },
    { close_ms: at(2, 9), pnl: 5 },
  ];
  const week = heatMap(trades, "week", now);
  assert.deepEqual(week.cells.map((c) => c.sign), ["up", "down", "up", "", "", "", ""]);
  assert.equal(week.cells[0].strength, 1);
  assert.ok(Math.abs(week.cells[1].strength - (0.18 + 0.82 * (20 / 30))) < 1e-9);
  assert.equal(week.foot, "4 closed trades · 2 days up · 1 down");
  const month = heatMap(trades, "month", now);
  assert.equal(month.cells.length, 31);
  assert.equal(month.lead, 1, "December 2026 starts on a Tuesday");
  assert.equal(month.foot, "5 closed trades · 3 days up · 1 down");
  const today = heatMap(trades, "today", now);
  assert.equal(today.cells.length, 24);
  assert.equal(today.foot, "1 closed trade · 1 hours up · 0 down");
  assert.equal(heatMap(trades, "year", now).cells.length, 12);
  assert.equal(heatMap([], "today", now).foot, "No closed trades today yet.");
  assert.equal(heatMap([], "month", now).foot, "No closed trades this month yet.");
});
