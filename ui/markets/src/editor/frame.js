// The editor window's frame: the header, the pickers, the tabs, the widths and the layout, and the
// paint of the whole page.
import { html, setContent } from "../kit/markup.js";
import { store } from "../store.js";
import { setChartPalette } from "../chart/chart.js";
import { themePalette } from "../chart/model.js";
import { gaugeHtml } from "./chat-settings.js";
import { PANES } from "./panes.js";
import { renderMessages } from "./conversation.js";
import { paintWorking } from "./page-coder.js";
import { chatSettings, renderList } from "./chat-list.js";
import { renderPane } from "./side-pane.js";
import { $, ed, openChatRecord, saveUi, strategies } from "./state.js";

// A tab is lit while its pane shows; in the chart layout the Tester's while its dock shows.
const tabOn = (id) => (id === "results" && ed.ui.layout === "chart" ? !ed.ui.dockHidden : !ed.ui.sideHidden && ed.ui.side === id);

export function renderFrame() {
  const c = openChatRecord();
  $("edTitle").textContent = c ? c.title : "Tovik Editor";
  const s = c && c.strategyId ? strategies().find((x) => x.id === c.strategyId) : null;
  $("edChip").hidden = !(s && s.name !== c.title);
  $("edChip").textContent = s ? s.name : "";
  $("edMarket").textContent = ed.picture ? "chart picture attached" : "";
  chatSettings.paintPickers($("edPickers"));
  setContent($("edGauge"), c ? gaugeHtml(c) : "");
  paintWorking();
  chatSettings.paint();
  document.body.classList.toggle("nav-hidden", !!ed.ui.navHidden);
  document.body.classList.toggle("side-hidden", !!ed.ui.sideHidden);
  document.body.dataset.layout = ed.ui.layout === "chart" ? "chart" : "chat";
  document.body.style.setProperty("--ed-nav-w", `${ed.ui.navW}px`);
  if (ed.ui.sideW > 0) document.body.style.setProperty("--ed-side-w", `${ed.ui.sideW}px`);
  setContent(
    $("edTabs"),
    html`${PANES.map((p) => html`<button type="button" data-pane="${p.id}" class="${tabOn(p.id) ? "on" : ""}">${p.title}</button>`)}`,
  );
}

export function render() {
  renderFrame();
  renderList();
  renderMessages();
  renderPane();
}

export function toggle(key) {
  ed.ui[key] = !ed.ui[key];
  saveUi();
  renderFrame();
}

export function switchLayout(layout) {
  ed.ui.layout = layout === "chart" ? "chart" : "chat";
  if (ed.ui.layout === "chart" && (ed.ui.side === "info" || ed.ui.side === "results")) ed.ui.side = "chart";
  saveUi();
  render();
}

export function applyTheme() {
  const t = store.get("theme", "black");
  if (t === "tovik" || typeof t !== "string") delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = t;
  setChartPalette(themePalette());
}
