// Evolve with a seeded source and an injected backtest, Accept, and the night shift's day rule.
import { test } from "node:test";
import assert from "node:assert/strict";
import { acceptSource, evolve, evolveScore, mutateInputs, nightDue, nightMessage, NEEDS_BASE } from "../../../ui/markets/src/strategies/evolve.js";
import { rng } from "../../../ui/markets/src/strategies/loop-rules.js";

const st = (trades, pf, dd = 0) => ({ trades, profit_factor: pf, max_drawdown_pct: dd, net: 1 });

// A profit factor that grows with `len`, so the search has somewhere to go.
const byLen = async (inputs, part) => ({ stats: st(20, inputs.len / 20, part === "hold" ? 2 : 1), error: null });

test("evolveScore and mutation: whole inputs stay whole and at least 1", () => {
  assert.deepEqual([evolveScore(st(5, 2, 10)), evolveScore(st(4, 9)), evolveScore(null), evolveScore(st(8, null))], [1.8, -9, -9, 3]);
  const start = { len: 2, k: 0.5 };
  for (let seed = 1; seed < 40; seed++) {
    const v = mutateInputs({ len: 1, k: 0.4 }, start, rng(seed));
    assert.ok(Number.isInteger(v.len) && v.len >= 1);
    assert.equal(Math.round(v.k * 1000), v.k * 1000);
  }
});

test("evolve: seeded parents and variants, the earliest winner on a tie, hold-out for both", async () => {
  const progress = [];
  const a = await evolve({ inputs: { len: 20, k: 0.5 }, test: byLen, random: rng(9), tried: 4, limit: 3, onProgress: (p) => progress.push(p), now: () => 7 });
  const b = await evolve({ inputs: { len: 20, k: 0.5 }, test: byLen, random: rng(9), limit: 8 });
  assert.deepEqual(a.tree, b.tree, "the same seed gives the same tree whatever the parallelism");
  assert.deepEqual(a.tree.map((g) => g.length), [1, 8, 8, 8]);
  assert.equal(a.tried, 28);
  assert.equal(progress.at(-1), "Generation 3/3 · variant 8/8 · 24 tested");
  for (const [b1, gen] of a.tree.entries()) {
    if (!b1) continue;
    const prev = a.tree[b1 - 1].slice().sort((x, y) => y.pf - x.pf).slice(0, 2).map((n) => n.id);
    gen.forEach((n, k) => assert.equal(n.parent, prev[k % prev.length], `generation ${b1} variant ${k}`));
  }
  const all = a.tree.flat();
  const top = Math.max(...all.map((n) => n.pf));
  assert.equal(a.winner, all.find((n) => n.pf === top).id);
  assert.equal(a.best.s.max_drawdown_pct, 2, "shown stats are the hold-out's");
  assert.equal(a.hold, true);

  const flat = await evolve({ inputs: { len: 20 }, test: async () => ({ stats: st(20, 1.5) }), random: rng(1) });
  assert.equal(flat.winner, "0.0", "a tie keeps the earliest: the current inputs");
});

test("evolve: no inputs, and no member with stats stops with the error", async () => {
  assert.match((await evolve({ inputs: {}, test: byLen, random: rng(1) })).error, /^This strategy has no inputs to evolve/);
  const r = await evolve({ inputs: { len: 5 }, test: async () => ({ stats: null, error: "line 3: unknown name" }), random: rng(1) });
  assert.equal(r.error, NEEDS_BASE + "line 3: unknown name");
  let n = 0;
  const holdFails = await evolve({ inputs: { len: 20 }, test: async (i, p) => (p === "hold" && n++ ? { stats: null } : byLen(i, p)), random: rng(2) });
  assert.equal(holdFails.hold, false);
});

test("acceptSource changes Tovik Script input lines and no line of a JavaScript inputs object", () => {
  const tvk = `strategy "T"\ninput len = 20\ninput k = 0.5\n`;
  assert.equal(acceptSource(tvk, { len: 27, k: 0.61 }), `strategy "T"\ninput len = 27\ninput k = 0.61\n`);
  const js = `export const meta = { inputs: { len: 20 } };\nexport function onBar(ctx) {}\n`;
  assert.equal(acceptSource(js, { len: 27 }), js);
});

test("nightDue: from 05:00 local time, at most once a local day", () => {
  const at = (d, h) => new Date(2026, 0, d, h, 30);
  const night = { a: true, b: false, c: true };
  const cases = [
    ["before 05:00", night, null, at(3, 4), []],
    ["first open after 05:00", night, null, at(3, 5), ["a", "c"]],
    ["already ran today", night, "2026-01-03", at(3, 23), []],
    ["next day", night, "2026-01-03", at(4, 6), ["a", "c"]],
    ["nothing on", { b: false }, null, at(4, 6), []],
  ];
  for (const [what, n, day, date, ids] of cases) assert.deepEqual(nightDue(n, day, date).ids, ids, what);
  assert.equal(nightDue(night, null, at(3, 5)).today, "2026-01-03");
  assert.equal(nightMessage(1), "Night shift finished: evolved 1 strategy. Results are in the library → card → Evolve.");
  assert.match(nightMessage(2), /evolved 2 strategies/);
});

test("the brief's night shift line counts last night's unaccepted results", async () => {
  const { nightShiftLine } = await import("../../../ui/markets/src/strategies/evolve.js");
  const now = Date.UTC(2026, 2, 4, 8, 0);
  const H = 3600000;
  assert.equal(nightShiftLine({}, now), "");
  assert.equal(nightShiftLine({ a: { night: true, at: now - 3 * H } }, now), "Night shift: 1 strategy has results in the library.");
  const records = {
    a: { night: true, at: now - 3 * H },
    b: { night: true, at: now - 5 * H },
    c: { night: true, at: now - 3 * H, accepted: true },
    d: { night: true, at: now - 25 * H },
    e: { at: now - H },
  };
  assert.equal(nightShiftLine(records, now), "Night shift: 2 strategies have results in the library.");
});
