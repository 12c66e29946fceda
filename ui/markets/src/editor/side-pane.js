// The side pane: the tab shown, and each pane's content drawn from the open chat.
import { html, setContent } from "../kit/markup.js";
import { store } from "../store.js";
import { listVersions } from "../strategies/versions.js";
import { graphSvg, inputsHtml, optimiseHtml, runsHtml, settingsCard, testerTabs, tradesHtml } from "./tester.js";
import { PANES, sideKey } from "./panes.js";
import { showLibrary } from "./library-pane.js";
import { logHtml } from "./log-view.js";
import { countUp, lastTest, overviewHtml } from "./overview.js";
import { reportHtml, strategyOf, versionsHtml } from "./workbench.js";
import { chartPane, renderChart } from "./page-chart.js";
import { codeOf, paintGutter } from "./code-pane.js";
import { inputsFor } from "./testing.js";
import { optFor } from "./optimising.js";
import { $, ed, openChat, openChatRecord, page, saveUi, startChat, strategies } from "./state.js";

// In the chart layout the Tester is a dock under the chart and code: its tab shows or hides it.
export const docked = () => ed.ui.layout === "chart";

export function showPane(id, { fromTab = false } = {}) {
  if (!PANES.some((p) => p.id === id)) return;
  if (id === "results" && docked()) {
    ed.ui.dockHidden = fromTab ? !ed.ui.dockHidden : false;
    saveUi();
    page.renderFrame();
    paintDock(openChatRecord());
    return;
  }
  const next = sideKey(ed.ui, id);
  ed.ui.side = next.side;
  ed.ui.sideHidden = next.sideHidden;
  saveUi();
  page.renderFrame();
  renderPane();
}

export function renderPane() {
  paintMain();
  paintDock(openChatRecord());
}

// The Tester docked under the chart and code in the chart layout, unless its tab hid it.
function paintDock(c) {
  const dock = $("edDock");
  if (!dock) return;
  const shown = docked() && !ed.ui.dockHidden;
  dock.hidden = !shown;
  document.body.style.setProperty("--ed-dock-h", `${Number(ed.ui.dockH) > 0 ? Number(ed.ui.dockH) : 330}px`);
  if (shown) paintTester(dock, c);
  else dock.replaceChildren();
}

function paintTester(box, c) {
  const r = c ? ed.results.get(c.id) : null;
  const strategy = strategyOf(c);
  const overrides = inputsFor(strategy);
  const runs = strategy ? (store.get("runs", []) || []).filter((x) => x && x.strategy === strategy.id) : [];
  const tab = ed.ui.ttab || "report";
  const tester = store.get("tester", {});
  const range = tester && (tester.from || tester.to) ? `${tester.from || "the first bar"} to ${tester.to || "the last bar"} UTC` : "All the history";
  const report = ed.busy
    ? html`<p>Testing ${c ? `${c.symbol} ${c.tf}` : ""}</p><p class="muted">All bars and the unseen last 30%</p><p class="muted">${range}</p>`
    : !r
      ? html`<p class="muted">Not tested yet.</p>`
      : r.error
        ? html`<h3>The test did not run</h3><p>${r.error}</p>${r.hint ? html`<p class="muted">${r.hint}</p>` : ""}`
        : null;
  const body =
    tab === "inputs" ? inputsHtml(strategy && strategy.source, overrides)
    : tab === "optimise" ? optimiseHtml(strategy && strategy.source, optFor(c, strategy))
    : tab === "runs" ? runsHtml(runs)
    : report || (tab === "graph" ? graphSvg(r.report) : tab === "trades" ? tradesHtml(r.report) : reportHtml(r)); // prettier-ignore
  const symbols = ((ed.info && ed.info.symbols) || []).map((x) => x.name);
  const card = c ? settingsCard({ tester, symbol: c.symbol, tf: c.tf, symbols, busy: ed.busy, strategy, replaying: chartPane.replaying || chartPane.visual }) : "";
  setContent(box, html`${card}${testerTabs(r, { overrides: Object.keys(overrides).length, runs: runs.length, tab })}<div class="ed-tbody">${body}</div>`);
}

function paintMain() {
  const pane = PANES.find((p) => p.id === ed.ui.side) || PANES[1];
  setContent($("edPaneText"), pane.text);
  const box = $("edPane");
  if (box.dataset.pane !== pane.id && ed.chart) {
    chartPane.destroy();
    ed.chart = null;
    ed.chartKey = "";
    box.replaceChildren();
  }
  box.dataset.pane = pane.id;
  const c = openChatRecord();
  if (pane.id === "code") {
    const { strategy, code } = codeOf(c);
    const file = strategy ? html`${strategy.name}${ed.codeDirty ? " ● not saved" : ""}` : "No strategy in this chat yet: ask Tovik Coder, or type code and Save";
    const area = box.querySelector("textarea.ed-code");
    if (!area) {
      setContent(
        box,
        html`<div class="ed-codebar"><span class="ed-file"></span><button type="button" class="btn" data-act="check" title="F7">Check</button><button type="button" class="btn" data-act="save" title="Ctrl+S">Save</button><button type="button" class="btn primary" data-act="test" title="F5">Test</button></div><div class="ed-check muted" role="status"></div><div class="ed-codebox"><div class="ed-gutter" aria-hidden="true"></div><div class="ed-codewrap"><pre class="ed-hl" aria-hidden="true"></pre><textarea class="ed-code" spellcheck="false" wrap="off" aria-label="Strategy code"></textarea></div></div>`,
      );
      box.querySelector("textarea").addEventListener("scroll", (e) => {
        box.querySelector(".ed-gutter").scrollTop = e.target.scrollTop;
        const hl = box.querySelector(".ed-hl");
        hl.scrollTop = e.target.scrollTop;
        hl.scrollLeft = e.target.scrollLeft;
      });
      box.querySelector("textarea").addEventListener("input", (e) => {
        ed.codeDirty = true;
        ed.draft = e.target.value;
        paintGutter();
        setContent(box.querySelector(".ed-file"), html`${codeOf(openChatRecord()).strategy?.name ?? ""} ● not saved`);
      });
    }
    setContent(box.querySelector(".ed-file"), file);
    const ta = box.querySelector("textarea");
    // Unsaved edits outlive a trip to another pane.
    const want = ed.codeDirty && typeof ed.draft === "string" ? ed.draft : code;
    if (ta.value !== want) ta.value = want;
    paintGutter();
    return;
  }
  if (pane.id === "results") {
    paintTester(box, c);
    return;
  }
  if (pane.id === "chart") {
    renderChart(box, c);
    return;
  }
  if (pane.id === "versions") {
    setContent(box, versionsHtml(strategyOf(c)));
    return;
  }
  if (pane.id === "log") {
    setContent(box, logHtml(ed.log, ed.ui.con));
    return;
  }
  if (pane.id === "info") {
    const { strategy, code } = codeOf(c);
    const runs = strategy ? (store.get("runs", []) || []).filter((x) => x && x.strategy === strategy.id) : [];
    const test = c ? lastTest(ed.results.get(c.id), runs) : null;
    setContent(box, overviewHtml({ chat: c, strategy, code, versions: strategy ? listVersions(store, strategy.id).length : 0, test }));
    countUp(box, { reduced: matchMedia("(prefers-reduced-motion: reduce)").matches });
    return;
  }
  if (pane.id === "library") return showLibrary(box, { openStrategy: openStrategyChat });
  setContent(box, "");
}

// A strategy opens its chat, or starts one bound to it.
export function openStrategyChat(id) {
  const bound = ed.chats.find((c) => c.strategyId === id && !c.archived);
  if (bound) return openChat(bound.id);
  const st = strategies().find((x) => x.id === id);
  return startChat({ title: st ? st.name : "", strategyId: id });
}
