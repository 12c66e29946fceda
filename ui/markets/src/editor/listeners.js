// The page's listeners: clicks, edits and keys anywhere in the window, the splitters, and changes
// the trading window makes to the shared store.
import { api } from "../api.js";
import { workspace } from "../workspace/workspace.js";
import { store } from "../store.js";
import { openFeedback } from "../assistant/feedback.js";
import { clampWidth } from "./panes.js";
import { feedbackContext } from "./coder.js";
import { strategyOf } from "./workbench.js";
import { coder, send } from "./page-coder.js";
import { askAboutChart } from "./page-chart.js";
import { chatSettings, finishRename, folderMenu, menuFor, newFolder, renderList, showMenu } from "./chat-list.js";
import { check, restore, save, selectLine, viewChange } from "./code-pane.js";
import { inputsFor, runAsRig, setInputs, startTester, stopChart, test, testerSetting } from "./testing.js";
import { optimise, readAxes, runCell } from "./optimising.js";
import { openStrategyChat, renderPane, showPane } from "./side-pane.js";
import { applyTheme, render, renderFrame, switchLayout, toggle } from "./frame.js";
import { handleOpenRequest } from "./requests.js";
import { importEa } from "./ea-import.js";
import { $, changeChat, ed, logLine, openChat, openChatRecord, saveUi, startChat } from "./state.js";

function dragSplit(handle, key, bounds) {
  handle.addEventListener("pointerdown", (e) => {
    const startX = e.clientX;
    const nav = key === "navW";
    const start = nav ? ed.ui.navW : $("edSide").getBoundingClientRect().width;
    handle.setPointerCapture(e.pointerId);
    const move = (ev) => {
      const dx = ev.clientX - startX;
      ed.ui[key] = clampWidth(key, nav ? start + dx : start - dx, innerWidth, bounds());
      renderFrame();
    };
    const up = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
      saveUi();
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
  });
  handle.addEventListener("dblclick", () => {
    ed.ui[key] = key === "navW" ? 248 : 0;
    if (key === "sideW") document.body.style.removeProperty("--ed-side-w");
    saveUi();
    renderFrame();
  });
}

export function wire() {
  $("edTabs").addEventListener("click", (e) => {
    const b = e.target.closest("[data-pane]");
    if (b) showPane(b.dataset.pane, { fromTab: true });
  });
  // The pane and the docked Tester share their handlers.
  $("edSide").addEventListener("click", (e) => {
    const host = e.target.closest("#edPane, #edDock") || $("edPane");
    const tt = e.target.closest("[data-ttab]");
    if (tt) {
      ed.ui.ttab = tt.dataset.ttab;
      saveUi();
      return renderPane();
    }
    const con = e.target.closest("[data-con]");
    if (con) {
      ed.ui.con = con.dataset.con;
      saveUi();
      return renderPane();
    }
    const at = e.target.closest("[data-line]");
    if (at) return selectLine(Number(at.dataset.line));
    const trade = e.target.closest("[data-trade]");
    if (trade) {
      // A trade of the Trades tab is shown on the chart once its bars are there.
      ed.reveal = Number(trade.dataset.trade);
      return showPane("chart");
    }
    const cell = e.target.closest("[data-cell-a]");
    if (cell) return runCell(cell.dataset.cellA, cell.dataset.cellB);
    const act = e.target.closest("[data-act]");
    if (act) {
      const c = openChatRecord();
      const resetInputs = () => {
        const s = strategyOf(c);
        if (s) setInputs(s, {});
        renderPane();
      };
      const runOptimise = () => {
        const s = strategyOf(c);
        if (s) readAxes(host, c, s);
        return optimise();
      };
      const acts = { check, save: () => save(), test: () => test(), ask: askAboutChart, "reset-inputs": resetInputs, optimise: runOptimise };
      Object.assign(acts, { start: startTester, rig: runAsRig, "stop-replay": () => (stopChart(), renderPane()) });
      Object.assign(acts, { "clear-log": () => ((ed.log = []), renderPane()) });
      Object.assign(acts, { "to-code": () => showPane("code"), "to-versions": () => showPane("versions"), "to-tester": () => showPane("results") });
      return acts[act.dataset.act]?.();
    }
    const r = e.target.closest("[data-restore]");
    if (r) restore(r.dataset.restore);
  });
  $("edSide").addEventListener("change", (e) => {
    const host = e.target.closest("#edPane, #edDock") || $("edPane");
    const c = openChatRecord();
    if (e.target.matches("[data-ts]")) return testerSetting(c, e.target);
    const s = strategyOf(c);
    if (!s) return;
    if (e.target.matches("[data-input]")) {
      const values = { ...inputsFor(s) };
      const v = e.target.value.trim();
      if (v === "" || !Number.isFinite(Number(v))) delete values[e.target.dataset.input];
      else values[e.target.dataset.input] = Number(v);
      setInputs(s, values);
    } else if (e.target.matches("[data-ax]")) {
      readAxes(host, c, s);
      renderPane();
    }
  });
  $("edPane").addEventListener("keydown", (e) => {
    if (e.key !== "Tab" || !e.target.matches("textarea.ed-code")) return;
    e.preventDefault();
    e.target.setRangeText("  ", e.target.selectionStart, e.target.selectionEnd, "end");
    e.target.dispatchEvent(new Event("input"));
  });
  $("edPlus").addEventListener("click", () =>
    showMenu([
      ["Attach a chart picture", () => (showPane("chart"), setTimeout(askAboutChart, 300))],
      ["Import an MT4 / MT5 EA", () => $("edEaFile").click()],
    ]),
  );
  $("edEaFile").addEventListener("change", (e) => {
    if (e.target.files && e.target.files.length) importEa(e.target.files).finally(() => (e.target.value = ""));
  });
  $("edNavBtn").addEventListener("click", () => toggle("navHidden"));
  $("edNew").addEventListener("click", () => startChat());
  $("edNewFolder").addEventListener("click", newFolder);
  $("edSearch").value = ed.ui.q || "";
  $("edSearch").addEventListener("input", (e) => {
    ed.ui.q = e.target.value;
    saveUi();
    renderList();
  });
  for (const b of document.querySelectorAll("[data-navtab]")) {
    b.addEventListener("click", () => {
      ed.ui.navTab = b.dataset.navtab;
      saveUi();
      renderList();
    });
  }
  $("edList").addEventListener("click", (e) => {
    const m = e.target.closest("[data-menu]");
    if (m) return menuFor(m.dataset.menu);
    const fm = e.target.closest("[data-folder-menu]");
    if (fm) return folderMenu(fm.dataset.folderMenu);
    const s = e.target.closest("[data-strategy]");
    if (s) return openStrategyChat(s.dataset.strategy);
    const row = e.target.closest("[data-chat]");
    if (row && !e.target.closest("input")) openChat(row.dataset.chat);
  });
  $("edList").addEventListener("dblclick", (e) => {
    const row = e.target.closest("[data-chat]");
    const folder = e.target.closest("[data-folder]");
    if (row) ed.editing = { kind: "chat", id: row.dataset.chat };
    else if (folder && folder.dataset.folder) ed.editing = { kind: "folder", id: folder.dataset.folder };
    else return;
    renderList();
  });
  $("edList").addEventListener("keydown", (e) => {
    if (!e.target.matches("input.ed-rename")) return;
    if (e.key === "Enter") finishRename(e.target, true);
    else if (e.key === "Escape") finishRename(e.target, false);
  });
  $("edList").addEventListener("focusout", (e) => {
    if (e.target.matches("input.ed-rename") && ed.editing) finishRename(e.target, true);
  });
  $("edTitle").addEventListener("dblclick", () => {
    if (!openChatRecord()) return;
    ed.editing = { kind: "chat", id: ed.ui.chat };
    ed.ui.navHidden = false;
    renderFrame();
    renderList();
  });
  $("edMsgs").addEventListener("click", (e) => {
    const c = openChatRecord();
    if (c && e.target.closest("[data-stop]")) return coder.stop(c.id);
    if (c && e.target.closest("[data-retry]")) return send("", { retry: true });
    if (c && e.target.closest("[data-feedback]")) return openFeedback("", "editor", feedbackContext(c, store.get("edModel", "auto")));
    const choice = e.target.closest(".ws-card.wait [data-choice]");
    if (choice) {
      const card = choice.closest(".ws-card");
      return workspace.answer(card.dataset.id, choice.dataset.choice, card.querySelector(".ws-card-says")?.value || "");
    }
    const v = e.target.closest("[data-view]");
    if (c && v) return viewChange(v.dataset.view);
    const u = e.target.closest("[data-undo]");
    if (c && u) {
      coder.undo(c.id, u.dataset.undo);
      ed.codeDirty = false;
      return render();
    }
    const b = e.target.closest("[data-sugg]");
    if (!b) return;
    $("edInput").value = b.dataset.sugg;
    $("edInput").focus();
  });
  // A code-change card's fold-out stays as the trader left it, across renders and restarts.
  $("edMsgs").addEventListener(
    "toggle",
    (e) => {
      const card = e.target.closest && e.target.closest(".ed-msg.diff[data-card]");
      const c = openChatRecord();
      if (!card || !c || e.target.tagName !== "DETAILS") return;
      const id = card.dataset.card;
      const open = e.target.open;
      if (c.msgs.some((m) => m.id === id && !!m.open !== open)) changeChat(c.id, (x) => ({ ...x, msgs: x.msgs.map((m) => (m.id === id ? { ...m, open } : m)) }));
    },
    true,
  );
  $("edComposer").addEventListener("submit", (e) => {
    e.preventDefault();
    const c = openChatRecord();
    if (c && coder.running(c.id)) return coder.stop(c.id);
    send($("edInput").value);
  });
  $("edInput").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send(e.target.value);
    }
  });
  $("edInput").addEventListener("input", (e) => {
    e.target.style.height = "auto";
    e.target.style.height = `${Math.min(220, e.target.scrollHeight)}px`;
  });
  $("edSettings").addEventListener("click", async () => {
    store.set("openSettings", { sec: "editor", at: Date.now() });
    logLine("info", "Opened Settings > Tovik Editor in the trading window");
    if (globalThis.__TOVIK_HOST__) api.showMain().catch(() => {});
  });
  $("edPickers").addEventListener("click", (e) => {
    const b = e.target.closest("[data-pick]");
    if (b) chatSettings.openPicker(b.dataset.pick, b);
  });
  document.addEventListener("pointerdown", (e) => {
    if (chatSettings.pickerOpen && !e.target.closest(".ed-picker, [data-pick]")) chatSettings.closePicker();
  });
  $("edChatSet").addEventListener("click", () => chatSettings.toggle());
  dragSplit($("edNavSplit"), "navW", () => ({}));
  dragSplit($("edSideSplit"), "sideW", () => ({ navW: ed.ui.navHidden ? 0 : ed.ui.navW }));
  document.addEventListener("keydown", onKey);
  addEventListener("storage", onStorage);
}

function onKey(e) {
  const mod = e.ctrlKey || e.metaKey;
  const k = e.key;
  const act = mod && k.toLowerCase() === "s" ? () => save()
    : !mod && k === "F7" ? () => check()
    : !mod && k === "F5" ? () => test()
    : mod && k.toLowerCase() === "n" ? () => startChat()
    : mod && k.toLowerCase() === "b" ? () => toggle("navHidden")
    : mod && k.toLowerCase() === "j" ? () => showPane("log")
    : mod && k === "\\" ? () => toggle("sideHidden")
    : mod && k === "," ? () => chatSettings.toggle()
    : !mod && k === "Escape" && (chatSettings.isOpen() || chatSettings.pickerOpen) ? () => (chatSettings.close(), chatSettings.closePicker())
    : null;
  if (!act) return;
  e.preventDefault();
  act();
}

function onStorage(e) {
  const key = typeof e.key === "string" && e.key.startsWith("tovik.markets.") ? e.key.slice(14) : null;
  if (key === "editorOpen") handleOpenRequest();
  else if (key === "strategies") {
    renderList();
    renderFrame();
    if (!ed.codeDirty) renderPane();
  } else if (key === "edLayout") {
    const l = store.get("edLayout", "keep");
    if (l === "chat" || l === "chart") switchLayout(l);
  } else if (key === "theme") applyTheme();
  else if (key === "tester" && ed.ui.side === "results") renderPane();
}
