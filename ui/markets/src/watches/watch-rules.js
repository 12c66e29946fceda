// Watches without a page: plain words to a rule, the check on each quote, the texts of a hit and
// of its draft rig in the program's own strategy language.

export const NICKNAMES = { gold: "XAUUSD", silver: "XAGUSD", oil: "USOIL", euro: "EURUSD", cable: "GBPUSD", pound: "GBPUSD", yen: "USDJPY", dow: "US30", bitcoin: "BTCUSD" };
export const HITS_MAX = 50;

const NUMBER = /[-+]?\d+(?:[.,]\d+)?/g;

function kindOf(words) {
  const w = ` ${words.toLowerCase()} `;
  const has = (list) => list.some((k) => new RegExp(`[^a-z]${k}[^a-z]`).test(w));
  if (has(["spread"])) return "spread_above";
  if (has(["move", "moves"]) || w.includes("%")) return "move_pct";
  if (has(["below", "under", "drop", "drops"])) return "below";
  if (has(["above", "over", "break", "breaks", "reach"])) return "above";
  return "cross";
}

export function ruleText(symbol, kind, value) {
  if (kind === "spread_above") return `${symbol} spread above ${value} pts`;
  if (kind === "move_pct") return `${symbol} moves ${value}% from now`;
  if (kind === "below") return `${symbol} trades below ${value}`;
  if (kind === "above") return `${symbol} trades above ${value}`;
  return `${symbol} crosses ${value}`;
}

// The symbol named in the words: {symbol, word} or null. `resolve` maps a word to a listed symbol.
function symbolIn(words, resolve) {
  for (const word of words.split(/\s+/).filter(Boolean)) {
    const bare = word.replace(/[^A-Za-z0-9]/g, "");
    if (!bare) continue;
    const nick = NICKNAMES[bare.toLowerCase()];
    const code = /^[A-Z][A-Z0-9]{2,}$/.test(bare) || (bare.length >= 6 && /[A-Za-z]/.test(bare) && /^[A-Za-z]/.test(bare));
    if (!nick && !code) continue;
    return { symbol: resolve(nick || bare) || null, word };
  }
  return null;
}

// Words to {symbol, kind, value, text}; `symbol` null when a named one is not listed, `value`
// null without a number.
export function parseWatch(words, { resolve, chartSymbol }) {
  const text = String(words ?? "").trim();
  const named = symbolIn(text, resolve);
  const symbol = named ? named.symbol : chartSymbol;
  const rest = named ? text.replace(named.word, " ") : text;
  const numbers = rest.match(NUMBER) || [];
  const value = numbers.length ? Number(numbers[numbers.length - 1].replace(",", ".")) : null;
  const kind = kindOf(text);
  return { symbol, kind, value: Number.isFinite(value) ? value : null, text: symbol && value !== null ? ruleText(symbol, kind, value) : "" };
}

// Whole points: the float quotient of two prices a point apart is not always whole.
const KINDS = ["above", "below", "cross", "spread_above", "move_pct"];

// The assistant's reading laid over the parse: its text from the first "{" to the last "}" as
// JSON; fields that do not read are ignored.
export function layOver(rule, answer, resolve) {
  const text = String(answer ?? "");
  const a = text.indexOf("{");
  const b = text.lastIndexOf("}");
  let got = null;
  try {
    got = a >= 0 && b > a ? JSON.parse(text.slice(a, b + 1)) : null;
  } catch (_) {
    got = null;
  }
  if (!got || typeof got !== "object") return rule;
  const out = { ...rule };
  if (typeof got.symbol === "string") out.symbol = resolve(got.symbol) || null;
  if (KINDS.includes(got.kind)) out.kind = got.kind;
  const v = Number(got.value);
  if (got.value !== null && got.value !== undefined && Number.isFinite(v)) out.value = v;
  out.text = out.symbol && out.value !== null ? ruleText(out.symbol, out.kind, out.value) : "";
  return out;
}

export const spreadPts = (q, point) => (point > 0 ? Math.round((q.ask - q.bid) / point) : 0);

// Null when the rule may be stored, else the refusal sentence.
export function refusal(rule, { listed, quote, point, chartSymbol, chartBid }) {
  if (!rule.symbol || !listed(rule.symbol) || rule.value === null) {
    return `I couldn’t turn that into a rule. Try: “${chartSymbol} below ${chartBid}” or “XAUUSD spread above 30”.`;
  }
  if (!quote) return null;
  const v = rule.value;
  if (rule.kind === "spread_above" && spreadPts(quote, point) >= v) {
    return `That is already true now (${rule.symbol} spread ${spreadPts(quote, point)} pts). Pick a level price has not reached yet.`;
  }
  if ((rule.kind === "above" && quote.bid >= v) || (rule.kind === "below" && quote.bid <= v)) {
    return `That is already true now (${rule.symbol} at ${quote.bid}). Pick a level price has not reached yet.`;
  }
  return null;
}

export function newWatch(rule, { id, from, bid, now }) {
  return { id, symbol: rule.symbol, kind: rule.kind, value: rule.value, text: rule.text, from: String(from ?? ""), created: now, checks: 0, ref: bid, best: null, dist: null, hits: 0, armed: true };
}

// One evaluation: {hit, dist}.
export function evaluate(w, quote, prevBid, { point, pip }) {
  const bid = quote.bid;
  const v = w.value;
  if (w.kind === "above") return { hit: bid >= v, dist: (v - bid) / pip };
  if (w.kind === "below") return { hit: bid <= v, dist: (bid - v) / pip };
  if (w.kind === "cross") {
    const known = typeof prevBid === "number" && Number.isFinite(prevBid) && prevBid !== bid;
    return { hit: known && (prevBid - v) * (bid - v) <= 0, dist: Math.abs(bid - v) / pip };
  }
  if (w.kind === "spread_above") {
    const s = spreadPts(quote, point);
    return { hit: s >= v, dist: v - s };
  }
  const move = w.ref > 0 ? (Math.abs(bid - w.ref) / w.ref) * 100 : 0;
  return { hit: move >= v, dist: v - move };
}

// Checks every armed watch of the quote's symbol in place; returns the ones that fired.
export function checkWatches(watches, quote, prevBid, specOf) {
  const fired = [];
  for (const w of watches) {
    if (!w.armed || w.symbol !== quote.symbol) continue;
    const s = specOf(w.symbol) || {};
    const { hit, dist } = evaluate(w, quote, prevBid, { point: s.point > 0 ? s.point : 0.00001, pip: s.pip > 0 ? s.pip : 0.0001 });
    w.checks += 1;
    w.dist = dist;
    if (w.best === null || dist < w.best) w.best = dist;
    if (hit) {
      w.armed = false;
      w.hits += 1;
      fired.push(w);
    }
  }
  return fired;
}

// The last M5 bar's tick volume as a per cent of the mean of the 20 before it.
export function volumeShare(bars) {
  const b = Array.isArray(bars) ? bars.slice(-21) : [];
  if (b.length < 21) return null;
  const mean = b.slice(0, 20).reduce((s, x) => s + (Number(x[5]) || 0), 0) / 20;
  return mean > 0 ? Math.round(((Number(b[20][5]) || 0) / mean) * 100) : null;
}

export function hitText(w, quote, point, share) {
  const head = w.kind === "spread_above" ? `${w.symbol} spread hit ${spreadPts(quote, point)} pts` : `${w.symbol} at ${quote.bid}`;
  const vol = share === null ? "" : ` Tick volume on M5 is ${share}% of its 20-bar mean.`;
  return `${head} — your watch “${w.text}”.${vol}`;
}

export function distanceText(w) {
  if (w.dist === null || w.dist === undefined) return "—";
  if (w.kind === "spread_above") return `${Math.round(w.dist)} pts`;
  if (w.kind === "move_pct") return `${w.dist.toFixed(2)}%`;
  return `${w.dist.toFixed(1)} pips`;
}

export const RIG_REFUSAL = "Spread and move watches stay watches; they don’t map to an entry rule.";

// The draft rig of a price watch: {name, text}, or null for spread and move watches.
export function rigOf(w) {
  if (!["above", "below", "cross"].includes(w.kind)) return null;
  const name = `${w.symbol} ${w.kind} ${w.value}`.replace(/_/g, " ");
  const cond = w.kind === "below" ? "close crosses below level" : "close crosses above level";
  const side = w.kind === "below" ? "sell" : "buy";
  const said = String(w.text).replace(/["\\\r\n]/g, " ");
  const text = [
    `strategy "${name}" (risk: 0.5%)`,
    "",
    `input level = ${w.value}`,
    "",
    "on bar:",
    "  a = atr(14)",
    `  if ${cond} and position == 0:`,
    `    ${side} stop: a * 2, target: a * 3`,
    `    explain "${said}", close`,
    "",
  ].join("\n");
  return { name, text };
}

export function presenceLine(watches, { since, now, rigs = null }) {
  const armed = watches.filter((w) => w.armed).length;
  if (!armed) return "";
  const checks = watches.reduce((s, w) => s + (w.checks || 0), 0);
  const hours = Math.max((now - since) / 3600000, 1 / 60);
  let line = `Tovik Live · ${armed} ${armed === 1 ? "watch" : "watches"} armed · ${checks} rule checks (${Math.round(checks / hours)}/h)`;
  if (rigs !== null) line += ` · ${rigs} ${rigs === 1 ? "rig" : "rigs"} running`;
  return line;
}
