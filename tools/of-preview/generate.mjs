#!/usr/bin/env node
// Writes the order-flow preview's sample session: a seeded, generated few hours of a gold-like
// futures market (order book, prints, bars and footprints), so every build carries the same bytes.
// Usage: generate.mjs OUT.js
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

// mulberry32: small, fast and the same on every machine.
export function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function generate(seed = 20260114) {
  const r = rng(seed);
  const gauss = () => Math.sqrt(-2 * Math.log(r() || 1e-9)) * Math.cos(2 * Math.PI * r());
  const t0 = Date.UTC(2026, 0, 14, 13, 0, 0) / 1000;
  const seconds = 3 * 3600;
  const heatSec = 15;
  const heatCols = seconds / heatSec;
  const levels = 320;
  const lo = 46000; // 4600.0 at a tick of 0.1
  const depth = 10;
  const bigLots = 35;

  // The mid price walks in ticks, a little faster after the New York open (13:30 UTC).
  const mids = [];
  let mid = levels / 2;
  for (let c = 0; c < heatCols; c++) {
    const vol = c * heatSec >= 1800 ? 1.6 : 0.9;
    mid += gauss() * vol + (levels / 2 - mid) * 0.004;
    mid = Math.max(30, Math.min(levels - 30, mid));
    mids.push(mid);
  }

  // Resting size: a smooth background, walls that appear and get pulled, thinner near the touch.
  const walls = [];
  for (let i = 0; i < 40; i++) {
    const from = Math.floor(r() * heatCols);
    walls.push({ row: Math.floor(r() * levels), from, to: Math.min(heatCols, from + 20 + Math.floor(r() * 200)), size: 120 + Math.floor(r() * 130) });
  }
  const heat = new Uint8Array(heatCols * levels);
  const bbo = [];
  const dom = [];
  for (let c = 0; c < heatCols; c++) {
    const bid = Math.floor(mids[c]);
    const ask = bid + 1;
    // A few columns of a feed gap: the best bid is unknown there.
    const gap = c >= 200 && c < 203;
    bbo.push([gap ? null : lo + bid, lo + ask]);
    for (let row = 0; row < levels; row++) {
      const away = Math.abs(row - mids[c]);
      let v = away < 1 ? 0 : 18 + 50 * Math.exp(-away / 40) + r() * 25;
      for (const w of walls) if (c >= w.from && c < w.to && Math.abs(row - w.row) < 1) v = Math.max(v, w.size);
      heat[c * levels + row] = Math.max(0, Math.min(255, Math.round(v)));
    }
    const side = (start, step) => {
      const out = [];
      for (let k = 0; k < depth; k++) {
        const row = start + step * k;
        const size = row >= 0 && row < levels ? Math.max(1, Math.round(heat[c * levels + row] / 6)) : 1;
        out.push([lo + row, size]);
      }
      return out;
    };
    dom.push([side(bid, -1), side(ask, 1)]);
  }

  // Prints: about one every 2 s, sized from a heavy tail; the side follows the drift.
  const prints = [];
  for (let ms = 0; ms < seconds * 1000; ms += Math.floor(200 + r() * 3600)) {
    const c = Math.min(heatCols - 1, Math.floor(ms / 1000 / heatSec));
    const up = c + 1 < heatCols ? mids[c + 1] >= mids[c] : true;
    const buy = r() < (up ? 0.58 : 0.42);
    const size = Math.max(1, Math.round(Math.pow(r(), 4) * 45));
    const price = lo + (buy ? Math.floor(mids[c]) + 1 : Math.floor(mids[c]));
    prints.push([ms, price, size, buy ? "B" : "S"]);
  }

  // One-minute bars and five-minute footprints from the prints.
  const minutes = seconds / 60;
  const byMinute = Array.from({ length: minutes }, () => []);
  for (const p of prints) byMinute[Math.min(minutes - 1, Math.floor(p[0] / 60000))].push(p);
  const bars = [];
  let cum = 0;
  for (let m = 0; m < minutes; m++) {
    const inBar = byMinute[m];
    const open = inBar.length ? inBar[0][1] : lo + Math.floor(mids[Math.floor((m * 60) / heatSec)]);
    const close = inBar.length ? inBar[inBar.length - 1][1] : open;
    let high = open;
    let low = open;
    let bought = 0;
    let sold = 0;
    for (const p of inBar) {
      high = Math.max(high, p[1]);
      low = Math.min(low, p[1]);
      if (p[3] === "B") bought += p[2];
      else sold += p[2];
    }
    cum += bought - sold;
    bars.push([m, open, high, low, close, bought, sold, bought - sold, cum]);
  }
  const footprint = [];
  for (let i = 0; i < minutes / 5; i++) {
    const cells = new Map();
    for (const p of byMinute.slice(i * 5, i * 5 + 5).flat()) {
      const cell = cells.get(p[1]) || [p[1], 0, 0];
      cell[p[3] === "B" ? 2 : 1] += p[2];
      cells.set(p[1], cell);
    }
    footprint.push([i, [...cells.values()].sort((a, b) => a[0] - b[0])]);
  }

  // The tape: 14:30 to 14:45 UTC, around the New York open's first hour.
  const tapeFrom = 90 * 60000;
  const tapeTo = 105 * 60000;
  return {
    source: "Generated sample session (not exchange data)",
    symbol: "GC",
    contract: "GC sample",
    day: "2026-01-14",
    start_utc: "13:00",
    end_utc: "16:00",
    t0,
    tick: 0.1,
    lo,
    levels,
    heat_sec: heatSec,
    heat_cols: heatCols,
    heat: Buffer.from(heat).toString("base64"),
    bbo,
    dom,
    bars,
    footprint,
    tape: prints.filter((p) => p[0] >= tapeFrom && p[0] < tapeTo),
    big: prints.filter((p) => p[2] >= bigLots),
    big_lots: bigLots,
    tape_from: "14:30",
    tape_to: "14:45",
    events: prints.length * 23 + heatCols * levels,
    trades: prints.length,
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const out = process.argv[2];
  if (!out) {
    console.error("usage: generate.mjs OUT.js");
    process.exit(2);
  }
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, `// Generated by tools/of-preview/generate.mjs: a sample session, not exchange data.\nexport const OF_PREVIEW = ${JSON.stringify(generate())};\n`);
}
