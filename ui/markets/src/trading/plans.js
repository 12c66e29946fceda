// Management plans: waiting plans of pending orders, the trade manager's answer read as steps the
// desk can run, and the manual dialog's plan.
import { dirOf, oneDec, otherSide, roundTo } from "./figures.js";

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => typeof v === "number" && Number.isFinite(v);

// At each desk state: a waiting plan whose order filled goes out, one whose order is gone is
// dropped. Returns the new map, the plans to send as [ticket, plan] and whether anything changed.
export function syncWaiting(waiting, account) {
  const map = { ...(waiting && typeof waiting === "object" ? waiting : {}) };
  const send = [];
  let changed = false;
  if (!account) return { map, send, changed };
  const has = (rows, t) => list(rows).some((r) => r && String(r.ticket) === t);
  for (const t of Object.keys(map)) {
    if (has(account.positions, t)) {
      send.push([Number(t), map[t]]);
      delete map[t];
      changed = true;
    } else if (!has(account.orders, t)) {
      delete map[t];
      changed = true;
    }
  }
  return { map, send, changed };
}

// ---- the trade manager

// The answer's JSON object: a fenced block unwrapped, else the text from the first "{" to the last "}".
export function answerObject(text) {
  const t = String(text ?? "");
  const fence = /```(?:json)?\s*([\s\S]*?)```/i.exec(t);
  let body = fence ? fence[1] : t;
  if (!fence) {
    const a = t.indexOf("{");
    const b = t.lastIndexOf("}");
    if (a < 0 || b <= a) return null;
    body = t.slice(a, b + 1);
  }
  try {
    const v = JSON.parse(body.trim());
    return v && typeof v === "object" && !Array.isArray(v) ? v : null;
  } catch (_) {
    return null;
  }
}

const readNum = (v) => {
  if (num(v)) return v;
  if (typeof v === "string" && v.trim() !== "" && Number.isFinite(Number(v))) return Number(v);
  return null;
};

export const tradeLine = (p, digits, priceNow) => {
  const f = (v) => (num(v) ? v.toFixed(digits) : "none");
  return `${p.side} ${Number(p.volume).toFixed(2)} ${p.symbol}, entry ${f(p.entry)}, stop ${f(p.sl)}, target ${f(p.tp)}, price now ${num(priceNow) ? priceNow.toFixed(digits) : "unknown"}`;
};

const minutesText = (n) => (n >= 120 ? `${oneDec(n / 60)} h` : `${n} min`);

// Reads an answer against the position: {kind, text, lines, command}. `kind` is "plan" (with the
// "manage" command to send), "question", "misfit", "nothing" or "bad".
export function readTradePlan(text, p, { digits, pip }) {
  const o = answerObject(text);
  if (!o) return { kind: "bad", text: "Tovik did not answer in the expected form. Say it again, or set it by hand." };
  const d = dirOf(p.side);
  const lvl = (v) => v.toFixed(digits);
  const dist = (v) => (pip > 0 ? `${oneDec(v / pip)} pips` : v.toFixed(digits));
  const profitSide = (v) => (v - p.entry) * d > 0;
  const R = p.risk0 > 0 ? p.risk0 : num(p.sl) ? Math.abs(p.entry - p.sl) : null;
  const problems = [];
  const lines = [];
  const plan = {};

  const be = readNum(o.breakeven_at);
  if (be !== null) {
    if (!(R > 0)) problems.push("break-even needs a stop on the trade first (it is measured from the stop)");
    else if (!profitSide(be)) problems.push(`break-even at ${lvl(be)} is not on the profit side`);
    else {
      const off = Math.max(0, readNum(o.breakeven_offset) ?? 0);
      plan.be_at_r = roundTo(((be - p.entry) * d) / R, 4);
      plan.be_offset = off;
      lines.push(`At ${lvl(be)}: stop to entry${off > 0 ? ` + ${dist(off)}` : ""}`);
    }
  }
  const trail = readNum(o.trail);
  const trailAt = readNum(o.trail_at);
  if (trail !== null) {
    if (!(trail > 0)) problems.push("the trailing distance must be above 0");
    else if (trailAt !== null && !profitSide(trailAt)) problems.push(`trailing from ${lvl(trailAt)} is not on the profit side`);
    else {
      plan.trail = trail;
      if (trailAt !== null) plan.trail_at = trailAt;
      lines.push(`${trailAt !== null ? `From ${lvl(trailAt)}` : "From now"}: the stop trails ${dist(trail)} behind the best price`);
    }
  }
  const steps = list(o.scale)
    .map((s) => ({ price: readNum(s && s.price), fraction: readNum(s && s.fraction) }))
    .filter((s) => s.price !== null && s.fraction !== null);
  if (steps.length) {
    const sum = steps.reduce((a, s) => a + s.fraction, 0);
    const offSide = steps.some((s) => !profitSide(s.price));
    const tooMuch = steps.some((s) => !(s.fraction > 0 && s.fraction <= 1)) || sum > 1 + 1e-9;
    if (offSide) problems.push("a take-off level is not on the profit side");
    if (tooMuch) problems.push("the parts taken off add up to more than the trade");
    if (!offSide && !tooMuch) {
      plan.scale = steps;
      for (const s of steps) lines.push(`At ${lvl(s.price)}: take ${s.fraction >= 0.999 ? "all" : `${Math.round(s.fraction * 100)}%`} off`);
    }
  }
  const rev = readNum(o.reverse_at);
  if (rev !== null) {
    const stop = readNum(o.reverse_stop);
    if (!profitSide(rev)) problems.push(`the reverse level ${lvl(rev)} is not on the profit side`);
    else if (!(stop > 0)) problems.push("the reversed trade's stop must be a distance above 0");
    else {
      plan.reverse_at = rev;
      plan.reverse_sl = stop;
      lines.push(`At ${lvl(rev)}: close the rest and ${otherSide(p.side)} the same size, stop ${dist(stop)} away`);
    }
  }
  const after = readNum(o.close_after_min);
  if (after !== null) {
    if (!(after >= 1 && after <= 10080)) problems.push("the time stop is 1 minute to 7 days");
    else {
      plan.close_after_min = after;
      lines.push(`After ${minutesText(after)}: close what is left`);
    }
  }
  if (problems.length) return { kind: "misfit", text: `That plan does not fit this trade: ${problems.join("; ")}.` };
  const summary = typeof o.summary === "string" ? o.summary : "";
  if (lines.length) return { kind: "plan", lines, summary, command: { cmd: "manage", ticket: p.ticket, ...plan, summary } };
  if (typeof o.question === "string" && o.question.trim()) return { kind: "question", text: o.question.trim() };
  return { kind: "nothing", text: "Nothing in that turned into a step the desk can run. Say a level and what to do there." };
}

// ---- the manual dialog

// The plan the dialog saves. `form`: be {on, r, pips}, trail {on, pips, r}, scale [{on, done, pct,
// price, fraction}].
export function manualPlan(form, p, { pip, digits }) {
  const out = {};
  if (form.be && form.be.on) {
    out.be_at_r = Number(form.be.r);
    out.be_offset = roundTo(Number(form.be.pips) * pip, digits + 1);
  }
  if (form.trail && form.trail.on) {
    out.trail = roundTo(Number(form.trail.pips) * pip, digits + 1);
    if (p.risk0 > 0 && Number(form.trail.r) > 0) out.trail_from_r = Number(form.trail.r);
  }
  const scale = [];
  for (const row of list(form.scale)) {
    if (!(row.on || row.done) || !(Number(row.price) > 0)) continue;
    scale.push(row.done ? { price: row.price, fraction: row.fraction } : { price: Number(row.price), fraction: Number(row.pct) / 100 });
  }
  if (scale.length) out.scale = scale;
  return out;
}
