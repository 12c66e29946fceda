// The rules a custom indicator passes before it is kept, its table definition and copy names.
import { test } from "node:test";
import assert from "node:assert/strict";
import { checkPlots, copyName, definitionOf, fitSeries, readStored } from "../../../ui/markets/src/indworker/checks.js";

// A walk around 1.1 with a 0.001 range per bar.
const bars = Array.from({ length: 300 }, (_, i) => {
  const c = 1.1 + 0.01 * Math.sin(i / 9);
  return [i * 900, c, c + 0.0005, c - 0.0005, c, 10];
});
const close = bars.map((b) => b[4]);
const plot = (name, values) => ({ name, values });

test("save checks: each failure in its order, and passing plots", () => {
  const nan = close.map(() => NaN);
  const cases = [
    [[], "no plots: return { plots: [{ name, values }] }"],
    [[plot("a", close), plot("gap", [...close.slice(0, 100), ...nan.slice(100)])], 'plot "gap" has no numbers on the last 200 bars (all empty): check the lookback and the math'],
    [[plot("flat", close.map(() => 7.25))], 'plot "flat" is the same number (7.25) on every bar: it measures nothing; check that it uses the bars'],
    // Five numbers are too few to call it flat.
    [[plot("few", [...nan.slice(5), 1, 1, 1, 1, 1])], null],
    [[plot("a", close), plot("b", close.map((v) => v * (1 + 1e-12)))], 'plots "a" and "b" are the same series: compute each one from its own rule, or keep one'],
    // A shorter plot lines up at the end; ten shared numbers are too few to call them the same.
    [[plot("a", close), plot("b", close.slice(-10))], null],
    [[plot("a", close), plot("b", close.map((v, i) => (i === 299 ? v + 0.001 : v)))], null],
  ];
  for (const [plots, error] of cases) {
    const got = checkPlots(plots, bars, true);
    assert.equal(got.error ?? null, error, JSON.stringify(plots.map((p) => p.name)));
  }
});

test("an overlay far from price moves to a pane with the note; a price stays on price", () => {
  const pct = close.map((_, i) => 50 + 40 * Math.sin(i / 5));
  const moved = checkPlots([plot("mid", close.map((v) => v + 0.0001)), plot("score", pct), plot("count", close.map((_, i) => i % 7))], bars, true);
  assert.deepEqual(moved, {
    overlay: false,
    notes: ['moved to its own pane: "score", "count" sits more than 20 ATR from price, so it is not a price (a count, a score or a percent); on the price chart it would pin to the edge'],
  });
  assert.deepEqual(checkPlots([plot("mid", close.map((v) => v + 0.001))], bars, true), { overlay: true, notes: [] });
  // Twenty bars are too few to judge; a pane asked for stays a pane.
  assert.deepEqual(checkPlots([plot("score", pct.slice(0, 20))], bars.slice(0, 20), true), { overlay: true, notes: [] });
  assert.deepEqual(checkPlots([plot("mid", close)], bars, false), { overlay: false, notes: [] });
});

test("copy names skip every taken name in any letter case", () => {
  assert.equal(copyName("Trend", ["Trend"]), "Trend copy");
  assert.equal(copyName("Trend", ["Trend", "trend COPY"]), "Trend copy 2");
  assert.equal(copyName("Trend", ["Trend", "Trend copy", "Trend copy 2", "Trend copy 4"]), "Trend copy 3");
});

test("definition: lines by plot with palette colours, the histogram, levels as guides, dots", () => {
  const rec = {
    id: "k1",
    name: "Mine",
    code: "",
    overlay: false,
    params: { length: 9 },
    desc: "",
    levels: [30, 70],
    plots: [
      { name: "fast", color: null, style: "line" },
      { name: "bars", color: "#112233", style: "hist" },
      { name: "slow", color: "#abcdef", style: "dots" },
    ],
  };
  const calc = () => ({});
  const def = definitionOf(rec, calc);
  assert.deepEqual(
    { ...def, calc: def.calc === calc },
    {
      name: "Mine",
      kind: "pane",
      params: { length: 9 },
      desc: "Made by Tovik for you",
      custom: true,
      code: "",
      lines: [
        ["fast", "#22d3ee", "fast"],
        ["slow", "#abcdef", "slow"],
      ],
      hist: "bars",
      guides: [30, 70],
      calc: true,
    },
  );
  assert.equal(definitionOf({ ...rec, levels: [], plots: [{ name: "d", style: "dots" }] }, calc).dots, true);
  assert.equal("guides" in definitionOf({ ...rec, levels: [] }, calc), false);
});

test("stored records that do not read are skipped; output fits the bar count from the end", () => {
  const good = { id: "a", name: "A", code: "return [close]" };
  assert.deepEqual(readStored([good, null, { id: "", name: "B", code: "" }, { id: "c", name: 3, code: "" }, "x"]), [good]);
  assert.deepEqual(readStored({}), []);
  assert.deepEqual([...fitSeries([1, 2, 3], 5)], [NaN, NaN, 1, 2, 3]);
  assert.deepEqual([...fitSeries([1, 2, 3], 2)], [2, 3]);
  assert.deepEqual([...fitSeries(undefined, 2)], [NaN, NaN]);
});
