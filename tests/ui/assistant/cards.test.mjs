// Order cards and trade changes: the order check and its sizing, the change check, the agent
// order builder, the card tools' duplicates and the send test.
import { test } from "node:test";
import assert from "node:assert/strict";
import { buildAgentOrder, cardSendRefusal, checkOrderCard, checkPositionChange } from "../../../ui/markets/src/assistant/cards.js";
import { runAssistantTool } from "../../../ui/markets/src/assistant/tool-catalogue.js";

const SPEC = { digits: 5, point: 0.00001, pip: 0.0001, tick_size: 0.00001, tick_value: 1, volume_min: 0.01, volume_max: 100, volume_step: 0.01 };
function env({ limits = { risk: 1 }, kill = false, quote = { bid: 1.1, ask: 1.1002 }, positions = [], spec = SPEC, ...rest } = {}) {
  return {
    active: () => ({ symbol: "EURUSD", tf: "H1" }),
    spec: (s) => (s === "EURUSD" ? spec : null),
    quote: () => quote,
    account: () => ({ equity: 10000, balance: 10000, limits, kill, positions }),
    ...rest,
  };
}

test("checkOrderCard: issues and sizing", () => {
  const cases = [
    [{ side: "buy", sl: 1.1001 }, {}, { issues: ["the stop is inside the spread"] }],
    [{ side: "sell", sl: 1.09 }, {}, { issues: ["the stop 1.09 is on the wrong side of the entry 1.1"] }],
    [{ side: "buy", sl: 1.099, tp: 1.09 }, {}, { issues: ["the target 1.09 is on the wrong side of the entry"] }],
    [{ side: "buy", kind: "limit", price: 1.101, sl: 1.09 }, {}, { issues: ["a buy limit sits below the market and a sell limit above it"] }],
    [{ side: "sell", kind: "stop", sl: 1.2 }, {}, { issues: ["a limit or stop order needs a price", "the size works out to zero lots at this stop distance"] }],
    [{ side: "hold", sl: 1.09 }, {}, { issues: ["side must be buy or sell"] }],
    [{ side: "buy" }, {}, { issues: ["a stop is required", "the size works out to zero lots at this stop distance"] }],
    // 1% of 10,000 = 100 at a 0.0102 stop: 1,020 a lot, so 0.09 lots.
    [{ side: "buy", sl: 1.09, risk_pct: 2 }, {}, { volume: 0.09, adjusted: ["risk 2% lowered to your max 1% per trade"] }],
    // 5 lots at 1,020 a lot would be 51% of equity.
    [{ side: "buy", sl: 1.09, volume: 5 }, {}, { volume: 0.09, adjusted: ["5 lots would risk 51.00%; sized to your max 1%"] }],
    [{ side: "buy", sl: 1.09 }, { limits: {} }, { issues: ["no size: set a max risk per trade in your risk settings"] }],
    [{ side: "buy", sl: 1.09, volume: 0.05 }, { kill: true }, { issues: ["Stop all is on: no new orders until you resume"] }],
    [{ side: "buy", sl: 1.0, tp: 1.3002 }, { limits: { risk: 50, lots: 0.3 } }, { volume: 0.3, rr: 2, adjusted: ["0.49 lots cut to your max 0.3 per order"] }],
    [{ side: "buy", sl: 1.09, symbol: "XYZ" }, {}, { issues: ["unknown symbol XYZ"], adjusted: [] }],
    [{ side: "buy", sl: 1.09 }, { quote: null }, { issues: ["no quote for EURUSD"], adjusted: [] }],
  ];
  for (const [args, over, want] of cases) {
    const r = checkOrderCard(args, env(over));
    const got = Object.fromEntries(Object.keys(want).map((k) => [k, k === "volume" ? r.order.volume : r[k]]));
    if (!("issues" in want)) assert.deepEqual(r.issues, [], JSON.stringify(args));
    assert.deepEqual(got, want, JSON.stringify(args));
  }
});

test("checkPositionChange: risk-reducing changes only", () => {
  const positions = [
    { ticket: 3, symbol: "EURUSD", side: "buy", volume: 0.01, entry: 1.095, sl: 1.09 },
    { ticket: 4, symbol: "EURUSD", side: "sell", volume: 1, entry: 1.095, sl: 1.1 },
  ];
  const e = env({ positions });
  const cases = [
    [{ ticket: 3, action: "stop", price: 1.085 }, { issues: ["a stop may only move toward the price, never away (that would add risk)"] }],
    [{ ticket: 3, action: "stop", price: 1.1005 }, { issues: ["the stop would be past the market price"] }],
    [{ ticket: 3, action: "close_part", fraction: 0.5 }, { issues: ["the position is too small to split"] }],
    [{ ticket: 4, action: "breakeven" }, { issues: ["break-even only when the trade is in profit"] }],
    [{ ticket: 3, action: "breakeven" }, { op: { cmd: "modify", ticket: 3, sl: 1.095 }, what: "stop to break-even (1.095)" }],
    [{ ticket: "4", action: "close_part", fraction: 0.33 }, { op: { cmd: "close", ticket: 4, volume: 0.33 }, what: "close 33% (0.33 lots)" }],
    [{ ticket: 4, action: "target", price: 1.2 }, { issues: ["the target must be beyond the market price"] }],
    [{ ticket: 4, action: "flip" }, { issues: ["action must be breakeven, stop, target, close or close_part"] }],
    [{ ticket: 9, action: "close" }, { issues: ["no open position #9"] }],
  ];
  for (const [args, want] of cases) {
    const r = checkPositionChange(args, e);
    assert.deepEqual(Object.fromEntries(Object.keys(want).map((k) => [k, r[k]])), want, JSON.stringify(args));
    assert.equal(r.ok, !want.issues);
  }
});

test("buildAgentOrder: sides of the market, the broker's stop level and the volume", () => {
  const e = env({ spec: { ...SPEC, stops_level: 30 } });
  const cases = [
    [{ side: "buy", kind: "limit", price: 1.1003, sl: 1.09 }, {}, { ok: false, error: "a buy limit at 1.1003 must be below the ask 1.1002; for an entry on the other side use a stop order, or a market order now" }],
    [{ side: "buy", sl: 1.0998 }, {}, { ok: false, error: "stop 1.0998 is above the bid 1.1 for a long; place it below 1.1, at least 0.0003 away (the broker's stop level)" }],
    [{ side: "buy", kind: "limit", price: 1.2, sl: 1.15 }, { ref: 1.21 }, { ok: true, order: { symbol: "EURUSD", side: "buy", kind: "limit", volume: 0.01, price: 1.2, sl: 1.15 } }],
    [{ side: "sell", sl: 1.209 }, { ref: 1.21 }, { ok: false, error: "stop 1.209 is below the trigger level 1.21 for a short; place it above 1.21, at least 0.0003 away (the broker's stop level)" }],
    [{ side: "sell", sl: 1.11, risk_pct: 1 }, {}, { ok: true, order: { symbol: "EURUSD", side: "sell", kind: "market", volume: 0.1, sl: 1.11 } }],
  ];
  for (const [args, opts, want] of cases) assert.deepEqual(buildAgentOrder(args, e, opts), want, JSON.stringify(args));
});

test("card tools: one card per order, a used card frees its key; the send test", async () => {
  const now = Date.UTC(2026, 0, 5, 12);
  const e = env({ autonomy: "confirm", now });
  const cards = [];
  const args = { side: "buy", sl: 1.09, reason: "breakout" };
  const first = await runAssistantTool("propose_order", args, e, cards);
  const second = await runAssistantTool("propose_order", args, e, cards);
  assert.equal(first.shown_to_trader, true);
  assert.match(first.card, /^p[0-9a-z]{7}$/);
  assert.deepEqual([second.card, second.duplicate], [first.card, true]);
  assert.equal(cards.length, 1);
  assert.equal(cards[0].key, "EURUSD|buy|market|mkt|1.09|-");
  assert.equal(cardSendRefusal(cards[0], now + 1000), null);
  cards[0].used = true;
  assert.equal(cardSendRefusal(cards[0], now), "this card was already used");
  const third = await runAssistantTool("propose_order", args, e, cards);
  assert.notEqual(third.card, first.card);
  assert.equal(cardSendRefusal(cards[1], now + 121000), "this card is older than two minutes; ask again for fresh prices");
  assert.equal(cardSendRefusal({ ...cards[1], autonomy: "suggest" }, now), "Tovik is on Suggest: open the card in the trade box and place it yourself");
  assert.equal(cardSendRefusal({ ...cards[1], check: { ok: false, issues: ["a", "b"] } }, now), "a; b");
  assert.equal(cardSendRefusal(null), "no such card");
  const refused = await runAssistantTool("propose_order", { side: "buy" }, e, cards);
  assert.deepEqual([refused.card, refused.shown_to_trader], [null, false]);

  const withPos = env({ positions: [{ ticket: 5, symbol: "EURUSD", side: "buy", volume: 1, entry: 1.09, sl: 1.08 }] });
  const change = await runAssistantTool("manage_position", { ticket: 5, action: "close" }, withPos, cards);
  assert.equal(change.change, "close the whole trade");
  assert.equal((await runAssistantTool("manage_position", { ticket: 5, action: "close" }, withPos, cards)).duplicate, true);
  const free = await runAssistantTool("propose_order", args, { ...e, free: (name) => ({ sent: name }) }, cards);
  assert.deepEqual(free, { sent: "propose_order" });
});
