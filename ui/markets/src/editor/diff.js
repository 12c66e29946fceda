// The line difference a code-change card shows: a longest common subsequence of lines, with the
// unchanged stretches far from a change folded away.
import { diffLines } from "../strategies/library-doc.js";

export const CELLS_MAX = 400000;
export const ROWS_MAX = 400;
const CONTEXT = 2;

const linesOf = (text) => (String(text ?? "") === "" ? [] : String(text).split("\n"));

// Rows {kind: "same" | "add" | "del", text} in order, with the counts of added and removed lines.
// The library's difference does the table; past 400,000 cells the card's budget is spent, so
// every new line counts as added.
const KIND = { " ": "same", "+": "add", "-": "del" };
export function lineDiff(oldText, newText) {
  const a = linesOf(oldText);
  const b = linesOf(newText);
  if (a.length * b.length > CELLS_MAX || !a.length || !b.length) {
    const rows = [...a.map((text) => ({ kind: "del", text })), ...b.map((text) => ({ kind: "add", text }))];
    if (a.length && b.length) return { rows: b.map((text) => ({ kind: "add", text })), add: b.length, del: 0 };
    return { rows, add: b.length, del: a.length };
  }
  const rows = diffLines(a.join("\n"), b.join("\n")).map((d) => ({ kind: KIND[d.t], text: d.s }));
  let add = 0;
  let del = 0;
  for (const r of rows) {
    if (r.kind === "add") add++;
    else if (r.kind === "del") del++;
  }
  return { rows, add, del };
}

// Unchanged lines more than two away from a change become one row "… N unchanged line(s)"; at
// most 400 rows are kept.
export function foldRows(rows) {
  const near = new Uint8Array(rows.length);
  rows.forEach((r, k) => {
    if (r.kind === "same") return;
    for (let d = Math.max(0, k - CONTEXT); d <= Math.min(rows.length - 1, k + CONTEXT); d++) near[d] = 1;
  });
  const out = [];
  for (let k = 0; k < rows.length; ) {
    if (rows[k].kind !== "same" || near[k]) {
      out.push(rows[k++]);
      continue;
    }
    let end = k;
    while (end < rows.length && rows[end].kind === "same" && !near[end]) end++;
    const count = end - k;
    out.push({ kind: "fold", count, text: `… ${count} unchanged line${count === 1 ? "" : "s"}` });
    k = end;
  }
  return out.slice(0, ROWS_MAX);
}

// The 1-based numbers of the new text's lines that a change added, for the Code pane's gutter.
export function changedLines(oldText, newText) {
  const out = new Set();
  let line = 0;
  for (const r of lineDiff(oldText, newText).rows) {
    if (r.kind === "del") continue;
    line++;
    if (r.kind === "add") out.add(line);
  }
  return out;
}
