"""The simulated broker's symbols, its deterministic bar history and the seeded tick walk."""
import hashlib
import math
import random

# name, digits, visible, base price, contract size, spread in points, description, path
_SYMBOLS = [
    ("EURUSDm", 5, True, 1.0850, 100000, 12, "Euro vs US Dollar", "Forex\\Majors\\EURUSDm"),
    ("GBPUSDm", 5, True, 1.2700, 100000, 15, "Pound Sterling vs US Dollar", "Forex\\Majors\\GBPUSDm"),
    ("USDJPYm", 3, True, 150.00, 100000, 14, "US Dollar vs Japanese Yen", "Forex\\Majors\\USDJPYm"),
    ("XAUUSDm", 2, True, 2350.0, 100, 25, "Gold vs US Dollar", "Metals\\XAUUSDm"),
    ("US30.cash", 1, True, 39000.0, 1, 20, "Wall Street 30 Cash", "Indices\\US30.cash"),
    ("BTCUSDm", 2, True, 65000.0, 1, 1500, "Bitcoin vs US Dollar", "Crypto\\BTCUSDm"),
    ("COPPER", 4, True, 4.5, 25000, 30, "Copper", "Commodities\\COPPER"),
    ("EURUSD.micro", 5, False, 1.0850, 1000, 12, "Euro vs US Dollar (micro)", "Forex\\Micro\\EURUSD.micro"),
]

TIMEFRAMES = {"M1": 60, "M5": 300, "M15": 900, "M30": 1800, "H1": 3600, "H4": 14400,
              "D1": 86400, "W1": 604800}

HISTORY_BARS = 200000  # how far back every timeframe reaches

# The well-known markets, in rank order; a table row resolves to the broker's first visible
# symbol of that rank.
_PREFERRED = ["XAUUSD", "EURUSD", "GBPUSD", "USDJPY", "US30", "USOIL", "NAS100", "USTEC", "US500",
              "BTCUSD", "XAGUSD", "GBPJPY", "AUDUSD", "USDCAD", "USDCHF", "EURJPY", "NZDUSD",
              "UKOIL", "GER40", "DE30", "UK100", "ETHUSD", "EURGBP"]


def rank(name):
    """The preferred-market rank of a broker name, or None."""
    upper = name.upper()
    size = len(upper.encode("utf-8"))
    for i, row in enumerate(_PREFERRED):
        if not upper.startswith(row) or size > len(row) + 5:
            continue
        if len(upper) == len(row) or upper[len(row)] not in "0123456789":
            return i
    return None


class Symbol:
    def __init__(self, name, digits, visible, base, contract, spread, description, path):
        self.name = name
        self.digits = digits
        self.visible = visible
        self.base = base
        self.contract = contract
        self.spread = spread
        self.description = description
        self.path = path
        self.point = 10.0 ** -digits
        # USD is the quote currency of all but USDJPY, where the base is.
        self.usd_quote = not name.upper().startswith("USD")
        seed = hashlib.sha256(name.encode()).digest()
        self._phases = [b / 255.0 * 2 * math.pi for b in seed[:4]]

    def tick_value(self, price):
        value = self.contract * self.point
        return round(value if self.usd_quote else value / price, 6)

    def spec(self):
        price = self.price_at(0)
        return {"name": self.name, "digits": self.digits, "point": self.point,
                "trade_tick_size": self.point, "trade_tick_value": self.tick_value(price),
                "trade_contract_size": self.contract, "volume_min": 0.01, "volume_max": 100.0,
                "volume_step": 0.01, "spread": self.spread, "description": self.description,
                "path": self.path, "visible": self.visible}

    def price_at(self, t):
        """The mid price at Unix second t: a sum of slow waves, the same on every run."""
        a, b, c, d = self._phases
        wave = (0.01 * math.sin(2 * math.pi * t / 259200 + a)
                + 0.004 * math.sin(2 * math.pi * t / 14400 + b)
                + 0.001 * math.sin(2 * math.pi * t / 900 + c)
                + 0.0003 * math.sin(2 * math.pi * t / 97 + d))
        return self.base * (1 + wave)

    def bar(self, tf_seconds, index):
        t = index * tf_seconds
        noise = hashlib.sha256(f"{self.name}/{tf_seconds}/{index}".encode()).digest()
        o = self.price_at(t)
        c = self.price_at(t + tf_seconds)
        reach = self.base * 0.0002 * math.sqrt(tf_seconds / 60.0)
        hi = max(o, c) + reach * noise[0] / 255.0
        lo = min(o, c) - reach * noise[1] / 255.0
        r = self.digits
        return {"time": t, "open": round(o, r), "high": round(hi, r), "low": round(lo, r),
                "close": round(c, r), "tick_volume": 20 + noise[2] % 180, "spread": self.spread}


SYMBOLS = [Symbol(*row) for row in _SYMBOLS]
BY_NAME = {s.name: s for s in SYMBOLS}


def resolve(name):
    """A listed name resolves to itself, a table row to the first visible name of its rank."""
    if name in BY_NAME:
        return name
    if name in _PREFERRED:
        want = _PREFERRED.index(name)
        for s in SYMBOLS:
            if s.visible and rank(s.name) == want:
                return s.name
    return None


def bars(symbol, timeframe, now, count=None, since=None, until=None, before=None):
    """Bars oldest first, aligned to the timeframe, at most HISTORY_BARS back from now."""
    tf = TIMEFRAMES[timeframe]
    last = now // tf
    first = last - HISTORY_BARS + 1
    if since is not None:
        lo = max(first, -(-since // tf))
        hi = min(last, (until if until is not None else now) // tf)
    elif before is not None:
        hi = min(last, (before - 1) // tf)
        lo = max(first, hi - max(0, min(count or 0, HISTORY_BARS)) + 1)
    else:
        hi = last
        lo = max(first, hi - max(0, min(count or 0, HISTORY_BARS)) + 1)
    return [symbol.bar(tf, i) for i in range(lo, hi + 1)]


class TickWalk:
    """A seeded random walk around each symbol's wave, one step a tick; a scripted price path
    takes over while it lasts."""

    def __init__(self, seed, now):
        self._rng = random.Random(seed)
        self._bid = {s.name: s.price_at(now) for s in SYMBOLS}
        self._path = {}

    def set_path(self, paths):
        self._path = {name: list(prices) for name, prices in paths.items() if name in BY_NAME}

    def step(self, name):
        s = BY_NAME[name]
        path = self._path.get(name)
        if path:
            bid = float(path.pop(0))
        else:
            bid = self._bid[name] * (1 + self._rng.gauss(0, 0.00004))
        self._bid[name] = bid
        bid = round(bid, s.digits)
        return bid, round(bid + s.spread * s.point, s.digits)
