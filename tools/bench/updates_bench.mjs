#!/usr/bin/env node
// Updates through the host on an installed copy: POST /api/update/download of a 100 MB package
// from the fake cloud next to curl fetching the same address (alternating, median of 5), and the
// install at quit (unpack, check, swap) next to `tar -xzf` of the same package into an empty folder.
//   node tools/bench/updates_bench.mjs      (BENCH_MB sets the package size)
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { startFakeCloud } from "../fake-cloud/server.mjs";
import { hostBinary } from "../../tests/e2e/host.mjs";
import { installedCopy as installedCopyIn, packAndSign } from "../../tests/cloud/update_kit.mjs";

const MB = Number(process.env.BENCH_MB) || 100;
const ROUNDS = 5;
const build = path.dirname(hostBinary);
const scratch = mkdtempSync(path.join(tmpdir(), "tovik-update-bench-"));
import { median } from "./stats.mjs";
const now = () => performance.now();

const keys = path.join(scratch, "keys");
mkdirSync(keys);
execFileSync("minisign", ["-G", "-W", "-p", `${keys}/k.pub`, "-s", `${keys}/k.key`], { stdio: "ignore" });

const installedCopy = (name) => installedCopyIn(build, path.join(scratch, name));

// A package of MB megabytes of incompressible files beside the programs' stand-in.
function makePackage(version) {
  const stage = mkdtempSync(path.join(scratch, "pkg-"));
  writeFileSync(path.join(stage, "tovik-markets"), "#!/bin/sh\n", { mode: 0o755 });
  writeFileSync(path.join(stage, "release.json"), JSON.stringify({ version, platform: "linux-x86_64" }));
  mkdirSync(path.join(stage, "data"));
  for (let i = 0; i < MB; i++) writeFileSync(path.join(stage, "data", `part-${i}.bin`), randomBytes(1 << 20));
  const pkg = packAndSign(stage, `${keys}/k.key`);
  rmSync(stage, { recursive: true, force: true });
  return { ...pkg, version };
}

const cloud = await startFakeCloud();
const packages = [makePackage("0.4.0"), makePackage("0.5.0")];
function offer(pkg) {
  const route = `/pkg/${path.basename(pkg.file)}`;
  cloud.serve(`GET ${route}`, { file: pkg.file, piece: 1 << 20 });
  cloud.serve("GET /markets/latest.json", { status: 200, json: { version: pkg.version, notes: "", pub_date: "2026-12-01T09:30:00Z", platforms: { "linux-x86_64": { url: cloud.url + route, signature: pkg.signature, size: pkg.size, sha256: pkg.sha256 } } } });
  return cloud.url + route;
}

async function serve(folder) {
  const token = randomBytes(16).toString("hex");
  const env = { ...process.env, TOVIK_MARKETS_DATA: mkdtempSync(path.join(scratch, "data-")), TOVIK_SERVE_TOKEN: token, TOVIK_UPDATE_URL: cloud.url, TOVIK_UPDATE_KEY: readFileSync(`${keys}/k.pub`).toString("base64") };
  const child = spawn(path.join(folder, "tovik-markets"), ["--serve"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /serving on http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) resolve(Number(m[1]));
    });
  });
  const post = (target) =>
    new Promise((resolve, reject) => {
      const req = http.request({ host: "127.0.0.1", port, path: target, method: "POST", headers: { host: `127.0.0.1:${port}`, authorization: `Bearer ${token}`, "content-type": "application/json" } }, (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve(JSON.parse(text)));
      });
      req.on("error", reject);
      req.end("{}");
    });
  return { child, post, exited: new Promise((r) => child.once("exit", r)) };
}

// Download: the versions alternate, so every round fetches anew.
const host = await serve(installedCopy("download"));
const ours = [];
const reference = [];
for (let i = 0; i < ROUNDS; i++) {
  const url = offer(packages[i % 2]);
  let t = now();
  // Not a synchronous run: the fake cloud answers from this process's event loop.
  await new Promise((resolve, reject) => spawn("curl", ["-s", "-o", "/dev/null", url]).once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`curl ${code}`)))));
  reference.push(now() - t);
  t = now();
  const reply = await host.post("/api/update/download");
  ours.push(now() - t);
  if (reply.ready !== true) throw new Error(JSON.stringify(reply));
}
host.child.kill("SIGKILL");
const dl = median(ours);
const curl = median(reference);
console.log(`download of ${(packages[0].size / 1e6).toFixed(1)} MB: host ${dl.toFixed(0)} ms (with its checks), curl ${curl.toFixed(0)} ms, ratio ${(dl / curl).toFixed(2)} (goal 1.3)`);

// Install at quit: SIGTERM to exit with a waiting package, next to tar -xzf into an empty folder.
const installs = [];
const tars = [];
for (let i = 0; i < ROUNDS; i++) {
  const folder = installedCopy(`install-${i}`);
  const h = await serve(folder);
  offer(packages[0]);
  const r = await h.post("/api/update/download");
  if (r.ready !== true) throw new Error(JSON.stringify(r));
  let t = now();
  h.child.kill("SIGTERM");
  await h.exited;
  installs.push(now() - t);
  if (!readFileSync(path.join(folder, "release.json"), "utf8").includes("0.4.0")) throw new Error("the quit did not install the package");
  const into = mkdtempSync(path.join(scratch, "tar-"));
  t = now();
  await new Promise((resolve) => spawn("tar", ["-xzf", packages[0].file, "-C", into]).once("exit", resolve));
  tars.push(now() - t);
  rmSync(path.dirname(folder), { recursive: true, force: true });
  rmSync(into, { recursive: true, force: true });
}
const inst = median(installs);
const tar = median(tars);
console.log(`install of that package at quit: host ${inst.toFixed(0)} ms (unpack, check, swap, exit), tar -xzf ${tar.toFixed(0)} ms, ratio ${(inst / tar).toFixed(2)} (goal 1.5)`);

await cloud.close();
rmSync(scratch, { recursive: true, force: true });
