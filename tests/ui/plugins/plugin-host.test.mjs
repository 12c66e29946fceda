import { describe, test } from "node:test";
import assert from "node:assert/strict";

const P = await import("../../../ui/markets/src/plugins/plugin-host.js");

// A store in memory, a clock the test moves, and a document whose frames are fake windows.
function setup({ stage, wait } = {}) {
  const s = {};
  const data = new Map();
  const store = { get: (k, d) => (data.has(k) ? structuredClone(data.get(k)) : d), set: (k, v) => data.set(k, structuredClone(v)) };
  const events = [];
  let t = 1_000_000;
  let n = 0;
  const frames = [];
  const doc = {
    body: { children: [], appendChild(el) { this.children.push(el); } },
    createElement(tag) {
      const posted = [];
      const el = {
        tag, attrs: {}, dataset: {}, style: {}, listeners: {}, removed: false, textContent: "",
        contentWindow: tag === "iframe" ? { posted, postMessage: (m) => posted.push(m) } : null,
        setAttribute(k, v) { this.attrs[k] = v; },
        addEventListener(k, fn) { this.listeners[k] = fn; },
        remove() { this.removed = true; },
      };
      if (tag === "iframe") frames.push(el);
      return el;
    },
  };
  const staged = [];
  const host = P.createPluginHost({
    store, doc, win: null, emit: (e, d) => events.push([e, d]), now: () => t, uid: () => `pl_${String(++n).padStart(8, "0")}`,
    wait: wait || (async () => {}),
  });
  const hooks = {
    stage: stage || (async (html) => (staged.push(html), { ok: true, url: `http://tovikplugin.localhost/${"a".repeat(32)}` })),
    resolve: (s) => ({ eurusd: "EURUSD", EURUSD: "EURUSD" })[s] || null,
    quote: () => ({ bid: 1.1, ask: 1.1002 }),
    bars: async (symbol, tf) => (hooks.asked = { symbol, tf }, Array.from({ length: 600 }, (_, i) => [i, 1, 2, 0.5, 1.5, 10, 3])),
    account: () => ({ equity: 10250, balance: 10000, day_start: 10100, currency: "USD", login: 5551234, number: "88", positions: [{ ticket: 7, symbol: "EURUSD", side: "buy", volume: 0.1, entry: 1.1, pnl: 5, swap: 0, sl: 1.09 }] }),
    demo: () => true,
    calendar: () => [],
    active: () => ({ symbol: "EURUSD", timeframe: "H1" }),
    draw: (levels) => ({ drawn: levels.length, levels }),
    notify: () => ({ shown: true }),
    idea: (o) => ({ card: true, sent: false, o }),
  };
  host.init(hooks);
  return Object.assign(s, { host, events, frames, staged, hooks, clock: { add: (ms) => (t += ms) } });
}

const tile = (over = {}) => ({ name: "Spread", kind: "tile", description: "d", code: "document.body.textContent = 1", ...over });

describe("save, versions and import", () => {
  test("refusals in order", () => {
    const { host } = setup();
    const rows = [
      [{ name: " \u0001 " }, "name is required"],
      [{ kind: "badge" }, "kind must be tile, start or chart"],
      [{ code: "  \n " }, "code is empty"],
      [{ code: "x".repeat(40001) }, "code is 40001 characters; 40000 at most"],
    ];
    for (const [over, error] of rows) assert.deepEqual(host.save(tile(over)), { ok: false, error });
    assert.equal(host.list().length, 0);
  });

  test("a name in another case adds a version; the ninth keeps 9 down to 2", () => {
    const { host } = setup();
    const first = host.save(tile());
    assert.equal(first.created, true);
    assert.equal(first.plugin.on, false);
    for (let i = 2; i <= 9; i++) assert.equal(host.save(tile({ name: i % 2 ? "SPREAD" : "spread", description: "" })).version, i);
    const [p] = host.list();
    assert.equal(host.list().length, 1);
    assert.deepEqual(p.versions.map((v) => v.v), [9, 8, 7, 6, 5, 4, 3, 2]);
    assert.equal(p.cur, 9);
    assert.equal(p.desc, "d", "an empty description keeps the old one");
    assert.equal(p.name, "SPREAD", "the newest name is kept");
  });

  test("names stay unique: an id is matched first and never renamed onto another", () => {
    const { host } = setup();
    const a = host.save(tile({ name: "Alpha" })).plugin;
    host.save(tile({ name: "Beta" }));
    assert.deepEqual(host.save(tile({ id: a.id, name: "beta" })), { ok: false, error: "another plugin is called beta" });
    const renamed = host.save(tile({ id: a.id, name: "Gamma" }));
    assert.equal(renamed.created, false);
    assert.equal(renamed.plugin.id, a.id);
    assert.deepEqual(host.list().map((p) => p.name).sort(), ["Beta", "Gamma"]);
  });

  test("the 31st new plug-in is refused, a new version still goes in", () => {
    const { host } = setup();
    for (let i = 0; i < 30; i++) assert.equal(host.save(tile({ name: `p${i}` })).ok, true);
    assert.deepEqual(host.save(tile({ name: "one more" })), { ok: false, error: "30 plugins at most" });
    assert.equal(host.save(tile({ name: "p3" })).version, 2);
  });

  test("import takes only version 1 files and adds a version under a stored name", () => {
    const { host } = setup();
    for (const text of ["{", JSON.stringify({ tovik_plugin: "1", ...tile() }), JSON.stringify({ tovik_plugin: 2, ...tile() }), "null"]) {
      assert.deepEqual(host.importJson(text), { ok: false, error: "not a plugin file" }, text);
    }
    const p = host.save(tile()).plugin;
    const file = host.exportJson(p.id);
    assert.deepEqual(JSON.parse(file), { tovik_plugin: 1, name: "Spread", kind: "tile", description: "d", code: tile().code });
    assert.match(file, /\n  "name"/);
    assert.equal(host.importJson(file).version, 2);
    assert.equal(host.exportJson("pl_nothere"), undefined);
    assert.equal(P.exportName("My tile: v2!"), "My-tile-v2-.tovik-plugin.json");
  });

  test("revert only to a kept version, remove, and every change announced", () => {
    const { host, events } = setup();
    const p = host.save(tile()).plugin;
    host.save(tile());
    assert.equal(host.revert(p.id, 5), false);
    assert.equal(host.revert(p.id, 1), true);
    assert.equal(host.code(p.id), tile().code);
    assert.equal(host.setOn(p.id, true), true);
    assert.equal(host.get(p.id).on, true);
    assert.equal(host.remove(p.id), true);
    assert.deepEqual(host.list(), []);
    assert.equal(events.filter(([e]) => e === "plugins").length, 5);
  });
});

describe("the frame page", () => {
  test("policy, theme and a closing script tag in the code", () => {
    const page = P.buildPluginPage('const s = "</SCRIPT><b>"; document.body.append(s)', "light");
    assert.match(page, /content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:"/);
    assert.match(page, /#0f172a/);
    assert.ok(!/<\/script><b>/i.test(page));
    assert.match(page, /"<\\\/script><b>"/i);
    assert.match(P.buildPluginPage("x", "dark"), /#07080f/);
    // Both scripts are valid, and the code starts on the line the bridge counts from.
    const lines = page.split("\n");
    const first = Number(/const FIRST = (\d+);/.exec(page)[1]);
    assert.equal(lines[first - 1], 'const s = "<\\/SCRIPT><b>"; document.body.append(s)');
    for (const script of page.match(/<script>[\s\S]*?<\/script>/g)) new Function(script.slice(8, -9).replace(/^\(async/, "return (async"));
  });
});

describe("the bridge", () => {
  async function mounted(opts) {
    const s = setup(opts);
    const p = s.host.save(tile()).plugin;
    const el = await s.host.mount(p, { appendChild() {} });
    return { ...s, el, w: el.contentWindow };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  test("mount frames the staged page sealed; a refused stage says why", async () => {
    const { el, staged } = await mounted();
    assert.deepEqual(el.attrs, { sandbox: "allow-scripts", referrerpolicy: "no-referrer" });
    assert.equal(el.title, "Spread");
    assert.equal(staged.length, 1);
    const para = [];
    const s = setup({ stage: async () => ({ ok: false, error: "too many plugin frames at once" }) });
    const p = s.host.save(tile({ name: "<img src=x onerror=alert(1)>" })).plugin;
    assert.equal(await s.host.mount(p, { appendChild: (e) => para.push(e) }), null);
    assert.equal(para[0].textContent, "Could not start <img src=x onerror=alert(1)>: too many plugin frames at once");
  });

  test("an unknown source or kind is dropped; the 41st message in a second is not answered", async () => {
    const { host, w, clock } = await mounted();
    host.onMessage({ source: { postMessage() { throw new Error("no"); } }, data: { req: "quote", id: 1 } });
    host.onMessage({ source: w, data: { req: "trade", id: 2 } });
    for (let i = 0; i < 41; i++) host.onMessage({ source: w, data: { req: "chart", id: 10 + i } });
    await settle();
    assert.equal(w.posted.length, 40);
    assert.ok(!w.posted.some((m) => m.re === 50));
    clock.add(1000);
    host.onMessage({ source: w, data: { req: "chart", id: 99 } });
    await settle();
    assert.deepEqual(w.posted.at(-1), { re: 99, data: { symbol: "EURUSD", timeframe: "H1" } });
  });

  test("a huge message counts against the rate before it is written out", async () => {
    const { host, w } = await mounted();
    const big = "x".repeat(200_001);
    for (let i = 0; i < 40; i++) host.onMessage({ source: w, data: { req: "notify", args: { text: big }, id: i } });
    host.onMessage({ source: w, data: { req: "chart", id: 77 } });
    await settle();
    assert.deepEqual(w.posted, [], "too long, then over the rate");
  });

  test("height, ready and error are kept and not answered", async () => {
    const { host, w, el, events } = await mounted();
    const rows = [["tall", "40px"], [0, "40px"], [5000, "900px"], [300, "300px"], [undefined, "40px"]];
    for (const [h, px] of rows) {
      host.onMessage({ source: w, data: { req: "height", args: { h } } });
      assert.equal(el.style.height, px, String(h));
    }
    host.onMessage({ source: w, data: { req: "ready" } });
    host.onMessage({ source: w, data: { req: "error", args: { message: "x is not defined", line: 3 } } });
    const f = host.frameOf(w);
    assert.equal(f.ready, true);
    assert.deepEqual(f.errors, ["x is not defined (line 3)"]);
    assert.deepEqual(events.at(-1), ["plugins:error", { id: f.id, error: "x is not defined (line 3)" }]);
    await settle();
    assert.deepEqual(w.posted, []);
  });

  test("answers", async () => {
    const { hooks } = setup();
    const ask = (req, args) => P.answerPluginRequest(req, args, hooks);
    for (const [count, tf, rows, asked] of [[0, "W1", 100, "H1"], [1000, "M5", 500, "M5"], [undefined, "H4", 100, "H4"], ["7", "D1", 7, "D1"]]) {
      const bars = await ask("bars", { symbol: "eurusd", tf, count });
      assert.equal(bars.length, rows);
      assert.deepEqual(bars.at(-1), [599, 1, 2, 0.5, 1.5, 10]);
      assert.equal(hooks.asked.tf, asked);
    }
    await assert.rejects(ask("bars", { symbol: "XYZ" }), /unknown market/);
    const account = await ask("account");
    assert.deepEqual(account, { equity: 10250, balance: 10000, today: 150, open: 1, currency: "USD", demo: true });
    assert.ok(!JSON.stringify(account).includes("5551234"));
    assert.deepEqual(await ask("positions"), [{ ticket: 7, symbol: "EURUSD", side: "buy", volume: 0.1, entry: 1.1, sl: 1.09, tp: null, pnl: 5 }]);
    const levels = Array.from({ length: 20 }, (_, i) => ({ price: [1.1, 0, -1, "x", 1.2][i % 5], label: `L${i}` }));
    const drawn = await ask("draw", { levels });
    assert.deepEqual(drawn.levels, [{ price: 1.1, label: "L0" }, { price: 1.2, label: "L4" }, { price: 1.1, label: "L5" }, { price: 1.2, label: "L9" }, { price: 1.1, label: "L10" }]);
    assert.deepEqual(await ask("quote", { symbol: "nope" }), null);
    const idea = await ask("idea", { symbol: "EURUSD", side: "short", sl: "1.09" });
    assert.deepEqual(idea.o, { symbol: "EURUSD", side: "buy", sl: 1.09, tp: null, reason: "from a plugin" });
    await assert.rejects(ask("trade"), /^Error: trade is not something a plugin can ask for$/);
  });

  test("a failure goes back as an error cut to 200", async () => {
    const { host, w } = await mounted();
    host.onMessage({ source: w, data: { req: "bars", args: { symbol: "nope" }, id: 4 } });
    await settle();
    assert.deepEqual(w.posted, [{ re: 4, error: "unknown market" }]);
  });
});

describe("write_plugin", () => {
  test("saves, runs a trial and picks its note", async () => {
    const { host, frames } = setup();
    const ok = await host.writePlugin(tile());
    assert.equal(ok.saved, true);
    assert.equal(ok.started, false, "the fake frame never posts ready");
    assert.equal(ok.note, "It ran without errors. It is off until the trader turns it on in Creator; tell them in one line.");
    assert.equal(frames[0].removed, true, "the trial frame is unmounted");
    host.setOn(host.list()[0].id, true);
    const on = await host.writePlugin(tile());
    assert.equal(on.note, "It ran without errors; the new version shows where it belongs.");
    assert.equal(on.version, 2);
    assert.deepEqual(await host.writePlugin(tile({ name: "" })), { error: "name is required" });
  });

  test("a thrown error in the trial comes back with its line", async () => {
    const s = setup({
      // While the trial waits, its frame starts and then throws.
      wait: async () => {
        const w = s.frames.at(-1).contentWindow;
        s.host.onMessage({ source: w, data: { req: "ready" } });
        s.host.onMessage({ source: w, data: { req: "error", args: { message: "boom", line: 12 } } });
      },
    });
    const out = await s.host.writePlugin(tile());
    assert.equal(out.started, true);
    assert.deepEqual(out.errors, ["boom (line 12)"]);
    assert.equal(out.note, "It failed when run: fix the code and call write_plugin again with the same name.");
  });
});
