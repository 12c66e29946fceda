// The editor tester's rules without a page: what a failed test's hint is and the settings a
// backtest is sent with.
export const TESTER_DEFAULTS = { model: "m1", balance: 10000, risk: "", spread: "", commission: 0, from: "", to: "", visual: false, vspeed: "fast" };

// The first matching rule gives the hint; matches ignore case.
export function hintFor(error, symbol = "") {
  const e = String(error ?? "").toLowerCase();
  if (/fewer than 30|only \d+ bars?|no bars/.test(e)) return "Pick a longer date range, a shorter timeframe, or clear the dates to use all the history there is.";
  if (/not a market|not in the sample/.test(e)) return /pick one/.test(e) ? "" : "Pick the market from the Market list above; it shows what this account has.";
  if (/\bno\b.*\bhistory\b|broker sent no/.test(e)) return `Open ${symbol} on a chart in the trading window once, so MT5 downloads its history, then press Start again.`;
  if (/^line \d+|is not defined|unexpected|syntax/.test(e)) return "The code has an error on that line: open Code to see it, or ask Tovik Coder to fix it.";
  if (/ran too long|stopped/.test(e)) return "The strategy took too long: a loop that never ends, or a lot of work on every bar. Try a shorter range or Open prices only.";
  if (/did not answer|timed out|fetch|network/.test(e)) return "The engine did not answer. Press Start again; if it keeps happening, restart Tovik Markets.";
  return "";
}

const num = (v, fallback) => (v === "" || v === null || v === undefined || !Number.isFinite(Number(v)) ? fallback : Number(v));
const dayStart = (d) => (/^\d{4}-\d{2}-\d{2}$/.test(String(d)) && !Number.isNaN(Date.parse(`${d}T00:00:00Z`)) ? Date.parse(`${d}T00:00:00Z`) / 1000 : null);

// Risk and spread go only when set; the dates are whole UTC days; an unreadable date is ignored.
export function backtestSettings(tester, { visual = false } = {}) {
  const t = { ...TESTER_DEFAULTS, ...(tester || {}) };
  const out = { balance: num(t.balance, 10000), commission: num(t.commission, 0), model: t.model };
  if (t.risk !== "" && t.risk != null) out.risk = num(t.risk, undefined);
  if (t.spread !== "" && t.spread != null) out.spread = num(t.spread, undefined);
  const from = dayStart(t.from);
  const to = dayStart(t.to);
  if (from !== null) out.from = from;
  if (to !== null) out.to = to + 86399;
  if (visual) out.ui = true;
  for (const k of Object.keys(out)) if (out[k] === undefined) delete out[k];
  return out;
}
