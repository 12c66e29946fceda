// PhoneLink: the pairing with one phone, its outgoing queue, and the exchange with the relay, by
// polling through "pair_sync" or over the host's live link ("pair_link", "pair_send", "pair"
// events). Everything that leaves is sealed here; the key itself lives in the host's keyring.
import { emit, store } from "../store.js";
import { open, randomText, seal } from "./envelope.js";
import { runCommands } from "./commands.js";

export const LINK = {
  tickBusy: 800,
  tickIdle: 1000,
  pollIdle: 4000,
  beat: 10000,
  linkRetry: 30000,
  pollGrace: 15000,
  perExchange: 20,
  queue: 60,
};

const KEY_GONE = "not paired: the pairing key is missing from this PC; pair again from Settings > Phone";
const UNPAIRED = "not paired: pair again from Settings > Phone";
const dead = (rec) => !!rec && typeof rec.error === "string" && (rec.error.includes("not paired") || rec.error.includes("another account"));

export function makePhoneLink() {
  let hooks = null;
  let timer = null;
  const link = { up: false, tried: 0, room: null, pollUntil: 0, n: 0 };
  let phones = 0;
  let lastState = "";
  let lastSent = 0;
  let lastPoll = 0;
  let running = false;
  let linkOff = false;
  let queue = [];
  let keyCache = null; // {room, key}
  const P = {
    view: { tab: "home" },
    sentViews: {},
    get pairing() {
      return store.get("companion", null) || null;
    },
    get phones() {
      return phones;
    },
    get canTrade() {
      return P.pairing?.trade !== false;
    },
    get queue() {
      return queue;
    },
    get linkState() {
      return { ...link };
    },
    now: () => (hooks?.now ? hooks.now() : Date.now()),
  };

  function save(patch) {
    const rec = P.pairing;
    if (!rec) return null;
    const next = { ...rec, ...patch };
    delete next.key;
    store.set("companion", next);
    return next;
  }
  const signal = () => emit("companion", P.pairing);

  // The key of the stored pairing, from memory or the keyring; null (with the record marked)
  // when the keyring no longer has it.
  async function keyOf(rec) {
    if (keyCache && keyCache.room === rec.room) return keyCache.key;
    const r = await hooks.keys.read(rec.room).catch(() => null);
    if (r && r.ok && typeof r.key === "string") {
      keyCache = { room: rec.room, key: r.key };
      return r.key;
    }
    save({ error: KEY_GONE });
    signal();
    return null;
  }

  P.init = (h) => {
    hooks = h;
    if (!h.noTimer) arm();
  };

  function arm() {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      await P.tick();
      arm();
    }, phones > 0 ? LINK.tickBusy : LINK.tickIdle);
  }

  P.setTrade = (on) => {
    if (!save({ trade: !!on })) return;
    lastState = "";
    signal();
  };

  P.pair = async () => {
    if (P.pairing) await P.unpair();
    const rec = { room: randomText(16), at: P.now(), after: 0, seen: [], last: null, trade: true, error: null, phones: 0 };
    const key = randomText(32);
    const opened = await hooks.gw("pair_open", { room: rec.room }).catch(() => null);
    if (!opened || opened.ok !== true) return { ok: false, error: opened?.error || "Could not reach the Tovik gateway." };
    const kept = await hooks.keys.save(rec.room, key).catch(() => null);
    if (!kept || kept.ok !== true) {
      hooks.gw("pair_close", { room: rec.room }).catch(() => {});
      return { ok: false, error: kept?.error || "Pairing a phone needs the desktop's keyring (the Secret Service) to keep its key." };
    }
    keyCache = { room: rec.room, key };
    store.set("companion", rec);
    lastState = "";
    queue = [];
    P.sentViews = {};
    P.view = { tab: "home" };
    await P.sync(true);
    signal();
    return { ok: true, link: `${hooks.companion}#r=${rec.room}&k=${key}` };
  };

  // The pairing link of the stored pairing (for the dialog), or null.
  P.pairingLink = async () => {
    const rec = P.pairing;
    const key = rec ? await keyOf(rec) : null;
    return key ? `${hooks.companion}#r=${rec.room}&k=${key}` : null;
  };

  P.unpair = async () => {
    const rec = P.pairing;
    if (rec) {
      store.set("companion", null);
      phones = 0;
      queue = [];
      keyCache = null;
      signal();
      if (link.room) {
        link.up = false;
        link.room = null;
        await hooks.gw("pair_unlink", {}).catch(() => {});
      }
      await hooks.gw("pair_close", { room: rec.room }).catch(() => {});
      hooks.keys.save(rec.room, null).catch(() => {});
    }
    return { ok: true };
  };

  P.send = (msg, key = null) => {
    if (!P.pairing) return;
    if (key) queue = queue.filter((e) => e.key !== key);
    queue.push({ key, msg: { ...msg, at: P.now() } });
    if (queue.length > LINK.queue) queue = queue.slice(-LINK.queue);
  };
  const putBack = (entries) => {
    queue = [...entries, ...queue].slice(-LINK.queue);
  };

  P.tick = async () => {
    if (running || !hooks || !P.pairing) return;
    running = true;
    try {
      if (hooks.views) await hooks.views(false);
      await P.sync(false);
    } catch (_) {
      // The next tick tries again.
    } finally {
      running = false;
    }
  };
  P.push = (force) => P.sync(force);
  P.pull = () => P.sync(true);

  function phonesChanged(n) {
    const before = phones;
    phones = n;
    if (before === 0 && n > 0) {
      P.sentViews = {};
      lastState = "";
    }
    return before !== n;
  }

  P.sync = async (force) => {
    const rec = P.pairing;
    if (!rec || dead(rec)) return;
    if (link.up && link.room === rec.room) return P.linkSync(rec, force);
    const now = P.now();
    if (!linkOff && !hooks.noLink && now - link.tried >= LINK.linkRetry) {
      link.tried = now;
      hooks.gw("pair_link", { room: rec.room }).then(
        (r) => {
          if (r && r.ok === true) link.room = rec.room;
          else if (r && typeof r.error === "string" && r.error.includes("unknown gateway request")) linkOff = true;
        },
        () => {},
      );
    }
    if (!force && phones === 0 && now - lastPoll < LINK.pollIdle) return;
    lastPoll = now;
    const key = await keyOf(rec);
    if (!key) return;
    const body = { room: rec.room, after: rec.after || 0 };
    const snap = hooks.snapshot ? hooks.snapshot() : null;
    const text = snap ? JSON.stringify(snap) : "";
    let sentState = false;
    if (snap && (force || text !== lastState)) {
      body.state = await seal(key, snap);
      sentState = true;
    } else if (now - lastSent >= LINK.beat) {
      body.beat = true;
    }
    const taken = queue.splice(0, LINK.perExchange);
    if (taken.length) body.out = await Promise.all(taken.map((e) => seal(key, e.msg)));
    const r = await hooks.gw("pair_sync", body).catch(() => null);
    if (!r || r.ok !== true) {
      putBack(taken);
      const error = r?.error;
      if (typeof error === "string" && (error.includes("not paired") || error.includes("another account"))) {
        save({ error });
        signal();
      }
      return;
    }
    if (sentState) lastState = text;
    if (sentState || body.beat) lastSent = now;
    const changed = phonesChanged(Number.isFinite(r.phones) && r.phones > 0 ? r.phones : 0);
    save({ last: now, error: null, phones });
    if (changed) signal();
    if (Array.isArray(r.cmds) && r.cmds.length) await P.run(r.cmds);
  };

  P.linkSync = async (rec, force) => {
    const now = P.now();
    const n = link.n > 0 ? link.n : now < link.pollUntil ? 1 : 0;
    if (n === 0 && !force) return;
    const key = await keyOf(rec);
    if (!key) return;
    const snap = hooks.snapshot ? hooks.snapshot() : null;
    const text = snap ? JSON.stringify(snap) : "";
    if (snap && (force || text !== lastState)) {
      const env = await seal(key, snap);
      const r = await hooks.gw("pair_send", { room: rec.room, msg: { type: "state", ...env } }).catch(() => null);
      if (!r || r.ok !== true) return P.linkDown();
      lastState = text;
      lastSent = now;
    } else if (now - lastSent >= LINK.beat) {
      hooks.gw("pair_send", { room: rec.room, msg: { type: "beat" } }).catch(() => {});
      lastSent = now;
    }
    const taken = queue.splice(0, LINK.perExchange);
    for (let i = 0; i < taken.length; i++) {
      const env = await seal(key, taken[i].msg);
      const r = await hooks.gw("pair_send", { room: rec.room, msg: { type: "out", ...env } }).catch(() => null);
      if (!r || r.ok !== true) {
        putBack(taken.slice(i));
        return P.linkDown();
      }
    }
    save({ last: now, error: null, phones });
  };

  P.linkDown = () => {
    link.up = false;
  };

  P.onLink = async (ev) => {
    const rec = P.pairing;
    if (!rec || !ev || typeof ev !== "object") return;
    // A replaced link's last words belong to another room.
    if (typeof ev.room === "string" && ev.room !== rec.room) return;
    const now = P.now();
    if (ev.type === "up") {
      link.up = true;
      link.room = rec.room;
    } else if (ev.type === "down") {
      link.up = false;
    } else if (ev.type === "unpaired") {
      link.up = false;
      save({ error: UNPAIRED });
      signal();
    }
    if (ev.type === "hello" || ev.type === "phones") {
      if (ev.poll === true) link.pollUntil = now + LINK.pollGrace;
      const raw = ev.phones ?? ev.n;
      link.n = typeof raw === "number" && Number.isFinite(raw) && raw > 0 ? raw : 0;
      const rising = phones === 0;
      const changed = phonesChanged(link.n > 0 ? link.n : ev.poll === true ? 1 : 0);
      if (changed) {
        save({ phones });
        signal();
      }
      if (rising && phones > 0) P.tick();
    }
    if ((ev.type === "hello" || ev.type === "cmds") && Array.isArray(ev.cmds) && ev.cmds.length) {
      const after = P.pairing?.after || 0;
      const fresh = ev.cmds.filter((c) => c && Number(c.seq) > after);
      if (fresh.length) await P.run(fresh);
      hooks.gw("pair_send", { room: rec.room, msg: { type: "done", after: P.pairing?.after || 0 } }).catch(() => {});
      P.tick();
    }
  };

  // Opens, checks and runs a batch of delivered commands.
  P.run = async (cmds) => {
    const rec = P.pairing;
    if (!rec) return [];
    const key = await keyOf(rec);
    const out = await runCommands({
      cmds,
      after: rec.after || 0,
      seen: Array.isArray(rec.seen) ? rec.seen : [],
      now: P.now,
      canTrade: P.canTrade,
      open: (env) => (key ? open(key, env) : Promise.reject(new Error("no key"))),
      exec: (op, args) => hooks.run(op, args),
      send: (msg) => P.send(msg),
      toast: hooks.toast || (() => {}),
      view: (v) => {
        P.view = v;
        if (hooks.views) hooks.views(true);
      },
    });
    save({ after: out.after, seen: out.seen });
    if (out.ran) {
      lastState = "";
      if (hooks.views) hooks.views(false);
    }
    return out.results;
  };

  return P;
}

export const PhoneLink = makePhoneLink();
