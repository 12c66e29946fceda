// The daily terms screen: the app runs only once the terms are accepted for today.
import { api } from "../api.js";
import { store } from "../store.js";
import { svg } from "../kit/icons.js";
import { localDay, TERMS_VERSION, termsAccepted } from "./terms-rules.js";

export { localDay, TERMS_VERSION, termsAccepted } from "./terms-rules.js";

export const TERMS_POINTS = [
  [
    "wallet",
    "Your account, your decisions",
    "Tovik Markets is software. You trade your own account at your own broker, and every order is yours, whether you place it, a bot you started places it, or Tovik does it with the permission you gave.",
  ],
  [
    "risk",
    "Your results are yours",
    "We have no part in your account: what you gain or lose is yours alone. Leveraged trading can lose more than you put in.",
  ],
  [
    "research",
    "Tovik can be wrong",
    "Its notes, levels, strategies and backtests are tools to think with. Past results do not promise future ones.",
  ],
  [
    "vault",
    "Your data trains and improves Tovik",
    "How you use the app, errors, your conversations with Tovik, and the strategies, bots and results you run may be used to improve Tovik and to train our models. Services that help run Tovik take part in this, such as the providers of the AI models behind it. Your broker password never leaves the desktop's keyring, the Secret Service.",
  ],
];

function node(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Resolves true once accepted (at once when already accepted today), false when declined.
export function askTerms({ quitDelay = 1400 } = {}) {
  const terms = store.get("terms", null);
  if (termsAccepted(terms)) return Promise.resolve(true);
  const first = !terms || typeof terms !== "object";
  return new Promise((resolve) => {
    const screen = node("div", "terms");
    screen.id = "terms";
    screen.setAttribute("role", "dialog");
    screen.setAttribute("aria-modal", "true");
    const card = node("div", "terms-card");
    const head = node("h1", "", first ? "Before you start" : "Good to see you. One thing first");
    const lead = node(
      "p",
      "terms-lead",
      first ? "Read and accept these to use Tovik Markets." : "Every day before the app opens, a short reminder of how Tovik works with your account.",
    );
    const points = node("ul", "terms-points");
    for (const [icon, title, text] of TERMS_POINTS) {
      const li = node("li");
      const ic = node("span", "terms-ico");
      ic.innerHTML = svg(icon).html;
      const body = node("div");
      body.append(node("strong", "", title), node("p", "", text));
      li.append(ic, body);
      points.append(li);
    }
    const note = node("p", "terms-note", "If you do not accept, you cannot use Tovik Markets or its services.");
    const row = node("div", "terms-buttons");
    const decline = node("button", "btn", "Decline and quit");
    const accept = node("button", "btn primary", "Accept and continue");
    decline.type = accept.type = "button";
    decline.id = "termsDecline";
    accept.id = "termsAccept";
    row.append(decline, accept);
    const version = node("p", "terms-version", `Terms version ${TERMS_VERSION} · accepted once a day`);
    card.append(head, lead, points, note, row, version);
    screen.append(card);
    document.body.append(screen);
    setTimeout(() => accept.focus(), 0);

    accept.addEventListener("click", () => {
      store.set("terms", { v: TERMS_VERSION, day: localDay(), at: Date.now() });
      screen.classList.add("out");
      setTimeout(() => screen.remove(), 220);
      resolve(true);
    });
    decline.addEventListener("click", () => {
      card.replaceChildren(
        node("h1", "", "Tovik Markets is closing"),
        node("p", "terms-lead", "The app needs the terms accepted to run. Open it again whenever you are ready."),
      );
      setTimeout(() => api.quit().catch(() => {}), quitDelay);
      resolve(false);
    });
  });
}
