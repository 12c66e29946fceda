# NFP breakout: ahead of the US Non-Farm Payrolls release, bracket the last three bars with a
# buy stop above their high and a sell stop below their low; once one fills, cancel the other.
meta = {
    "name": "NFP breakout",
    "risk": "0.5%",
    "inputs": {"buffer_pips": 3},
}


def on_bar(ctx):
    if ctx.positions and ctx.orders:
        ctx.cancel("nfp")
        return
    event = ctx.next_event("Non-Farm")
    if event is None or event["seconds"] > 3600 or ctx.positions or ctx.orders:
        return
    if len(ctx.close) < 3:
        return
    high = max(ctx.high[-3:])
    low = min(ctx.low[-3:])
    rng = high - low
    buffer = ctx.inputs["buffer_pips"]
    why = "%s in %d minutes" % (event["name"], event["seconds"] // 60)
    ctx.order("buy", "stop", price=high, offset_pips=buffer, stop=rng, target=2 * rng,
              expiry_bars=4, tag="nfp", why=why)
    ctx.order("sell", "stop", price=low, offset_pips=buffer, stop=rng, target=2 * rng,
              expiry_bars=4, tag="nfp")
