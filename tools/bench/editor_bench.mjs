#!/usr/bin/env node
// The editor's figures in one run: the code-change difference of two 600-line strategies with one
// line in ten changed next to the same on 60 lines, and saving "edChats" at its caps (20 chats of
// 160 messages, pictures dropped) next to JSON.stringify of the same list.
//   node tools/bench/editor_bench.mjs
globalThis.localStorage = { getItem: () => null, setItem() {}, removeItem() {} };
const { foldRows, lineDiff } = await import("../../ui/markets/src/editor/diff.js");
const { forSaving } = await import("../../ui/markets/src/editor/chat-model.js");

import { medianMs } from "./stats.mjs";

const code = (n, tag) => Array.from({ length: n }, (_, i) => `  if (bar.close > ctx.highest(${i % 40}) && pos <= 0) ctx.buy(${i})${i % 10 === 3 ? tag : ""};`).join("\n");
let sink = 0;
const d60 = medianMs(() => (sink ^= foldRows(lineDiff(code(60, ""), code(60, " // tuned")).rows).length), 15);
const d600 = medianMs(() => (sink ^= foldRows(lineDiff(code(600, ""), code(600, " // tuned")).rows).length), 15);

const pic = "data:image/png;base64," + "A".repeat(60000);
const msg = (i) => (i % 16 === 0 ? { who: "me", text: `Look at this ${i}`, img: pic } : { who: i % 2 ? "tovik" : "me", text: "x".repeat(300), md: "y".repeat(600) });
const chats = Array.from({ length: 20 }, (_, c) => ({ id: `c${c}`, title: `Chat ${c}`, msgs: Array.from({ length: 160 }, (_, i) => msg(i)), hist: Array.from({ length: 120 }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: "z".repeat(500) })) }));
const plain = medianMs(() => (sink ^= JSON.stringify(chats).length), 15);
const saved = medianMs(() => (sink ^= JSON.stringify(forSaving(chats)).length), 15);

const row = (name, ms, ref, refName) => console.log(`${name.padEnd(40)} ${ms.toFixed(3).padStart(9)} ms   ${(ms / ref).toFixed(2).padStart(6)} × ${refName}`);
row("diff 60 lines, 1 in 10 changed", d60, d60, "60 lines");
row("diff 600 lines, 1 in 10 changed", d600, d60, "60 lines");
row("JSON.stringify of 20 × 160 messages", plain, plain, "stringify");
row("save edChats (trim, drop pictures, text)", saved, plain, "stringify");
console.log(`stored size ${(JSON.stringify(forSaving(chats)).length / 1e6).toFixed(2)} MB of ${(JSON.stringify(chats).length / 1e6).toFixed(2)} MB (${sink & 1})`);
