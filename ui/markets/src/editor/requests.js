// What the trading window asks of the editor: jobs for Tovik Coder and requests to open a strategy.
import { jobs, take } from "./link.js";
import { coder } from "./page-coder.js";
import { render } from "./frame.js";
import { showPane } from "./side-pane.js";
import { test } from "./testing.js";
import { changeChat, ed, logLine, openChat, openChatRecord, saveFolders, startChat, strategies } from "./state.js";

// Jobs the trading window's assistant hands over: each new one becomes a chat in "From Tovik".
export function takeJobs(list) {
  for (const j of list.filter((x) => x.status === "new")) {
    jobs.update(j.id, { status: "taken" });
    let folder = ed.folders.find((f) => f.name === "From Tovik");
    if (!folder) {
      folder = { id: `f${Date.now().toString(36)}`, name: "From Tovik", open: true };
      ed.folders = [...ed.folders, folder];
      saveFolders();
    }
    const want = String(j.strategy ?? "").toLowerCase();
    const s = want ? strategies().find((x) => x.id === j.strategy || x.name.toLowerCase() === want) : null;
    const c = startChat({ folder: folder.id, title: String(j.brief).slice(0, 48), strategyId: s ? s.id : null, symbol: j.symbol || "EURUSD", tf: j.timeframe || "M15", job: j.id, brief: j.brief });
    logLine("info", "A job arrived from Tovik in the trading window");
    coder.send(c.id, { text: j.brief, hub: true }).finally(render);
  }
}

// An open request from the trading window: honoured once while fresh (a minute counts).
export function handleOpenRequest() {
  const r = take("editorOpen", "strategy", { inclusive: true });
  if (!r) return;
  const id = String(r.strategy);
  const bound = ed.chats.filter((c) => c.strategyId === id && !c.archived).sort((a, b) => b.at - a.at)[0];
  if (bound) openChat(bound.id);
  else {
    const s = strategies().find((x) => x.id === id);
    startChat({ title: s ? s.name : id, strategyId: id });
    showPane("code");
  }
  const c = openChatRecord();
  if (c && (r.symbol || r.timeframe)) {
    changeChat(c.id, (x) => ({ ...x, symbol: r.symbol || x.symbol, tf: r.timeframe || x.tf }));
    render();
  }
  if (r.show === "results") {
    showPane("results");
    const open = openChatRecord();
    if (open && !ed.results.has(open.id)) test({ quiet: true });
  }
}
