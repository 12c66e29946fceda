// The Creator page: the trader's plug-ins as cards with live previews, or ideas to start from.
import { ago, emit, on, S } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { svg } from "../kit/icons.js";
import { download } from "../kit/files.js";
import { addPage } from "../app/nav.js";
import { exportName, KINDS } from "./plugin-host.js";
import { PluginHost } from "./instance.js";

export const IDEAS = [
  ["calendar", "Today's high-impact news for my markets", "a tile with the next releases and how my pairs moved on the last ones"],
  ["candles", "Mark the London and New York opens", "vertical lines on my charts at each session open, with the first-hour range"],
  ["hline", "Yesterday's high, low and close", "drawn on every chart I open, labelled, updated at midnight"],
  ["wallet", "My day at a glance", "a start screen with today's P/L, open trades and what my rigs are waiting for"],
  ["bell", "Spread warning", "a badge on the chart when the spread is wider than usual for this hour"],
  ["clock", "Session countdown", "how long until the next session opens, in the corner of the chart"],
];
const FOOT =
  "Plugins run sealed: they read your markets, balance and positions (never your account number or login), draw on the chart and can suggest an order card. They cannot trade, change a setting or reach the internet.";

const byId = (id) => document.getElementById(id);
const ask = (text) => emit("ind:ask", { text });
const theme = () => (document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark");
let previews = [];

function section() {
  let sec = byId("p-creator");
  if (!sec) {
    sec = document.createElement("section");
    sec.id = "p-creator";
    sec.className = "page";
    // Made by the first render, after the pages were shown or hidden.
    sec.hidden = S.page !== "creator";
    document.querySelector(".pages")?.append(sec);
    wire(sec);
  }
  return sec;
}

function card(p) {
  const count = p.versions.length;
  return html`<article class="pl-card" data-id="${p.id}">
    <header class="pl-card-head">
      <h3 class="pl-name">${p.name}</h3>
      <label class="pl-switch" title="${p.on ? "On: it shows where it belongs" : "Off"}"><input type="checkbox" data-act="on"${p.on ? html` checked` : ""}></label>
    </header>
    <p class="pl-meta muted small">${KINDS[p.kind]} · v${p.cur}${count > 1 ? ` of ${count}` : ""} · ${ago(p.at)}</p>
    <p class="pl-desc">${p.desc}</p>
    <div class="pl-preview"></div>
    <div class="pl-actions">
      <button type="button" class="btn" data-act="change">Ask Tovik to change it</button>
      ${count > 1 ? html`<select data-act="version" aria-label="Version">${p.versions.map((v) => html`<option value="${v.v}"${v.v === p.cur ? html` selected` : ""}>v${v.v}</option>`)}</select>` : ""}
      <button type="button" class="btn icon" data-act="export" title="Save it as a file">${svg("download")}</button>
      <button type="button" class="btn icon" data-act="delete" title="Delete">${svg("trash")}</button>
    </div>
  </article>`;
}

function layout(list) {
  return html`<div class="creator">
    <header class="pl-head">
      <div><h2>Creator</h2><p class="muted">Make Tovik Markets yours: tiles, a start screen and chart marks that Tovik builds from your words.</p></div>
      <div class="pl-page-acts">
        <label class="btn">Import<input type="file" id="plImport" accept=".json,application/json" hidden></label>
        <button type="button" class="btn primary" data-act="build">Ask Tovik to build one</button>
      </div>
    </header>
    ${list.length
      ? html`<div class="pl-grid">${list.map(card)}</div>`
      : html`<section class="pl-ideas"><h3>Start from an idea</h3><p class="muted">Pick one and Tovik writes it, tests it, and you turn it on here. Or say your own with Ask Tovik.</p>
        <div class="pl-idea-grid">${IDEAS.map(([icon, title, detail], i) => html`<button type="button" class="pl-idea" data-idea="${i}">${svg(icon)}<b>${title}</b><span class="muted small">${detail}</span></button>`)}</div></section>`}
    <p class="pl-foot muted small">${FOOT}</p>
  </div>`;
}

export function render() {
  const sec = section();
  for (const el of previews) PluginHost.unmount(el);
  previews = [];
  const list = PluginHost.list();
  sec.innerHTML = layout(list).html;
  // Every plug-in, on or off, runs its preview.
  for (const p of list) {
    const box = sec.querySelector(`.pl-card[data-id="${CSS.escape(p.id)}"] .pl-preview`);
    if (box) PluginHost.mount(p, box, { theme: theme() }).then((el) => el && previews.push(el));
  }
}

function wire(sec) {
  // Only the trader's own hand turns a plug-in on: a click a script raises toggles nothing, and a
  // change event it makes up is undone below.
  sec.addEventListener(
    "click",
    (e) => {
      if (!e.isTrusted && e.target.matches && e.target.matches('input[data-act="on"]')) e.preventDefault();
    },
    true,
  );
  sec.addEventListener("click", async (e) => {
    const idea = e.target.closest("[data-idea]");
    if (idea) {
      const [, title, detail] = IDEAS[Number(idea.dataset.idea)];
      return ask(`Build me a plugin: ${title}: ${detail}`);
    }
    const btn = e.target.closest("button[data-act]");
    if (!btn) return;
    if (btn.dataset.act === "build") return ask("Build me a plugin that ");
    const p = PluginHost.get(btn.closest(".pl-card")?.dataset.id);
    if (!p) return;
    if (btn.dataset.act === "change") return ask(`Change my plugin "${p.name}": `);
    if (btn.dataset.act === "export") return download(exportName(p.name), PluginHost.exportJson(p.id), "application/json");
    if (btn.dataset.act === "delete") {
      const yes = await dialog({
        title: `Delete ${p.name}?`,
        body: "All its versions go. Export it first to keep a copy.",
        buttons: [
          { label: "Cancel", value: false },
          { label: "Delete", value: true, style: "danger" },
        ],
      });
      if (yes) PluginHost.remove(p.id);
    }
  });
  sec.addEventListener("change", async (e) => {
    const t = e.target;
    if (t.id === "plImport") {
      const file = t.files && t.files[0];
      if (!file) return;
      const r = PluginHost.importJson(await file.text());
      toast(r.ok ? `${r.plugin.name} imported. Turn it on when you want it.` : r.error, r.ok ? "ok" : "err", 3500);
      t.value = "";
      return render();
    }
    const id = t.closest(".pl-card")?.dataset.id;
    if (!id) return;
    if (t.dataset.act === "on") {
      if (!e.isTrusted) {
        t.checked = !t.checked;
        return;
      }
      PluginHost.setOn(id, t.checked);
      toast(t.checked ? "On." : "Off.", "", 1600);
    } else if (t.dataset.act === "version") {
      PluginHost.revert(id, Number(t.value));
    }
  });
}

// A burst of changes renders once: every render stages a page per preview, and a page staged for
// a frame that a newer render replaced is never fetched, so it would hold a place for 120 s.
let queued = false;
on("plugins", () => {
  if (!queued) {
    queued = true;
    setTimeout(() => {
      queued = false;
      const sec = byId("p-creator");
      if (S.page === "creator" && sec && !sec.hidden && !sec.contains(document.activeElement)) render();
    }, 0);
  }
  emit("plugins:tab");
});

addPage("creator", { render });
