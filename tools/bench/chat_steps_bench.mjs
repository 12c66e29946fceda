#!/usr/bin/env node
// A 20-step tool turn against the fake cloud, in Chromium on a signed-in `tovik-markets --serve`,
// next to the same streamed answer without steps, in paired rounds.
// The page's main-thread busy time (CDP task duration and thread CPU time) of a whole turn also
// holds the tools' own work (bars read, levels drawn on the chart) and the cloud calls of the ten
// tool rounds, so the drawing is measured on its own: every say/update the chat got during a step
// turn is recorded and drawn again into a fresh conversation, one call per frame, next to the same
// turn's answer without its steps and cards (its calls that changed something else, those pieces
// left out), and the busy time of as many idle frames is taken off each. Also printed: the time
// inside the chat's say/update with their layout during the real turns, and one repaint of the
// finished answer.
//   dbus-run-session -- bash tests/cpp/platform/with_keyring.sh node tools/bench/chat_steps_bench.mjs [rounds]
import os from "node:os";
import { launchBrowser, waitUntil } from "../../tests/e2e/harness.mjs";
import { signedInPage, startPair } from "../../tests/cloud/pair.mjs";

const rounds = Number(process.argv[2]) || 7;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const range = (xs, d = 0) => `${Math.min(...xs).toFixed(d)}–${Math.max(...xs).toFixed(d)}`;
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(" ");

const para = "Gold holds above **2,010** while `EURUSD` drifts in a 40-pip range; the ATR(14) is 12.5 pips and the spread stays under a pip. ";
const answer = Array.from({ length: 30 }, (_, i) => para + (i % 4 === 3 ? "\n\n" : "")).join("");
// The answer comes in 120 pieces over about a second (a model streams slower still), so both
// turns repaint its text about as often, however busy the machine.
const streamed = (text, pieces = 120) => {
  const size = Math.ceil(text.length / pieces);
  const events = [];
  for (let i = 0; i < text.length; i += size) events.push({ json: { model: "m1", choices: [{ index: 0, delta: { content: text.slice(i, i + size) } }] } });
  events.push({ json: { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] } });
  return { events, done: true, chunk_delay_ms: 8 };
};
const calls = (...list) => ({
  events: [
    ...list.map(([id, name, args], index) => ({ json: { model: "m1", choices: [{ index: 0, delta: { tool_calls: [{ index, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] } }] } })),
    { json: { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] } },
  ],
  done: true,
});

const [pair, browser] = await Promise.all([startPair(), launchBrowser()]);
try {
  const problems = [];
  const { page } = await signedInPage(pair, browser, problems, { width: 1400, height: 860 });
  await page.locator("#signChip.on").waitFor();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metric = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const symbol = await page.evaluate(async () => {
    const { chat, setMode } = await import("/src/assistant/chat.js");
    setMode("dock");
    window.__drawMs = 0;
    window.__calls = [];
    const text = (b) => (b && b.html !== undefined ? b.html : String(b ?? ""));
    for (const name of ["say", "update"]) {
      const inner = chat[name];
      chat[name] = (...a) => {
        const t = performance.now();
        const r = inner(...a);
        void document.getElementById("chatLog").offsetHeight;
        window.__drawMs += performance.now() - t;
        // What the chat was asked to draw, to be drawn again on its own.
        if (name === "say") window.__calls.push({ say: text(a[0]) });
        else window.__calls.push(Array.isArray(a[1]) ? { pieces: a[1].map(text), ev: a[2] } : { html: text(a[1]), ev: a[2] });
        return r;
      };
    }
    const { S, store } = await import("/src/store.js");
    // The cards are sized from the stored rules: 1% of equity at the stop.
    store.set("limits", { risk: 1, lots: 5 });
    return S.info.symbols[0].name;
  });
  const bid = await waitUntil(page, async (s) => (await import("/src/store.js")).S.quotes.get(s)?.bid, symbol, { timeout: 30000 });

  // Ten rounds of a reading step and a chart mark (no call repeated, so the loop runs them all),
  // two of the reads swapped for order cards: 20 steps in all.
  const tfs = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];
  const stepRounds = () =>
    Array.from({ length: 10 }, (_, r) =>
      calls(
        r % 5 === 4 ? [`o${r}`, "propose_order", { symbol, side: "buy", sl: Number((bid * (0.995 - r / 10000)).toFixed(5)) }] : [`b${r}`, "get_bars", { symbol, timeframe: tfs[r % 7], count: 40 + r }],
        [`l${r}`, "draw_levels", { levels: [{ price: Number((bid * (1 + r / 2000)).toFixed(5)), label: `level ${r}` }] }],
      ),
    );
  async function turn(withSteps) {
    await page.evaluate(async () => {
      const { newChat } = await import("/src/assistant/chat.js");
      newChat(true);
      window.__drawMs = 0;
      window.__calls = [];
    });
    pair.cloud.reset();
    pair.cloud.script("POST /v1/markets/task", ...(withSteps ? stepRounds() : []), streamed(answer));
    const before = await metric();
    const t0 = Date.now();
    await page.evaluate(async () => {
      const { send } = await import("/src/assistant/chat.js");
      await send("read the market and prepare the trades", []);
    });
    await waitUntil(page, async () => {
      const { chat } = await import("/src/assistant/chat.js");
      return !chat.hooks.busy(chat.chatId);
    }, undefined, { timeout: 60000, polling: 20 });
    const after = await metric();
    if (withSteps && process.env.BENCH_DETAIL) {
      const tool = pair.cloud.log.flatMap((r) => (r.body && r.body.messages) || []).find((x) => x.role === "tool" && x.tool_call_id === "o4");
      console.log("order step:", tool && tool.content);
    }
    const calls = await page.evaluate(() => window.__calls);
    // The finished answer drawn again, as a repaint of a streamed answer draws it (its pieces, the
    // answer's text grown by a word): 20 times.
    const shown = await page.evaluate(async () => {
      const { chat, last } = await import("/src/assistant/chat.js");
      const el = [...document.querySelectorAll("#chatLog .cm-tovik")].pop();
      const m = last("tovik");
      const pieces = m.pieces || [m.html];
      const at = Math.max(0, pieces.findLastIndex((p) => p.includes("Gold holds above")));
      const t = performance.now();
      for (let i = 0; i < 20; i++) {
        chat.update(m, pieces.map((p, k) => (k === at ? `${p}<p>word ${i}</p>` : p)));
        void document.getElementById("chatLog").offsetHeight;
      }
      return { rows: el.querySelectorAll("details.cc-g .cc-r").length, cards: el.querySelectorAll(".tv-card").length, again: (performance.now() - t) / 20 };
    });
    return { busy: (after.TaskDuration - before.TaskDuration) * 1000, draw: await page.evaluate(() => window.__drawMs), wall: Date.now() - t0, calls, ...shown };
  }

  // A turn's drawing played again into a fresh conversation, one call per frame (none for the idle
  // frames): the busy time and CPU time of the main thread over it.
  async function replay(calls, idle = false, frames = true) {
    // The calls reach the page before the count starts: reading them is not drawing.
    await page.evaluate(async (calls) => {
      const { newChat } = await import("/src/assistant/chat.js");
      window.__replay = calls;
      newChat(true);
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    }, calls);
    const before = await metric();
    await page.evaluate(
      async ({ idle, frames }) => {
        const calls = window.__replay;
        const { chat } = await import("/src/assistant/chat.js");
        const { Markup } = await import("/src/kit/markup.js");
        const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const log = document.getElementById("chatLog");
        let m = null;
        for (const c of calls) {
          if (idle);
          else if (c.say !== undefined) m = chat.say(new Markup(c.say), { stream: false });
          else chat.update(m, c.pieces ? c.pieces.map((p) => new Markup(p)) : new Markup(c.html), c.ev);
          if (frames) await frame();
          else void log.offsetHeight;
        }
      },
      { idle, frames },
    );
    const after = await metric();
    return { busy: (after.TaskDuration - before.TaskDuration) * 1000, cpu: (after.ThreadTime - before.ThreadTime) * 1000 };
  }

  // The same answer without its steps and cards: those pieces left out, and the calls that then
  // change nothing dropped.
  const isStep = (piece) => /^<details class="cc-g[ "]|^<div class="tv-card[ "]/.test(piece);
  function withoutSteps(calls) {
    const out = [];
    let was = null;
    for (const c of calls) {
      const d = c.pieces ? { ...c, pieces: c.pieces.map((x) => (isStep(x) ? "" : x)) } : c;
      const key = `${d.say ?? d.html ?? d.pieces.join("")}\u0000${d.ev ?? ""}`;
      if (key !== was) out.push(d);
      was = key;
    }
    return out;
  }

  const loadBefore = load();
  await turn(true);
  await turn(false);
  const runs = { steps: [], plain: [] };
  const drawn = { steps: [], plain: [] };
  for (let i = 0; i < rounds; i++) {
    const st = await turn(true);
    runs.steps.push(st);
    runs.plain.push(await turn(false));
    const calls = { steps: st.calls, plain: withoutSteps(st.calls) };
    // The order changes every time, so neither side always runs first.
    // Three times each, against as many idle frames each time, for steadier figures.
    const sum = { steps: { busy: 0, cpu: 0, sync: 0 }, plain: { busy: 0, cpu: 0, sync: 0 } };
    for (let j = 0; j < 3; j++) {
      for (const k of (i + j) % 2 ? ["plain", "steps"] : ["steps", "plain"]) {
        const [full, idle] = [await replay(calls[k]), await replay(calls[k], true)];
        sum[k].busy += (full.busy - idle.busy) / 3;
        sum[k].cpu += (full.cpu - idle.cpu) / 3;
        // All the calls in one task, each with its layout: script, style and layout only, without
        // the frames' painting and without any other task of the page in between.
        sum[k].sync += (await replay(calls[k], false, false)).cpu / 3;
      }
    }
    for (const k of ["steps", "plain"]) drawn[k].push({ ...sum[k], n: calls[k].length });
  }
  const m = (list, k) => median(list.map((x) => x[k]));
  const s = runs.steps.at(-1);
  const ratio = (k) => drawn.steps.map((x, i) => x[k] / drawn.plain[i][k]);
  const fig = (k, key) => `${m(drawn[k], key).toFixed(1)} ms (${range(drawn[k].map((x) => x[key]), 1)})`;
  console.log(`answer: ${(answer.length / 1024).toFixed(1)} KB streamed in 120 pieces; the step turn shows ${s.rows} steps and ${s.cards} cards (${rounds} rounds; medians and ranges)`);
  console.log(`load average: ${loadBefore} before, ${load()} after (1, 5, 15 min; ${os.cpus().length} cores)`);
  console.log(`drawing the step turn (${range(drawn.steps.map((x) => x.n))} calls), busy: ${fig("steps", "busy")}; its answer without steps and cards (${range(drawn.plain.map((x) => x.n))} calls): ${fig("plain", "busy")}`);
  console.log(`drawing busy ratio: ${median(ratio("busy")).toFixed(2)}x (${range(ratio("busy"), 2)}; paired; goal at most 1.5x)`);
  console.log(`drawing, main-thread CPU: ${fig("steps", "cpu")} with steps, ${fig("plain", "cpu")} without (${median(ratio("cpu")).toFixed(2)}x, ${range(ratio("cpu"), 2)})`);
  console.log(`drawing in one task (script, style, layout), main-thread CPU: ${fig("steps", "sync")} with steps, ${fig("plain", "sync")} without (${median(ratio("sync")).toFixed(2)}x, ${range(ratio("sync"), 2)})`);
  console.log(`whole turn, busy: ${m(runs.steps, "busy").toFixed(0)} ms with steps (${range(runs.steps.map((x) => x.busy))}; wall ${m(runs.steps, "wall")} ms), ${m(runs.plain, "busy").toFixed(0)} ms for a turn without (${range(runs.plain.map((x) => x.busy))}; wall ${m(runs.plain, "wall")} ms): ${median(runs.steps.map((x, i) => x.busy / runs.plain[i].busy)).toFixed(2)}x with the tools' and the cloud's work`);
  console.log(`chat say/update with layout during the turns: ${m(runs.steps, "draw").toFixed(1)} ms with steps (${range(runs.steps.map((x) => x.calls.length))} calls), ${m(runs.plain, "draw").toFixed(1)} ms without (${range(runs.plain.map((x) => x.calls.length))} calls)`);
  console.log(`one repaint of the finished answer: ${m(runs.steps, "again").toFixed(2)} ms with its steps and cards, ${m(runs.plain, "again").toFixed(2)} ms without (${median(runs.steps.map((x, i) => x.again / runs.plain[i].again)).toFixed(2)}x)`);
  if (problems.length) console.log("page problems:", problems);
} finally {
  await browser.close().catch(() => {});
  await pair.stop();
}
