// The chat's rules that need no page: the markets line, file kinds, titles, what a saved chat
// keeps, the command menu's matches and the greeting.
import { openSessions } from "../store.js";

export const FILE_MAX = 40000;
export const MESSAGE_FILES_MAX = 80000;
export const FILE_BYTES_MAX = 20 * 1024 * 1024;
export const PICTURES_MAX = 4;
export const FILES_MAX = 4;
export const MESSAGES_MAX = 200;
export const SAVED_MAX = 40;
export const SAVED_MSGS = 80;

export const PLACES = [
  ["chart", "In the chart"],
  ["dock", "Docked"],
  ["float", "Floating window"],
  ["mini", "Mini bar"],
  ["focus", "Focus"],
];
export const MENU_PLACES = [
  ["chart", "In the chart"],
  ["dock", "Docked at the side"],
  ["float", "Floating window"],
  ["mini", "Mini bar"],
  ["focus", "Full screen"],
];
export const placeOf = (mode) => (PLACES.some(([id]) => id === mode) ? mode : "dock");
export const nextPlace = (mode) => PLACES[(PLACES.findIndex(([id]) => id === placeOf(mode)) + 1) % PLACES.length][0];
export const placeName = (mode) => PLACES.find(([id]) => id === placeOf(mode))[1];

const TEXT_EXT = ["md", "markdown", "txt", "csv", "tsv", "json", "log", "mq5", "mq4", "mqh", "pine", "py", "js", "ts", "ini", "xml", "htm", "html"];
const HOST_EXT = ["pdf", "xlsx", "xlsm", "xlsb", "xls", "ods"];

// "text" for what the page reads itself, "host" for what the host extracts, "" for the rest.
export function fileKind(name) {
  const m = /\.([^./\\]+)$/.exec(String(name ?? "").toLowerCase());
  if (!m) return "";
  if (TEXT_EXT.includes(m[1])) return "text";
  if (HOST_EXT.includes(m[1])) return "host";
  return "";
}

const SESSION_ORDER = ["Tokyo", "London", "New York"];

export function marketsLine(now = new Date()) {
  const day = now.getUTCDay();
  const hour = now.getUTCHours();
  if (day === 6 || (day === 0 && hour < 21) || (day === 5 && hour >= 21)) {
    return "Markets are closed for the weekend. Crypto still trades.";
  }
  const open = SESSION_ORDER.filter((s) => openSessions(hour).includes(s));
  if (!open.length) return "Between sessions: Sydney is trading, volume is thin.";
  if (open.length === 1) return `${open[0]} is open.`;
  const names = `${open.slice(0, -1).join(", ")} and ${open[open.length - 1]}`;
  return `${names} are open: the busiest hours of the day.`;
}

export function greetingWord(hour) {
  if (hour < 5) return "Working late";
  if (hour < 12) return "Good morning";
  if (hour < 18) return "Good afternoon";
  return "Good evening";
}

const userText = (m) => (m && m.who === "me" && typeof m.text === "string" ? m.text.trim() : "");

// The conversation's title: its first user message, else the saved title, else "New chat".
export function titleOf(msgs, saved) {
  const first = userText((msgs || []).find((m) => m && m.who === "me"));
  return (first || (saved && saved.title) || "New chat").slice(0, 50);
}

const PICTURE = /<img\b[^>]*\bsrc\s*=\s*["']?data:[^>]*>/gi;
const PICTURE_LABEL = '<span class="cm-muted">[picture]</span>';

function scrubHist(hist) {
  return (Array.isArray(hist) ? hist : []).map((m) => {
    if (!m || !Array.isArray(m.content)) return m;
    const content = m.content.map((part) => {
      if (!part || typeof part !== "object") return part;
      if (part.type === "image_url" || part.type === "image") return { type: "text", text: "[a picture shared earlier]" };
      if (part.type === "text" && typeof part.text === "string" && part.text.startsWith("[Attached file: ")) {
        const line = part.text.split("\n")[0];
        return { type: "text", text: line.endsWith("]") ? `${line.slice(0, -1)}; not kept in saved chats]` : line };
      }
      return part;
    });
    return { ...m, content };
  });
}

// The saved form of a conversation, or null when it holds no user message.
export function savedChat(id, msgs, hist, at = Date.now()) {
  const list = msgs || [];
  const mine = list.filter((m) => m && m.who === "me");
  if (!mine.length) return null;
  const first = userText(mine[0]);
  return {
    id,
    title: (first || "Pictures").slice(0, 70),
    at,
    msgs: list
      .filter((m) => !m.welcome)
      .slice(-SAVED_MSGS)
      .map((m) => ({ who: m.who, html: String(m.html ?? "").replace(PICTURE, PICTURE_LABEL), ev: m.ev ?? null, text: m.text ?? "" })),
    hist: scrubHist(hist),
  };
}

// The saved list with `item` first, its older copy gone, cut to the newest 40.
export function withSaved(list, item) {
  const rest = (Array.isArray(list) ? list : []).filter((c) => c && c.id !== item.id);
  return [item, ...rest].slice(0, SAVED_MAX);
}

// A command takes an argument when its help begins with the command and a blank or holds a
// placeholder in angle brackets.
export const takesArg = (name, help) => String(help).startsWith(`${name} `) || /<[^>]+>/.test(help);
export const shownHelp = (name, help) => (String(help).startsWith(`${name} `) ? String(help).slice(name.length + 1) : String(help));

// The command bar's rows of the chat: each command with its help, and what running it sends.
// The two that act on a range are sent with the gentle one.
const SENT_AS = { "/review": "/review today", "/pause": "/pause all" };
export const barCommands = (commands) =>
  Object.keys(commands).map((name) => ({ label: `${name}  ${shownHelp(name, commands[name][0])}`, text: SENT_AS[name] || name }));

// The command bar's placements, in the placement order.
export const BAR_PLACES = [
  ["chart", "in the chart (ask bar on every chart)"],
  ["dock", "dock to the side"],
  ["float", "floating window"],
  ["mini", "mini bar"],
  ["focus", "focus mode"],
];

// The command menu for the input: names starting with the typed text, then names or helps
// holding it. A lone "/" shows nothing.
export function menuMatches(commands, input) {
  const m = /^(\/\S+)$/.exec(String(input ?? ""));
  if (!m) return [];
  const typed = m[1].toLowerCase();
  const names = Object.keys(commands);
  const first = names.filter((n) => n.startsWith(typed));
  const then = names.filter((n) => !first.includes(n) && (n.includes(typed.slice(1)) || String(commands[n][0]).toLowerCase().includes(typed.slice(1))));
  return [...first, ...then];
}

// The age of a saved chat as the chats menu shows it.
export function ageText(ms, now = Date.now()) {
  const m = Math.max(0, Math.floor((now - ms) / 60000));
  if (m < 60) return `${m} min`;
  if (m < 1440) return `${Math.floor(m / 60)} h`;
  return `${Math.floor(m / 1440)} d`;
}

// A name for strategy code: the quoted text after "strategy", else a quoted name value.
export function codeName(code) {
  const s = /\bstrategy\s*\(?\s*["']([^"'\n]{1,60})["']/.exec(code);
  if (s) return s[1];
  const n = /\bname\s*[:=]\s*["']([^"'\n]{1,60})["']/.exec(code);
  return n ? n[1] : "";
}
