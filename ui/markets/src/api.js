// The API client: one method per host path, shared by every part of the page. Requests go through
// the bridge `__TOVIK_HOST__` when the shell installed one, else over plain HTTP to the page's own
// origin (a page opened in an ordinary browser against `tovik-markets --serve`).
//
// Other parts replace members of the shared `api` object at run time (the model picker's `pick`,
// the UI state mirror's `quit` and `updateInstall`), so the client never calls its own members
// through a captured reference: it always looks them up on the shared object.

// Zero-width spaces and joiners, direction marks and overrides, word joiner and invisible
// operators, byte-order mark.
const INVISIBLE = /[\u200B-\u200F\u202A-\u202E\u2060-\u2064\uFEFF]/g;

export function stripInvisible(text) {
  return text.replace(INVISIBLE, "");
}

// Removes the invisible characters from the answer text and from each tool call's arguments.
export function cleanAiReply(reply) {
  if (!reply || typeof reply !== "object") return reply;
  if (typeof reply.text === "string") reply.text = stripInvisible(reply.text);
  if (Array.isArray(reply.tool_calls)) {
    for (const call of reply.tool_calls) {
      const fn = call && typeof call === "object" ? call.function : null;
      if (fn && typeof fn === "object" && typeof fn.arguments === "string") {
        fn.arguments = stripInvisible(fn.arguments);
      }
    }
  }
  return reply;
}

const ID_ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz";

// Eight random characters of [0-9a-z]; bytes at or above 252 are drawn again so that every
// character is equally likely.
export function makeRequestId(randomBytes = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n))) {
  let id = "";
  while (id.length < 8) {
    for (const b of randomBytes(16)) {
      if (b < 252 && id.length < 8) id += ID_ALPHABET[b % 36];
    }
  }
  return id;
}

function query(pairs) {
  return pairs.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join("&");
}

export const STREAM_EVENT_TYPES = ["tick", "status", "bar", "account", "desk", "accounts", "pair", "jobs"];

// A call answered with a failure status: the host's text (the window's rejection text), and the
// status, so a refusal of the door (4xx: the call never ran) is told apart from a failed call.
export class CallError extends Error {
  constructor(message, status) {
    super(message);
    this.name = "CallError";
    this.status = status;
  }
}

// Calls that hold their connection while a job runs or the cloud answers (a backtest waits for a
// free slot, then for its end); a script's check is short and the lab waits on it, so it goes as it is. A browser opens at most 6 connections to one host over HTTP/1.1,
// and the event stream keeps one: were the rest all held by such calls, the short calls (a chart's
// bars) would wait behind them for minutes. These take turns in a lane of their own.
const LONG_PATHS = ["/api/backtest", "/api/sweep", "/api/ai", "/api/gw", "/api/extract", "/api/sync", "/api/system/install"];
const LONG_PREFIXES = ["/api/lens/", "/api/update/", "/api/ws/"];
export const LONG_CALLS_AT_ONCE = 3;

export function holdsItsConnection(path) {
  const exact = String(path).split("?")[0];
  return LONG_PATHS.includes(exact) || LONG_PREFIXES.some((p) => exact.startsWith(p));
}

// At most `most` of the calls given to `run` at once; the rest start in order as those end.
export function createLane(most) {
  let running = 0;
  const waiting = [];
  const next = () => {
    while (running < most && waiting.length) {
      const { call, resolve } = waiting.shift();
      running++;
      const done = () => {
        running--;
        next();
      };
      const out = Promise.resolve().then(call);
      out.then(done, done);
      resolve(out);
    }
  };
  return {
    run: (call) =>
      new Promise((resolve) => {
        waiting.push({ call, resolve });
        next();
      }),
    get busy() {
      return running;
    },
    get queued() {
      return waiting.length;
    },
  };
}

// Plain HTTP to the same origin: the session cookie of the `?token=` visit goes along by itself.
// A connection lost before the answer rejects with the fetch's own TypeError.
export function createDevTransport({
  fetch: fetchFn = (...args) => globalThis.fetch(...args),
  openEventSource = (url) => new globalThis.EventSource(url),
  longAtOnce = LONG_CALLS_AT_ONCE,
} = {}) {
  async function reply(path, response) {
    if (!response.ok) {
      const text = typeof response.text === "function" ? (await response.text()).trim() : "";
      throw new CallError(text || `${path}: ${response.status}`, response.status);
    }
    return response.json();
  }
  const long = createLane(longAtOnce);
  const send = (path, init) => {
    const call = () => fetchFn(path, init).then((r) => reply(path, r));
    return holdsItsConnection(path) ? long.run(call) : call();
  };
  return {
    get: (path, { signal } = {}) => send(path, signal ? { cache: "no-store", signal } : { cache: "no-store" }),
    post: (path, body, { signal } = {}) =>
      send(path, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body === undefined ? null : body),
        ...(signal ? { signal } : {}),
      }),
    lane: long,
    stream(handlers) {
      const source = openEventSource("/api/stream");
      for (const type of STREAM_EVENT_TYPES) {
        source.addEventListener(type, (event) => {
          const handler = Object.prototype.hasOwnProperty.call(handlers, type) ? handlers[type] : null;
          if (typeof handler === "function") handler(JSON.parse(event.data));
        });
      }
      source.onopen = () => {
        if (typeof handlers.up === "function") handlers.up();
      };
      source.onerror = () => {
        if (typeof handlers.down === "function") handlers.down();
      };
      return () => source.close();
    },
  };
}

// How long a read that can wait is given before it is asked once more, then given up.
export const WAITS = { bars: 20000 };

export class NoAnswer extends Error {
  constructor(ms) {
    super(`the program did not answer in ${Math.round(ms / 1000)} s.`);
    this.name = "NoAnswer";
  }
}

// `read(signal)` once, and once more quietly when it did not answer within `ms`; the second
// silence rejects with NoAnswer. The signal aborts a read given up on, so it frees its connection.
export async function patiently(read, ms, { timers = globalThis } = {}) {
  for (let attempt = 0; ; attempt++) {
    const abort = typeof AbortController === "function" ? new AbortController() : null;
    let timer;
    const late = new Promise((_, reject) => {
      timer = timers.setTimeout(() => reject(new NoAnswer(ms)), ms);
    });
    try {
      return await Promise.race([read(abort ? abort.signal : undefined), late]);
    } catch (e) {
      if (!(e instanceof NoAnswer) || attempt >= 1) throw e;
    } finally {
      timers.clearTimeout(timer);
      if (abort) abort.abort();
    }
  }
}

// `host` returns the bridge or nothing; it is asked on every call, so a bridge installed later
// (or swapped by a test) is seen.
export function createClient({
  host = () => globalThis.__TOVIK_HOST__,
  dev = createDevTransport(),
  requestId = makeRequestId,
  timers = globalThis,
} = {}) {
  const transport = () => host() || dev;
  // Reads sent ahead of their callers (`api.ahead`): each caller of the same path, as many as were
  // announced, takes the answer in flight instead of asking again. Until `api.aheadDone()`.
  const ahead = new Map();
  let announcing = false;
  const read = (path, send) => {
    const sent = ahead.get(path);
    if (announcing) {
      if (sent) {
        sent.takers++;
        return sent.reply;
      }
      const reply = send();
      reply.catch(() => {});
      ahead.set(path, { reply, takers: 1 });
      return reply;
    }
    if (sent) {
      if (--sent.takers <= 0) ahead.delete(path);
      return sent.reply;
    }
    return send();
  };
  const get = (path) => read(path, () => transport().get(path));
  const post = (path, body) => transport().post(path, body);
  const waitFor = (path) => read(path, () => patiently((signal) => transport().get(path, { signal }), WAITS.bars, { timers }));

  const api = {
    info: () => get("/api/info"),
    account: () => get("/api/account"),
    bars: (symbol, timeframe) =>
      waitFor(`/api/bars?${query([["symbol", symbol], ["tf", timeframe]])}`).then((r) => r.bars),
    barsPage: (symbol, timeframe, extra = {}) =>
      waitFor(`/api/bars?${query([["symbol", symbol], ["tf", timeframe], ...Object.entries(extra || {})])}`),
    barsRange: (symbol, timeframe, from, to) =>
      post("/api/bars_range", { symbol, tf: timeframe, from, to }).then((r) => {
        if (r && r.ok === false) throw new Error(typeof r.error === "string" ? r.error : String(r.error));
        return r.bars;
      }),
    examples: () => get("/api/examples").then((r) => r.examples),
    check: (script) => post("/api/check", { script }),
    backtest: (script, symbol, timeframe, inputs, settings, part) =>
      post("/api/backtest", { script, symbol, tf: timeframe, inputs, settings, part }),
    sweep: (script, symbol, timeframe, inputs, input, values, settings, part) =>
      post("/api/sweep", { script, symbol, tf: timeframe, inputs, input, values, settings, part }),
    desk: (command) => post("/api/desk", command),

    async ai(task, vars, messages, options) {
      const { onDelta, onStatus, run, ...fields } = options || {};
      const body = { task, vars, messages, ...((await api.pick(task)) || {}), ...fields };
      const bridge = host();
      if ((!onDelta && !onStatus) || !bridge || typeof bridge.onAi !== "function") {
        return cleanAiReply(await post("/api/ai", body));
      }
      const req = requestId();
      if (run && typeof run === "object") run.req = req;
      const stop = await bridge.onAi((event) => {
        if (!event || event.req !== req) return;
        if (onDelta && typeof event.delta === "string" && event.delta !== "") {
          onDelta(stripInvisible(event.delta));
        }
        if (onStatus && typeof event.status === "string" && event.status !== "") {
          onStatus(event.status);
        }
      });
      try {
        return cleanAiReply(await bridge.post("/api/ai", { ...body, req }));
      } finally {
        stop();
      }
    },
    async aiStop(req) {
      const bridge = host();
      if (!req || !bridge) return undefined;
      try {
        return await bridge.post("/api/ai/stop", { req });
      } catch (_) {
        return null;
      }
    },
    pick: () => ({}),

    models: () => get("/api/models"),
    limits: () => get("/api/limits"),
    modelRank: () => get("/api/model-rank"),
    modelStats: (object) => post("/api/model-stats", object),
    auth: () => get("/api/auth"),
    signIn: () => post("/api/auth/start", {}),
    signOut: () => post("/api/auth/signout", {}),
    control: () => get("/api/control"),
    about: () => get("/api/about"),
    quit: () => post("/api/quit", {}),
    update: () => get("/api/update"),
    updateDownload: () => post("/api/update/download", {}),
    updateInstall: () => post("/api/update/install", {}),
    uiStateLoad: () => get("/api/ui-state"),
    uiStateSave: (document) => post("/api/ui-state", document),
    lens: () => get("/api/lens"),
    lensRun: (object) => post("/api/lens/run", object),
    lensRead: (object) => post("/api/lens/read", object),
    lensScan: () => post("/api/lens/scan", {}),
    lensInstall: (object) => post("/api/lens/install", object),
    gw: (what, extra = {}) => post("/api/gw", { what, ...(extra || {}) }),
    openLink: (url) => post("/api/open", { url }),
    openEditor: (strategy) => post("/api/editor/open", typeof strategy === "string" ? { strategy } : {}),
    showMain: () => post("/api/main/show", {}),
    qr: (text) => post("/api/qr", { text }),
    pairKey: (room) => get(`/api/pair/key?room=${encodeURIComponent(room)}`),
    savePairKey: (room, key) => post("/api/pair/key", { room, key }),
    pluginStage: (html) => post("/api/plugin/stage", { html }),
    extract: (object) => post("/api/extract", object),
    reviews: (object) => post("/api/reviews", object),
    crash: (object) => post("/api/crash", object),
    crashPending: () => get("/api/crash/pending"),
    sync: (object) => post("/api/sync", object),
    usage: (object) => post("/api/usage", object),
    feedback: (object) => post("/api/feedback", object),
    system: () => get("/api/system"),
    systemInstall: () => post("/api/system/install", {}),
    ws: () => get("/api/ws"),
    wsPick: () => post("/api/ws/pick", {}),
    wsCall: (path, object) => post(path, object),
    mt5Terminals: () => get("/api/mt5/terminals"),
    mt5Save: (object) => post("/api/mt5/credentials", object),
    accounts: () => get("/api/accounts"),
    scanTerminals: () => get("/api/accounts/scan"),
    addAccount: (object) => post("/api/accounts/add", object),
    removeAccount: (id) => post("/api/accounts/remove", { id }),
    selectAccount: (id) => post("/api/accounts/select", { id }),
    peekAccount: (id) => post("/api/accounts/peek", { id }),
    reconnectAccount: (id) => post("/api/accounts/reconnect", { id }),
    openAccount: (id) => post("/api/accounts/open", { id }),
    closeAccount: (id) => post("/api/accounts/close", { id }),
    autostartAccounts: (ids) => post("/api/accounts/autostart", { ids }),
    stream: (handlers) => transport().stream(handlers),
    // `announce(api)` makes (and returns) the reads their callers will make; they go out now, together.
    ahead(announce) {
      announcing = true;
      let made;
      try {
        made = announce(api);
      } finally {
        announcing = false;
      }
      // Their callers hear the failures; the announcement itself leaves none unhandled.
      for (const p of [].concat(made || [])) if (p && typeof p.catch === "function") p.catch(() => {});
    },
    aheadDone: () => ahead.clear(),
  };
  return api;
}

// The one client every part of the page uses.
export const api = createClient();
export default api;
