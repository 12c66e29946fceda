// Lens readings in plain words: the names, questions and labels every Lens view shows, and the
// turn of a model's raw output rows into a card result. Pure: no page, store or host.

export const BRAND = "Tovik Lens";
// The models the host reads for a reading, in this order.
export const LENS_MODELS = ["regime", "predictor", "odds", "pressure"];
// What a chart can show: the four, and the look-alike search every reading carries.
export const CHART_MODELS = [...LENS_MODELS, "dejavu"];
export const TIERS = ["low", "mid", "high"];

export const NAMES = { regime: "Tempo", predictor: "Reach", odds: "Odds", pressure: "Fatigue", dejavu: "Echo", correlation: "Pairs" };
export const WHAT = {
  regime: "What's the market's mood?",
  predictor: "How far could price go?",
  odds: "Is now a good time to trade?",
  pressure: "Is this move getting tired?",
  dejavu: "Has this happened before? (beta)",
  correlation: "Which markets move together?",
};
export const QUALITY = { low: "Light", mid: "Standard", high: "Max" };
export const REGIMES = {
  chop: { label: "Choppy", color: "#94a3b8" },
  volatile: { label: "Fast", color: "#f59e0b" },
  quiet: { label: "Calm", color: "#60a5fa" },
  none: { label: "Mixed", color: "#64748b" },
};
export const PREVIEW_NOTE =
  "Preview. Tovik Lens is our own technology and is still under strict data gathering: we may collect how you use it to improve it (Settings › Privacy). It does not tell you to buy or sell, and past behaviour does not promise future results.";

export const NOT_INSTALLED = "Tovik Lens is not installed yet";
export const NOT_PASSED = "Tovik Lens did not pass its checks on this PC: reinstall it from the Tovik Lens page";
export const NO_ECHO = "Needs a few more weeks of history of this market.";
export const ECHO_CARD = "Beta: when checked, the size of what followed look-alike moments held up; which way they went did not.";

// The horizons of Reach, in bars of 15 minutes, with their labels.
export const HORIZONS = [
  { bars: 1, label: "15 min" },
  { bars: 4, label: "1 hour" },
  { bars: 24, label: "6 hours" },
];

const finite = (v) => typeof v === "number" && Number.isFinite(v);
const share = (p) => `${Math.round(p * 100)} in 100`;

// Flat `data` with its `shape` as nested arrays; a shape that does not fit keeps the flat data.
export function reshape(data, shape) {
  const flat = Array.isArray(data) ? data : [];
  const dims = Array.isArray(shape) ? shape.filter((d) => Number.isInteger(d) && d >= 0) : [];
  if (dims.length < 2 || dims.reduce((a, b) => a * b, 1) !== flat.length) return flat.slice();
  const build = (offset, level) => {
    if (level === dims.length - 1) return flat.slice(offset, offset + dims[level]);
    const step = dims.slice(level + 1).reduce((a, b) => a * b, 1);
    return Array.from({ length: dims[level] }, (_, i) => build(offset + i * step, level + 1));
  };
  return build(0, 0);
}

// The last row along the first dimension (a one-dimensional output is its own row).
export function lastRow(nested) {
  if (!Array.isArray(nested) || !nested.length) return [];
  return Array.isArray(nested[0]) ? nested[nested.length - 1] : nested;
}

// How prices and pips are shown for a symbol: its digits, pip and the reading's ATR and close.
export function priceWords({ digits, pip, atr, close } = {}) {
  const price = (v) => (Number.isInteger(digits) ? v.toFixed(digits) : String(Number(v.toPrecision(6))));
  const pips = (distance) => Math.max(1, Math.round(distance / (pip > 0 ? pip : 0.0001)));
  const known = finite(atr) && atr > 0 && finite(close) && close > 0;
  // A quantile in ATR units as a price: the close times e^(q × ATR / close).
  const toPrice = (q) => close * Math.exp((q * atr) / close);
  return { price, pips, known, toPrice };
}

// One regime row [trend, chop, volatile, quiet]: its call, probability and label.
export function regimeCall(row) {
  const [trend, ...rest] = (row || []).map(Number);
  const names = ["chop", "volatile", "quiet"];
  let best = 0;
  for (let i = 1; i < 3; i++) if (rest[i] > rest[best]) best = i;
  if (!(trend <= rest[best])) return { call: "none", p: null, label: REGIMES.none.label };
  const call = names[best];
  return { call, p: rest[best], label: REGIMES[call].label };
}

const REGIME_SAY = {
  chop: "Prices are likely to bounce up and down without going far for the next few hours. Breakout trades often fail in this mood; patient trades near the edges of the range suit it better.",
  volatile: "Bigger and faster moves than usual are likely in the next few hours. Give trades more room or trade a smaller size.",
  quiet: "Small, slow moves are likely in the next few hours. Far-away targets may not be reached; be patient or wait.",
  none: "No clear mood right now: the next few hours could go either way.",
};

function describeRegime(row) {
  const r = regimeCall(row);
  const [, chop, volatile, quiet] = (row || []).map(Number);
  const sure = r.p !== null && r.p >= 0.6 ? "fairly sure" : "not very sure";
  return {
    ...r,
    sure: r.p === null ? null : sure,
    say: REGIME_SAY[r.call],
    text: r.p === null ? REGIME_SAY.none : `${REGIME_SAY[r.call]} Lens is ${sure} about this (${share(r.p)}).`,
    adv: [
      ["Calm", share(quiet)],
      ["Choppy", share(chop)],
      ["Fast", share(volatile)],
      ["Looks ahead", "the next 8 hours"],
    ],
  };
}

function describePredictor(q, words) {
  const hour = q[1] || [];
  if (!words.known) {
    const half = ((hour[4] - hour[0]) / 2).toFixed(1);
    return { q, label: `±${half} units in the next hour`, say: "How far price may move in the next hour.", text: "How far price may move in the next hour, in the market's usual move sizes.", adv: [] };
  }
  const range = (row, lo, hi) => {
    const a = words.toPrice(row[lo]);
    const b = words.toPrice(row[hi]);
    return { a, b, pips: words.pips((b - a) / 2) };
  };
  const r90 = range(hour, 0, 4);
  const adv = [];
  HORIZONS.forEach((h, i) => {
    const row = q[i] || [];
    for (const [tail, lo, hi] of [[": half the time", 1, 3], [": 9 in 10", 0, 4]]) {
      const r = range(row, lo, hi);
      adv.push([h.label + tail, `${words.price(r.a)} to ${words.price(r.b)} (±${r.pips} pips)`]);
    }
  });
  const say = `In the next hour price will most likely stay between ${words.price(r90.a)} and ${words.price(r90.b)}.`;
  return { q, pips: r90.pips, label: `±${r90.pips} pips in the next hour`, say, text: `${say} Nine times in ten it stayed inside a range like this when checked.`, adv };
}

function describeOdds(row, card) {
  const [long, short] = (row || []).map(Number);
  const best = Math.max(long, short);
  const verdict = best < 0.42 ? "Poor" : best < 0.5 ? "Fair" : "Good";
  const poor = verdict === "Poor";
  const say = `Trades taken now would reach their target before their stop about ${Math.round(best * 100)} times out of 100, after costs.`;
  let text = say;
  if (poor) text += " Below 50 means stops tend to be hit first: a good moment to wait.";
  const positive = card && card.detail && card.detail.usefulness && card.detail.usefulness.model_positive_net === true;
  if (!positive) text += " This is a read of conditions, not a buy or sell call.";
  return { p: best, long, short, verdict, poor, label: `Conditions: ${verdict}`, say, text, adv: [["Target before stop", share(best)], ["Conditions", verdict]] };
}

function describePressure(row, ret16) {
  const applies = finite(ret16) && Math.abs(ret16) >= 2.5;
  if (!applies) {
    const say = "It speaks up only after a big, fast move.";
    return { applies: false, p: null, label: "Nothing to report", say, text: say, adv: [] };
  }
  const p = Number((row || [])[0]);
  const say = `About ${Math.round(p * 10)} times out of 10, a move like this runs out of steam soon.`;
  return { applies: true, p, label: p >= 0.5 ? "Move looks tired" : "Move still has energy", say, text: say, adv: [["Runs out of steam soon", share(p)]] };
}

const OUTPUT = { regime: "probs", predictor: "q", odds: "p", pressure: "p_exhaust" };

// A card result's interpretation fields from the last output row of its model. `ctx`: `digits`,
// `pip`, `atr`, `close`, `ret16` (the reading's `ret_16_atr`) and the entry's `card`.
export function describe(model, row, ctx = {}) {
  const words = priceWords(ctx);
  if (model === "regime") return describeRegime(row);
  if (model === "predictor") return describePredictor(Array.isArray(row) ? row : [], words);
  if (model === "odds") return describeOdds(row, ctx.card);
  if (model === "pressure") return describePressure(row, ctx.ret16);
  return { label: "", say: "", text: "", adv: [] };
}
export const outputOf = (model) => OUTPUT[model];

// The "dejavu" result from the host's echo object.
export function describeDejavu(echo, ctx = {}) {
  const base = { tier: "beta", version: "beta", beta: true };
  if (!echo || typeof echo !== "object" || !(Number(echo.n) > 0)) return { ...base, ok: false, error: NO_ECHO };
  const size = echo.size || {};
  const hours = Number(echo.horizon) / 4;
  const atrKnown = finite(ctx.atr) && ctx.atr > 0;
  const pips = (v) => Math.round((Number(v) * (atrKnown ? ctx.atr : 0)) / (ctx.pip > 0 ? ctx.pip : 0.0001));
  const mid = pips(size.p50);
  const say = `After ${echo.n} moments that looked like now, price moved about ${mid} pips in ${hours} hours. Up or down was a coin flip.`;
  return {
    ...base,
    ok: true,
    dv: echo,
    label: atrKnown ? `Usually moves ~${mid} pips` : "Look-alikes found",
    say,
    text: `${say} Lens reads the size of what followed, not its way.`,
    adv: [
      ["Look-alike moments found", String(echo.n)],
      ["Usual move after them", `~${mid} pips`],
      ["Most moves were between", `${pips(size.p25)} and ${pips(size.p75)} pips`],
      ["Went up / down", `${echo.up} / ${echo.down}`],
      ["Looks ahead", `${hours} hours`],
    ],
    card: [ECHO_CARD],
  };
}

// The report-card lines of a model entry's `card`.
export function cardLines(card) {
  const c = card && typeof card === "object" ? card : {};
  const lines = [c.beats_baseline === true ? "Tested on a full year of market data it had never seen, and it did better than a simple rule of thumb" : "Still being tested"];
  if (c.holdout_symbol && c.holdout_symbol.beats_baseline === true) lines.push("Also worked on a market it never learned from");
  if (c.coverage && typeof c.coverage === "object") {
    const n = Math.round(Number(c.coverage["90"]) * 10);
    lines.push(`When it said "9 times out of 10", it was right about ${n} times out of 10`);
  }
  if (c.detail && typeof c.detail === "object" && c.detail.usefulness !== undefined) lines.push("It reads conditions; it does not pick winning trades on its own");
  return lines;
}
