// The risk rules as the Risk page edits them and the desk gets them: the no-trade windows' text,
// the record a form save makes, the commands that carry the whole stored rule set and the
// calendar to the desk, and the health figures against the rules. No DOM here.
import { clamp, money, store, valuePerUnit } from "../store.js";
import { limits } from "../trading/trade.js";
import { deskBody, readEvents } from "../calendar/calendar-rules.js";
import { limitsPush } from "../aids/aids-rules.js";

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => typeof v === "number" && Number.isFinite(v);
const two = (n) => String(n).padStart(2, "0");

export const WINDOWS_ERROR = "No-trade windows: write them like 07:00-07:15, 13:25-13:40 (UTC).";

const PIECE = /^(\d{1,2}):(\d{2})\s*-\s*(\d{1,2}):(\d{2})$/;

// "07:00-07:15, 13:25-13:40" → {ok, windows: [[420, 435], [805, 820]]}; a window that starts where
// it ends is dropped; any piece that does not read refuses the whole text.
export function parseWindows(text) {
  const windows = [];
  for (const raw of String(text ?? "").split(",")) {
    const piece = raw.trim();
    if (!piece) continue;
    const m = PIECE.exec(piece);
    if (!m) return { ok: false, error: WINDOWS_ERROR };
    const [h1, m1, h2, m2] = m.slice(1).map(Number);
    if (h1 > 23 || h2 > 23 || m1 > 59 || m2 > 59) return { ok: false, error: WINDOWS_ERROR };
    const start = h1 * 60 + m1;
    const end = h2 * 60 + m2;
    if (start !== end) windows.push([start, end]);
  }
  return { ok: true, windows };
}

const hm = (minutes) => `${two(Math.floor(minutes / 60))}:${two(minutes % 60)}`;

export function windowsText(windows) {
  return list(windows)
    .filter((w) => Array.isArray(w) && num(w[0]) && num(w[1]))
    .map(([a, b]) => `${hm(a)}-${hm(b)}`)
    .join(", ");
}

const NUMBER_FIELDS = ["risk", "lots", "pos", "daily", "dd", "news", "cool", "streak", "trades"];

// The record a save stores from the form's raw values (`windows` as typed): {ok, limits} or
// {ok: false, error}. `sl` follows the form only while the rules are on.
export function readForm(values, { on, stored = limits() } = {}) {
  const parsed = parseWindows(values.windows);
  if (!parsed.ok) return parsed;
  const out = { ...stored };
  for (const f of NUMBER_FIELDS) {
    const v = Number(values[f]);
    out[f] = Number.isFinite(v) && v >= 0 ? v : 0;
  }
  out.pack = values.pack === "ftmo" ? "ftmo" : "";
  out.sl = on ? !!values.sl : stored.sl !== false;
  out.real = !!values.real;
  out.windows = parsed.windows;
  return { ok: true, limits: out };
}

// The desk command with every stored rule, with `over` laid on top (a gauge's or a challenge's
// own values): the host hands the last one to account desks at connect, so a subset would drop
// the rules it leaves out.
export function limitsCommand(over = {}) {
  return { ...limitsPush(limits(), store.get("challenge", null)), ...over };
}

// The desk command for the user's calendar, or null without events.
export function calendarCommand(events = store.get("calendar", [])) {
  const out = readEvents(events);
  return out.length ? deskBody(out) : null;
}

// Sends the rules and the calendar quietly, as at boot and after a reset (the desk starts with
// neither). Returns the "limits" reply.
export async function pushRules(desk) {
  const reply = await desk(limitsCommand(), true);
  const cal = calendarCommand();
  if (cal) await desk(cal, true);
  return reply;
}

// ---- health against the rules

// As the desk applies the pack: FTMO caps the daily loss at 5%, and makes it 5% when it is off.
export function dailyCapPct(l) {
  const daily = Number(l.daily) || 0;
  if (l.pack !== "ftmo") return daily;
  return daily > 0 ? Math.min(daily, 5) : 5;
}

export function drawdownPct(l) {
  const dd = Number(l.dd) || 0;
  if (dd > 0) return l.pack === "ftmo" ? Math.min(dd, 10) : dd;
  return l.pack === "ftmo" ? 10 : 0;
}

// A meter's fill and look: "warm" above half, "hot" above 0.8.
export function meter(ratio) {
  const fill = clamp(num(ratio) ? ratio : 0, 0, 1);
  return { fill, level: fill > 0.8 ? "hot" : fill > 0.5 ? "warm" : "" };
}

const pct0 = (part, whole) => (whole > 0 ? Math.round((part / whole) * 100) : 0);

// The tiles of the page: {id, title, value, text, meter?, resume?}.
export function healthTiles({ account, limits: l, on, equity }) {
  const a = account || {};
  const E = num(equity) ? equity : Number(a.equity) || 0;
  const tiles = [];
  if (a.kill) tiles.push({ id: "gate", title: "Gate", value: "Stop all is on", text: "New orders are blocked until you resume.", resume: true });
  else tiles.push({ id: "gate", title: "Gate", value: "Accepting orders", text: l.real ? "Real-money orders allowed" : "Real-money orders off" });

  const dayStart = Number(a.day_start) || 0;
  const dayLoss = Math.max(0, dayStart - E);
  if (on) {
    const limit = (dayStart * dailyCapPct(l)) / 100;
    tiles.push({ id: "daily", title: "Daily loss", value: money(dayLoss), text: `of ${money(limit)} · ${pct0(dayLoss, limit)}% used`, meter: meter(limit > 0 ? dayLoss / limit : 0) });
  } else tiles.push({ id: "daily", title: "Daily loss", value: money(dayLoss), text: "today · no limit (rules off)" });

  const initial = Number(a.initial) || 0;
  const ddLoss = Math.max(0, initial - E);
  const ddPct = drawdownPct(l);
  if (on && ddPct > 0) {
    const limit = (initial * ddPct) / 100;
    tiles.push({ id: "dd", title: "Drawdown", value: money(ddLoss), text: `of ${money(limit)} · ${pct0(ddLoss, limit)}% used`, meter: meter(limit > 0 ? ddLoss / limit : 0) });
  } else tiles.push({ id: "dd", title: "Drawdown", value: money(ddLoss), text: "from the start · no limit set" });

  const open = list(a.positions).length;
  if (on) tiles.push({ id: "pos", title: "Open positions", value: String(open), text: `of ${Number(l.pos) || 0} allowed`, meter: meter(l.pos > 0 ? open / l.pos : 0) });
  else tiles.push({ id: "pos", title: "Open positions", value: String(open), text: "no limit (rules off)" });

  const atStops = list(a.positions).reduce((s, p) => (num(p.sl) && num(p.entry) ? s + Math.abs(p.entry - p.sl) * valuePerUnit(p.symbol) * Number(p.volume || 0) : s), 0);
  const share = E > 0 ? (atStops / E) * 100 : 0;
  const risk = { id: "stops", title: "Risk at stops", value: money(atStops), text: `${share.toFixed(2)}% of equity ${money(E)}` };
  if (on) {
    const cap = ((E * (Number(l.risk) || 0)) / 100) * Math.max(1, open);
    risk.meter = meter(cap > 0 ? atStops / cap : 0);
  }
  tiles.push(risk);
  return tiles;
}

// ---- the gate log

export const GATE_LOG_EMPTY = "No decisions yet. Every order the gate sees will be listed here with its reasons.";
export const GATE_LOG_FILTERED = "Nothing matches this filter.";

const passes = (entry, filter) => (filter === "refused" ? entry.result !== "approved" : filter === "approved" ? entry.result === "approved" : true);

export const reasonTexts = (entry) => list(entry && entry.reasons).map((r) => (r && typeof r.text === "string" ? r.text : "")).filter(Boolean);

// The page's log: the first 60 matching entries in the desk's order, or the empty sentence.
export function gateLogRows(log, filter = "all") {
  const all = list(log).filter((e) => e && typeof e === "object");
  const rows = all.filter((e) => passes(e, filter)).slice(0, 60);
  const empty = rows.length ? "" : all.length ? GATE_LOG_FILTERED : GATE_LOG_EMPTY;
  return {
    empty,
    rows: rows.map((e) => {
      const why = reasonTexts(e);
      return {
        at: Number(e.at_ms) || 0,
        who: !e.requester || e.requester === "human" ? "you" : String(e.requester),
        action: String(e.action ?? ""),
        result: String(e.result ?? ""),
        why: why.length ? why.join(" · ") : "—",
      };
    }),
  };
}
