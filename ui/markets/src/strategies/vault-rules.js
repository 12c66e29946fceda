// The vault's rules without the DOM: a strategy's persona and record type, its plain-words
// summary and export names, and the two converters (plain words, Pine Script) to Tovik Script
// with their verdict on bars the strategy was not written for.

// ---- persona

export const PERSONAS = {
  range: { names: ["Range Ravi", "Patient Pia", "Calm Cato"], trait: "patient, fades extremes, dislikes news spikes" },
  breakout: { names: ["Breakout Bea", "Spark Sami", "Jolt Juno"], trait: "impatient, loves volatility, hates quiet sessions" },
  trend: { names: ["Trend Tomas", "Steady Sol", "Runner Rhea"], trait: "stubborn, rides winners, cuts losers fast" },
  mixed: { names: ["Tovik Ada", "Quant Quin", "Mixed Max"], trait: "curious, a bit of everything" },
};

const KINDS = [
  ["range", ["rsi", "revert", "fade"]],
  ["breakout", ["highest", "lowest", "break", "bracket"]],
  ["trend", ["ema", "sma", "trend", "cross"]],
];

// h starts at 7; each UTF-16 unit: h = h × 31 + code, as an unsigned 32-bit number.
export function nameHash(name) {
  let h = 7;
  for (const c of String(name ?? "")) for (let k = 0; k < c.length; k++) h = (h * 31 + c.charCodeAt(k)) >>> 0;
  return h;
}

export function personaOf(strategy) {
  const src = String((strategy && strategy.source) || "").toLowerCase();
  const kind = (KINDS.find(([, words]) => words.some((w) => src.includes(w))) || ["mixed"])[0];
  const p = PERSONAS[kind];
  const name = p.names[nameHash(strategy && strategy.name) % 3];
  return { kind, name, trait: p.trait, initial: name[0], short: name.split(" ")[1] };
}

// ---- record type

export function demoTrades(strategyId, history) {
  const tag = `bot:${strategyId}.`;
  return (Array.isArray(history) ? history : []).filter((t) => t && typeof t.requester === "string" && t.requester.startsWith(tag));
}

export function recordType(strategy, runs, history) {
  const n = demoTrades(strategy.id, history).length;
  if (n) return `Demo · ${n} trades`;
  const run = latestRun(strategy, runs);
  if (run) return run.sample ? "Sample backtest" : "Backtest";
  return "Draft";
}

export const latestRun = (strategy, runs) => (Array.isArray(runs) ? runs : []).filter((r) => r && r.strategy === strategy.id).sort((a, b) => (b.at || 0) - (a.at || 0))[0] || null;

export const badgeText = (type) => type.toUpperCase();

// ---- exports and the plain-words summary

export const fileBase = (name) => String(name ?? "").replace(/[^A-Za-z0-9_]+/g, "_");

export const TRANSLATIONS = [
  { id: "mq5", label: "MetaTrader 5 (.mq5)", lang: "MQL5 Expert Advisor (.mq5)", ext: ".mq5" },
  { id: "pine", label: "TradingView Pine v6", lang: "TradingView Pine Script v6 strategy", ext: ".pine" },
  { id: "cs", label: "cTrader cBot (C#)", lang: "cTrader cBot in C#", ext: ".cs" },
];

export const NEEDS_MODEL = "Needs the Tovik model: sign in to generate it.";

export function plainWords(name, source) {
  const out = [String(name ?? ""), ""];
  for (const raw of String(source ?? "").split("\n")) {
    const line = raw.trim();
    let m;
    if ((m = /^explain\s+"([^"]*)"/.exec(line))) out.push(`- When ${m[1]}`);
    else if ((m = /^input\s+(\w+)\s*=\s*(-?\d+(?:\.\d+)?)/.exec(line))) out.push(`- Setting ${m[1]} = ${m[2]}`);
    else if ((m = /risk:\s*(\d+(?:\.\d+)?)%/.exec(line))) out.push(`- Risks ${m[1]}% of the account per trade`);
    else if ((m = /^(buy|sell)\b.*?stop:\s*([^,]+?)(?:,\s*target:\s*(.+))?$/.exec(line))) {
      const side = m[1][0].toUpperCase() + m[1].slice(1);
      out.push(`- ${side} with a stop of ${m[2].trim()}${m[3] ? ` and a target of ${m[3].trim()}` : ""}`);
    }
  }
  return out.join("\n") + "\n";
}

// The answer's code without its Markdown fences.
export function stripFences(text) {
  const t = String(text ?? "").trim();
  const m = /```[\w+#.-]*\s*\n([\s\S]*?)```/.exec(t);
  return (m ? m[1] : t).trim() + "\n";
}

// ---- templates of Tovik Script

const num = (v) => String(Number(v));
const head = (name, risk) => `strategy "${String(name).replace(/["\\]/g, "")}" (risk: ${num(risk)}%)\n`;

export function maCross({ name, risk = 0.5, fast = 20, slow = 50, stop = 2, target = 3 }) {
  return (
    head(name, risk) +
    `\ninput fast = ${num(fast)}\ninput slow = ${num(slow)}\n\non bar:\n  a = atr(14)\n` +
    `  if ema(close, fast) crosses above ema(close, slow):\n    exit\n    buy stop: a * ${num(stop)}, target: a * ${num(target)}\n    explain "fast EMA crossed above the slow EMA"\n` +
    `  if ema(close, fast) crosses below ema(close, slow):\n    exit\n    sell stop: a * ${num(stop)}, target: a * ${num(target)}\n    explain "fast EMA crossed below the slow EMA"\n`
  );
}

export function rsiBands({ name, risk = 0.5, len = 14, low = 30, high = 70, stop = 2, target = 3 }) {
  return (
    head(name, risk) +
    `\ninput len = ${num(len)}\ninput low_band = ${num(low)}\ninput high_band = ${num(high)}\n\non bar:\n  a = atr(14)\n  r = rsi(close, len)\n` +
    `  if r crosses above low_band and position == 0:\n    buy stop: a * ${num(stop)}, target: a * ${num(target)}\n    explain "RSI crossed back above the low band", r\n` +
    `  if r crosses below high_band and position == 0:\n    sell stop: a * ${num(stop)}, target: a * ${num(target)}\n    explain "RSI crossed back below the high band", r\n`
  );
}

export function breakout({ name, risk = 0.5, len = 20, stop = 2, target = 3 }) {
  return (
    head(name, risk) +
    `\ninput len = ${num(len)}\n\non bar:\n  a = atr(14)\n  top = highest(high[1], len)\n  bottom = lowest(low[1], len)\n` +
    `  if close > top and position <= 0:\n    exit\n    buy stop: a * ${num(stop)}, target: a * ${num(target)}\n    explain "close broke above the highest high", top\n` +
    `  if close < bottom and position >= 0:\n    exit\n    sell stop: a * ${num(stop)}, target: a * ${num(target)}\n    explain "close broke below the lowest low", bottom\n`
  );
}

// ---- converters

export const NOT_RECOGNISED = "Could not recognise that strategy. Supported without the Tovik model: EMA/SMA cross, RSI bands, highest/lowest breakouts.";

export function nameFrom(text, imported = false) {
  const t = String(text ?? "");
  // Quotes pair up in order: the text between two pairs is never a name.
  const q = [...t.matchAll(/"([^"\n]*)"/g)].find((m) => m[1].length >= 2 && m[1].length <= 40);
  if (q) return q[1].trim();
  if (imported) return "Imported";
  const words = t
    .replace(/[^\p{L}\p{N} _-]/gu, "")
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 5)
    .join(" ");
  return words || "My idea";
}

const NUM = "(\\d+(?:\\.\\d+)?)";
const after = (t, re, dflt) => {
  const m = re.exec(t);
  return m ? Number(m[1]) : dflt;
};

export function fromWords(text) {
  const t = String(text ?? "").toLowerCase();
  const name = nameFrom(text);
  const risk = after(t, new RegExp(`risk.{0,12}?${NUM}\\s?%`), 0.5);
  const stop = after(t, new RegExp(`stop.{0,12}?${NUM}\\s*[x×]?\\s*atr`), 2);
  const target = after(t, new RegExp(`target.{0,12}?${NUM}\\s*[x×]?\\s*atr`), 3);
  if (/rsi|overbought|oversold|revert|fade/.test(t)) {
    const params = {
      name,
      risk,
      stop,
      target,
      len: after(t, new RegExp(`rsi.{0,4}?(\\d+)`), 14),
      low: after(t, new RegExp(`(?:below|under|oversold)\\D{0,12}?${NUM}`), 30),
      high: after(t, new RegExp(`(?:above|over(?!sold)|overbought)\\D{0,12}?${NUM}`), 70),
    };
    return { name, template: "rsi", params, code: rsiBands(params), note: "" };
  }
  if (/break|highest|channel|donchian|range high/.test(t)) {
    const params = { name, risk, stop, target, len: after(t, /(\d+)\s*-?\s*(?:bar|candle|period)/, 20) };
    return { name, template: "breakout", params, code: breakout(params), note: "" };
  }
  const nums = [...t.matchAll(/\d+(?:\.\d+)?/g)].map((m) => Number(m[0]));
  const [fast, slow] = nums.length >= 2 ? [Math.min(nums[0], nums[1]), Math.max(nums[0], nums[1])] : [20, 50];
  const params = { name, risk, stop, target, fast, slow };
  return { name, template: "ma", params, code: maCross(params), note: "" };
}

const LONG_ONLY = " The original looks long-only; this version also trades the short side — delete the sell branch to keep it long-only.";

export function fromPine(text) {
  const src = String(text ?? "");
  const name = nameFrom(src, true);
  // name = value, where the value is a ta. call or a number (maybe inside input()).
  const values = new Map();
  for (const m of src.matchAll(/^\s*(?:var\s+|float\s+|int\s+)*(\w+)\s*=\s*(.+?)\s*$/gm)) {
    const v = m[2];
    const n = /^(?:input(?:\.int|\.float)?\s*\(\s*)?(-?\d+(?:\.\d+)?)/.exec(v);
    if (n) values.set(m[1], Number(n[1]));
  }
  const lengthOf = (args, dflt) => {
    const last = String(args).split(",").pop().trim();
    if (/^\d+(?:\.\d+)?$/.test(last)) return Number(last);
    if (values.has(last)) return values.get(last);
    return dflt;
  };
  const calls = [...src.matchAll(/ta\.(ema|sma|rsi|highest|lowest)\s*\(([^()]*)\)/g)].map((m) => ({ fn: m[1], args: m[2], len: lengthOf(m[2], 14) }));
  const avgs = calls.filter((c) => c.fn === "ema" || c.fn === "sma");
  if (avgs.length >= 2) {
    const a = avgs[0].len;
    const b = avgs[1].len;
    const params = { name, risk: 0.5, stop: 2, target: 3, fast: Math.min(a, b), slow: Math.max(a, b) };
    const note = "Pine had no ATR stop; Tovik requires one, so stop = 2×ATR, target = 3×ATR were added." + (src.includes("strategy.short") ? "" : LONG_ONLY);
    return { name, template: "ma", params, code: maCross(params), note };
  }
  const rsi = calls.find((c) => c.fn === "rsi");
  if (rsi) {
    const params = { name, risk: 0.5, stop: 1.5, target: 1.5, len: rsi.len, low: after(src, new RegExp(`<=?\\s*${NUM}`), 30), high: after(src, new RegExp(`>=?\\s*${NUM}`), 70) };
    return { name, template: "rsi", params, code: rsiBands(params), note: "Stop/target added (1.5×ATR); check they match the original exits." };
  }
  const hi = calls.find((c) => c.fn === "highest");
  if (hi && calls.some((c) => c.fn === "lowest")) {
    const params = { name, risk: 0.5, stop: 2, target: 3, len: lengthOf(hi.args, 20) };
    return { name, template: "breakout", params, code: breakout(params), note: "Stop/target added (2×/3×ATR)." };
  }
  return { name, error: NOT_RECOGNISED };
}

// ---- results

const fixed = (v) => (v === null || v === undefined ? "∞" : Number(v).toFixed(2));

export function resultLine(is, oos, symbol, tf) {
  const a = is || {};
  const b = oos || {};
  return `In-sample PF ${fixed(a.profit_factor)} · ${a.trades ?? 0} trades → out-of-sample PF ${fixed(b.profit_factor)} · ${b.trades ?? 0} trades on ${symbol} ${tf}.`;
}

export function verdict(oos) {
  const o = oos || {};
  if (!(Number(o.trades) >= 10)) return "Too few trades on unseen data to judge.";
  const pf = o.profit_factor === null || o.profit_factor === undefined ? 9 : Number(o.profit_factor);
  if (pf >= 1.1 && Number(o.net) > 0) return `Holds up on unseen data (OOS PF ${pf.toFixed(2)}).`;
  return `Honest verdict: it does not hold up as written (OOS PF ${pf.toFixed(2)}, net ${Number(o.net || 0).toFixed(2)}).`;
}

// ---- talking to a persona

export function explainNotes(source) {
  return [...String(source ?? "").matchAll(/explain\s+"([^"]*)"/g)].map((m) => m[1]);
}

export function personaFacts({ run = null, oos = null, demo = null } = {}) {
  const s = (run && run.stats) || {};
  const lines = [];
  if (run) {
    lines.push(`Backtest on ${run.symbol} ${run.tf}: ${s.trades ?? 0} trades, ${Number(s.win_rate ?? 0).toFixed(0)}% wins, PF ${fixed(s.profit_factor)}, max DD ${Number(s.max_drawdown_pct ?? 0).toFixed(2)}%.`);
  } else lines.push("Not backtested yet.");
  if (oos) lines.push(`Out-of-sample (last 30% of bars): PF ${fixed(oos.profit_factor)}, ${oos.trades ?? 0} trades.`);
  if (demo && demo.trades) lines.push(`Demo: ${demo.trades} trades, net ${Number(demo.net || 0).toFixed(2)}.`);
  return lines.join(" ");
}

export function personaIntro(persona, facts) {
  return `I’m ${persona.name}: ${persona.trait}. ${facts}`;
}

// The answer without the model: failing, why, or the facts again.
export function personaReply(question, { source = "", run = null, oos = null, facts = "" } = {}) {
  const q = String(question ?? "").toLowerCase();
  if (/fail|los|bad|weak/.test(q)) {
    if (!run && !oos) return "Backtest me in the Lab and I can tell you where I fail.";
    const parts = [];
    if (oos) parts.push(`On unseen bars my profit factor is ${fixed(oos.profit_factor)}${oos.profit_factor !== null && Number(oos.profit_factor) < 1 ? ", so I lose money there" : ""}.`);
    if (run) parts.push(`My worst drawdown was ${Number((run.stats || {}).max_drawdown_pct ?? 0).toFixed(2)}%.`);
    return parts.join(" ");
  }
  if (/why|trade|enter/.test(q)) {
    const notes = explainNotes(source);
    return notes.length ? `I enter when ${notes.join(", or when ")}.` : "My code has no explain notes yet, so I can’t say why in words.";
  }
  return facts;
}

// ---- one conversion

// `ai(task, vars)` answers like POST "/api/ai" (null without a signed-in assistant); `check(code)`
// answers { ok, error }. The model's code replaces the rule-based one only when it compiles,
// after one more try that is told the error.
export async function convert({ kind = "words", text, ai = null, check, examples = [] }) {
  const base = kind === "pine" ? fromPine(text) : fromWords(text);
  let result = base.error ? null : { name: base.name, code: base.code, note: base.note, kind: "Rule-based", via: "rule-based converter" };
  if (typeof ai === "function") {
    const task = kind === "pine" ? "coder_import" : "coder_words";
    const vars = { name: base.name, text: String(text ?? ""), examples };
    const first = await ai(task, vars);
    if (first && first.ok !== false && typeof first.text === "string" && first.text.trim()) {
      let code = stripFences(first.text);
      let c = await check(code);
      if (!c.ok) {
        const again = await ai(task, { ...vars, previous: code, error: c.error });
        if (again && again.ok !== false && typeof again.text === "string" && again.text.trim()) {
          code = stripFences(again.text);
          c = await check(code);
        }
      }
      if (c.ok) result = { name: base.name, code, note: base.note || "", kind: "Tovik (Coder)", via: "Tovik model" };
    }
  }
  if (!result) return { ok: false, error: NOT_RECOGNISED };
  const final = await check(result.code);
  if (!final.ok) return { ok: false, error: `Generated code did not compile: ${final.error}` };
  return { ok: true, ...result };
}
