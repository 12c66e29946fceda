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

// The strategy's name in its code: the quoted name after `strategy`, else a quoted `name` value.
export function codeName(code) {
  const src = String(code ?? "");
  const m = /^[ \t]*strategy\s+"([^"\n]{1,60})"/m.exec(src) || /\bname['"]?\s*[:=]\s*["']([^"'\n]{1,60})["']/.exec(src);
  return m ? m[1].trim() || "Tovik strategy" : "Tovik strategy";
}

// The main chat's write_strategy: edits the named (or same-named) strategy in place, keeping the
// old code as a version, or makes a new one; then the lab runs it and the unseen part is tested.
export async function writeStrategyAnswer({ code, symbol = null, timeframe = null, strategy = null } = {}, deps) {
  const list = deps.strategies();
  const name = codeName(code);
  const want = String(strategy ?? "").trim();
  let target = null;
  if (want) {
    target = list.find((s) => s.id === want) || list.find((s) => String(s.name).trim().toLowerCase() === want.toLowerCase());
    if (!target) return { error: `no strategy ${want}`, available: list.slice(0, 20).map((s) => ({ id: s.id, name: s.name })) };
  } else target = list.find((s) => String(s.name).trim() === name) || null;
  if (symbol || timeframe) deps.setLab(symbol, timeframe);
  let edited = false;
  if (target) {
    if (target.source !== code) {
      deps.saveVersion(target.id, target.source);
      edited = true;
    }
    target = deps.replace(target.id, { source: code, name, updated: deps.now() });
  } else target = deps.create(code, name);
  await deps.wait(120);
  const { symbol: sym, tf } = deps.labMarket();
  const full = (await deps.labRun().catch((e) => ({ ok: false, error: String((e && e.message) || e) }))) || { ok: false, error: "the lab is busy" };
  const oos = full.ok === true ? await deps.backtest(code, sym, tf, "oos").catch((e) => ({ ok: false, error: String((e && e.message) || e) })) : null;
  return {
    saved: true,
    edited,
    strategy_id: target.id,
    name,
    where: "in the trader's strategies; it opens in the Tovik Editor",
    note: edited ? "Changed in place; the code before is kept as a version." : "New strategy. To change it later, call write_strategy with strategy set to this id.",
    ...strategyTestResult({ full, oos, strategy: name, symbol: sym, timeframe: tf, code }),
  };
}

// The main chat's open_tester: fills the tester in and opens the strategy in the editor's Tester.
export async function openTesterAnswer(args = {}, { prefill, openEditor, strategies = [], current = null }) {
  const filled = prefill(args);
  const key = String(args.strategy ?? "").trim().toLowerCase();
  const s = (key && strategies.find((x) => x.id === args.strategy || String(x.name).trim().toLowerCase() === key)) || strategies.find((x) => x.id === current) || null;
  await openEditor(s ? s.id : null, { symbol: filled.symbol, tf: filled.tf, show: "results" });
  return { done: true, opened: "the Tester in the Tovik Editor", note: "filled in, not run" };
}
