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
import { $, ed, logLine, openChatRecord, page, saveChats, saveChatsSoon, startChat } from "./state.js";

const folderName = (c) => (ed.folders.find((f) => f.id === c.folder) || {}).name || "";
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
  changeChat: (id, f) => {
    ed.chats = ed.chats.map((c) => (c.id === id ? f(c) : c));
    saveChatsSoon();
  },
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
    }),
  env: {
    spec: (s) => spec(s) || null,
    resolve: resolveSym,
    near: nearSyms,
    bars: (symbol, tf) => api.bars(symbol, tf),
    barsBefore: async (symbol, tf, before, count) => {
      const r = await api.barsPage(symbol, tf, { before, count });
      return { bars: (r && r.bars) || [], more: !!(r && r.more) };
    },
    runs: () => store.get("runs", []) || [],
    indicators: {},
  },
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
