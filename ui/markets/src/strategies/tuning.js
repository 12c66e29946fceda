// The tuning loop's store and runners: `createLoops` keeps the loops in "btLoops" and runs one
// runner per running loop, one attempt after another. The backtest, the assistant, the clock and
// the store are injected, so node:test drives whole loops; the page wires the real ones.
import { scanInputs } from "./inputs.js";
import { attempt, byScore, clampGoal, judge, readIdeas, refill, score, setKey } from "./loop-rules.js";

export const KEY = "btLoops";
export const MAX_LOOPS = 12;
export const MAX_TRIES_KEPT = 600;
export const SURVIVORS = 5;
export const STORAGE_FULL = "the browser storage is full";
const HOUR = 3600000;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const num = (v, d) => (typeof v === "number" && Number.isFinite(v) ? v : v != null && v !== "" && Number.isFinite(Number(v)) ? Number(v) : d);

export function createLoops({
  store,
  backtest,
  ai = null,
  now = Date.now,
  sleep = (ms) => new Promise((r) => setTimeout(r, ms)),
  emit = () => {},
  toast = () => {},
  uid = () => Math.random().toString(36).slice(2, 10),
  random = Math.random,
  pauseMs = 30,
}) {
  const runners = new Set();
  // Loops whose write the storage refused: shown paused from memory, not retried from the store.
  const held = new Map();

  const stored = () => {
    const list = store.get(KEY, []);
    return Array.isArray(list) ? list.filter((l) => l && typeof l.id === "string") : [];
  };
  const list = () => stored().map((l) => held.get(l.id) || l);
  const get = (id) => list().find((l) => l.id === id) || null;

  function save(loop) {
    const rest = stored().filter((l) => l.id !== loop.id);
    const at = stored().findIndex((l) => l.id === loop.id);
    const next = at < 0 ? [loop, ...rest] : [...rest.slice(0, at), loop, ...rest.slice(at)];
    const ok = store.set(KEY, next.slice(0, MAX_LOOPS));
    if (ok === false) {
      held.set(loop.id, { ...loop, status: "paused", pausedAt: now(), pauseWhy: STORAGE_FULL });
      runners.delete(loop.id);
    } else held.delete(loop.id);
    emit("loop", loop.id);
    return ok !== false;
  }

  function create({ strategy, symbol, tf, side = "both", goal, hours, commission, maxTries } = {}) {
    const s = strategy || {};
    if (!s.source || !String(s.source).trim()) return { ok: false, error: "a coded strategy (the Loop tries settings of real code)" };
    const defs = scanInputs(s.source).map(({ name, value }) => ({ name, value }));
    if (!defs.length) return { ok: false, error: `${s.name} has no inputs to tune: give it a few in meta.inputs` };
    const t = now();
    const loop = {
      id: "lp_" + uid(),
      name: `${s.name} loop`,
      strategyId: s.id,
      stratName: s.name,
      source: s.source,
      defs,
      symbol,
      tf,
      goal: clampGoal(goal),
      side: ["long", "short", "both"].includes(side) ? side : "both",
      commission: Math.max(0, num(commission, 0)),
      maxTries: Math.round(clamp(num(maxTries, 300), 10, 2000)),
      until: t + clamp(num(hours, 3), 0.1, 24) * HOUR,
      status: "running",
      created: t,
      elapsed: 0,
      tries: [],
      survivors: [],
      queue: [],
      seen: [],
      ai: { calls: 0, input: 0, output: 0, notes: [] },
      seed: Math.floor(random() * 1e9),
    };
    if (!save(loop)) return { ok: false, error: STORAGE_FULL };
    start(loop.id);
    return { ok: true, loop };
  }

  function change(id, f) {
    const loop = get(id);
    if (!loop) return null;
    f(loop);
    save(loop);
    return loop;
  }

  const pause = (id) =>
    change(id, (l) => {
      runners.delete(id);
      if (l.status === "running") Object.assign(l, { status: "paused", pausedAt: now() });
    });

  function resume(id) {
    held.delete(id);
    const loop = change(id, (l) => {
      if (l.status === "done") return;
      l.status = "running";
      delete l.pausedAt;
      delete l.pauseWhy;
      l.until = Math.max(l.until, now() + HOUR);
    });
    if (loop && loop.status === "running") start(id);
    return loop;
  }

  function remove(id) {
    runners.delete(id);
    held.delete(id);
    store.set(
      KEY,
      stored().filter((l) => l.id !== id),
    );
    emit("loop", id);
  }

  function doneWhy(l) {
    if (l.survivors.length >= SURVIVORS) return "five survivors";
    if (l.tries.length >= l.maxTries) return `${l.maxTries} attempts`;
    if (now() >= l.until) return "its time ran out";
    return null;
  }

  function finish(l, why) {
    Object.assign(l, { status: "done", doneAt: now(), doneWhy: why });
    save(l);
    const n = l.survivors.length;
    toast(`${l.name} finished: ${n} survivor${n === 1 ? "" : "s"} of ${l.tries.length} attempts.`, "ok", 5000);
  }

  async function ask(l, request) {
    if (!ai) return null;
    const reply = await ai("loopnext", request.vars, request.messages);
    const text = reply && (reply.text ?? reply.content ?? (typeof reply === "string" ? reply : null));
    const ideas = readIdeas(text);
    return ideas ? { ...ideas, usage: reply.usage } : null;
  }

  const settingsOf = (l) => ({ model: "ohlc", commission: l.commission, ...(l.side !== "both" ? { side: l.side } : {}) });

  async function run(id) {
    for (;;) {
      if (!runners.has(id)) return;
      let l = get(id);
      if (!l || l.status !== "running" || held.has(id)) return runners.delete(id);
      const why = doneWhy(l);
      if (why) {
        runners.delete(id);
        return finish(l, why);
      }
      if (!l.queue.length) {
        await refill(l, (req) => ask(l, req));
        if (!l.queue.length) {
          runners.delete(id);
          return finish(l, "no new settings to try");
        }
        if (!save(l)) return;
      }
      const set = l.queue[0];
      const t0 = now();
      const a = await attempt(set, l.goal, (s, part) => backtest(l.source, l.symbol, l.tf, s, settingsOf(l), part));
      if (!runners.has(id)) return;
      const fresh = get(id);
      if (!fresh || fresh.status !== "running") return runners.delete(id);
      l = fresh;
      const ms = Math.max(0, now() - t0);
      l.queue = l.queue.filter((q) => setKey(q) !== setKey(set));
      const n = (l.tries.length ? l.tries[l.tries.length - 1].n : 0) + 1;
      l.tries = [...l.tries, { ...a, n, at: now(), ms }].slice(-MAX_TRIES_KEPT);
      l.elapsed = (l.elapsed || 0) + ms;
      if (a.pass) l.survivors = [...l.survivors, n];
      if (!save(l)) return;
      await sleep(pauseMs);
    }
  }

  function start(id) {
    if (runners.has(id)) return false;
    runners.add(id);
    run(id).catch(() => runners.delete(id));
    return true;
  }

  // The best passing attempt by score, for the status line.
  function summary() {
    return list().map((l) => {
      const passing = byScore(l.tries.filter((t) => t.pass));
      return {
        id: l.id,
        name: l.name,
        symbol: l.symbol,
        tf: l.tf,
        status: l.status,
        tries: l.tries.length,
        max: l.maxTries,
        survivors: l.survivors.length,
        best: passing.length && passing[0].oos ? passing[0].oos.pf : null,
      };
    });
  }

  const init = () => list().filter((l) => l.status === "running").forEach((l) => start(l.id));
  const running = (id) => runners.has(id);

  return { list, get, summary, create, pause, resume, remove, init, start, running, judge, score };
}

// Set by the page once its loops run; the chat's start_loop calls it.
export const loopTool = { start: null };

// The assistant's start_loop: the named strategy (exact name, else the first containing it) on
// the given or the active chart's market; the answer is what the model reads.
export function startLoopAnswer(loops, args = {}, { strategies = [], chart = {}, commission = 0 } = {}) {
  const coded = strategies.filter((s) => s && s.source);
  const want = String(args.strategy ?? "").toLowerCase();
  const s = coded.find((x) => String(x.name).toLowerCase() === want) || (want ? coded.find((x) => String(x.name).toLowerCase().includes(want)) : null);
  if (!s)
    return {
      error: `no coded strategy called "${args.strategy ?? ""}"`,
      strategies: coded.slice(0, 20).map((x) => x.name),
      hint: "Use one of these names, or write the strategy first (write_strategy).",
    };
  const r = loops.create({
    strategy: s,
    symbol: args.symbol || chart.symbol,
    tf: args.timeframe || chart.tf,
    side: args.side,
    goal: { pf: args.profit_factor, dd: args.max_drawdown, trades: args.min_trades },
    hours: args.hours,
    maxTries: args.max_attempts,
    commission,
  });
  if (!r.ok) return { error: r.error };
  const l = r.loop;
  return {
    started: true,
    loop: l.id,
    inputs: l.defs.map((d) => `${d.name}=${d.value}`),
    max_attempts: l.maxTries,
    until_utc: new Date(l.until).toISOString().slice(0, 16).replace("T", " "),
    note: "It runs by itself (the engine runs every try; you are asked for new ideas every few rounds). The trader watches the board; tell them in a line what it will judge and when it ends. Do not wait for it.",
  };
}
