// The charts page's drawing tools: the tool strip and its keys, drawings and pins kept per symbol,
// price alerts fired on the quotes, the note and text dialogs and the chart's right-click menu.
import { emit, fmt, on, S, spec, store, uid } from "../store.js";
import { svg } from "../kit/icons.js";
import { html } from "../kit/markup.js";
import { dialog, menu, toast } from "../kit/pop.js";
import { beep } from "../kit/files.js";
import { trade } from "../trading/trade.js";
import { addWatchMenu } from "./watch.js";
import { cleanText } from "./rules.js";
import * as D from "./draw-rules.js";
import { addEscape, setKey } from "../app/keys.js";
import { addCommands, AT } from "../app/commands.js";
import { layout } from "../app/layout.js";
import { go } from "../app/nav.js";

const ICONS = { cursor: "cursor", pen: "pen", pens: "wand", trend: "trend", ray: "ray", hline: "hline", vline: "vline", rect: "rect", fib: "fib", long: "long", short: "long", measure: "measure", text: "text", alert: "bell", note: "note" };

let hooks = null;
let tool = "cursor";
const lastBid = new Map();

const grid = () => (hooks && hooks.grid) || null;
// Only real chart panes: a stand-in grid may hand others.
const panes = () => (grid() ? grid().all.filter((p) => p && p.cfg && p.chart && typeof p.chart.setTool === "function") : []);
const digitsOf = (symbol) => {
  const s = spec(symbol);
  return s && Number.isInteger(s.digits) ? s.digits : 5;
};

export const drawingsOf = (symbol) => (S.drawings[symbol] ? S.drawings[symbol] : []);
export const armedCount = () => Object.values(S.drawings).reduce((n, list) => n + list.filter(D.isAlert).length, 0);

// ---- keeping

function apply(symbol) {
  const pins = S.pins.filter((p) => p && p.symbol === symbol);
  for (const p of panes()) {
    if (p.cfg.symbol !== symbol) continue;
    p.chart.setDrawings(drawingsOf(symbol));
    p.chart.setPins(pins);
  }
}

function saveList(symbol, list) {
  const kept = D.storedList(list);
  const all = { ...S.drawings };
  if (kept.length) all[symbol] = kept;
  else delete all[symbol];
  S.drawings = all;
  store.set("drawings", all);
  apply(symbol);
  emit("drawings", symbol);
}

// ---- the tools

export function choose(id) {
  tool = D.TOOLS.some((t) => t.id === id) ? id : "cursor";
  place();
  paintStrip();
  if (D.HINTS[tool]) toast(D.HINTS[tool], "", 2200);
}

// The tool on the active chart, the cursor on the others; a chart picking a replay start keeps its pick.
function place() {
  const active = grid() && grid().activePane;
  for (const p of panes()) {
    if (p.replay && p.replay.picking) continue;
    p.chart.setTool(p === active ? tool : "cursor");
  }
}

function paintStrip() {
  const box = document.getElementById("tools");
  if (!box) return;
  const parts = [];
  let group = 0;
  for (const t of D.TOOLS) {
    if (t.group !== group) parts.push(html`<div class="tool-sep"></div>`);
    group = t.group;
    parts.push(html`<button type="button" class="tool${t.id === tool ? " on" : ""}" data-tool="${t.id}" title="${D.toolTitle(t)}" aria-label="${t.title}">${svg(ICONS[t.id])}</button>`);
  }
  const magnet = !!store.get("magnet", false);
  parts.push(html`<div class="tool-sep"></div>`);
  parts.push(html`<button type="button" class="tool${magnet ? " on" : ""}" data-act="magnet" title="Magnet: snap to open, high, low, close" aria-pressed="${magnet ? "true" : "false"}">${svg("magnet")}</button>`);
  parts.push(html`<button type="button" class="tool" data-act="clear" title="Remove drawings on this symbol">${svg("eraser")}</button>`);
  const extra = toolButtons.flatMap((f) => f());
  if (extra.length) parts.push(html`<div class="tool-sep"></div>`);
  for (const t of extra) parts.push(html`<button type="button" class="tool" data-extra="${t.act}" title="${t.title}" aria-label="${t.title}">${svg(t.icon)}</button>`);
  box.innerHTML = html`${parts}`.html;
  box.hidden = false;
}

// Buttons of other parts at the end of the strip: providers of {act, title, icon, run}.
const toolButtons = [];
export function addToolButtons(provider) {
  toolButtons.push(provider);
  paintStrip();
}

function toggleMagnet() {
  const on = !store.get("magnet", false);
  store.set("magnet", on);
  for (const p of panes()) p.chart.setMagnet(on);
  paintStrip();
  toast(on ? "Magnet on: drawings snap to open, high, low and close." : "Magnet off.", "", 1800);
}

function clearSymbol() {
  const pane = grid() && grid().activePane;
  if (!pane) return;
  const symbol = pane.cfg.symbol;
  const { kept, text } = D.clearList(drawingsOf(symbol), symbol);
  saveList(symbol, kept);
  pane.chart.setLevels([]);
  toast(text, "ok");
}

// ---- alerts

export function arm(symbol, price) {
  if (!spec(symbol) || !Number.isFinite(price)) return null;
  const d = D.alertDrawing(uid().slice(0, 8), price, digitsOf(symbol));
  saveList(symbol, [...drawingsOf(symbol), d]);
  toast(html`${svg("bell")}<span>Alert armed: ${symbol} at ${fmt(d.pts[0].p, symbol)}.</span>`, "alert", 2600);
  return d;
}

function onQuote(q) {
  if (!q || typeof q.symbol !== "string" || !Number.isFinite(q.bid)) return;
  const b0 = lastBid.get(q.symbol);
  lastBid.set(q.symbol, q.bid);
  const list = S.drawings[q.symbol];
  if (!list || b0 === undefined) return;
  const hits = D.crossed(list, b0, q.bid);
  if (!hits.length) return;
  const now = Date.now();
  const rows = hits.map(({ d, dir }) => ({ id: d.id, symbol: q.symbol, price: d.pts[0].p, at: now, dir }));
  S.fired = D.addFired(S.fired, rows);
  store.set("fired", S.fired);
  const gone = new Set(hits.map((h) => h.d.id));
  saveList(
    q.symbol,
    list.filter((d) => !gone.has(d.id)),
  );
  for (const r of rows) tell(r);
}

function tell(r) {
  const price = fmt(r.price, r.symbol);
  const way = r.dir === "up" ? "upward" : "downward";
  toast(html`${svg("bell")}<span>${r.symbol} crossed ${price} ${way}</span>`, "alert", 7000);
  hooks.chatNote(`Price alert: ${r.symbol} crossed ${price} ${way}.`, S.info && S.info.sample !== false ? "Sample feed." : "Live feed.");
  if (store.get("sound", false)) beep(990);
  if (document.hidden && typeof Notification !== "undefined" && Notification.permission === "granted") {
    try {
      new Notification(`Tovik: ${r.symbol} crossed ${price}`);
    } catch (_) {
      // a view without desktop notifications: the toast stays
    }
  }
}

async function askAlert(symbol) {
  const q = S.quotes.get(symbol);
  const input = document.createElement("input");
  input.className = "input";
  input.inputMode = "decimal";
  if (q && Number.isFinite(q.bid)) input.value = fmt(q.bid, symbol);
  const field = document.createElement("label");
  field.className = "dlg-field";
  field.append("Price", input);
  const got = await dialog({
    title: `Alert on ${symbol}`,
    body: field,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Arm alert", value: () => input.value, style: "primary" },
    ],
  });
  if (typeof got !== "string") return;
  const price = Number(got.trim().replace(",", "."));
  if (!got.trim() || !Number.isFinite(price) || price <= 0) return toast("Type a price above zero.", "err");
  arm(symbol, price);
}

// ---- notes and texts

async function askText(title, placeholder, ok) {
  const input = document.createElement("input");
  input.className = "input";
  input.maxLength = D.TEXT_MAX;
  input.placeholder = placeholder;
  const got = await dialog({
    title,
    body: input,
    buttons: [
      { label: "Cancel", value: null },
      { label: ok, value: () => input.value, style: "primary" },
    ],
  });
  return typeof got === "string" ? cleanText(got, D.TEXT_MAX) : "";
}

const stamp = (t) => new Date(t * 1000).toISOString().slice(0, 16).replace("T", " ");

export async function pinNote(symbol, t, price) {
  choose("cursor");
  const text = await askText(`Note at ${stamp(t)}`, "What do you see here?", "Pin note");
  if (!text) return;
  const pin = { id: uid().slice(0, 8), symbol, t, price: D.roundTo(price, digitsOf(symbol)), text, created: Date.now() };
  S.pins = [...S.pins, pin];
  store.set("pins", S.pins);
  apply(symbol);
  toast("Note pinned. It is in your Journal.", "ok", 2400);
}

async function addText(symbol, t, p) {
  choose("cursor");
  const text = await askText("Text on the chart", "Label", "Add");
  if (!text) return;
  saveList(symbol, [...drawingsOf(symbol), { id: uid().slice(0, 8), type: "text", pts: [{ t, p }], text, created: Date.now() }]);
}

function onPick(pane, what, at) {
  const symbol = pane.cfg.symbol;
  if (what === "alert") {
    arm(symbol, at.price);
    choose("cursor");
  } else if (what === "note") pinNote(symbol, at.time, at.price);
  else if (what === "text") addText(symbol, at.time, at.price);
}

// ---- the chart menu

function contextItems(pane, point) {
  const symbol = pane.cfg.symbol;
  const price = D.roundTo(point.p, digitsOf(symbol));
  const shown = fmt(price, symbol);
  const items = [];
  try {
    items.push(...(trade.contextItems(pane, point) || []));
  } catch (e) {
    console.error("trade menu:", e);
  }
  if (items.length) items.push("-");
  items.push(
    { label: `Alert at ${shown}`, icon: "bell", action: () => arm(symbol, price) },
    { label: `Horizontal line at ${shown}`, icon: "hline", action: () => saveList(symbol, [...drawingsOf(symbol), { id: uid().slice(0, 8), type: "hline", pts: [{ t: point.t, p: price }], created: Date.now() }]) },
    { label: "Pin a note here", icon: "note", action: () => pinNote(symbol, point.t, price) },
    { label: "Anchor VWAP here (tick volume)", icon: "pin", action: () => anchor(pane, point.t) },
  );
  const d = point.drawing;
  if (d) {
    items.push({
      label: D.isAlert(d) ? "Remove alert" : "Delete drawing",
      icon: "trash",
      danger: true,
      action: () => saveList(symbol, drawingsOf(symbol).filter((x) => x.id !== d.id)),
    });
  }
  items.push("-", { label: "Copy price", icon: "copy", action: () => navigator.clipboard?.writeText(shown).catch(() => {}) }, { label: "Back to now", icon: "live", key: "End", action: () => pane.chart.goLive() });
  return items;
}

function anchor(pane, t) {
  const list = [...(pane.cfg.anchors || []).filter((x) => x !== t), t].slice(-6);
  grid().setAnchors(pane, list);
  toast("Anchored VWAP from this bar, weighted by tick volume.", "ok");
}

// ---- the part

export function startDrawing(h) {
  hooks = h;
  S.drawings = D.readDrawings(S.drawings);
  hooks.alertCount = armedCount;
  const box = document.getElementById("tools");
  if (box) {
    box.addEventListener("click", (e) => {
      const b = e.target.closest("button");
      if (!b) return;
      if (b.dataset.tool) choose(b.dataset.tool);
      else if (b.dataset.act === "magnet") toggleMagnet();
      else if (b.dataset.act === "clear") clearSymbol();
      else if (b.dataset.extra) toolButtons.flatMap((f) => f()).find((t) => t.act === b.dataset.extra)?.run();
    });
  }
  paintStrip();
  const fit = (pane) => {
    if (!pane || !pane.cfg || !pane.chart || typeof pane.chart.setMagnet !== "function") return;
    pane.chart.setMagnet(!!store.get("magnet", false));
    apply(pane.cfg.symbol);
  };
  for (const p of panes()) fit(p);
  on("pane:made", fit);
  on("pane:loaded", fit);
  on("pane:active", place);
  on("chart:drawings", (pane, list, added) => {
    saveList(pane.cfg.symbol, list);
    if (added && added.type !== "pen") choose("cursor");
  });
  on("chart:pick", onPick);
  on("chart:context", (pane, e, point) => {
    if (!e || !point) return;
    menu(e.clientX, e.clientY, contextItems(pane, point));
  });
  on("alert:add", (symbol, price) => arm(symbol, Number(price)));
  on("quote", onQuote);
  addWatchMenu((symbol) => [{ label: "Set an alert…", icon: "bell", action: () => askAlert(symbol) }]);
  // A change from another window.
  addEventListener("storage", (e) => {
    if (!e.key || !e.key.endsWith(".drawings") && !e.key.endsWith(".pins")) return;
    S.drawings = D.readDrawings(store.get("drawings", {}));
    S.pins = store.get("pins", []);
    for (const sym of new Set(panes().map((p) => p.cfg.symbol))) apply(sym);
  });
  setKey("tool", (e, id) => choose(id));
  setKey("toolStrip", () => {
    store.set("toolboxOff", !store.get("toolboxOff", false));
    layout();
  });
  // Escape works anywhere, even after the chart dropped its draft on it.
  addEscape(() => {
    if (tool === "cursor") return false;
    choose("cursor");
    return true;
  });
  addCommands(() => D.TOOLS.map((t) => ({ icon: ICONS[t.id], label: `Tool: ${t.title}`, grp: "Draw", run: () => (go("markets"), choose(t.id)) })), AT.tools);
}
