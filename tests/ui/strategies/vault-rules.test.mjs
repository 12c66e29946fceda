import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { tovikBinary } from "../fixtures/study-bars.mjs";

const V = await import("../../../ui/markets/src/strategies/vault-rules.js");

const temp = fs.mkdtempSync(path.join(os.tmpdir(), "tovik-vault-"));
after(() => fs.rmSync(temp, { recursive: true, force: true }));

// The real engine's check of a Tovik Script text.
function engineCheck(code) {
  const file = path.join(temp, `s${Math.random().toString(36).slice(2)}.tvk`);
  fs.writeFileSync(file, code);
  const r = spawnSync(tovikBinary, ["check", file], { encoding: "utf8" });
  return { status: r.status, out: r.stdout.trim() + r.stderr.trim() };
}

describe("personas and records", () => {
  test("the kind follows the keyword order; the name comes from the name's unsigned hash", () => {
    const rows = [
      ["x = rsi(close, 14); ema(close, 9)", "range"],
      ["fade the highest high", "range"],
      ["close breaks the Highest high; ema", "breakout"],
      ["bracket order with SMA", "breakout"],
      ["EMA cross", "trend"],
      ["buy on monday", "mixed"],
    ];
    for (const [source, kind] of rows) assert.equal(V.personaOf({ name: "a", source }).kind, kind, source);
    assert.equal(V.nameHash(""), 7);
    assert.equal(V.nameHash("a"), 7 * 31 + 97);
    // Past 2^31 the hash stays positive: a signed result would pick another name.
    const long = "Gold trend follower";
    const h = V.nameHash(long);
    assert.ok(h > 2 ** 31 && h < 2 ** 32, String(h));
    let ref = 7n;
    for (const c of long) ref = (ref * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
    assert.equal(BigInt(h), ref);
    const p = V.personaOf({ name: long, source: "ema cross" });
    assert.equal(p.name, V.PERSONAS.trend.names[Number(ref % 3n)]);
    assert.equal(V.personaOf({ name: long, source: "ema" }).name, p.name, "the same letters, the same persona");
  });

  test("record types: demo trades of its rig, else the latest run, else a draft", () => {
    const s = { id: "ab12" };
    const history = [{ requester: "bot:ab12.1" }, { requester: "bot:ab12.2" }, { requester: "bot:ab123.1" }, { requester: "human" }];
    assert.equal(V.recordType(s, [], history), "Demo · 2 trades");
    assert.equal(V.recordType(s, [{ strategy: "ab12", sample: true, at: 1 }, { strategy: "ab12", sample: false, at: 2 }], []), "Backtest");
    assert.equal(V.recordType(s, [{ strategy: "ab12", sample: true, at: 3 }], []), "Sample backtest");
    assert.equal(V.recordType(s, [{ strategy: "zz", at: 1 }], []), "Draft");
  });

  test("summary lines and export file names", () => {
    const code = V.rsiBands({ name: "R", risk: 1, len: 14, low: 25, high: 75, stop: 1.5, target: 2 });
    assert.equal(
      V.plainWords("R", code),
      [
        "R",
        "",
        "- Risks 1% of the account per trade",
        "- Setting len = 14",
        "- Setting low_band = 25",
        "- Setting high_band = 75",
        "- Buy with a stop of a * 1.5 and a target of a * 2",
        "- When RSI crossed back above the low band",
        "- Sell with a stop of a * 1.5 and a target of a * 2",
        "- When RSI crossed back below the high band",
        "",
      ].join("\n"),
    );
    assert.equal(V.fileBase("EMA 9/21 — gold!"), "EMA_9_21_gold_");
    assert.equal(V.stripFences("Here:\n```mql5\nint x;\n```\nDone"), "int x;\n");
  });
});

describe("converters", () => {
  test("the RSI words example converts exactly", () => {
    const r = V.fromWords("Buy when RSI 14 drops below 25 and sell above 75, with a stop of 1.5 x ATR, a target of 2 x ATR and a risk of 1%.");
    assert.equal(r.template, "rsi");
    assert.deepEqual(
      { len: r.params.len, low: r.params.low, high: r.params.high, stop: r.params.stop, target: r.params.target, risk: r.params.risk },
      { len: 14, low: 25, high: 75, stop: 1.5, target: 2, risk: 1 },
    );
    assert.equal(r.name, "Buy when RSI 14 drops");
  });

  test("words: breakout, moving averages, defaults and names", () => {
    const rows = [
      ['"Channel Ace" buy a break of the 30 bar high', "breakout", { len: 30, stop: 2, target: 3, risk: 0.5 }, "Channel Ace"],
      ["go long when the 50 crosses the 10, risk 2%", "ma", { fast: 10, slow: 50, risk: 2 }, "go long when the 50"],
      ["follow the trend", "ma", { fast: 20, slow: 50 }, "follow the trend"],
      ["!!!", "ma", {}, "My idea"],
    ];
    for (const [text, template, params, name] of rows) {
      const r = V.fromWords(text);
      assert.equal(r.template, template, text);
      for (const [k, v] of Object.entries(params)) assert.equal(r.params[k], v, `${text}: ${k}`);
      assert.equal(r.name, name);
    }
    assert.equal(V.nameFrom('call it "x" or "Long enough"'), "Long enough", "two characters at least");
    assert.equal(V.nameFrom("", true), "Imported");
  });

  test("the Pine EMA 9/21 example carries both notes", () => {
    const pine = `//@version=5
strategy("EMA Cross", overlay=true)
fastLen = input.int(9, "Fast")
slowLen = input.int(21, "Slow")
fast = ta.ema(close, fastLen)
slow = ta.ema(close, slowLen)
if ta.crossover(fast, slow)
    strategy.entry("L", strategy.long)
if ta.crossunder(fast, slow)
    strategy.close("L")`;
    const r = V.fromPine(pine);
    assert.deepEqual([r.template, r.name, r.params.fast, r.params.slow, r.params.stop, r.params.target, r.params.risk], ["ma", "EMA Cross", 9, 21, 2, 3, 0.5]);
    assert.equal(
      r.note,
      "Pine had no ATR stop; Tovik requires one, so stop = 2×ATR, target = 3×ATR were added. The original looks long-only; this version also trades the short side — delete the sell branch to keep it long-only.",
    );
    assert.equal(V.fromPine(pine + '\nstrategy.entry("S", strategy.short)').note, "Pine had no ATR stop; Tovik requires one, so stop = 2×ATR, target = 3×ATR were added.");
  });

  test("Pine RSI and breakout; anything else is not recognised", () => {
    const rsi = V.fromPine('len = input(10)\nr = ta.rsi(close, len)\nif r < 20\n    strategy.entry("L", strategy.long)\nif r > 80\n    strategy.close("L")');
    assert.deepEqual([rsi.template, rsi.params.len, rsi.params.low, rsi.params.high, rsi.params.stop, rsi.params.target], ["rsi", 10, 20, 80, 1.5, 1.5]);
    assert.equal(rsi.note, "Stop/target added (1.5×ATR); check they match the original exits.");
    const br = V.fromPine("hh = ta.highest(high, 55)\nll = ta.lowest(low, 55)");
    assert.deepEqual([br.template, br.params.len, br.note], ["breakout", 55, "Stop/target added (2×/3×ATR)."]);
    assert.equal(V.fromPine("hh = ta.highest(high, n)\nll = ta.lowest(low, n)").params.len, 20);
    assert.deepEqual(V.fromPine("plot(close)"), { name: "Imported", error: V.NOT_RECOGNISED });
  });

  test("every template compiles in the real engine, a quote in the name included", () => {
    const name = 'My "odd" name';
    for (const code of [
      V.maCross({ name, fast: 9, slow: 21 }),
      V.rsiBands({ name, risk: 1, len: 14, low: 25, high: 75, stop: 1.5, target: 2 }),
      V.breakout({ name, len: 20 }),
      V.fromWords("fade overbought RSI").code,
    ]) {
      const r = engineCheck(code);
      assert.equal(r.status, 0, `${r.out}\n${code}`);
      assert.match(r.out, /^ok: /);
    }
  });

  test("the verdict and the result line", () => {
    const rows = [
      [{ trades: 9, profit_factor: 3, net: 50 }, "Too few trades on unseen data to judge."],
      [{ trades: 12, profit_factor: null, net: 40 }, "Holds up on unseen data (OOS PF 9.00)."],
      [{ trades: 12, profit_factor: 1.1, net: 5 }, "Holds up on unseen data (OOS PF 1.10)."],
      [{ trades: 30, profit_factor: 1.5, net: -2 }, "Honest verdict: it does not hold up as written (OOS PF 1.50, net -2.00)."],
    ];
    for (const [oos, want] of rows) assert.equal(V.verdict(oos), want);
    assert.equal(V.resultLine({ profit_factor: 1.234, trades: 40 }, { profit_factor: null, trades: 12 }, "EURUSD", "H1"), "In-sample PF 1.23 · 40 trades → out-of-sample PF ∞ · 12 trades on EURUSD H1.");
  });
});

describe("talking to a persona", () => {
  test("failing, why and anything else without the model", () => {
    const source = V.breakout({ name: "B" });
    const run = { symbol: "EURUSD", tf: "H1", stats: { trades: 30, win_rate: 40, profit_factor: 1.2, max_drawdown_pct: 6.5 } };
    const facts = V.personaFacts({ run, oos: { profit_factor: 0.8, trades: 11 } });
    assert.equal(facts, "Backtest on EURUSD H1: 30 trades, 40% wins, PF 1.20, max DD 6.50%. Out-of-sample (last 30% of bars): PF 0.80, 11 trades.");
    assert.equal(V.personaReply("where do you fail?", { source, run, oos: { profit_factor: 0.8 } }), "On unseen bars my profit factor is 0.80, so I lose money there. My worst drawdown was 6.50%.");
    assert.equal(V.personaReply("Where are you weak?", {}), "Backtest me in the Lab and I can tell you where I fail.");
    assert.equal(V.personaReply("why do you enter?", { source }), "I enter when close broke above the highest high, or when close broke below the lowest low.");
    assert.equal(V.personaReply("why?", { source: "const x = 1" }), "My code has no explain notes yet, so I can’t say why in words.");
    assert.equal(V.personaReply("hello", { facts }), facts);
    const p = V.personaOf({ name: "B", source });
    assert.equal(V.personaIntro(p, "Not backtested yet."), `I’m ${p.name}: impatient, loves volatility, hates quiet sessions. Not backtested yet.`);
  });
});
