// Lens through the loopback transport: the status and scan routes, and installs from the fake
// cloud's generated model tree, signed out and signed in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startPair, signIn } from "./pair.mjs";

let pair;
let models; // the generated folders
let tree; // what the fake cloud serves

before(async () => {
  models = mkdtempSync(path.join(tmpdir(), "tovik-lens-models-"));
  execFileSync("/usr/bin/python3", ["tools/lens-models/generate.py", models]);
  tree = path.join(models, "cloud");
  pair = await startPair({ lensDir: tree });
});
after(async () => {
  await pair.stop();
  rmSync(models, { recursive: true, force: true });
});

const lensRoot = () => path.join(pair.host.dataDir, "lens");
const fileCalls = () => pair.cloud.log.filter((r) => r.path === "/api/markets/lens/file");
const file = (rel) => ({ file: path.join(tree, rel) });

test("status and the last scan, read back from its file", async () => {
  assert.deepEqual(await pair.get("/api/lens"), { ok: true, models: [], scan: null });
  assert.equal(await pair.get("/api/lens/scan"), null);
  writeFileSync(path.join(pair.host.dataDir, "lens-scan.json"), '{"ok":true,"pick":"mid","at":5}');
  assert.equal((await pair.get("/api/lens")).scan, null); // the status reports only the slot
  const scan = await pair.get("/api/lens/scan");
  assert.equal(scan.pick, "mid");
  assert.deepEqual((await pair.get("/api/lens")).scan, scan);
});

test("signed out, an install sends nothing", async () => {
  pair.cloud.reset();
  assert.deepEqual(await pair.post("/api/lens/install", {}), { ok: false, error: "Sign in to download Lens models." });
  assert.equal(pair.cloud.log.length, 0);
});

test("installs the asked tiers, keeps what is in place, and runs the new files", async () => {
  await signIn(pair);
  pair.cloud.reset();
  const low = await pair.post("/api/lens/install", {});
  assert.deepEqual(low, { ok: true, installed: ["odds/low", "predictor/low", "pressure/low", "regime/low"], kept_files: 0, errors: [] });
  const req = fileCalls()[0];
  assert.match(req.headers.authorization, /^Bearer tvk_/);
  assert.equal(req.headers["tovik-client"], "tovik-markets/0.3.0");
  assert.equal(req.query, "?path=odds/low/1/card.json");
  assert.equal(fileCalls().at(-1).query, "?path=regime/low/1/model.json");
  // model.json of a version comes after its other files.
  assert.equal(fileCalls()[2].query, "?path=odds/low/1/model.onnx");
  assert.equal(fileCalls()[3].query, "?path=odds/low/1/model.json");

  const status = await pair.get("/api/lens");
  assert.deepEqual(status.models.map((m) => [m.model, m.tier, m.ok]), [
    ["odds", "low", true], ["predictor", "low", true], ["pressure", "low", true], ["regime", "low", true],
  ]);
  assert.deepEqual(await pair.post("/api/lens/install", { tiers: ["low"] }), { ok: true, installed: [], kept_files: 16, errors: [] });
  assert.deepEqual(await pair.post("/api/lens/install", { tiers: [] }), { ok: true, installed: [], kept_files: 0, errors: [] });
  const mid = await pair.post("/api/lens/install", { tiers: ["mid", 3] });
  assert.deepEqual(mid.installed, ["odds/mid", "predictor/mid", "pressure/mid", "regime/mid"]);

  const before = await pair.post("/api/lens/run", { model: "regime", tier: "low", x: new Array(34).fill(0), shape: [1, 34] });
  assert.equal(before.version, "1");
  assert.deepEqual(Object.keys(before.out), ["probs"]);
  cpSync(path.join(models, "echo"), path.join(tree, "regime", "low", "2"), { recursive: true });
  const newer = await pair.post("/api/lens/install", {});
  assert.deepEqual(newer.installed, ["regime/low"]);
  const after = await pair.post("/api/lens/run", { model: "regime", tier: "low", x: [1, 2], shape: [2] });
  assert.equal(after.version, "2");
  assert.deepEqual(after.out.y.data, [1, 2]);
});

test("retries, statuses that stop at once, digests and names that never become folders", async () => {
  pair.cloud.reset();
  pair.cloud.script("GET /api/markets/lens/file", { status: 500, body: "x" }, { status: 500, body: "x" });
  const t0 = Date.now();
  const high = await pair.post("/api/lens/install", { tiers: ["high"] });
  assert.ok(Date.now() - t0 >= 2400, "waits 800 ms and 1600 ms");
  assert.equal(high.ok, true);
  assert.equal(fileCalls().filter((r) => r.query === "?path=odds/high/1/card.json").length, 3);

  rmSync(path.join(lensRoot(), "odds", "high", "1", "card.json"));
  for (const [status, text] of [[429, "HTTP 429 Too Many Requests"], [403, "HTTP 403 Forbidden"]]) {
    pair.cloud.reset();
    pair.cloud.script("GET /api/markets/lens/file", { status, json: { error: "no" } });
    const r = await pair.post("/api/lens/install", { tiers: ["high"] });
    // model.json waits for the card, so it is neither kept nor fetched.
    assert.deepEqual(r, { ok: false, installed: [], kept_files: 14, errors: [`odds/high card.json: ${text}`] });
    assert.equal(fileCalls().length, 1);
  }
  pair.cloud.script("GET /api/markets/lens/file", { status: 200, body: "not the card" });
  const wrong = await pair.post("/api/lens/install", { tiers: ["high"] });
  assert.deepEqual(wrong.errors, ["odds/high card.json: sha256 did not match, not kept"]);
  assert.equal(existsSync(path.join(lensRoot(), "odds", "high", "1", "card.json")), false);

  pair.cloud.reset();
  const sha = { sha256: "00" };
  const files = { "model.onnx": sha, "evil.sh": sha };
  pair.cloud.script("GET /api/markets/lens/manifest", {
    status: 200,
    json: { models: [
      { model: "finder", tier: "low", version: "1", files },
      { model: "regime", tier: "low", version: "..", files },
      { model: "re/gime", tier: "low", version: "1", files },
      { model: "regime", tier: "low", version: ".", files },
      { model: "", tier: "low", version: "1", files },
      { model: "odds", tier: "low", version: "7", files: { "evil.sh": sha, "notes.txt": sha } },
    ] },
  });
  assert.deepEqual(await pair.post("/api/lens/install", {}), { ok: true, installed: [], kept_files: 0, errors: [] });
  assert.equal(fileCalls().length, 0);
  pair.cloud.script("GET /api/markets/lens/manifest", { status: 503, body: "down" });
  assert.deepEqual(await pair.post("/api/lens/install", {}), { ok: false, error: "manifest: HTTP 503 Service Unavailable" });
});

test("a new version whose model.onnx fails leaves the old one in use", async () => {
  cpSync(path.join(tree, "pressure", "low", "1"), path.join(tree, "pressure", "low", "2"), { recursive: true });
  writeFileSync(path.join(tree, "pressure", "low", "2", "card.json"), '{"accepted":true,"v":2}');
  pair.cloud.reset();
  const fail = { status: 500, body: "x" };
  pair.cloud.script("GET /api/markets/lens/file", file("pressure/low/2/card.json"), file("pressure/low/2/features.json"), fail, fail, fail);
  const r = await pair.post("/api/lens/install", {});
  assert.deepEqual(r.errors, ["pressure/low model.onnx: HTTP 500 Internal Server Error"]);
  assert.equal(existsSync(path.join(lensRoot(), "pressure", "low", "2", "model.json")), false);
  const entry = (await pair.get("/api/lens")).models.find((m) => m.model === "pressure" && m.tier === "low");
  assert.equal(entry.version, "1");
  assert.equal(entry.ok, true);
  assert.deepEqual(readFileSync(path.join(lensRoot(), "pressure", "low", "2", "card.json"), "utf8"), '{"accepted":true,"v":2}');
});
