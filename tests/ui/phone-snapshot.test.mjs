// The phone's state over a fixture: masking in the label and the account list, `px` by side,
// the caps, and no state without an account snapshot.
import { test } from "node:test";
import assert from "node:assert/strict";
import { buildSnapshot } from "../../ui/markets/src/phone/snapshot.js";

test("masking, the closing price by side, caps and rounding", () => {
  const positions = Array.from({ length: 45 }, (_, i) => ({ ticket: i + 1, symbol: "EURUSD", side: i % 2 ? "sell" : "buy", volume: 0.1, entry: 1.1, pnl: 1.005, requester: i ? "bot:r1" : "human" }));
  const s = buildSnapshot({
    account: { equity: 1000.126, balance: 990, day_start: 995, positions, orders: [], kill: false },
    active: { id: "a1", label: "Broker 12345678 live", demo: false, server: "Srv-99887766" },
    accounts: [{ id: "a1", label: "Broker 12345678 live", broker: "B", server: "Srv-99887766", demo: false, status: "connected" }],
    quotes: new Map([["EURUSD", { bid: 1.1, ask: 1.1002 }]]),
    watch: ["EURUSD"],
    names: { rigs: { r1: "Trend rig" } },
    trade: false,
  });
  assert.deepEqual(s.acct, { label: "Broker ••• live", demo: false });
  assert.equal(s.accounts[1].label, "Broker •••678 live");
  assert.equal(s.accounts[1].server, "Srv-•••");
  assert.equal(s.positions.length, 40);
  assert.deepEqual([s.positions[0].px, s.positions[1].px], [1.1, 1.1002]);
  assert.deepEqual([s.positions[0].by, s.positions[1].by], ["You", "Trend rig"]);
  assert.equal(s.equity, 1000.13);
  assert.equal(s.today, 5.13);
  assert.equal(s.trade, false);
  assert.equal(s.v, 2);
  assert.equal(buildSnapshot({ account: null }), null);
});
