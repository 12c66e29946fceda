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


PASSWORD = "pw-secret-9"
SECRETS = {"token": TOKEN, "gate_key": GATE_KEY, "password": PASSWORD}


def secrets_pipe(text):
    """The read end of a pipe that holds `text`, as the host hands the bridge its secrets."""
    r, w = os.pipe()
    os.write(w, text.encode())
    os.close(w)
    return r


def proc_owner_shows_non_dumpable(pid):
    """Whether the kernel shows the process as non-dumpable: its /proc entries then belong to
    root instead of to its own user and group. Only a process whose effective user or group is
    not root tells the two apart (None otherwise)."""
    ids = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Uid", "Gid"):
                ids[key] = int(rest.split()[1])
    if ids["Uid"] == 0 and ids["Gid"] == 0:
        return None
    st = os.stat(f"/proc/{pid}/environ")
    return (st.st_uid, st.st_gid) == (0, 0)


def environ_of(pid):
    """What another process of the user reads of the process's environment (nothing when the
    kernel refuses)."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read()
    except PermissionError:
        return b""


# As root the children run in another group, so that a non-dumpable one can be told apart.
OTHER_GROUP = {"group": 65534, "extra_groups": []} if os.getuid() == 0 else {}


class Peer:
    """One running bridge and the host's end of its socket."""

    def __init__(self, tmp_path, secrets=json.dumps(SECRETS), popen=None, **env):
        self.tmp = tmp_path
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith("MT5D_"):
                del self.env[name]
        fd = secrets_pipe(secrets)
        self.env.update({"MT5D_FAKE": "1", "MT5D_SECRETS_FD": str(fd),
                         "MT5D_LOGIN": "5551234", "MT5D_SERVER": "FakeBroker-Demo",
                         "MT5D_FAKE_TICK_MS": "50",
                         "MT5D_PATH": str(tmp_path / "terminal64.exe"), "PYTHONUNBUFFERED": "1"})
        self.env.update({k: v for k, v in env.items() if v is not None})
        for k, v in env.items():
            if v is None:
                self.env.pop(k, None)
        self.log_path = tmp_path / "mt5d.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([sys.executable, "-m", "mt5d"], cwd=BRIDGE_DIR,
                                     env=self.env, stdout=subprocess.PIPE, stderr=self.log,
                                     stdin=subprocess.DEVNULL, pass_fds=(fd,), **(popen or {}))
        os.close(fd)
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
