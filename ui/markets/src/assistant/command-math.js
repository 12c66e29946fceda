// The figures behind the chat's commands, from bar rows [time s, open, high, low, close, ...]:
// averages, ATR, day ranges, lot sizes, event moves, and the plain sentences that pick a
// command. Nothing here touches the page.
import { atrOf, dailyBars } from "../store.js";

export { atrOf, dailyBars };

// Exponential average of the closes, seeded with the simple mean of the first `n`.
export function ema(closes, n) {
  if (!Array.isArray(closes) || closes.length < n || n < 1) return NaN;
  let v = 0;
  for (let i = 0; i < n; i++) v += closes[i];
  v /= n;
  const k = 2 / (n + 1);
  for (let i = n; i < closes.length; i++) v = closes[i] * k + v * (1 - k);
  return v;
}

export function trendText(closes) {
  const last = closes[closes.length - 1];
  const a = ema(closes, 20);
  const b = ema(closes, 50);
  if (last > a && last > b && a > b) return "above both its 20- and 50-bar averages, the 20 above the 50";
  if (last < a && last < b && a < b) return "below both its 20- and 50-bar averages, the 20 below the 50";
  return "between its 20- and 50-bar averages";
}

export function placeText(bid, yesterday) {
  if (bid > yesterday[2]) return "above yesterday’s high";
  if (bid < yesterday[3]) return "below yesterday’s low";
  return "inside yesterday’s range";
}

// Mean high − low of up to 20 days before the last one; NaN without earlier days.
export function averageDay(days) {
  const before = days.slice(Math.max(0, days.length - 21), days.length - 1);
  if (!before.length) return NaN;
  return before.reduce((s, d) => s + (d[2] - d[3]), 0) / before.length;
}

// The three UTC hours whose bars move most on average, as "HH:00".
export function activeHours(bars) {
  const sum = new Array(24).fill(0);
  const n = new Array(24).fill(0);
  for (const b of bars) {
    const h = new Date(b[0] * 1000).getUTCHours();
    sum[h] += b[2] - b[3];
    n[h]++;
  }
  return sum
    .map((s, h) => [h, n[h] ? s / n[h] : -1])
    .filter(([, v]) => v >= 0)
    .sort((x, y) => y[1] - x[1] || x[0] - y[0])
    .slice(0, 3)
    .map(([h]) => `${String(h).padStart(2, "0")}:00`);
}

// Rows of /size: [risk %, money at risk, lots], or an `error` sentence when the symbol's figures
// cannot give a size.
export function sizeRows({ pips, equity, risk, pip, tickSize, tickValue, step }) {
  const perPip = pip * (tickValue / tickSize);
  if (!(tickSize > 0) || !(tickValue > 0) || !(pip > 0) || !Number.isFinite(perPip) || perPip <= 0) {
    return { error: "I can’t size this symbol: its tick size, tick value or pip is missing." };
  }
  if (!(step > 0)) return { error: "I can’t size this symbol: its volume step is missing." };
  const risks = [...new Set([0.25, 0.5, 1, risk].filter((r) => r > 0))].sort((a, b) => a - b);
  const rows = risks.map((r) => {
    const money = (equity * r) / 100;
    const lots = Math.floor(money / (pips * perPip) / step + 1e-9) * step;
    return [r, money, lots];
  });
  return { perPip, rows };
}

// /history rows: for each event time (ms), the moves after it in pips, or null when the bars do
// not hold the hour after it.
export function eventMoves(bars, times, pip) {
  return times.map((ms) => {
    const t = ms / 1000;
    let i = bars.findIndex((b) => b[0] >= t);
    if (i <= 0 || i + 60 >= bars.length) return null;
    const base = bars[i - 1][4];
    let hi = -Infinity;
    let lo = Infinity;
    for (let k = i; k <= i + 59; k++) {
      hi = Math.max(hi, bars[k][2]);
      lo = Math.min(lo, bars[k][3]);
    }
    return { m15: (bars[i + 15][4] - base) / pip, m60: (bars[i + 59][4] - base) / pip, range: (hi - lo) / pip };
  });
}

// Parses "/history" words: the name from the words that are not plain numbers, the count from
// the first plain number.
export function historyArgs(words) {
  const num = words.find((w) => /^\d+$/.test(w));
  const name = words
    .filter((w) => !/^\d+$/.test(w))
    .join(" ")
    .toLowerCase()
    .trim();
  return { name, count: num ? Number(num) : 12 };
}

// ---- plain sentences to commands

const INTENTS = [
  ["/brief", /\b(brief|overview|summar\w*|situation)|what'?s (going on|happening)|how (is|does) (it|the market) look/],
  ["/levels", /\b(level|support|resistance|yesterday)/],
  ["/stats", /\b(volatil\w*|atr\b|range)|how much (does|did) it move/],
  ["/review", /\b(review\w*|performance|journal)|how did i do|my trades/],
  ["/size", /\b(size|sizing)\b|how many lots|lot size|position size/],
  ["/enhance", /\b(enhance|improve|tune|optimi[sz]e\w*)/],
  ["/backtest", /\bbacktest\w*|test (my|the) strategy/],
  ["/pause", /stop everything|pause all|close everything|\bpanic\b|\bflatten\b/],
  ["/watch", /tell me when|let me know when|notify me|ping me|watch for/],
  ["/alert", /\balert/],
  ["/help", /\bhelp\b|what can you do|\bcommands\b/],
];

const NAMES = { gold: "XAUUSD", silver: "XAGUSD", oil: "USOIL", euro: "EURUSD", cable: "GBPUSD", pound: "GBPUSD", yen: "USDJPY", dow: "US30", bitcoin: "BTCUSD" };

const symbolLike = (w) => /^[A-Z][A-Z0-9.]{2,}$/.test(w) || /^[A-Za-z0-9.]{6,}$/.test(w);

// The command a plain sentence asks for, with its arguments, or null. `resolve` maps a word to a
// known symbol (or null).
export function intentOf(text, resolve = () => null, commands = null) {
  const lower = String(text ?? "").toLowerCase();
  const hit = INTENTS.find(([cmd, re]) => re.test(lower) && (!commands || Object.prototype.hasOwnProperty.call(commands, cmd)));
  if (!hit) return null;
  const args = [];
  for (const raw of String(text).split(/[\s,?]+/).filter(Boolean)) {
    const named = NAMES[raw.toLowerCase()];
    const w = named ? resolve(named) || named : raw;
    if (/^-?\d+(\.\d+)?$/.test(w) || w.toLowerCase() === "today" || w.toLowerCase() === "week") args.push(w.toLowerCase());
    else if ((named || symbolLike(w)) && resolve(w)) args.push(resolve(w));
  }
  return [hit[0], ...args].join(" ");
}
