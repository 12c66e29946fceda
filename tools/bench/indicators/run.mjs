// Indicator benchmark: on the sample market's bars, every classic that technicalindicators (a dev
// dependency, loaded only here and by the tests) also computes, ours and the library's in the same
// process, per indicator and in total, as the ratio of the library's time to ours (above 1: we are
// faster); then the own studies' times beside our EMA's. Rounds alternate between the two.
// classics.mjs sets the eight most used beside a plain C loop as well.
//
//   node --expose-gc tools/bench/indicators/run.mjs [bars] [rounds]
import { execFileSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ti from "technicalindicators";
import { CATALOGUE } from "../../../ui/markets/src/chart/catalogue.js";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const count = Math.max(1000, Number(process.argv[2]) || 100000);
const rounds = Math.max(1, Number(process.argv[3]) || 5);
const tovik = path.resolve(root, process.env.TOVIK_CLI || "build/tovik");
const raw = JSON.parse(execFileSync(tovik, ["sample-bars", "7", String(count), "60", "1700000000"], { maxBuffer: 1 << 30 }));

// Each round gets a fresh copy, so neither side reuses columns read in an earlier round.
const barsCopy = () => raw.map((b) => b.slice());
const colsOf = (bars) => ({
  open: bars.map((b) => b[1]),
  high: bars.map((b) => b[2]),
  low: bars.map((b) => b[3]),
  close: bars.map((b) => b[4]),
  volume: bars.map((b) => b[5]),
});
const ema = (values, period) => ti.EMA.calculate({ period, values });
const chain = (arrays) => {
  const L = Math.min(...arrays.map((a) => a.length));
  return arrays.map((a) => a.slice(a.length - L));
};

const PAIRS = [
  ["ema", (c) => ema(c.close, 20)],
  ["sma", (c) => ti.SMA.calculate({ period: 50, values: c.close })],
  ["lwma", (c) => ti.WMA.calculate({ period: 20, values: c.close })],
  ["smma", (c) => ti.WEMA.calculate({ period: 14, values: c.close })],
  ["bb", (c) => ti.BollingerBands.calculate({ period: 20, stdDev: 2, values: c.close })],
  ["donchian", (c) => [ti.Highest.calculate({ period: 20, values: c.high }), ti.Lowest.calculate({ period: 20, values: c.low })]],
  ["rsi", (c) => ti.RSI.calculate({ period: 14, values: c.close })],
  ["macd", (c) => ti.MACD.calculate({ values: c.close, fastPeriod: 12, slowPeriod: 26, signalPeriod: 9, SimpleMAOscillator: false, SimpleMASignal: false })],
  ["atr", (c) => ti.ATR.calculate({ period: 14, ...c })],
  ["stoch", (c) => ti.Stochastic.calculate({ period: 14, signalPeriod: 3, ...c })],
  ["adx", (c) => ti.ADX.calculate({ period: 14, ...c })],
  ["cci", (c) => ti.CCI.calculate({ period: 14, ...c })],
  ["wpr", (c) => ti.WilliamsR.calculate({ period: 14, ...c })],
  ["momentum", (c) => ti.ROC.calculate({ period: 14, values: c.close })],
  ["sar", (c) => ti.PSAR.calculate({ step: 0.02, max: 0.2, high: c.high, low: c.low })],
  ["ao", (c) => ti.AwesomeOscillator.calculate({ fastPeriod: 5, slowPeriod: 34, ...c })],
  ["force", (c) => ti.ForceIndex.calculate({ period: 13, ...c })],
  ["obv", (c) => ti.OBV.calculate(c)],
  ["mfi", (c) => ti.MFI.calculate({ period: 14, ...c })],
  [
    "chaikin",
    (c) => {
      const adl = ti.ADL.calculate(c);
      return chain([ema(adl, 3), ema(adl, 10)]);
    },
  ],
  ["stddev", (c) => ti.SD.calculate({ period: 20, values: c.close })],
  ["trix", (c) => ti.TRIX.calculate({ period: 14, values: c.close })],
  ["ichimoku", (c) => ti.IchimokuCloud.calculate({ conversionPeriod: 9, basePeriod: 26, spanPeriod: 52, displacement: 26, ...c })],
  [
    "dema",
    (c) => {
      const e1 = ema(c.close, 14);
      return chain([e1, ema(e1, 14)]);
    },
  ],
  [
    "tema",
    (c) => {
      const e1 = ema(c.close, 14);
      const e2 = ema(e1, 14);
      return chain([e1, e2, ema(e2, 14)]);
    },
  ],
  ["bulls", (c) => chain([c.high, ema(c.close, 13)])],
  ["bears", (c) => chain([c.low, ema(c.close, 13)])],
  ["vwap", (c) => ti.VWAP.calculate(c)],
];

// A collection before each timing keeps one side's garbage out of the other's time.
const time = (fn) => {
  if (globalThis.gc) globalThis.gc();
  const t0 = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ours = (id) => (bars) => CATALOGUE[id].calc(bars, CATALOGUE[id].params);

// The bar list to columns is part of each side's cost: ours reads the bar arrays, the library the column lists.
const times = new Map(PAIRS.map(([id]) => [id, { ours: [], ref: [] }]));
for (let r = 0; r < rounds + 1; r++) {
  for (const [id, ref] of PAIRS) {
    const a = barsCopy();
    const b = barsCopy();
    const mine = time(() => ours(id)(a));
    const theirs = time(() => ref(colsOf(b)));
    if (r === 0) continue; // warm-up round
    times.get(id).ours.push(mine);
    times.get(id).ref.push(theirs);
  }
}

console.log(`indicators on ${count.toLocaleString("en-US")} sample bars, median of ${rounds} rounds (ms)`);
console.log("indicator".padEnd(12), "ours".padStart(9), "library".padStart(9), "ratio".padStart(7));
let sumOurs = 0;
let sumRef = 0;
for (const [id] of PAIRS) {
  const t = times.get(id);
  const a = median(t.ours);
  const b = median(t.ref);
  sumOurs += a;
  sumRef += b;
  console.log(id.padEnd(12), a.toFixed(2).padStart(9), b.toFixed(2).padStart(9), `${(b / a).toFixed(1)}×`.padStart(7));
}
console.log("total".padEnd(12), sumOurs.toFixed(2).padStart(9), sumRef.toFixed(2).padStart(9), `${(sumRef / sumOurs).toFixed(1)}×`.padStart(7));

console.log("\nown studies beside our EMA 20 (ms, median)");
const own = ["ema", "tregime", "tmagnet", "tdejavu", "tthrust", "tbudget"].map((id) => {
  const xs = [];
  for (let r = 0; r < rounds + 1; r++) {
    const bars = barsCopy();
    const t = time(() => ours(id)(bars));
    if (r) xs.push(t);
  }
  return [id, median(xs)];
});
const emaMs = own[0][1];
for (const [id, ms] of own) console.log(id.padEnd(12), ms.toFixed(2).padStart(9), `${(ms / emaMs).toFixed(1)}× EMA`.padStart(12));
