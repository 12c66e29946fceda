// The assistant's memory as Markdown files: the trader's notes, Tovik's own notes and each rig's
// notes, written out and read back.
import { LIMITS, clean, cleanName, cut, lower } from "./text.js";

export const YOU_MD = "memory/you.md";
export const TOVIK_MD = "memory/tovik.md";

export function notesToMd(notes) {
  const out = ["# About you", "", "What Tovik knows about you. It adds a line only when you say yes; edit or remove anything."];
  const topics = new Map();
  for (const n of Array.isArray(notes) ? notes : []) {
    if (!n || typeof n.text !== "string") continue;
    const t = lower(n.topic) || "general";
    if (!topics.has(t)) topics.set(t, []);
    topics.get(t).push(n.text);
  }
  for (const [t, list] of topics) out.push("", `## ${t}`, ...list.map((x) => `- ${x}`));
  return out.join("\n") + "\n";
}

// Notes read back from the edited file; a note whose text was already there keeps its time.
export function mdToNotes(text, old = [], now = Date.now()) {
  const times = new Map((Array.isArray(old) ? old : []).filter((n) => n && typeof n.text === "string").map((n) => [n.text, n.at]));
  let topic = "general";
  const notes = [];
  for (const raw of String(text ?? "").split("\n")) {
    const line = raw.trimEnd();
    const h = /^##(?:\s+(.*))?$/.exec(line);
    if (h) {
      topic = cut(lower((h[1] || "").trim()), 40) || "general";
      continue;
    }
    const item = /^[-*] (.*)$/.exec(line);
    if (!item) continue;
    const t = clean(item[1], 300).trim();
    if (t) notes.push({ text: t, topic, at: times.has(t) ? times.get(t) : now });
  }
  return notes.slice(-LIMITS.notes);
}

export function skillsToMd(skills) {
  const list = (Array.isArray(skills) ? skills : []).filter((s) => s && typeof s.text === "string");
  const body = list.length ? list.map((s) => `- ${s.text}`) : ["_Nothing yet._"];
  return ["# Tovik's notes", "", "Tovik's own working notes: lessons it keeps for later work.", "", ...body].join("\n") + "\n";
}

export function mdToSkills(text, old = [], now = Date.now()) {
  const times = new Map((Array.isArray(old) ? old : []).filter((n) => n && typeof n.text === "string").map((n) => [n.text, n.at]));
  const out = [];
  for (const raw of String(text ?? "").split("\n")) {
    const item = /^[-*] (.*)$/.exec(raw.trimEnd());
    const t = item ? clean(item[1], 300).trim() : "";
    if (t) out.push({ text: t, at: times.has(t) ? times.get(t) : now });
  }
  return out.slice(-LIMITS.notes);
}

export function agentMd(agent) {
  const out = [`# ${agent.name || agent.id}`];
  if (agent.goal) out.push("", `Job: ${agent.goal}`);
  if (agent.digest) out.push("", "## Today", String(agent.digest));
  const notes = (Array.isArray(agent.mem) ? agent.mem : []).filter((m) => m && typeof m.text === "string");
  out.push("", "## Notes");
  if (!notes.length) out.push("_No notes yet._");
  for (const m of notes) {
    const count = Number(m.count) > 1 ? ` ×${m.count}` : "";
    out.push(`- (${m.topic || m.type || "note"}${count}) ${m.text}`);
  }
  return out.join("\n") + "\n";
}

export const agentPath = (agent) => `memory/rigs/${cleanName(agent.name) || agent.id}.md`;
