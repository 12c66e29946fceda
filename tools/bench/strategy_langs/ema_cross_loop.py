# The EMA 20/50 cross with ATR 14 stops and targets as one plain Python loop with its own fills
# (next-open entries, stops before targets on the bar's range): the fastest a Python strategy
# could run over the same bars. Reads a bars CSV, prints "seconds trades" of the loop alone.
import math
import sys
import time


def main(path):
    with open(path) as f:
        next(f)
        bars = [tuple(float(x) for x in line.split(",")) for line in f if line.strip()]
    t0 = time.perf_counter()
    nan = math.nan
    ef = es = ea = nan
    kf, ks = 2.0 / 21, 2.0 / 51
    seen = 0
    sf = ss = sa = 0.0
    pf = ps = nan
    pos = want = 0
    entry = stop = target = lots = want_a = 0.0
    balance = 10000.0
    trades = 0
    prev_close = None
    for t, o, h, l, c, v, spread in bars:
        sp = spread * 0.00001
        if want and want != pos:
            if pos:
                px = o if pos > 0 else o + sp
                balance += (px - entry) * pos * 100000 * lots
                trades += 1
            pos = want
            entry = o + sp if pos > 0 else o
            stop = entry - pos * want_a * 2
            target = entry + pos * want_a * 4
            lots = max(0.01, math.floor(balance * 0.005 / (want_a * 2 * 100000) * 100) / 100)
        want = 0
        if pos > 0:
            if l <= stop or h >= target:
                balance += ((stop if l <= stop else target) - entry) * 100000 * lots
                pos = 0
                trades += 1
        elif pos < 0:
            if h + sp >= stop or l + sp <= target:
                balance -= ((stop if h + sp >= stop else target) - entry) * 100000 * lots
                pos = 0
                trades += 1
        tr = h - l
        if prev_close is not None:
            tr = max(tr, abs(h - prev_close), abs(l - prev_close))
        prev_close = c
        seen += 1
        if seen <= 50:
            ss += c
            if seen <= 20:
                sf += c
                if seen == 20:
                    ef = sf / 20
            else:
                ef += (c - ef) * kf
            if seen <= 14:
                sa += tr
                if seen == 14:
                    ea = sa / 14
            else:
                ea = (ea * 13 + tr) / 14
            if seen == 50:
                es = ss / 50
        else:
            ef += (c - ef) * kf
            es += (c - es) * ks
            ea = (ea * 13 + tr) / 14
        if ef == ef and es == es and pf == pf and ps == ps:
            if pf <= ps and ef > es:
                want, want_a = 1, ea
            elif pf >= ps and ef < es:
                want, want_a = -1, ea
        pf, ps = ef, es
    print("%.6f %d" % (time.perf_counter() - t0, trades))


main(sys.argv[1])
