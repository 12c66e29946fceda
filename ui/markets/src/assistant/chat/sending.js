// Sending: the message is shown, waits in the queue while a turn runs, and goes to a slash command
// or to the turn; the queue moves on when the turn ends.
import { emit } from "../../store.js";
import { svg } from "../../kit/icons.js";
import { html, Markup } from "../../kit/markup.js";
import { toast } from "../../kit/pop.js";
import { titleOf } from "../chat-rules.js";
import { paintLog } from "./log.js";
import { say } from "./say.js";
import { aiOn, conv, convOf, hook, isBusy } from "./state.js";

// The slash commands; filled by commands.js and by other parts at start.
export const COMMANDS = {};

const PREVIEW_REPLY =
  "I can’t hold an open conversation in this preview: that runs on your Tovik account, which signs in from Tovik Studio. I can work with what is on your screen:";
const NEED_SIGN_IN = "Tovik needs your Tovik account to read pictures and files: sign in first.";

const firstWord = (text) => String(text).trim().split(/\s+/)[0].toLowerCase();
const isCommand = (text) => Object.prototype.hasOwnProperty.call(COMMANDS, firstWord(text));

export async function send(text, attachments = []) {
  const typed = String(text ?? "");
  if (firstWord(typed) === "/feedback" && isCommand(typed)) return runCommand(typed);
  emit("chat:sent", typed);
  const kept = (attachments || []).filter((a) => !a.file || !a.loading);
  const pics = kept.filter((a) => !a.file);
  const files = kept.filter((a) => a.file);
  const body = html`${pics.length ? html`<div class="cm-pics">${pics.map((p) => html`<img src="${p.src}" alt="Picture">`)}</div>` : ""}${
    files.length ? html`<div class="cm-files">${files.map((f) => html`<span class="cm-file">${svg("file")}${f.name}</span>`)}</div>` : ""
  }${choiceBody(typed)}`;
  const m = say(body, { who: "me", text: typed, stream: false });
  if (isBusy() && !isCommand(typed)) {
    m.queued = true;
    conv.queue.push({ id: m.id, text: typed, atts: kept });
    paintLog();
    return;
  }
  await dispatch(typed, kept, conv.id);
}

// A choice answer shows its box; other texts are escaped.
function choiceBody(text) {
  const box = hook("choiceBrief", text);
  return box instanceof Markup ? box : html`<p>${text}</p>`;
}

async function dispatch(text, attachments, sid) {
  if (attachments.length) {
    if ((await hook("chat", text, attachments, sid)) === false) say(NEED_SIGN_IN, { sid });
    return;
  }
  if (isCommand(text)) return runCommand(text, sid);
  if (!aiOn()) {
    const intent = hook("intent", text);
    if (intent) return runCommand(intent, sid);
  }
  if ((await hook("chat", text, [], sid)) === false) {
    say(PREVIEW_REPLY, { sid, ev: "Try: brief me, draw the levels, how volatile is it, review my day, what can you do?" });
  }
}

async function runCommand(text, sid) {
  const words = String(text).trim().split(/\s+/);
  const entry = COMMANDS[words[0].toLowerCase()];
  try {
    const out = await entry[1](words.slice(1), text);
    if (out === undefined || out === null) return;
    if (typeof out === "string") say(out, { sid });
    else say(out.html instanceof Markup ? out.html : new Markup(String(out.html ?? "")), { sid, ev: out.ev, t: out.t, sym: out.sym });
  } catch (error) {
    say(`That didn’t work: ${error && error.message ? error.message : String(error)}`, { sid });
  }
}

export function turnEnded(sid) {
  const c = convOf(sid);
  if (!c || !c.queue.length) return;
  setTimeout(() => {
    if (isBusy(c.id) || !c.queue.length) return;
    const next = c.queue.shift();
    const m = c.msgs.find((x) => x.id === next.id);
    if (m) m.queued = false;
    if (c === conv) paintLog();
    else toast(`Tovik finished in “${titleOf(c.msgs, c)}”. Open it from the chats list.`, "", 4200);
    dispatch(next.text, next.atts, c.id);
  }, 30);
}

export function sendNow(id) {
  const i = conv.queue.findIndex((q) => q.id === id);
  if (i < 0) return;
  const [next] = conv.queue.splice(i, 1);
  const m = conv.msgs.find((x) => x.id === id);
  if (m) m.queued = false;
  hook("stop", conv.id);
  paintLog();
  dispatch(next.text, next.atts, conv.id);
}
