// The phone's module operations run through the page's real agent and library modules (over a
// fake store and desk) and fakes for the rest: the answers, the refusals, and what each module kept.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePhoneOps } from "../../../ui/markets/src/phone/ops.js";
import { PhoneHooks } from "../../../ui/markets/src/phone/hooks.js";
import { createAgents } from "../../../ui/markets/src/agents/agents.js";
import { createLibrary } from "../../../ui/markets/src/strategies/library-doc.js";

function memStore() {
  const m = new Map();
  return { get: (k, d) => (m.has(k) ? structuredClone(m.get(k)) : d), set: (k, v) => (m.set(k, structuredClone(v)), true) };
}

function rig({ deskOk = true, demo = true, only = null } = {}) {
  const desk = [];
  const deskFn = async (cmd) => (desk.push(cmd), deskOk ? { ok: true, level: cmd.level } : { ok: false, error: "refused by the gate" });
  const agents = createAgents({ store: memStore(), desk: deskFn, now: () => 1e12 });
  const library = createLibrary({ store: memStore(), now: () => 1e12 });
  const models = { list: [{ id: "m-big", name: "Big" }], label: (id) => (id === "m-big" ? "Big" : id), set: (role, c) => (models.chosen = { role, ...c }) };
  const jobs = { stopJob: (id) => id === 3 };
  const trader = { applyMandate: async (n) => (deskOk ? { ok: true, mandate: n } : { ok: false, error: "x" }) };
  const rigs = { strategies: () => [{ id: "s1", name: "Breakout" }], start: async (p) => deskFn({ cmd: "bot_start", ...p }) };
  const room = {
    hire_ask: async (w) => (w.includes("gold") ? { ok: true, read: "Gold, M15", spec: { name: "Goldie", goal: "trade gold", symbols: ["XAUUSD, XAGUSD", " EURUSD"], tf: "M15", every: 15, risk: 0.5, lots: 1, trades: 3, strategy: null, level: "suggest" } } : { ok: false, error: "no market named" }),
    hire_start: async () => ({ ok: true, id: "ab_1", text: "Goldie is on the job." }),
  };
  const all = { agents, library, models, jobs, trader, rigs, room };
  const mods = only ? Object.fromEntries(only.map((k) => [k, all[k]])) : all;
  const run = makePhoneOps({ desk: deskFn, modules: PhoneHooks({ ...mods, resolve: (s) => (s === "gold" ? "XAUUSD" : /^[A-Z]{6}$/.test(s) ? s : null), active: () => ({ id: "a", demo }) }) });
  return { run, desk, agents, library, models };
}

test("agents from the phone: new, level, start, pause, wake, model, notes", async () => {
  const r = rig();
  const made = await r.run("agent_new", { goal: "scalp gold on news", symbols: ["gold"], level: "confirm", risk: 0.5, every: 15, model: "m-big", effort: null, name: null, tf: "M15" });
  assert.equal(made.ok, true);
  assert.equal(made.msg, "Agent 1 is ready. Press Start when you want it to begin.");
  const id = made.data.id;
  const a = r.agents.get(id);
  assert.deepEqual([a.symbols, a.level, a.model], [["XAUUSD"], "confirm", "m-big"]);

  const table = [
    ["agent_level", { id, level: "suggest" }, { ok: true, msg: "Ideas only." }],
    ["agent_start", { id }, { ok: true, msg: "Started." }],
    ["agent_pause", { id }, { ok: true, msg: "Paused." }],
    ["agent_model", { id, model: "m-big", effort: null }, { ok: true, msg: "Model: Big." }],
    ["agent_model", { id, model: "m-none", effort: null }, { ok: false, error: "that model is not in your list" }],
    ["agent_start", { id: "ab_gone" }, { ok: false, error: "no such agent" }],
    ["agent_pause", { id: "ab_gone" }, { ok: false, error: "no such agent" }],
    ["rig_note", { id, text: "no trades on Fridays" }, { ok: true, msg: "Noted." }],
    ["rig_note", { id: "ab_gone", text: "x" }, { ok: false, error: "no such rig" }],
    ["rig_note_del", { id: "ab_gone", at: 1 }, { ok: false, error: "no such rig" }],
  ];
  for (const [op, args, want] of table) assert.deepEqual(await r.run(op, args), want, op);
  assert.equal(r.agents.get(id).why, "Paused from your phone.");
  const note = r.agents.get(id).mem.find((n) => n.text.includes("Fridays"));
  assert.deepEqual(await r.run("rig_note_del", { id, at: note.at }), { ok: true, msg: "Removed." });
  assert.equal(r.agents.get(id).mem.some((n) => n.text.includes("Fridays")), false);

  const bad = await r.run("agent_new", { goal: "x", symbols: ["gold"], level: "suggest", risk: 0.5, every: 15, model: "auto", effort: null, name: "A", tf: "M15" });
  assert.deepEqual(bad, { ok: false, error: "needs the job in your words" });
  // A wake that throws still answers.
  r.agents.wake = () => Promise.reject(new Error("boom"));
  assert.deepEqual(await r.run("agent_wake", { id }), { ok: true, msg: "Checking now." });
  // The desk refusing a level carries its reason.
  const refusing = rig({ deskOk: false });
  const m2 = await refusing.run("agent_new", { goal: "trade gold", symbols: ["gold"], level: "suggest", risk: 0.5, every: 15, model: "auto", effort: null, name: "G", tf: "M15" });
  assert.deepEqual(await refusing.run("agent_level", { id: m2.data.id, level: "confirm" }), { ok: false, error: "refused by the gate" });
});

test("hiring, models, the trader's level, jobs and rigs", async () => {
  const r = rig();
  const asked = await r.run("hire_ask", { words: "trade gold for me" });
  assert.deepEqual(asked.data.spec.symbols, ["XAUUSD", "XAGUSD", "EURUSD"]);
  assert.equal("strategy" in asked.data.spec, false);
  assert.equal(asked.data.read, "Gold, M15");
  const table = [
    ["hire_ask", { words: "something vague" }, { ok: false, error: "no market named" }],
    ["hire_start", { level: "suggest" }, { ok: true, msg: "Goldie is on the job.", data: { id: "ab_1" } }],
    ["model_set", { role: "coder", model: "m-big", effort: null }, { ok: true, msg: "Coder: Big." }],
    ["model_set", { role: "chat", model: "auto", effort: null }, { ok: true, msg: "Chat: auto." }],
    ["model_set", { role: "chat", model: "m-none", effort: null }, { ok: false, error: "that model is not in your list" }],
    ["trader_level", { level: "confirm" }, { ok: true, msg: "Ask first." }],
    ["trader_level", { level: "suggest" }, { ok: true, msg: "Ideas only." }],
    ["job_stop", { id: 3 }, { ok: true, msg: "Job 3 stopped." }],
    ["job_stop", { id: 4 }, { ok: false, error: "no such job" }],
    ["bot_new", { strategy: "s1", sym: "EURUSD", tf: "M15", level: "confirm" }, { ok: true, msg: "Breakout is running on EURUSD M15 at Ask first." }],
    ["bot_new", { strategy: "s9", sym: "EURUSD", tf: "M15", level: "suggest" }, { ok: false, error: "that strategy is not on this PC any more" }],
    ["bot_new", { strategy: "s1", sym: "nowhere", tf: "M15", level: "suggest" }, { ok: false, error: "nowhere is not offered by this broker" }],
  ];
  for (const [op, args, want] of table) assert.deepEqual(await r.run(op, args), want, `${op} ${JSON.stringify(args)}`);
  assert.deepEqual(r.models.chosen, { role: "chat", model: "auto", effort: null });
  assert.deepEqual(await rig({ demo: false }).run("bot_new", { strategy: "s1", sym: "EURUSD", tf: "M15", level: "suggest" }), { ok: false, error: "Start rigs on a real account from the PC." });
  assert.deepEqual(await rig({ deskOk: false }).run("trader_level", { level: "confirm" }), { ok: false, error: "the desk did not take it" });
});

test("the library from the phone: save, no change, restore, a change accepted and rejected", async () => {
  const r = rig();
  const text = "Buy the breakout of the Asian range, stop under the low.";
  assert.deepEqual(await r.run("lib_save", { name: "Asia", text, msg: null }), { ok: true, msg: "Saved as version 1." });
  assert.deepEqual(await r.run("lib_save", { name: "Asia", text, msg: null }), { ok: true, msg: "No change." });
  assert.deepEqual(await r.run("lib_save", { name: "Asia", text: text + " Only on weekdays.", msg: null }), { ok: true, msg: "Saved as version 2." });
  const vs = r.library.versions("Asia");
  assert.deepEqual(vs.map((v) => v.msg), ["From your phone", "Edited on your phone"]);
  assert.deepEqual(await r.run("lib_restore", { name: "Asia", n: 1 }), { ok: true, msg: "Restored as version 3." });
  assert.deepEqual(await r.run("lib_restore", { name: "Asia", n: 9 }), { ok: false, error: "no such version" });
  assert.equal((await r.run("lib_save", { name: "Tiny", text: "too short", msg: null })).ok, false);

  const p = r.library.propose({ name: "Asia", text: text + " And Fridays off." });
  assert.deepEqual(await r.run("lib_accept", { id: p.proposal.id }), { ok: true, msg: "Saved as version 4." });
  assert.deepEqual(await r.run("lib_accept", { id: p.proposal.id }), { ok: false, error: "That change is gone." });
  const q = r.library.propose({ name: "Asia", text: "Something else entirely, a new plan." });
  assert.deepEqual(await r.run("lib_reject", { id: q.proposal.id }), { ok: true, msg: "Rejected." });
  assert.deepEqual(await r.run("lib_accept", { id: q.proposal.id }), { ok: false, error: "That change is gone." });
});

test("a module the page does not have keeps its operations unavailable", async () => {
  const r = rig({ only: ["agents"] });
  assert.deepEqual(await r.run("lib_save", { name: "A", text: "x".repeat(30), msg: null }), { ok: false, error: "Save a strategy is not available in this version." });
  assert.deepEqual(await r.run("plan_run", { ticket: 1 }), { ok: false, error: "A trade plan is not available in this version." });
  assert.equal((await r.run("agent_pause", { id: "ab_x" })).error, "no such agent");
});
