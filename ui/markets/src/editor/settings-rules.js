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

// The mark drawn beside a model's name, in its look's colour; "auto" shows the product mark. The
// paths are drawn in a 16 by 16 box with the current colour.
export const LOOK_MARKS = {
  orbit: '<circle cx="8" cy="8" r="2.2" fill="currentColor"/><ellipse cx="8" cy="8" rx="6.5" ry="3" fill="none" stroke="currentColor" stroke-width="1.4" transform="rotate(-30 8 8)"/>',
  pulse: '<polyline points="1,9 4.5,9 6.5,3.5 9.5,13 11.5,7 15,7" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round" stroke-linecap="round"/>',
  spark: '<path d="M8 1.5 9.6 6.4 14.5 8 9.6 9.6 8 14.5 6.4 9.6 1.5 8 6.4 6.4Z" fill="currentColor"/>',
  comet: '<circle cx="11" cy="5" r="2.6" fill="currentColor"/><path d="M9 7 2.5 13.5M8 5.5 3.5 8.5M10.5 8 7.5 12.5" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/>',
  wave: '<path d="M1 8c1.75-3.5 3.25-3.5 5 0s3.25 3.5 5 0 2.5-3 4-1.5" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>',
};
export const PRODUCT_MARK = '<rect x="1.5" y="1.5" width="13" height="13" rx="3.5" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M5 5.5h6M8 5.5v6" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>';
const COLOUR = /^#[0-9a-fA-F]{3,8}$/;

// {mark, color, label, svg}: the look of a model, with the markup of its glyph.
export function modelMark(model, stored = null) {
  if (String(model ?? "") === "auto") return { mark: "tovik", color: "", label: "Auto", svg: svgOf(PRODUCT_MARK) };
  const look = lookOf(model, stored);
  const mark = Object.hasOwn(LOOK_MARKS, look.mark) ? look.mark : "wave";
  return { mark, color: COLOUR.test(String(look.color)) ? look.color : "#22d3ee", label: String(look.label ?? ""), svg: svgOf(LOOK_MARKS[mark]) };
}
const svgOf = (body) => `<svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">${body}</svg>`;
