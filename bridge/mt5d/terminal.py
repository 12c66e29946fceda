"""The simulated terminal's account: balance, positions, pending orders and deals.

The terminal outlives its bridge, so every change is written to the terminal's state file (by
rename) before it is reported.
"""
import json
import os
import tempfile

from mt5d import market

DONE, PLACED = 10009, 10008
REQUOTE, REJECT, INVALID, INVALID_VOLUME = 10004, 10006, 10013, 10014
INVALID_PRICE, INVALID_STOPS, TRADE_DISABLED, MARKET_CLOSED = 10015, 10016, 10017, 10018
NO_MONEY, ALGO_OFF = 10019, 10027

STATE_FILE = "tovik-fake-terminal.json"
START_BALANCE = 10000.0


def refusal(code, text):
    return {"ok": False, "retcode": code, "refused": text, "comment": text}


class Terminal:
    def __init__(self, folder, login, server, demo, leverage=100):
        self.file = os.path.join(folder, STATE_FILE) if folder else None
        self.login = login
        self.server = server
        self.demo = demo
        self.leverage = leverage
        self.quotes = {}  # symbol -> (bid, ask)
        self.acct = self._load()

    # --- the state file -------------------------------------------------------------------
    def _read_all(self):
        if not self.file:
            return {}
        try:
            with open(self.file, encoding="utf-8") as f:
                doc = json.load(f)
            return doc if isinstance(doc, dict) else {}
        except (OSError, ValueError):
            return {}

    def _load(self):
        acct = self._read_all().get(str(self.login))
        if not isinstance(acct, dict):
            acct = {"balance": START_BALANCE, "positions": [], "orders": [], "deals": [],
                    "next_ticket": 1000001, "nonces": []}
        return acct

    def save(self):
        if not self.file:
            return
        doc = self._read_all()
        doc[str(self.login)] = self.acct
        folder = os.path.dirname(self.file) or "."
        fd, tmp = tempfile.mkstemp(prefix=".fake-terminal-", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(doc, f, separators=(",", ":"), sort_keys=True)
            os.replace(tmp, self.file)
        except OSError:
            try:
                os.unlink(tmp)
            except OSError:
                pass

    # --- reading ----------------------------------------------------------------------------
    def _ticket(self):
        t = self.acct["next_ticket"]
        self.acct["next_ticket"] = t + 1
        return t

    def _usd(self, sym, amount, price):
        return amount if sym.usd_quote else amount / price

    def _profit(self, pos):
        sym = market.BY_NAME[pos["symbol"]]
        bid, ask = self.quotes.get(pos["symbol"], (pos["price_open"], pos["price_open"]))
        now = bid if pos["side"] == "buy" else ask
        diff = now - pos["price_open"] if pos["side"] == "buy" else pos["price_open"] - now
        return round(self._usd(sym, diff * sym.contract * pos["volume"], now), 2)

    def _margin(self, symbol, volume, price):
        sym = market.BY_NAME[symbol]
        notional = sym.contract * volume * (price if sym.usd_quote else 1.0)
        return notional / self.leverage

    def used_margin(self):
        return sum(self._margin(p["symbol"], p["volume"], p["price_open"])
                   for p in self.acct["positions"])

    def positions(self):
        out = []
        for p in self.acct["positions"]:
            bid, ask = self.quotes.get(p["symbol"], (p["price_open"], p["price_open"]))
            out.append(dict(p, price_current=bid if p["side"] == "buy" else ask,
                            profit=self._profit(p), swap=0.0))
        return out

    def orders(self):
        return [dict(o) for o in self.acct["orders"]]

    def deals(self, since):
        return [dict(d) for d in self.acct["deals"] if d["time_msc"] >= since * 1000]

    def account(self):
        balance = round(self.acct["balance"], 2)
        equity = round(balance + sum(self._profit(p) for p in self.acct["positions"]), 2)
        used = round(self.used_margin(), 2)
        return {"login": self.login, "server": self.server, "currency": "USD",
                "balance": balance, "equity": equity, "margin": used,
                "margin_free": round(equity - used, 2),
                "margin_level": round(equity / used * 100, 2) if used else 0.0,
                "leverage": self.leverage, "demo": self.demo, "name": "Fake Broker client"}

    def executed(self, nonce):
        return nonce in self.acct["nonces"]

    # --- trading ----------------------------------------------------------------------------
    def _deal(self, pos, entry, volume, price, profit, now_ms, reason):
        deal = {"ticket": self._ticket(), "order": pos["ticket"], "position": pos["ticket"],
                "symbol": pos["symbol"], "side": pos["side"] if entry == "in" else
                ("sell" if pos["side"] == "buy" else "buy"), "entry": entry, "volume": volume,
                "price": price, "profit": profit, "time_msc": now_ms, "nonce": pos["nonce"],
                "comment": pos.get("comment", ""), "reason": reason}
        self.acct["deals"].append(deal)
        return deal

    def _open(self, ticket, nonce, symbol, side, volume, price, sl, tp, comment, now_ms):
        pos = {"ticket": ticket, "symbol": symbol, "side": side, "volume": volume,
               "price_open": price, "sl": sl, "tp": tp, "time_msc": now_ms, "nonce": nonce,
               "comment": comment}
        self.acct["positions"].append(pos)
        return pos, self._deal(pos, "in", volume, price, 0.0, now_ms, "order")

    def _close(self, pos, volume, now_ms, reason):
        bid, ask = self.quotes.get(pos["symbol"], (pos["price_open"], pos["price_open"]))
        price = bid if pos["side"] == "buy" else ask
        part = dict(pos, volume=volume)
        profit = self._profit(part)
        self.acct["balance"] += profit
        deal = self._deal(pos, "out", volume, price, profit, now_ms, reason)
        left = round(pos["volume"] - volume, 2)
        if left <= 0:
            self.acct["positions"].remove(pos)
        else:
            pos["volume"] = left
        return deal

    def _find(self, kind, ticket):
        for item in self.acct[kind]:
            if item["ticket"] == ticket:
                return item
        return None

    def order(self, payload, now_ms):
        """Runs one signed payload; the result object of the order_request reply."""
        nonce = payload.get("nonce")
        action = payload.get("action", "open")
        if action == "modify":
            return self._modify(payload)
        if action == "close":
            pos = self._find("positions", payload.get("ticket"))
            if pos is None:
                return refusal(INVALID, "Position not found")
            volume = payload.get("volume") or pos["volume"]
            if not isinstance(volume, (int, float)) or volume <= 0 or volume > pos["volume"]:
                return refusal(INVALID_VOLUME, "Invalid volume")
            deal = self._close(pos, round(float(volume), 2), now_ms, "close")
            self.acct["nonces"].append(nonce)
            self.save()
            return {"ok": True, "retcode": DONE, "comment": "Request executed",
                    "order": pos["ticket"], "deal": deal["ticket"], "price": deal["price"],
                    "volume": deal["volume"], "nonce": nonce}
        symbol = payload.get("symbol")
        sym = market.BY_NAME.get(symbol) if isinstance(symbol, str) else None
        side, kind = payload.get("side"), payload.get("kind", "market")
        if sym is None or side not in ("buy", "sell") or kind not in ("market", "limit", "stop"):
            return refusal(INVALID, "Invalid request")
        volume = payload.get("volume")
        steps = round(volume / 0.01) if isinstance(volume, (int, float)) else -1
        if steps < 1 or steps > 10000 or abs(steps * 0.01 - volume) > 1e-9:
            return refusal(INVALID_VOLUME, "Invalid volume")
        volume = round(steps * 0.01, 2)
        if symbol not in self.quotes:
            return refusal(MARKET_CLOSED, "Market closed")
        bid, ask = self.quotes[symbol]
        if kind == "market":
            price = ask if side == "buy" else bid
        else:
            price = payload.get("price")
            if not isinstance(price, (int, float)) or price <= 0:
                return refusal(INVALID_PRICE, "Invalid price")
            # A limit waits for a better price than the market's, a stop for a worse one.
            better = price < ask if side == "buy" else price > bid
            if better != (kind == "limit"):
                return refusal(INVALID_PRICE, "Invalid price")
        sl, tp = payload.get("sl"), payload.get("tp")
        for level, below in ((sl, side == "buy"), (tp, side != "buy")):
            if level is None:
                continue
            if not isinstance(level, (int, float)) or (level >= price if below else level <= price):
                return refusal(INVALID_STOPS, "Invalid stops")
        margin = self._margin(symbol, volume, price)
        if margin > self.account()["margin_free"]:
            return refusal(NO_MONEY, "No money")
        ticket = self._ticket()
        comment = payload.get("comment") if isinstance(payload.get("comment"), str) else ""
        self.acct["nonces"].append(nonce)
        if kind == "market":
            _, deal = self._open(ticket, nonce, symbol, side, volume, price, sl, tp, comment, now_ms)
            self.save()
            return {"ok": True, "retcode": DONE, "comment": "Request executed", "order": ticket,
                    "deal": deal["ticket"], "position": ticket, "price": price, "volume": volume,
                    "nonce": nonce}
        self.acct["orders"].append({"ticket": ticket, "symbol": symbol, "side": side,
                                    "kind": kind, "volume": volume, "price": price, "sl": sl,
                                    "tp": tp, "time_msc": now_ms, "nonce": nonce,
                                    "comment": comment})
        self.save()
        return {"ok": True, "retcode": PLACED, "comment": "Order placed", "order": ticket,
                "price": price, "volume": volume, "nonce": nonce}

    def _modify(self, payload):
        ticket = payload.get("ticket")
        item = self._find("positions", ticket) or self._find("orders", ticket)
        if item is None:
            return refusal(INVALID, "Invalid ticket")
        ref = item.get("price_open", item.get("price"))
        if "price" in payload and "kind" in item:
            ref = payload["price"]
        below = item["side"] == "buy"
        for key, under in (("sl", below), ("tp", not below)):
            level = payload.get(key, item[key])
            if level is not None and (not isinstance(level, (int, float))
                                      or (level >= ref if under else level <= ref)):
                return refusal(INVALID_STOPS, "Invalid stops")
        for key in ("sl", "tp"):
            if key in payload:
                item[key] = payload[key]
        if "kind" in item and isinstance(payload.get("price"), (int, float)):
            item["price"] = payload["price"]
        self.acct["nonces"].append(payload.get("nonce"))
        self.save()
        return {"ok": True, "retcode": DONE, "comment": "Request executed", "order": ticket,
                "nonce": payload.get("nonce")}

    def close_many(self, tickets, now_ms):
        results = []
        for t in tickets:
            pos = self._find("positions", t)
            if pos is None:
                results.append({"ticket": t, **refusal(INVALID, "Position not found")})
                continue
            deal = self._close(pos, pos["volume"], now_ms, "close")
            results.append({"ticket": t, "ok": True, "retcode": DONE, "price": deal["price"],
                            "deal": deal["ticket"]})
        self.save()
        return results

    def cancel(self, ticket):
        order = self._find("orders", ticket)
        if order is None:
            return refusal(INVALID, "Order not found")
        self.acct["orders"].remove(order)
        self.save()
        return {"ok": True, "retcode": DONE, "order": ticket}

    def flatten(self, now_ms):
        closed = self.close_many([p["ticket"] for p in list(self.acct["positions"])], now_ms)
        cancelled = [o["ticket"] for o in self.acct["orders"]]
        self.acct["orders"] = []
        self.save()
        return {"ok": True, "closed": closed, "cancelled": cancelled}

    def on_tick(self, symbol, bid, ask, now_ms):
        """Pending orders, stops and targets of the symbol that this quote triggers."""
        self.quotes[symbol] = (bid, ask)
        changed = False
        for o in [o for o in self.acct["orders"] if o["symbol"] == symbol]:
            px = ask if o["side"] == "buy" else bid
            if o["side"] == "buy":
                hit = px <= o["price"] if o["kind"] == "limit" else px >= o["price"]
            else:
                hit = px >= o["price"] if o["kind"] == "limit" else px <= o["price"]
            if hit:
                self.acct["orders"].remove(o)
                self._open(o["ticket"], o["nonce"], symbol, o["side"], o["volume"], px, o["sl"],
                           o["tp"], o["comment"], now_ms)
                changed = True
        for p in [p for p in self.acct["positions"] if p["symbol"] == symbol]:
            px = bid if p["side"] == "buy" else ask
            up = p["side"] == "buy"
            if p["sl"] is not None and (px <= p["sl"] if up else px >= p["sl"]):
                self._close(p, p["volume"], now_ms, "sl")
                changed = True
            elif p["tp"] is not None and (px >= p["tp"] if up else px <= p["tp"]):
                self._close(p, p["volume"], now_ms, "tp")
                changed = True
        if changed:
            self.save()
