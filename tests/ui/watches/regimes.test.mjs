// The market-regime reading that the Market Watch rows and "/regime" share: a reading fills one
// map, the rows' tag and titles come from it, and the report lists what was read.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { on } = await import("../../../ui/markets/src/store.js");
const G = await import("../../../ui/markets/src/watches/regimes.js");
const { regimeBits } = await import("../../../ui/markets/src/charts/watch.js");

// 160 one-hour bars; `range(i)` is the bar's high-low, `step(i)` its close-to-close move.
const bars = (range, step) => {
  let c = 1;
  return Array.from({ length: 160 }, (_, i) => {
    c += step(i);
    return [i * 3600, c, c + range(i) / 2, c - range(i) / 2, c];
  });
};

test("one reading feeds the rows' tags and titles and the /regime report", async () => {
  const seen = [];
  on("regimes", (m) => seen.push(m.size));
  const middling = (i) => (i < 100 ? 1 + i * 0.01 : 1.5);
  const data = { EURUSD: bars(middling, () => 0.5), GBPUSD: bars(middling, (i) => (i % 2 ? 0.5 : -0.5)), XAUUSD: [] };
  assert.deepEqual(G.regimeReport(), { ready: false, rows: [] });
  await G.readRegimes(["EURUSD", "GBPUSD", "XAUUSD"], async (s) => data[s]);
  assert.deepEqual(seen, [2]);
  const eur = G.regimes.get("EURUSD");
  assert.equal(eur.regime, "trending");
  assert.deepEqual(regimeBits("EURUSD", eur, "Euro · "), {
    tag: "trend ↑",
    tagTitle: `trending on H1 · trend efficiency 100% over 48 bars · volatility percentile ${Math.round(eur.volPct)}. Rule-based until the Regime AI indicator ships with its report card.`,
    title: "Euro · EURUSD: trending up on H1. Click: active chart · double-click: new chart tab · right-click: more",
  });
  assert.equal(regimeBits("GBPUSD", G.regimes.get("GBPUSD")).title, "GBPUSD: ranging on H1. Click: active chart · double-click: new chart tab · right-click: more");
  assert.deepEqual(regimeBits("XAUUSD", G.regimes.get("XAUUSD")), { tag: "", tagTitle: "", title: "Click: active chart · double-click: new chart tab · right-click: more" });
  assert.deepEqual(G.regimeReport(), {
    ready: true,
    rows: [
      { symbol: "EURUSD", regime: "trending", tag: "trend ↑", eff: 100 },
      { symbol: "GBPUSD", regime: "ranging", tag: "range", eff: 0 },
    ],
  });
  assert.deepEqual(G.regimeReport(["GBPUSD"]).rows.map((r) => r.symbol), ["GBPUSD"]);
});
