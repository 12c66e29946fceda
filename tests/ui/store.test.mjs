import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "./memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();

const K = await import("../../ui/markets/src/store.js");
const { store, rawStore, onStoreSet, onStoreFail, S } = K;

const fresh = () => (globalThis.localStorage = new MemoryStorage());

describe("store", () => {
  test("values are JSON under the prefix; absent, unreadable or failing storage gives the fallback", () => {
    const ls = fresh();
    assert.equal(store.set("trade", { lots: 0.1 }), true);
    assert.equal(ls.getItem("tovik.markets.trade"), '{"lots":0.1}');
    assert.deepEqual(store.get("trade", null), { lots: 0.1 });
    ls.setItem("tovik.markets.page", "{not json");
    assert.equal(store.get("page", "markets"), "markets");
    assert.equal(store.get("absent", 7), 7);
    globalThis.localStorage = {
      getItem() {
        throw new Error("denied");
      },
    };
    assert.equal(store.get("trade", "fb"), "fb");
  });

  test("project keys are scoped to the active project, other keys stay shared", () => {
    const ls = fresh();
    store.set("tovikNotes", ["a"]);
    store.set("wsName", "Mine");
    assert.equal(ls.getItem("tovik.markets.tovikNotes"), '["a"]');
    rawStore.set("project", "abc");
    assert.deepEqual(store.get("tovikNotes", []), []);
    store.set("tovikNotes", ["b"]);
    assert.equal(ls.getItem("tovik.markets.p.abc.tovikNotes"), '["b"]');
    assert.equal(store.get("wsName", ""), "Mine");
    for (const key of ["tovikChats", "sessions", "tovikSkills"]) {
      store.set(key, 1);
      assert.ok(ls.getItem(`tovik.markets.p.abc.${key}`), key);
    }
    ls.setItem("tovik.markets.project", "{broken");
    assert.deepEqual(store.get("tovikNotes", []), ["a"], "an unreadable project is the default one");
  });

  test("listeners get the scoped key in turn; a failing one does not stop the next", () => {
    fresh();
    rawStore.set("project", "p1");
    const seen = [];
    const offA = onStoreSet(() => {
      throw new Error("boom");
    });
    const offB = onStoreSet((k) => seen.push(k));
    store.set("sessions", []);
    store.set("page", "risk");
    offA();
    offB();
    store.set("page", "markets");
    assert.deepEqual(seen, ["p.p1.sessions", "page"]);
  });

  test("a full storage fails the write, tells the fail listeners and calls no change listener", () => {
    const ls = fresh();
    store.set("page", "risk");
    ls.full = true;
    const failed = [];
    const changed = [];
    const offF = onStoreFail((k, e) => failed.push([k, e.message]));
    const offS = onStoreSet((k) => changed.push(k));
    assert.equal(store.set("page", "journal"), false);
    offF();
    offS();
    assert.deepEqual(failed, [["page", "QuotaExceededError"]]);
    assert.deepEqual(changed, []);
    assert.equal(store.get("page", null), "risk");
  });

  test("S starts from its defaults", () => {
    assert.equal(S.info, null);
    assert.ok(S.quotes instanceof Map && S.dayOpen instanceof Map);
    assert.deepEqual([S.streamUp, S.ticks, S.account, S.mainReport], [false, 0, null, null]);
    assert.deepEqual([S.strategies, S.runs, S.pins, S.fired, S.calendar], [[], [], [], [], []]);
  });
});

describe("timeframes and sessions", () => {
  test("tfOf maps seconds to names, anything else to M15", () => {
    for (const [tf, sec] of Object.entries(K.TF_SEC)) assert.equal(K.tfOf(sec), tf);
    assert.deepEqual(K.TFS, ["M1", "M5", "M15", "M30", "H1", "H4", "D1"]);
    assert.equal(K.tfOf(120), "M15");
  });
  test("sessions include the start hour, exclude the end, and Sydney wraps midnight", () => {
    const cases = [
      [0, ["Sydney", "Tokyo"]],
      [6, ["Tokyo"]],
      [7, ["Tokyo", "London"]],
      [12, ["London", "New York"]],
      [16, ["New York"]],
      [21, ["Sydney"]],
      [23, ["Sydney"]],
    ];
    for (const [h, want] of cases) assert.deepEqual(K.openSessions(h), want, `hour ${h}`);
  });
});

describe("symbols", () => {
  const sym = (name, extra = {}) => ({ name, digits: 5, pip: 0.0001, tick_size: 0.00001, tick_value: 1, ...extra });
  const withSymbols = (names) => {
    S.info = { mode: "sample", symbols: names.map((n) => (typeof n === "string" ? sym(n) : n)) };
  };

  test("resolveSym: exact, any case, normalised with aliases, then the shortest near prefix", () => {
    withSymbols(["EURUSD.m", "EURUSDmicro", "XAUUSD", "GBPUSD", "US30", "usdjpy"]);
    const cases = [
      ["  ", null],
      ["GBPUSD", "GBPUSD"],
      ["USDJPY", "usdjpy"],
      ["gold", "XAUUSD"],
      ["Dow", "US30"],
      ["eur", "EURUSD.m"],
      ["eur/usd", "EURUSD.m"],
      ["gbp", "GBPUSD"],
      ["e", null], // EURUSD.m is more than 5 characters longer than "E"
      ["silver", null],
      ["!!", null],
    ];
    for (const [text, want] of cases) assert.equal(K.resolveSym(text), want, text);
  });

  test("nearSyms, fmt, pipsOf, valuePerUnit and sample read S.info", () => {
    withSymbols(["EURUSD", "EURGBP", sym("USDJPY", { digits: 3, pip: 0.01, tick_size: 0.001, tick_value: 0.67 })]);
    assert.deepEqual(K.nearSyms("eu-r"), ["EURUSD", "EURGBP"]);
    assert.deepEqual(K.nearSyms(""), []);
    assert.equal(K.fmt(1.1, "EURUSD"), "1.10000");
    assert.equal(K.fmt(151.2, "USDJPY"), "151.200");
    assert.equal(K.fmt(1.1, "NOPE"), "1.10000");
    assert.equal(K.fmt(NaN, "EURUSD"), "—");
    assert.equal(K.fmt(undefined, "EURUSD"), "—");
    assert.ok(Math.abs(K.pipsOf(0.5, "USDJPY") - 50) < 1e-9);
    assert.ok(Math.abs(K.pipsOf(0.0012, "NOPE") - 12) < 1e-9);
    assert.ok(Math.abs(K.valuePerUnit("USDJPY") - 670) < 1e-9);
    assert.equal(K.valuePerUnit("NOPE"), 0);
    assert.equal(K.sample(), true);
    assert.equal(K.spec("NOPE"), undefined);
    S.info = null;
    assert.equal(K.sample(), false);
  });
});

describe("numbers and time", () => {
  test("money, pct", () => {
    assert.equal(K.money(-1234.5), "\u22121,234.50");
    assert.equal(K.money(5, true), "+5.00");
    assert.equal(K.money(5), "5.00");
    assert.equal(K.money(0, true), "0.00");
    assert.equal(K.money(-0.001), "0.00");
    assert.equal(K.money(null), "—");
    assert.equal(K.money(Infinity), "—");
    assert.equal(K.pct(0), "+0.00%");
    assert.equal(K.pct(-1.234, 1), "\u22121.2%");
    assert.equal(K.pct(undefined), "—");
  });

  test("ago, utc, dur", () => {
    const now = Date.UTC(2026, 0, 10, 12, 0, 0);
    assert.equal(K.ago(now - 44000, now), "just now");
    assert.equal(K.ago(now - 90000, now), "2 min ago");
    assert.equal(K.ago(now - 50000, now), "1 min ago");
    assert.equal(K.ago(now - 3 * 3600000 - 1000, now), "3 h ago");
    assert.equal(K.ago(now - 2 * 86400000, now), new Date(now - 2 * 86400000).toLocaleDateString());
    const t = Date.UTC(2026, 2, 4, 7, 5);
    assert.equal(K.utc(t), "2026-03-04 07:05");
    assert.equal(K.utc(t, false), "07:05");
    assert.equal(K.dur(45 * 60000), "45m");
    assert.equal(K.dur(125 * 60000), "2h 5m");
    assert.equal(K.dur((3 * 1440 + 4 * 60 + 20) * 60000), "3d 4h");
  });

  test("esc, clamp, uid", () => {
    assert.equal(K.esc(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    assert.equal(K.esc(null), "");
    assert.equal(K.esc(undefined), "");
    assert.equal(K.esc(0), "0");
    assert.deepEqual([K.clamp(5, 0, 3), K.clamp(-1, 0, 3), K.clamp(2, 0, 3)], [3, 0, 2]);
    assert.match(K.uid(), /^[0-9a-z]{8}$/);
  });

  test("dailyBars folds by UTC day in order of appearance; atrOf uses the previous close", () => {
    const d = 86400;
    const bars = [
      [d * 10 + 60, 1, 3, 0.5, 2],
      [d * 10 + 120, 2, 4, 1, 3.5],
      [d * 11, 3.5, 3.6, 3, 3.1],
    ];
    assert.deepEqual(K.dailyBars(bars), [
      [d * 10, 1, 4, 0.5, 3.5],
      [d * 11, 3.5, 3.6, 3, 3.1],
    ]);
    // true ranges of the last two bars: max(3, |4-2|, |1-2|) = 3 and max(0.6, |3.6-3.5|, |3-3.5|) = 0.6
    assert.ok(Math.abs(K.atrOf(bars, 2) - 1.8) < 1e-12);
    assert.ok(Number.isNaN(K.atrOf(bars, 3)));
    assert.ok(Number.isNaN(K.atrOf([], 14)));
  });
});

describe("bus", () => {
  test("handlers run in order; a throwing one is reported and does not stop the rest", () => {
    const got = [];
    const errors = [];
    const original = console.error;
    console.error = (...a) => errors.push(a[0]);
    try {
      const a = K.on("t:x", (v) => got.push(["a", v]));
      K.on("t:x", () => {
        throw new Error("bad");
      });
      K.on("t:x", (v, w) => got.push(["c", v, w]));
      K.emit("t:x", 1, 2);
      a();
      K.emit("t:x", 3);
    } finally {
      console.error = original;
    }
    assert.deepEqual(got, [
      ["a", 1],
      ["c", 1, 2],
      ["c", 3, undefined],
    ]);
    assert.equal(errors.length, 2);
    assert.match(errors[0], /t:x/);
  });
});
