// Painting the chat: the log with its welcome, the newest answer shown a few words at a time, the
// head's count of busy chats and the mini bar.
import { money, S, store } from "../../store.js";
import { LOGO } from "../../kit/icons.js";
import { html, Markup } from "../../kit/markup.js";
import { keepState, patchPieces } from "../../kit/patch.js";
import { greetingWord, marketsLine } from "../chat-rules.js";
import { last, textOf } from "./message.js";
import { activeChart, background, byId, conv, hook, isBusy } from "./state.js";
import { HEAT_TABS, heatMap, rigRows } from "./welcome-rules.js";

let revealing = null;

export const nearEnd = () => {
  const log = byId("chatLog");
  return !log || log.scrollHeight - log.scrollTop - log.clientHeight < 60;
};
export const scrollEnd = () => {
  const log = byId("chatLog");
  if (log) log.scrollTop = log.scrollHeight;
};

export function paint() {
  paintLog();
  paintHead();
  paintMini();
  paintChips();
}

function msgHtml(m) {
  const cls = m.who === "me" ? "cm cm-me" : m.who === "tovik" ? "cm cm-tovik" : "cm cm-other";
  const pin = m.t && m.sym ? html`<button type="button" class="cm-pin" data-show="${m.sym}" data-t="${m.t}">on the chart · ${new Date(m.t * 1000).toISOString().slice(11, 16)}</button>` : "";
  const queued = m.queued ? html`<div class="cm-queued"><span>Waiting</span><button type="button" class="cm-now" data-now="${m.id}">Send now</button></div>` : "";
  return html`<div class="${cls}${m.queued ? " queued" : ""}" data-msg="${m.id}"><div class="cm-body">${new Markup(m.html)}</div>${pin}${queued}${m.ev ? html`<div class="cm-ev">${m.ev}</div>` : ""}</div>`;
}

export function paintLog() {
  const log = byId("chatLog");
  if (!log) return;
  const near = nearEnd();
  const hasUser = conv.msgs.some((m) => m.who === "me");
  const shown = conv.msgs.filter((m) => !m.welcome);
  const welcome = hasUser ? "" : welcomeHtml();
  // One piece per message: a new message does not redraw the ones above it.
  keepState(log, () => patchPieces(log, [welcome, ...shown.map(msgHtml)]));
  if (near) scrollEnd();
  const fresh = [...shown].reverse().find((m) => m.fresh && m.who !== "me");
  for (const m of shown) m.fresh = false;
  if (fresh) revealWords(log.querySelector(`[data-msg="${fresh.id}"] .cm-body`));
}

function welcomeHtml() {
  const g = conv.msgs.find((m) => m.welcome);
  const a = activeChart();
  const positions = (S.account && Array.isArray(S.account.positions) && S.account.positions.length) || 0;
  const second = positions > 1 ? `How are my ${positions} open trades doing?` : positions === 1 ? "How is my open trade doing?" : "Draw yesterday's high and low";
  const asks = [`Brief me on ${a.symbol} ${a.tf}`, second, "How did I do this week?"];
  return html`<div class="cw">
    <div class="cw-hi">${greetingWord(new Date().getHours())}</div>
    <div class="cw-line">${marketsLine()}</div>
    ${g ? html`<div class="cw-text">${new Markup(g.html)}</div>` : ""}
    <div class="cw-asks">${asks.map((q) => html`<button type="button" class="cw-ask" data-ask="${q}">${q}</button>`)}</div>
    ${rigsOrHeat()}
    ${g && g.ev ? html`<div class="cm-ev">${g.ev}</div>` : ""}
  </div>`;
}

// The user's rigs, or without any the heat map of closed trades.
function rigsOrHeat() {
  const rigs = hook("rigs");
  if (Array.isArray(rigs) && rigs.length) {
    const r = rigRows(rigs);
    return html`<div class="cw-rigs"><div class="cw-head"><b>Your rigs</b><span class="muted">${r.running} of ${r.total} running</span></div>
      ${r.rows.map((x) => html`<button type="button" class="cw-rig" data-rig="${x.id}"><span class="cw-rig-name">${x.name}</span><span class="muted">${(x.symbols || []).join(", ")} · ${x.level}</span><span class="cw-rig-state ${x.state.toLowerCase()}">${x.state}</span><span>${money(x.net, true)}</span><span class="muted">${x.open ? `${x.open} open` : x.period || ""}</span></button>`)}
      ${r.more ? html`<button type="button" class="btn sm" data-rigs-all="1">${r.more}</button>` : ""}</div>`;
  }
  const h = heatMap((S.account && S.account.history) || [], store.get("cwHeat", "week"));
  return html`<div class="cw-heat"><div class="cw-tabs">${HEAT_TABS.map(([id, label]) => html`<button type="button" class="cw-tab${id === h.period ? " on" : ""}" data-heat="${id}">${label}</button>`)}</div>
    <div class="cw-cells ${h.period}">${Array.from({ length: h.lead }, () => html`<span class="cw-cell blank"></span>`)}${h.cells.map(
      (c) => html`<span class="cw-cell ${c.sign}" style="${c.n ? `--s:${c.strength.toFixed(2)}` : ""}" title="${c.n ? `${c.label}: ${money(c.pnl, true)}` : c.label}"></span>`,
    )}</div><div class="muted cw-foot">${h.foot}</div></div>`;
}

// The newest answer appears six words at a time, unless motion is reduced or the page is hidden.
function revealWords(el) {
  if (!el || document.hidden || document.body.classList.contains("reduce-motion")) return;
  if (revealing) clearInterval(revealing.timer);
  const nodes = [];
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  while (walk.nextNode()) nodes.push([walk.currentNode, walk.currentNode.nodeValue]);
  const words = nodes.map(([, v]) => v.split(/(?<=\s)/));
  for (const [n] of nodes) n.nodeValue = "";
  let i = 0;
  let shown = 0;
  const timer = setInterval(() => {
    let budget = 6;
    while (budget > 0 && i < nodes.length) {
      if (shown >= words[i].length) {
        i++;
        shown = 0;
        continue;
      }
      nodes[i][0].nodeValue += words[i][shown++];
      budget--;
    }
    if (i >= nodes.length) {
      clearInterval(timer);
      revealing = null;
    }
  }, 16);
  revealing = { timer };
}

export function paintHead() {
  const count = [...background.values()].filter((c) => c.unread || isBusy(c.id)).length;
  const btn = byId("chatChats");
  if (btn) btn.title = count ? `Chats: ${count} working or with a new answer` : "Chats";
  const c = byId("chatCount");
  if (c) c.textContent = count ? String(count) : "";
}

export function paintMini() {
  const mini = byId("mini");
  if (!mini) return;
  const m = last("tovik");
  const text = m && !m.welcome ? String(textOf(m)).replace(/\s+/g, " ").trim().slice(0, 220) : "";
  mini.innerHTML = html`<span class="mini-mark">${LOGO}</span><span class="mini-text">${text || "Ask Tovik…"}</span>`.html;
}

export function paintChips() {
  hook("paintChips");
}
