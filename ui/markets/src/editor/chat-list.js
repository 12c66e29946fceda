// The chat column: the list of chats and folders or of strategies, their menus, renaming, forks,
// the archive and deleting, and each chat's settings panel.
import { html, setContent } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { download } from "../kit/files.js";
import { store, TFS } from "../store.js";
import {
  archive,
  chatJson,
  chatMarkdown,
  chatSections,
  emptySearchText,
  exportName,
  forkOf,
  newChat,
  removeChat,
  removeFolder,
  renamed,
  rowAge,
} from "./chat-model.js";
import { createChatSettings } from "./chat-settings.js";
import { lookOf } from "./settings-rules.js";
import { strategyOf } from "./workbench.js";
import { coder } from "./page-coder.js";
import { $, changeChat, confirm, ed, logLine, openChat, openChatRecord, page, saveChats, saveFolders, saveUi, startChat, strategies } from "./state.js";

export const chatSettings = createChatSettings({
  chat: () => openChatRecord(),
  folders: () => ed.folders,
  change: (id, f, { reload = false } = {}) => {
    changeChat(id, f);
    const c = ed.chats.find((x) => x.id === id);
    if (reload && c && id === ed.ui.chat) {
      ed.ui.sym = c.symbol;
      ed.ui.tf = c.tf;
      saveUi();
    }
    page.render();
  },
  symbols: () => ((ed.info && ed.info.symbols) || []).map((x) => x.name),
  tfs: TFS,
  models: () => ed.models,
  looks: () => store.get("coderLooks", null),
  editorModel: () => store.get("edModel", "auto"),
  setEditorModel: (id) => {
    store.set("edModel", id);
    page.renderFrame();
  },
  editorStyle: () => store.get("edStyle", ""),
  strategy: (c) => strategyOf(c),
  running: (id) => coder.running(id),
  confirm,
  fork: (id) => fork(id),
  archive: (id) => (ed.chats.find((x) => x.id === id)?.archived ? unarchiveChat(id) : archiveChat(id)),
  remove: (id, again) => deleteChat(id, again),
  exportMd: (c) => download(exportName(c.title, "md"), chatMarkdown(c, strategyOf(c)), "text/markdown"),
  exportJson: (c) => download(exportName(c.title, "json"), chatJson(c, strategyOf(c)), "application/json"),
  copyAll: (c) =>
    navigator.clipboard.writeText(chatMarkdown(c, strategyOf(c))).then(
      () => toast("Copied the chat.", "ok", 1800),
      () => toast("The chat could not be copied.", "err"),
    ),
  log: (kind, text) => logLine(kind, text),
});

function chatRow(c) {
  const on = c.id === ed.ui.chat ? " on" : "";
  if (ed.editing && ed.editing.kind === "chat" && ed.editing.id === c.id) {
    return html`<div class="ed-row${on}" data-chat="${c.id}"><input class="ed-rename" maxlength="60" value="${c.title}" aria-label="Chat name"></div>`;
  }
  const colour = (c.set && c.set.color) || (c.model ? lookOf(c.model, store.get("coderLooks", null)).color : "");
  const dot = colour ? html` style="background:${colour}"` : "";
  return html`<div class="ed-row${on}" data-chat="${c.id}" role="button" tabindex="0"><span class="dot"${dot}></span><span class="t">${c.title}</span><span class="age">${rowAge(c.at)}</span><button type="button" class="icon-btn ed-menu" data-menu="${c.id}" aria-label="Chat menu">⋯</button></div>`;
}

export function renderList() {
  const q = ed.ui.q || "";
  $("edTabChats").textContent = `Chats ${ed.chats.filter((c) => !c.archived).length}`;
  $("edTabLib").textContent = `Library ${strategies().length}`;
  for (const b of document.querySelectorAll("[data-navtab]")) b.classList.toggle("on", b.dataset.navtab === ed.ui.navTab);
  if (ed.ui.navTab === "lib") {
    const items = strategies().filter((s) => !q || String(s.name).toLowerCase().includes(q.toLowerCase())).slice(0, 120);
    const empty = emptySearchText("lib", q, [{ items }]);
    setContent(
      $("edList"),
      html`<div class="ed-sec"><h4>Strategies and rigs</h4>${items.map((s) => html`<div class="ed-row" data-strategy="${s.id}" role="button" tabindex="0"><span class="t">${s.name}</span><span class="age">${ed.chats.filter((c) => c.strategyId === s.id).length}</span></div>`)}${empty ? html`<p class="muted">${empty}</p>` : ""}</div>`,
    );
    return;
  }
  const sections = chatSections(ed.folders, ed.chats, q);
  const empty = emptySearchText("chats", q, sections);
  setContent(
    $("edList"),
    html`${sections.map((s) => {
      const heading =
        s.kind === "folder" && ed.editing && ed.editing.kind === "folder" && ed.editing.id === s.folder.id
          ? html`<input class="ed-rename" data-folder-name="${s.folder.id}" maxlength="60" value="${s.folder.name}" aria-label="Folder name">`
          : html`<span data-folder="${s.folder ? s.folder.id : ""}">${s.title}</span>${s.folder ? html`<button type="button" class="icon-btn" data-folder-menu="${s.folder.id}" aria-label="Folder menu">⋯</button>` : ""}`;
      return html`<div class="ed-sec" data-sec="${s.kind}"><h4>${heading}</h4>${s.chats.map(chatRow)}${s.empty ? html`<p class="muted">${s.empty}</p>` : ""}</div>`;
    })}${empty ? html`<p class="muted">${empty}</p>` : ""}`,
  );
  const input = $("edList").querySelector("input.ed-rename");
  if (input) {
    input.focus();
    input.select();
  }
}

export function menuFor(id) {
  const c = ed.chats.find((x) => x.id === id);
  if (!c) return;
  const items = [
    ["Rename", () => ((ed.editing = { kind: "chat", id }), renderList())],
    [c.pinned ? "Unpin" : "Pin", () => (changeChat(id, (x) => ({ ...x, pinned: !x.pinned })), page.render())],
    ["Fork", () => fork(id)],
    ["Chat settings", () => (openChat(id), chatSettings.open())],
    ["Export Markdown", () => download(exportName(c.title, "md"), chatMarkdown(c, strategyOf(c)), "text/markdown")],
    ["Export JSON", () => download(exportName(c.title, "json"), chatJson(c, strategyOf(c)), "application/json")],
    [c.archived ? "Bring back from the archive" : "Archive", () => (c.archived ? unarchiveChat(id) : archiveChat(id))],
    [confirm.armed(`chat:${id}`) ? "Click again to delete" : "Delete", () => deleteChat(id)],
  ];
  showMenu(items);
}

export function showMenu(items) {
  document.querySelector(".ed-pop")?.remove();
  const pop = document.createElement("div");
  pop.className = "ed-pop menu";
  pop.setAttribute("role", "menu");
  for (const [label, act] of items) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.setAttribute("role", "menuitem");
    b.addEventListener("click", () => {
      pop.remove();
      act();
    });
    pop.append(b);
  }
  document.body.append(pop);
}

export function fork(id) {
  const c = ed.chats.find((x) => x.id === id);
  if (!c) return;
  const f = forkOf(c);
  ed.chats.push(f);
  saveChats();
  openChat(f.id);
}
export function archiveChat(id) {
  const r = archive(ed.chats, id, ed.ui.chat);
  ed.chats = r.chats;
  saveChats();
  openChat(r.open);
}
function unarchiveChat(id) {
  changeChat(id, (x) => ({ ...x, archived: false }));
  page.render();
}
export function deleteChat(id, again = () => menuFor(id)) {
  if (!confirm.click(`chat:${id}`)) {
    again();
    return false;
  }
  const gone = ed.chats.find((x) => x.id === id);
  const r = removeChat(ed.chats, id, ed.ui.chat);
  ed.chats = r.chats;
  saveChats();
  logLine("info", `Deleted the chat "${gone ? gone.title : ""}" (its strategy stays in your list)`);
  openChat(r.open);
  return true;
}
export function folderMenu(id) {
  const items = [
    ["New chat here", () => startChat({ folder: id })],
    ["Rename", () => ((ed.editing = { kind: "folder", id }), renderList())],
  ];
  if (ed.folders.length > 1) {
    items.push([
      confirm.armed(`folder:${id}`) ? "Click again to delete" : "Delete the folder",
      () => {
        if (!confirm.click(`folder:${id}`)) return folderMenu(id);
        const r = removeFolder(ed.folders, ed.chats, id);
        ed.folders = r.folders;
        ed.chats = r.chats;
        saveFolders();
        saveChats();
        page.render();
      },
    ]);
  }
  showMenu(items);
}
export function newFolder() {
  const f = { id: newChat().id, name: "New folder", open: true };
  ed.folders.push(f);
  saveFolders();
  ed.editing = { kind: "folder", id: f.id };
  renderList();
}

export function finishRename(input, keep) {
  const target = ed.editing;
  ed.editing = null;
  if (keep && target) {
    if (target.kind === "chat") changeChat(target.id, (x) => ({ ...x, title: renamed(x.title, input.value) }));
    else {
      ed.folders = ed.folders.map((f) => (f.id === target.id ? { ...f, name: renamed(f.name, input.value) } : f));
      saveFolders();
    }
  }
  page.render();
}
