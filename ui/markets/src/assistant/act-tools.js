// The tools that change something: marks on a chart, chart and page settings, the strategies and
// indicators the assistant writes, workspace files, the library, notes and background workers.
// Each checks its arguments and hands the work to a service of the tool environment.
import { TOOLS as WORKSPACE_TOOLS, denial, unfence } from "../workspace/tools.js";
import { ArgumentError, NOT_HERE, clampInt, nowMs, pickTimeframe, resolveSymbol, round, utcText } from "./tool-rules.js";

const text = (v) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
// eslint-disable-next-line no-control-regex
const blankControls = (s) => text(s).replace(/[\u0000-\u001f\u007f]/g, " ");
const symbolOrNull = (env, s) => (text(s).trim() ? resolveSymbol(env, s) : null);
const tfOrNull = (env, tf) => (["M1", "M5", "M15", "M30", "H1", "H4", "D1"].includes(text(tf).toUpperCase()) ? text(tf).toUpperCase() : null);
const activeSymbol = (env, s) => s || resolveSymbol(env, "");
const HEX = /^#[0-9a-fA-F]{6}$/;

function action(env, name) {
  const fn = env.ui && env.ui[name];
  if (typeof fn !== "function") throw new Error(NOT_HERE.ui);
  return fn;
}

function farCheck(env, symbol, price, label) {
  const q = typeof env.quote === "function" ? env.quote(symbol) : null;
  if (!q || !(q.bid > 0)) return;
  if (Math.abs(price - q.bid) / q.bid > 0.3) throw new ArgumentError(`${label} ${price} is far from ${symbol} at ${q.bid}: use a price from a tool result`);
}

export function scriptLanguageOf(code) {
  const t = text(code);
  if (/def\s+on_bar\s*\(/.test(t)) return "py";
  if (t.includes("onBar")) return "js";
  return "tvk";
}
export const LANGUAGE_NAMES = { js: "JavaScript", py: "Python", tvk: "Tovik Script (old)" };

export function strategyNameOf(code, fallback = "Tovik strategy") {
  const t = text(code);
  const a = /strategy\s+"([^"]*)"/.exec(t);
  if (a) return a[1];
  const b = /name['"]?\s*[:=]\s*(?:"([^"'`]{1,60})"|'([^"'`]{1,60})'|`([^"'`]{1,60})`)/.exec(t);
  if (b) return b[1] ?? b[2] ?? b[3];
  return fallback;
}

// Prices keep max(6, ceil(log10 |price|) + 5) significant digits.
export function priceDigits(p) {
  const n = Number(p);
  if (!Number.isFinite(n) || n === 0) return n;
  return Number(n.toPrecision(Math.min(21, Math.max(6, Math.ceil(Math.log10(Math.abs(n))) + 5))));
}

function runSummary(report) {
  const r = report || {};
  const trades = Array.isArray(r.trades) ? r.trades : [];
  const count = Number.isFinite(r.trades_count) ? r.trades_count : Number.isFinite(r.summary && r.summary.trades) ? r.summary.trades : trades.length;
  const s = r.summary || r;
  const pnl = (t) => Number(t.pnl) || 0;
  const wins = trades.filter((t) => pnl(t) > 0);
  const losses = trades.filter((t) => pnl(t) < 0);
  const mean = (l) => (l.length ? round(l.reduce((a, t) => a + pnl(t), 0) / l.length) : null);
  const side = (k) => {
    const l = trades.filter((t) => t.side === k);
    return { trades: l.length, net: round(l.reduce((a, t) => a + pnl(t), 0)) };
  };
  const exits = {};
  for (const t of trades) exits[t.reason || t.exit_reason || "other"] = (exits[t.reason || t.exit_reason || "other"] || 0) + 1;
  const pf = s.profit_factor ?? s.pf;
  return {
    trades: count,
    net: round(s.net ?? trades.reduce((a, t) => a + pnl(t), 0)),
    win_rate_pct: round(s.win_rate ?? s.win_rate_pct ?? (trades.length ? (wins.length / trades.length) * 100 : 0)),
    profit_factor: Number.isFinite(pf) ? round(pf) : count > 0 ? "no losses" : null,
    expectancy: round(s.expectancy ?? (trades.length ? trades.reduce((a, t) => a + pnl(t), 0) / trades.length : 0)),
    avg_win: mean(wins),
    avg_loss: mean(losses),
    max_drawdown_pct: round(s.max_drawdown_pct ?? s.dd ?? 0),
    longs: side("buy"),
    shorts: side("sell"),
    exits,
  };
}

const NO_DATA = /no bars|only\s+\d+\s+bars|date range|not a market|not in the sample|history|timeframe the tester/i;

export function strategyTestResult({ full, oos, strategy, symbol, timeframe, code }) {
  const f = full || {};
  if (!f.ok) {
    const err = text(f.error);
    if (!f.line && NO_DATA.test(err)) {
      return {
        compiled: true,
        tested: false,
        strategy,
        symbol,
        timeframe,
        error: err,
        hint: "The code compiled and is kept; the test had no data, so do not change the code for this. Try once with another timeframe or market the trader has, or tell the trader what the tester needs (for example: clear the From / To dates in the Tester, or open that chart once so MT5 downloads its history).",
      };
    }
    return {
      compiled: false,
      strategy,
      symbol,
      timeframe,
      error: f.line ? `line ${f.line}: ${err}` : err || "did not run",
      hint: "Fix the code and call write_strategy again with the same strategy id.",
    };
  }
  const report = f.report || {};
  const trades = Array.isArray(report.trades) ? report.trades : [];
  const equity = Array.isArray(report.equity) ? report.equity : [];
  const tTime = (v) => (Number.isFinite(v) ? utcText(v > 1e11 ? v / 1000 : v) : null);
  const all = runSummary(report);
  const unseen = oos && oos.ok ? runSummary(oos.report) : null;
  const out = { compiled: true, strategy };
  if (code) out.language = LANGUAGE_NAMES[scriptLanguageOf(code)];
  Object.assign(out, {
    symbol,
    timeframe,
    period: {
      bars: report.bars ?? null,
      from: equity.length ? tTime(equity[0].time ?? equity[0][0]) : null,
      to: equity.length ? tTime(equity[equity.length - 1].time ?? equity[equity.length - 1][0]) : null,
    },
    data: report.sample === false ? "history" : "SAMPLE",
    all_bars: all,
    unseen_last_30pct: unseen,
    last_trades: trades.slice(-6).map((t) => {
      const row = {
        side: t.side,
        opened: tTime(t.open_time ?? t.open_ms),
        entry: priceDigits(t.entry),
        stop: t.sl ?? t.stop ?? null,
        target: t.tp ?? t.target ?? null,
        closed: tTime(t.close_time ?? t.close_ms),
        exit: priceDigits(t.exit),
        ended_by: t.reason ?? t.exit_reason ?? null,
        pnl: round(t.pnl),
      };
      if ("why" in t) row.why = t.why;
      return row;
    }),
    notes: (report.notes || []).slice(0, 6),
  });
  const checks = [];
  if (!all.trades) checks.push("no trades: the entry conditions never held, or every order was refused (see notes)");
  else if (all.trades < 30) checks.push(`only ${all.trades} trades: too few to judge`);
  const noStop = trades.filter((t) => !(t.sl ?? t.stop)).length;
  if (noStop) checks.push(`${noStop} trades had no stop`);
  if (trades.length && "why" in trades[0] && !trades.some((t) => text(t.why).trim())) checks.push("no trade gave a why");
  if (all.trades && (!all.longs.trades || !all.shorts.trades)) checks.push(`only ${all.longs.trades ? "longs" : "shorts"} traded`);
  if (unseen && all.trades >= 10 && unseen.trades && typeof unseen.profit_factor === "number" && typeof all.profit_factor === "number" && unseen.profit_factor < 0.6 * all.profit_factor) {
    checks.push(`unseen 30% is much weaker (PF ${unseen.profit_factor} vs ${all.profit_factor}): may be fitted to the past`);
  }
  out.checks = checks;
  return out;
}

function findIndicator(env, name) {
  const table = env.indicators || {};
  const n = text(name).trim();
  if (n && table[n]) return n;
  const plain = n.toLowerCase().replace(/[^a-z0-9_]/g, "");
  if (plain && table[plain]) return plain;
  const reduce = (s) => text(s).toLowerCase().replace(/[^a-z0-9]/g, "");
  const want = reduce(n);
  if (want) {
    for (const [id, ind] of Object.entries(table)) if (reduce(ind.name) === want || reduce(id) === want) return id;
  }
  const list = Object.entries(table)
    .map(([id, ind]) => (id.startsWith("u_") ? `${id} (${ind.name})` : id))
    .join(", ");
  throw new Error(`unknown indicator ${n}; available: ${list}`);
}
function indicatorParams(env, id, params) {
  const own = (env.indicators && env.indicators[id] && env.indicators[id].params) || {};
  const out = {};
  for (const [k, v] of Object.entries(params && typeof params === "object" ? params : {})) {
    const n = Number(v);
    if (k in own && Number.isFinite(n) && n > 0) out[k] = n;
  }
  return out;
}

const VLINE = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::\d{2})?$/;

// The window's bars without the forming one, reaching back through `barsBefore` while there is more.
async function exportRows(env, symbol, tf, from) {
  let bars = ((await env.bars(symbol, tf)) || []).slice(0, -1);
  if (typeof env.barsBefore === "function") {
    while (bars.length && bars[0][0] > from && bars.length < 200000) {
      let page = null;
      try {
        page = await env.barsBefore(symbol, tf, bars[0][0], 5000);
      } catch (_) {
        page = null;
      }
      const older = ((page && page.bars) || []).filter((b) => b[0] < bars[0][0]);
      if (!older.length) break;
      bars = [...older, ...bars];
      if (page.more === false) break;
    }
  }
  return bars;
}
const csvNumber = (v) => String(Number(v));
export const csvLine = (b) => `${utcText(b[0])},${csvNumber(b[1])},${csvNumber(b[2])},${csvNumber(b[3])},${csvNumber(b[4])},${Number(b[5]) || 0}`;
export const CSV_HEADER = "time_utc,open,high,low,close,tick_volume";
export function csvPreview(lines) {
  const rows = lines.slice(1);
  const out = [CSV_HEADER, ...rows.slice(0, 6)];
  if (rows.length > 7) out.push(`… ${(rows.length - 7).toLocaleString("en-US")} more rows …`);
  if (rows.length > 6) out.push(rows[rows.length - 1]);
  return out.join("\n");
}

export const ACTORS = {
  async draw_levels(a, env) {
    const symbol = activeSymbol(env, a.symbol);
    for (const l of a.levels) farCheck(env, symbol, l.price, "level");
    const levels = a.levels.map((l) => ({ price: l.price, label: l.label || String(l.price) }));
    return action(env, "drawLevels")({ symbol, levels, replace: "replace" in a ? a.replace !== false : true });
  },
  async draw_zone(a, env) {
    const symbol = activeSymbol(env, a.symbol);
    for (const z of a.zones) {
      if (!(z.high > z.low)) throw new ArgumentError(`zone high ${z.high} must be above its low ${z.low}`);
      farCheck(env, symbol, z.low, "zone");
      farCheck(env, symbol, z.high, "zone");
    }
    return action(env, "drawZones")({ symbol, zones: a.zones.map((z) => ({ low: z.low, high: z.high, label: z.label || "", kind: z.kind || "range" })) });
  },
  async draw_vlines(a, env) {
    const symbol = activeSymbol(env, a.symbol);
    const lines = a.lines.map((l) => {
      const m = VLINE.exec(text(l.time).trim());
      if (!m) throw new ArgumentError(`time "${l.time}" must be YYYY-MM-DD HH:MM on the broker's clock`);
      return { time: Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]) / 1000, label: l.label || "" };
    });
    const req = { symbol, lines };
    if ("replace" in a) req.replace = a.replace;
    return action(env, "drawVLines")(req);
  },
  async chart_options(a, env, raw) {
    if (!("day_separators" in raw) && !("sessions" in raw)) throw new ArgumentError("say day_separators and/or sessions (true or false)");
    const req = { symbol: activeSymbol(env, a.symbol) };
    if ("day_separators" in raw) req.day_separators = a.day_separators;
    if ("sessions" in raw) req.sessions = a.sessions;
    return action(env, "chartOptions")(req);
  },
  async clear_drawings(a, env) {
    return action(env, "clearTovik")({ symbol: activeSymbol(env, a.symbol) });
  },
  async set_alert(a, env) {
    const symbol = activeSymbol(env, a.symbol);
    farCheck(env, symbol, a.price, "alert");
    const out = await action(env, "setAlert")({ symbol, price: a.price });
    const q = typeof env.quote === "function" ? env.quote(symbol) : null;
    if (q && q.bid > 0 && out && typeof out === "object") {
      const spec = (typeof env.spec === "function" && env.spec(symbol)) || {};
      return { ...out, side: a.price > q.bid ? "above the bid" : "below the bid", distance_pips: round(Math.abs(a.price - q.bid) / (spec.pip || spec.point || 1), 1) };
    }
    return out;
  },
  async add_watch(a, env) {
    const symbol = activeSymbol(env, a.symbol);
    if (["above", "below", "cross"].includes(a.kind)) farCheck(env, symbol, a.value, "watch level");
    else if (!(a.value > 0)) throw new ArgumentError("value must be above 0 for spread and move watches");
    return action(env, "addWatch")({ symbol, kind: a.kind, value: a.value, text: a.text || "" });
  },
  async set_lens(a, env) {
    return action(env, "setLens")({ ...a, symbol: a.symbol || null });
  },
  async open_tester(a, env) {
    return action(env, "openTester")({ ...a, symbol: a.symbol || null, timeframe: a.timeframe || null });
  },

  async open_chart(a, env) {
    const slot = Number(a.slot) > 0 ? Math.min(6, Math.round(Number(a.slot))) : null;
    return action(env, "openChart")({ symbol: resolveSymbol(env, a.symbol), timeframe: pickTimeframe(env, a.timeframe), new_tab: a.new_tab === true || a.new_tab === "true", slot });
  },
  async set_layout(a, env) {
    const layouts = ["1", "2", "2r", "3", "4", "6", "free"];
    const layout = text(a.layout);
    if (!layouts.includes(layout)) return { error: `unknown layout ${layout}`, available: layouts };
    return action(env, "setLayout")(layout);
  },
  async add_indicator(a, env) {
    const id = findIndicator(env, a.name);
    return action(env, "addIndicator")({ id, params: indicatorParams(env, id, a.params), color: HEX.test(text(a.color)) ? a.color : null, symbol: symbolOrNull(env, a.symbol) });
  },
  async preview_indicator(a, env) {
    const id = findIndicator(env, a.name);
    return action(env, "previewIndicator")({ id, params: indicatorParams(env, id, a.params), symbol: resolveSymbol(env, a.symbol), timeframe: pickTimeframe(env, a.timeframe) });
  },
  async remove_indicator(a, env) {
    const name = text(a.name).trim();
    let id = null;
    if (!name) findIndicator(env, name);
    try {
      id = findIndicator(env, name);
    } catch (_) {
      id = null;
    }
    return action(env, "removeIndicator")({ id, name, symbol: symbolOrNull(env, a.symbol) });
  },
  async show_page(a, env) {
    const pages = ["markets", "strategies", "backtests", "bots", "feeds", "creator", "journal", "calendar", "risk"];
    const page = text(a.page).toLowerCase();
    if (!pages.includes(page)) return { error: `unknown page ${a.page}`, available: pages };
    return action(env, "showPage")(page);
  },
  async set_session(a, env) {
    if (!env.ui || typeof env.ui.setSession !== "function") return { error: NOT_HERE.session };
    return env.ui.setSession(a);
  },
  async ask_coder(a, env) {
    if (!env.ui || typeof env.ui.askCoder !== "function") return { error: NOT_HERE.coder };
    return env.ui.askCoder({
      brief: text(a.brief).trim().slice(0, 2000),
      symbol: symbolOrNull(env, a.symbol),
      timeframe: tfOrNull(env, a.timeframe),
      strategy: text(a.strategy).slice(0, 80) || null,
    });
  },
  async style_chart(a, env) {
    const colors = {};
    const keys = ["upBody", "downBody", "upWick", "downWick", "upBorder", "downBorder", "line", "bg", "bg2", "gridColor"];
    for (const k of keys) if (a.colors && HEX.test(text(a.colors[k]))) colors[k] = a.colors[k];
    return action(env, "styleChart")({
      look: a.look ? text(a.look).slice(0, 40) : null,
      type: a.type ? text(a.type) : null,
      box: Number(a.box) > 0 ? Number(a.box) : null,
      colors,
      grid: ["both", "h", "none"].includes(a.grid) ? a.grid : null,
      watermark: typeof a.watermark === "boolean" ? a.watermark : null,
      symbol: symbolOrNull(env, a.symbol),
    });
  },
  async run_backtest(a, env) {
    return action(env, "runBacktest")({ strategy: a.strategy ? text(a.strategy) : null, symbol: symbolOrNull(env, a.symbol), timeframe: tfOrNull(env, a.timeframe) });
  },
  async write_strategy(a, env) {
    let code = unfence(a.code).trim();
    if (!code) return { error: "code is empty: send the full strategy (JavaScript: export function onBar(ctx) { ... })" };
    const lang = scriptLanguageOf(code);
    const name = text(a.name).replace(/"/g, "").slice(0, 60);
    if (lang === "tvk") {
      if (!/^[ \t]*strategy\s+"[^"]*"/m.test(code)) code = `strategy "${name || "Tovik strategy"}" (risk: 0.5%)\n\n${code}`;
    } else if (text(a.name) && !/name['"]?\s*[:=]/.test(code)) {
      const json = JSON.stringify(text(a.name).slice(0, 60));
      if (lang === "js") {
        const m = /meta\s*=\s*\{/.exec(code);
        code = m ? `${code.slice(0, m.index + m[0].length)}name: ${json},${code.slice(m.index + m[0].length)}` : `export const meta = { name: ${json} };\n${code}`;
      } else {
        const m = /^meta = \{/m.exec(code);
        code = m ? `${code.slice(0, m.index + m[0].length)}"name": ${json}, ${code.slice(m.index + m[0].length)}` : `meta = {"name": ${json}}\n${code}`;
      }
    }
    if (code.length > 20000) return { error: "strategy code is too long (20,000 characters at most)" };
    return action(env, "writeStrategy")({ code, symbol: symbolOrNull(env, a.symbol), timeframe: tfOrNull(env, a.timeframe), strategy: a.strategy ? text(a.strategy).slice(0, 80) : null });
  },
  async write_indicator(a, env) {
    const code = unfence(a.code).trim();
    const name = blankControls(a.name).trim().slice(0, 40);
    if (!code) return { error: "code is empty: send the function body that returns { plots: [{ name, values }] }" };
    if (!name) return { error: "name is required" };
    if (code.length > 20000) return { error: "code is too long (20,000 characters at most)" };
    const params = {};
    if (a.params && typeof a.params === "object") {
      for (const [k, v] of Object.entries(a.params)) {
        if (Object.keys(params).length >= 8) break;
        if (/^[A-Za-z_][A-Za-z0-9_]{0,23}$/.test(k) && Number.isFinite(Number(v)) && v !== "" && v !== null) params[k] = Number(v);
      }
    }
    return action(env, "writeIndicator")({ name, code, overlay: !(a.overlay === false || a.overlay === "false"), params, desc: text(a.description).slice(0, 200), symbol: symbolOrNull(env, a.symbol) });
  },
  async write_plugin(a, env) {
    const name = text(a.name).trim().slice(0, 60);
    if (!name) return { error: "name is required" };
    const code = unfence(a.code);
    if (!code.trim()) return { error: "code is empty: send the body of an async function that renders into document.body" };
    if (code.length > 40000) return { error: "code is too long (40,000 characters at most)" };
    return action(env, "writePlugin")({ name, kind: ["tile", "start", "chart"].includes(a.kind) ? a.kind : "tile", description: text(a.description).slice(0, 200), code });
  },
  async run_tournament(a, env) {
    if (!env.ui || typeof env.ui.tournament !== "function") return { error: NOT_HERE.tournament };
    return env.ui.tournament({
      names: Array.isArray(a.strategies) ? a.strategies.slice(0, 20).map(text) : null,
      symbols: Array.isArray(a.symbols) ? a.symbols.slice(0, 8).map(text) : [],
      timeframe: text(a.timeframe).toUpperCase() || "H1",
    });
  },

  ...Object.fromEntries(
    Object.entries(WORKSPACE_TOOLS).map(([name, fn]) => [
      name,
      async (a, env) => {
        if (!env.ws && !["ws_list", "ws_read", "ws_search"].includes(name)) throw new Error(NOT_HERE.workspace);
        return fn(a, { ws: env.ws });
      },
    ]),
  ),

  async export_bars(a, env) {
    if (!env.ws) throw new Error(NOT_HERE.workspace);
    const symbol = resolveSymbol(env, a.symbol ?? "");
    const tf = pickTimeframe(env, a.timeframe);
    let path = text(a.path).trim() || `${symbol}_${tf}.csv`;
    if (!/\.csv$/i.test(path)) path += ".csv";
    const day = (t) => {
      const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text(t));
      return m ? Date.UTC(+m[1], +m[2] - 1, +m[3]) / 1000 : NaN;
    };
    const toDay = day(a.to);
    const to = Number.isFinite(toDay) ? toDay + 86400 : Math.floor(nowMs(env) / 1000);
    const fromDay = day(a.from);
    const from = Number.isFinite(fromDay) ? fromDay : to - clampInt(a.days, 1, 3650, 30) * 86400;
    if (!(from < to)) return { error: "from must be before to (dates as YYYY-MM-DD, UTC)" };
    const all = await exportRows(env, symbol, tf, from);
    const bars = all.filter((b) => b[0] >= from && b[0] < to).slice(-200000);
    if (!bars.length) return { error: `no closed ${symbol} ${tf} bars between ${utcText(from)} and ${utcText(to)} UTC`, bars_available_from: all.length ? utcText(all[0][0]) : null };
    const lines = [CSV_HEADER, ...bars.map(csvLine)];
    const answer = await env.ws.approve({ kind: "write", title: `Save ${bars.length.toLocaleString("en-US")} ${symbol} ${tf} bars to ${path}`, code: csvPreview(lines), path });
    if (answer !== true) return denial("write", answer && answer.says);
    const wrote = await env.ws.call("/api/ws/write", { path, content: `${lines.join("\n")}\n`, append: false });
    if (!wrote || wrote.ok === false) return { error: (wrote && wrote.error) || "could not write the file" };
    const saved = (wrote && wrote.path) || path;
    const out = {
      ok: true,
      path: saved,
      symbol,
      timeframe: tf,
      rows: bars.length,
      from_utc: utcText(bars[0][0]),
      to_utc: utcText(bars[bars.length - 1][0]),
      columns: CSV_HEADER,
      data: env.sample ? "SAMPLE" : "history",
    };
    if (bars[0][0] - from > 86400) out.note = `the broker's history starts at ${utcText(bars[0][0])}, after the date asked for`;
    // A JSON string is a valid Python string literal for any path, quotes and backslashes included.
    out.read_it = `import pandas as pd; df = pd.read_csv(${JSON.stringify(saved)}, parse_dates=["time_utc"])`;
    return out;
  },

  async list_strategies(a, env) {
    if (!env.lib) return { error: NOT_HERE.lib };
    return env.lib.list();
  },
  async read_strategy(a, env) {
    if (!env.lib) return { error: NOT_HERE.lib };
    const name = text(a.name ?? a.strategy).trim();
    if (!name) return { error: "name is required" };
    return env.lib.read({ name, findings: a.findings !== false });
  },
  async propose_strategy_change(a, env) {
    if (!env.lib) return { error: NOT_HERE.lib };
    const name = text(a.name ?? a.strategy).trim();
    const body = text(a.text ?? a.content);
    if (!name || !body.trim()) return { error: "name and text (the whole new strategy.md) are required" };
    return env.lib.propose({ name, text: body, message: text(a.message ?? a.why).slice(0, 160) });
  },
  async save_to_library(a, env) {
    if (!env.lib) return { error: NOT_HERE.lib };
    return env.lib.save({ name: text(a.name), text: text(a.text), code: text(a.code), language: text(a.language), message: text(a.message).slice(0, 160) });
  },
  async save_finding(a, env) {
    if (!env.lib) return { error: NOT_HERE.lib };
    return env.lib.finding({ strategy: text(a.strategy ?? a.name), topic: (text(a.topic) || "finding").slice(0, 80), text: text(a.text), evidence: text(a.evidence) });
  },
  async remember(a, env) {
    const note = blankControls(a.note).trim().slice(0, 300);
    if (!note) return { error: "note is empty" };
    const topic = (text(a.topic).trim() || "general").slice(0, 40);
    if (env.lib && typeof env.lib.remember === "function" && !env.rigNotes) return env.lib.remember({ text: note, topic });
    return action(env, "remember")({ text: note, topic });
  },

  async start_workers(a, env) {
    if (!env.workers) return { error: NOT_HERE.workers };
    const goals = (Array.isArray(a.goals) ? a.goals : [])
      .map((g) => text(g).trim())
      .filter(Boolean)
      .slice(0, 8);
    if (!goals.length) return { error: "goals is required: a list of focused jobs, one per worker" };
    return env.workers.start(goals);
  },
  async check_workers(a, env) {
    if (!env.workers) return { error: NOT_HERE.workers };
    return env.workers.check(Array.isArray(a.ids) ? a.ids.map(text) : null, clampInt(a.wait_seconds, 0, 30, 20));
  },
  async message_worker(a, env) {
    if (!env.workers) return { error: NOT_HERE.workers };
    if (!text(a.id).trim() || !text(a.text).trim()) return { error: "id and text are required" };
    return env.workers.message(text(a.id).trim(), text(a.text));
  },
  async stop_workers(a, env) {
    if (!env.workers) return { error: NOT_HERE.workers };
    return env.workers.stop(Array.isArray(a.ids) ? a.ids.map(text) : null);
  },
};
