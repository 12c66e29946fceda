// The risk rules without a page: the no-trade windows, the record a save makes, the commands that
// carry the stored rules and the calendar, the health tiles of a desk state (the engine's own
// lines, tests/fixtures/ui/desk_session.out) and the gate log's filter.
import { beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { S, store } = await import("../../../ui/markets/src/store.js");
const R = await import("../../../ui/markets/src/risk/rules.js");
const { LIMIT_DEFAULTS } = await import("../../../ui/markets/src/trading/trade.js");

const fixture = (name) =>
  readFileSync(new URL(`../../fixtures/ui/${name}`, import.meta.url), "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l));
const STATE = fixture("desk_session.out").filter((l) => l.ev === "state").pop().state;
const SYMBOLS = fixture("desk_session.in")[0].symbols;
const clone = (v) => JSON.parse(JSON.stringify(v));

beforeEach(() => {
  globalThis.localStorage = new MemoryStorage();
  S.info = { mode: "sample", symbols: SYMBOLS };
});

describe("no-trade windows", () => {
  test("text reads as minute pairs, or refuses the whole text", () => {
    const cases = [
      ["07:00-07:15", [[420, 435]]],
      ["07:00-07:15, 13:25-13:40", [[420, 435], [805, 820]]],
      ["  7:00 - 07:15 ,, 23:59-0:00 ", [[420, 435], [1439, 0]]],
      ["07:00-07:00", []],
      ["07:00-07:00, 08:00-09:00", [[480, 540]]],
      ["", []],
    ];
    for (const [text, windows] of cases) assert.deepEqual(R.parseWindows(text), { ok: true, windows }, text);
    for (const bad of ["24:00-01:00", "07:60-08:00", "7-8", "07:00", "07:00-07:15; 08:00-08:15", "07:00-07:15, x"]) {
      assert.deepEqual(R.parseWindows(bad), { ok: false, error: "No-trade windows: write them like 07:00-07:15, 13:25-13:40 (UTC)." }, bad);
    }
  });

  test("pairs are written back as the form shows them", () => {
    assert.equal(R.windowsText([[420, 435], [1439, 5]]), "07:00-07:15, 23:59-00:05");
    assert.equal(R.windowsText([]), "");
  });
});

describe("saving the form", () => {
  const form = { risk: "0.5", lots: "2", pos: "3", daily: "4", dd: "", news: "15", pack: "ftmo", sl: false, real: false, cool: "5", streak: "2", trades: "9", windows: "07:00-07:15" };

  test("every field is read; sl follows the form only while the rules are on", () => {
    const stored = { ...LIMIT_DEFAULTS, sl: true };
    const on = R.readForm(form, { on: true, stored });
    assert.deepEqual(on, { ok: true, limits: { risk: 0.5, lots: 2, pos: 3, daily: 4, dd: 0, news: 15, pack: "ftmo", sl: false, real: false, cool: 5, streak: 2, trades: 9, windows: [[420, 435]] } });
    assert.equal(R.readForm(form, { on: false, stored }).limits.sl, true);
  });

  test("a bad window saves nothing", () => {
    assert.equal(R.readForm({ ...form, windows: "24:00-01:00" }, { on: true }).ok, false);
  });
});

describe("rules and calendar to the desk", () => {
  test("a limits command carries every stored rule with the caller's values on top", () => {
    store.set("limits", { risk: 2, windows: [[420, 435]], streak: 3 });
    const cmd = R.limitsCommand({ daily: 1.5 });
    assert.equal(cmd.cmd, "limits");
    assert.deepEqual(cmd.windows, [[420, 435]]);
    assert.equal(cmd.streak, 3);
    assert.equal(cmd.daily, 1.5);
    assert.equal(cmd.pos, 10);
  });

  test("pushRules sends limits, then the calendar without its impact, only when there is one", async () => {
    const sent = [];
    const desk = async (c, quiet) => {
      sent.push([c.cmd, quiet, c.events]);
      return { ok: true };
    };
    await R.pushRules(desk);
    assert.deepEqual(sent, [["limits", true, undefined]]);
    store.set("calendar", [{ id: "a", name: "US CPI", time: 1767270600, impact: 3 }]);
    sent.length = 0;
    await R.pushRules(desk);
    assert.deepEqual(sent, [["limits", true, undefined], ["calendar", true, [{ name: "US CPI", time: 1767270600 }]]]);
  });
});

describe("health tiles", () => {
  const byId = (tiles) => Object.fromEntries(tiles.map((t) => [t.id, t]));
  const base = { ...LIMIT_DEFAULTS };

  test("rules on: daily loss, drawdown off, positions and risk at the stops against the limits", () => {
    const a = clone(STATE);
    const t = byId(R.healthTiles({ account: a, limits: { ...base, daily: 3, pos: 4, risk: 1 }, on: true, equity: 9900 }));
    assert.equal(t.gate.value, "Accepting orders");
    assert.equal(t.gate.text, "Real-money orders off");
    assert.equal(t.daily.text, "of 300.00 · 33% used");
    assert.deepEqual(t.daily.meter, { fill: 100 / 300, level: "" });
    assert.equal(t.dd.text, "from the start · no limit set");
    assert.equal(t.dd.meter, undefined);
    assert.equal(t.pos.value, "3");
    assert.equal(t.pos.text, "of 4 allowed");
    assert.equal(t.pos.meter.level, "warm");
    // Only the stopped EURUSD buy counts: 0.00212 × 100000 × 0.58.
    assert.equal(t.stops.value, "122.96");
    assert.equal(t.stops.text, "1.24% of equity 9,900.00");
    assert.equal(t.stops.meter.level, "");
  });

  test("the ftmo pack caps the daily limit at 5% and makes a 10% drawdown limit with dd at 0", () => {
    const a = { ...clone(STATE), initial: 10000, day_start: 10000 };
    const t = byId(R.healthTiles({ account: a, limits: { ...base, daily: 8, dd: 0, pack: "ftmo" }, on: true, equity: 9100 }));
    assert.equal(t.daily.text, "of 500.00 · 180% used");
    assert.deepEqual(t.daily.meter, { fill: 1, level: "hot" });
    assert.equal(t.dd.text, "of 1,000.00 · 90% used");
    assert.equal(t.dd.meter.level, "hot");
    const capped = byId(R.healthTiles({ account: a, limits: { ...base, dd: 20, pack: "ftmo" }, on: true, equity: 9100 }));
    assert.equal(capped.dd.text, "of 1,000.00 · 90% used");
  });

  test("rules off and Stop all", () => {
    const a = { ...clone(STATE), kill: true };
    const t = byId(R.healthTiles({ account: a, limits: { ...base, real: true }, on: false, equity: 9900 }));
    assert.equal(t.gate.value, "Stop all is on");
    assert.equal(t.gate.resume, true);
    assert.equal(t.daily.text, "today · no limit (rules off)");
    assert.equal(t.dd.text, "from the start · no limit set");
    assert.equal(t.pos.text, "no limit (rules off)");
    assert.equal(t.stops.meter, undefined);
    for (const x of Object.values(t)) assert.equal(x.meter, undefined, x.id);
  });

  test("meters turn warm above half and hot above 0.8", () => {
    assert.deepEqual([0.5, 0.51, 0.8, 0.81, -1, NaN].map((r) => R.meter(r).level), ["", "warm", "warm", "hot", "", ""]);
  });
});

describe("gate log", () => {
  const log = [
    { at_ms: 3, requester: "human", action: "buy 1.00 EURUSD at market", result: "rejected", reasons: [{ text: "Stop loss required" }, { text: "Risk too high" }] },
    { at_ms: 2, action: "close #1", result: "approved", reasons: [] },
    { at_ms: 1, requester: "agent", action: "buy 0.10 EURUSD", result: "proposal", reasons: [] },
  ];

  test("filters keep the desk's order; who, why and the empty sentences", () => {
    const all = R.gateLogRows(log, "all");
    assert.deepEqual(all.rows.map((r) => [r.who, r.result, r.why]), [["you", "rejected", "Stop loss required · Risk too high"], ["you", "approved", "—"], ["agent", "proposal", "—"]]);
    assert.deepEqual(R.gateLogRows(log, "refused").rows.map((r) => r.at), [3, 1]);
    assert.deepEqual(R.gateLogRows(log, "approved").rows.map((r) => r.at), [2]);
    assert.equal(R.gateLogRows(log.slice(1, 2), "refused").empty, "Nothing matches this filter.");
    assert.equal(R.gateLogRows([], "all").empty, "No decisions yet. Every order the gate sees will be listed here with its reasons.");
    const many = Array.from({ length: 80 }, (_, i) => ({ at_ms: i, result: "approved" }));
    assert.equal(R.gateLogRows(many).rows.length, 60);
  });
});
