// The approval cards: a request shown to the trader and the answer it waits for; a card's buttons
// count only the trader's own clicks.
import { cut, escHtml } from "./text.js";

const ASK = {
  read: { title: "Allow access to your library?", yes: "Allow", done: "Allowed" },
  save: { title: "Save to your library?", yes: "Save it", done: "Saved" },
  remember: { title: "Remember this about you?", yes: "Remember", done: "Remembered" },
};
const READ_NOTE = "For this conversation. The Library shows who can read what; take it back there any time.";

export function createAsk({ now = () => Date.now() } = {}) {
  const waiting = new Map();
  let counter = 0;
  const ask = {
    // Shows the request through `show` and resolves to true or { says } once the user answers.
    request({ kind, title, body, who }, show) {
      const rec = { id: `lib${(++counter).toString(36)}${now().toString(36)}`, kind, title, body: String(body ?? ""), who, state: "wait" };
      return new Promise((resolve) => {
        waiting.set(rec.id, { rec, resolve });
        show(rec);
      });
    },
    waiting: (id) => waiting.has(id),
    answer(id, yes, says = "") {
      const w = waiting.get(id);
      if (!w) return false;
      waiting.delete(id);
      w.rec.state = yes ? "yes" : "no";
      w.resolve(yes ? true : { says: cut(String(says ?? "").trim(), 600) });
      return true;
    },
    denyAll() {
      for (const id of [...waiting.keys()]) ask.answer(id, false);
    },
    card(rec) {
      const k = ASK[rec.kind] || ASK.read;
      if (rec.state !== "wait") return `<div class="libask done">${escHtml(rec.state === "yes" ? k.done : "Not now")} · ${escHtml(rec.title)}</div>`;
      return (
        `<div class="libask" data-libask="${escHtml(rec.id)}"><div class="libask-t">${escHtml(k.title)}</div>` +
        `<div class="libask-h">${escHtml(rec.title)}</div><pre class="libask-b">${escHtml(cut(rec.body, 4000))}</pre>` +
        (rec.kind === "read" ? `<div class="libask-n">${escHtml(READ_NOTE)}</div>` : "") +
        `<div class="libask-btns"><button type="button" class="btn primary" data-libyes="1">${escHtml(k.yes)}</button>` +
        `<button type="button" class="btn" data-libyes="0">Not now</button></div></div>`
      );
    },
    // Routes a click on a card's button; only the user's own clicks answer.
    click(event) {
      const b = event && event.target && event.target.closest ? event.target.closest("[data-libyes]") : null;
      const card = b && b.closest("[data-libask]");
      if (!card || !event.isTrusted) return false;
      return ask.answer(card.dataset.libask, b.dataset.libyes === "1");
    },
  };
  return ask;
}

export const ASK_TEXT = ASK;
