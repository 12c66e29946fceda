// The editor window's page: the chat list, the conversation and the side panes, kept in the shared
// store; requests from the trading window arrive through the link module's keys. Its pieces import
// only those below them; this module fills in the hooks they call upward through, then starts.
import { api } from "../api.js";
import { S, store } from "../store.js";
import { ed, logLine, openChatRecord, page, strategies } from "./state.js";
import { onJobs } from "./link.js";
import { wire } from "./listeners.js";
import { handleOpenRequest, takeJobs } from "./requests.js";
import { applyTheme, render, renderFrame } from "./frame.js";
import { renderPane, showPane } from "./side-pane.js";
import { test } from "./testing.js";
import { renderList } from "./chat-list.js";
import { replay } from "./page-chart.js";
import { registerCatalogue } from "../chart/catalogue.js";
import { bumpCustomVersion } from "../chart/studies.js";
import { loadAll, setRepaint } from "../indworker/runner.js";
import { workspace } from "../workspace/workspace.js";

export { logLine, openChat, startChat } from "./state.js";
export { chartPicture } from "./page-chart.js";
export { archiveChat, deleteChat, fork } from "./chat-list.js";
export { check, save } from "./code-pane.js";
export { stopChart, test } from "./testing.js";
export { optimise } from "./optimising.js";
export { showPane } from "./side-pane.js";
export { switchLayout } from "./frame.js";
export { importEa } from "./ea-import.js";

Object.assign(page, { render, renderFrame, renderList, renderPane, showPane, test, replay });

async function start() {
  try {
    ed.info = await api.info();
  } catch (_) {
    ed.info = null;
  }
  // The store's symbol look-ups read the engine's list from here.
  S.info = ed.info;
  applyTheme();
  const l = store.get("edLayout", "keep");
  if (l === "chat" || l === "chart") ed.ui.layout = l;
  wire();
  // The chart's studies and the trader's own indicators, redrawn when a run of one comes back.
  registerCatalogue();
  setRepaint(bumpCustomVersion);
  loadAll();
  workspace.load().catch(() => {});
  api
    .models()
    .then((r) => {
      ed.models = (r && Array.isArray(r.models) ? r.models : []).filter((m) => m && typeof m.id === "string" && m.id !== "auto");
      renderFrame();
    })
    .catch(() => {});
  if (!openChatRecord()) {
    const newest = ed.chats.filter((c) => !c.archived).sort((a, b) => b.at - a.at)[0];
    ed.ui.chat = newest ? newest.id : null;
  }
  render();
  const sample = ed.info && ed.info.mode === "sample" ? " · sample data" : "";
  logLine("ok", `Tovik Editor ready: ${strategies().length} strategies, ${ed.chats.length} chats${sample}`);
  handleOpenRequest();
  onJobs(takeJobs);
  document.body.dataset.ready = "1";
}

start();
