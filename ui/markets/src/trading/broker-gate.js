// The broker gate's card: inside the program on the sample market it covers the trading pages
// until an MT5 account is connected, then reloads the page onto live data.
import { on } from "../store.js";
import { LOGO } from "../kit/icons.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { accountList } from "./accounts.js";
import { createGate, gateRows } from "./gate.js";

function cover() {
  const c = document.getElementById("appCover");
  if (c) c.hidden = false;
}

function paint(el) {
  const rows = gateRows(accountList.list.accounts);
  patch(
    el,
    html`<div class="bg-card">${LOGO}<h2>Connect your broker to get live data</h2>
      <p>Tovik Markets works on your own MT5 account: real quotes and charts, your positions and history, and every order checked by the risk gate. Tovik makes its own copy of your broker's MT5 for each account, so the MT5 you use stays exactly as it is.</p>
      ${rows.length ? html`<div class="bg-rows">${rows.map((r) => html`<div class="bg-row"><span class="dot ${r.dot}"></span><span class="bg-text"><b>${r.label}</b><span class="muted">${r.line}</span></span><button type="button" class="btn${r.primary ? " primary" : ""}" data-id="${r.id}">${r.button}</button></div>`)}</div>` : ""}
      <button type="button" class="btn primary" data-act="add">Add MT5 account</button>
      <p class="small">Demo and real accounts both connect. Real-money orders stay off until you switch them on on the Risk page. Your strategies, journal and settings stay on this PC.</p></div>`,
  );
}

// `guideOpen`: whether the first-run guide is up.
export function initGate({ inside, sample, guideOpen = () => false }) {
  if (!inside || !sample) return null;
  document.body.classList.add("no-broker");
  const el = document.createElement("div");
  el.id = "brokerGate";
  el.className = "broker-gate";
  document.querySelector(".pages")?.append(el);
  const gate = createGate({
    guideOpen,
    reloadPage: () => {
      cover();
      location.reload();
    },
  });
  el.addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b) return;
    if (b.dataset.act === "add") {
      if (typeof accountList.add === "function") accountList.add();
    } else if (b.dataset.id) {
      if (gate.ready()) gate.reload();
      else if (typeof accountList.select === "function") accountList.select(b.dataset.id);
    }
  });
  on("accounts", () => {
    if (!gate.onAccounts()) paint(el);
  });
  on("ob:closed", () => gate.onGuideClosed());
  paint(el);
  if (gate.ready()) gate.reload();
  return gate;
}
