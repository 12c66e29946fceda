// The side chat with one agent: a panel over the chat dock (or at its own place when the dock is
// closed or small) with the agent's level and next check, its review and notes, the job, the room's
// messages with their order outcomes, and an input. One at most is open. The chat's who-menu
// opens it; the card's Open and the room close it.
import { S, ago, on } from "../store.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { dialog, toast } from "../kit/pop.js";
import { agents } from "./boot.js";
import * as V from "./view-rules.js";

const byId = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);
let openId = null;
let reviewing = false;
let draft = "";

function panel() {
  let el = byId("agChat");
  if (!el) {
    el = document.createElement("section");
    el.id = "agChat";
    el.className = "ag-chat";
    el.setAttribute("aria-label", "Agent chat");
    document.body.append(el);
    el.addEventListener("click", onClick);
    el.addEventListener("keydown", onKey);
    el.addEventListener("input", (e) => {
      if (e.target.id === "agChatIn") draft = e.target.value;
    });
  }
  return el;
}

// Over the chat dock when it is open and at least 260 by 300 pixels, else at its own place.
export function place() {
  const el = byId("agChat");
  if (!el) return;
  const dock = byId("chatBody");
  const r = dock && dock.offsetParent !== null ? dock.getBoundingClientRect() : null;
  const over = !!(r && r.width >= 260 && r.height >= 300);
  el.classList.toggle("over-dock", over);
  Object.assign(el.style, over ? { left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`, right: "", bottom: "" } : { left: "", top: "", width: "", height: "", right: "", bottom: "" });
}

function messageHtml(m) {
  const label = V.chatLabel(m);
  const orders = V.outcomeTexts(m.orders, m.fills);
  return html`<div class="ag-chat-msg ${m.who === "me" ? "me" : ""} ${m.err ? "err" : ""}">${label ? html`<div class="muted small">${label}</div>` : ""}<div class="ag-chat-md">${String(m.md || "")}</div>${orders.length ? html`<ul class="ag-chat-orders">${orders.map((o) => html`<li>${o}</li>`)}</ul>` : ""}</div>`;
}

export function paintChat() {
  const el = byId("agChat");
  if (!el || !openId) return;
  const a = agents.get(openId);
  if (!a) return closeChat();
  const busy = agents.busy(a.id);
  const head = V.chatHead(a, S.account);
  const msgs = list(a.chat).filter((m) => ["me", "agent", "wake", "review"].includes(m.who));
  patch(
    el,
    html`<header class="ag-chat-head"><b>${a.name}</b> <span class="muted" data-level>${head.level}</span> <span class="muted" data-next>${head.next}</span>
      <span class="ag-chat-acts"><button type="button" class="btn sm" data-c="review" title="Review its recent runs: what it did well and what it should have done" ${busy || reviewing ? "disabled" : ""}>${reviewing ? "Reviewing its recent runs…" : "Review"}</button>
      <button type="button" class="btn sm" data-c="notes">Notes</button><button type="button" class="btn sm" data-c="close" aria-label="Close">✕</button></span></header>
    <div class="ag-chat-feed"><div class="ag-chat-job"><b>Job</b> ${a.goal}</div>${msgs.map(messageHtml)}${busy ? html`<div class="ag-chat-msg muted" data-working>Working…</div>` : ""}</div>
    <textarea id="agChatIn" rows="2" maxlength="4000" placeholder="Talk to ${a.name}: change its plan, ask what it sees" ${busy ? "disabled" : ""}>${draft}</textarea>
    <p class="muted small">AI can be wrong. Stop all stops every rig at once.</p>`,
  );
  const feed = el.querySelector(".ag-chat-feed");
  if (feed) feed.scrollTop = feed.scrollHeight;
}

export function openChat(id) {
  if (!agents.get(id)) return false;
  if (openId !== id) draft = "";
  openId = id;
  const el = panel();
  el.hidden = false;
  place();
  paintChat();
  byId("agChatIn")?.focus();
  return true;
}

export function closeChat() {
  openId = null;
  draft = "";
  const el = byId("agChat");
  if (el) el.hidden = true;
}

export const isOpen = (id = null) => (id ? openId === id : openId !== null);

async function send() {
  const input = byId("agChatIn");
  const text = String((input && input.value) || "").trim();
  if (!text || !openId || agents.busy(openId)) return;
  draft = "";
  if (input) input.value = "";
  const id = openId;
  const done = agents.say(id, text);
  paintChat();
  await done;
}

async function review() {
  const id = openId;
  reviewing = true;
  paintChat();
  let r;
  try {
    r = await agents.review(id);
  } catch (e) {
    r = { ok: false, error: e && e.message };
  }
  reviewing = false;
  paintChat();
  if (!r || !r.ok) toast((r && r.error) || "The review did not run.", "err", 4000);
  else if (!r.reviewed) toast(r.text, "ok", 4000);
}

function notes() {
  const a = agents.get(openId);
  if (!a) return;
  const mem = list(a.mem);
  dialog({
    title: `${a.name}'s notes`,
    body: mem.length
      ? html`<p class="muted">Rules and the job come only from what you told it; lessons from its own results.</p><ul class="ag-notes">${mem.map((n) => html`<li><b>${n.type}</b> ${n.text} <span class="muted">${ago(n.at)}</span></li>`)}</ul>`
      : html`<p class="muted">No notes yet. It keeps what you tell it about the job, and what its results teach it.</p>`,
    buttons: [{ label: "Close", value: null }],
  });
}

function onClick(e) {
  const b = e.target.closest("[data-c]");
  if (!b) return;
  if (b.dataset.c === "close") closeChat();
  else if (b.dataset.c === "review") review();
  else if (b.dataset.c === "notes") notes();
}

function onKey(e) {
  if (e.target.id !== "agChatIn") return;
  if (e.key === "Enter" && !e.shiftKey) {
    e.preventDefault();
    send();
  } else if (e.key === "Escape") closeChat();
}

let started = false;
export function init() {
  if (started) return;
  started = true;
  on("agents", () => openId && paintChat());
  on("account", () => openId && paintChat());
  addEventListener("resize", place);
}

export const sideChat = { openChat, closeChat, place, paintChat, isOpen, init };
