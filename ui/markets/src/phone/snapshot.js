// The phone's state: what the main window holds, trimmed to fixed caps so one sealed message
// stays small, with account numbers masked.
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

// `src`: account (the desk snapshot), active (the live account or null), accounts, quotes (Map),
// watch (symbol names), trade (the phone's switch), names, digits(symbol).
export function buildSnapshot(src) {
  const a = src.account;
  if (!a) return null;
  const quotes = src.quotes || new Map();
  const names = src.names || {};
  const active = src.active || null;
  const positions = list(a.positions);
  const equity = Number.isFinite(a.equity) ? a.equity : Number.isFinite(a.balance) ? a.balance : 0;
  const m = a.margin;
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
    ideas: list(a.proposals).slice(-20).map((p) => ({ id: p.id, who: names.rigs?.[p.bot] || p.bot || "", action: p.action ?? null, sl: p.sl ?? null, tp: p.tp ?? null, risk: r2(p.risk), level: p.level ?? null })),
    quotes: list(src.watch).slice(0, 40).map((s) => {
      const q = quotes.get(s) || {};
      const open = src.dayOpen?.get?.(s);
      return { s, t: q.time_msc ?? null, desc: null, bid: q.bid ?? null, ask: q.ask ?? null, chg: open && Number.isFinite(q.bid) ? r2(((q.bid - open) / open) * 100) : null, d: src.digits ? src.digits(s) : null };
    }),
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
