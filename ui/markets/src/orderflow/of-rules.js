// The order-flow preview's pure rules: the tool list, the heat colours, axis steps, the view's
// zoom limits, the replay clock and footprint rows. No DOM here, so node tests reach all of it.

export const OF_TOOLS = [
  { id: "profile", name: "Volume profile (tick)", status: "Available", line: "Where the market traded most on the visible bars, from tick volume. POC and value area." },
  { id: "footprint", name: "Footprint bars", status: "Needs feed", line: "Bid × ask volume at every price inside each bar." },
  { id: "heatmap", name: "Liquidity heatmap", status: "Needs feed", line: "Resting orders over time: where size sits, and where it is pulled before price gets there." },
  { id: "dom", name: "DOM ladder", status: "Planned", line: "Price ladder with bids and offers; click to place orders through the risk gate." },
  { id: "delta", name: "Delta and cumulative delta", status: "Needs feed", line: "Buying minus selling pressure per bar and over the session." },
  { id: "tape", name: "Time and sales", status: "Planned", line: "Every print as it happens, with size filters." },
];

export const OF_TABS = [
  { id: "heatmap", title: "Heatmap" },
  { id: "footprint", title: "Footprint" },
  { id: "delta", title: "Delta" },
  { id: "dom", title: "DOM" },
  { id: "tape", title: "Time & sales" },
];

export const tabOf = (id) => (OF_TABS.some((t) => t.id === id) ? id : "heatmap");

const STOPS = [
  [0, 0, 0, 0, 0],
  [0.18, 22, 40, 110, 200],
  [0.45, 30, 150, 210, 230],
  [0.7, 240, 190, 70, 245],
  [1, 255, 245, 225, 255],
];

// 256 entries of [r, g, b, a]: intensity v through t = (v/255)^1.7 and the five stops.
export function heatColours() {
  const out = [];
  for (let v = 0; v < 256; v++) {
    const t = Math.pow(v / 255, 1.7);
    let i = 1;
    while (i < STOPS.length - 1 && t > STOPS[i][0]) i++;
    const [p0, ...a] = STOPS[i - 1];
    const [p1, ...b] = STOPS[i];
    const f = p1 > p0 ? (t - p0) / (p1 - p0) : 0;
    out.push(a.map((x, k) => Math.round(x + (b[k] - x) * f)));
  }
  return out;
}

// The first step not below the wanted spacing; the largest when none is.
const firstAtLeast = (steps, want) => steps.find((s) => s >= want) ?? steps[steps.length - 1];
export const priceStep = (rows, plotH) => firstAtLeast([5, 10, 20, 50, 100], rows / (plotH / 34));
export const timeStep = (cols, plotW) => firstAtLeast([12, 24, 60, 120, 180, 360], cols / (plotW / 90));

// The heatmap's first price span: the mid prices' range plus 60 rows around their centre, kept so
// that it starts in 0..levels-20 and ends in 20..levels.
export function initialRows(bbo, lo, levels) {
  let min = Infinity;
  let max = -Infinity;
  for (const [b, a] of bbo || []) {
    if (b == null || a == null) continue;
    const mid = (b + a) / 2 - lo;
    min = Math.min(min, mid);
    max = Math.max(max, mid);
  }
  if (!Number.isFinite(min)) return { r0: 0, r1: levels };
  const span = max - min + 60;
  const centre = (max + min) / 2;
  const r0 = Math.min(Math.max(centre - span / 2, 0), Math.max(0, levels - 20));
  const r1 = Math.max(Math.min(centre + span / 2, levels), Math.min(20, levels));
  return { r0, r1 };
}

// Zoom one axis around a point by a factor, keeping the span within min..max and inside 0..max.
export function zoomSpan(a, b, at, factor, min, max) {
  let span = Math.max(min, Math.min(max, (b - a) * factor));
  const share = b > a ? (at - a) / (b - a) : 0.5;
  let start = at - share * span;
  start = Math.max(0, Math.min(start, max - span));
  return [start, start + span];
}
export const zoomTime = (view, at, delta, cols) => zoomSpan(view.c0, view.c1, at, Math.exp(delta * 0.0015), Math.min(40, cols), cols);
export const zoomPrice = (view, at, delta, levels) => zoomSpan(view.r0, view.r1, at, Math.exp(delta * 0.0015), Math.min(10, levels), levels);

// Each frame closes a quarter of the gap, snapping within 0.05.
export function ease(now, target) {
  const gap = target - now;
  return Math.abs(gap) < 0.05 ? target : now + gap / 4;
}

// The replay clock over columns: advance by elapsed seconds × speed ÷ seconds a column, stopping at
// the last column.
export function replayStep(col, elapsedSec, speed, heatSec, cols) {
  const next = col + (elapsedSec * speed) / heatSec;
  return next >= cols - 1 ? { col: cols - 1, playing: false } : { col: next, playing: true };
}
// Pressing play at or past the second-to-last column starts again from 0.
export const replayStart = (col, cols) => (col >= cols - 2 ? 0 : col);

// Footprint cells grouped into rows of `ticks` price steps: [rowPrice, sold, bought], lowest first.
export function footprintRows(cells, ticks) {
  const rows = new Map();
  for (const [price, sold, bought] of cells || []) {
    const key = Math.floor(price / ticks) * ticks;
    const row = rows.get(key) || [key, 0, 0];
    row[1] += sold;
    row[2] += bought;
    rows.set(key, row);
  }
  return [...rows.values()].sort((a, b) => a[0] - b[0]);
}

// A footprint bar's figures: delta, volume and the index of its most traded row.
export function footprintTotals(rows) {
  let sold = 0;
  let bought = 0;
  let top = -1;
  let best = -1;
  rows.forEach(([, s, b], i) => {
    sold += s;
    bought += b;
    if (s + b > best) {
      best = s + b;
      top = i;
    }
  });
  return { delta: bought - sold, volume: sold + bought, top };
}

// A footprint cell's colour: imbalance and intensity against the largest visible cell total.
export function cellFill(sold, bought, largest) {
  const w = (bought - sold) / Math.max(1, bought + sold);
  const k = 0.12 + (0.6 * (sold + bought)) / Math.max(1, largest);
  const alpha = +(k * (0.4 + Math.abs(w))).toFixed(3);
  return w >= 0 ? `rgba(45,212,191,${alpha})` : `rgba(59,130,246,${alpha})`;
}

// A large print's circle radius.
export const printRadius = (size) => Math.max(3, Math.min(22, Math.sqrt(size) * 2.2));

// The tape: the last 120 revealed prints at least `min` in size, newest first.
export function tapeRows(tape, revealed, min) {
  const out = [];
  for (let i = Math.min(revealed, tape.length) - 1; i >= 0 && out.length < 120; i--) if (tape[i][2] >= min) out.push(tape[i]);
  return out;
}

// Seconds since t0 as "HH:MM:SS" (or "HH:MM") in UTC.
export function clockOf(t0, sec, withSeconds = true) {
  const d = new Date((t0 + sec) * 1000);
  const p = (n) => String(n).padStart(2, "0");
  return withSeconds ? `${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}` : `${p(d.getUTCHours())}:${p(d.getUTCMinutes())}`;
}
