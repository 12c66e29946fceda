"""The bridge as the host starts it: `python -m mt5d` in the bridge folder, spoken to over its
socket."""
import hashlib
import hmac
import json
import os
import socket
import subprocess
import sys
import time

import pytest

BRIDGE_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "bridge")
sys.path.insert(0, BRIDGE_DIR)

TOKEN = "t" * 48
GATE_KEY = "ab" * 32


class Peer:
    """One running bridge and the host's end of its socket."""

    def __init__(self, tmp_path, **env):
        self.tmp = tmp_path
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith("MT5D_"):
                del self.env[name]
        self.env.update({"MT5D_FAKE": "1", "MT5D_TOKEN": TOKEN, "MT5D_GATE_KEY": GATE_KEY,
                         "MT5D_LOGIN": "5551234", "MT5D_SERVER": "FakeBroker-Demo",
                         "MT5D_PASSWORD": "pw-secret-9", "MT5D_FAKE_TICK_MS": "50",
                         "MT5D_PATH": str(tmp_path / "terminal64.exe"), "PYTHONUNBUFFERED": "1"})
        self.env.update({k: v for k, v in env.items() if v is not None})
        for k, v in env.items():
            if v is None:
                self.env.pop(k, None)
        self.log_path = tmp_path / "mt5d.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([sys.executable, "-m", "mt5d"], cwd=BRIDGE_DIR,
                                     env=self.env, stdout=subprocess.PIPE, stderr=self.log,
                                     stdin=subprocess.DEVNULL)
        self.sock = None
        self.file = None
        self.next_id = 1
        self.pushes = []

    def first_line(self):
        return json.loads(self.proc.stdout.readline())

    def connect(self):
        ready = self.first_line()
        assert ready["type"] == "ready", ready
        self.sock = socket.create_connection(("127.0.0.1", ready["port"]), timeout=10)
        self.file = self.sock.makefile("rwb")
        return ready

    def read(self):
        line = self.file.readline()
        if not line:
            return None
        return json.loads(line)

    def request(self, kind, wait=10, **members):
        """The reply to one request; TimeoutError when none comes within the wait."""
        deadline = time.time() + wait
        rid = self.next_id
        self.next_id += 1
        self.file.write((json.dumps(dict(members, type=kind, id=rid)) + "\n").encode())
        self.file.flush()
        while True:
            if time.time() > deadline:
                raise TimeoutError(kind)
            msg = self.read()
            if msg is None:
                return None
            if msg.get("id") == rid:
                return msg
            self.pushes.append(msg)

    def hello(self):
        reply = self.request("hello", token=TOKEN)
        assert reply["type"] == "hello", reply
        return reply

    def push(self, kind, timeout=5):
        """The next push of the kind, reading on."""
        deadline = time.time() + timeout
        for i, msg in enumerate(self.pushes):
            if msg.get("type") == kind:
                return self.pushes.pop(i)
        while time.time() < deadline:
            msg = self.read()
            if msg is None:
                return None
            if msg.get("type") == kind:
                return msg
        return None

    def order(self, key=GATE_KEY, wait=10, **payload):
        text = json.dumps(payload, separators=(",", ":"))
        sig = hmac.new(bytes.fromhex(key), text.encode(), hashlib.sha256).hexdigest()
        return self.request("order_request", wait=wait, payload=text, sig=sig)["result"]

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def hang_up(self):
        if self.sock:
            self.file.close()
            self.sock.close()
            self.sock = None

    def close(self):
        self.hang_up()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()

    def log_text(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")


@pytest.fixture
def bridge(tmp_path):
    peers = []

    def start(**env):
        peer = Peer(tmp_path, **env)
        peers.append(peer)
        return peer

    yield start
    for p in peers:
        p.close()
