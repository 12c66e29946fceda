// A finished step's result (bars, a file, a command's output) is most of an answer's steps and
// mostly stays closed, so the chat draws a closed step row without it and fills it in when the row
// opens. The message itself keeps the whole answer, as it is saved.
import { conv } from "./state.js";

const GROUP = '<details class="cc-g';
// A row as the step renderer writes it; a result is escaped text in paragraphs and code blocks, so
// it never holds the closing tags.
const ROW = /(<details class="cc-r[^"]*" data-k="([^"]*)"><summary>[\s\S]*?<\/summary><div class="cc-body">)([\s\S]*?)(<\/div><\/details>)/g;

// The message's pieces as drawn in `body`: its step groups without the results of the rows that
// are not open there.
export function shownPieces(m, body) {
  const open = new Set([...body.querySelectorAll("details.cc-r[open]")].map((d) => d.dataset.k));
  const had = m.shown || new Map();
  const next = new Map();
  m.bodies ||= new Map();
  const pieces = m.pieces.map((p) => {
    if (!p.startsWith(GROUP)) return p;
    let closed = had.get(p);
    if (closed === undefined) {
      closed = p.replace(ROW, (_, head, key, result, tail) => {
        m.bodies.set(key, result);
        return head + tail;
      });
    }
    next.set(p, closed);
    return open.size ? p.replace(ROW, (row, head, key, result, tail) => (open.has(key) ? row : head + tail)) : closed;
  });
  m.shown = next;
  return pieces;
}

// A row's result goes in on the click that opens it, before it shows, or else when it opens some
// other way ("toggle" does not bubble: the log listens in the capture phase for both).
export function onStepOpen(e) {
  const row = e.type === "click" ? e.target.closest?.("details.cc-r > summary")?.parentElement : e.target;
  if (!row || !row.matches || !row.matches("details.cc-r") || (e.type === "toggle" && !row.open)) return;
  const inner = row.querySelector(":scope > .cc-body");
  if (!inner || inner.firstChild) return;
  const id = row.closest("[data-msg]")?.dataset.msg;
  const m = conv.msgs.find((x) => x.id === id);
  const result = m && m.bodies && m.bodies.get(row.dataset.k);
  if (result) inner.innerHTML = result;
}
