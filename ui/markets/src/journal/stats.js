// Statistics of closed trades: in money (`stats`), in R (`rSummary`, with exit efficiency and the
// tables by tag, symbol, weekday and hour), per UTC day, and the month calendar of daily results.
// Trades come oldest first; every function is one pass or a sort, so 10,000 trades stay cheap.
const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => typeof v === "number" && Number.isFinite(v);
const two = (n) => String(n).padStart(2, "0");

export const utcDay = (ms) => {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}`;
};

const pnlOf = (t) => (num(Number(t.pnl)) ? Number(t.pnl) : 0);

// In money: `pf` is a text ("1.50", "∞" or "—"); the averages and extremes are null without trades.
export function stats(trades) {
  const rows = list(trades).filter(Boolean);
  let won = 0;
  let lost = 0;
  let wins = 0;
  let losses = 0;
  let best = null;
  let worst = null;
  for (const t of rows) {
    const p = pnlOf(t);
    if (p > 0) {
      won += p;
      wins++;
    } else if (p < 0) {
      lost -= p;
      losses++;
    }
    if (best === null || p > best) best = p;
    if (worst === null || p < worst) worst = p;
  }
  const n = rows.length;
  const pf = lost > 0 ? (won / lost).toFixed(2) : won > 0 ? "∞" : "—";
  return {
    n,
    win: n ? (wins / n) * 100 : 0,
    net: won - lost,
    pf,
    avgW: wins ? won / wins : null,
    avgL: losses ? -lost / losses : null,
    best,
    worst,
  };
}

const rOf = (t) => (t && num(t.r) ? t.r : null);

// In R, over the trades whose `r` is a finite number; the rest are `skipped`. `sqn` is null with
// fewer than two of them or no spread, `pf` Infinity when no R was lost.
export function rSummary(trades) {
  const rows = list(trades).filter(Boolean);
  let n = 0;
  let total = 0;
  let sq = 0;
  let wins = 0;
  let wonR = 0;
  let lostR = 0;
  let lossN = 0;
  let peak = 0;
  let dd = 0;
  let run = 0;
  let worstStreak = 0;
  let full = 0;
  let keptSum = 0;
  let heatSum = 0;
  let leftSum = 0;
  let eff = 0;
  const curve = [0];
  for (const t of rows) {
    const r = rOf(t);
    if (r === null) continue;
    n++;
    total += r;
    sq += r * r;
    curve.push(total);
    if (total > peak) peak = total;
    if (peak - total > dd) dd = peak - total;
    if (r > 0) {
      wins++;
      wonR += r;
      run = 0;
      if (t.risk0 > 0) {
        const best = num(t.mfe) ? t.mfe / t.risk0 : r;
        keptSum += r / Math.max(r, best);
        heatSum += num(t.mae) ? t.mae / t.risk0 : 0;
        leftSum += Math.max(0, best - r);
        eff++;
      }
    } else {
      lostR -= r;
      lossN++;
      run++;
      if (run > worstStreak) worstStreak = run;
    }
    if (r <= -0.95) full++;
  }
  const mean = n ? total / n : null;
  const variance = n > 1 ? (sq - n * mean * mean) / (n - 1) : null;
  const sd = variance === null ? null : Math.sqrt(Math.max(0, variance));
  const sqn = sd && sd > 1e-12 ? (mean / sd) * Math.sqrt(Math.min(n, 100)) : null;
  return {
    n,
    skipped: rows.length - n,
    total,
    mean,
    sd,
    win: n ? (wins / n) * 100 : 0,
    avgW: wins ? wonR / wins : null,
    avgL: lossN ? -lostR / lossN : null,
    pf: lostR > 0 ? wonR / lostR : wonR > 0 ? Infinity : null,
    dd,
    worstStreak,
    sqn,
    curve,
    kept: eff ? keptSum / eff : null,
    heat: eff ? heatSum / eff : null,
    left: eff ? leftSum / eff : null,
    fullStops: n ? (full / n) * 100 : 0,
  };
}

// SQN as shown: "—" whenever it cannot be measured.
export const sqnText = (s) => (s && num(s.sqn) ? s.sqn.toFixed(2) : "—");

export const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

// Rows {key, trades, win, exp, net} of the measurable trades grouped by `keyOf` (one key or a list).
function rTable(trades, keyOf) {
  const by = new Map();
  for (const t of list(trades)) {
    const r = rOf(t);
    if (r === null) continue;
    const keys = keyOf(t);
    for (const k of Array.isArray(keys) ? keys : [keys]) {
      const row = by.get(k) || { key: k, trades: 0, wins: 0, net: 0 };
      row.trades++;
      if (r > 0) row.wins++;
      row.net += r;
      by.set(k, row);
    }
  }
  return [...by.values()].map((row) => ({ key: row.key, trades: row.trades, win: (row.wins / row.trades) * 100, exp: row.net / row.trades, net: row.net }));
}

const mostFirst = (rows) => rows.sort((a, b) => b.trades - a.trades || String(a.key).localeCompare(String(b.key)));

// The "In R" tables; `tagsOf` gives a trade's journal tags.
export function rTables(trades, tagsOf = () => []) {
  const opened = (t) => new Date(Number(t.open_ms) || 0);
  return {
    tag: mostFirst(rTable(trades, (t) => list(tagsOf(t)))),
    symbol: mostFirst(rTable(trades, (t) => String(t.symbol ?? ""))),
    weekday: rTable(trades, (t) => opened(t).getUTCDay())
      .sort((a, b) => a.key - b.key)
      .map((row) => ({ ...row, key: WEEKDAYS[row.key] })),
    hour: rTable(trades, (t) => opened(t).getUTCHours())
      .sort((a, b) => a.key - b.key)
      .map((row) => ({ ...row, key: `${two(row.key)}:00` })),
  };
}

// UTC date → {pnl, n, r} (r sums the measurable trades).
export function dayMap(trades) {
  const days = new Map();
  for (const t of list(trades)) {
    if (!t) continue;
    const key = utcDay(Number(t.close_ms) || 0);
    const d = days.get(key) || { pnl: 0, n: 0, r: 0 };
    d.pnl += pnlOf(t);
    d.n++;
    const r = rOf(t);
    if (r !== null) d.r += r;
    days.set(key, d);
  }
  return days;
}

// The best and worst day of a day map: {day, pnl} or null.
export function dayExtremes(days) {
  let best = null;
  let worst = null;
  for (const [day, d] of days) {
    if (!best || d.pnl > best.pnl) best = { day, pnl: d.pnl };
    if (!worst || d.pnl < worst.pnl) worst = { day, pnl: d.pnl };
  }
  return { best, worst };
}

// A day's P/L in a calendar cell: thousands as "1.2k", else rounded.
export function shortMoney(v) {
  const a = Math.abs(v);
  const sign = v < 0 ? "\u2212" : "";
  return a >= 1000 ? `${sign}${(a / 1000).toFixed(1)}k` : `${sign}${Math.round(a)}`;
}

// The UTC month as weeks from Monday: cells null outside the month, else {date, day, n, pnl,
// strength} (strength 0 on a day without trades).
export function monthGrid(year, month, days) {
  const first = Date.UTC(year, month, 1);
  const count = new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
  const lead = (new Date(first).getUTCDay() + 6) % 7;
  let top = 0;
  for (let d = 1; d <= count; d++) {
    const got = days.get(utcDay(Date.UTC(year, month, d)));
    if (got) top = Math.max(top, Math.abs(got.pnl));
  }
  const cells = new Array(lead).fill(null);
  for (let d = 1; d <= count; d++) {
    const date = utcDay(Date.UTC(year, month, d));
    const got = days.get(date);
    cells.push({ date, day: d, n: got ? got.n : 0, pnl: got ? got.pnl : 0, strength: got ? 0.12 + (top > 0 ? (0.55 * Math.abs(got.pnl)) / top : 0) : 0 });
  }
  while (cells.length % 7) cells.push(null);
  const weeks = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return weeks;
}
