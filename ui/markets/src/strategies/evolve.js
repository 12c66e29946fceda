// Evolve: three generations of eight variants of a strategy's inputs, scored on the "select"
// slice and checked on the "hold" slice, plus the night shift's once-a-day rule. The backtest,
// random source and clock are injected.
import { runJobs, jobLimit } from "./judging.js";
import { setInputLines } from "./loop-rules.js";

export const GENERATIONS = 3;
export const VARIANTS = 8;
export const NEEDS_BASE = "Evolve needs the current inputs to run on the selection slice first: ";

export function evolveScore(stats) {
  if (!stats || !(stats.trades >= 5)) return -9;
  const pf = stats.profit_factor == null ? 3 : stats.profit_factor;
  return pf - (Number(stats.max_drawdown_pct) || 0) / 50;
}

// A variant of `parent`: each input changes with probability 0.6 by a factor in [0.75, 1.25);
// inputs that started whole stay whole and at least 1.
export function mutateInputs(parent, start, random) {
  const out = {};
  for (const [k, v] of Object.entries(parent)) {
    if (random() < 0.6) {
      const x = v * (0.75 + 0.5 * random());
      out[k] = Number.isInteger(start[k]) ? Math.max(1, Math.round(x)) : Math.round(x * 1000) / 1000;
    } else out[k] = v;
  }
  return out;
}

// `test(inputs, part)` gives {stats, error}. The result is the record to store, or {error}.
export async function evolve({ inputs, test, random, tried = 0, limit = jobLimit(), onProgress = () => {}, now = Date.now }) {
  if (!inputs || !Object.keys(inputs).length) return { error: "This strategy has no inputs to evolve. Add `input name = value` lines." };
  const first = await test(inputs, "select");
  const gens = [[{ id: "0.0", parent: null, inputs: { ...inputs }, stats: first.stats, s: evolveScore(first.stats) }]];
  let lastError = first.error || "no result";
  let count = 0;
  for (let b = 1; b <= GENERATIONS; b++) {
    const parents = gens[b - 1].filter((m) => m.stats).sort((x, y) => y.s - x.s).slice(0, 2);
    if (!parents.length) return { error: NEEDS_BASE + lastError };
    // Draw every variant before testing any, so the seeded results hold however the tests finish.
    const drawn = Array.from({ length: VARIANTS }, (_, k) => {
      const p = parents[k % parents.length];
      return { id: `${b}.${k}`, parent: p.id, inputs: mutateInputs(p.inputs, inputs, random) };
    });
    const results = await runJobs(
      drawn.map((v) => () => test(v.inputs, "select")),
      limit,
      (k) => onProgress(`Generation ${b}/${GENERATIONS} · variant ${k}/${VARIANTS} · ${count + k} tested`),
    );
    count += VARIANTS;
    gens.push(
      drawn.map((v, k) => {
        const r = results[k] || {};
        if (!r.stats && r.error) lastError = r.error;
        return { ...v, stats: r.stats || null, s: evolveScore(r.stats) };
      }),
    );
  }
  let best = null;
  for (const m of gens.flat()) if (m.stats && (!best || m.s > best.s)) best = m;
  const base = gens[0][0];
  const [hb, hw] = await Promise.all([test(base.inputs, "hold"), test(best.inputs, "hold")]);
  const node = (m) => ({
    id: m.id,
    parent: m.parent,
    inputs: m.inputs,
    pf: m.stats ? m.stats.profit_factor : null,
    dd: m.stats ? m.stats.max_drawdown_pct : null,
    trades: m.stats ? m.stats.trades : null,
  });
  return {
    at: now(),
    tree: gens.map((g) => g.map(node)),
    winner: best.id,
    base: { inputs: base.inputs, s: hb.stats || base.stats },
    best: { inputs: best.inputs, s: hw.stats || best.stats },
    hold: !!(hb.stats && hw.stats),
    tried: tried + count,
  };
}

// Accept writes the winner into `input name = value` lines only; inputs declared another way
// (a JavaScript `inputs` object) are left as they are.
export const acceptSource = (source, inputs) => setInputLines(source, inputs);

const two = (n) => String(n).padStart(2, "0");
export const localDay = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;

// The strategies the night shift evolves now, with the day to store; none before 05:00 local
// time, on a day it already ran, or when no strategy has it on.
export function nightDue(night, nightDay, date = new Date()) {
  const ids = Object.keys(night || {}).filter((id) => night[id] === true);
  const today = localDay(date);
  if (!ids.length || nightDay === today || date.getHours() < 5) return { ids: [], today };
  return { ids, today };
}

export const nightMessage = (n) =>
  `Night shift finished: evolved ${n} ${n === 1 ? "strategy" : "strategies"}. Results are in the library → card → Evolve.`;

// The session brief's line: strategies the night shift evolved in the last 24 hours whose
// results wait unaccepted in the library; "" when there are none.
export function nightShiftLine(records, now = Date.now()) {
  const n = Object.values(records || {}).filter((r) => r && r.night === true && !r.accepted && now - Number(r.at) < 24 * 3600000).length;
  if (!n) return "";
  return `Night shift: ${n} ${n === 1 ? "strategy has" : "strategies have"} results in the library.`;
}
