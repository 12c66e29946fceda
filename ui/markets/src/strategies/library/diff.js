// Line differences between two versions of a text, and the rows a view shows them in.

// L[i*(m+1)+j]: the longest common run of a[i..] and b[j..]. Each row is filled from its end with
// the cell to the right and the one diagonally below carried along, so a cell costs one load.
// The table's memory is kept for the next comparison (a view compares several at once) and let go
// a few seconds after the last.
let table = null;
let tableTimer = null;
function lcsTable(A, B) {
  const n = A.length;
  const m = B.length;
  const w = m + 1;
  const size = (n + 1) * w;
  if (!table || table.length < size) table = new Int32Array(size);
  clearTimeout(tableTimer);
  tableTimer = setTimeout(() => (table = null), 5000);
  if (typeof tableTimer === "object" && tableTimer && tableTimer.unref) tableTimer.unref();
  const L = table;
  L.fill(0, n * w, size);
  for (let i = n - 1; i >= 0; i--) {
    const row = i * w;
    const next = row + w;
    const ai = A[i];
    let right = 0;
    let diag = 0;
    L[row + m] = 0;
    for (let j = m - 1; j >= 0; j--) {
      const down = L[next + j];
      let v;
      if (ai === B[j]) v = diag + 1;
      else v = down > right ? down : right;
      L[row + j] = v;
      right = v;
      diag = down;
    }
  }
  return L;
}

// Old lines deleted ("-"), new lines added ("+") and kept lines (" "), in reading order.
export function diffLines(before, after) {
  const a = String(before ?? "").split("\n");
  const b = String(after ?? "").split("\n");
  const n = a.length;
  const m = b.length;
  if (n * m > 4000000) return [...a.map((s) => ({ t: "-", s })), ...b.map((s) => ({ t: "+", s }))];
  // Lines become numbers once, so the table compares integers.
  const ids = new Map();
  const idOf = (s) => {
    let id = ids.get(s);
    if (id === undefined) ids.set(s, (id = ids.size));
    return id;
  };
  const A = new Int32Array(n);
  const B = new Int32Array(m);
  for (let i = 0; i < n; i++) A[i] = idOf(a[i]);
  for (let j = 0; j < m; j++) B[j] = idOf(b[j]);
  const w = m + 1;
  const L = lcsTable(A, B);
  const out = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (A[i] === B[j]) {
      out.push({ t: " ", s: a[i] });
      i++;
      j++;
    } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) out.push({ t: "-", s: a[i++] });
    else out.push({ t: "+", s: b[j++] });
  }
  while (i < n) out.push({ t: "-", s: a[i++] });
  while (j < m) out.push({ t: "+", s: b[j++] });
  return out;
}

export function diffCount(before, after, diff = diffLines(before, after)) {
  let added = 0;
  let deleted = 0;
  for (const d of diff) {
    if (d.t === "+") added++;
    else if (d.t === "-") deleted++;
  }
  return { added, deleted };
}

// The rows a difference is shown in: changes with `context` kept lines around each; a longer kept
// stretch becomes one "skip" row with its count.
export function diffRows(diff, context = 2) {
  const near = new Uint8Array(diff.length);
  diff.forEach((d, k) => {
    if (d.t === " ") return;
    for (let x = Math.max(0, k - context); x <= Math.min(diff.length - 1, k + context); x++) near[x] = 1;
  });
  const rows = [];
  for (let k = 0; k < diff.length; k++) {
    const d = diff[k];
    if (d.t !== " " || near[k]) rows.push({ t: d.t, s: d.s });
    else {
      const last = rows[rows.length - 1];
      if (last && last.t === "skip") last.n++;
      else rows.push({ t: "skip", n: 1 });
    }
  }
  return rows;
}

export const skipText = (n) => `… ${n} unchanged line${n > 1 ? "s" : ""}`;
