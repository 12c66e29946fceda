// The page's side of the workspace: the checked way to the host's workspace routes, projects that
// group folders, the approvals asked before the assistant writes or runs anything, and the
// assistant's notes and skills. Nothing here touches the DOM until a dialog is shown.
import { api as defaultApi } from "../api.js";
import { store as defaultStore, rawStore, esc } from "../store.js";

export const WS_MODES = {
  ask: {
    label: "Ask each time",
    desc: "Tovik shows the code and waits for your click before it writes a file or runs anything.",
  },
  auto: {
    label: "Auto",
    desc: "Tovik writes and runs in your workspace folders without asking. You see every step in the chat.",
  },
};

export const STEPS = [6, 12, 25, 50];

export const KINDS = {
  write: { title: "Tovik wants to write a file", phrase: "write files" },
  python: { title: "Tovik wants to run Python", phrase: "run Python" },
  shell: { title: "Tovik wants to run a command", phrase: "run commands" },
};

export function tovikSteps(st = defaultStore) {
  const v = st.get("tovikSteps", 12);
  return STEPS.includes(v) ? v : 12;
}

const norm = (p) =>
  String(p || "")
    .replace(/\\/g, "/")
    .replace(/\/+$/, "")
    .toLowerCase();

const DEFAULT_PROJECT = { id: "default", name: "Main", folders: [] };

export function createProjects({ raw = rawStore, reload = () => globalThis.location?.reload(), random = Math.random } = {}) {
  const stored = () => {
    const list = raw.get("projects", []);
    return Array.isArray(list) ? list.filter((p) => p && typeof p === "object" && p.id !== "default") : [];
  };
  const p = {
    list: () => [DEFAULT_PROJECT, ...stored()].map((x) => ({ ...x, folders: Array.isArray(x.folders) ? x.folders : [] })),
    activeId() {
      const id = raw.get("project", "default");
      return p.list().some((x) => x.id === id) ? id : "default";
    },
    active: () => p.list().find((x) => x.id === p.activeId()),
    save: (list) => raw.set("projects", list.filter((x) => x.id !== "default")),
    create(name) {
      let id = "p";
      while (id.length < 9) id += "0123456789abcdefghijklmnopqrstuvwxyz"[Math.floor(random() * 36)];
      const project = { id, name: String(name || "").trim().slice(0, 60) || "New project", folders: [], created: Date.now() };
      p.save([...stored(), project]);
      return project;
    },
    rename(id, name) {
      if (id === "default") return;
      const clean = String(name || "").trim().slice(0, 60);
      if (clean) p.save(stored().map((x) => (x.id === id ? { ...x, name: clean } : x)));
    },
    remove(id) {
      if (id === "default") return;
      const wasOpen = p.activeId() === id;
      p.save(stored().filter((x) => x.id !== id));
      const prefix = `p.${id}.`;
      const ls = globalThis.localStorage;
      if (ls) {
        const keys = [];
        for (let i = 0; i < ls.length; i++) {
          const k = ls.key(i);
          if (k && k.startsWith("tovik.markets." + prefix)) keys.push(k);
        }
        keys.forEach((k) => ls.removeItem(k));
      }
      if (wasOpen) p.switch("default", false);
    },
    switch(id, doReload = true) {
      raw.set("project", id);
      if (doReload) reload();
    },
    claim(path) {
      const open = p.activeId();
      if (open === "default") return;
      const n = norm(path);
      p.save(
        stored().map((x) => {
          const others = (x.folders || []).filter((f) => norm(f) !== n);
          return x.id === open ? { ...x, folders: [...others, path] } : { ...x, folders: others };
        }),
      );
    },
    visible(folders) {
      const open = p.active();
      if (open.id === "default") {
        const claimed = new Set(p.list().flatMap((x) => x.folders.map(norm)));
        return folders.filter((f) => !claimed.has(norm(f.path ?? f)));
      }
      const mine = new Set(open.folders.map(norm));
      return folders.filter((f) => mine.has(norm(f.path ?? f)));
    },
    inside(path, folders) {
      const n = norm(path);
      if (!n || n.split("/").includes("..")) return false;
      return folders.some((f) => {
        const base = norm(f.path ?? f);
        return base && (n === base || n.startsWith(base + "/"));
      });
    },
  };
  return p;
}

const cutLines = (code, n) => {
  const lines = String(code || "").split("\n");
  return lines.length > n ? { text: lines.slice(0, n).join("\n"), more: lines.length - n } : { text: lines.join("\n"), more: 0 };
};

// The HTML of a card for a chat or session view; every text written by the model or the user is
// escaped.
export function approvalCard(req, waiting = () => false) {
  const kind = KINDS[req.kind] || KINDS.python;
  let state = req.state;
  if (state === "wait" && !waiting(req.id)) state = "gone";
  if (state !== "wait") {
    const ok = state === "once" || state === "session";
    const text = {
      once: "Allowed once",
      session: `Allowed to ${kind.phrase} this session`,
      deny: "Not allowed",
      gone: "Not answered (the app closed)",
    }[state];
    return (
      `<div class="ws-card done ${ok ? "ok" : "no"}">${ok ? "✓" : "✗"} ${esc(text)}` +
      (req.title ? ` · ${esc(req.title)}` : "") +
      (req.says ? ` · “${esc(req.says)}”` : "") +
      `</div>`
    );
  }
  const { text, more } = cutLines(req.code, 80);
  const icon = req.kind === "write" ? "file" : "play";
  const once = req.kind === "write" ? "Allow once" : "Run once";
  return (
    `<div class="ws-card wait" data-id="${esc(req.id)}" data-icon="${icon}">` +
    `<div class="ws-card-head">${esc(kind.title)}</div>` +
    (req.title ? `<div class="ws-card-title">${esc(req.title)}</div>` : "") +
    (req.where ? `<div class="ws-card-where">${esc(req.where)}</div>` : "") +
    `<pre class="ws-card-code">${esc(text)}${more ? esc(`\n… ${more} more lines`) : ""}</pre>` +
    `<input class="ws-card-says" maxlength="600" placeholder="Or tell Tovik what to do instead, then press Enter" value="${esc(req.says || "")}">` +
    `<div class="ws-card-buttons"><button class="primary" data-choice="once">${once}</button>` +
    `<button data-choice="session">Allow ${esc(kind.phrase)} this session</button>` +
    `<button data-choice="deny">Don't allow</button></div></div>`
  );
}

let counter = 0;

export function createWorkspace({ api = defaultApi, store = defaultStore, projects = createProjects(), dialog = null, toast = null } = {}) {
  const session = new Set();
  const pending = new Map();
  const ws = {
    state: { folders: [], python: null },
    projects,
    async load() {
      try {
        const r = await api.ws();
        if (r && r.ok !== false) ws.state = r;
      } catch (_) {
        // the last state stays
      }
      return ws.state;
    },
    folders: () => projects.visible(ws.state.folders || []),
    folderLine: () => ws.folders().map((f) => f.path).join("; "),
    mode() {
      const m = store.get("wsMode", "ask");
      return Object.hasOwn(WS_MODES, m) ? m : "ask";
    },
    async call(route, body = {}) {
      const name = `"${projects.active().name}"`;
      const visible = ws.folders();
      for (const key of ["path", "cwd"]) {
        const v = body && body[key];
        if (v !== undefined && v !== null && v !== "" && !projects.inside(v, visible)) {
          return {
            ok: false,
            error: `${v} is outside the folders of the project ${name}. Add the folder in Settings > Workspace while this project is open.`,
          };
        }
      }
      if (route !== "/api/ws/remove" && !visible.length && !(body && (body.path || body.cwd))) {
        return { ok: false, error: `the project ${name} has no folders yet: the trader adds them in Settings > Workspace` };
      }
      try {
        const r = await api.wsCall(route, body);
        return r && typeof r === "object" ? r : { ok: false, error: "no answer from the workspace" };
      } catch (e) {
        return { ok: false, error: String((e && e.message) || e) };
      }
    },
    waiting: (id) => pending.has(id),
    answer(id, choice, says) {
      const req = pending.get(id);
      if (!req) return false;
      pending.delete(id);
      req.state = choice;
      req.says = String(says ?? req.says ?? "").slice(0, 600);
      if (choice === "session") session.add(req.kind);
      req.resolve(choice === "once" || choice === "session" ? true : { denied: true, says: req.says.trim() });
      if (typeof req.onDone === "function") req.onDone(req);
      return true;
    },
    async approve(request, card) {
      if (ws.mode() === "auto" || session.has(request.kind)) return true;
      const where = request.path || request.cwd || (ws.folders()[0] || {}).path || "";
      if (card) {
        const req = {
          id: "wsa" + (++counter).toString(36) + Date.now().toString(36),
          kind: request.kind,
          title: request.title || "",
          code: request.code || "",
          where,
          state: "wait",
          says: "",
        };
        const answered = new Promise((resolve) => (req.resolve = resolve));
        pending.set(req.id, req);
        card(req);
        return answered;
      }
      const kind = KINDS[request.kind] || KINDS.python;
      const { text, more } = cutLines(request.code, 60);
      const body =
        `<div class="ws-ask"><div class="ws-ask-title">${esc(request.title || "")}</div>` +
        `<div class="ws-ask-where">${esc(where)}</div>` +
        `<pre class="ws-ask-code">${esc(text)}${more ? esc(`\n… ${more} more lines`) : ""}</pre>` +
        `<div class="ws-ask-hint">Change this in Settings &gt; Workspace: Ask each time or Auto.</div></div>`;
      const show = dialog || (await import("../kit/pop.js")).dialog;
      const { Markup } = await import("../kit/markup.js");
      const choice = await show({
        title: kind.title,
        body: new Markup(body),
        wide: true,
        buttons: [
          { label: "Don't allow", value: "deny" },
          { label: `Allow ${kind.phrase} this session`, value: "session" },
          { label: request.kind === "write" ? "Write it" : "Run it", value: "once", style: "primary" },
        ],
      });
      if (choice === "session") session.add(request.kind);
      return choice === "session" || choice === "once" ? true : { denied: true, says: "" };
    },
    env: (card) => ({ call: (route, body) => ws.call(route, body), approve: (req) => ws.approve(req, card) }),
    async pick() {
      const before = new Set((ws.state.folders || []).map((f) => f.path));
      let r;
      try {
        r = await api.wsPick();
      } catch (e) {
        r = { ok: false, error: String((e && e.message) || e) };
      }
      if (!r || r.ok === false) {
        const show = toast || (await import("../kit/pop.js")).toast;
        show((r && r.error) || "Could not add that folder.", "err", 4000);
        return r;
      }
      ws.state = r;
      for (const f of r.folders || []) if (!before.has(f.path)) projects.claim(f.path);
      return r;
    },
    async remove(path) {
      const r = await ws.call("/api/ws/remove", { path });
      if (!(r && r.ok === false)) ws.state = r;
      return r;
    },
    // ---- memory
    notes(topic) {
      const all = store.get("tovikNotes", []);
      const list = Array.isArray(all) ? all : [];
      return topic ? list.filter((n) => n.topic === String(topic).toLowerCase()) : list;
    },
    remember({ text, topic } = {}) {
      const t = String(text || "").trim();
      const list = ws.notes();
      if (list.some((n) => String(n.text).toLowerCase() === t.toLowerCase())) return { saved: false, note: "already in your notes" };
      const next = [...list, { text: t, topic: String(topic || "general").toLowerCase(), at: Date.now() }].slice(-80);
      store.set("tovikNotes", next);
      return { saved: true, notes: next.length };
    },
    forget(index) {
      const list = ws.notes().slice();
      list.splice(index, 1);
      store.set("tovikNotes", list);
    },
    notesLine: () =>
      ws
        .notes()
        .slice(-40)
        .map((n) => `- (${n.topic}) ${n.text}`)
        .join("\n"),
    skills() {
      const all = store.get("tovikSkills", []);
      return Array.isArray(all) ? all : [];
    },
    addSkill(text) {
      // eslint-disable-next-line no-control-regex
      const t = String(text || "").replace(/[\u0000-\u001f\u007f]/g, " ").trim().slice(0, 240);
      const list = ws.skills();
      if (t.length < 8 || list.some((s) => String(s.text).toLowerCase() === t.toLowerCase())) return false;
      store.set("tovikSkills", [...list, { text: t, at: Date.now() }].slice(-40));
      return true;
    },
    forgetSkill(index) {
      const list = ws.skills().slice();
      list.splice(index, 1);
      store.set("tovikSkills", list);
    },
    skillsLine: () =>
      ws
        .skills()
        .slice(-25)
        .map((s) => `- ${s.text}`)
        .join("\n"),
  };
  return ws;
}

export const projects = createProjects();
export const workspace = createWorkspace({ projects });
export default workspace;
