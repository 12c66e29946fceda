import { describe, test } from "node:test";
import assert from "node:assert/strict";

const R = await import("../../../ui/markets/src/reports/reporters.js");

function memStore(init = {}) {
  const m = new Map(Object.entries(init));
  return { get: (k, d) => (m.has(k) ? m.get(k) : d), set: (k, v) => m.set(k, v), m };
}
// Timers run only when the test says so.
function fakeTimers() {
  const due = new Map();
  let n = 0;
  return { later: (fn) => (due.set(++n, fn), n), cancel: (h) => due.delete(h), fire() { const fns = [...due.values()]; due.clear(); return Promise.all(fns.map((f) => f())); }, get count() { return due.size; } };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("redaction", () => {
  test("user folders and e-mail addresses are masked", () => {
    const rows = [
      ["open c:\\users\\Anna.K\\AppData\\x failed", "open C:\\Users\\…\\AppData\\x failed"],
      ["at D:\\USERS\\bob tail", "at C:\\Users\\… tail"],
      ["/home/anna/.local/share/x.json", "/home/…/.local/share/x.json"],
      ["mail anna.k+fx@mail.example.co.uk now", "mail …@… now"],
      ["x".repeat(2500), "x".repeat(2000)],
    ];
    for (const [input, out] of rows) assert.equal(R.redact(input), out);
  });
});

describe("crash reports", () => {
  test("unset asks once and waits; the answer sends or forgets the queue", async () => {
    const store = memStore();
    const posts = [];
    let asked = 0;
    const timers = fakeTimers();
    const c = R.createCrashReporter({ store, post: async (p, b) => (posts.push(b), { ok: true }), ask: () => asked++, timers, page: () => "markets" });
    c.add({ kind: "window", msg: "a failed for me@example.com" });
    c.add({ kind: "window", msg: "a failed for me@example.com" });
    c.add({ kind: "app", msg: "b" });
    assert.equal(asked, 1);
    assert.equal(c.queued().length, 2);
    assert.equal(c.queued()[0].msg, "a failed for …@…");
    assert.equal(c.queued()[0].page, "markets");
    c.answer(true);
    await timers.fire();
    assert.equal(posts.length, 1);
    assert.deepEqual(posts[0].batch.map((x) => x.msg), ["a failed for …@…", "b"]);

    const off = R.createCrashReporter({ store: memStore(), post: async () => ({ ok: true }), timers: fakeTimers() });
    off.add({ msg: "x" });
    off.answer(false);
    assert.deepEqual(off.queued(), []);
    off.add({ msg: "y" });
    assert.deepEqual(off.queued(), [], "switched off, nothing queues");
  });

  test("batches of 10, put back on failure, and 20 a page load at most", async () => {
    const store = memStore({ shareCrashes: true });
    let fail = true;
    const posts = [];
    const c = R.createCrashReporter({ store, post: async (p, b) => (posts.push(b.batch.length), fail ? { ok: false, error: "not signed in" } : { ok: true }), timers: fakeTimers() });
    for (let i = 0; i < 25; i++) c.add({ msg: `e${i}` });
    assert.equal(c.queued().length, 25, "none sent yet, so none counted");
    await c.flush();
    assert.equal(c.queued().length, 25);
    assert.equal(c.queued()[0].msg, "e0");
    fail = false;
    await c.flush();
    await c.flush();
    assert.deepEqual(posts, [10, 10, 10]);
    assert.equal(c.add({ msg: "late" }), false, "20 sent: nothing more this load");
  });

  test("failed assistant replies worth reporting, and the host's crashes as panics", async () => {
    const c = R.createCrashReporter({ store: memStore({ shareCrashes: true }), post: async () => ({ ok: true }), timers: fakeTimers() });
    const skipped = [null, { ok: true }, { ok: false, stopped: true }, { ok: false, offline: true }, { ok: false, switched_off: true }, { ok: false, status: 429 }, { ok: false, status: 402 }, { ok: false, status: 401 }];
    for (const r of skipped) assert.equal(c.agentFailed(r, "chat"), false, JSON.stringify(r));
    assert.equal(c.agentFailed({ ok: false, status: 500, error: "upstream", model: "m1" }, "chat"), true);
    await c.pending(async () => ({ ok: true, crashes: [{ kind: "panic", msg: "index out of range", stack: "/home/anna/src/x.cpp:1", version: "0.3.0" }] }));
    await c.pending(async () => Promise.reject(new Error("down")));
    const q = c.queued();
    assert.deepEqual(q.map((x) => [x.kind, x.msg, x.stack, x.version]), [
      ["agent", "chat: upstream", "model m1", null],
      ["panic", "index out of range", "/home/…/src/x.cpp:1", "0.3.0"],
    ]);
  });
});

describe("review reports", () => {
  test("the tenth goes out at once, 50 a batch, 100 wait at most", async () => {
    const store = memStore();
    const batches = [];
    let ok = false;
    const timers = fakeTimers();
    const r = R.createReviewReporter({ store, post: async (p, b) => (batches.push(b.batch.length), { ok }), timers });
    for (let i = 0; i < 9; i++) r.add({ fix: i ? undefined : "use the stop", steps: Array.from({ length: 10 }, (_, k) => "s".repeat(50) + k) });
    assert.equal(batches.length, 0);
    assert.equal(timers.count, 1);
    const first = r.queued()[0];
    assert.equal(first.verdict, "fix");
    assert.equal(first.steps.length, 8);
    assert.equal(first.steps[0].length, 40);
    assert.equal(r.queued()[1].verdict, "ok");
    assert.equal(r.queued()[1].fix, null);
    r.add({});
    await settle();
    assert.deepEqual(batches, [10]);
    assert.equal(r.queued().length, 10, "put back");
    for (let i = 0; i < 120; i++) r.add({});
    await settle();
    assert.ok(r.queued().length <= 100);
    ok = true;
    await r.flush();
    assert.equal(batches.at(-1), 50);
  });
});

describe("usage", () => {
  test("the first report goes even empty, then only with something counted; failures keep the counts", async () => {
    const posts = [];
    let fail = false;
    const u = R.createUsageReporter({ store: memStore({ ofInterest: { heatmap: 1700000000000, rocket: 1700000000001 } }), post: async (p, b) => { if (fail) throw new Error("down"); posts.push(b); return { ok: false }; }, facts: () => ({ theme: "black" }) });
    assert.equal(await u.send(), true);
    assert.deepEqual(posts[0], { counters: {}, interest: ["heatmap"], errors: [], facts: { theme: "black" } });
    assert.equal(await u.send(), false);
    u.add("trade");
    u.add("trade");
    for (let i = 0; i < 12; i++) u.err("e" + i);
    fail = true;
    assert.equal(await u.send(), false);
    fail = false;
    u.add("trade");
    assert.equal(await u.send(), true);
    assert.deepEqual(posts[1].counters, { trade: 3 });
    assert.equal(posts[1].errors.length, 10);
    const off = R.createUsageReporter({ store: memStore({ shareUsage: false }), post: async () => assert.fail("sent") });
    assert.equal(await off.send(), false);
  });
});
