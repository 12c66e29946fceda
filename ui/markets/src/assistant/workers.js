// Background workers the chat assistant starts: each a read-only tool-loop run on one goal,
// within the trader's budget of runs at once and model calls per job.
import { runToolLoop } from "./tool-loop.js";

const uidOf = () => Math.random().toString(36).slice(2, 7).padEnd(5, "0");

export function createWorkers({ ask, env, budget = () => ({}), onChange = () => {}, now = () => Date.now(), newId = uidOf } = {}) {
  const all = [];
  let used = 0;
  const limits = () => {
    const b = budget() || {};
    const w = Number(b.workers);
    const c = Number(b.calls);
    return { workers: Number.isFinite(w) ? Math.min(8, Math.max(1, Math.round(w))) : 4, calls: Number.isFinite(c) ? Math.min(200, Math.max(6, Math.round(c))) : 40 };
  };
  const working = () => all.filter((w) => w.status === "working" || w.status === "queued");
  const changed = () => {
    try {
      onChange(all.slice(-8));
    } catch (_) {
      // The board's fault never stops a worker.
    }
  };

  async function runOnce(w) {
    w.status = "working";
    w.step = "Starting";
    w.stop = false;
    changed();
    const { workers: _w, ui: _u, ws: _s, ...base } = env() || {};
    const call = async (messages, toolsOn) => {
      if (w.stop) return { ok: false, stopped: true, error: "stopped" };
      const { calls } = limits();
      if (used >= calls) return { ok: false, error: `the job's budget of ${calls} model calls is used up` };
      used += 1;
      w.calls += 1;
      w.step = "Thinking";
      changed();
      return ask("worker", { goal: w.goal, tools: toolsOn }, messages);
    };
    try {
      const out = await runToolLoop({
        call,
        env: base,
        mode: "ask",
        messages: w.msgs,
        maxRounds: 6,
        stop: () => w.stop,
        onStep: (s) => {
          if (s.phase !== "start") return;
          w.steps += 1;
          w.step = String(s.name).replace(/_/g, " ");
          changed();
        },
      });
      if (w.stop) w.status = "stopped";
      else if (!out || out.ok !== true) {
        w.status = "error";
        w.result = (out && out.error) || "no answer";
      } else {
        w.msgs = [...w.msgs, { role: "assistant", content: out.text }];
        w.result = out.text || "(no result)";
        w.status = "done";
      }
    } catch (e) {
      w.status = "error";
      w.result = String((e && e.message) || e);
    }
    w.step = "";
    w.ended = now();
    changed();
  }

  // A waiting worker starts when another ends.
  async function run(w) {
    await runOnce(w);
    const next = all.find((x) => x.waiting);
    if (next && working().filter((x) => !x.waiting).length < limits().workers) {
      next.waiting = false;
      next.done = run(next);
    }
  }

  const view = (w) => ({
    id: w.id,
    goal: w.goal,
    status: w.status,
    step: w.step || null,
    calls: w.calls,
    tool_steps: w.steps,
    seconds: Math.round(((w.ended || now()) - w.started) / 1000),
    result: w.status === "working" ? null : String(w.result ?? "").slice(0, 2500),
  });

  const api = {
    list: () => all.slice(-8),
    start(goals) {
      const { workers, calls } = limits();
      if (!working().length) used = 0;
      const room = Math.max(0, workers - working().length);
      const take = goals.slice(0, room);
      const started = take.map((goal) => {
        const w = { id: `w${newId()}`, goal: String(goal).slice(0, 400), status: "queued", step: "", msgs: [{ role: "user", content: String(goal).slice(0, 400) }], calls: 0, steps: 0, started: now(), ended: null, result: "", stop: false };
        all.push(w);
        w.done = run(w);
        return w.id;
      });
      const out = { started, budget: { workers, calls } };
      if (goals.length > take.length) out.refused = `${goals.length - take.length} not started: at most ${workers} run at once (the trader's budget)`;
      out.note = "They work in the background. Call check_workers to see them (it waits up to 20 s for news), message_worker to redirect one, stop_workers to end them.";
      return out;
    },
    async check(ids, wait = 20, sleep = (ms) => new Promise((r) => setTimeout(r, ms))) {
      const chosen = () => (ids && ids.length ? all.filter((w) => ids.includes(w.id)) : all);
      const mark = () => chosen().map((w) => `${w.status}:${w.steps}`).join(",");
      const before = mark();
      const until = now() + wait * 1000;
      while (chosen().some((w) => w.status === "working") && mark() === before && now() < until) await sleep(500);
      const { calls } = limits();
      return { workers: chosen().map(view), all_done: !chosen().some((w) => w.status === "working" || w.status === "queued"), budget_calls_used: used, budget_calls: calls };
    },
    message(id, text) {
      const w = all.find((x) => x.id === id);
      if (!w) return { error: `no worker ${id}` };
      w.msgs = [...w.msgs, { role: "user", content: `[From the lead Tovik] ${String(text).slice(0, 800)}` }];
      if (w.status === "working" || w.status === "queued") return { note: `${id} reads this after its current step` };
      // A restarted worker takes a place of the budget like a new one.
      const { workers } = limits();
      if (working().length >= workers) {
        w.status = "queued";
        w.waiting = true;
        changed();
        return { note: `${id} waits for the budget: at most ${workers} run at once; it starts when one ends` };
      }
      w.ended = null;
      w.done = run(w);
      return { note: `${id} picks this up now` };
    },
    stop(ids) {
      let n = 0;
      for (const w of all) {
        if ((w.status === "working" || w.status === "queued") && (!ids || !ids.length || ids.includes(w.id))) {
          w.stop = true;
          if (w.waiting) {
            w.waiting = false;
            w.status = "stopped";
          }
          n += 1;
        }
      }
      changed();
      return { stopped: n };
    },
    clear() {
      for (let i = all.length - 1; i >= 0; i--) if (!["working", "queued"].includes(all[i].status)) all.splice(i, 1);
      changed();
    },
    used: () => used,
  };
  return api;
}
