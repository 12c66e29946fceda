// A coded rig's AI review through the real host to the fake cloud and the host's backtester: the
// task's words, "NO CHANGE", a proposal backtested at once, model-written Python left untested,
// and a proposal that does not compile.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { modelAnswer as answer, signIn, startPair } from "./pair.mjs";
import { runReview } from "../../ui/markets/src/rigs/rig-rules.js";
import { fromWords } from "../../ui/markets/src/strategies/vault-rules.js";

let pair;
before(async () => {
  pair = await startPair();
  await signIn(pair);
});
after(async () => {
  await pair?.stop();
});

const tasks = () => pair.cloud.log.filter((r) => r.path === "/v1/markets/task").map((r) => r.body);
const CODE = fromWords("EMA 12 and 40 cross").code;
const BODY = CODE.replace(/^strategy[^\n]*\n\n?/, "");
const TRADES = [{ side: "buy", volume: 0.1, pnl: 12.5, r: 1.2, reason: "target", requester: "bot:ema.x" }];

async function review(reply) {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", answer(reply));
  const parts = [];
  const backtest = (script, part) => {
    parts.push(part);
    return pair.post("/api/backtest", { script, symbol: "EURUSD", tf: "H1", inputs: {}, settings: {}, part: part || undefined });
  };
  const out = await runReview({
    rig: { name: "EMA rig", symbol: "EURUSD", tf: "H1" },
    code: CODE,
    trades: TRADES,
    examples: ["one", "two", "three", "four"],
    ai: (task, vars) => pair.post("/api/ai", { task, vars: { ...vars, tools: false } }),
    backtest,
    now: () => 5,
  });
  return { out, parts };
}

test("the review sends the rig's code, trades and both backtests; NO CHANGE closes it", async () => {
  const { out, parts } = await review("NO CHANGE: it trades as its rules say");
  assert.deepEqual(out, { seen: 1, err: null, proposal: { none: "it trades as its rules say", at: 5 } });
  assert.deepEqual(parts, [null, "oos"]);
  const [task] = tasks();
  assert.equal(task.task, "bot_review");
  assert.deepEqual([task.vars.name, task.vars.symbol, task.vars.tf, task.vars.code], ["EMA rig", "EURUSD", "H1", CODE]);
  assert.deepEqual(task.vars.examples, ["one", "two", "three"]);
  assert.equal(task.vars.trades, "buy 0.1 pnl 12.50 R 1.20 target");
  assert.match(task.vars.stats, /^all bars: \d+ trades, PF (inf|n\/a|[\d.]+), net -?[\d.]+, DD [\d.]+%; unseen 30%: PF (inf|n\/a|[\d.]+)$/);
});

test("a Tovik Script proposal gets its header and both backtests at once; Python waits for the user", async () => {
  const { out, parts } = await review("WHY: a slower exit\n```\n" + BODY + "```");
  assert.equal(out.err, null, out.err);
  assert.equal(out.proposal.why, "a slower exit");
  assert.equal(out.proposal.code, `strategy "EMA rig" (risk: 0.5%)\n\n${BODY}`);
  assert.deepEqual(parts, [null, "oos", null, "oos"]);
  assert.equal(typeof out.proposal.new.trades, "number");
  assert.deepEqual(Object.keys(out.proposal.old), ["net", "pf", "pfOos", "dd", "trades"]);

  const py = "def on_bar(ctx):\n    ctx.buy(stop=1)\n";
  const waits = await review("WHY: in Python\n```python\n" + py + "```");
  assert.equal(waits.out.proposal.code, py);
  assert.equal(waits.out.proposal.untested, true);
  assert.equal(waits.out.proposal.new, null);
  assert.deepEqual(waits.parts, [null, "oos"]); // its code never ran
});

test("a proposal that does not compile leaves the review failed with the backtester's error", async () => {
  const { out } = await review("WHY: broken\n```\nstrategy \"x\" (\n```");
  assert.match(out.err, /^the proposed code did not compile: .+/);
  assert.equal(out.proposal, undefined);
});
