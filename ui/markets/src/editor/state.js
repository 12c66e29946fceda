// The editor page's state: the chats and folders kept in the shared store, the open chat, the log,
// and the hooks through which the pieces below the page reach the functions above them.
import { toast } from "../kit/pop.js";
import { onStoreFail, store } from "../store.js";
import { createConfirm, forSaving, newChat, readChats, readFolders } from "./chat-model.js";

const UI_DEFAULTS = { chat: null, side: "code", navHidden: false, sideHidden: false, navW: 248, sideW: 0, q: "", navTab: "chats", layout: "chat" };
const LOG_MAX = 400;

export const ed = {
  folders: readFolders(store.get("edFolders", null)),
  chats: readChats(store.get("edChats", null)),
  ui: { ...UI_DEFAULTS, ...(store.get("edUi", null) || {}) },
  log: [],
  editing: null, // {kind: "chat"|"folder", id}
  info: null,
  codeDirty: false,
  draft: null, // the Code pane's unsaved text
  errorLine: null,
  results: new Map(), // chat id -> the last test's result or {error, hint}, while the page is open
  busy: false,
  chart: null,
  chartKey: "",
  chartLoads: 0, // each load of the chart's bars, so a late one does not undo a newer
  picture: null, // a chart picture waiting for the next message
  models: [], // the model list without "auto"
  marked: null, // {source, lines}: a viewed code change, marked while the code is that version
  reveal: null, // the time of a trade to bring into view when the chart is drawn
};
export const confirm = createConfirm();
export const $ = (id) => document.getElementById(id);
export const strategies = () => {
  const l = store.get("strategies", []);
  return Array.isArray(l) ? l.filter((s) => s && typeof s.id === "string") : [];
};
export const openChatRecord = () => ed.chats.find((c) => c.id === ed.ui.chat) || null;

// Filled in by main.js before the page starts; nothing calls them while the modules load.
export const page = {
  render: () => {},
  renderFrame: () => {},
  renderList: () => {},
  renderPane: () => {},
  showPane: () => {},
  test: async () => null,
  replay: async () => null,
};

// ---- storage

let notice = null;
onStoreFail(() => {
  if (notice && notice.isConnected) return;
  notice = toast("Your change could not be saved: the browser storage is full.", "err", 8000);
});

export const saveUi = () => store.set("edUi", ed.ui);
export function saveChats() {
  store.set("edChats", forSaving(ed.chats));
}
let saveTimer = null;
export function saveChatsSoon() {
  if (saveTimer) return;
  saveTimer = setTimeout(() => {
    saveTimer = null;
    saveChats();
  }, 250);
}
export const saveFolders = () => store.set("edFolders", ed.folders);

export function logLine(kind, text, line) {
  ed.log.push({ at: Date.now(), kind, text: [...String(text)].slice(0, 2000).join(""), ...(line ? { line } : {}) });
  if (ed.log.length > LOG_MAX) ed.log.splice(0, ed.log.length - LOG_MAX);
  if (ed.ui.side === "log") page.renderPane();
}

// ---- chats

export function openChat(id) {
  const c = ed.chats.find((x) => x.id === id);
  ed.ui.chat = c ? c.id : null;
  if (c) {
    ed.ui.sym = c.symbol;
    ed.ui.tf = c.tf;
  }
  ed.codeDirty = false;
  ed.marked = null;
  saveUi();
  page.render();
}

export function startChat({ folder, title, strategyId = null, symbol, tf, job = null, brief = null } = {}) {
  const home = folder || openChatRecord()?.folder || ed.folders[0].id;
  const c = newChat({ folder: home, title, strategyId, symbol: symbol || ed.ui.sym, tf: tf || ed.ui.tf, job, brief });
  ed.chats.push(c);
  saveChats();
  openChat(c.id);
  return c;
}

export function changeChat(id, f) {
  ed.chats = ed.chats.map((c) => (c.id === id ? f(c) : c));
  saveChats();
}
