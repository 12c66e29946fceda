// What makes the page behave like a desktop program: no browser zoom, reload or find keys, a
// context menu only for copying, no stray drags, its own tooltips, no spell checking and no
// reloading forms.
import { menu } from "../kit/pop.js";
import { inField } from "./keys.js";

const COPY_AREAS = ".msg, .ca-b, .rc, .ev, pre, code, .selectable";
const TIP_DELAY_MS = 480;
const TIP_QUICK_MS = 400;

// What a key caught before any other handler becomes: "palette", "save", "block" or "".
export function caughtKey(e, { field = false, inside = false } = {}) {
  const ctrl = !!(e.ctrlKey || e.metaKey);
  const key = typeof e.key === "string" ? e.key : "";
  const low = key.toLowerCase();
  if (ctrl && ["=", "+", "-", "0"].includes(key)) return "block";
  // With Shift these are other keys (Ctrl+Shift+F, a trading hotkey such as Ctrl+Shift+S).
  const plain = ctrl && !e.altKey && !e.shiftKey;
  if (plain && (low === "p" || low === "f")) return "palette";
  if (plain && low === "s") return "save";
  if (ctrl && !e.shiftKey && "dughole".includes(low) && low.length === 1) return "block";
  if (ctrl && low === "a" && !field) return "block";
  if (key === "F3" || key === "F7") return "block";
  if (inside && (key === "F12" || key === "F5" || (ctrl && low === "r"))) return "block";
  return "";
}

// A tooltip text may end in a key hint after two or more blanks.
export function tipParts(text) {
  const m = /^(.*?\S)\s{2,}(\S.*)$/.exec(String(text || ""));
  return m ? { text: m[1], keys: m[2].replace(/\+/g, " ") } : { text: String(text || ""), keys: "" };
}

// Below the element, above when there is no room; centred and kept 6 px inside the window.
export function tipPlace(anchor, tip, view) {
  let top = anchor.bottom + 8;
  if (top + tip.height > view.height - 6) top = Math.max(6, anchor.top - 8 - tip.height);
  const left = Math.min(Math.max(6, anchor.left + anchor.width / 2 - tip.width / 2), Math.max(6, view.width - tip.width - 6));
  return { left, top };
}

function tips() {
  const tip = document.createElement("div");
  tip.className = "tip";
  tip.setAttribute("role", "tooltip");
  tip.hidden = true;
  document.body.append(tip);
  let over = null;
  let timer = null;
  let hiddenAt = 0;
  const adopt = (el) => {
    const title = el.getAttribute("title");
    if (!title) return;
    el.dataset.tip = title;
    if (!el.getAttribute("aria-label") && !el.getAttribute("aria-labelledby") && !el.textContent.trim()) el.setAttribute("aria-label", tipParts(title).text);
    el.removeAttribute("title");
  };
  // The title comes back once the pointer is off, so the element reads as before for scripts.
  const hide = () => {
    clearTimeout(timer);
    if (over && over.dataset.tip && !over.hasAttribute("title")) over.setAttribute("title", over.dataset.tip);
    over = null;
    if (!tip.hidden) hiddenAt = Date.now();
    tip.hidden = true;
  };
  const show = (el) => {
    const { text, keys } = tipParts(el.dataset.tip);
    tip.replaceChildren(text);
    if (keys) tip.append(Object.assign(document.createElement("kbd"), { className: "kcap", textContent: keys }));
    tip.hidden = false;
    const at = tipPlace(el.getBoundingClientRect(), tip.getBoundingClientRect(), { width: innerWidth, height: innerHeight });
    tip.style.left = `${at.left}px`;
    tip.style.top = `${at.top}px`;
  };
  document.addEventListener("pointerover", (e) => {
    const t = e.target && e.target.closest ? e.target.closest("[title], [data-tip]") : null;
    if (!t || t === over) return;
    const quick = !tip.hidden || Date.now() - hiddenAt < TIP_QUICK_MS;
    hide();
    adopt(t);
    if (!t.dataset.tip) return;
    over = t;
    if (quick) show(t);
    else timer = setTimeout(() => over === t && t.isConnected && show(t), TIP_DELAY_MS);
  });
  document.addEventListener("pointerout", (e) => {
    if (over && !(e.relatedTarget && over.contains(e.relatedTarget))) hide();
  });
  for (const ev of ["pointerdown", "keydown", "wheel"]) document.addEventListener(ev, hide, true);
  addEventListener("scroll", hide, true);
  addEventListener("blur", hide);
  document.documentElement.addEventListener("mouseleave", hide);
}

function noSpelling(root) {
  const fix = (f) => {
    if (!f.hasAttribute("spellcheck")) f.spellcheck = false;
    if (!f.hasAttribute("autocomplete")) f.setAttribute("autocomplete", "off");
  };
  if (root.matches && root.matches("input, textarea")) fix(root);
  if (root.querySelectorAll) root.querySelectorAll("input, textarea").forEach(fix);
}

// `hooks.palette()` and `hooks.save()` run the caught keys.
export function startDesktop(hooks) {
  const inside = !!globalThis.__TOVIK_HOST__;
  document.addEventListener(
    "keydown",
    (e) => {
      const what = caughtKey(e, { field: inField(e.target), inside });
      if (!what) return;
      e.preventDefault();
      e.stopPropagation();
      if (what === "palette") hooks.palette();
      if (what === "save") hooks.save();
    },
    true,
  );
  document.addEventListener("contextmenu", (e) => {
    if (inField(e.target)) return;
    e.preventDefault();
    const sel = String(getSelection() || "");
    if (sel && e.target.closest && e.target.closest(COPY_AREAS)) {
      menu(e.clientX, e.clientY, [{ label: "Copy", icon: "copy", action: () => navigator.clipboard?.writeText(sel).catch(() => {}) }]);
    }
  });
  document.addEventListener("dragstart", (e) => {
    const t = e.target;
    if (inField(t) || (t && t.closest && t.closest("[draggable=true]"))) return;
    e.preventDefault();
  });
  document.addEventListener("mousedown", (e) => {
    if (e.button === 1 && !inField(e.target)) e.preventDefault();
  });
  addEventListener(
    "wheel",
    (e) => {
      if (e.ctrlKey) e.preventDefault();
    },
    { passive: false },
  );
  document.addEventListener("submit", (e) => e.preventDefault(), true);
  noSpelling(document);
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1) noSpelling(n);
  }).observe(document.body, { childList: true, subtree: true });
  tips();
}
