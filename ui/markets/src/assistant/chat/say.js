// Adding and changing messages: each lands in its conversation, is painted when that one is open,
// goes to the ask bar's mirror and is saved a little later.
import { Markup } from "../../kit/markup.js";
import { keepState, patch, patchPieces } from "../../kit/patch.js";
import { chat as place } from "../../app/layout.js";
import { MESSAGES_MAX } from "../chat-rules.js";
import { nearEnd, paint, paintHead, paintLog, paintMini, scrollEnd } from "./log.js";
import { makeMsg, pinMarks } from "./message.js";
import { scheduleSave } from "./saved.js";
import { shownPieces } from "./step-bodies.js";
import { byId, conv, convOf } from "./state.js";

// Where an ask bar shows the answers while its question runs; null otherwise.
export let mirror = null;
export function setMirror(fn) {
  mirror = fn;
}

export function say(body, o = {}) {
  const target = convOf(o.sid) || conv;
  const m = makeMsg(body, o, target.id);
  target.msgs.push(m);
  if (target.msgs.length > MESSAGES_MAX) target.msgs.splice(0, target.msgs.length - MESSAGES_MAX);
  if (target !== conv) {
    if (m.who !== "me") target.unread = true;
    scheduleSave(target);
    paintHead();
    return m;
  }
  if (m.t && m.sym) pinMarks();
  if (m.who !== "me" && (!place.open || ["mini", "chart"].includes(place.place))) conv.unread = true;
  paint();
  if (mirror && m.who !== "me") mirror(m);
  if (conv.msgs.some((x) => x.who === "me")) scheduleSave(conv);
  return m;
}

const htmlOf = (body) => (body instanceof Markup ? body.html : String(body ?? ""));

// `body` is the message's HTML, or its pieces in order: then the pieces that are as drawn last time
// keep their nodes, so a repaint of a streamed answer redraws only what changed.
export function update(m, body, ev) {
  if (!m) return;
  m.pieces = Array.isArray(body) ? body.map(htmlOf) : null;
  // Added up rather than joined: the pieces are not copied into one text on every repaint.
  m.html = m.pieces ? m.pieces.reduce((a, b) => a + b, "") : htmlOf(body);
  // The plain text is taken when something reads it, not on every streamed repaint.
  m.textStale = true;
  if (ev !== undefined) m.ev = ev;
  m.fresh = false;
  const c = convOf(m.sid);
  if (c) scheduleSave(c);
  if (c !== conv) return;
  const el = byId("chatLog")?.querySelector(`[data-msg="${m.id}"]`);
  if (el) {
    const near = nearEnd();
    keepState(el, () => {
      const inner = el.querySelector(".cm-body");
      if (m.pieces) patchPieces(inner, () => shownPieces(m, inner));
      else patch(inner, m.html);
      patchEv(el, m.ev);
    });
    if (near) scrollEnd();
  } else paintLog();
  if (place.open && place.place === "mini") paintMini();
  if (mirror && m.who !== "me") mirror(m);
}

function patchEv(el, ev) {
  let foot = el.querySelector(".cm-ev");
  if (!ev) {
    if (foot) foot.remove();
    return;
  }
  if (!foot) {
    foot = document.createElement("div");
    foot.className = "cm-ev";
    el.append(foot);
  }
  if (foot.textContent !== ev) foot.textContent = ev;
}
