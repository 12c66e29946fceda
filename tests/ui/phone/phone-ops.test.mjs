// The phone's executor over a fake desk: order sizing by risk and its rounding on the step, the
// kind worked out from the price, the desk's reasons, close_many's texts, and module operations
// that this page does not have.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePhoneOps, stepVolume } from "../../../ui/markets/src/phone/ops.js";

function rig({ replies = [], positions = [], step = 0.01, demo = true } = {}) {
  const desk = [];
  const bus = [];
  const run = makePhoneOps({
    desk: async (cmd) => {
      desk.push(cmd);
      const r = replies.shift();
      return typeof r === "function" ? r(cmd) : (r ?? { ok: true, decision: "approved" });
    },
    account: () => ({ equity: 10000, positions }),
    quote: (s) => (s === "EURUSD" ? { bid: 1.1, ask: 1.1002 } : null),
    spec: (s) => (s === "EURUSD" ? { step, vpu: 100000 } : null),
    resolve: (n) => (n === "eurusd" || n === "EURUSD" ? "EURUSD" : n === "GBPUSD" ? "GBPUSD" : null),
    active: () => ({ id: demo ? "demo" : "acc1", demo }),
    realOk: () => false,
    emit: (...a) => bus.push(a),
    accounts: () => [{ id: "acc1", label: "Live 1", status: "closed" }],
  });
  return { run, desk, bus };
}
const order = (a) => ({ sym: "eurusd", side: "buy", kind: "market", price: null, sl: null, tp: null, volume: null, risk: null, ...a });

test("an order: volume by risk on the step, the kind from the price, and the answers", async () => {
  const r = rig();
  // 1% of 10000 over a 20-pip stop at 100000 a unit: 0.5 lots.
  assert.deepEqual(await r.run("order", order({ risk: 1, sl: 1.0982 })), { ok: true, msg: "Bought 0.5 EURUSD." });
  assert.deepEqual(r.desk[0], { cmd: "order", symbol: "EURUSD", side: "buy", kind: "market", volume: 0.5, price: null, sl: 1.0982, tp: null, comment: "phone" });
  assert.deepEqual(r.bus[0], ["traded", { symbol: "EURUSD", side: "buy", volume: 0.5 }]);
  const cases = [
    [order({ kind: "limit", price: 1.2, volume: 0.1 }), "stop", "Buy stop 0.1 EURUSD at 1.2."],
    [order({ kind: "stop", price: 1.05, volume: 0.1 }), "limit", "Buy limit 0.1 EURUSD at 1.05."],
    [order({ side: "sell", kind: "limit", price: 1.05, volume: 0.1 }), "stop", "Sell stop 0.1 EURUSD at 1.05."],
    [order({ side: "sell", volume: 0.25 }), "market", "Sold 0.25 EURUSD."],
  ];
  for (const [args, kind, msg] of cases) {
    const t = rig();
    assert.deepEqual(await t.run("order", args), { ok: true, msg });
    assert.equal(t.desk[0].kind, kind);
  }
  // A step of 0.001 keeps three decimals and never rounds up past the risk.
  const fine = rig({ step: 0.001 });
  await fine.run("order", order({ risk: 1, sl: 1.0969 })); // 0.30303… lots
  assert.equal(fine.desk[0].volume, 0.303);
  assert.equal(stepVolume(0.306, 0.001), 0.306); // two decimals would make it 0.31
  assert.equal(stepVolume(0.29, 0.01), 0.29);
  assert.equal(stepVolume(1.999, 0.01), 1.99);
});

test("an order's refusals: the gate's reasons, unknown markets, no price, tiny risk, real accounts", async () => {
  const refused = rig({ replies: [{ ok: true, decision: "refused", reasons: [{ text: "Daily loss limit reached" }, { text: "Too many open positions" }] }] });
  assert.deepEqual(await refused.run("order", order({ volume: 1 })), { ok: false, error: "Daily loss limit reached; Too many open positions" });
  const cases = [
    [rig(), order({ sym: "XAUUSD", volume: 1 }), "XAUUSD is not offered by this broker"],
    [rig(), order({ sym: "GBPUSD", volume: 1 }), "no price for GBPUSD yet"],
    [rig(), order({ risk: 0.0001, sl: 1.0 }), "that risk is smaller than the smallest size for this stop"],
    [rig({ demo: false }), order({ volume: 1 }), "Place your first order on this real account from the PC."],
    [rig({ replies: [{ ok: false, error: "desk offline" }] }), order({ volume: 1 }), "desk offline"],
  ];
  for (const [t, args, error] of cases) assert.deepEqual(await t.run("order", args), { ok: false, error });
});

test("close_many's texts, account_select and operations without their module", async () => {
  const positions = [
    { ticket: 1, symbol: "EURUSD", side: "buy", pnl: 5 },
    { ticket: 2, symbol: "EURUSD", side: "sell", pnl: -3 },
    { ticket: 3, symbol: "GBPUSD", side: "buy", pnl: 2 },
  ];
  const no = { ok: false, error: "position is locked" };
  const cases = [
    [{ which: "all" }, [], "Closed 3 positions."],
    [{ which: "loss" }, [], "Closed 1 position."],
    [{ which: "profit", sym: "eurusd" }, [], "Closed 1 position."],
    [{ which: "all" }, [undefined, no], "Closed 2 of 3: position is locked"],
    [{ which: "tickets", tickets: [9] }, [], "No open positions match."],
  ];
  for (const [args, replies, msg] of cases) assert.deepEqual(await rig({ positions, replies: [...replies] }).run("close_many", args), { ok: true, msg });
  assert.deepEqual(await rig({ positions, replies: [no] }).run("close_many", { which: "loss" }), { ok: false, error: "position is locked" });

  const r = rig();
  assert.deepEqual(await r.run("account_select", { id: "demo" }), { ok: true, msg: "Tovik Demo is already open." });
  assert.deepEqual(await r.run("account_select", { id: "nope" }), { ok: false, error: "no such account on this PC" });
  assert.deepEqual(await r.run("hire_start", { level: "suggest" }), { ok: false, error: "Hire a rig is not available in this version." });
  assert.deepEqual(await r.run("lib_save", {}), { ok: false, error: "Save a strategy is not available in this version." });
  assert.deepEqual(await r.run("bogus", {}), { ok: false, error: "not allowed" });
  assert.deepEqual(await r.run("stop_all", {}), { ok: true, msg: "Stop all is on." });
});
