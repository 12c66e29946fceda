#!/usr/bin/env node
// What a page costs at rest, in three figures, each next to its reference in the same run:
//  - markets: the Markets page on the sample market (one chart, Market Watch and Navigator, the
//    feed ticking, nobody touching anything) in Chromium, as the CPU time of every process of that
//    browser (/proc/<pid>/stat utime+stime) over the window, next to a blank page in the same browser;
//  - window: the same page in the program's window (WebKitGTK under a private Xvfb and D-Bus), as
//    the CPU time of its web processes, next to the same window on a blank page (on the sample
//    market the window covers the page with the broker card: the bench takes the card away);
//  - periodic: the page's periodic work alone on a page served by `tovik-markets --serve` that runs
//    only the desktop behaviour and the remote control's locks: the 700 ms re-sync of enhanced
//    selects and the 2 s re-application of the feature locks, with 200 selects and trading switched
//    off over a locked area, as the main thread's busy share, next to the same page with neither.
//   node tools/bench/idle_bench.mjs [seconds] [markets|window|periodic ...]
//   (default 30 s and all three; TOVIK_MARKETS_BIN picks the host binary; IDLE_EVAL, a script run
//   in the Markets page before the Chromium window, tries out a change without a rebuild)
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, hostBinary, openApp } from "../../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const seconds = Number(args.find((a) => /^\d+(\.\d+)?$/.test(a))) || 30;
const picked = args.filter((a) => !/^\d/.test(a));
const want = (name) => !picked.length || picked.includes(name);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICK = Number(execFileSync("getconf", ["CLK_TCK"]).toString()) || 100;

// ---- process CPU from /proc

function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, "utf8");
    const rest = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(rest[1]), cpu: Number(rest[11]) + Number(rest[12]) };
  } catch (_) {
    return null;
  }
}
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch (_) {
    return "";
  }
};

// Every process below `root` whose name `keep` accepts (descendants of kept ones are walked too).
function below(root, keep) {
  const kids = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    const s = stat(d);
    if (!s) continue;
    if (!kids.has(s.ppid)) kids.set(s.ppid, []);
    kids.get(s.ppid).push(Number(d));
  }
  const out = [];
  const walk = (pid) => {
    for (const k of kids.get(pid) || []) {
      if (keep(comm(k))) out.push(k);
      walk(k);
    }
  };
  walk(root);
  return out;
}

// Share of one core used by the processes `pids()` gives, over `secs` seconds.
async function cpuShare(pids, secs) {
  const start = new Map(pids().map((p) => [p, stat(p)?.cpu ?? 0]));
  const t0 = process.hrtime.bigint();
  await sleep(secs * 1000);
  let ticks = 0;
  for (const p of new Set([...start.keys(), ...pids()])) {
    const now = stat(p);
    if (now) ticks += now.cpu - (start.get(p) ?? 0);
  }
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  return ticks / TICK / wall;
}

const pct = (x) => `${(x * 100).toFixed(2).padStart(6)} % of a core`;

// What the Markets page must show when measured: one chart with its bars, Market Watch, Navigator.
const SHOWN = `(() => {
  const charts = [...document.querySelectorAll("#p-markets canvas.chart-canvas")].filter((c) => c.offsetWidth > 0);
  const watch = document.getElementById("watchlist");
  const nav = document.getElementById("navTree");
  return { charts: charts.length, watch: !!watch && watch.offsetWidth > 0 && watch.children.length, nav: !!nav && nav.offsetWidth > 0 };
})()`;

function checkShown(shown) {
  if (shown.charts !== 1 || !shown.watch || !shown.nav) throw new Error(`the Markets page does not show one chart, Market Watch and Navigator: ${JSON.stringify(shown)}`);
}

// ---- markets: Chromium

async function marketsInChromium() {
  // The browser's first page is a blank one, measured before any page of the program ran in it.
  const app = await openApp({ page: "/idle-bench-blank.html" });
  try {
    const browserPids = () => below(process.pid, (c) => /chrom/i.test(c));
    await app.page.goto("about:blank");
    // The browser's own start settles first.
    await sleep(8000);
    const blank = await cpuShare(browserPids, seconds);
    await app.page.close();

    const page = await app.newPage("/");
    await booted(page);
    checkShown(await page.evaluate(SHOWN));
    if (process.env.IDLE_EVAL) await page.evaluate(process.env.IDLE_EVAL);
    // The chart's first statuses, the history backfill and the first quotes settle first.
    await sleep(8000);
    const markets = await cpuShare(browserPids, seconds);
    const count = browserPids().length;
    console.log(`Chromium, blank page                  ${pct(blank)} over ${seconds} s (every process of the browser)`);
    console.log(`Chromium, Markets page at rest        ${pct(markets)} over ${seconds} s (${count} processes; goal: under 3 %)`);
    console.log(`  added by the page: ${((markets - blank) * 100).toFixed(2)} points`);
  } finally {
    await app.close();
  }
}

// ---- markets: the window

function control(sock, line, timeout = 30000) {
  return new Promise((resolve, reject) => {
    const c = net.createConnection(sock);
    let data = "";
    const timer = setTimeout(() => (c.destroy(), reject(new Error(`no answer to ${line.slice(0, 40)}`))), timeout);
    c.on("connect", () => c.write(line + "\n"));
    c.on("data", (d) => {
      data += d;
      if (data.endsWith("\n")) c.end();
    });
    c.on("close", () => {
      clearTimeout(timer);
      const text = data.trimEnd();
      if (text.startsWith("ok ")) resolve(JSON.parse(text.slice(3)));
      else reject(new Error(text || "no answer"));
    });
    c.on("error", (e) => (clearTimeout(timer), reject(e)));
  });
}
const evaluate = (sock, script) => control(sock, "eval " + JSON.stringify(script));

async function until(fn, what, timeout = 60000) {
  const end = Date.now() + timeout;
  let last = null;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(100);
  }
}

async function marketsInWindow() {
  const scratch = mkdtempSync(path.join(tmpdir(), "tovik-idle-window-"));
  const home = path.join(scratch, "home");
  const runtime = path.join(scratch, "runtime");
  mkdirSync(path.join(home, ".cache"), { recursive: true });
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const sock = path.join(scratch, "control");
  const env = {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    GSETTINGS_BACKEND: "memory",
    NO_AT_BRIDGE: "1",
    TOVIK_MARKETS_DATA: path.join(scratch, "data"),
    TOVIK_TEST_CONTROL: sock,
  };
  // The screen is larger than the window's 1480x920, so X shows it whole.
  const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", hostBinary], {
    env,
    stdio: "ignore",
    detached: true,
  });
  const stop = () => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch (_) {}
  };
  process.once("exit", stop);
  try {
    await until(() => existsSync(sock), "the control socket");
    const hostPid = () => below(child.pid, (c) => c === "tovik-markets")[0];
    const webPids = () => below(hostPid() ?? -1, (c) => c.startsWith("WebKitWebProc"));
    await until(
      () =>
        evaluate(sock, `const a = document.getElementById('termsAccept'); if (a) a.click(); return document.body.dataset.ready === '1';`),
      "the main page to boot",
    );
    // On the sample market the window covers the Markets page with the broker card: the figure is
    // the page itself, so the card goes.
    await evaluate(sock, `document.body.classList.remove('no-broker'); document.getElementById('brokerGate')?.remove(); return true;`);
    checkShown(await evaluate(sock, `return ${SHOWN};`));
    await sleep(8000);
    // The host process over the same window: what the web process hands on to be drawn shows there.
    const [markets, host] = await Promise.all([cpuShare(webPids, seconds), cpuShare(() => [hostPid()], seconds)]);
    await evaluate(sock, `setTimeout(() => location.replace('about:blank'), 0); return true;`);
    await until(() => evaluate(sock, `return location.href === 'about:blank';`), "the blank page");
    await sleep(3000);
    const blank = await cpuShare(webPids, seconds);
    console.log(`window, blank page                    ${pct(blank)} over ${seconds} s (its web processes)`);
    console.log(`window, Markets page at rest          ${pct(markets)} over ${seconds} s (goal: under 3 %; the host process itself ${(host * 100).toFixed(2)} %)`);
    console.log(`  added by the page: ${((markets - blank) * 100).toFixed(2)} points`);
  } finally {
    stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

// ---- periodic: the select re-sync and the feature locks

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/styles/app.css"><link rel="stylesheet" href="/styles/command.css"></head>
<body><div data-lock="trading" style="height:200px"><button>Buy</button><input></div><div id="box"></div>
<script type="module">
  import { startDesktop } from "/src/app/desktop.js";
  import { applyControl } from "/src/app/control.js";
  const loaded = new URLSearchParams(location.search).get("loaded") === "1";
  if (loaded) {
    const box = document.getElementById("box");
    for (let i = 0; i < 200; i++) {
      const s = document.createElement("select");
      s.innerHTML = "<option>One</option><option>Two</option><option>Three</option>";
      box.append(s);
    }
  }
  startDesktop({ palette: () => {}, save: () => {} });
  if (loaded) applyControl({ features: { trading: { off: true } } });
  window.ready = true;
</script></body></html>`;

async function busyShare(app, loaded) {
  const page = await app.newPage(`/idle-bench.html?loaded=${loaded ? 1 : 0}`, {
    prepare: (p) => p.route(`${app.host.origin}/idle-bench.html*`, (route) => route.fulfill({ contentType: "text/html", body: PAGE })),
  });
  await page.waitForFunction(() => window.ready === true);
  // The locked area is what keeps the 2 s re-application running.
  if (loaded && !(await page.locator("[data-lock=trading].is-off .off-cover").count())) throw new Error("the trading lock is not on");
  // The page settles (the first quotes, the selects' buttons) before the window starts.
  await page.waitForTimeout(3000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const b0 = await busy();
  const t0 = Date.now();
  await page.waitForTimeout(seconds * 1000);
  const share = (await busy()) - b0;
  const wall = (Date.now() - t0) / 1000;
  await page.close();
  return share / wall;
}

async function periodic() {
  const app = await openApp();
  try {
    // Only the measured page runs: the main page's charts and quotes would add their own noise.
    await app.page.close();
    const plain = await busyShare(app, false);
    const loaded = await busyShare(app, true);
    console.log(`neither                               busy ${(plain * 100).toFixed(2)} % of the main thread over ${seconds} s`);
    console.log(`200 selects and trading switched off  busy ${(loaded * 100).toFixed(2)} % of the main thread over ${seconds} s`);
    console.log(`added by the re-sync and the locks: ${((loaded - plain) * 100).toFixed(3)} points (goal: under 1 %)`);
  } finally {
    await app.close();
  }
}

if (want("markets")) await marketsInChromium();
if (want("window")) await marketsInWindow();
if (want("periodic")) await periodic();
