// Re-rendering without losing what the user is doing: `patch` changes only the nodes that differ,
// `patchPieces` also skips the pieces of a body that are as drawn last time, and `keepState` keeps
// focus, open details and scroll positions across a render.
import { Markup } from "./markup.js";

// While a pointer is pressed, patches wait (the latest per element) and run right after the
// release, so a click is never lost to a re-render between its press and its release.
let pressed = false;
const held = new Map();

if (typeof document !== "undefined") {
  document.addEventListener("pointerdown", () => (pressed = true), true);
  const release = () => {
    pressed = false;
    const jobs = [...held];
    held.clear();
    for (const [, job] of jobs) job();
  };
  document.addEventListener("pointerup", release, true);
  document.addEventListener("pointercancel", release, true);
}

// Runs `job` now, or after the pointer's release while it is pressed (the latest per element).
function whenFree(element, job) {
  if (!element) return;
  if (pressed) held.set(element, job);
  else job();
}

export function patch(element, html) {
  whenFree(element, () => apply(element, html));
}

// Whether a patch of the element waits for the pointer's release.
export const patchHeld = (element) => held.has(element);

const textOf = (html) => (html instanceof Markup ? html.html : String(html ?? ""));

function parse(html) {
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  return tpl.content;
}

function apply(element, html) {
  drawn.delete(element);
  morphChildren(element, parse(textOf(html)));
}

// What `patchPieces` drew into an element: each piece's HTML and the nodes it became.
const drawn = new WeakMap();

// `patch` for a body given as a list of HTML pieces in a fixed order (new ones added at the end):
// a piece whose HTML is the one drawn there last time keeps its nodes untouched, so a long answer
// whose streamed text grows does not parse and walk its finished parts again. A changed piece is
// patched node by node as `patch` does. `pieces` may be a function giving them when the patch is
// applied, for pieces that depend on what the user opened meanwhile.
export function patchPieces(element, pieces) {
  whenFree(element, () => applyPieces(element, pieces));
}

function applyPieces(element, given) {
  const texts = (typeof given === "function" ? given() : given).map(textOf);
  const last = drawn.get(element);
  let nodes;
  if (last && inPlace(element, last)) {
    nodes = texts.map((t, i) => {
      const had = last.nodes[i];
      if (had && last.texts[i] === t) return had;
      return morphList(had || [], [...parse(t).childNodes]);
    });
  } else {
    // Drawn by something else since: the whole body in one pass, the pieces' nodes told apart by count.
    const fresh = texts.map((t) => [...parse(t).childNodes]);
    const all = morphList([...element.childNodes], fresh.flat());
    let at = 0;
    nodes = fresh.map((f) => all.slice(at, (at += f.length)));
  }
  // Surplus nodes go first, so the kept ones never move and only new ones are inserted.
  const flat = nodes.flat();
  const keep = new Set(flat);
  for (const n of [...element.childNodes]) if (!keep.has(n)) n.remove();
  for (let k = 0; k < flat.length; k++) {
    const here = element.childNodes[k];
    if (here !== flat[k]) element.insertBefore(flat[k], here || null);
  }
  drawn.set(element, { texts, nodes });
}

// Whether the element's children are still exactly the nodes the pieces became.
function inPlace(element, last) {
  const kids = element.childNodes;
  let k = 0;
  for (const list of last.nodes) for (const n of list) if (kids[k++] !== n) return false;
  return k === kids.length;
}

// The nodes `have` brought in line with `want`, pair by pair; a pair of another type or tag gives
// the wanted node, which the caller puts in place.
function morphList(have, want) {
  return want.map((w, i) => {
    const h = have[i];
    if (!h || h.nodeType !== w.nodeType || h.nodeName !== w.nodeName) return w;
    if (h.nodeType === 1) morphElement(h, w);
    else if (h.nodeValue !== w.nodeValue) h.nodeValue = w.nodeValue;
    return h;
  });
}

function morphChildren(parent, next) {
  const wanted = [...next.childNodes];
  for (let i = 0; i < wanted.length; i++) {
    const want = wanted[i];
    const have = parent.childNodes[i];
    if (!have) {
      parent.append(want);
    } else if (have.nodeType !== want.nodeType || have.nodeName !== want.nodeName) {
      parent.replaceChild(want, have);
    } else if (have.nodeType === 1) {
      morphElement(have, want);
    } else if (have.nodeValue !== want.nodeValue) {
      have.nodeValue = want.nodeValue;
    }
  }
  while (parent.childNodes.length > wanted.length) parent.lastChild.remove();
}

function morphElement(have, want) {
  // Its pieces' nodes are no longer known once an element is patched as a whole.
  drawn.delete(have);
  for (const { name, value } of [...want.attributes]) {
    if (name === "open" && have.tagName === "DETAILS") continue;
    if (have.getAttribute(name) !== value) have.setAttribute(name, value);
  }
  for (const { name } of [...have.attributes]) {
    if (name === "open" && have.tagName === "DETAILS") continue;
    if (!want.hasAttribute(name)) have.removeAttribute(name);
  }
  const focused = document.activeElement === have;
  if (have.tagName === "INPUT" && !focused) {
    if (have.type === "checkbox" || have.type === "radio") have.checked = want.hasAttribute("checked");
    else if (have.value !== (want.getAttribute("value") ?? "")) have.value = want.getAttribute("value") ?? "";
  }
  if (have.tagName === "TEXTAREA") return;
  morphChildren(have, want);
}

// Text written into the element's own text node, and only when it differs: a write that changes
// nothing would still lay out and paint the element, and a new node would wake the page's
// mutation observers.
export function setText(element, text) {
  if (!element) return;
  const node = element.firstChild;
  if (node && node.nodeType === 3 && !node.nextSibling) {
    if (node.data !== text) node.data = text;
  } else if (text === "" ? node : element.textContent !== text) element.textContent = text;
}

// A class name written only when it differs.
export function setClass(element, name) {
  if (element && element.className !== name) element.className = name;
}

// The hidden state written only when it differs: a write, even of the same value, recalculates style.
export function setHidden(element, hidden) {
  if (element && element.hidden !== hidden) element.hidden = hidden;
}

const FIELDS = "input, select, textarea, [contenteditable]";

function detailsKey(d) {
  return d.dataset.trade || d.dataset.key || d.dataset.k || d.id || d.className || "";
}

export function keepState(element, render) {
  if (!element) return;
  const active = document.activeElement;
  if (active && active !== document.body && element.contains(active) && active.matches(FIELDS)) return;
  const open = new Set();
  for (const d of element.querySelectorAll("details[open]")) open.add(detailsKey(d));
  const page = element.closest(".page");
  const spots = [element, page].filter(Boolean).map((e) => [e, e.scrollTop, e.scrollLeft]);
  render();
  for (const d of element.querySelectorAll("details")) {
    if (open.has(detailsKey(d))) d.open = true;
  }
  for (const [e, top, left] of spots) {
    e.scrollTop = top;
    e.scrollLeft = left;
  }
}
