import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";
import { createMirror } from "../../../ui/markets/src/app/mirror.js";

// A mirror over fakes: `calls` records the client's requests in order, timers run by hand.
function rig({ local = {}, hostCopy = { ok: false }, save = () => ({ ok: true }), bridge = true, now = 50000 } = {}) {
  const calls = [];
  const timers = new Map();
  let nextTimer = 1;
  const t = {
    local: new MemoryStorage(local),
    session: new MemoryStorage(),
    reloads: 0,
    calls,
    timers,
    clock: now,
    hide: null,
    listener: null,
  };
  t.api = {
    uiStateLoad: async () => {
      calls.push(["load"]);
      if (hostCopy instanceof Error) throw hostCopy;
      return hostCopy;
    },
    uiStateSave: async (doc) => {
      calls.push(["save", doc]);
      return save(doc);
    },
    quit: async () => calls.push(["quit"]),
    updateInstall: async () => calls.push(["install"]),
  };
  t.mirror = createMirror({
    api: t.api,
    host: () => (bridge ? {} : undefined),
    local: () => t.local,
    session: () => t.session,
    reload: () => t.reloads++,
    now: () => t.clock,
    onPageHide: (f) => (t.hide = f),
    onOtherWindow: (f) => (t.other = f),
    timers: {
      set: (f, ms) => {
        const id = nextTimer++;
        timers.set(id, { f, at: t.clock + ms });
        return id;
      },
      clear: (id) => timers.delete(id),
    },
  });
  t.advance = async (ms) => {
    t.clock += ms;
    for (const [id, job] of [...timers]) {
      if (job.at <= t.clock) {
        timers.delete(id);
        job.f();
      }
    }
    await new Promise((r) => setImmediate(r));
  };
  t.init = () => t.mirror.init((f) => (t.listener = f));
  return t;
}

test("restores only a host copy more than 1000 ms newer, with good entries only, and reloads once", async () => {
  for (const [hostTime, restored] of [
    [11000, false],
    [11001, true],
  ]) {
    const t = rig({
      local: { "tovik.markets._savedAt": "10000", "tovik.markets.keep": '"mine"' },
      hostCopy: {
        ok: true,
        saved_at: hostTime,
        data: {
          "tovik.markets.theme": '"light"',
          "other.key": '"x"',
          "tovik.markets.count": 5,
          "tovik.markets._savedAt": "1",
        },
      },
    });
    assert.equal(await t.mirror.restoreIfNeeded(), restored, `saved_at ${hostTime}`);
    assert.equal(t.reloads, restored ? 1 : 0);
    if (!restored) continue;
    assert.deepEqual(Object.fromEntries(t.local.map), {
      "tovik.markets._savedAt": String(hostTime),
      "tovik.markets.keep": '"mine"',
      "tovik.markets.theme": '"light"',
    });
    assert.equal(t.session.getItem("tovik.restored"), "1");
    // The reloaded page does not compare again, and drops the flag.
    assert.equal(await t.mirror.restoreIfNeeded(), false);
    assert.equal(t.session.getItem("tovik.restored"), null);
    assert.equal(t.reloads, 1);
  }
});

test("a read ahead tells whether the restore will reload, and that restore asks the host no second time", async () => {
  for (const [hostTime, restored] of [
    [11000, false],
    [11001, true],
  ]) {
    const t = rig({ local: { "tovik.markets._savedAt": "10000" }, hostCopy: { ok: true, saved_at: hostTime, data: { "tovik.markets.theme": '"light"' } } });
    assert.equal(await t.mirror.readAhead(), restored);
    assert.equal(t.reloads, 0, "the read ahead has no effect of its own");
    assert.equal(t.local.getItem("tovik.markets.theme"), null);
    assert.equal(await t.mirror.restoreIfNeeded(), restored);
    assert.equal(t.reloads, restored ? 1 : 0);
    assert.deepEqual(t.calls, [["load"]]);
    // The next restore reads again.
    if (!restored) {
      await t.mirror.restoreIfNeeded();
      assert.deepEqual(t.calls, [["load"], ["load"]]);
    }
  }
  // After a restore's reload, and without the bridge, neither asks.
  const after = rig({ hostCopy: { ok: true, saved_at: 9e12, data: {} } });
  after.session.setItem("tovik.restored", "1");
  assert.equal(await after.mirror.readAhead(), false);
  assert.equal(after.session.getItem("tovik.restored"), "1", "the flag stays for the boot's restore");
  assert.equal(await after.mirror.restoreIfNeeded(), false);
  assert.equal(after.session.getItem("tovik.restored"), null);
  const bare = rig({ bridge: false });
  assert.equal(await bare.mirror.readAhead(), false);
  assert.deepEqual([...after.calls, ...bare.calls], []);
});

test("no bridge, a failed load, ok false or no data restores nothing", async () => {
  const copies = [new Error("down"), { ok: false }, { ok: true, saved_at: 9e12 }, { ok: "yes", saved_at: 9e12, data: {} }];
  for (const hostCopy of copies) {
    const t = rig({ hostCopy });
    assert.equal(await t.mirror.restoreIfNeeded(), false);
    assert.equal(t.reloads, 0);
  }
  const t = rig({ bridge: false, hostCopy: { ok: true, saved_at: 9e12, data: {} } });
  assert.equal(await t.mirror.restoreIfNeeded(), false);
  assert.deepEqual(t.calls, []);
});

test("a burst of store writes gives one save 2 s after the last, with every prefixed key but the stamp", async () => {
  const t = rig({ local: { "tovik.markets.a": "1", "other": "2" } });
  assert.equal(t.init(), true);
  assert.equal(t.init(), false, "once per page");
  assert.equal(t.local.getItem("tovik.markets._savedAt"), "50000");
  for (let i = 0; i < 50; i++) {
    t.listener("a");
    await t.advance(20);
  }
  await t.advance(1970); // 1990 ms after the last write
  assert.deepEqual(t.calls, []);
  await t.advance(10);
  assert.equal(t.calls.length, 1);
  const [, doc] = t.calls[0];
  assert.deepEqual(doc, { saved_at: t.clock, data: { "tovik.markets.a": "1" } });
  assert.equal(t.local.getItem("tovik.markets._savedAt"), String(t.clock));
});

test("the editor window's writes count toward the flush; its own stamp and other keys do not", async () => {
  const t = rig({ local: { "tovik.markets.edChats": "[]" } });
  t.init();
  for (const key of ["tovik.markets._savedAt", "elsewhere", null]) t.other({ key });
  await t.advance(2000);
  assert.deepEqual(t.calls, []);
  t.other({ key: "tovik.markets.edChats" });
  await t.advance(2000);
  assert.equal(t.calls.length, 1);
  assert.deepEqual(t.calls[0][1].data, { "tovik.markets.edChats": "[]" });
});

test("quit and updateInstall save first; page hide saves; a wiped stamp sends nothing", async () => {
  const t = rig({ local: { "tovik.markets.x": "1" } });
  t.init();
  await t.api.quit();
  await t.api.updateInstall();
  assert.deepEqual(
    t.calls.map((c) => c[0]),
    ["save", "quit", "save", "install"],
  );
  t.hide({ persisted: false });
  await t.advance(0);
  assert.equal(t.calls.length, 5);
  t.local.removeItem("tovik.markets._savedAt");
  await t.mirror.flush();
  assert.equal(t.calls.length, 5);
});

test("clear posts an empty copy and reports a host that did not store it", async () => {
  const cases = [
    [() => ({ ok: true }), { ok: true }],
    [() => ({ ok: false, error: "too large" }), "too large"],
    [() => ({ ok: false }), "the host did not store it"],
    [() => Promise.reject("unknown call POST /api/ui-state"), "unknown call POST /api/ui-state"],
  ];
  for (const [save, want] of cases) {
    const t = rig({ save });
    const got = await t.mirror.clear();
    assert.deepEqual(t.calls, [["save", { saved_at: 50000, data: {} }]]);
    if (want.ok) assert.deepEqual(got, want);
    else {
      assert.equal(got.ok, false);
      assert.equal(got.error, want);
      assert.match(got.message, /^The saved copy of your settings could not be cleared \(.+\), so it may come back/);
    }
  }
});
