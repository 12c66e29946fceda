// Re-rendering without losing what the user is doing: `patch` changes only the nodes that differ,
// `keepState` keeps focus, open details and scroll positions across a render.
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
    for (const [element, html] of jobs) apply(element, html);
  };
  document.addEventListener("pointerup", release, true);
  document.addEventListener("pointercancel", release, true);
}

export function patch(element, html) {
  if (!element) return;
  if (pressed) {
    held.set(element, html);
    return;
  }
  apply(element, html);
}

// Whether a patch of the element waits for the pointer's release.
export const patchHeld = (element) => held.has(element);

function apply(element, html) {
  const tpl = document.createElement("template");
  tpl.innerHTML = html instanceof Markup ? html.html : String(html ?? "");
  morphChildren(element, tpl.content);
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
