// What the page decides about coded rigs without the DOM: a rig's strategy, the inputs a start
// sends, the restore after a restart, the review's answer and the Doctor's comparison with the
// rig's backtest. node:test covers it; the Rigs page uses it.
import { languageOf } from "../strategies/inputs.js";

export const RIG_LEVELS = {
  suggest: { name: "Ideas only", text: "Ideas only. Nothing is sent; each idea waits in your inbox." },
  confirm: { name: "Ask first", text: "One tap from you per order, bound to that exact order." },
  mandate: { name: "Auto, limited", text: "Trades on its own inside limits you give this rig." },
  full_auto: { name: "Auto", text: "Trades on its own inside your account limits." },
};

export const RUN_MODES = {
  ea: { name: "Rules only (EA)", text: "Trades the script exactly as written, like an Expert Advisor. Nothing changes it while it runs." },
  review: { name: "AI-reviewed", text: "Same rules, plus Tovik reviews its trades and proposes changes with a before-and-after backtest. You approve each one." },
};

export const levelName = (level) => (RIG_LEVELS[level] || RIG_LEVELS.suggest).name;

const list = (v) => (Array.isArray(v) ? v : []);

// A new rig's id: its strategy's id, ".", and 8 random base-36 characters.
export function newRigId(strategyId, random = Math.random) {
  let tail = "";
  while (tail.length < 8) tail += Math.floor(random() * 36).toString(36);
  return `${strategyId}.${tail}`;
}

// A rig's strategy: "botMeta", else the longest strategy id that with a "." begins the rig id,
// else the rig id up to its first ".".
export function rigStrategy(rigId, botMeta, strategies) {
  const id = String(rigId ?? "");
  const meta = botMeta && botMeta[id];
  if (meta && meta.strategy) return String(meta.strategy);
  let best = "";
  for (const s of list(strategies)) {
    const sid = String((s && s.id) ?? "");
    if (sid && id.startsWith(`${sid}.`) && sid.length > best.length) best = sid;
  }
  if (best) return best;
  const dot = id.indexOf(".");
  return dot < 0 ? id : id.slice(0, dot);
}

// The inputs a start sends: only those typed, not blank and not equal to the code's value.
// A typed value counts as changed when it is a number other than the code's; blank is the code's.
export function inputChanged(raw, codeValue) {
  if (raw == null || String(raw).trim() === "") return false;
  const n = Number(String(raw).trim());
  return Number.isFinite(n) && n !== Number(codeValue);
}

export const changedText = (n) => (n ? `${n} changed` : "");

export function changedInputs(codeInputs, typed) {
  const out = {};
  for (const { name, value } of list(codeInputs)) {
    const raw = typed ? typed[name] : undefined;
    if (!inputChanged(raw, value)) continue;
    out[name] = Number(String(raw).trim());
  }
  return out;
}

export function startToast(name, symbol, level, changed) {
  const n = Object.keys(changed || {}).length;
  return `${name} is running on ${symbol} at ${levelName(level)}${n ? ` with ${n} changed input${n === 1 ? "" : "s"}` : ""}.`;
}

// What to send to bring back the registry's rigs the desk does not run: each "bot_start" (quiet),
// a "bot_pause" after it for one that was paused, and on a real-money account every level at
// "suggest" (the registry keeps that level too).
export function restorePlan(registry, runningIds, realMoney) {
  const running = new Set(list(runningIds).map(String));
  const starts = [];
  const registryLevels = {};
  for (const [id, r] of Object.entries(registry || {})) {
    if (!r || running.has(id) || !r.script) continue;
    const level = realMoney ? "suggest" : RIG_LEVELS[r.level] ? r.level : "suggest";
    if (realMoney && r.level !== "suggest") registryLevels[id] = "suggest";
    const cmd = {
      cmd: "bot_start",
      bot: id,
      name: r.name,
      script: r.script,
      symbol: r.symbol,
      tf: r.tf,
      level,
      inputs: r.inputs || {},
      mandate: level === "mandate" ? r.mandate || null : null,
    };
    starts.push({ cmd, pause: r.running === false });
  }
  return { starts, registryLevels };
}

export function restoreToasts(names, failures, realMoney) {
  const out = [];
  if (names.length) {
    const shown = names.slice(0, 3).join(", ") + (names.length > 3 ? "…" : "");
    const tail = realMoney ? ". On a real account they start at Suggest; raise them on the Rigs page." : ".";
    out.push({ text: `${names.length} rig${names.length === 1 ? "" : "s"} back from your last session: ${shown}${tail}`, ms: 5200 });
  }
  if (failures.length) {
    const two = failures.slice(0, 2).map((f) => `${f.name}: ${f.error}`).join("; ");
    out.push({ text: `Could not bring back: ${two}`, ms: 6000, kind: "err" });
  }
  return out;
}

// Closed trades the review counts: those of the requester rig orders carry.
export function reviewTrades(history, rigId) {
  return list(history).filter((t) => t && t.requester === `bot:${rigId}`);
}

export function reviewDue(history, rigId, seen, pending) {
  return !pending && reviewTrades(history, rigId).length >= (Number(seen) || 0) + 10;
}

// The review's answer: { none: why } for "NO CHANGE: <why>", else { why, code }.
export function readReview(text, rigName) {
  const t = String(text ?? "");
  const none = /^\s*NO CHANGE:\s*(.*)$/im.exec(t);
  if (none) return { none: none[1].trim() };
  const whyLine = /^\s*WHY:\s*(.*)$/im.exec(t);
  const why = (whyLine ? whyLine[1].trim() : "").slice(0, 400) || "Tovik proposed a change.";
  const fence = /```[^\n]*\n([\s\S]*?)```/.exec(t);
  let code = fence ? fence[1] : t.replace(/^\s*WHY:.*$/im, "");
  code = code.replace(/^\n+/, "").replace(/\s+$/, "") + "\n";
  // Only Tovik Script needs its header; JavaScript and Python stay as written.
  if (languageOf(code) === "tvk" && !/^strategy\s+"[^"]*"/m.test(code)) {
    code = `strategy "${rigName}" (risk: 0.5%)\n\n${code}`;
  }
  return { why, code };
}

// The card's comparison with the newest saved backtest run of the same strategy and symbol.
export function doctorVerdict(trades, run, spreadPoints) {
  const closed = list(trades);
  if (closed.length < 3 || !run) {
    return `Doctor: needs 3 trades to compare with the backtest${run ? "" : " (and a backtest)"}.`;
  }
  const wins = closed.filter((t) => Number(t.pnl) > 0).length;
  const live = Math.round((wins / closed.length) * 100);
  const bt = Math.round(Number(run.win_rate));  // the report's per cent
  let verdict;
  if (Math.abs(live - bt) <= 10) verdict = "tracking its backtest";
  else if (live < bt) verdict = `winning ${bt - live} pts less often than its backtest${Number(spreadPoints) > 12 ? "; spread is wide right now" : ""}`;
  else verdict = "doing better than its backtest so far (small sample)";
  const small = closed.length < 20 ? " Small sample: read it as a hint." : "";
  return `Doctor: ${closed.length} trades, ${live}% wins vs ${bt}% in backtest — ${verdict}.${small}`;
}

// A new rig's default name: the strategy's, or "<strategy> #<n+1>" beside n rigs of it or for a copy.
export function defaultRigName(strategyName, count, copy = false) {
  return count || copy ? `${strategyName} #${(count || 0) + 1}` : String(strategyName);
}

const positive = (v) => (Number(v) > 0 ? Number(v) : null);

// What a rig at "Auto, limited" may do by default: never looser than the account's rules.
export function mandateDefaults(limits, symbol) {
  const risk = positive(limits && limits.risk);
  const lots = positive(limits && limits.lots);
  return { risk: risk ? Math.min(0.5, risk) : 0.5, lots: lots ? Math.min(0.5, lots) : 0.5, trades: 5, symbols: symbol ? [symbol] : [] };
}

// The mandate the user typed, or the sentence why it cannot be given.
export function readMandate(typed, limits, symbol) {
  const risk = Number(String(typed.risk ?? "").trim());
  const lots = Number(String(typed.lots ?? "").trim());
  const trades = Number(String(typed.trades ?? "").trim());
  const maxRisk = positive(limits && limits.risk);
  const maxLots = positive(limits && limits.lots);
  if (!(risk > 0) || (maxRisk && risk > maxRisk)) return { error: `Risk per trade must be above 0${maxRisk ? ` and at most ${maxRisk}%, your account's rule` : ""}.` };
  if (!(lots > 0) || (maxLots && lots > maxLots)) return { error: `Max lots must be above 0${maxLots ? ` and at most ${maxLots}, your account's rule` : ""}.` };
  if (!Number.isInteger(trades) || trades < 1) return { error: "Trades per day must be a whole number from 1." };
  return { mandate: { risk, lots, trades, symbols: symbol ? [symbol] : [] } };
}

export function limitsNote(limits) {
  return `Never looser than your account limits (${Number(limits && limits.risk) || 0}% risk, ${Number(limits && limits.lots) || 0} lots).`;
}

export const changedCount = (inputs) => Object.keys(inputs || {}).length;

export function restartToast(name, inputs) {
  const n = changedCount(inputs);
  return `${name} restarted with ${n ? `${n} changed input${n === 1 ? "" : "s"}` : "the inputs in its code"}. Open trades stayed with it.`;
}

// "botPresets": strategy id to named sets of inputs; a name is at most 40 characters.
export function savePreset(presets, strategyId, name, inputs) {
  const all = { ...(presets || {}) };
  const key = String(name ?? "").trim().slice(0, 40);
  if (!key) return all;
  all[strategyId] = { ...(all[strategyId] || {}), [key]: { ...(inputs || {}) } };
  return all;
}

export function presetName(strategyName, now = new Date()) {
  return `${strategyName} ${now.toISOString().slice(0, 10)}`.slice(0, 40);
}

// The newest saved backtest run of the strategy on the market, as the Doctor compares with.
export function newestRun(runs, strategyId, symbol) {
  let best = null;
  for (const r of list(runs)) {
    if (!r || r.strategy !== strategyId || r.symbol !== symbol) continue;
    if (!best || Number(r.at) > Number(best.at)) best = r;
  }
  return best ? { ...best, win_rate: best.stats ? best.stats.win_rate : best.win_rate } : null;
}

// ---- the AI review's words and its before-and-after table

const fix2 = (v) => (Number.isFinite(Number(v)) ? Number(v).toFixed(2) : "n/a");
const pfText = (v) => (v == null ? "n/a" : Number(v) === Infinity || v === "inf" ? "inf" : fix2(v));

// The rig's last 40 closed trades as the review task reads them.
export function reviewTradeLines(trades) {
  const last = list(trades).slice(-40);
  if (!last.length) return "(no closed trades yet)";
  return last.map((t) => `${t.side} ${t.volume} pnl ${fix2(t.pnl)} R ${t.r == null ? "n/a" : fix2(t.r)} ${t.reason}`).join("\n");
}

// Both backtests of one source: `all` (every bar) and `oos` (the unseen 30%), each { stats } or null.
export function reviewStats(all, oos) {
  const s = all && all.stats;
  if (!s) return "backtest failed";
  const o = oos && oos.stats;
  return `all bars: ${s.trades ?? 0} trades, PF ${pfText(s.profit_factor)}, net ${fix2(s.net)}, DD ${fix2(s.max_drawdown_pct)}%; unseen 30%: PF ${o ? pfText(o.profit_factor) : "n/a"}`;
}

// The figures a proposal keeps of one source's two backtests.
export function reviewFigures(all, oos) {
  const s = (all && all.stats) || {};
  const o = (oos && oos.stats) || {};
  return { net: s.net ?? null, pf: s.profit_factor ?? null, pfOos: o.profit_factor ?? null, dd: s.max_drawdown_pct ?? null, trades: s.trades ?? null };
}

const ROWS = [
  ["Net, all bars", "net", 1],
  ["Profit factor, all bars", "pf", 1],
  ["Profit factor, unseen 30%", "pfOos", 1],
  ["Max drawdown", "dd", -1],
  ["Trades", "trades", 0],
];

// Now against Proposed, the better value of each row marked ("now" or "new"; trades are not ranked).
export function compareRows(now, next) {
  return ROWS.map(([label, key, sense]) => {
    const a = now ? now[key] : null;
    const b = next ? next[key] : null;
    let better = null;
    if (sense && a != null && b != null && Number(a) !== Number(b)) better = (Number(b) - Number(a)) * sense > 0 ? "new" : "now";
    return { label, now: a, next: b, better };
  });
}

// Both backtests of one source through `backtest(code, part)` (part null or "oos"), as reports.
export async function testBoth(code, backtest) {
  const [all, oos] = await Promise.all([backtest(code, null), Promise.resolve(backtest(code, "oos")).catch(() => null)]);
  const report = (r) => (r && r.ok === true && r.report ? r.report : null);
  return { all: report(all), oos: report(oos), error: report(all) ? null : (all && all.error) || "refused" };
}

// The proposal's two backtests, or why its code did not compile.
export async function testProposal(code, backtest) {
  const next = await testBoth(code, backtest);
  if (!next.all) return { error: `the proposed code did not compile: ${next.error}` };
  return { figures: reviewFigures(next.all, next.oos) };
}

// One review of a rig: what "botModes" keeps of it (`seen`, `err`, `proposal`). Model-written
// Python waits for the user's "Backtest this proposal" before it runs (`untested`).
export async function runReview({ rig, code, trades, examples, ai, backtest, now = Date.now }) {
  const seen = list(trades).length;
  const before = await testBoth(code, backtest);
  const reply = await ai("bot_review", {
    name: rig.name,
    symbol: rig.symbol,
    tf: rig.tf,
    code,
    examples: list(examples).slice(0, 3),
    trades: reviewTradeLines(trades),
    stats: reviewStats(before.all, before.oos),
  });
  if (!reply || typeof reply.text !== "string") return { seen, err: (reply && reply.error) || "no answer from Tovik" };
  const read = readReview(reply.text, rig.name);
  if (read.none != null) return { seen, err: null, proposal: { none: read.none, at: now() } };
  const proposal = { why: read.why, code: read.code, old: reviewFigures(before.all, before.oos), new: null, at: now(), model: reply.model || null, done: false };
  if (languageOf(read.code) === "py") return { seen, err: null, proposal: { ...proposal, untested: true } };
  const tested = await testProposal(read.code, backtest);
  if (tested.error) return { seen, err: tested.error };
  return { seen, err: null, proposal: { ...proposal, new: tested.figures } };
}
