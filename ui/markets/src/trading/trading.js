// The trading part of the Markets page: the trade box, the order lines on every chart, the
// account panel, the hotkeys and the desk's events, all fed from the desk state and the quotes.
import { on, S, store } from "../store.js";
import { accountList, accountRow } from "./accounts.js";
import { trade } from "./trade.js";
import { orderLines } from "./lines.js";
import { handleHotkey, runHotkey } from "./hotkeys.js";
import { setKey } from "../app/keys.js";
import { addCommands, AT } from "../app/commands.js";
import { addSettings, buttonControl, fresh, toggleControl } from "../app/settings.js";
import { bindPanel, refreshLive, renderPanel } from "./acct-panel.js";
import { boxFocused, paintBox, quoteBox } from "./trade-box.js";
import { editHotkeys, managePos, tradeManager } from "./trade-dialogs.js";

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

// The trade box's settings rows: a change re-mounts the box, repaints the lines and the chart bar.
function tradingRows() {
  const toggle = (title, text, field) => ({
    title,
    text,
    control(box, rerender) {
      toggleControl(box, !!trade.settings[field], (on) => {
        trade.settings[field] = on;
        trade.save();
        trade.redraw();
        rerender();
      }).dataset.key = `trade.${field}`;
    },
  });
  return [
    toggle("One-click trading", "Buy and Sell in the trade box send at once, without the confirm step. The risk gate still checks every order.", "oneClick"),
    toggle("Trade box on the chart", "Show the Buy / Sell box on the active chart.", "show"),
    {
      title: "Trading hotkeys",
      text: "Keys for buy, sell, close and Stop all. They can only reduce risk unless you sign them.",
      control: (box) => buttonControl(box, "Edit hotkeys", editHotkeys, { appAction: true }),
    },
  ];
}

// The host's accounts, and the way to add one once the accounts part hands it.
function accountRows() {
  const rows = accountList.list.accounts.map((a) => {
    const r = accountRow(a);
    return {
      title: r.title,
      text: r.text,
      control(box) {
        const dot = document.createElement("span");
        dot.className = `dot ${r.dot}`;
        dot.dataset.account = a.id;
        box.append(dot);
      },
    };
  });
  if (typeof accountList.add === "function") {
    rows.push({
      title: "Add an MT5 account",
      text: "Tovik makes its own copy of your broker's MT5 for the account, so the MT5 you use is never touched.",
      control: (box) => buttonControl(box, "Add account", () => accountList.add(), { appAction: true }),
    });
  }
  return rows;
}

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
  fresh.desk = (command) => trade.desk(command, true);
  addSettings("trading", tradingRows);
  addSettings("accounts", accountRows);
  setKey("hotkeys", (e) => handleHotkey(e, trade));
  setKey("tradeBox", () => trade.toggleWidget());
  addCommands(() => [
    { icon: "markets", label: "Show or hide the trade box", grp: "W", run: () => trade.toggleWidget() },
    { icon: "x", label: "Stop all: close, cancel, pause rigs", grp: "Risk", run: () => runHotkey("stopAll", trade) },
  ], AT.trading);
  rebuild();
}
