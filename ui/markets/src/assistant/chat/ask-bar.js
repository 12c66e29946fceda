// The ask bar on every chart pane: a question asked on the chart, its answer in a card there.
import { LOGO } from "../../kit/icons.js";
import { html } from "../../kit/markup.js";
import { patch, patchPieces } from "../../kit/patch.js";
import { paintAskBars, setMode } from "./placements.js";
import { setMirror } from "./say.js";
import { send } from "./sending.js";
import { hooks, isBusy } from "./state.js";

export function addAskBar(pane) {
  if (!pane || !pane.el || pane.el.querySelector(".askbar")) return;
  const bar = document.createElement("div");
  bar.className = "askbar";
  bar.innerHTML = html`<div class="ab-row"><span class="ab-mark">${LOGO}</span><input class="ab-input" type="text" placeholder="Ask Tovik about this chart" aria-label="Ask Tovik about this chart"></div><div class="ab-card" hidden></div>`.html;
  pane.el.append(bar);
  const input = bar.querySelector(".ab-input");
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Escape") input.blur();
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      askFromBar(pane, bar, input);
    }
  });
  input.addEventListener("keyup", (e) => e.stopPropagation());
  bar.querySelector(".ab-card").addEventListener("click", (e) => {
    const card = e.currentTarget;
    if (e.target.closest("[data-ab=dock]")) {
      card.hidden = true;
      setMode("dock");
    } else if (e.target.closest("[data-ab=close]")) card.hidden = true;
    else if (e.target.closest(".ab-head")) card.classList.toggle("folded");
  });
  pane.body?.addEventListener("pointerdown", () => bar.querySelector(".ab-card").classList.add("folded"));
  paintAskBars();
}

async function askFromBar(pane, bar, input) {
  const text = input.value.trim();
  if (!text) return;
  input.value = "";
  input.blur();
  pane.el.focus?.();
  const card = bar.querySelector(".ab-card");
  card.hidden = false;
  card.classList.remove("folded");
  card.innerHTML = html`<div class="ab-head"><span class="ab-mark">${LOGO}</span><b>Tovik</b><span class="ab-q">${text}</span><button type="button" data-ab="dock">Continue in the chat</button><button type="button" data-ab="close">Close</button></div><div class="ab-body"><span class="dots" aria-label="Tovik is working"><i></i><i></i><i></i></span></div><div class="ab-ev"></div>`.html;
  const body = card.querySelector(".ab-body");
  const foot = card.querySelector(".ab-ev");
  let shown = false;
  let lastId = null;
  setMirror((m) => {
    if (!m.html) return;
    if (m.pieces) patchPieces(body, m.pieces);
    else patch(body, m.html);
    if (m.id !== lastId) body.scrollTop = 0;
    lastId = m.id;
    foot.textContent = m.ev || "";
    shown = true;
  });
  try {
    await send(text, []);
    while (isBusy()) await new Promise((r) => setTimeout(r, 100));
  } finally {
    setMirror(null);
    if (!shown) body.textContent = "Done. See the chart.";
  }
}

export function focusAskBar() {
  const grid = hooks.grid && hooks.grid();
  const pane = grid && grid.activePane;
  const input = pane && pane.el.querySelector(".ab-input");
  if (input) input.focus();
  return !!input;
}
