"""The Lens bar features and analog search against a reference written here with numpy, on
seeded random walks with holes: every feature and the whole echo agree within 1e-9 relative."""
import json
import math
import os
import subprocess

import numpy as np
import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
DUMP = os.path.join(os.environ.get("TOVIK_BUILD_DIR", os.path.join(ROOT, "build")),
                    "lens_features_dump")
NAN = float("nan")


def trailing(v, w, fn):
    out = np.full(len(v), NAN)
    for i in range(w - 1, len(v)):
        out[i] = fn(v[i - w + 1:i + 1])
    return out


def mean_w(v, w):
    return trailing(v, w, lambda s: NAN if np.isnan(s).any() else s.sum() / w)


def std_w(v, w):
    def f(s):
        if np.isnan(s).any():
            return NAN
        m = s.sum() / w
        return math.sqrt(((s - m) ** 2).sum() / (w - 1))
    return trailing(v, w, f)


def extreme_w(v, w, is_max):
    def f(s):
        s = s[~np.isnan(s)]
        if len(s) == 0:
            return -math.inf if is_max else math.inf
        return s.max() if is_max else s.min()
    return trailing(v, w, f)


def tr_of(h, l, pc):
    return np.fmax(np.fmax(h - l, np.abs(h - pc)), np.abs(l - pc))


def guard(v):
    with np.errstate(all="ignore"):
        return np.where(np.isfinite(v), v, NAN)


def features(b, point):
    t = np.asarray(b["time"], dtype=np.int64)
    o, h, l, c = (np.asarray(b[k], float) for k in ("open", "high", "low", "close"))
    vol, spr = np.asarray(b["tick_volume"], float), np.asarray(b["spread"], float)
    n = len(c)
    pc = np.concatenate([[c[0]], c[:-1]])
    tr = tr_of(h, l, pc)
    atr, atr56, atr224 = mean_w(tr, 14), mean_w(tr, 56), mean_w(tr, 224)
    pct = np.full(n, NAN)
    for i in range(255, n):
        win = atr[i - 255:i + 1]
        if np.isnan(atr[i]) or np.isnan(win).any():
            continue
        pct[i] = ((win < atr[i]).sum() + ((win == atr[i]).sum() + 1) * 0.5) / 256
    d = np.abs(c - pc)
    s8, s32 = mean_w(d, 8) * 8, mean_w(d, 32) * 32
    with np.errstate(all="ignore"):
        lr = np.log(c / pc)
    rv = guard(std_w(lr, 16) / std_w(lr, 96))
    vm, vs = mean_w(vol, 96), std_w(vol, 96)
    day = t // 86400000
    dayopen = np.empty(n)
    for i in range(n):
        dayopen[i] = o[i] if i == 0 or day[i] != day[i - 1] else dayopen[i - 1]
    hod = (t // 3600000) % 24
    how = np.fmod(t.astype(float) / 3600000.0 + 72, 168)
    how = np.where(how < 0, how + 168, how)

    def back(k):
        return np.concatenate([np.full(min(k, n), NAN), c[:max(n - k, 0)]])

    cols = []
    with np.errstate(all="ignore"):
        for k in (1, 2, 4, 8, 16, 32, 64):
            cols.append(guard((c - back(k)) / atr))
        cols.append(guard((c - back(96)) / (atr * math.sqrt(96))))
        cols.append(guard((c - back(384)) / (atr * math.sqrt(384))))
        cols.append(guard((h - l) / atr))
        rng = h - l
        cols.append(np.where(rng > 0, (c - o) / rng, 0.0))
        cols.append(np.where(rng > 0, (h - np.fmax(o, c)) / rng, 0.0))
        cols.append(np.where(rng > 0, (np.fmin(o, c) - l) / rng, 0.0))
        for w in (16, 64, 256):
            cols.append(guard((c - extreme_w(h, w, True)) / atr))
        for w in (16, 64, 256):
            cols.append(guard((c - extreme_w(l, w, False)) / atr))
        cols.append(guard((c - dayopen) / atr))
        ang = how * 6.283185307179586 / 168
        cols += [np.sin(ang), np.cos(ang)]
        cols.append((hod < 8).astype(float))
        cols.append(((hod >= 7) & (hod < 16)).astype(float))
        cols.append(((hod >= 12) & (hod < 21)).astype(float))
        cols.append(guard(atr56 / atr))
        cols.append(guard(atr224 / atr))
        rel = atr / c
        cols.append(np.where(np.isfinite(rel), guard(np.log(rel * 10000)), NAN))
        cols.append(pct)
        cols.append(np.where(s8 == 0, 0.0, guard(np.abs(c - back(8)) / s8)))
        cols.append(np.where(s32 == 0, 0.0, guard(np.abs(c - back(32)) / s32)))
        cols.append(rv)
        cols.append(np.where(vs == 0, 0.0, guard((vol - vm) / vs)))
        cols.append(guard(spr * point / atr))
    return np.stack(cols, axis=1)


def quantile(v, q):
    if not v:
        return NAN
    s = sorted(v)
    x = q * (len(s) - 1)
    i = math.floor(x)
    return s[i] + (x - i) * (s[min(i + 1, len(s) - 1)] - s[i])


def analogs(rows, b):
    n = len(rows)
    if n <= 688:
        return None
    fin = np.isfinite(rows).all(axis=1)
    hist = rows[400:][fin[400:]]
    if len(hist) < 48:
        return None
    mean = hist.sum(axis=0) / len(hist)
    var = ((hist - mean) ** 2).sum(axis=0) / (len(hist) - 1)
    sd = np.where((var == 0) | ~np.isfinite(np.sqrt(var)), 1.0, np.sqrt(var))

    def z(v):
        with np.errstate(all="ignore"):
            r = (v - mean) / sd
        return np.where(np.isfinite(v), r, 0.0)

    zq = z(rows[n - 1])
    cands = [(float(((z(rows[i]) - zq) ** 2).sum()), i) for i in range(400, n - 96) if fin[i]]
    cands.sort(key=lambda p: p[0])  # stable: equal distances keep bar order
    picked = []
    for _, i in cands:
        if len(picked) == 12:
            break
        if all(abs(i - p) >= 16 for p in picked):
            picked.append(i)
    c, h, l = (np.asarray(b[k], float) for k in ("close", "high", "low"))
    sizes, paths, up = [], [], 0
    for i in picked:
        atr = sum(tr_of(h[k], l[k], c[k - 1]) for k in range(i - 13, i + 1)) / 14
        paths.append([(c[i + k] - c[i]) / atr for k in range(1, 25)])
        hh, ll = h[i + 1:i + 25], l[i + 1:i + 25]
        hi = hh[~np.isnan(hh)].max() if (~np.isnan(hh)).any() else -math.inf
        lo = ll[~np.isnan(ll)].min() if (~np.isnan(ll)).any() else math.inf
        sizes.append((hi - lo) / atr)
        up += 1 if c[i + 24] > c[i] else 0
    return {"n": len(picked), "up": up, "down": len(picked) - up, "horizon": 24,
            "size": {k: quantile(sizes, q) for k, q in (("p25", .25), ("p50", .5), ("p75", .75))},
            "paths": paths}


def walk(n, seed, holes=True):
    rng = np.random.RandomState(seed)
    c = 1.1 * np.exp(np.cumsum(rng.normal(0, 0.0008, n)))
    o = np.concatenate([[1.1], c[:-1]])
    h = np.maximum(o, c) + rng.uniform(0, 0.0006, n)
    l = np.minimum(o, c) - rng.uniform(0, 0.0006, n)
    vol = rng.randint(20, 400, n).astype(float)
    spr = rng.randint(5, 30, n).astype(float)
    t = 1699999200000 + np.arange(n, dtype=np.int64) * 900000
    for arr in (h, l, c, vol) if holes else ():
        arr[rng.choice(np.arange(1, n - 30), 3, replace=False)] = NAN
    return {"time": t.tolist(), "open": o.tolist(), "high": h.tolist(), "low": l.tolist(),
            "close": c.tolist(), "tick_volume": vol.tolist(), "spread": spr.tolist()}


def host(bars, point=1e-5):
    def clean(v):
        return [None if isinstance(x, float) and math.isnan(x) else x for x in v]
    body = {"bars": {k: clean(v) for k, v in bars.items()}, "point": point}
    out = subprocess.run([DUMP], input=json.dumps(body).encode(), capture_output=True, check=True)
    return json.loads(out.stdout)


def close(a, b, where):
    if a is None or b is None or (isinstance(b, float) and not math.isfinite(b)):
        assert (a is None) == (b is None or not math.isfinite(b)), where
        return
    assert math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12), f"{where}: {a} != {b}"


pytestmark = pytest.mark.skipif(not os.path.exists(DUMP), reason="build lens_features_dump first")


@pytest.mark.parametrize("n,seed", [(402, 1), (689, 2), (2000, 3)])
def test_features_and_echo_match_the_reference(n, seed):
    bars = walk(n, seed)
    got = host(bars)
    ref = features(bars, 1e-5)
    rows = got["rows"]
    assert len(rows) == n
    for i in range(n):
        for j in range(34):
            close(rows[i][j], float(ref[i, j]), f"bar {i} feature {j}")
    echo = analogs(ref, bars)
    if echo is None:
        assert got["echo"] is None
        return
    e = got["echo"]
    for k in ("n", "up", "down", "horizon"):
        assert e[k] == echo[k], k
    for k in ("p25", "p50", "p75"):
        close(e["size"][k], echo["size"][k], k)
    assert len(e["paths"]) == len(echo["paths"])
    for p, q in zip(e["paths"], echo["paths"]):
        for a, b in zip(p, q):
            close(a, b, "path")


def flat_bars(n):
    """Every bar the same apart from what a case changes."""
    return {"time": [1699999200000 + i * 900000 for i in range(n)], "open": [1.0] * n,
            "high": [1.001] * n, "low": [0.999] * n, "close": [1.0] * n,
            "tick_volume": [100.0] * n, "spread": [10.0] * n}


@pytest.mark.parametrize("case", ["time0", "time-1", "high=low", "nan high", "nan close",
                                  "equal atr", "688", "689"])
def test_hand_checked_cases(case):
    n = 689 if case == "689" else 688 if case == "688" else 402
    bars = walk(n, 9, holes=False) if case in ("688", "689", "nan close") else flat_bars(n)
    last = n - 1
    if case == "time0":
        bars["time"][last] = 0
    if case == "time-1":
        bars["time"][last] = -1
    if case == "high=low":
        bars["high"][last] = bars["low"][last] = 1.0
    if case == "nan high":
        bars["high"][last] = NAN
    if case == "nan close":
        bars["close"][300] = NAN
    rows = host(bars)["rows"]
    row = rows[last]
    if case == "time0":
        close(row[20], math.sin(6 * math.pi / 7), "how_sin")
        close(row[21], math.cos(6 * math.pi / 7), "how_cos")
        assert row[22:25] == [1, 0, 0]
    if case == "time-1":
        assert row[22:25] == [0, 0, 0]  # hour 23
    if case == "high=low":
        assert row[10:13] == [0, 0, 0]
    if case == "nan high":
        assert row[9] is None and row[10:13] == [0, 0, 0]
    if case == "nan close":
        assert all(rows[i][31] is None for i in range(300, 397))
        assert rows[397][31] is not None
    if case == "equal atr":
        assert row[28] == 0.501953125
    if case in ("688", "689"):
        echo = host(bars)["echo"]
        assert (echo is None) == (case == "688")
