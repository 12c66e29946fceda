// Navigator: the tree of what goes on a chart or opens from it, in eight sections. Rows of
// areas that come later (Lens, Library, live accounts, order-flow previews) arrive through
// `navSection`.
import { emit, money, on, onStoreSet, S, store, tfOf } from "../store.js";
import { html } from "../kit/markup.js";
import { svg } from "../kit/icons.js";
import { clickOrDouble, menu, toast } from "../kit/pop.js";
import { patch } from "../kit/patch.js";
import { studyDefs } from "../chart/studies.js";

export const SECTIONS = [
  { id: "acct", title: "Accounts" },
  { id: "lens", title: "Tovik Lens" },
  { id: "tovik", title: "Tovik studies", tag: "ours" },
  { id: "ind", title: "Indicators" },
  { id: "flow", title: "Order flow" },
  { id: "bots", title: "Rigs and strategies" },
  { id: "lib", title: "Library" },
  { id: "ws", title: "Workspaces" },
];

const OPEN_BY_DEFAULT = { acct: true, lens: true, tovik: true, ind: false, flow: true, bots: true, lib: true, ws: false };

const EMPTY = {
  bots: "No strategies yet: ask Tovik Coder in the Editor (F4)",
  ws: "Save one from the chart tabs",
};

// Which sections are open: the stored flags where they are true or false, else the defaults.
export function openSections(stored) {
  const saved = stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
  const out = {};
  for (const { id } of SECTIONS) out[id] = typeof saved[id] === "boolean" ? saved[id] : OPEN_BY_DEFAULT[id];
  return out;
}

// The program's own studies and the others, each with whether the active chart shows it.
export function studyRows(defs, isOn) {
  const own = [];
  const other = [];
  for (const [id, def] of defs) {
    if (!def || def.custom) continue;
    const row = { id, name: String(def.name || id), on: !!isOn(id) };
    (def.tovik ? own : other).push(row);
  }
  return { own, other };
}

// The page's rule for a script's language.
export function scriptLang(source) {
  const text = String(source ?? "");
  if (/def\s+on_bar\s*\(/.test(text)) return "py";
  if (/onBar/.test(text)) return "js";
  return "tvk";
}

const KIND = { py: "Python rig program", js: "JavaScript rig program", tvk: "Tovik Script strategy" };

// A rig's strategy: the one it was started from, else the longest strategy id that with a "."
// begins the rig id, else the rig id up to its first ".".
export function rigStrategy(rigId, strategyIds, meta) {
  const m = meta && typeof meta === "object" ? meta[rigId] : null;
  if (m && typeof m.strategy === "string" && m.strategy) return m.strategy;
  let best = "";
  for (const id of strategyIds) if (rigId.startsWith(`${id}.`) && id.length > best.length) best = id;
  return best || rigId.split(".")[0];
}

// Each strategy with its rigs, then the rigs whose strategy is not in the list.
export function strategyTree(strategies, bots, meta) {
  const list = (Array.isArray(strategies) ? strategies : []).filter((s) => s && typeof s.id === "string" && s.id);
  const ids = list.map((s) => s.id);
  const rigs = (Array.isArray(bots) ? bots : []).filter((b) => b && typeof b.id === "string" && b.id);
  const byStrategy = new Map(ids.map((id) => [id, []]));
  const orphans = [];
  for (const rig of rigs) {
    const owner = byStrategy.get(rigStrategy(rig.id, ids, meta));
    (owner || orphans).push(rig);
  }
  return {
    strategies: list.map((s) => {
      const own = byStrategy.get(s.id);
      const running = own.filter((r) => r.running !== false).length;
      const lang = scriptLang(s.source);
      return {
        strategy: s,
        rigs: own,
        icon: lang === "tvk" ? "file" : "bots",
        tag: running ? `${running} running` : s.example ? "example" : "drag",
        title: `${KIND[lang]}. Drag onto a chart to run it there; double-click runs it on the active chart; right-click for more.`,
      };
    }),
    orphans,
  };
}

// What a rig row shows under its name.
export function rigLine(rig) {
  const tf = typeof rig.tf === "number" ? tfOf(rig.tf) : String(rig.tf ?? "");
  return { where: `${rig.symbol ?? ""} · ${tf}`, level: rig.running === false ? "paused" : String(rig.level ?? "") };
}

// ---- the page side

let hooks = { grid: null };
let go = () => {};
const providers = new Map();
const builtIn = new Set();
let rows = new Map();
let repaintQueued = false;

// Later parts add rows to a section: `rowsFn()` returns rows ({label, sub, tag, icon, title, click,
// dblclick, menu, drag: {type: "bot" | "lens", id, name}}). With `own` the built-in rows of the
// section give way to the provider's.
// A row's figure set in place (the header's equity as it repaints), without a repaint of the tree.
export function setRowSub(key, text) {
  const row = document.querySelector(`#navTree .nv-row[data-key="${CSS.escape(key)}"]`);
  const sub = row && row.querySelector(".nv-sub");
  if (sub && sub.textContent !== text) sub.textContent = text;
}

export function navSection(id, rowsFn, { own = false } = {}) {
  if (!providers.has(id)) providers.set(id, []);
  providers.get(id).push(rowsFn);
  if (own) builtIn.add(id);
  repaintNav();
}

// Set by the studies part when report cards exist: `reportCard(pane, studyId)`.
export const navHooks = { reportCard: null };

const grid = () => (hooks && hooks.grid) || null;
const activePane = () => grid()?.activePane || null;

function studySection(own) {
  const g = grid();
  const pane = activePane();
  const { own: ours, other } = studyRows(studyDefs(), (id) => !!(g && pane && g.hasIndicator(pane, id)));
  return (own ? ours : other).map((s) => ({
    key: `study:${s.id}`,
    icon: own ? "spark" : "fx",
    label: s.name,
    tag: s.on ? "on" : "",
    click: () => toggleStudy(s.id, s.name),
    button:
      own && navHooks.reportCard
        ? { icon: "note", title: "Report card: how it behaved on this chart", action: () => pane && navHooks.reportCard(pane, s.id) }
        : null,
  }));
}

function toggleStudy(id, name) {
  go("markets");
  const g = grid();
  const pane = g?.activePane;
  if (!pane) return;
  g.toggleIndicator(pane, id);
  const where = `${pane.cfg.symbol} ${pane.cfg.tf}`;
  toast(g.hasIndicator(pane, id) ? `${name} added to ${where}.` : `${name} removed from ${where}.`, "ok", 2500);
}

function flowSection() {
  const g = grid();
  const pane = activePane();
  return [
    {
      key: "flow:profile",
      icon: "candles",
      label: "Volume profile (tick)",
      tag: g && pane && g.hasProfile(pane) ? "on" : "",
      click: () => {
        go("markets");
        const p = activePane();
        if (!p) return;
        grid().toggleProfile(p);
        repaintNav(); // the grid raises no event for the profile
      },
    },
  ];
}

// The paper account is always there; its equity shows once a snapshot came.
function accountSection() {
  const equity = S.account ? S.account.equity : undefined;
  return [{ key: "acct:demo", icon: "wallet", label: "Tovik Demo", sub: typeof equity === "number" ? money(equity) : "" }];
}

function attach(strategy, withChart) {
  const pane = withChart ? activePane() : null;
  emit("bots:attach", pane ? { strategy: strategy.id, symbol: pane.cfg.symbol, tf: pane.cfg.tf } : { strategy: strategy.id });
}

function openStrategy(strategy, page) {
  S.current = strategy.id;
  store.set("current", strategy.id);
  go(page);
}

function strategyMenu(strategy) {
  const pane = activePane();
  return [
    { label: pane ? `Run on ${pane.cfg.symbol} ${pane.cfg.tf}…` : "Run on the active chart…", action: () => attach(strategy, true) },
    { label: "Run on another market…", action: () => attach(strategy, false) },
    { label: "Open in the Tovik Editor", action: () => openStrategy(strategy, "strategies") },
    { label: "Backtest in the Tovik Editor", action: () => openStrategy(strategy, "backtests") },
    { label: "Open on the Strategies page", action: () => openStrategy(strategy, "strategies") },
  ];
}

function rigMenu(rig) {
  return [
    { label: "Properties (inputs)", action: () => emit("bots:props", rig.id) },
    { label: "Duplicate", action: () => emit("bots:dup", rig.id) },
    {
      label: `Show ${rig.symbol} chart`,
      action: () => {
        go("markets");
        grid()?.setSymbol(rig.symbol);
        if (typeof rig.tf === "number") grid()?.setTf(tfOf(rig.tf));
      },
    },
    { label: "Open on the Rigs page", action: () => go("bots") },
    { label: "Stop…", action: () => emit("bots:stop", rig.id) },
  ];
}

function rigRow(rig) {
  const line = rigLine(rig);
  return {
    key: `rig:${rig.id}`,
    cls: "rig",
    pulse: rig.running !== false,
    label: String(rig.name || rig.id),
    sub: line.where,
    tag: line.level,
    click: () => go("bots"),
    menu: () => rigMenu(rig),
  };
}

function botSection() {
  const tree = strategyTree(S.strategies, S.account && S.account.bots, store.get("botMeta", {}));
  const out = [];
  for (const item of tree.strategies) {
    const s = item.strategy;
    out.push({
      key: `strat:${s.id}`,
      icon: item.icon,
      label: String(s.name || s.id),
      tag: item.tag,
      title: item.title,
      click: () => openStrategy(s, "strategies"),
      dblclick: () => attach(s, true),
      menu: () => strategyMenu(s),
      drag: { type: "bot", id: s.id, name: String(s.name || s.id) },
    });
    for (const rig of item.rigs) out.push(rigRow(rig));
  }
  for (const rig of tree.orphans) out.push(rigRow(rig));
  return out;
}

function workspaceSection() {
  const g = grid();
  const list = g && typeof g.workspaces === "function" ? g.workspaces() : [];
  return (Array.isArray(list) ? list : []).map((w) => ({
    key: `ws:${w.name}`,
    icon: "windows",
    label: String(w.name),
    tag: w.current ? "open" : "",
    click: () => grid()?.loadWorkspace(w.name),
  }));
}

const BUILT_IN = {
  acct: accountSection,
  tovik: () => studySection(true),
  ind: () => studySection(false),
  flow: flowSection,
  bots: botSection,
  ws: workspaceSection,
};

function sectionRows(id) {
  const out = [];
  if (BUILT_IN[id] && !builtIn.has(id)) out.push(...BUILT_IN[id]());
  for (const fn of providers.get(id) || []) {
    try {
      const got = fn();
      if (Array.isArray(got)) got.forEach((r, i) => out.push({ key: `${id}:${i}:${r.label}`, ...r }));
    } catch (e) {
      console.error(`navigator section "${id}":`, e);
    }
  }
  return out;
}

const TAG_STYLE = { on: "on", open: "on", example: "soft", drag: "soft", paused: "soft", free: "on" };

function rowMarkup(row) {
  const tagCls = TAG_STYLE[row.tag] || (/ running$/.test(row.tag || "") ? "live" : "");
  return html`<div class="nv-row${row.cls ? ` ${row.cls}` : ""}" data-key="${row.key}" tabindex="0"${row.title ? html` title="${row.title}"` : ""}${row.drag ? html` draggable="true"` : ""}>${row.pulse ? html`<span class="nv-pulse"></span>` : row.icon ? svg(row.icon) : ""}<span class="nv-label">${row.label}</span>${row.sub ? html`<span class="nv-sub">${row.sub}</span>` : ""}${row.tag ? html`<span class="nv-tag ${tagCls}">${row.tag}</span>` : ""}${row.button ? html`<button type="button" class="nv-btn" data-act="1" title="${row.button.title}">${svg(row.button.icon)}</button>` : ""}</div>`;
}

export function renderNav() {
  const box = document.getElementById("navTree");
  if (!box) return;
  const open = openSections(store.get("navOpen", null));
  rows = new Map();
  const parts = [];
  for (const sec of SECTIONS) {
    const shown = open[sec.id];
    const body = [];
    if (shown) {
      const list = sectionRows(sec.id);
      for (const r of list) rows.set(r.key, r);
      if (list.length) body.push(...list.map(rowMarkup));
      else if (EMPTY[sec.id]) body.push(html`<div class="nv-empty">${EMPTY[sec.id]}</div>`);
    }
    parts.push(
      html`<div class="nv-sec${shown ? " open" : ""}" data-sec="${sec.id}"><button type="button" class="nv-head" aria-expanded="${shown ? "true" : "false"}">${svg("chev", "nv-chev")}<span>${sec.title}</span>${sec.tag ? html`<span class="nv-tag soft">${sec.tag}</span>` : ""}</button>${body}</div>`,
    );
  }
  patch(box, html`${parts}`);
}

export function repaintNav() {
  if (repaintQueued) return;
  repaintQueued = true;
  queueMicrotask(() => {
    repaintQueued = false;
    renderNav();
  });
}

function toggleSection(id) {
  const open = openSections(store.get("navOpen", null));
  open[id] = !open[id];
  store.set("navOpen", open);
  renderNav();
}

// The drag ghost: drawn off screen for the browser's drag image, removed once taken.
function dragGhost(name, icon) {
  const g = document.createElement("div");
  g.className = "nv-ghost";
  g.innerHTML = html`${svg(icon)}<span class="nv-ghost-name">${name}</span><span class="nv-ghost-hint">drop on a chart</span>`.html;
  document.body.append(g);
  setTimeout(() => g.remove(), 0);
  return g;
}

const DRAG = {
  bot: { type: "application/x-tovik-bot", page: "bot-dragging", icon: "bots" },
  lens: { type: "application/x-tovik-lens", page: "lens-dragging", icon: "lens" },
};

function wire(box) {
  const clicks = clickOrDouble();
  const rowOf = (e) => {
    const el = e.target.closest(".nv-row");
    return el ? [el, rows.get(el.dataset.key)] : [null, null];
  };
  box.addEventListener("click", (e) => {
    const head = e.target.closest(".nv-head");
    if (head) return toggleSection(head.parentElement.dataset.sec);
    const [, row] = rowOf(e);
    if (!row) return;
    if (e.target.closest("[data-act]")) return row.button && row.button.action();
    // A strategy's double click runs it; its click alone would open the editor too.
    if (row.click && row.dblclick) clicks.click(row.click);
    else if (row.click) row.click();
  });
  box.addEventListener("dblclick", (e) => {
    const [, row] = rowOf(e);
    if (row && row.dblclick) clicks.double(row.dblclick);
  });
  box.addEventListener("keydown", (e) => {
    const [, row] = rowOf(e);
    if (row && row.click && e.key === "Enter") row.click();
  });
  box.addEventListener("contextmenu", (e) => {
    const [, row] = rowOf(e);
    if (!row || !row.menu) return;
    e.preventDefault();
    menu(e.clientX, e.clientY, row.menu());
  });
  box.addEventListener("dragstart", (e) => {
    const [el, row] = rowOf(e);
    const kind = row && row.drag && DRAG[row.drag.type];
    if (!kind || !e.dataTransfer) return;
    e.dataTransfer.setData(kind.type, row.drag.id);
    e.dataTransfer.effectAllowed = "copy";
    e.dataTransfer.setDragImage(dragGhost(row.drag.name, kind.icon), 12, 12);
    el.classList.add("lift");
    setTimeout(() => el.classList.remove("lift"), 180);
    document.body.classList.add(kind.page);
    // A repaint may replace the row during the drag, so the end is heard on the document too.
    const end = () => {
      document.body.classList.remove(kind.page);
      el.removeEventListener("dragend", end);
      document.removeEventListener("dragend", end, true);
      document.removeEventListener("drop", end, true);
    };
    el.addEventListener("dragend", end);
    document.addEventListener("dragend", end, true);
    document.addEventListener("drop", end, true);
  });
}

const REPAINT_ON = ["account", "accounts", "strategies", "library", "layout", "pane:active", "indicators", "lens:changed", "lens:models"];

export function startNav(pageHooks, goTo) {
  hooks = pageHooks;
  go = goTo;
  const box = document.getElementById("navTree");
  if (box) wire(box);
  for (const name of REPAINT_ON) on(name, repaintNav);
  // Saving a workspace raises no event of its own: its store write is the sign.
  onStoreSet((key) => {
    if (key === "workspaces" || key === "wsName") repaintNav();
  });
  renderNav();
}
