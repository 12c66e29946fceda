// The rules of rig dashboards: colours and tones, symbol matching, countdowns on the rig's clock,
// the logo letters, the looks' limits, legend height, the chart layer and the signature skip.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  colour,
  countdownText,
  cleanLook,
  dashWidth,
  hex6,
  legendHeight,
  logoLetters,
  makeClocks,
  makeSkipper,
  namedStrategies,
  rigLayer,
  symbolsMatch,
  tone,
} from "../../../ui/markets/src/strategies/dash-rules.js";

test("colours and tones", () => {
  for (const [v, want] of [
    ["red", "red"],
    ["#abc", "#abc"],
    ["#11223344", "#11223344"],
    ["#12", null],
    ["#123456789", null],
    ["rgb(1,2,3)", null],
    ["re", null],
    ["verylongcolourname", null],
    ["red;x", null],
    [7, null],
  ])
    assert.equal(colour(v), want, String(v));
  assert.deepEqual(["pos", "neg", "warn", "muted", "accent", "loud", undefined].map(tone), ["pos", "neg", "warn", "muted", "accent", "", ""]);
  assert.deepEqual(["#ABC", "#112233", "#11223344", "red", ""].map(hex6), ["#aabbcc", "#112233", "#112233", "#22d3ee", "#22d3ee"]);
});

test("symbol matching", () => {
  for (const [a, b, want] of [
    ["XAUUSD.m", "XAUUSD", true],
    ["EURUSD", "EURUSDm", true],
    ["eurusd", "EURUSD", true],
    ["EURUSD", "GBPUSD", false],
    ["", "EURUSD", false],
  ])
    assert.equal(symbolsMatch(a, b), want, `${a} ~ ${b}`);
});

test("countdowns and the rig's clock", () => {
  assert.equal(countdownText({ to: 3725 }, 0), "01:02:05");
  assert.equal(countdownText({ to: 100, text: "next in {t}" }, 200), "next in 00:00:00");
  assert.equal(countdownText({ to: 100, done: "Open now" }, 100), "Open now");
  assert.equal(countdownText({ to: 160, done: "Open now", text: "{t} left" }, 100.4), "00:00:59 left");
  const clock = makeClocks();
  assert.equal(clock("r", 1000, 5000), 1000);
  assert.equal(clock("r", 1000, 7500), 1002.5);
  assert.equal(clock("r", 2000, 8000), 2000);
  assert.equal(clock("x", undefined, 9000), 9);
});

test("the logo letters", () => {
  assert.deepEqual(["London Breakout", "Gold Scalper Pro", "momentum", "x", "9 lives", "", "--"].map(logoLetters), ["LB", "GS", "MO", "X", "9L", "B", "B"]);
});

test("looks: limits, empty values dropped, widths", () => {
  assert.deepEqual(cleanLook({ scale: 3, width: 100, opacity: 0.1, lineWidth: 9, boxFill: -1, pos: { x: 1.23456, y: 0.123456 }, accent: "", legend: false, hideKinds: [] }), {
    scale: 1.4,
    width: 180,
    opacity: 0.35,
    lineWidth: 4,
    boxFill: 0,
    pos: { x: 1, y: 0.1235 },
    legend: false,
  });
  assert.deepEqual(
    [dashWidth({ template: "full" }, {}), dashWidth({}, {}), dashWidth({ width: 900 }, {}), dashWidth({ width: 300 }, { width: 400 })],
    [470, 236, 560, 400],
  );
  assert.equal(legendHeight([[1, 2], [], [3]]), 16 * 3 + 14 * 2 + 6);
  assert.equal(legendHeight([]), 0);
});

test("rigLayer: hidden strategies and kinds, recolouring, labels off, box fill, plots mapped", () => {
  const ui = {
    draw: [
      { kind: "hline", s: "Trend", price: 1, color: "red", width: 9, label: "L" },
      { kind: "box", s: "range", alpha: 0.5, color: "rgb(0,0,0)" },
      { kind: "label", s: "trend", text: "hi" },
      { kind: "arrow", text: "up" },
    ],
    plots: [{ name: "ema", color: "#abc", points: [[1, 2]] }],
    dash: { legend: [{ label: "Trend" }, { label: "Other" }] },
  };
  const plain = rigLayer(ui);
  assert.deepEqual(plain.draw.map((d) => [d.kind, d.color, d.width]), [["hline", "red", 4], ["box", undefined, undefined], ["label", undefined, undefined], ["arrow", undefined, undefined]]);
  assert.deepEqual(plain.plots, [{ name: "ema", color: "#abc", pts: [[1, 2]] }]);
  const styled = rigLayer(ui, { hideStrats: ["range"], stratColors: { trend: "#00ff00" }, labels: false, plots: false, hideKinds: ["arrows"], boxFill: 0.9 });
  assert.deepEqual(styled.draw, [{ kind: "hline", s: "Trend", price: 1, color: "#00ff00", width: 4 }]);
  assert.deepEqual(styled.plots, []);
  assert.equal(rigLayer({ draw: [{ kind: "box" }] }, { boxFill: 0.9 }).draw[0].alpha, 0.6);
  assert.deepEqual(namedStrategies(ui), ["trend", "range", "other"]);
});

test("the refresh skips while the signature is unchanged", () => {
  const skip = makeSkipper();
  let painted = 0;
  const paint = () => painted++;
  assert.equal(skip([{ id: "a", ui: { x: 1 } }, ["EURUSD"]], paint), true);
  assert.equal(skip([{ id: "a", ui: { x: 1 } }, ["EURUSD"]], paint), false);
  assert.equal(skip([{ id: "a", ui: { x: 2 } }, ["EURUSD"]], paint), true);
  assert.equal(painted, 2);
});
