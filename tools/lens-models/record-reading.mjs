#!/usr/bin/env node
// Records the host's reply to a Lens reading of the test bars (tests/ui/fixtures/lens-bars.mjs,
// the first 1200, band 96, the four generated "low" models) for the page's Lens client tests.
//   node tools/lens-models/record-reading.mjs   (TOVIK_MARKETS_BIN picks the host binary)
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { repoRoot, startHost } from "../../tests/e2e/host.mjs";
import { lensBars } from "../../tests/ui/fixtures/lens-bars.mjs";

const scratch = mkdtempSync(path.join(tmpdir(), "tovik-lens-record-"));
execFileSync("/usr/bin/python3", [path.join(repoRoot, "tools/lens-models/generate.py"), scratch]);
const host = await startHost({ env: { TOVIK_LENS_DIR: path.join(scratch, "cloud") } });
try {
  const rows = lensBars(1200);
  const col = (i) => rows.map((b) => b[i]);
  const body = {
    bars: { time: col(0).map((t) => t * 1000), open: col(1), high: col(2), low: col(3), close: col(4), tick_volume: col(5), spread: col(6) },
    point: 0.00001,
    band: 96,
    models: ["regime", "predictor", "odds", "pressure"].map((model) => ({ model, tier: "low" })),
  };
  const res = await host.request("/api/lens/read", { method: "POST", body: JSON.stringify(body) });
  const reply = JSON.parse(res.body);
  if (!reply.ok) throw new Error(res.body.slice(0, 300));
  writeFileSync(path.join(repoRoot, "tests/ui/fixtures/lens-read-reply.json"), JSON.stringify(reply) + "\n");
  console.log(`recorded: ${Object.keys(reply.results).join(", ")}; band ${reply.band.regime.probs.shape}; echo ${reply.echo ? reply.echo.n : "none"}`);
} finally {
  await host.stop();
  rmSync(scratch, { recursive: true, force: true });
}
