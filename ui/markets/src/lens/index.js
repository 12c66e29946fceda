// Tovik Lens for the page: the names and texts, the shared Lens client and the card helpers every
// Lens view uses (the Lens page, the chart layers, the rig guard, the assistant's tools).
import { api } from "../api.js";
import { S, emit, spec, store } from "../store.js";
import { html } from "../kit/markup.js";
import { createLensClient } from "./client.js";

export * from "./words.js";
export { usable } from "./client.js";

// The bridge of the window, or the served pages' own origin.
const hasHost = () => !!globalThis.__TOVIK_HOST__ || (typeof location !== "undefined" && /^https?:$/.test(location.protocol));

export const lens = createLensClient({
  api,
  store,
  emit,
  hasHost,
  spec: (symbol) => spec(symbol) || null,
  quote: (symbol) => (S.quotes && S.quotes.get(symbol)) || null,
});

export const viewOf = (model) => {
  const views = store.get("lensViews", {});
  return views && views[model] === "advanced" ? "advanced" : "simple";
};

export function setView(model, view) {
  const views = store.get("lensViews", {});
  store.set("lensViews", { ...(views && typeof views === "object" ? views : {}), [model]: view === "advanced" ? "advanced" : "simple" });
}

// The "Simple" and "Advanced" tabs of a card; the view of `data-lens-view` is the one to store.
export function viewSwitch(model, view = viewOf(model)) {
  const tab = (id, label) => html`<button type="button" class="lens-tab${view === id ? " on" : ""}" data-lens-view="${id}" data-model="${model}" aria-pressed="${view === id}">${label}</button>`;
  return html`<span class="lens-tabs" role="group">${tab("simple", "Simple")}${tab("advanced", "Advanced")}</span>`;
}

// A card's body: nothing before a reading, the error of a failed result, the Advanced table with
// the longer text, else the one line of the Simple view. Every value goes in as text.
export function bodyHtml(result, view = "simple") {
  if (!result) return html``;
  if (!result.ok) return html`<p class="lens-err">${result.error || "no answer"}</p>`;
  if (view === "advanced" && Array.isArray(result.adv) && result.adv.length) {
    return html`<table class="lens-adv">${result.adv.map(([k, v]) => html`<tr><th>${k}</th><td>${v}</td></tr>`)}</table><p class="lens-text">${result.text || ""}</p>`;
  }
  return html`<p class="lens-say">${result.say || result.text || ""}</p>`;
}
