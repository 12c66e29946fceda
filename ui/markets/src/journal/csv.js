// The History tab's CSV: one line per filtered trade, times in UTC, results in R over the first
// stop distance.
const num = (v) => typeof v === "number" && Number.isFinite(v);

export const CSV_HEADER = ["ticket", "symbol", "side", "volume", "entry", "exit", "open_utc", "close_utc", "pnl", "r", "mae_r", "mfe_r", "reason", "by"];

const DAY_MS = 86400000;
const two = (n) => (n < 10 ? `0${n}` : `${n}`);

// "YYYY-MM-DD HH:MM:SS". A long history closes many trades a day, so the date is formatted once
// per day and the clock by arithmetic: a Date per line made the text grow faster than the record.
function utcClock() {
  let day = NaN;
  let date = "";
  return (ms) => {
    if (!num(ms) || ms <= 0) return "";
    let days = Math.floor(ms / DAY_MS);
    let rest = ms - days * DAY_MS;
    if (rest < 0) {
      days -= 1;
      rest += DAY_MS;
    }
    if (days !== day) {
      date = new Date(days * DAY_MS).toISOString().slice(0, 10);
      day = days;
    }
    const s = Math.floor(rest / 1000);
    return `${date} ${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
  };
}

// A field as a spreadsheet reads it back: quoted when it holds a comma, a quote or a line break.
function field(v) {
  const text = v === null || v === undefined ? "" : String(v);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

const fixed = (v, digits) => (num(v) ? v.toFixed(digits) : "");
const over = (v, risk0) => (num(v) && risk0 > 0 ? v / risk0 : null);

// Each line is joined from its fields, so it is one flat string, and the lines are added to the text
// one by one: a line built by concatenation is a tree of small strings, and ten thousand of those
// left alive until the end make the collector's work grow faster than the text.
export function historyCsv(trades) {
  const utcTime = utcClock();
  let out = `${CSV_HEADER.join(",")}\n`;
  for (const t of Array.isArray(trades) ? trades : []) {
    if (!t) continue;
    const mae = over(t.mae, t.risk0);
    const line = [
      field(t.ticket),
      field(t.symbol),
      field(t.side),
      field(t.volume),
      field(t.entry),
      field(t.exit),
      utcTime(Number(t.open_ms)),
      utcTime(Number(t.close_ms)),
      fixed(Number(t.pnl), 2),
      fixed(t.r, 3),
      mae === null ? "" : (-mae).toFixed(3),
      fixed(over(t.mfe, t.risk0), 3),
      field(t.reason),
      field(t.requester),
    ].join(",");
    out += `${line}\n`;
  }
  return out;
}

// "tovik-history-<UTC date>.csv".
export const csvName = (now = Date.now()) => `tovik-history-${new Date(now).toISOString().slice(0, 10)}.csv`;
