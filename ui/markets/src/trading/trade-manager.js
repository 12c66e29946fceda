// The trade manager without its dialog: each ticket's conversation ("tmChats") and the phone's
// three commands, plan_ask, plan_run and plan_hist. A plan asked from the phone is kept for 15
// minutes in page memory; plan_run sends only a plan kept that way. `createTradeManager` takes its
// model, desk, account and clock, so the node tests run it with fakes.
import { readTradePlan, tradeLine } from "./plans.js";

export const CHATS_KEY = "tmChats";
export const PLAN_KEEP_MS = 15 * 60000;
const list = (v) => (Array.isArray(v) ? v : []);
const CLOSED = "That position is closed.";
const RUNNING = "Running it on the desk now.";

const reasonsOf = (reply) => {
  const texts = list(reply && reply.reasons).map((r) => (typeof r === "string" ? r : r && r.text) || "").filter(Boolean);
  return texts.join("; ") || (reply && typeof reply.error === "string" && reply.error) || "refused";
};

// `deps`: store, now, ai(task, vars, messages, options), desk(command), account(), digits(symbol),
// pip(symbol), price(side, symbol) (the closing price now).
export function createTradeManager(deps) {
  const now = deps.now || (() => Date.now());
  const pending = new Map(); // ticket -> {cmd, at}

  function chats() {
    const c = deps.store.get(CHATS_KEY, {});
    return c && typeof c === "object" && !Array.isArray(c) ? c : {};
  }
  const chatOf = (ticket) => {
    const c = chats()[String(ticket)];
    return c && typeof c === "object" ? { msgs: list(c.msgs), log: list(c.log), plan: c.plan || null, ran: c.ran || null, ...c } : { msgs: [], log: [], plan: null, ran: null };
  };
  // The last 40 messages and 80 lines a ticket, at most 120 tickets, newest first.
  function saveChat(ticket, chat) {
    const all = chats();
    chat.msgs = list(chat.msgs).slice(-40);
    chat.log = list(chat.log).slice(-80);
    chat.at = now();
    all[String(ticket)] = chat;
    const keep = Object.entries(all)
      .sort((x, y) => (y[1].at || 0) - (x[1].at || 0))
      .slice(0, 120);
    deps.store.set(CHATS_KEY, Object.fromEntries(keep));
  }
  const position = (ticket) => list(deps.account() && deps.account().positions).find((p) => p.ticket === ticket) || null;

  // One question to the "tradeplan" task with the conversation `msgs`: {kind, text, lines,
  // command, summary} as readTradePlan gives it, or kind "fail" with the error.
  async function askModel(p, msgs, options = {}) {
    const digits = deps.digits(p.symbol);
    const pip = deps.pip(p.symbol);
    let reply;
    try {
      reply = await deps.ai("tradeplan", { trade: tradeLine(p, digits, deps.price(p.side, p.symbol)), digits, pip, tools: false }, msgs, options);
    } catch (e) {
      reply = { ok: false, error: e && e.message };
    }
    if (!reply || reply.ok === false) return { reply, answer: { kind: "fail", text: (reply && reply.error) || "No answer from Tovik. Try again, or set it by hand." } };
    return { reply, answer: readTradePlan(reply.text, p, { digits, pip }) };
  }

  async function planAsk({ ticket, msgs }) {
    const p = position(ticket);
    if (!p) return { ok: false, error: CLOSED };
    const { reply, answer } = await askModel(p, msgs);
    const chat = chatOf(ticket);
    Object.assign(chat, { symbol: p.symbol, side: p.side });
    const said = String(list(msgs).at(-1)?.content || "");
    chat.log.push({ who: "me", text: said.slice(0, 600) });
    chat.msgs.push({ role: "user", content: said });
    if (answer.kind !== "fail") chat.msgs.push({ role: "assistant", content: String(reply.text ?? "") });
    const data = { text: null, question: null, error: null, lines: null, summary: null };
    if (answer.kind === "plan") {
      pending.set(ticket, { cmd: answer.command, at: now() });
      chat.plan = answer;
      chat.log.push({ who: "a", text: answer.summary || "Here is the plan." });
      Object.assign(data, { lines: answer.lines, summary: answer.summary || null });
    } else {
      pending.delete(ticket);
      chat.log.push({ who: "a", text: answer.text });
      if (answer.kind === "question") data.question = answer.text;
      else if (answer.kind === "fail") data.error = answer.text;
      else data.text = answer.text;
    }
    saveChat(ticket, chat);
    return { ok: true, data };
  }

  async function planRun({ ticket }) {
    const kept = pending.get(ticket);
    if (!kept || now() - kept.at > PLAN_KEEP_MS) {
      pending.delete(ticket);
      return { ok: false, error: "Tell Tovik the plan first." };
    }
    if (!position(ticket)) return { ok: false, error: CLOSED };
    let reply;
    try {
      reply = await deps.desk(kept.cmd);
    } catch (e) {
      reply = { ok: false, error: e && e.message };
    }
    if (!reply || reply.ok !== true) return { ok: false, error: reasonsOf(reply) };
    pending.delete(ticket);
    const chat = chatOf(ticket);
    chat.ran = now();
    chat.log.push({ who: "a", text: RUNNING });
    saveChat(ticket, chat);
    return { ok: true, msg: `#${ticket}: the desk runs your plan now.` };
  }

  function planHist({ ticket }) {
    const c = chats()[String(ticket)];
    if (!c || typeof c !== "object") return { ok: true, data: null };
    return { ok: true, data: { log: list(c.log).slice(-30), msgs: list(c.msgs).slice(-30), lines: (c.plan && list(c.plan.lines).length && c.plan.lines) || null, ran: c.ran || null } };
  }

  return { chats, chatOf, saveChat, askModel, planAsk, planRun, planHist, RUNNING };
}
