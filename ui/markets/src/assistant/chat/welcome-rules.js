// What the chat's welcome shows below its suggestions: the user's rigs, or without any a heat map
// of closed-trade profit by hour, day or month (local time).

export const HEAT_TABS = [
  ["today", "Today"],
  ["week", "Week"],
  ["month", "Month"],
  ["year", "Year"],
];
export const RIGS_SHOWN = 5;

// Rows of the rigs list: each {id, name, symbols, level, state, net, open, period}.
export function rigRows(rigs) {
  const list = Array.isArray(rigs) ? rigs : [];
  const running = list.filter((r) => r && r.running).length;
  const rows = list.slice(0, RIGS_SHOWN).map((r) => ({ ...r, state: r.busy ? "Working" : r.running ? "Watching" : "Paused" }));
  return { rows, running, total: list.length, more: list.length > RIGS_SHOWN ? `All ${list.length} rigs` : "" };
}

const dayStart = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate());

// The cells of `period` around `now`: {label, from, to} in ms, and for the month the blanks that
// put its first day under its weekday (Monday first).
function cellsOf(period, now) {
  const d = new Date(now);
  const cells = [];
  if (period === "today") {
    const s = dayStart(d).getTime();
    for (let h = 0; h < 24; h++) cells.push({ label: String(h).padStart(2, "0"), from: new Date(s).setHours(h), to: new Date(s).setHours(h + 1) });
    return { cells, lead: 0, unit: "hours" };
  }
  if (period === "year") {
    for (let m = 0; m < 12; m++) cells.push({ label: String(m + 1), from: new Date(d.getFullYear(), m, 1).getTime(), to: new Date(d.getFullYear(), m + 1, 1).getTime() });
    return { cells, lead: 0, unit: "months" };
  }
  if (period === "month") {
    const first = new Date(d.getFullYear(), d.getMonth(), 1);
    const days = new Date(d.getFullYear(), d.getMonth() + 1, 0).getDate();
    for (let i = 1; i <= days; i++) cells.push({ label: String(i), from: new Date(d.getFullYear(), d.getMonth(), i).getTime(), to: new Date(d.getFullYear(), d.getMonth(), i + 1).getTime() });
    return { cells, lead: (first.getDay() + 6) % 7, unit: "days" };
  }
  const monday = dayStart(d);
  monday.setDate(monday.getDate() - ((monday.getDay() + 6) % 7));
  for (let i = 0; i < 7; i++) {
    const from = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + i);
    cells.push({ label: ["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"][i], from: from.getTime(), to: new Date(from.getFullYear(), from.getMonth(), from.getDate() + 1).getTime() });
  }
  return { cells, lead: 0, unit: "days" };
}

// The heat map of closed trades (`close_ms`, `pnl`) for the period: cells with their profit, sign
// and strength, and the footer.
export function heatMap(trades, period = "week", now = Date.now()) {
  const p = HEAT_TABS.some(([id]) => id === period) ? period : "week";
  const { cells, lead, unit } = cellsOf(p, now);
  let count = 0;
  for (const c of cells) {
    c.pnl = 0;
    c.n = 0;
  }
  for (const t of Array.isArray(trades) ? trades : []) {
    const at = Number(t && t.close_ms);
    const cell = cells.find((c) => at >= c.from && at < c.to);
    if (!cell) continue;
    cell.pnl += Number(t.pnl) || 0;
    cell.n++;
    count++;
  }
  const most = Math.max(0, ...cells.map((c) => Math.abs(c.pnl)));
  for (const c of cells) {
    c.sign = c.n ? (c.pnl > 0 ? "up" : c.pnl < 0 ? "down" : "flat") : "";
    c.strength = c.n && most > 0 ? 0.18 + (0.82 * Math.abs(c.pnl)) / most : 0;
  }
  const up = cells.filter((c) => c.n && c.pnl > 0).length;
  const down = cells.filter((c) => c.n && c.pnl < 0).length;
  const foot = count
    ? `${count} closed trade${count > 1 ? "s" : ""} · ${up} ${unit} up · ${down} down`
    : `No closed trades ${p === "today" ? "today" : `this ${p}`} yet.`;
  return { period: p, cells, lead, foot };
}
