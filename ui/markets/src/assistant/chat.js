// The assistant's chat in the main window: its five placements, the messages, the composer with
// attachments and the command menu, the queue, background conversations and the saved chats.
// It does not talk to the model: the page installs the turn as `chat.hooks.chat`.
// Its parts are in chat/; this module builds the frame and the `chat` object others import.
import { on, sample, store } from "../store.js";
import { LOGO, svg } from "../kit/icons.js";
import { html } from "../kit/markup.js";
import { menu } from "../kit/pop.js";
import { chat as place, layout } from "../app/layout.js";
import { MENU_PLACES, placeOf, titleOf } from "./chat-rules.js";
import { addAskBar, focusAskBar } from "./chat/ask-bar.js";
import { addFiles, wireDrop } from "./chat/attachments.js";
import { chatsMenu, newChat, openChat, openChatsMenu, revive } from "./chat/chats.js";
import { paintModeChips, wireModeChips } from "./chat/chips.js";
import { wireComposer } from "./chat/composer.js";
import { paintFocusQuote } from "./chat/focus-chart.js";
import { chatKey } from "./chat/keys.js";
import { action, onLogClick } from "./chat/log-clicks.js";
import { paint, paintChips, paintHead, paintLog } from "./chat/log.js";
import { last, pinMarks, thread } from "./chat/message.js";
import { close, cycle, mountBody, reveal, setMode, toggle, wireFloatDrag } from "./chat/placements.js";
import { listChats } from "./chat/saved.js";
import { mirror, say, setMirror, update } from "./chat/say.js";
import { COMMANDS, send, turnEnded } from "./chat/sending.js";
import { byId, conv, hooks } from "./chat/state.js";
import { onStepOpen } from "./chat/step-bodies.js";

export { FILE_MAX, MESSAGE_FILES_MAX, fileKind, marketsLine } from "./chat-rules.js";
export {
  action,
  addFiles,
  chatKey,
  close,
  COMMANDS,
  cycle,
  focusAskBar,
  last,
  listChats,
  newChat,
  openChat,
  openChatsMenu,
  pinMarks,
  reveal,
  revive,
  say,
  send,
  setMode,
  thread,
  toggle,
  update,
};

const inside = () => !!globalThis.__TOVIK_HOST__;

const FOCUS_ASKS = [
  ["Brief me on this chart", "/brief"],
  ["Review my day", "/review today"],
  ["Draw yesterday’s levels", "/levels"],
  ["Tune my strategy", "/enhance"],
];

const GREETING =
  "Hi. I watch your charts with you and draw what I find on them. Ask in plain words: “brief me on this chart”, “draw yesterday’s levels”, “how did I do today?”.";

function greetingNote() {
  if (!sample()) return "On your live quotes.";
  return inside() ? "No broker connected yet: add an MT5 account for live data." : "Preview on sample data: prices are synthetic.";
}

export const chat = {
  hooks,
  get mirror() {
    return mirror;
  },
  set mirror(fn) {
    setMirror(fn);
  },
  get mode() {
    return place.place;
  },
  get open() {
    return place.open;
  },
  modes: MENU_PLACES,
  init,
  setMode,
  toggle,
  cycle,
  close,
  reveal,
  get input() {
    return byId("chatInput");
  },
  say,
  update,
  send,
  newChat,
  openChat,
  revive,
  listChats,
  titleOf: (c = conv) => titleOf(c.msgs, { title: c.title }),
  get chatId() {
    return conv.id;
  },
  action,
  conversation: () => conv.msgs.filter((m) => !m.welcome),
  thread,
  last,
  pinMarks,
  paintMode: () => (paintModeChips(), paintChips()),
  paintSub: () => paintHead(),
};

function frameHtml() {
  return html`<div id="chatBody" class="cb">
    <div class="cd-head">
      <button type="button" id="chatWho" class="cd-who">${LOGO}<span>Tovik</span><span class="cd-sub" id="chatSub">this chat</span></button>
      <span class="cd-fill"></span>
      <button type="button" id="chatChats" class="icon-btn" title="Chats">${svg("chat")}<span class="cd-count" id="chatCount"></span></button>
      <button type="button" id="chatNew" class="icon-btn" title="New chat">${svg("plus")}</button>
      <button type="button" id="chatPlace" class="icon-btn" title="Layout">${svg("dock")}</button>
      <button type="button" id="chatClose" class="icon-btn" title="Close (Ctrl+J)">${svg("x")}</button>
    </div>
    <div id="chatLog" class="cd-log" aria-live="polite"></div>
    <div id="chatComp" class="cc">
      <div id="chatMenu" class="cc-menu" role="listbox" hidden></div>
      <div id="chatAtts" class="cc-atts"></div>
      <textarea id="chatInput" class="cc-input" rows="1" placeholder="Ask Tovik…" aria-label="Message to Tovik"></textarea>
      <div class="cc-row">
        <button type="button" id="chatAttach" class="icon-btn" title="Add pictures or files">${svg("plus")}</button>
        <button type="button" id="chatShot" class="icon-btn" title="Add a picture of the chart">${svg("camera")}</button>
        <span id="chatModes" class="cc-chips"></span>
        <span id="chatChips" class="cc-chips" data-models-slot="chat"></span>
        <span class="cd-fill"></span>
        <button type="button" id="chatSend" class="cc-send" title="Send (Enter)">${svg("send")}</button>
      </div>
      <input type="file" id="chatFile" multiple hidden accept="image/png,image/jpeg,image/webp,image/gif,.md,.markdown,.txt,.csv,.tsv,.json,.log,.mq5,.mq4,.mqh,.pine,.py,.js,.ts,.ini,.xml,.htm,.html,.pdf,.xlsx,.xlsm,.xlsb,.xls,.ods">
    </div>
  </div>`;
}

function init() {
  place.place = placeOf(store.get("chatMode", "chart"));
  place.open = store.get("chatOpen", true) !== false;
  const dock = byId("dock");
  if (!dock) return;
  dock.innerHTML = frameHtml().html;
  const focus = byId("focus");
  if (focus) {
    focus.innerHTML = html`<div class="fc-chart" id="focusChart"><div class="fc-host" id="focusHost"></div><div class="fc-grip" id="focusGrip"></div></div><div class="fc-side" id="focusSide"><div class="fc-asks">${FOCUS_ASKS.map(([label, text]) => html`<button type="button" class="cw-ask" data-focus-ask="${text}">${label}</button>`)}</div></div>`.html;
    focus.addEventListener("click", (e) => {
      const b = e.target.closest && e.target.closest("[data-focus-ask]");
      if (b) send(b.dataset.focusAsk, []);
    });
  }
  wireFrame();
  wireComposer();
  wireModeChips();
  wireDrop();
  mountBody();
  say(GREETING, { ev: greetingNote(), welcome: true, stream: false });
  on("tovik:busy", (busy) => byId("chatComp")?.classList.toggle("busy", !!busy));
  on("tovik:run", ({ sid, busy }) => {
    if (!busy) turnEnded(sid);
    paintHead();
  });
  on("pane:made", (pane) => addAskBar(pane));
  on("pane:active", () => paintLog());
  // The welcome lists the rigs and the closed trades: repainted when they change while it shows.
  let closed = -1;
  const welcomeShown = () => !conv.msgs.some((m) => m.who === "me");
  on("agents", () => welcomeShown() && paintLog());
  on("account", (a) => {
    const n = (a && a.history_total) ?? (a && Array.isArray(a.history) ? a.history.length : 0);
    if (n === closed) return;
    closed = n;
    if (welcomeShown()) paintLog();
  });
  on("quote", () => paintFocusQuote());
  for (const pane of (chat.hooks.grid && chat.hooks.grid() && chat.hooks.grid().all) || []) addAskBar(pane);
  document.addEventListener("tovik:choices", (e) => {
    const d = e.detail || {};
    if (d.to === "chat" && typeof d.text === "string") send(d.text, []);
  });
  document.addEventListener("tovik:mode", () => {
    paintModeChips();
    paintChips();
  });
  layout();
  paint();
}

function wireFrame() {
  byId("chatClose").addEventListener("click", close);
  byId("chatNew").addEventListener("click", () => newChat());
  byId("chatPlace").addEventListener("click", (e) => {
    const r = e.currentTarget.getBoundingClientRect();
    menu(
      r.left,
      r.bottom + 4,
      MENU_PLACES.map(([id, label]) => ({ label: label + (place.open && place.place === id ? "  ·  now" : ""), action: () => setMode(id) })),
    );
  });
  byId("chatChats").addEventListener("click", (e) => chatsMenu(e.currentTarget));
  byId("chatWho").addEventListener("click", (e) => whoMenu(e.currentTarget));
  byId("chatLog").addEventListener("click", onLogClick);
  for (const type of ["click", "toggle"]) byId("chatLog").addEventListener(type, onStepOpen, true);
  const mini = byId("mini");
  if (mini) mini.addEventListener("click", () => setMode("dock"));
  wireFloatDrag();
}

// Whom to talk to: this chat, Tovik Coder in the Editor, an agent, or a new agent.
function whoMenu(anchor) {
  const r = anchor.getBoundingClientRect();
  const rigs = Array.isArray(chat.hooks.rigs && chat.hooks.rigs()) ? chat.hooks.rigs() : [];
  const call = (name, ...args) => typeof chat.hooks[name] === "function" && chat.hooks[name](...args);
  menu(r.left, r.bottom + 4, [
    { label: "Tovik · this chat", action: () => (call("closeAgentChat"), reveal()) },
    { label: "Tovik Coder · the Editor", action: () => call("coder") },
    ...rigs.map((a) => ({ label: `${a.name} · ${a.level}${a.running ? ", running" : ""}`, action: () => call("talkTo", a.id) })),
    "-",
    { label: "New agent…", action: () => call("newAgent") },
  ]);
}
