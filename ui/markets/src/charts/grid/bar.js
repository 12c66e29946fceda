// The chart bar above the charts: Now, the layout menu, the arrangements of free windows and the
// links; at its end a place where other parts put their switches.
import { svg } from "../../kit/icons.js";
import { html } from "../../kit/markup.js";
import { menu } from "../../kit/pop.js";
import * as R from "../rules.js";
import { calls, free, grid, st } from "./state.js";

export function mountBar(host) {
  const bar = document.createElement("div");
  bar.id = "cbar";
  bar.className = "cbar";
  st.bar = document.createElement("div");
  st.bar.className = "cbar-main";
  // Other parts put their switches here (the trade box's); the grid never repaints it.
  const extra = document.createElement("div");
  extra.id = "cbarExtra";
  extra.className = "cbar-extra";
  bar.append(st.bar, extra);
  // Above the row of the tool strip and the charts.
  const row = host.closest(".chart-row") || host;
  row.parentElement.insertBefore(bar, row);
  st.bar.addEventListener("click", onBarClick);
}

const ARRANGE = [
  ["cascade", "Cascade", "cascade"],
  ["tile", "Tile", "tile"],
  ["cols", "Tile side by side", "tilev"],
  ["rows", "Tile stacked", "tileh"],
];
const LINKS = [
  ["symbol", "symbol"],
  ["interval", "timeframe"],
  ["cross", "crosshair"],
];

export function paintBar() {
  if (!st.bar) return;
  const l = R.layoutOf(st.layout);
  const parts = [
    html`<button type="button" class="cb-btn" data-act="now" title="Now (End)">${svg("live")}<span>Now</span></button>`,
    html`<button type="button" class="cb-btn" data-act="layout" title="How many charts, and how they sit (Alt+1 to Alt+${R.LAYOUT_ORDER.length})">${svg(l.icon)}<span>${l.name}</span></button>`,
  ];
  if (free()) for (const [m, t, i] of ARRANGE) parts.push(html`<button type="button" class="cb-btn" data-arrange="${m}" title="${t}" aria-label="${t}">${svg(i)}</button>`);
  if (grid.all.length > 1) {
    for (const [k, word] of LINKS) {
      const onNow = st.links[k];
      parts.push(
        html`<button type="button" class="cb-btn cb-link${onNow ? " on" : ""}" data-link="${k}" title="${onNow ? "Linked" : "Link"}: same ${word} on every chart" aria-pressed="${onNow}">${svg("link")}<span>${word}</span></button>`,
      );
    }
  }
  st.bar.innerHTML = html`${parts}`.html;
}

export function layoutItems() {
  return R.LAYOUT_ORDER.map((id, i) => {
    const l = R.layoutOf(id);
    return { label: l.name + (id === st.layout ? "  ·  now" : ""), key: `Alt+${i + 1}`, icon: l.icon, action: () => calls.setLayout(id) };
  });
}

function onBarClick(e) {
  const b = e.target.closest("button");
  if (!b) return;
  if (b.dataset.arrange) return calls.arrange(b.dataset.arrange);
  if (b.dataset.link) return calls.setLink(b.dataset.link, !st.links[b.dataset.link]);
  if (b.dataset.act === "now") grid.activePane?.chart.goLive();
  if (b.dataset.act === "layout") {
    const r = b.getBoundingClientRect();
    menu(r.left, r.bottom + 4, layoutItems());
  }
}
