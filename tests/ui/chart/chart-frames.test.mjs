// When a chart asks for animation frames: only while something is to be drawn or moving, never at
// rest, and not while it is out of sight; timed changes (a status running out) come by a timer.
// A stand-in DOM counts the frames and timers.
import { after, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";

const frames = []; // callbacks waiting for a frame
const timers = []; // { fn, at }
let clock = 1000;
const sightings = []; // the IntersectionObserver callbacks
const saved = {};

function element(tag) {
  const ctx = new Proxy(
    {},
    {
      get: (o, k) => (k in o ? o[k] : k === "measureText" ? (s) => ({ width: 6 * String(s).length }) : k.startsWith("create") ? () => ({ addColorStop() {} }) : () => {}),
      set: (o, k, v) => ((o[k] = v), true),
    },
  );
  return {
    tag,
    style: { setProperty() {} },
    dataset: {},
    children: [],
    setAttribute() {},
    appendChild(c) {
      this.children.push(c);
    },
    append() {},
    remove() {},
    addEventListener() {},
    removeEventListener() {},
    getBoundingClientRect: () => ({ width: 800, height: 400, left: 0, top: 0 }),
    getContext: () => ctx,
    toDataURL: () => "",
  };
}

const globalsUsed = {
  document: { createElement: element },
  window: { devicePixelRatio: 1 },
  getComputedStyle: () => ({ position: "relative" }),
  matchMedia: () => ({ matches: false }),
  ResizeObserver: class {
    observe() {}
    disconnect() {}
  },
  IntersectionObserver: class {
    constructor(cb) {
      sightings.push(cb);
    }
    observe() {}
    disconnect() {}
  },
  requestAnimationFrame: (fn) => frames.push(fn),
  cancelAnimationFrame: () => {},
  setTimeout: (fn, ms) => timers.push({ fn, at: clock + ms }),
  clearTimeout: () => {},
};

let Chart;
before(async () => {
  for (const [k, v] of Object.entries(globalsUsed)) {
    saved[k] = Object.getOwnPropertyDescriptor(globalThis, k);
    Object.defineProperty(globalThis, k, { value: v, configurable: true, writable: true });
  }
  saved.now = performance.now;
  performance.now = () => clock;
  ({ Chart } = await import("../../../ui/markets/src/chart/chart.js"));
});
after(() => {
  for (const [k, d] of Object.entries(saved)) {
    if (k === "now") continue;
    if (d) Object.defineProperty(globalThis, k, d);
    else delete globalThis[k];
  }
  performance.now = saved.now;
});
beforeEach(() => {
  frames.length = 0;
  timers.length = 0;
});

// Runs the frames asked for, 16 ms apart, up to `limit`; returns how many ran.
function runFrames(limit = 300) {
  let ran = 0;
  while (frames.length && ran < limit) {
    clock += 16;
    const due = frames.splice(0);
    for (const fn of due) fn(clock);
    ran++;
  }
  return ran;
}
// Moves the clock to the first timer and runs it.
function runTimer() {
  timers.sort((a, b) => a.at - b.at);
  const t = timers.shift();
  clock = Math.max(clock, t.at);
  t.fn();
}

// Bars of a day in 2020: no countdown to the bar's close runs on them.
const bars = Array.from({ length: 300 }, (_, i) => {
  const c = 1.1 + Math.sin(i / 9) * 0.01;
  return [1577836800 + i * 900, c, c + 0.002, c - 0.002, c + 0.0005, 10, 1];
});

function restingChart() {
  const chart = new Chart(element("div"));
  chart.setBars(bars, { symbol: "EURUSD", digits: 5, tf: 900 });
  const ran = runFrames();
  assert.ok(ran < 300, "the chart kept asking for frames");
  return chart;
}

describe("chart frames", () => {
  test("at rest a chart asks for no frame; a change asks for one and then none", () => {
    const chart = restingChart();
    assert.equal(frames.length, 0);
    assert.equal(timers.length, 0, "no timer at rest");
    const last = bars[bars.length - 1];
    // A tick, a crosshair from a linked chart, a theme: one frame each, then rest again.
    for (const change of [() => chart.tick(last[4] + 0.00001, last[0] * 1000 + 1000), () => chart.crosshairAt(last[0]), () => chart.setTheme("classic")]) {
      change();
      change();
      assert.equal(frames.length, 1, "one frame asked for however many changes came");
      assert.equal(runFrames(), 1);
      assert.equal(frames.length, 0);
    }
    chart.destroy();
  });

  test("easing asks for frames until it ends; a status with a lifetime ends by a timer", () => {
    const chart = restingChart();
    chart.zoomTo(20);
    const ran = runFrames();
    assert.ok(ran > 3 && ran < 300, `zoom easing ran ${ran} frames`);
    assert.equal(chart.view.barW, 20);
    chart.setStatus("Ready", "", 2500);
    runFrames();
    assert.equal(frames.length, 0);
    assert.equal(timers.length, 1);
    runTimer();
    assert.equal(runFrames(), 1);
    assert.equal(chart.status, null);
    assert.equal(timers.length, 0);
    chart.destroy();
  });

  test("a chart out of sight draws nothing until it shows again", () => {
    const chart = restingChart();
    const seen = sightings[sightings.length - 1];
    seen([{ isIntersecting: false }]);
    const last = bars[bars.length - 1];
    chart.tick(last[4] + 0.0001, last[0] * 1000 + 1000);
    assert.equal(frames.length, 0);
    seen([{ isIntersecting: true }]);
    assert.equal(frames.length, 1);
    assert.equal(runFrames(), 1);
    chart.destroy();
  });
});
