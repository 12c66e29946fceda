#!/usr/bin/env node
// renderMarkdown on a 50 KB answer with 10 code fences, next to `esc` of the same text in the
// same process: the ratio is what the Markdown rules cost over escaping alone.
//   node tools/bench/render_bench.mjs [rounds]
import { renderMarkdown } from "../../ui/markets/src/assistant/render.js";
import { esc } from "../../ui/markets/src/store.js";

const rounds = Number(process.argv[2]) || 200;

function answer(size) {
  const prose = [
    "## Where **EURUSD** stands",
    "Price holds at `1.0842` after the *London* open; 2*3*4 stays as written.\nA second line <b>with tags</b> & marks.",
    "- the range is 40 pips\n- the ATR(14) is **12.5**\n- spreads are `0.8`",
    "1) wait for the close\n2) enter on the retest\n3) stop under 1.0800",
  ];
  const fence = "```python\ndef on_bar(bar):\n    if bar.close > bar.open:\n        buy(0.1)\n```";
  let text = "";
  let i = 0;
  while (text.length < size) text += prose[i++ % prose.length] + "\n\n";
  const parts = text.split("\n\n");
  const step = Math.floor(parts.length / 10);
  for (let f = 10; f >= 1; f--) parts.splice(f * step, 0, fence);
  return parts.join("\n\n").slice(0, size + fence.length * 10);
}

function time(fn, text) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) fn(text);
  return Number(process.hrtime.bigint() - t0) / 1e6 / rounds;
}

const text = answer(50 * 1024);
const fences = (text.match(/```python/g) || []).length;
// Trials alternate between the two so a busy machine weighs on both alike; medians are shown.
const escRuns = [];
const mdRuns = [];
for (let t = 0; t < 9; t++) {
  escRuns.push(time(esc, text));
  mdRuns.push(time(renderMarkdown, text));
}
import { median } from "./stats.mjs";
const escMs = median(escRuns);
const mdMs = median(mdRuns);
console.log(`answer: ${(text.length / 1024).toFixed(1)} KB, ${fences} fences, 9 trials of ${rounds} rounds`);
console.log(`esc:            ${escMs.toFixed(3)} ms`);
console.log(`renderMarkdown: ${mdMs.toFixed(3)} ms`);
console.log(`ratio:          ${(mdMs / escMs).toFixed(2)}x (goal: at most 5x)`);
