#!/usr/bin/env node
// Opening the Tovik Editor in Chromium through `tovik-markets --serve`: from the page's navigation
// to the first painted frame of its code pane, on a strategy with 40 versions among 10 chats (the
// request to open it fresh in the store, as openEditor leaves it), next to opening it on a new
// strategy (an empty store). Each run is a fresh profile; the two cases take turns.
//   node tools/bench/editor_open_bench.mjs [runs]   (TOVIK_MARKETS_BIN picks the host binary)
import { launchBrowser, startHost } from "../../tests/e2e/harness.mjs";
import { median } from "./stats.mjs";

const runs = Number(process.argv[2]) || 7;

const source = (v) =>
  [
    `export const meta = { name: "Breakout", inputs: { len: ${20 + v}, atr_len: 14 } };`,
    ...Array.from({ length: 150 }, (_, i) => `// rule ${i}: wait for the close above the ${i % 30}-bar high, version ${v}`),
    "export function onBar(ctx) {",
    "  const atr = ctx.ta.atr(ctx.inputs.atr_len);",
    '  if (ctx.close[ctx.close.length - 1] > ctx.ta.highest(ctx.high, ctx.inputs.len)) ctx.buy({ stop: 2 * atr, target: 3 * atr, why: "breakout" });',
    "}",
  ].join("\n");

// 10 chats of 60 messages each, one of them bound to the strategy with its 40 versions.
function heavyStore(now) {
  const msgs = (c) => Array.from({ length: 60 }, (_, i) => (i % 2 ? { who: "tovik", id: `m${c}_${i}`, md: `An answer of a few lines about the rules, ${i}.\n\n- one\n- two`, at: now - i } : { who: "me", text: `Question ${i} about chat ${c}`, at: now - i }));
  const hist = (c) => Array.from({ length: 60 }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: `turn ${i} of ${c}` }));
  const chats = Array.from({ length: 10 }, (_, c) => ({
    id: `chat${c}`,
    folder: "f1",
    title: `Chat ${c}`,
    strategyId: c === 3 ? "s1" : null,
    symbol: "EURUSD",
    tf: "M15",
    msgs: msgs(c),
    hist: hist(c),
    at: now - c * 1000,
    model: "",
    set: {},
    ctx: 0,
    inds: [],
    drawings: [],
    marks: [],
  }));
  const versions = { s1: Array.from({ length: 40 }, (_, v) => ({ at: now - (40 - v) * 60000, source: source(v), inputs: {}, symbol: "EURUSD", tf: "M15", by: v % 3 ? "coder" : "you" })) };
  return {
    edFolders: [{ id: "f1", name: "My strategies", open: true }],
    edChats: chats,
    edUi: { chat: "chat0", side: "code" },
    strategies: [{ id: "s1", name: "Breakout", source: source(39), updated: now }],
    versions,
    editorOpen: { strategy: "s1", at: now },
  };
}

// The time of the first animation frame in which the code pane shows `want` (null: the pane with
// no strategy yet).
const WATCH = `(() => {
  const want = window.__want;
  const look = () => {
    const ta = document.querySelector("#edPane[data-pane='code'] textarea.ed-code");
    if (ta && (want === null ? ta.value === "" : ta.value === want)) window.__painted = performance.now();
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})();`;

async function once(browser, host, heavy) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.on("pageerror", (e) => console.error("page error:", e.message));
    await page.goto(`${host.origin}/vendor/Inter-OFL.txt`);
    const want = heavy ? source(39) : null;
    await page.evaluate(
      ([entries]) => {
        localStorage.clear();
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(`tovik.markets.${k}`, JSON.stringify(v));
      },
      [heavy ? heavyStore(Date.now()) : { edUi: { side: "code" } }],
    );
    await page.addInitScript(`window.__want = ${JSON.stringify(want)}; ${WATCH}`);
    await page.goto(`${host.origin}/editor.html?token=${host.token}`);
    await page.waitForFunction(() => typeof window.__painted === "number", undefined, { timeout: 30000 });
    return await page.evaluate(() => window.__painted);
  } finally {
    await context.close();
  }
}

const host = await startHost();
const browser = await launchBrowser();
try {
  await once(browser, host, true); // warm-up: the host's caches and the browser's
  await once(browser, host, false);
  const heavy = [];
  const fresh = [];
  for (let i = 0; i < runs; i++) {
    heavy.push(await once(browser, host, true));
    fresh.push(await once(browser, host, false));
  }
  const ratios = heavy.map((h, i) => h / fresh[i]);
  const row = (name, xs) => console.log(`${name.padEnd(52)} median ${median(xs).toFixed(1).padStart(7)} ms   (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`);
  row("open on a strategy with 40 versions among 10 chats", heavy);
  row("open on a new strategy (empty store)", fresh);
  console.log(`ratio, run by run: median ${median(ratios).toFixed(2)}× (min ${Math.min(...ratios).toFixed(2)}, max ${Math.max(...ratios).toFixed(2)}); goal ≤ 1.5×; ${runs} runs each`);
} finally {
  await browser.close();
  await host.stop();
}
