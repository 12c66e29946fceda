// The trading part of the Markets page: the trade box, the order lines on every chart, the
// account panel, the hotkeys and the desk's events, all fed from the desk state and the quotes.
import { on, S, store } from "../store.js";
import { accountList } from "../trading/accounts.js";
import { trade } from "../trading/trade.js";
import { orderLines } from "../trading/lines.js";
import { handleHotkey, keyText } from "../trading/hotkeys.js";
import { bindPanel, refreshLive, renderPanel } from "./acct-panel.js";
import { boxFocused, paintBox, quoteBox } from "./trade-box.js";
import { managePos, tradeManager } from "./trade-dialogs.js";

function colors() {
  const css = getComputedStyle(document.documentElement);
  return { up: css.getPropertyValue("--up").trim() || "#2dd4bf", down: css.getPropertyValue("--down").trim() || "#3b82f6" };
}

function ghostFor(pane, grid) {
  const s = trade.settings;
  if (pane !== grid.activePane || !s.show || pane.replay || !(s.open || trade.armed)) return null;
  return trade.plan(trade.armed ? trade.armed.side : s.side, pane.cfg.symbol);
}

function paintPane(pane, grid, look = colors()) {
  if (!pane || !pane.chart || !pane.cfg || typeof pane.chart.setOrders !== "function") return;
  pane.chart.setOrders(orderLines(S.account, pane.cfg.symbol, { ghost: ghostFor(pane, grid), hide: store.get("hideTrades", false), colors: look }));
}

export function paintLines() {
  const grid = trade.grid();
  if (!grid) return;
  const look = colors();
  for (const pane of grid.all || []) paintPane(pane, grid, look);
}

const tradableIds = () => accountList.tradable().map((a) => a.id).join(",");

export function startTrading(hooks) {
  trade.grid = () => hooks.grid || null;
  trade.dialogs.manage = managePos;
  trade.dialogs.manager = tradeManager;
  trade.view.box = () => paintBox(trade.grid());
  trade.view.lines = paintLines;
  trade.view.panel = renderPanel;
  bindPanel();

  // Each new pane gets its lines; the grid may come after this part started.
  let hooked = null;
  const hookGrid = () => {
    const g = trade.grid();
    if (!g || g === hooked || typeof g.onPane !== "function") return;
    hooked = g;
    g.onPane((pane) => paintPane(pane, g));
  };
  const rebuild = () => {
    hookGrid();
    trade.view.box();
    paintLines();
  };
  hookGrid();
  for (const name of ["pane:active", "pane:loaded", "layout", "replay"]) on(name, rebuild);

  let tradable = tradableIds();
  on("accounts", () => {
    const now = tradableIds();
    if (now === tradable || boxFocused()) return;
    tradable = now;
    trade.view.box();
  });

  let live = null;
  on("quote", (q) => {
    if (q && q.symbol === trade.activeSymbol()) quoteBox(q.symbol);
    if (!S.account || !Array.isArray(S.account.positions) || !S.account.positions.length) return;
    clearTimeout(live);
    live = setTimeout(() => {
      paintLines();
      refreshLive();
    }, 250);
  });
  on("account", (a) => {
    trade.syncWaiting(a);
    trade.redraw();
  });
  on("desk", (ev) => trade.onDeskEvent(ev));
  // The grid hands the pane first, then the chart callback's arguments.
  on("chart:orderMove", (pane, line, price) => trade.onLineMove(pane, line, price));
  on("chart:orderClose", (pane, line) => trade.onLineClose(pane, line));
  on("chart:orderAction", (pane, line, id) => trade.onLineAction(pane, line, id));
  document.addEventListener("keydown", (e) => {
    if (handleHotkey(e, trade)) return;
    // W shows or hides the box, outside text fields on the Markets page.
    const t = e.target;
    const typing = t && typeof t.closest === "function" && (t.closest("input, textarea, select") || t.isContentEditable);
    if (S.page === "markets" && !typing && keyText(e) === "W") {
      e.preventDefault();
      trade.toggleWidget();
    }
  });
  rebuild();
}
