// The chart Lens controller over fake panes and a fake Lens client: the slot cadence, dropped late
// readings, the settings merge and save, the layer record under the settings, the chip and the menu.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chipParts, createLensLayers, layerRecord, lensOf } from "../../../ui/markets/src/lens/layers.js";

const reading = (symbol, extra = {}) => ({
  ok: true,
  symbol,
  results: {
    regime: { ok: true, call: "chop", p: 0.7, label: "Choppy" },
    predictor: { ok: true, label: "±12 pips in the next hour" },
    odds: { ok: true, poor: true, label: "Conditions: Poor" },
    pressure: { ok: true, applies: false, label: "Nothing to report" },
    dejavu: { ok: true, label: "Usually moves ~8 pips" },
  },
  band: [{ t: 900, call: "chop", p: 0.7, label: "Choppy" }],
  cone: { t0: 1800, c0: 1.1, steps: [1, 4, 24].map((b) => ({ t: 1800 + b * 900, p: [1, 1, 1, 1, 1] })) },
  ghosts: [{ pts: [{ t: 2700, p: 1.2 }] }],
  series: [{ t: 1800, c: 1.1 }],
  ...extra,
});

function setup({ ready = true } = {}) {
  let clock = 10 * 900 * 1000;
  const reads = [];
  const gate = [];
  const lens = {
    ready,
    read: (symbol) =>
      new Promise((resolve) => {
        reads.push(symbol);
        gate.push(() => resolve(reading(symbol)));
      }),
  };
  const seen = { saves: 0, events: [], toasts: [] };
  const ctl = createLensLayers({
    lens,
    now: () => clock,
    save: () => seen.saves++,
    emit: (name) => seen.events.push(name),
    toast: (t) => seen.toasts.push(t),
  });
  const pane = (symbol, lensCfg) => {
    const p = { cfg: { symbol, lens: lensCfg }, drawn: [], chart: { setLens: (r) => p.drawn.push(r) } };
    return p;
  };
  const flush = async () => {
    while (gate.length) gate.shift()();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { ctl, reads, seen, pane, flush, advance: (ms) => (clock += ms) };
}

test("a pane reads once per 15-minute slot unless forced or its symbol changed", async () => {
  const { ctl, reads, pane, flush, advance } = setup();
  const p = pane("EURUSD", { on: true });
  const off = pane("GBPUSD", { on: false });
  ctl.tick([p, off]);
  ctl.tick([p, off]); // while the reading runs: no second one
  await flush();
  assert.deepEqual(reads, ["EURUSD"]);
  await ctl.tick([p]);
  advance(60000);
  await ctl.tick([p]);
  assert.equal(reads.length, 1);
  advance(900000);
  ctl.tick([p]);
  await flush();
  ctl.refresh(p, true);
  await flush();
  assert.equal(reads.length, 3);
  assert.equal(ctl.last(p).symbol, "EURUSD");
  assert.ok(p.drawn.at(-1).band);
});

test("a reading for a symbol the pane left, or after Lens went off, is dropped", async () => {
  const { ctl, pane, flush } = setup();
  const p = pane("EURUSD", { on: true });
  const first = ctl.refresh(p);
  p.cfg.symbol = "GBPUSD";
  const second = ctl.refresh(p);
  await flush();
  assert.equal(await first, null);
  assert.equal((await second).symbol, "GBPUSD");
  assert.equal(ctl.last(p).symbol, "GBPUSD");
  const q = pane("USDJPY", { on: true });
  const late = ctl.refresh(q);
  q.cfg.lens = { on: false };
  await ctl.refresh(q);
  await flush();
  assert.equal(await late, null);
  assert.equal(ctl.last(q), null);
  assert.equal(q.drawn.at(-1), null);
});

test("set merges, saves, tells the bus and redraws from the pane's reading", async () => {
  const { ctl, reads, seen, pane, flush } = setup();
  const p = pane("EURUSD", { on: true });
  ctl.refresh(p);
  await flush();
  await ctl.set(p, { opts: { horizon: 4 }, layers: { dejavu: true } });
  assert.deepEqual(lensOf(p), { on: true, layers: { regime: true, predictor: true, odds: true, pressure: true, dejavu: true }, opts: { cone: "both", horizon: 4, strip: true } });
  assert.equal(reads.length, 1); // drawn again from the reading it had
  assert.equal(seen.saves, 1);
  assert.deepEqual(seen.events, ["lens:changed"]);
  const rec = p.drawn.at(-1);
  assert.deepEqual(rec.cone.steps.map((s) => s.t - rec.cone.t0), [900, 3600]); // "1 hour" keeps two steps
  assert.equal(rec.ghosts.length, 1);
  assert.equal(rec.ghostFrom, 1.1);
  await ctl.set(p, { on: false });
  assert.equal(p.drawn.at(-1), null);
  assert.equal(ctl.last(p), null);
});

test("add: refused models, only that layer when Lens was off, added when on", async () => {
  const { ctl, seen, pane, flush } = setup();
  const p = pane("EURUSD", undefined);
  assert.equal(ctl.add(p, "correlation"), null);
  assert.deepEqual(seen.toasts, ["That Lens model is not ready for charts yet."]);
  ctl.add(p, "predictor");
  await flush();
  assert.deepEqual(lensOf(p).layers, { regime: false, predictor: true, odds: false, pressure: false, dejavu: false });
  assert.equal(seen.toasts.at(-1), "Reach added to EURUSD.");
  const rec = p.drawn.at(-1);
  assert.ok(rec.cone && !rec.band && !rec.ghosts);
  await ctl.add(p, "dejavu");
  assert.equal(lensOf(p).layers.dejavu, true);
  assert.equal(lensOf(p).layers.predictor, true);
});

test("layer record and chip under the settings", () => {
  const base = lensOf({ cfg: { lens: { on: true } } });
  for (const [name, change, has] of [
    ["defaults", {}, ["band", "cone"]],
    ["no strip", { opts: { strip: false } }, ["cone"]],
    ["no cone", { layers: { predictor: false } }, ["band"]],
    ["echo", { layers: { dejavu: true } }, ["band", "cone", "ghosts", "ghostFrom"]],
  ]) {
    const s = { layers: { ...base.layers, ...(change.layers || {}) }, opts: { ...base.opts, ...(change.opts || {}) } };
    assert.deepEqual(Object.keys(layerRecord(reading("X"), s)).sort(), has.sort(), name);
  }
  assert.equal(layerRecord(reading("X"), { ...base, opts: { ...base.opts, cone: "90" } }).cone.bands, "90");
  assert.deepEqual(layerRecord(reading("X"), { ...base, opts: { ...base.opts, horizon: 1 } }).cone.steps.length, 1);
  assert.equal(layerRecord({ ok: false, error: "x" }, base), null);

  const chip = chipParts({ reading: reading("X") }, base);
  assert.deepEqual(chip.parts.map((p) => p.text), ["Lens", "Choppy", "±12 pips in the next hour", "Conditions are poor"]);
  assert.equal(chip.parts[1].color, "#94a3b8");
  assert.deepEqual(chipParts({ reading: reading("X") }, { ...base, layers: { ...base.layers, dejavu: true } }).parts.at(-1).text, "Echo: Usually moves ~8 pips");
  assert.deepEqual(chipParts({ reading: null, busy: true }, base).parts.map((p) => p.text), ["Lens", "reading…"]);
  const failed = chipParts({ reading: { ok: false, error: "Tovik Lens is not installed yet" } }, base);
  assert.equal(failed.dim, true);
  assert.equal(failed.parts[1].text, "Tovik Lens is not installed yet");
});

test("menu items by the pane's Lens and whether models are ready", () => {
  for (const [ready, cfg, labels] of [
    [true, { on: false }, ["Tovik Lens: regime and likely range"]],
    [false, { on: false }, []],
    [false, { on: true }, ["Hide Tovik Lens", "Customize Lens…"]],
  ]) {
    const { ctl, pane } = setup({ ready });
    assert.deepEqual(ctl.menuItems(pane("EURUSD", cfg)).map((i) => i.label), labels);
  }
});
