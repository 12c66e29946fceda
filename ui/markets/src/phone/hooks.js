// PhoneHooks: the phone's operations that belong to other modules of the page (agents, rigs,
// models, library, jobs, the assistant's own level), each a call into that module. A module this
// page does not pass in leaves its operations out, so they answer that they are not available.
import { levelName } from "../agents/agent-rules.js";

const list = (v) => (Array.isArray(v) ? v : []);
const errorOf = (r, fallback) => (r && typeof r.error === "string" && r.error) || fallback;
const flat = (symbols) =>
  list(symbols)
    .flatMap((s) => String(s ?? "").split(/[\s,]+/))
    .filter(Boolean);

// `m`: agents, room (hire_ask, hire_start), models (list, label, set), library, jobs (stopJob),
// trader (applyMandate), rigs (strategies, start), plans (planAsk, planRun, planHist),
// resolve(name), active().
export function PhoneHooks(m = {}) {
  const hooks = {};
  const realActive = () => {
    const a = m.active?.();
    return !!(a && a.demo === false);
  };
  const known = (model) => model === "auto" || list(m.models?.list).some((x) => x && x.id === model);
  const label = (model) => (m.models?.label ? m.models.label(model) : String(model));

  if (m.agents) {
    const ag = m.agents;
    Object.assign(hooks, {
      agent_pause: async (a) => {
        const r = await ag.pause(a.id, "Paused from your phone.");
        return r && r.ok ? { ok: true, msg: "Paused." } : { ok: false, error: errorOf(r, "no such agent") };
      },
      agent_start: async (a) => {
        const r = await ag.start(a.id);
        return r && r.ok ? { ok: true, msg: "Started." } : { ok: false, error: errorOf(r, "it could not start") };
      },
      agent_wake: async (a) => {
        await Promise.resolve()
          .then(() => ag.wake(a.id, true))
          .catch(() => {});
        return { ok: true, msg: "Checking now." };
      },
      agent_level: async (a) => {
        const r = await ag.setLevel(a.id, a.level);
        return r && r.ok ? { ok: true, msg: `${levelName(a.level)}.` } : { ok: false, error: errorOf(r, "the desk did not take it") };
      },
      agent_new: async (a) => {
        const name = a.name || `Agent ${list(ag.list?.()).length + 1}`;
        const symbols = list(a.symbols).map((s) => m.resolve?.(s) || s);
        const made = ag.create({ name, goal: a.goal, symbols, tf: a.tf, every: a.every, risk: a.risk });
        if (!made || !made.ok) return { ok: false, error: `needs ${list(made?.issues).join(", ")}` };
        const id = made.agent.id;
        if (a.level && a.level !== "suggest") await ag.setLevel(id, a.level);
        if ((a.model && a.model !== "auto") || a.effort) ag.setModel(id, a.model, a.effort);
        return { ok: true, msg: `${made.agent.name} is ready. Press Start when you want it to begin.`, data: { id } };
      },
      agent_model: async (a) => {
        if (!known(a.model)) return { ok: false, error: "that model is not in your list" };
        const r = ag.setModel(a.id, a.model, a.effort);
        return r ? { ok: true, msg: `Model: ${label(a.model)}.` } : { ok: false, error: "no such agent" };
      },
      rig_note: async (a) => (ag.addNote(a.id, a.text) ? { ok: true, msg: "Noted." } : { ok: false, error: "no such rig" }),
      rig_note_del: async (a) => (ag.removeNote(a.id, a.at) ? { ok: true, msg: "Removed." } : { ok: false, error: "no such rig" }),
    });
  }

  if (m.room) {
    hooks.hire_ask = async (a) => {
      const r = await m.room.hire_ask(a.words);
      if (!r || !r.ok) return { ok: false, error: errorOf(r, "Tovik could not read that") };
      const { strategy, level: _level, ...spec } = r.spec || {};
      return { ok: true, data: { read: r.read, spec: { ...spec, symbols: flat(spec.symbols), ...(strategy ? { strategy } : {}) } } };
    };
    hooks.hire_start = async (a) => {
      const r = await m.room.hire_start({ level: a.level });
      if (!r || !r.ok) return { ok: false, error: errorOf(r, "Tell Tovik the job first.") };
      return { ok: true, msg: r.text, data: { id: r.id } };
    };
  }

  if (m.models) {
    hooks.model_set = async (a) => {
      if (!known(a.model)) return { ok: false, error: "that model is not in your list" };
      m.models.set(a.role, { model: a.model, effort: a.effort });
      return { ok: true, msg: `${a.role === "coder" ? "Coder" : "Chat"}: ${label(a.model)}.` };
    };
  }

  if (m.trader) {
    hooks.trader_level = async (a) => {
      const r = await m.trader.applyMandate({ level: a.level });
      return r && r.ok ? { ok: true, msg: a.level === "confirm" ? "Ask first." : "Ideas only." } : { ok: false, error: "the desk did not take it" };
    };
  }

  // The trade manager's plans, asked, run and read back per position.
  if (m.plans) {
    hooks.plan_ask = (a) => m.plans.planAsk(a);
    hooks.plan_run = (a) => m.plans.planRun(a);
    hooks.plan_hist = (a) => m.plans.planHist(a);
  }

  if (m.jobs) hooks.job_stop = async (a) => (m.jobs.stopJob(a.id) ? { ok: true, msg: `Job ${a.id} stopped.` } : { ok: false, error: "no such job" });

  if (m.rigs) {
    hooks.bot_new = async (a) => {
      const s = list(m.rigs.strategies()).find((x) => x && x.id === a.strategy);
      if (!s) return { ok: false, error: "that strategy is not on this PC any more" };
      const symbol = m.resolve?.(a.sym);
      if (!symbol) return { ok: false, error: `${a.sym} is not offered by this broker` };
      if (realActive()) return { ok: false, error: "Start rigs on a real account from the PC." };
      const reply = await m.rigs.start({ strategy: s.id, symbol, tf: a.tf, level: a.level });
      if (!reply || reply.ok !== true) return { ok: false, error: errorOf(reply, "refused") };
      return { ok: true, msg: `${s.name} is running on ${symbol} ${a.tf} at ${levelName(reply.level || a.level)}.` };
    };
  }

  if (m.library) {
    const lib = m.library;
    const versionOf = (r) => r?.version?.n ?? r?.version;
    hooks.lib_save = async (a) => {
      const existing = lib.text(a.name) !== null && lib.text(a.name) !== undefined;
      const r = lib.saveText({ name: a.name, text: a.text, by: "you", msg: a.msg || (existing ? "Edited on your phone" : "From your phone") });
      if (!r || !r.ok) return { ok: false, error: errorOf(r, "not saved") };
      return { ok: true, msg: r.unchanged ? "No change." : `Saved as version ${versionOf(r)}.` };
    };
    hooks.lib_accept = async (a) => {
      const r = lib.accept(a.id);
      return r && r.ok ? { ok: true, msg: `Saved as version ${versionOf(r)}.` } : { ok: false, error: "That change is gone." };
    };
    hooks.lib_reject = async (a) => {
      lib.reject(a.id);
      return { ok: true, msg: "Rejected." };
    };
    hooks.lib_restore = async (a) => {
      const r = lib.restore(a.name, "strategy.md", a.n);
      return r && r.ok ? { ok: true, msg: `Restored as version ${versionOf(r) ?? a.n}.` } : { ok: false, error: errorOf(r, "no such version") };
    };
  }
  return hooks;
}
