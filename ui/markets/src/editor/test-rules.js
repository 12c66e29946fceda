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

export const MODELS = [
  ["ticks", "Every tick"],
  ["m1", "1 minute OHLC"],
  ["ohlc", "OHLC of the bar"],
  ["open", "Open prices only"],
];
export const SPEEDS = [
  ["slow", "Slow"],
  ["normal", "Normal"],
  ["fast", "Fast"],
  ["instant", "Instant"],
];

// What a settings field stores: a cleared Deposit is 10000 and a cleared Commission 0, a cleared
// Risk or Spread is empty, an unreadable date changes nothing; only the changed member is written,
// so the trading window's tester keeps its own.
export function settingChange(field, raw) {
  const v = typeof raw === "string" ? raw.trim() : raw;
  switch (field) {
    case "balance":
      return { balance: num(v, 10000) };
    case "commission":
      return { commission: num(v, 0) };
    case "risk":
    case "spread":
      return { [field]: v === "" || !Number.isFinite(Number(v)) ? "" : Number(v) };
    case "from":
    case "to":
      if (v === "" || v == null) return { [field]: "" };
      return dayStart(v) === null ? null : { [field]: v };
    case "model":
      return MODELS.some(([id]) => id === v) ? { model: v } : null;
    case "vspeed":
      return SPEEDS.some(([id]) => id === v) ? { vspeed: v } : null;
    case "visual":
      return { visual: !!v };
    default:
      return null;
  }
}

const DAY = 86400;

// Every tick on a timeframe other than M1 over more than 92 days is slow; all history counts as
// more. The warning names the span in months, or "all the history".
export function tickWarning(tester, tf, nowSec = Date.now() / 1000) {
  const t = { ...TESTER_DEFAULTS, ...(tester || {}) };
  if (t.model !== "ticks" || tf === "M1") return "";
  const from = dayStart(t.from);
  const to = dayStart(t.to);
  const end = to !== null ? to + DAY : nowSec;
  const tail = " can take a few minutes; 1 minute OHLC is close and faster.";
  if (from === null) return `Every tick over all the history${tail}`;
  const days = (end - from) / DAY;
  if (days <= 92) return "";
  return `Every tick over ${Math.round(days / 30)} months${tail}`;
}

// The refused orders a report's annotations name ([time, text] pairs whose text begins "refused"),
// at most five, each with the reason given after it.
export const REFUSED_SHOWN = 5;
export function refusedOrders(report) {
  const out = [];
  for (const a of Array.isArray(report && report.annotations) ? report.annotations : []) {
    const text = String(Array.isArray(a) ? a[1] : a && a.text ? a.text : "");
    const m = /^\s*(?:order\s+)?refused\b[\s:.,-]*/i.exec(text);
    if (!m) continue;
    out.push(text.slice(m[0].length).trim() || "no reason given");
    if (out.length >= REFUSED_SHOWN) break;
  }
  return out;
}
