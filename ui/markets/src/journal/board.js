// The journal's "Board": sticky notes, texts, pen strokes and arrows on a canvas that pans and
// zooms, several named boards, all kept in the UI store on this device.
import { store } from "../store.js";
import { html } from "../kit/markup.js";
import { svg } from "../kit/icons.js";
import { dialog } from "../kit/pop.js";
import * as B from "./board-rules.js";

const SAVE_TEXT_MS = 250;
const TOOL_ICONS = { select: "cursor", note: "note", text: "text", pen: "pen", arrow: "arrowne", erase: "eraser" };
const SAVE_VIEW_MS = 300;

const typing = (t) => !!(t && typeof t.closest === "function" && (t.closest("input, textarea, select") || t.isContentEditable));

let st = null;

function save() {
  store.set("boards", st.boards);
}

const board = () => B.currentBoard(st.boards);
const items = () => board().items;
function setItems(list) {
  const b = board();
  st.boards = { ...st.boards, list: st.boards.list.map((x) => (x === b ? { ...b, items: list } : x)) };
}
function setView(view) {
  const b = board();
  st.boards = { ...st.boards, list: st.boards.list.map((x) => (x === b ? { ...b, view } : x)) };
}
const itemById = (id) => items().find((i) => i.id === id) || null;
const replaceItem = (item) => setItems(items().map((i) => (i.id === item.id ? item : i)));
const snapshot = () => st.undo.record(items());

// ---- drawing the board

function top() {
  const boards = st.boards.list.map((b) => html`<option value="${b.id}" ${b.id === st.boards.cur ? "selected" : ""}>${b.name}</option>`);
  return html`<div class="bd-top">
    <select class="bd-pick" aria-label="Board">${boards}</select>
    <button type="button" class="btn small" data-act="new" title="A new, empty board">New board</button>
    <button type="button" class="icon-btn" data-act="rename" title="Rename this board">${svg("pencil")}</button>
    <button type="button" class="icon-btn" data-act="delete" title="Delete this board">${svg("trash")}</button>
    <span class="bd-hint">Drag empty space to move around · Ctrl + wheel to zoom</span>
    <span class="bd-grow"></span>
    <button type="button" class="icon-btn" data-act="undo" title="Undo (Ctrl+Z)">${svg("undo")}</button>
    <button type="button" class="btn small" data-act="home">Back to the start</button>
    <button type="button" class="btn small" data-act="clear" title="Remove everything on this board">Clear</button>
  </div>`;
}

function toolbar() {
  const tools = B.TOOLS.map((t) => html`<button type="button" class="bd-tool${st.tool === t.id ? " on" : ""}" data-tool="${t.id}" title="${t.title}" aria-pressed="${st.tool === t.id}">${svg(TOOL_ICONS[t.id])}</button>`);
  const noteColors = st.tool === "note" || st.tool === "select";
  const colors = noteColors
    ? Object.entries(B.NOTE_COLORS).map(([name, [fill]]) => html`<button type="button" class="bd-color${st.noteColor === name ? " on" : ""}" data-color="${name}" title="${name}" style="background:${fill}"></button>`)
    : ["pen", "arrow", "text"].includes(st.tool)
      ? B.PEN_COLORS.map((c) => html`<button type="button" class="bd-color${st.penColor === c ? " on" : ""}" data-color="${c}" title="${c}" style="background:${c}"></button>`)
      : [];
  return html`${tools}<span class="bd-sep"></span>${colors}`;
}

function itemMarkup(it) {
  const sel = st.selected === it.id ? " sel" : "";
  if (it.type === "note") {
    const [fill, ink] = B.NOTE_COLORS[it.color] || B.NOTE_COLORS.sun;
    return html`<div class="bd-note${sel}" data-id="${it.id}" style="left:${it.x}px;top:${it.y}px;width:${it.w}px;height:${it.h}px;background:${fill};color:${ink}">
      <div class="bd-bar" data-part="bar"></div><textarea class="bd-text" spellcheck="false">${it.text}</textarea><div class="bd-corner" data-part="corner"></div></div>`;
  }
  if (it.type === "text") {
    return html`<div class="bd-textitem${sel}" data-id="${it.id}" style="left:${it.x}px;top:${it.y}px;width:${it.w}px;color:${it.color}"><textarea class="bd-text" rows="2" spellcheck="false" placeholder="Text">${it.text}</textarea></div>`;
  }
  return "";
}

function lineMarkup(it) {
  const sel = st.selected === it.id ? " sel" : "";
  if (it.type === "path") {
    const d = it.pts.map(([x, y], i) => `${i ? "L" : "M"}${x} ${y}`).join(" ");
    return html`<path class="bd-line${sel}" data-id="${it.id}" d="${d}" stroke="${it.color}"></path>`;
  }
  if (it.type === "arrow") {
    const ang = Math.atan2(it.y2 - it.y1, it.x2 - it.x1);
    const head = [ang - 0.45, ang + 0.45].map((a) => `${it.x2 - 12 * Math.cos(a)} ${it.y2 - 12 * Math.sin(a)}`);
    return html`<g class="bd-line${sel}" data-id="${it.id}" stroke="${it.color}"><line x1="${it.x1}" y1="${it.y1}" x2="${it.x2}" y2="${it.y2}"></line><path d="M${head[0]} L${it.x2} ${it.y2} L${head[1]}"></path></g>`;
  }
  return "";
}

function applyView() {
  const v = board().view;
  st.layer.style.transform = `translate(${v.x}px, ${v.y}px) scale(${v.k})`;
  const g = B.GRID * v.k;
  st.surface.style.backgroundSize = `${g}px ${g}px`;
  st.surface.style.backgroundPosition = `${v.x}px ${v.y}px`;
  st.zoom.textContent = B.zoomLabel(v.k);
}

function renderItems() {
  const list = items();
  st.layer.innerHTML = html`<svg class="bd-svg" width="1" height="1">${list.map(lineMarkup)}</svg>${list.map(itemMarkup)}`.html;
}

function renderTop() {
  st.top.innerHTML = top().html;
  st.tools.innerHTML = toolbar().html;
}

function renderAll() {
  renderTop();
  renderItems();
  applyView();
}

// ---- gestures

function boardPoint(e) {
  const r = st.surface.getBoundingClientRect();
  return B.toBoard(board().view, e.clientX - r.left, e.clientY - r.top);
}

function itemUnder(clientX, clientY) {
  const el = document.elementFromPoint(clientX, clientY);
  const hit = el && el.closest ? el.closest("[data-id]") : null;
  return hit && st.layer.contains(hit) ? hit.dataset.id : null;
}

function eraseAt(e) {
  const id = itemUnder(e.clientX, e.clientY);
  if (!id) return;
  setItems(items().filter((i) => i.id !== id));
  if (st.selected === id) st.selected = null;
  renderItems();
}

function focusText(id) {
  const box = st.layer.querySelector(`[data-id="${CSS.escape(id)}"] .bd-text`);
  if (box) box.focus();
}

function onDown(e) {
  if (e.button !== 0) return;
  const [x, y] = boardPoint(e);
  const hitEl = e.target.closest ? e.target.closest("[data-id]") : null;
  const hit = hitEl && st.layer.contains(hitEl) ? itemById(hitEl.dataset.id) : null;
  const part = e.target.closest && e.target.closest("[data-part]") ? e.target.closest("[data-part]").dataset.part : "";
  const inText = !!(e.target.closest && e.target.closest(".bd-text"));
  let gesture = null;

  if (st.tool === "erase") {
    snapshot();
    eraseAt(e);
    gesture = { kind: "erase" };
  } else if (hit && (st.tool === "select" || part)) {
    if (st.tool === "select" && inText && !part) {
      // A click into a text only selects it; the text takes the click.
      select(hit.id);
      return;
    }
    snapshot();
    select(hit.id);
    gesture = part === "corner" && hit.type === "note" ? { kind: "resize", id: hit.id, x, y, w: hit.w, h: hit.h } : { kind: "move", id: hit.id, x, y, from: hit };
  } else if (st.tool === "note" || st.tool === "text") {
    e.preventDefault();
    snapshot();
    const it = st.tool === "note" ? B.newNote(x, y, st.noteColor) : B.newText(x, y, st.penColor);
    setItems([...items(), it]);
    st.selected = it.id;
    st.tool = "select";
    renderAll();
    save();
    focusText(it.id);
    return;
  } else if (st.tool === "pen") {
    snapshot();
    const it = { id: B.itemId(), type: "path", color: st.penColor, pts: [[x, y]] };
    setItems([...items(), it]);
    gesture = { kind: "pen", id: it.id };
  } else if (st.tool === "arrow") {
    snapshot();
    const it = { id: B.itemId(), type: "arrow", color: st.penColor, x1: x, y1: y, x2: x, y2: y };
    setItems([...items(), it]);
    gesture = { kind: "arrow", id: it.id };
  } else {
    select(null);
    const v = board().view;
    gesture = { kind: "pan", sx: e.clientX, sy: e.clientY, vx: v.x, vy: v.y };
  }
  e.preventDefault();
  if (document.activeElement && typing(document.activeElement)) document.activeElement.blur();
  st.root.focus({ preventScroll: true });
  st.gesture = gesture;
  st.surface.setPointerCapture(e.pointerId);
}

function onMove(e) {
  const g = st.gesture;
  if (!g) return;
  const [x, y] = boardPoint(e);
  switch (g.kind) {
    case "erase":
      eraseAt(e);
      return;
    case "move":
      replaceItem(B.moved(g.from, x - g.x, y - g.y));
      break;
    case "resize": {
      const it = itemById(g.id);
      if (it) replaceItem(B.resized(it, g.w + x - g.x, g.h + y - g.y));
      break;
    }
    case "pen": {
      const it = itemById(g.id);
      if (it) replaceItem({ ...it, pts: B.penPoint(it.pts, x, y) });
      break;
    }
    case "arrow": {
      const it = itemById(g.id);
      if (it) replaceItem({ ...it, x2: x, y2: y });
      break;
    }
    case "pan":
      setView({ ...board().view, x: g.vx + e.clientX - g.sx, y: g.vy + e.clientY - g.sy });
      applyView();
      return;
    default:
      return;
  }
  renderItems();
}

function onUp() {
  const g = st.gesture;
  if (!g) return;
  st.gesture = null;
  if (g.kind === "pen" || g.kind === "arrow") {
    const it = itemById(g.id);
    if (it && !B.kept(it)) {
      setItems(items().filter((i) => i.id !== g.id));
      st.undo.undo(); // the gesture left nothing to undo
    }
    renderItems();
  }
  save();
}

let viewTimer = 0;
function onWheel(e) {
  e.preventDefault();
  const v = board().view;
  if (e.ctrlKey) {
    const r = st.surface.getBoundingClientRect();
    setView(B.zoomAt(v, e.deltaY, e.clientX - r.left, e.clientY - r.top));
  } else {
    setView({ ...v, x: v.x - e.deltaX, y: v.y - e.deltaY });
  }
  applyView();
  clearTimeout(viewTimer);
  viewTimer = setTimeout(save, SAVE_VIEW_MS);
}

function select(id) {
  if (st.selected === id) return;
  st.selected = id;
  for (const el of st.layer.querySelectorAll("[data-id]")) el.classList.toggle("sel", el.dataset.id === id);
}

// ---- text

let textTimer = 0;
function onInput(e) {
  const box = e.target.closest && e.target.closest(".bd-text");
  const holder = box && box.closest("[data-id]");
  if (!holder) return;
  const it = itemById(holder.dataset.id);
  if (!it) return;
  replaceItem({ ...it, text: B.cleanBody(box.value) });
  clearTimeout(textTimer);
  textTimer = setTimeout(save, SAVE_TEXT_MS);
}

function onFocusIn(e) {
  const box = e.target.closest && e.target.closest(".bd-text");
  const holder = box && box.closest("[data-id]");
  if (!holder || st.edited.has(holder.dataset.id)) return;
  st.edited.add(holder.dataset.id);
  snapshot();
}

// ---- commands

function openBoard(id) {
  if (id === st.boards.cur) return;
  st.boards = { ...st.boards, cur: id };
  resetHistory();
  save();
  renderAll();
}

function resetHistory() {
  st.undo.clear();
  st.edited.clear();
  st.selected = null;
}

export function undo() {
  const prev = st && st.undo.undo();
  if (!prev) return;
  setItems(prev);
  st.selected = null;
  st.edited.clear();
  renderItems();
  save();
}

const confirm = (title, body, label) =>
  dialog({
    title,
    body,
    buttons: [
      { label: "Cancel", value: null },
      { label, value: true, style: "primary" },
    ],
  });

async function command(act) {
  const b = board();
  switch (act) {
    case "new":
      st.boards = B.addBoard(st.boards);
      resetHistory();
      break;
    case "rename": {
      const input = document.createElement("input");
      input.className = "input";
      input.maxLength = B.NAME_MAX;
      input.value = b.name;
      const got = await dialog({
        title: "Rename board",
        body: input,
        buttons: [
          { label: "Cancel", value: null },
          { label: "Rename", value: () => input.value, style: "primary" },
        ],
      });
      if (typeof got !== "string") return;
      st.boards = B.renameBoard(st.boards, b.id, got);
      break;
    }
    case "delete":
      if (!(await confirm(`Delete "${b.name}"?`, "The board and everything on it are deleted from this device.", "Delete"))) return;
      st.boards = B.deleteBoard(st.boards, b.id);
      resetHistory();
      break;
    case "clear":
      if (!(await confirm("Clear this board?", "Everything on it goes. Undo brings it back while this page is open.", "Clear"))) return;
      snapshot();
      setItems([]);
      st.selected = null;
      break;
    case "undo":
      undo();
      return;
    case "home":
      setView({ x: 0, y: 0, k: 1 });
      break;
    default:
      return;
  }
  save();
  renderAll();
}

function pickTool(id) {
  st.tool = id;
  renderTop();
}

function pickColor(color) {
  if (B.NOTE_COLORS[color]) st.noteColor = color;
  else st.penColor = color;
  const it = itemById(st.selected);
  const next = B.recolored(it, color);
  if (next) {
    snapshot();
    replaceItem(next);
    renderItems();
    save();
  }
  renderTop();
}

// The board's keys; the root element routes its own key presses here, and a page-wide key handler
// may call it too. Returns true when the key was used.
export function boardKey(e) {
  if (!st || !st.root.isConnected || st.root.offsetParent === null) return false;
  if (document.querySelector(".veil")) return false;
  if (typing(e.target)) {
    if (e.key === "Escape" && e.target.closest(".bd-text")) {
      e.target.blur();
      st.root.focus({ preventScroll: true });
      return true;
    }
    return false;
  }
  const mod = e.ctrlKey || e.metaKey;
  if (mod && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "z") {
    undo();
    return true;
  }
  if ((e.key === "Delete" || e.key === "Backspace") && st.selected) {
    snapshot();
    setItems(items().filter((i) => i.id !== st.selected));
    st.selected = null;
    renderItems();
    save();
    return true;
  }
  if (e.key === "Escape") {
    select(null);
    pickTool("select");
    return true;
  }
  if (mod || e.altKey || e.shiftKey) return false;
  const tool = B.TOOLS.find((t) => t.key === String(e.key).toLowerCase());
  if (!tool) return false;
  pickTool(tool.id);
  return true;
}

// Built into `host` when the view is first shown.
export function mountBoard(host) {
  if (st && st.root.isConnected) return st.root;
  const root = document.createElement("div");
  root.className = "board";
  root.tabIndex = -1;
  root.innerHTML = `<div class="bd-topbar"></div><div class="bd-surface"><div class="bd-layer"></div><div class="bd-tools" role="toolbar" aria-label="Board tools"></div><div class="bd-zoom"></div></div>`;
  host.append(root);
  st = {
    root,
    top: root.querySelector(".bd-topbar"),
    surface: root.querySelector(".bd-surface"),
    layer: root.querySelector(".bd-layer"),
    tools: root.querySelector(".bd-tools"),
    zoom: root.querySelector(".bd-zoom"),
    boards: B.readBoards(store.get("boards", null)),
    tool: "select",
    noteColor: B.DEFAULT_NOTE,
    penColor: B.DEFAULT_PEN,
    selected: null,
    gesture: null,
    undo: new B.Undo(),
    edited: new Set(),
  };
  save();
  renderAll();
  st.surface.addEventListener("pointerdown", (e) => {
    if (!st.tools.contains(e.target)) onDown(e);
  });
  st.surface.addEventListener("pointermove", onMove);
  st.surface.addEventListener("pointerup", onUp);
  st.surface.addEventListener("pointercancel", onUp);
  st.surface.addEventListener("wheel", onWheel, { passive: false });
  st.layer.addEventListener("input", onInput);
  st.layer.addEventListener("focusin", onFocusIn);
  st.tools.addEventListener("click", (e) => {
    const t = e.target.closest("[data-tool], [data-color]");
    if (!t) return;
    if (t.dataset.tool) pickTool(t.dataset.tool);
    else pickColor(t.dataset.color);
  });
  st.top.addEventListener("click", (e) => {
    const b = e.target.closest("[data-act]");
    if (b) command(b.dataset.act);
  });
  st.top.addEventListener("change", (e) => {
    if (e.target.classList.contains("bd-pick")) openBoard(e.target.value);
  });
  root.addEventListener("keydown", (e) => {
    if (boardKey(e)) e.preventDefault();
  });
  return root;
}
