// The phone's state: what the main window holds, trimmed to fixed caps so one sealed message
// stays small, with account numbers masked.
import { MODEL_ID } from "./commands.js";
const list = (v) => (Array.isArray(v) ? v : []);
const r2 = (v) => (Number.isFinite(Number(v)) ? Math.round(Number(v) * 100) / 100 : 0);
const r2n = (v) => (v === null || v === undefined || !Number.isFinite(Number(v)) ? null : r2(v));
const cut = (v, n) => (typeof v === "string" ? v.slice(0, n) : "");
export const maskLabel = (text) => cut(String(text ?? "").replace(/\d{5,}/g, "•••"), 60);
export const maskKeepTail = (text, n = 60) => cut(String(text ?? "").replace(/\d{5,}/g, (d) => "•••" + d.slice(-3)), n);

export function byName(requester, names = {}) {
  if (!requester) return "";
  if (requester === "human") return "You";
  if (requester === "agent") return "Tovik";
  if (requester.startsWith("bot:")) return names.rigs?.[requester.slice(4)] || "Rig";
  if (names.agents?.[requester]) return names.agents[requester];
  return "Terminal";
}

const RIG_LEVELS = { suggest: "Ideas only", confirm: "Ask first", mandate: "Auto, limited", full_auto: "Auto" };
const AGENT_LEVELS = { suggest: "Ideas only", confirm: "Ask first", mandate: "Auto", free: "Free" };
const TRADER_LEVELS = ["suggest", "confirm", "mandate", "free"];
const TF_NAMES = { 60: "M1", 300: "M5", 900: "M15", 1800: "M30", 3600: "H1", 14400: "H4", 86400: "D1" };
const STUDY_ID = /^[A-Za-z_][A-Za-z0-9_]{0,40}$/;
const EFFORTS = ["low", "medium", "high"];

// A study's description: whole when short, else cut after a sentence or before a partial word.
export function studyDesc(text) {
  const t = String(text ?? "").trim();
  if (t.length <= 160) return t;
  const head = t.slice(0, 160);
  let stop = -1;
  for (const m of head.matchAll(/[.:](?= )/g)) stop = m.index;
  if (stop >= 40) return head.slice(0, stop + 1);
  const space = head.lastIndexOf(" ");
  return (space > 0 ? head.slice(0, space) : head) + "…";
}

function dashOf(dash) {
  if (!dash || typeof dash !== "object") return null;
  const rows = list(dash.sections).flatMap((s) => list(s?.rows));
  return {
    title: cut(String(dash.title ?? ""), 60),
    rows: rows.slice(0, 12).map((r) => ({ l: cut(String(r?.label ?? ""), 40), v: cut(String(r?.value ?? ""), 40), tone: r?.tone ?? null })),
    buttons: list(dash.buttons).slice(0, 6).map((b) => ({ id: b?.id, l: cut(String(b?.label ?? b?.id ?? ""), 30), confirm: typeof b?.confirm === "string" ? cut(b.confirm, 120) : null })),
    toggles: list(dash.toggles).slice(0, 6).map((t) => ({ id: t?.id, l: cut(String(t?.label ?? t?.id ?? ""), 30), on: !!t?.on })),
  };
}

function botsOf(a) {
  const positions = list(a.positions);
  const deals = list(a.deals);
  return list(a.bots)
    .slice(0, 30)
    .map((b) => {
      const tag = `bot:${b.id}`;
      const open = positions.filter((p) => p.requester === tag);
      const pnl = [...open, ...deals.filter((d) => d.requester === tag)].reduce((s, x) => s + (Number(x.pnl) || 0), 0);
      return { id: b.id, name: cut(String(b.name ?? b.id ?? ""), 40), s: b.symbol ?? null, tf: TF_NAMES[b.tf] || (typeof b.tf === "string" ? b.tf : null), running: b.running !== false, level: b.level ?? "suggest", levelName: RIG_LEVELS[b.level] || RIG_LEVELS.suggest, pnl: r2(pnl), open: open.length, dash: dashOf(b.ui?.dash) };
    });
}

function agentsOf(agents) {
  return list(agents)
    .slice(0, 20)
    .map((g) => {
      const p = g.progress;
      const notes = list(g.mem);
      return {
        id: g.id,
        name: g.name,
        running: !!g.running,
        busy: !!g.busy,
        level: g.level,
        levelName: AGENT_LEVELS[g.level] || AGENT_LEVELS.suggest,
        goal: cut(String(g.goal ?? ""), 200),
        symbols: list(g.symbols),
        tf: g.tf ?? null,
        last: g.why || notes.at(-1)?.text || "",
        progress: p ? { net: r2(p.net), target: p.target ?? null, open: p.open ?? 0, closed: p.closed ?? 0, period: p.period ?? null } : null,
        next: g.running && Number.isFinite(g.nextAt) ? g.nextAt : null,
        model: g.model || "auto",
        effort: g.effort ?? null,
      };
    });
}

function modelsOf(m) {
  if (!m) return null;
  const choice = (c) => ({ model: c && MODEL_ID.test(String(c.model ?? "")) ? c.model : "auto", effort: c?.effort ?? null });
  return {
    list: list(m.list)
      .filter((x) => x && MODEL_ID.test(String(x.id ?? "")) && x.id !== "auto")
      .slice(0, 40)
      .map((x) => ({ id: x.id, name: cut(String(x.name ?? x.id), 40), eff: list(x.eff).filter((e) => EFFORTS.includes(e)) })),
    chat: choice(m.chat),
    coder: choice(m.coder),
    auto: typeof m.auto === "string" ? cut(m.auto, 40) : null,
  };
}

function usageOf(u, now) {
  if (!u) return null;
  const windows = list(u.windows)
    .filter((w) => Number(w?.limit) > 0)
    .slice(0, 3)
    .map((w) => ({ name: cut(String(w.name ?? ""), 30), pct: Math.max(0, Math.min(100, Math.round((Number(w.used) / Number(w.limit)) * 100) || 0)), reset: Number.isFinite(w.reset_in_s) ? Math.round((now + w.reset_in_s * 1000) / 60000) * 60000 : null }));
  return { windows };
}

function traderOf(t) {
  const x = t || {};
  return {
    on: !!x.on,
    level: TRADER_LEVELS.includes(x.level) ? x.level : "suggest",
    gate: typeof x.gate === "string" ? cut(x.gate, 12) : null,
    jobs: list(x.jobs)
      .slice(0, 8)
      .map((j) => ({ id: Number(j.id) || 0, text: cut(String(j.text ?? ""), 160), every: cut(String(j.every ?? ""), 12), runs: Number(j.runs) || 0, until: j.until ?? null, sid: j.sid == null ? null : cut(String(j.sid), 24) })),
  };
}

// `src`: account (the desk snapshot), active (the live account or null), accounts, quotes (Map),
// watch (symbol names), trade (the phone's switch), names, digits(symbol), and from the other
// modules: agents, chats, chat (open id), trader, strategies, libWaiting, models, usage, studies,
// now.
export function buildSnapshot(src) {
  const a = src.account;
  if (!a) return null;
  const quotes = src.quotes || new Map();
  const names = src.names || {};
  const active = src.active || null;
  const positions = list(a.positions);
  const equity = Number.isFinite(a.equity) ? a.equity : Number.isFinite(a.balance) ? a.balance : 0;
  const m = a.margin;
  const now = src.now ?? Date.now();
  return {
    v: 2,
    acct: { label: maskLabel(active?.label || "Tovik Demo"), demo: active ? active.demo !== false : true },
    equity: r2(equity),
    balance: r2(a.balance || 0),
    today: Number.isFinite(a.day_start) ? r2(equity - a.day_start) : null,
    open_pl: r2(positions.reduce((s, p) => s + (Number(p.pnl) || 0), 0)),
    margin: m && Number.isFinite(m.used) ? { used: r2(m.used), free: r2(m.free), level: r2(m.level || 0), lev: Math.round(Number(m.leverage) || 0) } : null,
    kill: !!a.kill,
    trade: src.trade !== false,
    positions: positions.slice(0, 40).map((p) => {
      const q = quotes.get(p.symbol);
      const px = q ? (p.side === "buy" ? q.bid : q.ask) : null;
      return { t: p.ticket, s: p.symbol, side: p.side, vol: p.volume, entry: p.entry ?? p.price ?? null, swap: r2n(p.swap), sl: p.sl ?? null, tp: p.tp ?? null, pnl: r2(p.pnl), o: p.open_time ?? p.time ?? null, by: byName(p.requester, names), px: Number.isFinite(px) ? px : null };
    }),
    orders: list(a.orders).slice(0, 30).map((o) => ({ t: o.ticket, s: o.symbol, side: o.side, kind: o.kind, vol: o.volume, price: o.price, sl: o.sl ?? null, tp: o.tp ?? null, by: byName(o.requester, names) })),
    ideas: list(a.proposals).slice(-20).map((p) => ({ id: p.id, who: names.rigs?.[p.bot] || names.agents?.[p.requester] || p.bot || "", action: p.action ?? null, sl: p.sl ?? null, tp: p.tp ?? null, risk: r2(p.risk), level: p.level ?? null })),
    quotes: list(src.watch).slice(0, 40).map((s) => {
      const q = quotes.get(s) || {};
      const open = src.dayOpen?.get?.(s);
      return { s, t: q.time_msc ?? null, desc: null, bid: q.bid ?? null, ask: q.ask ?? null, chg: open && Number.isFinite(q.bid) ? r2(((q.bid - open) / open) * 100) : null, d: src.digits ? src.digits(s) : null };
    }),
    agents: agentsOf(src.agents),
    bots: botsOf(a),
    chats: list(src.chats)
      .slice(0, 15)
      .map((c) => ({ id: c.id, title: cut(String(c.title ?? ""), 70), at: c.at ?? null, w: !!c.w, n: Number(c.n) || 0 })),
    chat: src.chat ?? null,
    trader: traderOf(src.trader),
    strategies: list(src.strategies)
      .slice(0, 40)
      .map((x) => ({ id: x.id, name: cut(String(x.name ?? ""), 50) })),
    lib_waiting: Math.max(0, Math.min(99, Math.round(Number(src.libWaiting) || 0))),
    models: modelsOf(src.models),
    usage: usageOf(src.usage, now),
    studies: list(src.studies)
      .filter((x) => x && STUDY_ID.test(String(x.id ?? "")))
      .slice(0, 40)
      .map((x) => ({ id: x.id, name: cut(String(x.name ?? x.id), 40), kind: x.kind === "pane" ? "pane" : "overlay", by: x.by === "you" ? "you" : "tovik", desc: studyDesc(x.desc) })),
    tfs: ["M1", "M5", "M15", "M30", "H1", "H4", "D1"],
    phoneTf: null,
    accounts: [
      { id: "demo", label: "Tovik Demo", broker: "Tovik", server: "paper trading", demo: true, status: "connected" },
      ...list(src.accounts).map((x) => ({ id: x.id, label: maskKeepTail(x.label), broker: cut(x.broker, 40), server: cut(String(x.server ?? "").replace(/\d{5,}/g, "•••"), 40), demo: x.demo !== false, status: x.status ?? null, active: x.id === active?.id })),
    ].slice(0, 30),
    server: active ? (active.server ? cut(String(active.server), 40) : null) : "paper trading",
    currency: a.currency ? cut(a.currency, 8) : null,
  };
}
