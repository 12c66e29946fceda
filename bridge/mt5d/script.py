"""The test script of the simulated terminal: a JSON file, read again whenever it changes.

{"orders": ["fill", "requote", "reject", "closed", "hang", "exit_before", "exit_after"],
 "prices": {"EURUSDm": [1.1, 1.1002]}, "link": "drop" | "exit" | "silent",
 "login": 4242, "algo_trading": false}
"""
import json
import os

OUTCOMES = ("fill", "requote", "reject", "closed", "hang", "exit_before", "exit_after")


class Script:
    def __init__(self, path):
        self.path = path
        self._seen = None
        self._outcomes = []

    def poll(self):
        """The members of a changed file, or None when it is unchanged, absent or unreadable."""
        if not self.path:
            return None
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
        except OSError:
            return None
        if raw == self._seen:
            return None
        self._seen = raw
        try:
            doc = json.loads(raw.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return None
        if not isinstance(doc, dict):
            return None
        change = {}
        orders = doc.get("orders")
        self._outcomes = [o for o in orders if o in OUTCOMES] if isinstance(orders, list) else []
        prices = doc.get("prices")
        if isinstance(prices, dict):
            change["prices"] = {k: v for k, v in prices.items()
                                if isinstance(v, list) and all(
                                    isinstance(p, (int, float)) for p in v)}
        if isinstance(doc.get("login"), int):
            change["login"] = doc["login"]
        if isinstance(doc.get("algo_trading"), bool):
            change["algo_trading"] = doc["algo_trading"]
        if doc.get("link") in ("drop", "exit", "silent"):
            change["link"] = doc["link"]
        return change

    def next_outcome(self):
        return self._outcomes.pop(0) if self._outcomes else "fill"
