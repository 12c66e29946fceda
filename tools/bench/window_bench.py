"""Window figures: start to first painted page, start to the main page booted and interactive, markets_call GET "/api/about" through the window's
page bridge (a page-side loop), and the host's resident memory at idle. Run by window_bench.sh."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
from control import ControlError, command, evaluate, wait_for  # noqa: E402

HOST = os.environ.get("TOVIK_HOST_BIN", os.path.join(ROOT, "build", "tovik-markets"))
STARTS = int(os.environ.get("BENCH_STARTS", "5"))
CALLS = int(os.environ.get("BENCH_CALLS", "2000"))

# WebKit gives pages a 1 ms timer, too coarse for one call, so the loop times groups of GROUP calls
# (per-call figures are a group's time / GROUP) as well as single calls (at the timer's step, for
# the tail). A resolved promise per call is the page-side reference of the same process.
GROUP = 10
LOOP = """
const n = %d, group = %d;
const shell = window.__TOVIK_SHELL__;
const args = {method: 'GET', path: '/api/about'};
for (let i = 0; i < 50; i++) await shell.invoke('markets_call', args);
const q = (a, f) => a[Math.min(a.length - 1, Math.floor(a.length * f))];
const groups = [], singles = [];
const started = performance.now();
for (let g = 0; g < n / group; g++) {
  const t = performance.now();
  for (let i = 0; i < group; i++) await shell.invoke('markets_call', args);
  groups.push((performance.now() - t) / group);
}
const total = performance.now() - started;
for (let i = 0; i < n; i++) {
  const t = performance.now();
  await shell.invoke('markets_call', args);
  singles.push(performance.now() - t);
}
const r0 = performance.now();
for (let i = 0; i < n; i++) await Promise.resolve(args);
const reference = performance.now() - r0;
groups.sort((a, b) => a - b);
singles.sort((a, b) => a - b);
return {p50: q(groups, 0.5), p99: q(groups, 0.99), single_p50: q(singles, 0.5),
        single_p99: q(singles, 0.99), single_max: singles[n - 1], mean: total / n,
        reference_mean: reference / n};
"""


def status_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start(scratch, i):
    d = os.path.join(scratch, f"run{i}")
    os.makedirs(d)
    sock = os.path.join(d, "control")
    env = dict(os.environ, TOVIK_MARKETS_DATA=os.path.join(d, "data"), TOVIK_TEST_CONTROL=sock)
    log = open(os.path.join(d, "stderr.txt"), "w")
    t0 = time.time()
    proc = subprocess.Popen([HOST], env=env, stdout=log, stderr=log)
    wait_for(lambda: os.path.exists(sock), 60, "the control socket")
    built = time.time() - t0  # within the poll step of 0.1 s
    painted = wait_for(lambda: command(sock, "painted"), 60, "the first paint")
    ready, in_page = booted(sock, t0)
    return proc, sock, painted / 1e6 - t0, built, ready, in_page


# Accepts the terms when asked; once the boot is done, its figures from the page's marks, with the
# time the terms screen waited for the answer taken out.
BOOTED = """
const accept = document.getElementById('termsAccept');
if (accept) accept.click();
if (document.body.dataset.ready !== '1') return null;
const m = (n) => performance.getEntriesByName(n)[0].startTime;
const wait = m('tovik:terms-done') - m('tovik:terms-asked');
return {origin: performance.timeOrigin, ready: m('tovik:ready') - wait, wait};
"""


def booted(sock, t0):
    b = wait_for(lambda: evaluate(sock, BOOTED), 60, "the main page to boot")
    return (b["origin"] + b["ready"]) / 1000 - t0, b["ready"] / 1000


def quit(proc, sock):
    try:
        command(sock, "tray quit")
    except (OSError, ControlError):
        pass  # the process may end before the answer is read
    proc.wait(30)


def main():
    scratch = tempfile.mkdtemp(prefix="tovik-window-bench-")
    firsts, builts, readies, in_pages = [], [], [], []
    for i in range(STARTS):
        proc, sock, first, built, ready, in_page = start(scratch, i)
        firsts.append(first * 1000)
        builts.append(built * 1000)
        readies.append(ready * 1000)
        in_pages.append(in_page * 1000)
        if i < STARTS - 1:
            quit(proc, sock)
    print(f"window start to first painted page: median {statistics.median(firsts):.0f} ms "
          f"(min {min(firsts):.0f}, max {max(firsts):.0f}; {STARTS} starts, fresh data folder each)")
    print(f"  of which to the window built (test socket seen, 0.1 s polls): median "
          f"{statistics.median(builts):.0f} ms")
    print(f"window start to the main page booted and interactive (terms answer taken out): median "
          f"{statistics.median(readies):.0f} ms (min {min(readies):.0f}, max {max(readies):.0f}); "
          f"in the page from navigation start: median {statistics.median(in_pages):.0f} ms")

    time.sleep(5)
    host_rss = status_kib(proc.pid)
    kids = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True)
    kid_rss = sum(status_kib(int(p)) for p in kids.stdout.split())
    print(f"host resident memory at idle (VmRSS): {host_rss / 1024:.1f} MiB "
          f"(anonymous {status_kib(proc.pid, 'RssAnon') / 1024:.1f}, file "
          f"{status_kib(proc.pid, 'RssFile') / 1024:.1f}, shared "
          f"{status_kib(proc.pid, 'RssShmem') / 1024:.1f}); its web and network processes: "
          f"{kid_rss / 1024:.1f} MiB more")

    r = evaluate(sock, LOOP % (CALLS, GROUP), timeout=300)
    print(f"markets_call GET /api/about through the window bridge, {CALLS} sequential calls: "
          f"p50 {r['p50'] * 1000:.0f} us, p99 {r['p99'] * 1000:.0f} us (per call, groups of "
          f"{GROUP}), mean {r['mean'] * 1000:.0f} us")
    print(f"  single calls at the page timer's 1 ms step: p50 {r['single_p50']:.0f} ms, "
          f"p99 {r['single_p99']:.0f} ms, max {r['single_max']:.0f} ms")
    print(f"  page-side reference (a resolved promise per call): {r['reference_mean'] * 1000:.2f} us"
          f"; bridge/reference {r['mean'] / max(r['reference_mean'], 1e-9):.0f}x")
    quit(proc, sock)
    return 0


if __name__ == "__main__":
    sys.exit(main())
