"""Client of the window's test hook (TOVIK_TEST_CONTROL): one command a line, one answer a line."""
import json
import socket
import time


class ControlError(Exception):
    pass


def command(path, line, timeout=30.0):
    """Sends one command and returns the decoded answer; raises ControlError on "error ..."."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(line.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    text = data.decode().rstrip("\n")
    if text.startswith("ok "):
        return json.loads(text[3:])
    raise ControlError(text or "no answer")


def evaluate(path, script, timeout=30.0):
    """Runs `script` as the body of an async function in the main page; returns its JSON result."""
    return command(path, "eval " + json.dumps(script), timeout)


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            value = predicate()
            if value:
                return value
            last = value
        except (OSError, ControlError) as err:
            last = err
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")
