"""Orders on the simulated terminal: signatures, fills, refusals, triggers, nonces and the
terminal's own state file."""
import json

import pytest

from conftest import GATE_KEY


def live(bridge, tmp_path, script=None, **env):
    if script is not None:
        (tmp_path / "script.json").write_text(json.dumps(script))
        env["MT5D_FAKE_SCRIPT"] = str(tmp_path / "script.json")
    peer = bridge(**env)
    peer.connect()
    peer.hello()
    peer.request("subscribe", symbols=["EURUSD", "XAUUSD"])
    quote = peer.push("tick")
    assert quote is not None
    return peer


def quote_of(peer, symbol):
    while True:
        t = peer.push("tick")
        if t["symbol"] == symbol:
            return t


def test_orders_need_the_gate_keys_signature(bridge, tmp_path):
    peer = live(bridge, tmp_path)
    assert peer.order(key="00" * 32, nonce=1, symbol="EURUSDm", side="buy",
                      volume=0.1)["refused"] == "invalid signature"
    unsigned = peer.request("order_request", payload='{"nonce":2}', sig=None)["result"]
    assert unsigned["ok"] is False and unsigned["refused"] == "invalid signature"
    assert peer.request("positions")["positions"] == []


def test_a_market_order_fills_at_the_quote_and_keeps_its_ticket_and_nonce(bridge, tmp_path):
    peer = live(bridge, tmp_path, MT5D_FAKE_TICK_MS="1000")
    tick = quote_of(peer, "EURUSDm")
    buy = peer.order(nonce=11, symbol="EURUSDm", side="buy", volume=0.1)
    sell = peer.order(nonce=12, symbol="EURUSDm", side="sell", volume=0.2, comment="hedge")
    assert buy["ok"] and buy["retcode"] == 10009 and buy["price"] == tick["ask"]
    assert sell["ok"] and sell["price"] == tick["bid"]
    positions = {p["ticket"]: p for p in peer.request("positions")["positions"]}
    assert positions[buy["order"]]["nonce"] == 11 and positions[buy["order"]]["volume"] == 0.1
    assert positions[sell["order"]]["comment"] == "hedge"
    deals = peer.request("history", **{"from": 0})["deals"]
    assert [(d["order"], d["nonce"], d["entry"]) for d in deals] == [
        (buy["order"], 11, "in"), (sell["order"], 12, "in")]
    again = peer.order(nonce=11, symbol="EURUSDm", side="buy", volume=0.1)
    assert again == {"ok": False, "retcode": 10006, "refused": "nonce already executed",
                     "comment": "nonce already executed"}
    assert len(peer.request("positions")["positions"]) == 2


@pytest.mark.parametrize("order, code", [
    ({"volume": 0.015}, 10014),
    ({"volume": 0}, 10014),
    ({"volume": 500}, 10014),
    ({"sl": 9.0}, 10016),  # a buy's stop above the price
    ({"tp": 0.5}, 10016),
    ({"volume": 99, "symbol": "XAUUSDm"}, 10019),
    ({"symbol": "NOPE"}, 10013),
    ({"symbol": "GBPUSDm"}, 10018),  # not streaming, so no price
    ({"kind": "limit", "price": 9.0}, 10015),  # a buy limit above the market
    ({"kind": "stop", "price": 0.5}, 10015),
])
def test_refusals_carry_terminal_codes(bridge, tmp_path, order, code):
    peer = live(bridge, tmp_path)
    payload = dict({"nonce": 5, "symbol": "EURUSDm", "side": "buy", "volume": 0.1}, **order)
    result = peer.order(**payload)
    assert result["ok"] is False and result["retcode"] == code, result
    assert result["refused"] == result["comment"]


@pytest.mark.parametrize("outcome, code", [("requote", 10004), ("reject", 10006),
                                           ("closed", 10018)])
def test_scripted_outcomes_come_in_order(bridge, tmp_path, outcome, code):
    peer = live(bridge, tmp_path, script={"orders": [outcome, "fill"]})
    first = peer.order(nonce=1, symbol="EURUSDm", side="buy", volume=0.1)
    second = peer.order(nonce=1, symbol="EURUSDm", side="buy", volume=0.1)
    assert first["retcode"] == code and second["ok"] is True


def test_a_hung_order_gets_no_answer(bridge, tmp_path):
    peer = live(bridge, tmp_path, script={"orders": ["hang"]})
    with pytest.raises(TimeoutError):
        peer.order(wait=0.6, nonce=1, symbol="EURUSDm", side="buy", volume=0.1)
    assert peer.request("positions")["positions"] == []


@pytest.mark.parametrize("outcome, filled", [("exit_before", False), ("exit_after", True)])
def test_a_terminal_that_goes_away_around_the_fill(bridge, tmp_path, outcome, filled):
    peer = live(bridge, tmp_path, script={"orders": [outcome]})
    assert peer.request("order_request", payload="x", sig="y")["result"]["ok"] is False
    text = json.dumps({"nonce": 9, "symbol": "EURUSDm", "side": "buy", "volume": 0.1},
                      separators=(",", ":"))
    import hashlib
    import hmac
    sig = hmac.new(bytes.fromhex(GATE_KEY), text.encode(), hashlib.sha256).hexdigest()
    peer.file.write((json.dumps({"type": "order_request", "id": 99, "payload": text,
                                 "sig": sig}) + "\n").encode())
    peer.file.flush()
    assert peer.wait_exit() == 3
    # The terminal outlives its bridge: the next bridge sees what it did, and the nonce holds.
    peer2 = live(bridge, tmp_path)
    assert len(peer2.request("positions")["positions"]) == (1 if filled else 0)
    retry = peer2.order(nonce=9, symbol="EURUSDm", side="buy", volume=0.1)
    assert retry["ok"] is (not filled)


def test_pending_orders_stops_and_targets_trigger_on_ticks(bridge, tmp_path):
    path = [1.1000] * 4 + [1.0950] * 4 + [1.1100] * 4 + [1.0800] * 30
    peer = live(bridge, tmp_path, script={"prices": {"EURUSDm": path}})
    limit = peer.order(nonce=1, symbol="EURUSDm", side="buy", kind="limit", price=1.0960,
                       volume=0.1, tp=1.1050)
    stop = peer.order(nonce=2, symbol="EURUSDm", side="sell", kind="stop", price=1.0900,
                      volume=0.1, sl=1.1200)
    assert limit["retcode"] == 10008 and stop["retcode"] == 10008
    assert len(peer.request("orders")["orders"]) == 2
    for _ in range(30):
        peer.push("tick")
    deals = peer.request("history", **{"from": 0})["deals"]
    # The limit fills on the dip and its target closes it on the rise; the stop sells the fall.
    assert [(d["position"], d["entry"], d["reason"]) for d in deals] == [
        (limit["order"], "in", "order"), (limit["order"], "out", "tp"),
        (stop["order"], "in", "order")]
    positions = peer.request("positions")["positions"]
    assert [p["ticket"] for p in positions] == [stop["order"]]
    assert positions[0]["nonce"] == 2
    account = peer.request("account")["account"]
    assert account["balance"] > 10000  # the target paid


def test_close_many_cancel_and_flatten(bridge, tmp_path):
    peer = live(bridge, tmp_path)
    a = peer.order(nonce=1, symbol="EURUSDm", side="buy", volume=0.1)["order"]
    b = peer.order(nonce=2, symbol="XAUUSDm", side="sell", volume=0.01)["order"]
    c = peer.order(nonce=3, symbol="EURUSDm", side="buy", volume=0.1)["order"]
    pend = peer.order(nonce=4, symbol="EURUSDm", side="buy", kind="limit", price=0.9,
                      volume=0.1)["order"]
    pend2 = peer.order(nonce=5, symbol="EURUSDm", side="sell", kind="limit", price=1.9,
                       volume=0.1)["order"]
    results = peer.request("close_many", tickets=[a, 424242])["results"]
    assert [r["ok"] for r in results] == [True, False]
    assert peer.request("cancel", ticket=pend)["ok"] is True
    assert peer.request("cancel", ticket=pend)["ok"] is False
    flat = peer.request("flatten")
    assert sorted(r["ticket"] for r in flat["closed"]) == sorted([b, c])
    assert flat["cancelled"] == [pend2]
    assert peer.request("positions")["positions"] == []
    assert peer.request("orders")["orders"] == []


def test_a_real_account_trades_only_when_allowed(bridge, tmp_path):
    refused = live(bridge, tmp_path, MT5D_FAKE_REAL="1")
    assert refused.request("status")["demo"] is False
    assert refused.order(nonce=1, symbol="EURUSDm", side="buy", volume=0.1)["retcode"] == 10017
    refused.close()
    allowed = live(bridge, tmp_path, MT5D_FAKE_REAL="1", MT5D_ALLOW_REAL="1")
    assert allowed.order(nonce=1, symbol="EURUSDm", side="buy", volume=0.1)["ok"] is True


def test_algo_trading_off_refuses_orders(bridge, tmp_path):
    peer = live(bridge, tmp_path, script={"algo_trading": False})
    assert peer.order(nonce=1, symbol="EURUSDm", side="buy", volume=0.1)["retcode"] == 10027


def test_the_state_file_is_keyed_by_login(bridge, tmp_path):
    one = live(bridge, tmp_path)
    one.order(nonce=1, symbol="EURUSDm", side="buy", volume=0.1)
    one.close()
    other = live(bridge, tmp_path, MT5D_LOGIN="999")
    assert other.request("positions")["positions"] == []
    other.order(nonce=1, symbol="EURUSDm", side="sell", volume=0.2)
    other.close()
    doc = json.loads((tmp_path / "tovik-fake-terminal.json").read_text())
    assert sorted(doc) == ["5551234", "999"]
    assert len(doc["5551234"]["positions"]) == 1
