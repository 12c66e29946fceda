// The trading window's side of the editor: its openers (F4, n, the sidebar button, the strategy
// pages) and the editor's one-shot requests it honours (a rig to launch, Settings to open).
import { emit, S, store } from "../store.js";
import { jobs, link, LINK_LABELS, onJobs, openEditor, take } from "../editor/link.js";
import { askCoder, ASK_TITLE, deliverJobs, FROM_EDITOR, testerRequest } from "../editor/hub.js";
import { html } from "../kit/markup.js";
import { say } from "../assistant/chat.js";
import { setEditorHandOff } from "./nav.js";
import { setKey } from "./keys.js";
import { dialog, toast } from "../kit/pop.js";
import { addCommands, AT } from "./commands.js";
import { addSettings, buttonControl } from "./settings.js";

const currentStrategy = () => (typeof S.current === "string" && S.current ? S.current : null);

async function open(strategy, extra) {
  const r = await openEditor(strategy, extra);
  if (!r || r.ok !== true) toast(r && r.error ? r.error : "The Tovik Editor did not open.", "err");
  return r;
}

// The command bar's ways in: the editor on the current strategy, a new strategy, and the link
// setting with the current one marked.
export function editorCommands(opener = open, { get = () => link.get(), set = (v) => link.set(v), tell = toast } = {}) {
  const now = get();
  return [
    { icon: "code", label: "Open the Tovik Editor (F4)", grp: "/editor", run: () => opener(currentStrategy()) },
    ...Object.entries(LINK_LABELS).map(([value, label]) => ({
      icon: "link",
      label: `Tovik and Tovik Coder link: ${label}${value === now ? " (now)" : ""}`,
      grp: "/editor",
      run: () => {
        set(value);
        tell(`Tovik and Tovik Coder: ${label.toLowerCase()}.`, "ok");
      },
    })),
  ];
}

// The editor window on the current strategy (the F4 key, the chat's "Tovik Coder" entry).
export const openEditorHere = () => open(currentStrategy());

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

// The assistant's ask_coder and openTester, for the main window's tool environment.
export function editorActions(active) {
  return {
    askCoder: (a) =>
      askCoder(a, {
        link,
        jobs,
        current: active,
        openEditor: (s) => openEditor(s),
        ask: (brief) =>
          dialog({
            title: ASK_TITLE,
            body: brief,
            buttons: [
              { label: "Not now", value: null },
              { label: "Allow once", value: "once" },
              { label: "Always allow", value: "always", style: "primary" },
            ],
          }),
      }),
    async openTester(a) {
      const r = testerRequest(a, { strategies: Array.isArray(S.strategies) ? S.strategies : [], current: currentStrategy() });
      if (Object.keys(r.fields).length) store.set("tester", { ...(store.get("tester", {}) || {}), ...r.fields });
      const opened = await openEditor(r.strategy, { symbol: r.symbol, timeframe: r.timeframe, show: "results" });
      if (!opened || opened.ok !== true) return { error: `The Tovik Editor did not open: ${(opened && opened.error) || "no answer"}` };
      return { done: true, opened: "the Tester in the Tovik Editor", note: "filled in, not run" };
    },
  };
}

function deliver() {
  for (const d of deliverJobs(jobs)) {
    say(html`<b>Tovik Coder</b> ${d.head}: ${d.summary}${d.strategy ? ` (${d.strategy})` : ""}`, { ev: FROM_EDITOR });
    toast(d.toast, "", 4200);
  }
}

export function startEditorOpeners() {
  onJobs(deliver);
  // The strategy pages open in the editor; the page stays where it is when the editor opens.
  setEditorHandOff((page) => openEditor(currentStrategy(), page === "backtests" ? { show: "results" } : {}));
  setKey("editor", () => open(currentStrategy()));
  setKey("newStrategy", () => open(null));
  addCommands(() => [{ icon: "plus", label: "New strategy in the Tovik Editor", grp: "N", run: () => open(null) }], AT.looks + 1);
  addCommands(() => editorCommands(), AT.trading);
  addSettings(
    "editor",
    () => [
      {
        title: "Tovik Editor",
        text: "Write, test and replay strategies with Tovik Coder in a window of its own (F4).",
        control: (box) => buttonControl(box, "Open the Editor", () => open(null), { appAction: true }),
      },
    ],
    { last: true },
  );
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
