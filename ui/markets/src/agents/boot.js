// The page's one `agents`: the agents module over the real store, clock, assistant, desk (quiet)
// and tool environment, with its 15-second timer and the desk's trigger events.
import { api } from "../api.js";
import { S, emit, on, store } from "../store.js";
import { toast } from "../kit/pop.js";
import { trade } from "../trading/trade.js";
import { accountList } from "../trading/accounts.js";
import { chatToolEnv } from "../assistant/tool-env.js";
import { library } from "../strategies/library.js";
import { workspace } from "../workspace/workspace.js";
import { addSettings, buttonControl } from "../app/settings.js";
import { createAgents } from "./agents.js";
import { folderVar } from "./agent-rules.js";
import { openTraderSettings, scheduleBootCheck } from "./chat-mandate.js";
import { BOOT_CHECK_MS } from "./mandate.js";
import { feeds } from "../feeds/start.js";

export const TICK_MS = 15000;

export const agents = createAgents({
  store,
  emit,
  now: () => Date.now(),
  ai: (task, vars, messages, options) => api.ai(task, vars, messages, options),
  desk: (command) => trade.desk(command, true),
  env: () => chatToolEnv(() => (typeof trade.grid === "function" ? trade.grid() : null)),
  account: () => S.account,
  accountId: () => accountList.list.active || "demo",
  quote: (symbol) => S.quotes.get(symbol) || null,
  strategyText: (name) => {
    const s = (S.strategies || []).find((x) => x && x.name === name);
    return s ? s.source || s.text || "" : "";
  },
  toast: (text, ms) => toast(text, "ok", ms),
  // The library under the agent's own scope, with the strategy it was hired for.
  library: (agent, said) => library.env({ who: agent.name, scope: `rig:${agent.id}`, mode: "rig", said, hired: agent.strategy }),
  wsAuto: () => workspace.mode() === "auto",
  folderPath: (agent) => folderVar(workspace.folders(), agent),
  feedName: (tag) => feeds.nameOf(tag) || tag,
});

let timer = null;
export function startAgents() {
  if (timer) return;
  timer = setInterval(() => {
    agents.tick().catch((e) => console.error("agents:", e));
  }, TICK_MS);
  scheduleBootCheck(BOOT_CHECK_MS);
  addSettings("tovik", () => [
    { title: "Tovik Trader", text: "How Tovik places orders in Trader mode: its level, its markets and limits, and its recent decisions.", control: (box) => buttonControl(box, "Open", () => openTraderSettings()) },
  ]);
  trade.afterStopAll = () => agents.stopAll();
  // A Stop all sent from elsewhere (another window on this desk) shows as the desk's kill turning on.
  const killed = new Map();
  on("account", (a) => {
    if (!a) return;
    const id = accountList.list.active || "demo";
    const kill = !!a.kill;
    if (kill && killed.get(id) === false) agents.stopAll().catch((e) => console.error("agents:", e));
    killed.set(id, kill);
  });
  on("desk", (ev) => {
    if (ev && ev.ev === "trigger" && String(ev.requester || "").startsWith("worker:ab_")) agents.onTrigger(ev).catch(() => {});
  });
}
