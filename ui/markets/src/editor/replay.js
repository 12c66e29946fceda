// Replay of a tested strategy on the editor's chart: the range it plays, how fast, and what the
// assistant is told about the trades in it.
export const SPEED_MS = { slow: 350, normal: 110, fast: 25, instant: 0 };
export const BAD_TIMES = "from and to must be UTC times like 2026-11-10 12:00, with to after from";
const FIRST_BAR = 20;

// "YYYY-MM-DD HH:MM[:SS]" in UTC as seconds, else null.
export function utcSeconds(text) {
  const m = /^\s*(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?\s*$/.exec(String(text ?? ""));
  if (!m) return null;
  const t = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
  return Number.isFinite(t) ? t / 1000 : null;
}
const utcText = (s) => new Date(s * 1000).toISOString().slice(0, 16).replace("T", " ");
const sig7 = (v) => (Number.isFinite(Number(v)) ? Number(Number(v).toPrecision(7)) : null);

// {error} or {start, end (bar indexes), ms, reply}: bars [[time, …]] oldest first, trades of the test.
export function replayPlan({ bars, trades = [], from, to, speed, symbol, tf }) {
  const f = utcSeconds(from);
  const t = utcSeconds(to);
  if (f === null || t === null || !(t > f)) return { error: BAD_TIMES };
  if (!bars || !bars.length) return { error: "no bars for this market" };
  const time = (i) => Number(bars[i][0] ?? bars[i].time);
  const last = bars.length - 1;
  if (t < time(0) || f > time(last)) return { error: `that range is outside the bars loaded (${utcText(time(0))} to ${utcText(time(last))} UTC)` };
  let start = bars.findIndex((_, i) => time(i) >= f);
  start = Math.max(FIRST_BAR, start < 0 ? last : start);
  let end = last;
  while (end > 0 && time(end) > t) end--;
  start = Math.min(start, last);
  const inRange = trades.filter((x) => Number(x.entry_time) >= f && Number(x.entry_time) <= t);
  const name = Object.hasOwn(SPEED_MS, speed) ? speed : "normal";
  return {
    start,
    end: Math.max(start, end),
    ms: SPEED_MS[name],
    reply: {
      replaying: true,
      symbol,
      timeframe: tf,
      from: utcText(f),
      to: utcText(t),
      bars_in_range: Math.max(0, end - start + 1),
      speed: name,
      trades_in_range: inRange.slice(0, 20).map((x) => ({
        side: x.side,
        opened: utcText(Number(x.entry_time)),
        closed: x.exit_time ? utcText(Number(x.exit_time)) : null,
        entry: sig7(x.entry),
        exit: sig7(x.exit),
        ended_by: x.reason ?? null,
        pnl: Number.isFinite(Number(x.pnl)) ? Number(Number(x.pnl).toFixed(2)) : null,
        ...(x.why ? { why: x.why } : {}),
      })),
      note: inRange.length ? "The trader watches these on the Editor chart." : "No trade opened in this range: say which rule kept it out, from the code.",
    },
    count: inRange.length,
  };
}
