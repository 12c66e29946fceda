// The feeds module of the main window, wired to the host, the desk, the accounts and the page bus.
import { api } from "../api.js";
import { emit, on, S, store } from "../store.js";
import { toast } from "../kit/pop.js";
import { trade } from "../trading/trade.js";
import { accountList } from "../trading/accounts.js";
import { chatToolEnv } from "../assistant/tool-env.js";
import { createFeeds } from "./feeds.js";

const activeId = () => accountList.list.active || "demo";
const active = () => accountList.byId(activeId());

export const feeds = createFeeds({
  store,
  emit,
  gw: (what, body) => api.gw(what, body),
  desk: (command) => trade.desk(command, true),
  peek: (id) => api.peekAccount(id),
  account: () => S.account,
  accountId: activeId,
  env: () => chatToolEnv(() => (typeof trade.grid === "function" ? trade.grid() : null)),
  isDemo: () => activeId() === "demo" || (active() ? active().demo !== false : true),
  accountInfo: () => {
    const a = activeId() === "demo" ? null : active();
    return { broker: a ? String(a.broker ?? "") : "Tovik Demo", demo: a ? a.demo !== false : true };
  },
  notify: (text, kind) => toast(text, kind === "ok" ? "ok" : "err", 7000),
});

let started = false;
export function startFeeds() {
  if (started) return feeds;
  started = true;
  on("account", (a) => feeds.onAccount(a && typeof a === "object" ? a : S.account));
  feeds.start();
  return feeds;
}
