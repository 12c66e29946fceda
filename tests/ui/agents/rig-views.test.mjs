// What the rig room and the Rigs page show: slash commands, level words, the hiring reply and its
// Start hint, spend and model names, status lines, the carousel's slides and the totals.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as V from "../../../ui/markets/src/agents/view-rules.js";

const agent = (extra = {}) => ({ id: "ab_1", name: "Euro", goal: "Trade EURUSD breakouts.", symbols: ["EURUSD"], running: false, why: null, startedAt: null, last: "", ...extra });

test("slash commands: matching, reading and the level words", () => {
  assert.deepEqual(V.cmdMatches("/lev").map(([c]) => c), ["/level"]);
  assert.equal(V.cmdMatches("/").length, V.RIG_CMDS.length);
  assert.deepEqual(V.cmdMatches("/level "), []);
  assert.deepEqual(V.cmdMatches("hello"), []);
  const CASES = [
    ["/level maybe", { cmd: "/level", error: V.SAY_WHICH }],
    ["/level", { cmd: "/level", error: V.SAY_WHICH }],
    ["/level Auto", { cmd: "/level", level: "mandate" }],
    ["/level idea", { cmd: "/level", level: "suggest" }],
    ["/note", { cmd: "/note", error: "Write the note after /note." }],
    ["/note no trades before London", { cmd: "/note", rest: "no trades before London" }],
    ["/dance", { cmd: "/dance", error: "/dance is not a command here. Type / to see them." }],
  ];
  for (const [line, want] of CASES) assert.deepEqual(V.readCommand(line), want, line);
});

test("the hiring reply and when Start trading opens", () => {
  const spec = { name: "Gold", symbols: ["XAUUSD"], tf: "M5", every: 5, risk: 0.5, trades: 3, weekLoss: 200, target: 150, period: "week", level: "suggest", assumed: ["M5 for a scalp"] };
  assert.equal(
    V.hireReply(spec),
    "Got it. Gold trades XAUUSD on M5, checking every 5 minutes. 0.5% of the account at risk a trade, at most 3 trades a day, and it stops for the week at a loss of 200 USD. Aim: 150 a week.\n\nI filled in a few things you didn't say: M5 for a scalp. Tell me if any is wrong.",
  );
  assert.equal(V.hireReply({ ...spec, symbols: [], level: "free", target: null, assumed: [] }), "Got it. Gold trades (pick a market) on M5, checking every 5 minutes. At Free it sets its own size and stops.");
  assert.equal(V.startHint({ spec: { ...spec, symbols: [] } }), 'Name a market in the chat, like "gold" or "EURUSD".');
  assert.equal(V.startHint({ busy: true, spec }), "Tovik is reading your words…");
  assert.equal(V.startHint({}), "Say the job in the chat first; Start opens once the card has a market.");
  assert.equal(V.startHint({ spec }), null);
});

test("spend at list prices and model names", () => {
  const day = { input: 1_000_000, cached: 400_000, output: 100_000 };
  const CASES = [
    ["claude-haiku-4.5", 0.06 + 0.05 + 0.004],
    ["anything-else", 1.2 + 1 + 0.04],
    [null, 1.2 + 1 + 0.04],
  ];
  for (const [model, total] of CASES) assert.ok(Math.abs(V.spendCost(day, model).total - total) < 1e-9, String(model));
  assert.equal(V.modelName("claude-sonnet-4.6"), "Claude Sonnet 4.6");
  assert.equal(V.modelName("gpt-5-mini"), "Gpt 5 Mini");
  assert.equal(V.modelName("auto"), "Tovik Auto");
});

test("status lines: triggers, trades, last words, ready", () => {
  const tag = "worker:ab_1";
  const CASES = [
    [agent({ running: true }), { triggers: [{ requester: tag, symbol: "EURUSD", when: "above", level: 1.2, order: { side: "buy" } }] }, () => 1.1, "Waiting for EURUSD to break above 1.2 to buy"],
    [agent({ running: true }), { triggers: [{ requester: tag, symbol: "EURUSD", when: "above", level: 1.05, order: null }] }, () => 1.1, "Waiting for EURUSD to come back above 1.05"],
    [agent({ running: true }), { triggers: [{ requester: tag, symbol: "EURUSD", when: "below", level: 1.05 }] }, () => null, "Waiting for EURUSD to drop to 1.05"],
    [agent({ running: true }), { triggers: [{ requester: tag, symbol: "EURUSD", when: "spread_below", level: 8 }] }, () => null, "Waiting for the EURUSD spread to drop under 8"],
    [agent({ running: true }), { positions: [{ requester: tag, side: "sell", symbol: "EURUSD", pnl: -12.5 }] }, () => null, "In a sell on EURUSD, down 12.50"],
    [agent({ running: true, last: "Waiting for London.\nmore" }), {}, () => null, "Waiting for London."],
    [agent({ running: true }), {}, () => null, "Watching the market for its setup"],
    [agent(), {}, () => null, "Ready for its job: Trade EURUSD breakouts."],
    [agent({ last: "Ready. My job: x" }), {}, () => null, "Ready for its job: Trade EURUSD breakouts."],
    [agent({ startedAt: 1, why: "Stopped for the week" }), {}, () => null, "Paused"],
  ];
  for (const [a, account, mid, want] of CASES) assert.equal(V.statusLine(a, account, mid), want);
});

test("carousel slides and totals", () => {
  assert.deepEqual(V.slidesOf([], {}), { heading: "Nobody at work yet", slides: [] });
  const ready = V.slidesOf([agent(), agent({ id: "ab_2" })], {});
  assert.equal(ready.heading, "2 ready to start");
  const working = V.slidesOf([agent(), agent({ id: "ab_2", running: true })], { bots: [{ id: "b", running: true }, { id: "c", running: false }] });
  assert.equal(working.heading, "2 at work now");
  assert.deepEqual(working.slides.map((s) => s.kind), ["ai", "code"]);
  const now = Date.UTC(2026, 2, 4, 12);
  const t = V.totals([agent({ running: true })], {
    bots: [{ running: false }],
    positions: [{ requester: "worker:ab_1", pnl: 10 }, { requester: "human", pnl: 99 }],
    history: [{ requester: "bot:x", pnl: -4, close_ms: now - 1000 }, { requester: "bot:x", pnl: 50, close_ms: now - 86400000 }],
    proposals: [{}],
  }, now);
  assert.deepEqual(t, { atWork: 1, of: 2, today: 6, open: 1, ideas: 1 });
});

test("the feed folds scheduled answers under their digest; a trade's track runs along its direction", () => {
  const msgs = [{ who: "me", at: 1 }, { who: "wake", at: 10 }, { who: "wake", at: 20 }, { who: "agent", at: 25 }, { who: "wake", at: 30 }, { who: "wake", at: 40 }];
  const dig = { from: 10, to: 30, n: 3 };
  assert.deepEqual(V.feedItems(msgs, [dig]).map((x) => (x.digest ? "digest" : x.msg.at)), [1, "digest", 25, 40]);
  const sell = { side: "sell", entry: 1.1, sl: 1.101, tp: 1.097, manage: { be_at_r: 1, be_done: true, scale: [{ at_r: 2, pct: 50 }] } };
  assert.deepEqual(V.planPoints(sell).map((p) => [p.label, Number(p.price.toFixed(4)), p.note]), [
    ["Stop", 1.101, undefined],
    ["Entry", 1.1, undefined],
    ["1R", 1.099, "stop to entry ✓"],
    ["50% off", 1.098, ""],
    ["Target", 1.097, undefined],
  ]);
});

test("the side chat: its header, message labels and order outcomes in words", () => {
  const T = Date.UTC(2026, 2, 4, 9, 30);
  const a = agent({ level: "mandate", running: true, nextAt: T + 15 * 60000 });
  assert.deepEqual(V.chatHead(a, { workers: [{ id: "ab_1", level: "mandate" }] }, T), { level: "AI agent · Auto", next: "next check 09:45" });
  assert.deepEqual(V.chatHead(a, { workers: [] }, T), { level: "AI agent · Auto (press Start to apply)", next: "next check 09:45" });
  assert.equal(V.chatHead({ ...a, nextAt: T - 1 }, null, T).next, "soon");
  assert.equal(V.chatHead({ ...a, running: false }, null, T).next, "paused");
  assert.equal(V.chatLabel({ who: "review", at: T }), "Review · 09:30");
  assert.equal(V.chatLabel({ who: "wake", at: T, steps: [{ name: "get_bars" }, { name: "get_quote" }] }), "Scheduled check · 09:30 · 2 steps");
  assert.equal(V.chatLabel({ who: "wake", at: T }), "Scheduled check · 09:30");
  assert.equal(V.chatLabel({ who: "me", at: T }), "");
  const lines = ["buy EURUSD: sent", "sell EURUSD: waiting", "buy GBPUSD: idea", "buy XAUUSD: refused (outside this agent's markets)", "close EURUSD: unknown", "buy EURUSD: sent"];
  assert.deepEqual(V.outcomeTexts(lines, [{ ms: 412.4 }]), [
    "buy EURUSD: placed in 412 ms",
    "sell EURUSD: waiting for you on the Rigs page",
    "buy GBPUSD: an idea for you",
    "buy XAUUSD: not placed (outside this agent's markets)",
    "close EURUSD: no answer: check your positions",
    "buy EURUSD: placed",
  ]);
});
