// EMA cross: trend following. Long when the fast EMA crosses above the slow one, short on the
// cross below, with a stop of 2 ATR and a target of 4 ATR.
export const meta = {
  name: "EMA cross",
  risk: "0.5%",
  inputs: { fast: 20, slow: 50, atr_len: 14 },
};

export function onBar(ctx) {
  const { fast, slow, atr_len } = ctx.inputs;
  const f = ctx.ta.ema(ctx.close, fast);
  const s = ctx.ta.ema(ctx.close, slow);
  const atr = ctx.ta.atr(atr_len);
  const up = ctx.crossAbove(f, s);
  const down = ctx.crossBelow(f, s);
  if (up && ctx.position <= 0) {
    if (ctx.position < 0) ctx.closePosition("the fast EMA crossed above the slow EMA");
    ctx.buy({ stop: 2 * atr, target: 4 * atr, why: "the fast EMA crossed above the slow EMA" });
  } else if (down && ctx.position >= 0) {
    if (ctx.position > 0) ctx.closePosition("the fast EMA crossed below the slow EMA");
    ctx.sell({ stop: 2 * atr, target: 4 * atr, why: "the fast EMA crossed below the slow EMA" });
  }
}
