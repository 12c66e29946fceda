// The strategy library as a document: strategies in plain words with every version of every file,
// the changes agents propose, who may read what, findings, and the assistant's memory files. Pure
// code over a store-like object, so the node tests run it as it is; the view is library-view.js.
// The document and its changes are here; the rules they stand on are in library/, and this module
// exports them for its importers.
import { uid as defaultUid } from "../store.js";
import { agentMd, agentPath, mdToNotes, mdToSkills, notesToMd, skillsToMd, TOVIK_MD, YOU_MD } from "./library/memory.js";
import { diffLines, diffRows } from "./library/diff.js";
import { findingFile, findingsOf } from "./library/findings.js";
import { makeEnv } from "./library/tools.js";
import { clean, cleanAuthor, cleanName, cleanPath, cut, LIMITS, lower } from "./library/text.js";
import { addVersion, newest } from "./library/versions.js";

export { accessOf, namedIn, scopeText } from "./library/access.js";
export { ASK_TEXT, createAsk } from "./library/ask.js";
export { diffCount, diffLines, diffRows, skipText } from "./library/diff.js";
export { exportScript } from "./library/git-export.js";
export { docMd } from "./library/markdown.js";
export { agentMd, agentPath, mdToNotes, notesToMd, skillsToMd, TOVIK_MD, YOU_MD } from "./library/memory.js";
export { findingFile, findingsOf } from "./library/findings.js";
export { codeExt, makeEnv } from "./library/tools.js";
export { clean, cleanAuthor, cleanName, cleanPath, cut, LIMITS, slug } from "./library/text.js";
export { addVersion } from "./library/versions.js";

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
