// The Tester's optimisation: the axes kept per strategy, the sweeps run on the engine, and a heat-map
// cell run in full.
import { api } from "../api.js";
import { store } from "../store.js";
import { scanInputs } from "../strategies/inputs.js";
import { axisDefaults, optimisationPlan } from "./optimise.js";
import { backtestSettings, hintFor } from "./test-rules.js";
import { strategyOf } from "./workbench.js";
import { inputsFor, test } from "./testing.js";
import { ed, logLine, openChatRecord, page } from "./state.js";

// One optimisation state per chat while the page is open; the axes persist per strategy.
const opts = new Map();
export function optFor(c, strategy) {
  if (!c || !strategy) return { cells: [] };
  let o = opts.get(c.id);
  if (!o || o.strategy !== strategy.id) {
    const kept = (store.get("edAxes", {}) || {})[strategy.id] || {};
    const first = scanInputs(strategy.source)[0];
    o = { strategy: strategy.id, a: kept.a || (first ? axisDefaults(first.name, first.value) : null), b: kept.b || null, metric: kept.metric || "net", cells: [], runs: 0, plan: null };
    opts.set(c.id, o);
  }
  return o;
}
function keepAxes(o) {
  store.set("edAxes", { ...(store.get("edAxes", {}) || {}), [o.strategy]: { a: o.a, b: o.b, metric: o.metric } });
}
export function readAxes(box, c, strategy) {
  const o = optFor(c, strategy);
  const inputs = scanInputs(strategy.source);
  for (const key of ["a", "b"]) {
    const row = box.querySelector(`[data-axis="${key}"]`);
    if (!row) continue;
    const name = row.querySelector('[data-ax="name"]').value;
    const prev = o[key];
    if (!name) o[key] = null;
    else if (!prev || prev.name !== name) o[key] = axisDefaults(name, (inputs.find((i) => i.name === name) || {}).value);
    else o[key] = { name, from: Number(row.querySelector('[data-ax="from"]').value), to: Number(row.querySelector('[data-ax="to"]').value), step: Number(row.querySelector('[data-ax="step"]').value) };
  }
  o.metric = box.querySelector('[data-ax="metric"]')?.value || "net";
  keepAxes(o);
  return o;
}

export async function optimise() {
  const c = openChatRecord();
  const strategy = strategyOf(c);
  if (!c || !strategy || ed.busy) return null;
  const o = optFor(c, strategy);
  const plan = optimisationPlan(o.a, o.b);
  o.error = plan.error || null;
  if (plan.error) return page.renderPane();
  Object.assign(o, { plan, runs: plan.runs, cells: [], running: true });
  ed.busy = true;
  page.renderPane();
  logLine("info", `Optimising ${[o.a.name, plan.b.length ? o.b.name : null].filter(Boolean).join(" and ")} on ${c.symbol} ${c.tf}: ${plan.runs} runs`);
  const settings = backtestSettings(store.get("tester", {}));
  for (const sweep of plan.sweeps) {
    let reply;
    try {
      reply = await api.sweep(strategy.source, c.symbol, c.tf, sweep.fixed, sweep.input, sweep.values, settings);
    } catch (e) {
      reply = { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
    if (!reply || reply.ok !== true) {
      const error = (reply && reply.error) || "no answer from the engine";
      o.error = `${error} ${hintFor(error, c.symbol) || ""}`.trim();
      logLine("err", `Optimisation: ${error}`);
      break;
    }
    const b = plan.b.length ? sweep.fixed[o.b.name] : null;
    for (const p of reply.points || []) o.cells.push({ a: p.value, b, s: p.stats || {} });
    page.renderPane();
  }
  o.running = false;
  ed.busy = false;
  if (!o.error) logLine("ok", `Optimisation done: ${o.cells.length} runs`);
  page.renderPane();
  return o;
}

// A heat-map cell runs in full, with the unseen 30%, on its input values.
export async function runCell(a, b) {
  const c = openChatRecord();
  const strategy = strategyOf(c);
  const o = c && opts.get(c.id);
  if (!o || !strategy || ed.busy) return;
  const values = { ...inputsFor(strategy), [o.a.name]: Number(a) };
  if (o.b && b !== "") values[o.b.name] = Number(b);
  ed.ui.ttab = "report";
  await test({ quiet: true, inputs: values });
}
