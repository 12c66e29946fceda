// The saved chats: each conversation written to the store a little after it changes.
import { store } from "../../store.js";
import { savedChat, withSaved } from "../chat-rules.js";
import { textOf } from "./message.js";
import { hook } from "./state.js";

export const saveTimers = new Map();

export function scheduleSave(c) {
  clearTimeout(saveTimers.get(c.id));
  saveTimers.set(
    c.id,
    setTimeout(() => {
      saveTimers.delete(c.id);
      saveNow(c);
    }, 600),
  );
}

export function saveNow(c) {
  for (const m of c.msgs) textOf(m);
  const item = savedChat(c.id, c.msgs, hook("getHist", c.id));
  if (item) store.set("tovikChats", withSaved(store.get("tovikChats", []), item));
}

export function listChats() {
  const list = store.get("tovikChats", []);
  return Array.isArray(list) ? list.filter((c) => c && typeof c.id === "string") : [];
}
