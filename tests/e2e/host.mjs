// Starts `tovik-markets --serve` for a test or a benchmark: its own empty data folder, a known
// token, and the address taken from the one line the host prints.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const hostBinary = path.resolve(repoRoot, process.env.TOVIK_MARKETS_BIN || "build/tovik-markets");

const SERVING = /^Tovik Markets is serving on (http:\/\/127\.0\.0\.1:(\d+)\/)\?token=([0-9A-Za-z]+)$/;

// options.shell: serve the pages with the window's script interface (TOVIK_SERVE_SHELL=1).
// options.env: extra environment; options.args: extra command-line arguments; options.token: the
// serve token (a restart on the same address keeps the browser's session with it).
export async function startHost({ shell = false, env = {}, args = [], token = randomBytes(16).toString("hex"), startTimeoutMs = 30000 } = {}) {
  const dataDir = mkdtempSync(path.join(tmpdir(), "tovik-e2e-"));
  const childEnv = { ...process.env, TOVIK_MARKETS_DATA: dataDir, TOVIK_SERVE_TOKEN: token, ...env };
  if (shell) childEnv.TOVIK_SERVE_SHELL = "1";
  else delete childEnv.TOVIK_SERVE_SHELL;

  const child = spawn(hostBinary, ["--serve", ...args], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  // A test process that dies takes its host along rather than leaving it serving.
  const reap = () => child.kill("SIGKILL");
  process.once("exit", reap);
  exited.then(() => process.removeListener("exit", reap));

  const line = await new Promise((resolve, reject) => {
    let out = "";
    let done = false;
    const timer = setTimeout(() => fail(`no address line within ${startTimeoutMs} ms`), startTimeoutMs);
    function fail(why) {
      clearTimeout(timer);
      child.kill("SIGKILL");
      rmSync(dataDir, { recursive: true, force: true });
      reject(new Error(`tovik-markets --serve: ${why}\nstdout: ${out}\nstderr: ${stderr}`));
    }
    child.once("error", (e) => fail(e.message));
    const early = (code, signal) => fail(`exited (${code ?? signal}) before serving`);
    child.once("exit", early);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (d) => {
      if (done) return;
      out += d;
      const nl = out.indexOf("\n");
      if (nl < 0) return;
      done = true;
      clearTimeout(timer);
      child.removeListener("exit", early);
      resolve(out.slice(0, nl));
    });
  });
  const match = SERVING.exec(line);
  if (!match || match[3] !== token) {
    child.kill("SIGKILL");
    rmSync(dataDir, { recursive: true, force: true });
    throw new Error(`unexpected address line: ${JSON.stringify(line)}`);
  }
  child.stdout.resume();

  const origin = match[1].slice(0, -1);
  const port = Number(match[2]);
  let stopped = null;
  const host = {
    origin,
    port,
    token,
    dataDir,
    url: `${origin}/?token=${token}`,
    process: child,
    exited,
    stderr: () => stderr,
    // A raw request from outside any browser: bearer token and the right Host header unless the
    // caller says otherwise (headers set to null are left out).
    request: (target, options = {}) => rawRequest(host, target, options),
    // SIGTERM, as a service manager would stop it; the exit status.
    stop(signal = "SIGTERM") {
      if (stopped) return stopped;
      stopped = (async () => {
        if (child.exitCode === null && child.signalCode === null) child.kill(signal);
        const killer = setTimeout(() => child.kill("SIGKILL"), 5000);
        const status = await exited;
        clearTimeout(killer);
        rmSync(dataDir, { recursive: true, force: true });
        return status;
      })();
      return stopped;
    },
  };
  return host;
}

const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 4 });

function rawRequest(host, target, { method = "GET", headers = {}, body, agent = keepAlive } = {}) {
  const all = {
    host: `127.0.0.1:${host.port}`,
    authorization: `Bearer ${host.token}`,
    ...(body !== undefined ? { "content-type": "application/json" } : {}),
    ...headers,
  };
  for (const k of Object.keys(all)) if (all[k] === null) delete all[k];
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: host.port, path: target, method, headers: all, agent, setHost: false },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on("error", reject);
    if (body !== undefined) req.end(typeof body === "string" ? body : JSON.stringify(body));
    else req.end();
  });
}
