// The eight classics (SMA, EMA, RSI, MACD, Bollinger, ATR, ADX, Stochastic) at 100,000 and
// 1,000,000 sample bars: the chart's studies next to a plain C loop of the same formulas
// (classics_loop.c, -O2) and to technicalindicators, in the same run, rounds alternating between
// the three. Before any timing the C loop's values are checked equal to ours (1e-9, relative
// above 1). Ours read the chart's bar columns, as the chart calls them; the C loop reads the same
// highs, lows and closes; the library gets its input lists ready made. Both processes run with
// the same allocator settings, which keep freed memory: on a busy machine the kernel's first
// touch of fresh pages costs more, and varies more, than the loops being timed.
//
//   node --expose-gc tools/bench/indicators/classics.mjs [rounds] [bars...]
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import readline from "node:readline";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ti from "technicalindicators";
import { CATALOGUE } from "../../../ui/markets/src/chart/catalogue.js";
import { colsOf } from "../../../ui/markets/src/chart/model.js";
import { columns } from "../../../ui/markets/src/chart/ta.js";

const TUNABLES = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=2147483647";
if (process.env.GLIBC_TUNABLES !== TUNABLES) {
  const args = [...process.execArgv, ...process.argv.slice(1)];
  const r = spawnSync(process.execPath, args, { stdio: "inherit", env: { ...process.env, GLIBC_TUNABLES: TUNABLES } });
  process.exit(r.status ?? 1);
}

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const rounds = Math.max(1, Number(process.argv[2]) || 5);
const sizes = process.argv.slice(3).map(Number).filter((n) => n >= 1000);
if (!sizes.length) sizes.push(100000, 1000000);
const build = path.resolve(root, process.env.TOVIK_BUILD || "build");
const tovik = path.resolve(root, process.env.TOVIK_CLI || path.join(build, "tovik"));
const loop = path.join(build, "classics_loop");
// The reference is built by the build folder's own step (a no-op when it is up to date).
execFileSync("cmake", ["--build", build, "--target", "classics_loop"], { stdio: ["ignore", "ignore", "inherit"] });

// In the C loop's order: the study, its series keys, the library's call and how to check it ran.
const STUDIES = [
  ["sma", ["v"], (c) => ti.SMA.calculate({ period: 50, values: c.close })],
  ["ema", ["v"], (c) => ti.EMA.calculate({ period: 20, values: c.close })],
  ["rsi", ["v"], (c) => ti.RSI.calculate({ period: 14, values: c.close })],
  ["macd", ["m", "s", "h"], (c) => ti.MACD.calculate({ values: c.close, fastPeriod: 12, slowPeriod: 26, signalPeriod: 9, SimpleMAOscillator: false, SimpleMASignal: false })],
  ["bb", ["u", "m", "l"], (c) => ti.BollingerBands.calculate({ period: 20, stdDev: 2, values: c.close })],
  ["atr", ["v"], (c) => ti.ATR.calculate({ period: 14, high: c.high, low: c.low, close: c.close })],
  ["adx", ["a", "p", "m"], (c) => ti.ADX.calculate({ period: 14, high: c.high, low: c.low, close: c.close })],
  ["stoch", ["k", "d"], (c) => ti.Stochastic.calculate({ period: 14, signalPeriod: 3, high: c.high, low: c.low, close: c.close })],
];

const time = (fn) => {
  if (globalThis.gc) globalThis.gc();
  const t0 = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x, d = 2) => x.toFixed(d);
// The chart's path: a definition that reads the columns is given them, else the bars (with their
// columns already read, so neither side pays for the bar list here).
const ours = (id, cols, bars) => {
  const def = CATALOGUE[id];
  return def.calcCols ? def.calcCols(cols, def.params) : def.calc(bars, def.params);
};

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "classics-"));
const inFile = path.join(dir, "in.bin");
const outFile = path.join(dir, "out.bin");
// One C process per bar count serves every round: a line in, the round's times out.
function startLoop() {
  const child = spawn(loop, [inFile, outFile], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async round() {
      child.stdin.write("r\n");
      const { value } = await lines.next();
      const f = value.split(" ");
      return new Map(STUDIES.map(([id], k) => [f[2 * k] === id ? id : "?", Number(f[2 * k + 1])]));
    },
    // The last round's series, once the process has written them.
    async end() {
      const done = new Promise((resolve) => child.on("exit", resolve));
      child.stdin.end();
      if ((await done) !== 0) throw new Error("the C loop failed");
      return new Float64Array(fs.readFileSync(outFile).buffer.slice(0));
    },
  };
}

const all = JSON.parse(execFileSync(tovik, ["sample-bars", "7", String(Math.max(...sizes)), "60", "1700000000"], { maxBuffer: 1 << 30 }));
const summary = [];
try {
  for (const count of sizes) {
    const bars = all.slice(0, count);
    const cols = colsOf(bars);
    columns(bars);
    const n = cols.n;
    const head = new Float64Array(1 + 3 * n);
    head[0] = n;
    head.set(cols.h.subarray(0, n), 1);
    head.set(cols.l.subarray(0, n), 1 + n);
    head.set(cols.c.subarray(0, n), 1 + 2 * n);
    fs.writeFileSync(inFile, head);
    const lists = { high: Array.from(cols.h.subarray(0, n)), low: Array.from(cols.l.subarray(0, n)), close: Array.from(cols.c.subarray(0, n)) };

    // The check: every series of every study, value by value.
    const check = startLoop();
    await check.round();
    const ref = await check.end();
    let at = 0;
    for (const [id, keys] of STUDIES) {
      const res = ours(id, cols, bars);
      for (const key of keys) {
        const mine = res[key];
        if (!mine || mine.length !== n) throw new Error(`${id}.${key}: ${mine ? mine.length : "no"} values for ${n} bars`);
        for (let i = 0; i < n; i++) {
          const a = mine[i];
          const b = ref[at * n + i];
          const same = (a !== a && b !== b) || Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a));
          if (!same) throw new Error(`${id}.${key}[${i}]: ours ${a}, the C loop ${b}`);
        }
        at++;
      }
    }

    const t = new Map(STUDIES.map(([id]) => [id, { c: [], ours: [], lib: [] }]));
    const cl = startLoop();
    // Three warm-up rounds: the compilers settle on the studies' code after a few calls.
    for (let r = -3; r < rounds; r++) {
      const c = await cl.round();
      for (const [id, , lib] of STUDIES) {
        const mine = time(() => ours(id, cols, bars));
        const theirs = r < 0 ? 0 : time(() => lib(lists));
        if (r < 0) continue;
        t.get(id).c.push(c.get(id));
        t.get(id).ours.push(mine);
        t.get(id).lib.push(theirs);
      }
    }

    await cl.end();
    console.log(`\n8 classics on ${count.toLocaleString("en-US")} sample bars, median of ${rounds} rounds (ms); values equal to the C loop's`);
    console.log(`${"study".padEnd(8)}${"C loop".padStart(9)}${"ours".padStart(9)}${"ours/C".padStart(8)}${"library".padStart(10)}${"lib/ours".padStart(10)}`);
    const sum = { c: 0, ours: 0, lib: 0 };
    const row = (name, c, o, l) => console.log(`${name.padEnd(8)}${fmt(c).padStart(9)}${fmt(o).padStart(9)}${`${fmt(o / c, 1)}×`.padStart(8)}${fmt(l, 1).padStart(10)}${`${fmt(l / o, 1)}×`.padStart(10)}`);
    for (const [id] of STUDIES) {
      const x = t.get(id);
      const [c, o, l] = [median(x.c), median(x.ours), median(x.lib)];
      sum.c += c;
      sum.ours += o;
      sum.lib += l;
      row(id, c, o, l);
    }
    row("total", sum.c, sum.ours, sum.lib);
    summary.push([count, sum.ours / sum.c]);
  }
  for (const [count, ratio] of summary) console.log(`\n8 classics at ${count.toLocaleString("en-US")} bars: ours ${fmt(ratio)}× the C loop${count >= 1000000 ? " (goal: at most 2.5)" : ""}`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
