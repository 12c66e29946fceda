// The main page's phone: PhoneLink wired to the API client, the trade object's quiet desk, the
// account and quotes the window holds, and the Settings > Phone section.
import { api } from "../api.js";
import { emit, on, resolveSym, S, spec, store, valuePerUnit } from "../store.js";
import { trade } from "../trading/trade.js";
import { accountList } from "../trading/accounts.js";
import * as kit from "../kit/pop.js";
import { PhoneLink } from "./link.js";
import { makePhoneOps } from "./ops.js";
import { buildSnapshot } from "./snapshot.js";
import { renderPhoneSettings } from "./settings.js";
import { makeViews } from "./views.js";
import { agentThread, rigPage, tovikThread } from "./threads.js";
import { PhoneHooks } from "./hooks.js";
import { customStudyItem, ownStudyItem, studyList } from "./studies.js";

const list = (v) => (Array.isArray(v) ? v : []);

// The page's other modules, each loaded on its own so one missing module leaves only its
// operations unavailable.
async function pageModules() {
  const load = (path) => import(path).catch(() => null);
  const [boot, room, picker, lib, mandate, rigs, chat, rules, mandates, own, dialogs, facts, custom] = await Promise.all(
    ["../agents/boot.js", "../agents/room.js", "../assistant/picker.js", "../strategies/library.js", "../agents/chat-mandate.js", "../rigs/rigs-page.js", "../assistant/chat.js", "../agents/agent-rules.js", "../agents/mandate.js", "../chart/own-studies.js", "../trading/trade-dialogs.js", "../agents/room-facts.js", "../indworker/runner.js"].map(load),
  );
  const hooks = chat?.chat?.hooks;
  return {
    agents: boot?.agents,
    room: room?.rigRoom,
    models: picker?.picker,
    library: lib?.library,
    trader: mandate?.applyMandate ? { applyMandate: mandate.applyMandate } : null,
    jobs: hooks ? { stopJob: (id) => (typeof hooks.stopJob === "function" ? hooks.stopJob(id) : false) } : null,
    rigs: rigs?.startRig ? { strategies: () => list(S.strategies), start: (picked) => rigs.startRig(picked) } : null,
    chat: chat ? { say: (text) => chat.send(text), fresh: () => chat.newChat(), open: (id) => chat.openChat(id) } : null,
    progressOf: rules?.progress,
    own,
    studies: () => studyList(own?.OWN, custom?.customList ? custom.customList() : []),
    custom,
    rigFacts: facts?.rigFacts || null,
    mandateLevel: mandates?.readMandate ? () => mandates.readMandate().level : null,
    plans: dialogs?.tradeMgr || null,
  };
}

export function phoneOps(mods = {}) {
  return makePhoneOps({
    modules: PhoneHooks({ ...mods, resolve: resolveSym, active: () => accountList.active() }),
    chat: mods.chat,
    agents: mods.agents,
    desk: (cmd) => trade.desk(cmd, true),
    account: () => S.account,
    quote: (s) => S.quotes.get(s) || null,
    spec: (s) => {
      const x = spec(s);
      return x ? { step: x.volume_step || x.step || 0.01, vpu: valuePerUnit(s), digits: x.digits } : null;
    },
    resolve: resolveSym,
    active: () => accountList.active(),
    realOk: (id) => !!store.get("realOk:" + id, false),
    emit,
    store,
    accounts: () => accountList.list.accounts,
    select: accountList.select ? (id) => accountList.select(id) : null,
  });
}

// What the state and the views take from the page's other modules; an absent module gives nothing.
function moduleSources(m, chatMod) {
  const agents = () => list(m.agents?.list?.());
  const busy = (id) => !!m.agents?.busy?.(id);
  const lib = () => m.library?.phone?.(null);
  return {
    snapshot: () => ({
      agents: agents().map((a) => {
        const p = S.account ? m.progressOf?.(a, S.account) : null;
        return { ...a, busy: busy(a.id), progress: p ? { net: p.period, target: a.limits?.target ?? null, open: p.open, closed: p.closed, period: a.period ?? null } : null };
      }),
      names: { agents: Object.fromEntries(agents().map((a) => [`worker:${a.id}`, a.name])), rigs: Object.fromEntries(list(S.account?.bots).map((b) => [b.id, b.name])) },
      chats: chatMod ? chatMod.listChats().map((c) => ({ id: c.id, title: c.title, at: c.at, w: false, n: 0 })) : [],
      chat: chatMod?.chat?.chatId ?? null,
      trader: { on: !!store.get("tovikTrader", false), level: m.mandateLevel?.() ?? "suggest", gate: S.account?.agent?.level ?? null, jobs: list(chatMod?.chat?.hooks?.jobs?.()) },
      strategies: list(S.strategies),
      libWaiting: list(lib()?.strategies).reduce((n, s) => n + (Number(s.waiting) || 0), 0),
      models: m.models ? { list: m.models.list, chat: m.models.pick("chat"), coder: m.models.pick("coder"), auto: m.models.autoNow?.("chat") ?? null } : null,
      usage: m.models?.limits || null,
      studies: m.studies(),
    }),
    thread: async (id) => {
      if (id === "tovik") return chatMod ? tovikThread(chatMod) : { thread: "tovik", id: null, busy: false, queued: 0, msgs: [] };
      const a = m.agents?.get?.(id);
      return a ? agentThread(a, busy(id)) : { thread: id, name: "", busy: false, msgs: [] };
    },
    // The rig's page with its figures (spend, fill time, trades, waiting triggers) when the room's facts are here.
    rig: m.agents
      ? (id) => {
          const a = m.agents.get(id);
          if (!a) return null;
          return m.rigFacts ? m.rigFacts(a, { account: S.account, busy: busy(id), quote: (s) => S.quotes.get(s) || null }) : rigPage(a, { busy: busy(id), account: S.account });
        }
      : null,
    lib: m.library?.phone ? (sid) => m.library.phone(sid) : null,
    study: async (id, rows) => {
      if (String(id).startsWith("u_")) {
        const rec = m.custom?.customList ? m.custom.customList().find((r) => `u_${r.id}` === id) : null;
        if (!rec) return null;
        return customStudyItem(rec, rows, await m.custom.run(rec.code, rows, rec.params || {}, "chart"));
      }
      return m.own?.OWN ? ownStudyItem(id, rows, m.own.OWN, m.own.REGIME_COLORS) : null;
    },
  };
}

export async function startPhone(addSettings) {
  const mods = await pageModules();
  const chatMod = await import("../assistant/chat.js").catch(() => null);
  const src = moduleSources(mods, chatMod);
  const about = await api.about().catch(() => null);
  const companion = about && typeof about.companion === "string" ? about.companion : "https://mobile.tovik.app/m";
  const views = makeViews(PhoneLink, {
    now: () => Date.now(),
    bars: (symbol, tf) => api.bars(symbol, tf),
    quote: (s) => S.quotes.get(s) || null,
    digits: (s) => spec(s)?.digits ?? null,
    spec: (s) => {
      const x = spec(s);
      const step = x?.volume_step || x?.step || 0.01;
      return x ? { digits: x.digits, vpu: valuePerUnit(s), step, min: x.volume_min || step, max: x.volume_max || 100 } : null;
    },
    symbols: () => (S.info && Array.isArray(S.info.symbols) ? S.info.symbols.map((x) => x.name) : []),
    news: () => api.gw("news").then((r) => r?.items || []),
    calendar: () => api.gw("calendar").then((r) => r?.items || r?.events || []),
    history: () => (Array.isArray(S.account?.deals) ? S.account.deals : []),
    thread: src.thread,
    rig: src.rig,
    lib: src.lib,
    study: src.study,
  });
  on("quote", (q) => views.onQuote(q));
  PhoneLink.init({
    views: (force) => views.views(force),
    companion,
    gw: (what, body) => api.gw(what, body),
    keys: {
      save: (room, key) => api.savePairKey(room, key),
      read: (room) => api.pairKey(room),
    },
    snapshot: () =>
      buildSnapshot({
        account: S.account,
        active: accountList.active(),
        accounts: accountList.list.accounts,
        quotes: S.quotes,
        dayOpen: S.dayOpen,
        watch: list(store.get("watch", [])),
        trade: PhoneLink.canTrade,
        ...src.snapshot(),
      }),
    run: phoneOps(mods),
    toast: (text, o) => kit.toast(text.replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]), o && o.error ? "err" : "ok", o?.ms ?? 3600),
  });
  addSettings("phone", () => [{ block: true, title: "Pair a phone · Paired phone · Trading from the phone", text: "", control: (box) => renderPhoneSettings(box, { link: PhoneLink, api, kit }) }]);
}
