// The short tour of Tovik Lens: seven steps with a picture, a body, an example and what to do;
// arrows move, Escape closes, the dots jump.
import { html, setContent } from "../kit/markup.js";

// Each picture is a tiny chart: a line of closes with the step's layer.
const LINE = "M4 44 L18 38 L30 42 L42 30 L54 34 L66 24 L78 28";
const PICTURES = {
  intro: html`<path d="${LINE}" class="lt-line"/><circle cx="78" cy="28" r="3" class="lt-dot"/>`,
  regime: html`<path d="${LINE}" class="lt-line"/><rect x="4" y="52" width="36" height="5" fill="#94a3b8" opacity=".6"/><rect x="40" y="52" width="38" height="5" fill="#60a5fa" opacity=".6"/>`,
  predictor: html`<path d="${LINE}" class="lt-line"/><path d="M78 28 L112 12 L112 44 Z" fill="#38bdf8" opacity=".25"/><path d="M78 28 L112 28" stroke="#7dd3fc" stroke-dasharray="3 3"/>`,
  odds: html`<path d="${LINE}" class="lt-line"/><rect x="86" y="14" width="24" height="30" rx="4" fill="none" stroke="#34d399"/><rect x="86" y="30" width="24" height="14" rx="2" fill="#34d399" opacity=".4"/>`,
  pressure: html`<path d="M4 50 L30 44 L54 30 L78 12" class="lt-line"/><circle cx="78" cy="12" r="4" fill="#f59e0b" opacity=".7"/>`,
  dejavu: html`<path d="${LINE}" class="lt-line"/><path d="M78 28 L92 22 L112 26" stroke="#c4b5fd" opacity=".6" fill="none"/><path d="M78 28 L94 34 L112 30" stroke="#c4b5fd" opacity=".6" fill="none"/>`,
  use: html`<path d="${LINE}" class="lt-line"/><rect x="84" y="10" width="28" height="12" rx="6" fill="#22d3ee" opacity=".4"/>`,
};

export const STEPS = [
  {
    id: "intro",
    title: "What is Tovik Lens?",
    body: "Lens reads the last few weeks of a market and tells you, in plain words, what kind of market it is and how far price tends to travel from here.",
    example: "“Choppy · ±14 pips in the next hour · Conditions: Fair”",
    todo: "Install the Light tier above; it runs on any PC.",
  },
  {
    id: "regime",
    title: "Tempo: the market's mood",
    body: "Calm, Choppy, Fast or Mixed: the kind of movement the next few hours are likely to bring.",
    example: "Choppy: price bounces around without getting far.",
    todo: "Pick trades that suit the mood, or sit out the ones that do not.",
  },
  {
    id: "predictor",
    title: "Reach: how far price could go",
    body: "A range price is likely to stay inside, for the next 15 minutes, hour and six hours.",
    example: "“Between 1.0841 and 1.0869 in the next hour.”",
    todo: "Set stops outside the range and targets you can reach.",
  },
  {
    id: "odds",
    title: "Odds: is now a good time?",
    body: "How often trades taken now reached their target before their stop, after costs.",
    example: "“About 38 times out of 100”: a good moment to wait.",
    todo: "Wait when conditions read Poor.",
  },
  {
    id: "pressure",
    title: "Fatigue: is the move getting tired?",
    body: "After a big, fast move, Lens says whether moves like it usually ran out of steam soon.",
    example: "“Move looks tired”",
    todo: "Think twice before chasing a tired move.",
  },
  {
    id: "dejavu",
    title: "Echo (beta): has this happened before?",
    body: "Lens finds moments in the past that looked like now and shows how big the moves after them were.",
    example: "“Usually moves ~20 pips in 6 hours.”",
    todo: "Use it for size, not for the side.",
  },
  {
    id: "use",
    title: "How to use it",
    body: "Put Lens on a chart from the pane menu or the Navigator, and let rigs sit out choppy markets or poor conditions.",
    example: "A rig with “Sit out choppy markets” pauses while Tempo reads Choppy.",
    todo: "Your strategy still decides every trade.",
  },
];

let open = null;

function paint(box, i) {
  const s = STEPS[i];
  const last = i === STEPS.length - 1;
  setContent(
    box,
    html`<div class="lt-card" role="dialog" aria-modal="true" aria-label="${s.title}">
      <svg class="lt-pic" viewBox="0 0 116 60" aria-hidden="true">${PICTURES[s.id]}</svg>
      <div class="lt-count">Step ${i + 1} of ${STEPS.length}</div>
      <h3 class="lt-title">${s.title}</h3>
      <p class="lt-body">${s.body}</p>
      <p class="lt-example">${s.example}</p>
      <p class="lt-todo"><b>What to do:</b> ${s.todo}</p>
      <div class="lt-dots">${STEPS.map((x, k) => html`<button type="button" class="lt-dot-btn${k === i ? " on" : ""}" data-step="${k}" aria-label="${x.title}"></button>`)}</div>
      <div class="lt-buttons"><button type="button" class="btn" data-tour="close">Close</button><span class="grow"></span>${i > 0 ? html`<button type="button" class="btn" data-tour="back">Back</button>` : ""}<button type="button" class="btn primary" data-tour="next">${last ? "Done" : "Next"}</button></div>
    </div>`,
  );
}

// Opens the tour at a step ("intro" when unknown); an open tour moves there.
export function openTour(stepId = "intro") {
  let i = Math.max(0, STEPS.findIndex((s) => s.id === stepId));
  if (open) return open.go(i);
  const veil = document.createElement("div");
  veil.className = "veil lens-tour";
  const close = () => {
    document.removeEventListener("keydown", onKey, true);
    veil.remove();
    open = null;
  };
  const goTo = (k) => {
    i = Math.min(STEPS.length - 1, Math.max(0, k));
    paint(veil, i);
  };
  const onKey = (e) => {
    if (e.key === "Escape") close();
    else if (e.key === "ArrowRight") goTo(i + 1);
    else if (e.key === "ArrowLeft") goTo(i - 1);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  veil.addEventListener("click", (e) => {
    if (e.target === veil) return close();
    const b = e.target.closest("button");
    if (!b) return;
    if (b.dataset.step) goTo(Number(b.dataset.step));
    else if (b.dataset.tour === "close") close();
    else if (b.dataset.tour === "back") goTo(i - 1);
    else if (b.dataset.tour === "next") (i === STEPS.length - 1 ? close() : goTo(i + 1));
  });
  document.addEventListener("keydown", onKey, true);
  document.body.append(veil);
  open = { go: goTo, close };
  goTo(i);
  return open;
}

export const tour = { open: openTour };
