// The pages and `go`: which section is shown, the crumb, the sidebar mark, page transitions and
// the rail rule.
import { S, store } from "../store.js";

// In this order: the order also gives a transition its direction.
export const PAGES = [
  { id: "markets", title: "Markets", icon: "markets" },
  { id: "strategies", title: "Strategies", icon: "strategies" },
  { id: "backtests", title: "Strategy Tester", icon: "backtests" },
  { id: "journal", title: "Journal", icon: "journal" },
  { id: "calendar", title: "Calendar", icon: "calendar" },
  { id: "bots", title: "Rigs", icon: "bots" },
  { id: "library", title: "Library", icon: "folder" },
  { id: "feeds", title: "Feeds", icon: "feeds" },
  { id: "lens", title: "Tovik Lens", icon: "lens" },
  { id: "risk", title: "Risk", icon: "risk" },
  { id: "creator", title: "Creator", icon: "creator" },
];

// The pages whose parts are built; each part adds its page here (with its section p-<id> and an
// optional render) when it comes. "rig" is the room of one agent.
const ready = new Map([["markets", {}]]);
export function addPage(id, part = {}) {
  ready.set(id, part);
}
export const pageReady = (id) => ready.has(id);

// The section of a page whose part makes it on its first render: "p-" + id, hidden unless shown.
export function pageSection(id) {
  let sec = document.getElementById(`p-${id}`);
  if (!sec) {
    sec = document.createElement("section");
    sec.id = `p-${id}`;
    sec.className = "page";
    sec.hidden = S.page !== id;
    document.querySelector(".pages")?.append(sec);
  }
  return sec;
}

// The strategy pages open in the editor window when it opens (the hand-off answers `ok` true);
// otherwise, and while no hand-off is set, they show in this window. Its part sets the hand-off.
let editorHandOff = null;
export function setEditorHandOff(f) {
  editorHandOff = typeof f === "function" ? f : null;
}
const EDITOR_PAGES = new Set(["strategies", "backtests"]);

const indexOf = (id) => PAGES.findIndex((p) => p.id === id);
export const pageTitle = (id) => (id === "rig" ? "Rigs" : (PAGES.find((p) => p.id === id) || PAGES[0]).title);
export const sidebarMark = (id) => (id === "rig" ? "bots" : id);

// What `go` shows for an id when the editor window does not take it.
export function pageFor(id, boot) {
  if (EDITOR_PAGES.has(id) && boot) return "markets";
  if ((id === "rig" || indexOf(id) >= 0) && ready.has(id)) return id;
  return "markets";
}

export const direction = (from, to) => (indexOf(to) >= indexOf(from) ? "fwd" : "back");

export function railOn(width, page, sideRail) {
  return width < 1280 || page === "markets" || !!sideRail;
}

export function applyRail() {
  document.body.classList.toggle("rail", railOn(innerWidth, S.page, store.get("sideRail", false)));
}

export const reducedMotion = () =>
  document.body.classList.contains("reduce-motion") || matchMedia("(prefers-reduced-motion: reduce)").matches;

// Hooks of the frame: main.js fills them in.
export const frame = { refreshBarCtx: () => {}, dropFocus: () => {}, closeOverlay: () => {} };

function markSidebar(id) {
  const mark = sidebarMark(id);
  for (const b of document.querySelectorAll("#navItems [data-page]")) {
    b.classList.toggle("on", b.dataset.page === mark);
    if (b.dataset.page === mark) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
}

function applyPage(id, boot) {
  S.page = id;
  store.set("page", id);
  document.body.dataset.page = id;
  applyRail();
  if (!boot) frame.dropFocus();
  markSidebar(id);
  for (const sec of document.querySelectorAll(".pages > .page")) sec.hidden = sec.id !== `p-${id}`;
  const crumb = document.getElementById("crumb");
  if (crumb) crumb.textContent = pageTitle(id);
  frame.refreshBarCtx();
  const part = ready.get(id);
  if (part && typeof part.render === "function") {
    try {
      part.render();
    } catch (e) {
      console.error(`page "${id}":`, e);
    }
  }
  frame.closeOverlay();
}

let generation = 0;
// A view transition has been started and its page is not applied yet.
let pending = false;

export function go(id, boot = false) {
  if (!boot && EDITOR_PAGES.has(id) && editorHandOff) {
    const mine = ++generation;
    let answer;
    try {
      answer = editorHandOff(id);
    } catch (e) {
      answer = Promise.reject(e);
    }
    Promise.resolve(answer)
      .then(
        (r) => !!r && r.ok === true,
        () => false,
      )
      .then((opened) => {
        if (!opened && mine === generation) show(id, false);
      });
    return;
  }
  show(id, boot);
}

function show(id, boot) {
  const target = pageFor(id, boot);
  if (!boot && target === S.page && document.getElementById(`p-${target}`)?.hidden === false) {
    // A transition to another page still waiting to apply would land after this call: the last
    // call wins, so it is cancelled and the sidebar mark comes back.
    if (pending) {
      ++generation;
      pending = false;
      markSidebar(target);
      delete document.documentElement.dataset.dir;
    }
    frame.refreshBarCtx();
    return;
  }
  const mine = ++generation;
  pending = false;
  const from = S.page;
  const motion = !boot && !reducedMotion();
  if (motion && typeof document.startViewTransition === "function" && document.visibilityState === "visible") {
    const root = document.documentElement;
    root.dataset.dir = direction(from, target);
    markSidebar(target);
    let applied = false;
    const run = () => {
      if (applied || mine !== generation) return;
      applied = true;
      pending = false;
      applyPage(target, false);
    };
    pending = true;
    let vt;
    try {
      vt = document.startViewTransition(run);
    } catch (_) {
      run();
      delete root.dataset.dir;
      return;
    }
    // A transition that has not applied the page in 300 ms is skipped.
    setTimeout(() => {
      if (!applied && mine === generation) {
        try {
          vt.skipTransition();
        } catch (_) {}
        run();
      }
    }, 300);
    // A skipped transition rejects `ready`; the page was applied all the same.
    vt.ready.catch(() => {});
    vt.finished
      .finally(() => {
        if (mine === generation) delete root.dataset.dir;
      })
      .catch(() => {});
    return;
  }
  applyPage(target, boot);
  if (motion) {
    const sec = document.getElementById(`p-${target}`);
    if (sec) {
      sec.classList.remove("pg-enter");
      void sec.offsetWidth;
      sec.classList.add("pg-enter");
      sec.addEventListener("animationend", () => sec.classList.remove("pg-enter"), { once: true });
    }
  }
}
