// The AI agents ("rigs"): hired assistants with a job, markets, limits and a level. Each wakes on
// its timer, reads what changed, reasons with the tool loop and routes its proposals to the desk
// at its level. `createAgents` takes everything it touches (store, clock, model, desk, tool
// environment), so the node tests run it whole with fakes; the page builds the one `agents`.
import { runToolLoop } from "../assistant/tool-loop.js";
import { checkOrderCard } from "../assistant/cards.js";
import { agentMandate, changeUnderMandate, placeUnderMandate } from "./mandate.js";
import { pickRunsToReview, parseRunReview, recordRigRun, runForReview, runReviewSummary, saveRunReview, updateRunOutcomes } from "./runs.js";
import * as R from "./agent-rules.js";

export const AGENTS_KEY = "agentBots";
const MIN = 60000;
const HOUR = 60 * MIN;
const list = (v) => (Array.isArray(v) ? v : []);
const NOT_HERE = "this rig trades on another account: switch to it first";
const LEVEL_GUARD = "The risk gate holds it at Ideas only again (Tovik Markets restarted or the account changed). Press Start to give it its level back.";
const CHAT_MAX = 200;
export const STOPPED = "Stopped by Stop all. Press Start when you want it back.";

function reasonsOf(reply) {
  const texts = list(reply && reply.reasons).map((r) => (typeof r === "string" ? r : r && r.text) || "").filter(Boolean);
  return texts.join("; ") || (reply && reply.error) || "";
}

// Keeps only the step names of messages older than the newest 30, and at most 200 messages.
function trimChat(chat) {
  const c = list(chat).slice(-CHAT_MAX);
  return c.map((m, i) => (i < c.length - 30 && Array.isArray(m.steps) ? { ...m, steps: m.steps.map((s) => ({ name: s.name })) } : m));
}

export function createAgents(deps = {}) {
  const now = deps.now || (() => Date.now());
  const store = deps.store;
  const emit = deps.emit || (() => {});
  const account = () => (typeof deps.account === "function" ? deps.account() : null) || null;
  const accountId = () => (typeof deps.accountId === "function" ? deps.accountId() : "demo") || "demo";
  const quote = (s) => (typeof deps.quote === "function" ? deps.quote(s) : null);
  const toast = deps.toast || (() => {});
  const busySet = new Set();
  const queued = new Map();
  const liveSteps = new Map();
  // Agents whose check was under way when Stop all came: what it proposes afterwards is not sent.
  const halted = new Set();

  const readAll = () => list(store.get(AGENTS_KEY, [])).filter((a) => a && typeof a.id === "string");
  const writeAll = (all, id) => {
    store.set(AGENTS_KEY, all.slice(0, R.AGENTS_MAX));
    emit("agents", id);
  };
  const get = (id) => readAll().find((a) => a.id === id) || null;
  const update = (id, change) => {
    const all = readAll();
    const i = all.findIndex((a) => a.id === id);
    if (i < 0) return null;
    const next = typeof change === "function" ? change(all[i]) : { ...all[i], ...change };
    all[i] = { ...next, chat: trimChat(next.chat) };
    writeAll(all, id);
    return all[i];
  };
  const mine = (a) => !a.account || a.account === accountId();
  const elsewhere = (a) => !!(a && a.account && a.account !== accountId());
  const say = (id, msg) => update(id, (a) => ({ ...a, chat: [...list(a.chat), { at: now(), ...msg }] }));

  async function deskCall(command) {
    try {
      return (await deps.desk(command)) || null;
    } catch (e) {
      return { ok: false, error: (e && e.message) || "no answer from the desk", unknown: true };
    }
  }

  async function setLevel(id, level) {
    const a = get(id);
    if (!a) return { ok: false, error: "no such agent" };
    if (elsewhere(a)) return { ok: false, error: NOT_HERE };
    if (!R.AGENT_LEVELS.includes(level)) return { ok: false, error: "unknown level" };
    const command = { cmd: "worker_level", worker: a.id, level };
    if (level === "mandate") command.mandate = { risk: a.limits.risk, lots: a.limits.lots, symbols: a.symbols, trades: a.limits.trades };
    const reply = await deskCall(command);
    if (!reply) return { ok: false, error: "no answer from the desk" };
    if (reply.ok !== true) return { ok: false, error: reply.error || "no answer from the desk" };
    update(id, { level, why: null, levelAt: now() });
    return { ok: true, level };
  }

  async function start(id) {
    const a = get(id);
    if (!a) return { ok: false, error: "no such agent" };
    const r = await setLevel(id, a.level);
    if (!r.ok) return r;
    update(id, (x) => ({ ...x, running: true, why: null, nextAt: now(), startedAt: x.startedAt || now() }));
    return { ok: true };
  }

  async function pause(id, reason = null) {
    if (!update(id, { running: false, why: reason })) return { ok: false, error: "no such agent" };
    const a = get(id);
    if (!elsewhere(a)) await deskCall({ cmd: "worker_level", worker: id, level: "suggest" });
    return { ok: true };
  }

  // Stop all: every running agent of this account is paused in one write, so the page shows them
  // all paused at once; the desk is told their Ideas-only level in parallel.
  async function stopAll() {
    const all = readAll();
    const ids = all.filter((a) => mine(a) && a.running).map((a) => a.id);
    if (!ids.length) return { ok: true, paused: 0 };
    for (const a of all) if (ids.includes(a.id)) Object.assign(a, { running: false, why: STOPPED });
    for (const id of ids) if (busySet.has(id)) halted.add(id);
    writeAll(all, ids[0]);
    const replies = await Promise.all(ids.map((id) => deskCall({ cmd: "worker_level", worker: id, level: "suggest" })));
    const failed = replies.filter((r) => !r || r.ok !== true).length;
    return { ok: failed === 0, paused: ids.length, failed };
  }

  // Held by Stop all: it does nothing by itself until the user presses Start.
  const held = (id) => {
    const a = get(id);
    return halted.has(id) || !!(a && !a.running && a.why === STOPPED);
  };

  async function remove(id) {
    const a = get(id);
    if (!a) return { ok: false, error: "no such agent" };
    // Its armed triggers go first: none may fire for a rig that no longer exists.
    const tag = R.tagOf(a);
    for (const t of list(account() && account().triggers)) if (t && t.requester === tag) await deskCall({ cmd: "disarm", trigger: t.id, requester: tag });
    await pause(id, null);
    writeAll(readAll().filter((x) => x.id !== id), id);
    return { ok: true };
  }

  function create(spec = {}) {
    const all = readAll();
    if (all.length > 19) return { ok: false, issues: ["at most 20 agents"] };
    const made = R.makeAgent(spec, { now: now(), account: spec.account || accountId() });
    if (made.issues.length) return { ok: false, issues: made.issues };
    const agent = made.agent;
    const goal = agent.goal.replace(/[.\s]+$/, "");
    agent.chat = [{ at: now(), who: "agent", md: `Ready. My job: ${goal}. Press Start when you want me to begin; tell me here if the plan changes.` }];
    writeAll([agent, ...all], agent.id);
    return { ok: true, agent };
  }

  // ---- the run

  const midQuote = (s) => {
    const q = quote(s);
    return q ? { bid: Number(q.bid), ask: Number(q.ask), atr: Number(q.atr) || undefined } : null;
  };

  async function route(agent, card, said) {
    if (held(agent.id)) {
      const m = card.manage || {};
      const a = card.args || {};
      return card.kind === "manage" ? { what: m.what || "change", symbol: m.symbol, result: "refused", why: STOPPED } : { side: a.side, symbol: a.symbol, result: "refused", why: STOPPED };
    }
    const level = agent.level;
    const tag = R.tagOf(agent);
    const acct = account();
    const own = R.ownPositions(agent, acct);
    const env = deps.env ? deps.env(agent) : {};
    if (card.kind === "manage") {
      const m = card.manage || {};
      const what = m.what || "change";
      const ticket = m.op && m.op.ticket;
      if (!own.some((p) => p.ticket === ticket)) return { what, symbol: m.symbol, result: "refused", why: "not one of this agent's positions" };
      if (level !== "mandate") return { what, symbol: m.symbol, result: "idea", why: "at Ask first and Ideas only, changes to a trade wait for you" };
      const r = await changeUnderMandate(card, { desk: deskCall, mandate: agentMandate(agent), agentLevel: R.deskLevel(agent, acct), requester: tag, words: said });
      return { what, symbol: m.symbol, result: r.sent ? "sent" : r.unknown ? "unknown" : "refused", why: r.why || "", ticket };
    }
    const { volume: _v, ...rest } = card.args || {};
    const args = { ...rest, risk_pct: agent.limits.risk };
    const check = checkOrderCard(args, env);
    const base = { side: args.side, symbol: check.order ? check.order.symbol : args.symbol, reason: args.reason || null };
    if (!check.ok) return { ...base, result: "refused", why: check.issues.join("; ") };
    const o = check.order;
    Object.assign(base, { symbol: o.symbol, volume: o.volume, entry: o.entry, sl: o.sl, tp: o.tp });
    if (!agent.symbols.some((s) => o.symbol.toUpperCase().startsWith(s.toUpperCase()))) return { ...base, result: "refused", why: "outside this agent's markets" };
    const t0 = now();
    if (level === "mandate") {
      const q = midQuote(o.symbol) || {};
      const r = await placeUnderMandate({ args }, {
        desk: deskCall, env, words: said, market: q, positions: own, agentLevel: R.deskLevel(agent, acct), mandate: agentMandate(agent),
        requester: tag, who: agent.name, comment: R.commentOf(agent), toast,
      });
      return { ...base, result: r.sent ? "sent" : r.unknown ? "unknown" : "refused", why: r.why || "", ticket: r.ticket ?? null, ms: now() - t0 };
    }
    const reply = await deskCall({ cmd: "order", requester: tag, symbol: o.symbol, side: o.side, kind: o.kind, volume: o.volume, price: o.price, sl: o.sl, tp: o.tp, comment: R.commentOf(agent) });
    if (reply && reply.unknown) return { ...base, result: "unknown", why: "no answer from the desk after sending: check your positions before sending it again" };
    if (reply && reply.ok === true && reply.decision === "proposal") return { ...base, result: level === "confirm" ? "waiting" : "idea", proposal: reply.proposal ?? null, why: "" };
    if (reply && reply.ok === true && reply.decision === "approved") return { ...base, result: "sent", ticket: reply.ticket ?? null, ms: now() - t0, why: "" };
    return { ...base, result: "refused", why: reasonsOf(reply) || "the risk gate refused it" };
  }

  // The agent-only tools and the account limits it sees, over the page's tool environment.
  function envFor(agent, run) {
    const base = deps.env ? deps.env(agent) : {};
    const tag = R.tagOf(agent);
    const limitsOf = () => {
      const a = (base.account && base.account()) || {};
      const l = a.limits || {};
      const least = (rule, own) => (Number(rule) > 0 ? Math.min(Number(rule), own) : own);
      return { ...a, limits: { ...l, risk: least(l.risk, agent.limits.risk), lots: least(l.lots, agent.limits.lots) } };
    };
    const env = { ...base, autonomy: "suggest", workers: undefined, account: limitsOf, extra: { ...(base.extra || {}) } };
    const x = env.extra;
    x.more_tools = async () => {
      run.moreTools = true;
      return { ok: true, note: "All your tools are available from your next step. Call the one you need now." };
    };
    x.arm_trigger = async (args) => {
      const symbol = String(args.symbol || "");
      const when = ["above", "below", "spread_below"].includes(args.when) ? args.when : null;
      if (!when) return { error: "when must be above, below or spread_below" };
      const level = Number(args.level);
      let order = null;
      if (args.side) {
        if (!agent.symbols.some((s) => symbol.toUpperCase().startsWith(s.toUpperCase()))) return { error: "outside this agent's markets" };
        const ref = when === "spread_below" ? undefined : level;
        // The order is sized at the trigger's level, where it will fill, not at the price now.
        const at = (s) => (ref > 0 ? { bid: ref, ask: ref } : base.quote && base.quote(s));
        const check = checkOrderCard({ ...args, volume: undefined, risk_pct: agent.limits.risk, kind: args.kind || "market" }, { ...env, quote: at });
        if (!check.ok) return { error: check.issues.join("; ") };
        const o = check.order;
        order = { symbol: o.symbol, side: o.side, kind: o.kind, volume: Math.min(o.volume, agent.limits.lots), price: o.price, sl: o.sl, tp: o.tp, comment: R.commentOf(agent) };
      }
      const reply = await deskCall({
        cmd: "arm", requester: tag, symbol, when, level, order, wake: args.wake === true || !order,
        minutes: Number(args.minutes) > 0 ? Number(args.minutes) : 60, note: R.cleanText(args.note).slice(0, 120),
      });
      if (!reply || reply.ok !== true) return { error: (reply && reply.error) || "the desk did not take it" };
      return { armed: true, id: reply.trigger, note: `The desk checks it on every quote and fires at once; you are woken when it fires.${order ? " Its order goes through the gate at your level." : ""}` };
    };
    x.list_triggers = async () => ({
      triggers: list(account() && account().triggers).filter((t) => t.requester === tag).map((t) => ({ id: t.id, symbol: t.symbol, when: t.when, level: t.level, order: t.order, wake: t.wake, note: t.note, expires_utc: t.expires_utc })),
    });
    x.disarm_trigger = async (args) => {
      const reply = await deskCall({ cmd: "disarm", requester: tag, trigger: Number(args.id ?? args.trigger) });
      return reply && reply.ok === true ? { disarmed: true, id: reply.trigger } : { error: (reply && reply.error) || "the desk did not take it" };
    };
    x.set_trade_plan = async (args) => {
      const ticket = Number(args.ticket);
      if (!R.ownPositions(agent, account()).some((p) => p.ticket === ticket)) return { error: `#${ticket} is not one of your trades (get_positions your_trades)` };
      const cmd = { cmd: "manage", requester: tag, ticket };
      if (args.clear) cmd.clear = true;
      else {
        if (Number(args.breakeven_at_r) > 0) {
          cmd.be_at_r = Number(args.breakeven_at_r);
          cmd.be_offset = Math.max(0, Number(args.be_offset) || 0);
        }
        if (Number(args.trail) >= 0 && args.trail !== undefined) {
          cmd.trail = Number(args.trail);
          cmd.trail_from_r = Math.max(0, Number(args.trail_from_r) || 0);
        }
        if (Array.isArray(args.scale_outs) && args.scale_outs.length) cmd.scale = args.scale_outs.slice(0, 6);
        if (Number(args.close_after_min) > 0) cmd.close_after_min = Number(args.close_after_min);
        if (Object.keys(cmd).length === 3) return { error: "give at least one step: breakeven_at_r, trail, scale_outs or close_after_min (or clear)" };
      }
      const reply = await deskCall(cmd);
      if (!reply || reply.ok !== true) return { error: reasonsOf(reply) || "the desk did not take it" };
      return { ok: true, note: cmd.clear ? "Plan removed." : "The desk runs it on every quote from now; you do not need to watch for these steps." };
    };
    x.remember = async (args) => {
      const text = R.cleanText(args.text ?? args.note).slice(0, 300);
      if (!text) return { error: "note is empty" };
      const topic = ["lesson", "rule", "job"].includes(args.topic) ? args.topic : "lesson";
      const a = get(agent.id) || agent;
      if (agent.level !== "free" && topic !== "lesson" && (run.timed || !R.stated(text, run.said))) {
        return { error: `${topic} notes come only from what the trader told you in this chat, in their words. Save what a result taught you as a lesson instead.` };
      }
      if (run.timed && run.notes >= 3) return { error: "at most 3 new notes per check" };
      if (list(a.mem).some((n) => n.text.toLowerCase() === text.toLowerCase())) return { error: "already in your notes" };
      run.notes += 1;
      update(agent.id, (cur) => R.addNote(cur, text, { type: topic, by: "rig", now: now() }));
      return { saved: true, topic };
    };
    if (base.ws) env.ws = folderWs(base.ws, agent.folder, () => run.timed && !(deps.wsAuto && deps.wsAuto()));
    if (typeof deps.library === "function") env.lib = deps.library(agent, () => run.said);
    if (agent.level === "free") env.free = (name, args) => freeAct(agent, name, args, run, env);
    return env;
  }

  async function freeAct(agent, name, args, run, env) {
    const tag = R.tagOf(agent);
    const t0 = now();
    const push = (o) => {
      run.outcomes.push({ ...o, ms: now() - t0 });
      return o.result === "sent" ? { sent: true, ticket: o.ticket ?? null } : { sent: false, error: o.why || "refused" };
    };
    if (held(agent.id)) return push({ what: name === "propose_order" ? null : args.action, side: args.side, symbol: args.symbol, result: "refused", why: STOPPED });
    if (name === "propose_order") {
      const check = checkOrderCard({ ...args }, env);
      if (!check.ok) return push({ side: args.side, symbol: args.symbol, result: "refused", why: check.issues.join("; ") });
      const o = check.order;
      const reply = await deskCall({ cmd: "order", requester: tag, symbol: o.symbol, side: o.side, kind: o.kind, volume: o.volume, price: o.price, sl: o.sl, tp: o.tp, comment: R.commentOf(agent) });
      const sent = reply && reply.ok === true && reply.decision === "approved";
      return push({ side: o.side, symbol: o.symbol, volume: o.volume, sl: o.sl, tp: o.tp, entry: o.entry, reason: args.reason || null, result: sent ? "sent" : reply && reply.unknown ? "unknown" : "refused", ticket: reply && reply.ticket, why: sent ? "" : reasonsOf(reply) || "the risk gate refused it" });
    }
    const ticket = Number(args.ticket);
    const pos = R.ownPositions(agent, account()).find((p) => p.ticket === ticket);
    if (!pos) return { error: `#${ticket} is not one of your trades` };
    const action = args.action;
    let cmd;
    if (action === "close") cmd = { cmd: "close", ticket };
    else if (action === "close_part") {
      const vol = closePartVolume(pos, args, (env.spec && env.spec(pos.symbol)) || {});
      if (vol.error) return { error: vol.error };
      cmd = { cmd: "close", ticket, volume: vol.volume };
    } else if (action === "breakeven") cmd = { cmd: "modify", ticket, sl: pos.entry };
    else if (action === "stop") cmd = { cmd: "modify", ticket, sl: Number(args.price) };
    else if (action === "target") cmd = { cmd: "modify", ticket, tp: Number(args.price) };
    else return { error: "action must be close, close_part, breakeven, stop or target" };
    const reply = await deskCall({ ...cmd, requester: tag });
    const sent = reply && reply.ok === true && (!reply.decision || reply.decision === "approved");
    return push({ what: action, symbol: pos.symbol, ticket, result: sent ? "sent" : "refused", why: sent ? "" : reasonsOf(reply) || "the risk gate refused it" });
  }

  function theses(agent) {
    return R.ownPositions(agent, account())
      .filter((p) => agent.thesis && agent.thesis[p.ticket])
      .map((p) => `- #${p.ticket} ${p.side} ${p.symbol} (opened ${R.hhmm(agent.thesis[p.ticket].at)} UTC): ${agent.thesis[p.ticket].why}`);
  }

  async function run(id, text = null, force = false, isQueued = false) {
    let agent = get(id);
    if (!agent) return { ok: false, error: "no such agent" };
    if (busySet.has(id)) {
      if (text) {
        say(id, { who: "me", md: String(text).slice(0, 4000) });
        queued.set(id, [...(queued.get(id) || []), String(text)]);
      }
      return { ok: false, busy: true };
    }
    if (elsewhere(agent)) return { ok: false, error: NOT_HERE };
    const timed = !text;
    if (timed && !agent.running && (!force || agent.why === STOPPED)) return { ok: false, error: "not running" };
    const t0 = now();
    if (text && !isQueued) agent = say(id, { who: "me", md: String(text).slice(0, 4000) });
    const userMsgs = list(agent.chat).filter((m) => m.who === "me").slice(-4).map((m) => m.md);
    const said = [agent.goal, ...userMsgs].join("\n");
    const task = agent.level === "free" ? "agentfree" : "agentbot";
    const acct = account();
    const prog = R.progress(agent, acct, t0);
    const before = R.lastSnap(agent);
    const snap = R.snapshot(agent, acct, quote, t0);
    const changes = R.delta(before, snap);
    const fired = list(agent.trig);
    const lastEp = list(agent.ep).at(-1);
    if (timed && !force && !fired.length && before && lastEp && lastEp.kind === "quiet" && agent.skips < R.SKIP_MAX && changes.includes(R.NOTHING_CHANGED)) {
      update(id, (a) => ({ ...a, lastAt: t0, quietAt: t0, skips: a.skips + 1, skipped: a.skipped + 1, wakes: a.wakes + 1, nextAt: t0 + a.every * MIN }));
      return { ok: true, text: "NO_CHANGE", quiet: true, skipped: true, orders: [], steps: [] };
    }
    busySet.add(id);
    emit("agents", id);
    const runState = { timed, said, notes: 0, outcomes: [], moreTools: false };
    let strategy = null;
    if (agent.strategy && typeof deps.strategyText === "function") {
      try {
        strategy = { name: agent.strategy, text: String((await deps.strategyText(agent.strategy)) || "").slice(0, 12000) };
      } catch (_) {
        strategy = { name: agent.strategy, text: "" };
      }
    }
    const when = R.whenText(t0);
    const vars = {
      name: agent.name, goal: agent.goal, target: agent.target ? String(agent.target) : "", period: agent.period,
      progress: R.progressText(agent, prog), markets: agent.symbols.join(", "), tf: agent.tf, strategy: agent.strategy || "",
      strategyText: strategy ? strategy.text : "", level: agent.level, limits: R.limitsText(agent), wake: timed ? "check" : "chat", when,
      memory: R.memoryText(agent), folder: deps.folderPath ? deps.folderPath(agent) : "", who: R.tagOf(agent), context: "",
      episodes: R.logLines(agent).join("\n"), digest: agent.digest || "", theses: theses(agent).join("\n"),
    };
    const block = R.stateBlock(agent, { when, progress: prog, strategy, theses: theses(agent) });
    let messages;
    let msg = null;
    if (timed) {
      const lines = [block, ""];
      if (fired.length) lines.push(`Trigger fired: ${fired.join("; ")}`);
      lines.push(`[Check at ${when} UTC] What changed since your last check:`, ...changes.map((c) => `- ${c}`));
      if (agent.last) lines.push(`Your last conclusion: "${agent.last}"`);
      lines.push("Work from what changed and from your log. If nothing that matters for your job changed and you do nothing, reply with exactly NO_CHANGE.");
      msg = lines.join("\n");
      messages = [{ role: "user", content: msg }];
    } else {
      const talk = list(agent.chat).filter((m) => ["me", "agent", "wake"].includes(m.who)).slice(-12);
      messages = R.withState(talk.map((m) => ({ role: m.who === "me" ? "user" : "assistant", content: String(m.md || "") })), block);
    }
    const env = envFor(agent, runState);
    const cards = [];
    let out;
    try {
      out = await runToolLoop({
        call: async (msgs, toolsOn) => {
          try {
            const opts = {};
            if (agent.model) opts.model = agent.model;
            if (agent.effort) opts.effort = agent.effort;
            return await deps.ai(runState.moreTools ? task : `${task}_core`, { ...vars, tools: toolsOn }, msgs, opts);
          } catch (e) {
            return { ok: false, error: (e && e.message) || "No answer from the model." };
          }
        },
        env, messages, proposals: cards, maxRounds: timed ? 6 : 10, mode: "trader", allow: new Set(R.AGENT_TOOLS),
        self: `I'm ${agent.name}, a rig you hired in Tovik Markets.`,
        onStep: (st) => {
          if (st.phase === "start") liveSteps.set(id, [...(liveSteps.get(id) || []), { name: st.name, args: st.args }]);
          emit("agents", id);
        },
      });
    } catch (e) {
      out = { ok: false, error: (e && e.message) || "No answer from the model.", log: [], tokens: {} };
    }
    const outcomes = [...runState.outcomes];
    if (out.ok) for (const card of cards) outcomes.push(await route(get(id) || agent, card, said));
    const reply = out.ok ? (out.text || "").trim() || "Checked." : out.error || "No answer from the model.";
    const conclusion = out.ok ? R.conclusionOf(reply) : "";
    const earlier = list(agent.chat).filter((m) => m.who === "wake" || m.who === "agent").slice(-5).map((m) => m.md);
    const quiet = timed && out.ok && !outcomes.length && (R.quietText(reply) || R.isRepeat(reply, earlier));
    const t1 = now();
    const steps = list(out.log).map(R.compactStep);
    const lines = outcomes.map(R.outcomeLine);
    const kind = !out.ok ? "error" : quiet ? "quiet" : timed ? "check" : "chat";
    update(id, (a) => {
      const open = new Set(R.ownPositions(a, account()).map((p) => p.ticket));
      const th = {};
      for (const [t, v] of Object.entries(a.thesis || {})) if (open.has(Number(t)) || t1 - v.at < HOUR) th[t] = v;
      for (const o of outcomes) if (o.result === "sent" && o.ticket !== null && o.ticket !== undefined) th[o.ticket] = { at: t1, why: String(o.reason || conclusion || "").slice(0, 300) };
      const ep = { at: t0, trigger: fired.join("; ").slice(0, 160), kind, did: lines, said: out.ok ? (quiet ? "" : conclusion) : String(reply).slice(0, 120), snap };
      let next = R.withEpisode({ ...a, thesis: th }, ep);
      next = R.addSpend(next, out.tokens, t1);
      next = {
        ...next,
        lastAt: t1,
        last: quiet ? a.last : !out.ok ? `Could not check: ${String(reply).slice(0, 160)}` : conclusion || "No change.",
        skips: 0,
        trig: [],
        quietAt: quiet ? t1 : a.quietAt,
        saidAt: quiet ? a.saidAt : t1,
        wakes: a.wakes + (timed ? 1 : 0),
        nextAt: a.running ? t1 + a.every * MIN : a.nextAt,
      };
      if (!quiet) next.chat = [...list(next.chat), { at: t1, who: timed ? "wake" : "agent", md: reply, err: !out.ok, steps, orders: lines, fills: fillsOf(outcomes, t1), model: out.model || null }];
      return next;
    });
    try {
      recordRigRun({
        at: t0, rig: id, name: agent.name, kind: fired.length && kind !== "error" ? "trigger" : kind, level: agent.level, task, model: out.model || null,
        ms: t1 - t0, delta: timed ? changes : [], shown: { episodes: Math.min(10, R.logLines(agent).length), digest: !!agent.digest, theses: theses(agent).length },
        tools: list(out.log).map((s) => ({ name: s.name, args: s.args, out: s.out, ms: s.ms })), said: reply,
        orders: outcomes.map((o) => ({ symbol: o.symbol, side: o.side, volume: o.volume, entry: o.entry, sl: o.sl, tp: o.tp, result: o.result, what: o.what, ticket: o.ticket, ms: o.ms })),
        px: snap.px, maxRounds: timed ? 6 : 10, msg, rounds: out.rounds ?? null, tokens: out.tokens || null,
        vars: { name: vars.name, goal: vars.goal, markets: vars.markets, tf: vars.tf, level: vars.level, limits: vars.limits, strategy: vars.strategy, target: vars.target, period: vars.period },
      });
    } catch (_) {
      // the journal is a record, never a reason to fail a check
    }
    await guard(get(id));
    busySet.delete(id);
    halted.delete(id);
    liveSteps.delete(id);
    emit("agents", id);
    try {
      await maybeDigest(id);
    } catch (_) {
      // a digest is a summary for the room; a failed one leaves the answers as they are
    }
    const waiting = queued.get(id);
    if (waiting && waiting.length) {
      queued.delete(id);
      await run(id, waiting.at(-1), true, true);
    }
    return { ok: !!out.ok, text: reply, orders: outcomes, quiet, steps };
  }

  async function guard(agent) {
    if (!agent || !agent.running) return;
    const acct = account();
    const p = R.progress(agent, acct, now());
    if (agent.limits.weekLoss > 0 && p.week <= -agent.limits.weekLoss) {
      await pause(agent.id, `Stopped for the week: down ${Math.abs(p.week).toFixed(2)}, the limit you set is ${agent.limits.weekLoss}.`);
      return;
    }
    if (acct && agent.level !== "suggest" && now() - Number(agent.levelAt || 0) > MIN && R.deskLevel(agent, acct) !== agent.level) await pause(agent.id, LEVEL_GUARD);
  }

  // The room's digest of the timed checks' answers since the last one: when forced, at six or
  // more, or at two or more with the first older than an hour.
  async function maybeDigest(id, force = false) {
    const agent = get(id);
    if (!agent) return null;
    const since = list(agent.udig).length ? agent.udig.at(-1).to : 0;
    const answers = list(agent.chat).filter((m) => m.who === "wake" && m.at > since);
    if (!answers.length) return null;
    if (!force && answers.length < 6 && !(answers.length >= 2 && now() - answers[0].at > HOUR)) return null;
    const from = answers[0].at;
    const to = answers.at(-1).at;
    const lines = answers.map((m) => `${R.hhmm(m.at)} UTC: ${String(m.md || "").slice(0, 300)}${list(m.orders).length ? ` [orders: ${m.orders.join("; ")}]` : ""}`).join("\n").slice(-6000);
    let reply = null;
    try {
      reply = await deps.ai("rigdigest", { name: agent.name, goal: agent.goal.slice(0, 300), from: R.hhmm(from), to: R.hhmm(to), tools: false }, [{ role: "user", content: lines }], {});
    } catch (_) {
      reply = null;
    }
    const placed = answers.reduce((n, m) => n + list(m.orders).filter((o) => /: sent\b/.test(o)).length, 0);
    const fallback = `${answers.length} check(s)${placed ? `, ${placed} order(s) placed` : ", no orders"}. Last: ${String(answers.at(-1).md || "").slice(0, 140)}`;
    const text = reply && reply.ok === true && String(reply.text || "").trim() ? String(reply.text).trim().slice(0, 320) : fallback;
    const dig = { from, to, n: answers.length, sent: placed, text, model: (reply && reply.model) || null, at: now() };
    update(id, (a) => ({ ...a, udig: [...list(a.udig), dig].slice(-60) }));
    return dig;
  }

  async function tick() {
    if (busySet.size) return null;
    try {
      updateRunOutcomes((s) => {
        const q = quote(s);
        return q ? R.midOf(q) : null;
      }, now());
    } catch (_) {
      // outcome prices are a measurement, not a reason to skip the agents
    }
    const listed = readAll().filter(mine);
    for (const a of listed) await guard(a);
    const due = readAll()
      .filter((a) => mine(a) && a.running && Number(a.nextAt) <= now())
      .sort((a, b) => a.nextAt - b.nextAt)[0];
    return due ? run(due.id) : null;
  }

  async function onTrigger(ev) {
    const e = ev || {};
    const agent = readAll().find((a) => R.tagOf(a) === e.requester);
    if (!agent) return;
    const what = e.order ? `${e.side || e.order.side} ${e.symbol}: ${e.decision || "no answer"}${e.ticket ? ` #${e.ticket}` : ""}` : "wake";
    const note = `${e.note || (e.level ? `${e.symbol} ${e.level}` : e.symbol)} (${what})`;
    update(agent.id, (a) => {
      const th = { ...(a.thesis || {}) };
      if (e.decision === "approved" && e.ticket) th[e.ticket] = { at: now(), why: String(e.note || "trigger").slice(0, 300) };
      return { ...a, trig: [...list(a.trig), note].slice(-5), nextAt: now(), thesis: th };
    });
    if (!busySet.has(agent.id) && !held(agent.id)) await run(agent.id, null, true);
  }

  async function compile(words, { symbols = [], strategies = [] } = {}) {
    const w = String(words || "").trim().slice(0, 1200);
    if (w.length < 8) return { ok: false, error: "Say what the rig should do in a sentence or two." };
    if (typeof deps.ai !== "function") return { ok: false, error: "Tovik is not connected here." };
    let reply;
    try {
      reply = await deps.ai("rigsetup", { symbols: symbols.slice(0, 80).join(", "), strategies: strategies.slice(0, 30).join(", "), tools: false }, [{ role: "user", content: w }], {});
    } catch (e) {
      return { ok: false, error: (e && e.message) || "No answer from the model." };
    }
    if (!reply || reply.ok !== true) return { ok: false, error: (reply && reply.error) || "No answer from the model." };
    const spec = R.setupSpec(reply.text, { symbols: symbols.slice(0, 80), strategies }, w);
    return spec ? { ok: true, spec } : { ok: false, error: "The answer was not in the expected form. Try again, or fill in the form yourself." };
  }

  async function review(id) {
    const agent = get(id);
    if (!agent) return { ok: false, error: "no such agent" };
    const picked = pickRunsToReview(id, 5);
    if (!picked.length) return { ok: true, reviewed: 0, text: "Nothing new to review: every recorded run of this rig has a review, or it has not run yet." };
    const lines = [`**Review of ${picked.length} recent run(s)**`];
    for (const rec of picked) {
      let reply = null;
      try {
        reply = await deps.ai("rigreview", { name: agent.name, goal: agent.goal, markets: agent.symbols.join(", "), level: agent.level, tools: false }, [{ role: "user", content: JSON.stringify(runForReview(rec)) }], {});
      } catch (e) {
        reply = { ok: false, error: e && e.message };
      }
      const read = reply && reply.ok === true ? parseRunReview(reply.text) : null;
      if (read) {
        saveRunReview(rec.id, read, reply.model || null, now());
        lines.push(`- ${R.hhmm(rec.at)} UTC ${rec.kind}: **${read.verdict || "no verdict"}**. ${read.should}${read.cause !== "none" ? ` (cause: ${read.cause})` : ""}`);
      } else lines.push(`- ${R.hhmm(rec.at)} UTC ${rec.kind}: no review (${reply && reply.ok === true ? "the answer was not in the expected form" : (reply && reply.error) || "no answer"})`);
    }
    const s = runReviewSummary(id);
    const top = s.causes[0];
    lines.push(`So far: ${s.reviewed} reviewed, ${s.verdicts.good} good, ${s.verdicts.mixed} mixed, ${s.verdicts.bad} bad${top ? `; most common cause: ${top[0]} (${top[1]})` : ""}. Send feedback from Settings to share these with Tovik.`);
    const text = lines.join("\n");
    say(id, { who: "review", md: text });
    return { ok: true, reviewed: picked.length, text };
  }

  return {
    list: () => readAll().filter(mine),
    others: () => readAll().filter((a) => !mine(a)),
    get,
    busy: (id) => busySet.has(id),
    live: (id) => liveSteps.get(id) || [],
    elsewhere,
    nameOf: (tag) => {
      const a = readAll().find((x) => R.tagOf(x) === tag);
      return a ? `${a.name} (agent)` : typeof deps.feedName === "function" ? deps.feedName(tag) : tag;
    },
    create,
    setLevel,
    start,
    pause,
    stopAll,
    remove,
    addNote: (id, text) => update(id, (a) => R.addNote(a, text, { now: now() })),
    removeNote: (id, at) => update(id, (a) => ({ ...a, mem: list(a.mem).filter((n) => n.at !== at) })),
    setModel: (id, model, effort) => update(id, { model: !model || model === "auto" ? null : String(model).slice(0, 80), effort: ["low", "medium", "high"].includes(effort) ? effort : null }),
    say: (id, text) => run(id, text, true),
    wake: (id, force = false) => run(id, null, force),
    run,
    route,
    envFor,
    tick,
    guard,
    maybeDigest,
    onTrigger,
    compile,
    review,
  };
}

// At Free a part close takes the volume times the fraction floored to the volume step, at least
// one step; without a fraction, the volume given.
export function closePartVolume(pos, args, spec) {
  const step = Number(spec && spec.volume_step) > 0 ? Number(spec.volume_step) : 0.01;
  const f = Number(args.fraction);
  let vol;
  if (f > 0 && f < 1) vol = Math.floor((Number(pos.volume) * f) / step + 1e-9) * step;
  else vol = Number(args.volume);
  if (!(vol >= step - 1e-9)) return { error: "the position is too small to split" };
  const digits = Math.max(0, Math.ceil(-Math.log10(step) - 1e-9));
  return { volume: Number(vol.toFixed(digits)) };
}

// The sent orders' fill times, for the room's median fill and its changes of the day.
const fillsOf = (outcomes, at) => outcomes.filter((o) => o.result === "sent" && Number.isFinite(o.ms)).map((o) => ({ at, ms: o.ms, ticket: o.ticket ?? null }));

// The workspace seen from an agent: paths inside its own folder; a write that needs approval is
// denied while nobody is there (`unattended`).
export function folderWs(ws, folder, unattended) {
  const inside = (p) => {
    const path = String(p ?? "");
    if (path.startsWith("/") || /(^|[\\/])\.\.([\\/]|$)/.test(path) || /^[A-Za-z]:/.test(path)) return null;
    return `${folder}/${path.replace(/^\.\/+/, "")}`.replace(/\/+$/, "");
  };
  return {
    ...ws,
    call: (route, body = {}) => {
      if (body && typeof body === "object" && "path" in body) {
        const p = inside(body.path);
        if (p === null) return Promise.resolve({ error: `${body.path} is outside your folder; use paths inside ${folder}/` });
        return ws.call(route, { ...body, path: p });
      }
      return ws.call(route, body);
    },
    approve: (req) =>
      unattended()
        ? Promise.resolve({ ok: false, denied: true, error: "Nobody was there to allow it during a scheduled check. Write files when the trader is in your chat, or they can set Settings > Workspace to Auto." })
        : ws.approve(req),
  };
}

