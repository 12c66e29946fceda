// The page's plug-in host: its hooks reach the page's quotes, bars, account, calendar, news, the
// active chart and the trade box. A frame gets answers, never a way to act.
import { api } from "../api.js";
import { emit, on, resolveSym, S } from "../store.js";
import { dialog, toast } from "../kit/pop.js";
import { svg } from "../kit/icons.js";
import { calendar } from "../calendar/calendar.js";
import { trade } from "../trading/trade.js";
import { checkOrderCard } from "../assistant/cards.js";
import { chatToolEnv } from "../assistant/tool-env.js";
import { pickNews } from "./plugin-host.js";
import { PluginHost } from "./instance.js";
import "./creator-page.js";

export { PluginHost };

const PLUGIN_COLOUR = "#a78bfa";

export function startPlugins(hooks) {
  trade.pluginTab = renderTiles;
  trade.pluginCount = () => onOf("tile").length;
  const grid = () => hooks.grid || null;
  const pane = () => (grid() ? grid().activePane : null);
  PluginHost.init({
    stage: (html) => api.pluginStage(html),
    resolve: (name) => (name ? resolveSym(String(name)) : null),
    quote: (symbol) => S.quotes.get(symbol) || null,
    async bars(symbol, tf) {
      const r = await api.bars(symbol, tf);
      return (r && r.bars) || [];
    },
    account: () => S.account,
    demo: () => !(S.account && S.account.broker && S.account.broker.demo === false),
    calendar: () => calendar.events(),
    active: () => {
      const p = pane();
      return { symbol: (p && p.cfg.symbol) || null, timeframe: (p && p.cfg.tf) || null };
    },
    async news(query) {
      try {
        return pickNews(await api.gw("news"), query);
      } catch {
        return [];
      }
    },
    async draw(levels) {
      const ui = chatToolEnv(grid).ui;
      if (!pane()) return { drawn: 0 };
      const r = await ui.drawLevels({ symbol: pane().cfg.symbol, levels: levels.map((l) => ({ ...l, color: PLUGIN_COLOUR })), replace: true });
      return { drawn: (r && r.drawn) || 0 };
    },
    notify(text) {
      const box = document.createElement("span");
      box.innerHTML = svg("creator");
      box.append(" ", text);
      toast(box, "", 4000);
      return { shown: true };
    },
    idea(order) {
      const check = checkOrderCard({ ...order, kind: "market" }, chatToolEnv(grid));
      if (!check.ok) return { card: false, issues: check.issues };
      trade.prefill(check.order);
      toast("A plugin put an order card in the trade box: check it, then press Buy or Sell yourself.", "", 4000);
      return { card: true, sent: false };
    },
    theme: themeNow,
  });
  showPlugins();
}

const themeNow = () => (document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark");
const onOf = (kind) => PluginHost.list().filter((p) => p.kind === kind && p.on);
const signature = (list) => list.map((p) => `${p.id}:${p.cur}`).join("|");

// Chart plug-ins that are on run hidden, off the screen; they act through draw, notify and idea.
let marks = { sig: null, holder: null, frames: [] };
function remountMarks() {
  const list = onOf("chart");
  const sig = signature(list);
  if (sig === marks.sig) return;
  for (const el of marks.frames) PluginHost.unmount(el);
  marks = { sig, holder: marks.holder, frames: [] };
  if (!marks.holder) {
    marks.holder = document.createElement("div");
    marks.holder.className = "pl-holder";
    marks.holder.setAttribute("aria-hidden", "true");
    document.body.append(marks.holder);
  }
  for (const p of list) PluginHost.mount(p, marks.holder, { hidden: true, theme: themeNow() }).then((el) => el && marks.frames.push(el));
}

// A tile with the plug-in's name as its title, appended to `into`, for the plug-in's frame.
function titledTile(p, into) {
  const tile = document.createElement("section");
  tile.className = "pl-tile";
  const title = document.createElement("h3");
  title.textContent = p.name;
  tile.append(title);
  into.append(tile);
  return tile;
}

// The account panel's Plugins tab: a titled tile for every tile plug-in that is on. It is rebuilt only
// when that set changes or its grid is gone, so the panel's redraws leave running frames alone.
let tiles = { sig: null, grid: null, frames: [] };
export function renderTiles(el) {
  const list = onOf("tile");
  const sig = signature(list);
  if (tiles.grid && tiles.grid.isConnected && tiles.grid.parentNode === el && tiles.sig === sig) return;
  for (const f of tiles.frames) PluginHost.unmount(f);
  const grid = document.createElement("div");
  grid.className = "pl-tiles";
  tiles = { sig, grid, frames: [] };
  if (!list.length) {
    const none = document.createElement("p");
    none.className = "pl-none muted";
    none.textContent = "No tiles on. Build one on the Creator page, or ask Tovik: \u201cmake me a tile that \u2026\u201d.";
    grid.append(none);
  }
  for (const p of list) {
    const tile = titledTile(p, grid);
    const mine = tiles;
    PluginHost.mount(p, tile, { theme: themeNow() }).then((f) => f && (mine === tiles ? mine.frames.push(f) : PluginHost.unmount(f)));
  }
  el.replaceChildren(grid);
}

// The start screen: a tile for every start plug-in that is on, once after the page's start.
function startScreen() {
  const list = onOf("start");
  if (!list.length) return;
  const body = document.createElement("div");
  body.className = "pl-start";
  for (const p of list) PluginHost.mount(p, titledTile(p, body), { theme: themeNow() });
  dialog({ title: "Your Tovik Markets", body, wide: true, buttons: [{ label: "Start trading", value: true, style: "primary" }] });
}

export function showPlugins() {
  on("plugins", remountMarks);
  setTimeout(() => {
    remountMarks();
    startScreen();
  }, 2500);
  emit("plugins:tab");
}
