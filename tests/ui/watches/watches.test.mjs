// Watches without a page: parsing and checks, and the draft rig of a watch.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const W = await import("../../../ui/markets/src/watches/watch-rules.js");

describe("watches", () => {
  const listed = ["EURUSD", "GBPUSD", "XAUUSD", "USDJPY"];
  const resolve = (w) => listed.find((s) => s === String(w).toUpperCase()) || null;
  const opts = { resolve, chartSymbol: "EURUSD" };

  test("parse: nicknames, kinds and the value", () => {
    for (const [words, symbol, kind, value] of [
      ["gold below 1890", "XAUUSD", "below", 1890],
      ["XAUUSD spread above 30", "XAUUSD", "spread_above", 30],
      ["cable breaks 1.2750", "GBPUSD", "above", 1.275],
      ["yen drops under 150,5", "USDJPY", "below", 150.5],
      ["moves 0.0001%", "EURUSD", "move_pct", 0.0001],
      ["1.1000", "EURUSD", "cross", 1.1],
      ["silver above 30", null, "above", 30],
      ["EURUSD above", "EURUSD", "above", null],
    ]) {
      const r = W.parseWatch(words, opts);
      assert.deepEqual([r.symbol, r.kind, r.value], [symbol, kind, value], words);
    }
    assert.equal(W.parseWatch("gold below 1890", opts).text, "XAUUSD trades below 1890");
    assert.equal(W.parseWatch("moves 0.5%", opts).text, "EURUSD moves 0.5% from now");
  });

  test("the assistant's reading is laid over a parse without a number", () => {
    const base = W.parseWatch("tell me when gold gets expensive", opts);
    assert.equal(base.value, null);
    for (const [answer, want] of [
      ['Sure: {"symbol":"gold","kind":"above","value":2100} ok', ["XAUUSD", "above", 2100, "XAUUSD trades above 2100"]],
      ['{"value": 2100}', ["XAUUSD", "cross", 2100, "XAUUSD crosses 2100"]],
      ['{"kind":"sideways","value":"x"}', ["XAUUSD", "cross", null, ""]],
      ["no json here", ["XAUUSD", "cross", null, ""]],
    ]) {
      const r = W.layOver(base, answer, (w) => (String(w).toLowerCase() === "gold" ? "XAUUSD" : resolve(w)));
      assert.deepEqual([r.symbol, r.kind, r.value, r.text], want, answer);
    }
  });

  test("refusals: unknown or no value, and already true", () => {
    const ctx = (quote) => ({ listed: (s) => listed.includes(s), quote, point: 0.01, chartSymbol: "EURUSD", chartBid: 1.1 });
    const gold = { symbol: "XAUUSD", bid: 1885, ask: 1885.3 };
    assert.match(W.refusal(W.parseWatch("silver above 30", opts), ctx(null)), /^I couldn’t turn that into a rule\. Try: “EURUSD below 1\.1”/);
    assert.equal(W.refusal(W.parseWatch("gold below 1890", opts), ctx(gold)), "That is already true now (XAUUSD at 1885). Pick a level price has not reached yet.");
    assert.equal(W.refusal(W.parseWatch("gold spread above 30", opts), ctx(gold)), "That is already true now (XAUUSD spread 30 pts). Pick a level price has not reached yet.");
    assert.equal(W.refusal(W.parseWatch("gold above 1890", opts), ctx(gold)), null);
  });

  test("check: each kind, distances, and a cross needs a previous bid", () => {
    const spec = () => ({ point: 0.00001, pip: 0.0001 });
    const make = (kind, value, ref = 1.1) => W.newWatch({ symbol: "EURUSD", kind, value, text: "t" }, { id: kind, bid: ref, now: 0 });
    const q = (bid, ask = bid + 0.0002) => ({ symbol: "EURUSD", bid, ask });
    for (const [kind, value, quote, prev, hit] of [
      ["above", 1.1, q(1.1), undefined, true],
      ["above", 1.1, q(1.0999), undefined, false],
      ["below", 1.1, q(1.1001), undefined, false],
      ["cross", 1.1, q(1.1001), undefined, false],
      ["cross", 1.1, q(1.1001), 1.1001, false],
      ["cross", 1.1, q(1.1001), 1.0999, true],
      ["spread_above", 20, q(1.1, 1.1002), undefined, true],
      ["move_pct", 0.5, q(1.0944), undefined, true],
      ["move_pct", 0.5, q(1.105), undefined, false],
    ]) {
      const w = make(kind, value);
      const fired = W.checkWatches([w], quote, prev, spec);
      assert.equal(fired.length === 1, hit, `${kind} ${value} at ${quote.bid} after ${prev}`);
      assert.equal(w.checks, 1);
      assert.equal(w.armed, !hit);
    }
    const w = make("above", 1.1);
    W.checkWatches([w], q(1.099), undefined, spec);
    W.checkWatches([w], q(1.0995), undefined, spec);
    W.checkWatches([w], q(1.098), undefined, spec);
    assert.equal(W.distanceText(w), "20.0 pips");
    assert.ok(Math.abs(w.best - 5) < 1e-6);
    assert.equal(W.checkWatches([w], { ...q(1.2), symbol: "GBPUSD" }, undefined, spec).length, 0);
  });

  test("the hit text and the presence line", () => {
    const w = { symbol: "EURUSD", kind: "below", text: "EURUSD trades below 1.1", checks: 0 };
    const bars = Array.from({ length: 21 }, (_, i) => [i, 0, 0, 0, 0, i === 20 ? 150 : 100]);
    assert.equal(W.hitText(w, { bid: 1.0999, ask: 1.1 }, 0.00001, W.volumeShare(bars)), "EURUSD at 1.0999 — your watch “EURUSD trades below 1.1”. Tick volume on M5 is 150% of its 20-bar mean.");
    const watches = [{ armed: true, checks: 30 }, { armed: false, checks: 10 }];
    assert.equal(W.presenceLine(watches, { since: 0, now: 7200000, rigs: 1 }), "Tovik Live · 1 watch armed · 40 rule checks (20/h) · 1 rig running");
    assert.equal(W.presenceLine([{ armed: false, checks: 1 }], { since: 0, now: 1 }), "");
  });

  test("a price watch's draft rig is the checked script text", () => {
    const fixture = (name) => readFileSync(new URL(`../../fixtures/backtest/scripts/${name}.tvk`, import.meta.url), "utf8");
    for (const [rule, file] of [
      [{ symbol: "XAUUSD", kind: "above", value: 1890, text: "XAUUSD trades above 1890" }, "watch_above"],
      [{ symbol: "EURUSD", kind: "below", value: 1.0985, text: "EURUSD trades below 1.0985" }, "watch_below"],
      [{ symbol: "EURUSD", kind: "cross", value: 1.1, text: "EURUSD crosses 1.1" }, "watch_cross"],
    ]) {
      assert.equal(W.rigOf(rule).text, fixture(file), file);
    }
    assert.equal(W.rigOf({ symbol: "X", kind: "above", value: 1, text: 'a "b"\\c\nd' }).text.split("\n")[8], '    explain "a  b  c d", close');
    assert.equal(W.rigOf({ kind: "spread_above" }), null);
  });
});
