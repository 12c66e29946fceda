// The phone's screens over fixtures: bar rows normalised, an empty chart retried with "loading"
// for 11 tries, the forming bar from ticks, chat trimming that keeps the last message, and views
// sent only when they changed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { formBar, makeViews, normBars, trimThread } from "../../ui/markets/src/phone/views.js";

function fakeLink(view) {
  const sent = [];
  return { view, phones: 1, sentViews: {}, sent, send: (m, key) => sent.push({ ...m, key }) };
}

test("bar rows: arrays or objects, milliseconds made seconds, bad rows dropped, the last 300", () => {
  const rows = [
    { t: 1_700_000_000_000, o: 1, h: 2, l: 0.5, c: 1.5, tick_volume: 10.6 },
    [1_700_000_060, 1, 2, 0.5, 1.5, -3],
    [1_700_000_120, 1, NaN, 0.5, 1.5, 1],
    { time: 0, open: 1, high: 1, low: 1, close: 1 },
  ];
  assert.deepEqual(normBars(rows), [
    [1_700_000_000, 1, 2, 0.5, 1.5, 11],
    [1_700_000_060, 1, 2, 0.5, 1.5, 0],
  ]);
  assert.equal(normBars(Array.from({ length: 400 }, (_, i) => [i + 1, 1, 1, 1, 1, 1])).length, 300);
  assert.deepEqual(formBar([60, 1, 2, 0.5, 1.5, 7], 2.5, 119, "M1"), [60, 1, 2.5, 0.5, 2.5, 7]);
  assert.deepEqual(formBar([60, 1, 2, 0.5, 1.5, 7], 3, 120, "M1"), [120, 3, 3, 3, 3, 0]);
});

test("an empty chart says loading on tries 1 to 11 and retries after 1.5, 3, 4.5, 6, 7.5, then 8 s", async () => {
  let now = 1000;
  const link = fakeLink({ tab: "chart", sym: "EURUSD", tf: "M1" });
  const v = makeViews(link, { now: () => now, bars: async () => [], quote: () => null, digits: () => 5, spec: () => null, symbols: () => [] });
  const gaps = [];
  for (let i = 0; i < 12; i++) {
    await v.views(false);
    gaps.push(link.sentViews.chartNext - now);
    now = link.sentViews.chartNext;
  }
  assert.deepEqual(gaps.slice(0, 7), [1500, 3000, 4500, 6000, 7500, 8000, 8000]);
  assert.deepEqual(link.sent.map((m) => m.loading), [...Array(11).fill(true), false]);
  assert.ok(link.sent.every((m) => m.key === "chart" && m.bars.length === 0));
});

test("bars, then the forming bar from ticks, sent only when it changed", async () => {
  const now = 1_700_000_100_000;
  let quote = { symbol: "EURUSD", bid: 1.1, ask: 1.1002, time_msc: now };
  const link = fakeLink({ tab: "chart", sym: "EURUSD", tf: "M1", symbols: true });
  const bars = Array.from({ length: 40 }, (_, i) => [1_700_000_040 - (39 - i) * 60, 1, 1.2, 0.9, 1.1, 5]);
  const v = makeViews(link, { now: () => now, bars: async () => bars, quote: () => quote, digits: () => 5, spec: () => ({ digits: 5 }), symbols: () => ["EURUSD", "GBPUSD"] });
  await v.views(false);
  assert.deepEqual(link.sent.map((m) => m.k), ["symbols", "bars"]);
  v.onQuote({ ...quote, bid: 1.3 });
  await v.views(false);
  await v.views(false);
  const barMsgs = link.sent.filter((m) => m.k === "bar");
  assert.equal(barMsgs.length, 1);
  assert.equal(barMsgs[0].bar[0], 1_700_000_100 - (1_700_000_100 % 60));
  assert.deepEqual(barMsgs[0].prev, bars.at(-1));
  quote = { ...quote, bid: 1.31 };
  await v.views(false);
  assert.equal(link.sent.filter((m) => m.k === "bar").length, 2);
});

test("a 70000-character thread loses its oldest messages, never its last", () => {
  const msgs = Array.from({ length: 14 }, (_, i) => ({ id: String(i), who: "me", text: "x".repeat(5000) }));
  const t = trimThread({ thread: "tovik", msgs });
  assert.ok(JSON.stringify(t).length <= 60000);
  assert.equal(t.msgs.at(-1).id, "13");
  const one = trimThread({ thread: "tovik", msgs: [{ id: "only", text: "y".repeat(70000) }] });
  assert.equal(one.msgs.length, 1);
});
