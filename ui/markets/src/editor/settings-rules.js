// A chat's own settings without a page: the choices each field offers, what a change stores, the
// figures of the Data tab, and the composer's picker lists.
import { NEW_TITLE, TITLE_MAX } from "./chat-model.js";

export const CHAT_COLOURS = ["", "#22d3ee", "#60a5fa", "#a78bfa", "#f472b6", "#f59e0b", "#34d399", "#f87171"];
// Answer lengths: "app" is the editor's own setting, the empty text is Balanced.
export const STYLES = [
  ["app", "App"],
  ["short", "Short"],
  ["", "Balanced"],
  ["thorough", "Thorough"],
];
export const LANGS = ["English", "Urdu", "Arabic", "Hindi", "Spanish", "French", "German", "Portuguese", "Turkish", "Russian", "Chinese", "Indonesian"];
export const NOTES_MAX = 1500;
export const CTX_LIMIT = 200000;
export const CTX_WARN = 80;
export const SETTINGS_TABS = [
  ["general", "General"],
  ["coder", "Tovik Coder"],
  ["data", "Data"],
];
export const SAME_MODEL = "Same as the Editor";
export const AUTO_MODEL = "Auto · best for the job";
export const NOTES_HINT = "Your instructions shape how Tovik Coder works in this chat. They cannot switch off the safety rules.";
export const PICKER_SEARCH_OVER = 9;

const cut = (text, n) => [...String(text ?? "")].slice(0, n).join("");
const styleLabel = (v) => (STYLES.find(([id]) => id === v) || STYLES[2])[1];

// "App" names the editor's current answer length.
export const appStyleLabel = (editorStyle) => `App (${styleLabel(editorStyle === "short" || editorStyle === "thorough" ? editorStyle : "")})`;

// The chat after one field of its settings changed; a value that is not a choice changes nothing.
export function withSetting(chat, field, value, { folders = [] } = {}) {
  const set = { model: "", style: "app", notes: "", lang: "", color: "", ...(chat.set || {}) };
  const v = value;
  switch (field) {
    case "title":
      return { ...chat, title: cut(String(v ?? "").trim(), TITLE_MAX) || NEW_TITLE };
    case "color":
      return CHAT_COLOURS.includes(v) ? { ...chat, set: { ...set, color: v } } : chat;
    case "folder":
      return folders.some((f) => f.id === v) ? { ...chat, folder: v } : chat;
    case "symbol":
    case "tf":
      return typeof v === "string" && v ? { ...chat, [field]: v } : chat;
    case "pinned":
      return { ...chat, pinned: !!v };
    case "model":
      return typeof v === "string" ? { ...chat, set: { ...set, model: v } } : chat;
    case "style":
      return STYLES.some(([id]) => id === v) ? { ...chat, set: { ...set, style: v } } : chat;
    case "lang":
      return v === "" || LANGS.includes(v) ? { ...chat, set: { ...set, lang: v } } : chat;
    case "notes":
      return { ...chat, set: { ...set, notes: cut(v, NOTES_MAX) } };
    default:
      return chat;
  }
}

export const memoryPct = (ctx) => Math.min(100, Math.round(((Number(ctx) || 0) / CTX_LIMIT) * 100));

// "Clear messages": the conversation and what the model remembers go; the strategy stays.
export const clearedChat = (chat) => ({ ...chat, msgs: [], hist: [], ctx: 0 });

// The figures of the Data tab.
export function chatFigures(chat, strategy = null) {
  const msgs = Array.isArray(chat.msgs) ? chat.msgs : [];
  const count = (who) => msgs.filter((m) => m && m.who === who).length;
  return {
    memory: memoryPct(chat.ctx),
    own: count("me"),
    assistant: count("tovik"),
    tests: count("test"),
    changes: count("diff"),
    last: chat.at ? new Date(chat.at).toISOString().slice(0, 16).replace("T", " ") + " UTC" : "—",
    strategy: strategy ? strategy.name : "none yet",
    model: chat.model || "—",
  };
}

// The model a picker change sets: the chat's own when it has one, else the editor's.
export const modelTarget = (chat) => (chat && chat.set && chat.set.model ? "chat" : "editor");
export const chatModel = (chat, editorModel) => (chat && chat.set && chat.set.model) || editorModel || "auto";

// A picker's rows for a search: labels containing it, case-insensitively.
export function pickerRows(options, query = "") {
  const q = String(query).trim().toLowerCase();
  return options.filter((o) => !q || String(o.label).toLowerCase().includes(q) || String(o.value).toLowerCase().includes(q));
}
export const pickerSearches = (options) => options.length > PICKER_SEARCH_OVER;

// The top bar's status while Tovik Coder runs in any chat.
export const workingText = (n) => (n > 0 ? `Tovik Coder is working in ${n} ${n === 1 ? "chat" : "chats"}` : "");

// Model looks: the first whose match is in the model id, else the "*" one; a stored non-empty
// list replaces the built-in one.
export const MODEL_LOOKS = [
  { match: "claude", mark: "orbit", color: "#f59e0b", label: "Deep builder" },
  { match: "gpt", mark: "pulse", color: "#34d399", label: "Sharp solver" },
  { match: "o3", mark: "pulse", color: "#34d399", label: "Sharp solver" },
  { match: "gemini", mark: "spark", color: "#60a5fa", label: "Wide reader" },
  { match: "grok", mark: "comet", color: "#e5e7eb", label: "Fast explorer" },
  { match: "*", mark: "wave", color: "#22d3ee", label: "Tovik Coder" },
];
export function lookOf(model, stored = null) {
  const list = Array.isArray(stored) && stored.length ? stored.filter((l) => l && typeof l.match === "string") : MODEL_LOOKS;
  const id = String(model ?? "").toLowerCase();
  return list.find((l) => l.match !== "*" && id.includes(l.match.toLowerCase())) || list.find((l) => l.match === "*") || MODEL_LOOKS[MODEL_LOOKS.length - 1];
}
