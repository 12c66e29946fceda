// The tab strip under the charts: a tab for every chart and where it is shown, the "+N" of the
// tabs past its end, the new-chart and workspace buttons, a tab's menu.
import { svg } from "../../kit/icons.js";
import { html } from "../../kit/markup.js";
import { menu } from "../../kit/pop.js";
import { byId, calls, grid, st, tabById, wsName } from "./state.js";

export function mountStrip() {
  st.strip = byId("ctabs");
  if (st.strip) {
    st.strip.hidden = false;
    st.list = document.createElement("div");
    st.list.className = "ctab-list";
    st.tail = document.createElement("div");
    st.tail.className = "ctab-tail";
    st.strip.prepend(st.list, st.tail);
    st.list.addEventListener("click", onStripClick);
    st.list.addEventListener("auxclick", onStripClick);
    st.list.addEventListener("contextmenu", onStripMenu);
    st.list.addEventListener("wheel", (e) => {
      st.list.scrollLeft += e.deltaY || e.deltaX;
      e.preventDefault();
      paintOverflow();
    });
    st.tail.addEventListener("click", onStripClick);
  }
}

export function paintStrip() {
  if (!st.list) return;
  const active = grid.activePane;
  const parts = st.tabs.map((t) => {
    const pane = grid.all.find((p) => p.cfg.id === t.id);
    const where = pane ? (pane.floating ? "In a floating window" : "Shown in the grid") : "Click to show";
    const cls = `ctab${pane ? " shown" : ""}${active && active.cfg.id === t.id ? " on" : ""}`;
    return html`<button type="button" class="${cls}" data-tab="${t.id}" title="${where} · right-click for more">${pane && pane.floating ? svg("windows") : ""}<b>${t.symbol}</b><span>${t.tf}</span><span class="ctab-x" data-close="${t.id}" title="Close chart">${svg("x")}</span></button>`;
  });
  st.list.innerHTML = html`${parts}`.html;
  st.tail.innerHTML = html`<button type="button" class="ctab-more" data-more hidden></button><button type="button" class="ctab-add" data-add title="New chart (a copy of the active one)">${svg("plus")}</button><button type="button" class="ctab-ws" data-ws title="Workspaces">${svg("stack")}<span>${wsName()}</span></button>`.html;
  paintOverflow();
}

// Tabs past the strip's visible end are listed by the "+N" button.
function hiddenTabs() {
  const edge = st.list.getBoundingClientRect().right;
  return [...st.list.children].filter((el) => el.getBoundingClientRect().right > edge + 1).map((el) => el.dataset.tab);
}

function paintOverflow() {
  const more = st.tail && st.tail.querySelector("[data-more]");
  if (!more) return;
  const n = hiddenTabs().length;
  more.hidden = !n;
  more.textContent = `+${n}`;
}

function onStripClick(e) {
  const x = e.target.closest("[data-close]");
  const b = e.target.closest("button");
  if (!b) return;
  if (x) return calls.closeTab(x.dataset.close);
  if (b.dataset.tab) {
    if (e.type === "auxclick") return e.button === 1 && calls.closeTab(b.dataset.tab);
    return calls.showTab(b.dataset.tab);
  }
  if ("add" in b.dataset) return grid.activePane && calls.duplicate(grid.activePane.cfg.id);
  if ("ws" in b.dataset) return calls.wsMenu(b);
  if ("more" in b.dataset) {
    const r = b.getBoundingClientRect();
    const items = hiddenTabs().map((id) => {
      const t = tabById(id);
      return { label: `${t.symbol} ${t.tf}`, action: () => calls.showTab(id) };
    });
    const m = menu(r.left, r.top, items);
    m.style.top = `${Math.max(6, r.top - m.getBoundingClientRect().height - 4)}px`;
  }
}

function onStripMenu(e) {
  const b = e.target.closest("[data-tab]");
  if (!b) return;
  e.preventDefault();
  const id = b.dataset.tab;
  menu(e.clientX, e.clientY, [
    { label: "Show here", action: () => calls.showTab(id) },
    { label: "Open in a floating window", action: () => calls.openFloat(id) },
    { label: "Duplicate", action: () => calls.duplicate(id) },
    "-",
    { label: "Close chart", danger: true, action: () => calls.closeTab(id) },
  ]);
}
