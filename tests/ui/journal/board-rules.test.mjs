// The whiteboard's rules on plain data: the boards as stored, the items and gestures, the zoom
// clamp and the undo history.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as B from "../../../ui/markets/src/journal/board-rules.js";

const strip = (items) => items.map(({ id, ...rest }) => rest);

test("the first board: its notes and text at their places, view at the start", () => {
  const b = B.firstBoard("b1");
  assert.deepEqual({ ...b, items: strip(b.items) }, {
    id: "b1",
    name: "My board",
    items: [
      { type: "note", x: 96, y: 56, w: 220, h: 150, color: "sun", text: "My rules for this week:\n• one A+ setup a day\n• no trades in the first 15 min after news" },
      { type: "note", x: 352, y: 84, w: 200, h: 120, color: "sky", text: "Gold: watch the Asia high and low before London opens." },
      { type: "text", x: 100, y: 240, w: 360, color: "#e2e8f0", text: "Drag notes, write anywhere, draw with the pen." },
    ],
    view: { x: 0, y: 0, k: 1 },
  });
  assert.equal(new Set(b.items.map((i) => i.id)).size, 3);
});

test("stored boards: what does not read is skipped, sizes and colours kept in bounds, cur falls back", () => {
  for (const stored of [null, {}, { list: "x" }, { list: [null, { id: 3 }] }]) {
    const got = B.readBoards(stored);
    assert.equal(got.list.length, 1);
    assert.equal(got.list[0].name, "My board");
    assert.equal(got.cur, got.list[0].id);
  }
  const got = B.readBoards({
    cur: "gone",
    list: [
      {
        id: "a",
        name: "  Plan\u200b\u0007 for the week, with a name far longer than forty letters  ",
        view: { x: 5, y: "7", k: 9 },
        items: [
          { id: "n", type: "note", x: 1, y: 2, w: 50, h: 10, color: "teal", text: "a\u202eb\nc" },
          { id: "t", type: "text", x: 0, y: 0, w: 300, color: "red", text: "t" },
          { id: "p1", type: "path", color: "#34d399", pts: [[0, 0]] },
          { id: "p2", type: "path", color: "#34d399", pts: [[0, 0], [1, "x"], [4, 4]] },
          { id: "r", type: "arrow", x1: 0, y1: 0, x2: NaN, y2: 1 },
          { id: "s", type: "shape" },
          { type: "note" },
        ],
      },
      { id: "a", name: "dup" },
    ],
  });
  assert.equal(got.cur, "a");
  assert.equal(got.list.length, 1);
  const [b] = got.list;
  assert.equal(b.name, "Plan for the week, with a name far longe");
  assert.deepEqual(b.view, { x: 5, y: 0, k: 3 });
  assert.deepEqual(b.items, [
    { id: "n", type: "note", x: 1, y: 2, w: 120, h: 70, color: "sun", text: "ab\nc" },
    { id: "t", type: "text", x: 0, y: 0, w: 300, color: "#e2e8f0", text: "t" },
    { id: "p2", type: "path", color: "#34d399", pts: [[0, 0], [4, 4]] },
  ]);
});

test("board commands: new names by count, rename cleaned, deleting the last leaves a fresh first board", () => {
  let boards = B.readBoards(null);
  boards = B.addBoard(boards);
  assert.deepEqual(boards.list.map((b) => b.name), ["My board", "Board 2"]);
  assert.equal(boards.cur, boards.list[1].id);
  boards = B.renameBoard(boards, boards.cur, "\u0000 ");
  assert.equal(boards.list[1].name, "Board 2", "an empty name changes nothing");
  boards = B.renameBoard(boards, boards.cur, "Ideas");
  assert.equal(boards.list[1].name, "Ideas");
  const first = boards.list[0].id;
  boards = B.deleteBoard(boards, boards.cur);
  assert.deepEqual([boards.cur, boards.list.length], [first, 1]);
  const fresh = B.deleteBoard(boards, first);
  assert.equal(fresh.list.length, 1);
  assert.notEqual(fresh.list[0].id, first);
  assert.equal(fresh.list[0].items.length, 3);
  assert.equal(fresh.cur, fresh.list[0].id);
});

test("zoom stays within 25% and 300% and keeps the point under the pointer", () => {
  let v = { x: 0, y: 0, k: 1 };
  for (let i = 0; i < 40; i++) v = B.zoomAt(v, 500, 300, 200);
  assert.equal(v.k, 0.25);
  assert.equal(B.zoomLabel(v.k), "25%");
  for (let i = 0; i < 40; i++) v = B.zoomAt(v, -500, 300, 200);
  assert.equal(v.k, 3);
  const before = B.toBoard(v, 120, 80);
  const after = B.zoomAt(v, 200, 120, 80);
  const p = B.toBoard(after, 120, 80);
  assert.ok(Math.abs(p[0] - before[0]) < 1e-9 && Math.abs(p[1] - before[1]) < 1e-9);
  assert.ok(Math.abs(after.k - 3 * Math.exp(-0.3)) < 1e-12);
});

test("gestures: a pen takes points over 1.5 units, short strokes and arrows leave nothing, moves and resizes", () => {
  let pts = [[0, 0]];
  for (const [x, y] of [[1, 1], [1.2, 0.5], [2, 0], [2, 1.4], [2, 1.6]]) pts = B.penPoint(pts, x, y);
  assert.deepEqual(pts, [[0, 0], [2, 0], [2, 1.6]]);
  assert.equal(B.kept({ type: "path", pts: [[0, 0]] }), false);
  assert.equal(B.kept({ type: "path", pts }), true);
  assert.equal(B.kept({ type: "arrow", x1: 0, y1: 0, x2: 3, y2: 4 }), false);
  assert.equal(B.kept({ type: "arrow", x1: 0, y1: 0, x2: 6, y2: 0 }), true);
  assert.deepEqual(B.moved({ type: "path", pts: [[0, 0], [1, 2]] }, 3, -1).pts, [[3, -1], [4, 1]]);
  assert.deepEqual(B.moved({ type: "arrow", x1: 0, y1: 0, x2: 1, y2: 1 }, 1, 1), { type: "arrow", x1: 1, y1: 1, x2: 2, y2: 2 });
  assert.deepEqual(B.moved({ type: "note", x: 5, y: 5 }, -5, 1), { type: "note", x: 0, y: 6 });
  assert.deepEqual(B.resized({ type: "note", w: 200, h: 130 }, 80, 300), { type: "note", w: 120, h: 300 });
  const note = B.newNote(100, 100, "mint");
  assert.deepEqual([note.x, note.y, note.w, note.h, note.color], [80, 86, 200, 130, "mint"]);
  const text = B.newText(100, 100, "#fbbf24");
  assert.deepEqual([text.x, text.y, text.w, text.color], [100, 90, 260, "#fbbf24"]);
});

test("colours recolour only the selected item of their kind", () => {
  const note = { type: "note", color: "sun" };
  const path = { type: "path", color: "#e2e8f0", pts: [[0, 0], [10, 0]] };
  assert.equal(B.recolored(note, "rose").color, "rose");
  assert.equal(B.recolored(note, "#34d399"), null);
  assert.equal(B.recolored(path, "#34d399").color, "#34d399");
  assert.equal(B.recolored(path, "sky"), null);
  assert.equal(B.recolored(null, "sky"), null);
});

test("undo: snapshots are copies, the newest comes back first, at most 60 kept", () => {
  const u = new B.Undo();
  const items = [{ id: "a", x: 1 }];
  u.record(items);
  items[0].x = 2;
  assert.deepEqual(u.undo(), [{ id: "a", x: 1 }]);
  assert.equal(u.undo(), null);
  for (let i = 0; i < 70; i++) u.record([{ i }]);
  assert.equal(u.size, 60);
  assert.deepEqual(u.undo(), [{ i: 69 }]);
  u.clear();
  assert.equal(u.undo(), null);
});

test("the journal's view: a stored view that does not exist falls back to the first there is", () => {
  assert.equal(B.pickView("trades", ["board"]), "board");
  assert.equal(B.pickView("board", ["trades", "board"]), "board");
  assert.equal(B.pickView(undefined, ["trades", "board"]), "trades");
});
