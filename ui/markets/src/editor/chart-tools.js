// The editor chart's tools without a page: which chart tool each button arms, what of the chart's
// drawings a chat keeps, Tovik Coder's marks as chart drawings, the replay bar's defaults and the
// visual test's pace.
import { storedList } from "../charts/draw-rules.js";
import { SPEED_MS, utcSeconds } from "./replay.js";

export const TEXT_MAX = 80;
export const TEXT_ASK = "Text on the chart:";
export const MARK_COLOR = "#f59e0b";

// The chart tools the pane offers; the pen arms the plain or the smart pen by the "pen" setting.
export const TOOLS = [
  { id: "cursor", label: "Pan and zoom" },
  { id: "pen", label: "Pen" },
  { id: "rect", label: "Box" },
  { id: "trend", label: "Line" },
  { id: "hline", label: "Level" },
  { id: "text", label: "Text" },
];
export const chartTool = (id, pen) => (id === "pen" ? (pen === "smart" ? "pens" : "pen") : TOOLS.some((t) => t.id === id) ? id : "cursor");

// The drawings a chat keeps: the trader's own, as the charts store them; the coder's stay out.
export const userDrawings = (list) => storedList((Array.isArray(list) ? list : []).filter((d) => d && d.by !== "coder"));

// A text drawing from what the trader typed, or null when nothing is left.
export function textDrawing(text, at, id) {
  const t = [...String(text ?? "").replace(/\s+/g, " ").trim()].slice(0, TEXT_MAX).join("");
  if (!t || !at || !Number.isFinite(at.time) || !Number.isFinite(at.price)) return null;
  return { id, type: "text", pts: [{ t: at.time, p: at.price }], text: t, created: Date.now() };
}

const timeOf = (v) => {
  if (typeof v === "number" && Number.isFinite(v)) return v > 1e11 ? Math.floor(v / 1000) : v;
  const n = Number(v);
  if (typeof v === "string" && v.trim() && Number.isFinite(n)) return timeOf(n);
  return utcSeconds(v);
};

// Tovik Coder's marks ({kind: "box" | "level" | "text"}) as chart drawings marked by the coder;
// a text without a time sits on the last bar.
export function markDrawings(marks, lastTime = null) {
  const out = [];
  (Array.isArray(marks) ? marks : []).forEach((m, i) => {
    if (!m || typeof m !== "object") return;
    const base = { id: `mark${i}`, by: "coder", color: m.color || MARK_COLOR };
    if (m.kind === "level" && Number.isFinite(m.price)) out.push({ ...base, type: "hline", pts: [{ t: 0, p: m.price }] });
    else if (m.kind === "box") {
      const from = timeOf(m.from);
      const to = timeOf(m.to);
      if (from !== null && to !== null && Number.isFinite(m.low) && Number.isFinite(m.high)) {
        out.push({ ...base, type: "rect", pts: [{ t: from, p: m.high }, { t: to, p: m.low }] });
      }
    } else if (m.kind === "text" && Number.isFinite(m.price)) {
      const at = m.at == null ? lastTime : timeOf(m.at);
      if (at !== null && Number.isFinite(at)) out.push({ ...base, type: "text", pts: [{ t: at, p: m.price }], text: String(m.text ?? "") });
    }
  });
  return out;
}

export const utcText = (s) => new Date(s * 1000).toISOString().slice(0, 16).replace("T", " ");

// The replay bar's range: the trader's, else one day before the last bar to the last bar.
export function replayRange(bars, ui = {}) {
  const last = bars && bars.length ? Number(bars[bars.length - 1][0]) : null;
  const fallback = (s) => (last === null ? "" : utcText(s));
  return {
    from: utcSeconds(ui.rpFrom) !== null ? ui.rpFrom : fallback(last - 86400),
    to: utcSeconds(ui.rpTo) !== null ? ui.rpTo : fallback(last),
    speed: Object.hasOwn(SPEED_MS, ui.rpSpeed) ? ui.rpSpeed : "normal",
  };
}

// The visual test: bars per second by speed, a 33 ms tick, and where it starts.
export const VISUAL_TICK_MS = 33;
export const VISUAL_RATE = { slow: 4, normal: 15, fast: 60, instant: 1e9 };
export const VISUAL_SPEEDS = [
  ["slow", "Slow"],
  ["normal", "Normal"],
  ["fast", "Fast"],
  ["instant", "Max"],
];
export const visualStart = (count) => Math.max(0, Math.min(20, count - 1));

// One tick of the visual test: the bars gathered so far at `speed` and the whole ones to show.
export function visualTick(carry, speed) {
  const rate = VISUAL_RATE[speed] ?? VISUAL_RATE.normal;
  const total = carry + rate * (VISUAL_TICK_MS / 1000);
  const whole = Math.floor(total);
  return { step: whole, carry: total - whole };
}

// The report's chart frame in force at bar time `t`: the last [time, {draw, dash}] at or before it.
export function frameAt(frames, t) {
  let found = null;
  for (const f of Array.isArray(frames) ? frames : []) {
    if (!Array.isArray(f) || !(Number(f[0]) <= t)) break;
    found = f[1];
  }
  return found && typeof found === "object" ? found : null;
}

export const DASH_CORNERS = ["tl", "tr", "bl", "br"];
export const dashCorner = (dash) => (dash && DASH_CORNERS.includes(dash.corner) ? dash.corner : "tr");

export const VISUAL_NO_BARS = "The bars of this test could not be loaded for the visual test.";
export const VISUAL_NO_BARS_HINT = "The report above is complete; press Start again to retry the visual part.";

export const DRAWINGS_NOTE = "The trader's own drawings (UTC times).";
export const NO_DRAWINGS = "The trader has not drawn anything on the Editor chart.";

// The trader's drawings as data for Tovik Coder: UTC times as text, prices to 7 digits.
export function drawingsData(list) {
  const p7 = (v) => (Number.isFinite(Number(v)) ? Number(Number(v).toPrecision(7)) : null);
  const at = (t) => (Number.isFinite(Number(t)) && Number(t) > 0 ? utcText(Number(t)) : null);
  const rows = [];
  for (const d of userDrawings(list)) {
    const pts = (d.pts || []).filter((x) => x && Number.isFinite(x.p));
    const [a, b] = pts;
    if (!a) continue;
    if (d.type === "rect" && b) {
      const box = { kind: "box", from: at(Math.min(a.t, b.t)), to: at(Math.max(a.t, b.t)), low: p7(Math.min(a.p, b.p)), high: p7(Math.max(a.p, b.p)) };
      rows.push(d.text ? { ...box, text: String(d.text) } : box);
    } else if (d.type === "hline") rows.push({ kind: "level", price: p7(a.p) });
    else if (d.type === "vline") rows.push({ kind: "time", at: at(a.t) });
    else if (d.type === "text") rows.push({ kind: "text", text: String(d.text ?? ""), at: at(a.t), price: p7(a.p) });
    else if (d.type === "pen" || d.type === "pens") {
      const prices = pts.map((x) => x.p);
      const times = pts.map((x) => x.t);
      rows.push({
        kind: d.closed ? "closed hand-drawn shape" : "hand-drawn stroke",
        points: pts.slice(0, 40).map((x) => ({ at: at(x.t), price: p7(x.p) })),
        low: p7(Math.min(...prices)),
        high: p7(Math.max(...prices)),
        from: at(Math.min(...times)),
        to: at(Math.max(...times)),
      });
    } else if (b) rows.push({ kind: d.type === "ray" ? "ray" : "line", from: at(a.t), from_price: p7(a.p), to: at(b.t), to_price: p7(b.p) });
  }
  return rows.length ? { drawings: rows, note: DRAWINGS_NOTE } : { drawings: [], note: NO_DRAWINGS };
}
