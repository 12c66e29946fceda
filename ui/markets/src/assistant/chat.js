// The assistant's chat in the main window: its five placements, the messages, the composer with
// attachments and the command menu, the queue, background conversations and the saved chats.
// It does not talk to the model: the page installs the turn as `chat.hooks.chat`.
import { api } from "../api.js";
import { emit, esc, on, S, sample, store, uid } from "../store.js";
import { LOGO, svg } from "../kit/icons.js";
import { html, Markup } from "../kit/markup.js";
import { menu, toast } from "../kit/pop.js";
import { keepState, patch } from "../kit/patch.js";
import { chat as place, layout } from "../app/layout.js";
import { cleanSavedHtml } from "./saved-html.js";
import {
  ageText,
  codeName,
  fileKind,
  FILE_BYTES_MAX,
  FILE_MAX,
  FILES_MAX,
  greetingWord,
  marketsLine,
  menuMatches,
  MENU_PLACES,
  MESSAGE_FILES_MAX,
  MESSAGES_MAX,
  nextPlace,
  PICTURES_MAX,
  placeName,
  placeOf,
  savedChat,
  shownHelp,
  takesArg,
  titleOf,
  withSaved,
} from "./chat-rules.js";

export { FILE_MAX, MESSAGE_FILES_MAX, fileKind, marketsLine };

// The slash commands; filled by commands.js and by other parts at start.
export const COMMANDS = {};

const byId = (id) => document.getElementById(id);
const inside = () => !!globalThis.__TOVIK_HOST__;

const GREETING =
  "Hi. I watch your charts with you and draw what I find on them. Ask in plain words: “brief me on this chart”, “draw yesterday’s levels”, “how did I do today?”.";
const PREVIEW_REPLY =
  "I can’t hold an open conversation in this preview: that runs on your Tovik account, which signs in from Tovik Studio. I can work with what is on your screen:";
const NEED_SIGN_IN = "Tovik needs your Tovik account to read pictures and files: sign in first.";

function greetingNote() {
  if (!sample()) return "On your live quotes.";
  return inside() ? "No broker connected yet: add an MT5 account for live data." : "Preview on sample data: prices are synthetic.";
}

const newConv = (id = uid()) => ({ id, msgs: [], queue: [], unread: false, title: "" });

let conv = newConv();
const background = new Map();
const saveTimers = new Map();
const actions = new Map();
const sentTexts = [];
let recallAt = -1;
let recalled = "";
let atts = [];
let menuState = { items: [], at: 0 };
let revealing = null;

export const chat = {
  hooks: {},
  mirror: null,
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
  paintMode: () => paintChips(),
  paintSub: () => paintHead(),
};

const hook = (name, ...args) => (typeof chat.hooks[name] === "function" ? chat.hooks[name](...args) : undefined);
const aiOn = () => !!hook("aiOn");
const isBusy = (sid = conv.id) => !!hook("busy", sid);

// ---- placements

function storePlace() {
  store.set("chatMode", place.place);
  store.set("chatOpen", place.open);
}

// When the layout last placed the dock: its own size changes then are not the user's.
let placedAt = 0;

export function setMode(mode) {
  placedAt = performance.now();
  place.place = placeOf(mode);
  place.open = true;
  storePlace();
  emit("chat:layout", place.place);
  mountBody();
  layout();
  paint();
  requestAnimationFrame(() => emit("layout"));
  setTimeout(() => focusInput(), 60);
}

export function toggle() {
  if (place.open) close();
  else setMode(place.place);
}

export function close() {
  place.open = false;
  storePlace();
  emit("chat:layout", place.place);
  mountBody();
  layout();
  requestAnimationFrame(() => emit("layout"));
}

export function cycle() {
  setMode(nextPlace(place.place));
  toast(`Tovik: ${placeName(place.place)}   Ctrl Shift J`, "", 1600);
}

export function reveal() {
  if (place.open) return;
  let mode = place.place;
  if (mode === "focus") mode = "dock";
  if (mode === "dock" && innerWidth < 980) mode = "mini";
  setMode(mode);
}

// A little after the move, so it lands on the laid-out composer; by then the user may be typing
// in another field (the command bar, opened at once), which keeps the focus.
function focusInput() {
  if (place.open && place.place === "chart") return;
  const input = byId("chatInput");
  const now = document.activeElement;
  if (now && now !== input && inField(now)) return;
  if (input && input.offsetParent !== null) input.focus();
}

// The log and the composer live in the dock, or in the focus view in focus.
function mountBody() {
  const body = byId("chatBody");
  if (!body) return;
  const target = place.open && place.place === "focus" ? byId("focusSide") : byId("dock");
  if (target && body.parentElement !== target) target.append(body);
  if (place.open && place.place === "focus") mountFocusChart();
  paintMini();
  paintAskBars();
}

// ---- the frame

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
  if (focus) focus.innerHTML = '<div class="fc-chart" id="focusChart"><div class="fc-host" id="focusHost"></div><div class="fc-grip" id="focusGrip"></div></div><div class="fc-side" id="focusSide"></div>';
  wireFrame();
  wireComposer();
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
  on("quote", () => paintFocusQuote());
  for (const pane of (chat.hooks.grid && chat.hooks.grid() && chat.hooks.grid().all) || []) addAskBar(pane);
  document.addEventListener("tovik:choices", (e) => {
    const d = e.detail || {};
    if (d.to === "chat" && typeof d.text === "string") send(d.text, []);
  });
  document.addEventListener("tovik:mode", () => paintChips());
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
  byId("chatLog").addEventListener("click", onLogClick);
  const mini = byId("mini");
  if (mini) mini.addEventListener("click", () => setMode("dock"));
  wireFloatDrag();
}

// The floating window is dragged by its head and kept inside the page.
function wireFloatDrag() {
  const dock = byId("dock");
  const head = dock.querySelector(".cd-head");
  head.addEventListener("pointerdown", (e) => {
    if (!document.getElementById("app").classList.contains("chat-float") || e.target.closest("button")) return;
    const r = dock.getBoundingClientRect();
    const dx = e.clientX - r.left;
    const dy = e.clientY - r.top;
    const moveTo = (ev) => {
      const x = Math.min(Math.max(ev.clientX - dx, 8), innerWidth - 140);
      const y = Math.min(Math.max(ev.clientY - dy, 8), innerHeight - 60);
      dock.style.left = `${x}px`;
      dock.style.top = `${y}px`;
    };
    const end = () => {
      removeEventListener("pointermove", moveTo);
      removeEventListener("pointerup", end);
      storeFloat();
    };
    addEventListener("pointermove", moveTo);
    addEventListener("pointerup", end);
  });
  new ResizeObserver(() => {
    if (!document.getElementById("app").classList.contains("chat-float") || performance.now() - placedAt < 600) return;
    if (dock.getBoundingClientRect().width > 200) storeFloat();
  }).observe(dock);
}

function storeFloat() {
  const r = byId("dock").getBoundingClientRect();
  store.set("floatPos", { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) });
}

// ---- messages

function convOf(sid) {
  if (!sid || sid === conv.id) return conv;
  return background.get(sid) || null;
}

function makeMsg(body, o, sid) {
  // A Markup body is the message's HTML; a plain text is shown as text.
  const htmlText = body instanceof Markup ? body.html : `<p>${esc(body ?? "")}</p>`;
  return {
    id: uid(),
    who: o.who || "tovik",
    html: htmlText,
    text: o.text !== undefined ? String(o.text) : plainOf(htmlText),
    ev: o.ev ?? null,
    t: o.t ?? null,
    sym: o.sym ?? null,
    at: Date.now(),
    sid,
    fresh: o.stream !== false && (o.who || "tovik") !== "me",
    welcome: !!o.welcome,
    queued: false,
  };
}

function textOf(m) {
  if (m.textStale) {
    m.text = plainOf(m.html);
    m.textStale = false;
  }
  return m.text;
}

function plainOf(htmlText) {
  if (typeof document === "undefined") return String(htmlText).replace(/<[^>]*>/g, "");
  const t = document.createElement("template");
  t.innerHTML = htmlText;
  return t.content.textContent || "";
}

export function say(body, o = {}) {
  const target = convOf(o.sid) || conv;
  const m = makeMsg(body, o, target.id);
  target.msgs.push(m);
  if (target.msgs.length > MESSAGES_MAX) target.msgs.splice(0, target.msgs.length - MESSAGES_MAX);
  if (target !== conv) {
    if (m.who !== "me") target.unread = true;
    scheduleSave(target);
    paintHead();
    return m;
  }
  if (m.t && m.sym) pinMarks();
  if (m.who !== "me" && (!place.open || ["mini", "chart"].includes(place.place))) conv.unread = true;
  paint();
  if (chat.mirror && m.who !== "me") chat.mirror(m);
  if (conv.msgs.some((x) => x.who === "me")) scheduleSave(conv);
  return m;
}

export function update(m, body, ev) {
  if (!m) return;
  m.html = body instanceof Markup ? body.html : String(body ?? "");
  // The plain text is taken when something reads it, not on every streamed repaint.
  m.textStale = true;
  if (ev !== undefined) m.ev = ev;
  m.fresh = false;
  const c = convOf(m.sid);
  if (c) scheduleSave(c);
  if (c !== conv) return;
  const el = byId("chatLog")?.querySelector(`[data-msg="${m.id}"]`);
  if (el) {
    const near = nearEnd();
    keepState(el, () => {
      patch(el.querySelector(".cm-body"), m.html);
      patchEv(el, m.ev);
    });
    if (near) scrollEnd();
  } else paintLog();
  if (place.open && place.place === "mini") paintMini();
  if (chat.mirror && m.who !== "me") chat.mirror(m);
}

function patchEv(el, ev) {
  let foot = el.querySelector(".cm-ev");
  if (!ev) {
    if (foot) foot.remove();
    return;
  }
  if (!foot) {
    foot = document.createElement("div");
    foot.className = "cm-ev";
    el.append(foot);
  }
  if (foot.textContent !== ev) foot.textContent = ev;
}

export function action(handler) {
  const id = uid();
  actions.set(id, handler);
  return id;
}

export function last(who = "tovik") {
  for (let i = conv.msgs.length - 1; i >= 0; i--) {
    if (conv.msgs[i].who === who) {
      textOf(conv.msgs[i]);
      return conv.msgs[i];
    }
  }
  return null;
}

export function thread({ steps, pics } = {}) {
  return {
    thread: "tovik",
    id: conv.id,
    busy: isBusy(),
    queued: conv.queue.length,
    msgs: conv.msgs
      .filter((m) => m.who === "me" || m.who === "tovik")
      .slice(-30)
      .map((m) => ({
        id: m.id,
        who: m.who,
        text: String(textOf(m)).slice(0, 6000),
        ev: m.ev ? String(m.ev).slice(0, 200) : null,
        ...(m.who === "tovik" && steps ? { steps: steps(m) } : {}),
        ...(m.who === "tovik" && pics ? { pics: pics(m) } : {}),
      })),
  };
}

// Messages tied to a bar are pinned on the charts of their symbol, with the hook's marks.
export function pinMarks() {
  const grid = chat.hooks.grid && chat.hooks.grid();
  if (!grid) return;
  const pins = conv.msgs.filter((m) => m.t && m.sym).map((m) => ({ t: m.t, sym: m.sym, text: String(textOf(m)).slice(0, 120) }));
  const extra = hook("marks") || [];
  for (const pane of grid.all || []) {
    if (!pane.chart || typeof pane.chart.setMarks !== "function") continue;
    pane.chart.setMarks([...pins, ...extra].filter((p) => p.sym === pane.cfg.symbol).map((p) => ({ t: p.t, text: p.text })));
  }
}

// ---- painting

const nearEnd = () => {
  const log = byId("chatLog");
  return !log || log.scrollHeight - log.scrollTop - log.clientHeight < 60;
};
const scrollEnd = () => {
  const log = byId("chatLog");
  if (log) log.scrollTop = log.scrollHeight;
};

function paint() {
  paintLog();
  paintHead();
  paintMini();
  paintChips();
}

function msgHtml(m) {
  const cls = m.who === "me" ? "cm cm-me" : m.who === "tovik" ? "cm cm-tovik" : "cm cm-other";
  const pin = m.t && m.sym ? html`<button type="button" class="cm-pin" data-show="${m.sym}" data-t="${m.t}">on the chart · ${new Date(m.t * 1000).toISOString().slice(11, 16)}</button>` : "";
  const queued = m.queued ? html`<div class="cm-queued"><span>Waiting</span><button type="button" class="cm-now" data-now="${m.id}">Send now</button></div>` : "";
  return html`<div class="${cls}${m.queued ? " queued" : ""}" data-msg="${m.id}"><div class="cm-body">${new Markup(m.html)}</div>${pin}${queued}${m.ev ? html`<div class="cm-ev">${m.ev}</div>` : ""}</div>`;
}

function paintLog() {
  const log = byId("chatLog");
  if (!log) return;
  const near = nearEnd();
  const hasUser = conv.msgs.some((m) => m.who === "me");
  const shown = conv.msgs.filter((m) => !m.welcome);
  const welcome = hasUser ? "" : welcomeHtml();
  keepState(log, () => patch(log, html`${welcome}${shown.map(msgHtml)}`));
  if (near) scrollEnd();
  const fresh = [...shown].reverse().find((m) => m.fresh && m.who !== "me");
  for (const m of shown) m.fresh = false;
  if (fresh) revealWords(log.querySelector(`[data-msg="${fresh.id}"] .cm-body`));
}

function activeChart() {
  const grid = chat.hooks.grid && chat.hooks.grid();
  const pane = grid && grid.activePane;
  return pane ? { symbol: pane.cfg.symbol, tf: pane.cfg.tf, pane } : { symbol: "EURUSD", tf: "M15", pane: null };
}

function welcomeHtml() {
  const g = conv.msgs.find((m) => m.welcome);
  const a = activeChart();
  const positions = (S.account && Array.isArray(S.account.positions) && S.account.positions.length) || 0;
  const second = positions > 1 ? `How are my ${positions} open trades doing?` : positions === 1 ? "How is my open trade doing?" : "Draw yesterday's high and low";
  const asks = [`Brief me on ${a.symbol} ${a.tf}`, second, "How did I do this week?"];
  return html`<div class="cw">
    <div class="cw-hi">${greetingWord(new Date().getHours())}</div>
    <div class="cw-line">${marketsLine()}</div>
    ${g ? html`<div class="cw-text">${new Markup(g.html)}</div>` : ""}
    <div class="cw-asks">${asks.map((q) => html`<button type="button" class="cw-ask" data-ask="${q}">${q}</button>`)}</div>
    ${g && g.ev ? html`<div class="cm-ev">${g.ev}</div>` : ""}
  </div>`;
}

// The newest answer appears six words at a time, unless motion is reduced or the page is hidden.
function revealWords(el) {
  if (!el || document.hidden || document.body.classList.contains("reduce-motion")) return;
  if (revealing) clearInterval(revealing.timer);
  const nodes = [];
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  while (walk.nextNode()) nodes.push([walk.currentNode, walk.currentNode.nodeValue]);
  const words = nodes.map(([, v]) => v.split(/(?<=\s)/));
  for (const [n] of nodes) n.nodeValue = "";
  let i = 0;
  let shown = 0;
  const timer = setInterval(() => {
    let budget = 6;
    while (budget > 0 && i < nodes.length) {
      if (shown >= words[i].length) {
        i++;
        shown = 0;
        continue;
      }
      nodes[i][0].nodeValue += words[i][shown++];
      budget--;
    }
    if (i >= nodes.length) {
      clearInterval(timer);
      revealing = null;
    }
  }, 16);
  revealing = { timer };
}

function paintHead() {
  const count = [...background.values()].filter((c) => c.unread || isBusy(c.id)).length;
  const btn = byId("chatChats");
  if (btn) btn.title = count ? `Chats: ${count} working or with a new answer` : "Chats";
  const c = byId("chatCount");
  if (c) c.textContent = count ? String(count) : "";
}

function paintMini() {
  const mini = byId("mini");
  if (!mini) return;
  const m = last("tovik");
  const text = m && !m.welcome ? String(textOf(m)).replace(/\s+/g, " ").trim().slice(0, 220) : "";
  mini.innerHTML = html`<span class="mini-mark">${LOGO}</span><span class="mini-text">${text || "Ask Tovik…"}</span>`.html;
}

function paintChips() {
  hook("paintChips");
}

// ---- log clicks

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    return false;
  }
}

function onLogClick(e) {
  const t = e.target;
  const ask = t.closest("[data-ask]");
  if (ask) return send(ask.dataset.ask, []);
  const copy = t.closest("[data-copy-code]");
  if (copy) {
    const code = copy.closest(".md-code")?.querySelector("code")?.textContent ?? "";
    copyText(code);
    const was = copy.textContent;
    copy.textContent = "Copied.";
    setTimeout(() => (copy.textContent = was), 1200);
    return;
  }
  const use = t.closest("[data-use-code]");
  if (use) {
    const code = use.closest(".md-code")?.querySelector("code")?.textContent ?? "";
    hook("newStrategy", code, codeName(code));
    return;
  }
  const act = t.closest("[data-msg-act]");
  if (act) {
    const fn = actions.get(act.dataset.msgAct);
    actions.delete(act.dataset.msgAct);
    if (fn) fn(act);
    return;
  }
  const now = t.closest("[data-now]");
  if (now) return sendNow(now.dataset.now);
  const pin = t.closest("[data-show]");
  if (pin) return emit("show", pin.dataset.show, Number(pin.dataset.t));
  const img = t.closest(".cm-body img");
  if (img) return enlarge(img.src);
}

function enlarge(src) {
  const veil = document.createElement("div");
  veil.className = "cm-zoom";
  const img = document.createElement("img");
  img.src = src;
  veil.append(img);
  const shut = () => {
    veil.remove();
    removeEventListener("keydown", onKey, true);
  };
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      shut();
    }
  };
  veil.addEventListener("click", shut);
  addEventListener("keydown", onKey, true);
  document.body.append(veil);
}

// ---- sending

const firstWord = (text) => String(text).trim().split(/\s+/)[0].toLowerCase();
const isCommand = (text) => Object.prototype.hasOwnProperty.call(COMMANDS, firstWord(text));

export async function send(text, attachments = []) {
  const typed = String(text ?? "");
  if (firstWord(typed) === "/feedback" && isCommand(typed)) return runCommand(typed);
  emit("chat:sent", typed);
  const kept = (attachments || []).filter((a) => !a.file || !a.loading);
  const pics = kept.filter((a) => !a.file);
  const files = kept.filter((a) => a.file);
  const body = html`${pics.length ? html`<div class="cm-pics">${pics.map((p) => html`<img src="${p.src}" alt="Picture">`)}</div>` : ""}${
    files.length ? html`<div class="cm-files">${files.map((f) => html`<span class="cm-file">${svg("file")}${f.name}</span>`)}</div>` : ""
  }${choiceBody(typed)}`;
  const m = say(body, { who: "me", text: typed, stream: false });
  if (isBusy() && !isCommand(typed)) {
    m.queued = true;
    conv.queue.push({ id: m.id, text: typed, atts: kept });
    paintLog();
    return;
  }
  await dispatch(typed, kept, conv.id);
}

// A choice answer shows its box; other texts are escaped.
function choiceBody(text) {
  const box = hook("choiceBrief", text);
  return box instanceof Markup ? box : html`<p>${text}</p>`;
}

async function dispatch(text, attachments, sid) {
  if (attachments.length) {
    if ((await hook("chat", text, attachments, sid)) === false) say(NEED_SIGN_IN, { sid });
    return;
  }
  if (isCommand(text)) return runCommand(text, sid);
  if (!aiOn()) {
    const intent = hook("intent", text);
    if (intent) return runCommand(intent, sid);
  }
  if ((await hook("chat", text, [], sid)) === false) {
    say(PREVIEW_REPLY, { sid, ev: "Try: brief me, draw the levels, how volatile is it, review my day, what can you do?" });
  }
}

async function runCommand(text, sid) {
  const words = String(text).trim().split(/\s+/);
  const entry = COMMANDS[words[0].toLowerCase()];
  try {
    const out = await entry[1](words.slice(1), text);
    if (out === undefined || out === null) return;
    if (typeof out === "string") say(out, { sid });
    else say(out.html instanceof Markup ? out.html : new Markup(String(out.html ?? "")), { sid, ev: out.ev, t: out.t, sym: out.sym });
  } catch (error) {
    say(`That didn’t work: ${error && error.message ? error.message : String(error)}`, { sid });
  }
}

function turnEnded(sid) {
  const c = convOf(sid);
  if (!c || !c.queue.length) return;
  setTimeout(() => {
    if (isBusy(c.id) || !c.queue.length) return;
    const next = c.queue.shift();
    const m = c.msgs.find((x) => x.id === next.id);
    if (m) m.queued = false;
    if (c === conv) paintLog();
    else toast(`Tovik finished in “${titleOf(c.msgs, c)}”. Open it from the chats list.`, "", 4200);
    dispatch(next.text, next.atts, c.id);
  }, 30);
}

function sendNow(id) {
  const i = conv.queue.findIndex((q) => q.id === id);
  if (i < 0) return;
  const [next] = conv.queue.splice(i, 1);
  const m = conv.msgs.find((x) => x.id === id);
  if (m) m.queued = false;
  hook("stop", conv.id);
  paintLog();
  dispatch(next.text, next.atts, conv.id);
}

// ---- the composer

function wireComposer() {
  const input = byId("chatInput");
  input.addEventListener("input", () => {
    grow(input);
    paintMenu();
    if (input.value !== recalled) recallAt = -1;
  });
  input.addEventListener("keydown", onInputKey);
  input.addEventListener("paste", (e) => {
    const files = [...(e.clipboardData?.files || [])];
    if (!files.length) return;
    e.preventDefault();
    addFiles(files);
  });
  byId("chatSend").addEventListener("click", () => {
    if (isBusy() && !input.value.trim() && !atts.length) hook("stop", conv.id);
    else submit();
  });
  byId("chatAttach").addEventListener("click", () => byId("chatFile").click());
  byId("chatFile").addEventListener("change", (e) => {
    addFiles([...e.target.files]);
    e.target.value = "";
  });
  byId("chatShot").addEventListener("click", async () => {
    const pic = await hook("chartPicture");
    if (pic) addPicture(pic);
  });
  byId("chatAtts").addEventListener("click", (e) => {
    const x = e.target.closest("[data-drop]");
    if (!x) return;
    atts = atts.filter((a) => a.id !== x.dataset.drop);
    paintAtts();
  });
}

function grow(input) {
  input.style.height = "auto";
  input.style.height = `${Math.min(220, input.scrollHeight)}px`;
}

function submit() {
  const input = byId("chatInput");
  const text = input.value;
  if (!text.trim() && !atts.length) return;
  const list = atts;
  atts = [];
  input.value = "";
  grow(input);
  closeCommandMenu();
  paintAtts();
  if (text.trim()) sentTexts.push(text);
  recallAt = -1;
  send(text, list);
}

function onInputKey(e) {
  const input = e.currentTarget;
  const open = !byId("chatMenu").hidden && menuState.items.length;
  if (e.isComposing) return;
  if (open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
    e.preventDefault();
    const n = menuState.items.length;
    menuState.at = (menuState.at + (e.key === "ArrowDown" ? 1 : -1) + n) % n;
    paintMenuItems();
    return;
  }
  if (open && (e.key === "Tab" || e.key === "Enter")) {
    e.preventDefault();
    pickCommand(menuState.items[menuState.at], e.key === "Enter");
    return;
  }
  if (open && e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    closeCommandMenu();
    return;
  }
  if (e.key === "Enter" && !e.shiftKey) {
    e.preventDefault();
    submit();
    return;
  }
  if (e.key === "ArrowUp" && (input.value === "" || (recallAt >= 0 && input.value === recalled)) && sentTexts.length) {
    e.preventDefault();
    recallAt = recallAt < 0 ? sentTexts.length - 1 : Math.max(0, recallAt - 1);
    recalled = sentTexts[recallAt];
    input.value = recalled;
  }
}

function paintMenu() {
  const input = byId("chatInput");
  const items = menuMatches(COMMANDS, input.value);
  menuState = { items, at: 0 };
  byId("chatMenu").hidden = !items.length;
  paintMenuItems();
}

function paintMenuItems() {
  const box = byId("chatMenu");
  box.innerHTML = html`${menuState.items.map(
    (name, i) =>
      html`<button type="button" class="cc-cmd${i === menuState.at ? " on" : ""}" data-cmd="${name}" role="option"><b>${name}</b><span>${shownHelp(name, COMMANDS[name][0])}</span></button>`,
  )}`.html;
  for (const b of box.querySelectorAll("[data-cmd]")) {
    b.addEventListener("mousedown", (e) => {
      e.preventDefault();
      pickCommand(b.dataset.cmd, false);
    });
  }
}

function closeCommandMenu() {
  menuState = { items: [], at: 0 };
  const box = byId("chatMenu");
  if (box) box.hidden = true;
}

function pickCommand(name, withEnter) {
  const input = byId("chatInput");
  closeCommandMenu();
  if (withEnter && !takesArg(name, COMMANDS[name][0])) {
    input.value = name;
    submit();
    return;
  }
  input.value = `${name} `;
  input.focus();
}

// ---- attachments

function paintAtts() {
  const box = byId("chatAtts");
  if (!box) return;
  box.innerHTML = html`${atts.map((a) =>
    a.file
      ? html`<span class="cc-att file">${svg("file")}<span>${a.name}</span><i>${a.loading ? "reading…" : `${a.chars.toLocaleString("en-US")} characters${a.truncated ? ", first 40,000 sent" : ""}`}</i><button type="button" data-drop="${a.id}" title="Remove">${svg("x")}</button></span>`
      : html`<span class="cc-att pic"><img src="${a.src}" alt="Picture"><button type="button" data-drop="${a.id}" title="Remove">${svg("x")}</button></span>`,
  )}`.html;
}

function addPicture(src) {
  if (atts.filter((a) => !a.file).length >= PICTURES_MAX) {
    toast("Four pictures per message at most.", "err");
    return false;
  }
  atts.push({ id: uid(), src });
  paintAtts();
  return true;
}

function readAs(file, how) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error("read failed"));
    r[how](file);
  });
}

// Scaled to 1600 px on its longer side; PNG unless that is 900,000 characters or more.
async function pictureOf(file) {
  const url = await readAs(file, "readAsDataURL");
  const img = new Image();
  await new Promise((resolve, reject) => {
    img.onload = resolve;
    img.onerror = reject;
    img.src = url;
  });
  const k = Math.min(1, 1600 / Math.max(img.naturalWidth, img.naturalHeight));
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.round(img.naturalWidth * k));
  c.height = Math.max(1, Math.round(img.naturalHeight * k));
  c.getContext("2d").drawImage(img, 0, 0, c.width, c.height);
  const png = c.toDataURL("image/png");
  return png.length >= 900000 ? c.toDataURL("image/jpeg", 0.86) : png;
}

const b64Of = async (file) => {
  const url = await readAs(file, "readAsDataURL");
  return String(url).slice(String(url).indexOf(",") + 1);
};

export async function addFiles(files) {
  for (const file of files) {
    if (/^image\//.test(file.type)) {
      if (atts.filter((a) => !a.file).length >= PICTURES_MAX) {
        toast("Four pictures per message at most.", "err");
        continue;
      }
      try {
        addPicture(await pictureOf(file));
      } catch (_) {
        toast("That picture could not be read.", "err");
      }
      continue;
    }
    const kind = fileKind(file.name);
    if (!kind) {
      toast(`${file.name}: Tovik reads pictures, PDF, Excel and text files (md, txt, csv, json, mq5, pine, py, js).`, "err", 4200);
      continue;
    }
    if (atts.filter((a) => a.file).length >= FILES_MAX) {
      toast("Four files per message at most.", "err");
      continue;
    }
    if (file.size > FILE_BYTES_MAX) {
      toast(`${file.name} is larger than 20 MB.`, "err");
      continue;
    }
    const a = { id: uid(), file: true, name: file.name, kind, text: "", chars: 0, truncated: false, sheets: null, loading: true };
    atts.push(a);
    paintAtts();
    try {
      if (kind === "text") {
        const text = new TextDecoder("utf-8").decode(await file.arrayBuffer());
        Object.assign(a, { kind: "text", text: text.slice(0, FILE_MAX), chars: text.length, truncated: text.length > FILE_MAX });
      } else {
        const r = await api.extract({ name: file.name, b64: await b64Of(file) });
        if (!r || r.ok === false) throw new Error((r && r.error) || "could not read it");
        Object.assign(a, { kind: r.kind || kind, text: String(r.text ?? ""), chars: Number(r.chars) || String(r.text ?? "").length, truncated: !!r.truncated, sheets: r.sheets ?? null });
      }
      a.loading = false;
    } catch (error) {
      atts = atts.filter((x) => x !== a);
      toast(`${file.name}: ${error && error.message ? error.message : String(error)}`, "err");
    }
    paintAtts();
  }
}

// Files dropped anywhere on the page join the message.
function wireDrop() {
  let lit = null;
  const light = (el) => {
    if (lit === el) return;
    lit?.classList.remove("drop-on");
    lit = el;
    lit?.classList.add("drop-on");
  };
  addEventListener("dragover", (e) => {
    if (![...(e.dataTransfer?.types || [])].includes("Files")) return;
    e.preventDefault();
    light(e.target.closest?.(".cpane, #dock, #focus, .askbar") || null);
  });
  addEventListener("dragleave", (e) => {
    if (!e.relatedTarget) light(null);
  });
  addEventListener("drop", (e) => {
    const files = [...(e.dataTransfer?.files || [])].slice(0, 6);
    if (!files.length) return;
    e.preventDefault();
    const where = lit;
    light(null);
    const inChat = !!(where && (where.id === "dock" || where.id === "focus"));
    reveal();
    addFiles(files);
    if (!inChat) toast(`${files.length > 1 ? "Files" : "File"} added to your Tovik message.`, "", 1800);
  });
}

// ---- conversations

function scheduleSave(c) {
  clearTimeout(saveTimers.get(c.id));
  saveTimers.set(
    c.id,
    setTimeout(() => {
      saveTimers.delete(c.id);
      saveNow(c);
    }, 600),
  );
}

function saveNow(c) {
  for (const m of c.msgs) textOf(m);
  const item = savedChat(c.id, c.msgs, hook("getHist", c.id));
  if (item) store.set("tovikChats", withSaved(store.get("tovikChats", []), item));
}

export function listChats() {
  const list = store.get("tovikChats", []);
  return Array.isArray(list) ? list.filter((c) => c && typeof c.id === "string") : [];
}

function park() {
  const c = conv;
  if (saveTimers.has(c.id)) {
    clearTimeout(saveTimers.get(c.id));
    saveTimers.delete(c.id);
  }
  saveNow(c);
  if (isBusy(c.id) || c.queue.length) background.set(c.id, c);
  while (background.size > 12) {
    const idle = [...background.values()].find((b) => !isBusy(b.id) && !b.queue.length);
    if (!idle) break;
    background.delete(idle.id);
  }
}

function switchTo(c) {
  conv = c;
  conv.unread = false;
  background.delete(c.id);
  hook("activate", c.id);
  paint();
  pinMarks();
}

export function newChat(silent = false) {
  park();
  const c = newConv();
  hook("setHist", [], c.id);
  switchTo(c);
  if (!silent) say("New chat. What would you like to look at?", { stream: false });
}

// A saved chat as a live conversation: fresh message ids and its HTML cleaned again.
function fromSaved(item) {
  const c = newConv(item.id);
  c.title = typeof item.title === "string" ? item.title : "";
  c.msgs = (Array.isArray(item.msgs) ? item.msgs : []).map((m) => ({
    ...makeMsg(new Markup(cleanSavedHtml(m && m.html)), { who: m && typeof m.who === "string" ? m.who : "tovik", ev: m && typeof m.ev === "string" ? m.ev : null, stream: false }, c.id),
    text: m && typeof m.text === "string" ? m.text : "",
  }));
  return c;
}

export function openChat(id) {
  if (!id || id === conv.id) return false;
  park();
  let c = background.get(id);
  if (!c) {
    const item = listChats().find((x) => x.id === id);
    if (!item) return false;
    c = fromSaved(item);
    if (!(hook("getHist", id) || []).length && Array.isArray(item.hist)) hook("setHist", item.hist, id);
  }
  switchTo(c);
  return true;
}

export function revive(id) {
  if (!id) return false;
  if (id === conv.id || background.has(id)) return true;
  const item = listChats().find((x) => x.id === id);
  if (!item) return false;
  background.set(id, fromSaved(item));
  if (!(hook("getHist", id) || []).length && Array.isArray(item.hist)) hook("setHist", item.hist, id);
  return true;
}

function chatsMenu(anchor) {
  const r = anchor.getBoundingClientRect();
  const live = [conv, ...background.values()].filter((c) => c.msgs.some((m) => m.who === "me"));
  const saved = listChats().filter((s) => !live.some((c) => c.id === s.id));
  const items = [{ label: "New chat", icon: "plus", action: () => newChat() }, "-"];
  const rows = [
    ...live.map((c) => ({ id: c.id, title: titleOf(c.msgs, c), at: c.msgs[c.msgs.length - 1]?.at || Date.now(), c })),
    ...saved.map((s) => ({ id: s.id, title: titleOf([], s), at: s.at })),
  ].slice(0, 20);
  for (const row of rows) {
    const mark = row.id === conv.id ? "  ·  open" : row.c && isBusy(row.id) ? "  ·  working" : row.c && row.c.unread ? "  ·  new answer" : "";
    items.push({ label: `${row.title} · ${ageText(row.at)}${mark}`, action: () => openChat(row.id) });
  }
  if (!rows.length) items.push({ label: "No saved chats yet", disabled: true });
  menu(r.left, r.bottom + 4, items);
}

export const openChatsMenu = () => {
  const b = byId("chatChats");
  if (b) chatsMenu(b);
};

// ---- the ask bar on every chart pane

function addAskBar(pane) {
  if (!pane || !pane.el || pane.el.querySelector(".askbar")) return;
  const bar = document.createElement("div");
  bar.className = "askbar";
  bar.innerHTML = html`<div class="ab-row"><span class="ab-mark">${LOGO}</span><input class="ab-input" type="text" placeholder="Ask Tovik about this chart" aria-label="Ask Tovik about this chart"></div><div class="ab-card" hidden></div>`.html;
  pane.el.append(bar);
  const input = bar.querySelector(".ab-input");
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Escape") input.blur();
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      askFromBar(pane, bar, input);
    }
  });
  input.addEventListener("keyup", (e) => e.stopPropagation());
  bar.querySelector(".ab-card").addEventListener("click", (e) => {
    const card = e.currentTarget;
    if (e.target.closest("[data-ab=dock]")) {
      card.hidden = true;
      setMode("dock");
    } else if (e.target.closest("[data-ab=close]")) card.hidden = true;
    else if (e.target.closest(".ab-head")) card.classList.toggle("folded");
  });
  pane.body?.addEventListener("pointerdown", () => bar.querySelector(".ab-card").classList.add("folded"));
  paintAskBars();
}

function paintAskBars() {
  const on = place.open && place.place === "chart";
  for (const bar of document.querySelectorAll(".askbar")) bar.hidden = !on;
}

async function askFromBar(pane, bar, input) {
  const text = input.value.trim();
  if (!text) return;
  input.value = "";
  input.blur();
  pane.el.focus?.();
  const card = bar.querySelector(".ab-card");
  card.hidden = false;
  card.classList.remove("folded");
  card.innerHTML = html`<div class="ab-head"><span class="ab-mark">${LOGO}</span><b>Tovik</b><span class="ab-q">${text}</span><button type="button" data-ab="dock">Continue in the chat</button><button type="button" data-ab="close">Close</button></div><div class="ab-body"><span class="dots" aria-label="Tovik is working"><i></i><i></i><i></i></span></div><div class="ab-ev"></div>`.html;
  const body = card.querySelector(".ab-body");
  const foot = card.querySelector(".ab-ev");
  let shown = false;
  let lastId = null;
  chat.mirror = (m) => {
    if (!m.html) return;
    patch(body, m.html);
    if (m.id !== lastId) body.scrollTop = 0;
    lastId = m.id;
    foot.textContent = m.ev || "";
    shown = true;
  };
  try {
    await send(text, []);
    while (isBusy()) await new Promise((r) => setTimeout(r, 100));
  } finally {
    chat.mirror = null;
    if (!shown) body.textContent = "Done. See the chart.";
  }
}

export function focusAskBar() {
  const grid = chat.hooks.grid && chat.hooks.grid();
  const pane = grid && grid.activePane;
  const input = pane && pane.el.querySelector(".ab-input");
  if (input) input.focus();
  return !!input;
}

// ---- the focus view's chart

let focusChart = null;

async function mountFocusChart() {
  const host = byId("focusHost");
  const a = activeChart();
  if (!host || !a.pane || !a.pane.chart) return;
  const { Chart } = await import("../chart/chart.js");
  if (!focusChart) focusChart = new Chart(host, { theme: a.pane.chart.theme });
  const s = a.pane.cfg;
  focusChart.setBars(a.pane.rows, { symbol: s.symbol, tf: s.tf, digits: undefined });
  focusChart.setIndicators(s.indicators || []);
  focusChart.setLevels(a.pane.chart.levels || []);
  focusChart.zoomTo(5);
  if (sample()) focusChart.setWatermark("SAMPLE");
  const size = store.get("focusChartSize", null);
  const box = byId("focusChart");
  if (Array.isArray(size) && box) Object.assign(box.style, { width: `${size[0]}px`, height: `${size[1]}px` });
  if (box && !box.dataset.watched) {
    box.dataset.watched = "1";
    let t = null;
    new ResizeObserver(() => {
      clearTimeout(t);
      t = setTimeout(() => {
        const r = box.getBoundingClientRect();
        if (r.width > 0 && place.place === "focus") store.set("focusChartSize", [Math.round(r.width), Math.round(r.height)]);
      }, 300);
      focusChart?.resize();
    }).observe(box);
  }
}

function paintFocusQuote() {
  if (!focusChart || !(place.open && place.place === "focus")) return;
  const a = activeChart();
  const q = a.pane && S.quotes.get(a.pane.cfg.symbol);
  if (q && Number.isFinite(q.bid)) focusChart.tick(q.bid, Date.now());
}

// ---- the keys (hooked by the window's one key handler)

const inField = (el) => !!el && (el.matches?.("input, textarea, select, [contenteditable], [contenteditable] *") || false);

// Returns true when the key was the chat's.
export function chatKey(e) {
  const k = e.key;
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (k === "j" || k === "J")) {
    e.preventDefault();
    if (e.shiftKey) cycle();
    else toggle();
    return true;
  }
  if (k === "Escape" && place.open && place.place === "focus" && !e.defaultPrevented) {
    setMode("dock");
    return true;
  }
  if (k === "/" && !e.ctrlKey && !e.metaKey && !e.altKey && !inField(e.target)) {
    e.preventDefault();
    if (place.open && place.place === "chart" && focusAskBar()) return true;
    if (!place.open || ["chart", "mini"].includes(place.place)) setMode(["chart", "mini"].includes(place.place) ? "dock" : place.place);
    const input = byId("chatInput");
    if (input) {
      input.value = "/";
      input.focus();
      paintMenu();
    }
    return true;
  }
  return false;
}
