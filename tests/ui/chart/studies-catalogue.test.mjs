// The study table: the building blocks and the classics the reference library lacks on small
// fixtures worked by hand, the edge cases, the own studies' warm-ups, the readings, and the
// strategy engine's ctx.ta on the same bars.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { ema, highest, lowest, lwma, quantile, rma, sma, stdev, columns } from "../../../ui/markets/src/chart/ta.js";
import { CATALOGUE, GROUPS } from "../../../ui/markets/src/chart/catalogue.js";
import { analogCone, atr14, swept } from "../../../ui/markets/src/chart/own-studies.js";
import { readingOf } from "../../../ui/markets/src/chart/readings.js";
import { appendBars, colsOf } from "../../../ui/markets/src/chart/model.js";
import { sampleBars, tovikBinary, walkBars } from "../fixtures/study-bars.mjs";

const N = NaN;
const near = (got, want, what) => {
  assert.equal(got.length, want.length, `${what}: length`);
  want.forEach((w, i) => {
    const g = got[i];
    if (Number.isNaN(w)) assert.ok(Number.isNaN(g), `${what}[${i}] is ${g}, wanted NaN`);
    else assert.ok(Math.abs(g - w) < 1e-12, `${what}[${i}] is ${g}, wanted ${w}`);
  });
};
// A bar at hour i with its open, high, low, close and tick volume.
const bar = (i, o, h, l, c, v = 100) => [1700000000 + i * 3600, o, h, l, c, v, 10];
const closes = (list) => list.map((c, i) => bar(i, c, c, c, c));
const calc = (id, bars, params = {}) => CATALOGUE[id].calc(bars, { ...CATALOGUE[id].params, ...params });

describe("building blocks, worked by hand", () => {
  const cases = [
    ["SMA 3 from the first defined value", sma([N, N, 2, 4, 6, 8], 3), [N, N, N, N, (2 + 4 + 6) / 3, (4 + 6 + 8) / 3]],
    ["EMA 3: SMA seed, then a = 2/4", ema([N, 1, 2, 3, 4, 5], 3), [N, N, N, 2, 4 * 0.5 + 2 * 0.5, 5 * 0.5 + 3 * 0.5]],
    ["RMA 3: SMA seed, then (prev × 2 + x) / 3", rma([N, 1, 2, 3, 4, 5], 3), [N, N, N, 2, (2 * 2 + 4) / 3, ((8 / 3) * 2 + 5) / 3]],
    ["LWMA 3: weights 3, 2, 1 over 6", lwma([1, 2, 3, 4, 5], 3), [N, N, (3 * 3 + 2 * 2 + 1) / 6, (4 * 3 + 3 * 2 + 2) / 6, (5 * 3 + 4 * 2 + 3) / 6]],
    ["population deviation of 2, 4, 4, 4, 5, 5, 7, 9", stdev([2, 4, 4, 4, 5, 5, 7, 9], 8), [N, N, N, N, N, N, N, 2]],
    ["highest 2", highest([1, 3, 2, 2, 5], 2), [N, 3, 3, 2, 5]],
    ["lowest 2", lowest([1, 3, 2, 2, 5], 2), [N, 1, 2, 2, 2]],
    ["a length past the bars", sma([1, 2, 3], 4), [N, N, N]],
  ];
  for (const [name, got, want] of cases) test(name, () => near(got, want, name));
  test("quantiles interpolate between sorted neighbours", () => {
    assert.equal(quantile([4, 1, 3, 2], 0.25), 1 + 0.75 * (2 - 1));
    assert.equal(quantile([4, 1, 3, 2], 0.5), 2 + 0.5 * (3 - 2));
    assert.equal(quantile([7], 0.75), 7);
    assert.ok(Number.isNaN(quantile([], 0.5)));
  });
});

describe("classics the reference lacks, worked by hand", () => {
  test("AMA 2, 2, 30 starts at the previous close and follows the efficiency", () => {
    const fs2 = 2 / 3;
    const ss = 2 / 31;
    const sc1 = (1 * (fs2 - ss) + ss) ** 2; // |3 - 1| / (1 + 1) = 1
    const a2 = 2 + sc1 * (3 - 2);
    const sc0 = ss ** 2; // |2 - 2| / (1 + 1) = 0
    near(calc("ama", closes([1, 2, 3, 2]), { length: 2, fast: 2, slow: 30 }).v, [N, N, a2, a2 + sc0 * (2 - a2)], "AMA");
  });
  test("Fractals: strictly above the two before, not below the two after; the last two bars unmarked", () => {
    const highs = [1, 2, 5, 5, 1, 0, 1, 4, 2];
    const lows = [5, 4, 1, 3, 3, 3, 6, 6, 0];
    const r = calc("fractals", highs.map((h, i) => bar(i, h, h, lows[i], h)));
    near(r.u, [N, N, 5, N, N, N, N, N, N], "up");
    near(r.d, [N, N, 1, N, N, N, N, N, N], "down");
  });
  test("Alligator: RMA of the median price shifted 8, 5 and 3 bars", () => {
    const bars = Array.from({ length: 20 }, (_, i) => bar(i, i, i + 1, i - 1, i)); // median price i
    const r = calc("alligator", bars, { jaw: 5, teeth: 5, lips: 5 });
    // RMA 5 of 0, 1, 2, ...: (0+1+2+3+4)/5 = 2 at bar 4, (2 × 4 + 5) / 5 = 2.6 at bar 5.
    assert.deepEqual([r.l[6], r.l[7], r.l[8]], [N, 2, 2.6]);
    assert.deepEqual([r.t[8], r.t[9], r.t[10]], [N, 2, 2.6]);
    assert.deepEqual([r.j[11], r.j[12], r.j[13]], [N, 2, 2.6]);
  });
  test("DeMarker 2: SMA of rises over rises plus falls, 0.5 before it is defined", () => {
    const h = [5, 6, 8, 9];
    const l = [4, 4, 3, 3];
    // rises 1, 2, 1 and falls 0, 1, 0: (1 + 2) / 2 = 1.5 over 1.5 + 0.5, then (2 + 1) / 2 over that plus 0.5.
    near(calc("demarker", h.map((x, i) => bar(i, x, x, l[i], x)), { length: 2 }).v, [0.5, 0.5, 1.5 / 2, 1.5 / 2], "DeMarker");
  });
  test("RVI 2: 1-2-2-1 means of body and range, 0 before defined, and its average", () => {
    const bars = [1, 2, 3, 4, 5, 6].map((body, i) => bar(i, 10, 12, 10, 10 + body)); // range 2
    // bodies weighted: (4 + 2·3 + 2·2 + 1) / 6 = 2.5, then 3.5 and 4.5; ranges 2.
    const r = calc("rvi", bars, { length: 2 });
    near(r.v, [0, 0, 0, 0, (2.5 + 3.5) / 2 / 2, (3.5 + 4.5) / 2 / 2], "RVI");
    assert.ok(Math.abs(r.s[5] - (2 + 2 * 1.5 + 0 + 0) / 6) < 1e-12);
  });
  test("Accelerator: AO minus its 5-bar SMA from AO's first value", () => {
    // median price i²: AO 1, 2 = i² − (i² + (i−1)²) / 2 = i − 0.5, its 5-bar mean i − 2.5, so 2 from bar 5.
    const bars = Array.from({ length: 8 }, (_, i) => bar(i, i * i, i * i, i * i, i * i));
    near(calc("ac", bars, { fast: 1, slow: 2 }).h, [N, N, N, N, N, 2, 2, 2], "AC");
  });
  test("Envelopes 3, 0.1: 0.1% above and below the SMA", () => {
    const r = calc("envelopes", closes([100, 100, 100, 100]), { length: 3 });
    near(r.u, [N, N, 100 * 1.001, 100 * 1.001], "upper");
    near(r.l, [N, N, 100 * 0.999, 100 * 0.999], "lower");
  });
  test("VWAP restarts each UTC day and weighs a bar without ticks as 1", () => {
    const day = 86400;
    const bars = [
      [day * 10, 10, 10, 10, 10, 1, 0],
      [day * 10 + 60, 20, 20, 20, 20, 3, 0],
      [day * 11, 30, 30, 30, 30, 0, 0],
      [day * 11 + 60, 40, 40, 40, 40, 1, 0],
    ];
    near(calc("vwap", bars).v, [10, (10 * 1 + 20 * 3) / 4, 30, (30 + 40) / 2], "VWAP");
  });
  test("Ichimoku 2, 3, 4: spans shifted by kijun inside the loaded bars", () => {
    const bars = Array.from({ length: 8 }, (_, i) => bar(i, i, i + 1, i - 1, i)); // highs i + 1, lows i − 1
    const r = calc("ichimoku", bars, { tenkan: 2, kijun: 3, senkou: 4 });
    // at bar 2: tenkan (3 + 0) / 2 = 1.5, kijun (3 − 1) / 2 = 1, senkou none yet; span A of bar 2 shows at bar 5.
    assert.equal(r.t[2], 1.5);
    assert.equal(r.k[2], 1);
    near(r.a, [N, N, N, N, N, (1.5 + 1) / 2, (2.5 + 2) / 2, (3.5 + 3) / 2], "span A");
    near(r.b, [N, N, N, N, N, N, (4 + -1) / 2, (5 + 0) / 2], "span B"); // senkou of bars 0-3, 1-4
    assert.equal(r.a.length, bars.length);
  });
});

describe("edges", () => {
  const flat = Array.from({ length: 60 }, (_, i) => bar(i, 1.1, 1.1, 1.1, 1.1, 50));
  test("warm-up: RSI 14 on 10 bars is all NaN; Regime labels nothing before bar 114", () => {
    assert.ok(Array.from(calc("rsi", walkBars(10)).v).every(Number.isNaN));
    const { label } = calc("tregime", walkBars(300, 4));
    assert.ok(label.slice(0, 114).every((x) => x === ""));
    assert.ok(label.slice(114).every((x) => x !== ""));
  });
  test("a flat market reads Stochastic 50, %R −50, DeMarker 0.5, CCI 0 and adds no Chaikin", () => {
    const last = (id, key) => calc(id, flat)[key][59];
    assert.deepEqual(
      [last("stoch", "k"), last("stoch", "d"), last("wpr", "v"), last("demarker", "v"), last("cci", "v"), last("chaikin", "v")],
      [50, 50, -50, 0.5, 0, 0],
    );
  });
  test("Déjà vu on 100 bars needs more history", () => {
    const def = CATALOGUE.tdejavu;
    assert.equal(def.legend(calc("tdejavu", walkBars(100)), 99), "needs more history");
    const res = calc("tdejavu", walkBars(400, 3));
    assert.match(def.legend(res, 399), /^\d+ paths$/);
    assert.equal(res.cone.q50.length, 10);
  });
  test("Déjà vu picks the nearest paths in order of distance, each more than window / 2 bars from the others", () => {
    const bars = walkBars(1500, 12);
    const B = columns(bars);
    const atr = atr14(B);
    const [w, hz, m, e] = [24, 10, 20, 1499];
    // The plain form: sort every candidate by distance, accept greedily.
    const pat = (d) => Array.from({ length: w }, (_, k) => (B.c[d - w + 1 + k] - B.c[d]) / atr[d]);
    const p0 = pat(e);
    const cand = [];
    for (let d = w + 14; d <= e - hz - 1; d++) cand.push([pat(d).reduce((s, x, k) => s + (x - p0[k]) ** 2, 0), d]);
    cand.sort((a, b) => a[0] - b[0]);
    const picked = [];
    for (const [, d] of cand) if (picked.length < m && picked.every((a) => Math.abs(a - d) > w / 2)) picked.push(d);
    const q75 = (s) => quantile(picked.map((d) => (B.c[d + s] - B.c[d]) / atr[d]), 0.75);
    const cone = analogCone(B, atr, e, w, hz, m);
    assert.equal(cone.paths, picked.length);
    for (let s = 1; s <= hz; s++) assert.ok(Math.abs(cone.q75[s - 1] - q75(s)) < 1e-9, `step ${s}`);
  });
  test("two pivot highs 0.2 ATR apart form one zone, swept only from four bars after the later pivot", () => {
    const bars = Array.from({ length: 60 }, (_, i) => bar(i, 100, 100.5, 99.5, 100));
    bars[20] = bar(20, 100, 103, 99.5, 100);
    bars[30] = bar(30, 100, 103.2, 99.5, 100);
    const atr = calc("atr", bars).v[59];
    assert.ok(0.2 / atr > 0.15 && 0.2 / atr < 0.25, "the pivots are about 0.2 ATR apart");
    const { zones } = calc("tmagnet", bars);
    assert.equal(zones.length, 1);
    assert.deepEqual([zones[0].side, zones[0].count, zones[0].first, zones[0].last], ["high", 2, 20, 30]);
    assert.equal(CATALOGUE.tmagnet.legend({ zones }), "1 zone");
    const t = atr * 0.25;
    const past = (at) => {
      const b = bars.map((x) => x.slice());
      b[at] = bar(at, 100, 103.2 + 0.2 * t + 0.01, 99.5, 100);
      return swept(columns(b), zones[0], t);
    };
    assert.equal(past(34), true);
    assert.equal(past(33), false);
    const bars2 = bars.slice();
    bars2[45] = bar(45, 100, 104, 99.5, 100);
    assert.equal(calc("tmagnet", bars2).zones.length, 0);
  });
  test("Range Budget with two finished days draws nothing; from three it reads the day so far", () => {
    const hourly = (days) => Array.from({ length: 24 * days + 1 }, (_, i) => [86400 * 19676 + i * 3600, 1, 1 + (i % 24) * 0.001, 1, 1, 10, 0]);
    assert.ok(Array.from(calc("tbudget", hourly(2)).v).every(Number.isNaN));
    const v = calc("tbudget", hourly(3)).v;
    assert.ok(Math.abs(v[72] - 0) < 1e-9 && v.slice(0, 72).every(Number.isNaN)); // each day's range 0.023
  });
  test("values that are not finite become NaN: Momentum over a zero close, Range Budget over a zero day", () => {
    assert.ok(Number.isNaN(calc("momentum", closes([0, 1, 2]), { length: 1 }).v[1]));
    const still = Array.from({ length: 24 * 4 }, (_, i) => bar(i, 1, 1, 1, 1));
    assert.ok(Array.from(calc("tbudget", still).v).every(Number.isNaN));
  });
  test("a length of 10⁹ gives empty series at once, and bad inputs fall back to the defaults", () => {
    const bars = walkBars(500, 2);
    // SAR's inputs are factors, DeMarker and RVI read 0.5 and 0 until defined, Thrust's smoothing
    // starts at its first value and Range Budget averages the days there are.
    const reads = new Set(["sar", "demarker", "rvi", "tthrust", "tbudget"]);
    for (const id of Object.keys(CATALOGUE)) {
      const def = CATALOGUE[id];
      if (!Object.keys(def.params).length) continue;
      const huge = Object.fromEntries(Object.keys(def.params).map((k) => [k, 1e9]));
      const res = def.calc(bars, { ...def.params, ...huge });
      for (const [key] of def.lines || []) if (!reads.has(id)) assert.ok(Array.from(res[key]).every((x) => !Number.isFinite(x)), `${id}.${key}`);
      const bad = Object.fromEntries(Object.keys(def.params).map((k) => [k, "x"]));
      assert.deepEqual(JSON.stringify(def.calc(bars, bad)), JSON.stringify(def.calc(bars, def.params)), id);
    }
  });
  test("the chart's column store, with room for more bars, gives the same results as the bar list", () => {
    const bars = walkBars(700, 9);
    const cols = colsOf(bars.slice(0, 600));
    appendBars(cols, bars.slice(600)); // grown past its first capacity, as live ticks grow it
    assert.ok(cols.c.length > cols.n);
    for (const [id, def] of Object.entries(CATALOGUE)) {
      assert.deepEqual(def.calcCols(cols, def.params), def.calc(bars, def.params), id);
    }
  });
  test("every series is as long as the bars", () => {
    const bars = walkBars(700, 9);
    for (const [id, def] of Object.entries(CATALOGUE)) {
      const res = def.calc(bars, def.params);
      for (const key of [...(def.lines || []).map((l) => l[0]), def.hist].filter(Boolean)) assert.equal(res[key].length, 700, `${id}.${key}`);
    }
  });
});

describe("the table", () => {
  test("41 studies: 5 own, 36 classic in three menu groups, the MetaTrader set from SMMA on", () => {
    const ids = Object.keys(CATALOGUE);
    assert.equal(ids.length, 41);
    assert.deepEqual(ids.filter((id) => CATALOGUE[id].tovik), ["tregime", "tmagnet", "tdejavu", "tthrust", "tbudget"]);
    assert.deepEqual(GROUPS.flatMap((g) => g[1]).sort(), ids.filter((id) => !CATALOGUE[id].tovik).sort());
    assert.equal(ids.filter((id) => CATALOGUE[id].mt5).length, 27);
    assert.ok(!CATALOGUE.stoch.mt5 && CATALOGUE.smma.mt5 && CATALOGUE.volumes.mt5);
    for (const [id, def] of Object.entries(CATALOGUE)) assert.ok(def.desc && (def.about || def.tovik), id);
  });
});

describe("readings", () => {
  const bars = Array.from({ length: 12 }, (_, i) => bar(i, 1.2, 1.2, 1.2, 1.2));
  const series = (last, five, at = 11) => {
    const a = new Array(12).fill(NaN);
    a[at] = last;
    if (at - 5 >= 0) a[at - 5] = five;
    return a;
  };
  const price = { name: "EMA", kind: "overlay", params: { length: 20 }, lines: [["v", "#fff"]], about: "About it." };
  const pane = { name: "RSI", kind: "pane", params: { length: 14 }, lines: [["v", "#fff"]], guides: [30, 50, 70], desc: "Desc." };
  const cases = [
    ["price study below the close", price, series(1.1, 1.0), "EMA: 1.10000, up from 1.00000 five bars earlier; the last close 1.20000 is above it"],
    ["price study above the close", price, series(1.3, 1.4), "EMA: 1.30000, down from 1.40000 five bars earlier; the last close 1.20000 is below it"],
    ["pane between guides", pane, series(55.5, 55.5), "RSI: 55.50, flat from 55.50 five bars earlier; between 50 and 70"],
    ["pane above every guide", pane, series(71, NaN), "RSI: 71.00; above 70"],
    ["pane below every guide", pane, series(0.01234, NaN), "RSI: 0.0123; below 30"],
    ["on a guide counts as at or below", pane, series(30, NaN), "RSI: 30.00; between 30 and 50"],
    ["last defined some bars back", pane, series(1234.5, 999, 8), "RSI: 1235 (last defined 3 bars back), up from 999.00 five bars earlier; between 70 and Infinity"],
  ];
  cases[6][3] = "RSI: 1235 (last defined 3 bars back), up from 999.00 five bars earlier; above 70";
  for (const [name, def, v, want] of cases) {
    test(name, () => {
      const r = readingOf(def, { params: {} }, bars, { v }, 5);
      assert.deepEqual(r.lines, [want]);
    });
  }
  test("the label carries the inputs, the about sentence (or desc), and lines without values say nothing", () => {
    const r = readingOf(CATALOGUE.bb, { params: { length: 30 } }, bars, { u: series(1, 1), m: new Array(12).fill(NaN), l: series(1, 1) }, 2);
    assert.equal(r.label, "Bollinger 30, 2");
    assert.equal(r.about, CATALOGUE.bb.about);
    assert.equal(r.lines.length, 2);
    assert.equal(readingOf(pane, {}, bars, { v: series(50, 50) }).about, "Desc.");
    assert.equal(readingOf(pane, {}, bars.slice(0, 9), { v: series(50, 50) }), null);
  });
});

describe("the strategy engine's ctx.ta equals the charts", () => {
  test("EMA 20, ATR 14 and RSI 14 from a JavaScript strategy run with --ui", () => {
    const bars = sampleBars(600, 900, 5);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "studies-ta-"));
    const csv = path.join(dir, "bars.csv");
    fs.writeFileSync(csv, "time,open,high,low,close,tick_volume,spread\n" + bars.map((b) => b.join(",")).join("\n") + "\n");
    const file = path.join(dir, "plots.js");
    fs.writeFileSync(
      file,
      `export const meta = { name: "Plots" };
export function onBar(ctx) {
  ctx.plot("ema", ctx.ta.ema(ctx.close, 20));
  ctx.plot("atr", ctx.ta.atr(14));
  ctx.plot("rsi", ctx.ta.rsi(ctx.close, 14));
}
`,
    );
    const rep = JSON.parse(execFileSync(tovikBinary, ["backtest", file, "--bars", csv, "--json", "--ui"], { maxBuffer: 1 << 26 }));
    fs.rmSync(dir, { recursive: true, force: true });
    // The engine plots a point only where the value exists.
    const plot = (name) => new Map(rep.ui_last.plots.find((p) => p.name === name).points);
    const check = (name, ours) => {
      const theirs = plot(name);
      ours.forEach((v, i) => {
        const t = theirs.get(bars[i][0]);
        if (Number.isNaN(v)) assert.ok(t === undefined || t === null, `${name}[${i}]`);
        else assert.ok(Math.abs(v - t) <= 1e-12 * Math.max(1, Math.abs(v)), `${name}[${i}]: ${v} against ${t}`);
      });
      assert.ok(theirs.size > 500);
    };
    check("ema", calc("ema", bars).v);
    check("atr", calc("atr", bars).v);
    check("rsi", calc("rsi", bars).v);
  });
});
