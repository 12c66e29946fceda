// For the browser benchmarks: a loopback server of a few folders of the checkout, and Debian's
// Chromium started as they run it.
import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// Serves only paths under `served` (prefixes relative to the checkout); returns {origin, close}.
export async function servePages(served) {
  const server = http.createServer(async (req, res) => {
    const rel = path.posix.normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
    if (!served.some((p) => rel.startsWith(p)) || rel.includes("..")) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(root, rel));
      const type = rel.endsWith(".html") ? "text/html" : "text/javascript";
      res.writeHead(200, { "content-type": `${type}; charset=utf-8` }).end(body);
    } catch (_) {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

export function launchBenchBrowser() {
  return chromium.launch({
    executablePath: process.env.TOVIK_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
}

// The value at fraction `f` (0..1) of the sorted samples.
export function quantile(xs, f) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round((s.length - 1) * f))];
}
