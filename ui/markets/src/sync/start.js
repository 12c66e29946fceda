// Cloud sync in the main window: the page's sync started at boot, and its row in the signed-in
// account's popup.
import { api } from "../api.js";
import { activeProject, emit, S, store } from "../store.js";
import { closeMenu, toast } from "../kit/pop.js";
import { createCloudSync, pageSources, syncLine } from "./cloud-sync.js";

export let cloudSync = null;

export function startCloudSync() {
  cloudSync = createCloudSync({
    sync: (body) => api.sync(body),
    store,
    sources: pageSources({ store, S, emit }),
    emit,
    project: activeProject,
  });
  cloudSync.init();
  return cloudSync;
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Appends the "Cloud sync" row to the account popup `box`; `reopen` shows the popup afresh.
export function addSyncRow(box, reopen) {
  const cs = cloudSync;
  if (!cs || !box) return;
  const row = el("div", "menu-row sync-row");
  const text = el("div", "sync-text");
  text.append(el("div", "sync-title", "Cloud sync"), el("div", "sync-state", syncLine(cs.on(), cs.status())));
  const button = el("button", "btn", cs.on() ? "Sync now" : "Turn on");
  button.type = "button";
  button.dataset.sync = cs.on() ? "now" : "on";
  button.addEventListener("click", async (e) => {
    e.stopPropagation();
    if (button.dataset.sync === "on") {
      store.set("cloudSync", true);
      closeMenu();
      const s = await cs.run();
      if (s && s.ok) toast("Cloud sync is on.", "ok", 3500);
      else toast(`Sync: ${(s && s.error) || "no answer"}`, "warn", 3500);
      return;
    }
    button.disabled = true;
    button.textContent = "Syncing…";
    await cs.run();
    closeMenu();
    reopen();
  });
  row.append(text, button);
  box.prepend(row, el("div", "menu-sep"));
  // The popup was placed before the row widened it.
  const r = box.getBoundingClientRect();
  if (r.right > innerWidth - 6) box.style.left = `${Math.max(6, innerWidth - r.width - 6)}px`;
}
