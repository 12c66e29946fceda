// The page's side of custom indicators: the lanes of sealed workers with their time limit, the
// chart runner behind each custom study, the save checks and the store of saved indicators.
import { store, PREFIX, uid } from "../store.js";
import { registerStudies, unregisterStudy } from "../chart/studies.js";
import { CHECK_BARS, MAX_STORED, PALETTE, TYPE_PREFIX, checkPlots, copyName, definitionOf, fitSeries, readStored } from "./checks.js";

const LIMIT_MS = 3000;
const CHART_GAP_MS = 300;
const STORE_KEY = "customInds";
export const SLOW = "stopped after 3 s: the code is too slow or never ends";
export const BEHIND_SLOW = "stopped: another run in this lane took too long";

// ---- lanes

const WORKER_URL = new URL("./worker.js", import.meta.url);
const lanes = new Map();
let nextId = 0;

function laneOf(name) {
  let lane = lanes.get(name);
  if (!lane) {
    lane = { worker: null, waiting: new Map() };
    lanes.set(name, lane);
  }
  if (!lane.worker) {
    const worker = new Worker(WORKER_URL);
    // One reply per run id, and only for a run of this worker that is still waiting.
    worker.onmessage = (e) => {
      const msg = e.data;
      const run = msg && lane.worker === worker ? lane.waiting.get(msg.id) : null;
      if (!run) return;
      lane.waiting.delete(msg.id);
      clearTimeout(run.timer);
      run.resolve(replyOf(msg));
    };
    worker.onerror = (e) => {
      e.preventDefault();
      if (lane.worker === worker) stopLane(lane, e.message || "the indicator worker failed", e.message || "the indicator worker failed");
    };
    lane.worker = worker;
  }
  return lane;
}

// Only the fields of the protocol leave the worker's reply.
function replyOf(msg) {
  if (typeof msg.error === "string") return { error: msg.error };
  if (!Array.isArray(msg.plots)) return { error: "the indicator worker sent no plots" };
  return { plots: msg.plots, levels: Array.isArray(msg.levels) ? msg.levels : [] };
}

function stopLane(lane, first, others, firstId) {
  const worker = lane.worker;
  lane.worker = null;
  if (worker) worker.terminate();
  const runs = [...lane.waiting.entries()];
  lane.waiting.clear();
  for (const [id, run] of runs) {
    clearTimeout(run.timer);
    run.resolve({ error: id === firstId || firstId === undefined ? first : others });
  }
}

// The bars as six columns (time, open, high, low, close, tick volume or 0), so they move to the
// worker without a copy; the spread is dropped. Takes bar rows or the chart's columns.
function packBars(bars) {
  if (bars && typeof bars.n === "number" && bars.t) return ["t", "o", "h", "l", "c", "v"].map((k) => bars[k].slice(0, bars.n));
  if (Array.isArray(bars) && bars.length === 6 && bars.every((c) => c instanceof Float64Array)) return bars.map((c) => c.slice());
  const list = Array.isArray(bars) ? bars : [];
  const out = Array.from({ length: 6 }, () => new Float64Array(list.length));
  for (let i = 0; i < list.length; i++) {
    const b = list[i];
    for (let k = 0; k < 6; k++) out[k][i] = +b[k] || 0;
  }
  return out;
}

// A promise of the worker's reply ({plots, levels} or {error}); it never rejects.
export function run(code, bars, params, lane = "check") {
  return new Promise((resolve) => {
    let l;
    try {
      l = laneOf(lane);
    } catch (e) {
      resolve({ error: String((e && e.message) || e) });
      return;
    }
    const id = ++nextId;
    const timer = setTimeout(() => {
      if (l.waiting.has(id)) stopLane(l, SLOW, BEHIND_SLOW, id);
    }, LIMIT_MS);
    l.waiting.set(id, { resolve, timer });
    try {
      const packed = packBars(bars);
      l.worker.postMessage({ id, code: String(code ?? ""), bars: packed, params: params && typeof params === "object" ? { ...params } : {} }, packed.map((c) => c.buffer));
    } catch (e) {
      l.waiting.delete(id);
      clearTimeout(timer);
      resolve({ error: String((e && e.message) || e) });
    }
  });
}

// ---- the chart runner

let repaint = () => {};
export function setRepaint(fn) {
  repaint = typeof fn === "function" ? fn : () => {};
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The `calc` of one custom definition: answers at once from the last good output and keeps at most
// one run going, the latest request only, at least 300 ms apart.
function chartRunner(type) {
  const st = { done: "", busy: "", waiting: null, running: false, output: null, error: "" };
  async function loop() {
    st.running = true;
    while (st.waiting) {
      const req = st.waiting;
      st.waiting = null;
      st.busy = req.key;
      const rec = records().find((r) => TYPE_PREFIX + r.id === type);
      const reply = rec ? await run(rec.code, req.bars, req.params, "chart") : { error: "this indicator is not stored any more" };
      st.busy = "";
      st.done = req.key;
      if (reply.error) st.error = reply.error;
      else {
        st.output = reply.plots;
        st.error = "";
        try {
          repaint(type);
        } catch (_) {
          // a failing repaint must not stop the runs
        }
      }
      await sleep(CHART_GAP_MS);
    }
    st.running = false;
  }
  // `first` and `last` read the first bar's time and the last close; `take` snapshots the bars.
  const answer = (n, first, last, params, take) => {
    const key = `${n}|${first}|${last}|${JSON.stringify(params || {})}`;
    if (key !== st.done && key !== st.busy && (!st.waiting || st.waiting.key !== key)) {
      st.waiting = { key, bars: take(), params };
      if (!st.running) loop();
    }
    const def = registered.get(type);
    const out = {};
    const byName = new Map((st.output || []).map((p) => [p.name, p.values]));
    for (const [name] of (def && def.lines) || []) out[name] = fitSeries(byName.get(name), n);
    if (def && def.hist) out[def.hist] = fitSeries(byName.get(def.hist), n);
    return out;
  };
  const calc = (bars, params) => {
    const n = bars.length;
    return answer(n, n ? bars[0][0] : 0, n ? bars[n - 1][4] : 0, params, () => bars);
  };
  calc.cols = (cols, params) => {
    const n = cols.n;
    return answer(n, n ? cols.t[0] : 0, n ? cols.c[n - 1] : 0, params, () => packBars(cols));
  };
  return calc;
}

// ---- the store

const registered = new Map();

const records = () => readStored(store.get(STORE_KEY, []));

function register(rec) {
  const type = TYPE_PREFIX + rec.id;
  const old = registered.get(type);
  const def = definitionOf(rec, (old && old.calc) || chartRunner(type));
  // A changed code starts from nothing rather than from the old code's output.
  if (old && old.code !== rec.code) def.calc = chartRunner(type);
  def.calcCols = def.calc.cols;
  registered.set(type, def);
  registerStudies({ [type]: def });
  return type;
}

function unregister(type) {
  registered.delete(type);
  unregisterStudy(type);
}

function sync() {
  const list = records();
  const keep = new Set(list.map((r) => TYPE_PREFIX + r.id));
  for (const type of [...registered.keys()]) if (!keep.has(type)) unregister(type);
  for (const rec of list) register(rec);
  return list;
}

let watching = false;
// Registers every stored indicator; a change of the store made by the other window is picked up.
export function loadAll() {
  const list = sync();
  if (!watching && typeof addEventListener === "function") {
    watching = true;
    addEventListener("storage", (e) => {
      if (e.key !== null && !String(e.key).endsWith(STORE_KEY) && !String(e.key).startsWith(PREFIX + STORE_KEY)) return;
      sync();
      repaint("");
    });
  }
  return list.map((r) => TYPE_PREFIX + r.id);
}

// The stored indicators, oldest first.
export const customList = () => records();
const idOf = (type) => (String(type).startsWith(TYPE_PREFIX) ? String(type).slice(TYPE_PREFIX.length) : String(type));

function writeAll(list) {
  store.set(STORE_KEY, list.slice(-MAX_STORED));
}

// Checks the code on the chart's bars and keeps it; {error} or {type, plots, last, updated, overlay, notes}.
export async function save(name, code, overlay, params, desc, bars) {
  const title = String(name ?? "").trim();
  if (!title) return { error: "the indicator needs a name" };
  const rows = (Array.isArray(bars) ? bars : []).slice(-CHECK_BARS);
  const inputs = params && typeof params === "object" && !Array.isArray(params) ? { ...params } : {};
  const reply = await run(code, rows, inputs, "check");
  if (reply.error) return { error: reply.error };
  const checked = checkPlots(reply.plots, rows, !!overlay);
  if (checked.error) return { error: checked.error };
  const list = records();
  const same = list.find((r) => r.name.toLowerCase() === title.toLowerCase());
  const rec = {
    id: same ? same.id : uid(),
    name: title,
    code: String(code ?? ""),
    overlay: checked.overlay,
    params: inputs,
    desc: String(desc ?? ""),
    levels: reply.levels || [],
    plots: reply.plots.map((p, k) => ({ name: p.name, color: p.color || PALETTE[k % PALETTE.length], style: p.style })),
    at: Date.now(),
  };
  writeAll([...list.filter((r) => r !== same), rec]);
  const type = register(rec);
  repaint(type);
  const out = {
    type,
    plots: reply.plots.map((p) => p.name),
    last: reply.plots.map((p) => {
      for (let i = p.values.length - 1; i >= 0; i--) if (Number.isFinite(p.values[i])) return p.values[i];
      return null;
    }),
    updated: !!same,
    overlay: checked.overlay,
  };
  if (checked.notes.length) out.notes = checked.notes;
  return out;
}

// A copy under a free name; its table id, or null for an id that is not stored.
export function duplicate(id) {
  const list = records();
  const src = list.find((r) => r.id === idOf(id));
  if (!src) return null;
  const rec = { ...src, id: uid(), name: copyName(src.name, list.map((r) => r.name)), at: Date.now() };
  writeAll([...list, rec]);
  return register(rec);
}

export function remove(id) {
  const key = idOf(id);
  writeAll(records().filter((r) => r.id !== key));
  unregister(TYPE_PREFIX + key);
  repaint("");
}
