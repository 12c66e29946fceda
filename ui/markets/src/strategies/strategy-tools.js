// The main chat's run_backtest: a strategy by id or name (else the current one) on the given or
// the chart's market and timeframe, all bars and the unseen part at once, summarised for the model.
import { strategyTestResult } from "../assistant/act-tools.js";

const TFS = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];

export async function runBacktestAnswer({ strategy = null, symbol = null, timeframe = null } = {}, { strategies = [], current = null, chart = {}, resolve = (s) => s, backtest, settings = {}, record = () => {} }) {
  const want = String(strategy ?? "").trim().toLowerCase();
  const s = want ? strategies.find((x) => x.id === strategy || String(x.name).trim().toLowerCase() === want) : strategies.find((x) => x.id === current) || strategies[0];
  if (!s) return { error: "no such strategy", available: strategies.map((x) => x.name) };
  const sym = (symbol && (resolve(symbol) || symbol)) || chart.symbol;
  const tf = TFS.includes(timeframe) ? timeframe : chart.tf;
  const fail = (e) => ({ ok: false, error: String((e && e.message) || e) });
  const [full, oos] = await Promise.all([backtest(s.source, sym, tf, undefined, settings).catch(fail), backtest(s.source, sym, tf, undefined, settings, "oos").catch(fail)]);
  if (full && full.ok === true && full.report) record(s, full.report, sym, tf, oos && oos.ok === true && oos.report ? oos.report.stats : null);
  return strategyTestResult({ full, oos, strategy: s.name, symbol: sym, timeframe: tf, code: s.source });
}
