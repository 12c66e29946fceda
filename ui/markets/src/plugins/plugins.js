// The page's plug-in host: its hooks reach the page's quotes, bars, account, calendar, news, the
// active chart and the trade box. A frame gets answers, never a way to act.
import { api } from "../api.js";
import { resolveSym, S } from "../store.js";
import { toast } from "../kit/pop.js";
import { svg } from "../kit/icons.js";
import { calendar } from "../app/calendar.js";
import { trade } from "../trading/trade.js";
import { checkOrderCard } from "../assistant/cards.js";
import { chatToolEnv } from "../assistant/tool-env.js";
import { pickNews } from "./plugin-host.js";
import { PluginHost } from "./instance.js";
import "./creator-page.js";

export { PluginHost };

const PLUGIN_COLOUR = "#a78bfa";

export function startPlugins(hooks) {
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
    theme: () => (document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark"),
  });
}
