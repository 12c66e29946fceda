// Tovik Coder's environment: every tool of its tool set reaches a member of it, and the page
// actions on the chat's chart (indicators, written ones among them, the picture, the drawings).
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { createCoder } from "../../../ui/markets/src/editor/coder.js";
import { MIN_BARS, NO_PICTURE, OTHER_CHAT, SAVED_NOTE, createPageTools } from "../../../ui/markets/src/editor/coder-tools.js";
import { placeWritten, saveWritten } from "../../../ui/markets/src/indworker/write.js";

const CODER_TOOLS = JSON.parse(fs.readFileSync(new URL("../../../src/assistant/task_toolsets.json", import.meta.url), "utf8")).coder.map((t) => t.function.name);
const T0 = Date.UTC(2026, 10, 10) / 1000;
const BARS = Array.from({ length: 300 }, (_, i) => [T0 + i * 900, 1.1 + i * 1e-4, 1.101 + i * 1e-4, 1.099 + i * 1e-4, 1.1 + i * 1e-4, 100]);
const STUDIES = { ema: { name: "EMA", params: { length: 20 } }, rsi: { name: "RSI", params: { length: 14 } } };
const DRAWN = [
  { id: "d1", type: "rect", pts: [{ t: T0, p: 1.1 }, { t: T0 + 3600, p: 1.12 }] },
  { id: "d2", type: "hline", pts: [{ t: T0, p: 1.105 }] },
  { id: "m1", by: "coder", type: "hline", pts: [{ t: 0, p: 1.2 }] },
];

// One chat on a page with a chart, a workspace, a library and a fake indicator worker.
function page({ open = "c1", ready = true, saveReply = null, bars = BARS } = {}) {
  const state = {
    chats: [{ id: "c1", title: "Gold", folder: "f", strategyId: null, symbol: "EURUSD", tf: "M15", msgs: [], hist: [], inds: [], drawings: DRAWN, marks: [] }],
    saved: [],
    notes: [],
    lib: [],
    ws: [],
    shown: 0,
    logs: [],
    seq: 0,
  };
  const getChat = (id) => state.chats.find((c) => c.id === id);
  const changeChat = (id, f) => (state.chats = state.chats.map((c) => (c.id === id ? f(c) : c)));
  const pageTools = createPageTools({
    getChat,
    changeChat,
    openId: () => open,
    bars: async () => bars,
    save: async (...args) => {
      state.saved.push(args);
      return saveReply || { type: "u_x1", plots: ["Mid"], last: [1.12], updated: state.saved.length > 1, overlay: true };
    },
    studyDef: (type) => STUDIES[type] || (type === "u_x1" ? { name: "Mid band" } : null),
    log: (kind, text) => state.logs.push(`${kind} ${text}`),
    showChart: async () => void state.shown++,
    chartReady: () => ready,
    picture: () => "data:image/png;base64,iVBORw0KGgo=",
    sleep: async () => {},
    newId: () => `i${++state.seq}`,
  });
  return { state, getChat, changeChat, pageTools };
}

describe("the coder's tool set", () => {
  test("every tool answers from an environment member, none with 'not available here'", async () => {
    const p = page();
    const asked = [];
    const args = {
      get_bars: { count: 20 },
      get_indicator: { name: "rsi" },
      add_indicator: { name: "EMA" },
      remove_indicator: { name: "EMA" },
      write_strategy: { code: "export function onBar(ctx) {}" },
      write_indicator: { name: "Mid band", code: "return { plots: [] }" },
      remember: { note: "risk half a percent" },
      read_strategy: { name: "Gold" },
      propose_strategy_change: { name: "Gold", text: "new", message: "why" },
      save_to_library: { name: "Gold", text: "Buy the dip after the open on gold." },
      save_finding: { strategy: "Gold", topic: "t", text: "found it holds", evidence: "runs" },
      ws_read: { path: "a.txt" },
      ws_search: { text: "x" },
      export_bars: { path: "b.csv" },
      ws_write: { path: "a.txt", content: "x" },
      run_python: { code: "print(1)", why: "try" },
      run_shell: { command: "dir", why: "try" },
      replay: { from: "2026-11-10 00:00", to: "2026-11-10 12:00" },
      mark_chart: { marks: [{ kind: "level", price: 1.1 }] },
      test_variants: { variants: [{ name: "a", code: "export function onBar(ctx) {}" }] },
      report_to_hub: { summary: "done" },
    };
    const rounds = [];
    for (let i = 0; i < CODER_TOOLS.length; i += 6) rounds.push(CODER_TOOLS.slice(i, i + 6));
    const replies = rounds.map((names, r) => ({ ok: true, text: "", model: "m", tool_calls: names.map((n, k) => ({ id: `t${r}_${k}`, type: "function", function: { name: n, arguments: JSON.stringify(args[n] || {}) } })) }));
    replies.push({ ok: true, text: "done", model: "m" });
    const lib = {
      list: () => ({ strategies: [] }),
      read: async ({ name }) => ({ name }),
      propose: async () => ({ proposed: true }),
      save: async () => ({ saved: true }),
      finding: async () => ({ saved: true }),
      remember: async (n) => (p.state.notes.push(n), { saved: true }),
    };
    const coder = createCoder({
      ai: async (task, vars, messages) => {
        asked.push(messages);
        return replies.shift();
      },
      check: async () => ({ ok: true }),
      test: async () => ({ report: { stats: { trades: 3 }, trades: [] }, oos: null }),
      backtest: async () => ({ ok: true, report: { stats: { trades: 3 } } }),
      saveStrategy: (c, code) => ({ strategy: { id: "s1", name: "Gold", source: code }, created: true }),
      strategyOf: () => ({ id: "s1", name: "Gold", source: "export function onBar(ctx) {}" }),
      getChat: p.getChat,
      changeChat: p.changeChat,
      jobs: { add: () => ({ id: "j" }), update: () => ({}) },
      link: { get: () => "on" },
      replay: async () => ({ replaying: true }),
      env: (chatId, { said }) => ({
        spec: () => ({ digits: 5, pip: 0.0001, point: 0.00001 }),
        resolve: (s) => String(s || "EURUSD").toUpperCase(),
        near: () => [],
        bars: async () => BARS,
        runs: () => [],
        indicators: STUDIES,
        ws: {
          call: async (route) => (p.state.ws.push(route), { ok: true, files: [], path: "a.txt" }),
          approve: async () => true,
        },
        notes: () => p.state.notes,
        lib: { ...lib, said },
      }),
      pageTools: p.pageTools,
    });
    await coder.send("c1", { text: "Build it on EURUSD M15" });
    const results = new Map(asked.flat().filter((m) => m.role === "tool").map((m) => [m.tool_call_id, m.content]));
    const byTool = rounds.flatMap((names, r) => names.map((n, k) => [n, results.get(`t${r}_${k}`)]));
    assert.equal(byTool.length, 32);
    for (const [name, out] of byTool) {
      assert.ok(out, `${name} ran`);
      assert.doesNotMatch(out, /not available here|no tool named|no chart here|only in a strategy session/, `${name}: ${out}`);
    }
    // The effects: the indicator was put on and taken off, one written, a note saved, files listed.
    assert.ok(p.state.logs.includes("info Tovik Coder added EMA to the chart"));
    assert.ok(p.state.logs.includes("info Tovik Coder removed EMA from the chart"));
    assert.deepEqual(p.getChat("c1").inds.map((r) => [r.type, r.params]), [["u_x1", {}]]);
    assert.deepEqual(p.state.notes.map((n) => n.text), ["risk half a percent"]);
    assert.ok(p.state.ws.includes("/api/ws/list"));
  });
});

describe("the page actions on the chat's chart", () => {
  test("add_indicator keeps one copy of equal inputs; remove takes a name without case or punctuation, else the type", async () => {
    const p = page();
    const ui = p.pageTools("c1");
    assert.deepEqual(await ui.addIndicator({ id: "ema", params: {} }), { done: true, already_on: false, on_chart: ["EMA"] });
    assert.equal((await ui.addIndicator({ id: "ema", params: { length: 20 } })).already_on, true, "the default length is the same copy");
    assert.deepEqual((await ui.addIndicator({ id: "ema", params: { length: 50 } })).on_chart, ["EMA", "EMA"]);
    await ui.addIndicator({ id: "rsi", params: {} });
    assert.deepEqual(await ui.removeIndicator({ id: null, name: "r.s.i" }), { done: true, removed: ["RSI"], on_chart: ["EMA", "EMA"] });
    assert.deepEqual((await ui.removeIndicator({ id: "ema", name: "nothing like it" })).removed, ["EMA", "EMA"]);
    assert.deepEqual((await ui.removeIndicator({ id: "ema", name: "" })).removed, []);
    assert.equal(p.state.shown, 5, "the open chat's chart is shown after each change");
  });

  test("write_indicator: too few bars, a failed run, then made and updated on the chart with its note", async () => {
    const short = page({ bars: BARS.slice(0, MIN_BARS - 1) });
    short.getChat("c1").symbol = "XAUUSD";
    assert.deepEqual(await short.pageTools("c1").writeIndicator({ name: "X", code: "c" }), { error: "only 49 bars of XAUUSD M15 to check the indicator on" });
    assert.equal(short.state.saved.length, 0);

    const bad = page({ saveReply: { error: "plots is not defined" } });
    const out = await bad.pageTools("c1").writeIndicator({ name: "Mid band", code: "c", overlay: true, params: {} });
    assert.deepEqual(out, { error: "the indicator did not run: plots is not defined", hint: "Fix the code and call write_indicator again with the same name." });
    assert.deepEqual(bad.state.logs, ["err Indicator Mid band did not run: plots is not defined"]);
    assert.deepEqual(bad.getChat("c1").inds, []);

    const p = page();
    const ui = p.pageTools("c1");
    const made = await ui.writeIndicator({ name: "Mid band", code: "c", overlay: true, params: { n: 5 }, desc: "d" });
    assert.deepEqual([made.done, made.chart, made.indicator, made.type, made.updated, made.note], [true, "Editor chart EURUSD M15", "Mid band", "u_x1", false, SAVED_NOTE]);
    assert.equal(p.state.saved[0][5].length, 300, "checked on the chat's bars");
    const again = await ui.writeIndicator({ name: "Mid band", code: "c2", overlay: true, params: { n: 8 } });
    assert.equal(again.updated, true);
    assert.deepEqual(p.getChat("c1").inds, [{ id: "i1", type: "u_x1", params: { n: 8 } }], "one copy, with the new inputs");
    assert.deepEqual(p.state.logs, ["ok Made indicator Mid band", "ok Updated indicator Mid band"]);
  });

  test("look_at_chart only for the open chat, with its picture and drawings; get_drawings gives the trader's own", async () => {
    assert.deepEqual(await page({ open: "other" }).pageTools("c1").snapshot(), { error: OTHER_CHAT });
    assert.deepEqual(await page({ ready: false }).pageTools("c1").snapshot(), NO_PICTURE);
    const shot = await page().pageTools("c1").snapshot();
    assert.deepEqual([shot.chart, shot.image.startsWith("data:image/png"), shot.drawings], ["Editor chart EURUSD M15", true, 2]);
    const d = page().pageTools("c1").drawings();
    assert.deepEqual(d.drawings, [
      { kind: "box", from: "2026-11-10 00:00", to: "2026-11-10 01:00", low: 1.1, high: 1.12 },
      { kind: "level", price: 1.105 },
    ]);
    assert.equal(d.note, "The trader's own drawings (UTC times).");
    const none = page();
    none.getChat("c1").drawings = [];
    assert.deepEqual(none.pageTools("c1").drawings(), { drawings: [], note: "The trader has not drawn anything on the Editor chart." });
  });

  test("the shared write: the save's failure is the tool's error, placing keeps one copy per type", async () => {
    const failed = await saveWritten({ name: "n", code: "c" }, BARS, { save: async () => { throw new Error("worker gone"); } }); // prettier-ignore
    assert.deepEqual(failed, { error: "the indicator did not run: worker gone", hint: "Fix the code and call write_indicator again with the same name.", reason: "worker gone" });
    let bars = null;
    await saveWritten({ name: "n", code: "c" }, Array.from({ length: 6000 }, (_, i) => [i]), { save: async (...a) => ((bars = a[5]), { type: "u_1" }) });
    assert.deepEqual([bars.length, bars[0][0]], [5000, 1000], "the last 5000 bars");
    let n = 0;
    const id = () => `r${++n}`;
    const one = placeWritten([{ id: "a", type: "ema", params: {} }], "u_1", { k: 1 }, id);
    assert.deepEqual([one.added, one.list.at(-1)], [true, { id: "r1", type: "u_1", params: { k: 1 } }]);
    const two = placeWritten(one.list, "u_1", { k: 2 }, id);
    assert.deepEqual([two.added, two.list.length, two.list.at(-1).params], [false, 2, { k: 2 }]);
  });
});
