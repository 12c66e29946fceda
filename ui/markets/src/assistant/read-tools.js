// The tools that only read: the market from the environment's bars and quotes, the account, the
// trader's calendar and the news feeds. Every figure states the method that produced it.
// Each kind of reader has its file under readers/; this module is the table the dispatcher takes.
import { ACCOUNT_READERS } from "./readers/account.js";
import { CALENDAR_READERS } from "./readers/calendar.js";
import { COST_READERS } from "./readers/costs.js";
import { JOURNAL_READERS } from "./readers/journal.js";
import { MARKET_READERS } from "./readers/market.js";
import { NEWS_READERS } from "./readers/news.js";
import { WORKSPACE_READERS } from "./readers/workspace.js";

export { atr14, dailyBars, emaAverage, emaFirst, measure, rsi14 } from "./readers/bar-studies.js";
export { brokerOffset, offsetText, openSessions } from "./readers/market-hours.js";
export { eventConcerns, marketCurrencies } from "./readers/currencies.js";
export { buildSituationFacts } from "./readers/situation-facts.js";
export { rNow, riskMoney } from "./readers/account.js";
export { makeNews } from "./readers/news-feed.js";

// In the order the tools have always been listed: the dispatcher's names follow it.
export const READERS = {
  get_quote: MARKET_READERS.get_quote,
  get_bars: MARKET_READERS.get_bars,
  get_facts: MARKET_READERS.get_facts,
  get_indicator: MARKET_READERS.get_indicator,
  scan_markets: MARKET_READERS.scan_markets,
  multi_timeframe: MARKET_READERS.multi_timeframe,
  get_levels: MARKET_READERS.get_levels,
  session_stats: MARKET_READERS.session_stats,
  correlation: MARKET_READERS.correlation,
  execution_cost: COST_READERS.execution_cost,
  calc_profit: COST_READERS.calc_profit,
  get_positions: ACCOUNT_READERS.get_positions,
  get_other_trades: ACCOUNT_READERS.get_other_trades,
  get_risk: ACCOUNT_READERS.get_risk,
  get_gate_log: ACCOUNT_READERS.get_gate_log,
  get_calendar: CALENDAR_READERS.get_calendar,
  get_journal: JOURNAL_READERS.get_journal,
  compare_backtests: JOURNAL_READERS.compare_backtests,
  journal_stats: JOURNAL_READERS.journal_stats,
  explain_position_risk: ACCOUNT_READERS.explain_position_risk,
  event_context: CALENDAR_READERS.event_context,
  get_news: NEWS_READERS.get_news,
  get_economic_calendar: NEWS_READERS.get_economic_calendar,
  web_search: NEWS_READERS.web_search,
  read_web_page: NEWS_READERS.read_web_page,
  get_lens: WORKSPACE_READERS.get_lens,
  get_workspace: WORKSPACE_READERS.get_workspace,
  recall: WORKSPACE_READERS.recall,
  get_drawings: WORKSPACE_READERS.get_drawings,
  get_situation: MARKET_READERS.get_situation,
};
