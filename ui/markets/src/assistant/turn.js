// One assistant turn in the main window's chat: what it sends as the task "chat", and the one
// assistant message its streamed answer fills in place. Conversations keep their history here.
import { api } from "../api.js";
import { emit, fmt, S, spec, store, uid } from "../store.js";
import { html, Markup } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { renderMarkdown, renderSteps } from "./render.js";
import { answerLines, goPhrase, liveBlock, loopWords, stripLive, userMessage } from "./turn-rules.js";
import { cleanAssistantText, dropRepeats, parseReviewerNote, parseToolCallText, readAssistantMode, runToolLoop } from "./tool-loop.js";
import { chartPicture, chatToolEnv, situationText, workspaceSummary } from "./tool-env.js";
import { cardAction, cardHtml } from "./card-view.js";
import { createWorkers } from "./workers.js";
import { createLoops } from "./loops.js";
import { loopTool } from "../strategies/tuning.js";
import { approvalCard, tovikSteps, workspace } from "../workspace/workspace.js";
import { diag } from "../app/diagnostics.js";
import { COMMANDS } from "./chat.js";
import { routeChatCards } from "../agents/chat-mandate.js";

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
  if (o.trader) parts.push("Trader");
  if (o.reviser) parts.push(`Reviser${o.reviews ? `, ${o.reviews} ${o.reviews === 1 ? "review" : "reviews"}` : ""}`);
  const cost = Number(reply.cost ?? (reply.usage && reply.usage.cost));
  if (cost > 0) parts.push(`${cost} ${cost === 1 ? "credit" : "credits"}`);
  if (o.levels) parts.push("levels drawn on the chart");
  return parts.filter(Boolean).join(" · ");
}

// The text shown for a text part: tool-call blocks, choices and the trailing blocks cut, the
// self-description filter, then what the message's earlier text parts already said.
export function shownText(text, earlier = []) {
  const t = parseToolCallText(String(text ?? "")).text;
  const cut = t.search(/CHOICES:|LEVELS:|FOLLOWUPS:/);
  return dropRepeats(cleanAssistantText(cut >= 0 ? t.slice(0, cut) : t).trim(), earlier);
}

// A picture for the message: at most 640 pixels wide, as JPEG of quality 0.74.
function shrinkPicture(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      const scale = Math.min(1, 640 / (img.width || 1));
      const c = document.createElement("canvas");
      c.width = Math.max(1, Math.round(img.width * scale));
      c.height = Math.max(1, Math.round(img.height * scale));
      c.getContext("2d").drawImage(img, 0, 0, c.width, c.height);
      resolve(c.toDataURL("image/jpeg", 0.74));
    };
    img.onerror = () => resolve(url);
    img.src = url;
  });
}

export function installTurn(chat, { grid, library = null }) {
  const h = chat.hooks;
  const workers = createWorkers({
    ask: (task, vars, messages) => api.ai(task, vars, messages),
    env: () => chatToolEnv(grid),
    budget: () => store.get("swarmBudget", {}) || {},
    onChange: (list) => paintBoard(list),
  });

  function paintBoard(list) {
    const host = document.getElementById("chatLog");
    let el = document.getElementById("tvWorkers");
    if (!list.length) {
      if (el) el.remove();
      return;
    }
    if (!el && host && host.parentElement) {
      el = document.createElement("div");
      el.id = "tvWorkers";
      el.className = "tv-workers";
      host.parentElement.insertBefore(el, host);
    }
    if (!el) return;
    const busy = list.filter((w) => w.status === "working").length;
    const stopAll = chat.action(() => workers.stop(null));
    const clear = chat.action(() => workers.clear());
    el.innerHTML = html`<div class="tv-workers-head"><b>Workers</b>${busy ? html` <span class="muted">${busy} working · ${workers.used()}/${(store.get("swarmBudget", {}) || {}).calls || 40} calls</span> <button type="button" class="btn" data-msg-act="${stopAll}">Stop all</button>` : html` <button type="button" class="btn" data-msg-act="${clear}">Clear</button>`}</div>
      ${list.map((w) => html`<details class="tv-worker ${w.status}"><summary>${w.status === "done" ? "✓" : w.status === "error" ? "✗" : "•"} ${w.goal} <span class="muted">${w.status === "working" ? w.step : w.status}</span></summary><div>${String(w.result || "").slice(0, 1200)}</div></details>`)}`.html;
  }

  async function turn(text, attachments, sid) {
    const rec = record(sid);
    const run = { sid, stopped: false, req: null, onStop: null };
    rec.run = run;
    setBusy(sid, true);
    const modes = readAssistantMode(
      (k, d) => store.get(k, d),
      (k, v) => store.set(k, v),
    );
    let mode = modes.mode;
    if (mode === "plan" && (goPhrase(text) || /(^|\n)Go with these\.\s*$/.test(text))) {
      mode = "auto";
      store.set("tovikMode", "auto");
      document.dispatchEvent(new CustomEvent("tovik:mode"));
      toast("Switched to Auto: Tovik carries out the plan.", "", 3200);
    }
    const reviser = modes.reviser && mode === "auto";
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

    const parts = [];
    const steps = new Map();
    const cards = [];
    const shownCards = new Set();
    let msg = null;
    let timer = null;
    let status = "";
    let waiting = 0;
    const textParts = () => parts.filter((p) => p.t === "text");
    const lastText = () => {
      const p = parts[parts.length - 1];
      if (p && p.t === "text") return p;
      const fresh = { t: "text", s: "" };
      parts.push(fresh);
      return fresh;
    };
    // The message's pieces, one per part and the working dots last: the chat redraws only the
    // pieces that changed, so the finished steps and cards are not drawn again on every repaint.
    const body = (working) => {
      const earlier = [];
      const out = parts.map((p, i) => {
        if (p.t === "text") {
          const shown = shownText(p.s, earlier);
          earlier.push(shown);
          return shown ? renderMarkdown(shown) : "";
        }
        if (p.t === "steps") {
          // A group is drawn again only when one of its steps changed since.
          if (p.drawn === undefined || p.dirty) p.drawn = renderSteps(p.ids.map((id) => steps.get(id)), `${msg ? msg.id : sid}.${i}`);
          p.dirty = false;
          return p.drawn;
        }
        if (p.t === "card") return cardHtml(p.card, (name) => cardAct(p, name)).html;
        if (p.t === "pic") return html`<figure class="cm-pic"><img src="${p.pic}" alt="What Tovik looked at: ${p.cap}"><figcaption>What Tovik looked at · ${p.cap}</figcaption></figure>`.html;
        if (p.t === "ws") return approvalCard(p.req, (id) => workspace.waiting(id));
        if (p.t === "note") return html`<p class="tv-note">${p.s}</p>`.html;
        return "";
      });
      out.push(working && !waiting ? WORKING : "");
      return out.map((piece) => new Markup(piece));
    };
    // One handler per button until it is used, however often the message repaints.
    const cardAct = (p, name) => {
      p.acts ||= {};
      p.acts[name] ||= chat.action(() => {
        delete p.acts[name];
        return cardAction(p.card, name, () => paint());
      });
      return p.acts[name];
    };
    const paint = (working = !!rec.run && rec.run === run && !run.stopped, ev) => {
      if (!msg) msg = chat.say(new Markup(body(working).join("")), { sid, stream: false });
      else chat.update(msg, body(working), ev === undefined ? status : ev);
    };
    paint(true);
    // One waiting repaint serves every delta and step event of the next 60 ms.
    const later = () => {
      if (timer) return;
      timer = setTimeout(() => {
        timer = null;
        if (!run.stopped) paint();
      }, 60);
    };
    run.onStop = () => {
      clearTimeout(timer);
      for (const st of steps.values()) if (st.phase !== "end") Object.assign(st, { phase: "end", out: { error: "stopped" } }, st.part && { part: Object.assign(st.part, { dirty: true }) });
      for (const p of parts) if (p.t === "ws" && workspace.waiting(p.req.id)) workspace.answer(p.req.id, "deny", "");
      paint(false, "");
    };
    const showCard = (id) => {
      const card = cards.find((c) => c.id === id);
      if (!card || shownCards.has(id)) return;
      shownCards.add(id);
      parts.push({ t: "card", card });
    };

    const env = chatToolEnv(grid, { workers });
    env.ws = {
      call: (route, b) => workspace.call(route, b),
      approve: (req) =>
        workspace.approve(req, (r) => {
          waiting += 1;
          parts.push({ t: "ws", req: r });
          r.onDone = () => {
            waiting -= 1;
            if (!run.stopped) paint();
          };
          paint();
        }),
    };
    const lib = typeof library === "function" ? library(() => text) : null;
    if (lib) env.lib = lib;
    env.extra = jobTools(sid);
    const vars = {
      context: `${situationTextSafe(store.get("obStyle", null))}\n\nWORKSPACE (what is on screen)\n${JSON.stringify(workspaceSummary(grid)).slice(0, 6000)}`,
      style: store.get("obStyle", null),
      autonomy: env.autonomy,
      folders: (workspace.folders() || []).map((f) => f.path).join("; "),
      notes: workspace.notesLine(),
      mode,
      trader: modes.trader ? "on" : "",
      reviser: reviser ? "on" : "",
      skills: workspace.skillsLine(),
    };
    const call = async (messages, toolsOn) => {
      const part = lastText();
      const start = part.s;
      try {
        const reply = await api.ai("chat", { ...vars, tools: toolsOn }, messages, {
          run,
          onDelta: (d) => {
            if (run.stopped) return;
            part.s += d;
            later();
          },
          onStatus: (st) => {
            status = st;
            if (!run.stopped) paint(true, st);
          },
        });
        if (reply && reply.ok === true && typeof reply.text === "string") part.s = start + reply.text;
        return reply;
      } catch (error) {
        return { ok: false, error: error && error.message ? error.message : String(error) };
      }
    };
    const review = reviser
      ? async ({ final, text: work, steps: done }) => {
          const lines = final ? work : [work, ...done.map((st) => `- ${st.name}(${JSON.stringify(st.args).slice(0, 300)}) -> ${JSON.stringify(st.out).slice(0, 600)}`)].join("\n");
          const r = await api.ai("reviser", { request: String(text).slice(0, 1500), work: String(lines).slice(0, 6000), final, tools: false }, [{ role: "user", content: "Check it." }]).catch(() => null);
          if (!r || r.ok !== true) return "";
          const note = parseReviewerNote(r.text);
          if (note.skill && workspace.addSkill(note.skill)) parts.push({ t: "note", s: `New skill kept: ${note.skill}` });
          if (note.fix) parts.push({ t: "note", s: `Reviewer${r.model ? ` (${r.model})` : ""}: ${note.fix}` });
          paint();
          return note.fix || "";
        }
      : null;
    const steps0 = tovikSteps();
    let out;
    try {
      out = await runToolLoop({
        call,
        env,
        messages: rec.hist,
        proposals: cards,
        maxRounds: mode === "auto" ? Math.max(25, steps0) : steps0,
        mode: modes.trader ? "trader" : mode,
        review,
        stop: () => run.stopped,
        onStep: (st) => {
          diag.step("chat", st);
          if (st.phase === "start") {
            let list = parts[parts.length - 1];
            if (!list || list.t !== "steps") parts.push((list = { t: "steps", ids: [] }));
            list.ids.push(st.id);
            list.dirty = true;
            steps.set(st.id, { name: st.name, args: st.args, phase: "start", part: list });
          } else {
            const rowOf = steps.get(st.id);
            if (rowOf) {
              Object.assign(rowOf, { phase: "end", out: st.out === undefined ? null : st.out });
              rowOf.part.dirty = true;
            }
            const o = st.out || {};
            if ((st.name === "propose_order" || st.name === "manage_position") && typeof o.card === "string" && !o.duplicate) showCard(o.card);
            if (st.name === "look_at_chart" && typeof o.image === "string" && /^data:image\/(png|jpeg);base64,/.test(o.image)) {
              shrinkPicture(o.image).then((pic) => {
                parts.push({ t: "pic", pic, cap: String(o.chart || "chart").slice(0, 60) });
                if (!run.stopped) paint();
              });
            }
          }
          if (!run.stopped) later();
        },
      });
    } catch (error) {
      out = { ok: false, error: error && error.message ? error.message : String(error) };
    }
    clearTimeout(timer);
    timer = null;
    if (run.stopped || (out && out.stopped)) {
      if (rec.hist === histAtStart || rec.hist.includes(user)) {
        const kept = textParts()
          .map((p) => shownText(p.s))
          .filter(Boolean)
          .join("\n");
        rec.hist = [...rec.hist, { role: "assistant", content: kept || "(stopped by the trader)" }].slice(-HIST_MAX);
      }
      parts.push({ t: "note", s: "Stopped" });
      paint(false, "");
      endRun(rec, run, sid);
      return;
    }
    if (!out || out.ok !== true) {
      const err = (out && out.error) || "No answer.";
      Promise.resolve(api.crash({ kind: "agent", where: "chat", message: err })).catch(() => {});
      parts.push({ t: "note", s: err });
      paint(false, (out && out.model) || "");
      endRun(rec, run, sid);
      return;
    }
    const full = out.text || "";
    const lines = answerLines(full);
    // The loop's final text replaces what was streamed for the last call.
    const tail = textParts().pop();
    if (tail) tail.s = full;
    else parts.push({ t: "text", s: full });
    let levels = false;
    if (lines.levels.length) levels = drawLevels(grid(), lines.levels);
    rec.hist = [...rec.hist, { role: "assistant", content: cleanAssistantText(lines.text).trim() || "(order card shown)" }].slice(-HIST_MAX);
    for (const c of cards) showCard(c.id);
    // In Trader mode under the trader's mandate the cards go out on their own, after their checks.
    if (modes.trader) await routeChatCards(cards, { words: text, env, repaint: () => paint(false), ai: api.ai });
    const choices = typeof h.choiceCard === "function" ? h.choiceCard(lines.forChoices, msg) : null;
    let after = "";
    if (choices) after = choices.html;
    else if (mode === "plan" && !cards.length) {
      const id = chat.action(() => {
        store.set("tovikMode", "auto");
        document.dispatchEvent(new CustomEvent("tovik:mode"));
        chat.send("Go with the plan.", []);
      });
      after = html`<div class="cm-follow"><button type="button" class="cm-fu" data-msg-act="${id}">Build it</button></div>`.html;
    } else if (lines.followups.length) {
      after = html`<div class="cm-follow">${lines.followups.map((f) => {
        const id = chat.action(() => chat.send(f, []));
        return html`<button type="button" class="cm-fu" data-msg-act="${id}">${f}</button>`;
      })}</div>`.html;
    }
    chat.update(msg, [...body(false), new Markup(after)], footnote(out, { mode, levels, trader: modes.trader, reviser, reviews: (out.reviews || []).length }));
    endRun(rec, run, sid);
  }

  function situationTextSafe(style) {
    try {
      return situationText(grid, style);
    } catch (_) {
      return "";
    }
  }

  // The chat's own tools: jobs that wake this conversation on a timer, and strategy loops.
  function jobTools(sid) {
    return {
      keep_working: (a) => loops.keepWorking(a, sid),
      stop_working: () => loops.stopWorking(sid),
      start_loop: (a) => (loopTool.start ? loopTool.start(a) : { error: "strategy loops are not available here" }),
    };
  }

  const loops = createLoops({
    store,
    busy: (id) => record(id || current).busy,
    available: () => signedIn,
    run: (text, id) => h.chat(text, [], id || current),
    notice: (text, id) => chat.say(html`<p class="muted cm-notice">${text}</p>`, { sid: id || current, stream: false }),
    revive: (id) => (typeof h.revive === "function" ? h.revive(id) : true),
    startWizard: (words) => {
      const symbols = ((S.info && S.info.symbols) || []).map((x) => x.name);
      const given = loopWords(words, { symbols, strategies: Array.isArray(S.strategies) ? S.strategies : [] });
      import("../strategies/loop.js").then((m) => m.startLoopWizard(given));
    },
  });
  h.jobs = () => loops.jobs();
  h.stopJob = (id) => loops.stopJob(id);
  COMMANDS["/loop"] = ["/loop 15m <task> — Tovik repeats a task on a timer; /loop lists, /loop stop ends", (words) => ({ html: new Markup(loops.command(words.join(" "), current)) })];
  h.chartPicture = () => {
    const pane = grid() && grid().activePane;
    return pane ? chartPicture(pane) : null;
  };
  loops.restore();

  document.addEventListener("click", (e) => {
    const b = e.target && e.target.closest && e.target.closest(".ws-card.wait [data-choice]");
    if (!b) return;
    const card = b.closest(".ws-card");
    const says = card.querySelector(".ws-card-says");
    workspace.answer(card.dataset.id, b.dataset.choice, says ? says.value : "");
  });
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || !e.target || !e.target.classList || !e.target.classList.contains("ws-card-says")) return;
    const card = e.target.closest(".ws-card.wait");
    if (card) workspace.answer(card.dataset.id, "deny", e.target.value);
  });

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

