// One assistant turn in the main window's chat: what it sends as the task "chat", and the one
// assistant message its streamed answer fills in place. Conversations keep their history here.
import { api } from "../api.js";
import { emit, fmt, S, spec, store, uid } from "../store.js";
import { html, Markup } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { renderMarkdown } from "./render.js";
import { answerLines, goPhrase, liveBlock, stripLive, userMessage } from "./turn-rules.js";

const HIST_MAX = 16;
const records = new Map();
let current = "main";

const MODE_NAMES = { auto: "Auto", plan: "Plan", ask: "Ask" };

function record(sid) {
  const id = sid || "main";
  if (!records.has(id)) records.set(id, { hist: [], run: null, busy: false, libScope: newScope() });
  return records.get(id);
}

function newScope() {
  return `chat:${Date.now().toString(36)}${uid().slice(0, 4)}`;
}

function setBusy(sid, busy) {
  const r = record(sid);
  r.busy = busy;
  emit("tovik:run", { sid, busy });
  if (sid === current) emit("tovik:busy", busy);
}

const WORKING = '<span class="dots" aria-label="Tovik is working"><i></i><i></i><i></i></span>';

// The active chart for the LIVE block, or null when it has no quote or bars.
function liveChart(grid) {
  const pane = grid && grid.activePane;
  if (!pane || !pane.cfg) return null;
  const q = S.quotes.get(pane.cfg.symbol);
  const bars = pane.rows;
  if (!q || !bars || !bars.length) return null;
  const positions = ((S.account && S.account.positions) || []).filter((p) => p.symbol === pane.cfg.symbol);
  return { symbol: pane.cfg.symbol, tf: pane.cfg.tf, bid: q.bid, ask: q.ask, pip: (spec(pane.cfg.symbol) || {}).pip, bars: bars.slice(-6), positions, price: (v) => fmt(v, pane.cfg.symbol) };
}

function footnote(reply, o) {
  const parts = [reply.model || ""];
  if (Number.isFinite(reply.ms)) parts.push(`${(reply.ms / 1000).toFixed(1)} s`);
  if (reply.cut_off) parts.push("cut off at the model output limit");
  if (reply.fallback) parts.push(String(reply.fallback));
  if (o.mode !== "auto") parts.push(MODE_NAMES[o.mode] || o.mode);
  const cost = Number(reply.cost ?? (reply.usage && reply.usage.cost));
  if (cost > 0) parts.push(`${cost} ${cost === 1 ? "credit" : "credits"}`);
  if (o.levels) parts.push("levels drawn on the chart");
  return parts.filter(Boolean).join(" · ");
}

export function installTurn(chat, { grid }) {
  const h = chat.hooks;

  async function turn(text, attachments, sid) {
    const rec = record(sid);
    const run = { sid, stopped: false, req: null, onStop: null };
    rec.run = run;
    setBusy(sid, true);
    let mode = store.get("tovikMode", "auto");
    if (mode === "plan" && (goPhrase(text) || /(^|\n)Go with these\.\s*$/.test(text))) {
      mode = "auto";
      store.set("tovikMode", "auto");
      document.dispatchEvent(new CustomEvent("tovik:mode"));
      toast("Switched to Auto: Tovik carries out the plan.", "", 3200);
    }
    let live = "";
    try {
      live = liveBlock(liveChart(grid()), new Date());
    } catch (_) {
      live = "";
    }
    rec.hist = rec.hist.map(stripLive);
    const user = userMessage(text, attachments, live);
    rec.hist = [...rec.hist, user].slice(-HIST_MAX);
    const histAtStart = rec.hist;

    let streamed = "";
    let status = "";
    let msg = null;
    let timer = null;
    const paint = (working = true, ev = status) => {
      const body = (streamed ? renderMarkdown(answerLines(streamed).text) : "") + (working ? WORKING : "");
      if (!msg) msg = chat.say(new Markup(body), { sid, stream: false });
      else chat.update(msg, new Markup(body), ev);
    };
    paint(true);
    run.onStop = () => {
      clearTimeout(timer);
      paint(false);
    };
    const vars = {
      context: `WORKSPACE (what is on screen)\n${JSON.stringify({ page: S.page, chart: liveChart(grid()) ? { symbol: grid().activePane.cfg.symbol, timeframe: grid().activePane.cfg.tf } : null }).slice(0, 6000)}`,
      style: store.get("obStyle", null),
      autonomy: "suggest",
      folders: "",
      notes: "",
      mode,
      trader: "",
      reviser: "",
      skills: "",
      tools: false,
    };
    let reply;
    try {
      reply = await api.ai("chat", vars, rec.hist, {
        run,
        onDelta: (d) => {
          if (run.stopped) return;
          streamed += d;
          if (!timer) {
            timer = setTimeout(() => {
              timer = null;
              if (!run.stopped) paint(true);
            }, 60);
          }
        },
        onStatus: (s) => {
          status = s;
          if (msg && !run.stopped) chat.update(msg, new Markup(msg.html), s);
        },
      });
    } catch (error) {
      reply = { ok: false, error: error && error.message ? error.message : String(error) };
    }
    clearTimeout(timer);
    timer = null;
    if (run.stopped || (reply && reply.stopped)) {
      if (rec.hist === histAtStart || rec.hist.includes(user)) {
        const kept = answerLines(streamed).text.trim();
        rec.hist = [...rec.hist, { role: "assistant", content: kept || "(stopped by the trader)" }].slice(-HIST_MAX);
      }
      const body = (streamed ? renderMarkdown(answerLines(streamed).text) : "") + '<p class="cm-stopped">Stopped</p>';
      chat.update(msg, new Markup(body), "");
      endRun(rec, run, sid);
      return;
    }
    if (!reply || reply.ok !== true) {
      const err = (reply && reply.error) || "No answer.";
      const body = (streamed ? renderMarkdown(answerLines(streamed).text) : "") + html`<p class="cm-err">${err}</p>`.html;
      chat.update(msg, new Markup(body), (reply && reply.model) || "");
      endRun(rec, run, sid);
      return;
    }
    const full = typeof reply.text === "string" && reply.text ? reply.text : streamed;
    const lines = answerLines(full);
    let levels = false;
    if (lines.levels.length) levels = drawLevels(grid(), lines.levels);
    rec.hist = [...rec.hist, { role: "assistant", content: lines.text.trim() || "(order card shown)" }].slice(-HIST_MAX);
    const choices = typeof h.choiceCard === "function" ? h.choiceCard(lines.forChoices, msg) : null;
    let tail = "";
    if (choices) tail = choices.html;
    else if (lines.followups.length) {
      tail = html`<div class="cm-follow">${lines.followups.map((f) => {
        const id = chat.action(() => chat.send(f, []));
        return html`<button type="button" class="cm-fu" data-msg-act="${id}">${f}</button>`;
      })}</div>`.html;
    }
    chat.update(msg, new Markup(renderMarkdown(lines.text) + tail), footnote(reply, { mode, levels }));
    endRun(rec, run, sid);
  }

  function endRun(rec, run, sid) {
    if (rec.run !== run) return;
    rec.run = null;
    setBusy(sid, false);
  }

  function drawLevels(g, list) {
    const pane = g && g.activePane;
    if (!pane || !pane.chart) return false;
    pane.chart.setLevels(list.map((l) => ({ price: l.price, label: l.label, color: "#67e8f9", tovik: true })));
    return true;
  }

  h.aiOn = () => signedIn;
  h.chat = (text, attachments, sid) => {
    if (!signedIn) return false;
    turn(text, attachments || [], sid || "main");
    return true;
  };
  h.stop = (sid) => {
    const rec = record(sid);
    const run = rec.run;
    if (!run) return false;
    run.stopped = true;
    api.aiStop(run.req);
    if (typeof run.onStop === "function") run.onStop();
    rec.run = null;
    setBusy(sid, false);
    return true;
  };
  h.busy = (sid) => record(sid).busy;
  h.working = () => [...records].filter(([, r]) => r.busy).map(([id]) => id);
  h.getHist = (sid) => record(sid).hist;
  h.setHist = (hist, sid) => {
    const r = record(sid);
    r.hist = (Array.isArray(hist) ? hist : []).slice(-HIST_MAX);
    r.libScope = newScope();
  };
  h.activate = (sid) => {
    current = sid;
    emit("tovik:busy", record(sid).busy);
  };
  current = chat.chatId;
}

// Whether the assistant is available: set at start from GET "/api/auth".
let signedIn = false;
export function setSignedIn(on) {
  signedIn = !!on;
}

