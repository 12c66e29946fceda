// The model picker's rules with a scripted assistant call: candidates from the ranking, the
// fallbacks of a chosen model and of Auto, pictures dropped for a retry, outcomes and the ring.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { makePicker, ringOf } from "../../../ui/markets/src/assistant/picker-core.js";

function memoryStore(init = {}) {
  const m = new Map(Object.entries(init));
  return { get: (k, d) => (m.has(k) ? structuredClone(m.get(k)) : d), set: (k, v) => m.set(k, structuredClone(v)) };
}

const CATALOGUE = {
  ai: true,
  models: [
    { id: "m-a", name: "Model A", thinking: ["low", "high"] },
    { id: "m-b", name: "Model B" },
    { id: "m-c", name: "Model C" },
    { id: "m-sick", name: "Sick", degraded: true },
  ],
};

// A picker whose assistant call answers from `script` (model -> replies in order) and logs calls.
function setup({ rank, store = memoryStore(), script = {} } = {}) {
  const calls = [];
  const api = { modelStats: async () => ({ ok: true }) };
  const p = makePicker({ api, store });
  p.setCatalogue(CATALOGUE);
  if (rank) p.setRank({ ok: true, kinds: rank });
  const ai = p.wrap(async (task, vars, messages, options) => {
    calls.push({ model: options.model, options, messages });
    const queue = script[options.model] || [];
    const r = queue.length ? queue.shift() : { ok: true, text: "fine", model: options.model };
    if (r.stream && options.onDelta) options.onDelta(r.stream);
    return r;
  });
  return { p, ai, calls, store };
}

const picture = [{ role: "user", content: [{ type: "text", text: "see" }, { type: "image_url", image_url: { url: "data:image/png;base64,AA" } }] }];

describe("model picker", () => {
  test("candidates: the ranked three in the catalogue, not degraded, then auto", () => {
    assert.deepEqual(setup().p.candidates("chat"), ["auto"]);
    const { p } = setup({ rank: { chat: [{ model: "m-sick" }, { model: "gone" }, { model: "m-b" }, { model: "m-b" }, { model: "m-a" }, { model: "m-c" }] } });
    assert.deepEqual(p.candidates("chat"), ["m-b", "m-a", "m-c", "auto"]);
    assert.deepEqual(p.candidates("coder"), ["m-b", "m-a", "m-c", "auto"], "a kind without a list uses chat's");
    assert.equal(p.autoNow("chat"), "Model B");
    assert.equal(p.setRank([]), false);
  });

  test("with no ranking Auto tries only auto", async () => {
    const { ai, calls } = setup({ script: { auto: [{ ok: false, status: 503, error: "down" }] } });
    const r = await ai("chat", {}, [], {});
    assert.equal(r.status, 503);
    assert.deepEqual(calls.map((c) => c.model), ["auto"]);
  });

  test("a chosen model: 401 stays, 503 falls back to the first ranked one", async () => {
    const rank = { chat: [{ model: "m-b" }, { model: "m-c" }] };
    let s = setup({ rank, script: { "m-a": [{ ok: false, status: 401, error: "Sign in again." }] } });
    s.p.set("chat", { model: "m-a" });
    let r = await s.ai("chat", {}, [], {});
    assert.equal(r.error, "Sign in again.");
    assert.deepEqual(s.calls.map((c) => c.model), ["m-a"]);

    s = setup({ rank, script: { "m-a": [{ ok: false, status: 503, error: "busy" }] } });
    s.p.set("chat", { model: "m-a" });
    const statuses = [];
    r = await s.ai("chat", {}, [], { onStatus: (t) => statuses.push(t) });
    assert.equal(r.ok, true);
    assert.equal(r.model, "m-b");
    assert.equal(r.fallback, "Model A was not available, so Model B answered.");
    assert.deepEqual(statuses, ["Model A is not available right now, trying another model"]);

    s = setup({ rank, script: { "m-a": [{ ok: false, status: 500, error: "x" }], "m-b": [{ ok: false, status: 502 }], "m-c": [{ ok: false, status: 504 }], auto: [{ ok: false, status: 503 }] } });
    s.p.set("chat", { model: "m-a" });
    r = await s.ai("chat", {}, [], {});
    assert.equal(r.error, "No model is available right now. Try again in a minute, or pick another model.");
    assert.equal(r.status, 500);
  });

  test("a reply that streamed text and then failed is returned unchanged", async () => {
    const s = setup({ rank: { chat: [{ model: "m-b" }] }, script: { "m-a": [{ ok: false, status: 503, error: "cut", stream: "Half" }] } });
    s.p.set("chat", { model: "m-a" });
    const r = await s.ai("chat", {}, [], { onDelta: () => {} });
    assert.deepEqual(r, { ok: false, status: 503, error: "cut", stream: "Half" });
    assert.equal(s.calls.length, 1);
  });

  test("Auto with a picture: a 413 retries without it and the status names both models", async () => {
    const s = setup({ rank: { chat: [{ model: "m-b" }, { model: "m-c" }] }, script: { "m-b": [{ ok: false, status: 413, error: "too big" }] } });
    const statuses = [];
    const r = await s.ai("chat", {}, picture, { onStatus: (t) => statuses.push(t) });
    assert.equal(r.ok, true);
    assert.equal(r.fallback, "Model B did not answer, so Model C answered.");
    assert.deepEqual(statuses, ["Model B did not answer with the picture, trying Model C without it"]);
    assert.equal(s.calls[0].options.first_byte_s, 100);
    assert.equal(s.calls[1].options.first_byte_s, 30);
    assert.ok(!s.calls[1].messages[0].content.some((p) => p.type === "image_url"));
    assert.match(s.calls[1].messages[0].content.at(-1).text, /^\[The picture could not be read this time\./);
    const noPic = setup({ rank: { chat: [{ model: "m-b" }, { model: "m-c" }] }, script: { "m-b": [{ ok: false, status: 413 }] } });
    await noPic.ai("chat", {}, [], {});
    assert.deepEqual(noPic.calls.map((c) => c.model), ["m-b"], "an ending status without pictures stops Auto");
    const onlyAuto = setup();
    await onlyAuto.ai("chat", {}, [], {});
    assert.ok(!("first_byte_s" in onlyAuto.calls[0].options), "auto itself has no first-byte limit");
  });

  test("choices: recent models stay unique and at most six; outcomes skip auto", async () => {
    const { p, ai, store } = setup();
    for (const id of ["m-a", "m-b", "m-a", "x1", "x2", "x3", "x4", "x5"]) p.set("chat", { model: id });
    assert.deepEqual(store.get("mdlRecent"), ["x5", "x4", "x3", "x2", "x1", "m-a"]);
    p.set("chat", { model: "m-a" });
    await ai("chat", {}, [], {});
    p.set("chat", { model: "auto" });
    await ai("chat", {}, [], {});
    assert.deepEqual(p.outcomes.map((o) => [o.model, o.kind, o.ok]), [["m-a", "chat", true]]);
  });

  test("the usage ring: 40 of 50 is 80 % in the warning look", () => {
    assert.deepEqual(ringOf({ used: 40, limit: 50 }), { pct: 80, look: "warn" });
    assert.deepEqual(ringOf({ used: 48, limit: 50 }), { pct: 96, look: "full" });
    assert.deepEqual(ringOf({ used: 90, limit: 50 }), { pct: 100, look: "full" });
    assert.deepEqual(ringOf({ used: 5, limit: 0 }), { pct: 0, look: "" });
  });
});
