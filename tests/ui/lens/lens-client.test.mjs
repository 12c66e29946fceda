// The Lens client over a fake API client: the model list's once-a-session install and scan, the
// tier and entry choice, the bar gathering, the reading's card words and shapes, and the log.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createLensClient, entryOf } from "../../../ui/markets/src/lens/client.js";
import { cardLines, describe, describeDejavu } from "../../../ui/markets/src/lens/words.js";
import { lensBars } from "../fixtures/lens-bars.mjs";

const recorded = JSON.parse(readFileSync(new URL("../fixtures/lens-read-reply.json", import.meta.url), "utf8"));

function memoryStore(init = {}) {
  const m = new Map(Object.entries(init));
  return { get: (k, d) => (m.has(k) ? m.get(k) : d), set: (k, v) => m.set(k, v), m };
}

const entry = (model, tier, ok = true, card = {}) => ({ model, tier, ok, version: "1", card });
const full = (tiers) => ["regime", "predictor", "odds", "pressure"].flatMap((m) => tiers.map((t) => entry(m, t)));

// A fake API client: `calls` records what the client asked for.
function fakeApi({ lists = [{ ok: true, models: full(["low"]), scan: null }], pages = null, reply = recorded, scan = { ok: true, pick: "mid" }, install = { ok: true, installed: ["x"] } } = {}) {
  const calls = [];
  let n = 0;
  const bars = pages || [{ bars: lensBars(1200), more: false }];
  return {
    calls,
    lens: async () => (calls.push("lens"), structuredClone(lists[Math.min(n++, lists.length - 1)])),
    lensInstall: async (b) => (calls.push(["install", b.tiers]), install),
    lensScan: async () => (calls.push("scan"), scan),
    lensRead: async (b) => (calls.push(["read", b]), reply),
    barsPage: async (symbol, tf, extra) => {
      calls.push(["page", tf, extra && extra.before]);
      const i = extra && extra.before ? calls.filter((c) => c[0] === "page").length - 1 : 0;
      const p = bars[Math.min(i, bars.length - 1)];
      if (p instanceof Error) throw p;
      return p;
    },
    bars: async () => (calls.push("plain"), bars[0].bars),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const client = (api, store = memoryStore(), extra = {}) => createLensClient({ api, store, spec: () => ({ digits: 5, point: 0.00001, pip: 0.0001 }), ...extra });

test("first start signed in: the list load installs low once, reloads, scans, and auto follows the pick", async () => {
  const api = fakeApi({ lists: [{ ok: true, models: [], scan: null }, { ok: true, models: full(["low", "mid"]), scan: null }] });
  const store = memoryStore();
  const events = [];
  const lens = client(api, store, { emit: (name, l) => events.push([name, l.models.length]) });
  const [a, b] = await Promise.all([lens.models(), lens.models()]);
  assert.equal(a, b); // one load shared
  for (let i = 0; i < 5; i++) await settle();
  assert.deepEqual(api.calls, ["lens", ["install", ["low"]], "lens", "scan"]);
  assert.equal(store.get("lensAutoDone"), true);
  assert.equal(lens.ready, true);
  assert.equal(lens.list.scan.pick, "mid");
  assert.equal(lens.tier(), "mid");
  assert.deepEqual(events.map((e) => e[1]), [0, 8, 8]);
  // Later loads of the session neither install nor scan again.
  await lens.models(true);
  await settle();
  assert.deepEqual(api.calls.slice(4), ["lens"]);
});

test("no install once it succeeded in an earlier session, nor a second time after a failure", async () => {
  const api = fakeApi({ lists: [{ ok: true, models: [], scan: null }], install: { ok: false, errors: ["Sign in to download Lens models."] } });
  const done = client(api, memoryStore({ lensAutoDone: true }));
  await done.models();
  await settle();
  assert.deepEqual(api.calls, ["lens"]);
  const fresh = memoryStore();
  const lens = client(api, fresh);
  await lens.models();
  for (let i = 0; i < 4; i++) await settle();
  await lens.models(true);
  await settle();
  assert.equal(api.calls.filter((c) => c[0] === "install").length, 1);
  assert.equal(fresh.get("lensAutoDone"), undefined);
});

test("tier and entry fallbacks", () => {
  const list = (tiers, scan = null) => ({ ok: true, models: tiers.map((t) => entry("odds", t)), scan });
  const lens = client(fakeApi(), memoryStore());
  for (const [stored, tiers, scan, tier, used] of [
    ["mid", ["low", "high"], null, "mid", "low"],
    ["low", ["high"], null, "low", "high"],
    ["low", ["mid", "high"], null, "low", "high"],
    ["high", ["low", "mid", "high"], null, "high", "high"],
    ["auto", ["low", "mid"], { pick: "mid" }, "mid", "mid"],
    ["auto", ["low", "mid"], null, "low", "low"],
    ["bogus", ["low"], { pick: "weird" }, "low", "low"],
  ]) {
    const l = list(tiers, scan);
    const s = memoryStore({ lensTier: stored });
    const c = createLensClient({ api: fakeApi(), store: s });
    assert.equal(c.tier(l), tier, `${stored} ${tiers}`);
    assert.equal(c.entry(l, "odds").tier, used, `${stored} ${tiers}`);
  }
  assert.equal(entryOf({ models: [entry("odds", "low", false)] }, "odds", "low"), null);
  assert.equal(lens.entry({ models: [] }, "regime"), null);
});

test("interpretation rules at their edges", () => {
  const odds = (l, s) => describe("odds", [l, s], {});
  for (const [l, s, verdict] of [
    [0.41, 0.3, "Poor"],
    [0.45, 0.3, "Fair"],
    [0.5, 0.2, "Good"],
    [0.2, 0.419, "Poor"],
  ]) {
    const r = odds(l, s);
    assert.equal(r.verdict, verdict);
    assert.equal(r.poor, verdict === "Poor");
    assert.equal(r.label, `Conditions: ${verdict}`);
  }
  assert.match(odds(0.41, 0.3).text, /a good moment to wait\. This is a read of conditions/);
  assert.doesNotMatch(describe("odds", [0.6, 0.2], { card: { detail: { usefulness: { model_positive_net: true } } } }).text, /not a buy or sell call/);

  for (const [ret16, applies, label] of [
    [-2.4, false, "Nothing to report"],
    [-2.5, true, "Move looks tired"],
    [3, true, "Move looks tired"],
  ]) {
    const r = describe("pressure", [0.7], { ret16 });
    assert.equal(r.applies, applies);
    assert.equal(r.label, label);
  }
  assert.equal(describe("pressure", [0.3], { ret16: 2.6 }).label, "Move still has energy");

  for (const [row, call, label, p] of [
    [[0.5, 0.2, 0.2, 0.1], "none", "Mixed", null],
    [[0.1, 0.4, 0.4, 0.1], "chop", "Choppy", 0.4], // a tie keeps the earlier
    [[0.1, 0.1, 0.7, 0.1], "volatile", "Fast", 0.7],
    [[0.3, 0.1, 0.2, 0.4], "quiet", "Calm", 0.4],
  ]) {
    const r = describe("regime", row);
    assert.deepEqual([r.call, r.label, r.p], [call, label, p]);
  }
  assert.equal(describe("regime", [0.1, 0.1, 0.7, 0.1]).sure, "fairly sure");

  // Reach: a close of 1.1, ATR 0.001; the one-hour 90 % range is quantiles ±1 ATR.
  const q = [[-0.5, -0.2, 0, 0.2, 0.5], [-1, -0.4, 0, 0.4, 1], [-3, -1, 0, 1, 3]];
  const reach = describe("predictor", q, { digits: 5, pip: 0.0001, atr: 0.001, close: 1.1 });
  assert.equal(reach.label, "±10 pips in the next hour");
  assert.equal(reach.say, `In the next hour price will most likely stay between ${(1.1 * Math.exp(-0.001 / 1.1)).toFixed(5)} and ${(1.1 * Math.exp(0.001 / 1.1)).toFixed(5)}.`);
  assert.equal(reach.adv.length, 6);
  assert.equal(describe("predictor", q, {}).label, "±1.0 units in the next hour");
});

test("echo words and report-card lines", () => {
  assert.deepEqual(describeDejavu(null), { tier: "beta", version: "beta", beta: true, ok: false, error: "Needs a few more weeks of history of this market." });
  const e = describeDejavu({ n: 12, size: { p25: 0.5, p50: 1, p75: 2 }, up: 7, down: 5, horizon: 16, paths: [] }, { atr: 0.001, pip: 0.0001 });
  assert.equal(e.label, "Usually moves ~10 pips");
  assert.equal(e.say, "After 12 moments that looked like now, price moved about 10 pips in 4 hours. Up or down was a coin flip.");
  assert.deepEqual(e.adv[2], ["Most moves were between", "5 and 20 pips"]);
  assert.deepEqual(cardLines({}), ["Still being tested"]);
  assert.deepEqual(cardLines({ beats_baseline: true, holdout_symbol: { beats_baseline: true }, coverage: { 90: 0.87 }, detail: { usefulness: {} } }), [
    "Tested on a full year of market data it had never seen, and it did better than a simple rule of thumb",
    "Also worked on a market it never learned from",
    'When it said "9 times out of 10", it was right about 9 times out of 10',
    "It reads conditions; it does not pick winning trades on its own",
  ]);
});

test("bar gathering: older pages until 3000 are held, stopping on an empty page or more false", async () => {
  const all = lensBars(5000);
  const page = (from, to, more = true) => ({ bars: all.slice(from, to), more });
  for (const [name, pages, held, asked] of [
    ["until 3000 are held", [page(4000, 5000), page(2000, 4000), page(0, 2000)], 3000, 2],
    ["two more pages at most", [page(4900, 5000), page(4800, 4900), page(4700, 4800), page(4600, 4700)], 300, 3],
    ["an empty page stops", [page(4000, 5000), page(0, 0)], 1000, 2],
    ["more false stops", [page(4000, 5000), page(2000, 4000, false)], 3000, 2],
    ["a first page without more", [page(4000, 5000, false)], 1000, 1],
    ["enough at once", [page(1000, 5000)], 4000, 1],
  ]) {
    const api = fakeApi({ pages });
    const got = await client(api).bars("EURUSD");
    assert.equal(got.bars.close.length, held, name);
    assert.equal(api.calls.filter((c) => c[0] === "page").length, asked, name);
    assert.ok(got.bars.time.every((t, i) => i === 0 || t > got.bars.time[i - 1]), name);
  }
  const plain = fakeApi({ pages: [new Error("no paging")] });
  const got = await client(plain).bars("EURUSD");
  assert.ok(plain.calls.includes("plain"));
  assert.equal(got.point, 0.00001);
});

test("readings that fail before the host reads", async () => {
  for (const [name, lists, pages, error] of [
    ["nothing installed", [{ ok: true, models: [], scan: null }], null, "Tovik Lens is not installed yet"],
    ["nothing passed", [{ ok: true, models: [entry("regime", "low", false)], scan: null }], null, "Tovik Lens did not pass its checks on this PC: reinstall it from the Tovik Lens page"],
    ["401 bars", undefined, [{ bars: lensBars(401), more: false }], "needs more history of EURUSD"],
  ]) {
    const api = fakeApi({ lists, pages, install: { ok: false, errors: [] } });
    assert.deepEqual(await client(api, memoryStore({ lensAutoDone: true })).read("EURUSD"), { ok: false, error }, name);
    assert.ok(!api.calls.some((c) => c[0] === "read"), name);
  }
  for (const [reply, error] of [
    [{ ok: false, error: "the model run failed" }, "the model run failed"],
    [null, "no answer"],
  ]) {
    assert.deepEqual(await client(fakeApi({ reply })).read("EURUSD"), { ok: false, error });
  }
});

test("a reading from a recorded host reply: results, band, cone, ghosts, closes and the log", async () => {
  const api = fakeApi({ lists: [{ ok: true, models: [...full(["low"]), entry("odds", "mid")], scan: { ok: true, pick: "mid" } }], pages: [{ bars: lensBars(1200), more: false }] });
  const store = memoryStore();
  const lens = client(api, store, { now: () => 42 });
  const r = await lens.read("EURUSD");
  assert.equal(r.ok, true, r.error);
  const sent = api.calls.find((c) => c[0] === "read")[1];
  assert.deepEqual(sent.models, [
    { model: "regime", tier: "low" },
    { model: "predictor", tier: "low" },
    { model: "odds", tier: "mid" },
    { model: "pressure", tier: "low" },
  ]);
  assert.equal(sent.band, 96);
  assert.equal(sent.bars.time.length, 1200);
  const bars = lensBars(1200);
  const last = bars[1199];
  assert.equal(r.at, last[0] * 1000);
  assert.equal(r.tier, "mid");
  assert.deepEqual(Object.keys(r.results).sort(), ["dejavu", "odds", "predictor", "pressure", "regime"]);
  for (const m of ["regime", "predictor", "odds", "pressure"]) assert.equal(r.results[m].ok, true, m);
  // The band: one item per regime row, the last on the last bar, a bar apart.
  const rows = recorded.band.regime.probs.shape[0];
  assert.equal(r.band.length, rows);
  assert.equal(r.band.at(-1).t, last[0]);
  assert.equal(r.band[1].t - r.band[0].t, 900);
  assert.equal(r.band.at(-1).call, r.results.regime.call);
  // The cone: 1, 4 and 24 bars ahead; each price the close times e^(q × ATR / close).
  const q = r.results.predictor.q;
  assert.deepEqual(r.cone.steps.map((s) => s.t - r.cone.t0), [900, 3600, 21600]);
  assert.equal(r.cone.c0, last[4]);
  r.cone.steps.forEach((s, h) => s.p.forEach((p, k) => assert.ok(Math.abs(p - last[4] * Math.exp((q[h][k] * recorded.atr) / last[4])) < 1e-12)));
  // The paths: from the bar after the last, the close plus the path in ATR.
  if (recorded.echo) {
    assert.equal(r.ghosts.length, recorded.echo.paths.length);
    assert.equal(r.ghosts[0].pts[0].t, last[0] + 900);
    assert.ok(Math.abs(r.ghosts[0].pts[0].p - (last[4] + recorded.echo.paths[0][0] * recorded.atr)) < 1e-12);
  }
  assert.equal(r.series.length, 120);
  assert.deepEqual(r.series.at(-1), { t: last[0], c: last[4] });
  assert.deepEqual(r.feats, { ret_16_atr: recorded.ret_16_atr });

  // The log: one entry per symbol and bar, the newer kept; at most 500.
  await lens.read("EURUSD");
  const log = store.get("lensLog");
  assert.equal(log.length, 1);
  assert.deepEqual(Object.keys(log[0]).sort(), ["at", "bar", "out", "symbol", "tier"]);
  assert.deepEqual(log[0].out.regime, [r.results.regime.call, r.results.regime.p]);
  assert.equal(log[0].out.odds.length, 2);
  store.set("lensLog", Array.from({ length: 500 }, (_, i) => ({ at: i, bar: i, symbol: "GBPUSD" })));
  lens.log(r);
  assert.equal(store.get("lensLog").length, 500);
  assert.equal(store.get("lensLog")[0].symbol, "EURUSD");
});

test("one failed model keeps the others", async () => {
  const reply = structuredClone(recorded);
  reply.results.odds = { error: "odds/low: the run failed" };
  const r = await client(fakeApi({ reply })).read("EURUSD");
  assert.deepEqual(r.results.odds, { ok: false, error: "odds/low: the run failed" });
  assert.equal(r.results.regime.ok, true);
});
