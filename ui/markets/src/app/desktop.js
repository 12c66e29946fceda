// What makes the page behave like a desktop program: no browser zoom, reload or find keys, a
// context menu only for copying, no stray drags, its own tooltips, no spell checking and no
// reloading forms.
import { menu } from "../kit/pop.js";
import { svg } from "../kit/icons.js";
import { inField } from "./keys.js";

const COPY_AREAS = ".msg, .ca-b, .rc, .ev, pre, code, .selectable";
const TIP_DELAY_MS = 480;
const TIP_QUICK_MS = 400;
const SELECT_SYNC_MS = 700;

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

// An option list under its button, above when it does not fit; kept 6 px inside the window.
export function listPlace(anchor, list, view) {
  let top = anchor.bottom + 2;
  if (top + list.height > view.height - 6 && anchor.top - 2 - list.height >= 6) top = anchor.top - 2 - list.height;
  const left = Math.min(Math.max(6, anchor.left), Math.max(6, view.width - list.width - 6));
  return { left, top };
}

export const enhances = (sel) => !sel.multiple && !sel.closest(".no-enhance") && !sel.dataset.enhanced;

// Select boxes shown as a button and a list of our own; the select stays in the document (hidden,
// out of the tab order), so scripts set its value and get its events, and the button follows it.
function selects() {
  const pairs = new Map();
  let open = null;
  const label = (sel) => (sel.selectedIndex >= 0 ? sel.options[sel.selectedIndex].text : "");
  const sync = (sel, b) => {
    const text = label(sel);
    if (b.firstChild.textContent !== text) b.firstChild.textContent = text;
    if (b.disabled !== sel.disabled) b.disabled = sel.disabled;
  };
  const close = () => {
    if (!open) return;
    open.list.remove();
    open = null;
  };
  const choose = (sel, i) => {
    close();
    const opt = sel.options[i];
    if (!opt || opt.disabled) return;
    if (sel.selectedIndex !== i) {
      sel.selectedIndex = i;
      sel.dispatchEvent(new Event("input", { bubbles: true }));
      sel.dispatchEvent(new Event("change", { bubbles: true }));
    }
    sync(sel, pairs.get(sel));
  };
  const mark = () => {
    for (const [i, row] of [...open.list.children].entries()) row.classList.toggle("at", i === open.at);
    open.list.children[open.at]?.scrollIntoView({ block: "nearest" });
  };
  const move = (step) => {
    const opts = open.sel.options;
    for (let i = open.at + step; i >= 0 && i < opts.length; i += step) {
      if (!opts[i].disabled) {
        open.at = i;
        return mark();
      }
    }
  };
  const show = (sel, b) => {
    close();
    const list = document.createElement("div");
    list.className = "sel-list";
    list.setAttribute("role", "listbox");
    for (const [i, o] of [...sel.options].entries()) {
      const row = document.createElement("div");
      row.className = `sel-opt${o.disabled ? " off" : ""}${i === sel.selectedIndex ? " on" : ""}`;
      row.setAttribute("role", "option");
      row.textContent = o.text;
      if (i === sel.selectedIndex) row.insertAdjacentHTML("afterbegin", svg("check").html);
      row.addEventListener("mousedown", (e) => e.preventDefault());
      row.addEventListener("click", () => choose(sel, i));
      list.append(row);
    }
    document.body.append(list);
    const r = b.getBoundingClientRect();
    list.style.minWidth = `${r.width}px`;
    const at = listPlace(r, list.getBoundingClientRect(), { width: innerWidth, height: innerHeight });
    list.style.left = `${at.left}px`;
    list.style.top = `${at.top}px`;
    open = { sel, list, at: Math.max(0, sel.selectedIndex) };
    mark();
  };
  const enhance = (sel) => {
    if (!enhances(sel)) return;
    sel.dataset.enhanced = "1";
    sel.classList.add("sel-native");
    sel.tabIndex = -1;
    const b = document.createElement("button");
    b.type = "button";
    b.className = "sel-btn";
    b.append(document.createElement("span"));
    b.insertAdjacentHTML("beforeend", svg("chev").html);
    b.addEventListener("click", () => (open && open.sel === sel ? close() : show(sel, b)));
    b.addEventListener("keydown", (e) => {
      const here = open && open.sel === sel;
      if (!here) {
        if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) {
          e.preventDefault();
          e.stopPropagation();
          show(sel, b);
        }
        return;
      }
      if (e.key === "Tab") return close();
      e.preventDefault();
      e.stopPropagation();
      if (e.key === "Escape") close();
      else if (e.key === "ArrowDown") move(1);
      else if (e.key === "ArrowUp") move(-1);
      else if (e.key === "Enter" || e.key === " ") choose(sel, open.at);
    });
    b.addEventListener("blur", close);
    sel.addEventListener("change", () => sync(sel, b));
    sel.after(b);
    pairs.set(sel, b);
    sync(sel, b);
  };
  const scan = (root) => {
    if (root.matches && root.matches("select")) enhance(root);
    if (root.querySelectorAll) root.querySelectorAll("select").forEach(enhance);
  };
  // Scripts change values, options and disabled states without events.
  setInterval(() => {
    for (const [sel, b] of pairs) {
      if (!sel.isConnected) {
        if (open && open.sel === sel) close();
        b.remove();
        pairs.delete(sel);
      } else sync(sel, b);
    }
  }, SELECT_SYNC_MS);
  addEventListener("scroll", (e) => open && !open.list.contains(e.target) && close(), true);
  addEventListener("resize", close);
  return scan;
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
  const enhanceIn = selects();
  noSpelling(document);
  enhanceIn(document);
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        noSpelling(n);
        enhanceIn(n);
      }
    }
  }).observe(document.body, { childList: true, subtree: true });
  tips();
}
