// Pane loading with its load token, backfill paging, quotes into every pane of the symbol, the
// header's change since the day's open, and the replay player, against a recording stand-in of
// the chart's small loading interface.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { Cols, colsOf, mergeTick } from "../../../ui/markets/src/chart/model.js";
import { createLoader, dayOpenFromBars, dayOpenFromInfo, followQuote, headerQuote } from "../../../ui/markets/src/chart/data.js";
import { ReplayPlayer } from "../../../ui/markets/src/chart/replay.js";

class FakeChart {
  constructor() {
    this.raw = new Cols();
    this.statuses = [];
    this.grown = [];
    this.meta = {};
    this.replaced = 0;
  }
  get count() {
    return this.raw.n;
  }
  get bars() {
    return this.raw;
  }
  setBars(bars, meta = {}) {
    this.raw = colsOf(bars);
    Object.assign(this.meta, meta);
  }
  replaceBars(bars) {
    this.raw = colsOf(bars);
    this.replaced++;
  }
  prependBars(bars) {
    return this.raw.prepend(bars);
  }
  setStatus(text, kind = "", ms = 0) {
    this.statuses.push([text, kind, ms]);
  }
  grow(from) {
    this.grown.push(from);
  }
  tick(price, ms) {
    mergeTick(this.raw, this.meta.tf || 900, price, ms);
  }
  get status() {
    return this.statuses[this.statuses.length - 1];
  }
}

const bars = (from, count, tf = 900) => Array.from({ length: count }, (_, i) => [(from + i) * tf, 1, 1.2, 0.9, 1.1, 1, 0]);
const deferred = () => {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
};
const tick = () => new Promise((r) => setImmediate(r));

// An API whose replies the test hands out one by one, recording every call.
function scriptedApi() {
  const calls = [];
  return {
    calls,
    barsPage(symbol, tf, extra = {}) {
      const d = deferred();
      calls.push({ symbol, tf, extra, ...d });
      return d.promise;
    },
  };
}

function setup(extra = {}) {
  const api = scriptedApi();
  const events = [];
  const toasts = [];
  let clock = 0;
  const gate = deferred();
  const loader = createLoader({
    api,
    spec: (s) => (s === "USDJPY" ? { digits: 3, pip: 0.01 } : null),
    emit: (name, pane) => events.push([name, pane.symbol, pane.tf]),
    toast: (text, kind) => toasts.push([text, kind]),
    now: () => (clock += 7),
    wait: () => gate.promise,
    ...extra,
  });
  return { api, events, toasts, loader, startBackfill: () => gate.resolve() };
}

describe("loading a pane", () => {
  test("cached bars first, then fresh ones growing in, and the status texts", async () => {
    const { api, events, loader, startBackfill } = setup();
    const pane = { chart: new FakeChart(), symbol: "USDJPY", tf: "H1" };
    const done = loader.load(pane);
    assert.deepEqual(pane.chart.meta, { symbol: "USDJPY", digits: 3, tf: 3600, pip: 0.01 });
    assert.deepEqual(pane.chart.status, ["Loading USDJPY H1…", "", 0]);
    assert.deepEqual(api.calls[0].extra, { only: "cache" });
    api.calls[0].resolve({ bars: bars(0, 100, 3600) });
    await tick();
    assert.equal(pane.chart.raw.n, 100);
    assert.deepEqual(pane.chart.status, ["⚡ 7 ms from disk · catching up with the broker", "", 0]);
    assert.deepEqual(api.calls[1].extra, {});
    api.calls[1].resolve({ bars: bars(0, 103, 3600), fresh: 3, gap: 2 });
    await tick();
    assert.equal(pane.chart.replaced, 1, "the view stays: bars replaced");
    assert.deepEqual(pane.chart.grown, [100], "the 3 fresh bars grow in");
    assert.deepEqual(pane.chart.status, ["⚡ Ready in 14 ms · filled 2 missed bars", "", 2500]);
    assert.deepEqual(events, [["pane:loaded", "USDJPY", "H1"]]);
    // Backfill: the sample market answers the first page empty with more false.
    startBackfill();
    await tick();
    assert.deepEqual(api.calls[2].extra, { before: 0, count: 2000 });
    assert.deepEqual(pane.chart.status, ["Loading history · 103 bars", "hist", 0]);
    api.calls[2].resolve({ bars: [], more: false });
    await done;
    assert.deepEqual(pane.chart.status, ["103 bars loaded", "", 2000]);
  });

  test("without a cache: the last 90 bars grow in; one missed bar; a broker that did not answer", async () => {
    for (const [reply, status] of [
      [{ bars: bars(0, 300) }, ["⚡ Ready in 7 ms", "", 2500]],
      [{ bars: bars(0, 300), gap: 1 }, ["⚡ Ready in 7 ms · filled 1 missed bar", "", 2500]],
      [{ bars: bars(0, 300), stale: "the bridge timed out." }, ["Saved bars · the broker did not answer: the bridge timed out.", "err", 8000]],
    ]) {
      const { api, loader, startBackfill } = setup();
      const pane = { chart: new FakeChart(), symbol: "EURUSD", tf: "M15" };
      const done = loader.load(pane);
      api.calls[0].reject(new Error("no cache"));
      await tick();
      api.calls[1].resolve(reply);
      await tick();
      assert.deepEqual(pane.chart.grown, [210]);
      assert.deepEqual(pane.chart.statuses.at(-1), status);
      startBackfill();
      await tick();
      api.calls[2].resolve({ bars: [], more: false });
      await done;
    }
  });

  test("switching the timeframe twice quickly: only the second load changes the chart", async () => {
    const { api, events, loader, startBackfill } = setup();
    const pane = { chart: new FakeChart(), symbol: "EURUSD", tf: "M15" };
    loader.load(pane);
    pane.tf = "H1";
    const second = loader.load(pane);
    // Each load asks its cached and fresh reads at once.
    const [firstCache, firstFresh, secondCache, secondFresh] = api.calls;
    assert.deepEqual(api.calls.map((c) => [c.tf, c.extra]), [["M15", { only: "cache" }], ["M15", {}], ["H1", { only: "cache" }], ["H1", {}]]);
    secondCache.resolve({ bars: [] });
    await tick();
    firstCache.resolve({ bars: bars(0, 50) });
    firstFresh.resolve({ bars: bars(0, 60) });
    await tick();
    assert.equal(api.calls.length, 4, "the first load stopped at its next step");
    assert.equal(pane.chart.raw.n, 0);
    secondFresh.resolve({ bars: bars(0, 20, 3600) });
    await tick();
    assert.equal(pane.chart.raw.n, 20);
    assert.equal(pane.chart.meta.tf, 3600);
    assert.deepEqual(events, [["pane:loaded", "EURUSD", "H1"]]);
    startBackfill();
    await tick();
    api.calls[4].resolve({ bars: [], more: false });
    await second;
  });

  test("a failed fresh read: error status without expiry, a toast, and pane:loaded all the same", async () => {
    for (const [error, reason] of [
      [new Error("unknown symbol XXX"), "unknown symbol XXX"],
      [new Error(""), "no reason given"],
    ]) {
      const { api, events, toasts, loader } = setup();
      const pane = { chart: new FakeChart(), symbol: "XXX", tf: "M5" };
      const done = loader.load(pane);
      api.calls[0].resolve({ bars: [] });
      await tick();
      api.calls[1].reject(error);
      await done;
      const text = `Could not load XXX M5: ${reason}`;
      assert.deepEqual(pane.chart.status, [text, "err", 0]);
      assert.deepEqual(toasts, [[text, "error"]]);
      assert.deepEqual(events, [["pane:loaded", "XXX", "M5"]]);
      assert.equal(api.calls.length, 2, "no backfill");
    }
  });

  test("a failed load is said on the pane with a retry that loads it; a new load takes the notice off", async () => {
    const shown = [];
    const { api, loader, startBackfill } = setup({
      notice: { show: (pane, text, retry) => shown.push({ text, retry }), hide: () => shown.push("hide") },
    });
    const pane = { chart: new FakeChart(), symbol: "GBPUSD", tf: "H1" };
    const done = loader.load(pane);
    api.calls[0].resolve({ bars: [] });
    api.calls[1].reject(new Error("the program did not answer in 20 s."));
    await done;
    assert.deepEqual(shown.map((s) => s.text || s), ["hide", "Could not load GBPUSD H1: the program did not answer in 20 s."]);
    const again = shown[1].retry();
    assert.equal(shown[2], "hide");
    assert.deepEqual(pane.chart.status, ["Loading GBPUSD H1…", "", 0]);
    api.calls[2].resolve({ bars: [] });
    api.calls[3].resolve({ bars: bars(0, 40, 3600) });
    await tick();
    assert.equal(pane.chart.raw.n, 40);
    startBackfill();
    await tick();
    api.calls[4].resolve({ bars: [], more: false });
    await again;
  });

  test("history pages back until the host has no more, 20000 bars, or a page fails", async () => {
    const cases = [
      ["more false", (page, k) => ({ bars: page, more: k < 1 }), 5000 + 2 * 2000],
      ["no page asked once it holds 20000 bars", (page) => ({ bars: page, more: true }), 21000],
      ["a failing page keeps what was loaded", (page, k) => (k === 1 ? new Error("bridge down") : { bars: page, more: true }), 7000],
      ["a page with nothing new", () => ({ bars: bars(100000, 5), more: true }), 5000],
    ];
    for (const [name, answer, want] of cases) {
      const { api, loader, startBackfill } = setup();
      const pane = { chart: new FakeChart(), symbol: "EURUSD", tf: "M15" };
      const done = loader.load(pane);
      startBackfill();
      api.calls[0].resolve({ bars: [] });
      await tick();
      api.calls[1].resolve({ bars: bars(100000, 5000) });
      for (let k = 0; k < 20 && api.calls.length < 100; k++) {
        await tick();
        await tick();
        const call = api.calls[2 + k];
        if (!call) break;
        const oldest = call.extra.before / 900;
        const reply = answer(bars(oldest - 2000, 2000), k);
        if (reply instanceof Error) call.reject(reply);
        else call.resolve(reply);
      }
      await done;
      assert.equal(pane.chart.raw.n, want, name);
      assert.deepEqual(pane.chart.status, [`${want.toLocaleString()} bars loaded`, "", 2000], name);
    }
  });

  test("a newer load ends the backfill without a final status", async () => {
    const { api, loader, startBackfill } = setup();
    const pane = { chart: new FakeChart(), symbol: "EURUSD", tf: "M15" };
    const first = loader.load(pane);
    startBackfill();
    api.calls[0].resolve({ bars: [] });
    await tick();
    api.calls[1].resolve({ bars: bars(5000, 100) });
    await tick();
    await tick();
    loader.load(pane);
    api.calls[2].resolve({ bars: bars(3000, 2000), more: true });
    await first;
    assert.equal(pane.chart.statuses.filter((s) => /bars loaded/.test(s[0])).length, 0);
    assert.equal(pane.chart.raw.n, 0, "the new load's reset stays");
  });
});

describe("live quotes", () => {
  test("a quote for a symbol shown in two panes moves both charts, other symbols none", () => {
    const mk = (symbol) => {
      const chart = new FakeChart();
      chart.setBars([[900, 1, 1.1, 0.9, 1, 0, 0]], { tf: 900 });
      return { chart, symbol };
    };
    const panes = [mk("EURUSD"), mk("GBPUSD"), mk("EURUSD")];
    assert.equal(followQuote(panes, { symbol: "EURUSD", bid: 1.2, ask: 1.21, time_msc: 1000 * 1000 }), 2);
    assert.deepEqual([panes[0].chart.raw.c[0], panes[1].chart.raw.c[0], panes[2].chart.raw.c[0]], [1.2, 1, 1.2]);
    // Without a time the current time is used: a later period appends a bar.
    followQuote(panes, { symbol: "EURUSD", bid: 1.3 }, 1800 * 1000);
    assert.equal(panes[0].chart.raw.n, 2);
    assert.equal(followQuote(panes, { symbol: "EURUSD" }), 0);
  });

  test("header: the bid with the symbol's digits and the change since the day's open", () => {
    assert.deepEqual(headerQuote(1.0862, 1.085, 5), { price: "1.08620", change: "+0.11%", dir: "up" });
    assert.deepEqual(headerQuote(150.1, 151, 3), { price: "150.100", change: "-0.60%", dir: "down" });
    assert.deepEqual(headerQuote(1.1, NaN, 5), { price: "1.10000", change: "", dir: "" });
    const day = 86400;
    const h1 = [[day * 3 - 3600, 1.0, 1, 1, 1], [day * 3, 1.1, 1, 1, 1], [day * 3 + 3600, 1.2, 1, 1, 1]];
    assert.equal(dayOpenFromBars(h1), 1.1);
    assert.equal(dayOpenFromBars([[day * 3 + 7200, 1.3, 1, 1, 1]]), 1.3);
    assert.ok(Number.isNaN(dayOpenFromBars([])));
    const info = { quotes: [{ symbol: "EURUSD", bid: 1.1, day_open: 1.09 }, { symbol: "GBPUSD", day_open: null }] };
    assert.equal(dayOpenFromInfo(info, "EURUSD"), 1.09);
    assert.ok(Number.isNaN(dayOpenFromInfo(info, "GBPUSD")));
    assert.ok(Number.isNaN(dayOpenFromInfo(null, "EURUSD")));
  });
});

describe("replay player", () => {
  // The chart's replay rules are tested in Chromium; here the player's timing and ending.
  function replayChart(n) {
    const chart = {
      raw: colsOf(bars(0, n, 60)),
      tf: 60,
      replayN: 0,
      get replaying() {
        return this.replayN > 0;
      },
      startReplay(count) {
        this.replayN = Math.max(20, Math.min(n, count));
      },
      stepReplay(k) {
        this.replayN += k;
        if (this.replayN >= n) {
          this.replayN = 0;
          return false;
        }
        return true;
      },
      stopReplay() {
        this.replayN = 0;
      },
    };
    return chart;
  }
  function fakeTimers() {
    const t = { intervals: new Map(), next: 1 };
    t.setInterval = (fn, ms) => (t.intervals.set(t.next, { fn, ms }), t.next++);
    t.clearInterval = (id) => t.intervals.delete(id);
    t.fire = () => [...t.intervals.values()].forEach((i) => i.fn());
    return t;
  }

  test("starts at the picked bar and one more, plays at the chosen speed, ends once", () => {
    const chart = replayChart(30);
    const timers = fakeTimers();
    let ended = 0;
    const player = new ReplayPlayer(chart, { timers, onEnd: () => ended++ });
    player.start(24 * 60);
    assert.equal(chart.replayN, 26);
    player.setSpeed(5);
    player.play();
    assert.deepEqual([...timers.intervals.values()].map((i) => i.ms), [200]);
    player.setSpeed(3);
    assert.equal(player.speed, 5, "only 1×, 2×, 5× and 10×");
    for (let k = 0; k < 10; k++) timers.fire();
    assert.equal(chart.replaying, false);
    assert.equal(ended, 1);
    assert.equal(player.playing, false);
    assert.equal(player.step(), false);
    assert.equal(ended, 1);
  });

  test("a start on the first bars still shows 20; exit shows all bars again", () => {
    const chart = replayChart(100);
    const player = new ReplayPlayer(chart, { timers: fakeTimers() });
    player.start(5 * 60);
    assert.equal(chart.replayN, 20);
    player.play();
    player.stop();
    assert.equal(chart.replaying, false);
    assert.equal(player.playing, false);
  });
});
