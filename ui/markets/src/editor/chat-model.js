// The editor's chats and folders without a page: what each operation does to the lists, what a
// save keeps, how the list is grouped, and the exports. Every function returns new values; the
// page stores them.
import { makeRequestId } from "../api.js";

export const TITLE_MAX = 60;
export const FIRST_TITLE = 48;
export const MSGS_KEPT = 160;
export const HIST_KEPT = 120;
export const NEW_TITLE = "New chat";
export const PICTURE_GONE = "(chart picture not kept)";
export const ARM_MS = 3500;
export const DEFAULT_FOLDER_NAME = "My strategies";

const cut = (text, n) => [...String(text ?? "")].slice(0, n).join("");

export function defaultFolders(newId = makeRequestId) {
  return [{ id: newId(), name: DEFAULT_FOLDER_NAME, open: true }];
}

// Unreadable stored values read as their defaults.
export function readFolders(value, newId = makeRequestId) {
  const list = Array.isArray(value) ? value.filter((f) => f && typeof f.id === "string" && typeof f.name === "string") : [];
  return list.length ? list : defaultFolders(newId);
}
export function readChats(value) {
  return Array.isArray(value)
    ? value.filter((c) => c && typeof c.id === "string").map((c) => ({ ...c, msgs: Array.isArray(c.msgs) ? c.msgs : [], hist: Array.isArray(c.hist) ? c.hist : [] }))
    : [];
}

export function newChat({ folder, title, strategyId = null, symbol, tf, job = null, brief = null, now = Date.now(), newId = makeRequestId } = {}) {
  return {
    id: newId(),
    folder,
    title: cut(title || NEW_TITLE, TITLE_MAX),
    strategyId,
    symbol: symbol || "EURUSD",
    tf: tf || "M15",
    msgs: [],
    hist: [],
    at: now,
    model: "",
    set: { model: "", style: "app", notes: "", lang: "", color: "" },
    ctx: 0,
    inds: [],
    drawings: [],
    marks: [],
    job,
    from_hub: brief,
    reported: false,
    pinned: false,
    archived: false,
  };
}

// The rename of an inline box: empty input keeps the old name.
export function renamed(old, input) {
  const t = cut(String(input ?? "").trim(), TITLE_MAX);
  return t || old;
}

// The first message sent names a chat still called "New chat".
export function titleAfterFirstMessage(title, text) {
  if (title !== NEW_TITLE) return title;
  const clean = String(text ?? "").replace(/\s+/g, " ").trim();
  if (!clean) return title;
  const chars = [...clean];
  return chars.length > FIRST_TITLE ? `${chars.slice(0, FIRST_TITLE).join("")}…` : clean;
}

export function forkOf(chat, newId = makeRequestId) {
  const copy = structuredClone(chat);
  return { ...copy, id: newId(), title: cut(`${chat.title} (fork)`, TITLE_MAX), job: null, pinned: false, archived: false };
}

const byNewest = (a, b) => (Number(b.at) || 0) - (Number(a.at) || 0);
export const newestOpen = (chats) => chats.filter((c) => !c.archived).sort(byNewest)[0] || null;

// Archiving unpins; when the archived chat was the open one, the newest chat not archived opens.
export function archive(chats, id, openId) {
  const next = chats.map((c) => (c.id === id ? { ...c, archived: true, pinned: false } : c));
  return { chats: next, open: openId === id ? newestOpen(next)?.id ?? null : openId };
}
export function unarchive(chats, id) {
  return chats.map((c) => (c.id === id ? { ...c, archived: false } : c));
}

export function removeChat(chats, id, openId) {
  const next = chats.filter((c) => c.id !== id);
  return { chats: next, open: openId === id ? newestOpen(next)?.id ?? null : openId };
}

// A deleted folder's chats move to the first folder left; the last folder cannot go.
export function removeFolder(folders, chats, id) {
  if (folders.length < 2 || !folders.some((f) => f.id === id)) return { folders, chats };
  const left = folders.filter((f) => f.id !== id);
  const first = left[0].id;
  return { folders: left, chats: chats.map((c) => (c.folder === id ? { ...c, folder: first } : c)) };
}

// A two-click confirmation: the first click arms it, a second within 3.5 s confirms.
export function createConfirm(now = () => Date.now()) {
  let armed = null;
  return {
    click(what) {
      const t = now();
      if (armed && armed.what === what && t - armed.at <= ARM_MS) {
        armed = null;
        return true;
      }
      armed = { what, at: t };
      return false;
    },
    armed: (what) => !!armed && armed.what === what && now() - armed.at <= ARM_MS,
    reset: () => (armed = null),
  };
}

function withoutPictures(message) {
  if (!message || typeof message !== "object") return message;
  let out = message;
  if (typeof message.img === "string" && message.img.startsWith("data:")) out = { ...out, img: PICTURE_GONE };
  // A model message's content may be a list of parts with picture addresses.
  if (Array.isArray(message.content)) {
    out = {
      ...out,
      content: message.content.map((p) =>
        p && p.type === "image_url" ? { type: "text", text: PICTURE_GONE } : p,
      ),
    };
  }
  return out;
}

// What a save keeps of each chat: the last 160 messages and 120 model messages, with chart
// pictures left to the turn that sent them, so storage does not fill with images.
export function forSaving(chats) {
  return chats.map((c) => ({
    ...c,
    msgs: (c.msgs || []).slice(-MSGS_KEPT).map(withoutPictures),
    hist: (c.hist || []).slice(-HIST_KEPT).map(withoutPictures),
  }));
}

const matches = (title, q) => !q || String(title).toLowerCase().includes(String(q).toLowerCase());

// The Chats tab: "Pinned", then each folder (or "Recent" with one folder), then "Archived".
export function chatSections(folders, chats, q = "") {
  const shown = chats.filter((c) => matches(c.title, q)).sort(byNewest);
  const sections = [];
  const pinned = shown.filter((c) => c.pinned && !c.archived);
  if (pinned.length) sections.push({ kind: "pinned", title: "Pinned", chats: pinned });
  const rest = shown.filter((c) => !c.pinned && !c.archived);
  if (folders.length > 1) {
    const known = new Set(folders.map((f) => f.id));
    for (const [i, f] of folders.entries()) {
      const mine = rest.filter((c) => c.folder === f.id || (i === 0 && !known.has(c.folder)));
      sections.push({ kind: "folder", title: f.name, folder: f, chats: mine, empty: mine.length ? "" : "Empty" });
    }
  } else {
    sections.push({ kind: "recent", title: "Recent", folder: folders[0] || null, chats: rest });
  }
  const archived = shown.filter((c) => c.archived);
  if (archived.length) sections.push({ kind: "archived", title: "Archived", chats: archived });
  return sections;
}

export function emptySearchText(tab, q, sections) {
  if (!q) return "";
  if (tab === "lib") return sections.some((s) => s.items && s.items.length) ? "" : "Nothing matches";
  return sections.some((s) => s.chats.length) ? "" : "No chat matches";
}

// The row's age: "now", minutes, hours, the weekday within six days, else month and day.
const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
export function rowAge(at, now = Date.now()) {
  const s = Math.max(0, now - (Number(at) || 0)) / 1000;
  if (s < 60) return "now";
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  const d = new Date(Number(at) || 0);
  if (s < 6 * 86400) return DAYS[d.getDay()];
  return `${MONTHS[d.getMonth()]} ${d.getDate()}`;
}

export function exportName(title, ext) {
  const base = String(title ?? "").replace(/[^\p{L}\p{N}_\- ]/gu, "").trim().replace(/ +/g, "-");
  return `${base || "chat"}.${ext}`;
}

const stamp = (ms) => new Date(Number(ms) || 0).toISOString().slice(0, 16).replace("T", " ");
const money = (n) => (Number.isFinite(Number(n)) ? Number(n).toFixed(2) : "—");

function testLine(name, r) {
  if (!r) return "";
  return `${name}: ${r.trades ?? 0} trades, net ${money(r.net)}, profit factor ${money(r.pf)}`;
}

export function chatMarkdown(chat, strategy = null) {
  const out = [`# ${chat.title}`, "", `${chat.symbol} ${chat.tf} · ${stamp(chat.at)} UTC`, ""];
  for (const m of chat.msgs || []) {
    if (m.who === "me") out.push("## You", "", String(m.text ?? ""), "");
    else if (m.who === "hub") out.push("## Tovik (trading window)", "", String(m.text ?? ""), "");
    else if (m.who === "tovik") out.push("## Tovik Coder", "", String(m.md ?? m.err ?? ""), "");
    else if (m.who === "diff") out.push(`_Changed ${m.name ?? ""}: +${m.add ?? 0} −${m.del ?? 0}${m.undone ? " (undone)" : ""}_`, "");
    else if (m.who === "test") out.push(`_Test on ${m.symbol} ${m.tf}: ${[testLine("all bars", m.all), testLine("unseen 30 %", m.oos)].filter(Boolean).join("; ")}_`, "");
  }
  if (strategy && typeof strategy.source === "string") out.push("## Strategy code", "", "```js", strategy.source, "```", "");
  return out.join("\n");
}

export function chatJson(chat, strategy = null) {
  return JSON.stringify({ title: chat.title, symbol: chat.symbol, tf: chat.tf, settings: chat.set, messages: chat.msgs, strategy }, null, 2);
}
