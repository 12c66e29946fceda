// Helpers of the strategy pages' end-to-end files.

// Runs `fn(module, {S, store, emit}, arg)` in the page with the page module at `path` (the page's
// policy forbids eval; the driver's does not).
export function inModule(page, path, fn, arg) {
  return page.evaluate(
    `(async () => { const m = await import(${JSON.stringify(path)}); const { S, store, emit } = await import("/src/store.js"); return (${fn})(m, { S, store, emit }, ${JSON.stringify(arg ?? null)}); })()`,
  );
}

// The JSON bodies of the page's POSTs to `path`, in the order they were sent.
export function postsTo(page, path) {
  const seen = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === path) seen.push(r.postDataJSON());
  });
  return seen;
}

// A bounded poll until `fn` answers a truthy value.
export async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const runCount = (page) => page.evaluate(() => (JSON.parse(localStorage.getItem("tovik.markets.runs")) || []).length);

// Holds the first `count` requests to `pattern` until `release()`; `seen()` counts them all.
export async function holdFirst(page, pattern, count) {
  let release;
  const held = new Promise((r) => (release = r));
  let n = 0;
  await page.route(pattern, async (route) => {
    n += 1;
    if (n <= count) await held;
    await route.continue();
  });
  return { release, seen: () => n, done: () => page.unroute(pattern) };
}
