// The trading window's side of the editor: its openers (F4, n, the sidebar button, the strategy
// pages) and the editor's one-shot requests it honours (a rig to launch, Settings to open).
import { emit, S, store } from "../store.js";
import { openEditor, take } from "../editor/link.js";
import { setEditorHandOff } from "./nav.js";
import { setKey } from "./keys.js";
import { toast } from "../kit/pop.js";

const currentStrategy = () => (typeof S.current === "string" && S.current ? S.current : null);

async function open(strategy, extra) {
  const r = await openEditor(strategy, extra);
  if (!r || r.ok !== true) toast(r && r.error ? r.error : "The Tovik Editor did not open.", "err");
  return r;
}

function launchRequested() {
  const r = take("botLaunch", "strategy");
  if (!r) return;
  const known = Array.isArray(S.strategies) && S.strategies.some((s) => s && s.id === r.strategy);
  emit("bots:launch", { strategy: known ? r.strategy : null, symbol: r.symbol, tf: r.tf, inputs: {} });
}

function settingsRequested() {
  const r = take("openSettings", "sec");
  if (r) emit("settings:open", r.sec);
}

export function startEditorOpeners() {
  // The strategy pages open in the editor; the page stays where it is when the editor opens.
  setEditorHandOff((page) => openEditor(currentStrategy(), page === "backtests" ? { show: "results" } : {}));
  setKey("editor", () => open(currentStrategy()));
  setKey("newStrategy", () => open(null));
  const nav = document.getElementById("navItems")?.parentElement;
  if (nav && !document.getElementById("editorBtn")) {
    const b = document.createElement("button");
    b.type = "button";
    b.id = "editorBtn";
    b.className = "nav-editor";
    b.title = "Tovik Editor  F4";
    b.textContent = "Tovik Editor";
    b.addEventListener("click", () => open(currentStrategy()));
    nav.append(b);
  }
  launchRequested();
  settingsRequested();
  // The editor writes the shared lists too: this window takes them up rather than writing its
  // older copy back over them.
  addEventListener("storage", (e) => {
    if (e.key === "tovik.markets.botLaunch") launchRequested();
    else if (e.key === "tovik.markets.openSettings") settingsRequested();
    else if (e.key === "tovik.markets.strategies") {
      const list = store.get("strategies", []);
      if (Array.isArray(list)) S.strategies = list;
      emit("strategies");
    } else if (e.key === "tovik.markets.runs") {
      const list = store.get("runs", []);
      if (Array.isArray(list)) S.runs = list;
      emit("runs");
    }
  });
}
