#!/usr/bin/env node
// A 50 KB answer streamed into the chat in 2,000 pieces over 10 s, in Chromium through
// `tovik-markets --serve`: the main thread's busy share of the wall time (CDP task duration) and
// the number of repaints of the answer, next to the limit wall time / 60 ms + 1.
//   node tools/bench/chat_stream_bench.mjs [pieces] [seconds]
import { booted, openApp } from "../../tests/e2e/harness.mjs";

const pieces = Number(process.argv[2]) || 2000;
const seconds = Number(process.argv[3]) || 10;

const app = await openApp({ shell: true, contextOptions: { viewport: { width: 1400, height: 860 } } });
try {
  const page = app.page;
  await booted(page);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.evaluate(async ([n, s]) => {
    const { api } = await import("/src/api.js");
    const { setSignedIn } = await import("/src/assistant/turn.js");
    const { chat, setMode } = await import("/src/assistant/chat.js");
    setMode("dock");
    setSignedIn(true);
    const para = "Gold holds above **2,010** while `EURUSD` drifts; the range is 40 pips and the ATR(14) is 12.5. ";
    let text = "";
    let f = 0;
    while (text.length < 50 * 1024) {
      text += f % 8 === 7 ? "```python\ndef on_bar(bar):\n    return bar.close > bar.open\n```\n\n" : para + (f % 3 === 2 ? "\n\n" : "");
      f++;
    }
    const size = Math.ceil(text.length / n);
    window.__repaints = 0;
    const update = chat.update;
    window.__updMs = 0;
    chat.update = (...a) => {
      window.__repaints++;
      const t = performance.now();
      const r = update(...a);
      window.__updMs += performance.now() - t;
      return r;
    };
    api.ai = (task, vars, messages, o) =>
      new Promise((resolve) => {
        let i = 0;
        const every = (s * 1000) / n;
        const t0 = performance.now();
        const tick = () => {
          const due = Math.min(n, Math.floor((performance.now() - t0) / every) + 1);
          while (i < due) o.onDelta(text.slice(i * size, (i + 1) * size)), i++;
          if (i < n) setTimeout(tick, Math.max(0, t0 + i * every - performance.now()));
          else resolve({ ok: true, model: "bench", text });
        };
        tick();
      });
    window.__size = text.length;
  }, [pieces, seconds]);
  const metric = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  // The reference: the same page doing nothing for the same time (charts and clock still run).
  const idle0 = await metric();
  const idleWall0 = Date.now();
  await page.waitForTimeout(seconds * 1000);
  const idleMs = ((await metric()).TaskDuration - idle0.TaskDuration) * 1000;
  const idleWall = Date.now() - idleWall0;
  const before = await metric();
  const wall0 = Date.now();
  await page.evaluate(async () => {
    const { send, chat } = await import("/src/assistant/chat.js");
    await send("stream it", []);
    while (chat.hooks.busy(chat.chatId)) await new Promise((r) => setTimeout(r, 20));
  });
  const wallMs = Date.now() - wall0;
  const after = await metric();
  const busyMs = (after.TaskDuration - before.TaskDuration) * 1000;
  const repaints = await page.evaluate(() => window.__repaints);
  if (process.env.BENCH_DETAIL) console.log("update ms", await page.evaluate(() => window.__updMs));
  const size = await page.evaluate(() => window.__size);
  console.log(`answer: ${(size / 1024).toFixed(1)} KB in ${pieces} pieces over ${seconds} s`);
  console.log(`wall:      ${wallMs} ms`);
  console.log(`busy:      ${busyMs.toFixed(0)} ms (${((busyMs / wallMs) * 100).toFixed(1)} % of the wall time; goal under 20 %)`);
  console.log(`idle page: ${idleMs.toFixed(0)} ms busy of ${idleWall} ms (${((idleMs / idleWall) * 100).toFixed(1)} %), the reference`);
  console.log(`streaming over idle: ${((busyMs - (idleMs * wallMs) / idleWall) / wallMs * 100).toFixed(1)} % of the wall time`);
  console.log(`repaints:  ${repaints} (limit ${Math.floor(wallMs / 60) + 1})`);
} finally {
  await app.close();
}
