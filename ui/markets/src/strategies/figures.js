// The figures the lab and the tester show from a backtest report: tiles, streaks, drawdowns,
// time-of-day bins, sweep values, reshuffles, the tester's report table, the grid's colours and
// the replay's head-up line. No DOM, so node:test covers every figure.

const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const pnlsOf = (trades) => (Array.isArray(trades) ? trades.map((t) => num(t && t.pnl)) : []);
export const round = (v, d) => Math.round(v * 10 ** d) / 10 ** d;
export const fixed = (v, d = 2) => num(v).toFixed(d);

// The longest run of values that pass `test`.
export function longestRun(values, test) {
  let best = 0;
  let run = 0;
  for (const v of values) {
    run = test(v) ? run + 1 : 0;
    if (run > best) best = run;
  }
  return best;
}

const won = (p) => p > 0;
const lost = (p) => !(p > 0);
const mean = (a) => (a.length ? a.reduce((s, v) => s + v, 0) / a.length : 0);

// Average win over the absolute average loss: "∞" without a losing trade, "—" without a winner.
export function payoffText(pnls) {
  const wins = pnls.filter(won);
  const losses = pnls.filter(lost);
  if (!wins.length) return "—";
  if (!losses.length) return "∞";
  const l = Math.abs(mean(losses));
  return l === 0 ? "∞" : fixed(mean(wins) / l);
}

export function overview(report, balance) {
  const stats = (report && report.stats) || {};
  const pnls = pnlsOf(report && report.trades);
  const base = num(balance) > 0 ? num(balance) : 10000;
  const wins = pnls.filter(won);
  const losses = pnls.filter(lost);
  return {
    net: num(stats.net),
    netPct: (num(stats.net) / base) * 100,
    won: wins.length,
    lost: losses.length,
    winRate: fixed(stats.win_rate, 1) + "%",
    pf: stats.profit_factor == null ? "∞" : fixed(stats.profit_factor),
    ddPct: fixed(stats.max_drawdown_pct) + "%",
    dd: num(stats.max_drawdown),
    expectancy: num(stats.expectancy),
    avgWin: mean(wins),
    avgLoss: mean(losses),
    payoff: payoffText(pnls),
    losingStreak: longestRun(pnls, lost),
  };
}

// The fall from the running peak of each value, as a fraction of that peak, and the largest.
export function drawdowns(values) {
  const out = new Float64Array(values.length);
  let peak = -Infinity;
  let max = 0;
  for (let i = 0; i < values.length; i++) {
    const v = num(values[i]);
    if (v > peak) peak = v;
    const d = peak > 0 ? (peak - v) / peak : 0;
    out[i] = d;
    if (d > max) max = d;
  }
  return { series: out, max };
}

// Net by the UTC hour of entry (24) and by the UTC weekday of entry, Monday first (7).
export function timeBins(trades) {
  const hours = new Array(24).fill(0);
  const days = new Array(7).fill(0);
  for (const t of trades || []) {
    const d = new Date(num(t.entry_time) * 1000);
    hours[d.getUTCHours()] += num(t.pnl);
    days[(d.getUTCDay() + 6) % 7] += num(t.pnl);
  }
  return { hours, days };
}
export const WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

// The range a sweep starts from for value v, cut in `parts` steps.
export function rangeAround(v, parts) {
  const value = num(v);
  if (Number.isInteger(value)) {
    const from = Math.max(1, Math.round(0.5 * value));
    const to = Math.round(1.5 * value);
    return { from, to, step: Math.max(1, Math.round((to - from) / parts)) };
  }
  const from = round(0.5 * value, 3);
  const to = round(1.5 * value, 3);
  return { from, to, step: round((to - from) / parts, 4) };
}

// From "from" in steps up to "to" (a 1e-9 tolerance), each to six decimals, at most `most`
// made; null when the range is not valid.
export function stepValues(from, to, step, most) {
  const a = Number(from);
  const b = Number(to);
  const s = Number(step);
  if (![a, b, s].every(Number.isFinite) || s <= 0 || a > b) return null;
  const out = [];
  for (let i = 0; out.length < most; i++) {
    const v = a + i * s;
    if (v > b + 1e-9) break;
    out.push(round(v, 6));
  }
  return out;
}

// The lab's sweep: the values, or the refusal to show.
export function labSweep(from, to, step) {
  const values = stepValues(from, to, step, 26);
  if (!values) return { error: "Set from ≤ to and a positive step." };
  if (values.length > 25) return { error: "That is more than 25 runs. Use a bigger step." };
  return { values };
}

// One bar per sweep point: its height against the largest |net|, and the best.
export function sweepBars(points) {
  const nets = points.map((p) => num(p && p.stats && p.stats.net));
  const top = Math.max(0, ...nets.map(Math.abs));
  let best = -1;
  nets.forEach((n, i) => {
    if (best < 0 || n > nets[best]) best = i;
  });
  return points.map((p, i) => ({ value: p.value, stats: p.stats || {}, net: nets[i], h: top ? Math.abs(nets[i]) / top : 0, neg: nets[i] < 0, best: i === best }));
}

export const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];

// Replays the P/Ls from the balance: the largest drawdown in percent of the running peak and the
// longest losing run.
export function replayPnls(pnls, balance) {
  let eq = balance;
  let peak = balance;
  let dd = 0;
  for (const p of pnls) {
    eq += p;
    if (eq > peak) peak = eq;
    const d = peak > 0 ? ((peak - eq) / peak) * 100 : 0;
    if (d > dd) dd = d;
  }
  return { dd, streak: longestRun(pnls, lost) };
}

// `runs` random orders (Fisher-Yates with `random` in [0, 1)) of the same trades.
export function reshuffles(pnls, balance, runs = 1000, random = Math.random) {
  const a = pnls.slice();
  const dd = new Float64Array(runs);
  const streak = new Float64Array(runs);
  for (let r = 0; r < runs; r++) {
    for (let i = a.length - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      const t = a[i];
      a[i] = a[j];
      a[j] = t;
    }
    const one = replayPnls(a, balance);
    dd[r] = one.dd;
    streak[r] = one.streak;
  }
  dd.sort();
  streak.sort();
  return { dd, streak };
}

export function robustness(report, balance, random = Math.random) {
  const pnls = pnlsOf(report && report.trades);
  if (pnls.length < 5) return { error: "Needs at least 5 trades." };
  const base = num(balance) > 0 ? num(balance) : 10000;
  const { dd, streak } = reshuffles(pnls, base, 1000, random);
  const k = Math.min(5, Math.floor(pnls.length / 5));
  const top = pnls.slice().sort((x, y) => y - x).slice(0, k);
  const net = num(report.stats && report.stats.net);
  return {
    ddTypical: quantile(dd, 0.5),
    ddBad: quantile(dd, 0.95),
    streakBad: quantile(streak, 0.95),
    k,
    netWithout: net - top.reduce((s, v) => s + v, 0),
    hist: bins(dd, 20),
  };
}

// Equal bins between the smallest and the largest value: {lo, hi, width, counts}.
export function bins(values, n) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  const counts = new Array(n).fill(0);
  if (!values.length) return { lo: 0, hi: 0, width: 0, counts };
  const width = (hi - lo) / n;
  for (const v of values) counts[width > 0 ? Math.min(n - 1, Math.floor((v - lo) / width)) : 0]++;
  return { lo, hi, width, counts };
}

// Every k-th equity value (k = max(1, floor(n / 200))) and always the last.
export function thinEquity(equity) {
  const values = (equity || []).map((p) => num(Array.isArray(p) ? p[1] : p));
  const k = Math.max(1, Math.floor(values.length / 200));
  const out = [];
  for (let i = 0; i < values.length; i += k) out.push(values[i]);
  if (values.length && (values.length - 1) % k) out.push(values[values.length - 1]);
  return out;
}

export const MAX_RUNS = 80;

export function runRecord({ id, strategy, report, inputs, symbol, tf, settings, oos, at = Date.now() }) {
  const r = report || {};
  const o = oos && oos.stats ? oos.stats : oos;
  const times = (r.equity || []).filter((p) => Array.isArray(p) && Number.isFinite(Number(p[0])));
  return {
    id,
    strategy,
    name: r.name,
    symbol,
    tf,
    at,
    stats: r.stats || {},
    inputs: inputs || {},
    sample: !!r.sample,
    bars: r.bars,
    equity: thinEquity(r.equity),
    pnls: pnlsOf(r.trades).map((p) => round(p, 2)),
    settings: settings || {},
    model: runModel({ settings }),
    span: times.length ? [Number(times[0][0]), Number(times[times.length - 1][0])] : null,
    oos: o ? { trades: o.trades, profit_factor: o.profit_factor, net: o.net } : null,
  };
}

// The fill model a run was tested with: the lab sends none, so the engine's own, bar OHLC.
export function runModel(r) {
  const m = (r && r.model) || (r && r.settings && r.settings.model);
  return MODELS.some((x) => x.id === m) ? m : "ohlc";
}

// Times as the program writes them: "2026-12-17 23:18" in UTC, dates alone as "2026-12-17".
export const utcMinute = (ms) => (Number.isFinite(Number(ms)) ? new Date(Number(ms)).toISOString().slice(0, 16).replace("T", " ") : "—");
export const utcDay = (sec) => (Number.isFinite(Number(sec)) ? new Date(Number(sec) * 1000).toISOString().slice(0, 10) : "");

// What tells saved runs apart at a glance: market, timeframe, fill model and when it ran.
export const runLine = (r) => `${r.symbol} ${r.tf} · ${modelLabel(runModel(r))} · ${utcMinute(r.at)}`;

// The figures of saved runs, one row each, for one run or several side by side.
export function runFigures() {
  const pf = (v) => (v == null ? "∞" : fixed(v));
  const recovery = (s) => (num(s.max_drawdown) > 0 ? fixed(num(s.net) / num(s.max_drawdown)) : "—");
  const ins = (r) => (r.inputs && Object.keys(r.inputs).length ? Object.entries(r.inputs).map(([k, v]) => `${k}=${v}`).join(", ") : "—");
  return [
    ["Market", (r) => `${r.symbol} ${r.tf}`],
    ["Model", (r) => modelLabel(runModel(r))],
    ["Tested", (r) => utcMinute(r.at)],
    ["Bars", (r) => (r.bars == null ? "—" : String(r.bars))],
    ["Net", (r) => fixed(r.stats.net)],
    ["Gross profit / loss", (r) => (r.stats.gross_profit == null ? "—" : `${fixed(r.stats.gross_profit)} / ${fixed(-Math.abs(num(r.stats.gross_loss)))}`)],
    ["Trades", (r) => String(r.stats.trades ?? 0)],
    ["Win rate", (r) => fixed(r.stats.win_rate, 1) + "%"],
    ["Profit factor", (r) => pf(r.stats.profit_factor)],
    ["Max DD", (r) => fixed(r.stats.max_drawdown_pct) + "%"],
    ["Recovery factor", (r) => recovery(r.stats)],
    ["Expectancy", (r) => fixed(r.stats.expectancy)],
    ["Unseen 30%", (r) => (r.oos ? `${fixed(r.oos.net)} · PF ${pf(r.oos.profit_factor)} · ${r.oos.trades ?? 0} tr` : "—")],
    ["Inputs", ins],
  ];
}

// The sensitivity values of an input: 0.5 to 1.5 times v.
export function sensitivityValues(v) {
  const value = num(v);
  const whole = Number.isInteger(value);
  const out = [];
  for (const f of [0.5, 0.75, 1, 1.25, 1.5]) {
    const x = whole ? Math.max(1, Math.round(value * f)) : round(value * f, 4);
    if (!out.includes(x)) out.push(x);
  }
  return out;
}

// ---- the tester

export const MODELS = [
  { id: "ticks", label: "Every tick", note: "Ticks generated from 1-minute bars: the most precise" },
  { id: "m1", label: "1-minute OHLC", note: "Minute bars decide stop or target inside a bar" },
  { id: "ohlc", label: "Bar OHLC", note: "Fast; stop assumed first inside a bar" },
  { id: "open", label: "Open prices only", note: "Fastest; checks at each bar open only" },
];
export const modelLabel = (id) => (MODELS.find((m) => m.id === id) || MODELS[1]).label;
export const SPEEDS = [1, 4, 16, 64, 256, 0];

const money = (v) => fixed(v);

function sideLine(trades, side) {
  const mine = trades.filter((t) => t && t.side === side);
  if (!mine.length) return "0 (—)";
  const w = mine.filter((t) => num(t.pnl) > 0).length;
  return `${mine.length} (${Math.round((w / mine.length) * 100)}%)`;
}

function statColumn(r) {
  const s = (r && r.stats) || {};
  const md = num(s.max_drawdown);
  return {
    bars: String(r && r.bars != null ? r.bars : "—"),
    net: money(s.net),
    gross: `${money(s.gross_profit)} / ${money(-Math.abs(num(s.gross_loss)))}`,
    pf: s.profit_factor == null ? "∞" : fixed(s.profit_factor),
    expectancy: money(s.expectancy),
    recovery: md === 0 ? "—" : fixed(num(s.net) / md),
    dd: `${money(md)} (${fixed(s.max_drawdown_pct)}%)`,
    trades: String(num(s.trades)),
    winRate: fixed(s.win_rate, 1) + "%",
    final: money(s.final_balance),
  };
}

// The report table: [label, all bars, forward or null] rows, and the warnings under it.
export function testerReport(report, forward) {
  const a = statColumn(report);
  const f = forward ? statColumn(forward) : null;
  const trades = (report && report.trades) || [];
  const pnls = pnlsOf(trades);
  const wins = pnls.filter(won);
  const losses = pnls.filter(lost);
  const sd = pnls.length ? Math.sqrt(mean(pnls.map((p) => (p - mean(pnls)) ** 2))) : 0;
  const both = (label, key) => [label, a[key], f ? f[key] : null];
  const rows = [
    both("Bars", "bars"),
    both("Total net profit", "net"),
    both("Gross profit / gross loss", "gross"),
    both("Profit factor", "pf"),
    both("Expected payoff", "expectancy"),
    both("Recovery factor", "recovery"),
    both("Max drawdown", "dd"),
    both("Total trades", "trades"),
    both("Win rate", "winRate"),
    ["Long trades (won)", sideLine(trades, "buy"), null],
    ["Short trades (won)", sideLine(trades, "sell"), null],
    ["Largest win / loss", `${money(Math.max(0, ...pnls))} / ${money(Math.min(0, ...pnls))}`, null],
    ["Average win / loss", `${money(mean(wins))} / ${money(mean(losses))}`, null],
    ["Max consecutive wins / losses", `${longestRun(pnls, won)} / ${longestRun(pnls, lost)}`, null],
    ["Trade P/L standard deviation", money(sd), null],
    both("Final balance", "final"),
  ];
  const warnings = [];
  const s = (report && report.stats) || {};
  if (num(s.trades) < 30) warnings.push("Fewer than 30 trades: a thin sample. Treat every number above as rough.");
  const fs = forward && forward.stats;
  if (fs && s.profit_factor != null && fs.profit_factor != null && fs.profit_factor < 0.6 * s.profit_factor) {
    warnings.push("The forward profit factor is far below the full run: the rules may be fitted to the past.");
  }
  if (report && report.sample) warnings.push(String(report.sample));
  return { rows, warnings };
}

// The values of the grid's two inputs, or the refusal.
export function gridPlan(optA, optB) {
  const a = optA && optA.name ? stepValues(optA.from, optA.to, optA.step, 16) : null;
  if (!a || !a.length) return { error: "Pick an input and a from / to / step range." };
  const b = optB && optB.name ? stepValues(optB.from, optB.to, optB.step, 16) : null;
  const vb = b && b.length ? b : [null];
  if (a.length * vb.length > 144) return { error: "That is more than 144 runs. Use bigger steps." };
  return { a: optA.name, b: vb[0] === null ? null : optB.name, va: a, vb };
}

export function metricOf(stats, metric) {
  const s = stats || {};
  if (metric === "pf") return s.profit_factor == null ? 9 : num(s.profit_factor);
  if (metric === "dd") return -num(s.max_drawdown_pct);
  return num(s.net);
}

// Red to green by where m sits between the lowest and the highest.
export function heatColour(m, lo, hi) {
  const y = hi > lo ? (m - lo) / (hi - lo) : 0.5;
  return `rgba(${Math.round(248 - 203 * y)}, ${Math.round(113 + 99 * y)}, ${Math.round(113 + 78 * y)}, 0.85)`;
}

// The selected runs after a click: alone, or added / removed keeping the last four.
export function selectRun(selected, id, add) {
  const sel = Array.isArray(selected) ? selected.slice() : [];
  if (!add) return [id];
  const i = sel.indexOf(id);
  if (i >= 0) sel.splice(i, 1);
  else sel.push(id);
  return sel.slice(-4);
}
export const RUN_COLOURS = ["#22d3ee", "#3b82f6", "#2dd4bf", "#93c5fd"];

// The tester's timeframe and market once shown.
export const TESTER_TFS = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];
export const testerTf = (tf) => (TESTER_TFS.includes(tf) ? tf : "H1");

// The replay at bar time T with close C: the trades to draw, the equity shown and the head-up
// figures. Trades are oldest first by entry, so the scan stops at the first one entered after T.
export function replayAt(report, T, C, deposit) {
  const trades = (report && report.trades) || [];
  const shown = [];
  let closedPnl = 0;
  let closed = 0;
  let wins = 0;
  let open = 0;
  for (const t of trades) {
    if (t.entry_time > T) break;
    if (t.exit_time <= T) {
      shown.push(t);
      closed++;
      closedPnl += num(t.pnl);
      if (num(t.pnl) > 0) wins++;
    } else {
      open++;
      shown.push({ ...t, exit_time: T, exit: C, reason: "open" });
    }
  }
  const eq = (report && report.equity) || [];
  let lo = 0;
  let hi = eq.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (eq[mid][0] <= T) lo = mid + 1;
    else hi = mid;
  }
  return {
    trades: shown,
    equityTo: lo,
    balance: deposit + closedPnl,
    equity: lo ? num(eq[lo - 1][1]) : deposit,
    tradesText: open ? `${closed} + ${open} open` : String(closed),
    winRate: closed ? Math.round((wins / closed) * 100) : 0,
  };
}
