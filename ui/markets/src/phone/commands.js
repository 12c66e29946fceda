// Commands from the phone: the fixed table of operations with their argument rules, the checks
// against replays and stale commands, and the batch runner. Nothing reaches the desk without
// passing `checkPhoneCommand`.

const RID = /^[A-Za-z0-9_-]{1,24}$/;
const MARKET = /^[A-Za-z0-9._#+-]{1,24}$/;
const AGENT = /^ab_[a-z0-9]{1,30}$/;
const RIG = /^[A-Za-z0-9_.:-]{1,64}$/;
const CHAT = /^[a-z0-9]{4,16}$/;
const CONTROL = /^[A-Za-z0-9_.:-]{1,40}$/;
const CHANGE = /^pr_[a-z0-9]{4,16}$/;
export const MODEL_ID = /^[A-Za-z0-9._:/-]{1,80}$/;
const IND = /^[A-Za-z_][A-Za-z0-9_]{0,40}$/;
const FILE_BAD = /[\\/<>:*?"|]/;
export const TIMEFRAMES = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];
const TABS = ["home", "chart", "chat", "bots", "more", "history", "rig", "library"];
const MAX_SKEW = 120000;
const SEEN = 400;

class Refusal extends Error {}
const refuse = (why) => {
  throw new Refusal(why);
};

const has = (a, k) => a[k] !== undefined;
const positive = (v, why) => (Number.isSafeInteger(v) && v > 0 ? v : refuse(why));
const matching = (re) => (v, why) => (typeof v === "string" && re.test(v) ? v : refuse(why));
const market = matching(MARKET);
const agent = matching(AGENT);
const rig = matching(RIG);
const oneOf = (list) => (v, why) => (list.includes(v) ? v : refuse(why));
const bool = (v, why) => (typeof v === "boolean" ? v : refuse(why));
const price = (v, why) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : refuse(why));
const optional = (fn) => (v, why) => (v === undefined || v === null ? null : fn(v, why));
function text(max) {
  return (v, why) => {
    if (typeof v !== "string" || v.length > max || !v.trim()) refuse(why);
    return v.trim();
  };
}
const fileName = (v, why) => {
  const t = text(60)(v, why);
  return FILE_BAD.test(t) ? refuse(why) : t;
};
function modelChoice(a) {
  const model = a.model === undefined || a.model === "auto" ? "auto" : matching(MODEL_ID)(a.model, "which model?");
  const effort = a.effort === undefined || a.effort === null ? null : oneOf(["low", "medium", "high"])(a.effort, "which model?");
  return { model, effort };
}
const level = (a) => (a.level === undefined ? "suggest" : oneOf(["suggest", "confirm"])(a.level, "Auto is set on the PC"));
const tf = (v, why) => oneOf(TIMEFRAMES)(v, why);

function checkView(a) {
  const v = { tab: oneOf(TABS)(a.tab, "which screen?") };
  if (has(a, "sym")) v.sym = market(a.sym, "which market?");
  if (has(a, "tf")) v.tf = tf(a.tf, "which timeframe?");
  if (has(a, "thread")) v.thread = a.thread === "tovik" ? "tovik" : agent(a.thread, "which chat?");
  for (const k of ["symbols", "news", "calendar", "trades"]) if (a[k] === true) v[k] = true;
  if (has(a, "rig")) v.rig = agent(a.rig, "which rig?");
  if (has(a, "strat")) v.strat = fileName(a.strat, "which strategy?");
  if (has(a, "inds")) {
    if (!Array.isArray(a.inds) || a.inds.length > 4 || !a.inds.every((x) => typeof x === "string" && IND.test(x))) refuse("which indicators?");
    if (a.inds.length) v.inds = [...a.inds];
  }
  return v;
}

function checkOrder(a) {
  const sym = market(a.sym, "which market?");
  const side = oneOf(["buy", "sell"])(a.side, "buy or sell?");
  const kind = a.kind === undefined ? "market" : oneOf(["market", "limit", "stop"])(a.kind, "market, limit or stop?");
  const at = kind === "market" ? null : price(a.price, "a pending order needs its price");
  const sl = optional(price)(a.sl, "a stop or target is a price above zero");
  const tp = optional(price)(a.tp, "a stop or target is a price above zero");
  const size = (v) => typeof v === "number" && Number.isFinite(v) && v > 0;
  if (has(a, "volume") === has(a, "risk") || !(size(a.volume) || size(a.risk))) refuse("a size: lots or risk %");
  if (has(a, "volume") && !size(a.volume)) refuse("a size: lots or risk %");
  if (has(a, "risk") && !size(a.risk)) refuse("a size: lots or risk %");
  if (a.volume > 100) refuse("more than 100 lots");
  if (a.risk > 10) refuse("more than 10% risk on one trade");
  if (has(a, "risk") && sl === null) refuse("sizing by risk needs a stop");
  return { sym, side, kind, price: at, sl, tp, volume: a.volume ?? null, risk: a.risk ?? null };
}

function checkCloseMany(a) {
  const which = oneOf(["all", "profit", "loss", "tickets"])(a.which, "which positions?");
  const out = { which };
  if (which === "tickets") {
    const list = Array.isArray(a.tickets) ? a.tickets : [];
    const ids = [...new Set(list.filter((t) => Number.isSafeInteger(t) && t > 0))].slice(0, 60);
    if (!ids.length) refuse("pick the positions");
    out.tickets = ids;
  }
  if (has(a, "sym")) out.sym = market(a.sym, "which market?");
  if (has(a, "side")) out.side = oneOf(["buy", "sell"])(a.side, "buy or sell?");
  return out;
}

function checkAgentNew(a) {
  const goal = text(600)(a.goal, "the job in your words");
  const symbols = (Array.isArray(a.symbols) ? a.symbols : []).filter((s) => typeof s === "string" && MARKET.test(s)).slice(0, 6);
  if (!symbols.length) refuse("at least one market");
  const lv = level(a);
  let risk = 0.5;
  if (has(a, "risk")) {
    if (!(typeof a.risk === "number" && a.risk > 0 && a.risk <= 5)) refuse("risk a trade: 0.01 to 5%");
    risk = a.risk;
  }
  const every = [1, 5, 15, 60].includes(a.every) ? a.every : 15;
  const name = a.name === undefined || a.name === null ? null : text(40)(a.name, "a name");
  return { goal, symbols, level: lv, risk, every, ...modelChoice(a), name, tf: TIMEFRAMES.includes(a.tf) ? a.tf : "M15" };
}

function checkPlanAsk(a) {
  const ticket = positive(a.ticket, "which position?");
  const list = Array.isArray(a.msgs) ? a.msgs.slice(-12) : [];
  const ok = list.length && list.every((m) => m && (m.role === "user" || m.role === "assistant") && typeof m.content === "string" && m.content.length <= 1200);
  if (!ok || list[list.length - 1].role !== "user") refuse("the plan in your words");
  return { ticket, msgs: list.map((m) => ({ role: m.role, content: m.content })) };
}

const none = () => ({});
const byId = (fn, why) => (a) => ({ id: fn(a.id, why) });
const byTicket = (why) => (a) => ({ ticket: positive(a.ticket, why) });

// name -> {trade, label, check}; `label` names the operation in toasts (the name when absent).
export const PHONE_OPS = Object.freeze(
  Object.assign(Object.create(null), {
    view: { check: checkView, quiet: true },
    confirm: { trade: true, label: "confirm an idea", check: byId(positive, "which idea?") },
    dismiss: { label: "dismiss an idea", check: byId(positive, "which idea?") },
    close: { label: "close a position", check: byTicket("which position?") },
    cancel: { label: "cancel an order", check: byTicket("which order?") },
    close_many: { check: checkCloseMany },
    modify: {
      trade: true,
      label: "change a stop or target",
      check: (a) => {
        const out = { ticket: positive(a.ticket, "which position?") };
        const sl = optional(price)(a.sl, "a stop or target is a price above zero");
        const tp = optional(price)(a.tp, "a stop or target is a price above zero");
        if (sl === null && tp === null) refuse("nothing to change");
        if (sl !== null) out.sl = sl;
        if (tp !== null) out.tp = tp;
        return out;
      },
    },
    order: { trade: true, label: "an order", check: checkOrder },
    stop_all: { label: "Stop all", check: none },
    account_select: { check: byId(matching(/^[A-Za-z0-9_.:-]{1,64}$/), "which account?") },
    resume: { trade: true, label: "resume trading", check: none },
    agent_pause: { label: "pause an agent", check: byId(agent, "which agent?") },
    agent_start: { trade: true, label: "start an agent", check: byId(agent, "which agent?") },
    agent_wake: { quiet: true, check: byId(agent, "which agent?") },
    agent_level: { trade: true, label: "an agent's level", check: (a) => ({ id: agent(a.id, "which agent?"), level: oneOf(["suggest", "confirm"])(a.level, "Auto is set on the PC") }) },
    agent_new: { trade: true, label: "a new agent", check: checkAgentNew },
    bot_pause: { label: "pause a rig", check: byId(rig, "which rig?") },
    bot_resume: { trade: true, label: "resume a rig", check: byId(rig, "which rig?") },
    bot_stop: { label: "stop a rig", check: (a) => ({ id: rig(a.id, "which rig?"), close: bool(a.close, "close its positions?") }) },
    bot_event: {
      trade: true,
      label: "a rig's button",
      check: (a) => ({ id: rig(a.id, "which rig?"), type: oneOf(["button", "toggle"])(a.type, "which control?"), control: matching(CONTROL)(a.control, "which control?") }),
    },
    bot_new: { trade: true, label: "start a rig", check: (a) => ({ strategy: rig(a.strategy, "which strategy?"), sym: market(a.sym, "which market?"), tf: tf(a.tf, "which timeframe?"), level: level(a) }) },
    chat: { quiet: true, check: (a) => ({ text: text(2000)(a.text, "a message"), thread: a.thread === undefined || a.thread === "tovik" ? "tovik" : agent(a.thread, "which chat?") }) },
    chat_new: { quiet: true, check: none },
    model_set: { check: (a) => ({ role: oneOf(["chat", "coder"])(a.role, "which kind of work?"), ...modelChoice(a) }) },
    agent_model: { check: (a) => ({ id: agent(a.id, "which agent?"), ...modelChoice(a) }) },
    chat_open: { quiet: true, check: byId(matching(CHAT), "which chat?") },
    trader_on: { label: "Trader on or off", check: (a) => ({ on: bool(a.on, "on or off?") }) },
    trader_level: { label: "Tovik Trader's level", check: (a) => ({ level: oneOf(["suggest", "confirm"])(a.level, "Auto and Free are set on the PC") }) },
    job_stop: { label: "stop a job", check: byId(positive, "which job?") },
    rig_note: { label: "a note for a rig", check: (a) => ({ id: agent(a.id, "which rig?"), text: text(300)(a.text, "a note, up to 300 characters") }) },
    rig_note_del: { label: "remove a rig's note", check: (a) => ({ id: agent(a.id, "which rig?"), at: positive(a.at, "which note?") }) },
    hire_ask: {
      quiet: true,
      check: (a) => {
        const words = text(1200)(a.words, "say the job in a sentence or two");
        return words.length < 8 ? refuse("say the job in a sentence or two") : { words };
      },
    },
    hire_start: { trade: true, label: "hire a rig", check: (a) => ({ level: level(a) }) },
    plan_ask: { quiet: true, check: checkPlanAsk },
    plan_run: { trade: true, label: "a trade plan", check: byTicket("which position?") },
    plan_hist: { check: byTicket("which position?") },
    lib_save: {
      label: "save a strategy",
      check: (a) => {
        const name = fileName(a.name, "a name");
        if (typeof a.text !== "string" || a.text.length > 16000 || a.text.trim().length < 20) refuse("the strategy in your words: a few lines at least");
        const msg = a.msg === undefined || a.msg === null ? null : text(160)(a.msg, "a short message");
        return { name, text: a.text, msg };
      },
    },
    lib_accept: { label: "accept a change", check: byId(matching(CHANGE), "which change?") },
    lib_reject: { label: "reject a change", check: byId(matching(CHANGE), "which change?") },
    lib_restore: { label: "restore a version", check: (a) => ({ name: fileName(a.name, "a name"), n: positive(a.n, "which version?") }) },
  }),
);

export const opLabel = (op) => PHONE_OPS[op]?.label || op;
const nonceOk = (n) => typeof n === "string" && n.length >= 8 && n.length <= 40;

export function checkPhoneCommand(cmd, seen, now, canTrade) {
  if (!cmd || typeof cmd !== "object" || Array.isArray(cmd)) return { ok: false, why: "not a command" };
  const rid = typeof cmd.rid === "string" && RID.test(cmd.rid) ? cmd.rid : undefined;
  const no = (why) => ({ ok: false, why, rid });
  if (typeof cmd.t !== "number" || !Number.isFinite(cmd.t) || Math.abs(now - cmd.t) > MAX_SKEW) return no("too old (or the phone clock is far off)");
  if (!nonceOk(cmd.n)) return no("no nonce");
  if (seen.includes(cmd.n)) return { ok: false, why: "already done (a replay)" };
  const op = typeof cmd.op === "string" ? cmd.op : String(cmd.op);
  const def = Object.prototype.hasOwnProperty.call(PHONE_OPS, op) ? PHONE_OPS[op] : null;
  if (!def) return no(`${op.slice(0, 20)} is not allowed from the phone`);
  if (def.trade && !canTrade) return no("Trading from the phone is off on your PC (Settings > Phone).");
  const args = cmd.args && typeof cmd.args === "object" && !Array.isArray(cmd.args) ? cmd.args : {};
  try {
    return { ok: true, op, args: def.check(args), rid };
  } catch (e) {
    if (e instanceof Refusal) return no(e.message);
    throw e;
  }
}

const cut = (v, n) => (typeof v === "string" ? v.slice(0, n) : null);

// Opens, checks and runs one batch in order; every refusal is a value.
export async function runCommands({ cmds, after, seen, now, canTrade, open, exec, send, toast, view }) {
  let top = after;
  let nonces = [...seen];
  let ran = false;
  const results = [];
  for (const c of cmds) {
    if (c && Number.isFinite(c.seq) && c.seq > top) top = c.seq;
    let cmd;
    try {
      cmd = await open(c);
    } catch (_) {
      results.push({ ok: false, why: "could not be read with this pairing's key" });
      continue;
    }
    const check = checkPhoneCommand(cmd, nonces, now(), canTrade);
    if (nonceOk(cmd?.n) && !nonces.includes(cmd.n)) nonces = [cmd.n, ...nonces].slice(0, SEEN);
    if (!check.ok) {
      if (check.rid) send({ k: "res", rid: check.rid, ok: false, error: check.why });
      results.push(check);
      continue;
    }
    if (check.op === "view") {
      view(check.args);
      results.push({ ...check, res: { ok: true } });
      continue;
    }
    let res;
    try {
      res = (await exec(check.op, check.args)) || {};
    } catch (e) {
      res = { ok: false, error: String(e?.message || e) };
    }
    const ok = res.ok !== false;
    if (ok) ran = true;
    if (check.rid) {
      const msg = { k: "res", rid: check.rid, op: check.op, ok, error: cut(res.error, 300), msg: cut(res.msg, 300) };
      if (res.data !== undefined && JSON.stringify(res.data).length <= 40000) msg.data = res.data;
      send(msg);
    }
    if (!PHONE_OPS[check.op].quiet) {
      toast(`From your phone: ${opLabel(check.op)}${ok ? "" : " — " + (res.error || "not done")}.`, { ms: 3600, error: !ok });
    }
    results.push({ ...check, res });
  }
  return { results, after: top, seen: nonces, ran };
}
