// Tovik Coder on this page: the coder with the page's hands, the composer's Send, and the Send
// button and status while it runs.
import { api, createDevTransport, makeRequestId } from "../api.js";
import { nearSyms, resolveSym, spec, store } from "../store.js";
import { openFeedback } from "../assistant/feedback.js";
import { jobs, link } from "./link.js";
import { coderVars, createCoder, feedbackContext } from "./coder.js";
import { workingText } from "./settings-rules.js";
import { checkCode, saveStrategy, strategyOf } from "./workbench.js";
import { renderMessages } from "./conversation.js";
import { createPageTools } from "./coder-tools.js";
import { chartPicture } from "./page-chart.js";
import { studyDef, studyDefs } from "../chart/studies.js";
import { save as saveIndicator } from "../indworker/runner.js";
import { workspace } from "../workspace/workspace.js";
import { library } from "../strategies/library-core.js";
import { $, ed, logLine, openChatRecord, page, saveChats, saveChatsSoon, startChat } from "./state.js";

const folderName = (c) => (ed.folders.find((f) => f.id === c.folder) || {}).name || "";
const changeChat = (id, f) => {
  ed.chats = ed.chats.map((c) => (c.id === id ? f(c) : c));
  saveChatsSoon();
};

// The indicator catalogue the tools name indicators from: the chart's studies and the trader's own.
function indicatorTable() {
  const out = {};
  for (const [id, def] of studyDefs()) out[id] = { name: def.name || id, params: def.params || {} };
  return out;
}

// The chart pane shown (or redrawn) for the open chat; resolves when its bars are asked for.
async function showChart() {
  if (ed.ui.side !== "chart" || ed.ui.sideHidden) page.showPane("chart");
  else page.renderPane();
}
const chartReady = () => {
  const c = openChatRecord();
  const canvas = ed.chart && ed.chart.canvas;
  return !!(c && canvas && canvas.width >= 50 && canvas.height >= 50 && ed.chartKey === `${c.symbol}|${c.tf}` && ed.chart.raw && ed.chart.raw.n > 0);
};

// A workspace approval asked in a turn waits on its card in the chat.
function approvalIn(chatId) {
  return (req) => {
    changeChat(chatId, (c) => ({ ...c, msgs: [...c.msgs, { who: "approval", id: req.id, req: { id: req.id, kind: req.kind, title: req.title, code: req.code, where: req.where, state: req.state, says: "" }, at: Date.now() }] }));
    req.onDone = (done) => changeChat(chatId, (c) => ({ ...c, msgs: c.msgs.map((m) => (m.who === "approval" && m.id === done.id ? { ...m, req: { ...m.req, state: done.state, says: done.says } } : m)) }));
    renderSoon();
  };
}
export const coder = createCoder({
  ai: (task, vars, messages, options) => api.ai(task, vars, messages, options),
  // Served without the desktop bridge, the call's own id still names it to the host.
  aiStop: (req) => (globalThis.__TOVIK_HOST__ ? api.aiStop(req) : req ? createDevTransport().post("/api/ai/stop", { req }).catch(() => null) : null),
  newReq: () => makeRequestId(),
  check: checkCode,
  test: (chatId) => page.test({ chatId }),
  backtest: (source, symbol, tf, part) => api.backtest(source, symbol, tf, {}, {}, part),
  saveStrategy,
  strategyOf,
  getChat: (id) => ed.chats.find((c) => c.id === id),
  // A turn changes its chat on every streamed word: the store gets it a moment later.
  changeChat,
  log: logLine,
  jobs,
  link,
  resolve: resolveSym,
  model: () => store.get("edModel", "auto"),
  varsFor: (c) =>
    coderVars(c, {
      style: store.get("edStyle", ""),
      folderName: folderName(c),
      code: (strategyOf(c) || {}).source || "",
      runs: (store.get("runs", []) || []).filter((r) => r && c.strategyId && r.strategy === c.strategyId),
      link: link.get(),
      folders: workspace.folderLine(),
      memory: workspace.notes(),
      indicatorName: (type) => (studyDef(type) || {}).name || type,
    }),
  env: (chatId, { said }) => ({
    spec: (s) => spec(s) || null,
    resolve: resolveSym,
    near: nearSyms,
    bars: (symbol, tf) => api.bars(symbol, tf),
    barsBefore: async (symbol, tf, before, count) => {
      const r = await api.barsPage(symbol, tf, { before, count });
      return { bars: (r && r.bars) || [], more: !!(r && r.more) };
    },
    runs: () => store.get("runs", []) || [],
    indicators: indicatorTable(),
    ws: workspace.env(approvalIn(chatId)),
    notes: (topic) => workspace.notes(topic),
    lib: library.env({ who: "Tovik Coder", scope: `coder:${chatId}`, mode: "build", said }),
  }),
  pageTools: createPageTools({
    getChat: (id) => ed.chats.find((c) => c.id === id),
    changeChat: (id, f) => {
      changeChat(id, f);
      if (id === ed.ui.chat && ed.ui.side === "chart") page.renderPane();
    },
    openId: () => ed.ui.chat,
    bars: (symbol, tf) => api.bars(symbol, tf),
    save: saveIndicator,
    studyDef,
    log: logLine,
    showChart,
    chartReady,
    picture: chartPicture,
    newId: () => makeRequestId(),
  }),
  onChange: () => renderSoon(),
  replay: (chatId, a) => page.replay(chatId, a),
  highlight: (tab) => document.querySelector(`#edTabs [data-pane="${tab}"]`)?.classList.add("lit"),
});

let paintTimer = null;
function renderSoon() {
  if (paintTimer) return;
  paintTimer = setTimeout(() => {
    paintTimer = null;
    renderMessages();
    page.renderList();
    paintWorking();
  }, 40);
}

export function send(text, { retry = false } = {}) {
  const clean = String(text ?? "").trim();
  if (!retry && clean.startsWith("/feedback")) {
    const open = openChatRecord();
    $("edInput").value = "";
    if (open) openFeedback(clean.slice(9).trim(), "editor", feedbackContext(open, store.get("edModel", "auto")));
    return;
  }
  const c = openChatRecord() || startChat();
  if (coder.running(c.id) || (!clean && !ed.picture && !retry)) return;
  const picture = retry ? null : ed.picture;
  ed.picture = null;
  $("edInput").value = "";
  coder.send(c.id, { text: clean, picture, retry }).finally(page.render);
  // The trader's own message is stored at once, not with the turn's streamed changes.
  saveChats();
  page.render();
}

// Send turns into Stop while Tovik Coder runs in the open chat; the status counts the running chats.
export function paintWorking() {
  const c = openChatRecord();
  $("edStatus").textContent = workingText(ed.chats.filter((x) => coder.running(x.id)).length);
  $("edSend").textContent = c && coder.running(c.id) ? "Stop" : "Send";
}
