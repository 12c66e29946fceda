// Strategist sessions: a chat bound to one strategy, where the assistant writes, backtests and
// (in Goal mode) keeps improving it until the goal holds on unseen bars. Pure of the DOM: the page
// injects the store, the model call, the backtest and the strategy list, so tests drive it with a
// fake model.
import { runToolLoop } from "../assistant/tool-loop.js";
import { strategyTestResult } from "../assistant/act-tools.js";
import { READ_TOOLS } from "../assistant/tool-rules.js";

export const MODES = {
  plan: { name: "Plan", text: "Tovik talks the idea through and writes no code until you say so." },
  build: { name: "Build", text: "Tovik writes the strategy and backtests it, then reports." },
  goal: { name: "Goal", text: "Tovik keeps improving and testing until the goal holds on unseen bars." },
};
export const DEFAULT_GOAL = { pf: 1.3, trades: 30, dd: 10 };
export const GOAL_ROUNDS = 6;
export const WINDOW = 128000;
export const TFS = ["M1", "M5", "M15", "M30", "H1", "H4", "D1"];
export const SIGNED_OUT = "Sign in with Tovik to build with Tovik.";
export const SIGNED_OUT_SAY = "Sign in with Tovik to talk to me here. You can still edit and test the strategy yourself in the editor.";
export const FOLDED = "Got it, I will fold that into the next step.";
export const NOTHING_TO_COMPACT = "Nothing to compact yet.";
export const STOPPED_NOTE = "Stopped. Say go on to continue, or ask for something else.";
export const SESSION_TOOLS = ["write_strategy", "run_backtest", "set_session", "show_page"];
// Beside the reading tools: the workspace's writes and runs, the memory tool and the library's.
export const WORK_TOOLS = ["ws_write", "run_python", "run_shell", "export_bars", "remember", "propose_strategy_change", "save_to_library", "save_finding"];
const NOT_IN_SESSION = "not in a strategy session";
const CARD_TOOLS = new Set(["write_strategy", "run_backtest", "set_session", "ws_list", "ws_read", "ws_search", "ws_write", "run_python", "run_shell", "export_bars"]);

// What a workspace step card shows: long fields cut, long lists cut, the rest as given.
const CUTS = { code: 6000, content: 4000, stdout: 6000, stderr: 3000, text: 3000 };
const LISTS = { entries: 150, hits: 60 };
export function shortened(o) {
  if (!o || typeof o !== "object" || Array.isArray(o)) return o;
  const out = {};
  for (const [k, v] of Object.entries(o)) {
    if (typeof v === "string" && CUTS[k] && v.length > CUTS[k]) out[k] = `${v.slice(0, CUTS[k])}…`;
    else if (Array.isArray(v) && LISTS[k] && v.length > LISTS[k]) out[k] = v.slice(0, LISTS[k]);
    else out[k] = v;
  }
  return out;
}

// The running time of a working session: seconds, then minutes and seconds.
export function elapsed(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, "0")}s`;
}

// The step line while a tool without a card runs.
export function stepLabel(name) {
  if (name === "get_situation") return "Reading the market";
  if (name === "get_bars") return "Reading recent bars";
  if (name === "get_indicator") return "Reading an indicator";
  return "Looking it up";
}

// The session's starting point: close-and-reverse on the close crossing its len-bar average.
export const templateCode = (name) =>
  `strategy "${name}" (risk: 0.5%)\n\ninput len = 20\n\non bar:\n  a = atr(14)\n  if close crosses above sma(close, len):\n    exit\n    buy stop: a * 2, target: a * 3\n  if close crosses below sma(close, len):\n    exit\n    sell stop: a * 2, target: a * 3\n`;

const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const fix = (v, d = 2) => num(v).toFixed(d);

// The request with white space collapsed, cut at the first sentence mark, at most 60 characters.
export function titleOf(prompt) {
  const t = String(prompt ?? "").replace(/\s+/g, " ").trim().split(/[.,;:!?]/)[0].trim().slice(0, 60).trim();
  return t || "New strategy";
}

export function goalOf(g) {
  const o = { ...DEFAULT_GOAL };
  for (const k of ["pf", "trades", "dd"]) if (g && Number(g[k]) > 0) o[k] = Number(g[k]);
  return o;
}

// One row per goal clause, on the newest run (`stats`) and the unseen part's stats.
export function goalRows(goal, run, oos) {
  const g = goalOf(goal);
  const need = Math.max(5, Math.ceil(0.25 * g.trades));
  const st = (run && run.stats) || null;
  const ot = oos ? num(oos.trades) : 0;
  const opf = !oos ? 0 : oos.profit_factor === null || oos.profit_factor === undefined ? (ot > 0 ? Infinity : 0) : num(oos.profit_factor);
  return [
    { text: `Profit factor on unseen bars ≥ ${g.pf} (from ${need}+ unseen trades)`, value: `PF ${Number.isFinite(opf) ? fix(opf) : "∞"} from ${ot} trades`, met: !!st && opf >= g.pf && ot >= need },
    { text: `Trades on all bars ≥ ${g.trades}`, value: String(st ? num(st.trades) : 0), met: !!st && num(st.trades) >= g.trades },
    { text: `Max drawdown on all bars ≤ ${g.dd}%`, value: `${st ? fix(st.max_drawdown_pct) : "-"}%`, met: !!st && num(st.max_drawdown_pct) <= g.dd },
  ];
}

export const goalHolds = (rows) => rows.every((r) => r.met);
const rowText = (r) => `${r.text} (now ${r.value})`;

export function runsLine(runs) {
  return (runs || [])
    .slice(0, 5)
    .map((r) => {
      const s = r.stats || {};
      return `${r.symbol} ${r.tf}: ${num(s.trades)} trades, net ${fix(s.net)}, PF ${fix(s.profit_factor)}, win ${fix(s.win_rate, 1)}%, max DD ${fix(s.max_drawdown_pct)}%`;
    })
    .join("\n");
}

export function oosLine(oos) {
  return oos ? `unseen 30%: ${num(oos.trades)} trades, PF ${fix(oos.profit_factor)}, net ${fix(oos.net)}` : "";
}

// What a session keeps when saved; "working" ones come back "stopped" at start.
export function bounded(list) {
  return (list || []).map((s) => ({ ...s, msgs: (s.msgs || []).slice(-80), hist: (s.hist || []).slice(-24), side: (s.side || []).slice(-12) }));
}
export function stoppedAtStart(list) {
  return (list || []).map((s) => (s.status === "working" ? { ...s, status: "stopped", step: null, liveText: "" } : s));
}

// Compaction: all but the last 6 messages become one summary message.
export function compactInput(hist) {
  const old = hist.slice(0, -6);
  return old.map((m) => `${m.role}: ${typeof m.content === "string" ? m.content : JSON.stringify(m.content)}`).join("\n\n").slice(-120000);
}

export function setSessionAnswer(session, a) {
  const args = a && typeof a === "object" ? a : {};
  const set = [];
  const next = { ...session, goal: goalOf(session.goal) };
  if (args.symbol) {
    next.symbol = String(args.symbol);
    set.push(`market ${next.symbol}`);
  }
  if (TFS.includes(String(args.timeframe || "").toUpperCase())) {
    next.tf = String(args.timeframe).toUpperCase();
    set.push(`timeframe ${next.tf}`);
  }
  let goalChanged = false;
  const take = (key, k, f = (v) => v) => {
    if (Number(args[key]) > 0) {
      next.goal[k] = f(Number(args[key]));
      goalChanged = true;
    }
  };
  take("goal_pf", "pf");
  take("goal_trades", "trades", Math.round);
  take("goal_dd", "dd");
  if (goalChanged) {
    next.goalSet = true;
    set.push(`goal PF ${next.goal.pf}+ on unseen bars, ${next.goal.trades}+ trades, drawdown under ${next.goal.dd}%`);
  }
  const known = new Set(["symbol", "timeframe", "goal_pf", "goal_trades", "goal_dd"]);
  const odd = Object.keys(args).filter((k) => !known.has(k));
  const out = { done: true, set: set.length ? set.join("; ") : "nothing changed" };
  if (odd.length) out.not_understood = `${odd.join(", ")}: use goal_pf, goal_trades and goal_dd (numbers)`;
  out.session = { symbol: next.symbol, timeframe: next.tf, goal: next.mode === "goal" ? next.goal : null };
  return { session: next, answer: out };
}

// deps: store {get,set}, now(), signedIn(), ai(task, vars, messages, opts), stopAi(), backtest(code,
// symbol, tf, part), strategies() / saveStrategy(s) / newStrategy(code, name), runsOf(id),
// record(strategy, report, symbol, tf, oosStats), examples(), workspaceLines(), steps(), notice(text),
// window(model), onLive(id, text, status), nameInCode(code), emit(), toolEnv() (the reading tools' market look-ups) and
// toolLoop (runToolLoop by default); workspace (call, approve(request, card), answer, waiting,
// notes), library(opts) (the library's tools for a scope) and libAsk (its cards' answer, waiting).
export function createSessions(deps) {
  const d = { now: Date.now, steps: () => 8, notice: () => {}, emit: () => {}, examples: () => [], workspaceLines: () => ({}), window: () => WINDOW, toolLoop: runToolLoop, ...deps };
  const stops = new Map();
  const pending = new Map();
  let seq = 0;
  const all = () => (Array.isArray(d.store.get("sessions", [])) ? d.store.get("sessions", []) : []);
  const get = (id) => all().find((s) => s.id === id) || null;
  const put = (list) => {
    d.store.set("sessions", bounded(list));
    d.emit();
  };
  const update = (id, fn) => {
    const list = all();
    const i = list.findIndex((s) => s.id === id);
    if (i < 0) return null;
    list[i] = { ...fn(list[i]), updated: d.now() };
    put(list);
    return list[i];
  };
  const addMsg = (id, m) => update(id, (s) => ({ ...s, msgs: [...(s.msgs || []), { at: d.now(), ...m }] }));
  // A stored approval message follows its request's answer.
  const settleApproval = (id, key, patch) =>
    update(id, (s) => ({ ...s, msgs: (s.msgs || []).map((m) => (m.who === "approval" && (m.req || m.lib || {}).id === key ? { ...m, [m.req ? "req" : "lib"]: { ...(m.req || m.lib), ...patch } } : m)) }));
  const asks = new Map();
  const track = (id, key) => asks.set(id, [...(asks.get(id) || []), key]);
  const strategyOf = (s) => (s && s.strategyId ? d.strategies().find((x) => x.id === s.strategyId) || null : null);

  put(stoppedAtStart(all()));

  function create({ prompt, mode = "build", symbol, tf = "H1", goal, model = null, strategyId = null, title = null, quiet = false }) {
    if (!quiet && !d.signedIn()) return { error: SIGNED_OUT };
    const t = d.now();
    const s = {
      id: `ss${t.toString(36)}${(seq++).toString(36)}`,
      title: String(title || titleOf(prompt)).slice(0, 80),
      prompt: String(prompt || ""),
      mode: MODES[mode] ? mode : "build",
      strategyId,
      symbol,
      tf: TFS.includes(tf) ? tf : "H1",
      goal: goalOf(goal),
      status: "idle",
      msgs: [],
      hist: [],
      side: [],
      created: t,
      updated: t,
      model,
      oos: null,
      ctx: null,
      goalSet: false,
    };
    put([s, ...all()]);
    return { session: s };
  }

  // The session of a strategy opened elsewhere: its newest one, else a new Build session.
  function bound(strategy, { symbol, tf } = {}) {
    return all().find((s) => s.strategyId === strategy.id) || create({ prompt: "", title: strategy.name, strategyId: strategy.id, symbol, tf, quiet: true }).session;
  }

  function vars(s) {
    const st = strategyOf(s);
    const ws = d.workspaceLines() || {};
    return {
      title: s.title,
      symbol: s.symbol,
      tf: s.tf,
      mode: s.mode,
      goal: s.mode === "goal" ? goalOf(s.goal) : null,
      code: st ? st.source : "",
      examples: (d.examples() || []).slice(0, 3).map((e) => e.source).join("\n\n"),
      runs: st ? runsLine(d.runsOf(st.id)) : "",
      oos: oosLine(s.oos),
      folders: ws.folders || "",
      notes: ws.notes || "",
    };
  }

  async function sessionBacktest(id, { symbol, tf } = {}) {
    const s = get(id);
    const st = strategyOf(s);
    if (!st) return { error: "no strategy yet: call write_strategy first" };
    const sym = symbol || s.symbol;
    const tfx = tf || s.tf;
    update(id, (x) => ({ ...x, step: `Backtesting ${sym} ${tfx}` }));
    const fail = (e) => ({ ok: false, error: String((e && e.message) || e) });
    const [full, oos] = await Promise.all([d.backtest(st.source, sym, tfx).catch(fail), d.backtest(st.source, sym, tfx, "oos").catch(fail)]);
    const out = strategyTestResult({ full, oos, strategy: st.name, symbol: sym, timeframe: tfx, code: st.source });
    if (full && full.ok === true && full.report) {
      const oosStats = oos && oos.ok === true && oos.report ? oos.report.stats || null : null;
      const after = update(id, (x) => ({ ...x, oos: oosStats }));
      d.record(st, full.report, sym, tfx, oosStats);
      if (after.mode === "goal") out.goal = goalRows(after.goal, { stats: full.report.stats }, oosStats).map((r) => `${r.met ? "met" : "not met"}: ${rowText(r)}`);
    }
    return out;
  }

  // Workspace writes and runs, and library reads and saves, wait for the trader's answer on a card
  // in the session's thread.
  function workEnv(id) {
    const out = {};
    const ws = d.workspace;
    if (ws) {
      out.ws = {
        call: (route, body) => ws.call(route, body),
        approve: (request) =>
          ws.approve(request, (r) => {
            track(id, r.id);
            addMsg(id, { who: "approval", req: { id: r.id, kind: r.kind, title: r.title, code: r.code, where: r.where, state: r.state, says: "" } });
            r.onDone = (done) => settleApproval(id, done.id, { state: done.state, says: done.says });
          }),
      };
      if (typeof ws.notes === "function") out.notes = (topic) => ws.notes(topic);
    }
    if (typeof d.library === "function") {
      const said = () => {
        const me = (get(id).msgs || []).filter((m) => m.who === "me" && !m.side).pop();
        return me ? me.text : "";
      };
      out.lib = d.library({
        who: "Tovik",
        scope: `session:${id}`,
        mode: "build",
        said,
        show: (rec) => {
          track(id, rec.id);
          addMsg(id, { who: "approval", lib: { id: rec.id, kind: rec.kind, title: rec.title, body: rec.body, who: rec.who, state: rec.state } });
        },
      });
    }
    return out;
  }

  // The trader's answer on a card: `yes` for the library's, a choice for the workspace's.
  function answer(id, key, choice, says = "") {
    const m = ((get(id) || {}).msgs || []).find((x) => x.who === "approval" && (x.req || x.lib || {}).id === key);
    if (!m) return false;
    if (m.lib) {
      const yes = choice === true || choice === "yes";
      if (!d.libAsk || !d.libAsk.answer(key, yes, says)) return false;
      settleApproval(id, key, { state: yes ? "yes" : "no" });
      return true;
    }
    return !!(d.workspace && d.workspace.answer(key, choice, says));
  }

  // A stop denies what still waits.
  function denyWaiting(id) {
    for (const key of asks.get(id) || []) {
      if (d.workspace && d.workspace.waiting(key)) d.workspace.answer(key, "deny", "");
      else if (d.libAsk && d.libAsk.waiting(key)) answer(id, key, false);
    }
    asks.delete(id);
  }

  function envFor(id) {
    const base = typeof d.toolEnv === "function" ? d.toolEnv() : {};
    return {
      ...base,
      ...workEnv(id),
      ui: {
        ...(base.ui || {}),
        async writeStrategy({ code, symbol, timeframe }) {
          const s = get(id);
          if (s.mode === "plan") return { error: "Plan mode: write no code. Describe the plan and ask the trader to switch to Build." };
          update(id, (x) => ({ ...x, step: "Writing the strategy" }));
          const name = d.nameInCode(code) || s.title;
          let st = strategyOf(s);
          if (st) d.saveStrategy({ ...st, source: code, name, updated: d.now() });
          else st = d.newStrategy(code, name);
          update(id, (x) => ({ ...x, strategyId: st.id, symbol: symbol || x.symbol, tf: timeframe || x.tf }));
          return { saved: true, name, ...(await sessionBacktest(id)) };
        },
        runBacktest: ({ symbol, timeframe }) => sessionBacktest(id, { symbol, tf: timeframe }),
        setSession(a) {
          const r = setSessionAnswer(get(id), a);
          update(id, () => r.session);
          return r.answer;
        },
        async showPage() {
          return { error: NOT_IN_SESSION };
        },
      },
    };
  }

  // The gauge: the share of the window used, and the tokens left before compaction.
  function gauge(s) {
    const win = d.window(s.model) || WINDOW;
    const used = s.ctx && s.ctx.used > 0 ? s.ctx.used : Math.ceil(JSON.stringify(s.hist || []).length / 4);
    return { pct: Math.round((100 * used) / win), left: Math.max(0, Math.round(0.8 * win - used)), used, window: win };
  }

  async function compact(id, { asked = false } = {}) {
    const s = get(id);
    const hist = s.hist || [];
    if (hist.length < 8) {
      if (asked) addMsg(id, { who: "note", text: NOTHING_TO_COMPACT });
      return { ok: false, note: NOTHING_TO_COMPACT };
    }
    try {
      const r = await d.ai("compact", vars(s), [{ role: "user", content: compactInput(hist) }], { model: s.model || undefined });
      if (!r || r.ok !== true || !String(r.text || "").trim()) throw new Error((r && r.error) || "no summary");
      const count = hist.length - 6;
      update(id, (x) => ({ ...x, hist: [{ role: "user", content: `(Summary of the earlier part of this session)\n${r.text.trim()}` }, ...(x.hist || []).slice(-6)] }));
      addMsg(id, { who: "note", text: `Context compacted: the older part of this session is now a summary (${count} messages).` });
      return { ok: true, count };
    } catch (e) {
      if (asked) addMsg(id, { who: "note", text: `Could not compact: ${(e && e.message) || e}` });
      return { ok: false, error: String((e && e.message) || e) };
    }
  }

  async function work(id) {
    if (stops.has(id)) return;
    const flag = { stopped: false, run: {} };
    stops.set(id, flag);
    const t0 = d.now();
    update(id, (s) => ({ ...s, status: "working", step: "Thinking", since: t0, liveText: "" }));
    try {
      for (let round = 1; ; round++) {
        const s = get(id);
        const hist = [...(s.hist || [])];
        const folded = [];
        const env = envFor(id);
        let out;
        try {
          out = await d.toolLoop({
            call: async (msgs, toolsOn) => {
              // Messages said while working are read at the next step.
              const waiting = pending.get(id) || [];
              pending.delete(id);
              for (const m of waiting) {
                msgs.push({ role: "user", content: m });
                folded.push({ role: "user", content: m });
              }
              try {
                let live = "";
                const onDelta = (t) => d.onLive && d.onLive(id, (live += t));
                // The model's status goes to the step line.
                const onStatus = (t) => {
                  if (t && !flag.stopped) update(id, (x) => ({ ...x, step: String(t).slice(0, 120) }));
                  if (d.onLive) d.onLive(id, live, t);
                };
                const r = await d.ai("strategist", { ...vars(get(id)), tools: toolsOn }, msgs, { model: s.model || undefined, onDelta, onStatus, run: flag.run });
                if (r && r.usage) update(id, (x) => ({ ...x, ctx: { used: num(r.usage.prompt_tokens ?? r.usage.input_tokens) + num(r.usage.completion_tokens ?? r.usage.output_tokens), model: r.model || null, at: d.now() } }));
                return r;
              } catch (e) {
                return { ok: false, error: (e && e.message) || "No answer from the model." };
              }
            },
            env,
            messages: hist,
            maxRounds: d.steps(),
            mode: "build",
            allow: new Set([...SESSION_TOOLS, ...READ_TOOLS, ...WORK_TOOLS]),
            stop: () => flag.stopped,
            onRound: ({ text, calls }) => {
              if (text && calls.length) addMsg(id, { who: "tovik", md: text, ev: null });
            },
            onStep: (st) => {
              if (st.phase === "start" && !CARD_TOOLS.has(st.name)) update(id, (x) => ({ ...x, step: stepLabel(st.name) }));
              if (st.phase === "end" && CARD_TOOLS.has(st.name)) addMsg(id, { who: "step", name: st.name, args: shortened(st.args), out: shortened(st.out), by: "tovik" });
            },
          });
        } catch (e) {
          out = { ok: false, error: (e && e.message) || String(e) };
        }
        if (flag.stopped) break;
        if (!out || out.ok !== true) {
          update(id, (x) => ({ ...x, status: "error", step: null, liveText: "" }));
          addMsg(id, { who: "note", text: (out && out.error) || "No answer from the model." });
          return;
        }
        const text = String(out.text || "").trim() || "(tested)";
        addMsg(id, { who: "tovik", md: text, ev: { model: out.model || null, s: Math.round((d.now() - t0) / 1000) } });
        const late = (pending.get(id) || []).map((m) => ({ role: "user", content: m }));
        pending.delete(id);
        update(id, (x) => ({ ...x, hist: [...(x.hist || []), ...folded, { role: "assistant", content: text }, ...late].slice(-200) }));
        const now = get(id);
        if (gauge(now).used >= 0.8 * gauge(now).window) await compact(id);
        if (now.mode !== "goal" || !now.goalSet) break;
        const st = strategyOf(now);
        const run = st ? (d.runsOf(st.id) || [])[0] : null;
        const rows = goalRows(now.goal, run, now.oos);
        if (run && goalHolds(rows)) {
          update(id, (x) => ({ ...x, status: "done", step: null, liveText: "" }));
          addMsg(id, { who: "tovik", md: `**Goal met.**\n${rows.map((r) => `- ${rowText(r)}`).join("\n")}` });
          addMsg(id, { who: "note", text: "Checked on the latest run. Past bars, not a promise." });
          d.notice(`Session “${now.title}”: goal met.`);
          return;
        }
        const short = rows.filter((r) => !r.met).map(rowText).join("; ");
        if (round >= GOAL_ROUNDS) {
          addMsg(id, { who: "tovik", md: `I stopped after ${GOAL_ROUNDS} rounds without reaching the goal. Still short: ${short}. Change the goal or the idea and say go on.` });
          break;
        }
        update(id, (x) => ({ ...x, hist: [...(x.hist || []), { role: "user", content: `Goal not met yet: ${short}. Change the strategy and test again. Round ${round + 1} of ${GOAL_ROUNDS}.` }] }));
      }
    } finally {
      stops.delete(id);
      asks.delete(id);
    }
    const end = get(id);
    if (end && end.status === "working") {
      update(id, (x) => ({ ...x, status: flag.stopped ? "stopped" : "idle", step: null, liveText: "" }));
      if (flag.stopped) addMsg(id, { who: "note", text: STOPPED_NOTE });
    }
  }

  async function say(id, text, { side = false } = {}) {
    const s = get(id);
    if (!s) return { error: "no such session" };
    const msg = String(text || "").trim();
    if (!msg) return { error: "empty message" };
    if (msg.startsWith("/feedback")) return { feedback: { title: s.title, msgs: s.msgs, hist: s.hist } };
    addMsg(id, { who: "me", text: msg, side: !!side });
    if (!d.signedIn()) {
      addMsg(id, { who: "tovik", md: SIGNED_OUT_SAY });
      return { answered: SIGNED_OUT_SAY };
    }
    if (side && s.status === "working") {
      const past = (s.side || []).slice(-6).map((m) => ({ role: m.q ? "user" : "assistant", content: m.q || m.a }));
      const r = await d.ai("strategist_side", vars(s), [...past, { role: "user", content: msg }], {}).catch((e) => ({ ok: false, error: e.message }));
      const a = r && r.ok ? String(r.text || "").trim() : (r && r.error) || "No answer.";
      update(id, (x) => ({ ...x, side: [...(x.side || []), { q: msg }, { a }] }));
      addMsg(id, { who: "tovik", md: a, side: true });
      return { side: a };
    }
    if (s.status === "working") {
      pending.set(id, [...(pending.get(id) || []), msg]);
      addMsg(id, { who: "tovik", md: FOLDED });
      return { answered: FOLDED };
    }
    update(id, (x) => ({ ...x, hist: [...(x.hist || []), { role: "user", content: msg }] }));
    await work(id);
    return { worked: true };
  }

  function stop(id) {
    const f = stops.get(id);
    if (!f) return false;
    f.stopped = true;
    update(id, (x) => ({ ...x, step: "Stopping" }));
    d.stopAi(f.run.req);
    denyWaiting(id);
    return true;
  }

  return { all, get, create, bound, say, work, stop, answer, compact, gauge, vars, env: envFor, remove: (id) => put(all().filter((s) => s.id !== id)), update };
}
