// The History tab's CSV: one line per filtered trade, times in UTC, results in R over the first
// stop distance.
const num = (v) => typeof v === "number" && Number.isFinite(v);

export const CSV_HEADER = ["ticket", "symbol", "side", "volume", "entry", "exit", "open_utc", "close_utc", "pnl", "r", "mae_r", "mfe_r", "reason", "by"];

function utcTime(ms) {
  if (!num(ms) || ms <= 0) return "";
  const iso = new Date(ms).toISOString();
  return `${iso.slice(0, 10)} ${iso.slice(11, 19)}`;
}

// A field as a spreadsheet reads it back: quoted when it holds a comma, a quote or a line break.
function field(v) {
  const text = v === null || v === undefined ? "" : String(v);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

const fixed = (v, digits) => (num(v) ? v.toFixed(digits) : "");
const over = (v, risk0) => (num(v) && risk0 > 0 ? v / risk0 : null);

// Built by concatenation, one line at a time: long histories make no arrays per line.
export function historyCsv(trades) {
  let out = `${CSV_HEADER.join(",")}\n`;
  for (const t of Array.isArray(trades) ? trades : []) {
    if (!t) continue;
    const mae = over(t.mae, t.risk0);
    out +=
      `${field(t.ticket)},${field(t.symbol)},${field(t.side)},${field(t.volume)},${field(t.entry)},${field(t.exit)},` +
      `${utcTime(Number(t.open_ms))},${utcTime(Number(t.close_ms))},${fixed(Number(t.pnl), 2)},${fixed(t.r, 3)},` +
      `${mae === null ? "" : (-mae).toFixed(3)},${fixed(over(t.mfe, t.risk0), 3)},${field(t.reason)},${field(t.requester)}\n`;
  }
  return out;
}

// "tovik-history-<UTC date>.csv".
export const csvName = (now = Date.now()) => `tovik-history-${new Date(now).toISOString().slice(0, 10)}.csv`;
