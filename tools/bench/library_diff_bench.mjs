#!/usr/bin/env node
// The library's line differences at their size limits, next to one pass over a 4,000,000-cell
// Int32Array in the same run (the table's own size): 2000 × 2000 lines with scattered changes
// (the full table) and 3000 × 2000 (over the limit: every line deleted, then every line added).
// Prints each median and its ratio to the pass; the goal is a ratio within 10.
//   node tools/bench/library_diff_bench.mjs
globalThis.localStorage = { getItem: () => null, setItem() {}, removeItem() {} };
const { diffLines } = await import("../../ui/markets/src/strategies/library-doc.js");

import { medianMs } from "./stats.mjs";

const lines = (n, tag = "") => Array.from({ length: n }, (_, i) => `    if close > highest(high[1], ${i % 50}) and position <= 0: # ${i}${tag}`);
const a = lines(2000).join("\n");
const b = lines(2000)
  .map((l, i) => (i % 37 === 5 ? `${l} changed` : l))
  .join("\n");
const big = lines(3000, " more").join("\n");

const cells = new Int32Array(4000000);
let sink = 0;
const pass = medianMs(() => {
  for (let i = 0; i < cells.length; i++) {
    cells[i] = (cells[i] + i) | 0;
    sink ^= cells[i];
  }
});
const full = medianMs(() => (sink ^= diffLines(a, b).length));
const over = medianMs(() => (sink ^= diffLines(big, a).length));
const row = (name, ms) => console.log(`${name.padEnd(28)} ${ms.toFixed(2).padStart(8)} ms   ${(ms / pass).toFixed(2).padStart(6)} × the pass`);
row("Int32Array pass (4,000,000)", pass);
row("diffLines 2000 × 2000", full);
row("diffLines 3000 × 2000", over);
if (sink === 0.5) console.log("");
