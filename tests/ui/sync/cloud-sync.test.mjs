import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createCloudSync, pageSources, syncLine } from "../../../ui/markets/src/sync/cloud-sync.js";
import { createSyncStore } from "../../../tools/fake-cloud/sync.mjs";

// A PC: its own store, the page's sources over it, and the host relay to one shared cloud store;
// `before` sees each request and may answer it instead.
function pc(cloud, { project = "default", key = "k1", before = () => {} } = {}) {
  const m = new Map();
  const store = { get: (k, d) => (m.has(k) ? structuredClone(m.get(k)) : d), set: (k, v) => (m.set(k, structuredClone(v)), true) };
  const told = [];
  const sync = async (body) => {
    const instead = await before(body);
    if (instead) return instead;
    const r = cloud.http(body.put === true ? "PUT" : "GET", `/api/markets/sync/${body.kind}`, body.put === true ? { base_rev: body.base_rev ?? null, data: body.data ?? null } : null, `Bearer ${key}`);
    return { ...structuredClone(r.json), status: r.status };
  };
  const cs = createCloudSync({ sync, store, sources: pageSources({ store, emit: (e) => told.push(e) }), emit: (e) => told.push(e), project: () => project, now: () => 1000 });
  store.set("cloudSync", true);
  return { store, cs, told, sync };
}
const strat = (id, updated, source = `s${updated}`) => ({ id, name: id, source, updated });
const puts = (log) => log.filter((b) => b.put === true);

describe("a sync run", () => {
  test("two PCs converge in one run each, and a deletion travels", async () => {
    const cloud = createSyncStore();
    const a = pc(cloud);
    const b = pc(cloud);
    a.store.set("strategies", [strat("a1", 5)]);
    a.store.set("tradeNotes", { "7:100": { text: "late entry", at: 3 } });
    b.store.set("strategies", [strat("b1", 6)]);
    b.store.set("workspaces", { main: { at: 2, panes: 4 } });
    b.store.set("library", { v: 1, strats: [{ id: "L", name: "Lib", at: 4, files: { "strategy.md": [{ at: 4, by: "you", text: "v1", n: 1 }] } }], props: [], grants: [], mem: {}, folders: [] });
    assert.equal((await a.cs.run()).ok, true);
    const s = await b.cs.run();
    assert.deepEqual(s, { at: 1000, ok: true, error: null });
    assert.deepEqual(b.store.get("strategies").map((x) => x.id), ["b1", "a1"], "local items first");
    assert.deepEqual(Object.keys(b.store.get("tradeNotes")), ["7:100"]);
    assert.deepEqual(b.told.filter((e) => e !== "sync"), ["strategies", "journal"], "only changed kinds are written back and announced");
    await a.cs.run();
    const byId = (l) => [...l].sort((x, y) => x.id.localeCompare(y.id));
    assert.deepEqual(byId(a.store.get("strategies")), byId(b.store.get("strategies")));
    for (const key of ["tradeNotes", "workspaces", "library"]) assert.deepEqual(a.store.get(key), b.store.get(key), key);

    // Deleted on B: the next runs drop it from the cloud and then from A.
    b.store.set("strategies", b.store.get("strategies").filter((x) => x.id !== "a1"));
    await b.cs.run();
    await a.cs.run();
    assert.deepEqual(a.store.get("strategies").map((x) => x.id), ["b1"]);
    // In step: a run reads and writes nothing back.
    const log = [];
    const quiet = pc(cloud, { before: (body) => log.push(body) });
    quiet.store.set("syncBase", a.store.get("syncBase"));
    for (const k of ["strategies", "tradeNotes", "workspaces", "library"]) quiet.store.set(k, a.store.get(k));
    await quiet.cs.run();
    assert.deepEqual(puts(log), []);
  });

  test("a conflict retries once; two in a row keep the base and say so", async () => {
    const cloud = createSyncStore();
    let conflicts = 0;
    // Another PC writes between this PC's read and its write, `conflicts` times.
    const before = (body) => {
      if (body.kind !== "strategies" || body.put !== true || conflicts <= 0) return;
      conflicts--;
      const now = cloud.http("GET", "/api/markets/sync/strategies", null, "Bearer k1").json;
      cloud.http("PUT", "/api/markets/sync/strategies", { base_rev: now.rev, data: [...(now.data || []), strat(`o${conflicts}`, 1)] }, "Bearer k1");
    };
    const a = pc(cloud, { before });
    a.store.set("strategies", [strat("a1", 5)]);
    conflicts = 1;
    assert.equal((await a.cs.run()).ok, true);
    assert.deepEqual(a.store.get("strategies").map((x) => x.id), ["a1", "o0"]);
    const rev = a.store.get("syncBase").strategies.rev;
    assert.equal(rev, cloud.http("GET", "/api/markets/sync/strategies", null, "Bearer k1").json.rev);

    a.store.set("strategies", [...a.store.get("strategies"), strat("a2", 7)]);
    conflicts = 2;
    const s = await a.cs.run();
    assert.equal(s.ok, false);
    assert.equal(s.error, "strategies changed on another PC meanwhile; it syncs on the next run");
    assert.equal(a.store.get("syncBase").strategies.rev, rev, "the base stays");
    assert.ok(a.store.get("strategies").some((x) => x.id === "a2"), "the local merge stays");
    assert.equal((await a.cs.run()).ok, true);
    assert.deepEqual(cloud.http("GET", "/api/markets/sync/strategies", null, "Bearer k1").json.data.map((x) => x.id).sort(), ["a1", "a2", "o0", "o1"]);
  });

  test("memory only in the default project; a failed kind ends only itself", async () => {
    const cloud = createSyncStore();
    const seen = [];
    const other = pc(cloud, { project: "desk2", before: (b) => seen.push(b.kind) });
    other.store.set("tovikNotes", [{ text: "Likes gold", at: 1 }]);
    await other.cs.run();
    assert.deepEqual([...new Set(seen)], ["strategies", "indicators", "journal", "layouts", "library"]);
    assert.equal(other.store.get("syncBase").memory, undefined);

    const refused = pc(cloud, { before: (b) => (b.kind === "indicators" ? { ok: false, error: "Sign in with Tovik to sync.", status: 401 } : null) });
    let s = await refused.cs.run();
    assert.deepEqual([s.ok, s.error], [false, "Sign in with Tovik to sync."]);
    assert.ok(!("indicators" in refused.store.get("syncBase")) && "library" in refused.store.get("syncBase"), "the kinds after it synced");

    const thrown = pc(cloud, { before: (b) => { if (b.kind === "indicators") throw new Error("boom"); } });
    s = await thrown.cs.run();
    assert.deepEqual([s.ok, s.error], [false, "boom"]);
    assert.deepEqual(Object.keys(thrown.store.get("syncBase")), ["strategies"], "a thrown failure ends the run");
  });

  test("off, or already running, answers the stored status and syncs nothing", async () => {
    const cloud = createSyncStore();
    let calls = 0;
    let release;
    const a = pc(cloud, { before: () => (calls++, calls === 1 ? new Promise((r) => (release = r)) : null) });
    a.store.set("syncStatus", { at: 5, ok: true, error: null });
    const first = a.cs.run();
    assert.deepEqual(await a.cs.run(), { at: 5, ok: true, error: null });
    release();
    await first;
    a.store.set("cloudSync", false);
    const n = calls;
    assert.equal((await a.cs.run()).at, 1000);
    assert.equal(calls, n);
  });
});

test("the account menu's line", () => {
  const at = new Date(2026, 0, 2, 9, 5).getTime();
  const rows = [
    [false, null, "Off: strategies, layouts and notes stay on this PC"],
    [true, null, "Not synced yet"],
    [true, { at, ok: true, error: null }, "Last synced 09:05"],
    [true, { at, ok: false, error: "Could not reach Tovik to sync." }, "Last try failed: Could not reach Tovik to sync."],
    [true, { at, ok: false, error: null }, "Last try failed: no answer"],
  ];
  for (const [on, s, line] of rows) assert.equal(syncLine(on, s), line);
});
