// The converters with the Tovik model: the real host's assistant path to the fake cloud and its
// check job on the engine. A first answer that does not compile is retried once with its error.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { modelAnswer as answer, signIn, startPair } from "./pair.mjs";
import { convert, fromWords } from "../../ui/markets/src/strategies/vault-rules.js";

let pair;
before(async () => {
  pair = await startPair();
  await signIn(pair);
});
after(async () => {
  await pair?.stop();
});

const tasks = () => pair.cloud.log.filter((r) => r.path === "/v1/markets/task").map((r) => r.body);
const ai = (task, vars) => pair.post("/api/ai", { task, vars: { ...vars, tools: false } });
const check = async (script) => {
  const r = await pair.post("/api/check", { script });
  return r && r.ok === true ? { ok: true } : { ok: false, error: String((r && r.error) || "no answer") };
};

const GOOD = fromWords("EMA 12 and 40 cross").code;
const WORDS = "Buy when RSI 14 drops below 25, sell above 75, stop of 1.5 x ATR";

test("a first answer that does not compile is asked again with its error; the retry's code is kept", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", answer("```tvk\nstrategy broken (\n```"), answer("Here it is:\n```\n" + GOOD + "```"));
  const r = await convert({ kind: "words", text: WORDS, ai, check, examples: ["ex"] });
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.deepEqual([r.kind, r.via, r.code], ["Tovik (Coder)", "Tovik model", GOOD]);
  const [first, second] = tasks();
  assert.equal(first.task, "coder_words");
  assert.deepEqual([first.vars.name, first.vars.text, first.vars.examples], ["Buy when RSI 14 drops", WORDS, ["ex"]]);
  assert.equal(second.vars.previous, "strategy broken (\n");
  assert.ok(typeof second.vars.error === "string" && second.vars.error.length > 0);
});

test("a retry that fails too keeps the rule-based code", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", answer("nonsense"), answer("still nonsense"));
  const r = await convert({ kind: "pine", text: 'strategy("Pine pair")\nf = ta.ema(close, 9)\ns = ta.ema(close, 21)', ai, check });
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.deepEqual([r.kind, r.via], ["Rule-based", "rule-based converter"]);
  assert.match(r.code, /^strategy "Pine pair" \(risk: 0.5%\)\n\ninput fast = 9\ninput slow = 21\n/);
  assert.deepEqual(tasks().map((t) => t.task), ["coder_import", "coder_import"]);
});
