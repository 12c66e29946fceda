# ema_cross.tvk and the host's example ema_cross.js in Python: the same rules, the same trades.
meta = {"name": "EMA cross", "risk": "0.5%", "inputs": {"fast": 20, "slow": 50, "atr_len": 14}}


def on_bar(ctx):
    i = ctx.inputs
    f = ctx.ta.ema(ctx.close, i["fast"])
    s = ctx.ta.ema(ctx.close, i["slow"])
    atr = ctx.ta.atr(i["atr_len"])
    up = ctx.cross_above(f, s)
    down = ctx.cross_below(f, s)
    if up and ctx.position <= 0:
        if ctx.position < 0:
            ctx.close_position("the fast EMA crossed above the slow EMA")
        ctx.buy(stop=2 * atr, target=4 * atr, why="the fast EMA crossed above the slow EMA")
    elif down and ctx.position >= 0:
        if ctx.position > 0:
            ctx.close_position("the fast EMA crossed below the slow EMA")
        ctx.sell(stop=2 * atr, target=4 * atr, why="the fast EMA crossed below the slow EMA")
