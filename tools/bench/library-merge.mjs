// The library merge of 200 strategies with 40 entries each, against JSON.parse and JSON.stringify
// of the same document in this process. Prints the figures; asserts nothing.
import { mergeLibrary } from "../../ui/markets/src/sync/merge.js";

const entries = (seed) => Array.from({ length: 40 }, (_, i) => ({ at: seed + i * 1000, by: i % 3 ? "you" : "Tovik", text: `version ${i} of strategy ${seed}\n`.repeat(20), n: i + 1 }));
const lib = (shift) => ({
  v: 1,
  strats: Array.from({ length: 200 }, (_, s) => ({ id: `s${s}`, name: `Strategy ${s}`, at: 1e12 + s + shift, files: { "strategy.md": entries(s * 100000 + shift) } })),
  props: [],
  grants: [],
  mem: {},
  folders: ["a", "b"],
});
const local = lib(0);
const cloud = lib(500);
const text = JSON.stringify(local);

function time(fn, runs = 20) {
  fn();
  const t = [];
  for (let i = 0; i < runs; i++) {
    const s = process.hrtime.bigint();
    fn();
    t.push(Number(process.hrtime.bigint() - s) / 1e6);
  }
  t.sort((a, b) => a - b);
  return t[Math.floor(t.length / 2)];
}

const merge = time(() => mergeLibrary(local, local, cloud));
const parse = time(() => JSON.parse(text));
const stringify = time(() => JSON.stringify(local));
console.log(`document ${(text.length / 1e6).toFixed(1)} MB`);
console.log(`library merge  ${merge.toFixed(1)} ms (median of 20)`);
console.log(`JSON.parse     ${parse.toFixed(1)} ms  merge/parse ${(merge / parse).toFixed(2)}x`);
console.log(`JSON.stringify ${stringify.toFixed(1)} ms  merge/stringify ${(merge / stringify).toFixed(2)}x`);
