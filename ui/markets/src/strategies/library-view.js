// The library view: a file tree of strategies, their files and findings, the lab's coded
// strategies and the assistant's memory, with a pane that shows, edits, compares and restores.
// Mounted on the Library page or shown in a dialog; every mounted view repaints on "library".
import { emit, on, store } from "../store.js";
import { html, Markup } from "../kit/markup.js";
import { svg } from "../kit/icons.js";
import { dialog, menu, toast } from "../kit/pop.js";
import { patch } from "../kit/patch.js";
import { download } from "../kit/files.js";
import * as D from "./library-doc.js";

// Set by the facade: the library object, the coded strategies and the page's hooks.
export const view = {
  lib: null,
  coded: () => [],
  hire: null,
  openCoded: null,
  workspace: null,
};

const raw = (s) => new Markup(s);
const views = new Set();
const CODE_LIMIT = 12000;

// ---- times and small texts

export function timeText(ms, now = Date.now()) {
  const d = now - ms;
  if (d < 60000) return "just now";
  if (d < 3600000) return `${Math.floor(d / 60000)} min ago`;
  if (d < 86400000) return `${Math.floor(d / 3600000)} h ago`;
  return new Date(ms).toISOString().slice(0, 10);
}

const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
const newest = (list) => (Array.isArray(list) && list.length ? list[list.length - 1] : null);
const isMd = (path) => /\.md$/i.test(path);
const agentsOf = (name) => (store.get("agentBots", []) || []).filter((a) => a && typeof a.strategy === "string" && a.strategy.toLowerCase() === String(name).toLowerCase());

// ---- tree state (shared by every view of this window)

function opened() {
  const o = store.get("libOpen", {});
  return o && typeof o === "object" && !Array.isArray(o) ? o : {};
}
const isOpen = (key, dflt) => (key in opened() ? !!opened()[key] : dflt);
function setOpen(key, value) {
  store.set("libOpen", { ...opened(), [key]: value });
}

export const libKey = (id, path) => (path ? `s:${id}:${path}` : `s:${id}`);

// What a selection key points at.
function resolve(key, lib) {
  const k = String(key || "");
  if (k.startsWith("s:")) {
    const rest = k.slice(2);
    const cut = rest.indexOf(":");
    const id = cut < 0 ? rest : rest.slice(0, cut);
    const s = lib.get(id);
    if (!s || s.id !== id) return null;
    if (cut < 0) return { kind: "strat", s };
    const path = rest.slice(cut + 1);
    return s.files[path] ? { kind: "file", s, path } : null;
  }
  if (k.startsWith("f:")) return lib.folders().includes(k.slice(2)) ? { kind: "folder", name: k.slice(2) } : null;
  if (k.startsWith("c:")) {
    const c = view.coded().find((x) => x.id === k.slice(2));
    return c ? { kind: "coded", c } : null;
  }
  if (k.startsWith("m:")) {
    const path = k.slice(2);
    return view.lib.memFiles().some((f) => f.path === path) ? { kind: "mem", path } : null;
  }
  return null;
}

// ---- the tree

function row(key, label, { depth = 0, icon = "file", badge = "", count = "", caret = null, menuKey = null, sel = "", cls = "" } = {}) {
  const on = sel === key;
  return html`<div class="lib-row${on ? " on" : ""}${cls ? " " + cls : ""}" style="--d:${depth}">
    <button type="button" class="lib-node" data-key="${key}"${on ? raw(' aria-current="true"') : ""}>${caret === null ? html`<span class="lib-caret"></span>` : html`<span class="lib-caret${caret ? " open" : ""}">${svg("chev")}</span>`}${svg(icon)}<span class="lib-name">${label}</span>${count !== "" ? html`<span class="lib-count">${count}</span>` : ""}${badge ? html`<span class="lib-badge" title="${badge}">${badge.split(" ")[0]}</span>` : ""}</button>
    ${menuKey ? html`<button type="button" class="lib-menu" data-menu="${menuKey}" aria-label="Actions for ${label}" title="Actions">${svg("dots")}</button>` : ""}
  </div>`;
}

function stratRows(s, lib, sel, depth) {
  const key = libKey(s.id);
  const waiting = lib.proposals(s.id).length;
  const open = isOpen(key, false);
  const out = [row(key, s.name, { depth, icon: "note", caret: open, menuKey: key, sel, badge: waiting ? `${waiting} change${waiting > 1 ? "s" : ""} waiting for you` : "" })];
  if (!open) return out;
  const md = s.files["strategy.md"] || [];
  const v = newest(md);
  out.push(row(libKey(s.id, "strategy.md"), "strategy.md", { depth: depth + 1, sel, count: v && v.n > 1 ? `v${v.n}` : "" }));
  const code = Object.keys(s.files).filter((p) => p.startsWith("code/")).sort();
  if (code.length) {
    const ck = `${key}:code/`;
    const co = isOpen(ck, true);
    out.push(html`<div class="lib-row" style="--d:${depth + 1}"><button type="button" class="lib-node" data-fold="${ck}"><span class="lib-caret${co ? " open" : ""}">${svg("chev")}</span>${svg("folder")}<span class="lib-name">code</span></button></div>`);
    if (co) for (const p of code) out.push(row(libKey(s.id, p), p.slice(5), { depth: depth + 2, icon: "code", sel }));
  }
  const found = D.findingsOf(s);
  if (found.length) {
    const fk = `${key}:findings/`;
    const fo = isOpen(fk, false);
    out.push(html`<div class="lib-row" style="--d:${depth + 1}"><button type="button" class="lib-node" data-fold="${fk}"><span class="lib-caret${fo ? " open" : ""}">${svg("chev")}</span>${svg("folder")}<span class="lib-name">findings</span><span class="lib-count">${found.length}</span></button></div>`);
    if (fo) {
      const byAuthor = new Map();
      for (const f of found) {
        const a = f.path.split("/")[1];
        if (!byAuthor.has(a)) byAuthor.set(a, []);
        byAuthor.get(a).push(f);
      }
      for (const [author, list] of byAuthor) {
        out.push(html`<div class="lib-row lib-author" style="--d:${depth + 2}"><span class="lib-name muted">${author}</span></div>`);
        for (const f of list) out.push(row(libKey(s.id, f.path), f.path.split("/").pop(), { depth: depth + 3, sel }));
      }
    }
  }
  return out;
}

function treeHtml(h) {
  const lib = view.lib;
  const sel = store.get("libSel", "");
  const find = h.find.trim().toLowerCase();
  const hit = (name) => !find || String(name).toLowerCase().includes(find);
  const strats = lib.strategies();
  const folders = lib.folders();
  const out = [];
  const so = isOpen("h:strats", true);
  out.push(html`<button type="button" class="lib-head" data-head="h:strats"><span class="lib-caret${so ? " open" : ""}">${svg("chev")}</span>Strategies <span class="lib-count">${strats.length}</span></button>`);
  let shown = 0;
  if (so || find) {
    for (const f of folders) {
      const inside = strats.filter((s) => s.folder === f);
      const match = inside.filter((s) => hit(s.name));
      if (find && !match.length) continue;
      const fk = `f:${f}`;
      const fo = find ? true : isOpen(fk, true);
      out.push(row(fk, f, { icon: "folder", caret: fo, count: inside.length, menuKey: fk, sel }));
      if (fo) for (const s of match) out.push(...stratRows(s, lib, sel, 1));
      shown += match.length;
    }
    for (const s of strats.filter((x) => !x.folder && hit(x.name))) {
      out.push(...stratRows(s, lib, sel, 0));
      shown++;
    }
  }
  const coded = view.coded().filter((c) => hit(c.name));
  const co = isOpen("h:coded", true);
  out.push(html`<button type="button" class="lib-head" data-head="h:coded"><span class="lib-caret${co ? " open" : ""}">${svg("chev")}</span>Coded <span class="lib-count">${coded.length}</span></button>`);
  if (co || find) for (const c of coded) out.push(row(`c:${c.id}`, c.name, { icon: "code", menuKey: `c:${c.id}`, sel }));
  shown += coded.length;
  if (find && !shown) out.push(html`<div class="lib-none">No strategy matches</div>`);
  if (!find) {
    const mo = isOpen("h:mem", true);
    out.push(html`<button type="button" class="lib-head" data-head="h:mem"><span class="lib-caret${mo ? " open" : ""}">${svg("chev")}</span>Memory</button>`);
    if (mo) {
      const files = lib.memFiles();
      out.push(row(`m:${D.YOU_MD}`, "you.md", { icon: "users", sel }), row(`m:${D.TOVIK_MD}`, "tovik.md", { icon: "spark", sel }));
      const rigs = files.filter((f) => f.rig);
      const ro = isOpen("m:rigs/", true);
      out.push(html`<div class="lib-row"><button type="button" class="lib-node" data-fold="m:rigs/"><span class="lib-caret${ro ? " open" : ""}">${svg("chev")}</span>${svg("folder")}<span class="lib-name">rigs</span><span class="lib-count">${rigs.length}</span></button></div>`);
      if (ro) for (const f of rigs) out.push(row(`m:${f.path}`, f.path.slice("memory/rigs/".length), { depth: 1, icon: "bots", sel }));
    }
  }
  return out;
}

// ---- the pane

const btn = (act, label, { primary = false, danger = false, icon = "", data = {} } = {}) =>
  html`<button type="button" class="btn${primary ? " primary" : ""}${danger ? " danger" : ""}" data-act="${act}"${raw(Object.entries(data).map(([k, v]) => html` data-${k}="${v}"`.html).join(""))}>${icon ? svg(icon) : ""}<span>${label}</span></button>`;

function diffHtml(before, after) {
  const d = D.diffLines(before, after);
  const c = D.diffCount(before, after, d);
  return html`<div class="lib-diff"><div class="lib-dsum"><span class="pos">+${c.added}</span> <span class="neg">−${c.deleted}</span></div>${D.diffRows(d).map((r) =>
    r.t === "skip" ? html`<div class="lib-dl skip">${D.skipText(r.n)}</div>` : html`<div class="lib-dl ${r.t === "+" ? "add" : r.t === "-" ? "del" : ""}"><span class="lib-dm">${r.t === "-" ? "−" : r.t}</span>${r.s}</div>`,
  )}</div>`;
}

function proposalHtml(p, s, now) {
  const list = s.files[p.path] || [];
  const base = list.find((v) => v.n === p.base) || newest(list);
  return html`<div class="lib-prop" data-pid="${p.id}">
    <div class="lib-ph"><b>${p.by} proposes: ${p.msg}</b> <span class="muted">${p.path} · ${timeText(p.at, now)}</span></div>
    ${diffHtml(base ? base.text : "", p.text)}
    <div class="lib-acts">${btn("accept", "Accept as a new version", { primary: true, data: { pid: p.id } })}${btn("reject", "Reject", { data: { pid: p.id } })}</div>
  </div>`;
}

function tableHtml(strats, now) {
  return html`<table class="lib-table"><thead><tr><th>Name</th><th>Folder</th><th>Files</th><th>Version</th><th>Rigs</th><th>Changed</th></tr></thead><tbody>${strats.map((s) => {
    const v = newest(s.files["strategy.md"]);
    return html`<tr><td><button type="button" class="lib-link" data-key="${libKey(s.id)}">${s.name}</button></td><td>${s.folder || ""}</td><td>${Object.keys(s.files).length}</td><td>${v ? `v${v.n}` : ""}</td><td>${agentsOf(s.name).length}</td><td>${timeText(s.at, now)}</td></tr>`;
  })}</tbody></table>`;
}

function paneHtml(h) {
  const lib = view.lib;
  const now = Date.now();
  const page = !!h.opts.page;
  const it = resolve(store.get("libSel", ""), lib);
  const strats = lib.strategies();
  if (!it) {
    if (!strats.length) {
      return html`<div class="lib-empty"><h3>Your library</h3><p>Strategies in your words, what your rigs found about them, and what Tovik remembers about you. Pick a file on the left, or start a strategy.</p><div class="lib-acts">${btn("new", "New strategy", { primary: true, icon: "plus" })}${btn("fromcode", "From code", { icon: "code" })}</div></div>`;
    }
    return html`<div class="lib-sum"><h3>All strategies</h3><p class="muted">${plural(strats.length, "strategy", "strategies")} · ${plural(lib.folders().length, "folder")}</p>
      <div class="lib-acts">${page ? "" : btn("new", "New strategy", { primary: true, icon: "plus" })}${btn("folder", "New folder", { icon: "folderplus" })}${page ? "" : btn("fromcode", "From code", { icon: "code" })}</div>
      ${tableHtml(strats, now)}</div>`;
  }
  if (it.kind === "folder") {
    const inside = strats.filter((s) => s.folder === it.name);
    return html`<div class="lib-sum"><h3>${it.name}</h3><p class="muted">${plural(inside.length, "strategy", "strategies")}</p>
      <div class="lib-acts">${btn("new", "New strategy here", { primary: true, icon: "plus", data: { folder: it.name } })}${btn("renamefolder", "Rename", { data: { folder: it.name } })}${btn("delfolder", "Delete folder", { danger: true, icon: "trash", data: { folder: it.name } })}</div>
      ${inside.length ? tableHtml(inside, now) : html`<p class="muted">Empty. Move a strategy here from its ⋯ menu, or start one here.</p>`}</div>`;
  }
  if (it.kind === "coded") {
    const c = it.c;
    const n = String(c.source || "").split("\n").length;
    const rigs = (store.get("agentBots", []) || []).filter((a) => a && a.strategy === c.name).length;
    return html`<div class="lib-sum"><h3>${c.name}</h3><p class="muted">code · ${plural(n, "line")}${c.updated ? ` · changed ${timeText(c.updated, now)}` : ""}${rigs ? ` · ${plural(rigs, "rig")} follow${rigs === 1 ? "s" : ""} it` : ""}</p>
      <div class="lib-acts">${view.openCoded ? btn("editor", "Open in the Editor", { data: { id: c.id } }) : ""}${view.hire || h.opts.hire ? btn("hire", "Hire a rig for it", { data: { name: c.name } }) : ""}${btn("describe", "Describe it in words", { data: { id: c.id } })}</div>
      <pre class="lib-code">${D.cut(c.source || "", 6000)}</pre></div>`;
  }
  if (it.kind === "strat") {
    const s = it.s;
    const props = lib.proposals(s.id);
    const grants = lib.grants(s.id);
    const found = D.findingsOf(s).slice(0, 8);
    return html`<div class="lib-sum"><h3>${s.name}</h3><p class="muted">${plural(Object.keys(s.files).length, "file")} · changed ${timeText(s.at, now)}</p>
      <div class="lib-acts">${btn("openmd", "Open strategy.md", { primary: true, data: { id: s.id } })}${view.hire || h.opts.hire ? btn("hire", "Hire a rig for it", { data: { name: s.name } }) : ""}${btn("improve", "Ask Tovik to improve it", { icon: "spark", data: { id: s.id } })}${btn("rename", "Rename", { data: { id: s.id } })}${btn("delete", "Delete", { danger: true, icon: "trash", data: { id: s.id } })}</div>
      ${props.length ? html`<h4>Changes waiting for you</h4>${props.map((p) => proposalHtml(p, s, now))}` : ""}
      <h4>Who can read it</h4>${grants.length ? html`<ul class="lib-grants">${grants.map((g) => html`<li><b>${g.who}</b> <span>${D.scopeText(g.scope)}</span> <span class="muted">since ${timeText(g.at, now)}</span> ${btn("revoke", "Take back", { data: { id: s.id, scope: g.scope, who: g.who } })}</li>`)}</ul>` : html`<p class="muted">Nobody yet. Agents ask you with a card; on Auto, naming it in your message lets Tovik open it. Rigs hired for it can read it.</p>`}
      <h4>Findings</h4>${found.length ? html`<ul class="lib-finds">${found.map((f) => html`<li><button type="button" class="lib-link" data-key="${libKey(s.id, f.path)}">${f.path.split("/").pop().replace(/\.md$/, "").replace(/^\d{4}-\d\d-\d\d-/, "").replace(/-/g, " ")}</button> <span class="muted">${f.by} · ${timeText(f.at, now)}</span></li>`)}</ul>` : html`<p class="muted">Rigs and agents save what they discover here, under their name and the date, with how they found it.</p>`}</div>`;
  }
  return fileHtml(h, it, now);
}

function fileHtml(h, it, now) {
  const lib = view.lib;
  const mem = it.kind === "mem";
  const path = it.path;
  const rig = mem && path.startsWith("memory/rigs/");
  const versions = mem ? lib.memVersions(path) : it.s.files[path] || [];
  const v = newest(versions);
  const text = mem ? lib.memText(path) || "" : v ? v.text : "";
  const key = mem ? `m:${path}` : libKey(it.s.id, path);
  const editing = h.editing && h.editing.key === key;
  const props = mem ? [] : lib.proposals(it.s.id).filter((p) => p.path === path);
  const head = html`<div class="lib-fh"><h3>${mem ? path : `${it.s.name}/${path}`}</h3><p class="muted">${v ? `v${v.n} · ${v.by} · ${timeText(v.at, now)}` : "kept by Tovik"}</p>
    <div class="lib-acts">${rig || editing ? "" : btn("edit", "Edit", { primary: true, icon: "pencil" })}${!mem && path === "strategy.md" && (view.hire || h.opts.hire) ? btn("hire", "Hire a rig for it", { data: { name: it.s.name } }) : ""}${btn("savefile", "Save as a file", { icon: "download" })}${!mem && path !== "strategy.md" ? btn("delfile", "Delete", { danger: true, icon: "trash" }) : ""}</div></div>`;
  if (editing) {
    return html`${head}<div class="lib-editor"><textarea class="lib-edit" maxlength="16000" spellcheck="false" aria-label="Text of ${path}"></textarea>
      <input class="lib-msg" maxlength="160" placeholder="What changed (optional)" aria-label="What changed (optional)">
      <div class="lib-acts">${btn("cancel", "Cancel")}${btn("save", mem ? "Save" : `Save version ${(v ? v.n : 0) + 1}`, { primary: true })}</div></div>`;
  }
  const tab = h.tab === "history" ? "history" : "text";
  let body;
  if (tab === "text") body = isMd(path) ? html`<div class="lib-doc">${raw(D.docMd(text))}</div>` : html`<pre class="lib-code">${text}</pre>`;
  else if (!versions.length) body = html`<p class="muted">No versions yet: the first save starts its history.</p>`;
  else {
    body = html`<ul class="lib-hist">${[...versions].reverse().map((x) => {
      const prev = versions[versions.indexOf(x) - 1];
      const shown = h.diffN === x.n;
      return html`<li class="${shown ? "on" : ""}"><button type="button" class="lib-ver" data-act="ver" data-n="${x.n}"><b>v${x.n}</b> ${x.msg} <span class="muted">${x.by} · ${timeText(x.at, now)}</span></button>${!mem && x !== v ? btn("restore", "Restore", { data: { n: x.n } }) : ""}${shown ? diffHtml(prev ? prev.text : "", x.text) : ""}</li>`;
    })}</ul>`;
  }
  return html`${head}${props.map((p) => proposalHtml(p, it.s, now))}
    <div class="lib-tabs" role="tablist"><button type="button" role="tab" class="lib-tab${tab === "text" ? " on" : ""}" data-act="tab" data-tab="text" aria-selected="${String(tab === "text")}">Text</button><button type="button" role="tab" class="lib-tab${tab === "history" ? " on" : ""}" data-act="tab" data-tab="history" aria-selected="${String(tab === "history")}">History</button></div>
    <div class="lib-body">${body}</div>`;
}

export function libraryHtml(opts = {}, h = { opts, find: "", tab: "text", editing: null, diffN: null }) {
  h.opts = opts;
  return html`<div class="lib${opts.compact ? " compact" : ""}">
    <div class="lib-tree">
      <div class="lib-tools"><input type="search" class="lib-find" placeholder="Find a strategy" aria-label="Find a strategy" value="${h.find}">${opts.page ? "" : html`<button type="button" class="btn lib-more" data-act="more" aria-label="More" title="More">${svg("dots")}</button>`}</div>
      <div class="lib-rows">${treeHtml(h)}</div>
    </div>
    <div class="lib-pane">${paneHtml(h)}</div>
  </div>`;
}

// ---- painting

function paint(h) {
  if (!h.el.isConnected && h.mounted) {
    views.delete(h);
    return;
  }
  const rows = h.el.querySelector(".lib-rows");
  const top = rows ? rows.scrollTop : 0;
  patch(h.el, libraryHtml(h.opts, h));
  const after = h.el.querySelector(".lib-rows");
  if (after) after.scrollTop = top;
  const ta = h.el.querySelector(".lib-edit");
  if (ta && h.editing && ta._libKey !== h.editing.key) {
    ta._libKey = h.editing.key;
    ta.value = h.editing.text;
    ta.focus();
  }
}

export function mountLibrary(el, opts = {}) {
  const h = { el, opts, find: "", tab: "text", editing: null, diffN: null, mounted: false, paint: () => paint(h) };
  el.addEventListener("click", (e) => libraryClick(e, h));
  el.addEventListener("input", (e) => {
    if (!e.target.classList.contains("lib-find")) return;
    h.find = e.target.value;
    paint(h);
  });
  views.add(h);
  paint(h);
  h.mounted = true;
  return h;
}

export function repaintAll(reason = "library") {
  for (const h of [...views]) {
    if (reason !== "library" && h.editing) continue;
    if (reason === "agentBots" && !String(store.get("libSel", "")).startsWith("m:memory/rigs/")) continue;
    paint(h);
  }
}

export function openLibrary(key = null, opts = {}) {
  if (key) select(key);
  let handle = null;
  return dialog({
    title: "Library",
    wide: true,
    body: html`<div class="lib-host"></div>`,
    buttons: [{ label: "Close", value: null }],
    onOpen: (dlg) => {
      handle = mountLibrary(dlg.querySelector(".lib-host"), { ...opts, compact: true });
    },
  }).then(() => {
    if (handle) views.delete(handle);
  });
}

// ---- clicks

function select(key) {
  store.set("libSel", key);
  // The path to a file opens with it.
  const m = /^s:([^:]+)(?::(.*))?$/.exec(key);
  if (m) {
    const s = view.lib.get(m[1]);
    const o = { ...opened(), [`s:${m[1]}`]: true };
    if (m[2] && m[2].startsWith("code/")) o[`s:${m[1]}:code/`] = true;
    if (m[2] && m[2].startsWith("findings/")) o[`s:${m[1]}:findings/`] = true;
    if (s && s.folder) o[`f:${s.folder}`] = true;
    store.set("libOpen", o);
  }
}

export function libraryClick(e, h) {
  const t = e.target;
  if (!t || !t.closest) return;
  const head = t.closest("[data-head]");
  const fold = t.closest("[data-fold]");
  const node = t.closest("[data-key]");
  const more = t.closest("[data-menu]");
  const act = t.closest("[data-act]");
  if (more) return rowMenu(more.dataset.menu, more, h);
  if (head) {
    setOpen(head.dataset.head, !isOpen(head.dataset.head, true));
    return paint(h);
  }
  if (fold) {
    const k = fold.dataset.fold;
    setOpen(k, !isOpen(k, k.endsWith("code/") || k === "m:rigs/"));
    return paint(h);
  }
  if (node) {
    const key = node.dataset.key;
    const isSel = store.get("libSel", "") === key;
    if (/^(s:[^:]+|f:.*)$/.test(key)) setOpen(key, isSel ? !isOpen(key, key.startsWith("f:")) : true);
    store.set("libSel", key);
    if (!isSel) {
      h.editing = null;
      h.diffN = null;
    }
    return paint(h);
  }
  if (act) return act_(act.dataset.act, act.dataset, h, act);
}

const it = () => resolve(store.get("libSel", ""), view.lib);

async function act_(name, data, h, el) {
  const lib = view.lib;
  const cur = it();
  switch (name) {
    case "more":
      return moreMenu(el, h);
    case "new":
      return newStrategy(h, data.folder || "");
    case "folder":
      return newFolder(h);
    case "fromcode":
      return fromCode();
    case "tab":
      h.tab = data.tab;
      return paint(h);
    case "ver":
      h.diffN = h.diffN === Number(data.n) ? null : Number(data.n);
      return paint(h);
    case "edit": {
      if (!cur) return;
      const text = cur.kind === "mem" ? lib.memText(cur.path) || "" : (newest(cur.s.files[cur.path]) || {}).text || "";
      h.editing = { key: store.get("libSel", ""), text };
      return paint(h);
    }
    case "cancel":
      h.editing = null;
      return paint(h);
    case "save":
      return saveEdit(h, cur);
    case "restore": {
      const r = lib.restore(cur.s.id, cur.path, Number(data.n));
      if (!r.ok) return toast(r.error, "err");
      return toast(r.version ? `Saved as version ${r.version.n}.` : "No change.", "ok");
    }
    case "accept": {
      const r = lib.accept(data.pid);
      return r.ok ? toast(`Saved as version ${r.version.n}.`, "ok") : toast(r.error, "err");
    }
    case "reject":
      lib.reject(data.pid);
      return;
    case "revoke":
      lib.revoke(data.id, data.who, data.scope);
      return toast("Taken back.", "ok");
    case "openmd":
      select(libKey(data.id, "strategy.md"));
      h.tab = "text";
      return paint(h);
    case "hire":
      return hire(data.name, h);
    case "improve":
      return improve(lib.get(data.id));
    case "editor":
      return view.openCoded && view.openCoded(data.id);
    case "describe":
      return describe(view.coded().find((c) => c.id === data.id));
    case "rename":
      return renameStrategy(lib.get(data.id));
    case "delete":
      return deleteStrategy(lib.get(data.id));
    case "renamefolder":
      return renameFolder(data.folder);
    case "delfolder":
      return deleteFolder(data.folder);
    case "savefile":
      return saveFile(cur);
    case "delfile":
      return deleteFile(cur);
    default:
      return undefined;
  }
}

function saveEdit(h, cur) {
  const ta = h.el.querySelector(".lib-edit");
  const msg = h.el.querySelector(".lib-msg");
  if (!cur || !ta) return;
  let r;
  if (cur.kind === "mem") {
    r = view.lib.saveMem(cur.path, ta.value);
    if (!r.ok) return toast(r.error, "err");
    h.editing = null;
    toast("Saved.", "ok");
    return paint(h);
  }
  r = view.lib.saveText({ id: cur.s.id, name: cur.s.name, text: ta.value, msg: msg ? msg.value : "", path: cur.path });
  if (!r.ok) return toast(r.error, "err");
  h.editing = null;
  toast(r.version ? `Saved as version ${r.version.n}.` : "No change.", "ok");
  return paint(h);
}

// ---- dialogs

function fieldValues(dlg) {
  const out = {};
  for (const f of dlg.querySelectorAll("[data-f]")) out[f.dataset.f] = f.value;
  return out;
}

async function newStrategy(h, folder = "", typed = { name: "", text: D.TEMPLATE }) {
  const got = await dialog({
    title: "New strategy",
    wide: true,
    body: html`<label class="fld"><span>Name (its folder)</span><input data-f="name" maxlength="60" placeholder="Streak" value="${typed.name}"></label>
      <label class="fld"><span>strategy.md</span><textarea data-f="text" rows="16" spellcheck="false">${typed.text}</textarea></label>
      <p class="muted small">Plain English. Markdown headings are fine. A rig reads all of it before every decision. Every save is kept as a version.</p>`,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Create", value: fieldValues, style: "primary" },
    ],
  });
  if (!got) return;
  // A save by name would write into the strategy of that name: a new one never does.
  const clear = D.cleanName(got.name);
  const r = clear && view.lib.get(clear) ? { ok: false, error: `You already have a strategy called ${clear}.` } : view.lib.saveText({ name: got.name, text: got.text, msg: "First version" });
  if (!r.ok) {
    toast(r.error, "err");
    return newStrategy(h, folder, got);
  }
  if (folder) view.lib.move(r.strategy.id, folder);
  toast(`${r.strategy.name} saved.`, "ok");
  select(libKey(r.strategy.id, "strategy.md"));
  if (h) h.tab = "text";
  emit("library");
}

async function ask(title, label, value = "", note = "") {
  const got = await dialog({
    title,
    body: html`<label class="fld"><span>${label}</span><input data-f="v" maxlength="60" value="${value}"></label>${note ? html`<p class="muted small">${note}</p>` : ""}`,
    buttons: [
      { label: "Cancel", value: null },
      { label: "OK", value: (dlg) => fieldValues(dlg).v, style: "primary" },
    ],
  });
  return got === null || got === undefined ? null : String(got);
}

const confirm = (title, text, label = "Delete") =>
  dialog({ title, body: html`<p>${text}</p>`, buttons: [{ label: "Cancel", value: null }, { label, value: true, style: "danger" }] });

async function newFolder() {
  const name = await ask("New folder", "Name");
  if (name === null) return;
  const made = view.lib.addFolder(name);
  if (!made) return toast("Give it a name.", "err");
  select(`f:${made}`);
  emit("library");
}

async function renameStrategy(s) {
  if (!s) return;
  const name = await ask("Rename", "Name", s.name, "Rigs hired for it under the old name keep their job but stop reading its text.");
  if (name === null) return;
  if (!view.lib.rename(s.id, name)) toast("That name is taken or empty.", "err");
}

async function deleteStrategy(s) {
  if (!s) return;
  if (!(await confirm(`Delete ${s.name}?`, "The strategy, its code, findings and every version go. Rigs hired for it keep their job but no longer read its text."))) return;
  view.lib.remove(s.id);
  if (String(store.get("libSel", "")).startsWith(`s:${s.id}`)) store.set("libSel", "");
  emit("library");
}

async function renameFolder(name) {
  const to = await ask("Rename folder", "Name", name);
  if (to === null) return;
  if (!view.lib.renameFolder(name, to)) return toast("Give it a name.", "err");
  if (store.get("libSel", "") === `f:${name}`) store.set("libSel", `f:${D.cleanName(to)}`);
}

async function deleteFolder(name) {
  if (!(await confirm(`Delete the folder ${name}?`, "Only the folder goes. The strategies in it move to the top level."))) return;
  view.lib.removeFolder(name);
  if (store.get("libSel", "") === `f:${name}`) store.set("libSel", "");
  emit("library");
}

async function moveTo(s) {
  const folders = view.lib.folders();
  const got = await dialog({
    title: "To folder",
    body: html`<label class="fld"><span>Folder</span><select data-f="v"><option value="">(top level)</option>${folders.map((f) => html`<option value="${f}"${f === s.folder ? raw(" selected") : ""}>${f}</option>`)}<option value="\u0001new">New folder…</option></select></label>`,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Move", value: (dlg) => fieldValues(dlg).v, style: "primary" },
    ],
  });
  if (got === null || got === undefined) return;
  let folder = got;
  if (got === "\u0001new") {
    folder = await ask("New folder", "Name");
    if (!folder) return;
  }
  view.lib.move(s.id, folder);
}

function saveFile(cur) {
  if (!cur) return;
  if (cur.kind === "mem") return download(cur.path.split("/").pop(), view.lib.memText(cur.path) || "");
  const text = (newest(cur.s.files[cur.path]) || {}).text || "";
  const name = cur.path === "strategy.md" ? `${cur.s.name}-strategy.md` : cur.path.split("/").pop();
  return download(name, text);
}

async function deleteFile(cur) {
  if (!cur || cur.kind !== "file") return;
  if (!(await confirm(`Delete ${cur.path}?`, "Its versions go with it."))) return;
  view.lib.removeFile(cur.s.id, cur.path);
  store.set("libSel", libKey(cur.s.id));
  emit("library");
}

// ---- the assistant's requests

const chatHere = () => !!document.getElementById("chatInput");

async function toChat(text) {
  if (chatHere()) {
    emit("chat:ask", text);
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
  } catch (_) {
    // the request is shown in the toast's place below either way
  }
  toast("Copied: paste it to Tovik in the chat.", "ok");
}

export function codeRequest(name, code) {
  return (
    `Save this code as a strategy called "${name}" in my library. Describe in plain English the idea, when it trades, the entry, the stop and target, the size and when it stands aside, and keep the code beside the words.\n\n` +
    "```\n" +
    D.cut(code, CODE_LIMIT) +
    "\n```"
  );
}

async function fromCode(typed = { name: "", code: "" }) {
  const got = await dialog({
    title: "A strategy from your code",
    wide: true,
    body: html`<label class="fld"><span>Name</span><input data-f="name" maxlength="60" value="${typed.name}"></label>
      <label class="fld"><span>Your code (MQL5, JavaScript, Python, Pine)</span><textarea data-f="code" rows="14" spellcheck="false">${typed.code}</textarea></label>
      <p class="muted small">Tovik reads it and writes what it does in plain English. You see the words before anything is saved; the code is kept beside them.</p>`,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Ask Tovik", value: fieldValues, style: "primary" },
    ],
  });
  if (!got) return;
  if (!D.cleanName(got.name) || String(got.code).trim().length < 20) {
    toast("Give it a name and paste the code.", "err");
    return fromCode(got);
  }
  return toChat(codeRequest(D.cleanName(got.name), got.code));
}

function describe(c) {
  if (c) return toChat(codeRequest(c.name, c.source || ""));
}

function improve(s) {
  if (!s) return;
  return toChat(
    `Read my strategy "${s.name}" and its findings in the library. Say how to improve it and what pattern would help it avoid losing days, and propose any change as a new version.`,
  );
}

function hire(name, h) {
  const f = (h && h.opts.hire) || view.hire;
  if (typeof f === "function") f(name);
}

// ---- menus

function rowMenu(key, anchor, h) {
  const r = anchor.getBoundingClientRect();
  const lib = view.lib;
  const x = resolve(key, lib);
  if (!x) return;
  const canHire = !!(h.opts.hire || view.hire);
  let items = [];
  if (x.kind === "strat") {
    const s = x.s;
    items = [
      { label: "Open strategy.md", icon: "file", action: () => (select(libKey(s.id, "strategy.md")), paint(h)) },
      ...(canHire ? [{ label: "Hire a rig for it", icon: "bots", action: () => hire(s.name, h) }] : []),
      { label: "Move to folder…", icon: "folder", action: () => moveTo(s) },
      { label: "Rename…", icon: "pencil", action: () => renameStrategy(s) },
      {
        label: "Duplicate",
        icon: "copy",
        action: () => {
          const c = lib.duplicate(s.id);
          toast(c ? `${c.name} made.` : "Could not copy it (the library is full).", c ? "ok" : "err");
        },
      },
      { label: "Save as a file", icon: "download", action: () => download(`${s.name}-strategy.md`, lib.text(s.id) || "") },
      "-",
      { label: "Delete…", icon: "trash", danger: true, action: () => deleteStrategy(s) },
    ];
  } else if (x.kind === "folder") {
    items = [
      { label: "New strategy here", icon: "plus", action: () => newStrategy(h, x.name) },
      { label: "Rename folder…", icon: "pencil", action: () => renameFolder(x.name) },
      { label: "Delete folder", icon: "trash", danger: true, action: () => deleteFolder(x.name) },
    ];
  } else if (x.kind === "coded") {
    items = [
      ...(view.openCoded ? [{ label: "Open in the Editor", icon: "code", action: () => view.openCoded(x.c.id) }] : []),
      ...(canHire ? [{ label: "Hire a rig for it", icon: "bots", action: () => hire(x.c.name, h) }] : []),
      { label: "Describe it in words", icon: "spark", action: () => describe(x.c) },
    ];
  }
  menu(r.left, r.bottom + 4, items);
}

export function moreItems(h) {
  return [
    { label: "New strategy in your words", icon: "plus", action: () => newStrategy(h) },
    { label: "New strategy from code…", icon: "code", action: () => fromCode() },
    "-",
    { label: "Export as a git folder…", icon: "download", action: () => exportGit() },
    { label: "Save everything as one file", icon: "download", action: () => download("tovik-library.json", JSON.stringify(view.lib.read(), null, 1), "application/json") },
  ];
}

function moreMenu(anchor, h) {
  const r = anchor.getBoundingClientRect();
  menu(r.left, r.bottom + 4, moreItems(h));
}

// ---- the git export

export async function exportGit() {
  const versions = view.lib.history();
  if (!versions.length) return toast("Nothing to export yet.", "warn");
  const script = D.exportScript(versions);
  const ws = view.workspace;
  if (ws && typeof ws.load === "function") await ws.load();
  const folders = ws && typeof ws.folders === "function" ? ws.folders().filter((f) => f.exists !== false) : [];
  if (!folders.length) {
    await download("tovik-library-export.py", script, "text/x-python");
    return toast("Saved a script that builds the git folder: run it with Python where you want the library.", "ok", 6000);
  }
  const env = ws.env();
  const cwd = folders[0].path;
  const ok = await env.approve({ kind: "python", title: `Export the library as a git folder (${versions.length} versions as commits) into tovik-library in your workspace`, code: script, cwd });
  if (ok !== true) return undefined;
  const r = await env.call("/api/ws/run", { kind: "python", code: script, cwd, timeout_s: 120 });
  const lines = String((r && r.stdout) || "").trim().split("\n").filter(Boolean);
  if (r && r.ok !== false && lines.length && !r.exit) return toast(lines[lines.length - 1], "ok", 6000);
  return toast((r && (r.error || lines[lines.length - 1] || r.stderr)) || "The export did not run.", "err", 6000);
}

// Repaints for changes made here or in the other window.
let started = false;
export function startViews(onStoreSet) {
  if (started) return;
  started = true;
  on("library", () => repaintAll("library"));
  onStoreSet((key) => {
    if (/(^|\.)(tovikNotes|tovikSkills)$/.test(key)) repaintAll("notes");
    else if (key === "agentBots") repaintAll("agentBots");
    // The lab's strategies are the "Coded" head.
    else if (key === "strategies") repaintAll("strategies");
  });
  addEventListener("storage", (e) => {
    if (!e.key || !e.key.startsWith("tovik.markets.")) return;
    if (/\.(library|tovikNotes|tovikSkills|strategies)$/.test(e.key)) emit("library");
  });
}
