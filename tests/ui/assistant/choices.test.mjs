// Choice blocks read from an answer, the answer text and the "Your choices" box, with the
// model's questions and options kept as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { choiceAnswer, choiceBrief, choiceCard, readChoices } from "../../../ui/markets/src/assistant/choices.js";

test("readChoices: the block's questions, limits and what stays of the text", () => {
  const text = [
    "Here is the plan.",
    "",
    "CHOICES:",
    "",
    "- Market: EURUSD | GBPUSD * | XAUUSD",
    "Only one: alone |",
    "* Timeframe: M15 | H1",
    "Risk: 0.5% | 1% * | 2% * | 3% | 4% | 5%",
    "Side: long | short",
    "Fifth: a | b",
    "",
    "Tell me if anything is off.",
  ].join("\n");
  const { text: rest, questions } = readChoices(text);
  assert.equal(rest, "Here is the plan.\n\nTell me if anything is off.");
  assert.deepEqual(questions, [
    { q: "Market", opts: ["EURUSD", "GBPUSD", "XAUUSD"], pick: 1 },
    { q: "Timeframe", opts: ["M15", "H1"], pick: 0 },
    { q: "Risk", opts: ["0.5%", "1%", "2%", "3%"], pick: 2 },
    { q: "Side", opts: ["long", "short"], pick: 0 },
  ]);
  const inline = "Pick one CHOICES: A: x | y";
  assert.deepEqual(readChoices(inline), { text: inline, questions: [] });
  assert.deepEqual(readChoices("CHOICES: Stop: 20 | 30\nafter").questions, [{ q: "Stop", opts: ["20", "30"], pick: 0 }]);
  assert.deepEqual(readChoices("no block").questions, []);
});

test("the answer reads back as a brief; anything else is not one", () => {
  const qs = [{ q: "Market", opts: ["EURUSD", "GBPUSD"], pick: 0 }, { q: "Risk", opts: ["1%", "2%"], pick: 1 }];
  const text = choiceAnswer(qs, ["GBPUSD", "my own <b>answer</b>"]);
  assert.equal(text, "Market: GBPUSD\nRisk: my own <b>answer</b>\nGo with these.");
  const box = choiceBrief(text).html;
  assert.match(box, /Your choices/);
  assert.match(box, /<span>Market<\/span><b>GBPUSD<\/b>/);
  assert.match(box, /<b>my own &lt;b&gt;answer&lt;\/b&gt;<\/b>/);
  assert.match(box, /Sent to Tovik/);
  for (const not of ["Market: GBPUSD\nGo with this.", "Go with these.", "no colon here\nGo with these."]) assert.equal(choiceBrief(not), null, not);
});

test("model-written questions and options stay text in the card", () => {
  const bad = '<img src=x onerror="alert(1)">';
  const { questions } = readChoices(`CHOICES:\n${bad.replace(":", "")}: ${bad} | "><script>x</script> *`);
  const card = choiceCard(questions, "k1", "chat").html;
  assert.doesNotMatch(card, /<img|<script/);
  assert.match(card, /&lt;img src=x onerror=&quot;alert\(1\)&quot;&gt;/);
});
