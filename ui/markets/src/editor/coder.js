// Tovik Coder: one chat turn through the shared tool loop, with the editor's own tools (strategy
// writes with their code-change cards, variants side by side, reports to the trading window).
// The page hands in what it owns (store, engine, chart) so the turn runs without a page.
import { runToolLoop } from "../assistant/tool-loop.js";
import { lineDiff } from "./diff.js";
import { HIST_KEPT, titleAfterFirstMessage } from "./chat-model.js";

export const MAX_ROUNDS = 14;
export const LANE_WORKERS = 4;
export const HUB_PREFIX = "[Tovik in the trading window, with the trader's permission] ";
export const NO_LINK = "The trader has not linked Tovik Coder with Tovik in the trading window; nothing was sent.";
export const MARK_COLOR = "#f59e0b";
const FULL_CODE =
  " — each version must be the FULL strategy: JavaScript with export function onBar(ctx) { ... }, not only the changed lines";
const VARIANTS_NOTE =
  "Compare the unseen 30% first; a variant that only wins on all bars is fitted to the past. None of these were saved: write_strategy the one to keep.";

export const STEP_LABELS = {
  write_strategy: "Writing the strategy",
  run_backtest: "Backtesting",
  replay: "Replaying on the chart",
  look_at_chart: "Looking at the chart",
  get_drawings: "Reading your drawings",
  mark_chart: "Marking the chart",
  test_variants: "Testing variants side by side",
  report_to_hub: "Reporting to Tovik",
  get_bars: "Reading bars",
  get_facts: "Reading the market",
  get_indicator: "Reading an indicator",
  get_levels: "Finding levels",
  session_stats: "Reading sessions",
  multi_timeframe: "Comparing timeframes",
  compare_backtests: "Comparing runs",
};
export const stepLabel = (name) => STEP_LABELS[name] || name;

const cut = (s, n) => [...String(s ?? "")].slice(0, n).join("");
const errText = (e) => (e && typeof e.message === "string" ? e.message : String(e));
const fixed2 = (v) => (Number.isFinite(Number(v)) ? Number(Number(v).toFixed(2)) : null);
const pfText = (s) => (s.profit_factor == null ? "no losses" : fixed2(s.profit_factor));

// The short argument label a step shows.
export function argsLabel(name, a = {}) {
  const short = (v) => cut(typeof v === "string" ? v : JSON.stringify(v), 24);
  let label;
  if (name === "write_strategy") label = String(/name\s*[:=]\s*["']([^"']+)/.exec(String(a.code ?? ""))?.[1] ?? a.strategy ?? a.name ?? "");
  else if (name === "replay") label = `${a.from ?? ""} → ${a.to ?? ""}`;
  else if (name === "test_variants") label = `${Array.isArray(a.variants) ? a.variants.length : 0} × ${Array.isArray(a.markets) && a.markets.length ? a.markets.length : 1}`;
  else if (["run_backtest", "get_bars", "multi_timeframe"].includes(name)) label = [a.symbol, a.timeframe].filter(Boolean).join(" ");
  else label = Object.values(a).filter((v) => v !== null && typeof v !== "object").map(short).join(", ");
  return cut(label, 80);
}

// A tool value for storage: whole when its JSON fits, else only its plain members.
export function cutValue(value, limit) {
  let json;
  try {
    json = JSON.stringify(value) ?? "null";
  } catch (_) {
    return { _cut: "the rest of this result is not kept" };
  }
  if (json.length <= limit) return value;
  if (!value || typeof value !== "object" || Array.isArray(value)) return typeof value === "string" ? cut(value, 600) : { _cut: "the rest of this result is not kept" };
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if (k === "image") continue;
    if (Array.isArray(v)) out[`n_${k}`] = v.length;
    else if (typeof v === "string") out[k] = cut(v, 600);
    else if (v === null || typeof v !== "object") out[k] = v;
  }
  out._cut = "the rest of this result is not kept";
  return out;
}

// The vars of every model call, from the chat and what the page knows.
export function coderVars(chat, ctx = {}) {
  // The chat's settings; "app" (or none) leaves the answer length to the editor's.
  const set = chat.set || {};
  const own = { notes: set.notes ?? chat.notes, style: set.style === "app" ? undefined : set.style ?? chat.style, lang: set.lang || chat.lang };
  const runs = (ctx.runs || []).slice(0, 5);
  const runLine = (r) => {
    const s = r.stats || {};
    const o = r.oos && r.oos.stats;
    return `${r.symbol} ${r.tf}: ${s.trades ?? 0} trades, net ${Number(s.net || 0).toFixed(2)}, PF ${s.profit_factor == null ? "∞" : Number(s.profit_factor).toFixed(2)}, max drawdown ${Number(s.max_drawdown || 0).toFixed(2)}${o ? `, unseen PF ${o.profit_factor == null ? "∞" : Number(o.profit_factor).toFixed(2)} (${o.trades ?? 0} trades)` : ""}`;
  };
  const withOos = runs.find((r) => r.oos && r.oos.stats);
  return {
    folders: ctx.folders || "",
    memory: cut((ctx.memory || []).slice(-40).map((n) => `${n.topic ? `[${n.topic}] ` : ""}${String(n.text ?? n).replace(/\n+/g, " ")}`).join("\n"), 2500),
    indicators: (chat.inds || []).map((x) => (ctx.indicatorName ? ctx.indicatorName(x.type) : x.name || x.type)).join(", "),
    notes: cut(own.notes || "", 1500),
    style: own.style ?? ctx.style ?? "",
    lang: own.lang || "",
    title: chat.title,
    folder: ctx.folderName || "",
    symbol: chat.symbol,
    tf: chat.tf,
    code: ctx.code || "",
    from_hub: chat.brief || "",
    hub_linked: !!chat.job || ctx.link === "on",
    runs: runs.map(runLine).join("\n"),
    oos: withOos ? `unseen 30%: ${withOos.oos.stats.trades ?? 0} trades, PF ${withOos.oos.stats.profit_factor == null ? "∞" : Number(withOos.oos.stats.profit_factor).toFixed(2)}` : "",
  };
}

// A tool that names another market moves the chat there only when the trader's words named it;
// otherwise it runs on the chat's market and says so.
export function marketRule({ chat, said = "", symbol = null, tf = null, resolve = null }) {
  const words = String(said).split(/[^A-Za-z0-9.#_]+/).filter(Boolean);
  const askSym = symbol ? String(symbol) : chat.symbol;
  const askTf = tf ? String(tf).toUpperCase() : chat.tf;
  const symNamed =
    askSym === chat.symbol ||
    words.some((w) => w.toLowerCase() === askSym.toLowerCase()) ||
    (typeof resolve === "function" && words.some((w) => { try { return resolve(w) === askSym; } catch (_) { return false; } })); // prettier-ignore
  const tfNamed = askTf === chat.tf || words.some((w) => w.toUpperCase() === askTf);
  const next = { symbol: symNamed ? askSym : chat.symbol, tf: tfNamed ? askTf : chat.tf };
  const out = { ...next, changed: next.symbol !== chat.symbol || next.tf !== chat.tf };
  if (!symNamed || !tfNamed) {
    const here = `${next.symbol} ${next.tf}`;
    out.market_note = `This chat's market is ${here} (the trader chose it under the message box), so that is what ran, not ${askSym} ${askTf}. Say ${here} in your answer.`;
  }
  return out;
}

// Runs `work` over the items `width` at a time, keeping their order in the results.
export async function runLanes(items, work, width = LANE_WORKERS) {
  const out = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await work(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, worker));
  return out;
}

const unfence = (code) => String(code ?? "").replace(/^\s*```[\w-]*\n?/, "").replace(/\n?```\s*$/, "");

function readMarket(m, chat) {
  if (typeof m === "string") {
    const [symbol, tf] = m.trim().split(/\s+/);
    return { symbol: symbol || chat.symbol, tf: (tf || chat.tf).toUpperCase() };
  }
  if (m && typeof m === "object") return { symbol: String(m.symbol || chat.symbol), tf: String(m.timeframe || m.tf || chat.tf).toUpperCase() };
  return { symbol: chat.symbol, tf: chat.tf };
}

// The user's last words in the conversation: a typed message or a job's brief.
function lastSaid(chat) {
  for (let i = chat.msgs.length - 1; i >= 0; i--) if (chat.msgs[i].who === "me" || chat.msgs[i].who === "hub") return String(chat.msgs[i].text ?? "");
  return "";
}
const lastAskIndex = (msgs) => {
  for (let i = msgs.length - 1; i >= 0; i--) if (msgs[i].who === "me" || msgs[i].who === "hub") return i;
  return -1;
};

// What a feedback report carries of a chat: its messages without the work turns (tests and code
// changes as one line each), its conversation, and every step the turns ran.
export function feedbackContext(chat, model) {
  const messages = [];
  const steps = [];
  const json = (v, n) => cut(JSON.stringify(v ?? null), n);
  for (const m of chat.msgs) {
    if (m.who === "work") {
      for (const x of m.steps) steps.push({ where: "editor", name: x.name, args: cut(x.a ?? json(x.args, 600), 600), ok: !x.err, out: json(x.out, 900), ms: x.ms ?? null });
    } else if (m.who === "test") {
      const a = m.all || {};
      messages.push({ who: "test", text: `Test ${m.symbol} ${m.tf}: ${a.trades ?? 0} trades, net ${Number(a.net || 0).toFixed(2)}` });
    } else if (m.who === "diff") messages.push({ who: "change", text: `change ${m.name} +${m.add} −${m.del}${m.undone ? " (undone)" : ""}` });
    else messages.push({ who: m.who, text: String(m.text ?? m.md ?? m.err ?? "") });
  }
  return { title: chat.title, messages, hist: chat.hist, chart: `${chat.symbol} ${chat.tf}`, model: chat.model || model || "auto", steps };
}

// deps: ai, aiStop, check, test(chatId, {symbol, tf}), backtest(source, symbol, tf, part),
// saveStrategy(chat, code, by, name), strategyOf(chat), getChat, changeChat, log, jobs, link,
// resolve, varsFor(chat), env (the shared data hooks, or env(chatId, {said}) with the chat's own),
// pageTools(chatId) (the page actions on the chat's chart), onChange, replay, highlight, newId, now.
export function createCoder(deps) {
  const running = new Map();
  const now = deps.now || (() => Date.now());
  let seq = 0;
  const newId = deps.newId || (() => `m${now().toString(36)}${(seq++).toString(36)}`);
  const log = (kind, text) => deps.log && deps.log(kind, text);
  const changed = () => deps.onChange && deps.onChange();
  const chat = (id) => deps.getChat(id);
  const patch = (id, f) => {
    deps.changeChat(id, f);
    changed();
  };
  const patchMsg = (id, msgId, f) => patch(id, (c) => ({ ...c, msgs: c.msgs.map((m) => (m.id === msgId ? f(m) : m)) }));

  function tools(chatId, run) {
    const here = () => chat(chatId);
    const moveTo = (rule) => {
      if (rule.changed) patch(chatId, (c) => ({ ...c, symbol: rule.symbol, tf: rule.tf }));
    };
    const rule = (symbol, tf) => marketRule({ chat: here(), said: lastSaid(here()), symbol, tf, resolve: deps.resolve });

    async function writeStrategy({ code, symbol, timeframe, strategy }) {
      const r = rule(symbol, timeframe);
      const checked = await deps.check(code);
      if (!checked.ok) {
        log("err", `Tovik Coder's code did not compile: ${checked.error}`);
        return { saved: false, compiled: false, error: checked.error, hint: "Fix the line named and call write_strategy again with the full code." };
      }
      moveTo(r);
      const c = here();
      const before = (deps.strategyOf(c) || {}).source ?? "";
      const { strategy: s, created } = deps.saveStrategy(c, code, "coder", strategy || undefined);
      if (created) patch(chatId, (x) => ({ ...x, strategyId: s.id, title: x.title === "New chat" ? s.name : x.title }));
      patch(chatId, (x) => {
        const since = lastAskIndex(x.msgs);
        const at = x.msgs.findIndex((m, i) => i > since && m.who === "diff" && m.strategyId === s.id && !m.undone);
        if (at >= 0) {
          const card = x.msgs[at];
          const d = lineDiff(card.before, code);
          return { ...x, msgs: x.msgs.map((m, i) => (i === at ? { ...card, name: s.name, after: code, add: d.add, del: d.del } : m)) };
        }
        const d = lineDiff(before, code);
        const card = { who: "diff", id: newId(), turn: run.id, strategyId: s.id, name: s.name, before, after: code, add: d.add, del: d.del, at: now() };
        return { ...x, msgs: [...x.msgs, card] };
      });
      const card = here().msgs.findLast((m) => m.who === "diff" && m.strategyId === s.id);
      log("ok", `Tovik Coder changed ${s.name} (+${card.add} −${card.del})`);
      if (deps.highlight) deps.highlight("code");
      const t = (await deps.test(chatId, {})) || {};
      const tested = t.error
        ? { test_error: t.error, hint: t.hint }
        : { trades: t.report?.stats?.trades ?? 0, net: fixed2(t.report?.stats?.net), profit_factor: t.report ? pfText(t.report.stats || {}) : null, unseen_trades: t.oos?.stats?.trades ?? null, unseen_profit_factor: t.oos ? pfText(t.oos.stats || {}) : null };
      return { saved: true, name: s.name, strategy_id: s.id, ...(r.market_note ? { market_note: r.market_note } : {}), ...tested };
    }

    async function runBacktest({ symbol, timeframe }) {
      const r = rule(symbol, timeframe);
      moveTo(r);
      const t = (await deps.test(chatId, {})) || {};
      if (t.error) return { error: t.error, hint: t.hint, ...(r.market_note ? { market_note: r.market_note } : {}) };
      const s = t.report.stats || {};
      return { symbol: r.symbol, timeframe: r.tf, trades: s.trades ?? 0, net: fixed2(s.net), profit_factor: pfText(s), max_drawdown_pct: fixed2(s.max_drawdown_pct), unseen_trades: t.oos?.stats?.trades ?? null, unseen_profit_factor: t.oos ? pfText(t.oos.stats || {}) : null, ...(r.market_note ? { market_note: r.market_note } : {}) };
    }

    async function testVariants(a) {
      const c = here();
      const variants = (Array.isArray(a.variants) ? a.variants : []).slice(0, 6).map((v) => ({ name: cut(String((v && v.name) || "version"), 40), code: unfence(v && v.code).trim() }));
      const markets = (Array.isArray(a.markets) && a.markets.length ? a.markets : [null]).slice(0, 4).map((m) => readMarket(m, c));
      const checks = await Promise.all(variants.map((v) => deps.check(v.code)));
      const problems = [];
      const good = [];
      variants.forEach((v, i) => {
        if (checks[i].ok) return good.push(v);
        const whole = /\bonBar\b|def on_bar/.test(v.code);
        const error = `${checks[i].error}${whole ? "" : FULL_CODE}`;
        problems.push({ variant: v.name, error });
        log("err", `Variant ${v.name} did not compile: ${error}`);
      });
      if (!good.length) return { error: "none of the variants compiled", problems };
      const lanes = good.flatMap((v) => markets.map((m) => ({ variant: v, market: m, name: cut(`${v.name} · ${m.symbol} ${m.tf}`, 30) })));
      const swarmId = newId();
      patch(chatId, (x) => ({ ...x, msgs: [...x.msgs, { who: "swarm", id: swarmId, text: `Variants side by side: ${lanes.length} tests at once`, lanes: lanes.map((l) => ({ name: l.name, state: "…" })) }] }));
      const setLane = (i, state) => patchMsg(chatId, swarmId, (m) => ({ ...m, lanes: m.lanes.map((l, k) => (k === i ? { ...l, state } : l)) }));
      const table = await runLanes(lanes, async (l, i) => {
        const call = (part) => Promise.resolve(deps.backtest(l.variant.code, l.market.symbol, l.market.tf, part)).catch((e) => ({ ok: false, error: errText(e) }));
        const [all, oos] = await Promise.all([call(undefined), call("oos")]);
        const market = `${l.market.symbol} ${l.market.tf}`;
        if (!all || all.ok !== true || !all.report) {
          setLane(i, "failed");
          return { variant: l.variant.name, market, error: String((all && all.error) || "no answer from the engine") };
        }
        const s = all.report.stats || {};
        const o = oos && oos.ok === true && oos.report ? oos.report.stats || {} : null;
        setLane(i, `PF ${s.profit_factor == null ? "∞" : Number(s.profit_factor).toFixed(2)}${o ? ` · unseen ${o.profit_factor == null ? "∞" : Number(o.profit_factor).toFixed(2)}` : ""}`);
        return {
          variant: l.variant.name,
          market,
          trades: s.trades ?? 0,
          net: fixed2(s.net),
          profit_factor: pfText(s),
          max_drawdown_pct: fixed2(s.max_drawdown_pct),
          unseen_trades: o ? o.trades ?? 0 : null,
          unseen_profit_factor: o ? pfText(o) : null,
          ...((s.trades ?? 0) < 30 ? { thin: "under 30 trades" } : {}),
        };
      });
      log("info", `Variants done: ${table.filter((t) => !t.error).length} of ${lanes.length}`);
      return { table, ...(problems.length ? { did_not_compile: problems } : {}), note: VARIANTS_NOTE };
    }

    function reportToHub(a) {
      const c = here();
      const summary = cut(a.summary, 1200);
      const strategy = (a.strategy && String(a.strategy)) || (deps.strategyOf(c) || {}).name || null;
      if (c.job && !c.reported) {
        deps.jobs.update(c.job, { status: "done", summary, strategy, chat: c.id });
        patch(chatId, (x) => ({ ...x, reported: true }));
      } else if (deps.link.get() === "on") {
        const job = deps.jobs.add({ brief: "(started in the Editor)" });
        deps.jobs.update(job.id, { status: "done", summary, strategy, chat: c.id });
      } else return { error: NO_LINK };
      log("ok", "Report sent to Tovik in the trading window");
      return { sent: true };
    }

    function markChart(a) {
      const marks = (Array.isArray(a.marks) ? a.marks : []).slice(0, 12);
      const drawn = [];
      for (const m of marks) {
        if (!m || typeof m !== "object") continue;
        const base = { color: MARK_COLOR, by: "coder" };
        if (m.text != null && m.text !== "") drawn.push({ ...base, kind: "text", text: cut(m.text, 60), at: m.at ?? m.from ?? null, price: Number(m.price ?? m.high) || null });
        else if (m.from != null && m.to != null && Number.isFinite(Number(m.low)) && Number.isFinite(Number(m.high))) drawn.push({ ...base, kind: "box", from: m.from, to: m.to, low: Number(m.low), high: Number(m.high) });
        else if (Number.isFinite(Number(m.price))) drawn.push({ ...base, kind: "level", price: Number(m.price) });
      }
      let count = 0;
      patch(chatId, (x) => {
        const kept = a.clear ? [] : x.marks || [];
        const next = [...kept, ...drawn].slice(-40);
        count = next.length;
        return { ...x, marks: next };
      });
      return { drawn: drawn.length, on_chart: count };
    }

    const base = (typeof deps.env === "function" ? deps.env(chatId, { said: () => lastSaid(here()) }) : deps.env) || {};
    const page = deps.pageTools ? deps.pageTools(chatId) : {};
    return {
      ...base,
      active: () => ({ symbol: here().symbol, tf: here().tf }),
      account: () => ({ balance: 10000, equity: 10000, positions: [], limits: {} }),
      calendar: () => [],
      quote: () => null,
      ui: {
        ...(base.ui || {}),
        ...page,
        writeStrategy,
        runBacktest,
      },
      extra: {
        test_variants: testVariants,
        report_to_hub: reportToHub,
        mark_chart: markChart,
        replay: (a) => (deps.replay ? deps.replay(chatId, a) : { error: "the Editor chart is not on screen yet", hint: "Ask the trader to open the Chart pane." }),
      },
    };
  }

  function closeTurn(chatId, run, stopped) {
    patch(chatId, (x) => {
      const turn = x.msgs.find((m) => m.id === run.work);
      if (!turn) return x;
      if (!turn.steps.length && !stopped) return { ...x, msgs: x.msgs.filter((m) => m.id !== run.work) };
      return { ...x, msgs: x.msgs.map((m) => (m.id === run.work ? { ...m, done: true, ms: now() - m.at, stopped: !!stopped, state: "" } : m)) };
    });
  }
  function openTurn(chatId, run, model) {
    run.work = newId();
    patch(chatId, (x) => ({ ...x, msgs: [...x.msgs, { who: "work", id: run.work, model, steps: [], state: "Thinking", live: "", at: now(), done: false }] }));
  }

  // One turn: {text, picture, hub, display, retry}. Resolves when the turn has ended.
  async function send(chatId, { text = "", picture = null, hub = false, display = null, retry = false } = {}) {
    const c0 = chat(chatId);
    const words = String(text ?? "").trim();
    if (!c0 || running.has(chatId) || (!words && !picture && !retry)) return null;
    const run = { id: newId(), stopped: false, req: null, work: null, shown: new Set(), t0: now() };
    running.set(chatId, run);
    const model = (c0.set && c0.set.model) || (typeof deps.model === "function" ? deps.model() : deps.model) || "auto";
    if (retry) {
      patch(chatId, (x) => ({ ...x, msgs: x.msgs.length && x.msgs.at(-1).who === "tovik" && x.msgs.at(-1).err ? x.msgs.slice(0, -1) : x.msgs }));
    } else {
      const content = hub
        ? `${HUB_PREFIX}${words}`
        : picture
          ? [{ type: "text", text: words || "See the chart picture." }, { type: "image_url", image_url: { url: picture } }]
          : words;
      const shown = hub ? { who: "hub", text: words } : { who: "me", text: display ?? words, ...(picture ? { img: picture } : {}) };
      patch(chatId, (x) => ({ ...x, title: titleAfterFirstMessage(x.title, words || "Chart picture"), at: now(), msgs: [...x.msgs, { ...shown, at: now() }], hist: [...x.hist, { role: "user", content }] }));
    }
    openTurn(chatId, run, model);
    const setTurn = (f) => patchMsg(chatId, run.work, f);
    const env = tools(chatId, run);
    const varsOf = () => (deps.varsFor ? deps.varsFor(chat(chatId)) : coderVars(chat(chatId)));
    let lastModel = model;
    const call = async (messages, toolsOn) => {
      setTurn((m) => ({ ...m, state: "Thinking" }));
      // The call carries its own id so Stop can name it; a bridge gives it one of its own.
      const req = deps.newReq ? deps.newReq() : null;
      run.req = req;
      try {
        const reply = await deps.ai("coder", { ...varsOf(), tools: toolsOn }, messages, {
          model,
          run,
          ...(req ? { req } : {}),
          onDelta: (d) => setTurn((m) => ({ ...m, live: m.live + d })),
          onStatus: (st) => {
            setTurn((m) => ({ ...m, state: st }));
            log("warn", st);
          },
        });
        if (reply && reply.model) lastModel = reply.model;
        if (reply && reply.usage) patch(chatId, (x) => ({ ...x, ctx: (Number(reply.usage.prompt_tokens) || 0) + (Number(reply.usage.completion_tokens) || 0) }));
        return reply;
      } catch (e) {
        return { ok: false, error: errText(e) };
      }
    };
    const stepNames = new Map();
    const onRound = ({ text: said, calls }) => {
      const t = String(said ?? "").trim();
      if (!t || !calls.length || run.shown.has(t)) return;
      run.shown.add(t);
      const turn = chat(chatId).msgs.find((m) => m.id === run.work);
      const answer = { who: "tovik", id: newId(), md: t, at: now() };
      if (turn && !turn.steps.length) {
        patch(chatId, (x) => {
          const i = x.msgs.findIndex((m) => m.id === run.work);
          return { ...x, msgs: [...x.msgs.slice(0, i), answer, ...x.msgs.slice(i)] };
        });
      } else {
        closeTurn(chatId, run, false);
        patch(chatId, (x) => ({ ...x, msgs: [...x.msgs, answer] }));
        openTurn(chatId, run, lastModel);
      }
    };
    const onStep = (st) => {
      if (st.phase === "start") {
        const step = { id: st.id, name: st.name, args: argsLabel(st.name, st.args), a: cut(JSON.stringify(st.args ?? {}), 4000), run: true };
        stepNames.set(st.id, run.work);
        setTurn((m) => ({ ...m, state: stepLabel(st.name), steps: [...m.steps, step] }));
        log("info", `${stepLabel(st.name)}${step.args ? ` ${step.args}` : ""}`);
      } else {
        const ok = st.ok !== false;
        const err = ok ? null : String(st.out && st.out.error);
        patchMsg(chatId, stepNames.get(st.id) || run.work, (m) => ({ ...m, steps: m.steps.map((s) => (s.id === st.id ? { ...s, run: false, ms: st.ms, err, out: cutValue(st.out, 2500) } : s)) }));
        if (!ok) log("err", `${st.name}: ${err}`);
      }
    };
    let out;
    try {
      out = await runToolLoop({ call, env, messages: chat(chatId).hist, maxRounds: MAX_ROUNDS, mode: "build", stop: () => run.stopped, onStep, onRound });
    } catch (e) {
      out = { ok: false, error: errText(e), log: [] };
    }
    const stepsRan = chat(chatId).msgs.some((m) => m.who === "work" && m.steps.length && m.at >= run.t0);
    closeTurn(chatId, run, run.stopped);
    let last;
    if (!out || out.ok !== true) {
      const error = (out && out.error) || "No answer from the model.";
      last = error;
      const said = `${error}${stepsRan ? " What was done before this is kept above." : ""} Press ↻ to carry on, or pick another model below.`;
      patch(chatId, (x) => ({ ...x, msgs: [...x.msgs, { who: "tovik", id: newId(), err: said, at: now() }] }));
      log("err", `${error}${out && out.status ? ` (status ${out.status})` : ""} · ${lastModel}`);
    } else {
      const t = String(out.text ?? "").trim();
      last = t;
      const secs = ((now() - run.t0) / 1000).toFixed(1);
      patch(chatId, (x) => ({
        ...x,
        hist: [...x.hist, { role: "assistant", content: t || "(done)" }],
        msgs: run.shown.has(t) || !t ? x.msgs : [...x.msgs, { who: "tovik", id: newId(), md: t, model: out.model || lastModel, foot: `${out.model || lastModel} · ${secs} s`, at: now() }],
      }));
    }
    const c = chat(chatId);
    if (c.job && !c.reported) {
      deps.jobs.update(c.job, { status: out && out.ok === true ? "done" : "failed", summary: cut(last || "finished", 900), strategy: (deps.strategyOf(c) || {}).name || null, chat: c.id });
      patch(chatId, (x) => ({ ...x, reported: true }));
    }
    // This turn's cards go after its messages; a card whose code came back the same goes.
    patch(chatId, (x) => {
      const mine = (m) => m.who === "diff" && m.turn === run.id;
      const cards = x.msgs.filter((m) => mine(m) && m.before !== m.after);
      return { ...x, msgs: [...x.msgs.filter((m) => !mine(m)), ...cards], hist: x.hist.slice(-HIST_KEPT) };
    });
    running.delete(chatId);
    changed();
    return out;
  }

  function stop(chatId) {
    const run = running.get(chatId);
    if (!run) return false;
    run.stopped = true;
    if (deps.aiStop) deps.aiStop(run.req);
    return true;
  }

  // Undo of a code-change card: the old code comes back as a version by "undo".
  function undo(chatId, cardId) {
    const c = chat(chatId);
    const card = c && c.msgs.find((m) => m.id === cardId && m.who === "diff");
    if (!card || card.undone) return false;
    deps.saveStrategy(c, card.before, "undo");
    patch(chatId, (x) => ({
      ...x,
      msgs: x.msgs.map((m) => (m.id === cardId ? { ...m, undone: true } : m)),
      hist: [...x.hist, { role: "user", content: `[The trader undid your last change to ${card.name}; the code is back to the version before it.]` }],
    }));
    log("info", `Undid Tovik Coder's change to ${card.name}`);
    return true;
  }

  return { send, stop, undo, running: (id) => running.has(id) };
}
