// The assistant's Lens member through the tool catalogue over a fake Lens client and fake panes,
// the Navigator's Lens rows, and card bodies keeping outside text as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { createLensTools, headsUp, NO_MODELS } = await import("../../../ui/markets/src/lens/tools.js");
const { createLensLayers } = await import("../../../ui/markets/src/lens/layers.js");
const { lensNavRows } = await import("../../../ui/markets/src/lens/start.js");
const { bodyHtml } = await import("../../../ui/markets/src/lens/index.js");
const { runAssistantTool } = await import("../../../ui/markets/src/assistant/tool-catalogue.js");

const reading = (symbol) => ({
  ok: true,
  symbol,
  at: Date.UTC(2026, 2, 2, 10, 15),
  results: {
    regime: { ok: true, call: "chop", text: "Choppy for a while.", card: ["Still being tested"] },
    predictor: { ok: false, error: "predictor/low: the run failed" },
    odds: { ok: true, text: "Conditions: Fair.", card: [] },
    dejavu: { ok: false, error: "Needs a few more weeks of history of this market." },
  },
  band: [],
  series: [],
});

function setup({ ready = true, events = [] } = {}) {
  const lens = { ready, models: async () => ({}), read: async (s) => reading(s) };
  const panes = ["EURUSD", "GBPUSD"].map((symbol) => ({ cfg: { symbol }, chart: { setLens() {} } }));
  const grid = { all: panes, activePane: panes[0], save() {} };
  const layers = createLensLayers({ lens });
  const asked = [];
  const resolve = (s) => ({ eurusd: "EURUSD", gbpusd: "GBPUSD" })[String(s).toLowerCase()] || null;
  const tools = createLensTools({ lens, layers: () => layers, grid: () => grid, economic: async (q) => (asked.push(q), { events }), resolve });
  const env = { lens: tools, ui: { setLens: tools.setLens }, resolve, spec: (s) => (resolve(s) ? { digits: 5 } : null), near: () => [], active: () => ({ symbol: "EURUSD", tf: "H1" }) };
  return { env, panes, asked, layers };
}

test("get_lens: the reading per display name, the rules and the news heads-up", async () => {
  const events = [
    { currency: "USD", event: "Non-Farm Payrolls", utc: "2026-03-06 13:30" },
    { currency: "EUR", event: "ECB Rate <b>Decision</b>", utc: "2026-03-06 12:45" },
  ];
  const { env, asked } = setup({ events });
  const got = await runAssistantTool("get_lens", { symbol: "gbpusd" }, env);
  assert.equal(got.symbol, "GBPUSD");
  assert.equal(got.at_utc, "2026-03-02T10:15:00.000Z");
  assert.match(got.rules, /^Tovik Lens is our proprietary preview\./);
  assert.deepEqual(got.Tempo, { reads: "Choppy for a while.", trust: ["Still being tested"] });
  assert.deepEqual(got.Reach, { error: "predictor/low: the run failed" });
  assert.deepEqual(got.Odds, { reads: "Conditions: Fair.", trust: [] });
  assert.equal(got.Fatigue, undefined);
  assert.deepEqual(got.Echo, { error: "Needs a few more weeks of history of this market." });
  assert.deepEqual(asked, [{ impact: "high", hours: 24, symbol: "GBPUSD" }]);
  assert.equal(
    got.heads_up,
    "High-impact news within 24 hours: USD Non-Farm Payrolls at 2026-03-06 13:30 UTC; EUR ECB Rate <b>Decision</b> at 2026-03-06 12:45 UTC. Lens ranges are for normal trading; around the release price can move much further. Say so when you quote them.",
  );
  assert.equal(headsUp([]), null);
  assert.equal(headsUp(Array.from({ length: 5 }, (_, i) => ({ currency: "USD", event: `E${i}`, utc: "x" }))).match(/ at x UTC/g).length, 3);
  const quiet = setup();
  assert.equal((await runAssistantTool("get_lens", {}, quiet.env)).heads_up, undefined);
  assert.equal((await runAssistantTool("get_lens", {}, quiet.env)).symbol, "EURUSD");
});

test("set_lens: the pane of the symbol, its switches, horizon and bands, and the refusal without models", async () => {
  const { env, panes, layers } = setup();
  const got = await runAssistantTool("set_lens", { symbol: "GBPUSD", horizon: "1 hour", bands: "90", dejavu: true }, env);
  assert.deepEqual(got, {
    done: true,
    symbol: "GBPUSD",
    lens: { on: true, layers: { regime: true, predictor: true, odds: true, pressure: true, dejavu: true }, opts: { cone: "90", horizon: 4, strip: true } },
    note: "Lens updated on GBPUSD",
  });
  assert.equal(layers.of(panes[0]).on, false);
  const off = await runAssistantTool("set_lens", { symbol: "GBPUSD", on: false }, env);
  assert.equal(off.note, "Lens off on GBPUSD");
  assert.equal(layers.of(panes[1]).on, false);
  const none = setup({ ready: false });
  assert.deepEqual(await runAssistantTool("set_lens", {}, none.env), { done: false, error: NO_MODELS });
  assert.equal((await runAssistantTool("set_lens", { on: false }, none.env)).done, true);
});

test("Navigator rows: install without models, else one draggable row per chart model and the page", () => {
  const seen = [];
  const hooks = { isOn: (m) => m === "predictor", add: (m) => seen.push(["add", m]), off: (m) => seen.push(["off", m]), openPage: () => seen.push(["page"]) };
  const none = lensNavRows({ ready: false, ...hooks });
  assert.deepEqual(none.map((r) => r.label), ["Install Lens models"]);
  none[0].click();
  const rows = lensNavRows({ ready: true, ...hooks });
  assert.deepEqual(rows.map((r) => [r.label, r.tag || ""]), [["Tempo", ""], ["Reach", "on"], ["Odds", ""], ["Fatigue", ""], ["Echo", ""], ["All of Tovik Lens", ""]]);
  assert.deepEqual(rows[1].drag, { type: "lens", id: "predictor", name: "Reach" });
  assert.equal(rows[0].title, "What's the market's mood?. Drag onto a chart, or click to add it to the active chart.");
  rows[0].click();
  rows[1].click();
  rows[5].click();
  assert.deepEqual(seen, [["page"], ["add", "regime"], ["off", "predictor"], ["page"]]);
});

test("card bodies keep outside text as text", () => {
  const bad = "<img src=x onerror=alert(1)>";
  assert.equal(bodyHtml({ ok: false, error: bad }).html, '<p class="lens-err">&lt;img src=x onerror=alert(1)&gt;</p>');
  assert.doesNotMatch(bodyHtml({ ok: true, say: bad }).html, /<img/);
  assert.doesNotMatch(bodyHtml({ ok: true, adv: [[bad, bad]], text: bad }, "advanced").html, /<img/);
  assert.equal(bodyHtml(null).html, "");
});
