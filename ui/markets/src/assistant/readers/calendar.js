// The readers of the trader's own calendar: the events ahead, and how the market moved after the
// same events before.
import { nowMs, round, utcText } from "../tool-rules.js";
import { eventConcerns, marketCurrencies } from "./currencies.js";
import { closedBars, pipOf, specOf, symbolArg } from "./read-env.js";

export function calendarSoon(env, hours) {
  const now = nowMs(env);
  const list = typeof env.calendar === "function" ? env.calendar() || [] : [];
  return list
    .filter((e) => e.time * 1000 >= now && e.time * 1000 <= now + hours * 3600000)
    .map((e) => ({ name: e.name, utc: utcText(e.time), in_minutes: Math.round((e.time * 1000 - now) / 60000) }));
}

export const CALENDAR_READERS = {
  async get_calendar(args, env) {
    return { events: calendarSoon(env, 48), note: "Only events the trader added; there is no external news feed." };
  },

  async event_context(args, env) {
    const symbol = args.symbol || symbolArg(env, "");
    const hours = args.hours || 48;
    const cur = marketCurrencies(symbol);
    const now = nowMs(env);
    const list = typeof env.calendar === "function" ? env.calendar() || [] : [];
    const upcoming = list
      .filter((e) => e.time * 1000 >= now && e.time * 1000 <= now + hours * 3600000 && eventConcerns(e.name, cur))
      .slice(0, 12)
      .map((e) => ({ name: e.name, utc: utcText(e.time), in_minutes: Math.round((e.time * 1000 - now) / 60000), concerns_this_market: true }));
    const bars = await closedBars(env, symbol, "M15");
    const pip = pipOf(specOf(env, symbol));
    const names = [...new Set(upcoming.map((e) => e.name))].slice(0, 3);
    const past = [];
    for (const name of names) {
      for (const e of list.filter((x) => x.name === name && x.time * 1000 < now).slice(-6)) {
        const i = bars.findIndex((b) => b[0] >= e.time);
        if (i < 1 || i + 4 > bars.length) {
          past.push({ name, utc: utcText(e.time), reaction: "outside the loaded bars" });
          continue;
        }
        const after = bars.slice(i, i + 4);
        const before = bars[i - 1][4];
        past.push({
          name,
          utc: utcText(e.time),
          move_60min_pips: round((after[3][4] - before) / pip, 1),
          range_60min_pips: round((Math.max(...after.map((b) => b[2])) - Math.min(...after.map((b) => b[3]))) / pip, 1),
        });
      }
    }
    return { symbol, upcoming, past_reactions: past.slice(0, 12), note: "Only events the trader added to the calendar; there is no external news feed." };
  },
};
