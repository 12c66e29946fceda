"""The real window under Xvfb: page, screenshot, hide on close, tray entries, quit, single instance,
and the page bridge as a frame of another origin sees it. Run by scripts/window-test inside a
private X display and D-Bus session."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control import ControlError, command, evaluate, wait_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = os.environ.get("TOVIK_HOST_BIN", os.path.join(ROOT, "build", "tovik-markets"))
# What the window writes when a page's web process dies under it.
RENDERER_DIED = "the page's web process crashed"

# Accepts the daily terms when asked, then waits for the main page's boot: the account chip and
# the status line are filled from the host's replies.
PAGE_READY = """
const accept = document.getElementById('termsAccept');
if (accept) accept.click();
if (document.body.dataset.ready !== '1') return null;
// A new user's first-run setup is skipped, the day's brief taken as seen.
const skip = document.getElementById('setupSkip');
if (skip) {
  skip.click();
  (await import('/src/store.js')).store.set('briefDay', new Date().toLocaleDateString('en-CA'));
}
return {name: document.getElementById('acctName').textContent,
        sub: document.getElementById('acctSub').textContent,
        status: document.getElementById('status').textContent,
        font: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded')};
"""


class Host:
    """One started tovik-markets with its own control socket."""

    def __init__(self, scratch, name, data_dir=True, control=True, env=None, files=None, program=HOST):
        self.dir = os.path.join(scratch, name)
        os.makedirs(self.dir)
        self.sock = os.path.join(self.dir, "control") if control else None
        e = dict(env or os.environ)
        e.pop("TOVIK_MARKETS_DATA", None)
        e.pop("TOVIK_TEST_CONTROL", None)
        e.pop("TOVIK_TEST_SAVE_DIALOG", None)  # the real dialog, answered through the hook
        self.data = os.path.join(self.dir, "data") if data_dir else None
        if self.data:
            e["TOVIK_MARKETS_DATA"] = self.data
            # Documents the data folder holds before the start, written by hand.
            for fname, text in (files or {}).items():
                os.makedirs(self.data, exist_ok=True)
                with open(os.path.join(self.data, fname), "w") as f:
                    f.write(text)
        if self.sock:
            e["TOVIK_TEST_CONTROL"] = self.sock
        self.log = open(os.path.join(self.dir, "stderr.txt"), "w+")
        self.started = time.time()
        self.proc = subprocess.Popen([program], env=e, stdout=self.log, stderr=self.log)

    def cmd(self, line):
        return command(self.sock, line)

    def js(self, script, timeout=30.0):
        return evaluate(self.sock, script, timeout)

    def wait_ready(self, timeout=60):
        wait_for(lambda: os.path.exists(self.sock), timeout, "the control socket")
        return wait_for(lambda: self.js(PAGE_READY), timeout, "the main page to boot")

    def children(self):
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True)
        return [int(p) for p in out.stdout.split()]

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self.log.seek(0)
        return self.log.read()


def pid_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie left for init to reap counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].startswith("Z")
    except OSError:
        return True


def screenshot_colours(path):
    subprocess.run(["import", "-window", "root", path], check=True, capture_output=True)
    out = subprocess.run(["convert", path, "-format", "%k %[fx:standard_deviation]", "info:"],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1])


def painted_screenshot(host, path):
    """After the first paint, a screenshot of the screen that is not blank."""
    wait_for(lambda: host.cmd("painted"), 30, "the first paint")
    colours, spread = wait_for(
        lambda: (lambda c: c if c[0] >= 16 and c[1] > 0.01 else None)(screenshot_colours(path)),
        20, "a screenshot that is not blank")
    print(f"  {os.path.basename(path)}: {colours} colours, spread {spread:.3f}")


def x_windows(title):
    """Sizes of the X windows with this title, as X sees them (GTK adds a small leader window)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = {}
    for line in tree.splitlines():
        m = re.search(r'(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+', line)
        if m and m.group(2) == title:
            found[(int(m.group(3)), int(m.group(4)))] = m.group(1)
    return found


def x_minimum_size(window_id):
    hints = subprocess.run(["xprop", "-id", window_id, "WM_NORMAL_HINTS"], capture_output=True,
                           text=True).stdout
    m = re.search(r"minimum size: (\d+) by (\d+)", hints)
    return (int(m.group(1)), int(m.group(2))) if m else None


def quit_via_tray(host):
    kids = host.children()
    try:
        host.cmd("tray quit")
    except (OSError, ControlError):
        pass  # the process may end before the answer is read
    code = host.proc.wait(30)
    wait_for(lambda: all(pid_gone(p) for p in kids), 15, "the web processes to end")
    return code


# ---- tests


def test_window_lifecycle(scratch):
    """The window shows the page; close hides it and emits markets:tray; the tray shows it again
    and quits with 0, leaving no process behind."""
    h = Host(scratch, "main")
    try:
        shown = h.wait_ready()
        assert shown["name"] == "No broker connected", shown
        assert shown["sub"] == "Add an MT5 account for live data", shown
        assert " ticks · " in shown["status"], shown
        assert shown["font"], "the Inter web font from vendor/ did not load"
        windows = x_windows("Tovik Markets")
        assert (1480, 920) in windows, windows
        assert x_minimum_size(windows[(1480, 920)]) == (1000, 640)

        painted_screenshot(h, os.path.join(scratch, "window.png"))

        # Browser storage lives under the override folder.
        h.js("localStorage.setItem('tovik-window-test', 'kept'); return true;")

        h.js("window.__tray = []; await window.__TOVIK_SHELL__.listen('markets:tray', "
             "(p) => window.__tray.push(p)); return true;")
        assert h.cmd("visible") is True
        h.cmd("close")
        wait_for(lambda: h.cmd("visible") is False, 10, "the window to hide")
        assert h.alive()
        assert wait_for(lambda: h.js("return window.__tray;"), 10, "markets:tray") == [
            {"hidden": True}]

        h.cmd("tray editor")  # the editor opens on its own; the main window stays hidden
        wait_for(lambda: h.cmd("@editor visible") is True, 20, "the editor window")
        assert h.cmd("visible") is False and h.alive()

        h.cmd("tray open")
        wait_for(lambda: h.cmd("visible") is True, 10, "the window to show again")
        # The same page state: the page was never unloaded.
        assert h.js("return window.__tray.length;") == 1

        assert quit_via_tray(h) == 0
        webview = os.path.join(h.data, "webview")
        assert os.path.isdir(webview) and os.listdir(webview), "no browser data under webview"
    finally:
        h.stop()


EDITOR_READY = """
if (document.body.dataset.ready !== '1') return null;
return {title: document.title, chat: document.getElementById('edTitle').textContent,
        panes: [...document.querySelectorAll('#edTabs [data-pane]')].map((b) => b.textContent)};
"""


def test_editor_window(scratch):
    """The editor is a second window of the same process and storage: it opens on a strategy the
    main page asks for, sends its settings request to the main window, and closing it leaves the
    main window and the engine running."""
    h = Host(scratch, "editor")
    try:
        h.wait_ready()
        before = set(h.children())
        # The main page's own module: the request goes through the shared storage.
        ask = """
const link = await import('tovik://app/src/editor/link.js');
const list = JSON.parse(localStorage.getItem('tovik.markets.strategies') || '[]');
list.push({id: 'wt-breakout', name: 'Window test breakout', source: '// breakout'});
localStorage.setItem('tovik.markets.strategies', JSON.stringify(list));
return await link.openEditor('wt-breakout');
"""
        assert h.js(ask) == {"ok": True, "opened": "new"}
        shown = wait_for(lambda: h.cmd("@editor eval " + json.dumps(EDITOR_READY)), 60, "the editor page")
        assert shown["title"] == "Tovik Editor" and shown["chat"] == "Window test breakout", shown
        assert shown["panes"] == ["Overview", "Code", "Chart", "Tester", "Versions", "Log", "Library"]
        windows = wait_for(lambda: x_windows("Tovik Editor"), 10, "the editor's X window")
        assert (1440, 900) in windows, windows
        assert x_minimum_size(windows[(1440, 900)]) == (960, 600)

        # A second request focuses the same window and switches it to the other strategy's chat.
        assert h.js(ask.replace("wt-breakout", "wt-second").replace("Window test breakout", "Second")) == {
            "ok": True, "opened": "existing"}
        wait_for(lambda: h.cmd("@editor eval " + json.dumps(
            "return document.getElementById('edTitle').textContent === 'Second';")), 20, "the second chat")
        assert len(x_windows("Tovik Editor")) == 1

        path = os.path.join(scratch, "editor.png")
        colours, spread = wait_for(
            lambda: (lambda c: c if c[0] >= 16 and c[1] > 0.01 else None)(screenshot_colours(path)),
            20, "a screenshot that is not blank")
        print(f"  editor.png: {colours} colours, spread {spread:.3f}")

        h.cmd("@editor eval " + json.dumps("document.getElementById('edSettings').click(); return true;"))
        wait_for(lambda: h.js("return [...document.querySelectorAll('.st-sec.on, .st-sec[aria-current]')]"
                              ".map((e) => e.textContent).join() || null;"), 20, "Settings in the main window")
        assert "Tovik Editor" in h.js("return [...document.querySelectorAll('.st-sec.on, .st-sec[aria-current]')]"
                                      ".map((e) => e.textContent).join();")
        assert h.js("return localStorage.getItem('tovik.markets.openSettings');") == "null"

        h.cmd("@editor close")
        wait_for(lambda: not x_windows("Tovik Editor"), 20, "the editor to close")
        try:
            h.cmd("@editor visible")
            raise AssertionError("the editor window is still known")
        except ControlError:
            pass
        assert h.alive() and h.cmd("visible") is True
        assert h.js("const {api} = await import('tovik://app/src/api.js'); "
                    "return (await api.info()).symbols.length > 0;")
        assert before <= set(h.children()), "a process of the main window went away"
        assert quit_via_tray(h) == 0
    finally:
        h.stop()


def test_broker_gate_card(scratch):
    """On the sample market the window covers the markets page with the broker gate's card, which
    lists the accounts of accounts.json."""
    record = {"id": "mt5-5001", "label": "Main", "login": 5001, "server": "Broker-Demo",
              "broker": "Broker Ltd", "terminal": "/nowhere/terminal64.exe"}
    accounts = json.dumps({"active": "demo", "autostart": [], "accounts": [record]})
    h = Host(scratch, "gate", files={"accounts.json": accounts})
    try:
        h.wait_ready()
        card = wait_for(lambda: h.js(
            "const g = document.getElementById('brokerGate');"
            "if (!g || !g.querySelector('.bg-row')) return null;"
            "const r = g.getBoundingClientRect();"
            "return {shown: getComputedStyle(g).display !== 'none' && r.width > 600,"
            " heading: g.querySelector('h2').textContent, row: g.querySelector('.bg-row').textContent};"),
            30, "the broker gate's card")
        assert card == {"shown": True, "heading": "Connect your broker to get live data",
                        "row": "MainBroker Ltd · #5001 · Not connectedOpen it"}, card
        painted_screenshot(h, os.path.join(scratch, "broker-gate.png"))
    finally:
        h.stop()


# The main chart's canvas: its size and how many distinct colours a coarse sample of it shows.
CHART_PAINT = """
const c = document.querySelector('.cpane canvas');
if (!c || !c.width || !c.height) return null;
const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
const seen = new Set();
for (let i = 0; i < px.length; i += 4 * 97) seen.add(px[i] << 16 | px[i + 1] << 8 | px[i + 2]);
return {width: c.width, colours: seen.size};
"""


def test_broker_gate_adds_the_simulated_account_and_goes_live(scratch):
    """As `make run` starts it: the gate's "Add MT5 account" offers the simulated install, the
    added account connects and becomes the active one without a second click, the page reloads
    onto its market and the chart paints its bars."""
    env = dict(os.environ, MT5D_FAKE="1", MT5D_FAKE_TICK_MS="100")
    h = Host(scratch, "live", env=env)
    try:
        h.wait_ready()
        wait_for(lambda: h.js(
            "const b = document.querySelector('#brokerGate [data-act=add]');"
            "if (!b || !document.body.classList.contains('no-broker')) return null;"
            "b.click(); return true;"), 30, "the broker gate's add button")
        wait_for(lambda: h.js(
            "const d = document.querySelector('.dlg');"
            "const t = d && d.querySelector('select[name=terminal]');"
            "const o = t && [...t.options].find((x) => x.textContent === 'Fake Broker');"
            "if (!o) return null;"
            "t.value = o.value; t.dispatchEvent(new Event('change', {bubbles: true}));"
            "const fill = (n, v) => { const i = d.querySelector(`input[name=${n}]`);"
            " i.value = v; i.dispatchEvent(new Event('input', {bubbles: true})); };"
            "fill('login', '60606'); fill('server', 'Fake-Demo'); fill('label', 'Sim');"
            "const copy = d.querySelector('input[name=copy]');"
            "if (copy.checked) copy.click();"
            "[...d.querySelectorAll('button')].find((b) => b.textContent === 'Add and connect').click();"
            "return true;"), 30, "the add dialog on the simulated install")
        # The chip names the account before the reload: the new page is the one without the gate.
        live_page = "if (document.body.classList.contains('no-broker')) return null;" + PAGE_READY
        shown = wait_for(lambda: (lambda r: r if r and r["name"] == "Sim" else None)(
            h.js(live_page)), 60, "the page to reload onto the account")
        assert re.match(r"^#60606 · demo · ", shown["sub"]), shown
        assert h.js("return document.getElementById('brokerGate');") is None
        chart = wait_for(lambda: (lambda c: c if c and c["colours"] >= 4 else None)(
            h.js(CHART_PAINT)), 30, "the chart to paint the account's bars")
        print(f"  live chart: {chart}")
        painted_screenshot(h, os.path.join(scratch, "live.png"))
    finally:
        h.stop()


def start_keyring():
    """A private, unlocked Secret Service; the variables that reach it."""
    # --replace: an earlier test may have had a locked daemon started by D-Bus activation.
    keyring = subprocess.run(["gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets", "--daemonize"],
                             input="test", capture_output=True, text=True, check=True)
    return dict(line.split("=", 1) for line in keyring.stdout.splitlines() if "=" in line)


def test_first_run_setup_connects_the_simulated_account(scratch):
    """A new user: after the terms the first-run setup opens; its "Connect MetaTrader 5" step finds
    the simulated install, checks Python, signs in with the account's details and adds it; once
    connected the account is active and the chart shows its prices without a second click."""
    env = dict(os.environ, MT5D_FAKE="1", MT5D_FAKE_TICK_MS="100", **start_keyring())
    h = Host(scratch, "setup", env=env)
    try:
        wait_for(lambda: os.path.exists(h.sock), 60, "the control socket")
        step = lambda: h.js(  # noqa: E731
            "const accept = document.getElementById('termsAccept'); if (accept) accept.click();"
            "const d = document.getElementById('setup'); if (!d) return null;"
            "return {on: d.querySelector('.ob-steps li.on').textContent,"
            " text: d.querySelector('.dlg-body > div:not([hidden])').innerText};")
        click = lambda sel: h.js(f"document.querySelector('#setup {sel}').click(); return true;")  # noqa: E731
        first = wait_for(step, 60, "the first-run setup after the terms")
        assert first["on"] == "How you trade", first
        click('[data-style="day trading"]')
        click("[data-act=next]")
        assert step()["on"] == "Your risk limits"
        click("[data-act=next]")
        found = wait_for(lambda: (lambda s: s if s and "Found on this computer" in s["text"] else None)(step()),
                         30, "the MT5 installs of this computer")
        assert found["on"] == "Connect MetaTrader 5", found
        assert found["text"].startswith("Tovik reads prices and your positions from MT5. Trading on that account"
                                        " stays off until you switch it on yourself in Risk."), found
        for way in ("Sign in with my account details", "Use the MT5 I'm signed in to", "Not now"):
            assert way in found["text"], found
        system = h.js("return (await (await import('/src/api.js')).api.system());")
        if not system["ready_for_mt5"]:
            want = ("MT5 accounts need the MetaTrader5 package for Python on this PC." if system["python"]
                    else "MT5 accounts need Python 3 (64-bit) on this PC")
            assert want in found["text"], found
        h.js("const d = document.getElementById('setup');"
             "const t = [...d.querySelectorAll('[data-install]')].find((b) => b.textContent.startsWith('Fake Broker'));"
             "t.click();"
             "const fill = (n, v) => { const i = d.querySelector(`input[name=${n}]`);"
             " i.value = v; i.dispatchEvent(new Event('input', {bubbles: true})); };"
             "fill('login', '70707'); fill('server', 'Fake-Demo'); fill('password', 'pw 1');"
             "d.querySelector('[data-act=next]').click(); return true;")
        done = wait_for(lambda: (lambda s: s if s and s["on"] == "Ready" else None)(step()), 30, "the summary")
        assert "Fake Broker #70707 connected on Tovik's own MT5 copy; real-money orders stay off" in done["text"], done
        assert h.js("return (await import('/src/store.js')).store.get('onboarded', false);") is True
        # No click from here: once connected the account becomes the active one and the page
        # reloads onto its market.
        live_page = "if (document.body.classList.contains('no-broker')) return null;" + PAGE_READY
        shown = wait_for(lambda: (lambda r: r if r and r["name"] == "Fake Broker 70707" else None)(
            h.js(live_page)), 90, "the page to reload onto the new account")
        assert re.match(r"^#70707 · demo · ", shown["sub"]), shown
        assert h.js("return document.getElementById('setup');") is None
        chart = wait_for(lambda: (lambda c: c if c and c["colours"] >= 4 else None)(
            h.js(CHART_PAINT)), 30, "the chart to paint the account's bars")
        print(f"  setup's account chart: {chart}")
        wait_for(lambda: h.js("const c = document.getElementById('appCover'); return !c || c.hidden;"), 10,
                 "the start cover to lift")
        painted_screenshot(h, os.path.join(scratch, "setup-live.png"))
    finally:
        h.stop()


def test_bridge_checks_the_call(scratch):
    """The native side rejects a wrong command or arguments with a message naming them; a call the
    host rejects reaches the page as the host's plain text."""
    h = Host(scratch, "bridge")
    try:
        h.wait_ready()
        cases = [
            (["other", {"method": "GET", "path": "/api/about"}], "reject", "other"),
            (["markets_call", 7], "reject", "markets_call"),
            (["markets_call", {"path": "/api/about"}], "reject", "method"),
            (["markets_call", {"method": "GET", "path": 3}], "reject", "path"),
            (["markets_call", {"method": "GET", "path": "/api/about"}], "resolve", "0.3.0"),
            # Rejected by the host (its router, or the engine start before it): its own text.
            (["markets_call", {"method": "GET", "path": "/api/nothing-here"}], "reject", ""),
        ]
        for args, want, text in cases:
            got = h.js("try { return ['resolve', await window.__TOVIK_SHELL__.invoke(...%s)]; }"
                       " catch (e) { return ['reject', e]; }" % json.dumps(args))
            assert got[0] == want and text in json.dumps(got[1]), (args, got)
            if want == "reject":
                assert isinstance(got[1], str), got  # a plain text, as the page expects
    finally:
        quit_via_tray(h)
        h.stop()


def test_pages_stay_our_own(scratch):
    """The page is served with its type and content policy (an inline script does not run); the
    top frame does not leave our pages and the view opens no windows."""
    h = Host(scratch, "pages")
    try:
        h.wait_ready()
        got = h.js("""
          const s = document.createElement('script');
          s.textContent = 'window.__inline = true;';
          document.head.append(s);
          const opened = window.open('https://example.com/', '_blank');
          window.__marker = 'still here';
          return {type: document.contentType, inline: window.__inline === true, opened: opened === null};
        """)
        assert got == {"type": "text/html", "inline": False, "opened": True}, got
        h.js("location.href = 'https://example.com/'; return true;")
        time.sleep(1.0)
        assert h.js("return [location.href, window.__marker];") == [
            "tovik://app/index.html", "still here"]
    finally:
        quit_via_tray(h)
        h.stop()


# Every key, wheel and context-menu event that reaches the page, read once its handlers have run.
INPUT_RECORDER = """
window.__input = [];
for (const type of ['keydown', 'wheel', 'contextmenu'])
  addEventListener(type, (e) => window.__input.push(e), {capture: true});
const field = document.createElement('input');
field.id = 'winTestField';
field.style.cssText = 'position:fixed;left:40px;top:400px;width:200px;z-index:99999';
document.body.append(field);
window.__kept = 'no reload';
return true;
"""

INPUT_SEEN = """
if (!window.__input) return null;
return window.__input.filter((e) => !e.repeat).map((e) => [e.type, e.key || e.button, e.ctrlKey,
    e.defaultPrevented, e.target.id === 'winTestField']);
"""


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=10)


def test_browser_keys_do_nothing_of_the_engine(scratch):
    """Real X input: Ctrl+R and F5 reach the page and reload nothing, Ctrl+wheel leaves the zoom
    alone, and a right click outside a field shows no engine menu; inside a field the engine's
    menu does show, so the probe is able to tell."""
    h = Host(scratch, "keys")
    try:
        h.wait_ready()
        wait_for(lambda: h.cmd("painted"), 30, "the first paint")
        win = x_windows("Tovik Markets")[(1480, 920)]
        h.js(INPUT_RECORDER)
        xdotool("windowfocus", "--sync", win)
        xdotool("mousemove", "--window", win, "700", "60")
        xdotool("key", "ctrl+r")
        xdotool("key", "F5")
        xdotool("keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl")
        xdotool("click", "3")
        seen = wait_for(lambda: (lambda s: s if s and s[-1][0] == "contextmenu" else None)(h.js(INPUT_SEEN)),
                        15, "the input to reach the page")
        got = [e[:4] for e in seen]
        # The engine hands keys and pointer events over on separate paths: each kind keeps its own
        # order, but a wheel can come before keys typed earlier.
        assert [e for e in got if e[0] == "keydown"] == [
            ["keydown", "Control", True, False], ["keydown", "r", True, True],
            ["keydown", "F5", False, True], ["keydown", "Control", True, False]], seen
        assert [e for e in got if e[0] != "keydown"] == [
            ["wheel", 0, True, True], ["wheel", 0, True, True],
            ["contextmenu", 2, False, True]], seen
        assert h.js("return window.__kept;") == "no reload"
        assert h.cmd("view") == {"zoom": 1.0, "menus": 0}

        xdotool("mousemove", "--window", win, "100", "410")
        xdotool("click", "3")
        wait_for(lambda: h.cmd("view")["menus"] == 1, 10, "the engine's menu in a field")
        assert h.js(INPUT_SEEN)[-1] == ["contextmenu", 2, False, False, True]
        xdotool("key", "Escape")
        wait_for(lambda: h.cmd("view")["menus"] == 0, 10, "the menu to close")
    finally:
        quit_via_tray(h)
        h.stop()


WORKER = """
const R = await import('/src/indworker/runner.js');
const bars = Array.from({length: 300}, (_, i) => [1.7e9 + i * 900, 1.1, 1.1011, 1.0991, 1.1 + Math.sin(i / 7) / 100, 5]);
const out = {};
out.plain = (await R.run('return { mid: ta.sma(close, 5) };', bars, {})).plots?.[0]?.name;
for (const [k, code] of [['fetch', "fetch('/index.html')"], ['socket', "new WebSocket('ws://127.0.0.1:1')"],
                         ['scripts', "importScripts('/src/store.js')"], ['post', 'postMessage({id: 1})']])
  out[k] = !!(await R.run(code + '; return [close];', bars, {})).error;
await R.run("self.seen = {}; for (const [k, u] of [['module', '/src/store.js'], ['address', location.origin + '/src/api.js']]) "
            + "import(u).then(() => self.seen[k] = 'loaded', () => self.seen[k] = 'refused'); return [close];", bars, {});
await new Promise((r) => setTimeout(r, 500));
const seen = await R.run("return [close.map(() => (self.seen.module === 'refused') + 2 * (self.seen.address === 'refused'))];", bars, {});
out.imports = seen.error || seen.plots[0].values[0];
return out;
"""


def test_indicator_worker_is_sealed(scratch):
    """Under WebKitGTK the indicator worker runs code but reaches no network, no module and no
    posting of its own."""
    h = Host(scratch, "worker")
    try:
        h.wait_ready()
        got = h.js(WORKER)
        assert got == {"plain": "mid", "fetch": True, "socket": True, "scripts": True, "post": True,
                       "imports": 3}, got
    finally:
        quit_via_tray(h)
        h.stop()


def test_notification_permission_is_granted_to_our_page(scratch):
    """The page asks after the user pressed "Allow"; the shell grants its own pages."""
    h = Host(scratch, "notify")
    try:
        h.wait_ready()
        assert h.js("return await Notification.requestPermission();") == "granted"
    finally:
        quit_via_tray(h)
        h.stop()


SAVE = """
window.__save = window.__TOVIK_SHELL__.invoke('markets_call',
    {method: 'POST', path: '/api/save-file', body: {name: 'a/b:c.csv', text: 'x,y\\n1,2\\n'}});
return true;
"""


def test_save_dialog(scratch):
    """POST /api/save-file opens the native save dialog (title, cleaned name, one filter); accepting
    writes the file, cancelling answers cancelled, and a dialog still open at quit does not hold up
    the exit."""
    h = Host(scratch, "save")
    try:
        h.wait_ready()
        h.js(SAVE)
        shown = wait_for(lambda: h.cmd("dialog"), 15, "the save dialog")
        assert shown == {"title": "Save", "name": "abc.csv", "filters": ["CSV"]}, shown
        target = os.path.join(scratch, "saved.csv")
        h.cmd("dialog accept " + json.dumps(target))
        assert h.js("return await window.__save;") == {"ok": True, "path": target}
        with open(target) as f:
            assert f.read() == "x,y\n1,2\n"

        h.js(SAVE)
        wait_for(lambda: h.cmd("dialog"), 15, "the save dialog again")
        h.cmd("dialog cancel")
        assert h.js("return await window.__save;") == {"ok": False, "cancelled": True}

        h.js(SAVE)
        wait_for(lambda: h.cmd("dialog"), 15, "a third save dialog")
        assert quit_via_tray(h) == 0
    finally:
        h.stop()


FRAME_PROBE = r"""
if (window !== window.top) (async () => {
  const about = '{"command":"markets_call","args":{"method":"GET","path":"/api/about"}}';
  const r = { origin: self.origin };
  const attempt = async (name, f) => {
    try {
      r[name] = 'answered ' + JSON.stringify(await Promise.race([
        f(), new Promise((_, no) => setTimeout(() => no({ name: 'no answer' }), 1500))]));
    } catch (e) { r[name] = 'failed ' + (e && e.name); }
  };
  await attempt('own shell', () => window.__TOVIK_SHELL__.invoke('markets_call',
      { method: 'GET', path: '/api/about' }));
  await attempt('parent shell', () => window.parent.__TOVIK_SHELL__.invoke('markets_call',
      { method: 'GET', path: '/api/about' }));
  await attempt('message handler', () => window.webkit.messageHandlers.tovik.postMessage(about));
  await attempt('own bridge event', () => new Promise((ok) => {
    document.addEventListener('tovik:reply', (e) => ok(e.detail));
    document.dispatchEvent(new CustomEvent('tovik:invoke', { detail: '1 ' + about }));
  }));
  await attempt('parent bridge event', () => new Promise((ok) => {
    parent.document.addEventListener('tovik:reply', (e) => ok(e.detail));
    parent.document.dispatchEvent(new CustomEvent('tovik:invoke', { detail: '1 ' + about }));
  }));
  window.parent.postMessage({ probe: r }, '*');
})();
"""

ADD_FRAME = """
const got = new Promise((ok) => addEventListener('message', (e) => e.data && e.data.probe && ok(e.data.probe)));
const f = document.createElement('iframe');
%s
f.srcdoc = '<p>a frame</p>';
document.body.appendChild(f);
const probe = await Promise.race([got, new Promise((ok) => setTimeout(() => ok(null), 15000))]);
f.remove();
return probe;
"""


def test_frame_of_another_origin_has_no_invoker(scratch):
    """A sandboxed frame (opaque origin) in the main page reaches no working invoker by any road,
    while the top page's works; the same probe in a same-origin frame does reach one, so the probe
    is able to tell."""
    h = Host(scratch, "frames")
    try:
        h.wait_ready()
        assert h.cmd("frame-script " + json.dumps(FRAME_PROBE)) is True
        foreign = h.js(ADD_FRAME % "f.sandbox = 'allow-scripts';")
        assert foreign is not None, "the probe did not run in the frame"
        assert foreign.pop("origin") == "null", foreign
        for road, result in foreign.items():
            assert result.startswith("failed"), (road, result)

        own = h.js(ADD_FRAME % "")
        assert own["parent shell"].startswith("answered") and "0.3.0" in own["parent shell"], own

        top = h.js("return await window.__TOVIK_SHELL__.invoke('markets_call', "
                   "{method: 'GET', path: '/api/about'});")
        assert top["version"] == "0.3.0", top
        assert h.js("return typeof window.webkit;") == "undefined"
    finally:
        quit_via_tray(h)
        h.stop()


# What a plug-in frame tries from inside; each answer is "blocked" or what got through.
PLUGIN_PROBES = r"""
const out = {};
const probe = async (name, fn) => {
  try {
    out[name] = 'through: ' + (await Promise.race([fn(), new Promise((_, no) => setTimeout(() => no(new Error('none')), 3000))]));
  } catch (e) { out[name] = 'blocked'; }
};
await probe('fetch the host', () => fetch('tovik://app/api/about').then((r) => r.status));
await probe('fetch its own origin', () => fetch('/api/about').then((r) => r.status));
await probe('websocket', () => new Promise((ok, no) => {
  const ws = new WebSocket('ws://127.0.0.1:9/');
  ws.onopen = () => ok('open');
  ws.onerror = () => no(new Error('closed'));
}));
await probe('the shell', () => { if (!parent.__TOVIK_SHELL__) throw new Error('none'); return 'present'; });
await probe('window.open', () => { if (!window.open('tovik://app/index.html')) throw new Error('none'); return 'opened'; });
await probe('image from the host', () => new Promise((ok, no) => {
  const img = new Image();
  img.onload = () => ok('loaded');
  img.onerror = () => no(new Error('refused'));
  img.src = 'tovik://app/api/info';
}));
await probe('peer connection', () => { if (typeof RTCPeerConnection === 'undefined') throw new Error('none'); return 'present'; });
try { top.location.href = 'tovik://app/index.html?moved=1'; } catch (e) {}
document.body.innerHTML = '<p id="shown">sealed tile</p>';
parent.postMessage({ probes: out, shown: document.getElementById('shown').textContent }, '*');
const form = document.createElement('form');
form.method = 'post';
form.action = '/api/desk';
document.body.append(form);
form.submit();
"""

# Every plug-in-scheme frame tells its parent what it shows once loaded (its own scripts may not run).
FRAME_REPORTER = r"""
if (window !== window.top && location.protocol === 'tovikplugin:')
  addEventListener('DOMContentLoaded', () =>
    parent.postMessage({ shows: location.href, text: document.body ? document.body.textContent : '' }, '*'));
"""

STAGE_AND_FRAME = """
const { buildPluginPage } = await import('/src/plugins/plugin-host.js');
const { api } = await import('/src/api.js');
const staged = await api.pluginStage(buildPluginPage(%s, 'dark'));
const got = new Promise((ok) => addEventListener('message', (e) => e.data && e.data.probes && ok(e.data)));
const f = document.createElement('iframe');
f.id = 'sealed';
f.setAttribute('sandbox', 'allow-scripts');
f.src = staged.url;
document.body.append(f);
const seen = await Promise.race([got, new Promise((ok) => setTimeout(() => ok(null), 20000))]);
return { url: staged.url, seen };
"""

# Loads each address in a sandboxed frame and collects what the reporter says each one shows (by
# the frame, as the view may normalise the address it reports).
FRAMES_SHOW = """
const urls = %s;
const frames = urls.map((u) => {
  const f = document.createElement('iframe');
  f.setAttribute('sandbox', 'allow-scripts');
  return f;
});
const shows = {};
const got = new Promise((ok) => addEventListener('message', (e) => {
  const i = frames.findIndex((f) => f.contentWindow === e.source);
  if (i < 0 || !e.data || typeof e.data.shows !== 'string') return;
  shows[urls[i]] = e.data.text;
  if (urls.every((u) => u in shows)) ok();
}));
frames.forEach((f, i) => {
  f.src = urls[i];
  document.body.append(f);
});
await Promise.race([got, new Promise((ok) => setTimeout(ok, 15000))]);
frames.forEach((f) => f.remove());
return shows;
"""


def test_plugin_frames_are_sealed(scratch):
    """A staged plug-in page renders in its sandboxed frame and reaches nothing: no host, no own
    origin, no socket, no shell, no window, no peer connection, no top navigation and no form;
    loading its address again, or any other path of the scheme, shows "gone"; the top frame never
    goes to the plug-in scheme."""
    h = Host(scratch, "plugins")
    try:
        h.wait_ready()
        assert h.cmd("frame-script " + json.dumps(FRAME_REPORTER)) is True
        got = h.js(STAGE_AND_FRAME % json.dumps(PLUGIN_PROBES), timeout=40)
        assert re.fullmatch(r"tovikplugin://p/[0-9a-f]{32}", got["url"]), got
        assert got["seen"] is not None, "the staged frame did not report"
        assert got["seen"]["shown"] == "sealed tile", got
        probes = got["seen"]["probes"]
        assert len(probes) == 7 and all(v == "blocked" for v in probes.values()), probes

        token = got["url"].rsplit("/", 1)[1]
        base = "tovikplugin://p/"
        again = [got["url"], base + "api/about", base + "index.html", base + "host-shim.js",
                 base + "../" + token, base + "%2e%2e/" + token]
        shows = h.js(FRAMES_SHOW % json.dumps(again), timeout=30)
        assert all(shows.get(u) == "gone" for u in again), shows

        # The program's own origin never serves a staged page; its token stays good for its own.
        kept = h.js("""
          const { api } = await import('/src/api.js');
          const url = (await api.pluginStage('<p>kept</p>')).url;
          const f = document.createElement('iframe');
          f.src = 'tovik://app/' + url.split('/').pop();
          const loaded = new Promise((ok) => f.addEventListener('load', ok));
          document.body.append(f);
          await Promise.race([loaded, new Promise((ok) => setTimeout(ok, 10000))]);
          const own = f.contentDocument ? f.contentDocument.body.textContent : null;
          f.remove();
          return { url, own };
        """)
        assert kept["own"] != "kept", kept
        shows = h.js(FRAMES_SHOW % json.dumps([kept["url"]]), timeout=30)
        assert shows == {kept["url"]: "kept"}, shows

        # A fresh page never shows at the top: the window goes back to its own page.
        fresh = h.js("return (await (await import('/src/api.js')).api.pluginStage('<p>top</p>')).url;")
        h.js("location.href = %s; return true;" % json.dumps(fresh))
        wait_for(lambda: h.js("return location.href;") == "tovik://app/index.html", 15, "the window's own page")
        h.wait_ready()
    finally:
        quit_via_tray(h)
        h.stop()


def test_override_starts_are_own_instances(scratch):
    """With the data-folder override every start runs its own window."""
    a = Host(scratch, "own-a")
    b = Host(scratch, "own-b")
    try:
        a.wait_ready()
        b.wait_ready()
        assert a.alive() and b.alive()
        assert a.cmd("visible") is True and b.cmd("visible") is True
        b.cmd("close")  # quitting while hidden ends the process without showing the window
        wait_for(lambda: b.cmd("visible") is False, 10, "the window to hide")
        assert quit_via_tray(b) == 0
        assert a.alive()
        assert quit_via_tray(a) == 0
    finally:
        a.stop()
        b.stop()


def test_second_start_brings_the_first_to_the_front(scratch):
    """Without the override, a second start hands over and ends with 0; the first instance's
    hidden main window comes back."""
    home = os.path.join(scratch, "home")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"))
    for d in ("data", "config", "cache"):
        os.makedirs(os.path.join(home, d))
    first = Host(scratch, "single-first", data_dir=False, env=env)
    second = None
    try:
        first.wait_ready()
        first.cmd("close")
        wait_for(lambda: first.cmd("visible") is False, 10, "the window to hide")
        second = Host(scratch, "single-second", data_dir=False, control=False, env=env)
        assert second.proc.wait(30) == 0
        wait_for(lambda: first.cmd("visible") is True, 10, "the first window to come back")
        assert first.alive()
        assert quit_via_tray(first) == 0
    finally:
        first.stop()
        if second:
            second.stop()


def start_fake_cloud(scratch):
    """The fake cloud as a child process; its address from the one line it prints."""
    log = open(os.path.join(scratch, "cloud.txt"), "w+")
    proc = subprocess.Popen(["node", os.path.join(ROOT, "tools", "fake-cloud", "server.mjs")],
                            stdout=subprocess.PIPE, stderr=log, text=True)
    line = proc.stdout.readline()
    m = re.search(r"(http://127\.0\.0\.1:\d+)", line)
    if not m:
        proc.kill()
        raise AssertionError(f"fake cloud did not start: {line!r}")
    return proc, m.group(1)


def post_json(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def test_streamed_answer_reaches_the_chat(scratch):
    """Signed in through the browser flow against the fake cloud (the key kept by a private Secret
    Service), a streamed answer reaches the chat over the window's bridge piece by piece."""
    env = dict(os.environ, **start_keyring())
    cloud, url = start_fake_cloud(scratch)
    opened = os.path.join(scratch, "opened.txt")
    env.update({"TOVIK_GATEWAY_URL": url, "TOVIK_SITE_URL": url, "TOVIK_TEST_OPEN_LOG": opened})
    h = Host(scratch, "stream", env=env)
    try:
        h.wait_ready()
        assert h.js("return (await (await import('/src/api.js')).api.signIn()).ok") is True
        address = wait_for(lambda: os.path.exists(opened) and open(opened).read().strip().splitlines()[0], 15,
                           "the sign-in address")
        urllib.request.urlopen(address, timeout=10).read()  # the maker's page sends the browser back
        wait_for(lambda: h.js("return (await (await import('/src/api.js')).api.auth()).signed_in"), 20,
                 "the sign-in to finish")
        chunk = lambda t: {"json": {"model": "claude-opus-4.8", "choices": [{"index": 0, "delta": {"content": t}}]}}
        post_json(url + "/__fake/script", {"route": "POST /v1/markets/task", "responses": [
            {"events": [chunk("Streamed "), chunk("through "), chunk("the window.")], "chunk_delay_ms": 900, "done": True}]})
        h.js("const {setSignedIn} = await import('/src/assistant/turn.js');"
             "const c = await import('/src/assistant/chat.js');"
             "setSignedIn(true); c.setMode('dock'); c.send('stream please', []); return true;")
        last = "const m = [...document.querySelectorAll('#chatLog .cm-tovik')].pop(); return m ? m.innerText : '';"
        early = wait_for(lambda: "Streamed" in (h.js(last) or "") and h.js(last), 20, "the first piece")
        assert "the window." not in early, early
        wait_for(lambda: "Streamed through the window." in (h.js(last) or ""), 20, "the whole answer")
        painted_screenshot(h, os.path.join(scratch, "chat-stream.png"))
    finally:
        quit_via_tray(h)
        h.stop()
        cloud.terminate()
        cloud.wait(10)


def test_page_whose_process_died_is_loaded_again(scratch):
    """The main page's web process is killed: the window loads the page again and it boots."""
    h = Host(scratch, "reload")
    try:
        h.wait_ready()
        h.js("window.__before = 1; return true;")
        pages = [p for p in h.children() if open(f"/proc/{p}/comm").read().startswith("WebKitWebProces")]
        assert pages, "no web process under the host"
        for p in pages:
            os.kill(p, signal.SIGKILL)
        assert h.wait_ready()["name"] == "No broker connected"
        assert h.js("return window.__before === undefined;") is True, "the page was not loaded again"
        h.log.seek(0)
        assert RENDERER_DIED in h.log.read()
        assert quit_via_tray(h) == 0
    finally:
        h.stop()


def test_update_restarts_one_window_of_the_new_version(scratch):
    """An installed copy installs a signed package from the page and restarts in place: one
    window, of the new version, and no process of the old one."""
    import base64
    import hashlib
    import http.server
    import threading

    build = os.path.dirname(HOST)
    folder = os.path.join(scratch, "installed", "Tovik Markets")
    os.makedirs(folder)
    for f in ("tovik-markets", "libtovik-window.so", "tovik", "tovik-extract"):
        shutil.copy2(os.path.join(build, f), folder)
    shutil.copytree(os.path.join(build, "mt5d"), os.path.join(folder, "mt5d"))
    with open(os.path.join(folder, "release.json"), "w") as f:
        json.dump({"version": "0.3.0", "platform": "linux-x86_64"}, f)
    stage = os.path.join(scratch, "stage")
    shutil.copytree(folder, stage)
    with open(os.path.join(stage, "release.json"), "w") as f:
        json.dump({"version": "0.4.0", "platform": "linux-x86_64"}, f)
    with open(os.path.join(stage, "NEW"), "w") as f:
        f.write("0.4.0")
    pkg = os.path.join(scratch, "package.tar.gz")
    subprocess.run(["tar", "-cf", pkg, "--use-compress-program=gzip -1", "-C", stage, "."], check=True)
    key = os.path.join(scratch, "k")
    subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".key"], check=True,
                   capture_output=True)
    subprocess.run(["minisign", "-S", "-s", key + ".key", "-m", pkg, "-x", pkg + ".sig"], check=True,
                   capture_output=True)
    body = open(pkg, "rb").read()
    b64 = lambda p: base64.b64encode(open(p, "rb").read()).decode()  # noqa: E731

    class Maker(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 - the handler's own name
            if self.path == "/markets/latest.json":
                entry = {"url": f"http://127.0.0.1:{server.server_port}/package.tar.gz",
                         "signature": b64(pkg + ".sig"), "size": len(body),
                         "sha256": hashlib.sha256(body).hexdigest()}
                data = json.dumps({"version": "0.4.0", "notes": "", "pub_date": "2026-12-01T09:30:00Z",
                                   "platforms": {"linux-x86_64": entry}}).encode()
            else:
                data = body
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Maker)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = dict(os.environ, TOVIK_UPDATE_URL=f"http://127.0.0.1:{server.server_port}",
               TOVIK_UPDATE_KEY=b64(key + ".pub"))
    h = Host(scratch, "updating", env=env, program=os.path.join(folder, "tovik-markets"))
    try:
        h.wait_ready()
        old = h.children()
        assert old, "the window has no web processes"
        h.js("import('/src/api.js').then(({ api }) => api.updateInstall()); return true;")
        wait_for(lambda: os.path.exists(os.path.join(folder, "NEW")), 60, "the swap")
        wait_for(lambda: all(pid_gone(p) for p in old), 30, "the old program's processes to end")
        wait_for(lambda: h.js(PAGE_READY), 60, "the new program's page")
        assert h.alive(), "the restart is the same process, replaced in place"
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        mains = [l for l in tree.splitlines() if '"Tovik Markets": (' in l and " 1480x920+" in l]
        assert len(mains) == 1, mains
        assert sorted(os.listdir(os.path.dirname(folder))) == ["Tovik Markets"]
        assert quit_via_tray(h) == 0
    finally:
        h.stop()
        server.shutdown()


def main():
    if not os.path.exists(HOST):
        print(f"window test: {HOST} is missing; build first")
        return 1
    if sys.argv[1:] == ["--list"]:
        print("\n".join(k for k in globals() if k.startswith("test_")))
        return 0
    scratch = tempfile.mkdtemp(prefix="tovik-window-")
    # Names given on the command line run only those tests.
    tests = [v for k, v in globals().items() if k.startswith("test_") and (not sys.argv[1:] or k in sys.argv[1:])]
    failed = []
    for t in tests:
        # A test whose page process crashed inside WebKit, and that failed for it, runs once more.
        for attempt in (1, 2):
            started = time.monotonic()
            own = os.path.join(scratch, t.__name__ + ("" if attempt == 1 else "-again"))
            os.makedirs(own)
            try:
                t(own)
                print(f"ok   {t.__name__} ({time.monotonic() - started:.1f} s)")
                break
            except Exception:  # noqa: BLE001 - every failure is reported, then the next test runs
                print(f"FAIL {t.__name__}")
                traceback.print_exc()
                crashed = False
                for root, _, files in os.walk(own):
                    for f in files:
                        if f == "stderr.txt":
                            with open(os.path.join(root, f)) as log:
                                text = log.read().strip()
                            crashed = crashed or RENDERER_DIED in text
                            if text:
                                print(f"--- {os.path.relpath(root, own)}/stderr.txt\n{text[-3000:]}")
                if crashed and attempt == 1 and t is not test_page_whose_process_died_is_loaded_again:
                    print(f"again {t.__name__}: its page's web process crashed")
                    continue
                failed.append(t.__name__)
                break
    if failed:
        print(f"window tests failed: {', '.join(failed)} (scratch kept in {scratch})")
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print(f"window tests: {len(tests)} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
