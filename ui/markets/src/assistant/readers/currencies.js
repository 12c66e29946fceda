// Which currencies a market moves with, and whether an event's name concerns them.

const CURRENCIES = ["USD", "EUR", "GBP", "JPY", "AUD", "CAD", "CHF", "NZD", "CNY", "XAU"];
export function marketCurrencies(symbol) {
  const s = String(symbol).toUpperCase();
  const out = new Set(CURRENCIES.filter((c) => s.includes(c)));
  if (/OIL|WTI|BRENT/.test(s)) out.add("OIL");
  if (/XAU|XAG|GOLD|OIL|US30|US500|NAS|USTEC|SPX|DJ/.test(s)) out.add("USD");
  if (/GER|DAX|DE40/.test(s)) out.add("EUR");
  if (/UK100|FTSE/.test(s)) out.add("GBP");
  if (/JP225|NIK/.test(s)) out.add("JPY");
  return [...out];
}
const EVENT_WORDS = {
  USD: ["usd", "us ", "u.s.", "fed", "fomc", "nfp", "non-farm", "nonfarm", "powell", "cpi", "pce", "ism", "jobless"],
  EUR: ["eur", "ecb", "euro", "lagarde", "german"],
  GBP: ["gbp", "boe", "uk ", "bank of england"],
  JPY: ["jpy", "boj", "japan", "tokyo"],
  AUD: ["aud", "rba", "australia"],
  CAD: ["cad", "boc", "canada"],
  CHF: ["chf", "snb", "swiss"],
  NZD: ["nzd", "rbnz", "new zealand"],
  CNY: ["cny", "china", "pboc"],
  XAU: ["gold", "xau"],
  OIL: ["oil", "opec", "eia", "crude", "inventories"],
};
export const eventConcerns = (name, currencies) => {
  const n = String(name).toLowerCase();
  return currencies.some((c) => (EVENT_WORDS[c] || []).some((w) => n.includes(w)));
};
