"""The bridge process: start knobs, the ready line, one client on 127.0.0.1 and its requests."""
import hashlib
import hmac
import json
import os
import socket
import sys
import threading
import time

from mt5d import market
from mt5d.script import Script
from mt5d.terminal import (ALGO_OFF, MARKET_CLOSED, REJECT, REQUOTE, TRADE_DISABLED, Terminal,
                           refusal)

NOT_AVAILABLE = "MetaTrader 5 is not available on this PC"
NO_SECRETS = "the bridge's token and keys did not arrive on MT5D_SECRETS_FD"


def log(text):
    sys.stderr.write("mt5d: " + text + "\n")
    sys.stderr.flush()


def say(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def now_ms():
    return int(time.time() * 1000)


def tick_seconds():
    # A test switch for faster streams; the terminal's own pace is four ticks a second.
    try:
        return max(0.001, int(os.environ.get("MT5D_FAKE_TICK_MS", "250")) / 1000.0)
    except ValueError:
        return 0.25


def die_with_parent():
    """The bridge must not outlive the host, even one killed with -9. The parent-death signal
    would fire when the host's starting thread ends, so the parent is watched instead."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def refuse_memory_readers():
    """Non-dumpable: no other process of the user reads this one's memory, environment or
    descriptors, so the secrets stay in it."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE, 0
    except (OSError, AttributeError):
        log("could not mark the process non-dumpable")


def read_secrets(env):
    """The token, gate key and password: a JSON object on the inherited descriptor that
    MT5D_SECRETS_FD names, read to its end and closed; None when they do not arrive."""
    text = env.get("MT5D_SECRETS_FD", "")
    if not text.isdigit() or int(text) < 3:
        return None
    fd = int(text)
    chunks = []
    try:
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            chunks.append(chunk)
            if sum(len(c) for c in chunks) > 65536:
                return None
    except OSError:
        return None
    finally:
        try:
            os.close(fd)
        except OSError:
            pass
    try:
        got = json.loads(b"".join(chunks).decode("utf-8"))
    except ValueError:
        return None
    if not isinstance(got, dict):
        return None
    out = {name: got.get(name, "") for name in ("token", "gate_key", "password")}
    if not all(isinstance(v, str) for v in out.values()) or not out["token"]:
        return None
    return out


def read_settings(secrets):
    """The settings: the secrets as handed over, the rest from the environment."""
    env = os.environ
    s = {
        "token": secrets["token"],
        "gate_key": secrets["gate_key"],
        "password": secrets["password"],
        "login": int(env.get("MT5D_LOGIN", "0") or 0) if env.get("MT5D_LOGIN", "").isdigit() else 0,
        "server": env.get("MT5D_SERVER", ""),
        "path": env.get("MT5D_PATH", ""),
        "portable": env.get("MT5D_PORTABLE") == "1",
        "allow_real": env.get("MT5D_ALLOW_REAL") == "1",
        "real": env.get("MT5D_FAKE_REAL") == "1",
        "start": env.get("MT5D_FAKE_START", ""),
        "signed_in": env.get("MT5D_FAKE_SIGNED_IN", ""),
        "script": env.get("MT5D_FAKE_SCRIPT", ""),
        "fingerprints": env.get("MT5D_FAKE_FINGERPRINTS", ""),
    }
    return s


def fingerprint(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def signature_ok(gate_key_hex, payload, sig):
    try:
        key = bytes.fromhex(gate_key_hex)
    except ValueError:
        return False
    if len(key) != 32 or not isinstance(sig, str):
        return False
    want = hmac.new(key, payload.encode("utf-8"), hashlib.sha256).hexdigest()
    return hmac.compare_digest(want, sig)


class Bridge:
    def __init__(self, settings, conn):
        self.s = settings
        self.conn = conn
        self.dropping = False
        self.send_lock = threading.Lock()
        self.state_lock = threading.Lock()
        self.greeted = False
        self.subscribed = []
        self.silent = False
        folder = os.path.dirname(settings["path"]) if settings["path"] else ""
        self.terminal = Terminal(folder, settings["login"], settings["server"],
                                 demo=not settings["real"])
        self.walk = market.TickWalk(settings["login"], int(time.time()))
        self.script = Script(settings["script"])
        self.signed_in = settings["login"]
        if settings["signed_in"].isdigit():
            self.signed_in = int(settings["signed_in"])
        self.algo = True
        self.apply_script()

    # --- output -----------------------------------------------------------------------------
    def send(self, obj):
        if self.silent:
            return
        data = (json.dumps(obj, separators=(",", ":")) + "\n").encode("utf-8")
        with self.send_lock:
            try:
                self.conn.sendall(data)
            except OSError:
                os._exit(0)  # the client went: so does the bridge

    # --- scripting --------------------------------------------------------------------------
    def apply_script(self):
        change = self.script.poll()
        if change is None:
            return
        if "prices" in change:
            self.walk.set_path(change["prices"])
        if "login" in change:
            self.signed_in = change["login"]
        if "algo_trading" in change:
            self.algo = change["algo_trading"]
        link = change.get("link")
        if link == "drop":
            log("the link dropped")
            # The reading loop sees the shutdown as the client's close: it must not log that
            # after this line, which the host reports as the reason.
            self.dropping = True
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            os._exit(0)
        if link == "exit":
            log("the terminal went away")
            os._exit(3)
        if link == "silent":
            log("the terminal stopped answering")
            self.silent = True

    # --- the account's status ---------------------------------------------------------------
    def status(self):
        match = self.signed_in == self.s["login"]
        return {"account_match": match, "login": self.signed_in or None,
                "server": self.s["server"], "demo": not self.s["real"], "terminal_up": True,
                "algo_trading": self.algo}

    # --- requests ---------------------------------------------------------------------------
    def handle(self, req):
        kind = req.get("type")
        if kind == "hello":
            if not hmac.compare_digest(str(req.get("token", "")).encode(), self.s["token"].encode()):
                log("a hello with a wrong token was refused")
                return {"type": "error", "error": "wrong token"}
            self.greeted = True
            if self.s["start"] == "mute":
                return None
            return {"type": "hello", "status": self.status()}
        if not self.greeted:
            return {"type": "error", "error": "say hello first"}
        with self.state_lock:
            return self._handle(kind, req)

    def _handle(self, kind, req):
        t = self.terminal
        if kind == "status":
            return dict(self.status(), type="status")
        if kind == "account":
            return {"type": "account", "account": t.account()}
        if kind == "positions":
            return {"type": "positions", "positions": t.positions()}
        if kind == "orders":
            return {"type": "orders", "orders": t.orders()}
        if kind == "history":
            since = req.get("from") if isinstance(req.get("from"), int) else 0
            return {"type": "history", "deals": t.deals(since)}
        if kind == "symbols":
            return {"type": "symbols", "symbols": [s.spec() for s in market.SYMBOLS]}
        if kind == "subscribe":
            resolved = {}
            names = req.get("symbols") if isinstance(req.get("symbols"), list) else []
            for name in names:
                broker = market.resolve(name) if isinstance(name, str) else None
                if broker:
                    resolved[name] = broker
                    if broker not in self.subscribed:
                        self.subscribed.append(broker)
            return {"type": "subscribe", "resolved": resolved}
        if kind == "bar":
            return self._bars(req)
        if kind == "order_request":
            return self._order(req)
        if kind == "close_many":
            tickets = req.get("tickets") if isinstance(req.get("tickets"), list) else []
            return {"type": "close_many", "results": t.close_many(tickets, now_ms())}
        if kind == "cancel":
            return dict(t.cancel(req.get("ticket")), type="cancel")
        if kind == "flatten":
            return dict(t.flatten(now_ms()), type="flatten")
        return {"type": "error", "error": "unknown request"}

    def _bars(self, req):
        sym = market.BY_NAME.get(req.get("symbol"))
        tf = req.get("timeframe")
        if sym is None:
            return {"type": "error", "error": "unknown symbol"}
        if tf not in market.TIMEFRAMES:
            return {"type": "error", "error": "unknown timeframe"}

        def whole(key):
            v = req.get(key)
            return v if isinstance(v, int) and not isinstance(v, bool) else None

        rows = market.bars(sym, tf, int(time.time()), count=whole("count"), since=whole("since"),
                           until=whole("until"), before=whole("before"))
        return {"type": "bars", "symbol": sym.name, "timeframe": tf, "bars": rows}

    def _order(self, req):
        payload, sig = req.get("payload"), req.get("sig")
        if not isinstance(payload, str) or not signature_ok(self.s["gate_key"], payload, sig):
            log("an order without a valid signature was refused")
            return {"type": "order", "result": refusal(REJECT, "invalid signature")}
        try:
            order = json.loads(payload)
        except ValueError:
            order = None
        if not isinstance(order, dict) or not isinstance(order.get("nonce"), int):
            return {"type": "order", "result": refusal(REJECT, "the payload has no nonce")}
        t = self.terminal
        if t.executed(order["nonce"]):
            return {"type": "order", "result": refusal(REJECT, "nonce already executed")}
        if self.s["real"] and not self.s["allow_real"]:
            return {"type": "order", "result": refusal(TRADE_DISABLED, "real-money trading is off")}
        if not self.algo:
            return {"type": "order", "result": refusal(ALGO_OFF, "AutoTrading disabled by client")}
        outcome = self.script.next_outcome()
        if outcome == "requote":
            return {"type": "order", "result": refusal(REQUOTE, "Requote")}
        if outcome == "reject":
            return {"type": "order", "result": refusal(REJECT, "Request rejected")}
        if outcome == "closed":
            return {"type": "order", "result": refusal(MARKET_CLOSED, "Market closed")}
        if outcome == "hang":
            return None
        if outcome == "exit_before":
            log("the terminal went away before the fill")
            os._exit(3)
        result = t.order(order, now_ms())
        if outcome == "exit_after":
            log("the terminal went away after the fill")
            os._exit(3)
        return {"type": "order", "result": result}

    # --- the loops --------------------------------------------------------------------------
    def serve(self):
        threading.Thread(target=self.ticker, daemon=True).start()
        buf = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                if not self.dropping:
                    log("the client closed the link")
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                self.apply_script()
                try:
                    req = json.loads(line.decode("utf-8"))
                except (ValueError, UnicodeDecodeError):
                    continue
                if not isinstance(req, dict):
                    continue
                reply = self.handle(req)
                if reply is not None:
                    reply["id"] = req.get("id")
                    self.send(reply)

    def ticker(self):
        period = tick_seconds()
        next_bar = time.time() + 1.0
        while True:
            time.sleep(period)
            with self.state_lock:
                self.apply_script()
                stamp = now_ms()
                ticks = []
                for name in self.subscribed:
                    bid, ask = self.walk.step(name)
                    self.terminal.on_tick(name, bid, ask, stamp)
                    ticks.append({"type": "tick", "symbol": name, "bid": bid, "ask": ask,
                                  "time_msc": stamp})
            for tick in ticks:
                self.send(tick)
            if time.time() >= next_bar:
                next_bar += 1.0
                now = int(time.time())
                for name in self.subscribed:
                    bar = market.bars(market.BY_NAME[name], "M1", now, count=1)[0]
                    self.send({"type": "bar", "symbol": name, "timeframe": "M1", "bar": bar})


def main():
    refuse_memory_readers()
    secrets = read_secrets(os.environ)
    if os.environ.get("MT5D_FAKE") != "1":
        say({"type": "fatal", "error": NOT_AVAILABLE})
        return 1
    if secrets is None:
        say({"type": "fatal", "error": NO_SECRETS})
        return 1
    die_with_parent()
    settings = read_settings(secrets)
    if settings["fingerprints"]:
        with open(settings["fingerprints"], "a", encoding="utf-8") as f:
            f.write("gate_key=" + fingerprint(settings["gate_key"]) + "\n")
            f.write("token=" + fingerprint(settings["token"]) + "\n")
    start = settings["start"]
    log("starting the simulated terminal for login %d" % settings["login"])
    if start == "fatal":
        say({"type": "fatal", "error": "the terminal refused the sign-in"})
        return 1
    if start == "crash":
        raise RuntimeError("the terminal crashed while starting")
    if start == "exit":
        return 0
    if start == "silent":
        while True:
            time.sleep(3600)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    if start == "noport":
        say({"type": "ready"})
    else:
        say({"type": "ready", "port": port})
    log("listening on 127.0.0.1:%d" % port)
    conn, _ = listener.accept()
    listener.close()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    log("the host connected")
    Bridge(settings, conn).serve()
    return 0
