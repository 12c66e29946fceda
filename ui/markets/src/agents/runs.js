// The rig run journal: one compact record per agent run, kept in the store under "rigRuns"
// (oldest first, at most 150). It measures how sent orders fared, labels runs that look wrong,
// picks runs for a second model to review and sums the reviews up. Everything reads and writes
// the whole list at once from the page's single thread, parsing it only when it changed elsewhere.
import { store } from "../store.js";

export const RUNS_KEY = "rigRuns";
export const RUNS_MAX = 150;
export const WINDOWS = [
  ["m15", 15],
  ["h1", 60],
  ["h4", 240],
];
const MIN = 60000;
const LATE_MS = 30 * MIN;
const CAUSES = new Set(["prompt", "tool_description", "result_format", "missing_data", "model_limit", "none"]);
const VERDICTS = new Set(["good", "mixed", "bad"]);
const SCORES = ["own_first", "reason", "focus", "tools", "job"];
const READING = /^(get_|scan_|multi_|session_|correlation|event_)/;
const ACCOUNT_LINE = /^(account|balance|equity|free_margin|margin[a-z_]*|login|server|broker)\s*:.*$/gim;

// A value that is not text is written as JSON first; a long text keeps `max` characters and "…".
export function cut(value, max) {
  let text;
  if (typeof value === "string") text = value;
  else if (value === undefined || value === null) text = "";
  else {
    try {
      text = JSON.stringify(value) ?? "";
    } catch (_) {
      text = String(value);
    }
  }
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

export function maskAccountLines(text) {
  return String(text).replace(ACCOUNT_LINE, (line) => `${line.slice(0, line.indexOf(":")).trimEnd()}: (not recorded)`);
}

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const orNull = (v) => (v === undefined ? null : v);
const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const randomId = () => Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join("");

// The list as last written or read, with its stored text: while the stored text is the same
// string, the list is not parsed again (a full journal is megabytes of JSON).
let cache = { text: null, runs: [] };

function readAll() {
  const text = store.text(RUNS_KEY);
  if (text !== null && text === cache.text) return cache.runs.slice();
  const runs = store.get(RUNS_KEY, []);
  const list = Array.isArray(runs) ? runs.filter((r) => r && typeof r === "object") : [];
  cache = { text, runs: list };
  return list.slice();
}

// A refused write drops the cache: its records may have been changed in place for it.
function writeAll(runs) {
  if (!store.set(RUNS_KEY, runs)) {
    cache = { text: null, runs: [] };
    return false;
  }
  cache = { text: store.text(RUNS_KEY), runs: runs.slice() };
  return true;
}

function stepOf(step) {
  const s = obj(step);
  const out = s.out;
  const failed = s.ok === false || (out && typeof out === "object" && !Array.isArray(out) && "error" in out && out.error);
  const args = obj(s.args);
  return {
    name: String(s.name ?? ""),
    symbol: typeof args.symbol === "string" && args.symbol ? args.symbol : null,
    args: cut(s.args ?? {}, 300),
    ok: !failed,
    out: cut(out, 400),
    ms: num(s.ms),
  };
}

function orderOf(order) {
  const o = obj(order);
  const pick = (k) => orNull(o[k]);
  return {
    symbol: pick("symbol"),
    side: pick("side"),
    volume: pick("volume"),
    entry: pick("entry"),
    sl: pick("sl"),
    tp: pick("tp"),
    result: pick("result"),
    what: pick("what"),
    ticket: pick("ticket"),
    ms: pick("ms"),
  };
}

export function labelsOf(record) {
  const labels = [];
  const add = (l) => {
    if (!labels.includes(l)) labels.push(l);
  };
  if (record.kind === "quiet") add("quiet");
  if (record.kind === "error") add("run_failed");
  if (record.maxRounds !== null && record.maxRounds > 0 && record.tools.length >= record.maxRounds) add("round_cap");
  const failures = new Map();
  for (const t of record.tools) if (!t.ok) failures.set(t.name, (failures.get(t.name) || 0) + 1);
  if ([...failures.values()].some((n) => n >= 2)) add("tool_error_repeated");
  if (record.orders.some((o) => o.result === "refused")) add("order_refused");
  const read = new Set(record.tools.filter((t) => READING.test(t.name) && t.symbol).map((t) => t.symbol.toUpperCase()));
  const sawPositions = record.tools.some((t) => t.name === "get_positions");
  if (!sawPositions && record.orders.some((o) => o.symbol && !read.has(String(o.symbol).toUpperCase()))) add("acted_without_reading");
  return labels;
}

export function recordRigRun(run = {}) {
  const r = obj(run);
  const record = {
    v: 1,
    id: typeof r.id === "string" && r.id ? r.id : randomId(),
    at: num(r.at) ?? Date.now(),
    rig: orNull(r.rig),
    name: orNull(r.name),
    kind: orNull(r.kind),
    level: orNull(r.level),
    task: orNull(r.task),
    model: orNull(r.model),
    ms: num(r.ms),
    delta: list(r.delta).slice(0, 20).map((d) => cut(d, 200)),
    shown: obj(r.shown),
    tools: list(r.tools).slice(0, 40).map(stepOf),
    said: cut(r.said, 1200),
    orders: list(r.orders).slice(0, 10).map(orderOf),
    px: obj(r.px),
    maxRounds: num(r.maxRounds),
    outcome: {},
    rounds: num(r.rounds),
    tokens: r.tokens && typeof r.tokens === "object" ? r.tokens : null,
  };
  if (r.msg !== undefined && r.msg !== null) record.msg = cut(maskAccountLines(cut(r.msg, Infinity)), 8000);
  if (r.vars !== undefined && r.vars !== null) record.vars = r.vars;
  record.labels = labelsOf(record);
  const runs = readAll();
  runs.push(record);
  let kept = runs.length > RUNS_MAX ? runs.slice(runs.length - RUNS_MAX) : runs;
  // A full browser storage refuses the whole list: older records give way, ten at a time, so the
  // newest run is kept and the journal does not stop growing at its last stored state.
  while (!writeAll(kept) && kept.length > 1) kept = kept.slice(Math.min(10, kept.length - 1));
  return record;
}

export function listRigRuns(rig) {
  const runs = readAll();
  return rig === undefined || rig === null ? runs : runs.filter((r) => r.rig === rig);
}

function rOf(record, px) {
  const out = {};
  for (const o of list(record.orders)) {
    if (o.result !== "sent" || (o.side !== "buy" && o.side !== "sell") || !o.symbol) continue;
    const price = px[o.symbol];
    const stop = Number(o.sl);
    if (!(price > 0) || !(stop > 0)) continue;
    const entry = Number(o.entry) > 0 ? Number(o.entry) : Number(obj(record.px)[o.symbol]);
    const risk = Math.abs(entry - stop);
    if (!(entry > 0) || !(risk > 0)) continue;
    const dir = o.side === "sell" ? -1 : 1;
    out[o.symbol] = Math.round((((price - entry) * dir) / risk) * 100) / 100;
  }
  return out;
}

export function updateRunOutcomes(priceOf, now = Date.now()) {
  const runs = readAll();
  let changed = false;
  for (const record of runs) {
    const outcome = obj(record.outcome);
    for (const [key, minutes] of WINDOWS) {
      if (outcome[key]) continue;
      const age = now - Number(record.at);
      if (!(age >= minutes * MIN) || age > minutes * MIN + LATE_MS) continue;
      const px = {};
      for (const symbol of Object.keys(obj(record.px))) {
        let p;
        try {
          p = Number(priceOf(symbol));
        } catch (_) {
          p = NaN;
        }
        if (p > 0) px[symbol] = p;
      }
      if (!Object.keys(px).length) continue;
      const r = rOf(record, px);
      outcome[key] = Object.keys(r).length ? { px, r } : { px };
      record.outcome = outcome;
      changed = true;
    }
  }
  if (changed) writeAll(runs);
  return changed;
}

export function pickRunsToReview(rig, count = 5) {
  const open = listRigRuns(rig).filter((r) => !r.review);
  const ranked = [];
  open.forEach((r, i) => {
    const labels = list(r.labels);
    let p;
    if (labels.some((l) => l !== "quiet")) p = 3;
    else if (list(r.orders).length) p = 2;
    else if (r.kind === "quiet" || labels.includes("quiet")) p = i % 10 === 0 ? 0.5 : 0;
    else p = 1;
    if (p > 0) ranked.push({ r, p });
  });
  ranked.sort((a, b) => b.p - a.p || b.r.at - a.r.at);
  return ranked.slice(0, count).map((x) => x.r);
}

export function parseRunReview(text) {
  const t = String(text ?? "");
  const a = t.indexOf("{");
  const b = t.lastIndexOf("}");
  if (a < 0 || b <= a) return null;
  let o;
  try {
    o = JSON.parse(t.slice(a, b + 1));
  } catch (_) {
    return null;
  }
  if (!o || typeof o !== "object" || Array.isArray(o) || !o.scores || typeof o.scores !== "object") return null;
  const scores = {};
  for (const k of SCORES) scores[k] = [0, 1, 2].includes(o.scores[k]) ? o.scores[k] : null;
  const distraction = o.distraction === undefined || o.distraction === null || o.distraction === "null" ? null : cut(o.distraction, 200);
  return {
    scores,
    verdict: VERDICTS.has(o.verdict) ? o.verdict : null,
    should: cut(o.should ?? "", 400),
    cause: CAUSES.has(o.cause) ? o.cause : "none",
    distraction,
  };
}

export function saveRunReview(id, review, model, now = Date.now()) {
  const runs = readAll();
  const record = runs.find((r) => r.id === id);
  if (!record) return false;
  record.review = { ...review, at: now, model: model ?? null };
  writeAll(runs);
  return true;
}

export function runReviewSummary(rig) {
  const verdicts = { good: 0, mixed: 0, bad: 0 };
  const causes = new Map();
  let reviewed = 0;
  for (const r of listRigRuns(rig)) {
    if (!r.review) continue;
    reviewed += 1;
    if (VERDICTS.has(r.review.verdict)) verdicts[r.review.verdict] += 1;
    const c = r.review.cause;
    if (c && c !== "none") causes.set(c, (causes.get(c) || 0) + 1);
  }
  return { reviewed, verdicts, causes: [...causes.entries()].sort((a, b) => b[1] - a[1]) };
}

const pad = (n) => String(n).padStart(2, "0");
export function utcMinute(ms) {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
}

export function runForReview(record) {
  const r = obj(record);
  return {
    kind: r.kind,
    at_utc: utcMinute(Number(r.at) || 0),
    delta: list(r.delta),
    shown: obj(r.shown),
    tools: list(r.tools).map((t) => ({ name: t.name, args: t.args, ok: t.ok, out: t.out })),
    said: r.said ?? "",
    orders: list(r.orders),
    prices: obj(r.px),
    outcome: obj(r.outcome),
    labels: list(r.labels),
  };
}
