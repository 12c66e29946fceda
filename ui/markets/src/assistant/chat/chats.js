// The conversations: the open one parked when another opens and kept working in the background
// while its turn runs, a saved chat brought back, and the chats menu.
import { Markup } from "../../kit/markup.js";
import { menu } from "../../kit/pop.js";
import { cleanSavedHtml } from "../saved-html.js";
import { ageText, titleOf } from "../chat-rules.js";
import { paint } from "./log.js";
import { makeMsg, pinMarks } from "./message.js";
import { listChats, saveNow, saveTimers } from "./saved.js";
import { say } from "./say.js";
import { background, byId, conv, hook, isBusy, newConv, setConv } from "./state.js";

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
  setConv(c);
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

export function chatsMenu(anchor) {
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
