// The chat assistant in Trader mode under the trader's own mandate: routing each answer's cards
// through the mandate's checks, applying a mandate at the desk ("agent_level"), and the
// "Tovik Trader" section (a wide dialog) with its level, limits and recent decisions.
import { S, store } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { trade } from "../trading/trade.js";
import { accountList } from "../trading/accounts.js";
import { UNKNOWN_OUTCOME } from "../assistant/card-view.js";
import { LEVEL_NAMES } from "./agent-rules.js";
import { LEVELS, MANDATE_DEFAULTS, MANDATE_KEY, bootMandateCheck, markApplied, listReceipts, placeUnderMandate, changeUnderMandate, readMandate, secondReading } from "./mandate.js";

const ON_ITS_OWN = new Set(["mandate", "free"]);
const deskAgentLevel = () => (S.account && S.account.agent && S.account.agent.level) || "suggest";
const desk = (command) => trade.desk(command, true);

export const DESCRIPTIONS = {
  suggest: "Ideas only: Tovik prepares order cards; you place them.",
  confirm: "Ask first: Tovik prepares each order with a one-tap Send.",
  mandate: "Auto: inside the limits below Tovik trades on its own with Trader on, at once after its checks. Outside it you confirm.",
  free: "Free: with Trader on, Tovik trades on its own like a rig at Free: no markets list or limits of yours, only what the broker would refuse, at once. Stop all still stops it.",
};

// Whether the answer's cards go out on their own: both the trader's mandate and the desk agree.
export const mandateRouting = () => ON_ITS_OWN.has(readMandate().level) && ON_ITS_OWN.has(deskAgentLevel());

export async function routeChatCards(cards, { words = "", env = {}, repaint = () => {}, ai } = {}) {
  if (!mandateRouting()) return;
  const mandate = readMandate();
  const agentLevel = deskAgentLevel();
  for (const card of cards) {
    if (card.used) continue;
    if (card.kind === "manage") {
      const r = await changeUnderMandate(card, { desk, mandate, agentLevel, requester: "agent", words });
      if (r.sent || r.unknown) card.used = true;
      card.foot = r.sent ? "Applied by Tovik" : r.unknown ? UNKNOWN_OUTCOME : `Not applied by Tovik: ${r.why}.`;
      repaint();
      continue;
    }
    if (!card.check || !card.check.ok) continue;
    card.foot = "Tovik is checking it…";
    repaint();
    const o = card.check.order;
    const q = S.quotes.get(o.symbol) || {};
    let reading;
    if (mandate.second && typeof ai === "function") reading = await secondReading(words, `${o.symbol} bid ${q.bid} ask ${q.ask}`, null, ai);
    const positions = ((S.account && S.account.positions) || []).filter((p) => p.symbol === o.symbol);
    const r = await placeUnderMandate(card, {
      desk, env, words, market: { bid: q.bid, ask: q.ask, atr: Number(q.atr) || undefined }, positions, reading, agentLevel, mandate,
      toast: (t, ms) => toast(t, "ok", ms),
    });
    if (r.sent || r.unknown) card.used = true;
    const free = mandate.level === "free" && agentLevel === "free";
    card.foot = r.sent
      ? `Sent by Tovik${free ? " at Free" : " under your mandate"} · the risk gate approved it${r.ticket !== null && r.ticket !== undefined ? ` · #${r.ticket}` : ""}`
      : r.unknown
        ? UNKNOWN_OUTCOME
        : `Tovik did not send it: ${r.why}. You can still send it yourself.`;
    repaint();
  }
}

const TOASTS = {
  free: () => "Free: with Trader on, Tovik places its own orders at once, with no limits of yours. Stop all stops it.",
  mandate: (m) => `Auto is on: Tovik trades ${m.symbols.join(", ")} on its own, ${m.risk}% a trade, at most ${m.trades} a day. Every order still passes your risk gate.`,
  confirm: () => "Ask first: Tovik prepares each order and sends it when you tap Send.",
  suggest: () => "Ideas only: Tovik prepares order cards; you place them.",
};

// Four seconds into the page's life, an Auto mandate left from an earlier run steps back to
// "confirm" when the desk still holds it.
export const scheduleBootCheck = (ms) => setTimeout(() => bootMandateCheck(desk).catch(() => {}), ms);

// Sends the level (and at Auto the limits) to the desk; stores the mandate when the desk took it.
export async function applyMandate(next) {
  const m = { ...readMandate(), ...next, grace: 0, stage: "live" };
  if (!LEVELS.includes(m.level)) return { ok: false, error: "unknown level" };
  const command = { cmd: "agent_level", level: m.level };
  if (m.level === "mandate") command.mandate = { risk: m.risk, lots: m.lots, symbols: m.symbols, trades: m.trades };
  const reply = await desk(command);
  if (!reply || reply.ok !== true) {
    toast((reply && reply.error) || "The desk did not take it.", "err");
    return { ok: false, error: (reply && reply.error) || "The desk did not take it." };
  }
  store.set(MANDATE_KEY, m);
  markApplied();
  store.set("tovikAutonomy", m.level === "suggest" ? "suggest" : "confirm");
  toast(TOASTS[m.level](m), "ok", 4500);
  return { ok: true, mandate: m };
}

// A level picked on the chat's Trader chip: Auto without markets waits for the section; any
// other level goes to the desk at once.
export async function pickTraderLevel(level) {
  if (!LEVELS.includes(level)) return { ok: false, error: "unknown level" };
  const m = readMandate();
  if (level === "mandate" && !m.symbols.length) {
    store.set(MANDATE_KEY, { ...m, level });
    toast("Pick the markets and limits for Auto, then Save and turn on.", "", 4500);
    openTraderSettings();
    return { ok: false, error: "no markets" };
  }
  return applyMandate({ level });
}

// The limits typed in the section, read with their floors and ranges.
export function readLimits(f) {
  const num = (v) => Number(String(v ?? "").trim());
  const symbols = String(f.symbols || "").split(/[\s,;]+/).map((s) => s.trim().toUpperCase()).filter(Boolean).slice(0, 12);
  const within = (v, lo, hi, d) => (Number.isFinite(v) && v !== 0 ? Math.min(hi, Math.max(lo, Math.round(v))) : d);
  return {
    symbols,
    risk: num(f.risk) >= 0.05 ? num(f.risk) : MANDATE_DEFAULTS.risk,
    lots: num(f.lots) >= 0.01 ? num(f.lots) : MANDATE_DEFAULTS.lots,
    trades: within(num(f.trades), 1, 20, 3),
    minRR: num(f.minRR) >= 0.5 ? num(f.minRR) : 1.5,
    need: within(num(f.need), 5, 200, 20),
    grace: 0,
    second: !!f.second,
  };
}

function receiptLine(r) {
  const o = r.order || {};
  const what = o.side ? `${o.side} ${o.volume} ${o.symbol}` : r.manage || "order";
  const state = r.sent ? "sent" : "not sent";
  return `${new Date(r.at).toISOString().slice(0, 16).replace("T", " ")} ${what} · ${state}${r.why ? `: ${String(r.why).slice(0, 120)}` : ""}`;
}

function sectionBody(m) {
  const a = S.account && S.account.agent;
  const held = a ? ` The risk gate has Tovik at ${LEVEL_NAMES[a.level] || a.level}${a.level === "mandate" && a.mandate ? `, ${a.trades_today || 0} of ${a.mandate.trades} trades today` : ""}.` : "";
  const receipts = listReceipts().slice(0, 8);
  return html`<div class="tt-section">
    <fieldset><legend>Level</legend>${LEVELS.map((l) => html`<label><input type="radio" name="ttLevel" value="${l}" ${l === m.level ? "checked" : ""}> ${LEVEL_NAMES[l]}</label>`)}</fieldset>
    <p class="muted">${DESCRIPTIONS[m.level]}${held}</p>
    <div class="tt-limits"><h4>Limits for Auto</h4>
      <label>Symbols (comma) <input data-t="symbols" placeholder="XAUUSD, EURUSD" value="${m.symbols.join(", ")}"></label>
      <label>Risk per trade % <input data-t="risk" type="number" step="0.05" value="${m.risk}"></label>
      <label>Max lots <input data-t="lots" type="number" step="0.01" value="${m.lots}"></label>
      <label>Trades a day <input data-t="trades" type="number" min="1" max="20" value="${m.trades}"></label>
      <label>Min reward : risk <input data-t="minRR" type="number" step="0.1" min="0.5" value="${m.minRR}"></label>
      <label>Shadow trades before live <input data-t="need" type="number" min="5" max="200" value="${m.need}"></label>
      <label><input type="checkbox" data-t="second" ${m.second ? "checked" : ""}> Second opinion <span class="muted">Before each order, a second model reads the conversation and must agree on the side, market and stop. Slower; off by default.</span></label>
    </div>
    <h4>Recent decisions</h4>${receipts.length ? html`<ul>${receipts.map((r) => html`<li>${receiptLine(r)}</li>`)}</ul>` : html`<p class="muted">Nothing yet. Each order Tovik decides on in Trader mode is listed here with its checks.</p>`}
  </div>`;
}

export async function openTraderSettings() {
  const m = readMandate();
  const picked = await dialog({
    title: "Tovik Trader",
    body: sectionBody(m),
    wide: true,
    buttons: [
      { label: "Cancel", value: null },
      {
        label: "Save and turn on",
        style: "primary",
        value: (dlg) => {
          const f = {};
          for (const el of dlg.querySelectorAll("[data-t]")) f[el.dataset.t] = el.type === "checkbox" ? el.checked : el.value;
          const level = (dlg.querySelector('input[name="ttLevel"]:checked') || {}).value || m.level;
          return { level, ...readLimits(f) };
        },
      },
    ],
  });
  if (!picked) return null;
  if (picked.level === "mandate" && !picked.symbols.length) {
    toast("A mandate needs at least one symbol.", "err");
    return null;
  }
  if ((picked.level === "free" || picked.level === "mandate") && picked.level !== m.level) {
    const a = accountList.byId(accountList.list.active);
    const real = !!(a && a.demo === false);
    const ok = await dialog({
      title: `Tovik on ${LEVEL_NAMES[picked.level]}?`,
      body: html`<p>${DESCRIPTIONS[picked.level]}</p><p>It trades on ${(a && a.label) || "Tovik Demo"}${real ? ", with real money" : ""}.</p>`,
      buttons: [
        { label: "Cancel", value: null },
        { label: `Turn on ${LEVEL_NAMES[picked.level]}`, value: true, style: "primary" },
      ],
    });
    if (!ok) return null;
  }
  return applyMandate(picked);
}
