# The engine's side of a Python strategy, run by the user's Python 3 as
#   python3 -c <this text> check FILE   (reads `meta` without running the module)
#   python3 -c <this text> run FILE     (runs the strategy bar by bar over standard input)
# Lines in (run): "I <json>" once (inputs, ui), then "B <numbers> <orders json>" per bar, then
# "U" for the chart record. Lines out: "R" when ready, per bar "0" (nothing) or "O <json>",
# "U <json>", and "E <line>\t<message>" for a fault (line 0 when no line of the file is known).
import ast
import datetime
import json
import math
import os
import sys
import traceback

NAN = float("nan")
MOST_FRAMES = 5000


def fault_line(path, tb):
    line = 0
    for frame in traceback.extract_tb(tb):
        if frame.filename == path:
            line = frame.lineno or 0
    return line


def literal_meta(tree):
    for node in tree.body:
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            if any(isinstance(t, ast.Name) and t.id == "meta" for t in targets) and node.value is not None:
                try:
                    value = ast.literal_eval(node.value)
                except (ValueError, SyntaxError, TypeError):
                    raise StrategyFault(node.lineno, "meta must be a plain dictionary of texts and numbers.")
                if not isinstance(value, dict):
                    raise StrategyFault(node.lineno, "meta must be a dictionary.")
                return value
    return {}


class StrategyFault(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


def check(path, out):
    with open(path, "rb") as f:
        source = f.read()
    try:
        tree = ast.parse(source, filename=path)
    except SyntaxError as e:
        raise StrategyFault(e.lineno or 0, "SyntaxError: " + str(e.msg))
    meta = literal_meta(tree)
    if not any(isinstance(n, ast.FunctionDef) and n.name == "on_bar" for n in tree.body):
        raise StrategyFault(0, "the strategy needs a function on_bar(ctx).")
    out.write("R " + json.dumps(meta, allow_nan=False, default=str) + "\n")


def valid_length(fn, n):
    try:
        v = round(float(n))
    except (TypeError, ValueError, OverflowError):
        v = 0
    if not (1 <= v <= 10000000):
        raise ValueError("ctx.ta.%s needs a length from 1 to 10000000, not %r." % (fn, n))
    return int(v)


def number(x):
    return x if isinstance(x, float) else (float(x) if isinstance(x, int) and not isinstance(x, bool) else NAN)


class Ta:
    """Indicators as the charts compute them. One running state per series, function and length
    catches up on every value the series gained since the last call."""

    def __init__(self, ctx):
        self._ctx = ctx
        self._states = {}

    def _state(self, src, key, make):
        if not isinstance(src, list):
            raise TypeError("ctx.ta.%s takes a series (a list such as ctx.close) first." % key[0])
        k = (id(src),) + key
        s = self._states.get(k)
        if s is None:
            s = make()
            s["done"] = 0
            s["src"] = src  # keeps the id of the series valid
            self._states[k] = s
        return s

    def sma(self, src, n):
        n = valid_length("sma", n)
        s = self._state(src, ("sma", n), lambda: {"ring": [0.0] * n, "seen": 0, "sum": 0.0, "value": NAN})
        ring = s["ring"]
        for i in range(s["done"], len(src)):
            x = number(src[i])
            if x != x:
                continue
            at = s["seen"] % n
            if s["seen"] >= n:
                s["sum"] -= ring[at]
            ring[at] = x
            s["sum"] += x
            s["seen"] += 1
            if s["seen"] >= n:
                s["value"] = s["sum"] / n
        s["done"] = len(src)
        return s["value"]

    def ema(self, src, n):
        n = valid_length("ema", n)
        s = self._state(src, ("ema", n), lambda: {"seen": 0, "sum": 0.0, "value": NAN})
        seen, total, value = s["seen"], s["sum"], s["value"]
        k = 2.0 / (n + 1)
        for i in range(s["done"], len(src)):
            x = number(src[i])
            if x != x:
                continue
            seen += 1
            if seen <= n:
                total += x
                if seen == n:
                    value = total / n
            else:
                value += (x - value) * k
        s["seen"], s["sum"], s["value"], s["done"] = seen, total, value, len(src)
        return value

    def rsi(self, src, n):
        n = valid_length("rsi", n)
        s = self._state(src, ("rsi", n), lambda: {"seen": 0, "gain": 0.0, "loss": 0.0, "last": NAN, "value": NAN})
        for i in range(s["done"], len(src)):
            x = number(src[i])
            if x != x:
                continue
            if s["last"] != s["last"]:
                s["last"] = x
                continue
            change = x - s["last"]
            s["last"] = x
            g = change if change > 0 else 0.0
            l = -change if change < 0 else 0.0
            s["seen"] += 1
            if s["seen"] <= n:
                s["gain"] += g
                s["loss"] += l
                if s["seen"] < n:
                    continue
                s["gain"] /= n
                s["loss"] /= n
            else:
                s["gain"] = (s["gain"] * (n - 1) + g) / n
                s["loss"] = (s["loss"] * (n - 1) + l) / n
            if s["loss"] == 0:
                s["value"] = 50.0 if s["gain"] == 0 else 100.0
            else:
                s["value"] = 100 - 100 / (1 + s["gain"] / s["loss"])
        s["done"] = len(src)
        return s["value"]

    def atr(self, n):
        n = valid_length("atr", n)
        c = self._ctx
        s = self._state(c.close, ("atr", n), lambda: {"seen": 0, "sum": 0.0, "value": NAN})
        H, L, C = c.high, c.low, c.close
        seen, total, value = s["seen"], s["sum"], s["value"]
        for i in range(s["done"], len(C)):
            tr = H[i] - L[i]
            if i > 0:
                pc = C[i - 1]
                tr = max(tr, abs(H[i] - pc), abs(L[i] - pc))
            seen += 1
            if seen <= n:
                total += tr
                if seen == n:
                    value = total / n
            else:
                value = (value * (n - 1) + tr) / n
        s["seen"], s["sum"], s["value"], s["done"] = seen, total, value, len(C)
        return value

    def _extreme(self, fn, src, n, pick):
        n = valid_length(fn, n)
        if not isinstance(src, list):
            raise TypeError("ctx.ta.%s takes a series (a list such as ctx.close) first." % fn)
        vals = []
        i = len(src) - 1
        while i >= 0 and len(vals) < n:
            x = number(src[i])
            if x == x:
                vals.append(x)
            i -= 1
        return pick(vals) if len(vals) == n else NAN

    def highest(self, src, n):
        return self._extreme("highest", src, n, max)

    def lowest(self, src, n):
        return self._extreme("lowest", src, n, min)


def nfp_at(y, m):
    d = datetime.date(y, m, 1)
    while d.weekday() != 4:
        d += datetime.timedelta(days=1)

    def sunday(mm, nth):
        dd, seen = datetime.date(y, mm, 1), 0
        while True:
            if dd.weekday() == 6:
                seen += 1
                if seen == nth:
                    return dd
            dd += datetime.timedelta(days=1)

    utc = datetime.timezone.utc
    t = datetime.datetime(y, m, d.day, 12, 30, tzinfo=utc).timestamp()
    s2 = sunday(3, 2)
    s1 = sunday(11, 1)
    summer_from = datetime.datetime(y, 3, s2.day, 7, tzinfo=utc).timestamp()
    summer_to = datetime.datetime(y, 11, s1.day, 6, tzinfo=utc).timestamp()
    return t if summer_from <= t < summer_to else t + 3600


def next_nfp(t):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    y, m = d.year, d.month
    for _ in range(3):
        e = nfp_at(y, m)
        if e >= t:
            return e
        m += 1
        if m == 13:
            m, y = 1, y + 1
    return NAN


def distance(x):
    if x is None:
        return None
    try:
        v = float(x)
    except (TypeError, ValueError):
        return 0.0
    return v if math.isfinite(v) else 0.0  # not a number above 0: the backtester skips the order


class Ctx:
    def __init__(self, inputs, record_ui):
        self.time = 0.0
        self.index = -1
        self.pip = 0.0
        self.point = 0.0
        self.times, self.open, self.high, self.low, self.close, self.volume, self.spread = [], [], [], [], [], [], []
        self.bar = None
        self.position = 0
        self.positions = []
        self.orders = []
        self.equity = 0.0
        self.balance = 0.0
        self.inputs = inputs
        self.store = {}
        self.ta = Ta(self)
        self._out = None
        self._cross_prev, self._cross_now, self._cross_calls = {}, {}, 0
        self._record_ui = record_ui
        self._drew = False
        self._draw = None
        self._dash = None
        self._last_draw = []
        self._plots = {}
        self.frames = []
        self.frames_dropped = 0

    def _why(self, text):
        if text is not None and text != "":
            self._out["x"].append(str(text))

    def _cross(self, above, a, b, key):
        if key is None:
            k = "#%d" % self._cross_calls
            self._cross_calls += 1
        else:
            k = "k" + str(key)
        a, b = number(a), number(b)
        p = self._cross_prev.get(k)
        self._cross_now[k] = (a, b)
        if p is None or a != a or b != b or p[0] != p[0] or p[1] != p[1]:
            return False
        return (p[0] <= p[1] and a > b) if above else (p[0] >= p[1] and a < b)

    def cross_above(self, a, b, key=None):
        return self._cross(True, a, b, key)

    def cross_below(self, a, b, key=None):
        return self._cross(False, a, b, key)

    def buy(self, stop=None, target=None, why=None):
        self._out["a"].append({"k": "buy", "stop": distance(stop), "target": distance(target)})
        self._why(why)

    def sell(self, stop=None, target=None, why=None):
        self._out["a"].append({"k": "sell", "stop": distance(stop), "target": distance(target)})
        self._why(why)

    def close_position(self, why=None):
        self._out["a"].append({"k": "exit"})
        self._why(why)

    def explain(self, text):
        self._why(text)

    def order(self, side, type="market", price=None, offset_pips=None, stop=None, target=None,
              expiry_bars=None, tag=None, why=None):
        if side not in ("buy", "sell"):
            raise ValueError('ctx.order needs side "buy" or "sell".')
        if type == "market":
            return self.buy(stop, target, why) if side == "buy" else self.sell(stop, target, why)
        if type not in ("stop", "limit"):
            raise ValueError('ctx.order\'s type is "market", "stop" or "limit".')
        try:
            entry = float(price)
        except (TypeError, ValueError):
            entry = NAN
        if not math.isfinite(entry):
            raise ValueError("ctx.order needs a price for a %s order." % type)
        if offset_pips is not None:
            entry += (1 if side == "buy" else -1) * float(offset_pips) * self.pip
        a = {"k": "order", "side": side, "type": type, "price": entry,
             "stop": distance(stop), "target": distance(target)}
        if expiry_bars is not None:
            a["expiry"] = max(1, int(round(float(expiry_bars))))
        if tag is not None:
            a["tag"] = str(tag)
        self._out["a"].append(a)
        self._why(why)

    def cancel(self, tag=None):
        self._out["a"].append({"k": "cancel", "tag": None if tag is None else str(tag)})

    def next_event(self, contains=None):
        name = "US Non-Farm Payrolls"
        if contains is not None and str(contains).lower() not in name.lower():
            return None
        t = next_nfp(self.time)
        return None if t != t else {"name": name, "time": t, "seconds": t - self.time}

    def chart(self, draw):
        self._draw = list(draw) if isinstance(draw, (list, tuple)) else []
        self._drew = True

    def plot(self, name, value, color=None):
        name = str(name)
        p = self._plots.get(name)
        if p is None:
            p = self._plots[name] = {"name": name, "color": None if color is None else str(color), "points": []}
        v = number(value)
        if math.isfinite(v):
            p["points"].append([self.time, v])

    def dashboard(self, dash):
        self._dash = dash if isinstance(dash, dict) else None
        self._drew = True


def run(path, inp, out):
    with open(path, "rb") as f:
        source = f.read()
    start = json.loads(inp.readline()[2:])
    ctx = Ctx(start.get("inputs", {}), bool(start.get("ui")))
    module = {"__name__": "__strategy__", "__file__": path}
    try:
        exec(compile(source, path, "exec"), module)
        on_bar = module.get("on_bar")
        if not callable(on_bar):
            raise StrategyFault(0, "the strategy needs a function on_bar(ctx).")
    except StrategyFault:
        raise
    except SyntaxError as e:
        raise StrategyFault(e.lineno or 0, "SyntaxError: " + str(e.msg))
    except Exception as e:
        raise StrategyFault(fault_line(path, e.__traceback__), "%s: %s" % (type(e).__name__, e))
    out.write("R\n")
    out.flush()
    series = (ctx.times, ctx.open, ctx.high, ctx.low, ctx.close, ctx.volume, ctx.spread)
    for line in inp:
        if line[0] == "U":
            last = {"draw": ctx._last_draw, "plots": list(ctx._plots.values())}
            out.write("U " + json.dumps({"ui": ctx.frames, "ui_last": last, "dropped": ctx.frames_dropped},
                                        default=str) + "\n")
            out.flush()
            continue
        head, _, orders = line[2:].partition("|")
        v = [float(x) for x in head.split()]
        for s, x in zip(series, v):
            s.append(x)
        t = v[0]
        ctx.time, ctx.index = t, ctx.index + 1
        ctx.bar = {"time": t, "open": v[1], "high": v[2], "low": v[3], "close": v[4], "volume": v[5], "spread": v[6]}
        ctx.equity, ctx.balance, ctx.pip, ctx.point = v[7], v[8], v[9], v[10]
        side = int(v[11])
        ctx.position = side
        if side:
            ctx.positions = [{"side": "buy" if side > 0 else "sell", "entry": v[12], "lots": v[13],
                              "sl": None if v[14] != v[14] else v[14], "tp": None if v[15] != v[15] else v[15],
                              "time": v[16]}]
        else:
            ctx.positions = []
        orders = orders.strip()
        ctx.orders = json.loads(orders) if orders else []
        ctx._out = {"a": [], "x": []}
        ctx._cross_calls = 0
        ctx._drew = False
        try:
            on_bar(ctx)
        except Exception as e:
            raise StrategyFault(fault_line(path, e.__traceback__), "%s: %s" % (type(e).__name__, e))
        ctx._cross_prev, ctx._cross_now = ctx._cross_now, ctx._cross_prev
        ctx._cross_now.clear()
        if ctx._drew:
            if ctx._draw is not None:
                ctx._last_draw = ctx._draw
            if ctx._record_ui:
                if len(ctx.frames) < MOST_FRAMES:
                    ctx.frames.append([t, {"draw": ctx._draw or [], "dash": ctx._dash}])
                else:
                    ctx.frames_dropped += 1
        o = ctx._out
        if o["a"] or o["x"]:
            out.write("O " + json.dumps(o, default=str) + "\n")
        else:
            out.write("0\n")
        out.flush()


def main():
    mode, path = sys.argv[1], sys.argv[2]
    # The strategy's own prints go to standard error; the protocol keeps standard output.
    out = os.fdopen(os.dup(1), "w", encoding="utf-8", newline="\n")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    try:
        if mode == "check":
            check(path, out)
        else:
            run(path, sys.stdin, out)
    except StrategyFault as f:
        out.write("E %d\t%s\n" % (f.line, f.message.replace("\n", " ")))
    except (OSError, UnicodeDecodeError) as e:
        out.write("E 0\tthe strategy file could not be read (%s).\n" % e)
    out.flush()


main()
