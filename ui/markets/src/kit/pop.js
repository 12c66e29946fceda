// Toasts, dialogs, menus and pop-overs. Every text goes in as text; markup only as Markup.
import { clamp } from "../store.js";
import { svg } from "./icons.js";
import { setContent } from "./markup.js";

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

function el(tag, cls, content) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (content !== undefined) setContent(e, content);
  return e;
}

// ---- toasts

const TOAST_KINDS = new Set(["ok", "warn", "err", "alert"]);

export function toast(content, kind, ms = 4200) {
  let area = document.getElementById("toasts");
  if (!area) {
    area = el("div", "toasts");
    area.id = "toasts";
    area.setAttribute("role", "status");
    document.body.append(area);
  }
  const t = el("div", "toast", content);
  if (TOAST_KINDS.has(kind)) t.classList.add(kind);
  const remove = () => t.remove();
  t.addEventListener("click", remove);
  area.append(t);
  const shown = [...area.children].filter((c) => c.classList.contains("toast"));
  for (const old of shown.slice(0, Math.max(0, shown.length - 4))) old.remove();
  setTimeout(() => {
    t.classList.add("out");
    setTimeout(remove, 260);
  }, ms);
  return t;
}

// ---- dialogs

// A button's value function answers this to keep the dialog open (a failed step shown in it).
export const KEEP_OPEN = Symbol("keep the dialog open");

const DEFAULT_BUTTONS = [
  { label: "Cancel", value: null },
  { label: "OK", value: true, style: "primary" },
];

export function dialog({ title = "", body = "", buttons = DEFAULT_BUTTONS, wide = false, onOpen } = {}) {
  return new Promise((resolve) => {
    const veil = el("div", "veil");
    const dlg = el("div", wide ? "dlg wide" : "dlg");
    dlg.setAttribute("role", "dialog");
    dlg.setAttribute("aria-modal", "true");
    const head = el("h3", "dlg-title", title);
    const main = el("div", "dlg-body", body);
    const row = el("div", "dlg-buttons");
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      document.removeEventListener("keydown", onKey, true);
      veil.remove();
      resolve(value);
    };
    const onKey = (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        finish(null);
      }
    };
    let primary = null;
    for (const b of buttons || []) {
      const btn = el("button", `btn${b.style ? " " + b.style : ""}`, b.label);
      btn.type = "button";
      if (b.style === "primary" && !primary) primary = btn;
      btn.addEventListener("click", async () => {
        if (done) return;
        let value = b.value;
        if (typeof value === "function") value = await value(dlg);
        if (value !== KEEP_OPEN) finish(value);
      });
      row.append(btn);
    }
    dlg.append(head, main, row);
    veil.append(dlg);
    veil.addEventListener("mousedown", (e) => {
      if (e.target === veil) finish(null);
    });
    document.addEventListener("keydown", onKey, true);
    document.body.append(veil);
    setTimeout(() => {
      // A field the user went to first keeps the focus.
      if (done || dlg.contains(document.activeElement)) return;
      const field = dlg.querySelector("input, select, textarea");
      (field || primary || dlg).focus?.();
    }, 30);
    if (typeof onOpen === "function") onOpen(dlg);
  });
}

// ---- dismiss: close a pop-up on a press outside it or on Escape

let lastPressed = null;
if (typeof document !== "undefined") {
  document.addEventListener(
    "pointerdown",
    (e) => {
      const b = e.target && e.target.closest ? e.target.closest("button, [role=button], .btn, a") : null;
      if (b) lastPressed = b;
    },
    true,
  );
}

export function dismiss(element, onClose, anchor = lastPressed) {
  let armed = false;
  let ended = false;
  const onPress = (e) => {
    if (!armed || element.contains(e.target)) return;
    if (anchor && anchor.contains(e.target)) swallowNextClick(anchor);
    close();
  };
  const onKey = (e) => {
    if (armed && e.key === "Escape") close();
  };
  const remove = () => {
    ended = true;
    document.removeEventListener("pointerdown", onPress, true);
    document.removeEventListener("keydown", onKey, true);
  };
  const close = () => {
    if (ended) return;
    remove();
    onClose();
  };
  // One tick later, so the press that opened the pop-up does not close it.
  setTimeout(() => {
    if (ended) return;
    armed = true;
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("keydown", onKey, true);
  }, 0);
  return remove;
}

// The click that follows a closing press on the anchor would open the pop-up again.
function swallowNextClick(anchor) {
  const until = Date.now() + 700;
  const eat = (e) => {
    document.removeEventListener("click", eat, true);
    if (Date.now() <= until && anchor.contains(e.target)) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  document.addEventListener("click", eat, true);
  setTimeout(() => document.removeEventListener("click", eat, true), 700);
}

// ---- clicks that also have a double click

// The click waits out the double-click time, so that a double click does not act as a click too.
export function clickOrDouble(wait = 220) {
  let timer = null;
  return {
    click(fn) {
      clearTimeout(timer);
      timer = setTimeout(fn, wait);
    },
    double(fn) {
      clearTimeout(timer);
      fn();
    },
  };
}

// ---- menus

let openMenu = null;

export function closeMenu() {
  if (!openMenu) return;
  const m = openMenu;
  openMenu = null;
  m.end();
  m.el.remove();
}

export function menu(x, y, items) {
  closeMenu();
  const box = el("div", "menu");
  box.setAttribute("role", "menu");
  for (const item of items || []) {
    if (item === "-") {
      box.append(el("div", "menu-sep"));
      continue;
    }
    const row = el("button", "menu-item");
    row.type = "button";
    row.setAttribute("role", "menuitem");
    if (item.danger) row.classList.add("danger");
    if (item.disabled) row.disabled = true;
    if (item.icon) row.insertAdjacentHTML("beforeend", svg(item.icon).html);
    row.append(el("span", "menu-label", item.label));
    if (item.note) row.append(el("span", "menu-note", item.note));
    if (item.key) row.append(el("kbd", "menu-key", item.key));
    row.addEventListener("click", () => {
      if (item.disabled) return;
      closeMenu();
      if (typeof item.action === "function") item.action();
    });
    box.append(row);
  }
  document.body.append(box);
  const r = box.getBoundingClientRect();
  box.style.left = `${clamp(x, 6, Math.max(6, innerWidth - r.width - 6))}px`;
  box.style.top = `${clamp(y, 6, Math.max(6, innerHeight - r.height - 6))}px`;
  const entry = { el: box, end: () => {} };
  openMenu = entry;
  entry.end = dismiss(box, () => {
    if (openMenu === entry) closeMenu();
  }, null);
  return box;
}

// ---- pop-over placement

export function placePop(pop, anchor, beside = false) {
  const a = anchor.getBoundingClientRect();
  pop.style.maxWidth = `${innerWidth - 16}px`;
  const w = pop.getBoundingClientRect().width;
  let left;
  let top;
  if (beside) {
    left = a.right + 8;
    if (left + w > innerWidth - 8) left = a.left - 8 - w;
    top = a.top - 40;
  } else {
    left = a.left;
    top = a.bottom + 6;
  }
  left = clamp(left, 8, Math.max(8, innerWidth - w - 8));
  top = Math.max(8, Math.min(top, innerHeight - 220));
  pop.style.left = `${left}px`;
  pop.style.top = `${top}px`;
  pop.style.maxHeight = `${Math.max(0, innerHeight - top - 8)}px`;
}

// ---- splitters

export function splitter(handle, { axis = "x", get, set, min = 120, max = 2000, invert = false, done } = {}) {
  const cls = axis === "y" ? "resizing-y" : "resizing-x";
  handle.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const start = Number(get()) || 0;
    const from = axis === "y" ? e.clientY : e.clientX;
    handle.classList.add("drag");
    document.body.classList.add(cls);
    try {
      handle.setPointerCapture(e.pointerId);
    } catch (_) {}
    const move = (ev) => {
      const d = (axis === "y" ? ev.clientY : ev.clientX) - from;
      set(clamp(start + (invert ? -d : d), min, max));
    };
    const up = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
      handle.removeEventListener("pointercancel", up);
      handle.classList.remove("drag");
      document.body.classList.remove(cls);
      if (typeof done === "function") done();
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
    handle.addEventListener("pointercancel", up);
  });
  handle.addEventListener("dblclick", () => {
    if (typeof done === "function") done(true);
  });
}
