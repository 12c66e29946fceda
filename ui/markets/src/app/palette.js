// The command bar (Ctrl+K): the frame's #palette with its input, list and answer area, and the
// commands of the frame itself (pages, symbols, looks). Other parts add theirs with addCommands.
import { fmt, on, S, store } from "../store.js";
import { svg } from "../kit/icons.js";
import { html } from "../kit/markup.js";
import { addCommands, allCommands, AT, clampSel, paletteRows } from "./commands.js";
import { go, PAGES, pageReady } from "./nav.js";
import { applyCandles, applyTheme, THEMES } from "./theme.js";
import { LOOKS } from "../chart/model.js";
import { askQuit } from "./quit.js";

const PLACEHOLDER = "Go to, symbol, timeframe, layout, or ask Tovik…";
const PICK_PLACEHOLDER = "Pick a symbol…";

const st = { el: null, input: null, list: null, ans: null, mode: "", pick: null, rows: [], sel: 0, scrolled: false };
let ask = null;
let grid = () => null;

// The chat's turn: `fn(question)` resolves with { text, evidence } and `open()` shows the chat.
export function setAsk(fn) {
  ask = fn;
}

export const isOpen = () => !!(st.el && !st.el.hidden);

// One row per symbol, made once per symbol list; the bid is read as the row is matched and shown,
// formatted again only when it moved. In symbol-pick mode running a row hands the symbol to the
// caller instead.
let symbolCache = { info: null, rows: [] };
function symbolRow(name) {
  let bid = null;
  let text = "";
  return {
    icon: "markets",
    label: `Symbol ${name}`,
    key: `symbol ${name.toLowerCase()}`,
    get grp() {
      const q = S.quotes.get(name);
      const now = q && q.bid != null ? q.bid : null;
      if (now !== bid) {
        bid = now;
        text = now == null ? "" : fmt(now, name);
      }
      return text;
    },
    symbol: name,
    run: () => showSymbol(name),
  };
}
function symbolRows() {
  if (symbolCache.info !== S.info) {
    const rows = ((S.info && S.info.symbols) || []).filter((s) => s && typeof s.name === "string").map((s) => symbolRow(s.name));
    symbolCache = { info: S.info, rows };
  }
  return symbolCache.rows;
}

function showSymbol(name) {
  go("markets");
  const g = grid();
  if (g) g.setSymbol(name);
}

// The frame's own commands.
const pageCommands = () => PAGES.filter((p) => pageReady(p.id)).map((p) => ({ icon: p.icon, label: `Go to ${p.title}`, grp: "Page", run: () => go(p.id) }));

function lookCommands() {
  const out = Object.entries(LOOKS).map(([id, look]) => ({ icon: "candles", label: `Candles: ${look.name}`, grp: "Look", run: () => setCandles(id) }));
  for (const t of THEMES) out.push({ icon: "eye", label: `Theme: ${t.name}`, grp: "Look", run: () => setTheme(t.id) });
  return out;
}

export function setTheme(id) {
  store.set("theme", id);
  applyTheme(id);
}

export function setCandles(id) {
  const g = grid();
  if (g && typeof g.setCandles === "function") g.setCandles(id);
  else {
    store.set("candles", id);
    applyCandles(id);
  }
}

function build() {
  if (st.el) return;
  st.el = document.getElementById("palette");
  if (!st.el) return;
  st.el.innerHTML = html`<div class="pal-box" role="dialog" aria-label="Command bar"><div class="pal-head">${svg("search")}<input id="palInput" type="text" autocomplete="off" spellcheck="false"></div><div id="palList" class="pal-list" role="listbox"></div><div id="palAns" class="pal-ans" hidden></div></div>`.html;
  st.input = st.el.querySelector("#palInput");
  st.list = st.el.querySelector("#palList");
  st.ans = st.el.querySelector("#palAns");
  st.el.addEventListener("mousedown", (e) => {
    if (e.target === st.el) close();
  });
  st.input.addEventListener("input", () => {
    st.sel = 0;
    render();
  });
  st.input.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      st.sel = clampSel(st.sel + (e.key === "ArrowDown" ? 1 : -1), st.rows);
      render();
    } else if (e.key === "Enter") {
      e.preventDefault();
      runRow(st.rows[st.sel]);
    }
  });
  st.list.addEventListener("scroll", () => (st.scrolled = st.list.scrollTop > 0), { passive: true });
  st.list.addEventListener("click", (e) => {
    const row = e.target.closest("[data-i]");
    if (row) runRow(st.rows[Number(row.dataset.i)]);
  });
}

function commands() {
  const pick = st.pick;
  if (st.mode === "symbols") return symbolRows();
  return allCommands();
}

function render() {
  const rows = paletteRows(commands(), st.input.value, st.mode);
  st.rows = rows;
  st.sel = rows.length === 1 ? 0 : clampSel(st.sel, rows);
  paintRows(rows);
  reveal();
}

// An icon parsed once, then cloned for each row that shows it.
const icons = new Map();
function iconNode(name) {
  if (!icons.has(name)) {
    const t = document.createElement("template");
    t.innerHTML = svg(name).html;
    icons.set(name, t.content.firstChild);
  }
  return icons.get(name).cloneNode(true);
}

function newRow(i) {
  const row = document.createElement("div");
  row.className = "pal-row";
  row.setAttribute("role", "option");
  row.setAttribute("aria-selected", "false");
  row.dataset.i = String(i);
  row.append(iconNode("enter"), Object.assign(document.createElement("span"), { className: "pal-label" }), Object.assign(document.createElement("span"), { className: "pal-grp" }));
  row.dataset.icon = "enter";
  return row;
}

// The rows are kept from one keystroke to the next and only what differs is written, so typing
// restyles and lays out the changed texts alone and reads no layout.
function paintRows(rows) {
  const list = st.list;
  if (!rows.length) {
    if (!list.firstElementChild?.classList.contains("pal-none")) list.replaceChildren(Object.assign(document.createElement("div"), { className: "pal-none", textContent: "No matches" }));
    return;
  }
  if (list.firstElementChild && !list.firstElementChild.classList.contains("pal-row")) list.replaceChildren();
  const add = document.createDocumentFragment();
  for (let i = 0; i < rows.length; i++) {
    const c = rows[i];
    const row = list.children[i] || add.appendChild(newRow(i));
    const icon = c.icon || "enter";
    if (row.dataset.icon !== icon) {
      row.dataset.icon = icon;
      row.firstChild.replaceWith(iconNode(icon));
    }
    const [, label, grp] = row.childNodes;
    if (label.textContent !== c.label) label.textContent = c.label;
    const group = String(c.grp ?? "");
    if (grp.textContent !== group) grp.textContent = group;
    const on = i === st.sel;
    if (row.classList.contains("on") !== on) {
      row.classList.toggle("on", on);
      row.setAttribute("aria-selected", on ? "true" : "false");
    }
  }
  if (add.firstChild) list.append(add);
  while (list.children.length > rows.length) list.lastChild.remove();
}

// The selected row in view, scrolling the list alone. The first row needs no layout: the list
// is only scrolled back when it was scrolled (known from its scroll events, not by reading it).
function reveal() {
  const list = st.list;
  const row = list.children[st.sel];
  if (!row || st.sel === 0) {
    if (st.scrolled) list.scrollTop = 0;
    return;
  }
  const top = row.offsetTop;
  const bottom = top + row.offsetHeight;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (bottom > list.scrollTop + list.clientHeight) list.scrollTop = bottom - list.clientHeight;
  // Its scroll event comes with the next frame, after a key typed at once.
  st.scrolled = list.scrollTop > 0;
}

function runRow(row) {
  if (!row) return;
  if (row.ask != null) return askTovik(row.ask);
  const pick = st.mode === "symbols" ? st.pick : null;
  close();
  try {
    if (pick) pick(row.symbol);
    else row.run();
  } catch (e) {
    console.error("command:", e);
  }
}

async function askTovik(question) {
  st.ans.hidden = false;
  if (!ask) {
    st.ans.textContent = "Tovik chat is not available yet.";
    return;
  }
  st.ans.textContent = "Tovik is looking…";
  st.input.value = "";
  render();
  try {
    const got = await ask(question);
    const box = document.createElement("div");
    const msg = document.createElement("div");
    msg.className = "msg";
    msg.textContent = (got && got.text) || "";
    box.append(msg);
    if (got && got.evidence) box.append(Object.assign(document.createElement("div"), { className: "ev", textContent: got.evidence }));
    const more = Object.assign(document.createElement("div"), { className: "pal-more", textContent: "Also in the chat. " });
    const btn = Object.assign(document.createElement("button"), { type: "button", className: "btn", textContent: "Open the chat" });
    btn.addEventListener("click", () => {
      close();
      if (ask && typeof ask.open === "function") ask.open();
    });
    more.append(btn);
    box.append(more);
    st.ans.replaceChildren(box);
  } catch (_) {
    st.ans.textContent = "Tovik could not answer. Try again.";
  }
}

// `mode` "symbols" lists the symbols only and hands the chosen one to `pick`.
export function open(text = "", mode = "", pick = null) {
  build();
  if (!st.el) return;
  st.mode = mode === "symbols" ? "symbols" : "";
  st.pick = st.mode ? pick : null;
  st.el.hidden = false;
  st.ans.hidden = true;
  st.ans.textContent = "";
  st.input.placeholder = st.mode ? PICK_PLACEHOLDER : PLACEHOLDER;
  st.input.value = typeof text === "string" ? text : "";
  st.input.focus();
  st.sel = 0;
  render();
}

export function close() {
  if (!st.el || st.el.hidden) return;
  st.el.hidden = true;
  st.pick = null;
  st.mode = "";
}

export const toggle = () => (isOpen() ? close() : open());

export const palette = { open, close, toggle, isOpen };

// The window's part: the frame's commands, the search pill and symbol picking for the other parts.
export function startPalette(hooks) {
  grid = () => hooks.grid;
  addCommands(pageCommands, AT.pages);
  addCommands(symbolRows, AT.symbols);
  addCommands(lookCommands, AT.looks);
  if (globalThis.__TOVIK_HOST__) {
    addCommands(() => [{ icon: "x", label: "Quit Tovik Markets (stops rigs and alerts)", grp: "App", run: askQuit }], AT.app);
  }
  on("pick-symbol", (callback) => {
    if (typeof callback === "function") open("", "symbols", callback);
  });
  on("palette", (text, mode, pick) => open(text, mode, pick));
  const nav = document.getElementById("nav");
  if (nav && !document.getElementById("searchPill")) {
    const pill = document.createElement("button");
    pill.type = "button";
    pill.id = "searchPill";
    pill.className = "search-pill";
    pill.title = "Command bar  Ctrl+K";
    pill.innerHTML = html`${svg("search")}<span>Search or ask Tovik</span><kbd>Ctrl K</kbd>`.html;
    pill.addEventListener("click", () => open());
    nav.insertBefore(pill, nav.firstChild);
  }
}
