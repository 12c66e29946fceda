// POST "/api/ai" and "/api/ai/stop" end to end: streamed pieces as "markets:ai", tool calls merged
// by index, and every failure the fake cloud can script ending in its sentence.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startPair, signIn, sleep } from "./pair.mjs";

let pair;
let events;
before(async () => {
  pair = await startPair();
  events = pair.events();
  await events.ready;
});
after(async () => {
  events.close();
  await pair.stop();
});

const chunk = (delta, extra = {}) => ({ json: { choices: [{ index: 0, delta, ...extra }] } });
const tasks = () => pair.cloud.log.filter((r) => r.path === "/v1/markets/task");

test("signed out, the model is not asked", async () => {
  const r = await pair.post("/api/ai", { task: "BAD-name" });
  assert.deepEqual(r, { ok: false, offline: true, error: "Sign in with Tovik to use the model." });
  assert.equal(tasks().length, 0);
});

test("a streamed answer reaches the page piece by piece and ends in one reply", async () => {
  await signIn(pair);
  pair.cloud.reset();
  const reply = await pair.post("/api/ai", {
    task: "chat", req: "abc12345", vars: { lang: "en" }, effort: "HIGH", model: "",
    messages: [{ role: "user", content: "Hi" }],
  });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.text, "Hello from the fake cloud.");
  assert.equal(reply.model, "claude-opus-4.8");
  assert.deepEqual(reply.usage, { prompt_tokens: 12, completion_tokens: 5 });
  assert.equal(reply.wire.end, "stop");
  assert.equal(typeof reply.wire.first_byte_ms, "number");
  assert.ok(!("cut_off" in reply) && !("tool_calls" in reply));
  await events.waitFor((e) => e.event === "markets:ai" && e.data.delta === " cloud.");
  const pieces = events.of("markets:ai").filter((e) => e.req === "abc12345");
  assert.deepEqual(pieces.map((p) => p.delta), ["Hello", " from", " the", " fake", " cloud."]);
  assert.ok(pieces.every((p) => Object.keys(p).sort().join() === "delta,req"));

  const [sent] = tasks();
  assert.equal(sent.headers["tovik-client"], "tovik-markets/0.3.0");
  assert.match(sent.headers.authorization, /^Bearer tvk_/);
  assert.deepEqual(sent.body.stream_options, { include_usage: true });
  assert.equal(sent.body.stream, true);
  assert.equal(sent.body.model, "claude-opus-4.8");
  assert.ok(!("reasoning_effort" in sent.body));
  assert.deepEqual(sent.body.vars, { lang: "en" });
  assert.deepEqual(sent.body.messages, [{ role: "user", content: "Hi" }]);
});

test("tool calls arrive merged by index; the history is bounded before it leaves", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", {
    events: [
      chunk({ tool_calls: [{ index: 1, id: "tc_b", function: { name: "get_", arguments: "{\"sym" } }] }),
      chunk({ tool_calls: [{ index: 1, function: { name: "quote", arguments: "bol\":\"EURUSD\"}" } }] }),
      chunk({ tool_calls: [{ index: 99, id: "dropped", function: { name: "x" } }] }),
      chunk({}, { finish_reason: "tool_calls" }),
    ],
    done: true,
  });
  const messages = [];
  for (let i = 0; i < 30; i++) messages.push({ role: i % 2 ? "assistant" : "user", content: `m${i}` });
  const reply = await pair.post("/api/ai", { task: "chat", messages, effort: "low" });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.deepEqual(reply.tool_calls, [
    { id: "call_0", type: "function", function: { name: "", arguments: "" } },
    { id: "tc_b", type: "function", function: { name: "get_quote", arguments: "{\"symbol\":\"EURUSD\"}" } },
  ]);
  assert.equal(reply.wire.end, "tool_calls");
  const sent = tasks()[0].body;
  assert.equal(sent.reasoning_effort, "low");
  assert.equal(sent.messages.length, 24);
  assert.deepEqual(sent.messages[0], { role: "user", content: "m6" });
});

test("every scripted failure ends in its sentence", async () => {
  const html = { status: 500, headers: { "content-type": "text/html" }, body: "<html>down</html>" };
  const cases = [
    { name: "401 with a message", script: [{ status: 401, json: { error: { message: "  Key revoked.  " } } }], status: 401, error: "Key revoked." },
    { name: "401 without a message", script: [{ status: 401, body: "" }], status: 401, error: "Your Tovik sign-in is no longer valid. Sign in again." },
    { name: "402", script: [{ status: 402, body: "" }], status: 402, error: "Out of Tovik credits for this model." },
    { name: "429 JSON", script: [{ status: 429, json: { error: "Slow down." } }], status: 429, error: "Slow down.", end: "error", firstByte: null },
    { name: "500 HTML", script: [html], status: 500, error: "The Tovik Gateway had a problem (HTTP 500). Try again later." },
    { name: "502 plain text", script: [{ status: 502, body: "bad upstream" }], status: 502, error: "bad upstream" },
    { name: "error chunk", script: [{ events: [chunk({ content: "Par" }), { json: { error: { message: "Model overloaded." } } }], end: "hold" }], status: 502, error: "Model overloaded." },
    { name: "closed before answering", script: [{ close: true }, { close: true }], status: 1, error: "The connection to the Tovik Gateway dropped. Try again." },
    { name: "dropped before any text", script: [{ events: [{ raw: ": keep-alive\n\n" }], end: "destroy" }], status: 1, error: "The connection to the Tovik Gateway dropped. Try again.", end: "cut" },
    { name: "404", script: [{ status: 404, json: { error: "no such task" } }], status: 404, error: "Tovik is being updated on our side for this. Try again in a few minutes.", noWire: true },
    { name: "200 without a stream or a message", script: [{ status: 200, json: { id: "x" } }], status: 200, error: "The Tovik Gateway had a problem (HTTP 200). Try again later." },
  ];
  for (const c of cases) {
    pair.cloud.reset();
    pair.cloud.script("POST /v1/markets/task", ...c.script);
    const r = await pair.post("/api/ai", { task: "worker_1" });
    assert.equal(r.ok, false, c.name);
    assert.equal(r.status, c.status, c.name);
    assert.equal(r.error, c.error, c.name);
    assert.equal(r.model, "claude-opus-4.8", c.name);
    if (c.noWire) assert.equal(r.wire, null, c.name);
    if (c.end) assert.equal(r.wire.end, c.end, c.name);
    if (c.firstByte === null) assert.equal(r.wire.first_byte_ms, null, c.name);
  }
});

test("answers that stop early keep what arrived and say how they ended", async () => {
  const cases = [
    { name: "cut mid-answer", script: { events: [chunk({ content: "Half an" }), chunk({ content: " answer" })], end: "destroy" }, text: "Half an answer", cut: "cut" },
    { name: "length", script: { events: [chunk({ content: "Long" }, { finish_reason: "length" })], done: true }, text: "Long", cut: "length" },
    { name: "no [DONE], no reason", script: { events: [chunk({ content: "x" })] }, text: "x", cut: "cut" },
    { name: "[DONE] and a gateway that never closes", script: { events: [chunk({ content: "y" })], done: true, end: "hold" }, text: "y", end: "done" },
    { name: "a plain 200 answer", script: { status: 200, json: { model: "m2", choices: [{ message: { content: "plain" } }], usage: null } }, text: "plain", end: "error" },
  ];
  for (const c of cases) {
    pair.cloud.reset();
    pair.cloud.script("POST /v1/markets/task", c.script);
    const r = await pair.post("/api/ai", { task: "chat" });
    assert.equal(r.ok, true, c.name + " " + JSON.stringify(r));
    assert.equal(r.text, c.text, c.name);
    assert.equal(r.cut_off, c.cut, c.name);
    if (c.end) assert.equal(r.wire.end, c.end, c.name);
  }
});

test("a 400 for a task with tools is sent once more without them, and only then", async () => {
  const cases = [
    { name: "tools refused", body: { task: "chat", vars: { a: 1 } }, script: [{ status: 400, json: { error: { message: "bad tools" } } }], calls: 2, ok: true },
    { name: "unknown task", body: { task: "chat", vars: {} }, script: [{ status: 400, json: { error: { code: "unknown_task", message: "?" } } }], calls: 1, error: "Tovik is being updated on our side for this. Try again in a few minutes." },
    { name: "vars not an object: the same request", body: { task: "chat", vars: 7 }, script: [{ status: 400, json: { error: "bad" } }], calls: 1, error: "bad" },
    { name: "no tools asked", body: { task: "chat", vars: { tools: false } }, script: [{ status: 400, json: { error: "bad" } }], calls: 1, error: "bad" },
    { name: "a task without tools", body: { task: "summary", vars: {} }, script: [{ status: 400, json: { error: "bad" } }], calls: 1, error: "bad" },
  ];
  for (const c of cases) {
    pair.cloud.reset();
    pair.cloud.script("POST /v1/markets/task", ...c.script);
    const r = await pair.post("/api/ai", c.body);
    assert.equal(tasks().length, c.calls, c.name);
    if (c.ok) {
      assert.equal(r.ok, true, c.name);
      assert.equal(tasks()[1].body.vars.tools, false, c.name);
      assert.equal(tasks()[1].body.vars.a, 1, c.name);
    } else {
      assert.equal(r.error, c.error, c.name);
    }
  }
});

test("stop ends a running answer at once; a second stop finds nothing", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", {
    events: [chunk({ content: "first" }), chunk({ content: "late" }, {}), chunk({ content: "later" })],
    chunk_delay_ms: 3000,
    end: "hold",
  });
  pair.cloud.log.length = 0;
  const running = pair.post("/api/ai", { task: "chat", req: "stop0001" });
  await sleep(300);
  const t0 = Date.now();
  const stop = await pair.post("/api/ai/stop", { req: "stop0001" });
  assert.deepEqual(stop, { ok: true, stopped: true });
  const r = await running;
  assert.ok(Date.now() - t0 < 1500, "the answer ended soon after the stop");
  assert.deepEqual(r, { ok: false, stopped: true, model: "claude-opus-4.8", error: "Stopped." });
  assert.deepEqual(await pair.post("/api/ai/stop", { req: "stop0001" }), { ok: true, stopped: false });
  assert.deepEqual(await pair.post("/api/ai/stop", { req: 5 }), { ok: true, stopped: false });
});

test("no first byte within first_byte_s ends with 524", async () => {
  pair.cloud.reset();
  pair.cloud.script("POST /v1/markets/task", { hang: true });
  const t0 = Date.now();
  const r = await pair.post("/api/ai", { task: "chat", first_byte_s: 3 });
  const took = Date.now() - t0;
  assert.equal(r.status, 524);
  assert.equal(r.error, "The model did not start answering in time.");
  assert.equal(r.wire.end, "no_first_byte");
  assert.ok(took >= 4900 && took < 8000, `clamped to 5 s, took ${took} ms`);
});

test("bad task names are refused before the gateway is asked", async () => {
  pair.cloud.reset();
  for (const task of ["a".repeat(41), "Chat", "my-task", "", 7]) {
    const r = await pair.post("/api/ai", { task });
    assert.equal(r.ok, false);
    assert.equal(r.error, "unknown task " + (typeof task === "string" ? task : ""));
  }
  assert.equal(tasks().length, 0);
});
