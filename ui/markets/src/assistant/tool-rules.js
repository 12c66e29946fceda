// What every assistant tool shares: the tool classes, the argument rules of the checked tools,
// symbol and timeframe choice, the result size limit and the number forms of results.

export class ArgumentError extends Error {
  constructor(message) {
    super(message);
    this.name = "ArgumentError";
  }
}

const B36 = "0123456789abcdefghijklmnopqrstuvwxyz";
export function randomId(prefix, n = 7) {
  let s = prefix;
  for (let i = 0; i < n; i++) s += B36[Math.floor(Math.random() * 36)];
  return s;
}

export const TIMEFRAMES = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];
export const TF_SECONDS = { M1: 60, M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D1: 86400 };

export const READ_TOOLS = new Set([
  "get_situation",
  "get_quote",
  "get_facts",
  "get_bars",
  "get_indicator",
  "get_positions",
  "get_journal",
  "get_risk",
  "get_gate_log",
  "get_calendar",
  "get_news",
  "get_economic_calendar",
  "web_search",
  "read_web_page",
  "get_lens",
  "check_workers",
  "get_workspace",
  "recall",
  "look_at_chart",
  "get_drawings",
  "calc_profit",
  "scan_markets",
  "execution_cost",
  "multi_timeframe",
  "get_levels",
  "session_stats",
  "correlation",
  "journal_stats",
  "explain_position_risk",
  "event_context",
  "compare_backtests",
  "ws_list",
  "ws_read",
  "ws_search",
  "list_strategies",
  "read_strategy",
]);

export const TEXT_CALLABLE = new Set([
  ...READ_TOOLS,
  ..."open_chart set_layout add_indicator remove_indicator show_page preview_indicator write_strategy run_backtest style_chart write_indicator write_plugin draw_levels draw_zone draw_vlines chart_options clear_drawings set_session ask_coder remember export_bars ws_write run_python run_shell propose_strategy_change save_to_library save_finding start_workers message_worker stop_workers run_tournament propose_order manage_position keep_working stop_working start_loop".split(
    " ",
  ),
]);

export const NOT_HERE = {
  ui: "app tools are not available here",
  chart: "the chart is not available here",
  lens: "Tovik Lens is not available here",
  news: "news is not available here",
  economic: "the economic calendar is not available here",
  search: "web search is not available here",
  page: "reading pages is not available here",
  tournament: "tournaments are not available here",
  workers: "workers are not available here",
  workspace: "the workspace is not available here",
  notes: "notes are not available here",
  lib: "the library is not available here",
  session: "only in a strategy session",
  drawings: "no chart here",
  coder: "Tovik Coder is not available here",
};

// Six significant digits (levels, facts), 8 for bar values; null for what is not a finite number.
export function sig(v, digits = 6) {
  const n = Number(v);
  if (!Number.isFinite(n)) return null;
  return Number(n.toPrecision(digits));
}
export const round = (v, d = 2) => {
  const n = Number(v);
  if (!Number.isFinite(n)) return null;
  const f = 10 ** d;
  return Math.round(n * f) / f;
};
const pad = (n) => String(n).padStart(2, "0");
export function utcText(seconds) {
  const d = new Date(Number(seconds) * 1000);
  if (!Number.isFinite(d.getTime())) return null;
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
}
export const nowMs = (env) => (env && Number.isFinite(env.now) ? env.now : Date.now());

function unknownSymbol(env, text) {
  const near = env && typeof env.near === "function" ? env.near(text) || [] : [];
  return `unknown symbol ${text}${near.length ? `; this broker has ${near.join(", ")}` : ""}`;
}

function findSymbol(env, given) {
  const t = String(given ?? "").trim() || String((env.active && env.active() && env.active().symbol) || "");
  const spec = (s) => (typeof env.spec === "function" ? env.spec(s) : null);
  const resolved = typeof env.resolve === "function" ? env.resolve(t) : null;
  if (resolved && spec(resolved)) return { symbol: resolved };
  if (spec(t)) return { symbol: t };
  const up = t.toUpperCase();
  if (spec(up)) return { symbol: up };
  return { error: unknownSymbol(env, t) };
}

export function resolveSymbol(env, text) {
  const r = findSymbol(env || {}, text);
  if (r.error) throw new Error(r.error);
  return r.symbol;
}

// The timeframe argument when it is one of the seven, else the active chart's.
export function pickTimeframe(env, tf) {
  const t = String(tf ?? "").toUpperCase();
  if (TIMEFRAMES.includes(t)) return t;
  const a = env && typeof env.active === "function" ? env.active() : null;
  return (a && a.tf) || "H1";
}

// A whole number held within bounds, or the default.
export function clampInt(v, low, high, fallback) {
  if (v === undefined || v === null || v === "") return fallback;
  const n = Number(v);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(high, Math.max(low, Math.round(n)));
}

const absent = (v) => v === undefined || v === null || v === "";
const short = (v) =>
  String(v)
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u001f\u007f]/g, " ")
    .slice(0, 120);
const splitList = (v) => (Array.isArray(v) ? v : String(v).split(/[\s,]+/)).map((x) => String(x ?? "").trim()).filter(Boolean);

const R = {
  symbol: () => ({ kind: "symbol" }),
  symbols: () => ({ kind: "symbols" }),
  tf: () => ({ kind: "timeframe" }),
  tfs: () => ({ kind: "timeframes" }),
  text: () => ({ kind: "short" }),
  flag: () => ({ kind: "flag" }),
  num: (a, b) => ({ kind: "number", a, b }),
  int: (a, b) => ({ kind: "whole", a, b }),
  one: (...values) => ({ kind: "one", values }),
  list: (a, b, item) => ({ kind: "list", a, b, item }),
  obj: (keys) => ({ kind: "object", keys }),
};
const req = (rule) => ({ ...rule, required: true });
const PRICE = R.num(0, 1000000000);

export const ARGUMENT_RULES = {
  scan_markets: { symbols: R.symbols(), timeframe: R.tf(), sort_by: R.one("change", "volatility", "trend", "range_position", "rsi") },
  multi_timeframe: { symbol: R.symbol(), timeframes: R.tfs() },
  execution_cost: { symbol: R.symbol(), volume: R.num(0.001, 1000), target_pips: R.num(0.1, 100000) },
  get_levels: { symbol: R.symbol(), timeframe: R.tf(), lookback: R.int(50, 2000), max_levels: R.int(1, 12) },
  session_stats: { symbol: R.symbol(), days: R.int(5, 120) },
  correlation: { symbols: R.symbols(), timeframe: R.tf(), bars: R.int(30, 500) },
  journal_stats: { days: R.int(1, 365), group_by: R.one("all", "hour", "weekday", "symbol", "side", "setup", "hold") },
  explain_position_risk: { ticket: R.int(1, 1000000000000) },
  event_context: { symbol: R.symbol(), hours: R.int(1, 168) },
  compare_backtests: { strategies: R.list(1, 8, R.text()), last: R.int(2, 8) },
  draw_levels: { levels: req(R.list(1, 12, R.obj({ price: req(PRICE), label: R.text() }))), symbol: R.symbol(), replace: R.flag() },
  draw_zone: {
    zones: req(R.list(1, 8, R.obj({ low: req(PRICE), high: req(PRICE), label: R.text(), kind: R.one("support", "resistance", "range", "focus") }))),
    symbol: R.symbol(),
  },
  clear_drawings: { symbol: R.symbol() },
  draw_vlines: { lines: req(R.list(1, 30, R.obj({ time: req(R.text()), label: R.text() }))), symbol: R.symbol(), replace: R.flag() },
  chart_options: { symbol: R.symbol(), day_separators: R.flag(), sessions: R.flag() },
  calc_profit: { symbol: R.symbol(), side: req(R.one("buy", "sell")), lots: req(R.num(0.001, 1000)), entry: req(PRICE), exit: PRICE },
  set_alert: { price: req(PRICE), symbol: R.symbol() },
  add_watch: {
    symbol: R.symbol(),
    kind: req(R.one("above", "below", "cross", "spread_above", "move_pct")),
    value: req(R.num(-1000000000, 1000000000)),
    text: R.text(),
  },
  set_lens: {
    symbol: R.symbol(),
    on: R.flag(),
    regime: R.flag(),
    predictor: R.flag(),
    odds: R.flag(),
    pressure: R.flag(),
    dejavu: R.flag(),
    horizon: R.one("next bar", "1 hour", "6 hours"),
    bands: R.one("both", "50", "90"),
  },
  open_tester: {
    strategy: R.text(),
    symbol: R.symbol(),
    timeframe: R.tf(),
    model: R.one("ticks", "m1", "ohlc", "open"),
    balance: R.num(100, 10000000),
    forward: R.flag(),
    visual: R.flag(),
  },
};

function checkValue(rule, value, path, env) {
  const fail = (m) => {
    throw new ArgumentError(m);
  };
  switch (rule.kind) {
    case "symbol": {
      const r = findSymbol(env, String(value).trim());
      if (r.error) fail(r.error);
      return r.symbol;
    }
    case "symbols": {
      const list = splitList(value);
      if (list.length < 1 || list.length > 20) fail(`${path} must list 1 to 20 symbols`);
      const out = [];
      for (const s of list) {
        const r = findSymbol(env, s);
        if (r.error) fail(r.error);
        if (!out.includes(r.symbol)) out.push(r.symbol);
      }
      return out;
    }
    case "timeframe": {
      const t = String(value).toUpperCase();
      if (!TIMEFRAMES.includes(t)) fail(`${path} must be one of ${TIMEFRAMES.join(", ")}`);
      return t;
    }
    case "timeframes": {
      const list = splitList(value).map((t) => t.toUpperCase());
      if (list.length < 1 || list.length > 7 || list.some((t) => !TIMEFRAMES.includes(t))) {
        fail(`${path} must list timeframes from ${TIMEFRAMES.join(", ")}`);
      }
      return [...new Set(list)];
    }
    case "short":
      return short(value);
    case "flag":
      return value === true || value === "true";
    case "number":
    case "whole": {
      const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
      if (!Number.isFinite(n) || n < rule.a || n > rule.b || (rule.kind === "whole" && !Number.isInteger(n))) {
        fail(`${path} must be a ${rule.kind === "whole" ? "whole number" : "number"} from ${rule.a} to ${rule.b}`);
      }
      return n;
    }
    case "one": {
      const t = String(value).toLowerCase();
      if (!rule.values.includes(t)) fail(`${path} must be one of ${rule.values.join(", ")}`);
      return t;
    }
    case "list": {
      if (!Array.isArray(value) || value.length < rule.a || value.length > rule.b) fail(`${path} must be a list of ${rule.a} to ${rule.b} items`);
      return value.map((item, i) => checkItem(rule.item, item, `${path}[${i}]`, env));
    }
    default:
      return value;
  }
}

function checkItem(rule, item, path, env) {
  if (rule.kind !== "object") return absent(item) ? item : checkValue(rule, item, path, env);
  if (!item || typeof item !== "object" || Array.isArray(item)) throw new ArgumentError(`${path} must be an object`);
  return checkObject(rule.keys, item, path, env);
}

function checkObject(rules, args, prefix, env) {
  const out = {};
  for (const [key, rule] of Object.entries(rules)) {
    const path = prefix ? `${prefix}.${key}` : key;
    const value = args[key];
    if (absent(value)) {
      if (rule.required) throw new ArgumentError(`${path} is required`);
      continue;
    }
    out[key] = checkValue(rule, value, path, env);
  }
  return out;
}

// The checked arguments of a tool with rules; unnamed keys are dropped.
export function checkToolArguments(name, args, env = {}) {
  const rules = ARGUMENT_RULES[name];
  const given = args && typeof args === "object" && !Array.isArray(args) ? args : {};
  if (!rules) return { ...given };
  return checkObject(rules, given, "", env);
}

// Halves the longest list until the JSON text fits; a result that is itself a list is shortened
// the same way, so the model never gets a cut, invalid JSON text.
export function shrinkToolResult(result, limit = 6000) {
  if (!result || typeof result !== "object") return result;
  let text = JSON.stringify(result);
  if (text === undefined || text.length <= limit) return result;
  let copy = JSON.parse(text);
  let cutAny = false;
  for (let n = 0; n < 40 && text.length > limit; n++) {
    const longest = longestList(copy);
    if (!longest) break;
    longest.list.length = Math.ceil(longest.list.length / 2);
    cutAny = true;
    if (!Array.isArray(copy)) copy.truncated = "some lists were shortened to fit";
    text = JSON.stringify(copy);
  }
  if (text.length <= limit) return copy;
  return { truncated: "result too large", preview: text.slice(0, 5800) };
}

// The longest array with more than one element, measured once per node by one bottom-up pass.
function longestList(root) {
  let best = null;
  const size = (v) => {
    if (Array.isArray(v)) {
      let s = 2;
      for (const x of v) s += size(x) + 1;
      if (v.length > 1 && (!best || s > best.size)) best = { list: v, size: s };
      return s;
    }
    if (v && typeof v === "object") {
      let s = 2;
      for (const k in v) s += k.length + 4 + size(v[k]);
      return s;
    }
    if (typeof v === "string") return v.length + 2;
    return String(v).length;
  };
  size(root);
  return best;
}
