// The rig run journal on a fresh storage: the cap, labels, outcome windows on a fake clock,
// review picking, reading and summary, and the masking of account lines.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const J = await import("../../../ui/markets/src/agents/runs.js");

const T0 = Date.UTC(2026, 2, 4, 9, 0, 0);
const MIN = 60000;
const fresh = () => (globalThis.localStorage = new MemoryStorage());
const step = (name, symbol, out = {}) => ({ name, args: symbol ? { symbol } : {}, out });

test("the 151st record drops the oldest and texts are cut with an ellipsis", () => {
  fresh();
  for (let i = 0; i < 151; i++) J.recordRigRun({ id: `r${i}`, at: T0 + i, rig: "ab_1", kind: "check", said: i === 150 ? "x".repeat(1300) : "ok" });
  const runs = J.listRigRuns();
  assert.equal(runs.length, 150);
  assert.equal(runs[0].id, "r1");
  assert.equal(runs.at(-1).said, `${"x".repeat(1200)}…`);
  assert.equal(J.cut({ a: 1 }, 100), '{"a":1}');
});

test("a storage that refuses the whole journal keeps the newest runs, dropping the oldest", () => {
  const ls = fresh();
  for (let i = 0; i < 40; i++) J.recordRigRun({ id: `r${i}`, at: T0 + i, rig: "ab_1", kind: "check", said: "y".repeat(1000) });
  const setItem = ls.setItem.bind(ls);
  ls.setItem = (k, v) => {
    if (String(v).length > 30000) throw new Error("QuotaExceededError");
    setItem(k, v);
  };
  J.recordRigRun({ id: "new", at: T0 + 99, rig: "ab_1", kind: "check", said: "y".repeat(1000) });
  const runs = J.listRigRuns();
  assert.equal(runs.at(-1).id, "new");
  assert.ok(runs.length < 41 && runs.length >= 20, String(runs.length));
  assert.equal(runs[0].id, `r${41 - runs.length}`);
});

const LABEL_CASES = [
  { name: "a quiet run with nothing else", run: { kind: "quiet" }, labels: ["quiet"] },
  { name: "an error run", run: { kind: "error" }, labels: ["run_failed"] },
  { name: "round limit reached", run: { kind: "check", maxRounds: 4, tools: [1, 2, 3, 4].map(() => step("get_quote", "EURUSD")) }, labels: ["round_cap"] },
  {
    name: "a tool failing twice",
    run: { kind: "check", tools: [step("get_bars", "EURUSD", { error: "x" }), step("get_bars", "EURUSD", { error: "y" })] },
    labels: ["tool_error_repeated"],
  },
  {
    name: "the only order refused, after reading its market",
    run: { kind: "check", tools: [step("get_quote", "eurusd")], orders: [{ symbol: "EURUSD", side: "buy", result: "refused" }] },
    labels: ["order_refused"],
  },
  {
    name: "an order on a market nothing read",
    run: { kind: "check", tools: [step("get_quote", "XAUUSD")], orders: [{ symbol: "EURUSD", side: "buy", result: "sent" }] },
    labels: ["acted_without_reading"],
  },
  {
    name: "get_positions covers acting without reading",
    run: { kind: "check", tools: [step("get_positions")], orders: [{ symbol: "EURUSD", side: "buy", result: "sent" }] },
    labels: [],
  },
];

test("labels", async (t) => {
  for (const c of LABEL_CASES) {
    await t.test(c.name, () => {
      fresh();
      assert.deepEqual(J.recordRigRun({ rig: "ab_1", ...c.run }).labels, c.labels);
    });
  }
});

test("outcome windows: a sell measured at r 2, and a missed m15 window stays empty", () => {
  fresh();
  J.recordRigRun({ id: "a", at: T0, rig: "ab_1", kind: "check", px: { EURUSD: 1.1 }, orders: [{ symbol: "EURUSD", side: "sell", entry: 1.1, sl: 1.101, result: "sent" }] });
  J.recordRigRun({ id: "b", at: T0, rig: "ab_1", kind: "check", px: { EURUSD: 1.1, XAUUSD: 2000 } });
  const price = (s) => (s === "EURUSD" ? 1.098 : undefined);
  assert.equal(J.updateRunOutcomes(price, T0 + 10 * MIN), false, "too young for any window");
  assert.equal(J.updateRunOutcomes(price, T0 + 15 * MIN), true);
  const [a, b] = J.listRigRuns();
  assert.deepEqual(a.outcome.m15, { px: { EURUSD: 1.098 }, r: { EURUSD: 2 } });
  assert.deepEqual(b.outcome.m15, { px: { EURUSD: 1.098 } });

  fresh();
  J.recordRigRun({ id: "c", at: T0, rig: "ab_1", kind: "check", px: { EURUSD: 1.1 } });
  assert.equal(J.updateRunOutcomes(() => 1.2, T0 + 50 * MIN), false, "m15 missed by more than 30 minutes, h1 not due");
  assert.equal(J.updateRunOutcomes(() => 1.2, T0 + 60 * MIN), true);
  const c = J.listRigRuns()[0];
  assert.equal(c.outcome.m15, undefined);
  assert.deepEqual(c.outcome.h1, { px: { EURUSD: 1.2 } });
  assert.equal(J.updateRunOutcomes(() => 0, T0 + 240 * MIN), false, "no price above 0: nothing stored");
});

test("review picking: labelled runs first, then orders, every tenth quiet run, newest first", () => {
  fresh();
  for (let i = 0; i < 21; i++) J.recordRigRun({ id: `q${i}`, at: T0 + i * MIN, rig: "ab_1", kind: "quiet" });
  J.recordRigRun({ id: "plain", at: T0 + 30 * MIN, rig: "ab_1", kind: "check" });
  J.recordRigRun({ id: "order", at: T0 + 31 * MIN, rig: "ab_1", kind: "check", tools: [step("get_positions")], orders: [{ symbol: "EURUSD", result: "sent" }] });
  J.recordRigRun({ id: "bad", at: T0 + 32 * MIN, rig: "ab_1", kind: "error" });
  J.recordRigRun({ id: "other", at: T0 + 33 * MIN, rig: "ab_2", kind: "error" });
  assert.deepEqual(J.pickRunsToReview("ab_1", 10).map((r) => r.id), ["bad", "order", "plain", "q20", "q10", "q0"]);
  assert.deepEqual(J.pickRunsToReview("ab_1").length, 5);
});

test("review reading, saving and summary", () => {
  fresh();
  const REVIEW_CASES = [
    ["no object", "I think it went fine.", null],
    ["no scores", '{"verdict":"good"}', null],
    ["broken JSON", "{scores: 1}", null],
  ];
  for (const [name, text, want] of REVIEW_CASES) assert.equal(J.parseRunReview(text), want, name);
  const read = J.parseRunReview('Here it is:\n{"scores":{"own_first":2,"reason":3,"focus":1,"tools":0,"job":"2"},"verdict":"mixed","should":"read first","cause":"weather","distraction":"null"}\nThanks');
  assert.deepEqual(read, {
    scores: { own_first: 2, reason: null, focus: 1, tools: 0, job: null },
    verdict: "mixed",
    should: "read first",
    cause: "none",
    distraction: null,
  });
  J.recordRigRun({ id: "a", at: T0, rig: "ab_1", kind: "check" });
  J.recordRigRun({ id: "b", at: T0, rig: "ab_1", kind: "check" });
  J.recordRigRun({ id: "c", at: T0, rig: "ab_1", kind: "check" });
  assert.equal(J.saveRunReview("a", { ...read, cause: "prompt", verdict: "bad" }, "m1", T0 + 1), true);
  assert.equal(J.saveRunReview("b", { ...read, cause: "prompt" }, "m1"), true);
  assert.equal(J.saveRunReview("c", read, "m1"), true);
  assert.equal(J.saveRunReview("gone", read, "m1"), false);
  assert.deepEqual(J.listRigRuns()[0].review.at, T0 + 1);
  assert.deepEqual(J.runReviewSummary("ab_1"), { reviewed: 3, verdicts: { good: 0, mixed: 2, bad: 1 }, causes: [["prompt", 2]] });
  assert.equal(J.pickRunsToReview("ab_1").length, 0);
  const shown = J.runForReview(J.listRigRuns()[0]);
  assert.equal(shown.at_utc, "2026-03-04 09:00");
  assert.deepEqual(Object.keys(shown), ["kind", "at_utc", "delta", "shown", "tools", "said", "orders", "prices", "outcome", "labels"]);
});

test("account lines in the request text are masked; other lines stay", () => {
  fresh();
  const msg = "Balance: 10234.50\nequity : 99\nmargin_level: 300%\nLOGIN: 5551\nprices: 1.1\nmy account is fine";
  const r = J.recordRigRun({ rig: "ab_1", kind: "check", msg });
  assert.equal(r.msg, "Balance: (not recorded)\nequity: (not recorded)\nmargin_level: (not recorded)\nLOGIN: (not recorded)\nprices: 1.1\nmy account is fine");
  assert.equal("msg" in J.recordRigRun({ rig: "ab_1", kind: "check" }), false);
  globalThis.localStorage.setItem("tovik.markets.rigRuns", "{broken");
  assert.deepEqual(J.listRigRuns(), []);
});

test("the journal kept in memory follows the storage: a list written elsewhere, a refused write", async () => {
  fresh();
  const { store } = await import("../../../ui/markets/src/store.js");
  J.recordRigRun({ id: "a", at: T0, rig: "ab_1", kind: "check" });
  J.recordRigRun({ id: "b", at: T0 + 1, rig: "ab_1", kind: "check" });
  store.set(J.RUNS_KEY, [{ id: "restored", at: T0, rig: "ab_1" }]);
  assert.deepEqual(J.listRigRuns().map((r) => r.id), ["restored"]);
  localStorage.full = true;
  J.saveRunReview("restored", { verdict: "good" }, "m", T0);
  localStorage.full = false;
  assert.equal(J.listRigRuns()[0].review, undefined);
  J.recordRigRun({ id: "c", at: T0 + 2, rig: "ab_1", kind: "check" });
  assert.deepEqual(J.listRigRuns().map((r) => r.id), ["restored", "c"]);
});
