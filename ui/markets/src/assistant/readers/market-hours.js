// The trading sessions by UTC hour and the broker's clock, taken from a quote's time.

export const SESSIONS = [
  ["Tokyo", 0, 9],
  ["London", 7, 16],
  ["New York", 12, 21],
];
export const openSessions = (ms) => {
  const h = new Date(ms).getUTCHours();
  return SESSIONS.filter(([, a, b]) => h >= a && h < b).map(([n]) => n);
};

// Whole hours between the quote's time and now, when the rest is under 10 minutes.
export function brokerOffset(quote, now) {
  if (!quote) return null;
  const t = Number.isFinite(quote.time_msc) ? quote.time_msc : Number.isFinite(quote.time) ? quote.time * 1000 : NaN;
  if (!Number.isFinite(t)) return null;
  const diff = t - now;
  const h = Math.round(diff / 3600000);
  if (Math.abs(h) > 14 || Math.abs(diff - h * 3600000) >= 600000) return null;
  return h;
}
export const offsetText = (h) => (h === 0 ? "UTC+0" : `UTC${h > 0 ? "+" : ""}${h}`);
