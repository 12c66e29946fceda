// The calendar's rules without a page: UTC days and weeks, the events list and its changes, the
// next and past events, the feed copies of the relay's "news" and "calendar", the release and
// headline filters. Times of events are seconds since 1970, UTC.

export const DAY = 86400;
export const IMPACT_WORDS = { 1: "Low", 2: "Medium", 3: "High" };
export const SUGGESTED = [
  "US Non-Farm Payrolls",
  "US CPI",
  "FOMC Rate Decision",
  "ECB Rate Decision",
  "BoE Rate Decision",
  "BoJ Rate Decision",
  "US Retail Sales",
  "US GDP",
  "US ISM Manufacturing PMI",
  "UK CPI",
  "Eurozone CPI",
];

const two = (n) => String(n).padStart(2, "0");
const finite = (v) => typeof v === "number" && Number.isFinite(v);

export const dayOf = (seconds) => Math.floor(seconds / DAY) * DAY;

// The UTC Monday of the day of `seconds` (1970-01-01 was a Thursday).
export function weekStart(seconds) {
  const day = dayOf(seconds);
  const weekday = (Math.floor(day / DAY) + 3) % 7; // 0 Monday … 6 Sunday
  return day - weekday * DAY;
}

export function hhmm(seconds) {
  const t = new Date(seconds * 1000);
  return `${two(t.getUTCHours())}:${two(t.getUTCMinutes())}`;
}

export function ymd(seconds) {
  return new Date(seconds * 1000).toISOString().slice(0, 10);
}

// "MM-DD HH:MM" of a time in seconds.
export const mdhm = (seconds) => `${ymd(seconds).slice(5)} ${hhmm(seconds)}`;

// The stored list, cleaned: events with a name and a finite time, in time order.
export function readEvents(stored) {
  const list = Array.isArray(stored) ? stored : [];
  return list
    .filter((e) => e && typeof e.name === "string" && e.name.trim() && finite(e.time))
    .map((e) => ({ id: String(e.id ?? ""), name: e.name, time: e.time, impact: [1, 2, 3].includes(e.impact) ? e.impact : 2 }))
    .sort((a, b) => a.time - b.time);
}

// The desk's "calendar" body: names and times only.
export const deskBody = (events) => ({ cmd: "calendar", events: events.map((e) => ({ name: e.name, time: e.time })) });

// Date "YYYY-MM-DD" and time "HH:MM" in UTC to seconds, or null.
export function readWhen(date, time) {
  const d = /^\s*(\d{4})-(\d{2})-(\d{2})\s*$/.exec(String(date ?? ""));
  const t = /^\s*(\d{1,2}):(\d{2})\s*$/.exec(String(time ?? ""));
  if (!d || !t) return null;
  const [y, mo, da, h, mi] = [d[1], d[2], d[3], t[1], t[2]].map(Number);
  if (mo < 1 || mo > 12 || da < 1 || da > 31 || h > 23 || mi > 59) return null;
  const ms = Date.UTC(y, mo - 1, da, h, mi);
  if (new Date(ms).getUTCDate() !== da) return null;
  return ms / 1000;
}

// The add form: {event} or {error}.
export function formEvent({ name, date, time, impact }, id) {
  const n = String(name ?? "").trim();
  const when = readWhen(date, time);
  if (!n || when === null) return { error: "Give the event a name, a date and a time." };
  const i = Number(impact);
  return { event: { id, name: n.slice(0, 120), time: when, impact: [1, 2, 3].includes(i) ? i : 2 } };
}

export const sameEvent = (a, b) => a.name === b.name && a.time === b.time;

// The list with `event` added, or null when the same name and time is already there.
export function addEvent(events, event) {
  if (events.some((e) => sameEvent(e, event))) return null;
  return readEvents([...events, event]);
}

export const removeEvent = (events, id) => events.filter((e) => e.id !== id);

export const nextEvent = (events, now) => events.find((e) => e.time >= now) || null;

// Events more than an hour ago, newest first, at most 24.
export const pastEvents = (events, now) =>
  events
    .filter((e) => e.time < now - 3600)
    .sort((a, b) => b.time - a.time)
    .slice(0, 24);

export function countdown(seconds) {
  if (!(seconds > 0)) return "now";
  const s = Math.floor(seconds);
  const d = Math.floor(s / DAY);
  const h = Math.floor((s % DAY) / 3600);
  const m = Math.floor((s % 3600) / 60);
  return `${two(d)}d ${two(h)}h ${two(m)}m ${two(s % 60)}s`;
}

export function blackoutLine(event, news) {
  if (!(news > 0)) return "No news blackout set: the gate does not pause around events (Risk page).";
  return `New orders are blocked from ${hhmm(event.time - news * 60)} to ${hhmm(event.time + news * 60)} UTC.`;
}

// ---- the feeds

export const RANK = { high: 3, medium: 2, low: 1, none: 0 };
export const rankOf = (impact) => RANK[String(impact ?? "").toLowerCase()] ?? 0;

const MAJORS = ["USD", "EUR", "GBP", "JPY", "AUD", "NZD", "CAD", "CHF", "CNY", "XAU", "XAG", "BTC"];

export function currenciesOf(symbol) {
  const s = String(symbol ?? "").toUpperCase().replace(/[^A-Z0-9]/g, "");
  const out = [];
  const add = (c) => {
    if (!out.includes(c)) out.push(c);
  };
  if (MAJORS.includes(s.slice(0, 3))) add(s.slice(0, 3));
  if (MAJORS.slice(0, 9).includes(s.slice(3, 6))) add(s.slice(3, 6));
  if (/OIL|WTI|BRENT/.test(s)) add("OIL");
  if (/^(US|NAS|SPX|DJ)/.test(s)) add("USD");
  return out;
}

export const KEYWORDS = {
  USD: ["usd", "dollar", "fed", "fomc", "treasury", "nonfarm", "payroll", "u.s.", "us "],
  EUR: ["eur", "euro", "ecb", "eurozone", "germany"],
  GBP: ["gbp", "sterling", "pound", "boe", "bank of england", "uk "],
  JPY: ["jpy", "yen", "boj", "japan"],
  AUD: ["aud", "aussie", "rba", "australia"],
  NZD: ["nzd", "kiwi", "rbnz", "new zealand"],
  CAD: ["cad", "loonie", "boc", "canada"],
  CHF: ["chf", "franc", "snb", "swiss"],
  CNY: ["cny", "yuan", "pboc", "china"],
  XAU: ["gold", "xau", "bullion"],
  XAG: ["silver", "xag"],
  OIL: ["oil", "crude", "wti", "brent", "opec"],
  BTC: ["bitcoin", "btc", "crypto"],
};

export function headlineMatches(title, currencies) {
  const t = String(title ?? "").toLowerCase();
  return currencies.some((c) => (KEYWORDS[c] || []).some((k) => t.includes(k)));
}

const isoSeconds = (at) => {
  const ms = Date.parse(String(at ?? ""));
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
};

// The releases shown: at the least impact, of the currencies when given, at most 40.
export function filterReleases(items, { impact = 3, currencies = null, from = null, to = null } = {}) {
  const out = [];
  for (const r of Array.isArray(items) ? items : []) {
    if (!r || typeof r !== "object") continue;
    const at = isoSeconds(r.at);
    if (at === null || rankOf(r.impact) < impact) continue;
    if (currencies && !currencies.includes(String(r.country ?? "").toUpperCase())) continue;
    if ((from !== null && at < from) || (to !== null && at > to)) continue;
    out.push({ ...r, time: at });
  }
  return out.slice(0, 40);
}

export function filterHeadlines(items, currencies = null) {
  return (Array.isArray(items) ? items : [])
    .filter((h) => h && typeof h.title === "string" && (!currencies || headlineMatches(h.title, currencies)))
    .slice(0, 20);
}

// The calendar event a release becomes.
export function releaseEvent(release, id) {
  const impact = { high: 3, medium: 2, low: 1 }[String(release.impact ?? "").toLowerCase()] ?? 2;
  return { id, name: `${release.country ?? ""} ${release.title ?? ""}`.trim().slice(0, 120), time: isoSeconds(release.at), impact };
}

// The feed copies of one page: fresh for five minutes, kept on failure and marked stale.
export function createFeeds(fetchKind, now = () => Date.now()) {
  const copies = new Map();
  return {
    async get(kind, force = false) {
      const kept = copies.get(kind);
      if (kept && !force && now() - kept.got < 300000) return kept.doc;
      let doc;
      try {
        doc = await fetchKind(kind);
      } catch (e) {
        doc = { ok: false, error: e && e.message ? e.message : String(e) };
      }
      if (doc && doc.ok === true && Array.isArray(doc.items)) {
        copies.set(kind, { got: now(), doc });
        return doc;
      }
      const error = doc && typeof doc.error === "string" && doc.error ? doc.error : "The news feed did not answer.";
      if (kept) return { ...kept.doc, stale: true, error };
      return { ok: false, items: [], error };
    },
    forget() {
      copies.clear();
    },
    known: (kind) => copies.has(kind),
  };
}
