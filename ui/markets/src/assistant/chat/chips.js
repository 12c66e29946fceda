// The composer's mode chip (the assistant mode with the Reviser and Trader switches) and, with
// Trader on, the Trader chip with the chat assistant's order level, its jobs and its section.
import { emit, on, S, store } from "../../store.js";
import { html } from "../../kit/markup.js";
import { menu } from "../../kit/pop.js";
import { readAssistantMode } from "../tool-loop.js";
import { readMandate } from "../../agents/mandate.js";
import { MODE_NAMES, modeChipText, TRADER_LEVELS, traderChip } from "./chip-rules.js";
import { byId, hook } from "./state.js";

const modes = () => readAssistantMode((k, d) => store.get(k, d), (k, v) => store.set(k, v));
const deskLevel = () => (S.account && S.account.agent && S.account.agent.level) || "suggest";
let shown = "";

export function chipsHtml() {
  const m = modes();
  const mode = html`<button type="button" class="mdl-chip cc-mode" data-chip="mode" title="Assistant mode">${modeChipText(m)}</button>`;
  if (!m.trader) return mode;
  const t = traderChip(readMandate().level, deskLevel());
  return html`${mode}<button type="button" class="mdl-chip cc-trader${t.paused ? " paused" : ""}" data-chip="trader" data-level="${t.level}" title="${t.title}">Trader · ${t.name}</button>`;
}

export function paintModeChips() {
  const el = byId("chatModes");
  if (!el) return;
  const out = chipsHtml().html;
  if (out === shown && el.innerHTML) return;
  shown = out;
  el.innerHTML = out;
}

const repaint = () => {
  paintModeChips();
  document.dispatchEvent(new CustomEvent("tovik:mode"));
};

function modeMenu(anchor) {
  const m = modes();
  const r = anchor.getBoundingClientRect();
  const mark = (on) => (on ? "  ✓" : "");
  menu(r.left, r.top - 8, [
    ...["ask", "plan", "auto"].map((id) => ({ label: MODE_NAMES[id] + mark(m.mode === id), action: () => (store.set("tovikMode", id), repaint()) })),
    "-",
    { label: `Reviser${mark(m.reviser)}`, note: "~2x tokens", action: () => (store.set("tovikReviser", !m.reviser), repaint()) },
    { label: `Trader${mark(m.trader)}`, action: () => (store.set("tovikTrader", !m.trader), repaint()) },
  ]);
}

function traderMenu(anchor) {
  const level = readMandate().level;
  const r = anchor.getBoundingClientRect();
  const jobs = Array.isArray(hook("jobs")) ? hook("jobs") : [];
  menu(r.left, r.top - 8, [
    ...TRADER_LEVELS.map(([id, label, note]) => ({ label: label + (id === level ? "  ✓" : ""), note, action: () => emit("trader:level", id) })),
    ...(jobs.length ? ["-", ...jobs.map((j) => ({ label: `Stop job ${j.id}: ${String(j.text).slice(0, 40)}`, note: `every ${j.every}`, action: () => (hook("stopJob", j.id), repaint()) }))] : []),
    "-",
    { label: "Limits and receipts", action: () => emit("trader:open") },
    { label: "Turn Trader off", action: () => (store.set("tovikTrader", false), repaint()) },
  ]);
}

export function wireModeChips() {
  byId("chatModes")?.addEventListener("click", (e) => {
    const chip = e.target.closest && e.target.closest("[data-chip]");
    if (!chip) return;
    if (chip.dataset.chip === "mode") modeMenu(chip);
    else traderMenu(chip);
  });
  // The desk's level for the assistant comes with the account; only a change of the chip repaints.
  on("account", () => paintModeChips());
  on("tovikTrader", () => repaint());
  paintModeChips();
}
