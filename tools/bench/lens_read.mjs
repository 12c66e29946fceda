#!/usr/bin/env node
// A Lens reading of each sample symbol through the loopback transport: its M15 bars as the page
// gathers them, band 96, the four benchmark-size "low" models; p50 and p99. The same bars go to
// build/lens_bench, which prints the reading in process next to the bare runs of the same models.
//   node tools/bench/lens_read.mjs [rounds]   (TOVIK_MARKETS_BIN picks the host binary)
import { execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startHost, repoRoot } from "../../tests/e2e/host.mjs";

const rounds = Number(process.argv[2]) || 30;
const scratch = mkdtempSync(path.join(tmpdir(), "tovik-lens-read-"));
execFileSync("/usr/bin/python3", [path.join(repoRoot, "tools/lens-models/generate.py"), path.join(scratch, "gen")]);
const models = ["regime", "predictor", "odds", "pressure"];
for (const m of models) cpSync(path.join(scratch, "gen", "bench-low"), path.join(scratch, "lens", m, "low", "1"), { recursive: true });

const host = await startHost({ env: { TOVIK_LENS_DIR: path.join(scratch, "lens") } });
const call = async (method, target, body) => {
  const res = await host.request(target, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  if (res.status !== 200) throw new Error(`${target}: ${res.status} ${res.body}`);
  return JSON.parse(res.body);
};
try {
  const info = await call("GET", "/api/info");
  const bodies = [];
  for (const spec of info.symbols) {
    const symbol = spec.name ?? spec;
    const { bars } = await call("GET", `/api/bars?symbol=${encodeURIComponent(symbol)}&tf=M15`);
    const col = (k) => bars.map((b) => b[k]);
    const digits = Number.isInteger(spec.digits) ? spec.digits : 5;
    bodies.push({
      symbol,
      bars: { time: bars.map((b) => b[0] * 1000), open: col(1), high: col(2), low: col(3), close: col(4), tick_volume: col(5).map((v) => v ?? 0), spread: col(6).map((v) => v ?? 0) },
      point: spec.point ?? 10 ** -digits,
      band: 96,
    });
  }
  const items = models.map((model) => ({ model, tier: "low" }));
  const times = [];
  for (let r = 0; r < rounds + 3; r++) {
    for (const b of bodies) {
      const t0 = process.hrtime.bigint();
      const out = await call("POST", "/api/lens/read", { ...b, models: items });
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (!out.ok || out.results.regime.error) throw new Error(JSON.stringify(out).slice(0, 300));
      if (r >= 3) times.push(ms);
    }
  }
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  console.log(`symbols: ${bodies.map((b) => `${b.symbol} (${b.bars.close.length} bars)`).join(", ")}`);
  console.log(`reading through the loopback transport: p50 ${q(0.5).toFixed(3)} ms, p99 ${q(0.99).toFixed(3)} ms`);
  const file = path.join(scratch, "bodies.json");
  writeFileSync(file, JSON.stringify(bodies));
  process.stdout.write(execFileSync(path.join(path.dirname(path.resolve(repoRoot, process.env.TOVIK_MARKETS_BIN || "build/tovik-markets")), "lens_bench"), [file]));
} finally {
  await host.stop();
  rmSync(scratch, { recursive: true, force: true });
}
