"""The bridge's start, its link and its market data, through its own socket."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import (BRIDGE_DIR, GATE_KEY, OTHER_GROUP, PASSWORD, SECRETS, TOKEN,
                      proc_owner_shows_non_dumpable, secrets_pipe)
from mt5d import market


@pytest.mark.parametrize("fake", [None, "true", "01", "0"])
def test_without_test_mode_the_bridge_says_the_terminal_is_missing(bridge, fake):
    peer = bridge(MT5D_FAKE=fake)
    assert peer.first_line() == {"type": "fatal",
                                 "error": "MetaTrader 5 is not available on this PC"}
    assert peer.wait_exit() == 1


@pytest.mark.parametrize("knob, first, code", [
    ("fatal", {"type": "fatal", "error": "the terminal refused the sign-in"}, 1),
    ("crash", None, 1),
    ("exit", None, 0),
    ("noport", {"type": "ready"}, None),
])
def test_start_knobs(bridge, knob, first, code):
    peer = bridge(MT5D_FAKE_START=knob)
    line = peer.proc.stdout.readline()
    assert (json.loads(line) if line else None) == first
    if code is not None:
        assert peer.wait_exit() == code
    if knob == "crash":
        assert peer.log_text().strip().splitlines()[-1] == \
            "RuntimeError: the terminal crashed while starting"


def test_a_silent_start_never_announces_a_port(bridge):
    peer = bridge(MT5D_FAKE_START="silent")
    time.sleep(0.5)
    assert peer.proc.poll() is None
    os.set_blocking(peer.proc.stdout.fileno(), False)
    assert not peer.proc.stdout.read()


def test_the_secrets_come_on_a_descriptor_that_is_closed_and_the_bridge_is_non_dumpable(bridge):
    # Secrets left in the environment by an older host are not taken.
    peer = bridge(popen=OTHER_GROUP, secrets=json.dumps({"token": "fd-token", "gate_key": GATE_KEY}),
                  MT5D_TOKEN=TOKEN)
    peer.connect()
    assert peer.request("hello", token=TOKEN)["error"] == "wrong token"
    assert peer.request("hello", token="fd-token")["type"] == "hello"
    pid = peer.proc.pid
    # Read and closed at start; non-dumpable, so no other process of the user reads its memory,
    # environment or descriptors.
    assert not os.path.exists(f"/proc/{pid}/fd/{peer.env['MT5D_SECRETS_FD']}")
    assert proc_owner_shows_non_dumpable(pid) is True

    # The check tells the two apart: a plain child of the same group is dumpable.
    plain = subprocess.Popen(["sleep", "30"], **OTHER_GROUP)
    try:
        time.sleep(0.2)
        assert proc_owner_shows_non_dumpable(plain.pid) is False
    finally:
        plain.kill()
        plain.wait()


@pytest.mark.parametrize("secrets", [
    None,                                   # no descriptor at all
    "not json",
    json.dumps(["token", "key"]),
    json.dumps({"gate_key": GATE_KEY}),     # no token
    json.dumps({"token": "", "gate_key": GATE_KEY}),
    json.dumps({"token": 7, "gate_key": GATE_KEY}),
])
def test_without_its_secrets_the_bridge_does_not_start(bridge, secrets):
    peer = bridge(secrets=secrets or "", **({"MT5D_SECRETS_FD": None} if secrets is None else {}))
    assert peer.first_line() == {"type": "fatal",
                                 "error": "the bridge's token and keys did not arrive on "
                                          "MT5D_SECRETS_FD"}
    assert peer.wait_exit() == 1


def test_everything_before_a_right_hello_is_refused(bridge):
    peer = bridge()
    peer.connect()
    assert peer.request("status")["error"] == "say hello first"
    assert peer.request("hello", token=TOKEN[:-1] + "x")["error"] == "wrong token"
    assert peer.request("symbols")["error"] == "say hello first"
    hello = peer.hello()
    assert hello["status"] == {"account_match": True, "login": 5551234,
                               "server": "FakeBroker-Demo", "demo": True, "terminal_up": True,
                               "algo_trading": True}
    status = peer.request("status")
    assert status["type"] == "status" and status["account_match"] is True
    assert peer.request("nonsense")["error"] == "unknown request"
    assert peer.request("account")["account"] == {
        "login": 5551234, "server": "FakeBroker-Demo", "currency": "USD", "balance": 10000.0,
        "equity": 10000.0, "margin": 0.0, "margin_free": 10000.0, "margin_level": 0.0,
        "leverage": 100, "demo": True, "name": "Fake Broker client"}


def test_the_broker_list_and_what_names_resolve_to(bridge):
    peer = bridge()
    peer.connect()
    peer.hello()
    symbols = peer.request("symbols")["symbols"]
    assert [(s["name"], s["digits"], s["visible"]) for s in symbols] == [
        ("EURUSDm", 5, True), ("GBPUSDm", 5, True), ("USDJPYm", 3, True), ("XAUUSDm", 2, True),
        ("US30.cash", 1, True), ("BTCUSDm", 2, True), ("COPPER", 4, True),
        ("EURUSD.micro", 5, False)]
    for s in symbols:
        assert s["point"] == pytest.approx(10.0 ** -s["digits"])
        assert s["trade_tick_size"] == s["point"] and s["trade_tick_value"] > 0
    resolved = peer.request("subscribe", symbols=[
        "XAUUSD", "EURUSD", "US30", "BTCUSD", "COPPER", "EURUSD.micro", "USOIL", 7])["resolved"]
    assert resolved == {"XAUUSD": "XAUUSDm", "EURUSD": "EURUSDm", "US30": "US30.cash",
                        "BTCUSD": "BTCUSDm", "COPPER": "COPPER", "EURUSD.micro": "EURUSD.micro"}


def test_ticks_and_bar_pushes_stream_for_subscribed_names(bridge):
    peer = bridge(MT5D_FAKE_TICK_MS=None)  # the terminal's own pace
    peer.connect()
    peer.hello()
    peer.request("subscribe", symbols=["USDJPY"])
    started = time.time()
    ticks = [peer.push("tick") for _ in range(4)]
    elapsed = time.time() - started
    assert 0.6 < elapsed < 2.5  # four ticks, a quarter second apart
    for t in ticks:
        assert t["symbol"] == "USDJPYm" and t["ask"] > t["bid"] > 100
        assert isinstance(t["time_msc"], int)
        assert round(t["bid"], 3) == t["bid"]
    bar = peer.push("bar")
    assert bar["symbol"] == "USDJPYm" and bar["timeframe"] == "M1"
    assert bar["bar"]["time"] % 60 == 0


def test_bars_are_deterministic_aligned_and_reach_200000_back(bridge):
    peer = bridge()
    peer.connect()
    peer.hello()
    first = peer.request("bar", symbol="EURUSDm", timeframe="H1", count=50)["bars"]
    again = peer.request("bar", symbol="EURUSDm", timeframe="H1", count=50)["bars"]
    assert len(first) == 50 and first[:-1] == again[:-1]
    for row in first:
        assert row["time"] % 3600 == 0
        assert row["low"] <= min(row["open"], row["close"]) <= max(row["open"], row["close"]) \
            <= row["high"]
    assert [b["time"] for b in first] == sorted(b["time"] for b in first)
    deep = peer.request("bar", symbol="XAUUSDm", timeframe="M1", count=10 ** 7)["bars"]
    assert len(deep) == market.HISTORY_BARS
    older = peer.request("bar", symbol="XAUUSDm", timeframe="M1", before=deep[0]["time"],
                         count=10)["bars"]
    assert older == []
    page = peer.request("bar", symbol="XAUUSDm", timeframe="M1", before=deep[100]["time"],
                        count=10)["bars"]
    assert page == deep[90:100]
    since = peer.request("bar", symbol="XAUUSDm", timeframe="M1", since=deep[5]["time"] - 1,
                         until=deep[7]["time"])["bars"]
    assert since == deep[5:8]
    assert peer.request("bar", symbol="NOPE", timeframe="M1", count=1)["error"] == \
        "unknown symbol"
    assert peer.request("bar", symbol="EURUSDm", timeframe="M2", count=1)["error"] == \
        "unknown timeframe"


def test_the_bridge_ends_with_its_client(bridge):
    peer = bridge()
    peer.connect()
    peer.hello()
    peer.hang_up()
    assert peer.wait_exit() == 0


def test_the_bridge_ends_with_its_parent(tmp_path):
    # A parent that starts the bridge and is then killed with -9.
    fd = secrets_pipe(json.dumps(SECRETS))
    env = dict(os.environ, MT5D_FAKE="1", MT5D_SECRETS_FD=str(fd), MT5D_LOGIN="1",
               MT5D_PATH=str(tmp_path / "terminal64.exe"))
    code = ("import subprocess,sys,time;"
            "p=subprocess.Popen([sys.executable,'-m','mt5d'],stdout=subprocess.PIPE,"
            "pass_fds=(%d,));" % fd +
            "sys.stdout.write(str(p.pid)+'\\n');sys.stdout.flush();p.stdout.readline();"
            "time.sleep(60)")
    parent = subprocess.Popen([sys.executable, "-c", code], cwd=BRIDGE_DIR, env=env,
                              stdout=subprocess.PIPE, pass_fds=(fd,))
    os.close(fd)
    child = int(parent.stdout.readline())
    time.sleep(0.5)
    parent.send_signal(signal.SIGKILL)
    parent.wait()
    for _ in range(100):
        try:
            os.kill(child, 0)
        except ProcessLookupError:
            break
        # Reaped by init once it has ended; a zombie counts as ended.
        with open(f"/proc/{child}/stat") as f:
            if f.read().split(") ")[1].startswith("Z"):
                break
        time.sleep(0.05)
    else:
        pytest.fail("the bridge outlived its parent")
    parent.stdout.close()


def test_the_log_never_holds_a_secret(bridge, tmp_path):
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"orders": ["reject"]}))
    peer = bridge(MT5D_FAKE_SCRIPT=str(script), MT5D_FAKE_FINGERPRINTS=str(tmp_path / "fp"))
    peer.connect()
    peer.request("hello", token="wrong")
    peer.hello()
    peer.request("subscribe", symbols=["EURUSD"])
    peer.push("tick")
    peer.order(nonce=1, symbol="EURUSDm", side="buy", volume=0.1)
    peer.order(key="cd" * 32, nonce=2, symbol="EURUSDm", side="buy", volume=0.1)
    peer.hang_up()
    peer.wait_exit()
    log = peer.log_text()
    assert "listening" in log and "signature" in log
    for secret in (TOKEN, GATE_KEY, PASSWORD):
        assert secret not in log
    fp = (tmp_path / "fp").read_text()
    assert GATE_KEY not in fp and TOKEN not in fp
    import hashlib
    assert "gate_key=" + hashlib.sha256(GATE_KEY.encode()).hexdigest() in fp


def test_script_changes_the_link_and_the_signed_in_account(bridge, tmp_path):
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"login": 777, "algo_trading": False}))
    peer = bridge(MT5D_FAKE_SCRIPT=str(script))
    peer.connect()
    status = peer.hello()["status"]
    assert status["account_match"] is False and status["login"] == 777
    assert status["algo_trading"] is False
    script.write_text(json.dumps({"link": "silent"}))
    time.sleep(0.2)
    peer.sock.settimeout(1)
    with pytest.raises(OSError):
        peer.request("status")
    script.write_text(json.dumps({"link": "exit"}))
    assert peer.wait_exit() == 3


def test_a_dropped_link_ends_the_bridge(bridge, tmp_path):
    script = tmp_path / "script.json"
    peer = bridge(MT5D_FAKE_SCRIPT=str(script))
    peer.connect()
    peer.hello()
    script.write_text(json.dumps({"link": "drop"}))
    assert peer.request("status") is None
    assert peer.wait_exit() == 0


def test_a_muted_hello_gets_no_answer(bridge):
    peer = bridge(MT5D_FAKE_START="mute")
    peer.connect()
    peer.sock.settimeout(0.5)
    with pytest.raises(OSError):
        peer.request("hello", token=TOKEN)


@pytest.mark.parametrize("name, rank", [
    ("eurusd", 1), ("EURUSDm", 1), ("EURUSD.micro", None), ("US30.cash", 4), ("US300", None),
    ("UK1000", None), ("GER40Cash", 18), ("XAUUSD", 0), ("COPPER", None)])
def test_preferred_rank(name, rank):
    assert market.rank(name) == rank
