// The settings dialog of one study instance: inputs, style and timeframes, every change live on
// the chart; "Cancel" puts the instance back as it was when the dialog opened.
import { store } from "../store.js";
import { html } from "../kit/markup.js";
import { studyDef, studyLabel } from "../chart/studies.js";
import { inputLabel, keyLabel, LINE_STYLES, normColor, SWATCHES, takeInput, TIMEFRAMES, WIDTHS } from "./study-rules.js";

let openOne = null;

export function closeSettings() {
  if (openOne) openOne();
}

// A modal of our own: its buttons do not all close it.
function modal(title, cls) {
  const veil = document.createElement("div");
  veil.className = "veil";
  const dlg = document.createElement("div");
  dlg.className = `dlg ${cls}`;
  dlg.setAttribute("role", "dialog");
  dlg.setAttribute("aria-modal", "true");
  const head = document.createElement("h3");
  head.className = "dlg-title";
  head.textContent = title;
  const body = document.createElement("div");
  body.className = "dlg-body";
  const row = document.createElement("div");
  row.className = "dlg-buttons";
  dlg.append(head, body, row);
  veil.append(dlg);
  document.body.append(veil);
  return { veil, dlg, body, row };
}

export function openSettings(pane, index, { apply }) {
  closeSettings();
  const list = pane.cfg.indicators || [];
  const ref = list[index];
  const def = ref && studyDef(ref.type);
  if (!def) return null;
  const before = JSON.parse(JSON.stringify(ref));
  const m = modal(`${studyLabel(def, ref)} settings`, "ind-settings");
  let tab = "inputs";
  const live = () => apply(pane);
  const style = () => (ref.style = ref.style && typeof ref.style === "object" ? ref.style : {});

  const render = () => {
    const st = ref.style || {};
    const params = { ...def.params, ...(ref.params || {}) };
    const keys = Object.keys(def.params || {});
    const width = Number(st.width) > 0 ? Number(st.width) : 1.4;
    const tfs = Array.isArray(st.tfs) ? st.tfs : [];
    let panel;
    if (tab === "inputs") {
      panel = keys.length
        ? keys.map((k) => html`<label class="set-field"><span>${inputLabel(k)}</span><input type="number" min="0" step="any" data-param="${k}" value="${params[k]}"></label>`)
        : html`<p class="ind-muted">This indicator has no inputs.</p>`;
    } else if (tab === "style") {
      const colors = st.colors || {};
      const lines = (def.lines || []).map(([key, color], k) => {
        const cur = colors[key] || (k === 0 && ref.color) || color;
        return html`<div class="set-line"><span class="set-key">${keyLabel(key)}</span>${SWATCHES.map(
          (c) => html`<button type="button" class="swatch${c === cur ? " on" : ""}" data-color="${c}" data-key="${key}" style="background:${c}" title="${c}"></button>`,
        )}<label class="set-any">Any colour <input type="color" data-any="${key}" value="${normColor(cur)}"></label></div>`;
      });
      panel = html`${lines.length ? lines : html`<p class="ind-muted">This study draws its own shapes; width and opacity still apply.</p>`}
        <div class="set-field"><span>Width</span>${WIDTHS.map((w) => html`<button type="button" class="sty-chip${w === width ? " on" : ""}" data-width="${w}">${w} px</button>`)}</div>
        <label class="set-field"><span>Line style</span><select data-dash>${LINE_STYLES.map(([v, l]) => html`<option value="${v}" ${(st.dash || "solid") === v ? "selected" : ""}>${l}</option>`)}</select></label>
        <label class="set-field"><span>Opacity</span><input type="range" min="0.1" max="1" step="0.05" data-opacity value="${Number(st.opacity) > 0 ? st.opacity : 1}"></label>
        <label class="set-check"><input type="checkbox" data-labels ${st.labels === false ? "" : "checked"}> Values in the legend</label>`;
    } else {
      panel = html`<p>Show on these timeframes (none ticked = all).</p><div class="set-tfs">${TIMEFRAMES.map(
        (t) => html`<label class="set-check"><input type="checkbox" data-tf="${t}" ${tfs.includes(t) ? "checked" : ""}> ${t}</label>`,
      )}</div>`;
    }
    const tabs = [
      ["inputs", "Inputs"],
      ["style", "Style"],
      ["vis", "Visibility"],
    ];
    m.body.innerHTML = html`<div class="set-tabs" role="tablist">${tabs.map(
      ([id, l]) => html`<button type="button" role="tab" class="set-tab${tab === id ? " on" : ""}" aria-selected="${tab === id}" data-tab="${id}">${l}</button>`,
    )}</div><div class="set-panel">${panel}</div>`.html;
  };

  m.body.addEventListener("click", (e) => {
    const t = e.target.closest("button");
    if (!t) return;
    if (t.dataset.tab) tab = t.dataset.tab;
    else if (t.dataset.color) style().colors = { ...(ref.style.colors || {}), [t.dataset.key]: normColor(t.dataset.color) };
    else if (t.dataset.width) style().width = Number(t.dataset.width);
    else return;
    live();
    render();
  });
  const onChange = (e) => {
    const t = e.target;
    if (t.dataset.param) {
      const k = t.dataset.param;
      const last = { ...def.params, ...(ref.params || {}) }[k];
      const v = takeInput(def.params[k], t.value, last);
      if (v === last) return;
      ref.params = { ...(ref.params || {}), [k]: v };
    } else if (t.dataset.any) style().colors = { ...(ref.style.colors || {}), [t.dataset.any]: normColor(t.value) };
    else if ("dash" in t.dataset) style().dash = t.value;
    else if ("opacity" in t.dataset) style().opacity = Number(t.value);
    else if ("labels" in t.dataset) {
      if (t.checked) delete style().labels;
      else style().labels = false;
    } else if (t.dataset.tf) {
      const set = new Set(Array.isArray(style().tfs) ? ref.style.tfs : []);
      if (t.checked) set.add(t.dataset.tf);
      else set.delete(t.dataset.tf);
      ref.style.tfs = TIMEFRAMES.filter((x) => set.has(x));
    } else return;
    live();
  };
  m.body.addEventListener("input", onChange);
  m.body.addEventListener("change", (e) => {
    onChange(e);
    if (e.target.dataset.any || e.target.dataset.tf) render();
  });

  const close = () => {
    document.removeEventListener("keydown", onKey, true);
    m.veil.remove();
    if (openOne === close) openOne = null;
  };
  const cancel = () => {
    for (const k of Object.keys(ref)) delete ref[k];
    Object.assign(ref, JSON.parse(JSON.stringify(before)));
    live();
    close();
  };
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      cancel();
    }
  };
  document.addEventListener("keydown", onKey, true);
  const buttons = [
    [
      "Reset",
      "",
      () => {
        ref.params = { ...def.params };
        ref.style = {};
        delete ref.color;
        live();
        render();
      },
    ],
    [
      "Save as default",
      "",
      () => {
        const all = store.get("indDefaults", {});
        const next = all && typeof all === "object" && !Array.isArray(all) ? { ...all } : {};
        next[ref.type] = { params: { ...def.params, ...(ref.params || {}) }, style: JSON.parse(JSON.stringify(ref.style || {})) };
        store.set("indDefaults", next);
        close();
      },
    ],
    ["Cancel", "", cancel],
    ["Done", "primary", close],
  ];
  for (const [label, cls, fn] of buttons) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = `btn${cls ? " " + cls : ""}`;
    b.textContent = label;
    b.addEventListener("click", fn);
    m.row.append(b);
  }
  m.veil.addEventListener("mousedown", (e) => e.target === m.veil && close());
  render();
  openOne = close;
  return m.dlg;
}
