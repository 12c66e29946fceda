// RSI reversion: when flat, with no orders, between 07:00 and 20:00 UTC, buy when the RSI
// crosses up through the low band and sell when it crosses down through the high band.
export const meta = {
  name: "RSI reversion",
  risk: "0.5%",
  inputs: { len: 14, low_band: 30, high_band: 70 },
};

export function onBar(ctx) {
  const { len, low_band, high_band } = ctx.inputs;
  const r = ctx.ta.rsi(ctx.close, len);
  const atr = ctx.ta.atr(14);
  const up = ctx.crossAbove(r, low_band);
  const down = ctx.crossBelow(r, high_band);
  const hour = new Date(ctx.time * 1000).getUTCHours();
  if (ctx.position !== 0 || ctx.orders.length > 0 || hour < 7 || hour >= 20) return;
  if (up) ctx.buy({ stop: 1.5 * atr, target: 1.5 * atr, why: "RSI crossed up through " + low_band });
  else if (down) ctx.sell({ stop: 1.5 * atr, target: 1.5 * atr, why: "RSI crossed down through " + high_band });
}
