// Updates end to end: an installed copy of the program in a temporary folder, served with
// `--serve` against the fake cloud, with packages signed at run time by the signing tool.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { repoRoot } from "../e2e/host.mjs";
import { installedCopy as installedCopyIn, packAndSign, PROGRAMS } from "./update_kit.mjs";
import { startFakeCloud } from "../../tools/fake-cloud/server.mjs";

const build = path.dirname(path.resolve(repoRoot, process.env.TOVIK_MARKETS_BIN || "build/tovik-markets"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const b64 = (file) => readFileSync(file).toString("base64");

async function until(what, f, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Every file under `dir` with its bytes' hash (`quick`: its size, time and inode), to show a
// folder unchanged.
function treeOf(dir, quick = false) {
  const out = {};
  const walk = (rel) => {
    for (const name of readdirSync(path.join(dir, rel)).sort()) {
      const r = path.join(rel, name);
      const full = path.join(dir, r);
      const st = statSync(full, { throwIfNoEntry: false });
      if (st && st.isDirectory()) walk(r);
      else if (!st) out[r] = "link";
      else out[r] = quick ? `${st.size} ${st.mtimeMs} ${st.ino}` : createHash("sha256").update(readFileSync(full)).digest("hex");
    }
  };
  walk("");
  return out;
}

describe("updates of an installed copy", () => {
  let cloud;
  let scratch;
  let keys;
  before(async () => {
    cloud = await startFakeCloud();
    scratch = mkdtempSync(path.join(tmpdir(), "tovik-updates-"));
    keys = path.join(scratch, "keys");
    mkdirSync(keys);
    for (const k of ["maker", "other"]) {
      execFileSync("minisign", ["-G", "-W", "-p", path.join(keys, `${k}.pub`), "-s", path.join(keys, `${k}.key`)], { stdio: "ignore" });
    }
  });
  after(async () => {
    if (cloud) await cloud.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  const installedCopy = (name) => installedCopyIn(build, path.join(scratch, name));

  // A package of `folder`'s programs with this release.json, signed by `key`; the manifest entry.
  // Only a restart needs the real programs; the other packages hold a stand-in.
  function makePackage({ real = null, version = "0.4.0", held = version, platform = "linux-x86_64", key = "maker", extra = "" } = {}) {
    const stage = mkdtempSync(path.join(scratch, "pkg-"));
    if (real) for (const f of PROGRAMS) cpSync(path.join(real, f), path.join(stage, f), { recursive: true });
    else writeFileSync(path.join(stage, "tovik-markets"), "#!/bin/sh\n", { mode: 0o755 });
    writeFileSync(path.join(stage, "release.json"), JSON.stringify({ version: held, platform }));
    writeFileSync(path.join(stage, "NEW"), version + extra);
    const { file, ...fields } = packAndSign(stage, path.join(keys, `${key}.key`));
    rmSync(stage, { recursive: true, force: true });
    return { file, entry: { url: `${cloud.url}/pkg/${path.basename(file)}`, ...fields } };
  }

  function offer(version, entry, response = {}) {
    cloud.serve("GET /markets/latest.json", { status: 200, json: { version, notes: "Faster charts.", pub_date: "2026-12-01T09:30:00Z", platforms: entry ? { "linux-x86_64": entry } : {} } });
    if (entry) cloud.serve(`GET ${new URL(entry.url).pathname}`, { file: response.file, ...response });
  }

  // `launcher`: a program that runs the host in its own process (its own command line first).
  async function serve(folder, { port, token = randomBytes(16).toString("hex"), data, extraEnv = {}, launcher = [] } = {}) {
    const dataDir = data || mkdtempSync(path.join(scratch, "data-"));
    const env = { ...process.env, TOVIK_MARKETS_DATA: dataDir, TOVIK_SERVE_TOKEN: token, TOVIK_UPDATE_URL: cloud.url, TOVIK_SITE_URL: cloud.url, TOVIK_GATEWAY_URL: cloud.url, TOVIK_UPDATE_KEY: b64(path.join(keys, "maker.pub")), ...extraEnv };
    delete env.TOVIK_CLI;
    const argv = [path.join(folder, "tovik-markets"), "--serve", ...(port ? ["--port", String(port)] : [])];
    const child = spawn(launcher.length ? launcher[0] : argv[0], [...launcher.slice(1), ...(launcher.length ? argv : argv.slice(1))], { env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    process.once("exit", () => child.kill("SIGKILL"));
    const line = await until("the address line", () => /serving on http:\/\/127\.0\.0\.1:(\d+)\//.exec(stdout));
    const host = {
      child,
      port: Number(line[1]),
      token,
      exited,
      stderr: () => stderr,
      lines: () => stdout,
      call(method, target, body) {
        return new Promise((resolve, reject) => {
          const req = http.request({ host: "127.0.0.1", port: host.port, path: target, method, headers: { host: `127.0.0.1:${host.port}`, authorization: `Bearer ${token}`, ...(body ? { "content-type": "application/json" } : {}) } }, (res) => {
            let text = "";
            res.setEncoding("utf8");
            res.on("data", (d) => (text += d));
            res.on("end", () => resolve(JSON.parse(text)));
          });
          req.on("error", reject);
          req.end(body ? JSON.stringify(body) : undefined);
        });
      },
      get: (t) => host.call("GET", t),
      post: (t, b = {}) => host.call("POST", t, b),
      async stop() {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
        const killer = setTimeout(() => child.kill("SIGKILL"), 10000);
        const status = await exited;
        clearTimeout(killer);
        return status;
      },
    };
    return host;
  }

  // The progress events of /api/stream, as {got, total}.
  function progress(host) {
    const seen = [];
    const req = http.request({ host: "127.0.0.1", port: host.port, path: "/api/stream", headers: { host: `127.0.0.1:${host.port}`, authorization: `Bearer ${host.token}` } }, (res) => {
      let raw = "";
      res.setEncoding("utf8");
      res.on("data", (d) => {
        raw += d;
        let at;
        while ((at = raw.indexOf("\n\n")) >= 0) {
          const frame = raw.slice(0, at);
          raw = raw.slice(at + 2);
          const data = /^data: (.*)$/m.exec(frame);
          if (/^event: update$/m.test(frame) && data) seen.push(JSON.parse(data[1]));
        }
      });
    });
    req.on("error", () => {});
    req.end();
    return { seen, close: () => req.destroy() };
  }

  test("each refusal keeps nothing and leaves the folder as it was", async () => {
    const folder = installedCopy("refusals");
    const before = treeOf(folder);
    const quick = treeOf(folder, true);
    const host = await serve(folder);
    try {
      const good = makePackage();
      const half = Math.floor(good.entry.size / 2);
      const outside = path.join(scratch, "outside.tar.gz");
      execFileSync("python3", [path.join(repoRoot, "tests/cpp/updates/make_package.py"), outside, JSON.stringify([{ name: "release.json", data: JSON.stringify({ version: "0.4.0", platform: "linux-x86_64" }) }, { name: "tovik-markets" }, { name: "../x" }])]);
      execFileSync("minisign", ["-S", "-s", path.join(keys, "maker.key"), "-m", outside, "-x", `${outside}.sig`], { stdio: "ignore" });
      const outsideBytes = readFileSync(outside);
      const outsideEntry = { url: `${cloud.url}/pkg/outside.tar.gz`, signature: b64(`${outside}.sig`), size: outsideBytes.length, sha256: createHash("sha256").update(outsideBytes).digest("hex") };
      const cases = [
        ["another key", makePackage({ key: "other" }), {}, "The update's signature does not match the Tovik Markets key, so it was not installed."],
        ["wrong hash", { ...good, entry: { ...good.entry, sha256: "0".repeat(64) } }, {}, "The update download is damaged: its SHA-256 does not match the release."],
        ["cut off", good, { cut_at: half, piece: 1 }, `The update download was cut off after ${half} of ${good.entry.size} bytes.`],
        ["cut off without a length", good, { cut_at: half, length: false, piece: 1 }, `The update download was cut off after ${half} of ${good.entry.size} bytes.`],
        ["replayed older", makePackage({ held: "0.2.3" }), {}, "The update package holds version 0.2.3, which is not newer than 0.3.0."],
        ["another version", makePackage({ held: "0.3.5" }), {}, "The update package holds version 0.3.5, not 0.4.0."],
        ["another platform", makePackage({ platform: "windows-x86_64" }), {}, "The update package is for windows-x86_64, not linux-x86_64."],
        ["outside", { file: outside, entry: outsideEntry }, {}, "The update package has an entry outside the program's folder: ../x."],
        ["server error", good, { status: 500 }, "The update server answered HTTP 500."],
        ["redirect", good, { status: 302, headers: { location: "https://example.com/" } }, "The update server answered HTTP 302."],
      ];
      for (const [name, pkg, response, error] of cases) {
        offer("0.4.0", pkg.entry, { file: pkg.file, ...response });
        assert.deepEqual(await host.post("/api/update/download"), { ok: false, error }, name);
        assert.deepEqual(treeOf(folder, true), quick, name);
        assert.deepEqual(readdirSync(path.dirname(folder)), ["Tovik Markets"], name);
      }
      assert.deepEqual(treeOf(folder), before);
      // Nothing was kept, so the install looks again and finds nothing newer.
      offer("0.3.0", null);
      assert.deepEqual(await host.post("/api/update/install"), { ok: false, error: "Tovik Markets is up to date." });
      assert.deepEqual(await host.get("/api/update"), { ok: true, current: "0.3.0", available: false });
    } finally {
      await host.stop();
    }
  });

  test("a copy built from source checks but does not update itself", async () => {
    const host = await serve(build);
    try {
      offer("0.3.0", null);
      assert.deepEqual(await host.get("/api/update"), { ok: true, current: "0.3.0", available: false });
      assert.deepEqual(await host.post("/api/update/download"), { ok: false, error: "This copy of Tovik Markets was built from source, so it does not update itself." });
    } finally {
      await host.stop();
    }
  });

  test("progress with and without a length, one download per version, SIGTERM installs it", async () => {
    const folder = installedCopy("quit");
    const host = await serve(folder);
    let stream;
    try {
      const pkg = makePackage({ extra: randomBytes(300000).toString("base64") });
      offer("0.4.0", pkg.entry, { file: pkg.file, length: false });
      assert.deepEqual(await host.get("/api/update"), { ok: true, current: "0.3.0", available: true, version: "0.4.0", notes: "Faster charts.", date: "2026-12-01 9:30:00.0 +00:00:00" });
      stream = progress(host);
      await sleep(200);
      assert.deepEqual(await host.post("/api/update/download"), { ok: true, ready: true, version: "0.4.0" });
      await until("the last progress event", () => stream.seen.some((e) => e.got === pkg.entry.size));
      assert.ok(stream.seen.length > 1);
      assert.ok(stream.seen.every((e) => e.total === null));
      assert.deepEqual(stream.seen.map((e) => e.got), [...stream.seen.map((e) => e.got)].sort((a, b) => a - b));
      // The same version again: answered from the waiting package, with no request for it.
      const asked = () => cloud.log.filter((r) => r.path.startsWith("/pkg/")).length;
      const before = asked();
      assert.deepEqual(await host.post("/api/update/download"), { ok: true, ready: true, version: "0.4.0" });
      assert.equal(asked(), before);
      assert.equal(readFileSync(path.join(folder, "release.json"), "utf8").includes("0.3.0"), true);
      assert.deepEqual(await host.stop(), { code: 0, signal: null });
      assert.equal(JSON.parse(readFileSync(path.join(folder, "release.json"), "utf8")).version, "0.4.0", host.stderr());
      assert.deepEqual(readdirSync(path.dirname(folder)), ["Tovik Markets"]);

      // With a length, the events carry it.
      const again = installedCopy("length");
      const withLength = await serve(again);
      try {
        const p2 = makePackage({ extra: randomBytes(300000).toString("base64") });
        offer("0.4.0", p2.entry, { file: p2.file });
        const s2 = progress(withLength);
        await sleep(200);
        assert.equal((await withLength.post("/api/update/download")).ready, true);
        await until("the last progress event", () => s2.seen.some((e) => e.got === p2.entry.size));
        assert.ok(s2.seen.every((e) => e.total === p2.entry.size));
        s2.close();
      } finally {
        await withLength.stop();
      }
    } finally {
      if (stream) stream.close();
      await host.stop();
    }
  });

  test("no secret sits in the environment of the host or any child, before and after a restart", { timeout: 240000 }, async () => {
    const folder = installedCopy("secrets");
    const data = mkdtempSync(path.join(scratch, "data-"));
    const sim = path.join(data, "test-terminal", "Fake Broker MT5");
    mkdirSync(sim, { recursive: true });
    writeFileSync(path.join(sim, "terminal64.exe"), "");
    const rec = { id: "mt5-4003", login: 4003, server: "Fake-Demo", broker: "Fake", terminal: sim, fake: true, label: "Sim" };
    writeFileSync(path.join(data, "accounts.json"), JSON.stringify({ active: "demo", autostart: [], accounts: [rec] }));
    const fingerprints = path.join(data, "fingerprints");
    const password = "pw-" + randomBytes(12).toString("hex");
    // As root the programs run in another group, where the kernel shows a non-dumpable one as root's.
    const launcher = process.getuid() === 0 ? ["setpriv", "--regid=65534", "--clear-groups"] : [];
    const host = await serve(folder, { data, launcher, extraEnv: { MT5D_FAKE: "1", MT5D_FAKE_TICK_MS: "100", MT5D_FAKE_FINGERPRINTS: fingerprints } });
    const sha = (t) => createHash("sha256").update(t).digest("hex");
    const children = () =>
      execFileSync("ps", ["-o", "pid=", "--ppid", String(host.child.pid)], { encoding: "utf8" }).split("\n").map((l) => Number(l.trim())).filter((p) => p > 0 && !readFileSync(`/proc/${p}/stat`, "utf8").split(") ")[1].startsWith("Z"));
    const program = (pid) => readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    const environOf = (pid) => { try { return readFileSync(`/proc/${pid}/environ`, "utf8"); } catch { return ""; } };
    const nonDumpable = (pid) => {
      const ids = Object.fromEntries(readFileSync(`/proc/${pid}/status`, "utf8").split("\n").filter((l) => /^(Uid|Gid):/.test(l)).map((l) => [l.slice(0, 3), Number(l.split(/\s+/)[2])]));
      assert.ok(ids.Uid !== 0 || ids.Gid !== 0, "the check needs a user or group other than root");
      const st = statSync(`/proc/${pid}/environ`);
      return st.uid === 0 && st.gid === 0;
    };
    // Every child of the host: none holds a secret by name or value (the keys by their hashes,
    // which the simulated bridge writes), and the kernel keeps its memory from the user's others.
    const check = async (when) => {
      const signin = await host.post("/api/mt5/credentials", { login: "4003", server: "Fake-Demo", password });
      assert.equal(signin.ok, true, JSON.stringify(signin));
      // Opened once the sign-in is stored, so the bridge is handed the password.
      await host.post("/api/accounts/open", { id: "mt5-4003" });
      await until(`${when}: the account connected`, async () => (await host.get("/api/accounts")).accounts.find((a) => a.id === "mt5-4003" && a.status === "connected"), 60000);
      const hashes = new Set(readFileSync(fingerprints, "utf8").split("\n").filter(Boolean).map((l) => l.split("=")[1]));
      const kids = await until(`${when}: the desks and the bridge`, () => {
        const k = children();
        return k.filter((p) => path.basename(program(p)[0]) === "tovik").length >= 2 && k.some((p) => program(p).includes("mt5d")) ? k : null;
      });
      for (const pid of kids) {
        const env = environOf(pid);
        const what = `${when}: ${program(pid).join(" ")}`;
        for (const name of ["TOVIK_DESK_KEY=", "MT5D_TOKEN=", "MT5D_GATE_KEY=", "MT5D_PASSWORD=", "TOVIK_SERVE_TOKEN="]) assert.ok(!env.includes(name), `${what} holds ${name}`);
        for (const value of [host.token, password]) assert.ok(!env.includes(value), `${what} holds a secret`);
        for (const run of env.match(/[0-9a-f]{48,}/g) || [])
          for (const size of [48, 64]) for (let at = 0; at + size <= run.length; at++) assert.ok(!hashes.has(sha(run.slice(at, at + size))), `${what} holds a key`);
        assert.equal(nonDumpable(pid), true, what);
      }
      assert.equal(nonDumpable(host.child.pid), true, `${when}: the host`);
    };
    try {
      await check("before");
      const pkg = makePackage({ real: build });
      offer("0.4.0", pkg.entry, { file: pkg.file });
      host.post("/api/update/install").catch(() => {});
      await until("the restart", () => host.lines().split("\n").filter((l) => l.includes("serving on")).length === 2 || (host.child.exitCode !== null && assert.fail(host.stderr())), 60000);
      await until("the same address answering", async () => host.get("/api/about").catch(() => null));
      // The restarted host's own environment no longer holds the token it was started with.
      const env = environOf(host.child.pid);
      assert.ok(!env.includes("TOVIK_SERVE_TOKEN=") && !env.includes(host.token), "the restarted host holds the serve token");
      await check("after");
    } finally {
      await host.stop();
    }
  });

  test("install from the page restarts the new version on the same address", async () => {
    const folder = installedCopy("restart");
    const host = await serve(folder);
    try {
      const pkg = makePackage({ real: build });
      offer("0.4.0", pkg.entry, { file: pkg.file });
      assert.equal((await host.get("/api/info")).ok !== false, true);
      const desks = () => execFileSync("ps", ["-o", "pid=,comm=", "--ppid", String(host.child.pid)], { encoding: "utf8" }).split("\n").filter((l) => /\btovik$/.test(l.trim())).map((l) => Number(l.trim().split(/\s+/)[0]));
      const old = await until("the paper desk", () => (desks().length ? desks() : null));
      // The reply never comes: the process is replaced.
      host.post("/api/update/install").catch(() => {});
      // The new program prints its address line again, on the same port.
      const restarted = await until("the restart", () => host.lines().split("\n").filter((l) => l.includes("serving on")).length === 2 || (host.child.exitCode !== null && assert.fail(host.stderr())), 60000);
      assert.ok(restarted);
      assert.equal(host.lines().split("\n")[1], host.lines().split("\n")[0]);
      const about = await until("the same address answering", async () => host.get("/api/about").catch(() => null));
      assert.equal(about.version, "0.3.0");
      assert.equal(readFileSync(path.join(folder, "NEW"), "utf8"), "0.4.0");
      assert.deepEqual(readdirSync(path.dirname(folder)), ["Tovik Markets"]);
      await until("the old desk gone", () => old.every((pid) => { try { process.kill(pid, 0); return false; } catch { return true; } }));
      assert.equal(host.child.exitCode, null);  // the same process, replaced in place
    } finally {
      await host.stop();
    }
  });
});
