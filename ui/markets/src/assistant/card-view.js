// The order and trade-change cards drawn in the chat, and what their buttons do: the trader's own
// send goes through the trade object's `desk` with the comment "tovik card" and no requester.
import { fmt, money } from "../store.js";
import { html } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { trade } from "../trading/trade.js";
import { OrderAutonomy, cardSendRefusal, normalizeAutonomy } from "./cards.js";

export const UNKNOWN_OUTCOME = "No answer from the desk: the outcome is unknown. Check your positions before you send it again.";
const reasonsOf = (reply) => ((reply && reply.reasons) || []).map((r) => (r && typeof r.text === "string" ? r.text : "")).filter(Boolean);

// The foot after the trader's send, from the desk's answer.
export function sentFoot(reply) {
  if (reply && reply.unknown) return UNKNOWN_OUTCOME;
  // Refused by the door: the risk gate never saw it.
  if (reply && reply.door) return reply.error;
  if (reply && reply.ok === true && reply.decision === "approved") return `Sent by you · the risk gate approved it${reply.ticket != null ? ` · #${reply.ticket}` : ""}`;
  const why = reasonsOf(reply);
  return `The risk gate refused it${why.length ? `: ${why.join("; ")}` : ""}`;
}
export function appliedFoot(reply) {
  if (reply && reply.unknown) return UNKNOWN_OUTCOME;
  if (reply && reply.ok === true && (!reply.decision || reply.decision === "approved")) return "Applied by you";
  const why = reasonsOf(reply);
  return `Not applied: ${(reply && reply.error) || (why.length ? why.join("; ") : "refused")}`;
}

export function orderCommand(card) {
  const o = card.check.order;
  const cmd = { cmd: "order", symbol: o.symbol, side: o.side, kind: o.kind, volume: o.volume, sl: o.sl, tp: o.tp, comment: "tovik card" };
  if (o.kind !== "market") cmd.price = o.price;
  return cmd;
}

// The card's HTML; `act(name)` gives the id of a button's handler.
export function cardHtml(card, act) {
  if (card.kind === "manage") {
    const m = card.manage;
    const reason = card.args && card.args.reason ? ` · ${card.args.reason}` : "";
    const buttons = card.used ? "" : html`<div class="cm-acts"><button type="button" class="btn primary" data-msg-act="${act("apply")}">Apply</button><button type="button" class="btn" data-msg-act="${act("dismiss")}">Dismiss</button></div>`;
    return html`<div class="tv-card manage${card.used ? " used" : ""}" data-card="${card.id}">
      <div class="tv-card-head"><b>${m.symbol} #${card.args.ticket}</b> <span class="muted">${m.side}</span></div>
      <div class="muted">Tovik trade change</div>
      <div>${m.what}${reason}</div>
      <div class="muted">This only reduces risk. The risk gate checks it again.</div>
      ${buttons}${card.foot ? html`<div class="tv-card-foot">${card.foot}</div>` : ""}
    </div>`;
  }
  const c = card.check;
  const o = c.order;
  const level = normalizeAutonomy(card.autonomy);
  const px = (v) => (v === null || v === undefined ? "none" : fmt(v, o.symbol));
  const canSend = c.ok && level === "confirm" && !card.used;
  const issues = c.issues.length ? html`<ul class="tv-card-issues">${c.issues.map((t) => html`<li>${t}</li>`)}</ul>` : html`<div class="muted">Within your limits on this preview. The risk gate checks it again if you send it.</div>`;
  const buttons = card.used
    ? ""
    : html`<div class="cm-acts">${canSend ? html`<button type="button" class="btn primary" data-msg-act="${act("send")}">Send to the risk gate</button>` : ""}<button type="button" class="btn" data-msg-act="${act("ticket")}"${o.volume > 0 ? "" : " disabled"}>Open in trade box</button><button type="button" class="btn" data-msg-act="${act("dismiss")}">Dismiss</button></div>`;
  return html`<div class="tv-card order${card.used ? " used" : ""}" data-card="${card.id}">
    <div class="tv-card-head"><b>${o.side === "sell" ? "Sell" : "Buy"} ${o.symbol}</b> <span class="muted">${o.kind}</span></div>
    <div class="muted">Tovik order card · ${OrderAutonomy[level].name}</div>
    <dl class="tv-card-rows">
      <dt>Size</dt><dd>${o.volume} lots</dd>
      <dt>Entry</dt><dd>${o.kind === "market" ? "market" : px(o.price)}</dd>
      <dt>Stop</dt><dd>${px(o.sl)}</dd>
      <dt>Target</dt><dd>${px(o.tp)}</dd>
      <dt>Risk</dt><dd>${c.risk_money > 0 ? `${money(c.risk_money)} · ${c.risk_pct}%` : "—"}</dd>
      <dt>Reward : risk</dt><dd>${c.rr ?? "—"}</dd>
    </dl>
    ${card.args && card.args.reason ? html`<div class="tv-card-reason">${String(card.args.reason)}</div>` : ""}
    ${issues}${buttons}${card.foot ? html`<div class="tv-card-foot">${card.foot}</div>` : ""}
  </div>`;
}

// What a button does; `repaint` redraws the message afterwards.
export async function cardAction(card, name, repaint, now = Date.now()) {
  if (name === "dismiss") {
    card.used = true;
    card.foot = "Dismissed";
  } else if (name === "ticket") {
    if (card.kind === "manage") return;
    trade.prefill(card.check.order);
    toast("Order card is in the trade box: check it, then press Buy or Sell yourself.", "", 4000);
  } else if (name === "send") {
    const refusal = cardSendRefusal(card, now);
    if (refusal) {
      toast(refusal, "err", 4000);
      return;
    }
    card.used = true;
    card.foot = "Sending to the risk gate…";
    repaint();
    card.foot = sentFoot(await trade.desk(orderCommand(card), true));
  } else if (name === "apply") {
    if (card.used) return;
    card.used = true;
    card.foot = "Applying…";
    repaint();
    card.foot = appliedFoot(await trade.desk(card.manage.op, true));
  }
  repaint();
}
