// The "Chart style" panel of a pane: looks (presets and the user's templates), chart type, colours,
// background, size and scale, grid and marks, and the footer's actions.
import { store } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { outsideClose } from "./study-pop.js";
import { CHART_TYPES, tfName } from "../chart/model.js";
import { COLOR_FIELDS, normColor, placeStylePanel, PRESETS, saveTemplate, shownColor } from "./study-rules.js";

let hooksRef = null;
export const setStyleHooks = (hooks) => (hooksRef = hooks);
const grid = () => (hooksRef && hooksRef.grid) || null;

const ZOOMS = [
  ["Fine", 3],
  ["Normal", 6],
  ["Wide", 10],
  ["Large", 16],
];
const SHIFTS = [
  ["None", 2],
  ["Small", 6],
  ["Medium", 14],
  ["Large", 30],
];
const GRIDS = [
  ["both", "Grid"],
  ["h", "Rows only"],
  ["none", "None"],
];

// Saves the pane's style and type with its tab; while dragging only the chart follows.
function applyStyle(pane, save = true) {
  const style = pane.cfg.style || {};
  if (pane.chart) {
    if (pane.cfg.type && pane.chart.type !== pane.cfg.type) pane.chart.setType(pane.cfg.type);
    pane.chart.setStyle(style);
  }
  const g = grid();
  if (save && g && typeof g.applyStyle === "function") g.applyStyle(pane);
}

const templates = () => {
  const t = store.get("chartTemplates", []);
  return Array.isArray(t) ? t.filter((x) => x && typeof x.name === "string" && x.style && typeof x.style === "object") : [];
};

let open = null;
export function closeChartStyle() {
  if (!open) return;
  const o = open;
  open = null;
  o.end();
  o.el.remove();
}

export function openChartStyle(pane, anchor) {
  closeChartStyle();
  const el = document.createElement("div");
  el.className = "style-pop";
  el.setAttribute("role", "dialog");
  el.setAttribute("aria-label", "Chart style");
  document.body.append(el);
  const state = { pane, el, end: () => {} };
  open = state;
  render(state);
  const r = anchor ? anchor.getBoundingClientRect() : { bottom: 40, right: innerWidth / 2 + 170 };
  const at = placeStylePanel(r, innerWidth, innerHeight);
  el.style.top = `${at.top}px`;
  el.style.left = `${at.left}px`;
  state.end = outsideClose(el, anchor, () => open === state && closeChartStyle());
  el.addEventListener("click", (e) => onClick(state, e));
  el.addEventListener("input", (e) => onEdit(state, e, false));
  el.addEventListener("change", (e) => onEdit(state, e, true));
  return el;
}

function render(state) {
  const { pane, el } = state;
  const st = pane.cfg.style || {};
  const type = pane.cfg.type || (pane.chart && pane.chart.type) || "candles";
  const sym = pane.cfg.symbol || (pane.chart && pane.chart.symbol) || "";
  const tf = tfName((pane.chart && pane.chart.tf) || 900);
  const colorRow = (field, label) =>
    html`<label class="sty-color"><span>${label}</span><input type="color" data-color="${field}" value="${normColor(shownColor(field, st))}">${
      st[field] ? html`<button type="button" class="sty-x" data-clear="${field}" title="Back to the theme">×</button>` : ""
    }</label>`;
  const auto = type === "renko" || type === "range" ? (pane.chart ? pane.chart.boxSize() : "") : "";
  el.innerHTML = html`<div class="sty-head"><b>Chart style</b><span>${sym} ${tf}</span></div>
    <section><h4>Looks</h4><div class="sty-looks">${PRESETS.map(([id, name]) => html`<button type="button" class="sty-chip" data-preset="${id}">${name}</button>`)}${templates().map(
      (t, i) => html`<span class="sty-tpl"><button type="button" class="sty-chip" data-template="${i}">${t.name}</button><button type="button" class="sty-x" data-deltpl="${i}" title="Delete template">×</button></span>`,
    )}</div></section>
    <section><h4>Chart type</h4><div class="sty-types">${CHART_TYPES.map(([id, name]) => html`<button type="button" class="sty-chip${id === type ? " on" : ""}" data-type="${id}">${name}</button>`)}</div>
    ${type === "linebreak" ? html`<label class="sty-field"><span>Lines to break</span><input type="number" min="2" max="5" step="1" data-lines value="${st.lines || 3}"></label>` : ""}
    ${
      type === "renko" || type === "range"
        ? html`<label class="sty-field"><span>${type === "renko" ? "Brick size" : "Bar range"}</span><input type="number" min="0" step="any" data-box value="${st.box || ""}" placeholder="auto ${auto}"></label>`
        : ""
    }</section>
    <section><h4>Colours</h4>${COLOR_FIELDS.map(([f, l]) => colorRow(f, l))}</section>
    <section><h4>Background</h4>${colorRow("bg", "Colour")}${colorRow("bg2", "Blend to")}<button type="button" class="sty-chip" data-themebg>Theme background</button></section>
    <section><h4>Size and scale</h4>
      <div class="sty-field"><span>Zoom</span>${ZOOMS.map(([l, v]) => html`<button type="button" class="sty-chip${Number(st.zoom) === v ? " on" : ""}" data-zoom="${v}">${l}</button>`)}</div>
      <label class="sty-field"><span>Candle width</span><input type="range" min="40" max="95" step="5" data-body value="${st.body || 70}"><output>${st.body || 70}%</output></label>
      <div class="sty-field"><span>Space on the right</span>${SHIFTS.map(([l, v]) => html`<button type="button" class="sty-chip${Number(st.shift || 6) === v ? " on" : ""}" data-shift="${v}">${l}</button>`)}</div>
      <label class="sty-check"><input type="checkbox" data-fit ${st.fitOrders ? "checked" : ""}> Keep stops, targets and orders in the price scale</label>
      <p class="sty-note">Off (like MT5): the scale fits the candles; a stop or target off the scale shows as a tag at the edge, and a click on it shows it.</p></section>
    <section><h4>Grid and marks</h4><div class="sty-field">${GRIDS.map(([v, l]) => html`<button type="button" class="sty-chip${(st.grid || "both") === v ? " on" : ""}" data-grid="${v}">${l}</button>`)}</div>
      ${colorRow("gridColor", "Grid colour")}<label class="sty-check"><input type="checkbox" data-mark ${st.mark ? "checked" : ""}> Symbol watermark</label></section>
    <div class="sty-foot"><button type="button" class="btn small" data-act="reset">Reset</button><button type="button" class="btn small" data-act="all">Use on all charts</button><button type="button" class="btn small" data-act="new">Use for new charts</button><button type="button" class="btn small primary" data-act="save">Save as template</button></div>`.html;
}

function setStyle(state, patchFn, save = true) {
  const st = { ...(state.pane.cfg.style || {}) };
  patchFn(st);
  state.pane.cfg.style = st;
  applyStyle(state.pane, save);
}

function onClick(state, e) {
  const b = e.target.closest("button");
  if (!b) return;
  const { pane } = state;
  const d = b.dataset;
  if (d.preset) {
    pane.cfg.style = { ...PRESETS.find((p) => p[0] === d.preset)[2] };
    applyStyle(pane);
  } else if (d.template) {
    const t = templates()[Number(d.template)];
    if (!t) return;
    pane.cfg.style = { ...t.style };
    if (t.type) pane.cfg.type = t.type;
    applyStyle(pane);
  } else if (d.deltpl) {
    const list = templates();
    list.splice(Number(d.deltpl), 1);
    store.set("chartTemplates", list);
  } else if (d.type) {
    pane.cfg.type = d.type;
    applyStyle(pane);
  } else if (d.clear) setStyle(state, (st) => delete st[d.clear]);
  else if ("themebg" in d)
    setStyle(state, (st) => {
      delete st.bg;
      delete st.bg2;
    });
  else if (d.zoom) setStyle(state, (st) => (st.zoom = Number(d.zoom)));
  else if (d.shift) setStyle(state, (st) => (st.shift = Number(d.shift)));
  else if (d.grid) setStyle(state, (st) => (st.grid = d.grid));
  else if (d.act === "reset") {
    pane.cfg.style = {};
    applyStyle(pane);
  } else if (d.act === "all") {
    const g = grid();
    for (const p of (g && g.all) || [pane]) {
      p.cfg.style = { ...(pane.cfg.style || {}) };
      applyStyle(p);
    }
    toast("This look is on every chart now.", "ok");
  } else if (d.act === "new") {
    store.set("chartStyleNew", { ...(pane.cfg.style || {}) });
    toast("New charts open with this look.", "ok");
  } else if (d.act === "save") {
    askTemplate(pane);
    return;
  } else return;
  render(state);
}

async function askTemplate(pane) {
  const name = await dialog({
    title: "Save this look as a template",
    body: html`<input class="input" type="text" maxlength="24" placeholder="e.g. Night gold" data-tplname>`,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Save", value: (dlg) => dlg.querySelector("[data-tplname]").value.trim() || null, style: "primary" },
    ],
  });
  if (!name) return;
  const n = name.slice(0, 24);
  store.set("chartTemplates", saveTemplate(templates(), n, pane.cfg.style || {}, pane.cfg.type || (pane.chart && pane.chart.type) || "candles"));
  toast(`Template “${n}” saved.`, "ok");
  if (open) render(open);
}

// Colours and the candle width follow a drag; the release saves.
function onEdit(state, e, done) {
  const t = e.target;
  const d = t.dataset;
  if (d.color) setStyle(state, (st) => (st[d.color] = normColor(t.value)), done);
  else if ("body" in d) {
    setStyle(state, (st) => (st.body = Number(t.value)), done);
    const out = t.parentElement.querySelector("output");
    if (out) out.textContent = `${t.value}%`;
  } else if (!done) return;
  else if ("lines" in d) {
    const v = Math.round(Number(t.value));
    if (v >= 2 && v <= 5) setStyle(state, (st) => (st.lines = v));
  } else if ("box" in d) {
    const v = Number(t.value);
    if (t.value.trim() === "") setStyle(state, (st) => delete st.box);
    else if (Number.isFinite(v) && v > 0) setStyle(state, (st) => (st.box = v));
  } else if ("fit" in d) setStyle(state, (st) => (st.fitOrders = t.checked));
  else if ("mark" in d) setStyle(state, (st) => (st.mark = t.checked));
  else return;
  if (done && (d.color || "box" in d)) render(state);
}
