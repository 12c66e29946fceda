// Extraction through POST /api/extract (loopback transport, helper start included) next to the
// command-line tools on the same files: pdftotext for a 100-page PDF, ziptool writing out the parts
// the reader inflates for a 50,000-row xlsx. Alternating runs, median of 10, ratios printed.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startHost, repoRoot } from "../../tests/e2e/host.mjs";

const dir = mkdtempSync(path.join(tmpdir(), "extract-bench-"));
execFileSync("/usr/bin/python3", [path.join(repoRoot, "tools/fixtures/make_documents.py"), dir]);
const host = await startHost();
import { median } from "./stats.mjs";
const time = (f) => {
  const t = process.hrtime.bigint();
  return Promise.resolve(f()).then(() => Number(process.hrtime.bigint() - t) / 1e6);
};

async function viaHost(file) {
  const b64 = readFileSync(path.join(dir, file)).toString("base64");
  const r = await fetch(`${host.origin}/api/extract`, {
    method: "POST",
    headers: { Authorization: `Bearer ${host.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ name: file, b64 }),
  });
  const reply = await r.json();
  if (!reply.ok) throw new Error(`${file}: ${reply.error}`);
}

const cases = [
  ["text.pdf", () => execFileSync("pdftotext", [path.join(dir, "text.pdf"), path.join(dir, "out.txt")])],
  [
    "bars.xlsx",
    () => {
      const parts = ["xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml"];
      for (const p of parts) execFileSync("ziptool", [path.join(dir, "bars.xlsx"), "cat", String(p)], { maxBuffer: 1 << 28 });
    },
  ],
];
try {
  for (const [file, reference] of cases) {
    const ours = [];
    const ref = [];
    for (let i = 0; i < 10; i++) {
      ours.push(await time(() => viaHost(file)));
      ref.push(await time(reference));
    }
    const a = median(ours);
    const b = median(ref);
    console.log(`${file}: host ${a.toFixed(1)} ms, reference ${b.toFixed(1)} ms, ratio ${(a / b).toFixed(2)}x`);
  }
} finally {
  await host.stop();
  rmSync(dir, { recursive: true, force: true });
}
