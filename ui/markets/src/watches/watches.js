// Watches ("Tovik Live"): price rules in plain words checked on every live quote, the presence
// line above the chat and the panel under it. A change of a watch's state is stored at once, so a
// reload never fires a fired watch again; the counters alone are stored every 200 checks.
import { api } from "../api.js";
import { emit, fmt, resolveSym, S, spec, store, uid } from "../store.js";
import { html } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { go } from "../app/nav.js";
import { addCommands, AT } from "../app/commands.js";
import { runningRigs } from "../app/status.js";
import { trade } from "../trading/trade.js";
import { desktopNotice } from "../aids/aids.js";
import { chat, COMMANDS, setMode } from "../assistant/chat.js";
import * as W from "./watch-rules.js";

const byId = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);

export const watches = {
  list: list(store.get("watches", [])).filter((w) => w && typeof w.id === "string"),
  since: Date.now(),
  hooks: null,
};

let checksSinceSave = 0;
let panelOpen = false;

const save = () => {
  checksSinceSave = 0;
  store.set("watches", watches.list);
};

const specOf = (sym) => spec(sym) || {};
const listed = (sym) => !!spec(sym);

function chartContext() {
  const sym = trade.activeSymbol();
  const q = S.quotes.get(sym);
  return { chartSymbol: sym, chartBid: q ? fmt(q.bid, sym) : "" };
}

// Words to a stored watch: {watch} or {error}. Words without a number go to the assistant
// first when it is available.
export async function createWatchFromWords(words) {
  const resolve = (w) => resolveSym(w);
  let rule = W.parseWatch(words, { resolve, chartSymbol: chartContext().chartSymbol });
  if (rule.value === null && typeof chat.hooks.aiOn === "function" && chat.hooks.aiOn()) {
    try {
      const reply = await api.ai("watch_parse", { text: String(words).slice(0, 200) }, [], {});
      rule = W.layOver(rule, reply && reply.text, resolve);
    } catch (_) {
      // the words' own parse stands and is refused below
    }
  }
  return storeRule(rule, words);
}

// `label`, when given, is the watch's text in place of the rule's own.
export function createWatch(words, label = "") {
  return storeRule(W.parseWatch(words, { resolve: (w) => resolveSym(w), chartSymbol: chartContext().chartSymbol }), words, label);
}

function storeRule(rule, words, label = "") {
  const ctx = chartContext();
  const q = rule.symbol ? S.quotes.get(rule.symbol) : null;
  const error = W.refusal(rule, { listed, quote: q, point: specOf(rule.symbol).point, ...ctx });
  if (error) return { error };
  const watch = W.newWatch(rule, { id: uid(), from: String(words).slice(0, 200), bid: q ? q.bid : null, now: Date.now() });
  if (label) watch.text = String(label).slice(0, 200);
  watches.list.unshift(watch);
  save();
  paint();
  return { watch };
}

async function fire(w, quote) {
  const s = specOf(w.symbol);
  let share = null;
  try {
    share = W.volumeShare(await api.bars(w.symbol, "M5"));
  } catch (_) {
    // the hit is told without the volume context
  }
  const text = W.hitText(w, quote, s.point, share);
  const hits = [{ id: uid(), watch: w.id, at: Date.now(), symbol: w.symbol, price: quote.bid, text }, ...list(store.get("watchHits", []))].slice(0, W.HITS_MAX);
  store.set("watchHits", hits);
  toast(`Watch: ${w.text}`, "alert", 8000);
  desktopNotice("Tovik watch", text);
  watches.hooks.chatNote(`Watch hit. ${text}`);
  emit("watch:hit", w, text);
}

function onTick(symbol, prevBid) {
  const q = S.quotes.get(symbol);
  if (!q || !watches.list.some((w) => w.armed && w.symbol === symbol)) return;
  const before = watches.list.reduce((n, w) => n + w.checks, 0);
  const fired = W.checkWatches(watches.list, q, prevBid, specOf);
  checksSinceSave += watches.list.reduce((n, w) => n + w.checks, 0) - before;
  if (fired.length || checksSinceSave >= 200) save();
  for (const w of fired) fire(w, q);
  if (fired.length) paint();
  else paintCounts();
}

// The counters in place, so a button under the pointer is not rebuilt on every tick.
function paintCounts() {
  const line = byId("liveLine");
  if (line) line.textContent = W.presenceLine(watches.list, { since: watches.since, now: Date.now(), rigs: S.account ? runningRigs(S.account) : null });
  if (!panelOpen) return;
  for (const row of document.querySelectorAll("#livePanel .live-watch")) {
    const w = watches.list.find((x) => x.id === row.dataset.id);
    const el = row.querySelector(".lw-state");
    if (w && el) el.textContent = stateText(w);
  }
}

export function setArmed(id, armed) {
  const w = watches.list.find((x) => x.id === id);
  if (!w) return;
  w.armed = armed;
  if (armed) {
    const q = S.quotes.get(w.symbol);
    w.ref = q ? q.bid : w.ref;
    w.best = null;
  }
  save();
  paint();
}

export function deleteWatch(id) {
  watches.list = watches.list.filter((w) => w.id !== id);
  save();
  paint();
}

// The draft rig of a watch, stored as the current strategy; false when the kind has none.
export function turnIntoRig(id) {
  const w = watches.list.find((x) => x.id === id);
  const rig = w ? W.rigOf(w) : null;
  if (!rig) {
    toast(W.RIG_REFUSAL, "", 5000);
    return false;
  }
  const record = { id: uid(), name: rig.name, source: rig.text, updated: Date.now() };
  S.strategies = [record, ...list(store.get("strategies", []))];
  S.current = record.id;
  store.set("strategies", S.strategies);
  store.set("current", record.id);
  emit("strategies");
  toast("Draft rig from your watch. Backtest it before running it on demo.", "ok", 5000);
  go("strategies");
  return true;
}

// ---- the presence line and the panel

function mount() {
  const dock = byId("dock");
  if (!dock) return null;
  let line = byId("liveLine");
  if (!line) {
    line = document.createElement("div");
    line.id = "liveLine";
    line.className = "live-line";
    line.hidden = true;
    const panel = document.createElement("div");
    panel.id = "livePanel";
    panel.className = "live-panel";
    panel.hidden = true;
    dock.prepend(line, panel);
    line.addEventListener("click", () => togglePanel());
    wirePanel(panel);
  }
  return line;
}

export function togglePanel(open = !panelOpen) {
  panelOpen = open;
  // The panel lives in the chat's dock: a chat on the chart or closed moves there.
  const dock = byId("dock");
  if (open && dock && dock.getClientRects().length === 0) setMode("dock");
  paint();
  if (open) byId("liveWords")?.focus();
}

const stateText = (w) => (w.armed ? `${W.distanceText(w)} away · ${w.checks} checks` : `fired ${w.hits}×`);

function rowHtml(w) {
  return html`<div class="live-watch${w.armed ? "" : " off"}" data-id="${w.id}"><span class="lw-text">${w.text}</span><span class="muted lw-state">${stateText(w)}</span>
    <button type="button" class="btn" data-w="${w.armed ? "pause" : "arm"}">${w.armed ? "Pause" : "Re-arm"}</button>
    <button type="button" class="btn" data-w="rig">Turn into a rig</button>
    <button type="button" class="btn danger" data-w="delete">Delete</button></div>`;
}

function paint() {
  const line = mount();
  if (!line) return;
  const text = W.presenceLine(watches.list, { since: watches.since, now: Date.now(), rigs: S.account ? runningRigs(S.account) : null });
  line.textContent = text;
  line.hidden = !text;
  const panel = byId("livePanel");
  panel.hidden = !panelOpen;
  if (!panelOpen) return;
  const ctx = chartContext();
  if (!panel.querySelector("form")) {
    panel.innerHTML = html`<form><input id="liveWords" autocomplete="off"><button type="submit" class="btn primary">Watch</button></form><div class="live-list"></div>`.html;
  }
  panel.querySelector("#liveWords").placeholder = `Watch… e.g. ${ctx.chartSymbol} below ${ctx.chartBid}`;
  const box = panel.querySelector(".live-list");
  box.innerHTML = (watches.list.length ? html`${watches.list.map(rowHtml)}` : html`<p class="muted">Say what to watch in plain words. It runs as a rule on every tick here, costing nothing until it fires.</p>`).html;
}

function wirePanel(panel) {
  panel.addEventListener("submit", async (e) => {
    e.preventDefault();
    const input = byId("liveWords");
    const words = input.value.trim();
    if (!words) return;
    const out = await createWatchFromWords(words);
    if (out.error) toast(out.error, "err", 6000);
    else {
      input.value = "";
      toast(`Watching: ${out.watch.text}`, "ok");
    }
  });
  panel.addEventListener("click", (e) => {
    const b = e.target.closest("[data-w]");
    const id = b && b.closest("[data-id]")?.dataset.id;
    if (!id) return;
    if (b.dataset.w === "pause") setArmed(id, false);
    else if (b.dataset.w === "arm") setArmed(id, true);
    else if (b.dataset.w === "delete") deleteWatch(id);
    else if (b.dataset.w === "rig") turnIntoRig(id);
  });
}

// "/watch <words>" stores the rule the words make; "/watch" alone opens the panel.
export async function watchCommand(words) {
  const said = (words || []).join(" ").trim();
  if (!said) {
    togglePanel(true);
    return undefined;
  }
  const made = await createWatchFromWords(said);
  if (made.error) return made.error;
  return { html: html`<p>Watching: ${made.watch.text}. It runs on every tick locally; I’ll ping you with the chart when it happens.</p>`, ev: "Compiled rule, no model running." };
}

export function startWatches(hooks) {
  watches.hooks = hooks;
  const prior = hooks.watchTick;
  hooks.watchTick = (symbol, prevBid) => {
    prior(symbol, prevBid);
    onTick(symbol, prevBid);
  };
  addCommands(() => [{ icon: "live", label: "Tovik Live watches", grp: "Dock", run: () => togglePanel(true) }], AT.trading);
  COMMANDS["/watch"] = ["/watch XAUUSD below 1890 — a rule that runs on every tick (14)", (words) => watchCommand(words)];
  paint();
  setInterval(paintCounts, 5000);
}
