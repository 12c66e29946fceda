// Tags and notes per closed trade ("tradeNotes", keyed "<ticket>:<close_ms>"), and the desk's
// closed trades in full: the state carries the last 200, so past that the "history" command is read.
import { S, store } from "../store.js";
import { cleanText } from "../app/charts/rules.js";

export const TAGS = ["plan followed", "early exit", "late entry", "news", "revenge", "A+ setup"];
export const NOTE_MAX = 2000;

export const noteKey = (t) => `${t.ticket}:${t.close_ms}`;

export function notesMap() {
  const m = store.get("tradeNotes", {});
  return m && typeof m === "object" && !Array.isArray(m) ? m : {};
}

export function noteOf(t, notes = notesMap()) {
  const n = notes[noteKey(t)];
  return n && typeof n === "object" ? { tags: Array.isArray(n.tags) ? n.tags.filter((x) => TAGS.includes(x)) : [], text: typeof n.text === "string" ? n.text : "", at: n.at || 0 } : { tags: [], text: "", at: 0 };
}

function saveNote(t, note, now) {
  const notes = notesMap();
  const key = noteKey(t);
  if (!note.tags.length && !note.text) delete notes[key];
  else notes[key] = { tags: note.tags, text: note.text, at: now };
  store.set("tradeNotes", notes);
  S.tradeNotes = notes;
  return notes[key] || null;
}

export function toggleTag(t, tag, now = Date.now()) {
  if (!TAGS.includes(tag)) return null;
  const n = noteOf(t);
  const tags = n.tags.includes(tag) ? n.tags.filter((x) => x !== tag) : [...n.tags, tag];
  return saveNote(t, { ...n, tags }, now);
}

export function setNoteText(t, text, now = Date.now()) {
  return saveNote(t, { ...noteOf(t), text: cleanText(text, NOTE_MAX) }, now);
}

const list = (v) => (Array.isArray(v) ? v : []);
let cache = { key: "", trades: [] };

// What identifies a history: its count and its newest trade.
function historyKey(account) {
  const h = list(account && account.history);
  const last = h[h.length - 1];
  return `${account && account.history_total}|${last ? noteKey(last) : ""}`;
}

// Every closed trade of the account, oldest first. `desk` sends a quiet desk command; a failed
// read falls back to the state's own trades.
export async function allClosed(account = S.account, desk) {
  const h = list(account && account.history);
  const total = Number(account && account.history_total) || h.length;
  if (total <= h.length || typeof desk !== "function") return h;
  const key = historyKey(account);
  if (cache.key === key) return cache.trades;
  let reply = null;
  try {
    reply = await desk({ cmd: "history" }, true);
  } catch (_) {
    reply = null;
  }
  if (!reply || reply.ok === false || !Array.isArray(reply.history)) return h;
  cache = { key, trades: reply.history };
  return reply.history;
}

export function forgetClosed() {
  cache = { key: "", trades: [] };
}
