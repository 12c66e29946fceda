// The tuning loop's rules: the seeded random source, how settings are drawn, mutated and
// neighboured, the gates an attempt must pass, its scores, the queue refill, one attempt, and the
// prop-firm simulation of the board. No DOM and no store: the runner and the board call in.

import { replayPnls } from "./figures.js";

export const STAGES = [
  { id: "runs", label: "Runs" },
  { id: "trades", label: "Enough trades" },
  { id: "pf", label: "Profit factor" },
  { id: "dd", label: "Drawdown" },
  { id: "walk", label: "Walk-forward" },
  { id: "unseen", label: "Never seen" },
  { id: "stable", label: "Neighbours" },
  { id: "mc", label: "Reshuffles" },
];

export const FIRMS = [
  { id: "ftmo", name: "FTMO", target: 10, daily: 5, total: 10, minDays: 4, days: 30 },
  { id: "the5ers", name: "The5ers", target: 8, daily: 5, total: 10, minDays: 3, days: 60 },
];

export const START_BALANCE = 10000;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const finite = (v) => typeof v === "number" && Number.isFinite(v);
export const r2 = (v) => (finite(v) ? Math.round(v * 100) / 100 : null);
const sig4 = (v) => Number(v.toPrecision(4));

// 32-bit xorshift; each call gives a number in [0, 1).
export function rng(seed) {
  let x = Number(seed) >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return (x % 1e9) / 1e9;
  };
}

export function nudge(value, factor) {
  if (Number.isInteger(value)) {
    const r = Math.round(value * factor);
    return value > 0 ? Math.max(1, r) : r;
  }
  return sig4(value * factor);
}

// `defs` are the scanner's inputs, [{name, value}].
export function randomSet(defs, random) {
  const out = {};
  for (const { name, value } of defs) {
    out[name] = value === 0 ? Math.round((random() * 2 - 1) * 1000) / 1000 : nudge(value, 0.5 + 1.5 * random());
  }
  return out;
}

export function mutate(set, random) {
  const out = {};
  for (const [k, v] of Object.entries(set)) out[k] = random() < 0.6 ? nudge(v, 0.75 + 0.5 * random()) : v;
  return out;
}

export function neighbours(set) {
  const out = [];
  for (const [k, v] of Object.entries(set)) {
    const steps = Number.isInteger(v) ? [v - Math.max(1, Math.round(Math.abs(v) / 10)), v + Math.max(1, Math.round(Math.abs(v) / 10))] : [sig4(v * 0.9), sig4(v * 1.1)];
    for (const n of steps) {
      if (n === v || (Number.isInteger(v) && v > 0 && n < 1)) continue;
      out.push({ ...set, [k]: n });
    }
  }
  return out.slice(0, 8);
}

export const setKey = (set) =>
  Object.keys(set)
    .sort()
    .map((k) => `${k}=${set[k]}`)
    .join("&");

// The largest fall from a peak, in percent of that peak (peaks above 0 only).
export const maxDD = (profits, start = START_BALANCE) => replayPnls(profits, start).dd;

// The drawdown that 95% of reshuffled trade orders stay under.
export function mcDD(profits, start = START_BALANCE, runs = 300, seed = 7) {
  if (profits.length < 2) return maxDD(profits, start);
  const random = rng(seed);
  const dds = [];
  const order = profits.slice();
  for (let i = 0; i < runs; i++) {
    for (let j = order.length - 1; j > 0; j--) {
      const k = Math.floor(random() * (j + 1));
      [order[j], order[k]] = [order[k], order[j]];
    }
    dds.push(maxDD(order, start));
  }
  dds.sort((a, b) => a - b);
  return dds[Math.floor(0.95 * runs) - 1];
}

export function pfOf(stats) {
  if (!stats) return null;
  if (stats.profit_factor != null) return stats.profit_factor;
  return stats.trades > 0 && stats.net > 0 ? 9 : 0;
}

export const pfText = (pf) => (!finite(pf) ? "—" : pf >= 9 ? "∞" : pf.toFixed(2));

// What an attempt keeps of a part's statistics.
export function partOf(stats) {
  return { trades: stats ? stats.trades | 0 : 0, pf: r2(pfOf(stats)), dd: r2(stats && stats.max_drawdown_pct), net: r2(stats && stats.net) };
}

export function clampGoal(goal = {}) {
  const n = (v, d) => (finite(Number(v)) && v !== null && v !== "" ? Number(v) : d);
  return {
    pf: clamp(n(goal.pf, 1.5), 1, 5),
    dd: clamp(n(goal.dd, 20), 1, 80),
    trades: Math.round(clamp(n(goal.trades, 30), 10, 2000)),
  };
}

export const tradesNeeded = (goal) => Math.max(5, Math.ceil(0.7 * goal.trades));
export const unseenTradesNeeded = (goal) => Math.max(3, Math.ceil(0.15 * goal.trades));
export const unseenPfNeeded = (goal) => Math.max(1.1, 0.75 * goal.pf);

// Gate by gate; a missing measurement stops as pending at its gate.
export function judge(a, goal) {
  const passed = [];
  const stop = (stage, reason) => ({ pass: false, pending: false, stage, reason, passed });
  const wait = (stage) => ({ pass: false, pending: true, stage, reason: "", passed });
  if (a.error) return stop("runs", "the code did not run: " + String(a.error).slice(0, 120));
  if (!a.is) return wait("runs");
  passed.push("runs");
  const is = a.is;
  const need = tradesNeeded(goal);
  if (!(is.trades >= need)) return stop("trades", `${is.trades} trades in the tuned part, needs ${need}`);
  passed.push("trades");
  if (!(is.pf >= goal.pf)) return stop("pf", `profit factor ${pfText(is.pf)} in the tuned part, under ${goal.pf}`);
  passed.push("pf");
  if (!((is.dd || 0) <= goal.dd)) return stop("dd", `drawdown ${is.dd}%, over ${goal.dd}%`);
  passed.push("dd");
  if (!Array.isArray(a.w)) return wait("walk");
  const bad = a.w.filter((net) => !(net > 0)).length;
  if (bad >= 2) return stop("walk", `lost money (or never traded) in ${bad} of 3 walk-forward windows`);
  passed.push("walk");
  if (!a.oos) return wait("unseen");
  const o = a.oos;
  const k = unseenTradesNeeded(goal);
  if (!(o.trades >= k)) return stop("unseen", `${o.trades} trades on the never-seen part, needs ${k}`);
  const kpf = unseenPfNeeded(goal);
  if (!(o.pf >= kpf)) return stop("unseen", `profit factor ${pfText(o.pf)} on the never-seen part, under ${kpf.toFixed(2)}`);
  if (!((o.dd || 0) <= goal.dd)) return stop("unseen", `drawdown ${o.dd}% on the never-seen part, over ${goal.dd}%`);
  passed.push("unseen");
  if (typeof a.nb !== "string") return wait("stable");
  const [good, all] = a.nb.split("/").map(Number);
  if (all > 0 && good < Math.ceil(0.66 * all)) return stop("stable", `only ${good} of ${all} neighbouring settings make money: a lucky spike`);
  passed.push("stable");
  if (!finite(a.mc)) return wait("mc");
  const limit = r2(1.25 * goal.dd);
  if (a.mc > 1.25 * goal.dd) return stop("mc", `1 in 20 reshuffled trade orders reaches ${r2(a.mc)}% drawdown (limit ${limit}%)`);
  passed.push("mc");
  return { pass: true, pending: false, stage: "done", reason: "", passed };
}

const passedOf = (a) => (Array.isArray(a.passed) ? a.passed.length : 0);

export function score(a) {
  const is = a.is || {};
  const oos = a.oos || {};
  return passedOf(a) * 10 + Math.min(5, is.pf || 0) + Math.min(5, oos.pf || 0) - (is.dd || 0) / 20;
}

export function scoreOf(a, goal) {
  if (a.pass) return 100;
  const is = a.is || {};
  const oos = a.oos || {};
  let p = 0.5;
  if (a.stage === "runs") p = 0;
  else if (a.stage === "trades") p = (is.trades || 0) / tradesNeeded(goal);
  else if (a.stage === "pf") p = (is.pf || 0) / goal.pf;
  else if (a.stage === "dd") p = finite(is.dd) ? goal.dd / Math.max(0.01, is.dd) : 99;
  else if (a.stage === "unseen") p = (oos.pf || 0) / unseenPfNeeded(goal);
  const pct = Math.round(((passedOf(a) + clamp(p, 0, 1)) / STAGES.length) * 100);
  return clamp(pct, 1, 99);
}

export const byScore = (tries) => tries.slice().sort((a, b) => score(b) - score(a));

const NUMBER = String.raw`[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?`;
const escRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The first `input <name> = <number>` line of each name gets the new value.
export function setInputLines(source, set) {
  let text = String(source ?? "");
  for (const [name, value] of Object.entries(set)) {
    const re = new RegExp(String.raw`^([ \t]*input[ \t]+${escRe(name)}[ \t]*=[ \t]*)${NUMBER}`, "m");
    text = text.replace(re, (_, head) => head + value);
  }
  return text;
}

// The name (optionally quoted) followed by a colon and a number, else the input line.
export function setInputs(source, set) {
  let text = String(source ?? "");
  for (const [name, value] of Object.entries(set)) {
    const re = new RegExp(String.raw`(?<![\w.])(["'\x60]?${escRe(name)}["'\x60]?\s*:\s*)${NUMBER}`);
    if (re.test(text)) text = text.replace(re, (_, head) => head + value);
    else text = setInputLines(text, { [name]: value });
  }
  return text;
}

export const defaultsOf = (defs) => Object.fromEntries(defs.map((d) => [d.name, d.value]));

// The assistant's sets: only the strategy's inputs with finite numbers; empty sets dropped.
export function cleanSets(sets, defs) {
  const names = new Set(defs.map((d) => d.name));
  const out = [];
  for (const s of Array.isArray(sets) ? sets.slice(0, 8) : []) {
    if (!s || typeof s !== "object") continue;
    const kept = Object.fromEntries(Object.entries(s).filter(([k, v]) => names.has(k) && finite(v)));
    if (Object.keys(kept).length) out.push(kept);
  }
  return out;
}

// The reply's text as JSON, code fences removed; null when unreadable.
export function readIdeas(text) {
  const body = String(text ?? "")
    .trim()
    .replace(/^```[a-z]*\s*/i, "")
    .replace(/\s*```$/, "");
  try {
    const j = JSON.parse(body);
    return j && typeof j === "object" ? { sets: Array.isArray(j.sets) ? j.sets : [], note: typeof j.note === "string" ? j.note : "" } : null;
  } catch (_) {
    return null;
  }
}

export const loopGoalText = (g) => `profit factor ${g.pf}+, drawdown under ${g.dd}%, at least ${g.trades} trades`;

// The "loopnext" request: vars and the one user message.
export function ideasRequest(loop) {
  const best = byScore(loop.tries)
    .slice(0, 12)
    .map((t) => ({ set: t.set, got_to: t.stage, why: t.reason, tuned: t.is, unseen: t.oos }));
  return {
    vars: {
      strategy: loop.stratName,
      inputs: JSON.stringify(defaultsOf(loop.defs)),
      goal: loopGoalText(loop.goal),
      market: `${loop.symbol} ${loop.tf}`,
      tools: false,
    },
    messages: [{ role: "user", content: JSON.stringify({ tried: loop.tries.length, best }).slice(0, 12000) }],
  };
}

// Fills the queue when empty; `ask()` gives the assistant's ideas ({sets, note, usage}) or null.
// Changes `loop` in place and returns how many settings were added.
export async function refill(loop, ask = async () => null) {
  const tries = loop.tries;
  const random = rng(loop.seed + 7919 * tries.length);
  const known = new Set([...(loop.seen || []), ...tries.map((t) => setKey(t.set))]);
  const added = [];
  const add = (set) => {
    const key = setKey(set);
    if (known.has(key)) return;
    known.add(key);
    added.push(key);
    loop.queue.push(set);
  };
  if (!tries.length) add(defaultsOf(loop.defs));
  const batch = Math.floor(tries.length / 10);
  if (batch > 0 && batch % 3 === 0 && loop.askedBatch !== batch) {
    loop.askedBatch = batch;
    let ideas = null;
    try {
      ideas = await ask(ideasRequest(loop));
    } catch (_) {
      ideas = null;
    }
    if (ideas) {
      const ai = loop.ai || (loop.ai = { calls: 0, input: 0, output: 0, notes: [] });
      const u = ideas.usage || {};
      ai.calls += 1;
      ai.input += Number(u.prompt_tokens) || 0;
      ai.output += Number(u.completion_tokens) || 0;
      if (ideas.note) ai.notes = [String(ideas.note).slice(0, 240), ...ai.notes].slice(0, 6);
      for (const s of cleanSets(ideas.sets, loop.defs)) add(s);
    }
  }
  const best = byScore(tries).slice(0, 4);
  for (let r = 0; r < 60 && loop.queue.length < 10; r++) {
    if (best.length && r % 2 === 0) add(mutate(best[r % best.length].set, random));
    else add(randomSet(loop.defs, random));
  }
  loop.seen = [...(loop.seen || []), ...added].slice(-1500);
  return added.length;
}

// Every k-th point, k the length over 48 (at least 1), plus the last.
export function thinCurve(values) {
  const k = Math.max(1, Math.floor(values.length / 48));
  const out = [];
  for (let i = 0; i < values.length; i += k) out.push(r2(values[i]));
  if (values.length && (values.length - 1) % k !== 0) out.push(r2(values[values.length - 1]));
  return out;
}

const equityOf = (report) => ((report && report.equity) || []).map((p) => (Array.isArray(p) ? p[1] : p)).filter(finite);
const errorOf = (reply) => (reply && (reply.error || (reply.failure && reply.failure.message))) || "backtest failed";
const ran = (reply) => reply && reply.ok === true && reply.report && reply.report.stats;

// One attempt: `bt(set, part)` gives the API client's reply (or throws). Runs only what the gates
// still need, in the gates' order.
export async function attempt(set, goal, bt) {
  const call = (s, part) => Promise.resolve().then(() => bt(s, part)).catch((e) => ({ ok: false, error: String((e && e.message) || e) }));
  const a = { set, is: null, curve: [], w: null, oos: null, oosCurve: [], trades: [], days: null, nb: null, mc: null };
  const first = await call(set, "is");
  let isTrades = [];
  if (!ran(first)) a.error = String(errorOf(first));
  else {
    a.is = partOf(first.report.stats);
    a.curve = thinCurve(equityOf(first.report));
    isTrades = first.report.trades || [];
  }
  let j = judge(a, goal);
  if (j.pending && j.stage === "walk") {
    const ws = await Promise.all(["w1", "w2", "w3"].map((p) => call(set, p)));
    a.w = ws.map((r) => (ran(r) ? r2(r.report.stats.net) : null));
    j = judge(a, goal);
  }
  if (j.pending && j.stage === "unseen") {
    const o = await call(set, "oos");
    a.oos = ran(o) ? partOf(o.report.stats) : { trades: 0, pf: null, dd: null, net: null };
    a.oosCurve = ran(o) ? thinCurve(equityOf(o.report)) : [];
    const all = [...isTrades, ...(ran(o) ? o.report.trades || [] : [])];
    a.trades = all.map((t) => Math.round(t.pnl * 100) / 100).slice(-400);
    const times = all.map((t) => t.exit_time ?? t.entry_time).filter(finite);
    a.days = times.length ? Math.max(1, (Math.max(...times) - Math.min(...times)) / 86400) : 1;
    a.days = r2(a.days);
    j = judge(a, goal);
  }
  if (j.pending && j.stage === "stable") {
    const near = neighbours(set);
    let good = 0;
    for (const n of near) {
      const r = await call(n, "is");
      if (ran(r) && pfOf(r.report.stats) >= 1) good++;
    }
    a.nb = `${good}/${near.length}`;
    j = judge(a, goal);
  }
  if (j.pending && j.stage === "mc") {
    a.mc = r2(mcDD(a.trades, START_BALANCE));
    j = judge(a, goal);
  }
  return { ...a, pass: j.pass, stage: j.stage, reason: j.reason, passed: j.passed };
}

// ---- the board's figures

export const tradesPerDay = (count, days) => Math.max(0.05, days ? count / days : count / Math.max(20, count));

// Challenges played from `results` (percent of the account per trade).
export function propSim(results, perDay, firm, { runs = 1000, seed = 11, size = 1 } = {}) {
  if (!results || !results.length) return { pass: 0, days: null, runs: 0 };
  const random = rng(seed);
  const passDays = [];
  for (let run = 0; run < runs; run++) {
    let total = 0;
    for (let day = 1; day <= firm.days; day++) {
      const n = Math.max(0, Math.round(perDay + (random() - 0.5) * perDay));
      let daySum = 0;
      let failed = false;
      for (let t = 0; t < n; t++) {
        const x = results[Math.floor(random() * results.length)] * size;
        daySum += x;
        total += x;
        if (daySum <= -firm.daily || total <= -firm.total) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      if (total >= firm.target && day >= firm.minDays) {
        passDays.push(day);
        break;
      }
    }
  }
  passDays.sort((a, b) => a - b);
  return { pass: Math.round((passDays.length / runs) * 100), days: passDays.length ? passDays[Math.floor(passDays.length / 2)] : null, runs };
}

// Grid steps: the range over 4, rounded to 1, 2, 5 or 10 times a power of ten.
export function niceStep(range) {
  const raw = range / 4;
  if (!(raw > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(raw));
  const m = raw / p;
  return (m < 1.5 ? 1 : m < 3 ? 2 : m < 7 ? 5 : 10) * p;
}

// The zoom factor of one wheel event, limited to e^±0.4.
export const wheelZoom = (delta, ctrl = false) => Math.exp(clamp(delta * (ctrl ? 0.01 : 0.0018), -0.4, 0.4));

// An attempt's equity as [x, balance] points: the tuned part over 0 to 0.7 of the width, the
// never-seen part continued from the tuned end over 0.7 to 1.
export function curvePoints(a) {
  const c = (a && a.curve) || [];
  const o = (a && a.oosCurve) || [];
  const span = (vals, from, to, base) => vals.map((u, i) => [from + ((to - from) * i) / Math.max(1, vals.length - 1), base + u]);
  const tuned = span(c, 0, 0.7, 0);
  const unseen = c.length && o.length ? span(o, 0.7, 1, c[c.length - 1] - o[0]) : [];
  return { tuned, unseen };
}

// The attempt whose curve point lies nearest the pointer (`at(x, balance)` gives pixels), within
// `limit` pixels; the newest wins a tie.
export function nearestTry(tries, at, pointer, limit = 14) {
  let best = null;
  let bestD = limit;
  for (const a of tries) {
    const { tuned, unseen } = curvePoints(a);
    for (const [x, u] of [...tuned, ...unseen]) {
      const [px, py] = at(x, u);
      const d = Math.hypot(px - pointer[0], py - pointer[1]);
      if (d <= bestD) (bestD = d), (best = a);
    }
  }
  return best;
}

// The hover text of an attempt, one line each.
export function tipLines(a, stageLabel = (id) => id) {
  const part = (p) => `PF ${pfText(p && p.pf)} · DD ${p && p.dd != null ? p.dd : "—"}% · ${p ? p.trades : 0} trades`;
  return [
    a.pass ? `#${a.n} · survived` : `#${a.n} · fell at ${stageLabel(a.stage)}`,
    Object.entries(a.set || {})
      .map(([k, v]) => `${k} ${v}`)
      .join(" · "),
    `Tuned ${part(a.is)}${a.oos ? ` · never seen PF ${pfText(a.oos.pf)}` : ""}`,
  ];
}
