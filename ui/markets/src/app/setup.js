// The first-run setup: how you trade, the risk limits, "Connect MetaTrader 5", then the summary.
// It opens once after the terms for a new user, and again from the command bar or after "Start
// fresh"; the broker gate waits for it to close ("ob:closed").
import { emit, store } from "../store.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { addCommands, AT } from "./commands.js";
import { accountList } from "../trading/accounts.js";
import { connectStep, CONNECT_TITLE } from "../trading/connect-step.js";
import { connectSummary } from "../trading/account-rules.js";
import { limits, trade } from "../trading/trade.js";
import { limitsCommand } from "../risk/rules.js";
import { buildRisk } from "../risk/risk-page.js";

export const STYLES = [
  { id: "scalping", label: "Scalping", text: "Minutes: many small trades around the session's moves." },
  { id: "day trading", label: "Day trading", text: "Hours: in and out within the day, flat by the close." },
  { id: "swing trading", label: "Swing trading", text: "Days to weeks: fewer trades on the bigger moves." },
  { id: "still learning", label: "Still learning", text: "Mostly on the demo account while you find your way." },
];

const STEPS = ["How you trade", "Your risk limits", CONNECT_TITLE, "Ready"];
const LIMIT_FIELDS = [
  { f: "risk", label: "Risk per trade", unit: "%", step: 0.1, min: 0.1 },
  { f: "daily", label: "Daily loss limit", unit: "%", step: 0.1, min: 0.1 },
  { f: "pos", label: "Open positions", unit: "max", step: 1, min: 1 },
];
const BUILD_MS = 180; // one summary line after the other
const SELECT_AFTER_MS = 700;

let open = null;

export const setupOpen = () => !!open;

const styleOf = (id) => STYLES.find((s) => s.id === id) || null;

// The summary lines of the last step.
export function summaryLines({ style, limits: l, account }) {
  const s = styleOf(style);
  return [
    s ? `How you trade: ${s.label.toLowerCase()}` : "How you trade: not said yet",
    `Risk ${l.risk}% a trade, a daily loss limit of ${l.daily}%, at most ${l.pos} open positions`,
    account ? connectSummary(account) : "No MT5 account yet: connect one any time from Settings",
  ];
}

function close() {
  if (!open) return;
  const { veil } = open;
  open = null;
  veil.remove();
  emit("ob:closed");
}

function finish() {
  store.set("onboarded", true);
  emit("onboarded");
}

export function openSetup() {
  if (open) return;
  const veil = document.createElement("div");
  veil.className = "veil";
  veil.id = "setup";
  const dlg = document.createElement("div");
  dlg.className = "dlg wide ob";
  dlg.setAttribute("role", "dialog");
  dlg.setAttribute("aria-modal", "true");
  veil.append(dlg);
  document.body.append(veil);
  const st = { step: 0, style: store.get("obStyle", null), limits: { ...limits() }, account: null, busy: false };
  const stepEls = STEPS.map(() => document.createElement("div"));
  const head = document.createElement("div");
  const body = document.createElement("div");
  body.className = "dlg-body";
  const row = document.createElement("div");
  row.className = "dlg-buttons";
  dlg.append(head, body, row);
  body.append(...stepEls);
  const connect = connectStep({ el: stepEls[2] });
  open = { veil, st };

  const paintHead = () =>
    patch(
      head,
      html`<h3 class="dlg-title">Welcome to Tovik Markets</h3><ol class="ob-steps">${STEPS.map((name, i) => html`<li class="${i === st.step ? "on" : i < st.step ? "done" : ""}">${name}</li>`)}</ol>`,
    );
  const paintStyle = () =>
    patch(
      stepEls[0],
      html`<p>Tovik sets up the desk and answers in the way you trade. Pick what is closest; you can change it later.</p><div class="ob-tiles">${STYLES.map(
        (s) => html`<button type="button" class="ob-tile${st.style === s.id ? " on" : ""}" data-style="${s.id}"><b>${s.label}</b><span class="muted">${s.text}</span></button>`,
      )}</div>`,
    );
  const paintLimits = () =>
    patch(
      stepEls[1],
      html`<p>Every order, yours, a rig's or one Tovik places, passes the risk gate with these limits. The Risk page has the rest of the rules.</p><div class="ob-fields">${LIMIT_FIELDS.map(
        (x) => html`<label>${x.label} (${x.unit}) <input name="${x.f}" type="number" step="${x.step}" min="${x.min}" value="${st.limits[x.f]}"></label>`,
      )}</div>`,
    );
  const paintDone = () => {
    patch(
      stepEls[3],
      html`<p>The desk is set up.</p><ul class="ob-summary">${summaryLines(st).map((line, i) => html`<li style="animation-delay: ${i * BUILD_MS}ms">${line}</li>`)}</ul>`,
    );
  };
  const paintButtons = () => {
    const last = st.step === STEPS.length - 1;
    patch(
      row,
      html`${last ? "" : html`<button type="button" class="btn ob-skip" id="setupSkip">Skip setup</button>`}${st.step > 0 && !last ? html`<button type="button" class="btn" data-act="back">Back</button>` : ""}<button type="button" class="btn primary" data-act="next"${st.busy ? html` disabled` : ""}>${last ? "Start trading" : "Continue"}</button>`,
    );
  };
  const paint = () => {
    paintHead();
    stepEls.forEach((el, i) => (el.hidden = i !== st.step));
    if (st.step === 0) paintStyle();
    if (st.step === 1) paintLimits();
    if (st.step === 3) paintDone();
    paintButtons();
  };

  const saveLimits = () => {
    const next = { ...limits() };
    for (const x of LIMIT_FIELDS) {
      const v = Number(stepEls[1].querySelector(`[name="${x.f}"]`).value);
      next[x.f] = Number.isFinite(v) && v >= x.min ? v : st.limits[x.f];
    }
    st.limits = next;
    store.set("limits", next);
    store.set("rulesOn", true);
    trade.desk(limitsCommand(), true);
    buildRisk();
  };

  const next = async () => {
    if (st.step === 0) {
      if (st.style) store.set("obStyle", st.style);
    } else if (st.step === 1) {
      saveLimits();
    } else if (st.step === 2) {
      st.busy = true;
      paintButtons();
      const done = await connect.next();
      st.busy = false;
      if (!done.ok) return paintButtons();
      st.account = done.account;
    } else {
      return close();
    }
    st.step += 1;
    paint();
    if (st.step === 2) connect.enter();
    if (st.step === 3) {
      finish();
      const id = st.account && st.account.id;
      if (id && typeof accountList.follow === "function") setTimeout(() => accountList.follow(id), (summaryLines(st).length - 1) * BUILD_MS + SELECT_AFTER_MS);
    }
  };

  dlg.addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b || !dlg.contains(b)) return;
    if (b.dataset.style) {
      st.style = b.dataset.style;
      paintStyle();
    } else if (b.id === "setupSkip") {
      finish();
      close();
    } else if (b.dataset.act === "back" && st.step > 0) {
      st.step -= 1;
      paint();
    } else if (b.dataset.act === "next" && !st.busy) {
      next();
    }
  });
  paint();
}

// Once after the terms for a new user; the command bar opens it again at any time.
export function startSetup() {
  addCommands(() => [{ icon: "spark", label: "Welcome and setup: set up the desk for how you trade", grp: "Start", run: () => openSetup() }], AT.help);
  if (!store.get("onboarded", false)) openSetup();
}
