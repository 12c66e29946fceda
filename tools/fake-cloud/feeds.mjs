// The fake cloud's feed server: feeds with their events (a `seq` per feed and the time `at`), the
// user's application and follow requests, likes and reviews. Publishing the same event twice answers
// `duplicate`. What the maker or another trader would do is scripted through /__fake/feeds.
//
//   GET  /__fake/feeds                      the whole state
//   POST /__fake/feeds {op: "feed", feed}   adds or replaces a feed entry (fields as the list shows)
//   POST /__fake/feeds {op: "event", feed, ev, at?}          an event as its provider published it
//   POST /__fake/feeds {op: "application", status, message?} the maker decides the application
//   POST /__fake/feeds {op: "request", nick, note?}          a trader asks to follow the user's feed
//   POST /__fake/feeds {op: "following", feed, status, message?}  a provider decides the user's request
export function createFeedServer({ now = () => Date.now() } = {}) {
  let s;
  function reset() {
    s = { feeds: new Map(), events: new Map(), application: null, requests: [], following: [], reviews: new Map(), liked: new Set(), ids: 0 };
  }
  reset();

  const entry = (id, extra = {}) => ({
    id,
    name: id,
    desc: "",
    paused: false,
    record: { trades: 0, win_rate: null, avg_r: 0, sum_r: 0, max_dd_r: null },
    markets: [],
    created: now(),
    open: 0,
    last_at: null,
    followers: 0,
    likes: 0,
    liked: false,
    rating: { avg: null, count: 0 },
    score: null,
    provider: null,
    mine: null,
    ...extra,
  });
  const eventsOf = (id) => {
    if (!s.events.has(id)) s.events.set(id, []);
    return s.events.get(id);
  };
  const ok = (json = {}) => ({ status: 200, json: { ok: true, ...json } });
  const refuse = (error) => ({ status: 200, json: { ok: false, error } });
  const same = (a, b) => a.kind === b.kind && String(a.ticket) === String(b.ticket) && (a.kind !== "modify" || (a.sl === b.sl && a.tp === b.tp));

  function publish(feed, ev, at = now(), meta = {}) {
    if (!s.feeds.has(feed)) s.feeds.set(feed, entry(feed, { name: meta.name || feed, desc: meta.desc || "" }));
    const list = eventsOf(feed);
    if (list.some((e) => same(e, ev))) return ok({ duplicate: true });
    const f = s.feeds.get(feed);
    const seq = list.length ? list[list.length - 1].seq + 1 : 1;
    list.push({ ...ev, seq, at });
    f.last_at = at;
    if (ev.kind === "open") f.open += 1;
    if (ev.kind === "close") f.open = Math.max(0, f.open - 1);
    if (ev.base && !f.markets.includes(ev.base)) f.markets.push(ev.base);
    return ok({ seq });
  }

  function feedsList() {
    return [...s.feeds.values()].map((f) => ({ ...f, liked: s.liked.has(f.id), mine: mineOf(f.id) ?? f.mine }));
  }
  function mineOf(id) {
    if (s.application && s.application.feed === id) return "provider";
    const f = s.following.find((x) => x.feed === id);
    return f ? { approved: "approved", pending: "pending", rejected: "rejected" }[f.status] ?? null : null;
  }
  const me = () => ({
    application: s.application,
    provider: s.application && s.application.status === "approved" ? { feed: s.application.feed, requests: s.requests } : null,
    following: s.following,
  });

  function http(method, path, body, search = "") {
    const q = new URLSearchParams(search);
    if (method === "GET" && path === "/api/markets/feeds") return ok({ feeds: feedsList() });
    const m = path.match(/^\/api\/markets\/feeds\/([^/]+)\/events$/);
    if (method === "GET" && m) {
      const after = Number(q.get("after")) || 0;
      const list = eventsOf(m[1]);
      return ok({ events: list.filter((e) => e.seq > after), feed: { seq: list.length ? list[list.length - 1].seq : 0 } });
    }
    if (method === "POST" && path === "/api/markets/feeds/publish") {
      if (!body || !body.feed || !body.ev) return refuse("unknown feed");
      return publish(body.feed, body.ev, now(), body);
    }
    if (method === "POST" && path === "/api/markets/feeds/pause") {
      const f = s.feeds.get(body && body.feed);
      if (!f) return refuse("unknown feed");
      f.paused = body.paused !== false;
      return ok();
    }
    if (method === "POST" && path === "/api/markets/feeds/reset") {
      s.events.delete(body && body.feed);
      return ok();
    }
    if (method === "GET" && path === "/api/markets/follow/me") return ok(me());
    if (method === "GET" && path === "/api/markets/follow/reviews") return ok({ reviews: s.reviews.get(q.get("feed")) || [] });
    const op = path.startsWith("/api/markets/follow/") && method === "POST" ? path.slice("/api/markets/follow/".length) : null;
    if (!op) return null;
    const b = body || {};
    if (op === "apply") {
      s.application = { status: "pending", decided_at: null, message: null, feed: `acct-${"0123456789abcdef".slice(0, 10)}`, name: b.name, about: b.about, kind: b.kind, broker: b.broker, markets: b.markets, at: now() };
      return ok();
    }
    if (op === "request") {
      if (!b.feed) return refuse("unknown account");
      s.following = s.following.filter((f) => f.feed !== b.feed);
      s.following.push({ feed: b.feed, name: (s.feeds.get(b.feed) || {}).name || b.feed, status: "pending", message: null, decided_at: null });
      return ok();
    }
    if (op === "decide" || op === "remove") {
      const r = s.requests.find((x) => x.id === b.id);
      if (!r) return refuse("no such request");
      r.status = op === "remove" ? "removed" : b.approve === true ? "approved" : "rejected";
      r.decided_at = now();
      return ok();
    }
    if (op === "leave") {
      s.following = s.following.filter((f) => f.feed !== b.feed);
      return ok();
    }
    if (op === "like") {
      if (b.on === false) s.liked.delete(b.feed);
      else s.liked.add(b.feed);
      const f = s.feeds.get(b.feed);
      if (f) f.likes = Math.max(0, f.likes + (b.on === false ? -1 : 1));
      return ok();
    }
    if (op === "review") {
      if (!b.feed) return refuse("unknown account");
      const list = s.reviews.get(b.feed) || [];
      list.unshift({ stars: b.stars, nick: "you", mine: true, at: now(), text: b.text });
      s.reviews.set(b.feed, list);
      return ok();
    }
    return refuse("unknown request");
  }

  function control(method, path, body) {
    if (path !== "/__fake/feeds") return null;
    if (method === "GET") return { status: 200, json: { feeds: feedsList(), events: Object.fromEntries(s.events), ...me() } };
    const b = body || {};
    if (b.op === "feed" && b.feed && b.feed.id) {
      s.feeds.set(b.feed.id, entry(b.feed.id, b.feed));
      return ok();
    }
    if (b.op === "event" && b.feed && b.ev) return publish(b.feed, b.ev, b.at ?? now());
    if (b.op === "application" && s.application) {
      Object.assign(s.application, { status: b.status, message: b.message ?? null, decided_at: b.decided_at ?? now() });
      if (b.status === "approved" && !s.feeds.has(s.application.feed)) {
        s.feeds.set(s.application.feed, entry(s.application.feed, { name: s.application.name, provider: { kind: s.application.kind, broker: s.application.broker, markets: s.application.markets, about: s.application.about, since: now() } }));
      }
      return ok();
    }
    if (b.op === "request") {
      s.requests.push({ id: `r${++s.ids}`, nick: b.nick, note: b.note ?? "", status: "pending", at: now(), decided_at: null });
      return ok();
    }
    if (b.op === "following") {
      const f = s.following.find((x) => x.feed === b.feed);
      if (!f) return { status: 404, json: { ok: false, error: "no such request" } };
      Object.assign(f, { status: b.status, message: b.message ?? null, decided_at: now() });
      return ok();
    }
    return { status: 400, json: { ok: false, error: "unknown feeds op" } };
  }

  return { http, control, reset: () => reset(), publish };
}
