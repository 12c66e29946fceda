// The phone's state over a fixture: masking in the label and the account list, `px` by side,
// the caps, and no state without an account snapshot.
import { test } from "node:test";
import assert from "node:assert/strict";
import { buildSnapshot, studyDesc } from "../../../ui/markets/src/phone/snapshot.js";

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

test("the modules' part of the state: agents, rigs with dashboards, chats, trader, models, usage, studies", () => {
  const now = 1_700_000_000_000;
  const dash = { title: "Grid", sections: [{ rows: Array.from({ length: 8 }, (_, i) => ({ label: `r${i}`, value: i, tone: i ? null : "up" })) }, { rows: Array.from({ length: 8 }, () => ({ label: "x", value: "y" })) }], buttons: Array.from({ length: 8 }, (_, i) => ({ id: `b${i}`, label: "Flat", confirm: i ? null : "Close all?" })), toggles: [{ id: "t", label: "Hedge", on: 1 }] };
  const s = buildSnapshot({
    now,
    account: {
      equity: 1000,
      positions: [{ ticket: 1, symbol: "EURUSD", side: "buy", pnl: 2.5, requester: "bot:r1" }],
      deals: [{ pnl: -1.004, requester: "bot:r1" }, { pnl: 9, requester: "human" }],
      bots: [{ id: "r1", name: "Grid rig", symbol: "EURUSD", tf: 900, running: true, level: "mandate", ui: { dash } }, { id: "r2", name: "Plain", symbol: "GBPUSD", tf: 3600, running: false, level: "full_auto" }],
    },
    agents: [{ id: "ab_1", name: "Goldie", running: true, level: "confirm", goal: "g".repeat(300), symbols: ["XAUUSD"], tf: "M15", mem: [{ text: "no Fridays" }], progress: { net: 12.345, target: 50, open: 1, closed: 2, period: "week" }, nextAt: now + 60000, model: null }],
    chats: Array.from({ length: 20 }, (_, i) => ({ id: `c${i}`, title: "t".repeat(100), at: i, w: i === 0, n: 2 })),
    chat: "c3",
    trader: { on: true, level: "weird", gate: "confirm", jobs: [{ id: 4, text: "check gold", every: "15 min", runs: 2, sid: "c1" }] },
    strategies: [{ id: "s1", name: "Breakout" }],
    libWaiting: 140,
    models: { list: [{ id: "auto", name: "Auto" }, { id: "m-big", name: "Big", eff: ["low", "max", "high"] }, { id: "bad id!", name: "X" }], chat: { model: "bad id!", effort: "low" }, coder: { model: "m-big", effort: null }, auto: "Big" },
    usage: { windows: [{ name: "5 hours", used: 30, limit: 0 }, { name: "day", used: 150, limit: 100, reset_in_s: 90 }, { name: "week", used: 1, limit: 3 }] },
    studies: [{ id: "tregime", name: "Regime", kind: "pane", by: "tovik", desc: "Short." }, { id: "1bad", name: "x" }, { id: "my_ind", name: "Mine", kind: "weird", by: "you", desc: "" }],
  });
  const [grid, plain] = s.bots;
  assert.deepEqual({ ...grid, dash: undefined }, { id: "r1", name: "Grid rig", s: "EURUSD", tf: "M15", running: true, level: "mandate", levelName: "Auto, limited", pnl: 1.5, open: 1, dash: undefined });
  assert.equal(grid.dash.rows.length, 12);
  assert.deepEqual(grid.dash.rows[0], { l: "r0", v: "0", tone: "up" });
  assert.equal(grid.dash.buttons.length, 6);
  assert.deepEqual(grid.dash.buttons[0], { id: "b0", l: "Flat", confirm: "Close all?" });
  assert.deepEqual(grid.dash.toggles, [{ id: "t", l: "Hedge", on: true }]);
  assert.deepEqual([plain.levelName, plain.tf, plain.dash, plain.running], ["Auto", "H1", null, false]);
  const [g] = s.agents;
  assert.deepEqual([g.goal.length, g.last, g.levelName, g.next, g.model, g.effort, g.progress.net], [200, "no Fridays", "Ask first", now + 60000, "auto", null, 12.35]);
  assert.deepEqual([s.chats.length, s.chats[0].title.length, s.chats[0].w, s.chat], [15, 70, true, "c3"]);
  assert.deepEqual(s.trader, { on: true, level: "suggest", gate: "confirm", jobs: [{ id: 4, text: "check gold", every: "15 min", runs: 2, until: null, sid: "c1" }] });
  assert.equal(s.lib_waiting, 99);
  assert.deepEqual(s.strategies, [{ id: "s1", name: "Breakout" }]);
  assert.deepEqual(s.models, { list: [{ id: "m-big", name: "Big", eff: ["low", "high"] }], chat: { model: "auto", effort: "low" }, coder: { model: "m-big", effort: null }, auto: "Big" });
  assert.deepEqual(s.usage.windows, [
    { name: "day", pct: 100, reset: Math.round((now + 90000) / 60000) * 60000 },
    { name: "week", pct: 33, reset: null },
  ]);
  assert.deepEqual(s.studies.map((x) => [x.id, x.kind, x.by]), [["tregime", "pane", "tovik"], ["my_ind", "overlay", "you"]]);
  assert.equal(buildSnapshot({ account: {} }).models, null);
});

test("a study's description: whole when short, cut after a sentence, else before a partial word", () => {
  const long = "Colours each bar by the market's regime: trend up, trend down or range. " + "It reads the slope and width of the recent swings over many bars and words ".repeat(2);
  const words = "word ".repeat(40);
  const table = [
    ["  Short one.  ", "Short one."],
    [long, long.slice(0, long.lastIndexOf(". ", 160) + 1)],
    [words, words.slice(0, 159).slice(0, words.slice(0, 160).lastIndexOf(" ")) + "…"],
  ];
  for (const [text, want] of table) assert.equal(studyDesc(text), want);
});
