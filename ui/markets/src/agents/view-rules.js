// What the rig room and the Rigs page show, as plain functions of an agent and the desk state:
// slash commands, level words, status lines, the hiring reply, spend and model names, the
// carousel's slides and the totals. Nothing here touches the DOM.
import { LEVEL_NAMES, deskLevel, hhmm, ownPositions, dayKey, tagOf } from "./agent-rules.js";

export const RIG_CMDS = [
  ["/start", "Start it"],
  ["/pause", "Pause it"],
  ["/check", "Run one check now"],
  ["/why", "Why it did its last thing"],
  ["/trades", "Its open trades and its plan for each"],
  ["/close", "Close this rig's trades"],
  ["/level", "How it places orders: ideas, ask, auto, free"],
  ["/note", "A rule or note it keeps: /note no trades before London"],
  ["/details", "Show or hide its context, spend and notes"],
];
export const SAY_WHICH = "Say which: /level ideas, /level ask, /level auto or /level free.";
export const LEVEL_WORDS = { ideas: "suggest", idea: "suggest", ask: "confirm", auto: "mandate", free: "free" };
export const LEVEL_TEXTS = {
  suggest: "Each order becomes an idea on this page; nothing is placed.",
  confirm: "Each order waits here until you send it; the risk gate checks it then.",
  mandate: "Orders inside its limits go to the account at once; the risk gate checks every one.",
  free: "Complete control of its own trading: it sets its own risk, sizes, stops and strategy and acts the moment it decides. No risk rules, no countdown. It sees only its own trades as its own; Stop all still stops it.",
};
export const HIRE_LEVELS = {
  suggest: "Brings you ideas; places nothing",
  confirm: "Asks you before each order",
  mandate: "Trades on its own inside these limits",
  free: "Full control: its own size, stops and rules",
};

// The commands a typed "/…" begins; none once a blank follows the command.
export function cmdMatches(input) {
  const t = String(input || "");
  if (!t.startsWith("/") || /\s/.test(t)) return [];
  return RIG_CMDS.filter(([c]) => c.startsWith(t.toLowerCase()));
}

// A command line read: the command, its rest, and for /level the level or the question back.
export function readCommand(line) {
  const m = /^(\/\S*)\s*([\s\S]*)$/.exec(String(line || "").trim());
  if (!m) return null;
  const cmd = m[1].toLowerCase();
  const rest = m[2].trim();
  if (!RIG_CMDS.some(([c]) => c === cmd)) return { cmd, error: `${cmd} is not a command here. Type / to see them.` };
  if (cmd === "/level") {
    const level = LEVEL_WORDS[rest.toLowerCase()];
    return level ? { cmd, level } : { cmd, error: SAY_WHICH };
  }
  if (cmd === "/note" && !rest) return { cmd, error: "Write the note after /note." };
  return { cmd, rest };
}

const EVERY_TEXT = { 1: "every minute", 5: "every 5 minutes", 15: "every 15 minutes", 60: "every hour" };

export function hireReply(spec, { currency = "USD" } = {}) {
  const s = spec || {};
  const markets = (s.symbols || []).length ? s.symbols.join(", ") : "(pick a market)";
  let t = `Got it. ${s.name} trades ${markets} on ${s.tf}, checking ${EVERY_TEXT[s.every] || "every 15 minutes"}. `;
  if (s.level === "free") t += "At Free it sets its own size and stops.";
  else t += `${s.risk}% of the account at risk a trade, at most ${s.trades} trades a day${s.weekLoss > 0 ? `, and it stops for the week at a loss of ${s.weekLoss} ${currency}` : ""}.`;
  if (s.target) t += ` Aim: ${s.target} a ${s.period}.`;
  if ((s.assumed || []).length) t += `\n\nI filled in a few things you didn't say: ${s.assumed.join("; ")}. Tell me if any is wrong.`;
  return t;
}

// Why "Start trading" is closed, or null when it is open.
export function startHint(draft) {
  const d = draft || {};
  if (d.busy) return "Tovik is reading your words…";
  if (!d.spec) return "Say the job in the chat first; Start opens once the card has a market.";
  if (!(d.spec.symbols || []).length) return 'Name a market in the chat, like "gold" or "EURUSD".';
  return null;
}

// The spend estimate's price table: the first row whose fragment is in the model id, else the
// second row. The rows whose names are not ours to give are left out.
export const PRICE_ROWS = [
  ["opus", 4, 20, 0.2],
  ["sonnet", 2, 10, 0.1],
  ["haiku", 0.1, 0.5, 0.01],
  ["grok-4.3", 1.25, 2.5, 0.2],
  ["grok", 2, 6, 0.5],
  ["gemini", 2, 10, 0.1],
];
const DEFAULT_ROW = PRICE_ROWS[1];

export function spendCost(day, model) {
  const d = day || {};
  const id = String(model || "").toLowerCase();
  const [, pin, pout, pcached] = PRICE_ROWS.find(([f]) => id.includes(f)) || DEFAULT_ROW;
  const cached = Number(d.cached) || 0;
  const input = (Math.max(0, (Number(d.input) || 0) - cached) * pin) / 1e6;
  const output = ((Number(d.output) || 0) * pout) / 1e6;
  const cache = (cached * pcached) / 1e6;
  return { total: input + output + cache, input, output, cached: cache };
}

export function modelName(id) {
  if (!id || id === "auto") return "Tovik Auto";
  return String(id)
    .replace(/^claude-/, "Claude ")
    .replace(/-(?=\d)/g, " ")
    .replace(/-/g, " ")
    .split(" ")
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(" ");
}

const money2 = (v) => `${v < 0 ? "-" : ""}${Math.abs(v).toFixed(2)}`;

// The status line of a slide: its first armed trigger, its trade, its last words, or its state.
export function statusLine(agent, account, mid = () => null) {
  const tag = tagOf(agent);
  const trig = (account && Array.isArray(account.triggers) ? account.triggers : []).find((t) => t.requester === tag);
  if (trig) {
    if (trig.when === "spread_below") return `Waiting for the ${trig.symbol} spread to drop under ${trig.level}`;
    const m = mid(trig.symbol);
    const verb = trig.when === "above" ? (m === null || m < trig.level ? "break above" : "come back above") : m === null || m > trig.level ? "drop to" : "come back below";
    return `Waiting for ${trig.symbol} to ${verb} ${trig.level}${trig.order ? ` to ${trig.order.side || "trade"}` : ""}`;
  }
  const pos = ownPositions(agent, account)[0];
  if (pos) return `In a ${pos.side} on ${pos.symbol}, ${Number(pos.pnl) >= 0 ? "up" : "down"} ${money2(Math.abs(Number(pos.pnl) || 0))}`;
  if (!agent.running && !agent.why && !agent.startedAt) return agent.last && !agent.last.startsWith("Ready.") ? agent.last : `Ready for its job: ${String(agent.goal).slice(0, 140)}`;
  const words = String(agent.last || "").split("\n")[0].slice(0, 140);
  if (words) return words;
  return agent.running ? "Watching the market for its setup" : "Paused";
}

export function stateName(agent, busy) {
  if (busy) return "Checking…";
  if (agent.running) return "Running";
  if (agent.why) return "Stopped";
  if (agent.startedAt) return "Paused";
  return "Ready";
}

export function roomState(agent, busy, inTrade) {
  if (busy) return "Thinking";
  if (inTrade) return "In a trade";
  if (agent.running) return "Watching";
  return agent.why ? "Stopped" : "Paused";
}

// The carousel: agents that run or hold positions and running coded rigs; else ready agents.
export function slidesOf(agents, account) {
  const bots = (account && Array.isArray(account.bots) ? account.bots : []).filter((b) => b.running);
  const working = agents.filter((a) => a.running || ownPositions(a, account).length);
  if (working.length || bots.length) return { heading: `${working.length + bots.length} at work now`, slides: [...working.map((a) => ({ kind: "ai", agent: a })), ...bots.map((b) => ({ kind: "code", bot: b }))] };
  const ready = agents.filter((a) => !a.running).slice(0, 8);
  return { heading: ready.length ? `${ready.length} ready to start` : "Nobody at work yet", slides: ready.map((a) => ({ kind: "ai", agent: a })) };
}

const rigRequester = (r) => /^(bot:|worker:ab_)/.test(String(r || ""));
export function totals(agents, account, now = Date.now()) {
  const a = account || {};
  const day = dayKey(now);
  const positions = (a.positions || []).filter((p) => rigRequester(p.requester));
  const closedToday = (a.history || []).filter((d) => rigRequester(d.requester) && dayKey(Number(d.close_ms) || 0) === day);
  const bots = a.bots || [];
  return {
    atWork: bots.filter((b) => b.running).length + agents.filter((x) => x.running).length,
    of: bots.length + agents.length,
    today: Math.round((positions.reduce((s, p) => s + (Number(p.pnl) || 0), 0) + closedToday.reduce((s, d) => s + (Number(d.pnl) || 0), 0)) * 100) / 100,
    open: positions.length,
    ideas: (a.proposals || []).length,
  };
}

export const levelLabel = (level) => LEVEL_NAMES[level] || LEVEL_NAMES.suggest;
export const nextText = (agent, now = Date.now()) => (!agent.running || !agent.nextAt ? "—" : agent.nextAt <= now ? "now" : hhmm(agent.nextAt));

// Feed items in order: a digest stands once where its first folded answer was.
export function feedItems(messages, digests) {
  const out = [];
  const shown = new Set();
  for (const m of messages) {
    const d = m.who === "wake" ? digests.find((x) => m.at >= x.from && m.at <= x.to) : null;
    if (!d) out.push({ msg: m });
    else if (!shown.has(d)) {
      shown.add(d);
      out.push({ digest: d });
    }
  }
  return out;
}

// The points of a trade's track, sorted along its direction: stop, entry, the plan's steps, target.
export function planPoints(p) {
  const dir = p.side === "sell" ? -1 : 1;
  const entry = Number(p.entry);
  const r = Number(p.risk0) > 0 ? Number(p.risk0) : Number(p.sl) > 0 ? Math.abs(entry - Number(p.sl)) : 0;
  const m = p.manage || {};
  const pts = [];
  if (Number(p.sl) > 0) pts.push({ label: "Stop", price: Number(p.sl) });
  pts.push({ label: "Entry", price: entry });
  if (r > 0 && Number(m.be_at_r) > 0) pts.push({ label: `${m.be_at_r}R`, price: entry + dir * m.be_at_r * r, note: `stop to entry${m.be_done ? " ✓" : ""}` });
  if (r > 0 && Number(m.trail) > 0) pts.push({ label: "Trail", price: entry + dir * (Number(m.trail_from_r) || 0) * r, note: `trail ${m.trail}` });
  for (const st of Array.isArray(m.scale) ? m.scale : []) {
    if (r > 0 && Number(st.at_r) > 0) pts.push({ label: `${Math.round(Number(st.pct ?? st.percent ?? 0))}% off`, price: entry + dir * st.at_r * r, note: st.done ? "taken ✓" : "" });
  }
  if (Number(p.tp) > 0) pts.push({ label: "Target", price: Number(p.tp) });
  return pts.sort((a, b) => (a.price - b.price) * dir);
}

// ---- the side chat

const OUTCOME_TEXTS = {
  waiting: "waiting for you on the Rigs page",
  idea: "an idea for you",
  refused: "not placed",
  unknown: "no answer: check your positions",
};

// A room message's order outcome lines ("<what> <symbol>: <result> (<why>)") as the side chat
// says them; a placed order with the time from the decision to the broker's answer.
export function outcomeTexts(orders, fills = []) {
  const times = (Array.isArray(fills) ? fills : []).map((f) => f && f.ms);
  let sent = 0;
  return (Array.isArray(orders) ? orders : []).map((line) => {
    const m = /^(.*?): (sent|waiting|idea|refused|unknown)(?: \((.*)\))?$/.exec(String(line));
    if (!m) return String(line);
    let said = OUTCOME_TEXTS[m[2]];
    if (m[2] === "sent") {
      const ms = times[sent++];
      said = Number.isFinite(ms) ? `placed in ${Math.round(ms)} ms` : "placed";
    }
    return `${m[1]}: ${said}${m[3] ? ` (${m[3]})` : ""}`;
  });
}

// The side chat's label of a message: reviews and scheduled checks carry their time.
export function chatLabel(m) {
  if (m.who === "review") return `Review · ${hhmm(m.at)}`;
  if (m.who === "wake") {
    const n = Array.isArray(m.steps) ? m.steps.length : 0;
    return `Scheduled check · ${hhmm(m.at)}${n ? ` · ${n} step${n === 1 ? "" : "s"}` : ""}`;
  }
  return "";
}

// The side chat's header: its level (with a note when the desk holds another) and its next check.
export function chatHead(agent, account, now = Date.now()) {
  const held = deskLevel(agent, account) !== agent.level;
  const level = `AI agent · ${levelLabel(agent.level)}${held ? " (press Start to apply)" : ""}`;
  const next = !agent.running ? "paused" : !agent.nextAt || agent.nextAt <= now ? "soon" : `next check ${hhmm(agent.nextAt)}`;
  return { level, next };
}
