// The readers of what a trade costs and pays: the spread against the bars' ranges, and a
// trade's profit by the broker's contract values.
import { round, sig } from "../tool-rules.js";
import { atr14 } from "./bar-studies.js";
import { accountOf, closedBars, pipOf, quoteOf, specOf, symbolArg } from "./read-env.js";

export const COST_READERS = {
  async execution_cost(args, env) {
    const symbol = args.symbol || symbolArg(env, "");
    const q = quoteOf(env, symbol);
    if (!q || !(q.ask > q.bid)) return { error: "no live quote yet" };
    const spec = specOf(env, symbol) || {};
    const pip = pipOf(spec);
    const volume = args.volume || spec.volume_min || 0.01;
    const spread = (q.ask - q.bid) / pip;
    const out = { symbol, volume, spread_pips: round(spread, 1) };
    if (spec.tick_size > 0 && spec.tick_value > 0) {
      const perPip = (pip / spec.tick_size) * spec.tick_value * volume;
      out.money_per_pip = round(perPip);
      out.spread_cost_money = round(perPip * spread);
    } else out.note = "no contract values from the broker yet: costs in pips only";
    let share = null;
    for (const tf of ["M1", "M5"]) {
      const bars = await closedBars(env, symbol, tf);
      if (bars.length > 20) {
        const atr = atr14(bars) / pip;
        const key = tf.toLowerCase();
        out[`${key}_atr_pips`] = round(atr, 1);
        out[`spread_share_of_${key}_atr_pct`] = round((spread / atr) * 100, 0);
        if (tf === "M1") share = (spread / atr) * 100;
      }
    }
    if (args.target_pips) {
      out.target_net_of_spread_pips = round(args.target_pips - spread, 1);
      out.spread_share_of_target_pct = round((spread / args.target_pips) * 100, 0);
    }
    out.commission = "not in the broker contract details: spread only";
    const s = share === null ? null : round(share, 0);
    out.read =
      s === null
        ? "Too few M1 bars to compare."
        : s >= 60
          ? `The spread is ${s}% of an M1 bar's range: M1 scalps pay most of their move to the spread now; M5 or a wider target fits better.`
          : s >= 30
            ? `The spread is ${s}% of an M1 bar's range: scalps need targets of a few M1 ranges to pay.`
            : `The spread is ${s}% of an M1 bar's range: cheap enough for M1 scalps.`;
    return out;
  },

  async calc_profit(args, env) {
    const symbol = args.symbol || symbolArg(env, "");
    const spec = specOf(env, symbol) || {};
    if (!(spec.tick_value > 0 && spec.tick_size > 0)) return { error: `no contract details for ${symbol} from the broker yet` };
    const q = quoteOf(env, symbol);
    let exit = args.exit;
    let from = "given";
    if (!Number.isFinite(exit)) {
      exit = q ? (args.side === "buy" ? q.bid : q.ask) : NaN;
      from = "the live price now";
      if (!Number.isFinite(exit)) return { error: "give an exit price (there is no live price for it)" };
    }
    const dir = args.side === "buy" ? 1 : -1;
    const perUnit = (spec.tick_value / spec.tick_size) * args.lots;
    const currency = accountOf(env).currency;
    const out = {
      symbol,
      side: args.side,
      lots: args.lots,
      entry: args.entry,
      exit,
      exit_from: from,
      price_move: sig(exit - args.entry),
      profit: round((exit - args.entry) * dir * perUnit),
      currency: currency || null,
      money_per_1_price_unit: round(perUnit),
      contract_size: spec.contract_size ?? null,
    };
    if (currency && /^(USC|EUC|USX|cent)/i.test(currency)) out.cent_note = "a cent account: the amounts are in cents (divide by 100 for dollars)";
    if (!currency) out.currency_note = "in the account currency (on a cent account that is cents)";
    out.method = "the broker's tick value / tick size x lots x price move: exactly how MT5 values the trade";
    return out;
  },
};
