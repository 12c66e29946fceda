// Rules of the journal's whiteboard free of the page: the boards as stored, the first board, the
// items and their gestures, the view's zoom and the undo history.
import { cleanText } from "../charts/rules.js";

export const NOTE_COLORS = {
  sun: ["#fde68a", "#3f2d00"],
  mint: ["#a7f3d0", "#053b2b"],
  rose: ["#fecdd3", "#4c0519"],
  sky: ["#bae6fd", "#082f49"],
  lilac: ["#ddd6fe", "#2e1065"],
};
export const PEN_COLORS = ["#e2e8f0", "#7dd3fc", "#34d399", "#fbbf24", "#fb7185"];
export const DEFAULT_NOTE = "sun";
export const DEFAULT_PEN = PEN_COLORS[0];

export const TOOLS = [
  { id: "select", title: "Select and move (V)", key: "v" },
  { id: "note", title: "Sticky note (N)", key: "n" },
  { id: "text", title: "Text (T)", key: "t" },
  { id: "pen", title: "Pen (P)", key: "p" },
  { id: "arrow", title: "Arrow (A)", key: "a" },
  { id: "erase", title: "Eraser: click or drag over items (E)", key: "e" },
];

export const NOTE_MIN = { w: 120, h: 70 };
export const ZOOM_MIN = 0.25;
export const ZOOM_MAX = 3;
export const GRID = 24;
export const UNDO_MAX = 60;
export const NAME_MAX = 40;
export const TEXT_MAX = 2000;
export const PEN_STEP = 1.5;
export const ARROW_MIN = 6;

const finite = Number.isFinite;
const isObj = (x) => !!x && typeof x === "object" && !Array.isArray(x);
const num = (v, dflt = 0) => (finite(v) ? v : dflt);
const isPen = (c) => PEN_COLORS.includes(c);

let seq = 0;
export const itemId = () => `i${Date.now().toString(36)}${(++seq).toString(36)}${Math.random().toString(36).slice(2, 6)}`;

export const cleanName = (name) => cleanText(name, NAME_MAX);

// Note and text bodies keep their line breaks; other control and invisible characters go.
export function cleanBody(text) {
  const kept = String(text ?? "").replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, (c) => (c === "\n" ? "\n" : ""));
  return [...kept].slice(0, TEXT_MAX).join("");
}

export function firstBoard(id = itemId()) {
  return {
    id,
    name: "My board",
    items: [
      { id: itemId(), type: "note", x: 96, y: 56, w: 220, h: 150, color: "sun", text: "My rules for this week:\n• one A+ setup a day\n• no trades in the first 15 min after news" },
      { id: itemId(), type: "note", x: 352, y: 84, w: 200, h: 120, color: "sky", text: "Gold: watch the Asia high and low before London opens." },
      { id: itemId(), type: "text", x: 100, y: 240, w: 360, color: DEFAULT_PEN, text: "Drag notes, write anywhere, draw with the pen." },
    ],
    view: { x: 0, y: 0, k: 1 },
  };
}

// One stored item as kept, or null when it does not read.
export function readItem(it) {
  if (!isObj(it) || typeof it.id !== "string" || !it.id) return null;
  switch (it.type) {
    case "note":
      return {
        id: it.id,
        type: "note",
        x: num(it.x),
        y: num(it.y),
        w: Math.max(NOTE_MIN.w, num(it.w, 200)),
        h: Math.max(NOTE_MIN.h, num(it.h, 130)),
        color: NOTE_COLORS[it.color] ? it.color : DEFAULT_NOTE,
        text: cleanBody(it.text),
      };
    case "text":
      return { id: it.id, type: "text", x: num(it.x), y: num(it.y), w: Math.max(40, num(it.w, 260)), color: isPen(it.color) ? it.color : DEFAULT_PEN, text: cleanBody(it.text) };
    case "path": {
      const pts = Array.isArray(it.pts) ? it.pts.filter((p) => Array.isArray(p) && finite(p[0]) && finite(p[1])).map((p) => [p[0], p[1]]) : [];
      return pts.length >= 2 ? { id: it.id, type: "path", color: isPen(it.color) ? it.color : DEFAULT_PEN, pts } : null;
    }
    case "arrow":
      if (![it.x1, it.y1, it.x2, it.y2].every(finite)) return null;
      return { id: it.id, type: "arrow", color: isPen(it.color) ? it.color : DEFAULT_PEN, x1: it.x1, y1: it.y1, x2: it.x2, y2: it.y2 };
    default:
      return null;
  }
}

export function readView(v) {
  const o = isObj(v) ? v : {};
  return { x: num(o.x), y: num(o.y), k: clampZoom(num(o.k, 1)) };
}

// The stored "boards" as kept: boards that do not read are skipped, items likewise; without any
// board the first board is made, and `cur` names a board there is.
export function readBoards(stored) {
  const src = isObj(stored) && Array.isArray(stored.list) ? stored.list : [];
  const list = [];
  for (const b of src) {
    if (!isObj(b) || typeof b.id !== "string" || !b.id || list.some((x) => x.id === b.id)) continue;
    list.push({ id: b.id, name: cleanName(b.name) || "Board", items: (Array.isArray(b.items) ? b.items : []).map(readItem).filter(Boolean), view: readView(b.view) });
  }
  if (!list.length) list.push(firstBoard());
  const cur = isObj(stored) && list.some((b) => b.id === stored.cur) ? stored.cur : list[0].id;
  return { cur, list };
}

export const currentBoard = (boards) => boards.list.find((b) => b.id === boards.cur) || boards.list[0];

export function addBoard(boards) {
  const board = { id: itemId(), name: `Board ${boards.list.length + 1}`, items: [], view: { x: 0, y: 0, k: 1 } };
  return { cur: board.id, list: [...boards.list, board] };
}

export function renameBoard(boards, id, name) {
  const clean = cleanName(name);
  if (!clean) return boards;
  return { ...boards, list: boards.list.map((b) => (b.id === id ? { ...b, name: clean } : b)) };
}

// Deleting the last board leaves a fresh first board.
export function deleteBoard(boards, id) {
  const list = boards.list.filter((b) => b.id !== id);
  if (!list.length) {
    const b = firstBoard();
    return { cur: b.id, list: [b] };
  }
  return { cur: list.some((b) => b.id === boards.cur) ? boards.cur : list[0].id, list };
}

// ---- the view

export const clampZoom = (k) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, k));

// A point on the surface (relative to its origin) in board units.
export const toBoard = (view, sx, sy) => [(sx - view.x) / view.k, (sy - view.y) / view.k];

// Ctrl + wheel: zoom by exp(-dy × 0.0015) within the clamp, the point under the pointer kept.
export function zoomAt(view, dy, sx, sy) {
  const k = clampZoom(view.k * Math.exp(-dy * 0.0015));
  const [bx, by] = toBoard(view, sx, sy);
  return { x: sx - bx * k, y: sy - by * k, k };
}

export const zoomLabel = (k) => `${Math.round(k * 100)}%`;

// ---- items and gestures

export function newNote(x, y, color = DEFAULT_NOTE) {
  return { id: itemId(), type: "note", x: x - 20, y: y - 14, w: 200, h: 130, color, text: "" };
}
export function newText(x, y, color = DEFAULT_PEN) {
  return { id: itemId(), type: "text", x, y: y - 10, w: 260, color, text: "" };
}

// A pen stroke takes a point once the pointer moved more than 1.5 units from the last one.
export function penPoint(pts, x, y) {
  const last = pts[pts.length - 1];
  if (last && Math.hypot(x - last[0], y - last[1]) <= PEN_STEP) return pts;
  return [...pts, [x, y]];
}

// Whether a finished gesture leaves its item behind.
export function kept(item) {
  if (item.type === "path") return item.pts.length >= 2;
  if (item.type === "arrow") return Math.hypot(item.x2 - item.x1, item.y2 - item.y1) >= ARROW_MIN;
  return true;
}

export function moved(item, dx, dy) {
  switch (item.type) {
    case "path":
      return { ...item, pts: item.pts.map(([x, y]) => [x + dx, y + dy]) };
    case "arrow":
      return { ...item, x1: item.x1 + dx, y1: item.y1 + dy, x2: item.x2 + dx, y2: item.y2 + dy };
    default:
      return { ...item, x: item.x + dx, y: item.y + dy };
  }
}

export const resized = (note, w, h) => ({ ...note, w: Math.max(NOTE_MIN.w, w), h: Math.max(NOTE_MIN.h, h) });

// A colour picked from the tool bar recolours the selected item of its kind.
export function recolored(item, color) {
  if (!item) return null;
  if (NOTE_COLORS[color]) return item.type === "note" ? { ...item, color } : null;
  if (isPen(color)) return item.type !== "note" ? { ...item, color } : null;
  return null;
}

// Snapshots of the open board's items, the newest last, at most 60.
export class Undo {
  constructor(max = UNDO_MAX) {
    this.max = max;
    this.stack = [];
  }
  record(items) {
    this.stack.push(JSON.parse(JSON.stringify(items)));
    if (this.stack.length > this.max) this.stack.shift();
  }
  undo() {
    return this.stack.length ? this.stack.pop() : null;
  }
  clear() {
    this.stack = [];
  }
  get size() {
    return this.stack.length;
  }
}

// The journal's views that exist, in order; a stored view naming a missing one falls back to the first.
export function pickView(stored, views) {
  return views.includes(stored) ? stored : views[0];
}
