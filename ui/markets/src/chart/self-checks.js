// Self-checks of the own studies, measured on the bars of a chart. Each check is a generator that
// yields between slices of work, so a page can run the quadratic ones without stalling; runCheck
// drives one to its end at once.
import { columns, len, median } from "./ta.js";
import { analogCone, atr14, dayRanges, pivots, REGIME_COLORS, regime, thrust } from "./own-studies.js";

const row = (label, hits, cases, extra = {}) => ({ label, value: cases ? hits / cases : null, cases, ...extra });
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

function* regimeCheck(bars, p) {
  const B = columns(bars);
  const { label, atr } = regime(bars, p);
  const H = 20;
  const moved = new Map();
  for (let d = 0; d + H < B.n; d++) {
    if (!label[d] || !(atr[d] > 0)) continue;
    if (!moved.has(label[d])) moved.set(label[d], []);
    moved.get(label[d]).push(Math.abs(B.c[d + H] - B.c[d]) / atr[d]);
  }
  const groups = [];
  for (const name of Object.keys(REGIME_COLORS)) {
    const xs = moved.get(name);
    if (xs && xs.length >= 10) groups.push({ label: name, median: median(xs), count: xs.length, color: REGIME_COLORS[name] });
  }
  const of = (names) => groups.filter((g) => names.includes(g.label)).map((g) => g.median);
  const moving = of(["Trend up", "Trend down", "Expansion"]);
  const still = of(["Range", "Quiet"]);
  let check = null;
  if (moving.length && still.length) {
    const a = mean(moving);
    const b = mean(still);
    check = { pass: a > b, text: `Trend and Expansion bars moved ${a.toFixed(1)}× ATR; Range and Quiet ${b.toFixed(1)}×.` };
  }
  return {
    rows: [],
    groups,
    unit: `× ATR moved over the next ${H} bars (median)`,
    check,
    notes: ["If the labels mean something, Trend and Expansion rows move more than Range and Quiet."],
  };
}

function* magnetCheck(bars, p) {
  const B = columns(bars);
  const tol = Number(p.tolerance) > 0 ? Number(p.tolerance) : 0.25;
  const atr = atr14(B);
  const { highs, lows } = pivots(B);
  let cases = 0;
  let hits = 0;
  for (const [idx, vals, high] of [
    [highs, B.h, true],
    [lows, B.l, false],
  ]) {
    for (let k = 1; k < idx.length; k++) {
      const a = idx[k - 1];
      const b = idx[k];
      if (b - a > 60 || !(atr[b] > 0) || b + 104 >= B.n) continue;
      if (Math.abs(vals[a] - vals[b]) > atr[b] * tol) continue;
      const level = high ? Math.max(vals[a], vals[b]) : Math.min(vals[a], vals[b]);
      cases++;
      for (let i = b + 4; i <= b + 104; i++) {
        if (high ? B.h[i] > level : B.l[i] < level) {
          hits++;
          break;
        }
      }
    }
  }
  return {
    rows: [row("Equal highs/lows traded through within 100 bars", hits, cases)],
    notes: ["Zones mark where stop orders often rest. This is price structure, not order-book data."],
  };
}

function* dejavuCheck(bars, p) {
  const B = columns(bars);
  const window = len(p.window, 24);
  const horizon = len(p.horizon, 10);
  const matches = len(p.matches, 20);
  const atr = atr14(B);
  let cases = 0;
  let inside = 0;
  let side = 0;
  for (let f = Math.floor(0.7 * B.n); f + horizon < B.n; f += 5) {
    yield;
    const cone = analogCone(B, atr, f, window, horizon, matches);
    if (!cone) continue;
    const out = (B.c[f + horizon] - B.c[f]) / atr[f];
    cases++;
    if (out >= cone.q25[horizon - 1] && out <= cone.q75[horizon - 1]) inside++;
    if (Math.sign(out) === Math.sign(cone.q50[horizon - 1])) side++;
  }
  return {
    rows: [row("Outcome inside the middle band", inside, cases, { aim: 0.5 }), row("Outcome on the same side as the median path", side, cases, { baseline: 0.5 })],
    notes: ["Tested on the last 30% of bars using only earlier history.", "A well-sized band holds about half the outcomes; 50% on direction means no edge."],
  };
}

function* thrustCheck(bars, p) {
  const B = columns(bars);
  const { t } = thrust(bars, p);
  let cases = 0;
  let hits = 0;
  for (let i = 0; i + 5 < B.n; i++) {
    if (!(Math.abs(t[i]) >= 0.15)) continue;
    cases++;
    if (Math.sign(B.c[i + 5] - B.c[i]) === Math.sign(t[i])) hits++;
  }
  return {
    rows: [row("Next 5 bars went the way Thrust pointed", hits, cases, { baseline: 0.5 })],
    notes: ["Built from tick volume: on forex it counts price changes, not traded size."],
  };
}

function* budgetCheck(bars, p) {
  const { ranges } = dayRanges(columns(bars));
  const k = Math.min(len(p.days, 20), ranges.length - 3);
  if (k < 3) return { rows: [], notes: ["Not enough days loaded: switch to H1 or above for more days."] };
  let cases = 0;
  let hits = 0;
  for (let j = k; j < ranges.length; j++) {
    cases++;
    if (ranges[j] > mean(ranges.slice(j - k, j))) hits++;
  }
  return {
    rows: [row(`Days that went past 100% of their ${k}-day average range`, hits, cases)],
    notes: ["Near 100% early in the day is unusual; near 100% late is normal."],
  };
}

export const CHECKS = { tregime: regimeCheck, tmagnet: magnetCheck, tdejavu: dejavuCheck, tthrust: thrustCheck, tbudget: budgetCheck };

export function runCheck(gen) {
  for (;;) {
    const step = gen.next();
    if (step.done) return step.value;
  }
}

// Runs a check in slices of about `sliceMs`, giving the page a turn between them.
export function runCheckSliced(gen, sliceMs = 8, later = (fn) => setTimeout(fn, 0)) {
  return new Promise((resolve, reject) => {
    const slice = () => {
      const end = performance.now() + sliceMs;
      try {
        for (;;) {
          const step = gen.next();
          if (step.done) return resolve(step.value);
          if (performance.now() >= end) return later(slice);
        }
      } catch (err) {
        reject(err);
      }
    };
    slice();
  });
}
