import { test } from "node:test";
import assert from "node:assert/strict";
import {
  api,
  createClient,
  CallError,
  createDevTransport,
  makeRequestId,
  NoAnswer,
  patiently,
  stripInvisible,
  STREAM_EVENT_TYPES,
} from "../../ui/markets/src/api.js";

// A bridge that records every request and answers with `reply(method, path, body)`.
function fakeBridge(reply = () => ({})) {
  const requests = [];
  const aiHandlers = [];
  const bridge = {
    requests,
    aiHandlers,
    ended: 0,
    get: async (path) => {
      requests.push({ method: "GET", path, body: null });
      return reply("GET", path, null);
    },
    post: async (path, body) => {
      requests.push({ method: "POST", path, body: body === undefined ? null : body });
      return reply("POST", path, body);
    },
    onAi: async (handler) => {
      aiHandlers.push(handler);
      return () => bridge.ended++;
    },
    stream: (handlers) => ({ streamed: handlers }),
  };
  return bridge;
}

const obj = { any: ["thing", 1] };
// method, arguments, the request it must make
const REQUESTS = [
  ["info", [], "GET", "/api/info"],
  ["account", [], "GET", "/api/account"],
  ["bars", ["EURUSD", "H1"], "GET", "/api/bars?symbol=EURUSD&tf=H1"],
  ["bars", ["EUR/USD & co", "1 h"], "GET", "/api/bars?symbol=EUR%2FUSD%20%26%20co&tf=1%20h"],
  ["barsPage", ["EURUSD", "M5"], "GET", "/api/bars?symbol=EURUSD&tf=M5"],
  ["barsPage", ["EURUSD", "M5", { before: 1700000000, "n x": "a=b" }], "GET",
    "/api/bars?symbol=EURUSD&tf=M5&before=1700000000&n%20x=a%3Db"],
  ["barsRange", ["EURUSD", "D1", 10, 20], "POST", "/api/bars_range", { symbol: "EURUSD", tf: "D1", from: 10, to: 20 }],
  ["examples", [], "GET", "/api/examples"],
  ["check", ["plot(close)"], "POST", "/api/check", { script: "plot(close)" }],
  ["backtest", ["s", "EURUSD", "H1", { a: 1 }, { cash: 5 }, 2], "POST", "/api/backtest",
    { script: "s", symbol: "EURUSD", tf: "H1", inputs: { a: 1 }, settings: { cash: 5 }, part: 2 }],
  ["sweep", ["s", "EURUSD", "H1", { a: 1 }, "a", [1, 2], { cash: 5 }, 0], "POST", "/api/sweep",
    { script: "s", symbol: "EURUSD", tf: "H1", inputs: { a: 1 }, input: "a", values: [1, 2], settings: { cash: 5 }, part: 0 }],
  ["desk", [obj], "POST", "/api/desk", obj],
  ["models", [], "GET", "/api/models"],
  ["limits", [], "GET", "/api/limits"],
  ["modelRank", [], "GET", "/api/model-rank"],
  ["modelStats", [obj], "POST", "/api/model-stats", obj],
  ["auth", [], "GET", "/api/auth"],
  ["signIn", [], "POST", "/api/auth/start", {}],
  ["signOut", [], "POST", "/api/auth/signout", {}],
  ["control", [], "GET", "/api/control"],
  ["about", [], "GET", "/api/about"],
  ["quit", [], "POST", "/api/quit", {}],
  ["update", [], "GET", "/api/update"],
  ["updateDownload", [], "POST", "/api/update/download", {}],
  ["updateInstall", [], "POST", "/api/update/install", {}],
  ["uiStateLoad", [], "GET", "/api/ui-state"],
  ["uiStateSave", [obj], "POST", "/api/ui-state", obj],
  ["lens", [], "GET", "/api/lens"],
  ["lensRun", [obj], "POST", "/api/lens/run", obj],
  ["lensRead", [obj], "POST", "/api/lens/read", obj],
  ["lensScan", [], "POST", "/api/lens/scan", {}],
  ["lensInstall", [obj], "POST", "/api/lens/install", obj],
  ["gw", ["plans"], "POST", "/api/gw", { what: "plans" }],
  ["gw", ["plans", { page: 2, q: "x" }], "POST", "/api/gw", { what: "plans", page: 2, q: "x" }],
  ["openLink", ["https://example.com/a"], "POST", "/api/open", { url: "https://example.com/a" }],
  ["openEditor", ["s1"], "POST", "/api/editor/open", { strategy: "s1" }],
  ["openEditor", [null], "POST", "/api/editor/open", {}],
  ["showMain", [], "POST", "/api/main/show", {}],
  ["qr", ["otpauth://x"], "POST", "/api/qr", { text: "otpauth://x" }],
  ["pairKey", ["a_b-c"], "GET", "/api/pair/key?room=a_b-c"],
  ["savePairKey", ["a_b-c", null], "POST", "/api/pair/key", { room: "a_b-c", key: null }],
  ["pluginStage", ["<p>hi</p>"], "POST", "/api/plugin/stage", { html: "<p>hi</p>" }],
  ["extract", [obj], "POST", "/api/extract", obj],
  ["reviews", [obj], "POST", "/api/reviews", obj],
  ["crash", [obj], "POST", "/api/crash", obj],
  ["crashPending", [], "GET", "/api/crash/pending"],
  ["sync", [obj], "POST", "/api/sync", obj],
  ["usage", [obj], "POST", "/api/usage", obj],
  ["feedback", [obj], "POST", "/api/feedback", obj],
  ["system", [], "GET", "/api/system"],
  ["systemInstall", [], "POST", "/api/system/install", {}],
  ["ws", [], "GET", "/api/ws"],
  ["wsPick", [], "POST", "/api/ws/pick", {}],
  ["wsCall", ["/api/ws/file/read", obj], "POST", "/api/ws/file/read", obj],
  ["mt5Terminals", [], "GET", "/api/mt5/terminals"],
  ["mt5Save", [obj], "POST", "/api/mt5/credentials", obj],
  ["accounts", [], "GET", "/api/accounts"],
  ["scanTerminals", [], "GET", "/api/accounts/scan"],
  ["addAccount", [obj], "POST", "/api/accounts/add", obj],
  ["removeAccount", ["a1"], "POST", "/api/accounts/remove", { id: "a1" }],
  ["selectAccount", ["a1"], "POST", "/api/accounts/select", { id: "a1" }],
  ["peekAccount", ["a1"], "POST", "/api/accounts/peek", { id: "a1" }],
  ["reconnectAccount", ["a1"], "POST", "/api/accounts/reconnect", { id: "a1" }],
  ["openAccount", ["a1"], "POST", "/api/accounts/open", { id: "a1" }],
  ["closeAccount", ["a1"], "POST", "/api/accounts/close", { id: "a1" }],
  ["autostartAccounts", [["a1", "a2"]], "POST", "/api/accounts/autostart", { ids: ["a1", "a2"] }],
  ["ai", ["chat", { v: 1 }, [{ role: "user", content: "hi" }]], "POST", "/api/ai",
    { task: "chat", vars: { v: 1 }, messages: [{ role: "user", content: "hi" }] }],
];

test("every client method makes its request", async () => {
  for (const [name, args, method, path, body = null] of REQUESTS) {
    const bridge = fakeBridge(() => ({ bars: [], examples: [] }));
    const client = createClient({ host: () => bridge });
    await client[name](...args);
    assert.deepEqual(bridge.requests, [{ method, path, body }], name);
  }
  const covered = new Set(REQUESTS.map(([name]) => name));
  const rest = Object.keys(api).filter((name) => !covered.has(name)).sort();
  assert.deepEqual(rest, ["ahead", "aheadDone", "aiStop", "pick", "stream"], "a method without a row in the table");
});

test("reads sent ahead: one request each, taken by as many callers as announced, then asked again", async () => {
  let n = 0;
  const bridge = fakeBridge((method, path) => {
    if (path === "/api/lens") throw "lens is down";
    return { path, n: ++n };
  });
  const client = createClient({ host: () => bridge });
  client.ahead((a) => [a.about(), a.about(), a.info(), a.lens()]);
  assert.deepEqual(bridge.requests.map((r) => r.path), ["/api/about", "/api/info", "/api/lens"], "sent at once, the same path once");
  assert.deepEqual([await client.info(), await client.about(), await client.about()], [
    { path: "/api/info", n: 2 },
    { path: "/api/about", n: 1 },
    { path: "/api/about", n: 1 },
  ]);
  assert.equal(bridge.requests.length, 3, "the announced callers asked nothing");
  assert.deepEqual(await client.about(), { path: "/api/about", n: 3 }, "a caller beyond those announced asks");
  await assert.rejects(client.lens(), (e) => e === "lens is down", "a failed read fails its caller");
  client.ahead((a) => a.barsPage("EURUSD", "M15", { only: "cache" }));
  assert.deepEqual(await client.barsPage("EURUSD", "M15", { only: "cache" }), { path: "/api/bars?symbol=EURUSD&tf=M15&only=cache", n: 4 }, "bars reads too");
  client.ahead((a) => a.account());
  client.aheadDone();
  assert.deepEqual(await client.account(), { path: "/api/account", n: 6 }, "a read no caller took is not kept");
});

test("replies: what resolves, and host failures pass through unchanged", async () => {
  const bridge = fakeBridge((method, path) => {
    if (path.startsWith("/api/bars?")) return { bars: [1, 2], more: true };
    if (path === "/api/bars_range") return { ok: true, bars: [3] };
    if (path === "/api/examples") return { examples: ["e"] };
    if (path === "/api/about") return { version: "0.3.0" };
    throw "unknown call " + method + " " + path;
  });
  const client = createClient({ host: () => bridge });
  assert.deepEqual(await client.bars("X", "H1"), [1, 2]);
  assert.deepEqual(await client.barsPage("X", "H1"), { bars: [1, 2], more: true });
  assert.deepEqual(await client.barsRange("X", "H1", 1, 2), [3]);
  assert.deepEqual(await client.examples(), ["e"]);
  assert.deepEqual(await client.about(), { version: "0.3.0" });
  await assert.rejects(client.info(), (e) => e === "unknown call GET /api/info");
  const handlers = { up() {} };
  assert.equal(client.stream(handlers).streamed, handlers, "stream is the bridge's own");
});

test("barsRange turns ok false into a failure with the reply's error", async () => {
  const bridge = fakeBridge(() => ({ ok: false, error: "no bars for that range" }));
  const client = createClient({ host: () => bridge });
  await assert.rejects(client.barsRange("X", "H1", 5, 1), { message: "no bars for that range" });
});

test("the shared client sees a bridge installed after import, and members replaced at run time", async () => {
  const bridge = fakeBridge(() => ({ ok: true }));
  globalThis.__TOVIK_HOST__ = bridge;
  const pick = api.pick;
  try {
    api.pick = (task) => ({ model: `m-${task}` });
    await api.ai("chat", {}, []);
    await api.quit();
    assert.deepEqual(bridge.requests, [
      { method: "POST", path: "/api/ai", body: { task: "chat", vars: {}, messages: [], model: "m-chat" } },
      { method: "POST", path: "/api/quit", body: {} },
    ]);
  } finally {
    api.pick = pick;
    delete globalThis.__TOVIK_HOST__;
  }
});

test("invisible characters are removed, visible neighbours stay", () => {
  const invisible = "\u200B\u200C\u200D\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2060\u2061\u2062\u2063\u2064\uFEFF";
  const neighbours = "\u200A\u2010\u2029\u202F\u205F\u2065\uFEFE";
  assert.equal(stripInvisible(`a${invisible}b${neighbours}c`), `ab${neighbours}c`);
  assert.equal(stripInvisible(invisible), "");
});

test("request ids: eight characters of [0-9a-z], unbiased draws", () => {
  for (let i = 0; i < 200; i++) assert.match(makeRequestId(), /^[0-9a-z]{8}$/);
  // Bytes 252..255 would favour the first four characters: they are drawn again.
  const bytes = [255, 252, 0, 35, 36, 251, 253, 71, 10, 1, 2];
  let calls = 0;
  const id = makeRequestId((n) => {
    calls++;
    return Uint8Array.from({ length: n }, (_, i) => bytes[(calls - 1) * n + i] ?? 254);
  });
  assert.equal(id, "0z0zza12");
});

test("ai streaming: own deltas and statuses only, cleaned, and the subscription always ends", async () => {
  let events;
  const bridge = fakeBridge((method, path, body) => {
    for (const e of events(body.req)) for (const h of bridge.aiHandlers) h(e);
    if (body.fail) throw "The assistant is not available.";
    return {
      text: "hel\u200Blo\uFEFF",
      tool_calls: [{ function: { name: "f", arguments: '{"a":"\u200D1"}' } }, { function: { arguments: { keep: "\u200B" } } }, null],
      model: "m\u200B",
    };
  });
  const client = createClient({ host: () => bridge, requestId: () => "abc12345" });
  client.pick = () => ({ model: "picked", tier: 1 });
  events = (req) => [
    { req, delta: "he" },
    { req: "other123", delta: "crossed" },
    { req, delta: "\u200B\u2060" },
    { req, delta: "" },
    { req, status: "thinking" },
    { req, status: "" },
    { req: "other123", status: "no" },
    { req, delta: "l\u200Flo" },
  ];
  const deltas = [];
  const statuses = [];
  const run = {};
  const reply = await client.ai("chat", { x: 1 }, ["m"], {
    onDelta: (d) => deltas.push(d),
    onStatus: (s) => statuses.push(s),
    run,
    model: "mine",
  });
  assert.deepEqual(deltas, ["he", "", "llo"]);
  assert.deepEqual(statuses, ["thinking"]);
  assert.equal(run.req, "abc12345");
  assert.deepEqual(bridge.requests, [
    {
      method: "POST",
      path: "/api/ai",
      body: { task: "chat", vars: { x: 1 }, messages: ["m"], model: "mine", tier: 1, req: "abc12345" },
    },
  ]);
  assert.equal(reply.text, "hello");
  assert.equal(reply.tool_calls[0].function.arguments, '{"a":"1"}');
  assert.deepEqual(reply.tool_calls[1].function.arguments, { keep: "\u200B" });
  assert.equal(reply.model, "m\u200B", "only the answer text and tool arguments are cleaned");
  assert.equal(bridge.ended, 1);

  events = () => [];
  await assert.rejects(
    client.ai("chat", {}, [], { onStatus: () => {}, fail: true }),
    (e) => e === "The assistant is not available.",
  );
  assert.equal(bridge.ended, 2, "a failed call ends its subscription too");
});

test("ai without callbacks or without onAi is one plain post", async () => {
  const bridge = fakeBridge(() => ({ text: "a\u200Bb" }));
  const client = createClient({ host: () => bridge });
  assert.deepEqual(await client.ai("t", null, [], { run: {} }), { text: "ab" });
  delete bridge.onAi;
  assert.deepEqual(await client.ai("t", null, [], { onDelta: () => {} }), { text: "ab" });
  assert.deepEqual(bridge.aiHandlers, []);
  assert.deepEqual(bridge.requests.map((r) => r.body), [
    { task: "t", vars: null, messages: [] },
    { task: "t", vars: null, messages: [] },
  ]);

  const fetched = [];
  const dev = createDevTransport({
    fetch: async (path, init) => {
      fetched.push([path, JSON.parse(init.body)]);
      return { ok: true, json: async () => ({ text: "\uFEFFc" }) };
    },
  });
  const plain = createClient({ host: () => undefined, dev });
  assert.deepEqual(await plain.ai("t", {}, [], { onDelta: () => {} }), { text: "c" });
  assert.deepEqual(fetched, [["/api/ai", { task: "t", vars: {}, messages: [] }]]);
});

test("aiStop: nothing without an id or a bridge, null on failure", async () => {
  const bridge = fakeBridge((m, p, body) => {
    if (body.req === "bad") throw "gone";
    return { ok: true };
  });
  const client = createClient({ host: () => bridge });
  assert.equal(await client.aiStop(), undefined);
  assert.equal(await client.aiStop(""), undefined);
  assert.deepEqual(bridge.requests, []);
  assert.deepEqual(await client.aiStop("abc12345"), { ok: true });
  assert.equal(await client.aiStop("bad"), null);
  assert.deepEqual(bridge.requests.map((r) => [r.path, r.body]), [
    ["/api/ai/stop", { req: "abc12345" }],
    ["/api/ai/stop", { req: "bad" }],
  ]);

  let fetched = 0;
  const plain = createClient({ host: () => null, dev: createDevTransport({ fetch: async () => fetched++ }) });
  assert.equal(await plain.aiStop("abc12345"), undefined);
  assert.equal(fetched, 0);
});

test("development transport: request forms and the error text", async () => {
  const seen = [];
  let status = 200;
  let body = "";
  const dev = createDevTransport({
    fetch: async (path, init) => {
      seen.push([path, init]);
      return { ok: status >= 200 && status < 300, status, text: async () => body, json: async () => ({ fine: true }) };
    },
  });
  const client = createClient({ host: () => undefined, dev });
  assert.deepEqual(await client.about(), { fine: true });
  assert.deepEqual(await client.desk(undefined), { fine: true });
  await client.removeAccount("a1");
  assert.deepEqual(seen, [
    ["/api/about", { cache: "no-store" }],
    ["/api/desk", { method: "POST", headers: { "content-type": "application/json" }, body: "null" }],
    ["/api/accounts/remove", { method: "POST", headers: { "content-type": "application/json" }, body: '{"id":"a1"}' }],
  ]);
  // The host's text is the message, as the window's rejection; the status goes along.
  for (const [code, text, call, message] of [
    [500, "unknown call GET /api/info\n", () => client.info(), "unknown call GET /api/info"],
    [403, "forbidden", () => client.quit(), "forbidden"],
    [400, "Account number should be digits only.", () => client.mt5Save({}), "Account number should be digits only."],
    [500, "", () => client.info(), "/api/info: 500"],
    [404, "", () => client.bars("A B", "H1"), "/api/bars?symbol=A%20B&tf=H1: 404"],
  ]) {
    status = code;
    body = text;
    await assert.rejects(call(), (e) => e instanceof CallError && e.message === message && e.status === code, message);
  }
});

test("development transport stream: the event source, its types, up, down and stop", () => {
  const sources = [];
  const dev = createDevTransport({
    openEventSource: (url) => {
      const source = {
        url,
        listeners: {},
        closed: 0,
        addEventListener(type, fn) {
          (source.listeners[type] ||= []).push(fn);
        },
        close: () => source.closed++,
      };
      sources.push(source);
      return source;
    },
  });
  const client = createClient({ host: () => undefined, dev });
  const seen = [];
  const stop = client.stream({
    tick: (d) => seen.push(["tick", d]),
    pair: (d) => seen.push(["pair", d]),
    up: () => seen.push(["up"]),
    down: () => seen.push(["down"]),
  });
  const [source] = sources;
  assert.equal(source.url, "/api/stream");
  assert.deepEqual(Object.keys(source.listeners).sort(), [...STREAM_EVENT_TYPES].sort());
  assert.deepEqual(STREAM_EVENT_TYPES.slice().sort(), ["account", "accounts", "bar", "desk", "jobs", "pair", "status", "tick"]);
  source.onopen();
  source.listeners.tick[0]({ data: '{"bid":1.5}' });
  source.listeners.desk[0]({ data: "{}" }); // registered, but no handler given
  source.listeners.pair[0]({ data: "null" });
  source.onerror();
  assert.deepEqual(seen, [["up"], ["tick", { bid: 1.5 }], ["pair", null], ["down"]]);
  stop();
  assert.equal(source.closed, 1);
});

// Timers the test moves by hand.
function handTimers() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    setTimeout: (fn, ms) => (due.set(next, [now + ms, fn]), next++),
    clearTimeout: (id) => due.delete(id),
    advance(ms) {
      now += ms;
      for (const [id, [at, fn]] of [...due]) if (at <= now) (due.delete(id), fn());
    },
    get pending() {
      return due.size;
    },
  };
}
const settle = () => new Promise((r) => setImmediate(r));

test("the browser transport lets at most three connection-holding calls out at once; short calls never wait for them", async () => {
  const sent = [];
  const fetch = (path, init) =>
    new Promise((resolve) => sent.push({ path, init, answer: (v) => resolve({ ok: true, json: async () => v }) }));
  const dev = createDevTransport({ fetch });
  const client = createClient({ host: () => null, dev });
  const jobs = [1, 2, 3, 4, 5].map((n) => client.backtest(`s${n}`, "EURUSD", "H1"));
  client.sweep("s", "EURUSD", "H1", {}, "a", [1]);
  await settle();
  assert.equal(sent.length, 3);
  const bars = client.bars("GBPUSD", "H1");
  const info = client.info();
  await settle();
  assert.deepEqual(sent.slice(3).map((r) => r.path), ["/api/bars?symbol=GBPUSD&tf=H1", "/api/info"]);
  sent[3].answer({ bars: [[1, 2, 3, 4, 5, 6, 0]] });
  sent[4].answer({ mode: "sample" });
  assert.deepEqual(await bars, [[1, 2, 3, 4, 5, 6, 0]]);
  assert.deepEqual(await info, { mode: "sample" });
  // A held call that ends lets the next one out, in the order they were asked.
  sent[1].answer({ ok: true, n: 2 });
  assert.deepEqual(await jobs[1], { ok: true, n: 2 });
  await settle();
  assert.equal(sent.length, 6);
  assert.equal(JSON.parse(sent[5].init.body).script, "s4");
  for (const path of ["/api/ai", "/api/gw", "/api/lens/run", "/api/ws/run"]) {
    assert.equal(dev.lane.busy, 3, path);
    dev.post(path, {});
  }
  assert.equal(dev.lane.queued, 6);
  // A script's check is short and awaited by the lab: it does not take a turn.
  dev.post("/api/check", {});
  assert.equal(sent.at(-1).path, "/api/check");
});

test("a bars read that does not answer in 20 s is asked once more quietly, then fails with the sentence", async () => {
  const timers = handTimers();
  const asked = [];
  const dev = {
    get: (path, { signal } = {}) =>
      new Promise((resolve, reject) => {
        asked.push({ path, signal, resolve });
        signal.addEventListener("abort", () => reject(new Error("aborted")));
      }),
  };
  const client = createClient({ host: () => null, dev, timers });
  const first = client.barsPage("GBPUSD", "H1");
  let failure = null;
  first.catch((e) => (failure = e));
  timers.advance(19999);
  await settle();
  assert.equal(asked.length, 1);
  timers.advance(1);
  await settle();
  assert.equal(asked.length, 2, "one quiet retry");
  assert.equal(asked[0].signal.aborted, true, "the read given up on lets its connection go");
  assert.equal(failure, null);
  timers.advance(20000);
  await settle();
  assert.ok(failure instanceof NoAnswer);
  assert.equal(failure.message, "the program did not answer in 20 s.");
  assert.equal(asked.length, 2);
  assert.equal(timers.pending, 0);

  // An answer to the retry is the reply; a rejection is not retried.
  const second = client.bars("GBPUSD", "H1");
  timers.advance(20000);
  await settle();
  asked[3].resolve({ bars: [[1]] });
  assert.deepEqual(await second, [[1]]);
  let calls = 0;
  await assert.rejects(
    patiently(async () => {
      calls++;
      throw new CallError("unknown symbol XX", 500);
    }, 20000, { timers }),
    /unknown symbol XX/,
  );
  assert.equal(calls, 1);
});
