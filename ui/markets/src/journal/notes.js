// Tags and notes per closed trade ("tradeNotes", keyed "<ticket>:<close_ms>"), and the desk's
// closed trades in full: the state carries the last 200, so past that the "history" command is read.
import { S, store } from "../store.js";
import { cleanText } from "../charts/rules.js";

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
let reading = null;

// What identifies a history: its count and its newest trade.
export function historyKey(account) {
  const h = list(account && account.history);
  const last = h[h.length - 1];
  return `${account && account.history_total}|${last ? noteKey(last) : ""}`;
}

// The full history when it is already read, else the state's own trades.
export function closedNow(account = S.account) {
  const h = list(account && account.history);
  const total = Number(account && account.history_total) || h.length;
  return total > h.length && cache.key === historyKey(account) ? cache.trades : h;
}

// Whether the state holds fewer trades than the desk has closed.
export const historyCut = (account = S.account) => (Number(account && account.history_total) || 0) > list(account && account.history).length;

// Every closed trade of the account, oldest first. `desk` sends a quiet desk command; a failed
// read falls back to the state's own trades.
export async function allClosed(account = S.account, desk) {
  const h = list(account && account.history);
  const total = Number(account && account.history_total) || h.length;
  if (total <= h.length || typeof desk !== "function") return h;
  const key = historyKey(account);
  if (cache.key === key) return cache.trades;
  // One read per history, however many lists ask at once.
  if (!reading || reading.key !== key) reading = { key, promise: readHistory(key, desk) };
  const got = await reading.promise;
  return got || h;
}

async function readHistory(key, desk) {
  let reply = null;
  try {
    reply = await desk({ cmd: "history" }, true);
  } catch (_) {
    reply = null;
  }
  if (reading && reading.key === key) reading = null;
  if (!reply || reply.ok === false || !Array.isArray(reply.history)) return null;
  cache = { key, trades: reply.history };
  return reply.history;
}

export function forgetClosed() {
  cache = { key: "", trades: [] };
  reading = null;
}
