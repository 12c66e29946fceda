// The conversation: each message of the open chat drawn as its card, new ones added to what is
// already shown.
import { html, Markup, setContent } from "../kit/markup.js";
import { store } from "../store.js";
import { approvalCard, workspace } from "../workspace/workspace.js";
import { markHtml } from "./chat-settings.js";
import { foldRows, lineDiff } from "./diff.js";
import { $, openChatRecord } from "./state.js";

function messageHtml(m) {
  if (m.who === "me" && typeof m.img === "string") {
    const pic = m.img.startsWith("data:image/png;base64,") ? html`<img class="ed-pic" alt="Chart picture" src="${m.img}">` : html`<span class="muted">${m.img}</span>`;
    return html`<div class="ed-msg me">${m.text}${pic}</div>`;
  }
  if (m.who === "me" || m.who === "hub") return html`<div class="ed-msg ${m.who}">${m.text}</div>`;
  if (m.who === "tovik") {
    if (m.err) return html`<div class="ed-msg tovik err">${m.err} <button type="button" class="btn" data-retry="1" title="Try again">↻</button></div>`;
    return html`<div class="ed-msg tovik">${m.md ?? ""}${m.foot ? html`<div class="ed-foot muted">${m.model ? markHtml(m.model, store.get("coderLooks", null)) : ""}${m.foot}</div>` : ""}</div>`;
  }
  if (m.who === "work") {
    const failed = m.steps.filter((x) => x.err).length;
    const open = store.get("edMode", "detailed") === "detailed" && !m.done;
    const head = m.done
      ? `${m.stopped ? "Stopped · " : ""}${((m.ms || 0) / 1000).toFixed(1)} s · ${m.steps.length} step${m.steps.length === 1 ? "" : "s"}${failed ? ` · ${failed} failed` : ""}`
      : m.state || "Thinking";
    const report = m.done && failed ? html` <button type="button" class="btn" data-feedback="1">Send feedback</button>` : "";
    return html`<div class="ed-msg work${m.done ? " done" : ""}"><details ${open ? "open" : ""}><summary>${head}${m.done ? report : html` <button type="button" class="btn" data-stop="1">Stop</button>`}</summary><ol class="ed-steps">${m.steps.map(
      (x) => html`<li class="${x.err ? "bad" : x.run ? "run" : "ok"}">${x.name}${x.args ? html` <span class="muted">${x.args}</span>` : ""}${x.err ? html` — ${x.err}` : ""}</li>`,
    )}</ol></details>${m.done || !m.live ? "" : html`<div class="ed-live">${m.live}</div>`}</div>`;
  }
  if (m.who === "diff") {
    const rows = foldRows(lineDiff(m.before, m.after).rows);
    return html`<div class="ed-msg diff${m.undone ? " undone" : ""}" data-card="${m.id}"><button type="button" class="ed-view" data-view="${m.id}" title="Show the change in the code"><b>${m.name}</b></button> <span class="add">+${m.add}</span> <span class="del">−${m.del}</span> ${m.undone ? html`<span class="muted">undone</span>` : html`<button type="button" class="btn" data-undo="${m.id}">Undo</button>`}<details ${m.open ? "open" : ""}><summary>The change</summary><pre class="ed-diff">${rows.map((r) => html`<div class="${r.kind}">${r.kind === "add" ? "+ " : r.kind === "del" ? "- " : "  "}${r.text}</div>`)}</pre></details></div>`;
  }
  if (m.who === "approval" && m.req) return html`<div class="ed-msg approval">${new Markup(approvalCard(m.req, (id) => workspace.waiting(id)))}</div>`;
  if (m.who === "swarm") return html`<div class="ed-msg note swarm">${m.text}<ul>${m.lanes.map((l) => html`<li>${l.name} <span class="muted">${l.state}</span></li>`)}</ul></div>`;
  if (m.who === "test") {
    const line = (x) => (x ? `${x.trades ?? 0} trades, net ${Number(x.net || 0).toFixed(2)}, PF ${x.profit_factor == null ? "∞" : Number(x.profit_factor).toFixed(2)}` : "—");
    return html`<div class="ed-msg note test">Test on ${m.symbol} ${m.tf}: all bars ${line(m.all)} · unseen 30% ${line(m.oos)}</div>`;
  }
  return html`<div class="ed-msg note">${m.text ?? ""}</div>`;
}

const SUGGESTIONS = [
  "Build a London breakout on gold M15 with a 1.5 ATR stop",
  "Replay my strategy from yesterday 12:00 to today 07:00",
  "Test three stop sizes at once on EURUSD and GBPUSD",
  "Look at my drawing and skip trades inside that box",
];

// New messages are added to the nodes already there, so a re-render never rebuilds what is shown.
const drawn = new WeakMap();
export function renderMessages() {
  const box = $("edMsgs");
  const c = openChatRecord();
  const msgs = c ? c.msgs : [];
  if (!msgs.length) {
    delete box.dataset.chat;
    setContent(box, html`<div class="ed-empty"><h2>What should we build?</h2><div class="ed-sugg">${SUGGESTIONS.map((s) => html`<button type="button" data-sugg="${s}">${s}</button>`)}</div></div>`);
    return;
  }
  const nearBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 140;
  if (box.dataset.chat !== c.id) {
    box.replaceChildren();
    box.dataset.chat = c.id;
  }
  const nodes = [...box.querySelectorAll(":scope > .ed-msg")];
  const fresh = nodes.length > 0;
  const nodeOf = (m) => {
    const holder = document.createElement("div");
    setContent(holder, messageHtml(m));
    const node = holder.firstElementChild;
    drawn.set(node, m);
    return node;
  };
  // A message that changed (a running turn, a card undone) is replaced where it stands.
  msgs.forEach((m, i) => {
    const node = nodes[i];
    if (!node) {
      const n = nodeOf(m);
      if (fresh) n.classList.add("fresh");
      box.append(n);
    } else if (drawn.get(node) !== m) {
      const n = nodeOf(m);
      const keepOpen = node.querySelector("details[open]") && n.querySelector("details");
      if (keepOpen) n.querySelector("details").open = true;
      node.replaceWith(n);
    }
  });
  for (const n of nodes.slice(msgs.length)) n.remove();
  if (nearBottom) box.scrollTop = box.scrollHeight;
}
