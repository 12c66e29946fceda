// Market Watch: the watched symbols with bid, ask, spread and day change, their flashes, the
// active chart's mark, the row menu. Picking a symbol is the command bar's.
import { emit, fmt, on, pct, pipsOf, S, spec, store } from "../store.js";
import { html } from "../kit/markup.js";
import { clickOrDouble, menu } from "../kit/pop.js";
import { patch, setClass, setText } from "../kit/patch.js";
import { regimes, regimeTag, rowTitle, tagTitle } from "../watches/regimes.js";

const HINT = "Click: active chart · double-click: new chart tab · right-click: more";

// A stored symbol list; anything that is not a list of names reads as empty.
export function nameList(value) {
  return Array.isArray(value) ? value.filter((v) => typeof v === "string" && v) : [];
}

// The host's symbols in its order: hidden ones out, `watch` false ones only when added.
export function watchedSymbols(symbols, extra, hide) {
  const added = new Set(nameList(extra));
  const hidden = new Set(nameList(hide));
  return (Array.isArray(symbols) ? symbols : [])
    .filter((s) => s && typeof s.name === "string" && !hidden.has(s.name) && (s.watch !== false || added.has(s.name)))
    .map((s) => s.name);
}

const finite = (v) => typeof v === "number" && Number.isFinite(v);

// What one row shows, from the symbol's quote and day open (specs come from S.info).
export function watchRow(symbol, quote, dayOpen) {
  const bid = quote ? quote.bid : undefined;
  const ask = quote ? quote.ask : undefined;
  const spread = finite(bid) && finite(ask) ? pipsOf(ask - bid, symbol).toFixed(1) : "—";
  const change = finite(bid) && finite(dayOpen) && dayOpen !== 0 ? ((bid - dayOpen) / dayOpen) * 100 : NaN;
  const s = spec(symbol);
  const about = s && typeof s.description === "string" && s.description.trim() ? `${s.description.trim()} · ` : "";
  return {
    symbol,
    bid: fmt(bid, symbol),
    ask: fmt(ask, symbol),
    spread,
    day: pct(change),
    dir: finite(change) ? (change >= 0 ? "up" : "dn") : "",
    title: about + HINT,
  };
}

// The columns of the list: the numbers as wide as their longest text (in digit widths: points are
// narrower, "%" and "—" wider), the symbol the rest, so that no price or change is cut at the right.
const charWidth = (c) => (c === "." || c === "," ? 0.8 : c === "%" || c === "—" ? 1.3 : 1);
export const textWidth = (text) => [...String(text)].reduce((w, c) => w + charWidth(c), 0);
export function watchColumns(rows) {
  const widest = (key) => Math.max(2.6, ...rows.map((r) => textWidth(r[key]))) + 0.1;
  return `minmax(0, 1fr) ${["bid", "ask", "spread", "day"].map((k) => `${widest(k).toFixed(2)}ch`).join(" ")}`;
}

// The flash class for a bid change, or null when the bid did not move.
export function flashOf(before, after) {
  if (!finite(before) || !finite(after) || before === after) return null;
  return after > before ? "fu" : "fd";
}

// ---- the page side

let hooks = { grid: null };
let go = () => {};
const menuAdds = [];

// Later parts add row-menu entries: `fn(symbol)` returns menu items (or none).
export function addWatchMenu(fn) {
  menuAdds.push(fn);
}

export function watched() {
  return watchedSymbols(S.info && S.info.symbols, store.get("mwExtra", []), store.get("mwHide", []));
}

const list = () => document.getElementById("watchlist");
const grid = () => (hooks && hooks.grid) || null;
const activeSymbol = () => {
  const pane = grid() && grid().activePane;
  return (pane && pane.cfg && pane.cfg.symbol) || null;
};

// The row's regime tag and title from the shared reading; none until a symbol has one.
export function regimeBits(symbol, reading, about = "") {
  if (!reading) return { tag: "", tagTitle: "", title: about + HINT };
  return { tag: regimeTag(reading), tagTitle: tagTitle(reading), title: about + rowTitle(symbol, reading) };
}

function rowMarkup(r, active) {
  const symbol = r.symbol;
  const s = spec(symbol);
  const g = regimeBits(symbol, regimes.get(symbol), s && typeof s.description === "string" && s.description.trim() ? `${s.description.trim()} · ` : "");
  return html`<div class="mw-row${symbol === active ? " on" : ""}" tabindex="0" data-sym="${symbol}" title="${g.title}"><span class="mw-sym">${symbol}${g.tag ? html` <span class="mw-tag" data-regime="${regimes.get(symbol).regime}" title="${g.tagTitle}">${g.tag}</span>` : ""}</span><span class="mw-bid">${r.bid}</span><span class="mw-ask">${r.ask}</span><span class="mw-spr">${r.spread}</span><span class="mw-day ${r.dir}">${r.day}</span></div>`;
}

// Row elements by symbol, taken after each rebuild, so that a tick finds its row at once.
let rowEls = new Map();

export function renderWatch() {
  const box = list();
  if (!box) return;
  const active = activeSymbol();
  const rows = watched().map((sym) => watchRow(sym, S.quotes.get(sym), S.dayOpen.get(sym)));
  box.style.setProperty("--mw-cols", watchColumns(rows));
  patch(
    box,
    html`<div class="mw-head"><span>Symbol</span><span>Bid</span><span>Ask</span><span>Spr</span><span>Day</span></div>${rows.map((r) => rowMarkup(r, active))}`,
  );
  rowEls = new Map([...box.querySelectorAll(".mw-row")].map((r) => [r.dataset.sym, r]));
}

// A patch held back during a press rebuilds later, so a missing or stale entry is looked up again.
function rowOf(symbol) {
  const row = rowEls.get(symbol);
  if (row && row.isConnected && row.dataset.sym === symbol) return row;
  const found = [...(list()?.querySelectorAll(".mw-row") || [])].find((r) => r.dataset.sym === symbol) || null;
  if (found) rowEls.set(symbol, found);
  return found;
}

// A flash is a tint held for FLASH_MS after the bid's last change: drawn when it starts and when it
// ends, where a fading one would repaint the cells on every frame while quotes come. Flashes that
// are due end with the next tick, so quotes coming in batches repaint once a batch; a timer ends
// them when the quotes stop.
export const FLASH_MS = 600;
const FLASH_GRACE_MS = 400;

export function flasher({ now = () => performance.now(), later = (fn, ms) => setTimeout(fn, ms) } = {}) {
  const lit = new Map(); // cell -> when its flash is due to end
  let armed = false;
  const endDue = (t) => {
    for (const [cell, end] of lit) {
      if (end > t) continue;
      cell.classList.remove("fu", "fd");
      lit.delete(cell);
    }
  };
  const arm = () => {
    if (armed || !lit.size) return;
    armed = true;
    const t = now();
    let first = Infinity;
    for (const end of lit.values()) first = Math.min(first, end);
    later(() => {
      armed = false;
      endDue(now());
      arm();
    }, Math.max(0, first - t) + FLASH_GRACE_MS);
  };
  return {
    flash(cell, cls) {
      const t = now();
      endDue(t);
      if (!cell.classList.contains(cls)) {
        cell.classList.remove("fu", "fd");
        cell.classList.add(cls);
      }
      lit.set(cell, t + FLASH_MS);
      arm();
    },
    // How long the cell's flash has still to show, in ms (0: none).
    left: (cell) => (lit.has(cell) ? Math.max(0, lit.get(cell) - now()) : 0),
  };
}

const flashes = flasher();
export const flashLeft = (cell) => flashes.left(cell);

// The quote handler's call: the quote is already merged into S.quotes.
export function watchTick(symbol, previousBid) {
  const row = rowOf(symbol);
  if (!row) return;
  const r = watchRow(symbol, S.quotes.get(symbol), S.dayOpen.get(symbol));
  const bid = row.querySelector(".mw-bid");
  const ask = row.querySelector(".mw-ask");
  setText(bid, r.bid);
  setText(ask, r.ask);
  setText(row.querySelector(".mw-spr"), r.spread);
  const day = row.querySelector(".mw-day");
  setText(day, r.day);
  setClass(day, `mw-day ${r.dir}`);
  const q = S.quotes.get(symbol);
  const cls = flashOf(previousBid, q && q.bid);
  if (cls) {
    flashes.flash(bid, cls);
    flashes.flash(ask, cls);
  }
}

function markActive() {
  const active = activeSymbol();
  for (const r of list()?.querySelectorAll(".mw-row") || []) r.classList.toggle("on", r.dataset.sym === active);
}

function openOnActive(symbol) {
  go("markets");
  grid()?.setSymbol(symbol);
}

function showEverywhere(symbol) {
  go("markets");
  grid()?.setSymbol(symbol, { all: true });
}

function openInNewTab(symbol) {
  go("markets");
  grid()?.newTab(symbol);
}

function setLists(extra, hide) {
  store.set("mwExtra", extra);
  store.set("mwHide", hide);
  renderWatch();
}

export function addSymbol(symbol) {
  if (!spec(symbol)) return;
  const extra = nameList(store.get("mwExtra", [])).filter((s) => s !== symbol);
  setLists([...extra, symbol], nameList(store.get("mwHide", [])).filter((s) => s !== symbol));
  openOnActive(symbol);
}

export function removeSymbol(symbol) {
  const hide = nameList(store.get("mwHide", [])).filter((s) => s !== symbol);
  setLists(nameList(store.get("mwExtra", [])).filter((s) => s !== symbol), [...hide, symbol]);
}

function rowMenu(symbol, x, y) {
  const count = ((S.info && S.info.symbols) || []).length;
  const added = [];
  for (const fn of menuAdds) {
    try {
      added.push(...(fn(symbol) || []));
    } catch (e) {
      console.error("watch menu:", e);
    }
  }
  menu(x, y, [
    { label: "Open on the active chart", action: () => openOnActive(symbol) },
    { label: "Show on every chart", action: () => showEverywhere(symbol) },
    ...added,
    "-",
    { label: `Add a symbol… (${count} at your broker)`, action: () => emit("pick-symbol", addSymbol) },
    { label: "Remove from Market Watch", action: () => removeSymbol(symbol) },
  ]);
}

function wire(box) {
  // A double click opens a tab without first changing the active chart.
  const clicks = clickOrDouble();
  const symOf = (e) => e.target.closest(".mw-row")?.dataset.sym || null;
  box.addEventListener("click", (e) => {
    const sym = symOf(e);
    if (sym) clicks.click(() => openOnActive(sym));
  });
  box.addEventListener("dblclick", (e) => {
    const sym = symOf(e);
    if (sym) clicks.double(() => openInNewTab(sym));
  });
  box.addEventListener("keydown", (e) => {
    const sym = symOf(e);
    if (sym && e.key === "Enter") openOnActive(sym);
  });
  box.addEventListener("contextmenu", (e) => {
    const sym = symOf(e);
    if (!sym) return;
    e.preventDefault();
    rowMenu(sym, e.clientX, e.clientY);
  });
}

// The page part: `pageHooks` is the main page's hooks object (its `grid` is read on each use).
export function startWatch(pageHooks, goTo) {
  hooks = pageHooks;
  go = goTo;
  pageHooks.watchSymbols = watched;
  pageHooks.watchTick = watchTick;
  const box = list();
  if (box) wire(box);
  renderWatch();
  on("pane:active", markActive);
  on("pane:loaded", markActive);
  on("regimes", renderWatch);
}
