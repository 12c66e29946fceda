// The pane's "Indicators" pop-up: the instances on the chart with their live inputs and readings,
// search, the own studies with their report cards, and the classic catalogue. It edits the pane's
// tab and hands it to the grid; the grid is reached only through hooks.grid.
import { api } from "../api.js";
import { emit, on, S, store, uid } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, placePop, toast } from "../kit/pop.js";
import { outsideClose } from "./study-pop.js";
import { registerCatalogue, CATALOGUE, GROUPS } from "../chart/catalogue.js";
import { bumpCustomVersion, lineColor, studyDef, studyLabel } from "../chart/studies.js";
import { customList, duplicate, loadAll, remove as removeCustom, setRepaint } from "../indworker/runner.js";
import { TYPE_PREFIX } from "../indworker/checks.js";
import { tfName } from "../chart/model.js";
import { readingOf } from "../chart/readings.js";
import { explainMessage, readDefaults, readRef, takeInput, toggleStudy } from "./study-rules.js";
import { openSettings } from "./indicator-settings.js";
import { openChartStyle, setStyleHooks } from "./chart-style.js";
import { openReportCard } from "./report-cards.js";
import { navHooks, repaintNav } from "./navigator.js";

let hooksRef = null;
const grid = () => (hooksRef && hooksRef.grid) || null;

// After a change of the pane's studies: the grid redraws, saves and tells; without one the chart
// takes the list itself.
let applying = false;
export function applyStudies(pane) {
  const g = grid();
  applying = true;
  try {
    if (g && typeof g.applyStudies === "function") g.applyStudies(pane);
    else if (pane.chart) pane.chart.setIndicators(pane.cfg.indicators);
  } finally {
    applying = false;
  }
}

export const refsOf = (pane) => (Array.isArray(pane.cfg.indicators) ? pane.cfg.indicators : (pane.cfg.indicators = []));
export const paneSymbol = (pane) => pane.cfg.symbol || (pane.chart && pane.chart.symbol) || "";
export const paneTf = (pane) => tfName((pane.chart && pane.chart.tf) || 900);
export const sampleMode = () => !!(S.info && S.info.mode === "sample");

// Adds a study to a pane with the stored defaults of its id (an own study on it is removed).
export function addStudy(pane, id, inputs, style) {
  const defaults = readDefaults(store.get("indDefaults", {}), id);
  pane.cfg.indicators = toggleStudy(refsOf(pane), id, { inputs, style, defaults, newId: `${id}-${uid()}` });
  applyStudies(pane);
}

let signedIn = null;
async function authState() {
  try {
    const a = await api.auth();
    signedIn = !!(a && a.signed_in);
  } catch (_) {
    signedIn = false;
  }
  return signedIn;
}

// ---- the pop-up

let open = null;

export function closeIndicatorMenu() {
  if (!open) return;
  const o = open;
  open = null;
  o.end();
  o.el.remove();
}

export function openIndicatorMenu(pane, anchor) {
  if (open && open.pane === pane) return closeIndicatorMenu();
  closeIndicatorMenu();
  const el = document.createElement("div");
  el.className = "ind-pop";
  el.setAttribute("role", "dialog");
  el.setAttribute("aria-label", "Indicators");
  document.body.append(el);
  const state = { pane, el, query: "", asking: new Set(), end: () => {} };
  open = state;
  render(state);
  if (anchor) placePop(el, anchor);
  state.end = outsideClose(el, anchor, () => open === state && closeIndicatorMenu());
  el.addEventListener("click", (e) => onClick(state, e));
  el.addEventListener("input", (e) => onInput(state, e));
  authState().then(() => open === state && renderReadings(state));
  const search = el.querySelector(".ind-search");
  if (search) search.focus();
  return el;
}

const dotsOf = (def, ref) =>
  (def && def.lines && def.lines.length ? def.lines.slice(0, 3).map((_, k) => lineColor(def, ref, k)) : [def ? lineColor(def, ref, 0) : "#64748b"]).map(
    (c) => html`<i class="ind-dot" style="background:${c}"></i>`,
  );

function instanceRow(state, ref) {
  const def = studyDef(ref.type);
  const label = def ? studyLabel(def, ref) : ref.type;
  const inputs = def
    ? Object.keys(def.params || {}).map(
        (k) => html`<input class="ind-input" type="number" min="0" step="any" data-ref="${ref.id}" data-param="${k}" value="${(ref.params || {})[k] ?? def.params[k]}" aria-label="${k}">`,
      )
    : [];
  return html`<div class="ind-row${ref.hidden ? " hidden" : ""}" data-row="${ref.id}">
    <button type="button" class="ind-eye" data-act="eye" data-ref="${ref.id}" title="${ref.hidden ? "Show" : "Hide"}">${ref.hidden ? "◌" : "◉"}</button>
    <button type="button" class="ind-name" data-act="settings" data-ref="${ref.id}" title="Settings: inputs, colours, line style, timeframes">${dotsOf(def, ref)}<span>${label}</span></button>
    <span class="ind-inputs">${inputs}</span>
    <button type="button" class="ind-ask" data-act="ask" data-ref="${ref.id}" title="Ask Tovik: what it measures and what it shows now">?</button>
    <button type="button" class="ind-gear" data-act="settings" data-ref="${ref.id}" title="Settings">⚙</button>
    <button type="button" class="ind-remove" data-act="remove" data-ref="${ref.id}" title="Remove this copy">×</button>
  </div><div class="ind-reading" data-reading="${ref.id}" ${state.asking.has(ref.id) ? "" : "hidden"}></div>`;
}

function matches(q, id, def) {
  if (!q) return true;
  const s = q.toLowerCase();
  return id.toLowerCase().includes(s) || def.name.toLowerCase().includes(s) || (def.desc || "").toLowerCase().includes(s);
}

function onChart(refs, id) {
  const n = refs.filter((r) => r.type === id).length;
  return n ? `on this chart${n > 1 ? ` ×${n}` : ""} · add another` : "";
}

function render(state) {
  const { pane, el } = state;
  const refs = refsOf(pane);
  const q = state.query;
  const total = Object.keys(CATALOGUE).length + customCount();
  const own = Object.entries(CATALOGUE).filter(([id, d]) => d.tovik && matches(q, id, d));
  const groups = GROUPS.map(([title, ids]) => [title, ids.filter((id) => matches(q, id, CATALOGUE[id]))]).filter(([, ids]) => ids.length);
  const rows = refs.map(readRef).filter(Boolean);
  const customs = customList().filter((r) => matches(q, TYPE_PREFIX + r.id, r));
  el.innerHTML = html`<div class="ind-head">Indicators</div>
    <section class="ind-sec ind-on"><h4>On this chart</h4>${rows.length ? rows.map((r) => instanceRow(state, r)) : html`<p class="ind-empty">None yet. Add one below.</p>`}</section>
    <input class="ind-search" type="search" placeholder="Search ${total} indicators" value="${q}" aria-label="Search indicators">
    <div class="ind-list">
    ${customSection(refs, customs, q)}
    ${
      own.length
        ? html`<section class="ind-sec ind-own"><h4>Tovik studies <span class="ind-tag">ours</span></h4>${own.map(
            ([id, d]) => html`<div class="ind-ownrow"><button type="button" class="ind-toggle${refs.some((r) => r.type === id) ? " on" : ""}" data-act="own" data-id="${id}" aria-pressed="${refs.some((r) => r.type === id)}"><b>${d.name}</b><span>${d.desc}</span></button><button type="button" class="ind-card" data-act="card" data-id="${id}" title="How it behaved on the bars loaded">Report card</button></div>`,
          )}</section>`
        : ""
    }
    ${groups.map(
      ([title, ids]) =>
        html`<section class="ind-sec ind-group"><h4>${title}</h4><div class="ind-grid">${ids.map((id) => {
          const d = CATALOGUE[id];
          const here = onChart(refs, id);
          return html`<button type="button" class="ind-add" data-act="add" data-id="${id}" title="${here ? "On this chart: click to add another copy" : d.desc}"><b>${d.name}</b><span>${here || (d.kind === "pane" ? "own pane" : "on price")}</span></button>`;
        })}</div></section>`,
    )}
    </div>`.html;
  renderReadings(state);
}

const customCount = () => customList().length;

// "Made by Tovik for you": the assistant writes them; each can be added, changed, copied or deleted.
function customSection(refs, list, q) {
  if (q && !list.length) return "";
  const items = list.map((r) => {
    const type = TYPE_PREFIX + r.id;
    return html`<div class="ind-custom" data-custom="${type}">
      <button type="button" class="ind-add" data-act="custom-add" data-id="${type}"><b>${r.name}</b><span>${onChart(refs, type) || r.desc || "Made by Tovik for you"}</span></button>
      <button type="button" class="btn small" data-act="custom-change" data-id="${type}">Change it with Tovik</button>
      <button type="button" class="btn small" data-act="custom-copy" data-id="${type}">Duplicate</button>
      <button type="button" class="btn small" data-act="custom-delete" data-id="${type}">Delete it everywhere</button>
    </div>`;
  });
  return html`<section class="ind-sec ind-mine"><h4>Made by Tovik for you</h4>
    <button type="button" class="btn small" data-act="custom-new" title="Describe an indicator; Tovik writes it, checks it on these bars and puts it on the chart">New with Tovik</button>
    ${items.length ? items : html`<p class="ind-empty">Describe any indicator, even one no platform has: Tovik writes it for you.</p>`}</section>`;
}

// Every chart and stored tab loses the indicator, then the store and the table do.
async function deleteCustom(type, from) {
  const rec = customList().find((r) => TYPE_PREFIX + r.id === type);
  if (!rec) return;
  const ok = await dialog({
    title: `Delete ${rec.name}?`,
    body: "It goes from every chart and from your list. Tovik can write it again from a description.",
    buttons: [
      { label: "Cancel", value: null },
      { label: "Delete", value: true, style: "primary" },
    ],
  });
  if (!ok) return;
  const g = grid();
  const shown = new Set();
  for (const pane of (g && g.all) || [from]) {
    shown.add(pane.cfg);
    if (!refsOf(pane).some((r) => r.type === type)) continue;
    pane.cfg.indicators = refsOf(pane).filter((r) => r.type !== type);
    applyStudies(pane);
  }
  const tabs = g && typeof g.tabs === "function" ? g.tabs() : [];
  let hidden = false;
  for (const tab of tabs) {
    if (shown.has(tab) || !Array.isArray(tab.indicators) || !tab.indicators.some((r) => r && r.type === type)) continue;
    tab.indicators = tab.indicators.filter((r) => !r || r.type !== type);
    hidden = true;
  }
  if (hidden && typeof g.save === "function") g.save();
  removeCustom(type);
  toast(`${rec.name} deleted.`, "ok");
  if (open) render(open);
}

function renderReadings(state) {
  const { pane, el } = state;
  for (const box of el.querySelectorAll("[data-reading]")) {
    const ref = refsOf(pane).find((r) => r.id === box.dataset.reading);
    if (!ref || !state.asking.has(ref.id)) continue;
    const def = studyDef(ref.type);
    box.hidden = false;
    const bars = pane.chart ? pane.chart.bars.toBars() : [];
    let reading = null;
    if (def) {
      try {
        reading = readingOf(def, ref, bars, def.calc(bars, { ...def.params, ...(ref.params || {}) }), pane.chart ? pane.chart.digits : 5);
      } catch (_) {
        reading = null;
      }
    }
    const where = `${paneSymbol(pane)} ${paneTf(pane)} · from the bars on this chart${sampleMode() ? " · sample data" : ""}`;
    const foot =
      signedIn === true
        ? html`<button type="button" class="btn small" data-act="explain" data-ref="${ref.id}">Ask Tovik to explain</button>`
        : signedIn === false
          ? html`<p class="ind-muted">Sign in with Tovik for a written explanation.</p>`
          : "";
    box.innerHTML = html`<p class="ind-about">${(def && (def.about || def.desc)) || ""}</p>${
      reading ? html`<ul class="ind-lines">${reading.lines.map((l) => html`<li>${l}</li>`)}</ul>` : html`<p class="ind-muted">Not enough bars loaded yet.</p>`
    }<p class="ind-where">${where}</p>${foot}`.html;
  }
}

function onClick(state, e) {
  const b = e.target.closest("[data-act]");
  if (!b) return;
  const { pane } = state;
  const refs = refsOf(pane);
  const ref = b.dataset.ref ? refs.find((r) => r && r.id === b.dataset.ref) : null;
  switch (b.dataset.act) {
    case "eye":
      if (!ref) return;
      ref.hidden = !ref.hidden;
      applyStudies(pane);
      break;
    case "settings":
      if (ref) openSettings(pane, refs.indexOf(ref), { apply: applyAndShow });
      return;
    case "ask":
      if (!ref) return;
      if (state.asking.has(ref.id)) state.asking.delete(ref.id);
      else state.asking.add(ref.id);
      break;
    case "remove":
      pane.cfg.indicators = refs.filter((r) => r !== ref);
      applyStudies(pane);
      break;
    case "explain": {
      const def = ref && studyDef(ref.type);
      if (!def) return;
      emit("ind:explain", { pane, ref, text: explainMessage(def, ref, ref.type, paneSymbol(pane), paneTf(pane)) });
      return;
    }
    case "own":
    case "add":
      addStudy(pane, b.dataset.id);
      break;
    case "card":
      openReportCard(pane, b.dataset.id);
      return;
    case "custom-new":
      closeIndicatorMenu();
      emit("ind:ask", { pane, text: "Make me an indicator that " });
      return;
    case "custom-change": {
      const rec = customList().find((r) => TYPE_PREFIX + r.id === b.dataset.id);
      if (!rec) return;
      closeIndicatorMenu();
      emit("ind:ask", { pane, text: `Change my indicator "${rec.name}" (${rec.id}): ` });
      return;
    }
    case "custom-add":
      if (!studyDef(b.dataset.id)) return;
      addStudy(pane, b.dataset.id);
      break;
    case "custom-copy":
      duplicate(b.dataset.id);
      break;
    case "custom-delete":
      deleteCustom(b.dataset.id, pane);
      return;
    default:
      return;
  }
  render(state);
}

function onInput(state, e) {
  const t = e.target;
  if (t.classList.contains("ind-search")) {
    state.query = t.value;
    const at = t.selectionStart;
    render(state);
    const s = state.el.querySelector(".ind-search");
    s.focus();
    s.setSelectionRange(at, at);
    return;
  }
  if (!t.dataset.param) return;
  const ref = refsOf(state.pane).find((r) => r && r.id === t.dataset.ref);
  const def = ref && studyDef(ref.type);
  if (!def) return;
  const k = t.dataset.param;
  const last = (ref.params || {})[k] ?? def.params[k];
  const v = takeInput(def.params[k], t.value, last);
  if (v === last) return;
  ref.params = { ...(ref.params || {}), [k]: v };
  applyStudies(state.pane);
  renderReadings(state);
}

function applyAndShow(pane) {
  applyStudies(pane);
  refreshIndicatorMenu(pane);
}

// Redraws an open pop-up when its pane's studies changed elsewhere (the settings dialog).
export function refreshIndicatorMenu(pane) {
  if (open && (!pane || open.pane === pane)) render(open);
}

// ---- the part

// The studies part fills the grid's assignable study members.
function attach(g) {
  if (!g || g.__studies) return;
  g.__studies = true;
  g.indicatorMenu = (pane, anchor) => openIndicatorMenu(pane, anchor);
  g.indicatorSettings = (pane, index) => openSettings(pane, index, { apply: applyAndShow });
  g.addIndicator = (pane, id) => addStudy(pane, id);
  g.chartStyle = (pane, anchor) => openChartStyle(pane, anchor || (pane.head && pane.head.querySelector('[data-act="more"]')));
}

export function startStudies(hooks) {
  hooksRef = hooks;
  setStyleHooks(hooks);
  registerCatalogue();
  // Saved custom indicators join the table; each chart run of one marks every chart dirty.
  setRepaint(bumpCustomVersion);
  loadAll();
  // The Navigator's study sections read the same table, with the report cards beside the own studies.
  navHooks.reportCard = (pane, id) => openReportCard(pane, id);
  repaintNav();
  attach(grid());
  for (const ev of ["pane:made", "pane:active", "layout"]) on(ev, () => attach(grid()));
  // A change made elsewhere redraws the open pop-up; its own changes keep the field being typed in.
  on("indicators", (pane) => !applying && refreshIndicatorMenu(pane));
}
