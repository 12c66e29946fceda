// A test of the chat's strategy and what the Tester's card runs: the test itself, the visual test
// on the chart, the card's settings, Start and the rig, and the inputs a test runs with.
import { api } from "../api.js";
import { store } from "../store.js";
import { launchBot } from "./link.js";
import { TESTER_DEFAULTS, refusedOrders, settingChange } from "./test-rules.js";
import { recordUnseen, runTest, saveRun, statsOf, strategyOf } from "./workbench.js";
import { barOpts, chartPane } from "./page-chart.js";
import { save } from "./code-pane.js";
import { changeChat, ed, logLine, openChatRecord, page, saveUi } from "./state.js";

export async function test({ quiet = false, chatId = null, inputs: given = null, visual = false, keepPane = false } = {}) {
  if (ed.codeDirty && !quiet && !chatId) await save();
  const c = chatId ? ed.chats.find((x) => x.id === chatId) : openChatRecord();
  const strategy = strategyOf(c);
  if (!c || !strategy) {
    logLine("err", "Test failed: no strategy yet: write one first");
    return null;
  }
  logLine("info", `Testing ${strategy.name} on ${c.symbol} ${c.tf}…`);
  const shown = c.id === ed.ui.chat;
  // A new test ends the replay or visual test on the chart.
  if (shown && !keepPane) stopChart();
  if (shown) ed.busy = true;
  ed.results.delete(c.id);
  if (shown && !keepPane && (ed.ui.side !== "results" || ed.ui.sideHidden)) page.showPane("results");
  const inputs = given || inputsFor(strategy);
  const r = await runTest({ source: strategy.source, symbol: c.symbol, tf: c.tf, inputs, visual });
  if (shown) ed.busy = false;
  ed.results.set(c.id, r);
  if (r.error) {
    logLine("err", `Test failed: ${r.error}`);
  } else {
    saveRun(strategy, r);
    recordUnseen(strategy, r);
    const s = statsOf(r.report);
    const o = r.oos ? statsOf(r.oos) : null;
    const pf = (x) => (x.profit_factor == null ? "∞" : Number(x.profit_factor).toFixed(2));
    logLine("ok", `${c.symbol} ${c.tf}: ${s.trades ?? 0} trades, net ${Number(s.net || 0).toFixed(2)}, PF ${pf(s)}${o ? ` · unseen 30%: ${o.trades ?? 0} trades, PF ${pf(o)}` : ""}`);
    for (const why of refusedOrders(r.report)) logLine("warn", `Refused order: ${why}`);
    if (!quiet) changeChat(c.id, (x) => ({ ...x, at: Date.now(), msgs: [...x.msgs, { who: "test", symbol: c.symbol, tf: c.tf, sample: !!r.report.sample, all: s, oos: o }] }));
  }
  page.render();
  if (visual && !r.error && shown) await visualTest(c, r);
  return r;
}

// The Tester's Stop: ends a replay or visual test and shows the chat's chart as loaded.
export function stopChart() {
  chartPane.stop();
  chartPane.stopVisual();
}

// The visual test: the test's own bars from the host, played with its trades and chart frames.
async function visualTest(c, r) {
  const [from, to] = Array.isArray(r.report.range) ? r.report.range : [];
  let list = [];
  try {
    list = Number.isFinite(from) && Number.isFinite(to) ? (await api.barsRange(c.symbol, c.tf, from, to)) || [] : [];
  } catch (_) {
    list = [];
  }
  page.showPane("chart");
  ed.chartLoads++;
  const t = { ...TESTER_DEFAULTS, ...(store.get("tester", {}) || {}) };
  const out = chartPane.startVisual({ list, opts: barOpts(c), report: r.report, deposit: r.settings.balance, speed: t.vspeed });
  if (out.error) {
    r.visual = { error: out.error, hint: out.hint };
    logLine("err", `${out.error} ${out.hint}`);
  }
}

// ---- the tester's settings card

// A changed field writes back its own member only; the market and timeframe are the chat's.
export function testerSetting(c, el) {
  const field = el.dataset.ts;
  if (field === "symbol" || field === "tf") {
    if (!c) return;
    changeChat(c.id, (x) => ({ ...x, [field]: el.value }));
    ed.ui[field === "symbol" ? "sym" : "tf"] = el.value;
    saveUi();
    return page.render();
  }
  const change = settingChange(field, el.type === "checkbox" ? el.checked : el.value);
  if (change) {
    const kept = store.get("tester", {});
    store.set("tester", { ...(kept && typeof kept === "object" ? kept : {}), ...change });
  }
  page.renderPane();
}

// Start tests the saved code quietly with the Inputs overrides, then plays it when Visual mode
// is on; nothing while the page is busy.
export async function startTester() {
  const c = openChatRecord();
  if (!c || !strategyOf(c) || ed.busy) return null;
  const t = store.get("tester", {}) || {};
  return test({ quiet: true, visual: t.visual === true });
}

export function runAsRig() {
  const c = openChatRecord();
  const s = strategyOf(c);
  if (!s) return;
  launchBot(s.id, c.symbol, c.tf);
  logLine("info", `Opened the Rigs page in the trading window with ${s.name} on ${c.symbol} ${c.tf}: start it there`);
}

// ---- the tester's inputs

export function inputsFor(strategy) {
  const all = store.get("edInputs", {}) || {};
  return strategy && all[strategy.id] && typeof all[strategy.id] === "object" ? all[strategy.id] : {};
}
export function setInputs(strategy, values) {
  const all = { ...(store.get("edInputs", {}) || {}) };
  if (Object.keys(values).length) all[strategy.id] = values;
  else delete all[strategy.id];
  store.set("edInputs", all);
}
