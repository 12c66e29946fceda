// A chat's settings panel (General, Tovik Coder, Data) and the composer's market, timeframe and
// model pickers. Every change saves at once through the page's `change`.
import { html, Markup, setContent } from "../kit/markup.js";
import {
  AUTO_MODEL,
  CHAT_COLOURS,
  CTX_WARN,
  LANGS,
  NOTES_HINT,
  NOTES_MAX,
  SAME_MODEL,
  SETTINGS_TABS,
  STYLES,
  appStyleLabel,
  chatFigures,
  chatModel,
  clearedChat,
  modelMark,
  memoryPct,
  modelTarget,
  pickerRows,
  pickerSearches,
  withSetting,
} from "./settings-rules.js";

// deps: {chat(), folders(), change(id, f, {reload}), symbols(), tfs, models(), looks(), editorModel(),
// setEditorModel(id), editorStyle(), strategy(chat), running(id), confirm, fork(id), archive(id),
// remove(id, again), exportMd(chat), exportJson(chat), copyAll(chat), log(kind, text)}
export function createChatSettings(deps) {
  let panel = null;
  let tab = "general";
  let savedTimer = null;

  let own = false; // the page redraws after the panel's own change: the panel keeps its nodes
  const isOpen = () => !!(panel && panel.isConnected);
  const change = (id, f, opts) => {
    own = true;
    try {
      deps.change(id, f, opts);
    } finally {
      own = false;
    }
  };

  function open() {
    if (!deps.chat()) return;
    if (!panel) {
      panel = document.createElement("div");
      panel.className = "ed-settings";
      panel.setAttribute("role", "dialog");
      panel.setAttribute("aria-label", "Chat settings");
      panel.addEventListener("click", onClick);
      panel.addEventListener("input", onInput);
      panel.addEventListener("change", onInput);
    }
    document.body.append(panel);
    paint(true);
  }
  function close() {
    if (panel) panel.remove();
  }
  const toggle = () => (isOpen() ? close() : open());

  // A field the trader is in is never redrawn under the caret; tabs and buttons redraw the panel.
  function paint(force = false) {
    if (!isOpen()) return;
    const c = deps.chat();
    if (!c) return close();
    if (!force && (own || (document.activeElement && panel.contains(document.activeElement) && document.activeElement.matches("input, textarea, select")))) return;
    const head = html`<div class="ed-set-head"><b>Chat settings</b><nav class="ed-set-tabs">${SETTINGS_TABS.map(([id, label]) => html`<button type="button" data-stab="${id}" class="${id === tab ? "on" : ""}">${label}</button>`)}</nav><button type="button" class="icon-btn" data-sact="close" aria-label="Close">×</button></div>`;
    const body = tab === "coder" ? coderTab(c) : tab === "data" ? dataTab(c) : generalTab(c);
    setContent(panel, html`${head}<div class="ed-set-body">${body}</div>`);
  }

  const options = (list, current) => list.map(([v, label]) => html`<option value="${v}" ${v === current ? "selected" : ""}>${label}</option>`);

  function generalTab(c) {
    const set = c.set || {};
    const colours = CHAT_COLOURS.map(
      (col) => html`<button type="button" class="ed-swatch${(set.color || "") === col ? " on" : ""}" data-colour="${col}" aria-label="${col || "No colour"}" style="${col ? `background:${col}` : ""}">${col ? "" : "∅"}</button>`,
    );
    return html`<label>Name <input class="input" data-set="title" maxlength="60" value="${c.title}" placeholder="New chat"></label>
<div class="ed-set-row">Colour <span class="ed-swatches">${colours}</span></div>
<label>Folder <select data-set="folder">${options(deps.folders().map((f) => [f.id, f.name]), c.folder)}</select></label>
<label>Market <select data-set="symbol">${options(withCurrent(deps.symbols(), c.symbol).map((s) => [s, s]), c.symbol)}</select></label>
<label>Timeframe <select data-set="tf">${options(withCurrent(deps.tfs, c.tf).map((s) => [s, s]), c.tf)}</select></label>
<label class="ed-check-row"><input type="checkbox" data-set="pinned" ${c.pinned ? "checked" : ""}> Pin to the top of the list</label>`;
  }

  function coderTab(c) {
    const set = c.set || {};
    const models = [["", SAME_MODEL], ["auto", AUTO_MODEL], ...deps.models().map((m) => [m.id, m.name || m.id])];
    const styles = STYLES.map(([id, label]) => [id, id === "app" ? appStyleLabel(deps.editorStyle()) : label]);
    const langs = [["", "Same as my messages"], ...LANGS.map((l) => [l, l])];
    const notes = set.notes || "";
    return html`<label>Model <select data-set="model">${options(withCurrentPair(models, set.model || ""), set.model || "")}</select></label>
<label>Answer length <select data-set="style">${options(styles, set.style ?? "app")}</select></label>
<label>Answer language <select data-set="lang">${options(langs, set.lang || "")}</select></label>
<label>Your instructions <textarea class="input" data-set="notes" maxlength="${NOTES_MAX}" rows="6">${notes}</textarea></label>
<div class="ed-set-row muted"><span class="ed-notes-count">${[...notes].length} / ${NOTES_MAX}</span><span class="ed-saved" hidden>Saved</span></div>
<p class="muted">${NOTES_HINT}</p>`;
  }

  function dataTab(c) {
    const f = chatFigures(c, deps.strategy(c));
    const clearLabel = deps.confirm.armed(`clear:${c.id}`) ? "Click again to clear" : "Clear messages";
    const deleteLabel = deps.confirm.armed(`chat:${c.id}`) ? "Click again to delete" : "Delete";
    const busy = deps.running(c.id);
    return html`<dl class="ed-figures"><dt>Memory used</dt><dd>${f.memory}%</dd><dt>Messages</dt><dd>${f.own} yours, ${f.assistant} from Tovik Coder</dd><dt>Tests</dt><dd>${f.tests}</dd><dt>Code changes</dt><dd>${f.changes}</dd><dt>Last change</dt><dd>${f.last}</dd><dt>Strategy</dt><dd>${f.strategy}</dd><dt>Model last used</dt><dd>${f.model}</dd></dl>
<div class="ed-set-row"><button type="button" class="btn" data-sact="md">Export Markdown</button><button type="button" class="btn" data-sact="json">Export JSON</button><button type="button" class="btn" data-sact="copy">Copy all</button><button type="button" class="btn" data-sact="fork">Fork</button></div>
<h4>Careful</h4><div class="ed-set-row"><button type="button" class="btn danger" data-sact="clear" ${busy ? "disabled" : ""}>${clearLabel}</button><button type="button" class="btn" data-sact="archive">${c.archived ? "Bring back from the archive" : "Archive"}</button><button type="button" class="btn danger" data-sact="delete">${deleteLabel}</button></div>`;
  }

  function onInput(e) {
    const field = e.target.dataset.set;
    const c = deps.chat();
    if (!field || !c) return;
    // The name saves on every key but an empty box is only read back as "New chat" on leaving it.
    if (field === "title" && e.type === "input" && !e.target.value.trim()) return;
    const value = e.target.type === "checkbox" ? e.target.checked : e.target.value;
    const next = withSetting(c, field, value, { folders: deps.folders() });
    if (next === c) return;
    change(c.id, () => next, { reload: field === "symbol" || field === "tf" });
    if (field === "notes") {
      setContent(panel.querySelector(".ed-notes-count"), `${[...next.set.notes].length} / ${NOTES_MAX}`);
      flashSaved();
    }
  }

  function flashSaved() {
    const s = panel.querySelector(".ed-saved");
    if (!s) return;
    s.hidden = false;
    clearTimeout(savedTimer);
    savedTimer = setTimeout(() => (s.hidden = true), 1200);
  }

  function onClick(e) {
    const c = deps.chat();
    const t = e.target.closest("[data-stab]");
    if (t) {
      tab = t.dataset.stab;
      return paint(true);
    }
    const sw = e.target.closest("[data-colour]");
    if (sw && c) {
      change(c.id, (x) => withSetting(x, "color", sw.dataset.colour));
      return paint(true);
    }
    const act = e.target.closest("[data-sact]")?.dataset.sact;
    if (!act) return;
    if (act === "close") return close();
    if (!c) return;
    if (act === "md") deps.exportMd(c);
    else if (act === "json") deps.exportJson(c);
    else if (act === "copy") deps.copyAll(c);
    else if (act === "fork") deps.fork(c.id);
    else if (act === "archive") deps.archive(c.id);
    else if (act === "clear") {
      if (deps.running(c.id)) return;
      if (deps.confirm.click(`clear:${c.id}`)) {
        change(c.id, clearedChat);
        deps.log("info", `Cleared the messages of "${c.title}" (its strategy and versions stay)`);
      }
      setTimeout(() => paint(true), 3600);
    } else if (act === "delete") {
      deps.remove(c.id, () => paint(true));
      setTimeout(() => paint(true), 3600);
    }
    paint(true);
  }

  // ---- the composer's pickers

  let pop = null;
  function paintPickers(box) {
    const c = deps.chat();
    const model = chatModel(c, deps.editorModel());
    const label = model === "auto" ? "Auto" : (deps.models().find((m) => m.id === model) || {}).name || model;
    setContent(
      box,
      html`<button type="button" class="ed-pick" data-pick="symbol" aria-haspopup="listbox">${c ? c.symbol : "Market"}</button><button type="button" class="ed-pick" data-pick="tf" aria-haspopup="listbox">${c ? c.tf : "Timeframe"}</button><button type="button" class="ed-pick" data-pick="model" aria-haspopup="listbox">${markHtml(model, deps.looks())}${label}</button>${gaugeHtml(c)}`,
    );
  }

  function pickerOptions(kind) {
    const c = deps.chat();
    if (kind === "symbol") return withCurrent(deps.symbols(), c && c.symbol).map((s) => ({ value: s, label: s }));
    if (kind === "tf") return deps.tfs.map((s) => ({ value: s, label: s }));
    return [{ value: "auto", label: "Auto", model: "auto" }, ...deps.models().map((m) => ({ value: m.id, label: m.name || m.id, model: m.id }))];
  }

  function openPicker(kind, anchor) {
    closePicker();
    const all = pickerOptions(kind);
    pop = document.createElement("div");
    pop.className = "ed-pop ed-picker";
    pop.setAttribute("role", "listbox");
    pop.dataset.kind = kind;
    const rows = (q) => html`${pickerRows(all, q).map((o) => html`<button type="button" role="option" data-value="${o.value}">${o.model ? markHtml(o.model, deps.looks()) : ""}${o.label}</button>`)}`;
    setContent(pop, html`${pickerSearches(all) ? html`<input class="input" type="search" placeholder="Search" aria-label="Search">` : ""}<div class="ed-pick-rows">${rows("")}</div>`);
    const r = anchor.getBoundingClientRect();
    pop.style.left = `${Math.round(r.left)}px`;
    pop.style.top = "auto";
    pop.style.bottom = `${Math.round(innerHeight - r.top + 4)}px`;
    pop.addEventListener("input", (e) => setContent(pop.querySelector(".ed-pick-rows"), rows(e.target.value)));
    pop.addEventListener("click", (e) => {
      const b = e.target.closest("[data-value]");
      if (!b) return;
      closePicker();
      choose(kind, b.dataset.value);
    });
    document.body.append(pop);
    pop.querySelector("input")?.focus();
  }
  function closePicker() {
    if (pop) pop.remove();
    pop = null;
  }

  function choose(kind, value) {
    const c = deps.chat();
    if (kind === "model") {
      if (c && modelTarget(c) === "chat") deps.change(c.id, (x) => withSetting(x, "model", value));
      else deps.setEditorModel(value);
    } else if (c) deps.change(c.id, (x) => withSetting(x, kind, value), { reload: true });
    paint();
  }

  return { open, close, toggle, paint, isOpen, paintPickers, openPicker, closePicker, get pickerOpen() {
    return !!pop;
  } };
}

// A model's look beside its name: its glyph in its colour.
export function markHtml(model, looks) {
  const m = modelMark(model, looks);
  return html`<i class="ed-look" data-mark="${m.mark}" title="${m.label}" style="${m.color ? `color:${m.color}` : ""}">${new Markup(m.svg)}</i>`;
}

// How much of the model's memory the chat's last call used, as a ring.
export function gaugeHtml(c) {
  const pct = c ? memoryPct(c.ctx) : 0;
  return html`<span class="ed-gauge${pct > CTX_WARN ? " warn" : ""}" title="Memory used" style="--pct:${pct}"><span>${pct}%</span></span>`;
}

const withCurrent = (list, current) => (current && !list.includes(current) ? [current, ...list] : list);
const withCurrentPair = (list, current) => (current && !list.some(([v]) => v === current) ? [...list, [current, current]] : list);
