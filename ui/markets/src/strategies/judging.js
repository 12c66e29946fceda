// The judges of a strategy on bars it was not tuned on: the tournament's score and ranking, the
// honesty card's overfit rules, the research desk's holds-up rules and report, and the trade
// story's steps. Backtests come in through an injected function, so node:test drives it all.

export const MIN_UNSEEN = 10;
export const TOURNAMENT_TFS = ["M5", "M15", "M30", "H1", "H4", "D1"];

const round = (v, d) => Math.round(v * 10 ** d) / 10 ** d;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// Engine jobs in flight at once: the machine's cores, at most 16.
export function jobLimit(cores = globalThis.navigator && globalThis.navigator.hardwareConcurrency) {
  return clamp(Math.floor(Number(cores) || 4), 1, 16);
}

// Runs `jobs` (functions giving promises) with at most `limit` in flight. Results come back in the
// jobs' order and `onDone(count)` counts them in that order too, so tables and progress read as a
// one-after-another run would. A job that throws gives its error as its result.
export async function runJobs(jobs, limit = jobLimit(), onDone = () => {}) {
  const results = new Array(jobs.length);
  const settled = new Array(jobs.length).fill(false);
  let next = 0;
  let reported = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const i = next++;
      try {
        results[i] = await jobs[i]();
      } catch (e) {
        results[i] = { ok: false, error: String((e && e.message) || e) };
      }
      settled[i] = true;
      while (reported < jobs.length && settled[reported]) onDone(++reported);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, jobs.length) }, worker));
  return results;
}

// A backtest reply as {stats, error}: stats when it ran, else the error text (or null).
export function outcome(reply) {
  if (reply && reply.ok === true && reply.report && reply.report.stats) return { stats: reply.report.stats, error: null };
  const e = reply && (reply.error || (reply.failure && reply.failure.message));
  return { stats: null, error: e ? String(e) : null };
}

// ---- tournament

export function tournamentScore(oos) {
  if (!oos || !(oos.trades >= MIN_UNSEEN)) return null;
  const p = oos.profit_factor == null ? 3 : clamp(Number(oos.profit_factor) || 0, 0, 3);
  const n = oos.trades;
  const a = 1 + ((p - 1) * n) / (n + 30);
  return round(a - (Number(oos.max_drawdown_pct) || 0) / 50, 3);
}

export function tournamentRow(strategy, symbol, tf, allReply, oosReply) {
  const all = outcome(allReply);
  const oos = outcome(oosReply);
  let error = null;
  if (!all.stats) error = all.error || "backtest failed";
  else if (!oos.stats) error = oos.error || "unseen part failed";
  const score = error ? null : tournamentScore(oos.stats);
  return { id: strategy.id, name: strategy.name, symbol, tf, error, full: all.stats, oos: oos.stats, score, place: null, why: null };
}

// A row whose unseen part lost money: ranked all the same, but it says so beside its place.
export const lostUnseen = (row) => !!(row && row.oos && Number(row.oos.net) < 0);

// Highest score first; unscored rows last in their order, each with its why.
export function rankRows(rows) {
  const scored = rows.filter((r) => r.score != null).sort((a, b) => b.score - a.score);
  const rest = rows.filter((r) => r.score == null);
  return [
    ...scored.map((r, i) => ({ ...r, place: i + 1, why: null })),
    ...rest.map((r) => ({ ...r, place: null, why: r.error || `fewer than ${MIN_UNSEEN} unseen trades` })),
  ];
}

// Markets typed as text: split at blanks, commas and semicolons, known ones only, at most 8.
export function tournamentMarkets(text, known) {
  const names = new Set(known);
  const out = [];
  for (const w of String(text ?? "").split(/[\s,;]+/)) {
    if (w && names.has(w) && !out.includes(w)) out.push(w);
  }
  return out.slice(0, 8);
}

// Every strategy on every market, on all bars and on the unseen part; `backtest(source, symbol, tf,
// inputs, settings, part)` is the API client's.
export async function runTournament({ strategies, symbols, tf, backtest, limit = jobLimit(), onProgress = () => {}, now = Date.now }) {
  const cells = [];
  for (const s of strategies) for (const symbol of symbols) cells.push([s, symbol]);
  const total = cells.length * 2;
  const jobs = cells.map(([s, symbol]) => async () => {
    const [all, oos] = await Promise.all([
      backtest(s.source, symbol, tf, {}, {}).catch((e) => ({ ok: false, error: String(e.message || e) })),
      backtest(s.source, symbol, tf, {}, {}, "oos").catch((e) => ({ ok: false, error: String(e.message || e) })),
    ]);
    return tournamentRow(s, symbol, tf, all, oos);
  });
  const rows = await runJobs(jobs, limit, (n) => onProgress(`${n * 2} of ${total} backtests`));
  return { at: now(), tf, symbols: symbols.slice(), table: rankRows(rows).slice(0, 60) };
}

// ---- honesty card

export function honestyRisk(is, oos, tried = 0) {
  const ipf = is.profit_factor;
  const opf = oos.profit_factor;
  // No winner in-sample gives a factor of 0: dividing by it would read as holding up.
  if (ipf === 0 && is.trades > 0) return { level: "high", why: "no winning trade in-sample" };
  let r;
  if (ipf == null) r = opf == null ? 1 : 0.5;
  else if (opf == null) r = 1;
  else r = opf / ipf;
  if (ipf == null && is.trades >= 1) return { level: "medium", why: "no losing trade in-sample: too clean to trust yet" };
  if (!(oos.trades >= MIN_UNSEEN)) return { level: "high", why: "too few out-of-sample trades to judge" };
  if (r < 0.6 || (oos.net < 0 && is.net > 0)) return { level: "high", why: "falls apart on the unseen 30%" };
  if (r < 0.85 || tried > 50)
    return { level: "medium", why: tried > 50 ? `${tried} variants tried, some luck is likely` : "weaker on the unseen 30%" };
  return { level: "low", why: "holds up on the unseen 30%" };
}

// ---- research desk

export const RESEARCH_TFS = ["M15", "H1", "H4"];

export function holdsUp(oos) {
  const pf = oos.profit_factor == null ? 9 : oos.profit_factor;
  return oos.trades >= MIN_UNSEEN && pf >= 1.1 && oos.net > 0;
}

export const inSampleOnly = (is, oos) => is.net > 0 && !(oos.net > 0);

export function researchMarkets(info, watched = []) {
  const all = ((info && info.symbols) || []).map((s) => s.name).filter(Boolean);
  const marked = ((info && info.symbols) || []).filter((s) => s.watch).map((s) => s.name);
  const known = (watched || []).filter((n) => all.includes(n));
  const pick = known.length ? known : marked.length ? marked : all;
  return pick.slice(0, 40);
}

// Cells are {symbol, tf, is, oos}, only those where both tests ran.
export function researchReview(cells) {
  const held = cells.filter((c) => holdsUp(c.oos));
  const only = cells.filter((c) => inSampleOnly(c.is, c.oos));
  const label = (list) => list.map((c) => `${c.symbol} ${c.tf}`).join(", ");
  let text = held.length ? `It holds up on unseen data in ${label(held)}.` : "It does not hold up on unseen data anywhere tested.";
  if (only.length) text += ` It looked good in-sample but failed out-of-sample on ${label(only)}.`;
  text += ` ${cells.length} market and timeframe cells were tested, so one or two can look good by chance.`;
  return {
    held: held.length,
    only: only.length,
    review: `${held.length} of ${cells.length} hold up on unseen data; ${only.length} worked only in-sample`,
    text,
  };
}

// One line per cell for the assistant's summary.
export function researchTable(cells) {
  const f = (s) => `${s.trades} trades, PF ${s.profit_factor == null ? "∞" : round(s.profit_factor, 2)}, net ${round(s.net, 2)}`;
  return cells.map((c) => `${c.symbol} ${c.tf}: in-sample ${f(c.is)}; out-of-sample ${f(c.oos)}`).join("\n");
}

// ---- trade story

const utcText = (sec) => new Date(sec * 1000).toISOString().slice(0, 16).replace("T", " ");

export function tradeStory(trade, report, { name = "The strategy", barSec = 3600, pip = 0.0001 } = {}) {
  const near = ((report && report.annotations) || [])
    .filter(([t]) => Math.abs(t - trade.entry_time) <= 2 * barSec)
    .map(([, text]) => text);
  const risk = [`${trade.lots} lots`, trade.sl != null ? `stop ${trade.sl}` : "no stop"];
  if (trade.tp != null) risk.push(`target ${trade.tp}`);
  const pips = Math.abs(trade.exit - trade.entry) / pip;
  return [
    { title: "Rule fired", at: utcText(trade.entry_time), text: near.length ? near.join(" · ") : `${name} entered on this bar` },
    { title: "Risk check", at: utcText(trade.entry_time), text: `${risk.join(" · ")} · risk sized from the strategy’s risk %` },
    { title: "Filled", at: utcText(trade.entry_time), text: `${trade.side} at ${trade.entry} (${trade.origin || "market"})` },
    { title: "Exit", at: utcText(trade.exit_time), text: `${trade.reason} at ${trade.exit} (${round(pips, 1)} pips)` },
    { title: "Result", at: utcText(trade.exit_time), text: `${trade.pnl >= 0 ? "+" : ""}${round(trade.pnl, 2)}` },
  ];
}

// The bar a trade's replay starts on: 20 bars before its entry, never before bar 30.
export const replayStart = (entryBar) => Math.max(30, entryBar - 20);

// The assistant's run_tournament: markets resolved and known, strategies by name (or all, the
// first 20), then the tournament; the answer is the first 15 rows for the model.
export async function tournamentAnswer({ names = null, symbols = [], timeframe = "H1" } = {}, { strategies = [], resolve = (s) => s, run }) {
  const markets = [];
  for (const s of symbols || []) {
    const m = resolve(s);
    if (m && !markets.includes(m)) markets.push(m);
  }
  if (!markets.length) return { error: "no known market in symbols" };
  const coded = strategies.filter((s) => s && s.source);
  let chosen = coded;
  if (Array.isArray(names) && names.length) {
    const want = names.map((n) => String(n).trim().toLowerCase());
    chosen = coded.filter((s) => want.includes(String(s.name).trim().toLowerCase()));
    if (!chosen.length) return { error: `no strategy named ${names.join(", ")}` };
  }
  if (!chosen.length) return { error: "no strategies yet" };
  const tf = ["M1", ...TOURNAMENT_TFS].includes(timeframe) ? timeframe : "H1";
  const t = await run({ strategies: chosen.slice(0, 20), symbols: markets.slice(0, 8), tf });
  const table = (t && t.table) || [];
  return {
    rows: table.slice(0, 15).map((r) => ({
      place: r.place,
      strategy: r.name,
      symbol: r.symbol,
      score: r.score,
      unseen: r.oos ? { pf: r.oos.profit_factor, trades: r.oos.trades, max_dd_pct: r.oos.max_drawdown_pct, net: r.oos.net } : null,
      why_unranked: r.why,
    })),
    note: "Ranked on the unseen last 30% only. The trader promotes a winner to a demo rig in Strategy Tester > Tournament.",
  };
}

// The research run: the strategy (or the idea's converted code) on `markets` × the research
// timeframes, both parts of each cell, judged and written up; the summary task, when signed in,
// replaces the rule-based text. `step(text)` shows each step.
export async function runResearch({ question = "", strategy = null, markets = [], signedIn = false, convert, check, backtest, ai, step = () => {}, sample = false }) {
  const q = String(question).trim();
  if (!q && !strategy) return { error: "Write a question or pick a strategy." };
  let name;
  let code;
  if (strategy) ({ name, source: code } = strategy);
  else {
    const got = await convert(q || "breakout");
    if (!got.ok) return { error: got.error };
    ({ name, code } = got);
    name = name || "Idea";
  }
  step(`Testing “${name}” on ${markets.length} markets × 3 timeframes, judged on the unseen last 30% of bars`);
  const checked = await check(code);
  if (!checked.ok) return step(`Error: ${checked.text}`), { error: checked.text };
  step(checked.text.replace(/^Compiles · /, "Compiles: "));
  step("Backtesting");
  const pairs = [];
  for (const symbol of markets) for (const tf of RESEARCH_TFS) pairs.push({ symbol, tf });
  const got = await runJobs(
    pairs.map((p) => async () => {
      const [a, b] = await Promise.all([backtest(code, p.symbol, p.tf, "is").catch(() => null), backtest(code, p.symbol, p.tf, "oos").catch(() => null)]);
      return { ...p, is: outcome(a).stats, oos: outcome(b).stats };
    }),
  );
  const cells = got.filter((c) => c && c.is && c.oos);
  const review = researchReview(cells);
  step(review.review);
  step("Writing");
  let text = review.text;
  if (signedIn) {
    const r = await ai("research_summary", { question: q, table: researchTable(cells) }, []).catch(() => null);
    if (r && typeof r.text === "string" && r.text.trim()) text = r.text.trim();
  }
  return { name, code, fromWords: !strategy, cells, text, sample };
}

export const RULE_DEBATE_NOTE = "Rule-based debate from the records. Connect the Tovik model for a full 3-round debate.";

// "Debate it": the strategy's persona against a skeptic. With the model, two exchanges (each side
// given the transcript so far) and a summary; without it, one exchange from the records.
export async function debate({ persona, facts = "", report, signedIn = false, ai }) {
  const lines = [];
  const transcript = () => lines.map((l) => `${l.who}: ${l.text}`).join("\n\n");
  const cells = (report && report.cells) || [];
  const held = cells.filter((c) => holdsUp(c.oos));
  if (!signedIn) {
    lines.push({ who: persona.name, text: `I’m ${persona.name}: ${persona.trait}. ${facts}`.trim() });
    lines.push({
      who: "Skeptic",
      text: held.length
        ? `${held.length} of ${cells.length} cells held up on unseen bars; with that many tried, one or two can look good by chance.`
        : `None of the ${cells.length} cells held up on unseen bars, so the record does not back the idea yet.`,
    });
    return { lines, summary: "", note: RULE_DEBATE_NOTE };
  }
  const vars = { name: persona.name, trait: persona.trait, facts, report: report ? report.text : "", table: researchTable(cells) };
  const ask = async (task) => {
    const r = await ai(task, { ...vars, transcript: transcript() }, []).catch(() => null);
    return r && typeof r.text === "string" ? r.text.trim() : "";
  };
  for (let i = 0; i < 2; i++) {
    const pro = await ask("debate_for");
    if (pro) lines.push({ who: persona.name, text: pro });
    const con = await ask("debate_against");
    if (con) lines.push({ who: "Skeptic", text: con });
  }
  return { lines, summary: await ask("debate_summary"), note: "" };
}
