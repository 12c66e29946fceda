// The line difference a code-change card shows: a longest common subsequence of lines, with the
// unchanged stretches far from a change folded away.
export const CELLS_MAX = 400000;
export const ROWS_MAX = 400;
const CONTEXT = 2;

const linesOf = (text) => (String(text ?? "") === "" ? [] : String(text).split("\n"));

// Rows {kind: "same" | "add" | "del", text} in order, with the counts of added and removed lines.
// Past 400,000 cells the table would cost too much, so every new line counts as added.
export function lineDiff(oldText, newText) {
  const a = linesOf(oldText);
  const b = linesOf(newText);
  if (a.length * b.length > CELLS_MAX) {
    return { rows: b.map((text) => ({ kind: "add", text })), add: b.length, del: 0 };
  }
  // Common head and tail need no table.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const n = a.length - head - tail;
  const m = b.length - head - tail;
  // lengths[i][j]: the LCS of a[head+i..] and b[head+j..], in one flat typed array.
  const w = m + 1;
  const len = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      len[i * w + j] = a[head + i] === b[head + j] ? len[(i + 1) * w + j + 1] + 1 : Math.max(len[(i + 1) * w + j], len[i * w + j + 1]);
    }
  }
  const rows = [];
  for (let k = 0; k < head; k++) rows.push({ kind: "same", text: a[k] });
  let i = 0;
  let j = 0;
  let add = 0;
  let del = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[head + i] === b[head + j]) {
      rows.push({ kind: "same", text: a[head + i] });
      i++;
      j++;
    } else if (i < n && (j >= m || len[(i + 1) * w + j] >= len[i * w + j + 1])) {
      rows.push({ kind: "del", text: a[head + i++] });
      del++;
    } else {
      rows.push({ kind: "add", text: b[head + j++] });
      add++;
    }
  }
  for (let k = a.length - tail; k < a.length; k++) rows.push({ kind: "same", text: a[k] });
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
