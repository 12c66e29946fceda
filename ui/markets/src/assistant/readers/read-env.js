// What every reader takes from the tool environment: the contract, the quote, the account and
// the closed bars, and a pool that runs reads a few at a time.
import { resolveSymbol } from "../tool-rules.js";

export const pipOf = (spec) => (spec && spec.pip > 0 ? spec.pip : spec && spec.point > 0 ? spec.point : 1);
export const specOf = (env, s) => (typeof env.spec === "function" ? env.spec(s) : null) || null;
export const quoteOf = (env, s) => (typeof env.quote === "function" ? env.quote(s) : null) || null;
export const dataOf = (env) => (env.sample ? "SAMPLE" : "live");
export const accountOf = (env) => (typeof env.account === "function" && env.account()) || {};
export const symbolArg = (env, s) => resolveSymbol(env, s ?? "");

export async function closedBars(env, symbol, tf) {
  if (typeof env.bars !== "function") return [];
  const bars = (await env.bars(symbol, tf)) || [];
  return bars.slice(0, -1);
}

// Up to `n` at a time, each failure kept to its own row.
export async function pool(items, n, fn) {
  const out = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      try {
        out[i] = await fn(items[i]);
      } catch (e) {
        out[i] = { error: String((e && e.message) || e).slice(0, 120) };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(n, items.length) }, worker));
  return out;
}
