// The journal page: its view switch ("jview") and its views, "Trades", "Board" and "Review". A
// view is built the first time it is shown and repainted each time after.
import { store } from "../store.js";
import { html } from "../kit/markup.js";
import { addPage } from "../app/nav.js";
import { mountBoard } from "./board.js";
import { pickView } from "./board-rules.js";
import { mountTrades } from "./journal-trades.js";
import { mountReview } from "./journal-review.js";

const VIEWS = [
  ["trades", "Trades", mountTrades],
  ["board", "Board", mountBoard],
  ["review", "Review", mountReview],
];

let built = false;
const mounted = new Map();

function section() {
  return document.getElementById("p-journal");
}

function show(id) {
  const sec = section();
  if (!sec) return;
  const view = pickView(id, VIEWS.map((v) => v[0]));
  store.set("jview", view);
  for (const b of sec.querySelectorAll(".jv-tab")) {
    b.classList.toggle("on", b.dataset.view === view);
    b.setAttribute("aria-selected", String(b.dataset.view === view));
  }
  for (const box of sec.querySelectorAll(".jv-view")) box.hidden = box.dataset.view !== view;
  const got = mounted.get(view);
  if (got) {
    if (typeof got.paint === "function") got.paint();
    return;
  }
  const [, , mount] = VIEWS.find((v) => v[0] === view);
  mounted.set(view, mount(sec.querySelector(`.jv-view[data-view="${view}"]`)) || true);
}

function render() {
  const sec = section();
  if (!sec) return;
  if (!built) {
    built = true;
    sec.innerHTML = html`<div class="journal">
      <div class="jv-switch" role="tablist" aria-label="Journal views">${VIEWS.map(([id, label]) => html`<button type="button" class="jv-tab" role="tab" data-view="${id}">${label}</button>`)}</div>
      ${VIEWS.map(([id]) => html`<div class="jv-view" data-view="${id}" hidden></div>`)}
    </div>`.html;
    sec.querySelector(".jv-switch").addEventListener("click", (e) => {
      const b = e.target.closest("[data-view]");
      if (b) show(b.dataset.view);
    });
  }
  show(store.get("jview", "trades"));
}

addPage("journal", { render });
