#!/usr/bin/env node
// One rig room paint in Chromium: an agent with 80 feed messages (tool steps and order outcomes,
// a digest folding some), three markets read with their mini charts, open trades, armed triggers
// and the details column, painted after a price move; the time as a share of the 250 ms paint
// interval, beside the same paint without the mini charts (their canvases left blank).
//   node tools/bench/rig_room_bench.mjs [rounds]
import { launchBenchBrowser, quantile, servePages } from "./page-server.mjs";

const rounds = Number(process.argv[2]) || 60;
const srv = await servePages(["ui/markets/"]);
const browser = await launchBenchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1700, height: 1000 } });
  await page.goto(`${srv.origin}/ui/markets/src/store.js`);
  const out = await page.evaluate(async (rounds) => {
    document.body.innerHTML = '<div class="pages"></div>';
    const { S, store } = await import("/ui/markets/src/store.js");
    const { api } = await import("/ui/markets/src/api.js");
    const bars = Array.from({ length: 200 }, (_, i) => [1.7e9 + i * 900, 1.1 + Math.sin(i / 7) / 100, 1.1 + Math.sin(i / 7) / 100 + 0.0008, 1.1 + Math.sin(i / 7) / 100 - 0.0008, 1.1 + Math.sin(i / 6) / 100]);
    api.bars = async () => bars;
    const room = await import("/ui/markets/src/agents/room.js");
    const { agents } = await import("/ui/markets/src/agents/boot.js");
    const made = agents.create({ name: "Bench rig", goal: "Trade EURUSD breakouts at the New York open.", symbols: "EURUSD, GBPUSD" });
    const id = made.agent.id;
    const now = Date.now();
    const syms = ["EURUSD", "GBPUSD", "XAUUSD"];
    const chat = Array.from({ length: 120 }, (_, i) => ({
      at: now - (120 - i) * 60000,
      who: i % 5 === 0 ? "me" : "wake",
      md: `Check ${i}: the range holds; **waiting** for the break above 1.1050 with the spread under 1 pip.`,
      steps: i % 5 === 0 ? [] : [{ name: "get_bars", args: { symbol: syms[i % 3], tf: "M15" }, out: { n: 70 } }, { name: "arm_trigger", args: { symbol: "EURUSD", when: "above", level: 1.105 } }],
      orders: i % 7 === 0 ? ["buy EURUSD: sent", "sell GBPUSD: refused (outside the limits)"] : [],
      fills: i % 7 === 0 ? [{ at: now - (120 - i) * 60000, ms: 420, ticket: 1 }] : [],
    }));
    const all = store.get("agentBots", []).map((a) => (a.id === id ? { ...a, running: true, nextAt: now + 600000, chat, udig: [{ from: now - 60 * 60000, to: now - 40 * 60000, n: 16, sent: 2, text: "Quiet range." }] } : a));
    store.set("agentBots", all);
    const tag = `worker:${id}`;
    S.account = {
      positions: [{ ticket: 1, symbol: "EURUSD", side: "buy", volume: 0.1, vol0: 0.1, entry: 1.1, sl: 1.095, tp: 1.11, pnl: 12, open_ms: now - 3600000, requester: tag, manage: { be_at_r: 1, trail: 20, trail_from_r: 1.5 } }],
      history: [],
      triggers: [{ symbol: "EURUSD", when: "above", level: 1.105, requester: tag }, { symbol: "GBPUSD", when: "below", level: 1.26, requester: tag }],
      workers: [],
      proposals: [],
    };
    store.set("rigId", id);
    store.set("rrDetails", true);
    S.page = "rig";
    const quote = (i) => S.quotes.set("EURUSD", { symbol: "EURUSD", bid: 1.1 + (i % 10) / 10000, ask: 1.1001 + (i % 10) / 10000 });
    quote(0);
    room.paintNow();
    await new Promise((r) => setTimeout(r, 100)); // the bars arrive
    const time = (fn) => {
      const ms = [];
      for (let i = 0; i < rounds; i++) {
        quote(i + 1);
        const t0 = performance.now();
        fn();
        document.body.offsetHeight; // the layout the paint causes
        ms.push(performance.now() - t0);
      }
      return ms;
    };
    const withCharts = time(() => room.paintNow());
    const canvases = document.querySelectorAll("canvas[data-mini]").length;
    const feed = document.querySelectorAll("#p-rig .rr-msg, #p-rig .rr-digest").length;
    const proto = HTMLCanvasElement.prototype;
    const real = proto.getContext;
    proto.getContext = () => null;
    const noCharts = time(() => room.paintNow());
    proto.getContext = real;
    return { withCharts, noCharts, canvases, feed };
  }, rounds);
  const med = (a) => quantile(a, 0.5);
  const p95 = (a) => quantile(a, 0.95);
  console.log(`rig room paint: ${out.feed} feed items from 80 messages, ${out.canvases} mini charts, ${rounds} paints after a price move`);
  console.log(`with mini charts: median ${med(out.withCharts).toFixed(2)} ms, p95 ${p95(out.withCharts).toFixed(2)} ms, ${((med(out.withCharts) / 250) * 100).toFixed(2)}% of the 250 ms paint interval`);
  console.log(`charts left blank: median ${med(out.noCharts).toFixed(2)} ms; the charts' share ${(med(out.withCharts) / Math.max(1e-6, med(out.noCharts))).toFixed(2)}x`);
} finally {
  await browser.close();
  srv.close();
}
