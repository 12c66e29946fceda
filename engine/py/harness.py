# The engine's side of a Python strategy, run by the user's Python 3 as
#   python3 -c <this text> check FILE   (reads `meta` without running the module)
#   python3 -c <this text> run FILE     (runs the strategy bar by bar over standard input)
# In (run): "I <json>" once (inputs, ui); then blocks of bars, each "B", a head of integers and
# doubles (the layout is put_block's in py_runtime.cpp: the bars the harness does not hold yet,
# every step's equity, the account where it changes, the resting orders' JSON); "U" for the
# chart record.
# Out: "R" when ready; per block "0" (no bar gave anything), "P <k> <n>" and n bytes (bar k gave
# market orders, exits and texts, packed as packed() writes them) or "O <k> <json>" (bar k gave
# json; the rest of the block is not run), "U <json>", and "E <line>\t<message>" for a fault
# (line 0 when no line of the file is known).
import itertools
import json
import math
import mmap
import os
import struct
import sys
import time

# ast (check only), traceback (a fault) and datetime (next_event) are imported where they serve:
# together they were a tenth of a run's start.

NAN = float("nan")
MOST_FRAMES = 5000


def fault_line(path, tb):
    import traceback

    line = 0
    for frame in traceback.extract_tb(tb):
        if frame.filename == path:
            line = frame.lineno or 0
    return line


def literal_meta(tree):
    import ast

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
    import ast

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
        self._fast = {}
        self._ema = {}
        self._atr = {}
        self._atr_length = {}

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
        # The usual call (a series and length seen before, warmed up, one new value) is the short
        # way; the state is [done, seen, sum, value, length, factor, series, next], next being
        # done + 1 once warmed up, else -1.
        try:
            s = self._ema[n]
            if s[6] is not src:
                s = self._ema_state(src, n)
        except (KeyError, TypeError):
            s = self._ema_state(src, n)
        end = len(src)
        if end == s[7]:
            s[0] = end
            s[7] = end + 1
            x = src[end - 1]
            if x.__class__ is not float:
                x = number(x)
            if x == x:
                v = s[3]
                v += (x - v) * s[5]
                s[3] = v
                return v
            return s[3]
        done, seen, total, value, m, k, _, _ = s
        if done == end:
            return value
        for i in range(done, end):
            x = src[i]
            if x.__class__ is not float:
                x = number(x)
            if x != x:
                continue
            seen += 1
            if seen <= m:
                total += x
                if seen == m:
                    value = total / m
            else:
                value += (x - value) * k
        s[0], s[1], s[2], s[3] = end, seen, total, value
        s[7] = end + 1 if seen >= m else -1
        return value

    def _ema_state(self, src, n):
        m = valid_length("ema", n)
        if not isinstance(src, list):
            raise TypeError("ctx.ta.ema takes a series (a list such as ctx.close) first.")
        if n.__class__ not in (int, float):
            return [0, 0, 0.0, NAN, m, 2.0 / (m + 1), src, -1]
        key = (id(src), n)
        s = self._fast.get(key)
        if s is None or s[6] is not src:
            s = self._fast[key] = [0, 0, 0.0, NAN, m, 2.0 / (m + 1), src, -1]
        self._ema[n] = s  # the series last used with this length
        return s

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
        # The ATR reads only the bars, so its values are worked out ahead over the bars the
        # history holds, and the usual call reads its bar's. The state is [done, seen, sum, value,
        # length, values, base]: values[k] is the value once bar base + k - 1 is in, the last
        # that of bar done - 1.
        try:
            s = self._atr[n]
        except (KeyError, TypeError):
            s = self._atr_state(n)
        k = self._ctx._i + 1 - s[6]
        values = s[5]
        if k < len(values):
            return values[k]
        return self._atr_ahead(s, self._ctx._i + 1)

    def _atr_state(self, n):
        m = valid_length("atr", n)
        s = self._atr_length.get(m)
        if s is None:
            s = self._atr_length[m] = [0, 0, 0.0, NAN, m, [NAN], 0]
            self._ctx._history.ahead.append(s)
        if n.__class__ in (int, float):
            self._atr[n] = s
        return s

    def _atr_ahead(self, s, j):
        h = self._ctx._history
        end = max(h.end, j)
        H, L, C = h.cols[2], h.cols[3], h.cols[4]
        done, seen, total, value, n, values, base = s
        add = values.append
        i = done
        while i < end and seen < n:
            # Warming up: the sum of the first n true ranges.
            tr = H[i] - L[i]
            if i > 0:
                pc = C[i - 1]
                tr = max(tr, abs(H[i] - pc), abs(L[i] - pc))
            seen += 1
            total += tr
            if seen == n:
                value = total / n
            add(value)
            i += 1
        if i < end:
            # max(h - l, |h - pc|, |l - pc|) as max and abs give it, without their calls. With
            # h - l >= 0 the largest follows from where pc lies, since a rounded difference grows
            # with its first term and shrinks with its second; the three comparisons are then
            # work thrown away.
            n1 = n - 1
            for hi, lo, pc in zip(H[i:end], L[i:end], C[i - 1:end - 1]):
                tr = hi - lo
                if tr >= 0.0:
                    if pc > hi:
                        tr = pc - lo
                    elif pc < lo:
                        tr = hi - pc
                else:
                    a = hi - pc if hi > pc else pc - hi
                    if a > tr:
                        tr = a
                    a = lo - pc if lo > pc else pc - lo
                    if a > tr:
                        tr = a
                value = (value * n1 + tr) / n
                add(value)
            seen += end - i
        # The values before bar j are not read again.
        del values[:j - base]
        s[0], s[1], s[2], s[3], s[6] = end, seen, total, value, j
        return values[0]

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
    import datetime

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
    import datetime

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


class History:
    """Every bar's time, open, high, low, close, volume and spread as the blocks bring them (a
    block's later bars too), a row of 7 doubles each as the engine sends them, so a block's bars
    come in one copy; a series is a column of the rows. The rows lie in a mapping whose pages are
    made a stretch at a time in one call: a page fault on every 4 KB of a growing array cost a
    tenth of a long backtest."""

    STEP = 1 << 16  # bars whose pages are made at once
    POPULATE_WRITE = 23  # MADV_POPULATE_WRITE (Linux 5.14)

    def __init__(self, kept):
        self.cols = [memoryview(b"").cast("d")] * 7
        self.rows = memoryview(b"").cast("d")
        self.kept = kept  # the series lists' appends and their columns, which a new mapping replaces
        self.end = 0  # bars held
        self.ahead = []  # the states of indicators worked out ahead (Ta.atr)
        self.cap = 0
        self.ready = 0
        self.populate = True

    def put(self, at, rows, count):
        """Bars at..at+count from a block's rows; the bars there before had not run."""
        end = at + count
        if end > self.cap:
            self._grow(at, end)
        elif end > self.ready:
            self._ready(end)
        self.rows[7 * at:7 * end] = rows
        if at < self.end:
            self._rewound(at)
        self.end = end

    def _rewound(self, at):
        # The bars from `at` on changed: what was worked out ahead over them goes.
        for s in self.ahead:
            done, n, values, base = s[0], s[4], s[5], s[6]
            if done <= at:
                continue
            if at < n or at < base:
                s[:] = [0, 0, 0.0, NAN, n, [NAN], 0]
            else:
                del values[at - base + 1:]
                s[0], s[1], s[3] = at, at, values[-1]

    def _grow(self, n, end):
        cap = max(end, 2 * self.cap, self.STEP)
        flags = getattr(mmap, "MAP_PRIVATE", 0) | getattr(mmap, "MAP_ANONYMOUS", 0)
        size = cap * 7 * 8
        self.map = mmap.mmap(-1, size, flags=flags) if flags else mmap.mmap(-1, size)
        old, self.cap, self.ready = self.rows, cap, 0
        self._ready(end)
        self.rows = memoryview(self.map).cast("d")
        self.rows[:7 * n] = old[:7 * n]
        self.cols[:] = [self.rows[f::7] for f in range(7)]
        self.kept[:] = [(add, self.cols[f], f) for add, _, f in self.kept]

    def _ready(self, end):
        # Page-aligned stretches up to a STEP past end; where the system lacks the call, pages
        # come by faults.
        upto = min(self.cap, end + self.STEP)
        if self.populate:
            start = self.ready * 56 // mmap.PAGESIZE * mmap.PAGESIZE
            try:
                self.map.madvise(self.POPULATE_WRITE, start, upto * 56 - start)
            except (AttributeError, OSError, ValueError):
                self.populate = False
        self.ready = upto


class Series:
    """A series of ctx (ctx.close and the rest), made on its first read from the bars so far and
    from then on grown by the block loop: series nobody reads cost nothing per bar. It then sits
    in the instance, so later reads are plain attribute reads."""

    def __init__(self, column):
        self.column = column

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, ctx, owner=None):
        if ctx is None:
            return self
        h = ctx._hist[self.column]
        values = h[:ctx._i + 1].tolist()
        ctx.__dict__[self.name] = values
        ctx._kept.append((values.append, h, self.column))
        return values


class Ctx:
    times, open, high, low, close, volume, spread = (Series(f) for f in range(7))

    def __init__(self, inputs, record_ui):
        self.time = 0.0
        self.index = -1
        self.pip = 0.0
        self.point = 0.0
        # The series lists are made from the history's columns when first read (see Series).
        self._kept = []
        self._history = History(self._kept)
        self._hist = self._history.cols
        self._i = -1
        self._bar = None
        self._held = None
        self.position = 0
        self.orders = []
        self.equity = 0.0
        self.balance = 0.0
        self.inputs = inputs
        self.store = {}
        self.ta = Ta(self)
        self._out = {"a": [], "x": []}
        self._cross_prev, self._cross_now, self._cross_calls = {}, {}, 0
        self._record_ui = record_ui
        self._drew = False
        self._draw = None
        self._dash = None
        self._last_draw = []
        self._plots = {}
        self._calendar = []
        self.frames = []
        self.frames_dropped = 0

    # The bar and the open position become dictionaries only when the strategy reads them.
    @property
    def bar(self):
        b = self._bar
        if b is None:
            i = self._i
            t, o, h, l, c, v, sp = (col[i] for col in self._hist)
            b = self._bar = {"time": t, "open": o, "high": h, "low": l, "close": c, "volume": v, "spread": sp}
        return b

    @bar.setter
    def bar(self, value):
        self._bar = value

    @property
    def positions(self):
        held = self._held
        if held.__class__ is tuple:
            side, entry, lots, sl, tp, since = held
            held = self._held = [{"side": "buy" if side > 0 else "sell", "entry": entry, "lots": lots,
                                  "sl": None if sl != sl else sl, "tp": None if tp != tp else tp, "time": since}]
        return held if held is not None else []

    @positions.setter
    def positions(self, value):
        self._held = value

    def _why(self, text):
        if text is not None and text != "":
            self._out["x"].append(str(text))

    # A crossing call is the k-th keyless one of the bar, or its key's; its values of the last
    # bar are in _cross_prev. A NaN among the four makes both comparisons false. The two are
    # written out rather than sharing a helper: one more call each bar costs more than the check.
    def cross_above(self, a, b, key=None):
        if key is None:
            k = self._cross_calls  # a number: never the same as a key's text
            self._cross_calls = k + 1
        else:
            k = "k" + str(key)
        if a.__class__ is not float:
            a = number(a)
        if b.__class__ is not float:
            b = number(b)
        self._cross_now[k] = (a, b)
        prev = self._cross_prev
        if k in prev:
            p = prev[k]
            return p[0] <= p[1] and a > b
        return False

    def cross_below(self, a, b, key=None):
        if key is None:
            k = self._cross_calls
            self._cross_calls = k + 1
        else:
            k = "k" + str(key)
        if a.__class__ is not float:
            a = number(a)
        if b.__class__ is not float:
            b = number(b)
        self._cross_now[k] = (a, b)
        prev = self._cross_prev
        if k in prev:
            p = prev[k]
            return p[0] >= p[1] and a < b
        return False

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
        want = "" if contains is None else str(contains).lower()
        name = "US Non-Farm Payrolls"
        best = None
        if want in name.lower():
            t = next_nfp(self.time)
            if t == t:
                best = (t, name)
        # A desk's own calendar, when a rig runs live.
        for e in self._calendar:
            t = e.get("time")
            if isinstance(t, (int, float)) and t >= self.time and want in str(e.get("name", "")).lower():
                if best is None or t < best[0]:
                    best = (t, str(e.get("name", "")))
        return None if best is None else {"name": best[1], "time": best[0], "seconds": best[0] - self.time}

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


KINDS = {"buy": 0.0, "sell": 1.0, "exit": 2.0}


def packed(given):
    """A bar's answer in the engine's packed form (unpack_answer in py_runtime.cpp): doubles (the
    actions, the texts, then kind, stop and target of each action, NaN for none, then each
    text's length in bytes) and the texts in UTF-8; None when an action is not a market order or
    exit, or a value would not come the same way through JSON, which then carries the answer.
    Writing and reading JSON cost more than the rest of a usual answer's round trip."""
    acts = given.get("a")
    texts = given.get("x")
    if acts.__class__ is not list or texts.__class__ is not list:
        return None
    cells = [len(acts), len(texts)]
    for a in acts:
        if a.__class__ is not dict:
            return None
        try:
            kind = KINDS.get(a.get("k"))
        except TypeError:
            return None
        if kind is None:
            return None
        cells.append(kind)
        for key in ("stop", "target"):
            v = a.get(key)
            if v is None:
                cells.append(NAN)
            elif v.__class__ is float and math.isfinite(v):
                cells.append(v)
            else:
                return None
    bodies = []
    for x in texts:
        if x.__class__ is not str:
            return None
        try:
            b = x.encode("utf-8")
        except UnicodeEncodeError:
            return None
        cells.append(len(b))
        bodies.append(b)
    return struct.pack("<%dd" % len(cells), *cells) + b"".join(bodies)


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def run_strategies(entries, ctx):
    """After the module's on_bar: "AUTO" entries run with their orders, "SHOW" without, "OFF" not."""
    for s in entries:
        if not isinstance(s, dict):
            continue
        f = s.get("on_bar") or s.get("onBar")
        if not callable(f):
            continue
        mode = str(s.get("mode", "OFF")).upper()
        if mode == "AUTO":
            f(ctx)
        elif mode == "SHOW":
            kept = len(ctx._out["a"])
            f(ctx)
            del ctx._out["a"][kept:]


class Input:
    """The engine's lines and blocks on a pipe read without blocking: after an answer the next
    block comes within microseconds, and asking again until it does is far cheaper than the
    pipe's wake-up of a sleeping reader. Each ask yields the processor, which the engine may be
    waiting for; a longer wait sleeps."""

    SPIN = 0.0003  # seconds of asking before sleeping

    def __init__(self, fd):
        self.fd = fd
        self.raw = open(fd, "rb", buffering=0, closefd=False)
        os.set_blocking(fd, False)
        self.buf = bytearray(1 << 16)
        self.view = memoryview(self.buf)
        self.start = self.end = 0

    def _read(self, into):
        # Bytes into the view; 0 at the end of the stream.
        raw = self.raw
        n = raw.readinto(into)
        if n is not None:
            return n
        clock = time.perf_counter
        until = clock() + self.SPIN
        pause = os.sched_yield  # the engine may wait for this very processor
        while True:
            pause()
            n = raw.readinto(into)
            if n is not None:
                return n
            if clock() > until:
                os.set_blocking(self.fd, True)
                try:
                    return raw.readinto(into)
                finally:
                    os.set_blocking(self.fd, False)

    def _need(self, n):
        """At least n bytes from start in the buffer; False when the stream ends first. No view
        of the buffer may live across this call."""
        while self.end - self.start < n:
            if self.start > 0:
                left = self.end - self.start
                self.buf[:left] = self.buf[self.start:self.end]
                self.start, self.end = 0, left
            if self.end == len(self.buf) or n > len(self.buf):
                self.view.release()
                self.buf.extend(bytes(max(len(self.buf), n)))
                self.view = memoryview(self.buf)
            got = self._read(self.view[self.end:])
            if not got:
                return False
            self.end += got
        return True

    def message(self):
        """A block as (head, offset of its doubles in buf), a line as bytes, b"" at the end."""
        if not self._need(1):
            return b""
        buf = self.buf
        if buf[self.start] == 66:  # "B"
            if not self._need(48):
                return b""
            head = struct.unpack_from("<5q", buf, self.start + 8)
            if not self._need(48 + head[0]):
                return b""
            at = self.start + 48
            self.start = at + head[0]
            return head, at
        while True:
            nl = buf.find(b"\n", self.start, self.end)
            if nl >= 0:
                line = bytes(buf[self.start:nl + 1])
                self.start = nl + 1
                return line
            if not self._need(self.end - self.start + 1):
                line = bytes(buf[self.start:self.end])
                self.start = self.end
                return line

    def readline(self):
        line = self.message()
        return line if line.__class__ is bytes else b""


def run(path, inp, out):
    with open(path, "rb") as f:
        source = f.read()
    start = json.loads(inp.readline()[2:])
    ctx = Ctx(start.get("inputs", {}), bool(start.get("ui")))
    module = {"__name__": "__strategy__", "__file__": path}
    try:
        exec(compile(source, path, "exec"), module)
        on_bar = module.get("on_bar")
        strategies = module.get("strategies")
        strategies = strategies if isinstance(strategies, (list, tuple)) else None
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
    given = ctx._out
    acts, texts = given["a"], given["x"]
    # json.dumps(x, default=str) makes an encoder on every call; one serves every answer.
    dumps = json.JSONEncoder(default=str).encode
    # A block's answer goes straight to the pipe, past the text layer (flushed after each write).
    ofd = out.fileno()
    while True:
        line = inp.message()
        if not line:
            break
        if line.__class__ is tuple:
            write_all(ofd, run_block(ctx, inp, line, on_bar, strategies, path, dumps))
            continue
        if line[:1] == b"V":
            # A live rig's event: on_event(ctx, event) at the state of the last bar.
            on_event = module.get("on_event")
            if not callable(on_event):
                out.write("N\n")
            else:
                del acts[:], texts[:]
                try:
                    on_event(ctx, json.loads(line[2:]))
                except Exception as e:
                    raise StrategyFault(fault_line(path, e.__traceback__), "%s: %s" % (type(e).__name__, e))
                out.write("O 0 %s\n" % json.dumps(given, default=str))
                del acts[:], texts[:]
            out.flush()
            continue
        if line[:1] == b"C":
            events = json.loads(line[2:])
            ctx._calendar = events if isinstance(events, list) else []
            continue
        if line[:1] == b"L":
            # A live rig's chart now (see the JavaScript context's live()).
            if ctx._dash is None and not ctx._last_draw and not ctx._plots:
                out.write("L\n")
            else:
                for p in ctx._plots.values():
                    del p["points"][:-1000]
                live = {"dash": ctx._dash, "draw": ctx._last_draw[:500], "plots": list(ctx._plots.values())[:20]}
                out.write("L " + json.dumps(live, default=str) + "\n")
            out.flush()
            continue
        if line[:1] == b"U":
            last = {"draw": ctx._last_draw, "plots": list(ctx._plots.values())}
            out.write("U " + json.dumps({"ui": ctx.frames, "ui_last": last, "dropped": ctx.frames_dropped},
                                        default=str) + "\n")
            out.flush()
            continue


def run_block(ctx, inp, message, on_bar, strategies, path, dumps):
    """The block's steps through on_bar until one gives something: b"0\n", or the packed or JSON
    answer of step k. The block's layout is the engine's (put_block in py_runtime.cpp)."""
    (size, count, known, changes, has_orders), at = message
    fresh = count - known
    doubles = 7 * fresh + count + 10 * changes + (count if has_orders else 0)
    cells = inp.view[at:at + doubles * 8].cast("d")
    i0 = ctx._i + 1
    p = 7 * fresh
    if fresh:
        ctx._history.put(i0 + known, cells[:p], fresh)
    equities = cells[p:p + count]
    p += count
    # Each change: the step, then balance, pip, point, position, entry, lots, sl, tp, entry time.
    todo = cells[p:p + 10 * changes].tolist()
    if has_orders:
        lengths = cells[p + 10 * changes:]
        texts_at = at + doubles * 8
        buf = inp.buf
        loads = json.loads
    else:
        lengths = itertools.repeat(0, count)
    kept = ctx._kept
    given = ctx._out
    acts, texts = given["a"], given["x"]
    times = ctx._hist[0][i0:i0 + count]
    answer = b"0\n"
    i = i0 - 1
    change = i0 + int(todo[0])
    c = 0
    balance = pip = point = 0.0
    position = 0
    held = None
    try:
        for t, eq, n in zip(times, equities, lengths):
            i += 1
            if i == change:
                _, balance, pip, point, side, entry, lots, sl, tp, since = todo[c:c + 10]
                if side:
                    position = 1 if side > 0 else -1
                    held = (position, entry, lots, sl, tp, since)
                else:
                    position = 0
                    held = None
                c += 10
                change = i0 + int(todo[c]) if c < len(todo) else -1
            if n:
                n = texts_at + int(n)
                ctx.orders = loads(buf[texts_at:n])
                texts_at = n
            else:
                ctx.orders = []
            if kept:
                for add, h, _ in kept:
                    add(h[i])
            # One store each: a store of a tuple costs more than its parts.
            ctx._i = i
            ctx.time = t
            ctx.index = ctx.index + 1
            ctx._bar = None
            ctx.equity = eq
            ctx.balance = balance
            ctx.pip = pip
            ctx.point = point
            ctx.position = position
            ctx._held = held
            ctx._cross_calls = 0
            ctx._drew = False
            on_bar(ctx)
            if strategies:
                run_strategies(strategies, ctx)
            # This bar's crossing values become the last bar's.
            now = ctx._cross_now
            if now:
                prev = ctx._cross_prev
                prev.clear()
                ctx._cross_now = prev
                ctx._cross_prev = now
            elif ctx._cross_prev:
                ctx._cross_prev.clear()
            if ctx._drew:
                if ctx._draw is not None:
                    ctx._last_draw = ctx._draw
                if ctx._record_ui:
                    if len(ctx.frames) < MOST_FRAMES:
                        ctx.frames.append([t, {"draw": ctx._draw or [], "dash": ctx._dash}])
                    else:
                        ctx.frames_dropped += 1
            if acts or texts:
                # The bars after this one depend on what it gave: the engine sends them again.
                pk = packed(given)
                if pk is None:
                    answer = b"O %d %s\n" % (i - i0, dumps(given).encode())
                else:
                    answer = b"P %d %d\n%s" % (i - i0, len(pk), pk)
                del acts[:], texts[:]
                break
    except Exception as e:
        raise StrategyFault(fault_line(path, e.__traceback__), "%s: %s" % (type(e).__name__, e))
    # The views of the input's buffer end with this call, so the buffer can take the next block.
    # The history's bars after this one had not run; the next block begins with them, or writes
    # over them when they changed.
    return answer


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
            run(path, Input(0), out)
    except StrategyFault as f:
        out.write("E %d\t%s\n" % (f.line, f.message.replace("\n", " ")))
    except (OSError, UnicodeDecodeError) as e:
        out.write("E 0\tthe strategy file could not be read (%s).\n" % e)
    out.flush()


main()
