// The end-to-end harness: the real host behind `--serve`, Debian's Chromium driven by
// playwright-core, and a page of the program opened on the host. A test file starts one app in
// `before` and closes it in `after`; its tests share it and may open more pages:
//
//   let app;
//   before(async () => { app = await openApp({ shell: true }); });
//   after(() => app.close());
//   test("...", async () => { const page = await app.newPage("/"); ... });
//
// scripts/e2e runs every tests/e2e/*.test.mjs.
import { chromium } from "playwright-core";
import { startHost } from "./host.mjs";

export { startHost, hostBinary, repoRoot } from "./host.mjs";

// Without the networking switches Chromium keeps calling out to a network this machine does not have.
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Playwright gives every launch a new empty profile folder of its own (--user-data-dir).
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TOVIK_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    timeout: 30000,
  });
}

// Starts the host (`shell`: with the window's script interface) and the browser together, and
// opens `page` (default the main page) with the token, which leaves the session cookie behind.
export async function openApp({ shell = false, page: pagePath = "/", hostOptions = {}, contextOptions = {} } = {}) {
  const [host, browser] = await Promise.all([startHost({ shell, ...hostOptions }), launchBrowser()]);
  const app = {
    host,
    shell,
    browser,
    context: null,
    page: null,
    // Uncaught page errors and console errors (CSP refusals among them) of every page opened here.
    problems: [],
    // `prepare(page)` runs before the page loads, e.g. to fake host calls with fakeHostCall.
    async newPage(target = pagePath, { prepare } = {}) {
      const page = await app.context.newPage();
      page.setDefaultTimeout(10000);
      page.on("pageerror", (e) => app.problems.push(`page error: ${e.message}`));
      page.on("console", (m) => {
        if (m.type() !== "error") return;
        const where = m.location().url || "";
        // The browser asks for a site icon by itself; the program has none.
        if (new URL(where, host.origin).pathname === "/favicon.ico") return;
        app.problems.push(`console: ${m.text()} (${where})`);
      });
      if (prepare) await prepare(page);
      const sep = target.includes("?") ? "&" : "?";
      // A sanitised host beside the other suites can take longer than the usual wait to serve the page.
      await page.goto(`${host.origin}${target}${sep}token=${host.token}`, { timeout: 30000 });
      return page;
    },
    async close() {
      await browser.close().catch(() => {});
      return host.stop();
    },
  };
  try {
    app.context = await browser.newContext(contextOptions);
    app.page = await app.newPage();
  } catch (e) {
    await app.close();
    throw e;
  }
  return app;
}

// Accepts the daily terms when the main page asks for them and waits for its boot to end. Returns
// what the frame shows: the account chip's two lines and the status line, or the bridge message
// when GET "/api/info" failed.
export async function booted(page) {
  const done = "body[data-ready='1'], #bridgeDown";
  // A sanitised host at the start of the C++ suites, beside their heaviest tests, has taken over
  // 30 s to answer a page's boot.
  await page.locator(`#termsAccept, ${done}`).first().waitFor({ timeout: 60000 });
  if (await page.locator("#termsAccept").count()) await page.click("#termsAccept");
  await page.locator(done).first().waitFor({ timeout: 60000 });
  if (await page.locator("#bridgeDown").count()) return { failed: await page.locator("#bridgeDown").textContent() };
  // A new user's first-run setup is skipped, and the day's session brief counts as seen, so the
  // page is as a returning user finds it (tests of the setup open their page without `booted`).
  // The press goes to the button itself: a cover of the remote control may lie over the setup.
  await page.evaluate(async () => {
    const skip = document.getElementById("setupSkip");
    if (!skip) return;
    skip.click();
    (await import("/src/store.js")).store.set("briefDay", new Date().toLocaleDateString("en-CA"));
  });
  return page.evaluate(() => ({
    name: document.getElementById("acctName").textContent,
    sub: document.getElementById("acctSub").textContent,
    status: document.getElementById("status").textContent,
  }));
}

// Answers the page's `method` `path` call (exact path, query included) in the browser instead of
// the host, in either mode: `respond(body)` returns {value} for a reply or {error} for a rejection.
export async function fakeHostCall(app, page, method, path, respond) {
  const json = (value) => ({ contentType: "application/json", body: JSON.stringify(value) });
  if (app.shell) {
    await page.route(`${app.host.origin}/__shell/invoke`, async (route) => {
      let call = null;
      try {
        call = JSON.parse(route.request().postData() || "null");
      } catch (_) {}
      const args = call && call.args;
      if (!call || call.command !== "markets_call" || !args || args.method !== method || args.path !== path) {
        return route.fallback();
      }
      const out = await respond(args.body ?? null);
      return route.fulfill(json("error" in out ? { ok: false, error: out.error } : { ok: true, value: out.value }));
    });
    return;
  }
  const matches = (url) => url.origin === app.host.origin && url.pathname + url.search === path;
  await page.route(matches, async (route) => {
    const request = route.request();
    if (request.method() !== method) return route.fallback();
    const out = await respond(method === "POST" ? JSON.parse(request.postData() || "null") : null);
    if ("error" in out) return route.fulfill({ status: 500, contentType: "text/plain", body: out.error });
    return route.fulfill(json(out.value));
  });
}

// An element's tooltip: the page moves `title` to `data-tip` once the pointer has been over it,
// and a later `title` is the newer text.
export const tipText = (locator) => locator.evaluate((e) => e.getAttribute("title") ?? e.dataset.tip);

// Polls `fn(arg)` in the page until it gives a truthy value, which it returns. Unlike
// page.waitForFunction, whose poll takes the promise of an async predicate as truthy at once,
// this awaits it, so predicates may import the page's modules.
export async function waitUntil(page, fn, arg, { timeout = 10000, polling = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`waitUntil: not true within ${timeout} ms: ${String(fn).slice(0, 200)}`);
    await new Promise((resolve) => setTimeout(resolve, polling));
  }
}

// The page starts from the host's first quotes, but the desk prices a symbol only from its first
// tick: this waits until every symbol of the page has ticked since.
export async function deskPriced(page) {
  const first = await page.evaluate(async () => Object.fromEntries([...(await import("/src/store.js")).S.quotes].map(([k, q]) => [k, q.time_msc])));
  await waitUntil(page, async (first) => {
    const { S } = await import("/src/store.js");
    return S.info.symbols.every((s) => S.quotes.get(s.name)?.time_msc !== first[s.name]);
  }, first, { timeout: 30000 });
}
