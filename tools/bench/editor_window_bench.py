"""Editor window figures: from the tray entry to the editor page ready (a second window on the
warm web context), next to the main window's start to its page ready in the same run. Run by
`tools/bench/window_bench.sh editor_window_bench.py`."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
from control import command, evaluate, wait_for  # noqa: E402

HOST = os.environ.get("TOVIK_HOST_BIN", os.path.join(ROOT, "build", "tovik-markets"))
RUNS = int(os.environ.get("BENCH_STARTS", "5"))

MAIN_READY = """
const accept = document.getElementById('termsAccept');
if (accept) accept.click();
return document.body.dataset.ready === '1';
"""
EDITOR_READY = "return document.body.dataset.ready === '1';"


def one(scratch, i):
    d = os.path.join(scratch, f"run{i}")
    os.makedirs(d)
    sock = os.path.join(d, "control")
    env = dict(os.environ, TOVIK_MARKETS_DATA=os.path.join(d, "data"), TOVIK_TEST_CONTROL=sock)
    log = open(os.path.join(d, "stderr.txt"), "w")
    t0 = time.monotonic()
    proc = subprocess.Popen([HOST], env=env, stdout=log, stderr=log)
    try:
        wait_for(lambda: os.path.exists(sock), 60, "the control socket")
        wait_for(lambda: evaluate(sock, MAIN_READY), 60, "the main page")
        main = time.monotonic() - t0
        t1 = time.monotonic()
        command(sock, "tray editor")
        wait_for(lambda: command(sock, "@editor eval " + json.dumps(EDITOR_READY)), 60, "the editor page")
        editor = time.monotonic() - t1
    finally:
        proc.kill()
        proc.wait(10)
    return main, editor


def main():
    scratch = tempfile.mkdtemp(prefix="tovik-editor-bench-")
    mains, editors = [], []
    for i in range(RUNS):
        m, e = one(scratch, i)
        mains.append(m)
        editors.append(e)
    m, e = statistics.median(mains), statistics.median(editors)
    print(f"main window start to page ready   {m * 1000:8.0f} ms (median of {RUNS}; polled every 0.1 s)")
    print(f"tray entry to editor page ready   {e * 1000:8.0f} ms   {e / m:5.2f} × the main window's start")
    return 0


if __name__ == "__main__":
    sys.exit(main())
