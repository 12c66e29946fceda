// A host under `--serve` wired to a fake cloud of its own, with helpers to call it, follow its
// shell events and sign in through the browser flow the way a browser would.
import http from "node:http";
import net from "node:net";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startHost } from "../e2e/host.mjs";
import { booted } from "../e2e/harness.mjs";
import { startFakeCloud } from "../../tools/fake-cloud/server.mjs";

// `shell` false serves the plain browser's pages, which the sample market's broker gate leaves open.
export async function startPair({ gateway, site, lensDir, env = {}, args = [], shell = true } = {}) {
  const cloud = await startFakeCloud({ lensDir });
  const scratch = mkdtempSync(path.join(tmpdir(), "tovik-cloud-"));
  const openLog = path.join(scratch, "opened.txt");
  const hostEnv = {
    TOVIK_GATEWAY_URL: gateway ?? cloud.url,
    TOVIK_SITE_URL: site ?? cloud.url,
    TOVIK_RELAY_URL: cloud.url.replace("http:", "ws:"),
    TOVIK_TEST_OPEN_LOG: openLog,
    ...env,
  };
  const host = await startHost({ shell, env: hostEnv, args });
  const pair = {
    cloud,
    host,
    openLog,
    async call(method, target, body) {
      const res = await pair.host.request(target, { method, body: method === "POST" ? (body ?? null) : undefined });
      if (res.status !== 200) return { rejected: res.body, status: res.status };
      return JSON.parse(res.body);
    },
    get: (target) => pair.call("GET", target),
    post: (target, body) => pair.call("POST", target, body),
    opened() {
      return existsSync(openLog) ? readFileSync(openLog, "utf8").split("\n").filter(Boolean) : [];
    },
    events: () => shellEvents(pair.host),
    // Stops the host and starts it again on the same address and data folder (given in `env` and `args`).
    async restart() {
      await pair.host.stop();
      pair.host = await startHost({ shell, env: hostEnv, args, token: pair.host.token });
      return pair.host;
    },
    async stop() {
      await pair.host.stop();
      await cloud.close();
      rmSync(scratch, { recursive: true, force: true });
    },
  };
  return pair;
}

// The page-shell event stream of the host: every event with its JSON payload.
export function shellEvents(host) {
  const seen = [];
  const waiters = [];
  let buf = "";
  const req = http.request({
    host: "127.0.0.1",
    port: host.port,
    path: "/__shell/events",
    headers: { host: `127.0.0.1:${host.port}`, authorization: `Bearer ${host.token}` },
  });
  const ready = new Promise((resolve, reject) => {
    req.on("response", (res) => {
      res.setEncoding("utf8");
      res.on("data", (d) => {
        buf += d;
        let at;
        while ((at = buf.indexOf("\n\n")) >= 0) {
          const frame = buf.slice(0, at);
          buf = buf.slice(at + 2);
          let event = "message";
          let data = "";
          for (const line of frame.split("\n")) {
            if (line.startsWith("event:")) event = line.slice(6).trim();
            else if (line.startsWith("data:")) data += line.slice(5).trim();
          }
          if (!data) continue;
          const e = { event, data: JSON.parse(data), at: process.hrtime.bigint() };
          seen.push(e);
          for (const w of [...waiters]) w();
        }
      });
      resolve();
    });
    req.on("error", reject);
  });
  req.end();
  return {
    ready,
    seen,
    of: (event) => seen.filter((e) => e.event === event).map((e) => e.data),
    waitFor(pred, ms = 10000) {
      return new Promise((resolve, reject) => {
        let next = 0; // each event is looked at once
        const check = () => {
          while (next < seen.length) {
            const e = seen[next++];
            if (!pred(e)) continue;
            waiters.splice(waiters.indexOf(check), 1);
            clearTimeout(timer);
            resolve(e);
            return true;
          }
          return false;
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error("event not seen in time"));
        }, ms);
        waiters.push(check);
        check();
      });
    },
    close: () => req.destroy(),
  };
}

// A plain GET as the browser would send it; answers status, headers and body.
export function browserGet(address) {
  return new Promise((resolve, reject) => {
    http
      .get(address, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (body += d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
      })
      .on("error", reject);
  });
}

// Raw bytes to the sign-in listener, in pieces with pauses between them; the whole answer.
export function rawToListener(port, pieces, pauseMs = 200) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, "127.0.0.1");
    let got = "";
    s.setEncoding("utf8");
    s.on("data", (d) => (got += d));
    s.on("end", () => {
      s.end();
      resolve(got);
    });
    s.on("close", () => resolve(got));
    s.on("error", reject);
    s.on("connect", async () => {
      for (const [i, p] of pieces.entries()) {
        if (i) await new Promise((r) => setTimeout(r, pauseMs));
        s.write(p);
      }
    });
  });
}

// One scripted streamed answer of the model for the fake cloud's task endpoint.
export const modelAnswer = (text) => ({
  status: 200,
  events: [{ json: { model: "claude-opus-4.8", choices: [{ index: 0, delta: { role: "assistant", content: text } }] } }, { json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } }],
  done: true,
});

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(fn, ms = 10000, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("condition not met in time");
    await sleep(step);
  }
}

// The whole browser sign-in: start, follow the maker's page to the callback, wait for the key.
export async function signIn(pair) {
  const before = pair.opened().length;
  const start = await pair.post("/api/auth/start", null);
  if (!start.ok) throw new Error("sign-in did not start: " + JSON.stringify(start));
  const address = await until(() => pair.opened()[before]);
  const page = await browserGet(address);
  const back = await browserGet(page.headers.location);
  await until(async () => (await pair.get("/api/auth")).signed_in);
  return { address, page: back };
}

// Signed in, and the main page booted in a new context of `browser`; its errors go to `problems`.
export async function signedInPage(pair, browser, problems, viewport = { width: 1400, height: 860 }) {
  await signIn(pair);
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  // Cloud pages run beside the C++ suites, whose load can hold a page's answer for many seconds.
  page.setDefaultTimeout(30000);
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(pair.host.url);
  await booted(page);
  return { context, page };
}
