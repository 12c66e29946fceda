// The Lens guard with a fake desk, a fake Lens client whose market mood the test sets, and fake
// timers: pauses, resumes, the user's own resume, refusals, the shared reading and the cadence.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { createLensGuard } from "../../../ui/markets/src/lens/guard.js";

function memoryStore(init = {}) {
  const m = new Map(Object.entries(init));
  return { get: (k, d) => (m.has(k) ? structuredClone(m.get(k)) : d), set: (k, v) => m.set(k, structuredClone(v)) };
}

function setup({ rigs, guard = {}, ready = true } = {}) {
  const market = { call: "chop", poor: false };
  const reads = [];
  const commands = [];
  const toasts = [];
  const desk = { refuse: false };
  const lens = {
    ready,
    models: async () => ({}),
    read: async (symbol) => {
      reads.push(symbol);
      return { ok: true, symbol, results: { regime: { ok: true, call: market.call }, odds: { ok: true, poor: market.poor } } };
    },
  };
  let clock = 1000 * 900 * 1000;
  const list = rigs || [{ id: "r1", name: "Breakout", symbol: "EURUSD", running: true, open: 0 }];
  const store = memoryStore({ lensGuard: guard });
  const g = createLensGuard({
    lens,
    rigs: () => list,
    store,
    toast: (t) => toasts.push(t),
    now: () => clock,
    desk: async (c) => {
      commands.push(c);
      if (desk.refuse) return { ok: false, error: "refused" };
      const rig = list.find((r) => r.id === c.bot);
      rig.running = c.running;
      return { ok: true, bot: c.bot, running: c.running };
    },
  });
  return { g, market, reads, commands, toasts, desk, list, store, next: () => (clock += 900 * 1000), state: (id = "r1") => store.get("lensGuard")[id] };
}

test("a flat rig sits out a choppy market and is back when it clears", async () => {
  const t = setup({ guard: { r1: { chop: true } } });
  await t.g.tick();
  assert.deepEqual(t.commands, [{ cmd: "bot_pause", bot: "r1", running: false }]);
  assert.deepEqual(t.toasts, ["Breakout sits out: Lens says choppy market on EURUSD."]);
  assert.deepEqual(t.state(), { chop: true, paused: true, hold: false, why: "choppy market" });
  assert.match(t.g.html(t.list[0]).html, /Paused by Lens: choppy market/);
  await t.g.tick(); // still choppy: nothing more
  assert.equal(t.commands.length, 1);
  t.market.call = "quiet";
  t.next();
  await t.g.tick();
  assert.deepEqual(t.commands[1], { cmd: "bot_pause", bot: "r1", running: true });
  assert.equal(t.toasts[1], "Breakout is back: Lens no longer says choppy market.");
  assert.deepEqual(t.state(), { chop: true, paused: false, hold: false, why: null });
});

test("which switch gives which reason, and never a rig with an open trade", async () => {
  for (const [name, sw, market, rig, paused] of [
    ["poor conditions", { poor: true }, { call: "quiet", poor: true }, {}, "conditions are poor"],
    ["chop switch off", { poor: true }, { call: "chop", poor: false }, {}, null],
    ["chop before poor", { chop: true, poor: true }, { call: "chop", poor: true }, {}, "choppy market"],
    ["an open trade", { chop: true }, { call: "chop" }, { open: 1 }, null],
    ["open positions listed", { chop: true }, { call: "chop" }, { open: [{ ticket: 3 }] }, null],
    ["no switch", {}, { call: "chop", poor: true }, {}, null],
  ]) {
    const t = setup({ rigs: [{ id: "r1", name: "R", symbol: "EURUSD", running: true, open: 0, ...rig }], guard: { r1: sw } });
    Object.assign(t.market, market);
    await t.g.tick();
    assert.equal(t.commands.length ? t.state().why : null, paused, name);
    if (paused) assert.equal(t.toasts[0], `R sits out: Lens says ${paused} on EURUSD.`, name);
  }
});

test("a rig the user resumed is left alone until the reason has gone once", async () => {
  const t = setup({ guard: { r1: { chop: true } } });
  await t.g.tick();
  t.list[0].running = true; // the user resumed it, still choppy
  t.next();
  await t.g.tick();
  assert.equal(t.commands.length, 1);
  assert.equal(t.state().hold, true);
  assert.match(t.g.html(t.list[0]).html, /You resumed it; the guard waits for the next change/);
  t.next();
  await t.g.tick();
  assert.equal(t.commands.length, 1);
  t.market.call = "quiet";
  t.next();
  await t.g.tick();
  assert.equal(t.state().hold, false);
  t.market.call = "chop";
  t.next();
  await t.g.tick();
  assert.equal(t.commands.length, 2);
  assert.equal(t.state().paused, true);
});

test("a refused pause changes nothing and is tried on the next tick", async () => {
  const t = setup({ guard: { r1: { chop: true } } });
  t.desk.refuse = true;
  await t.g.tick();
  assert.equal(t.commands.length, 1);
  assert.deepEqual(t.toasts, []);
  assert.equal(t.state().paused, false);
  t.desk.refuse = false;
  await t.g.tick();
  assert.equal(t.commands.length, 2);
  assert.equal(t.state().paused, true);
});

test("one reading per symbol and slot for all rigs; nothing without models", async () => {
  const rigs = [
    { id: "a", name: "A", symbol: "EURUSD", running: true, open: 0 },
    { id: "b", name: "B", symbol: "EURUSD", running: true, open: 0 },
    { id: "c", name: "C", symbol: "GBPUSD", running: true, open: 0 },
  ];
  const t = setup({ rigs, guard: { a: { chop: true }, b: { poor: true }, c: { chop: true } } });
  await t.g.tick();
  await t.g.tick();
  assert.deepEqual(t.reads, ["EURUSD", "GBPUSD"]);
  t.next();
  await t.g.tick();
  assert.equal(t.reads.length, 4);
  const none = setup({ guard: { r1: { chop: true } }, ready: false });
  await none.g.tick();
  assert.deepEqual([none.reads, none.commands], [[], []]);
  assert.match(none.g.html(none.list[0]).html, /Install Lens models first \(Tovik Lens page\)/);
});

test("the switches are stored per rig; the first pass after 15 s, then every 60 s", async () => {
  mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  try {
    const t = setup();
    t.g.change("r1", "chop", true);
    t.g.change("r1", "bogus", true);
    assert.deepEqual(t.store.get("lensGuard"), { r1: { chop: true } });
    let passes = 0;
    const tick = t.g.tick;
    t.g.tick = () => (passes++, tick());
    const stop = t.g.start(globalThis);
    mock.timers.tick(14999);
    assert.equal(passes, 0);
    mock.timers.tick(1);
    assert.equal(passes, 1);
    mock.timers.tick(60000 * 2);
    assert.equal(passes, 3);
    stop();
    mock.timers.tick(60000);
    assert.equal(passes, 3);
  } finally {
    mock.timers.reset();
  }
});
