// The readers of the outside world: headlines, the economic calendar, web search and web pages,
// each through the news facility when the environment has one.
import { NOT_HERE, clampInt } from "../tool-rules.js";

export const NEWS_READERS = {
  async get_news(args, env) {
    if (!env.news || typeof env.news.headlines !== "function") return { error: NOT_HERE.news };
    return env.news.headlines({ query: String(args.query ?? "").slice(0, 80), symbol: args.symbol, count: clampInt(args.count, 1, 20, 8) });
  },

  async get_economic_calendar(args, env) {
    if (!env.news || typeof env.news.economic !== "function") return { error: NOT_HERE.economic };
    const impact = ["high", "medium", "low", "all"].includes(String(args.impact)) ? args.impact : "high";
    return env.news.economic({ impact, hours: clampInt(args.hours, 1, 336, 48), currency: String(args.currency ?? "").slice(0, 3), symbol: args.symbol });
  },

  async web_search(args, env) {
    const q = String(args.q ?? args.query ?? "").trim();
    if (!env.news || typeof env.news.search !== "function") return { error: NOT_HERE.search };
    if (q.length < 2) return { error: "q is required" };
    return env.news.search(q.slice(0, 160));
  },

  async read_web_page(args, env) {
    const url = String(args.url ?? "").trim();
    if (!env.news || typeof env.news.page !== "function") return { error: NOT_HERE.page };
    if (!/^https?:\/\//i.test(url)) return { error: "url must be a public http(s) address" };
    return env.news.page(url.slice(0, 2000));
  },
};
