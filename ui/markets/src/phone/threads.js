// The chat threads and the rig page as the phone shows them, from the assistant chat and the
// agent module.
import { levelName, progress } from "../agents/agent-rules.js";
import { answerPics, answerSteps, plainText } from "./text.js";

const list = (v) => (Array.isArray(v) ? v : []);
const cut = (v, n) => String(v ?? "").slice(0, n);

// The assistant's thread, its answers turned into plain text.
export function tovikThread(chat) {
  const seen = new Map();
  const t = chat.thread({
    steps: (m) => (seen.set(m.id, m), answerSteps(list(m.steps).map((s) => ({ title: s?.title ?? s?.name, error: s?.error || s?.ok === false })))),
    pics: (m) => answerPics(m.pics),
  });
  return { ...t, msgs: list(t.msgs).map((x) => (seen.has(x.id) ? { ...x, text: cut(plainText(seen.get(x.id).html), 6000) } : x)) };
}

// An agent's thread: the last 30 of its chat.
export function agentThread(agent, busy = false) {
  return {
    thread: agent.id,
    name: agent.name,
    busy: !!busy,
    msgs: list(agent.chat)
      .slice(-30)
      .map((m, i) => ({ id: `${agent.id}-${m.at ?? i}`, who: m.who === "me" ? "me" : "tovik", wake: m.who === "wake", text: cut(m.md, 6000), orders: list(m.orders).slice(0, 6).map((o) => cut(typeof o === "string" ? o : JSON.stringify(o), 200)) })),
  };
}

// A rig's page: its job, state, level, markets, progress over its period and notes.
export function rigPage(agent, { busy = false, account = null, now = Date.now() } = {}) {
  if (!agent) return null;
  const p = account ? progress(agent, account, now) : null;
  const answers = list(agent.chat).filter((m) => m.who !== "me");
  return {
    id: agent.id,
    name: agent.name,
    job: cut(agent.goal, 600),
    strategy: agent.strategy ?? null,
    running: !!agent.running,
    busy: !!busy,
    state: agent.why || (agent.running ? "running" : "paused"),
    level: agent.level,
    levelName: levelName(agent.level),
    model: agent.model || "auto",
    symbols: list(agent.symbols),
    tf: agent.tf ?? null,
    every: agent.every ?? null,
    lastAt: answers.at(-1)?.at ?? null,
    progress: p,
    notes: list(agent.mem)
      .slice(-30)
      .map((n) => ({ at: n.at, type: n.type ?? null, text: cut(n.text, 300), by: n.by ?? null })),
  };
}
