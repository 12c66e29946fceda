// The strategy library as a document: strategies in plain words with every version of every file,
// the changes agents propose, who may read what, findings, and the assistant's memory files. Pure
// code over a store-like object, so the node tests run it as it is; the view is library-view.js.
import { uid as defaultUid } from "../store.js";

export const LIMITS = { strats: 60, text: 16000, versions: 60, files: 120, props: 10, grants: 200, notes: 80 };
export const FULL = "The library could not be saved: the browser storage is full.";

export const TEMPLATE = [
  "# Strategy name",
  "",
  "## The idea",
  "What edge are you trading, in one or two sentences?",
  "",
  "## When to trade",
  "Sessions, days, news to avoid.",
  "",
  "## Entry",
  "Exactly what has to happen before a trade.",
  "",
  "## Stop and target",
  "Where the stop goes, where to take profit, when to trail or take part off.",
  "",
  "## Size",
  "How much to risk.",
  "",
  "## When to stand aside",
  "Conditions where this strategy does not trade.",
  "",
].join("\n");

// ---- cleaning

const UNSEEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u200B-\u200F\u202A-\u202E\u2060-\u2069\uFEFF]/g;

// Cuts to `n` UTF-16 units without leaving half of a surrogate pair behind.
export function cut(text, n) {
  const s = String(text ?? "");
  if (s.length <= n) return s;
  const code = s.charCodeAt(n - 1);
  return s.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

export function clean(text, limit = LIMITS.text) {
  return cut(String(text ?? "").replace(UNSEEN, ""), limit);
}

export function cleanName(text) {
  const s = String(text ?? "")
    .replace(UNSEEN, "")
    .replace(/[\\/:*?"<>|#]/g, "")
    .replace(/\s+/g, " ")
    .trim();
  return cut(s, 60).trim();
}

export const cleanAuthor = (text) => cleanName(text) || "Tovik";

export function slug(text) {
  const s = cut(
    String(text ?? "")
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, ""),
    40,
  ).replace(/-+$/, "");
  return s || "note";
}

// A file path inside a strategy: plain segments only, never a step up or an absolute path.
export function cleanPath(path) {
  const parts = String(path ?? "")
    .replace(UNSEEN, "")
    .split(/[\\/]+/)
    .map((p) => p.replace(/[:*?"<>|]/g, "").trim())
    .filter((p) => p && p !== "." && p !== "..");
  return cut(parts.join("/"), 200);
}

const lower = (s) => String(s ?? "").toLowerCase();
const day = (ms) => new Date(ms).toISOString().slice(0, 10);

// ---- versions

const newest = (list) => (Array.isArray(list) && list.length ? list[list.length - 1] : null);

// The list with the text added as a new version, or `version` null when the text is unchanged.
export function addVersion(list, text, { by = "you", msg = "", at = Date.now() } = {}) {
  const vs = Array.isArray(list) ? list : [];
  const t = clean(text);
  const last = newest(vs);
  if (last && last.text === t) return { list: vs, version: null };
  const version = {
    n: last ? last.n + 1 : 1,
    at,
    by: by === "you" ? "you" : cleanAuthor(by),
    msg: clean(msg, 160) || (last ? "Changed" : "First version"),
    text: t,
  };
  return { list: [...vs, version].slice(-LIMITS.versions), version };
}

// ---- line differences

// L[i*(m+1)+j]: the longest common run of a[i..] and b[j..]. Each row is filled from its end with
// the cell to the right and the one diagonally below carried along, so a cell costs one load.
// The table's memory is kept for the next comparison (a view compares several at once) and let go
// a few seconds after the last.
let table = null;
let tableTimer = null;
function lcsTable(A, B) {
  const n = A.length;
  const m = B.length;
  const w = m + 1;
  const size = (n + 1) * w;
  if (!table || table.length < size) table = new Int32Array(size);
  clearTimeout(tableTimer);
  tableTimer = setTimeout(() => (table = null), 5000);
  if (typeof tableTimer === "object" && tableTimer && tableTimer.unref) tableTimer.unref();
  const L = table;
  L.fill(0, n * w, size);
  for (let i = n - 1; i >= 0; i--) {
    const row = i * w;
    const next = row + w;
    const ai = A[i];
    let right = 0;
    let diag = 0;
    L[row + m] = 0;
    for (let j = m - 1; j >= 0; j--) {
      const down = L[next + j];
      let v;
      if (ai === B[j]) v = diag + 1;
      else v = down > right ? down : right;
      L[row + j] = v;
      right = v;
      diag = down;
    }
  }
  return L;
}

// Old lines deleted ("-"), new lines added ("+") and kept lines (" "), in reading order.
export function diffLines(before, after) {
  const a = String(before ?? "").split("\n");
  const b = String(after ?? "").split("\n");
  const n = a.length;
  const m = b.length;
  if (n * m > 4000000) return [...a.map((s) => ({ t: "-", s })), ...b.map((s) => ({ t: "+", s }))];
  // Lines become numbers once, so the table compares integers.
  const ids = new Map();
  const idOf = (s) => {
    let id = ids.get(s);
    if (id === undefined) ids.set(s, (id = ids.size));
    return id;
  };
  const A = new Int32Array(n);
  const B = new Int32Array(m);
  for (let i = 0; i < n; i++) A[i] = idOf(a[i]);
  for (let j = 0; j < m; j++) B[j] = idOf(b[j]);
  const w = m + 1;
  const L = lcsTable(A, B);
  const out = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (A[i] === B[j]) {
      out.push({ t: " ", s: a[i] });
      i++;
      j++;
    } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) out.push({ t: "-", s: a[i++] });
    else out.push({ t: "+", s: b[j++] });
  }
  while (i < n) out.push({ t: "-", s: a[i++] });
  while (j < m) out.push({ t: "+", s: b[j++] });
  return out;
}

export function diffCount(before, after, diff = diffLines(before, after)) {
  let added = 0;
  let deleted = 0;
  for (const d of diff) {
    if (d.t === "+") added++;
    else if (d.t === "-") deleted++;
  }
  return { added, deleted };
}

// The rows a difference is shown in: changes with `context` kept lines around each; a longer kept
// stretch becomes one "skip" row with its count.
export function diffRows(diff, context = 2) {
  const near = new Uint8Array(diff.length);
  diff.forEach((d, k) => {
    if (d.t === " ") return;
    for (let x = Math.max(0, k - context); x <= Math.min(diff.length - 1, k + context); x++) near[x] = 1;
  });
  const rows = [];
  for (let k = 0; k < diff.length; k++) {
    const d = diff[k];
    if (d.t !== " " || near[k]) rows.push({ t: d.t, s: d.s });
    else {
      const last = rows[rows.length - 1];
      if (last && last.t === "skip") last.n++;
      else rows.push({ t: "skip", n: 1 });
    }
  }
  return rows;
}

export const skipText = (n) => `… ${n} unchanged line${n > 1 ? "s" : ""}`;

// ---- Markdown for the view

const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
const escHtml = (s) => String(s ?? "").replace(/[&<>"']/g, (c) => ESC[c]);

function inline(s) {
  return s
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/\*\*([^*]+)\*\*/g, "<b>$1</b>")
    .replace(/(^|[^\p{L}\p{N}_])_([^_]+)_(?=$|[^\p{L}\p{N}_])/gu, "$1<i>$2</i>");
}

// HTML is escaped before anything else, so a file's text never becomes markup.
export function docMd(text) {
  const lines = escHtml(String(text ?? "").replace(/\r\n?/g, "\n")).split("\n");
  const out = [];
  let para = [];
  let list = null;
  const flushPara = () => {
    if (para.length) out.push(`<p>${para.join("<br>")}</p>`);
    para = [];
  };
  const closeList = () => {
    if (list) out.push(`</${list}>`);
    list = null;
  };
  for (const line of lines) {
    const h = /^(#{1,6})\s+(.*)$/.exec(line);
    const ul = /^\s*[-*•]\s+(.*)$/.exec(line);
    const ol = /^\s*\d+[.)]\s+(.*)$/.exec(line);
    if (!line.trim()) {
      flushPara();
      closeList();
    } else if (h) {
      flushPara();
      closeList();
      const level = Math.min(4, h[1].length);
      out.push(`<h${level}>${inline(h[2])}</h${level}>`);
    } else if (ul || ol) {
      flushPara();
      const kind = ul ? "ul" : "ol";
      if (list !== kind) {
        closeList();
        out.push(`<${kind}>`);
        list = kind;
      }
      out.push(`<li>${inline((ul || ol)[1])}</li>`);
    } else {
      closeList();
      para.push(inline(line));
    }
  }
  flushPara();
  closeList();
  return out.join("");
}

// ---- memory notes as Markdown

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

function mdToSkills(text, old = [], now = Date.now()) {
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

// ---- who may read what

// The names in `names` that `message` names as whole words: no letter or digit of any script
// right before or after, letter case ignored.
export function namedIn(names, message) {
  const said = String(message ?? "");
  return (names || []).filter((name) => {
    const n = String(name ?? "");
    if (!n) return false;
    const re = new RegExp(`(?<![\\p{L}\\p{N}])${n.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}(?![\\p{L}\\p{N}])`, "iu");
    return re.test(said);
  });
}

// "granted", "auto", "ask" or "no" for an author reading `strategy`.
export function accessOf(strategy, { scope = "chat", mode = "build", said = "", hired = null, person = true } = {}, grants = []) {
  if (!strategy) return "no";
  if (hired && lower(hired) === lower(strategy.name)) return "granted";
  if ((grants || []).some((g) => g.sid === strategy.id && (g.scope === scope || g.scope === "always"))) return "granted";
  if (mode === "auto" && namedIn([strategy.name], said).length) return "auto";
  return person ? "ask" : "no";
}

export const scopeText = (scope) => (scope === "always" ? "always" : String(scope).startsWith("rig:") ? "for its job" : "for one conversation");

// ---- the finding file

export function findingFile(who, topic, text, evidence, at = Date.now()) {
  const title = clean(topic, 80).trim() || "Finding";
  const lines = [`# ${title}`, `By ${cleanAuthor(who)}, ${day(at)}`, "", clean(text, 6000)];
  const ev = clean(evidence, 4000);
  if (ev.trim()) lines.push("", "## How it was found", ev);
  return { path: `findings/${slug(cleanAuthor(who))}/${day(at)}-${slug(title)}.md`, text: lines.join("\n") + "\n", title };
}

// ---- the document

export function emptyDoc() {
  return { v: 1, strats: [], props: [], grants: [], mem: {} };
}

const valid = (d) => d && typeof d === "object" && !Array.isArray(d) && Array.isArray(d.strats);

// `store` has get and set (set answers false when the storage refused the write); `emit` tells
// the page a change happened.
export function createLibrary({ store, emit = () => {}, now = () => Date.now(), uid = defaultUid } = {}) {
  function read() {
    const d = store.get("library", null);
    if (valid(d)) {
      // Written by the other window or an older build: entries of the wrong shape are left out.
      const obj = (x) => x && typeof x === "object" && !Array.isArray(x);
      d.strats = d.strats.filter((x) => obj(x) && typeof x.id === "string" && typeof x.name === "string");
      for (const x of d.strats) {
        if (!obj(x.files)) x.files = {};
        for (const [p, list] of Object.entries(x.files)) if (!Array.isArray(list) || !list.every(obj)) delete x.files[p];
      }
      d.props = Array.isArray(d.props) ? d.props.filter(obj) : [];
      d.grants = Array.isArray(d.grants) ? d.grants.filter(obj) : [];
      if (!obj(d.mem)) d.mem = {};
      return d;
    }
    const doc = emptyDoc();
    const old = store.get("playbooks", []);
    for (const p of Array.isArray(old) ? old : []) {
      const name = p && cleanName(p.name);
      if (!name || typeof p.text !== "string" || doc.strats.some((s) => lower(s.name) === lower(name))) continue;
      const at = now();
      doc.strats.push({ id: `pb_${uid()}`, name, at, files: { "strategy.md": addVersion([], p.text, { by: "you", msg: "First version", at }).list } });
    }
    // The migrated strategies keep their ids from now on.
    if (doc.strats.length) store.set("library", doc);
    return doc;
  }

  // Reads for showing share one parsed document until the script's current task ends (a view's
  // paint asks many times); a change always starts from a fresh one, so a refused write leaves
  // nothing changed in memory.
  let shared = null;
  function seen() {
    if (!shared) {
      shared = read();
      queueMicrotask(() => (shared = null));
    }
    return shared;
  }

  // One write per change; a refused write leaves everything as it was.
  function commit(doc) {
    shared = null;
    if (!store.set("library", doc)) return false;
    emit("library");
    return true;
  }

  const live = (doc) => doc.strats.filter((s) => !s.gone);
  const find = (doc, idOrName) => {
    if (idOrName && typeof idOrName === "object") idOrName = idOrName.id;
    const key = String(idOrName ?? "");
    return live(doc).find((s) => s.id === key) || live(doc).find((s) => lower(s.name) === lower(cleanName(key)) && cleanName(key)) || null;
  };
  const taken = (doc, name, except) => live(doc).some((s) => s.id !== except && lower(s.name) === lower(name));
  const failed = () => ({ ok: false, error: FULL });

  function freeName(doc, base) {
    let name = cleanName(`${base} copy`);
    for (let k = 2; taken(doc, name); k++) name = cleanName(`${base} copy ${k}`);
    return name;
  }

  function ensureFolder(doc, name) {
    if (!name) return;
    doc.folders = Array.isArray(doc.folders) ? doc.folders : [];
    if (!doc.folders.includes(name)) doc.folders.push(name);
  }

  function memText(path) {
    if (path === YOU_MD) return notesToMd(store.get("tovikNotes", []));
    if (path === TOVIK_MD) return skillsToMd(store.get("tovikSkills", []));
    const agent = agents().find((a) => agentPath(a) === path);
    return agent ? agentMd(agent) : null;
  }
  const agents = () => (Array.isArray(store.get("agentBots", [])) ? store.get("agentBots", []) : []).filter((a) => a && typeof a === "object");

  function recordMem(doc, path, text, by, msg) {
    doc.mem[path] = addVersion(doc.mem[path], text, { by, msg, at: now() }).list;
  }

  const lib = {
    read,
    strategies: () => live(seen()),
    get: (idOrName) => find(seen(), idOrName),
    text(name, path = "strategy.md") {
      const s = find(seen(), name);
      const v = s && newest(s.files[path]);
      return v ? v.text : null;
    },
    versions(name, path = "strategy.md") {
      const s = find(seen(), name);
      return s && Array.isArray(s.files[path]) ? s.files[path].map((v) => ({ ...v })) : [];
    },

    saveText({ id = null, name, text, by = "you", msg = "", path = "strategy.md" } = {}) {
      const doc = read();
      const clear = cleanName(name);
      if (!clear) return { ok: false, error: "Give it a name." };
      const file = cleanPath(path) || "strategy.md";
      if (file === "strategy.md" && clean(text).trim().length < 20) return { ok: false, error: "Write the strategy: a few lines at least." };
      let s = (id && live(doc).find((x) => x.id === id)) || find(doc, clear);
      if (taken(doc, clear, s && s.id)) return { ok: false, error: `You already have a strategy called ${clear}.` };
      const at = now();
      if (!s) {
        if (live(doc).length >= LIMITS.strats) return { ok: false, error: `At most ${LIMITS.strats} strategies.` };
        s = { id: `pb_${uid()}`, name: clear, at, files: {} };
        doc.strats.unshift(s);
      }
      const renamed = s.name !== clear;
      s.name = clear;
      if (!(file in s.files) && Object.keys(s.files).length >= LIMITS.files) return { ok: false, error: "This strategy has too many files." };
      const { list, version } = addVersion(s.files[file], text, { by, msg, at });
      if (!version && !renamed) return { ok: true, strategy: s, version: null, unchanged: true };
      s.files[file] = list;
      s.at = at;
      if (!commit(doc)) return failed();
      return { ok: true, strategy: s, version, unchanged: !version };
    },

    rename(id, name) {
      const doc = read();
      const s = find(doc, id);
      const clear = cleanName(name);
      if (!s || !clear || taken(doc, clear, s.id)) return false;
      s.name = clear;
      s.at = now();
      return commit(doc);
    },

    remove(id) {
      const doc = read();
      const s = find(doc, id);
      if (!s) return false;
      s.gone = now();
      s.files = {};
      delete s.folder;
      doc.props = doc.props.filter((p) => p.sid !== s.id);
      doc.grants = doc.grants.filter((g) => g.sid !== s.id);
      return commit(doc);
    },

    restore(name, path = "strategy.md", n) {
      const s = find(seen(), name);
      const v = s && (s.files[path] || []).find((x) => x.n === Number(n));
      if (!v) return { ok: false, error: "no such version" };
      return lib.saveText({ id: s.id, name: s.name, text: v.text, by: "you", msg: `Restored version ${v.n}`, path });
    },

    folders() {
      const doc = read();
      const names = new Set(Array.isArray(doc.folders) ? doc.folders : []);
      for (const s of live(doc)) if (s.folder) names.add(s.folder);
      return [...names].sort((a, b) => a.localeCompare(b));
    },
    addFolder(name) {
      const doc = read();
      const clear = cleanName(name);
      if (!clear) return false;
      ensureFolder(doc, clear);
      return commit(doc) ? clear : false;
    },
    renameFolder(from, to) {
      const doc = read();
      const clear = cleanName(to);
      if (!clear) return false;
      doc.folders = (Array.isArray(doc.folders) ? doc.folders : []).map((f) => (f === from ? clear : f));
      ensureFolder(doc, clear);
      doc.folders = [...new Set(doc.folders)];
      for (const s of live(doc)) if (s.folder === from) s.folder = clear;
      return commit(doc);
    },
    removeFolder(name) {
      const doc = read();
      doc.folders = (Array.isArray(doc.folders) ? doc.folders : []).filter((f) => f !== name);
      for (const s of live(doc)) if (s.folder === name) delete s.folder;
      return commit(doc);
    },
    move(id, folder) {
      const doc = read();
      const s = find(doc, id);
      if (!s) return false;
      const clear = cleanName(folder);
      if (clear) {
        s.folder = clear;
        ensureFolder(doc, clear);
      } else delete s.folder;
      return commit(doc);
    },

    duplicate(id) {
      const doc = read();
      const s = find(doc, id);
      if (!s || live(doc).length >= LIMITS.strats) return null;
      const at = now();
      const copy = { id: `pb_${uid()}`, name: freeName(doc, s.name), at, files: {} };
      if (s.folder) copy.folder = s.folder;
      for (const [path, list] of Object.entries(s.files)) {
        const v = newest(list);
        if (v) copy.files[path] = addVersion([], v.text, { by: "you", msg: `Copied from ${s.name} v${v.n}`, at }).list;
      }
      doc.strats.unshift(copy);
      return commit(doc) ? copy : null;
    },

    removeFile(name, path) {
      const doc = read();
      const s = find(doc, name);
      if (!s || path === "strategy.md" || !(path in s.files)) return false;
      delete s.files[path];
      doc.props = doc.props.filter((p) => !(p.sid === s.id && p.path === path));
      s.at = now();
      return commit(doc);
    },

    proposals: (sid) => seen().props.filter((p) => !sid || p.sid === sid),

    propose({ name, text, by = "Tovik", msg = "", path = "strategy.md" } = {}) {
      const doc = read();
      const s = find(doc, name);
      if (!s) return { ok: false, error: `no strategy called ${String(name ?? "")}` };
      const t = clean(text);
      if (!t.trim()) return { ok: false, error: "text is empty" };
      const file = cleanPath(path) || "strategy.md";
      const cur = newest(s.files[file]);
      if (cur && cur.text === t) return { ok: false, error: "that is the same as the current version" };
      if (doc.props.filter((p) => p.sid === s.id).length >= LIMITS.props) return { ok: false, error: "ten changes already wait for the trader on this strategy" };
      const proposal = { id: `pr_${uid()}`, sid: s.id, path: file, by: cleanAuthor(by), msg: clean(msg, 160).trim() || "Proposed change", text: t, base: cur ? cur.n : 0, at: now() };
      doc.props.push(proposal);
      if (!commit(doc)) return failed();
      return { ok: true, proposal, strategy: s };
    },

    accept(pid) {
      const doc = read();
      const p = doc.props.find((x) => x.id === pid);
      const s = p && live(doc).find((x) => x.id === p.sid);
      if (!p || !s) return { ok: false, error: "That change is gone." };
      doc.props = doc.props.filter((x) => x.id !== pid);
      if (!(p.path in s.files) && Object.keys(s.files).length >= LIMITS.files) return { ok: false, error: "This strategy has too many files." };
      const { list, version } = addVersion(s.files[p.path], p.text, { by: p.by, msg: `${p.msg} (accepted by you)`, at: now() });
      s.files[p.path] = list;
      s.at = now();
      if (!commit(doc)) return failed();
      return { ok: true, strategy: s, version: version || newest(list) };
    },

    reject(pid) {
      const doc = read();
      if (!doc.props.some((x) => x.id === pid)) return false;
      doc.props = doc.props.filter((x) => x.id !== pid);
      return commit(doc);
    },

    finding({ strategy, who = "Tovik", topic = "", text = "", evidence = "" } = {}) {
      const doc = read();
      const s = find(doc, strategy);
      if (!s) return { ok: false, error: `no strategy called ${String(strategy ?? "")}` };
      const at = now();
      const f = findingFile(who, topic, text, evidence, at);
      if (!(f.path in s.files) && Object.keys(s.files).length >= LIMITS.files) return { ok: false, error: "This strategy has too many files." };
      const { list, version } = addVersion(s.files[f.path], f.text, { by: who, msg: `Finding: ${cut(f.title, 80)}`, at });
      if (!version) return { ok: true, path: f.path, strategy: s, version: null, unchanged: true };
      s.files[f.path] = list;
      s.at = at;
      if (!commit(doc)) return failed();
      return { ok: true, path: f.path, strategy: s, version };
    },

    grants: (sid) => seen().grants.filter((g) => !sid || g.sid === sid),
    grant(sid, who, scope = "always") {
      const doc = read();
      if (!find(doc, sid)) return false;
      if (doc.grants.some((g) => g.sid === sid && g.scope === scope)) return true;
      doc.grants = [...doc.grants, { sid, who: cleanAuthor(who), scope: clean(String(scope), 120), at: now() }].slice(-LIMITS.grants);
      return commit(doc);
    },
    revoke(sid, who, scope) {
      const doc = read();
      const keep = doc.grants.filter((g) => !(g.sid === sid && g.scope === scope && (who == null || g.who === who)));
      if (keep.length === doc.grants.length) return false;
      doc.grants = keep;
      return commit(doc);
    },

    memFiles() {
      const doc = seen();
      const files = [YOU_MD, TOVIK_MD, ...agents().map(agentPath)];
      return [...new Set(files)].map((path) => ({ path, text: memText(path), versions: (doc.mem[path] || []).length, rig: path.startsWith("memory/rigs/") }));
    },
    memText,
    memVersions: (path) => (seen().mem[path] || []).map((v) => ({ ...v })),

    saveMem(path, text) {
      if (path !== YOU_MD && path !== TOVIK_MD) return { ok: false, error: "This file is kept by its rig: change its notes on its page." };
      const doc = read();
      const key = path === YOU_MD ? "tovikNotes" : "tovikSkills";
      const old = store.get(key, []);
      if (!(doc.mem[path] || []).length) recordMem(doc, path, memText(path), "Tovik", "Before your edit");
      const parsed = path === YOU_MD ? mdToNotes(text, old, now()) : mdToSkills(text, old, now());
      const rendered = path === YOU_MD ? notesToMd(parsed) : skillsToMd(parsed);
      recordMem(doc, path, rendered, "you", "Edited by you");
      if (!store.set(key, parsed)) return failed();
      if (!commit(doc)) return failed();
      return { ok: true, notes: parsed.length };
    },

    rememberApproved(note, by = "Tovik") {
      const text = clean(note && note.text, 300).trim();
      if (!text) return { saved: false, note: "empty" };
      const notes = Array.isArray(store.get("tovikNotes", [])) ? store.get("tovikNotes", []) : [];
      if (notes.some((n) => n && lower(n.text) === lower(text))) return { saved: false, note: "already in your notes" };
      const doc = read();
      if (!(doc.mem[YOU_MD] || []).length) recordMem(doc, YOU_MD, notesToMd(notes), "Tovik", "Before");
      const next = [...notes, { text, topic: cut(lower(note.topic).trim(), 40) || "general", at: now() }].slice(-LIMITS.notes);
      recordMem(doc, YOU_MD, notesToMd(next), by, `Remembered (you said yes): ${cut(text, 80)}`);
      if (!store.set("tovikNotes", next)) return { saved: false, error: FULL };
      if (!commit(doc)) return { saved: false, error: FULL };
      return { saved: true, notes: next.length };
    },

    phone(sid) {
      const doc = seen();
      const list = live(doc).map((s) => {
        const v = newest(s.files["strategy.md"]);
        return {
          id: s.id,
          name: s.name,
          version: v ? v.n : 0,
          at: s.at,
          waiting: doc.props.filter((p) => p.sid === s.id).length,
          findings: Object.keys(s.files).filter((p) => p.startsWith("findings/")).length,
        };
      });
      const out = { strategies: list, memory: cut(memText(YOU_MD), 8000) };
      const s = sid && live(doc).find((x) => x.id === sid);
      if (s) {
        const vs = s.files["strategy.md"] || [];
        out.strategy = {
          id: s.id,
          name: s.name,
          text: cut((newest(vs) || {}).text || "", 16000),
          versions: vs.slice(-30).map((v) => ({ n: v.n, at: v.at, by: v.by, msg: v.msg })),
          proposals: doc.props
            .filter((p) => p.sid === s.id)
            .map((p) => {
              const base = (s.files[p.path] || []).find((v) => v.n === p.base) || newest(s.files[p.path]);
              const rows = diffRows(diffLines(base ? base.text : "", p.text), 1)
                .filter((r) => r.t !== "skip")
                .slice(0, 160)
                .map((r) => `${r.t}${cut(r.s, 300)}`);
              return { id: p.id, by: p.by, msg: p.msg, path: p.path, at: p.at, lines: rows };
            }),
          findings: findingsOf(s)
            .slice(0, 12)
            .map((f) => ({ path: f.path, by: f.by, at: f.at, text: cut(f.text, 1500) })),
        };
      }
      return out;
    },

    env(opts = {}) {
      return makeEnv(lib, opts);
    },

    // Every version of every file, oldest first, as the git export writes them.
    history() {
      const doc = seen();
      const out = [];
      for (const s of live(doc)) {
        for (const [path, list] of Object.entries(s.files)) for (const v of list) out.push({ path: `strategies/${s.name}/${path}`, ...pick(v) });
      }
      for (const [path, list] of Object.entries(doc.mem)) for (const v of Array.isArray(list) ? list : []) out.push({ path, ...pick(v) });
      return out.map((v, k) => [v, k]).sort((x, y) => x[0].at - y[0].at || x[1] - y[1]).map((x) => x[0]);
    },
  };
  return lib;
}

const pick = (v) => ({ text: String(v.text ?? ""), by: String(v.by ?? "you"), msg: String(v.msg ?? ""), at: Number(v.at) || 0 });

// A strategy's findings, newest first.
export function findingsOf(s) {
  return Object.entries(s.files || {})
    .filter(([p]) => p.startsWith("findings/"))
    .map(([path, list]) => ({ path, ...newest(list) }))
    .sort((a, b) => b.at - a.at);
}

// ---- approval cards

const ASK = {
  read: { title: "Allow access to your library?", yes: "Allow", done: "Allowed" },
  save: { title: "Save to your library?", yes: "Save it", done: "Saved" },
  remember: { title: "Remember this about you?", yes: "Remember", done: "Remembered" },
};
const READ_NOTE = "For this conversation. The Library shows who can read what; take it back there any time.";

export function createAsk({ now = () => Date.now() } = {}) {
  const waiting = new Map();
  let counter = 0;
  const ask = {
    // Shows the request through `show` and resolves to true or { says } once the user answers.
    request({ kind, title, body, who }, show) {
      const rec = { id: `lib${(++counter).toString(36)}${now().toString(36)}`, kind, title, body: String(body ?? ""), who, state: "wait" };
      return new Promise((resolve) => {
        waiting.set(rec.id, { rec, resolve });
        show(rec);
      });
    },
    waiting: (id) => waiting.has(id),
    answer(id, yes, says = "") {
      const w = waiting.get(id);
      if (!w) return false;
      waiting.delete(id);
      w.rec.state = yes ? "yes" : "no";
      w.resolve(yes ? true : { says: cut(String(says ?? "").trim(), 600) });
      return true;
    },
    denyAll() {
      for (const id of [...waiting.keys()]) ask.answer(id, false);
    },
    card(rec) {
      const k = ASK[rec.kind] || ASK.read;
      if (rec.state !== "wait") return `<div class="libask done">${escHtml(rec.state === "yes" ? k.done : "Not now")} · ${escHtml(rec.title)}</div>`;
      return (
        `<div class="libask" data-libask="${escHtml(rec.id)}"><div class="libask-t">${escHtml(k.title)}</div>` +
        `<div class="libask-h">${escHtml(rec.title)}</div><pre class="libask-b">${escHtml(cut(rec.body, 4000))}</pre>` +
        (rec.kind === "read" ? `<div class="libask-n">${escHtml(READ_NOTE)}</div>` : "") +
        `<div class="libask-btns"><button type="button" class="btn primary" data-libyes="1">${escHtml(k.yes)}</button>` +
        `<button type="button" class="btn" data-libyes="0">Not now</button></div></div>`
      );
    },
    // Routes a click on a card's button; only the user's own clicks answer.
    click(event) {
      const b = event && event.target && event.target.closest ? event.target.closest("[data-libyes]") : null;
      const card = b && b.closest("[data-libask]");
      if (!card || !event.isTrusted) return false;
      return ask.answer(card.dataset.libask, b.dataset.libyes === "1");
    },
  };
  return ask;
}

export const ASK_TEXT = ASK;

// ---- the assistant's library tools

const EXT = { mql5: "mq5", mq5: "mq5", mql4: "mq4", javascript: "js", js: "js", python: "py", py: "py", pine: "pine", pinescript: "pine" };
export const codeExt = (language) => EXT[lower(language).trim()] || "txt";

export function makeEnv(lib, { who = "Tovik", scope = "chat", mode = "build", said = () => "", hired = null, show = null, person = true, ask = null, dialog = null } = {}) {
  const author = cleanAuthor(who);
  const cards = ask || createAsk();
  const message = () => String((typeof said === "function" ? said() : said) ?? "");

  async function approval(kind, title, body) {
    if (typeof show === "function") return cards.request({ kind, title, body, who: author }, show);
    if (typeof dialog !== "function") return { says: "" };
    const k = ASK[kind];
    const yes = await dialog({
      title: k.title,
      body: `<p>${escHtml(title)}</p><pre class="libask-b">${escHtml(cut(body, 4000))}</pre>`,
      buttons: [
        { label: "Not now", value: null },
        { label: k.yes, value: true, style: "primary" },
      ],
    });
    return yes === true ? true : { says: "" };
  }

  // Checks the author may read `s`: null when it may, else the refusal to return.
  async function gate(s) {
    const access = accessOf(s, { scope, mode, said: message(), hired, person }, lib.grants(s.id));
    if (access === "granted") return { opened: null };
    if (access === "auto") {
      lib.grant(s.id, author, scope);
      return { opened: `Opened ${s.name}` };
    }
    if (access === "no") {
      return {
        refused: { ok: false, error: `the trader has not let you read ${s.name}`, hint: "Nobody is here to ask now. Work from your job and your notes; the trader can allow it in the Library." },
      };
    }
    const n = findingsOf(s).length;
    const yes = await approval("read", `${author} wants to read ${s.name} and its findings`, `${s.name}/strategy.md and ${n} findings`);
    if (yes === true) {
      lib.grant(s.id, author, scope);
      return { opened: `Opened ${s.name}` };
    }
    return { refused: { ok: false, denied: true, error: `the trader said not now to ${s.name}`, says: (yes && yes.says) || "" } };
  }

  // A change to `s` once the author may read it, waiting for the trader.
  async function proposeAs(s, text, msg, note) {
    const g = await gate(s);
    if (g.refused) return g.refused;
    const r = lib.propose({ name: s.name, text, by: author, msg });
    if (!r.ok) return r;
    return { proposed: true, opened: g.opened, strategy: s.name, version_now: r.proposal.base, note };
  }

  const missing = (name) => ({ ok: false, error: `no strategy called ${String(name ?? "")}`, have: lib.strategies().map((s) => s.name) });
  const waitingOf = (s) => lib.proposals(s.id).length;

  return {
    list() {
      const grants = lib.grants();
      return {
        strategies: lib.strategies().map((s) => {
          const v = newest(s.files["strategy.md"]);
          const granted = accessOf(s, { scope, mode: "build", hired, person: false }, grants) === "granted";
          return {
            name: s.name,
            version: v ? v.n : 0,
            findings: findingsOf(s).length,
            code: Object.keys(s.files).filter((p) => p.startsWith("code/")),
            access: granted ? "yes" : "ask the trader (read_strategy shows them a card)",
            waiting_changes: waitingOf(s),
          };
        }),
        note: "Names only. read_strategy opens one (the trader allows it).",
      };
    },

    async read({ name, findings = true } = {}) {
      const s = lib.get(name);
      if (!s) return missing(name);
      const g = await gate(s);
      if (g.refused) return g.refused;
      const v = newest(s.files["strategy.md"]);
      const all = findingsOf(s);
      return {
        name: s.name,
        opened: g.opened,
        file: `${s.name}/strategy.md`,
        version: v ? v.n : 0,
        text: v ? v.text : "",
        code: Object.entries(s.files)
          .filter(([p]) => p.startsWith("code/"))
          .map(([path, list]) => ({ path, text: cut((newest(list) || {}).text || "", 6000) })),
        findings: findings ? all.slice(0, 12).map((f) => ({ path: f.path, by: f.by, text: cut(f.text, 2500) })) : all.map((f) => f.path),
        waiting_changes: waitingOf(s),
      };
    },

    async propose({ name, text, message: msg = "" } = {}) {
      const s = lib.get(name);
      if (!s) return missing(name);
      return proposeAs(s, text, msg, "It waits for the trader in the Library (Accept or Reject); the current version is unchanged.");
    },

    async save({ name, text, code = "", language = "", message: msg = "" } = {}) {
      const clear = cleanName(name);
      if (!clear) return { ok: false, error: "name is required" };
      const existing = lib.get(clear);
      if (existing) {
        const note = `${existing.name} already exists, so this is a proposed new version: the trader accepts or rejects it in the Library.`;
        return proposeAs(existing, text, msg || "Rewritten", note);
      }
      if (clean(text).trim().length < 20) return { ok: false, error: "text is the strategy in plain English: a few lines at least" };
      if (mode !== "auto") {
        const yes = await approval("save", `Save “${clear}” to your library?`, text);
        if (yes !== true) return { saved: false, denied: true, says: (yes && yes.says) || "", note: "the trader did not save it" };
      }
      const r = lib.saveText({ name: clear, text, by: author, msg: msg || (code ? "Written in plain English from your code" : "From your words") });
      if (!r.ok) return r;
      if (code) lib.saveText({ id: r.strategy.id, name: r.strategy.name, text: code, by: "you", msg: "Your code, as you gave it", path: `code/original.${codeExt(language)}` });
      lib.grant(r.strategy.id, author, scope);
      return { saved: true, strategy: r.strategy.name, file: `${r.strategy.name}/strategy.md`, version: r.version ? r.version.n : null };
    },

    async finding({ strategy, topic = "", text = "", evidence = "" } = {}) {
      const s = lib.get(strategy);
      if (!s) return missing(strategy);
      const g = await gate(s);
      if (g.refused) return g.refused;
      if (clean(text).trim().length < 10) return { ok: false, error: "text is what you found, with its numbers" };
      const r = lib.finding({ strategy: s.id, who: author, topic, text, evidence });
      if (!r.ok) return r;
      return { saved: true, file: `${s.name}/${r.path}` };
    },

    async remember({ note, text, topic } = {}) {
      const n = note && typeof note === "object" ? note : { text, topic };
      const yes = await approval("remember", "Remember this about you?", String(n.text ?? ""));
      if (yes !== true) return { saved: false, denied: true, says: (yes && yes.says) || "", note: "the trader said not now; do not save it again unless they ask" };
      return lib.rememberApproved(n, author);
    },
  };
}

// ---- the git export

const PY = String.raw`import json
import os
import shutil
import subprocess
import sys

EMAIL = "library@tovik.invalid"
FOLDER = "tovik-library"


def git(root, args, env=None):
    subprocess.run(["git", "-c", "commit.gpgsign=false", "-c", "core.hooksPath=" + os.devnull] + args,
                   cwd=root, env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    if shutil.which("git") is None:
        print("git is not installed")
        return 1
    root = os.path.realpath(os.path.join(os.getcwd(), FOLDER))
    os.makedirs(root, exist_ok=True)
    git(root, ["-c", "init.defaultBranch=main", "init", "-q"])
    count = 0
    for v in DATA:
        target = os.path.realpath(os.path.join(root, v["path"]))
        if os.path.commonpath([root, target]) != root or target == root:
            print("skipped a path outside " + FOLDER + ": " + v["path"], file=sys.stderr)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8", newline="\n") as f:
            f.write(v["text"])
        git(root, ["add", "--", os.path.relpath(target, root)])
        who = "You" if v["by"] == "you" else ("".join(c for c in v["by"] if c not in "<>\r\n").strip() or "Tovik")
        when = "@%d +0000" % (int(v["at"]) // 1000)
        env = dict(os.environ, GIT_AUTHOR_NAME=who, GIT_AUTHOR_EMAIL=EMAIL, GIT_AUTHOR_DATE=when,
                   GIT_COMMITTER_NAME=who, GIT_COMMITTER_EMAIL=EMAIL, GIT_COMMITTER_DATE=when)
        git(root, ["commit", "-q", "--allow-empty", "-m", v["msg"] or "Changed"], env)
        count += 1
    print("%d commits in %s" % (count, root))
    return 0


if __name__ == "__main__":
    sys.exit(main())
`;

// A Python script (standard library only) that builds the git folder from `versions`. The data
// goes in as one JSON text in an ASCII string literal, read with json.loads.
export function exportScript(versions) {
  const data = (versions || []).map((v) => ({ path: String(v.path), text: String(v.text).replace(/\r\n?/g, "\n"), by: String(v.by), msg: String(v.msg), at: Number(v.at) || 0 }));
  const inner = JSON.stringify(data).replace(/[\u007f-\uffff]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
  return PY.replace("\n\nEMAIL", `\n\nDATA = json.loads(${JSON.stringify(inner)})\nEMAIL`);
}
