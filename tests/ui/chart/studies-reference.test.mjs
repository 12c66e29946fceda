// The classic indicators against an independent library on the same bars. Each row names the
// reference call, how its outputs line up with ours and the tolerance; where the library differs
// by convention (warm-up dropped, Wilder seeds, rounding, no daily restart) the row says so.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import ti from "technicalindicators";
import { CLASSICS } from "../../../ui/markets/src/chart/classics.js";
import { sampleBars, walkBars } from "../fixtures/study-bars.mjs";

const cols = (bars) => ({
  t: bars.map((b) => b[0]),
  open: bars.map((b) => b[1]),
  high: bars.map((b) => b[2]),
  low: bars.map((b) => b[3]),
  close: bars.map((b) => b[4]),
  volume: bars.map((b) => b[5]),
});
const ours = (id, key, params) => (bars) => CLASSICS[id].calc(bars, { ...CLASSICS[id].params, ...params })[key];
const pick = (list, key) => list.map((x) => (x && x[key] !== undefined ? x[key] : NaN));
const emaRef = (values, period) => ti.EMA.calculate({ period, values });
// A chain of the library's EMA, each fed the previous one's outputs, lined up by the last value.
const endAligned = (arrays) => {
  const L = Math.min(...arrays.map((a) => a.length));
  return arrays.map((a) => a.slice(a.length - L));
};

// [name, ours(bars), ref(bars) -> array ending at the last bar, compare from ref index `from`, tolerance]
// The tolerance is absolute on values up to 1 and relative above, or {abs} throughout.
const ROWS = [
  ["EMA 20: EMA.calculate, seeded by the same SMA", ours("ema", "v"), (b) => emaRef(cols(b).close, 20), 0, 1e-12],
  ["SMA 50: SMA.calculate", ours("sma", "v"), (b) => ti.SMA.calculate({ period: 50, values: cols(b).close }), 0, 1e-12],
  ["LWMA 20: WMA.calculate", ours("lwma", "v"), (b) => ti.WMA.calculate({ period: 20, values: cols(b).close }), 0, 1e-10],
  ["SMMA 14: WEMA.calculate (Wilder, SMA seed)", ours("smma", "v"), (b) => ti.WEMA.calculate({ period: 14, values: cols(b).close }), 0, 1e-12],
  ...["upper", "middle", "lower"].map((k, j) => [
    `Bollinger 20, 2 ${k}: BollingerBands.calculate (population deviation)`,
    ours("bb", ["u", "m", "l"][j]),
    (b) => pick(ti.BollingerBands.calculate({ period: 20, stdDev: 2, values: cols(b).close }), k),
    0,
    1e-10,
  ]),
  ["Donchian 20 upper: Highest.calculate of the highs", ours("donchian", "u"), (b) => ti.Highest.calculate({ period: 20, values: cols(b).high }), 0, 1e-12],
  ["Donchian 20 lower: Lowest.calculate of the lows", ours("donchian", "l"), (b) => ti.Lowest.calculate({ period: 20, values: cols(b).low }), 0, 1e-12],
  ["RSI 14: RSI.calculate, rounded to 2 decimals", ours("rsi", "v"), (b) => ti.RSI.calculate({ period: 14, values: cols(b).close }), 0, 0.0051],
  ...["MACD", "signal", "histogram"].map((k, j) => [
    `MACD 12, 26, 9 ${k}: MACD.calculate with exponential averages`,
    ours("macd", ["m", "s", "h"][j]),
    (b) => pick(ti.MACD.calculate({ values: cols(b).close, fastPeriod: 12, slowPeriod: 26, signalPeriod: 9, SimpleMAOscillator: false, SimpleMASignal: false }), k),
    0,
    1e-12,
  ]),
  // The library leaves out the first bar's true range: its seed differs, so compare once 0.93^k is small.
  ["ATR 14: ATR.calculate, after the seed has faded", ours("atr", "v"), (b) => ti.ATR.calculate({ period: 14, high: cols(b).high, low: cols(b).low, close: cols(b).close }), 400, 1e-12],
  ...["k", "d"].map((k) => [
    `Stochastic 14, 3 %${k.toUpperCase()}: Stochastic.calculate`,
    ours("stoch", k),
    (b) => pick(ti.Stochastic.calculate({ period: 14, signalPeriod: 3, ...cols(b) }), k),
    0,
    1e-9,
  ]),
  ...["adx", "pdi", "mdi"].map((k, j) => [
    `ADX 14 ${k}: ADX.calculate, after the seed has faded`,
    ours("adx", ["a", "p", "m"][j]),
    (b) => pick(ti.ADX.calculate({ period: 14, ...cols(b) }), k),
    600,
    1e-9,
  ]),
  ["CCI 14: CCI.calculate", ours("cci", "v"), (b) => ti.CCI.calculate({ period: 14, ...cols(b) }), 0, 1e-8],
  ["Williams %R 14: WilliamsR.calculate", ours("wpr", "v"), (b) => ti.WilliamsR.calculate({ period: 14, ...cols(b) }), 0, 1e-9],
  ["Momentum 14: ROC.calculate plus 100", ours("momentum", "v"), (b) => ti.ROC.calculate({ period: 14, values: cols(b).close }).map((x) => x + 100), 0, 1e-9],
  ["Awesome Oscillator 5, 34: AwesomeOscillator.calculate", ours("ao", "h"), (b) => ti.AwesomeOscillator.calculate({ fastPeriod: 5, slowPeriod: 34, ...cols(b) }), 0, 1e-12],
  ["Force Index 13: ForceIndex.calculate", ours("force", "v"), (b) => ti.ForceIndex.calculate({ period: 13, ...cols(b) }), 0, 1e-9],
  ["OBV: OBV.calculate", ours("obv", "v"), (b) => ti.OBV.calculate(cols(b)), 0, 1e-12],
    // The library counts an unchanged typical price as negative flow: bars whose window holds one are left out.
  [
    "Money Flow Index 14: MFI.calculate, rounded to 2 decimals",
    ours("mfi", "v"),
    (b) => {
      const tp = b.map((x) => (x[2] + x[3] + x[4]) / 3);
      const ref = ti.MFI.calculate({ period: 14, ...cols(b) });
      const off = b.length - ref.length;
      return ref.map((v, j) => (tp.slice(off + j - 13, off + j + 1).some((x, k) => x === tp[off + j - 14 + k]) ? NaN : v));
    },
    0,
    0.0051,
  ],
  [
    "Chaikin 3, 10: EMA.calculate over ADL.calculate, which rounds to whole ticks",
    ours("chaikin", "v"),
    (b) => {
      const adl = ti.ADL.calculate(cols(b));
      const [f, s] = endAligned([emaRef(adl, 3), emaRef(adl, 10)]);
      return f.map((x, i) => x - s[i]);
    },
    0,
    { abs: 0.5 },
  ],
  ["Standard Deviation 20: SD.calculate", ours("stddev", "v"), (b) => ti.SD.calculate({ period: 20, values: cols(b).close }), 0, 1e-10],
  ["TRIX 14: TRIX.calculate", ours("trix", "v"), (b) => ti.TRIX.calculate({ period: 14, values: cols(b).close }), 0, 1e-9],
  [
    "DEMA 14: 2 × E1 − E2 of chained EMA.calculate",
    ours("dema", "v"),
    (b) => {
      const e1 = emaRef(cols(b).close, 14);
      const [a, e2] = endAligned([e1, emaRef(e1, 14)]);
      return a.map((x, i) => 2 * x - e2[i]);
    },
    0,
    1e-12,
  ],
  [
    "TEMA 14: 3 × E1 − 3 × E2 + E3 of chained EMA.calculate",
    ours("tema", "v"),
    (b) => {
      const e1 = emaRef(cols(b).close, 14);
      const e2 = emaRef(e1, 14);
      const [a, c, d] = endAligned([e1, e2, emaRef(e2, 14)]);
      return a.map((x, i) => 3 * x - 3 * c[i] + d[i]);
    },
    0,
    1e-12,
  ],
  ["Bulls Power 13: high minus EMA.calculate", ours("bulls", "h"), (b) => endAligned([cols(b).high, emaRef(cols(b).close, 13)]).reduce((h, e) => h.map((x, i) => x - e[i])), 0, 1e-12],
  ["Bears Power 13: low minus EMA.calculate", ours("bears", "h"), (b) => endAligned([cols(b).low, emaRef(cols(b).close, 13)]).reduce((l, e) => l.map((x, i) => x - e[i])), 0, 1e-12],
  ...["conversion", "base"].map((k, j) => [
    `Ichimoku 9, 26, 52 ${k}: IchimokuCloud.calculate`,
    ours("ichimoku", ["t", "k"][j]),
    (b) => pick(ti.IchimokuCloud.calculate({ conversionPeriod: 9, basePeriod: 26, spanPeriod: 52, displacement: 26, ...cols(b) }), k),
    0,
    1e-12,
  ]),
  // The library gives the spans at the bar they are computed on; ours sit 26 bars later, so its
  // last 26 are past our last bar.
  ...["spanA", "spanB"].map((k, j) => [
    `Ichimoku ${k}: IchimokuCloud.calculate, 26 bars earlier`,
    ours("ichimoku", ["a", "b"][j]),
    (b) => pick(ti.IchimokuCloud.calculate({ conversionPeriod: 9, basePeriod: 26, spanPeriod: 52, displacement: 26, ...cols(b) }), k).slice(0, -26),
    0,
    1e-12,
  ]),
  [
    "VWAP: VWAP.calculate fed one UTC day at a time",
    ours("vwap", "v"),
    (b) => {
      const days = new Map();
      for (const bar of b) {
        const d = Math.floor(bar[0] / 86400);
        if (!days.has(d)) days.set(d, []);
        days.get(d).push([...bar.slice(0, 5), bar[5] || 1]);
      }
      return [...days.values()].flatMap((day) => ti.VWAP.calculate(cols(day)));
    },
    0,
    1e-10,
  ],
];

function compare(name, mine, ref, from, tol) {
  const N = mine.length;
  const off = N - ref.length;
  assert.ok(off >= 0, `${name}: the reference is longer than the bars`);
  let compared = 0;
  for (let j = from; j < ref.length; j++) {
    const r = ref[j];
    if (!Number.isFinite(r)) continue;
    const v = mine[off + j];
    const within = tol.abs !== undefined ? Math.abs(v - r) <= tol.abs : Math.abs(v - r) <= tol * Math.max(1, Math.abs(r));
    assert.ok(within, `${name}: bar ${off + j} is ${v}, the reference ${r}`);
    compared++;
  }
  assert.ok(compared > ref.length / 2, `${name}: only ${compared} values compared`);
}

const SETS = [
  ["a seeded walk with gaps, spikes and flat stretches", walkBars(3000, 11)],
  ["the engine's sample market", sampleBars(3000, 900)],
];

for (const [setName, bars] of SETS) {
  describe(`classics against technicalindicators on ${setName}`, () => {
    for (const [name, mine, ref, from, tol] of ROWS) {
      test(name, () => compare(name, Array.from(mine(bars)), ref(bars), from, tol));
    }
  });
}

describe("Parabolic SAR against PSAR.calculate", () => {
  // The library starts by its own rule and, on a reversal bar, moves its extreme before reversing;
  // from the first reversal both agree on, every other bar matches.
  for (const [setName, bars] of SETS) {
    test(setName, () => {
      const mine = Array.from(CLASSICS.sar.calc(bars, { step: 0.02, max: 0.2 }).v);
      const ref = ti.PSAR.calculate({ step: 0.02, max: 0.2, high: cols(bars).high, low: cols(bars).low });
      assert.equal(ref.length, mine.length);
      const same = (i) => Math.abs(mine[i] - ref[i]) < 1e-12;
      const below = (s, i) => s < bars[i][3];
      const flips = (a, i) => below(a[i], i) !== below(a[i - 1], i - 1);
      let start = 2;
      while (start < mine.length && !(flips(mine, start) && flips(ref, start) && same(start))) start++;
      assert.ok(start < mine.length / 2, "no common reversal in the first half");
      let agree = 0;
      for (let i = start; i < mine.length; i++) {
        if (same(i)) agree++;
        // A reversal bar where the library took this bar's own extreme as the new SAR.
        else assert.ok((ref[i] === bars[i][2] || ref[i] === bars[i][3]) && (i + 1 === mine.length || same(i + 1)), `bar ${i}: ${mine[i]} against ${ref[i]}`);
      }
      assert.ok(agree > 0.97 * (mine.length - start));
    });
  }
});
