// One tick of the phone link (the views, then the state's exchange) with every cap full: 40
// positions and quotes, 30 rigs with dashboards, a 300-bar chart with 4 of the program's own
// studies, against a tick of an empty account in the same run. A fresh quote and a clock 20 s on
// make each tick build, seal and send everything, and the empty account's equity moves too so its
// state goes out every tick as well. Prints the main thread's busy time per tick
// (event-loop utilisation) and the wall time, p50 and p99, and the full/empty ratio.
import { MemoryStorage } from "../../tests/ui/memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { makePhoneLink } = await import("../../ui/markets/src/phone/link.js");
const { buildSnapshot } = await import("../../ui/markets/src/phone/snapshot.js");
const { makeViews } = await import("../../ui/markets/src/phone/views.js");
const { ownStudyItem } = await import("../../ui/markets/src/phone/studies.js");
const { OWN, REGIME_COLORS } = await import("../../ui/markets/src/chart/own-studies.js");

const N = Number(process.env.BENCH_N || 200);
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
const fmt = (xs) => `p50 ${pct(xs, 50).toFixed(2)} ms, p99 ${pct(xs, 99).toFixed(2)} ms`;

const SYMS = Array.from({ length: 40 }, (_, i) => `SYM${String(i).padStart(3, "0")}`);
const dash = {
  title: "Grid dashboard",
  sections: [{ rows: Array.from({ length: 12 }, (_, i) => ({ label: `Row ${i}`, value: (i * 1.2345).toFixed(4), tone: i % 2 ? "up" : null })) }],
  buttons: Array.from({ length: 6 }, (_, i) => ({ id: `b${i}`, label: `Button ${i}`, confirm: "Are you sure?" })),
  toggles: Array.from({ length: 6 }, (_, i) => ({ id: `t${i}`, label: `Toggle ${i}`, on: i % 2 === 0 })),
};
const bars = Array.from({ length: 300 }, (_, i) => [1_700_000_000 + 60 * i, 1 + Math.sin(i / 9) / 50, 1.012 + Math.sin(i / 9) / 50 + (i % 7) / 1000, 0.988 + Math.sin(i / 9) / 50 - (i % 5) / 1000, 1 + Math.sin(i / 8) / 50, 100 + i]);

function world(full) {
  const quotes = new Map(SYMS.map((s, i) => [s, { symbol: s, bid: 1 + i / 100, ask: 1.0002 + i / 100, time_msc: Date.now() }]));
  const account = full
    ? {
        equity: 100000,
        balance: 99000,
        day_start: 98000,
        margin: { used: 1000, free: 99000, level: 1000, leverage: 100 },
        positions: SYMS.map((s, i) => ({ ticket: i + 1, symbol: s, side: i % 2 ? "sell" : "buy", volume: 0.1, entry: 1, sl: 0.9, tp: 1.2, pnl: i - 20, swap: -0.1, requester: `bot:r${i % 30}`, open_time: Date.now() })),
        orders: [],
        bots: Array.from({ length: 30 }, (_, i) => ({ id: `r${i}`, name: `Rig ${i}`, symbol: SYMS[i], tf: 900, running: true, level: "confirm", ui: { dash } })),
        deals: [],
      }
    : { equity: 10000, balance: 10000, positions: [], orders: [], bots: [], deals: [] };
  return { account, quotes, watch: full ? SYMS : [] };
}

async function measure(full) {
  localStorage.map.clear();
  const w = world(full);
  let clock = 1_800_000_000_000;
  const keys = new Map();
  const P = makePhoneLink();
  const views = makeViews(P, {
    now: () => clock,
    bars: async () => bars,
    quote: (s) => w.quotes.get(s) || null,
    digits: () => 5,
    spec: () => ({ digits: 5, vpu: 100000, step: 0.01, min: 0.01, max: 100 }),
    symbols: () => SYMS,
    study: (id, rows) => ownStudyItem(id, rows, OWN, REGIME_COLORS),
  });
  P.init({
    companion: "https://mobile.tovik.app/m",
    noTimer: true,
    noLink: true,
    now: () => clock,
    gw: async (what) => (what === "pair_sync" ? { ok: true, phones: 1 } : { ok: true }),
    keys: { save: async (room, key) => (keys.set(room, key), { ok: true }), read: async (room) => ({ ok: true, key: keys.get(room) }) },
    views: (force) => views.views(force),
    snapshot: () => buildSnapshot({ account: w.account, quotes: w.quotes, watch: w.watch, now: clock }),
    run: async () => ({ ok: true }),
  });
  await P.pair();
  P.view = full ? { tab: "chart", sym: SYMS[0], tf: "M1", inds: ["tregime", "tmagnet", "tthrust", "tbudget"] } : { tab: "home" };
  await P.sync(true);
  const busy = [];
  const wall = [];
  for (let i = 0; i < N + 10; i++) {
    clock += 20000;
    const q = w.quotes.get(SYMS[0]);
    w.quotes.set(SYMS[0], { ...q, bid: q.bid + 0.00001 * ((i % 7) - 3), time_msc: clock });
    w.account.equity += 0.01;
    if (full) w.account.positions[i % 40].pnl += 0.01;
    const e0 = performance.eventLoopUtilization();
    const t0 = performance.now();
    await P.tick();
    const t1 = performance.now();
    const e1 = performance.eventLoopUtilization(e0);
    if (i >= 10) {
      wall.push(t1 - t0);
      busy.push(e1.active);
    }
  }
  return { busy, wall };
}

const empty = await measure(false);
const full = await measure(true);
console.log(`phone tick, empty account: main thread ${fmt(empty.busy)}; wall ${fmt(empty.wall)}`);
console.log(`phone tick, every cap full: main thread ${fmt(full.busy)}; wall ${fmt(full.wall)}`);
console.log(`full / empty (p50 main thread): ${(pct(full.busy, 50) / pct(empty.busy, 50)).toFixed(1)}x`);
