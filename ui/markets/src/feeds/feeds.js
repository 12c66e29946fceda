// Trade feeds: publishing this account's trades to a feed, copying followed feeds onto an account
// through its own desk and risk gate, the follow requests, and their notices. Every outside call
// comes in through hooks, so the tests drive it with fakes and a clock.
import { placeUnderMandate } from "../agents/mandate.js";
import { checkOrderCard } from "../assistant/cards.js";

export const TICK_MS = 10000;
export const FIRST_MS = 1500;
export const ME_EVERY = 6;
export const LATE_MS = 120000;
export const QUEUE_MAX = 200;
export const LOG_MAX = 60;
export const NOTES_MAX = 12;
export const LEVEL_NAMES = { suggest: "Ideas only", confirm: "Ask first", mandate: "Auto" };
export const BAD_FEED = "Feed id: 3-32 lowercase letters, digits or -, like tovik-gold.";
const NOT_OWN = "You publish only to your own approved account.";
const DEMO_ONLY = "Tovik feeds publish from a demo account only. Your own approved account may be real or demo.";
const STOPPED = "Publishing stopped: the active account is not a demo account.";
const NEED_MARKETS = "Auto needs the markets it may trade, like EURUSD, XAUUSD.";

const list = (v) => (Array.isArray(v) ? v : []);
const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const num = (v) => (v === null || v === undefined || v === "" ? NaN : Number(v));
const pos = (v) => Number.isFinite(num(v)) && num(v) > 0;
const clampNum = (v, lo, hi, d) => (Number.isFinite(num(v)) ? Math.min(hi, Math.max(lo, num(v))) : d);
const round = (v, d) => Number(Number(v).toFixed(d));

export const validFeed = (id) => typeof id === "string" && /^[a-z0-9][a-z0-9-]{2,31}$/.test(id);
export const accountFeed = (id) => typeof id === "string" && /^acct-[a-f0-9]{10}$/.test(id);
export const workerOf = (feed) => `fd_${feed}`;
export const requesterOf = (feed) => `worker:fd_${feed}`;

// EURUSDm and EURUSD.pro both give EURUSD.
export function baseSymbol(name) {
  const head = String(name ?? "").match(/^[A-Za-z0-9]*/)[0];
  const m = head.match(/^([A-Za-z]{6})[a-z]{1,2}$/);
  return (m ? m[1] : head).toUpperCase();
}

// Markets from a list or a text split at commas and white space.
export function cleanMarkets(v) {
  const items = Array.isArray(v) ? v : String(v ?? "").split(/[\s,]+/);
  const out = [];
  for (const raw of items) {
    const s = String(raw ?? "").trim();
    if (!/^[A-Za-z0-9._#-]{2,20}$/.test(s) || out.includes(s)) continue;
    out.push(s);
  }
  return out.slice(0, 12);
}

const counts = (p, bots) => {
  const r = String(p.requester ?? "human");
  return r === "human" || (bots && (r.startsWith("bot:") || r.startsWith("worker:ab_")));
};
const levelsOf = (p) => ({ sl: pos(p.sl) ? num(p.sl) : null, tp: pos(p.tp) ? num(p.tp) : null });

// The publishing rule: from the previous `seen` and one account snapshot, the events to publish and
// the next `seen`. `value(symbol)` is the value of one unit of price for one lot.
export function publishRule({ seen = {}, snapshot = {}, bots = false, first = false, value = () => 0 }) {
  const events = [];
  const next = {};
  const open = list(snapshot.positions);
  const openTickets = new Set(open.map((p) => String(p.ticket)));
  const equity = num(snapshot.equity) > 0 ? num(snapshot.equity) : num(snapshot.balance);
  for (const p of open) {
    const t = String(p.ticket);
    const was = seen[t];
    const lv = levelsOf(p);
    if (first || (was && was.pre)) {
      next[t] = { ...lv, pre: true };
      continue;
    }
    if (!counts(p, bots)) continue;
    next[t] = lv;
    const base = baseSymbol(p.symbol);
    if (was) {
      if (was.sl !== lv.sl || was.tp !== lv.tp) events.push({ kind: "modify", ticket: p.ticket, symbol: p.symbol, base, sl: lv.sl, tp: lv.tp });
      continue;
    }
    const dist = pos(p.risk0) ? num(p.risk0) : lv.sl !== null ? Math.abs(num(p.entry ?? p.price_open ?? p.price) - lv.sl) : NaN;
    const vol = pos(p.vol0) ? num(p.vol0) : num(p.volume);
    const risk = (dist * vol * (value(p.symbol) || 0)) / equity * 100;
    events.push({
      kind: "open",
      ticket: p.ticket,
      symbol: p.symbol,
      base,
      side: p.side,
      entry: num(p.entry ?? p.price_open ?? p.price),
      sl: lv.sl,
      tp: lv.tp,
      risk_pct: Number.isFinite(risk) && risk > 0 ? round(risk, 2) : null,
    });
  }
  const deals = list(snapshot.history);
  for (const [t, was] of Object.entries(seen)) {
    if (openTickets.has(t) || was.pre) continue;
    const deal = deals.find((d) => String(d.ticket) === t);
    if (!deal) {
      next[t] = was;
      continue;
    }
    events.push({ kind: "close", ticket: Number(deal.ticket), symbol: deal.symbol, base: baseSymbol(deal.symbol), exit: num(deal.exit ?? deal.price_close ?? deal.price) });
  }
  return { events, seen: next };
}

const DEFAULT_PUB = { on: false, own: false, feed: "", name: "", desc: "", bots: false, seen: {}, queue: [], sent: 0, error: null, account: null };

// The reason a desk or gate refused an order.
export function refusalText(r) {
  if (!r) return "the risk gate refused it";
  const why = list(r.why).filter(Boolean);
  if (why.length) return why.join("; ");
  if (typeof r.why === "string" && r.why) return r.why;
  const reasons = list(r.reasons).map((x) => (typeof x === "string" ? x : x && (x.text || x.message))).filter(Boolean);
  if (reasons.length) return reasons.join("; ");
  return r.error || "the risk gate refused it";
}

// An environment over a peek of another account: its symbols, quotes and state.
export function peekEnv(peek) {
  const symbols = list(peek.symbols);
  const quotes = new Map(list(peek.quotes).filter((q) => q && q.symbol).map((q) => [q.symbol, q]));
  const names = symbols.map((s) => s.name).filter(Boolean);
  const state = obj(peek.state);
  return {
    resolve: (n) => (names.includes(n) ? n : names.find((x) => baseSymbol(x) === baseSymbol(n)) || null),
    quote: (s) => quotes.get(s) || null,
    spec: (s) => symbols.find((x) => x.name === s) || null,
    account: () => (state.account && typeof state.account === "object" ? state.account : state),
  };
}

export function createFeeds(hooks) {
  const h = { notify: () => {}, emit: () => {}, now: () => Date.now(), isDemo: () => true, accountId: () => "demo", ...hooks };
  const store = h.store;
  // The active account's trading environment, or a function giving it.
  const envNow = () => (typeof h.env === "function" ? h.env() : h.env || null);
  const state = { list: [], lastError: null, me: null, meError: null, publishing: false, polling: new Set(), ticks: 0, waiting: new Set() };

  const pub = () => ({ ...DEFAULT_PUB, ...obj(store.get("feedPub", null)) });
  const savePub = (p) => store.set("feedPub", p);
  const follows = () => obj(store.get("feedFollow", {}));
  const notes = () => list(store.get("followNotes", []));
  const logOf = (feed) => list(obj(store.get("feedLog", {}))[feed]);
  function log(feed, line) {
    const all = obj(store.get("feedLog", {}));
    all[feed] = [{ at: h.now(), line }, ...list(all[feed])].slice(0, LOG_MAX);
    store.set("feedLog", all);
  }
  const gw = async (what, body = {}) => {
    try {
      return (await h.gw(what, body)) || null;
    } catch (e) {
      return { ok: false, error: (e && e.message) || "no answer" };
    }
  };
  const desk = async (command, account) => {
    const c = account && account !== h.accountId() ? { ...command, account } : command;
    try {
      return (await h.desk(c)) || null;
    } catch (e) {
      return { ok: false, error: (e && e.message) || null, unknown: true };
    }
  };
  const feedName = (id) => {
    const f = state.list.find((x) => x && x.id === id);
    return (f && f.name) || id;
  };

  // ---- refreshing and notices

  function notice(kind, text) {
    store.set("followNotes", [{ at: h.now(), kind, text }, ...notes()].slice(0, NOTES_MAX));
    h.notify(text, kind);
  }
  const quoted = (m) => (m ? ` "${m}"` : "");
  function noticesFrom(me) {
    const seen = obj(store.get("followSeen", {}));
    const a = me.application;
    if (a && a.decided_at && seen.app !== a.decided_at) {
      const text = { approved: "Tovik approved your account: people can now ask to follow it.", rejected: "Tovik did not approve your account this time.", revoked: "Tovik took your account out of Feeds." }[a.status];
      if (text) notice(a.status === "approved" ? "ok" : "err", text + (a.message ? ` Tovik says:${quoted(a.message)}` : ""));
      seen.app = a.decided_at;
    }
    for (const f of list(me.following)) {
      if (!f || !f.decided_at || seen[`f:${f.feed}`] === f.decided_at) continue;
      const name = f.name || f.feed;
      const text = { approved: `${name} accepted you: you can copy its trades now.`, rejected: `${name} declined your request.`, removed: `${name} removed you from its followers.` }[f.status];
      if (text) notice(f.status === "approved" ? "ok" : "err", text + quoted(f.message));
      seen[`f:${f.feed}`] = f.decided_at;
    }
    store.set("followSeen", seen);
  }

  async function refreshMe() {
    const r = await gw("follow_me");
    if (!r || r.ok !== true) state.meError = (r && r.error) || "no answer";
    else {
      state.me = r;
      state.meError = null;
      noticesFrom(r);
    }
    h.emit("feeds");
    return r;
  }

  async function refresh() {
    const [r] = await Promise.all([gw("feeds"), refreshMe()]);
    if (r && r.ok === true) {
      state.list = list(r.feeds);
      state.lastError = null;
    } else state.lastError = (r && r.error) || "no answer";
    h.emit("feeds");
    return r;
  }

  async function followOp(op, body) {
    const r = (await gw(`follow_${op}`, body)) || { ok: false, error: "no answer" };
    if (r.ok === true) await refresh();
    return r;
  }

  function ownFeed() {
    const a = state.me && state.me.application;
    return a && a.status === "approved" && state.me.provider ? state.me.provider.feed || null : null;
  }

  // ---- publishing

  const demoNow = () => h.isDemo() === true;

  function startPublishing(feed, name, desc, bots) {
    if (!validFeed(feed)) return { ok: false, error: BAD_FEED };
    const own = feed === ownFeed();
    if (accountFeed(feed) && !own) return { ok: false, error: NOT_OWN };
    if (!own && !demoNow()) return { ok: false, error: DEMO_ONLY };
    const { seen } = publishRule({ seen: {}, snapshot: h.account() || {}, first: true });
    const p = { ...pub(), on: true, own, feed, name: String(name || feed).slice(0, 60), desc: String(desc ?? "").slice(0, 300), bots: bots === true, seen, queue: [], error: null, account: h.accountId() };
    savePub(p);
    h.emit("feeds");
    return { ok: true };
  }

  function stopPublishing() {
    savePub({ ...pub(), on: false });
    h.emit("feeds");
  }

  const valueOf = (env) => (symbol) => {
    const s = (env && env.spec && env.spec(symbol)) || {};
    return num(s.tick_size) > 0 ? num(s.tick_value) / num(s.tick_size) : 0;
  };

  function applyRule(p, snapshot, env) {
    const r = publishRule({ seen: obj(p.seen), snapshot: snapshot || {}, bots: p.bots, value: valueOf(env) });
    const changed = JSON.stringify(r.seen) !== JSON.stringify(obj(p.seen));
    if (!r.events.length && !changed) return false;
    // Re-read: a flush may have taken events off the queue meanwhile.
    const now = pub();
    savePub({ ...now, seen: r.seen, queue: [...list(now.queue), ...r.events].slice(-QUEUE_MAX) });
    return true;
  }

  function onAccount(snapshot) {
    const p = pub();
    if (!p.on || (p.account && p.account !== h.accountId())) return;
    if (!p.own && !demoNow()) {
      savePub({ ...p, on: false, error: STOPPED });
      h.emit("feeds");
      return;
    }
    if (applyRule(p, snapshot, envNow())) flush();
  }

  const DONE = /already|no open trade|different/;
  // One flush at a time; a call during one waits for it.
  let flushing = null;
  function flush() {
    if (!flushing) flushing = flushQueue().finally(() => (flushing = null));
    return flushing;
  }
  async function flushQueue() {
    state.publishing = true;
    try {
      for (;;) {
        const p = pub();
        if (!p.on || !list(p.queue).length) break;
        const ev = p.queue[0];
        const r = await gw("feed_publish", { feed: p.feed, name: p.name, desc: p.desc, ev });
        const done = r && (r.ok === true || (typeof r.error === "string" && DONE.test(r.error)));
        const now = pub();
        if (!done) {
          savePub({ ...now, error: (r && r.error) || "no answer" });
          break;
        }
        const sent = r.ok === true && !r.duplicate ? 1 : 0;
        savePub({ ...now, queue: list(now.queue).slice(1), sent: (now.sent || 0) + sent, error: null });
      }
    } finally {
      state.publishing = false;
      h.emit("feeds");
    }
  }

  // ---- following

  async function follow(feed, { level = "suggest", risk = 0.5, symbols = [], lots = 1, trades = 3, account = null } = {}) {
    const acct = account || h.accountId();
    if (!validFeed(feed) || !LEVEL_NAMES[level]) return { ok: false, error: "unknown feed or level" };
    const markets = cleanMarkets(symbols);
    if (level === "mandate" && !markets.length) return { ok: false, error: NEED_MARKETS };
    const r0 = clampNum(risk, 0.05, 5, 0.5);
    const l0 = clampNum(lots, 0.01, 100, 1);
    const t0 = Math.round(clampNum(trades, 1, 20, 3));
    const command = { cmd: "worker_level", worker: workerOf(feed), level };
    if (level === "mandate") command.mandate = { risk: r0, lots: l0, symbols: markets, trades: t0 };
    const reply = await desk(command, acct);
    if (!reply || reply.ok !== true) return { ok: false, error: (reply && reply.error) || "no answer from the desk" };
    const ev = await gw("feed_events", { feed, after: 0 });
    const after = ev && ev.ok === true && ev.feed && Number.isFinite(num(ev.feed.seq)) ? num(ev.feed.seq) : 0;
    const rec = { level, risk: r0, after, at: h.now(), account: acct };
    if (level === "mandate") Object.assign(rec, { symbols: markets, lots: l0, trades: t0 });
    store.set("feedFollow", { ...follows(), [feed]: rec });
    const auto = level === "mandate" ? ` on ${markets.join(", ")}, at most ${l0} lots and ${t0} trades a day` : "";
    log(feed, `Following at ${LEVEL_NAMES[level]}, ${r0}% risk a trade${auto}. Trades already open in the feed are not copied.`);
    h.emit("feeds");
    return { ok: true };
  }

  async function unfollow(feed) {
    const f = follows()[feed];
    const all = follows();
    delete all[feed];
    store.set("feedFollow", all);
    await desk({ cmd: "worker_level", worker: workerOf(feed), level: "suggest" }, f && f.account);
    log(feed, "Stopped following.");
    h.emit("feeds");
  }

  async function envFor(f) {
    if (!f.account || f.account === h.accountId()) {
      const env = envNow();
      return env ? { env } : { why: "the account is not open" };
    }
    let peek = null;
    try {
      peek = await h.peek(f.account);
    } catch (_) {
      peek = null;
    }
    if (!peek || peek.ok !== true) return { why: "that account is not connected" };
    return { env: peekEnv(peek) };
  }

  const resolveIn = (env, ev) => {
    try {
      return (ev.symbol && env.resolve(ev.symbol)) || (ev.base && env.resolve(ev.base)) || null;
    } catch (_) {
      return null;
    }
  };
  const positionsOf = (env) => list(obj(env.account && env.account()).positions);

  const copiesOf = (env, feed, ev, symbol) => {
    const mark = `feed ${feed} #${ev.ticket}`;
    const mine = positionsOf(env).filter((p) => p.requester === requesterOf(feed));
    const marked = mine.filter((p) => String(p.comment ?? "") === mark);
    if (marked.length) return marked;
    // Copies without the provider's ticket fall back to the market (and the side, when named).
    return mine.filter((p) => !/#\d+$/.test(String(p.comment ?? "")) && (!symbol || p.symbol === symbol) && (!ev.side || p.side === ev.side));
  };

  async function handle(feed, f, ev, env) {
    const requester = requesterOf(feed);
    const base = ev.base || ev.symbol;
    const symbol = resolveIn(env, ev);
    if (ev.kind === "modify") {
      const R = `the provider moved ${pos(ev.sl) ? `the stop to ${ev.sl}` : "the stop"}${pos(ev.tp) ? `, target ${ev.tp}` : ""}`;
      if (f.level !== "mandate" || !pos(ev.sl)) return `${R}; your copy keeps its own`;
      const sl = num(ev.sl);
      const looser = copiesOf(env, feed, ev, symbol).filter((p) => !pos(p.sl) || (p.side === "sell" ? num(p.sl) - sl > 1e-12 : sl - num(p.sl) > 1e-12));
      if (!looser.length) return `${R}; your copy's stop is already as tight`;
      for (const p of looser) await desk({ cmd: "modify", requester, ticket: p.ticket, sl }, f.account);
      log(feed, `The provider tightened the ${base} stop to ${sl}: your copy's stop follows.`);
      return null;
    }
    if (ev.kind === "close") {
      const copies = copiesOf(env, feed, ev, symbol);
      if (!copies.length) return "you hold no copy of this trade";
      let closed = 0;
      for (const p of copies) {
        const r = await desk({ cmd: "close", requester, ticket: p.ticket }, f.account);
        if (r && r.decision === "approved") closed++;
      }
      log(feed, closed ? `The provider closed ${base}: your copy was closed.` : `The provider closed ${base}: closing your copy is waiting for you on the Rigs page.`);
      return null;
    }
    if (ev.kind !== "open") return "unknown event";
    const late = h.now() - num(ev.at);
    if (late > LATE_MS) return `it came in ${Math.round(late / 60000)} min late, after the price moved: not copied`;
    if (!symbol) return `${base} is not on your account`;
    if (!pos(ev.sl)) return "the provider opened it without a stop: not copied";
    const q = env.quote(symbol);
    const spec = (env.spec && env.spec(symbol)) || {};
    const digits = Number.isInteger(spec.digits) ? spec.digits : 5;
    const ref = q ? (ev.side === "sell" ? num(q.bid) : num(q.ask)) : NaN;
    const entry = num(ev.entry);
    let sl = num(ev.sl);
    let tp = pos(ev.tp) ? num(ev.tp) : null;
    if (Number.isFinite(ref) && ref > 0 && pos(entry)) {
      const dir = ev.side === "sell" ? -1 : 1;
      sl = round(ref - dir * Math.abs(entry - sl), digits);
      if (tp !== null) tp = round(ref + dir * Math.abs(tp - entry), digits);
    }
    const comment = `feed ${feed} #${ev.ticket}`.slice(0, 64);
    const card = { symbol, side: ev.side, kind: "market", sl, tp, risk_pct: f.risk, reason: `feed ${feed}` };
    const check = checkOrderCard(card, env);
    if (!check.ok) return check.issues.join("; ");
    const order = check.order;
    const pip = num(spec.pip) > 0 ? num(spec.pip) : NaN;
    let gap = "";
    if (Number.isFinite(pip) && pos(entry) && pos(order.entry ?? ref)) {
      const g = round(((order.entry ?? ref) - entry) / pip, 1);
      const worse = ev.side === "sell" ? g < 0 : g > 0;
      gap = ` (${Math.abs(g)} pips ${g === 0 ? "from" : worse ? "worse than" : "better than"} the provider's entry)`;
    }
    if (f.level === "mandate") {
      const mandate = { level: "mandate", symbols: list(f.symbols), risk: f.risk, lots: f.lots || 1, trades: f.trades || 3, grace: 0, minRR: 0 };
      const r = await placeUnderMandate({ args: card }, { mandate, agentLevel: "mandate", desk: (c) => desk(c, f.account), requester, who: `Feed ${feedName(feed)}`, comment, env, market: q || {}, positions: positionsOf(env) });
      log(feed, r.sent ? `${ev.side} ${symbol} placed on Auto${gap}.` : `${ev.side} ${symbol} not placed: ${r.why || "the risk gate refused it"}`);
      return null;
    }
    const r = await desk({ cmd: "order", requester, symbol, side: ev.side, kind: "market", volume: order.volume, sl, tp, comment }, f.account);
    if (r && r.decision === "proposal") log(feed, `${ev.side} ${order.volume} ${symbol}, stop ${sl}: waiting for you on the Rigs page${gap}.`);
    else if (r && r.decision === "approved") log(feed, `${ev.side} ${order.volume} ${symbol} placed${gap}.`);
    else log(feed, `${ev.side} ${symbol} not placed: ${refusalText(r)}`);
    return null;
  }

  // One poll per feed at a time; a call during one waits for it.
  const polls = new Map();
  function poll(feed) {
    if (!polls.has(feed)) polls.set(feed, pollOnce(feed).finally(() => polls.delete(feed)));
    return polls.get(feed);
  }
  async function pollOnce(feed) {
    const f0 = follows()[feed];
    if (!f0) return;
    state.polling.add(feed);
    try {
      const { env, why } = await envFor(f0);
      if (!env) {
        if (!state.waiting.has(feed)) {
          state.waiting.add(feed);
          log(feed, `Copying waits: ${why}. Open that account in Tovik (it can stay in the background).`);
        }
        return;
      }
      state.waiting.delete(feed);
      const r = await gw("feed_events", { feed, after: f0.after || 0 });
      if (!r || r.ok !== true) return;
      const events = list(r.events).filter((e) => e && Number.isFinite(num(e.seq))).sort((a, b) => a.seq - b.seq);
      let after = f0.after || 0;
      for (const ev of events) {
        const f = follows()[feed];
        if (!f) break;
        let skip;
        if (ev.seq <= after) skip = "already seen";
        else {
          try {
            skip = await handle(feed, f, ev, env);
          } catch (e) {
            skip = (e && e.message) || "it failed";
          }
        }
        after = Math.max(after, ev.seq);
        const fresh = follows();
        if (fresh[feed]) store.set("feedFollow", { ...fresh, [feed]: { ...fresh[feed], after } });
        if (skip && skip !== "already seen") log(feed, `${ev.kind} ${ev.base || ev.symbol}: ${skip}`);
      }
    } finally {
      state.polling.delete(feed);
      h.emit("feeds");
    }
  }

  async function tick() {
    state.ticks++;
    const step = async (f) => {
      try {
        await f();
      } catch (_) {}
    };
    if (state.ticks % ME_EVERY === 0) await step(refreshMe);
    await step(async () => {
      const p = pub();
      if (p.on && p.account && p.account !== h.accountId()) {
        const peek = await h.peek(p.account);
        if (peek && peek.ok === true) {
          const env = peekEnv(peek);
          applyRule(p, env.account(), env);
        }
      }
    });
    if (list(pub().queue).length) await step(flush);
    for (const feed of Object.keys(follows())) await step(() => poll(feed));
  }

  function recentMarkets() {
    const deals = list(obj(h.account && h.account()).history).slice(-200);
    const n = new Map();
    for (const d of deals) {
      const b = baseSymbol(d.symbol);
      if (b) n.set(b, (n.get(b) || 0) + 1);
    }
    return [...n.entries()].sort((a, b) => b[1] - a[1]).slice(0, 4).map((x) => x[0]);
  }

  let timers = null;
  function start() {
    if (h.noTimer || timers) return;
    const t = h.timers || globalThis;
    timers = [t.setTimeout(refresh, FIRST_MS), t.setInterval(tick, TICK_MS)];
  }

  return {
    state,
    start,
    refresh,
    refreshMe,
    followOp,
    apply: (name, about, markets, kind, broker) => followOp("apply", { name, about, markets, kind, broker }),
    ask: (feed, nick, note) => followOp("request", { feed, nick, note }),
    decide: (id, approve, message) => followOp("decide", { id, approve: approve === true, message }),
    removeFollower: (id, message) => followOp("remove", { id, message }),
    async leave(feed) {
      const r = await followOp("leave", { feed });
      if (r.ok === true && follows()[feed]) await unfollow(feed);
      return r;
    },
    like: (feed, on) => followOp("like", { feed, on: on !== false }),
    review: (feed, stars, text) => followOp("review", { feed, stars, text }),
    reviews: (feed) => gw("follow_reviews", { feed }),
    startPublishing,
    stopPublishing,
    onAccount,
    flush,
    follow,
    unfollow,
    poll,
    tick,
    pub,
    follows,
    notes,
    dismissNote(at) {
      store.set("followNotes", notes().filter((n) => n.at !== at));
      h.emit("feeds");
    },
    ownFeed,
    nick: () => String(store.get("followNick", "") || ""),
    setNick: (v) => store.set("followNick", String(v ?? "").slice(0, 30)),
    recentMarkets,
    accountInfo: () => (h.accountInfo ? h.accountInfo() : { broker: "", demo: true }),
    nameOf: (requester) => (typeof requester === "string" && requester.startsWith("worker:fd_") ? `Feed: ${feedName(requester.slice(10))}` : null),
    logOf,
  };
}
