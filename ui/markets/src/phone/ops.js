// The phone's executor: each checked operation run through the same desk and modules as the PC's
// own screens. The desk sees the trader (no requester) with the comment "phone", so the risk gate
// judges it as the trader's own order and its log shows where it came from.
import { opLabel } from "./commands.js";

const list = (v) => (Array.isArray(v) ? v : []);

export function describe(reply) {
  const reasons = list(reply?.reasons).map((r) => (typeof r === "string" ? r : r && typeof r.text === "string" ? r.text : "")).filter(Boolean);
  if (reasons.length) return reasons.join("; ");
  return (reply && typeof reply.error === "string" && reply.error) || "refused";
}

// Rounds down to the step's own decimals, so a size never rounds up past the risk or off the step.
export function stepVolume(volume, step) {
  const decimals = Math.max(0, Math.min(8, (String(step).split(".")[1] || "").length));
  const f = 10 ** decimals;
  return Math.floor(volume * f + 1e-9) / f;
}

// `env`: desk, account, quote, spec, resolve, active, realOk, emit, select, accounts, and the
// optional module hooks (agents, chat, models, library, plans, trader). Operations whose module
// is not in this page answer that it is not available.
export function makePhoneOps(env) {
  const done = (text) => (reply) => (reply && reply.ok === true ? { ok: true, msg: text } : { ok: false, error: describe(reply) });
  const desk = async (cmd) => {
    try {
      return await env.desk(cmd);
    } catch (e) {
      return { ok: false, error: String(e?.message || e) };
    }
  };
  const run = async (cmd, text) => done(text)(await desk(cmd));
  const missing = (op) => ({ ok: false, error: `${opLabel(op)[0].toUpperCase()}${opLabel(op).slice(1)} is not available in this version.` });
  const resolved = (name) => env.resolve(name);

  async function order(a) {
    const symbol = resolved(a.sym);
    if (!symbol) return { ok: false, error: `${a.sym} is not offered by this broker` };
    const active = env.active();
    if (active && active.demo === false && !env.realOk(active.id)) return { ok: false, error: "Place your first order on this real account from the PC." };
    const q = env.quote(symbol);
    const spec = env.spec(symbol);
    if (!q || !Number.isFinite(q.bid) || !spec) return { ok: false, error: `no price for ${symbol} yet` };
    const ref = a.kind === "market" ? (a.side === "buy" ? q.ask : q.bid) : a.price;
    let volume = a.volume;
    const step = spec.step > 0 ? spec.step : 0.01;
    if (a.volume === null) {
      const perLot = Math.abs(ref - a.sl) * (spec.vpu || 0);
      const equity = Number(env.account()?.equity) || 0;
      volume = perLot > 0 ? Math.floor((equity * a.risk) / 100 / perLot / step + 1e-9) * step : 0;
      if (!(volume > 0)) return { ok: false, error: "that risk is smaller than the smallest size for this stop" };
    }
    volume = stepVolume(volume, step);
    let kind = "market";
    if (a.kind !== "market") {
      kind = a.side === "buy" ? (a.price < q.ask ? "limit" : "stop") : a.price > q.bid ? "limit" : "stop";
    }
    const reply = await desk({ cmd: "order", symbol, side: a.side, kind, volume, price: kind === "market" ? null : a.price, sl: a.sl, tp: a.tp, comment: "phone" });
    if (!reply || reply.ok !== true || reply.decision !== "approved") return { ok: false, error: describe(reply) };
    env.emit("traded", { symbol, side: a.side, volume });
    if (kind === "market") return { ok: true, msg: `${a.side === "buy" ? "Bought" : "Sold"} ${volume} ${symbol}.` };
    return { ok: true, msg: `${a.side === "buy" ? "Buy" : "Sell"} ${kind} ${volume} ${symbol} at ${a.price}.` };
  }

  async function closeMany(a) {
    const picked = list(env.account()?.positions).filter((p) => {
      if (a.which === "tickets" && !a.tickets.includes(p.ticket)) return false;
      if (a.which === "profit" && !(p.pnl > 0)) return false;
      if (a.which === "loss" && !(p.pnl < 0)) return false;
      if (a.sym && p.symbol !== (resolved(a.sym) || a.sym)) return false;
      if (a.side && p.side !== a.side) return false;
      return true;
    });
    if (!picked.length) return { ok: true, msg: "No open positions match." };
    let closed = 0;
    const failures = [];
    for (const p of picked) {
      const reply = await desk({ cmd: "close", ticket: p.ticket });
      if (reply && reply.ok === true) closed += 1;
      else failures.push(describe(reply));
    }
    if (closed && !failures.length) return { ok: true, msg: `Closed ${closed} position${closed > 1 ? "s" : ""}.` };
    if (closed) return { ok: true, msg: `Closed ${closed} of ${picked.length}: ${failures[0]}` };
    return { ok: false, error: failures[0] || "Nothing closed." };
  }

  function selectAccount(a) {
    const candidates = [{ id: "demo", label: "Tovik Demo", status: "connected" }, ...list(env.accounts?.())];
    const acc = candidates.find((c) => c.id === a.id);
    if (!acc) return { ok: false, error: "no such account on this PC" };
    const active = env.active();
    if ((active?.id || "demo") === acc.id && acc.status === "connected") return { ok: true, msg: `${acc.label} is already open.` };
    if (!env.select) return missing("account_select");
    setTimeout(() => env.select(acc.id), 300);
    return { ok: true, msg: acc.status === "closed" ? `Opening ${acc.label}…` : `Switching to ${acc.label}…` };
  }

  const table = {
    confirm: (a) => run({ cmd: "confirm", proposal: a.id }, "Sent."),
    dismiss: (a) => run({ cmd: "dismiss", proposal: a.id }, "Dismissed."),
    close: (a) => run({ cmd: "close", ticket: a.ticket }, "Closed."),
    cancel: (a) => run({ cmd: "cancel", ticket: a.ticket }, "Cancelled."),
    close_many: closeMany,
    modify: (a) => run({ cmd: "modify", ...a }, "Changed."),
    order,
    stop_all: () => run({ cmd: "stop_all" }, "Stop all is on."),
    resume: () => run({ cmd: "resume" }, "Trading resumed."),
    account_select: selectAccount,
    bot_pause: async (a) => {
      const r = await run({ cmd: "bot_pause", bot: a.id, running: false }, "Paused.");
      if (r.ok) env.rigs?.mark(a.id, false);
      return r;
    },
    bot_resume: async (a) => {
      const r = await run({ cmd: "bot_pause", bot: a.id, running: true }, "Running.");
      if (r.ok) env.rigs?.mark(a.id, true);
      return r;
    },
    bot_stop: async (a) => {
      const r = await run({ cmd: "bot_stop", bot: a.id, close_positions: a.close }, "Stopped.");
      if (r.ok) env.rigs?.drop(a.id);
      return r;
    },
    bot_event: async (a) => {
      const reply = await desk({ cmd: "bot_event", bot: a.id, type: a.type, control: a.control });
      if (!reply || reply.ok !== true) return { ok: false, error: describe(reply) };
      return { ok: true, msg: reply.traded === false ? "The rig is paused: its dashboard updated, no orders went out." : "Done." };
    },
    trader_on: (a) => {
      env.store?.set("tovikTrader", a.on);
      env.emit("tovikTrader", a.on);
      return { ok: true, msg: a.on ? "Trader is on." : "Trader is off." };
    },
    chat: async (a) => {
      if (a.thread === "tovik" && env.chat?.say) env.chat.say(a.text);
      else if (env.agents?.say) await Promise.resolve(env.agents.say(a.thread, a.text)).catch(() => {});
      return { ok: true };
    },
    chat_new: () => (env.chat?.fresh ? (env.chat.fresh(), { ok: true }) : missing("chat_new")),
    chat_open: (a) => (env.chat?.open ? (env.chat.open(a.id), { ok: true }) : missing("chat_open")),
  };

  // Every other operation belongs to a module that this page may not have: it runs through the
  // module's own hook when there is one.
  return async function runPhoneOp(op, args) {
    if (table[op]) return table[op](args);
    const hook = env.modules?.[op];
    if (typeof hook === "function") return hook(args);
    if (!Object.prototype.hasOwnProperty.call({ ...env.modules, ...OTHER }, op)) return { ok: false, error: "not allowed" };
    return missing(op);
  };
}

// Operations that only a module hook can run.
const OTHER = Object.fromEntries(
  ["agent_pause", "agent_start", "agent_wake", "agent_level", "agent_new", "bot_new", "model_set", "agent_model", "trader_level", "job_stop", "rig_note", "rig_note_del", "hire_ask", "hire_start", "plan_ask", "plan_run", "plan_hist", "lib_save", "lib_accept", "lib_reject", "lib_restore"].map((k) => [k, true]),
);
