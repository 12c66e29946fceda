// The AI agents' pure rules: the spec check, names and tags, progress, snapshots and what changed,
// the state block the model reads, the episode log and its digest, notes and spend. Nothing here
// touches the page, the desk or the model.
export const AGENT_LEVELS = ["suggest", "confirm", "mandate", "free"];
export const LEVEL_NAMES = { suggest: "Ideas only", confirm: "Ask first", mandate: "Auto", free: "Free" };
export const WAKES = [1, 5, 15, 60];
export const PERIODS = ["day", "week", "month"];
export const SKIP_MAX = 4;
export const AGENTS_MAX = 20;
export const TFS = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];
export const AGENT_TOOLS = [
  "get_quote", "get_facts", "get_bars", "get_indicator", "get_positions", "get_other_trades", "get_journal", "get_risk", "get_gate_log",
  "get_calendar", "get_lens", "get_news", "get_economic_calendar", "scan_markets", "multi_timeframe", "get_levels", "session_stats",
  "correlation", "explain_position_risk", "event_context", "manage_position", "recall", "remember", "ws_list", "ws_read", "ws_search",
  "ws_write", "export_bars", "propose_order", "get_situation", "execution_cost", "more_tools", "arm_trigger", "list_triggers",
  "disarm_trigger", "set_trade_plan", "list_strategies", "read_strategy", "save_finding", "propose_strategy_change",
];

const MIN = 60000;
const HOUR = 60 * MIN;
const SYMBOL = /^[A-Za-z0-9._#-]{2,20}$/;

export const cleanText = (v) => String(v ?? "").replace(/[\u0000-\u001f\u007f]/g, " ").replace(/\s+/g, " ").trim();
const list = (v) => (Array.isArray(v) ? v : []);
const finite = (v) => typeof v === "number" && Number.isFinite(v);
const round2 = (v) => Math.round(v * 100) / 100;
const pad = (n) => String(n).padStart(2, "0");
export const hhmm = (ms) => {
  const d = new Date(ms);
  return `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
};
export const whenText = (ms) => {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${hhmm(ms)}`;
};
export const dayKey = (ms) => whenText(ms).slice(0, 10);
export const randomBase36 = (n = 8) => Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join("");

export const levelName = (level) => LEVEL_NAMES[level] || LEVEL_NAMES.suggest;
export const tagOf = (agent) => `worker:${agent.id}`;
export function commentOf(agent) {
  const name = String((agent && agent.name) || "").replace(/[^A-Za-z0-9_ .-]/g, "");
  return `AR:${name || "rig"}`.slice(0, 31);
}

export function slugOf(name) {
  const s = String(name || "").toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 30).replace(/-+$/g, "");
  return s || "agent";
}

export function splitSymbols(v) {
  const raw = Array.isArray(v) ? v.map((s) => String(s ?? "").trim()) : String(v ?? "").split(/[\s,]+/);
  const out = [];
  for (const s of raw) if (s && !out.includes(s)) out.push(s);
  return out;
}

const numberOr = (v, fallback) => (v === undefined || v === null || v === "" ? fallback : Number(v));

// Checks a spec; returns the agent (level "suggest", not running) or the issues, each a phrase.
export function makeAgent(spec = {}, { now = Date.now(), id = `ab_${randomBase36()}`, account = null } = {}) {
  const s = spec && typeof spec === "object" ? spec : {};
  const issues = [];
  const name = cleanText(s.name).slice(0, 40);
  if (!name) issues.push("a name");
  const goal = cleanText(s.goal).slice(0, 600);
  if (goal.length < 3) issues.push("the job in your words");
  const symbols = splitSymbols(s.symbols);
  if (!symbols.length) issues.push("at least one market");
  else if (symbols.length > 6) issues.push("at most 6 markets");
  if (symbols.some((x) => !SYMBOL.test(x))) issues.push("market names like XAUUSD or EURUSDm");
  const l = s.limits && typeof s.limits === "object" ? s.limits : s;
  const risk = numberOr(l.risk, 0.5);
  if (!(risk >= 0.05 && risk <= 5)) issues.push("risk per trade between 0.05% and 5%");
  const lots = numberOr(l.lots, 1);
  if (!(lots >= 0.01 && lots <= 100)) issues.push("max lots between 0.01 and 100");
  const trades = numberOr(l.trades, 3);
  if (!(Number.isInteger(trades) && trades >= 1 && trades <= 20)) issues.push("trades a day, a whole number from 1 to 20");
  const weekLoss = numberOr(l.weekLoss, 0);
  if (!(weekLoss >= 0)) issues.push("a weekly loss stop of 0 (off) or more");
  const target = numberOr(s.target, null);
  if (target !== null && !(target >= 0)) issues.push("the aim as an amount, like 150");
  if (issues.length) return { issues };
  const every = WAKES.includes(Number(s.every)) ? Number(s.every) : 15;
  const agent = {
    id,
    name,
    goal,
    strategy: s.strategy ? cleanText(s.strategy).slice(0, 80) || null : null,
    symbols,
    tf: TFS.includes(s.tf) ? s.tf : "M15",
    every,
    limits: { risk, lots, trades, weekLoss },
    target,
    period: PERIODS.includes(s.period) ? s.period : "week",
    level: "suggest",
    running: false,
    why: null,
    account,
    created: now,
    startedAt: null,
    levelAt: now,
    nextAt: null,
    lastAt: null,
    quietAt: null,
    saidAt: null,
    last: "",
    wakes: 0,
    skips: 0,
    skipped: 0,
    chat: [],
    mem: [],
    folder: `agents/${slugOf(name)}`,
    model: null,
    effort: null,
    ep: [],
    digest: "",
    thesis: {},
    trig: [],
    spend: {},
    udig: [],
  };
  return { agent, issues: [] };
}

// The start of the period containing `now`, UTC: the day, the week from Monday, the month.
export function periodStart(period, now) {
  const d = new Date(now);
  const day = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate());
  if (period === "day") return day;
  if (period === "month") return Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), 1);
  return day - ((d.getUTCDay() + 6) % 7) * 24 * HOUR;
}

export function ownPositions(agent, account) {
  const tag = tagOf(agent);
  return list(account && account.positions).filter((p) => p && p.requester === tag);
}

export function ownClosed(agent, account) {
  const tag = tagOf(agent);
  return list(account && account.history).filter((d) => d && d.requester === tag && Number(d.close_ms) >= Number(agent.created || 0));
}

export function progress(agent, account, now = Date.now()) {
  const open = ownPositions(agent, account);
  const closed = ownClosed(agent, account);
  const openPnl = open.reduce((s, p) => s + (Number(p.pnl) || 0), 0);
  const since = (t) => closed.filter((d) => Number(d.close_ms) >= t).reduce((s, d) => s + (Number(d.pnl) || 0), 0);
  return {
    net: round2(closed.reduce((s, d) => s + (Number(d.pnl) || 0), 0) + openPnl),
    period: round2(since(periodStart(agent.period, now)) + openPnl),
    week: round2(since(periodStart("week", now)) + openPnl),
    open: open.length,
    closed: closed.length,
    tickets: open.map((p) => p.ticket),
  };
}

const midOf = (q) => {
  if (!q) return null;
  const b = Number(q.bid);
  const a = Number(q.ask);
  if (b > 0 && a > 0) return (b + a) / 2;
  if (b > 0) return b;
  if (a > 0) return a;
  return null;
};
export { midOf };

export function snapshot(agent, account, quote, now = Date.now()) {
  const px = {};
  for (const s of agent.symbols) {
    const m = midOf(quote(s));
    if (m !== null) px[s] = m;
  }
  const closed = ownClosed(agent, account);
  return {
    at: now,
    px,
    open: ownPositions(agent, account).map((p) => ({ ticket: p.ticket, symbol: p.symbol, side: p.side, volume: p.volume, pnl: p.pnl, sl: p.sl ?? null, tp: p.tp ?? null })),
    closedN: closed.length,
    closedNet: round2(closed.reduce((s, d) => s + (Number(d.pnl) || 0), 0)),
  };
}

export const priceText = (p) => (!finite(p) ? "—" : p.toFixed(p >= 1000 ? 2 : p >= 10 ? 3 : 5));
const signed = (v, text) => `${v >= 0 ? "+" : "-"}${text(Math.abs(v))}`;

export function lastSnap(agent) {
  for (let i = list(agent.ep).length - 1; i >= 0; i--) if (agent.ep[i] && agent.ep[i].snap) return agent.ep[i].snap;
  return null;
}

export const NOTHING_CHANGED = "Nothing else changed: prices are where they were and you have no new fills.";

export function delta(before, now) {
  if (!before) return ["This is your first check since you were started."];
  const out = [`${Math.round((now.at - before.at) / MIN)} min since your last check (${hhmm(before.at)} UTC).`];
  let still = true;
  for (const [s, p] of Object.entries(now.px)) {
    const old = before.px ? before.px[s] : undefined;
    if (!finite(old)) {
      out.push(`${s} now ${priceText(p)}.`);
      still = false;
      continue;
    }
    const diff = p - old;
    if (Math.abs(diff) >= 0.0002 * Math.abs(old)) still = false;
    out.push(`${s} ${priceText(old)} -> ${priceText(p)} (${signed(diff, priceText)}, ${signed(old ? (diff / old) * 100 : 0, (v) => v.toFixed(2))}%).`);
  }
  const lines = out.length;
  const was = new Map(list(before.open).map((p) => [p.ticket, p]));
  for (const p of now.open) {
    const o = was.get(p.ticket);
    if (o) out.push(`Your ${p.side} ${p.symbol} #${p.ticket}: P/L ${o.pnl} -> ${p.pnl}${p.sl ? `, stop ${p.sl}` : ", no stop"}.`);
    else out.push(`New position: ${p.side} ${p.volume} ${p.symbol} #${p.ticket}, P/L ${p.pnl}.`);
  }
  const still_open = new Set(now.open.map((p) => p.ticket));
  for (const o of list(before.open)) if (!still_open.has(o.ticket)) out.push(`Closed since: your ${o.side} ${o.symbol} #${o.ticket}.`);
  if (before.closedN !== now.closedN) out.push(`Closed trades: ${before.closedN} -> ${now.closedN}, closed net ${before.closedNet} -> ${now.closedNet}.`);
  if (out.length === lines && still) out.push(NOTHING_CHANGED);
  return out;
}

export function episodeLine(ep) {
  const did = list(ep.did);
  return `${hhmm(ep.at)} ${ep.kind}${ep.trigger ? ` (${ep.trigger})` : ""}: ${did.length ? `did ${did.join("; ")}. ` : ""}${ep.said || ""}`;
}

const quietLike = (ep) => !ep.trigger && !list(ep.did).length && (ep.kind === "quiet" || (ep.kind === "check" && /^NO_CHANGE/.test(String(ep.said || ""))));

// The last 10 log lines; runs of quiet checks merge into one line.
export function logLines(agent) {
  const out = [];
  let run = [];
  const flush = () => {
    if (!run.length) return;
    out.push(run.length === 1 ? `${hhmm(run[0].at)} quiet check` : `${hhmm(run[0].at)}-${hhmm(run.at(-1).at)}: ${run.length} quiet checks`);
    run = [];
  };
  for (const ep of list(agent.ep)) {
    if (quietLike(ep)) run.push(ep);
    else {
      flush();
      out.push(episodeLine(ep));
    }
  }
  flush();
  return out.slice(-10);
}

const wordsOf = (text) => new Set(String(text || "").toLowerCase().replace(/[0-9#]+/g, "0").split(/[^a-z0-9]+/).filter(Boolean));
export function isRepeat(text, earlier) {
  const a = wordsOf(text);
  if (a.size < 4) return false;
  return list(earlier).some((e) => {
    const b = wordsOf(e);
    if (b.size < 4) return false;
    let both = 0;
    for (const w of a) if (b.has(w)) both += 1;
    return both / (a.size + b.size - both) >= 0.8;
  });
}

export function fold(episodes) {
  const eps = list(episodes);
  if (!eps.length) return "";
  const first = eps[0].at;
  const d = new Date(first);
  let text = `${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${hhmm(first)}-${hhmm(eps.at(-1).at)}: ${eps.length} runs (${eps.filter((e) => e.kind === "quiet").length} quiet)`;
  const did = eps.flatMap((e) => list(e.did)).slice(-6);
  if (did.length) text += `; did ${did.join("; ")}`;
  const said = [];
  for (let i = eps.length - 1; i >= 0 && said.length < 4; i--) {
    const s = eps[i].said;
    if (s && eps[i].kind !== "quiet" && !said.includes(s)) said.unshift(s);
  }
  if (said.length) text += `; concluded: ${said.join(" / ")}`;
  return `${text}.`;
}

export function withEpisode(agent, ep) {
  let eps = [...list(agent.ep), ep];
  let digest = agent.digest || "";
  if (eps.length > 24) {
    const old = eps.slice(0, 12);
    eps = eps.slice(12);
    digest = digest ? `${digest}\n\n${fold(old)}` : fold(old);
    if (digest.length > 900) digest = `…${digest.slice(digest.length - 899)}`;
  }
  return { ...agent, ep: eps, digest };
}

export const memoryText = (agent) => list(agent.mem).map((n) => `- [${n.type}] ${n.text}`).join("\n");

export function addNote(agent, text, { type = "rule", by = "you", now = Date.now() } = {}) {
  const t = cleanText(text).slice(0, 300);
  if (!t) return agent;
  const mem = list(agent.mem).filter((n) => n.text.toLowerCase() !== t.toLowerCase());
  return { ...agent, mem: [{ type, text: t, at: now, by }, ...mem].slice(0, 30) };
}

const SHORT_WORDS = new Set(["the", "and", "for", "not", "but", "you", "are", "was", "any", "all", "can", "its", "with", "this", "that", "from", "have", "your", "only", "into", "than", "then", "when"]);
const significant = (text) => String(text || "").toLowerCase().split(/[^a-z0-9]+/).filter((w) => w.length >= 3 && !SHORT_WORDS.has(w));

// Whether the user said the note: at least 60% of its significant words occur in their words.
export function stated(note, said) {
  const words = significant(note);
  if (!words.length) return false;
  const heard = new Set(significant(said));
  return words.filter((w) => heard.has(w)).length / words.length >= 0.6;
}

export function addSpend(agent, tokens, now = Date.now(), runs = 1) {
  const t = tokens || {};
  const key = dayKey(now);
  const spend = { ...(agent.spend || {}) };
  const day = { calls: 0, input: 0, output: 0, cached: 0, runs: 0, ...(spend[key] || {}) };
  day.calls += Number(t.calls) || 0;
  day.input += Number(t.input) || 0;
  day.output += Number(t.output) || 0;
  day.cached += Number(t.cached) || 0;
  day.runs += runs;
  spend[key] = day;
  const keep = Object.keys(spend).sort().slice(-62);
  return { ...agent, spend: Object.fromEntries(keep.map((k) => [k, spend[k]])) };
}

const plain = (v) => {
  if (v === null || v === undefined) return v;
  if (typeof v === "string") return v.length > 160 ? `${v.slice(0, 160)}…` : v;
  if (typeof v === "number" || typeof v === "boolean") return v;
  return undefined;
};
const fewFields = (o, n) => {
  if (!o || typeof o !== "object" || Array.isArray(o)) return plain(o);
  const out = {};
  for (const [k, v] of Object.entries(o)) {
    const p = plain(v);
    if (p === undefined) continue;
    out[k] = p;
    if (Object.keys(out).length >= n) break;
  }
  return out;
};
export const compactStep = (st) => ({ name: st.name, args: fewFields(st.args, 10), out: fewFields(st.out, 12), ms: finite(st.ms) ? st.ms : null });

export function deskLevel(agent, account) {
  const w = list(account && account.workers).find((x) => x && x.id === agent.id);
  return (w && w.level) || "suggest";
}

export function progressText(agent, p) {
  const target = agent.target ? ` of the ${agent.target} aim` : "";
  return `${p.closed} closed and ${p.open} open trade(s); net ${p.net}; this ${agent.period} ${p.period}${target}`;
}

export function limitsText(agent) {
  if (agent.level === "free") return "none";
  const l = agent.limits;
  return `${l.risk}% risk a trade, at most ${l.lots} lots an order, ${l.trades} trades a day${l.weekLoss > 0 ? `, stops for the week at a loss of ${l.weekLoss}` : ""}`;
}

export function stateBlock(agent, { when, progress: p, strategy = null, theses = [], context = "" }) {
  const parts = [`[Your state at ${when} UTC]`, `Progress: ${p && (p.open || p.closed) ? progressText(agent, p) : "nothing traded yet"}.`];
  if (strategy && strategy.name) parts.push(`Your strategy "${strategy.name}", in the trader's own words. Follow it: it is the rules of your job.\n${strategy.text || ""}`);
  const lines = logLines(agent);
  parts.push(`Your log (newest last):\n${lines.length || agent.digest ? [agent.digest ? `Earlier: ${agent.digest}` : "", ...lines].filter(Boolean).join("\n") : "(empty: this is your first run)"}`);
  if (theses.length) parts.push(`Why you hold your open trades:\n${theses.join("\n")}`);
  parts.push(`Your notes for this job:\n${memoryText(agent) || "(none yet)"}`);
  if (context) parts.push(`FACTS\n${context}`);
  parts.push("[End of your state]");
  return parts.join("\n\n");
}

// The chat's messages with the state block put before the last user message.
export function withState(messages, block) {
  const out = [...messages];
  for (let i = out.length - 1; i >= 0; i--) {
    if (out[i].role === "user") {
      out[i] = { ...out[i], content: `${block}\n\n${out[i].content}` };
      return out;
    }
  }
  return [{ role: "user", content: block }, ...out];
}

const LABEL = /^\s*(\*\*)?(rigs page|bots page|status|summary|next)(\*\*)?\s*:\s*(\*\*)?\s*/i;
export function conclusionOf(text) {
  const lines = String(text || "").split("\n").map((l) => l.trim()).filter(Boolean);
  return (lines.at(-1) || "").replace(LABEL, "").slice(0, 200);
}

export const quietText = (text) => /^\s*(\*\*)?NO_CHANGE/.test(text) || /(^|\n)\s*(\*\*)?NO_CHANGE(\*\*)?\.?(\*\*)?\s*$/.test(text);

// What the hiring words read as: the model's JSON object checked against the offered names.
export function setupSpec(answer, { symbols = [], strategies = [] } = {}, words = "") {
  const t = String(answer ?? "");
  const a = t.indexOf("{");
  const b = t.lastIndexOf("}");
  let o = null;
  if (a >= 0 && b > a) {
    try {
      o = JSON.parse(t.slice(a, b + 1));
    } catch (_) {
      o = null;
    }
  }
  if (!o || typeof o !== "object" || Array.isArray(o)) return null;
  const assumed = [];
  const asked = splitSymbols(o.symbols ?? o.markets ?? []);
  let markets;
  if (symbols.length) {
    markets = [];
    for (const s of asked) {
      const hit = symbols.find((n) => n.toLowerCase() === String(s).toLowerCase());
      if (hit && !markets.includes(hit)) markets.push(hit);
    }
    markets = markets.slice(0, 6);
    if (!markets.length) assumed.push("no market from the list matched: pick one");
  } else markets = asked.map(cleanText).filter(Boolean).slice(0, 6);
  for (const x of list(o.assumed)) if (assumed.length < 8) assumed.push(cleanText(x).slice(0, 80));
  const within = (v, lo, hi, d) => (Number.isFinite(Number(v)) && Number(v) >= lo && Number(v) <= hi && v !== "" && v !== null ? Number(v) : d);
  const trades = within(o.trades, 1, 20, 3);
  return {
    name: cleanText(o.name).slice(0, 40) || "My rig",
    goal: cleanText(o.goal).slice(0, 600) || cleanText(words).slice(0, 600),
    symbols: markets,
    tf: TFS.includes(o.tf) ? o.tf : "M15",
    every: WAKES.includes(Number(o.every)) ? Number(o.every) : 15,
    risk: within(o.risk, 0.05, 5, 0.5),
    lots: within(o.lots, 0.01, 100, 1),
    trades: Math.round(trades),
    weekLoss: Number(o.weekLoss) > 0 ? Number(o.weekLoss) : null,
    target: Number(o.target) > 0 ? Number(o.target) : null,
    period: PERIODS.includes(o.period) ? o.period : "week",
    level: AGENT_LEVELS.includes(o.level) ? o.level : "suggest",
    strategy: o.strategy && strategies.includes(o.strategy) ? o.strategy : null,
    assumed,
  };
}

export function outcomeLine(o) {
  const head = o.side || o.what || "order";
  return `${head}${o.symbol ? ` ${o.symbol}` : ""}: ${o.result}${o.why ? ` (${String(o.why).slice(0, 80)})` : ""}`;
}

// The `folder` variable: the agent's folder under the first workspace folder; empty without one.
export function folderVar(folders, agent) {
  const first = list(folders)[0];
  const path = first && typeof first === "object" ? first.path : first;
  return path ? `${String(path).replace(/\/+$/, "")}/${agent.folder}` : "";
}
