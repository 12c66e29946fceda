// The chat's part of the boot: the sign-in chip, the turn, the commands, the frame's toggle and
// what other parts hand the chat (questions, indicator explanations, desk notes, Market Watch).
import { emit, fmt, money, on, S, store } from "../store.js";
import { html } from "../kit/markup.js";
import { trade } from "../trading/trade.js";
import { addWatchMenu } from "../charts/watch.js";
import { startSignChip } from "../app/signin.js";
import { chat, chatKey, COMMANDS, last, reveal, send, setMode, toggle } from "./chat.js";
import { BAR_PLACES, barCommands } from "./chat-rules.js";
import { addCommands, AT } from "../app/commands.js";
import { setAsk } from "../app/palette.js";
import { addEscape, setKey } from "../app/keys.js";
import { choiceBrief, choiceCard, choiceKey, installChoices, readChoices } from "./choices.js";
import { installCommands } from "./commands.js";
import { installTurn, setSignedIn } from "./turn.js";
import { initPicker, modelsRow, paintChips, picker } from "./picker.js";
import { addSettings } from "../app/settings.js";
import { api } from "../api.js";
import { diag } from "../app/diagnostics.js";
import { openFeedback } from "./feedback.js";
import { hooks as commandHooks } from "./commands.js";
import { openTraderSettings, pickTraderLevel } from "../agents/chat-mandate.js";

const LEVEL_NOTES = { suggest: "Ideas only", confirm: "Ask first", mandate: "Auto, limited", full_auto: "Auto" };

function proposalMessage(ev) {
  const p = ev.proposal || ev;
  const name = p.proposer_name || p.bot_name || "Rig";
  const sym = p.symbol;
  let text = `${name} proposes ${p.action}`;
  if (p.sl != null) text += `, stop ${fmt(Number(p.sl), sym)}`;
  if (p.tp != null) text += `, target ${fmt(Number(p.tp), sym)}`;
  if (p.risk != null) text += `, risk ${money(Number(p.risk))}.`;
  const level = p.level || "suggest";
  const act = (cmd) =>
    chat.action(async () => {
      const reply = await trade.desk({ cmd, proposal: p.id }, true);
      if (cmd === "confirm") chat.say(reply && reply.ok === true ? "Placed through the risk gate." : `The desk refused that: ${(reply && reply.error) || "no answer"}`);
    });
  const body = html`<p>${text}</p><div class="cm-acts"><button type="button" class="btn primary" data-msg-act="${act("confirm")}">${level === "confirm" ? "Confirm" : "Place as my order"}</button><button type="button" class="btn" data-msg-act="${act("dismiss")}">Dismiss</button></div>`;
  const at = Number(p.at_ms);
  chat.say(body, {
    ev: `It is at ${LEVEL_NOTES[level] || level}: it does not send orders by itself.`,
    sym,
    t: Number.isFinite(at) ? Math.floor(at / 60000) * 60 : null,
  });
}

export async function startChat(hooks) {
  const grid = () => hooks.grid || null;
  const auth = await startSignChip();
  setSignedIn(auth.signedIn);
  chat.hooks.grid = grid;
  rigHooks();
  chat.hooks.paintChips = paintChips;
  initPicker();
  addSettings("tovik", () => [modelsRow()]);
  diag.init(api);
  installTurn(chat, { grid, library: (said) => (typeof hooks.library === "function" ? hooks.library(said) : null) });
  installCommands(grid);
  commandHooks.feedback = (note) => {
    const pane = grid() && grid().activePane;
    const msgs = chat.conversation();
    const first = msgs.find((m) => m.who === "me" && !/^\s*\/feedback\b/i.test(m.text));
    openFeedback(note, "chat", {
      title: first ? String(first.text).slice(0, 70) : null,
      messages: msgs,
      hist: chat.hooks.getHist(chat.chatId),
      chart: pane ? `${pane.cfg.symbol} ${pane.cfg.tf}` : null,
      model: picker.pick("chat").model,
    });
  };
  chat.hooks.choiceBrief = choiceBrief;
  chat.hooks.choiceCard = (text, msg) => {
    const { questions } = readChoices(text);
    return questions.length ? choiceCard(questions, `c.${msg.id}`, "chat") : null;
  };
  installChoices();
  chat.init();
  setKey("cards", (e) => choiceKey(e));
  for (const rule of ["chat", "chatNext", "slash"]) setKey(rule, (e) => chatKey(e));
  addEscape((e) => chatKey(e));
  hooks.chatNote = (text, ev) => chat.say(String(text), { ev });
  on("trader:level", async (level) => {
    await pickTraderLevel(level);
    document.dispatchEvent(new CustomEvent("tovik:mode"));
  });
  on("trader:open", () => openTraderSettings().then(() => document.dispatchEvent(new CustomEvent("tovik:mode"))));
  barHooks();

  document.getElementById("chatToggle")?.addEventListener("click", toggle);
  on("chat:ask", (text) => {
    reveal();
    send(String(text ?? ""), []);
  });
  on("ind:ask", (text) => {
    reveal();
    send(String(text && typeof text === "object" ? text.text : text ?? ""), []);
  });
  on("ind:explain", (d) => {
    reveal();
    send(String(d && typeof d === "object" ? d.text : d ?? ""), []);
  });
  on("desk", (ev) => {
    if (!ev || typeof ev !== "object") return;
    if (ev.ev === "proposal") proposalMessage(ev);
    else if (ev.ev === "explain" && store.get("botNotesInChat", true) !== false) {
      // The bar's time, in seconds.
      const at = Number(ev.time);
      chat.say(`${ev.bot_name || "Rig"}: ${ev.text ?? ""}`, { sym: ev.symbol || null, t: Number.isFinite(at) ? Math.floor(at) : null });
    }
  });
  addWatchMenu((symbol) => [
    {
      label: "Brief me",
      action: () => {
        reveal();
        send(`/brief ${symbol}`, []);
      },
    },
  ]);
}

// The command bar's rows of the chat and its ask row, answered by the chat's turn.
function barHooks() {
  addCommands(
    () => [
      ...barCommands(COMMANDS).map((c) => ({ icon: "spark", label: c.label, grp: "Tovik", run: () => (reveal(), send(c.text, [])) })),
      ...BAR_PLACES.map(([mode, name]) => ({ icon: "spark", label: `Tovik: ${name}`, grp: "Tovik", run: () => setMode(mode) })),
    ],
    AT.chat,
  );
  const ask = async (question) => {
    await send(String(question), []);
    // Behind a running turn the question waits in the queue; its answer comes after that turn.
    const mine = last("me");
    if (mine && mine.queued) {
      await new Promise((done) => {
        const off = on("tovik:busy", (busy) => {
          if (busy || mine.queued) return;
          off();
          done();
        });
      });
    }
    const m = last("tovik");
    return { text: m ? m.text : "", evidence: m ? m.ev : null };
  };
  ask.open = () => setMode(innerWidth < 980 ? "mini" : "dock");
  setAsk(ask);
}

// The agents as the chat lists them (the welcome, the who-menu), read once their module is loaded.
function rigHooks() {
  let mod = null;
  Promise.all([import("../agents/boot.js"), import("../agents/room.js"), import("../agents/rigs-view.js"), import("../agents/agent-rules.js"), import("../app/editor-openers.js")])
    .then(([boot, room, view, rules, editor]) => {
      mod = { boot, room, view, rules, editor };
      emit("agents");
    })
    .catch(() => {});
  chat.hooks.rigs = () => {
    if (!mod) return [];
    const agents = mod.boot.agents;
    return agents.list().map((a) => {
      const p = mod.rules.progress(a, S.account, Date.now());
      return { id: a.id, name: a.name, symbols: a.symbols || [], level: mod.rules.levelName(a.level), running: !!a.running, busy: agents.busy(a.id), net: p.net, open: p.open, period: a.period ? `this ${a.period}` : "" };
    });
  };
  chat.hooks.openRig = (id) => mod && mod.room.open(id);
  // The who-menu's agents: the side chat with that one agent.
  chat.hooks.talkTo = (id) => mod && mod.view.agentUi.openChat(id);
  chat.hooks.closeAgentChat = () => mod && mod.view.agentUi.closeChat();
  chat.hooks.newAgent = () => mod && mod.view.agentUi.create();
  chat.hooks.coder = () => mod && mod.editor.openEditorHere();
}
