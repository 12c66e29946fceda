// The chat's own commands: facts from the active chart's bars, the account and the calendar,
// levels drawn on the chart, the trade box, and the chat's functions. Every outside text (symbols,
// event names, engine errors, what the user typed) goes into the answers through `html`.
import { api } from "../api.js";
import { emit, fmt, money, openSessions, resolveSym, S, sample, spec, store } from "../store.js";
import { html } from "../kit/markup.js";
import { trade } from "../trading/trade.js";
import { activeHours, atrOf, averageDay, dailyBars, eventMoves, historyArgs, intentOf, placeText, sizeRows, trendText } from "./command-math.js";
import { chat, COMMANDS, newChat, openChatsMenu } from "./chat.js";

const one = (v) => (Number.isFinite(v) ? v.toFixed(1) : "—");
const pipOf = (symbol) => {
  const s = spec(symbol);
  return s && s.pip > 0 ? s.pip : 0.0001;
};
const table = (rows) => html`<table class="cm-table">${rows.map(([k, v]) => html`<tr><td>${k}</td><td>${v}</td></tr>`)}</table>`;
const answer = (body, extra = {}) => ({ html: body, ...extra });

export const hooks = { grid: () => null, backtest: null, sweepInputs: null, feedback: null };

// The active chart, else EURUSD M15 bars from the host with nothing to draw on.
async function active(symbolWord) {
  const g = hooks.grid();
  const pane = g && g.activePane;
  const chartSym = pane ? pane.cfg.symbol : "EURUSD";
  const tf = pane ? pane.cfg.tf : "M15";
  const named = symbolWord ? resolveSym(symbolWord) : null;
  if (pane && (!named || named === chartSym)) return { pane, symbol: chartSym, tf, bars: pane.rows };
  const symbol = named || chartSym;
  let bars = [];
  try {
    bars = (await api.bars(symbol, tf)) || [];
  } catch (_) {
    bars = [];
  }
  return { pane: null, symbol, tf, bars };
}

const bidOf = (symbol, bars) => {
  const q = S.quotes.get(symbol);
  if (q && Number.isFinite(q.bid)) return q.bid;
  return bars.length ? bars[bars.length - 1][4] : NaN;
};

function drawLevels(pane, levels) {
  if (!pane || !pane.chart) return;
  pane.chart.setLevels(levels.map(([label, price, color]) => ({ price, color, label: `${label} ${fmt(price, pane.cfg.symbol)}`, tovik: true })));
}

function positionsOn(symbol) {
  const list = (S.account && Array.isArray(S.account.positions) && S.account.positions) || [];
  return list.filter((p) => p.symbol === symbol);
}

// Calendar times are seconds.
function nextEvent(now = Date.now() / 1000) {
  const list = (Array.isArray(S.calendar) ? S.calendar : []).filter((e) => e && Number(e.time) > now).sort((a, b) => a.time - b.time);
  return list[0] || null;
}

async function brief(words) {
  const a = await active(words[0]);
  const days = dailyBars(a.bars);
  if (a.bars.length < 60 || days.length < 2) return "Not enough bars for a brief yet. Try a lower timeframe.";
  const [yesterday, today] = days.slice(-2);
  const pip = pipOf(a.symbol);
  const bid = bidOf(a.symbol, a.bars);
  const q = S.quotes.get(a.symbol);
  const avg = averageDay(days);
  const range = today[2] - today[3];
  const where = range > 0 ? ((bid - today[3]) / range) * 100 : 50;
  const ev = nextEvent();
  const mine = positionsOn(a.symbol);
  const rows = [
    ["Today’s range", `${one(range / pip)} pips, ${Number.isFinite(avg) && avg > 0 ? Math.round((range / avg) * 100) : "—"}% of an average day`],
    ["Where in today’s range", `${Math.round(where)}% from the low`],
    [`ATR(14) ${a.tf}`, `${one(atrOf(a.bars, 14) / pip)} pips`],
    ["Spread", q && Number.isFinite(q.ask) && Number.isFinite(q.bid) ? `${one((q.ask - q.bid) / pip)} pips` : "—"],
    ["Sessions open", openSessions().join(", ") || "none"],
    ["Your positions", mine.length ? mine.map((p) => `${p.side} ${p.volume}`).join(", ") : "none"],
    ["Next event in your calendar", ev ? `${ev.name} ${new Date(ev.time * 1000).toISOString().slice(0, 16).replace("T", " ")} UTC` : "none added"],
  ];
  if (a.pane) {
    drawLevels(a.pane, [
      ["Yesterday high", yesterday[2], "#2dd4bf"],
      ["Yesterday low", yesterday[3], "#3b82f6"],
      ["Today open", today[1], "#aeb4c8"],
    ]);
  }
  const closes = a.bars.map((b) => b[4]);
  return answer(html`<p><b>${a.symbol} ${a.tf}</b>: price ${fmt(bid, a.symbol)} is ${trendText(closes)}, and ${placeText(bid, yesterday)}.</p>${table(rows)}`, {
    ev: `From ${a.bars.length} ${a.tf} bars on the chart. Levels drawn. Not advice: facts from the data.`,
    t: a.bars[a.bars.length - 1][0],
    sym: a.symbol,
  });
}

async function levels() {
  const a = await active();
  const days = dailyBars(a.bars);
  if (days.length < 2) return "This needs at least two days of bars. Switch to a higher timeframe.";
  const [y, t] = days.slice(-2);
  const list = [
    ["Yesterday high", y[2], "#2dd4bf"],
    ["Yesterday low", y[3], "#3b82f6"],
    ["Yesterday close", y[4], "#67e8f9"],
    ["Today open", t[1], "#aeb4c8"],
  ];
  drawLevels(a.pane, list);
  const bid = bidOf(a.symbol, a.bars);
  return answer(html`<p>Drew 4 levels on ${a.symbol}. Price is ${placeText(bid, y)}.</p>${table(list.map(([k, v]) => [k, fmt(v, a.symbol)]))}`, {
    ev: `UTC days from ${a.bars.length} ${a.tf} bars.`,
  });
}

async function stats(words) {
  const a = await active(words[0]);
  if (a.bars.length < 30) return "Not enough bars yet.";
  const pip = pipOf(a.symbol);
  const days = dailyBars(a.bars);
  const today = days[days.length - 1];
  const rows = [
    [`ATR(14) ${a.tf}`, `${one(atrOf(a.bars, 14) / pip)} pips`],
    ["Today’s range", `${one((today[2] - today[3]) / pip)} pips`],
  ];
  const avg = averageDay(days);
  if (Number.isFinite(avg)) {
    rows.push([`Average day (${Math.min(20, days.length - 1)}d)`, `${one(avg / pip)} pips`]);
    rows.push(["Today vs average", avg > 0 ? `${Math.round(((today[2] - today[3]) / avg) * 100)}%` : "—"]);
  }
  rows.push(["Most active UTC hours", activeHours(a.bars).join(", ")]);
  return answer(html`<p><b>${a.symbol} volatility</b></p>${table(rows)}`, { ev: `From ${a.bars.length} bars on the chart.` });
}

async function alert(words) {
  const price = Number(words[0]);
  if (!(price > 0)) return "Give a price, like /alert 1.0850.";
  const a = await active();
  emit("alert:add", a.symbol, price);
  const bid = bidOf(a.symbol, a.bars);
  const where = Number.isFinite(bid) ? `, ${one(Math.abs(price - bid) / pipOf(a.symbol))} pips ${price > bid ? "above" : "below"} the bid` : "";
  return answer(html`<p>Alert armed on ${a.symbol} at <b>${fmt(price, a.symbol)}</b>${where}. It’s on the chart.</p>`, { ev: "Fires once when price crosses it." });
}

function size(words) {
  const pips = Number(words[0]);
  if (!(pips > 0)) return "Give the stop in pips, like /size 20.";
  const g = hooks.grid();
  const symbol = (g && g.activePane && g.activePane.cfg.symbol) || "EURUSD";
  const s = spec(symbol) || {};
  const equity = S.account && Number.isFinite(S.account.equity) ? S.account.equity : 10000;
  const lim = store.get("limits", {});
  const risk = lim && Number(lim.risk) > 0 ? Number(lim.risk) : 1;
  const out = sizeRows({ pips, equity, risk, pip: s.pip, tickSize: s.tick_size, tickValue: s.tick_value, step: s.volume_step });
  if (out.error) return out.error;
  return answer(
    html`<p><b>${symbol}, ${pips}-pip stop, equity ${money(equity)}:</b></p>${table(out.rows.map(([r, m, lots]) => [`${r}% risk (${money(m)})`, `${lots.toFixed(2)} lots`]))}`,
    { ev: `1 lot moves ${money(out.perPip)} per pip. Your limit is ${risk}% per trade.` },
  );
}

function plan(words) {
  const side = String(words[0] || "").toLowerCase();
  if (side !== "buy" && side !== "sell") return "Say /plan buy or /plan sell, then lots, stop and target in pips.";
  const s = trade.settings;
  const lots = Number(words[1]);
  if (lots > 0) {
    s.mode = "lots";
    s.lots = lots;
  }
  let stop = null;
  let target = null;
  for (let i = 1; i < words.length; i++) {
    const w = words[i].toLowerCase();
    const n = Number(words[i + 1]);
    if (w.startsWith("stop") && n > 0) stop = n;
    if (w.startsWith("target") && n > 0) target = n;
  }
  if (stop !== null) Object.assign(s, { useSl: true, sl: stop });
  if (target !== null) Object.assign(s, { useTp: true, tp: target });
  Object.assign(s, { side, open: true, show: true, kind: "market", price: null });
  trade.save();
  trade.redraw();
  const sizeText = s.mode === "lots" ? `${s.lots} lots` : `${s.risk}% risk`;
  return answer(
    html`<p>The trade box is filled: <b>${side} ${sizeText}</b>, stop ${s.useSl ? `${s.sl} pips` : "none"}, target ${s.useTp ? `${s.tp} pips` : "none"}. The dotted lines on the chart show it. Nothing is sent until you press ${side === "buy" ? "Buy" : "Sell"}.</p>`,
    { ev: "You place it; the risk gate checks it." },
  );
}

async function backtest() {
  if (typeof hooks.backtest !== "function") return "Open a strategy on the Strategies page once so I know which one to run.";
  const g = hooks.grid();
  const r = await hooks.backtest(g && g.activePane);
  if (!r || r.error) return answer(html`<p>The strategy didn’t compile: ${r ? r.error : ""}</p>`);
  const pf = Number.isFinite(r.profit_factor) ? r.profit_factor.toFixed(2) : "∞";
  return answer(
    html`<p>Backtested <b>${r.name}</b> on ${r.bars} bars of ${r.symbol} ${r.tf}.</p>${table([
      ["Trades", r.trades],
      ["Net", money(r.net)],
      ["Win rate", `${one(r.win_rate)}%`],
      ["Profit factor", pf],
      ["Max drawdown", `${Number(r.max_dd).toFixed(2)}%`],
    ])}<p>The trades are on the chart.</p>`,
    { ev: r.note || "On the bars loaded." },
  );
}

async function enhance() {
  if (typeof hooks.sweepInputs !== "function") return "Open a strategy on the Strategies page once so I know which one to tune.";
  chat.say("Running a sweep on every input, five values each. This takes a few seconds…");
  const g = hooks.grid();
  const rows = await hooks.sweepInputs(g && g.activePane);
  if (!Array.isArray(rows) || !rows.length) return "This strategy has no inputs to tune.";
  return answer(
    html`<p>What each input does on these bars:</p>${table(rows.map((r) => [html`<b>${r.input}</b> now ${r.now}`, `best ${r.best}: ${money(r.net)} · spread ${money(r.spread)}`]))}<p>The input with the widest spread matters most. Small spreads mean the result does not hinge on that input.</p>`,
    { ev: "In-sample only: the best value on the bars you tuned on usually looks better than it will on new data." },
  );
}

function review(words) {
  const a = S.account;
  if (!a) return "The demo desk is not ready yet.";
  const week = String(words[0] || "").toLowerCase() === "week";
  const now = new Date();
  const start = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate()) - (week ? 6 * 86400000 : 0);
  const closed = (Array.isArray(a.history) ? a.history : []).filter((d) => d && Number(d.close_ms) >= start);
  const refusals = (Array.isArray(a.log) ? a.log : []).filter((e) => e && e.result === "rejected" && Number(e.at_ms) >= start);
  const period = week ? "this week" : "today";
  if (!closed.length && !refusals.length) {
    return answer(html`<p>No closed trades ${period} yet, and no refusals from the gate.</p>`, { ev: "The review reads your account history." });
  }
  const pnl = closed.map((d) => Number(d.pnl) || 0);
  const wins = pnl.filter((p) => p > 0);
  const losses = pnl.filter((p) => p <= 0);
  const gross = wins.reduce((s, p) => s + p, 0);
  const lost = -losses.reduce((s, p) => s + p, 0);
  const net = gross - lost;
  const pf = lost > 0 ? (gross / lost).toFixed(2) : gross > 0 ? "∞" : "—";
  const bySym = new Map();
  closed.forEach((d, i) => bySym.set(d.symbol, (bySym.get(d.symbol) || 0) + pnl[i]));
  const codes = new Map();
  for (const e of refusals) {
    for (const r of Array.isArray(e.reasons) && e.reasons.length ? e.reasons : [{}]) {
      const code = String((r && (r.code || r.text)) || "refused");
      codes.set(code, (codes.get(code) || 0) + 1);
    }
  }
  const rows = [
    ["Profit factor", pf],
    ["Average win / loss", `${money(wins.length ? gross / wins.length : 0)} / ${money(losses.length ? -lost / losses.length : 0)}`],
    ["Best / worst", pnl.length ? `${money(Math.max(...pnl), true)} / ${money(Math.min(...pnl), true)}` : "—"],
    ["By symbol", [...bySym].map(([s, v]) => `${s} ${money(v, true)}`).join(", ") || "—"],
    ["Stopped out", `${closed.filter((d) => d.reason === "stop").length} of ${closed.length}`],
    ["Gate refusals", [...codes].map(([c, n]) => `${String(c).replaceAll("_", " ")} ×${n}`).join(", ") || "none"],
  ];
  return answer(
    html`<p>${week ? "This week" : "Today"}: <b>${closed.length} trades</b>, net <b>${money(net, true)}</b>, win rate ${closed.length ? Math.round((wins.length / closed.length) * 100) : 0}%.</p>${table(rows)}`,
    { ev: `${closed.length} closed trades. ${sample() ? "Sample prices." : ""}`.trim() },
  );
}

function pause() {
  const a = S.account || {};
  const n = Array.isArray(a.positions) ? a.positions.length : 0;
  const m = Array.isArray(a.orders) ? a.orders.length : 0;
  const id = chat.action(async () => {
    const reply = await trade.desk({ cmd: "stop_all" }, true);
    if (reply && reply.ok === true) {
      chat.say(`Done. Closed ${reply.closed ?? 0}, cancelled ${reply.cancelled ?? 0}, rigs paused. New orders stay blocked until you resume on the Risk page.`);
    } else chat.say("The desk refused that.");
  });
  return answer(html`<p>This closes ${n} position(s), cancels ${m} order(s) and pauses every rig.</p><button type="button" class="btn danger" data-msg-act="${id}">Stop all</button>`, {
    ev: "Only you can resume afterwards.",
  });
}

async function history(words) {
  const { name, count } = historyArgs(words);
  if (!name) return "Name the event, like /history CPI 12.";
  const now = Date.now() / 1000;
  const past = (Array.isArray(S.calendar) ? S.calendar : [])
    .filter((e) => e && typeof e.name === "string" && Number(e.time) <= now && e.name.toLowerCase().includes(name))
    .sort((x, y) => y.time - x.time)
    .slice(0, count);
  if (!past.length) {
    return answer(html`<p>No past “${name}” events in your calendar. Add them on the Calendar page and I’ll measure the moves.</p>`, {
      ev: "No economic calendar feed is connected, so I only know the events you add.",
    });
  }
  const a = await active();
  let bars = [];
  try {
    bars = (await api.bars(a.symbol, "M1")) || [];
  } catch (_) {
    bars = [];
  }
  const pip = pipOf(a.symbol);
  const moves = eventMoves(bars, past.map((e) => Number(e.time) * 1000), pip);
  const rows = past.map((e, i) => {
    const m = moves[i];
    const when = `${e.name} · ${new Date(Number(e.time) * 1000).toISOString().slice(0, 16).replace("T", " ")}`;
    return [when, m ? `15m ${one(m.m15)} · 60m ${one(m.m60)} · range ${one(m.range)} pips` : "outside the loaded bars"];
  });
  return answer(html`<p><b>${a.symbol} around “${name}” (pips from the minute before):</b></p>${table(rows)}`, {
    ev: `M1 bars on the loaded history${sample() ? " (sample data)" : ""}.`,
  });
}

function clear() {
  const g = hooks.grid();
  const pane = g && g.activePane;
  if (pane && pane.chart) {
    pane.chart.setLevels([]);
    pane.chart.setTrades?.([]);
    pane.chart.setNotes?.([]);
  }
  S.mainReport = null;
  return "Cleared the chart.";
}

function help() {
  const rows = Object.entries(COMMANDS).filter(([name]) => name !== "/resume" && name !== "/help");
  return answer(html`<p>Ask me anything in your own words. These shortcuts work too:</p><ul class="cm-cmds">${rows.map(([name, [text]]) => html`<li><b>${name}</b> ${text}</li>`)}</ul>`, {
    ev: "Type / in the box to pick one. They also work from the command bar (Ctrl+K).",
  });
}

async function feedback(words) {
  if (typeof hooks.feedback !== "function") return "Feedback is not ready yet.";
  return hooks.feedback(words.join(" "));
}

const BUILT_IN = [
  ["/new", "Start a fresh chat; this one is saved", () => void newChat()],
  ["/chats", "Open an earlier chat", () => void openChatsMenu()],
  ["/feedback", "/feedback what went wrong — send this chat to the Tovik team (you see it first)", feedback],
  ["/resume", "Open an earlier chat", () => void openChatsMenu()],
  ["/help", "What I can do here", help],
  ["/brief", "Brief on the active chart: trend, range, levels, sessions, your positions", brief],
  ["/levels", "Yesterday’s high, low, close and today’s open, drawn on the chart", levels],
  ["/stats", "Volatility and range for the active chart", stats],
  ["/alert", "/alert 1.0850 arms a price alert", alert],
  ["/size", "/size 20 → lots for a 20-pip stop at your risk %", size],
  ["/plan", "/plan buy 0.1 stop 20 target 40 fills the trade box for you to check", plan],
  ["/backtest", "Run the open strategy on the active chart", backtest],
  ["/enhance", "Tune each input of the open strategy and show what changes the result most", enhance],
  ["/review", "/review today (or week): your trades, rule hits and gate refusals", review],
  ["/pause", "/pause all: close everything, cancel orders, pause rigs (asks first)", pause],
  ["/history", "/history CPI 12: how price moved around past events in your calendar", history],
  ["/clear", "Remove Tovik drawings and backtest marks from the active chart", clear],
];

export function installCommands(grid) {
  hooks.grid = grid;
  // The built-in entries come first; those other parts added before the chat started follow.
  const added = Object.entries(COMMANDS);
  for (const [name] of added) delete COMMANDS[name];
  for (const [name, text, fn] of BUILT_IN) COMMANDS[name] = [text, fn];
  for (const [name, entry] of added) if (!(name in COMMANDS)) COMMANDS[name] = entry;
  chat.hooks.intent = (text) => intentOf(text, resolveSym, COMMANDS);
}

