// The two windows' link through the shared store: openEditor, launchBot, the coder link setting,
// the job list and freshness.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createLink, isFresh, NO_DESKTOP } from "../../../ui/markets/src/editor/link.js";

function fixture({ host = true, openEditor = async (s) => ({ ok: true, opened: s ? "existing" : "new" }), t = 1000 } = {}) {
  const data = new Map();
  const store = { get: (k, d) => (data.has(k) ? data.get(k) : d), set: (k, v) => data.set(k, v) };
  const posted = [];
  const api = {
    openEditor: async (s) => (posted.push(["open", s]), openEditor(s)),
    showMain: async () => (posted.push(["show"]), { ok: true }),
  };
  const listeners = {};
  const win = {
    addEventListener: (type, f) => (listeners[type] ||= []).push(f),
    removeEventListener: (type, f) => (listeners[type] = (listeners[type] || []).filter((g) => g !== f)),
    fire: (type, e) => (listeners[type] || []).forEach((f) => f(e)),
  };
  const clock = { t };
  let n = 0;
  const link = createLink({ store, api, host: () => (host ? {} : null), now: () => clock.t, win, newId: () => String(++n).padStart(8, "0") });
  return { link, data, posted, win, clock, listeners };
}

describe("openEditor", () => {
  test("with a strategy it writes the request before asking the host; without one it writes nothing", async () => {
    const f = fixture();
    assert.deepEqual(await f.link.openEditor("s1", { show: "results", symbol: "EURUSD" }), { ok: true, opened: "existing" });
    assert.deepEqual(f.data.get("editorOpen"), { show: "results", symbol: "EURUSD", strategy: "s1", at: 1000 });
    f.data.clear();
    assert.deepEqual(await f.link.openEditor(), { ok: true, opened: "new" });
    assert.equal(f.data.size, 0);
    assert.deepEqual(f.posted, [["open", "s1"], ["open", null]]);
  });

  test("failures come back as ok false with their text", async () => {
    const rejected = fixture({ openEditor: async () => { throw new Error("/api/editor/open: 500"); } });
    assert.deepEqual(await rejected.link.openEditor("s1"), { ok: false, error: "/api/editor/open: 500" });
    const refused = fixture({ openEditor: async () => ({ ok: false, error: "The Tovik Editor needs the desktop window." }) });
    assert.deepEqual(await refused.link.openEditor(), { ok: false, error: "The Tovik Editor needs the desktop window." });
    const bare = fixture({ host: false });
    assert.deepEqual(await bare.link.openEditor("s2"), { ok: false, error: NO_DESKTOP });
    assert.equal(bare.data.get("editorOpen").strategy, "s2", "the request is written even so");
    assert.deepEqual(bare.posted, []);
  });
});

test("launchBot writes its request and brings the trading window up, never throwing", async () => {
  const f = fixture();
  await f.link.launchBot("s1", "EURUSD", "H1");
  assert.deepEqual(f.data.get("botLaunch"), { strategy: "s1", symbol: "EURUSD", tf: "H1", at: 1000 });
  assert.deepEqual(f.posted, [["show"]]);
  const bare = fixture({ host: false });
  await bare.link.launchBot("s1", "EURUSD", "H1");
  assert.deepEqual(bare.posted, []);
});

test("the coder link reads ask for anything but its three values", () => {
  const f = fixture();
  assert.equal(f.link.link.get(), "ask");
  for (const [stored, read] of [["on", "on"], ["off", "off"], ["ask", "ask"], ["ON", "ask"], [true, "ask"], [null, "ask"]]) {
    f.data.set("coderLink", stored);
    assert.equal(f.link.link.get(), read, String(stored));
  }
  assert.equal(f.link.link.set("always"), "ask");
  assert.equal(f.data.get("coderLink"), "ask");
  assert.equal(f.link.link.set("on"), "on");
  assert.equal(f.link.link.label("off"), "Off");
  assert.equal(f.link.link.label("x"), "Ask me each time");
});

describe("jobs", () => {
  test("add, update and get; 40 kept; an unknown id updates nothing", () => {
    const f = fixture();
    const first = f.link.jobs.add({ brief: "Write a breakout", symbol: "EURUSD", timeframe: "H1" });
    assert.equal(first.status, "new");
    assert.equal(first.at, 1000);
    f.clock.t = 2000;
    const taken = f.link.jobs.update(first.id, { status: "taken", chat: "c1" });
    assert.equal(taken.status, "taken");
    assert.equal(taken.updated, 2000);
    assert.equal(taken.brief, "Write a breakout");
    assert.deepEqual(f.link.jobs.get(first.id), taken);
    assert.equal(f.link.jobs.update("nosuchid", { status: "done" }), null);
    for (let i = 0; i < 45; i++) f.link.jobs.add({ brief: `b${i}` });
    const list = f.link.jobs.list();
    assert.equal(list.length, 40);
    assert.equal(list.at(-1).brief, "b44");
    assert.equal(f.link.jobs.get(first.id), null, "the oldest went first");
    f.data.set("coderJobs", "garbage");
    assert.deepEqual(f.link.jobs.list(), []);
  });

  test("onJobs calls back on its key's storage event, on focus and once after 600 ms", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const f = fixture();
    f.link.jobs.add({ brief: "x" });
    const calls = [];
    const stop = f.link.onJobs((list) => calls.push(list.length));
    f.win.fire("storage", { key: "tovik.markets.strategies" });
    assert.deepEqual(calls, []);
    t.mock.timers.tick(599);
    assert.deepEqual(calls, []);
    t.mock.timers.tick(1);
    f.win.fire("storage", { key: "tovik.markets.coderJobs" });
    f.win.fire("focus", {});
    assert.deepEqual(calls, [1, 1, 1]);
    stop();
    f.win.fire("focus", {});
    assert.equal(calls.length, 3);
  });
});

test("freshness: under a minute for the trading window, a minute itself too for the editor", () => {
  const at = 100000;
  for (const [age, main, editor] of [[59999, true, true], [60000, false, true], [60001, false, false], [-5, true, true]]) {
    assert.equal(isFresh({ at }, at + age), main, `main at ${age}`);
    assert.equal(isFresh({ at }, at + age, { inclusive: true }), editor, `editor at ${age}`);
  }
  assert.equal(isFresh({ at: "soon" }, at), false);
  assert.equal(isFresh(null, at), false);
});

test("take honours a fresh request once and leaves a stale or empty one in place", () => {
  const f = fixture({ t: 200000 });
  f.data.set("openSettings", { sec: "editor", at: 200000 - 61000 });
  assert.equal(f.link.take("openSettings", "sec"), null);
  assert.ok(f.data.get("openSettings"), "a stale request stays");
  f.data.set("openSettings", { at: 200000 });
  assert.equal(f.link.take("openSettings", "sec"), null);
  f.data.set("openSettings", { sec: "editor", at: 200000 - 60000 });
  assert.equal(f.link.take("openSettings", "sec"), null);
  assert.equal(f.link.take("openSettings", "sec", { inclusive: true }).sec, "editor");
  assert.equal(f.data.get("openSettings"), null);
  assert.equal(f.link.take("openSettings", "sec", { inclusive: true }), null, "honoured once");
});
