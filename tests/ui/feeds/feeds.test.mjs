import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const F = await import("../../../ui/markets/src/feeds/feeds.js");

const EURUSD = { name: "EURUSD", digits: 5, pip: 0.0001, tick_size: 0.00001, tick_value: 1, volume_step: 0.01, volume_min: 0.01 };

// A follower's or provider's page: a store, a desk and gateway that record, a clock.
function world({ positions = [], history = [], demo = true, gwAnswers = {}, peek = null } = {}) {
  const m = new Map();
  const store = { get: (k, d) => (m.has(k) ? structuredClone(m.get(k)) : d), set: (k, v) => (m.set(k, structuredClone(v)), true) };
  const w = { store, desk: [], gw: [], clock: 1_000_000, account: { equity: 10000, balance: 10000, positions, history, limits: { risk: 2 } }, toasts: [], events: [] };
  w.quote = { symbol: "EURUSD", bid: 1.1008, ask: 1.101 };
  w.deskReply = (c) => (c.cmd === "order" ? { ok: true, decision: "proposal", proposal: 1 } : c.cmd === "close" ? { ok: true, decision: "approved" } : { ok: true });
  const env = { resolve: (s) => (F.baseSymbol(s) === "EURUSD" ? "EURUSD" : null), quote: () => w.quote, spec: (s) => (s === "EURUSD" ? EURUSD : null), account: () => w.account };
  w.feeds = F.createFeeds({
    store,
    gw: async (what, body) => {
      w.gw.push({ what, ...body });
      const a = gwAnswers[what];
      return typeof a === "function" ? a(body) : a ?? { ok: true };
    },
    desk: async (c) => (w.desk.push(c), w.deskReply(c)),
    peek: async (id) => (peek ? peek(id) : { ok: false, error: "that account is not connected" }),
    account: () => w.account,
    accountId: () => "demo",
    env,
    isDemo: () => demo,
    notify: (text, kind) => w.toasts.push([kind, text]),
    now: () => w.clock,
    noTimer: true,
  });
  w.published = () => w.gw.filter((g) => g.what === "feed_publish").map((g) => g.ev);
  w.lines = (feed) => w.feeds.logOf(feed).map((l) => l.line);
  return w;
}
const p = (ticket, extra = {}) => ({ ticket, symbol: "EURUSD", side: "buy", volume: 0.5, entry: 1.1, sl: 1.098, tp: null, requester: "human", ...extra });

test("base symbols and feed ids", () => {
  for (const [name, base] of [["EURUSDm", "EURUSD"], ["EURUSD.pro", "EURUSD"], ["xauusd", "XAUUSD"], ["US30.cash", "US30"], ["GER40", "GER40"], ["EURUSDpro", "EURUSDPRO"]]) assert.equal(F.baseSymbol(name), base, name);
  for (const [id, ok] of [["tovik-gold", true], ["-gold", false], ["ab", false], ["abc", true], ["Gold", false], ["a".repeat(33), false]]) assert.equal(F.validFeed(id), ok, id);
  assert.deepEqual(F.cleanMarkets("EURUSD, XAUUSD  EURUSD x <b>"), ["EURUSD", "XAUUSD"]);
});

describe("publishing", () => {
  test("positions open at the start never go out; later ones open, move and close in order", async () => {
    const w = world({ positions: [p(1), p(2), p(3)] });
    assert.deepEqual(w.feeds.startPublishing("tovik-gold", "", "", false), { ok: true });
    w.account = { ...w.account, positions: [p(2), p(4, { sl: 1.099 }), p(5, { requester: "bot:r1" })], history: [{ ticket: 1, symbol: "EURUSD", exit: 1.2 }] };
    w.feeds.onAccount(w.account);
    await w.feeds.flush();
    // 0.5 lots x 0.001 x 100000 per unit = 50 of 10000 equity.
    assert.deepEqual(w.published(), [{ kind: "open", ticket: 4, symbol: "EURUSD", base: "EURUSD", side: "buy", entry: 1.1, sl: 1.099, tp: null, risk_pct: 0.5 }]);
    w.account = { ...w.account, positions: [p(4, { sl: 1.0995, tp: 1.12 })] };
    w.feeds.onAccount(w.account);
    // Closed, but its deal is not in the history yet: published when it is.
    w.account = { ...w.account, positions: [] };
    w.feeds.onAccount(w.account);
    w.account = { ...w.account, history: [{ ticket: 4, symbol: "EURUSDm", exit: 1.101 }, { ticket: 2, symbol: "EURUSD", exit: 1.1 }] };
    w.feeds.onAccount(w.account);
    await w.feeds.flush();
    assert.deepEqual(w.published().slice(1), [
      { kind: "modify", ticket: 4, symbol: "EURUSD", base: "EURUSD", sl: 1.0995, tp: 1.12 },
      { kind: "close", ticket: 4, symbol: "EURUSDm", base: "EURUSD", exit: 1.101 },
    ]);
    assert.deepEqual(w.feeds.pub().seen, {});
    assert.equal(w.feeds.pub().sent, 3);
  });

  test("refusals of a start, and the demo rule", () => {
    const rows = [
      ["-gold", true, F.BAD_FEED],
      ["ab", true, F.BAD_FEED],
      ["acct-0123456789", true, "You publish only to your own approved account."],
      ["tovik-gold", false, "Tovik feeds publish from a demo account only. Your own approved account may be real or demo."],
    ];
    for (const [feed, demo, error] of rows) assert.deepEqual(world({ demo }).feeds.startPublishing(feed, "", "", false), { ok: false, error }, feed);
    let demo = true;
    const w = world();
    w.feeds = F.createFeeds({ store: w.store, gw: async () => ({ ok: true }), desk: async () => ({ ok: true }), account: () => w.account, accountId: () => "live-1", isDemo: () => demo, noTimer: true });
    w.feeds.startPublishing("tovik-gold", "Gold", "", false);
    demo = false;
    w.feeds.onAccount(w.account);
    assert.deepEqual([w.feeds.pub().on, w.feeds.pub().error], [false, "Publishing stopped: the active account is not a demo account."]);
  });

  test("publishing from an account in the background runs on its peek at each tick", async () => {
    const w = world();
    let peeked = { ok: true, state: { account: { equity: 10000, positions: [], history: [] } }, symbols: [EURUSD], quotes: [] };
    let active = "live-1";
    w.feeds = F.createFeeds({ store: w.store, gw: async (what, body) => (w.gw.push({ what, ...body }), { ok: true }), desk: async () => ({ ok: true }), peek: async () => peeked, account: () => w.account, accountId: () => active, isDemo: () => true, noTimer: true });
    w.feeds.startPublishing("tovik-gold", "Gold", "", false);
    active = "demo";
    // The snapshots of the account on screen are not the publishing account's.
    w.feeds.onAccount({ ...w.account, positions: [p(3)] });
    peeked = { ...peeked, state: { account: { equity: 10000, positions: [p(8)], history: [] } } };
    await w.feeds.tick();
    assert.deepEqual(w.published().map((e) => [e.kind, e.ticket, e.risk_pct]), [["open", 8, 1]]);
  });

  test("the queue: duplicates and handled events leave it, failures keep it", async () => {
    const answers = [{ ok: true, duplicate: true }, { ok: false, error: "trade already closed" }, { ok: false, error: "gateway down" }, { ok: true }];
    const w = world({ gwAnswers: { feed_publish: () => answers.shift() } });
    w.feeds.startPublishing("tovik-gold", "Gold", "", false);
    w.account = { ...w.account, positions: [p(7), p(8), p(9)] };
    w.feeds.onAccount(w.account);
    await w.feeds.flush();
    assert.deepEqual([w.feeds.pub().queue.map((e) => e.ticket), w.feeds.pub().sent, w.feeds.pub().error], [[9], 0, "gateway down"]);
    await w.feeds.flush();
    assert.deepEqual([w.feeds.pub().queue.length, w.feeds.pub().sent, w.feeds.pub().error], [0, 1, null]);
  });
});

describe("copying", () => {
  const feed = "tovik-gold";
  async function following(level, extra = {}, opts = {}) {
    const w = world({ gwAnswers: { feed_events: (b) => (b.after === 0 && !w.events.length ? { ok: true, events: [], feed: { seq: 4 } } : { ok: true, events: w.events, feed: { seq: 9 } }) }, ...opts });
    assert.deepEqual(await w.feeds.follow(feed, { level, symbols: "EURUSD", ...extra }), { ok: true });
    return w;
  }
  const open = (seq, extra = {}) => ({ seq, at: 1_000_000, kind: "open", ticket: 50 + seq, symbol: "EURUSDm", base: "EURUSD", side: "buy", entry: 1.1, sl: 1.098, tp: 1.104, risk_pct: 0.5, ...extra });

  test("open events: re-based, sized from the follower's risk, skipped when late, stopless or unknown", async () => {
    const w = await following("confirm", { risk: 1 });
    assert.deepEqual(w.desk[0], { cmd: "worker_level", worker: "fd_tovik-gold", level: "confirm" });
    assert.equal(w.feeds.follows()[feed].after, 4, "events already in the feed are not copied");
    w.events = [open(3), open(5), open(6, { at: 1_000_000 - 121000 }), open(7, { sl: null }), open(8, { symbol: "GBPJPY", base: "GBPJPY" })];
    await w.feeds.poll(feed);
    const orders = w.desk.filter((c) => c.cmd === "order");
    assert.equal(orders.length, 1);
    // The provider's 20-pip stop from the ask 1.1010; 1% of 10000 over 20 pips of 10 a pip.
    assert.deepEqual(orders[0], { cmd: "order", requester: "worker:fd_tovik-gold", symbol: "EURUSD", side: "buy", kind: "market", volume: 0.5, sl: 1.099, tp: 1.105, comment: "feed tovik-gold #55" });
    assert.deepEqual(w.lines(feed).slice(0, 4).reverse(), [
      "buy 0.5 EURUSD, stop 1.099: waiting for you on the Rigs page (10 pips worse than the provider's entry).",
      "open EURUSD: it came in 2 min late, after the price moved: not copied",
      "open EURUSD: the provider opened it without a stop: not copied",
      "open GBPJPY: GBPJPY is not on your account",
    ]);
    assert.equal(w.feeds.follows()[feed].after, 8);
    await w.feeds.poll(feed);
    assert.equal(w.desk.filter((c) => c.cmd === "order").length, 1, "handled events stay handled");
  });

  test("Auto goes through the mandate path; refusals are logged", async () => {
    const w = await following("mandate", { lots: 2, trades: 5 });
    assert.deepEqual(w.desk[0].mandate, { risk: 0.5, lots: 2, symbols: ["EURUSD"], trades: 5 });
    w.deskReply = (c) => (c.cmd === "order" ? { ok: true, decision: "approved", ticket: 900 } : { ok: true });
    w.events = [open(5)];
    await w.feeds.poll(feed);
    const order = w.desk.find((c) => c.cmd === "order");
    assert.deepEqual([order.requester, order.comment, order.sl], ["worker:fd_tovik-gold", "feed tovik-gold #55", 1.099]);
    assert.equal(w.lines(feed)[0], "buy EURUSD placed on Auto (10 pips worse than the provider's entry).");
    w.deskReply = () => ({ ok: true, decision: "rejected", reasons: [{ text: "daily loss limit reached" }] });
    w.events = [open(6)];
    await w.feeds.poll(feed);
    assert.equal(w.lines(feed)[0], "buy EURUSD not placed: daily loss limit reached");
  });

  test("modify and close act on that provider's copies", async () => {
    const mine = (ticket, extra) => ({ ticket, symbol: "EURUSD", side: "buy", sl: 1.097, requester: "worker:fd_tovik-gold", comment: "feed tovik-gold #55", ...extra });
    const rows = [
      ["confirm", { kind: "modify", ticket: 55, sl: 1.099, tp: null }, [], "modify EURUSD: the provider moved the stop to 1.099; your copy keeps its own"],
      ["mandate", { kind: "modify", ticket: 55, sl: 1.099, tp: 1.11 }, [{ cmd: "modify", requester: "worker:fd_tovik-gold", ticket: 1, sl: 1.099 }], "The provider tightened the EURUSD stop to 1.099: your copy's stop follows."],
      ["mandate", { kind: "modify", ticket: 55, sl: 1.096, tp: null }, [], "modify EURUSD: the provider moved the stop to 1.096; your copy's stop is already as tight"],
      ["confirm", { kind: "close", ticket: 55, exit: 1.1 }, [{ cmd: "close", requester: "worker:fd_tovik-gold", ticket: 1 }], "The provider closed EURUSD: your copy was closed."],
      ["confirm", { kind: "close", ticket: 77, exit: 1.1, side: "sell" }, [{ cmd: "close", requester: "worker:fd_tovik-gold", ticket: 3 }], "The provider closed EURUSD: your copy was closed."],
      ["confirm", { kind: "close", ticket: 77, exit: 1.1 }, [2, 3].map((t) => ({ cmd: "close", requester: "worker:fd_tovik-gold", ticket: t })), "The provider closed EURUSD: your copy was closed."],
      ["confirm", { kind: "hedge", ticket: 55 }, [], "hedge EURUSD: unknown event"],
    ];
    for (const [level, ev, commands, line] of rows) {
      const w = await following(level);
      // 1 copies ticket 55; 2 and 3 are unmarked copies; 4 is another provider's.
      w.account = { ...w.account, positions: [mine(1), mine(2, { comment: "feed tovik-gold" }), mine(3, { side: "sell", sl: 1.2, comment: "" }), mine(4, { requester: "worker:fd_other" })] };
      w.events = [{ seq: 5, at: w.clock, symbol: "EURUSD", base: "EURUSD", ...ev }];
      const before = w.desk.length;
      await w.feeds.poll(feed);
      assert.deepEqual(w.desk.slice(before), commands, `${level} ${ev.kind} ${ev.ticket}`);
      assert.equal(w.lines(feed)[0], line);
    }
  });

  test("copying onto an account that is not connected waits and says so once", async () => {
    let up = false;
    const peekOf = () => (up ? { ok: true, state: { account: { equity: 5000, positions: [] } }, symbols: [EURUSD], quotes: [{ symbol: "EURUSD", bid: 1.1008, ask: 1.101 }] } : { ok: false });
    const w = await following("confirm", { account: "live-2" }, { peek: peekOf });
    assert.equal(w.desk[0].account, "live-2");
    await w.feeds.poll(feed);
    await w.feeds.poll(feed);
    const waits = w.lines(feed).filter((l) => l.startsWith("Copying waits"));
    assert.deepEqual(waits, ["Copying waits: that account is not connected. Open that account in Tovik (it can stay in the background)."]);
    up = true;
    w.events = [open(5)];
    await w.feeds.poll(feed);
    const order = w.desk.find((c) => c.cmd === "order");
    assert.deepEqual([order.account, order.volume], ["live-2", 0.12]);
  });
});

test("notices from the gateway's answers come once each", async () => {
  const me = {
    ok: true,
    application: { status: "rejected", decided_at: 5, message: "<img src=x onerror=alert(1)>" },
    following: [{ feed: "acct-0123456789", name: "Ann", status: "approved", decided_at: 7 }, { feed: "acct-aaaaaaaaaa", name: "Bo", status: "removed", decided_at: 8, message: "bye" }],
  };
  const w = world({ gwAnswers: { follow_me: me } });
  await w.feeds.refreshMe();
  await w.feeds.refreshMe();
  assert.deepEqual(w.toasts, [
    ["err", 'Tovik did not approve your account this time. Tovik says: "<img src=x onerror=alert(1)>"'],
    ["ok", "Ann accepted you: you can copy its trades now."],
    ["err", 'Bo removed you from its followers. "bye"'],
  ]);
  assert.equal(w.feeds.notes().length, 3);
  assert.equal(w.feeds.nameOf("worker:fd_acct-0123456789"), "Feed: acct-0123456789");
  assert.equal(w.feeds.nameOf("bot:x"), null);
});
