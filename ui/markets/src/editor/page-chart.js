// The Chart pane on this page: the chart of the open chat with its bars and test trades, its
// picture for a message, and replays on it.
import { api, makeRequestId } from "../api.js";
import { resolveSym } from "../store.js";
import { marketRule } from "./coder.js";
import { replayPlan } from "./replay.js";
import { createChartPane } from "./chart-pane.js";
import { strategyOf } from "./workbench.js";
import { $, changeChat, ed, logLine, openChatRecord, page, saveUi } from "./state.js";

export const chartPane = createChartPane({
  ui: ed.ui,
  saveUi: () => saveUi(),
  chat: () => openChatRecord(),
  changeChat: (id, f) => changeChat(id, f),
  replay: (chatId, a) => replay(chatId, a),
  ask: () => askAboutChart(),
  log: (kind, text) => logLine(kind, text),
  newId: () => makeRequestId(),
  // After a replay or a visual test: the chat's chart as loaded.
  reload: () => {
    ed.chartKey = "";
    if (ed.ui.side === "chart") page.renderPane();
  },
});

export const barOpts = (c) => {
  const info = ((ed.info && ed.info.symbols) || []).find((x) => x.name === c.symbol) || {};
  return { symbol: c.symbol, tf: c.tf, digits: info.digits ?? 5, pip: info.pip };
};

export async function renderChart(box, c) {
  if (!ed.chart) {
    ed.chart = chartPane.mount(box);
    ed.chartKey = "";
  }
  const chart = ed.chart;
  chart.setWatermark(ed.info && ed.info.mode === "sample" ? "SAMPLE DATA" : "");
  if (!c) return;
  const key = `${c.symbol}|${c.tf}`;
  if (ed.chartKey !== key) {
    ed.chartKey = key;
    const load = ++ed.chartLoads;
    try {
      const bars = await api.bars(c.symbol, c.tf);
      if (chart !== ed.chart || load !== ed.chartLoads) return;
      chartPane.setBars(bars || [], barOpts(c));
    } catch (e) {
      logLine("err", `Bars: ${e instanceof Error ? e.message : String(e)}`);
    }
  }
  if (chart !== ed.chart) return;
  // The chat's indicators, as the coder or the trader put them on.
  chart.setIndicators(Array.isArray(c.inds) ? c.inds : []);
  chartPane.paintLayers(openChatRecord());
  if (chartPane.replaying || chartPane.visual) return;
  const r = ed.results.get(c.id);
  chart.setTrades(r && r.report && r.symbol === c.symbol && r.tf === c.tf ? r.report.trades || [] : []);
  if (ed.reveal) {
    chart.reveal(ed.reveal);
    ed.reveal = null;
  }
}

// The chart canvas at most 1400 px wide on the page's ground, as a PNG address; none when tiny.
export function chartPicture() {
  const canvas = ed.chart && ed.chart.canvas;
  if (!canvas || canvas.width < 50 || canvas.height < 50) return null;
  ed.chart.render(performance.now());
  const scale = Math.min(1, 1400 / canvas.width);
  const out = document.createElement("canvas");
  out.width = Math.round(canvas.width * scale);
  out.height = Math.round(canvas.height * scale);
  const g = out.getContext("2d");
  g.fillStyle = getComputedStyle(document.body).backgroundColor || "#07080f";
  g.fillRect(0, 0, out.width, out.height);
  g.drawImage(canvas, 0, 0, out.width, out.height);
  return out.toDataURL("image/png");
}

export function askAboutChart() {
  ed.picture = chartPicture();
  $("edMarket").textContent = `${openChatRecord() ? `${openChatRecord().symbol} · ${openChatRecord().tf}` : ""}${ed.picture ? " · chart picture attached" : ""}`;
  $("edInput").focus();
}

// Replay on the chart: the bars up to the playing one, with the trades opened by then.
export async function replay(chatId, a = {}) {
  let c = ed.chats.find((x) => x.id === chatId);
  if (!c || !strategyOf(c)) return { error: "no strategy in this chat yet" };
  const said = [...c.msgs].reverse().find((m) => m.who === "me" || m.who === "hub");
  const rule = marketRule({ chat: c, said: said ? said.text : "", symbol: a.symbol || null, tf: a.timeframe || null, resolve: resolveSym });
  if (rule.changed) changeChat(c.id, (x) => ({ ...x, symbol: rule.symbol, tf: rule.tf }));
  c = ed.chats.find((x) => x.id === chatId);
  let bars;
  try {
    bars = (await api.bars(c.symbol, c.tf)) || [];
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) };
  }
  let r = ed.results.get(c.id);
  const source = strategyOf(c).source;
  if (!r || r.error || r.source !== source || r.symbol !== c.symbol || r.tf !== c.tf) r = await page.test({ quiet: true, chatId: c.id, keepPane: true });
  if (!r || r.error) return { error: (r && r.error) || "the test did not run", hint: r && r.hint };
  const plan = replayPlan({ bars, trades: r.report.trades || [], from: a.from, to: a.to, speed: a.speed, symbol: c.symbol, tf: c.tf });
  if (plan.error) return { error: plan.error };
  logLine("info", `Replay ${plan.reply.from} → ${plan.reply.to} UTC on ${c.symbol} ${c.tf}: ${plan.count} trades opened in that range`);
  if (ed.ui.chat === c.id) {
    if (ed.ui.side !== "chart" || ed.ui.sideHidden) page.showPane("chart");
    ed.chartLoads++;
    chartPane.playReplay({ list: bars, opts: barOpts(c), start: plan.start, end: plan.end, ms: plan.ms, trades: r.report.trades || [], from: plan.reply.from, to: plan.reply.to });
  }
  return { ...plan.reply, ...(rule.market_note ? { market_note: rule.market_note } : {}) };
}
