// The main page: the boot in its order, the frame's chips and counts, the live stream, the
// once-a-second ticker.
import { api } from "../api.js";
import { emit, money, on, onStoreFail, onStoreSet, S, store, utc } from "../store.js";
import { LOGO, svg } from "../kit/icons.js";
import { html, Markup } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { patch, setClass, setHidden, setText } from "../kit/patch.js";
import { mirror } from "./mirror.js";
import { applyCandles, applyTheme, migrateTheme } from "./theme.js";
import { askTerms } from "./terms.js";
import { bootReads } from "./early.js";
import { applyRail, frame, go, PAGES, pageReady } from "./nav.js";
import { chat, installSplitters, isNarrow, layout, setSideOverlay, showWindow, sideOverlayOpen, toggleSide, toggleWindow } from "./layout.js";
import { accountChip, chartInfo, equityChip, pageCounts, statusParts } from "./status.js";
import { startStudies } from "../charts/indicators.js";
import { layoutCharts, startCharts } from "../charts/grid.js";
import { startWatch } from "../charts/watch.js";
import { setRowSub, startNav } from "../charts/navigator.js";
import { accountList } from "../trading/accounts.js";
import { shownEquity } from "../trading/figures.js";
import { init as startAccounts } from "../trading/account-control.js";
import { startTrading } from "../trading/trading.js";
import { startDrawing } from "../charts/drawing.js";
import "../journal/journal.js";
import "../risk/risk-page.js";
import "../rigs/rigs-page.js";
import "../agents/rigs-view.js";
import "../agents/room.js";
import { startAgents } from "../agents/boot.js";
import { pushRules } from "../risk/rules.js";
import { startCalendar } from "../calendar/calendar.js";
import { startAids } from "../aids/aids.js";
import { startWatches } from "../watches/watches.js";
import { initGate } from "../trading/broker-gate.js";
import { setupOpen, startSetup } from "./setup.js";
import { startChat } from "../assistant/start.js";
import { addEscape, installKeys, keyState, setKey } from "./keys.js";
import { palette, startPalette } from "./palette.js";
import { showShortcuts } from "./shortcuts.js";
import { addSettings, openSettings, startSettings } from "./settings.js";
import { workspaceSettings } from "../workspace/settings.js";
import { startPhone } from "../phone/start.js";
import { PhoneLink } from "../phone/link.js";
import { startControl } from "./control.js";
import { startDesktop } from "./desktop.js";
import { trade } from "../trading/trade.js";
import { addCommands } from "./commands.js";
import { loadExamples, startLab } from "../strategies/lab.js";
import { startTester } from "../strategies/tester.js";
import { startDashboards } from "../strategies/dash.js";
import "../strategies/library.js";
import { startVault } from "../strategies/vault.js";
import { library } from "../strategies/library.js";
import { startUpdates } from "./updates.js";
import { startLens } from "../lens/start.js";
import { startTuning } from "../strategies/loop.js";
import { startEditorOpeners } from "./editor-openers.js";
import { startPlugins } from "../plugins/plugins.js";
import { startOrderFlow } from "../orderflow/start.js";
import { startReports } from "../reports/reports.js";
import { startCloudSync } from "../sync/start.js";
import { startFeeds } from "../feeds/start.js";
import "../feeds/feeds-page.js";

const inside = () => !!globalThis.__TOVIK_HOST__;
const byId = (id) => document.getElementById(id);

// The cover's session flag is read and removed as the script loads.
let coverFlag = false;
try {
  coverFlag = sessionStorage.getItem("tovik.cover") === "1";
  sessionStorage.removeItem("tovik.cover");
} catch (_) {}

// A write the browser storage refused is told, once while its notice is up.
let storeNotice = null;
onStoreFail(() => {
  if (storeNotice && storeNotice.isConnected) return;
  storeNotice = toast("Your change could not be saved: the browser storage is full.", "err", 8000);
});

// ---- page parts: the parts of later areas add themselves here and the boot starts them.

export const parts = [];
export function addPart(name, start) {
  parts.push({ name, start });
}

// Market Watch hands its symbols over; until then the day opens are read for every symbol.
export const hooks = {
  watchSymbols: () => ((S.info && S.info.symbols) || []).map((s) => s.name),
  alertCount: () => 0,
  // A line the assistant's chat shows, with its note; the chat sets it.
  chatNote: () => {},
  loopsSummary: () => null,
  charts: () => [],
  // The chart grid, set by the charts part; null until then.
  grid: null,
  // Market Watch's row update, called with the symbol and the bid before the tick.
  watchTick: () => {},
};

addPart("accounts", () => startAccounts({ ok: accountList.supported }));
addPart("control", () => startControl({ trade }));
addPart("palette", () => startPalette(hooks));
addPart("settings", () => startSettings());
addPart("updates", () => startUpdates());
addPart("workspace", () => workspaceSettings(addSettings));
addPart("phone", () => startPhone(addSettings));
addPart("charts", () => startCharts(hooks));
addPart("side", () => {
  startWatch(hooks, go);
  startNav(hooks, go);
});
addPart("studies", () => startStudies(hooks));
addPart("Lens", () => startLens(hooks));
addPart("trading", () => startTrading(hooks));
addPart("strategies", () => {
  startLab(hooks);
  startTester(hooks);
  startVault(hooks);
  startDashboards({ desk: (command, quiet) => trade.desk(command, quiet), panes: () => (hooks.grid ? hooks.grid.all : []) });
});
// The assistant reads and proposes through the library under the trader's grants.
hooks.library = (said) => library.env({ who: "Tovik", scope: "chat", said });
addPart("chat", () => startChat(hooks));
addPart("tuning", () => startTuning(hooks));
// After trading, so its hotkeys are served before the tool keys.
addPart("drawing", () => startDrawing(hooks));
addPart("calendar", () => startCalendar());
// After the drawing tools, whose strip takes the aids' chart buttons.
addPart("aids", () => startAids(hooks));
addPart("watches", () => startWatches(hooks));
addPart("agents", () => startAgents());
addPart("editor", () => startEditorOpeners());
addPart("plugins", () => startPlugins(hooks));
addPart("orderflow", () => startOrderFlow(hooks));
addPart("reports", () => startReports());
addPart("sync", () => startCloudSync());
addPart("feeds", () => startFeeds());
// Last, over a page whose parts have all started.
addPart("guides", () => startSetup());

// ---- the sidebar

const GROUPS = [
  { title: "Trade", pages: ["markets", "journal", "calendar"], view: false },
  { title: "View", view: true },
  { title: "Automate", pages: ["bots", "library", "feeds"] },
  { title: "Insight", pages: ["lens"] },
  { title: "", pages: ["risk", "creator"], collapse: true },
];

function renderSidebar() {
  const box = byId("navItems");
  if (!box) return;
  const groups = [];
  for (const g of GROUPS) {
    let items = [];
    if (g.view) {
      items = [
        html`<button type="button" class="nav-btn" data-toggle="market" title="Market Watch (Ctrl+M)">${svg("stack")}<span class="nav-name">Watchlist</span></button>`,
        html`<button type="button" class="nav-btn" data-toggle="nav" title="Navigator (Ctrl+N)">${svg("folder")}<span class="nav-name">Navigator</span></button>`,
      ];
    } else {
      for (const id of g.pages.filter(pageReady)) {
        const p = PAGES.find((x) => x.id === id);
        items.push(
          html`<button type="button" class="nav-btn" data-page="${id}" title="${p.title}">${svg(p.icon)}<span class="nav-name">${p.title}</span><span class="count" data-count="${id}"></span></button>`,
        );
      }
    }
    if (g.collapse) {
      items.push(html`<button type="button" class="nav-btn collapse" id="railToggle" title="Collapse">${svg("sidebar")}<span class="nav-name">Collapse</span></button>`);
    }
    if (!items.length) continue;
    groups.push(html`<div class="nav-group">${g.title ? html`<div class="nav-title">${g.title}</div>` : ""}${items}</div>`);
  }
  box.innerHTML = html`${groups}`.html;
  box.addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b) return;
    if (b.dataset.page) go(b.dataset.page);
    else if (b.dataset.toggle) {
      // The side windows belong to the Markets page: from another page the button brings the
      // window into view there instead of hiding it out of sight.
      if (S.page !== "markets") {
        go("markets");
        showWindow(b.dataset.toggle);
      } else toggleWindow(b.dataset.toggle);
    } else if (b.id === "railToggle") {
      store.set("sideRail", !store.get("sideRail", false));
      applyRail();
    }
  });
}

// ---- chips, counts and the status line

function paintAccount() {
  const chip = (typeof accountList.title === "function" && accountList.title()) || accountChip({ info: S.info, status: S.status, streamUp: S.streamUp, inside: inside() });
  const name = byId("acctName");
  const sub = byId("acctSub");
  const dot = byId("acctDot");
  setText(name, chip.name);
  setText(sub, chip.sub);
  setClass(dot, `dot ${chip.dot}`);
  byId("acct")?.setAttribute("title", chip.tip || "Accounts: switch, add, manage (Ctrl+Alt+1..9)");
  paintEquity();
  paintCounts();
}

function paintEquity() {
  const el = byId("eqChip");
  if (!el) return;
  const parts = equityChip(S.account, S.info, S.quotes);
  setHidden(el, !parts);
  if (parts) setText(el, parts.join(" · "));
  // The Navigator's row of the active account shows the same figure at the same moment.
  if (S.account) setRowSub(`acct:${accountList.list.active || "demo"}`, money(shownEquity(S.account, S.quotes)));
}

function paintCounts() {
  // Calendar times are seconds.
  const counts = pageCounts(S.account, S.calendar, Date.now() / 1000);
  for (const c of document.querySelectorAll("#navItems [data-count]")) {
    const got = counts[c.dataset.count];
    setText(c, got ? got.text : "");
    setClass(c, `count${got && got.style ? " " + got.style : ""}`);
  }
}

function paintStatus() {
  const el = byId("status");
  if (!el) return;
  const parts = statusParts({
    info: S.info,
    streamUp: S.streamUp,
    inside: inside(),
    ticks: S.ticks,
    alerts: hooks.alertCount(),
    account: S.account,
    loops: hooks.loopsSummary(),
  });
  const clock = `${utc(Date.now(), false)} UTC`;
  // Painted every second: while the parts stay the same kind in the same places, only the texts
  // that changed (the tick count, the clock) are written.
  const right = el.querySelector(":scope > .st-right");
  const cells = [...(el.querySelector(":scope > .st-left")?.children || [])].filter((c) => !c.classList.contains("sep"));
  const same = (cell, p) => (p instanceof Markup ? cell.innerHTML === p.html : cell.childElementCount === 0);
  if (right && cells.length === parts.length && parts.every((p, i) => same(cells[i], p))) {
    parts.forEach((p, i) => p instanceof Markup || setText(cells[i], String(p)));
    setText(right, clock);
    return;
  }
  patch(el, html`<span class="st-left">${parts.map((p, i) => html`${i ? html`<span class="sep"> · </span>` : ""}<span>${p}</span>`)}</span><span class="st-right">${clock}</span>`);
}

function refreshBarCtx() {
  const ctx = byId("barCtx");
  if (!ctx) return;
  // The markets page shows its market; the other pages bring their own context.
  ctx.textContent = S.page === "markets" && S.info ? (S.info.label ? String(S.info.label) : "") : "";
}

// ---- the live stream

let equityAt = 0;
let equityTimer = null;

function onTick(q) {
  if (!q || typeof q.symbol !== "string") return;
  const before = S.quotes.get(q.symbol);
  S.quotes.set(q.symbol, { ...(before || {}), ...q });
  if (q.day_open != null && !S.dayOpen.has(q.symbol)) S.dayOpen.set(q.symbol, q.day_open);
  hooks.watchTick(q.symbol, before ? before.bid : undefined);
  S.ticks++;
  emit("quote", q);
  const open = S.account && Array.isArray(S.account.positions) && S.account.positions.length;
  if (open && !equityTimer) {
    const wait = Math.max(0, 400 - (Date.now() - equityAt));
    equityTimer = setTimeout(() => {
      equityTimer = null;
      equityAt = Date.now();
      paintEquity();
    }, wait);
  }
}

export const streamHandlers = {
  tick: onTick,
  status: (s) => {
    S.status = s;
    paintAccount();
  },
  account: (a) => {
    S.account = a;
    emit("account", a);
    paintAccount();
    // The status line's rig count follows the same snapshot as the header, not the next second.
    paintStatus();
  },
  accounts: (list) => {
    if (typeof accountList.onEvent === "function") accountList.onEvent(list);
    else accountList.set(list);
    paintAccount();
  },
  desk: (ev) => emit("desk", ev),
  pair: (ev) => PhoneLink.onLink(ev),
  // How many strategy jobs wait for a free slot.
  jobs: (ev) => emit("jobs", ev),
  up: () => {
    S.streamUp = true;
    paintAccount();
  },
  down: () => {
    S.streamUp = false;
    paintAccount();
  },
};

// ---- the ticker

function tickOnce() {
  paintStatus();
  const now = new Date();
  const clock = byId("mwClock");
  setText(clock, `${now.toISOString().slice(11, 19)} UTC`);
  if (S.page === "calendar" && now.getSeconds() === 0) emit("calendar");
  for (const c of hooks.charts()) {
    const line = chartInfo(c.bars, S.quotes.get(c.symbol), c.symbol, now.getUTCHours());
    if (line && typeof c.info === "function") c.info(line);
  }
}

// On the turn of each second, so the clocks and the charts' countdowns change in one frame.
function everySecond() {
  try {
    tickOnce();
  } finally {
    setTimeout(everySecond, 1001 - (Date.now() % 1000));
  }
}

// ---- boot

function showBridgeDown() {
  const pages = document.querySelector(".pages");
  const box = document.createElement("div");
  box.className = "bridge-down";
  box.id = "bridgeDown";
  const code = document.createElement("code");
  code.textContent = "node ui/dev/bridge.cjs";
  box.append("The data bridge is not running. Start it with ", code, ".");
  if (pages) pages.replaceChildren(box);
}

async function dayOpens() {
  for (const sym of hooks.watchSymbols()) {
    if (S.dayOpen.has(sym)) continue;
    try {
      const bars = await api.bars(sym, "H1");
      if (!Array.isArray(bars) || !bars.length) continue;
      const lastDay = Math.floor(bars[bars.length - 1][0] / 86400);
      const first = bars.find((b) => Math.floor(b[0] / 86400) === lastDay) || bars[0];
      S.dayOpen.set(sym, first[1]);
    } catch (_) {
      // skipped for this symbol
    }
  }
}

function wireFrame() {
  const brand = document.querySelector("#sbar .brand");
  if (brand && !brand.querySelector(".logo")) brand.insertAdjacentHTML("afterbegin", LOGO.html);
  renderSidebar();
  const sideBtn = byId("sideToggle");
  if (sideBtn) {
    sideBtn.innerHTML = svg("sidebar").html;
    sideBtn.addEventListener("click", toggleSide);
  }
  brand?.addEventListener("click", () => {
    if (isNarrow()) setSideOverlay(!sideOverlayOpen());
  });
  byId("scrim")?.addEventListener("click", () => {
    setSideOverlay(false);
    if (isNarrow() && chat.open) {
      chat.open = false;
      layout();
    }
  });
  frame.refreshBarCtx = refreshBarCtx;
  frame.closeOverlay = () => {
    if (sideOverlayOpen()) setSideOverlay(false);
  };
  frame.dropFocus = () => {
    if (chat.open && chat.place === "focus") {
      chat.place = "dock";
      layout();
    }
  };
  installSplitters();
  addEventListener("resize", () => {
    layout();
    applyRail();
  });
  on("go", (id) => go(id));
  wireKeys();
}

// The frame's own key rules; the other parts fill theirs as they start.
function wireKeys() {
  setKey("palette", () => palette.toggle());
  setKey("side", () => toggleSide());
  setKey("market", () => toggleWindow("market"));
  setKey("navigator", () => toggleWindow("nav"));
  setKey("help", () => showShortcuts());
  setKey("settings", () => openSettings());
  addEscape(() => {
    const focused = chat.open && chat.place === "focus";
    frame.dropFocus();
    return focused;
  }, { last: true });
  addCommands(() => [{ icon: "hash", label: "Keyboard shortcuts", grp: "?", run: showShortcuts }]);
  keyState.paletteOpen = () => palette.isOpen();
  installKeys();
  startDesktop({ palette: () => palette.open(), save: () => emit("ws:save") });
}

// The first chart painted with its bars, for the launch benchmark.
let chartMarked = false;
on("pane:loaded", () => {
  if (chartMarked) return;
  chartMarked = true;
  requestAnimationFrame(() => performance.mark("tovik:chart"));
});

export async function boot() {
  if (await mirror.restoreIfNeeded()) return "restored";
  mirror.init(onStoreSet);

  const cover = byId("appCover");
  const covered = !store.get("onboarded", false) || coverFlag;
  if (cover) cover.hidden = !covered;

  migrateTheme();
  applyTheme(store.get("theme", "black"));
  wireFrame();
  layout();
  requestAnimationFrame(() => requestAnimationFrame(() => document.body.classList.remove("booting")));

  // The marks let a benchmark take the time spent waiting for the user out of the boot.
  performance.mark("tovik:terms-asked");
  const accepted = await askTerms();
  performance.mark("tovik:terms-done");
  if (!accepted) return "declined";

  // The boot's reads that wait on nothing go out together (already, when the page's first module
  // could send them); each step below still takes its answer in its own turn. The charts' bars
  // follow as soon as the market's names are known.
  bootReads();
  try {
    S.info = await api.info();
    api.ahead((a) => layoutCharts().flatMap(({ symbol, tf }) => [a.barsPage(symbol, tf, { only: "cache" }), a.barsPage(symbol, tf)]));
  } catch (_) {
    showBridgeDown();
    if (cover) cover.hidden = true;
    return "no-info";
  }
  for (const q of (S.info && Array.isArray(S.info.quotes) && S.info.quotes) || []) {
    if (!q || typeof q.symbol !== "string") continue;
    S.quotes.set(q.symbol, q);
    if (q.day_open != null) S.dayOpen.set(q.symbol, q.day_open);
  }
  S.status = S.info ? S.info.status ?? null : null;
  const badge = byId("sampleBadge");
  if (badge) badge.hidden = !(S.info && S.info.mode === "sample");
  if (store.get("motion", false)) document.body.classList.add("reduce-motion");
  applyCandles(store.get("candles", "tovik"));
  loadExamples();

  try {
    const a = await api.account();
    // A snapshot carries no `ok`; only a refusal blanks it.
    S.account = a && typeof a === "object" && !Array.isArray(a) && a.ok !== false ? a : null;
  } catch (_) {
    S.account = null;
  }
  paintAccount();
  await accountList.load();
  initGate({ inside: inside(), sample: !!S.info && S.info.mode === "sample", guideOpen: setupOpen });

  for (const p of parts) {
    try {
      await p.start();
    } catch (e) {
      console.error(`part "${p.name}":`, e);
    }
  }
  // The first-run setup opens over the page, so the cover goes in every case.
  if (cover) {
    if (coverFlag && store.get("onboarded", false)) setTimeout(() => (cover.hidden = true), 500);
    else cover.hidden = true;
  }

  go(S.page, true);
  dayOpens();
  // The desk keeps no rules or calendar across its own restart.
  await pushRules((command, quiet) => trade.desk(command, quiet));
  api.stream(streamHandlers);
  everySecond();
  api.aheadDone();
  performance.mark("tovik:ready");
  document.body.dataset.ready = "1";
  return "ready";
}

boot().catch((e) => console.error("boot:", e));
