// The model picker in the page: the chips (`data-models`), their menus, the usage ring and its
// pop-up (`data-usage`), and the timers that keep the catalogue, ranking and limits fresh.
import { api } from "../api.js";
import { emit, store } from "../store.js";
import { html } from "../kit/markup.js";
import { menu, placePop, toast, dismiss } from "../kit/pop.js";
import { KINDS, kindOf, makePicker, ringOf } from "./picker-core.js";
import { ACCOUNT_PAGE } from "./settings.js";

export const picker = makePicker({ api, store });

const MIN = 60000;
let limitsOn = false;
let limitsAt = 0;
let menuOpen = false;

async function loadCatalogue() {
  try {
    picker.setCatalogue(await api.models());
  } catch (_) {
    picker.setCatalogue(null);
  }
  paintChips();
}

async function loadRank() {
  try {
    if (picker.setRank(await api.modelRank())) paintChips();
  } catch (_) {}
}

async function loadLimits() {
  limitsAt = Date.now();
  try {
    const l = await api.limits();
    if (l && l.ok === true) picker.limits = l;
  } catch (_) {}
  paintChips();
}

function startLimits() {
  if (limitsOn || !picker.ai) return;
  limitsOn = true;
  loadLimits();
  setInterval(loadLimits, 2 * MIN);
  const inner = api.ai;
  api.ai = async (...args) => {
    try {
      return await inner(...args);
    } finally {
      setTimeout(() => {
        if (Date.now() - limitsAt >= 15000) loadLimits();
      }, 1500);
    }
  };
}

// Starts the picker without waiting on the network: the boot goes on while the catalogue loads.
export function initPicker() {
  api.pick = (task) => picker.pick(kindOf(task));
  const call = api.ai;
  api.ai = picker.wrap((task, vars, messages, options) => call(task, vars, messages, options));
  document.addEventListener("click", onClick);
  setInterval(loadRank, 30 * MIN);
  setInterval(() => {
    if (!menuOpen) loadCatalogue();
  }, 30 * MIN);
  setInterval(() => picker.upload(), 5 * MIN);
  loadRank();
  return loadCatalogue().then(() => {
    if (picker.list.length) return startLimits();
    const retry = setInterval(async () => {
      await loadCatalogue();
      if (picker.list.length) {
        clearInterval(retry);
        startLimits();
      }
    }, MIN);
    return undefined;
  });
}

function chipTitle(kind) {
  const { model } = picker.pick(kind);
  if (model === "auto") {
    const now = picker.autoNow(kind);
    return `Tovik Auto for ${KINDS[kind]}: the best model from every trader's results${now ? `, now ${now}` : ""}. Click to change.`;
  }
  return `Model for ${KINDS[kind]}: click to change`;
}

const EFFORT = { low: "Low", medium: "Medium", high: "High" };

function resetText(s, now = new Date()) {
  if (!(s > 0)) return "";
  const at = new Date(now.getTime() + s * 1000);
  const time = at.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  if (at.toDateString() === now.toDateString()) return `Resets at ${time}`;
  const far = s > 6 * 86400;
  const day = far ? at.toLocaleDateString([], { month: "short", day: "numeric" }) : at.toLocaleDateString([], { weekday: "short" });
  return `Resets ${day} ${time}`;
}

// The chip for `kind`, with its ring unless told otherwise.
export function chipHtml(kind, { ring = !["quick", "manager"].includes(kind) } = {}) {
  if (!picker.list.length) return html`<button type="button" class="mdl-chip" data-models="${kind}" hidden></button>`;
  const { model, effort } = picker.pick(kind);
  const m = picker.info(model);
  const lvl = m && m.thinking.length ? effort || m.thinking_default : null;
  const w = picker.limits && Array.isArray(picker.limits.windows) ? picker.limits.windows[0] : null;
  const r = ringOf(w);
  const showRing = ring && w && w.limit > 0;
  return html`<button type="button" class="mdl-chip" data-models="${kind}" title="${chipTitle(kind)}">${picker.label(model)}${lvl ? html`<i>${EFFORT[lvl] || lvl}</i>` : ""}</button>${
    showRing
      ? html`<button type="button" class="mdl-ring ${r.look}" data-usage="1" style="--p:${r.pct}" title="${`${r.pct}% of ${w.name}${resetText(w.reset_in_s) ? `\n${resetText(w.reset_in_s)}` : ""}`}"><span>${r.pct}</span></button>`
      : ""
  }`;
}

export function paintChips() {
  for (const el of document.querySelectorAll("[data-models-slot]")) el.innerHTML = chipHtml(el.dataset.modelsSlot, el.dataset.modelsRing === "0" ? { ring: false } : undefined).html;
}

function onClick(e) {
  const chip = e.target.closest && e.target.closest("[data-models]");
  if (chip) return modelMenu(chip, chip.dataset.models);
  const ring = e.target.closest && e.target.closest("[data-usage]");
  if (ring) return usagePop(ring);
}

function favourites(kind) {
  const chosen = picker.pick(kind).model;
  const scored = picker.scores && typeof picker.scores === "object" ? Object.entries(picker.scores).sort((a, b) => (b[1].pass_rate ?? b[1]) - (a[1].pass_rate ?? a[1])).map(([id]) => id) : [];
  const order = ["auto", chosen, ...(store.get("mdlRecent", []) || []), ...scored, ...picker.list.map((m) => m.id)];
  const out = [];
  for (const id of order) if (!out.includes(id) && (id === "auto" || picker.info(id))) out.push(id);
  return out.slice(0, 4);
}

function choose(kind, id) {
  picker.set(kind, { model: id, effort: null });
  toast(`${KINDS[kind]}: ${picker.label(id)}`, "", 1400);
  paintChips();
}

function modelMenu(anchor, kind) {
  const r = anchor.getBoundingClientRect();
  const chosen = picker.pick(kind);
  const fav = favourites(kind);
  const m = picker.info(chosen.model);
  const items = fav.map((id, i) => ({ label: `${picker.label(id)}${id === chosen.model ? "  ✓" : ""}`, key: String(i + 1), action: () => choose(kind, id) }));
  items.push("-");
  if (chosen.model === "auto") items.push({ label: "Effort · set by Auto", disabled: true });
  else if (!m || !m.thinking.length) items.push({ label: "Effort · not for this model", disabled: true });
  else items.push({ label: `Effort · ${chosen.effort ? EFFORT[chosen.effort] : "Default"}`, action: () => effortMenu(anchor, kind, m) });
  items.push({ label: `More models (${picker.list.length})`, action: () => moreModels(anchor, kind) });
  menuOpen = true;
  const box = menu(r.left, r.top - 8, items);
  const onKey = (e) => {
    const n = Number(e.key);
    if (n >= 1 && n <= fav.length && box.isConnected) {
      e.preventDefault();
      box.remove();
      choose(kind, fav[n - 1]);
    }
  };
  addEventListener("keydown", onKey, true);
  const watch = setInterval(() => {
    if (box.isConnected) return;
    clearInterval(watch);
    removeEventListener("keydown", onKey, true);
    menuOpen = false;
  }, 200);
}

function effortMenu(anchor, kind, m) {
  const r = anchor.getBoundingClientRect();
  menu(r.left, r.top - 8, [
    { label: "Default", action: () => (picker.set(kind, { effort: null }), paintChips()) },
    ...m.thinking.filter((l) => EFFORT[l]).map((l) => ({ label: EFFORT[l], action: () => (picker.set(kind, { effort: l }), paintChips()) })),
  ]);
}

const ctx = (n) => (n >= 1e6 ? `${Math.round(n / 1e6)}M` : `${Math.round(n / 1000)}K`);

function moreModels(anchor, kind) {
  const pop = document.createElement("div");
  pop.className = "pop mdl-more";
  const providers = [...new Set(picker.list.map((m) => m.provider))];
  const score = (id) => {
    const s = picker.scores && picker.scores[id];
    const rate = s && typeof s === "object" ? s.pass_rate : s;
    if (!Number.isFinite(rate)) return "";
    const cls = rate >= 0.85 ? "good" : rate >= 0.7 ? "mid" : "low";
    return html`<span class="mdl-score ${cls}" title="${`Our trading test set: ${Math.round(rate * 100)}% passed`}">${Math.round(rate * 100)}%</span>`;
  };
  pop.innerHTML = html`<input class="mdl-search" type="search" placeholder="Search models">${providers.map(
    (prov) =>
      html`<div class="mdl-group"><div class="mdl-prov">${prov}</div>${picker.list
        .filter((m) => m.provider === prov)
        .map(
          (m) =>
            html`<button type="button" class="mdl-row" data-pick="${m.id}"><b>${m.name}</b><span>${ctx(m.context)} context${m.vision ? " · images" : ""}</span>${score(m.id)}<span title="Credits per request">×${m.cost}</span></button>`,
        )}</div>`,
  )}`.html;
  document.body.append(pop);
  placePop(pop, anchor);
  menuOpen = true;
  const end = dismiss(pop, () => {
    pop.remove();
    menuOpen = false;
  });
  const search = pop.querySelector(".mdl-search");
  search.focus();
  search.addEventListener("input", () => {
    const q = search.value.toLowerCase();
    for (const row of pop.querySelectorAll(".mdl-row")) row.hidden = !row.textContent.toLowerCase().includes(q);
  });
  pop.addEventListener("click", (e) => {
    const b = e.target.closest("[data-pick]");
    if (!b) return;
    end();
    pop.remove();
    menuOpen = false;
    choose(kind, b.dataset.pick);
  });
}

const SUFFIX = { h5: "5-hour", d7: "weekly", month: "monthly" };

function usagePop(anchor) {
  const l = picker.limits;
  if (!l) return;
  const chosen = picker.label(picker.pick("chat").model);
  const rows = (l.windows || []).filter((w) => w && w.limit > 0);
  const models = (l.models || [])
    .filter((w) => w && w.limit > 0 && (w.used > 0 || String(w.name).startsWith(`${chosen} · `)))
    .map((w) => ({ ...w, name: String(w.name).replace(/ · (h5|d7|month)$/, (_, k) => ` · ${SUFFIX[k]}`) }))
    .sort((a, b) => ringOf(b).pct - ringOf(a).pct)
    .slice(0, 5);
  const row = (w) => {
    const r = ringOf(w);
    return html`<div class="use-row ${r.look}"><div><b>${w.name}</b><span>${resetText(w.reset_in_s)}</span></div><span>${r.pct}%</span><div class="use-bar"><i style="width:${r.pct}%"></i></div></div>`;
  };
  const pop = document.createElement("div");
  pop.className = "pop use-pop";
  pop.innerHTML = html`<div class="use-head"><b>Plan usage limits</b><a href="${ACCOUNT_PAGE}" target="_blank" rel="noopener">See all</a></div>${[...rows, ...models].map(row)}${
    l.bonus > 0 ? html`<p class="use-bonus">${l.bonus} bonus requests on top.</p>` : ""
  }`.html;
  document.body.append(pop);
  placePop(pop, anchor);
  dismiss(pop, () => pop.remove());
}

export function settingsHtml() {
  if (!picker.ai) return html`<p class="muted">Model choice appears when Tovik is connected.</p>`;
  return html`${Object.keys(KINDS).map((k) => html`<div class="set-row"><span>${KINDS[k]}</span><span data-models-slot="${k}" data-models-ring="0">${chipHtml(k, { ring: false })}</span></div>`)}<div class="set-card" title="Use your own provider key instead of Tovik models. Not available yet."><b>Bring your own key</b><p>Use your own provider account. For now Tovik runs on Tovik models only.</p><button type="button" class="btn" data-byok>Coming soon</button></div>`;
}

// The Settings row "Models": a chip per kind of work, and the card of the provider key to come.
export function modelsRow() {
  return {
    title: "Models",
    text: "The Tovik model for each kind of work. Tovik runs on Tovik models only for now.",
    control(box) {
      box.innerHTML = settingsHtml().html;
      box.querySelector("[data-byok]")?.addEventListener("click", () => {
        toast("Bring your own key is coming soon. We noted that you asked.", "", 2400);
        emit("soon", "byok");
      });
    },
  };
}
