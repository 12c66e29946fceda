// A frame of another origin inside the program's page gets no working invoker: no shell interface
// of its own, no reach into the top page, and the host refuses its direct requests.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { booted, openApp } from "./harness.mjs";

let app;
let foreign;
let foreignOrigin;

before(async () => {
  foreign = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>elsewhere</title><p>another origin</p>");
  });
  await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
  foreignOrigin = `http://127.0.0.1:${foreign.address().port}`;
  // The page's own policy already keeps such frames out; it is lifted here so that the test
  // reaches what stands behind it.
  app = await openApp({ shell: true, contextOptions: { bypassCSP: true } });
});

after(async () => {
  if (app) await app.close();
  if (foreign) await new Promise((resolve) => foreign.close(resolve));
});

test("a cross-origin frame has no working invoker", async () => {
  const { page, host } = app;
  await booted(page);
  const handle = await page.evaluateHandle((src) => {
    const frame = document.createElement("iframe");
    frame.id = "foreign";
    frame.src = src;
    document.body.append(frame);
    return new Promise((resolve) => frame.addEventListener("load", () => resolve(frame), { once: true }));
  }, `${foreignOrigin}/plugin.html`);
  const frame = await handle.asElement().contentFrame();
  assert.equal(new URL(frame.url()).origin, foreignOrigin);

  // The top page has the interface; the frame has none, and cannot borrow the top page's.
  assert.equal(await page.evaluate(() => typeof window.__TOVIK_SHELL__), "object");
  assert.deepEqual(
    await frame.evaluate(() => {
      let parentShell;
      try {
        parentShell = typeof window.parent.__TOVIK_SHELL__;
      } catch (e) {
        parentShell = e.name;
      }
      return [typeof window.__TOVIK_SHELL__, typeof window.__TOVIK_HOST__, parentShell];
    }),
    ["undefined", "undefined", "SecurityError"],
  );

  // Direct requests to the host: the host answers 403 to the foreign origin, and the browser
  // hides even that answer from the frame.
  const statuses = [];
  // Only the frame's own requests: the main page's timers (the model catalogue's retry, say) call
  // the host too.
  const watch = (response) => {
    const url = new URL(response.url());
    if (response.request().frame() === page.mainFrame()) return;
    if (url.origin === host.origin) statuses.push([response.request().method(), url.pathname, response.status()]);
  };
  page.on("response", watch);
  const attempts = await frame.evaluate(async (hostOrigin) => {
    const tries = [
      [`${hostOrigin}/api/about`, { credentials: "include" }],
      [`${hostOrigin}/__shell/invoke`, {
        method: "POST",
        mode: "no-cors",
        credentials: "include",
        headers: { "content-type": "text/plain" },
        body: JSON.stringify({ command: "markets_call", args: { method: "POST", path: "/api/quit", body: {} } }),
      }],
      [`${hostOrigin}/api/quit`, { method: "POST", mode: "no-cors", credentials: "include", body: "{}" }],
      [`${hostOrigin}/api/quit`, {
        method: "POST",
        credentials: "include",
        headers: { "content-type": "application/json" },
        body: "{}",
      }],
    ];
    const out = [];
    for (const [url, init] of tries) {
      try {
        const r = await fetch(url, init);
        out.push(r.type === "opaque" ? "opaque" : `read ${r.status}: ${await r.text()}`);
      } catch (e) {
        out.push(e.name);
      }
    }
    return out;
  }, host.origin);
  assert.deepEqual(attempts, ["TypeError", "opaque", "opaque", "TypeError"]);

  // Even the host's own shell script, pulled into the frame, gives it nothing that works.
  const borrowed = await frame.evaluate(async (hostOrigin) => {
    await new Promise((resolve) => {
      const s = document.createElement("script");
      s.src = `${hostOrigin}/__tovik_shell.js`;
      s.onload = s.onerror = resolve;
      document.head.append(s);
    });
    if (!window.__TOVIK_SHELL__) return "no interface";
    return window.__TOVIK_SHELL__
      .invoke("markets_call", { method: "POST", path: "/api/quit", body: {} })
      .then(() => "invoked", () => "refused");
  }, host.origin);
  assert.ok(["no interface", "refused"].includes(borrowed), borrowed);
  page.off("response", watch);

  // The browser reports no answer at all for the read it blocked outright; the host's refusal of
  // that foreign Origin is checked from outside the browser in door.test.mjs.
  const answered = [...new Set(statuses.filter(([, path]) => path !== "/__tovik_shell.js").map((s) => s.join(" ")))];
  assert.deepEqual(
    answered.filter((s) => s.startsWith("POST")).sort(),
    ["POST /__shell/invoke 403", "POST /api/quit 403"],
  );
  assert.deepEqual(answered.filter((s) => !s.endsWith(" 403")), [], "every direct request refused");
  // Nothing happened: the host still runs and still answers its own page.
  const still = await page.evaluate(() => window.__TOVIK_HOST__.get("/api/about"));
  assert.equal(still.version, "0.3.0");
  assert.equal(host.process.exitCode, null);
});
