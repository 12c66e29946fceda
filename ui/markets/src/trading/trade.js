// The trade object: the page's one door to the desk (`desk`), the trade box's orders and the
// gestures on positions and orders. Drawing lives in the page modules, which set `trade.view`;
// dialogs and toasts go through `ui`, so the rules are tested without a page.
import { api } from "../api.js";
import { emit, fmt, money, S, sample, spec, store, atrOf } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { beep } from "../kit/files.js";
import { accountList } from "./accounts.js";
import {
  autoPlan,
  boxSettings,
  cap,
  closePrice,
  contextOrders,
  digitsOf,
  dirOf,
  equityNow,
  halfVolume,
  inProfit,
  livePnl,
  openPrice,
  otherSide,
  pipOf,
  plan as sizePlan,
  planSummary,
  plural,
  rLive,
  roundTo,
  stopOpen,
  vol,
} from "./figures.js";
import { addedLevel, dragField } from "./lines.js";
import { syncWaiting } from "./plans.js";

export { equityNow, livePnl, rLive };
export { stats } from "../journal/stats.js";

const list = (v) => (Array.isArray(v) ? v : []);

export const ui = { toast, dialog, beep };

// ---- risk rules (the risk page edits them; the box previews against them)

export const LIMIT_DEFAULTS = { risk: 1, lots: 1, pos: 10, daily: 3, dd: 0, news: 0, pack: "", sl: true, real: false, cool: 0, streak: 0, trades: 0, windows: [] };
export const RULES_OFF = { risk: 100, lots: 1000, daily: 100, dd: 0, pos: 500, sl: false, news: 0, cool: 0, streak: 0, trades: 0, windows: [], pack: "" };

export function limits() {
  const s = store.get("limits", null);
  return { ...LIMIT_DEFAULTS, ...(s && typeof s === "object" ? s : {}) };
}

export function rulesOn() {
  const v = store.get("rulesOn", null);
  return typeof v === "boolean" ? v : store.get("limits", null) !== null;
}

// ---- what a call's failure says of the desk

export const DOOR_REFUSED = "The request was refused before it reached the desk: nothing was sent.";
// The host's words for a desk that did not answer, from hosts that reject instead of answering
// with `unknown`.
const NO_ANSWER = /did not answer|no answer from the terminal/i;

// A rejected call as a desk reply. A refusal of the door (4xx: the call never ran) is a refusal;
// a lost connection (the fetch's TypeError) or a desk that did not answer leaves the outcome
// unknown; any other rejection is a failure with the host's text.
export function rejectionOf(error) {
  const message = error && typeof error.message === "string" ? error.message : typeof error === "string" ? error : "";
  const status = error && typeof error.status === "number" ? error.status : 0;
  if (status >= 400 && status < 500) {
    const reason = message.trim();
    return { ok: false, door: true, status, reason, error: reason ? `${DOOR_REFUSED} (${reason})` : DOOR_REFUSED };
  }
  if (error instanceof TypeError || NO_ANSWER.test(message)) return { ok: false, error: message, unknown: true };
  return { ok: false, error: message };
}

const REAL_CHECKED = new Set(["order", "reverse", "bot_start"]);

async function realMoneyOk(account) {
  const key = `realOk:${account.id}`;
  if (store.get(key, false) === true) return true;
  const yes = await ui.dialog({
    title: "Your first real-money trade on this account",
    body: html`<p>${account.label} (#${account.login}) trades real money. Orders go to your broker as they are, and the result is yours alone.</p><p class="small">Prices can move fast and gap past a stop; leverage can lose more than the deposit. Tovik Markets has no part in your gains or losses. This notice shows once per account.</p>`,
    buttons: [
      { label: "Cancel", value: null },
      { label: "I understand, send it", value: true, style: "primary" },
    ],
  });
  if (yes !== true) return false;
  store.set(key, true);
  return true;
}

// ---- the trade object

export const trade = {
  ui,
  settings: boxSettings(store.get("trade", null)),
  target: null,
  armed: null,
  busy: null,
  transport: (command) => api.desk(command),
  // The page's grid (null until the charts part started).
  grid: () => null,
  // Redraws set by the page parts.
  view: { box: () => {}, lines: () => {}, panel: () => {} },
  // The manual plan dialog and the trade manager, set by the page.
  dialogs: { manage: () => {}, manager: () => {} },
  // Run after every Stop all, whichever button sent it: the AI agents pause (set by the page).
  afterStopAll: async () => {},

  redraw() {
    for (const f of Object.values(this.view)) {
      try {
        f();
      } catch (e) {
        console.error("trade redraw:", e);
      }
    }
  },

  save() {
    store.set("trade", this.settings);
  },

  activePane() {
    const g = this.grid();
    return g ? g.activePane || null : null;
  },
  activeSymbol() {
    const pane = this.activePane();
    if (pane && pane.cfg && pane.cfg.symbol) return pane.cfg.symbol;
    const first = S.info && Array.isArray(S.info.symbols) && S.info.symbols[0];
    return first ? first.name : "";
  },
  inReplay() {
    const pane = this.activePane();
    return !!(pane && pane.replay);
  },

  async desk(command, quiet = false) {
    const account = accountList.byId(command && command.account ? command.account : accountList.list.active);
    if (account && account.demo === false && REAL_CHECKED.has(command.cmd) && !(await realMoneyOk(account))) {
      return { ok: false, cancelled: true };
    }
    const body = command.cmd === "limits" && !rulesOn() ? { ...command, ...RULES_OFF } : command;
    // Stop all pauses the AI agents in the same moment, whatever the desk answers: it is the one
    // safe way out, and a lost answer must not leave them running.
    const agentsPaused = body.cmd === "stop_all" ? Promise.resolve().then(() => this.afterStopAll()).catch((e) => console.error("stop all, agents:", e)) : null;
    let reply;
    try {
      reply = await this.transport(body);
    } catch (e) {
      reply = rejectionOf(e);
    }
    if (!reply || typeof reply !== "object") reply = { ok: false, error: "" };
    await agentsPaused;
    if (reply.ok !== true && !reply.door && typeof reply.error === "string" && NO_ANSWER.test(reply.error)) reply.unknown = true;
    if (!quiet && reply.ok !== true) this.explain(reply);
    return reply;
  },

  explain(reply) {
    if (!reply || reply.decision === "proposal" || reply.cancelled) return;
    if (reply.unknown) {
      ui.toast(html`<b>No answer from the desk</b><br>The outcome is unknown: check your positions before you send it again.`, "warn", 7000);
      return;
    }
    if (reply.door) {
      ui.toast(html`<b>${DOOR_REFUSED}</b>${reply.reason ? html`<br>${reply.reason}` : ""}`, "err", 7000);
      return;
    }
    const reasons = list(reply.reasons).map((r) => (r && typeof r.text === "string" ? r.text : "")).filter(Boolean);
    const rest = reasons.length ? html`<ul>${reasons.map((t) => html`<li>${t}</li>`)}</ul>` : html`<br>${reply.error || "Refused."}`;
    ui.toast(html`<b>The risk gate refused it</b>${rest}`, "err", 7000);
  },

  plan(side, symbol = this.activeSymbol(), extra = {}) {
    return sizePlan(side, symbol, { settings: this.settings, ...extra });
  },

  // The account the box sends to when it is not the chart's own; a gone one is dropped.
  targetAccount() {
    if (!this.target) return null;
    const a = accountList.tradable().find((x) => x.id === this.target);
    if (!a || a.id === accountList.list.active) {
      this.target = null;
      return null;
    }
    return a;
  },

  async place(side, symbol = this.activeSymbol()) {
    if (this.inReplay()) {
      ui.toast("Trading is off during bar replay.");
      return null;
    }
    const p = this.plan(side, symbol);
    if (!p) return null;
    if (!(p.volume > 0)) {
      ui.toast(this.settings.mode === "risk" ? "Set a stop: risk sizing needs one." : "Set a size above zero.", "err");
      return null;
    }
    const target = this.targetAccount();
    if (target && this.settings.mode === "risk") {
      ui.toast(`Sizing by risk % uses this chart's account. To send to ${target.label}, switch the size to lots.`, "err", 5000);
      return null;
    }
    const command = { cmd: "order", symbol, side, kind: p.kind, volume: p.volume, price: p.price, sl: p.sl, tp: p.tp, comment: "ticket" };
    if (target) command.account = target.id;
    const reply = await this.desk(command);
    if (reply.ok !== true || reply.decision !== "approved") return reply;
    const manage = target ? null : autoPlan(this.settings, p);
    let text = p.kind === "market" ? `${side === "buy" ? "Bought" : "Sold"} ${vol(p.volume)} ${symbol}` : `${cap(side)} ${p.kind} ${vol(p.volume)} ${symbol} at ${fmt(p.price, symbol)} placed`;
    if (p.sl !== null) text += ` · stop ${fmt(p.sl, symbol)}`;
    if (!target && p.risk !== null) text += ` · risk ${money(p.risk)}`;
    if (manage) text += ` · ${planSummary(manage, symbol)}`;
    const acct = target || accountList.byId(accountList.list.active) || { label: "Tovik Demo", demo: true };
    ui.toast(html`✓ ${text} <span class="muted">${acct.id === "demo" ? "Tovik Demo" : acct.label}${acct.demo === false ? " · real" : ""}</span>`, "ok");
    if (manage && reply.ticket != null) await this.applyPlan(reply.ticket, manage, p.kind !== "market" && reply.filled !== true);
    emit("traded", p);
    return reply;
  },

  armTip(side) {
    const p = this.plan(side);
    if (!p) return "";
    const where = p.kind === "market" ? "at market" : `${p.kind} at ${fmt(p.price, p.symbol)}`;
    return `Click again to ${side} ${vol(p.volume)} ${p.symbol} ${where}`;
  },

  // The two-click confirm: the first click arms the side for 4 s, the second sends.
  armMs: 4000,
  // What is left of an armed side's 4 s, 0 when none is armed.
  armLeft(now = Date.now()) {
    return this.armed ? Math.max(0, this.armMs - (now - this.armed.at)) : 0;
  },
  clickSide(side, now = Date.now()) {
    const a = this.armed;
    if (this.settings.oneClick || (a && a.side === side && now - a.at < 4000)) {
      this.armed = null;
      this.redraw();
      return this.place(side);
    }
    this.armed = { side, at: now };
    this.settings.side = side;
    this.save();
    this.redraw();
    setTimeout(() => {
      if (this.armed && Date.now() - this.armed.at >= 4000) {
        this.armed = null;
        this.redraw();
      }
    }, 4100);
    return null;
  },

  async applyPlan(ticket, manage, pending) {
    if (pending) {
      const waiting = store.get("waitingPlans", {}) || {};
      waiting[String(ticket)] = manage;
      store.set("waitingPlans", waiting);
      return null;
    }
    const reply = await this.desk({ cmd: "manage", ticket, ...manage }, true);
    if (reply.ok !== true && !reply.unknown) ui.toast(`Plan not set: ${reply.error || "refused"}`, "err");
    return reply;
  },

  async syncWaiting(account = S.account) {
    const { map, send, changed } = syncWaiting(store.get("waitingPlans", {}), account);
    if (changed) store.set("waitingPlans", map);
    for (const [ticket, manage] of send) await this.applyPlan(ticket, manage, false);
    return send;
  },

  contextItems(pane, point) {
    const symbol = pane && pane.cfg ? pane.cfg.symbol : "";
    const q = S.quotes.get(symbol);
    if ((pane && pane.replay) || !q || !spec(symbol) || !point || !Number.isFinite(point.p)) return [];
    const price = roundTo(point.p, digitsOf(symbol));
    return contextOrders(price, q).map(({ side, kind }) => ({
      label: `${cap(side)} ${kind} at ${fmt(price, symbol)}`,
      action: () => this.placeAt(side, symbol, price),
    }));
  },

  async placeAt(side, symbol, price) {
    const p = this.plan(side, symbol, { at: price });
    if (!p) return null;
    if (!(p.volume > 0)) {
      ui.toast(this.settings.mode === "risk" ? "Set a stop: risk sizing needs one." : "Set a size above zero.", "err");
      return null;
    }
    const reply = await this.desk({ cmd: "order", symbol, side, kind: p.kind, volume: p.volume, price: p.price, sl: p.sl, tp: p.tp, comment: "chart" });
    if (reply.ok === true && reply.decision === "approved") {
      ui.toast(`${cap(side)} ${p.kind} ${vol(p.volume)} at ${fmt(price, symbol)} placed.`, "ok");
      const manage = autoPlan(this.settings, p);
      if (manage && reply.ticket != null) await this.applyPlan(reply.ticket, manage, true);
    }
    return reply;
  },

  prefill(order) {
    const s = this.settings;
    const pip = pipOf(order.symbol);
    const entry = order.price ?? openPrice(order.side, order.symbol);
    s.kind = order.kind || "market";
    s.price = s.kind === "market" ? null : order.price ?? null;
    s.mode = "lots";
    s.lots = order.volume;
    if (Number.isFinite(order.sl) && Number.isFinite(entry)) {
      s.useSl = true;
      s.sl = Math.round((Math.abs(entry - order.sl) / pip) * 10) / 10;
    }
    if (Number.isFinite(order.tp) && Number.isFinite(entry)) {
      s.useTp = true;
      s.tp = Math.round((Math.abs(order.tp - entry) / pip) * 10) / 10;
    }
    s.side = order.side === "sell" ? "sell" : "buy";
    s.show = true;
    s.open = true;
    this.save();
    this.redraw();
  },

  toggleWidget(on) {
    this.settings.show = typeof on === "boolean" ? on : !this.settings.show;
    this.save();
    this.redraw();
  },

  // ---- positions and orders

  position(ticket) {
    return list(S.account && S.account.positions).find((p) => p.ticket === ticket) || null;
  },
  order(ticket) {
    return list(S.account && S.account.orders).find((o) => o.ticket === ticket) || null;
  },

  async modify(ticket, field, value, quiet = false) {
    return this.desk({ cmd: "modify", ticket, [field]: value }, quiet);
  },

  async close(ticket, volume) {
    const p = this.position(ticket);
    const command = { cmd: "close", ticket };
    if (volume !== undefined) command.volume = volume;
    const reply = await this.desk(command);
    if (reply.ok === true && p) {
      const v = volume ?? p.volume;
      ui.toast(`Closed ${vol(v)} ${p.symbol} · ${money((livePnl(p) * v) / p.volume, true)}`, "ok", 2600);
    }
    return reply;
  },

  half(p) {
    return this.close(p.ticket, halfVolume(p.volume, p.symbol));
  },

  async breakEven(p) {
    if (!inProfit(p, closePrice(p.side, p.symbol))) {
      ui.toast("Break-even needs the price beyond your entry first.", "err");
      return null;
    }
    if (!stopOpen(p)) {
      ui.toast("The stop already locks the entry or better.");
      return null;
    }
    const reply = await this.modify(p.ticket, "sl", p.entry);
    if (reply.ok === true) ui.toast(`Stop moved to entry ${fmt(p.entry, p.symbol)}. This trade can no longer lose, except on a gap.`, "ok", 3000);
    return reply;
  },

  breakEvenCandidates(symbol) {
    return list(S.account && S.account.positions).filter(
      (p) => (!symbol || p.symbol === symbol) && inProfit(p, closePrice(p.side, p.symbol)) && stopOpen(p),
    );
  },

  async breakEvenAll() {
    const todo = this.breakEvenCandidates();
    if (!todo.length) {
      ui.toast("No position is beyond its entry with an open stop yet.", undefined, 2600);
      return;
    }
    const replies = await Promise.all(todo.map((p) => this.modify(p.ticket, "sl", p.entry, true)));
    const k = replies.filter((r) => r.ok === true).length;
    ui.toast(`Breakeven on ${k} of ${plural(todo.length, "position")}.`, k === todo.length ? "ok" : "err", 3000);
  },

  async bulk(kind) {
    if (kind === "hide") {
      store.set("hideTrades", !store.get("hideTrades", false));
      this.redraw();
      return;
    }
    if (kind === "be") return this.breakEvenAll();
    const all = list(S.account && S.account.positions);
    const picked = all.filter((p) => (kind === "win" ? livePnl(p) > 0 : kind === "loss" ? livePnl(p) < 0 : true));
    if (!picked.length) return;
    const sum = picked.reduce((s, p) => s + livePnl(p), 0);
    this.busy = { kind, n: picked.length };
    this.view.panel();
    const reply = await this.desk({ cmd: "close_all", tickets: picked.map((p) => p.ticket) }, true);
    this.busy = null;
    this.view.panel();
    if (reply.ok === true) ui.toast(`Closing ${plural(picked.length, "position")} · ${money(sum, true)}`, "ok", 2600);
    else if (reply.unknown) this.explain(reply);
    else ui.toast(reply.error || "Could not close.", "err");
  },

  async reverse(p) {
    const side = otherSide(p.side);
    const pip = pipOf(p.symbol);
    const s = this.settings;
    const distance = p.risk0 > 0 ? p.risk0 : s.useSl && s.sl > 0 ? s.sl * pip : null;
    const sl = distance ? roundTo(openPrice(side, p.symbol) - dirOf(side) * distance, digitsOf(p.symbol)) : null;
    let line = `Close ${vol(p.volume)} ${p.side} and open ${vol(p.volume)} ${side} at market`;
    if (sl !== null) line += `, stop ${fmt(sl, p.symbol)} (${(distance / pip).toFixed(1)} pips)`;
    const yes = await ui.dialog({
      title: `Reverse ${p.symbol}`,
      body: html`<p>${line}.</p><p class="small">The new order passes the risk gate like any other. If the gate refuses it, you stay flat.</p>`,
      buttons: [
        { label: "Cancel", value: null },
        { label: `Reverse to ${side}`, value: true, style: "primary" },
      ],
    });
    if (yes !== true) return null;
    const reply = await this.desk({ cmd: "reverse", ticket: p.ticket, sl }, true);
    if (reply.ok === true) ui.toast(`Reversed: now ${side} ${vol(p.volume)} ${p.symbol}.`, "ok");
    else if (reply.closed && reply.closed.ok === true) {
      const o = reply.opened || {};
      const why = list(o.reasons).map((r) => r && r.text).filter(Boolean);
      ui.toast(`Closed, but the new side was refused: ${why.length ? why.join(" ") : o.error || reply.error || ""}`, "err", 6000);
    } else this.explain(reply);
    return reply;
  },

  async stopAll() {
    const a = S.account || {};
    const n = list(a.positions).length;
    const m = list(a.orders).length;
    const yes = await ui.dialog({
      title: "Stop all",
      body: html`<p>Close ${plural(n, "position")}, cancel ${plural(m, "pending order")} and pause every rig.</p><p class="small">New orders stay blocked until you resume on the Risk page. ${sample() ? "Demo account on sample data." : "Demo account."}</p>`,
      buttons: [
        { label: "Cancel", value: null },
        { label: "Stop all", value: true, style: "danger" },
      ],
    });
    if (yes !== true) return null;
    const reply = await this.desk({ cmd: "stop_all" });
    if (reply.ok === true) ui.toast(`Stopped: closed ${reply.closed ?? 0}, cancelled ${reply.cancelled ?? 0}. Trading is paused.`, "ok", 5000);
    return reply;
  },

  // ---- the chart's gestures on lines

  async onLineMove(pane, line, price) {
    const symbol = pane && pane.cfg ? pane.cfg.symbol : this.activeSymbol();
    const at = roundTo(price, digitsOf(symbol));
    if (line.kind === "ghost") {
      const s = this.settings;
      const pip = pipOf(symbol);
      if (line.ghost === "price") s.price = at;
      else {
        const p = this.plan(s.side, symbol);
        const ref = p ? p.price ?? p.entry : at;
        const pips = Math.round((Math.abs(at - ref) / pip) * 10) / 10;
        if (line.ghost === "sl") Object.assign(s, { sl: pips, useSl: true });
        else Object.assign(s, { tp: pips, useTp: true });
      }
      this.save();
      this.redraw();
      return null;
    }
    const field = dragField(line, this.position(line.ticket), at);
    if (!field) return null;
    const reply = await this.modify(line.ticket, field, at);
    if (reply.ok === true) {
      const what = field === "price" ? "Order" : field === "sl" ? "Stop" : "Target";
      ui.toast(`${what} moved to ${fmt(at, symbol)}.`, "ok", 2200);
    }
    this.view.lines();
    return reply;
  },

  async onLineClose(pane, line) {
    if (line.kind === "pos") return this.close(line.ticket);
    if (line.kind === "pend") {
      const reply = await this.desk({ cmd: "cancel", ticket: line.ticket });
      if (reply.ok === true) ui.toast("Order cancelled.", "ok", 2200);
      return reply;
    }
    if (line.kind === "sl" || line.kind === "tp") {
      const reply = await this.modify(line.ticket, line.kind, null);
      if (reply.ok === true) ui.toast(line.kind === "sl" ? "Stop removed." : "Target removed.", "ok", 2200);
      return reply;
    }
    return null;
  },

  async onLineAction(pane, line, id) {
    const p = this.position(line.ticket);
    if (!p) return null;
    if (id === "half") return this.half(p);
    if (id === "be") return this.breakEven(p);
    if (id === "manage") return this.dialogs.manage(p);
    if (id === "sl" || id === "tp") {
      const atr = pane && Array.isArray(pane.rows) ? atrOf(pane.rows) : NaN;
      const level = addedLevel(p, id, atr, pipOf(p.symbol), digitsOf(p.symbol));
      const reply = await this.modify(p.ticket, id, level);
      if (reply.ok === true) ui.toast(`${id === "sl" ? "Stop" : "Target"} added at ${fmt(level, p.symbol)}. Drag it to adjust.`, "ok", 2600);
      return reply;
    }
    return null;
  },

  // ---- desk events

  onDeskEvent(ev) {
    if (!ev || typeof ev !== "object") return;
    const rigName = (requester) => {
      const id = String(requester || "").slice(4);
      const b = list(S.account && S.account.bots).find((x) => String(x.id) === id);
      return b && b.name ? b.name : "Rig";
    };
    if (ev.ev === "closed" && ev.deal && (ev.deal.reason === "stop" || ev.deal.reason === "target")) {
      const d = ev.deal;
      const win = Number(d.pnl) >= 0;
      ui.toast(`${d.reason === "stop" ? "Stopped out" : "Target hit"}: ${d.side} ${vol(d.volume)} ${d.symbol} · ${money(d.pnl, true)}`, win ? "ok" : "err", 5000);
      if (store.get("sound", false)) ui.beep(win ? 990 : 440);
    } else if (ev.ev === "opened" && ev.position && String(ev.position.requester || "").startsWith("bot:")) {
      const p = ev.position;
      ui.toast(`${rigName(p.requester)} opened ${p.side} ${vol(p.volume)} ${p.symbol} at ${fmt(p.entry, p.symbol)}`);
    } else if (ev.ev === "proposal") {
      const p = ev.proposal || ev;
      ui.toast(`${p.proposer_name || p.bot_name || "Rig"} has an idea: ${p.action}. Open the inbox`, "alert", 7000);
    } else if (ev.ev === "trigger") {
      // The desk's event: `trigger` is its number, the order's outcome sits beside it.
      if (ev.order && typeof ev.order === "object") {
        const o = ev.order;
        const who = ev.name || ev.requester || "Trigger";
        ui.toast(`${who}: trigger fired, ${ev.side || o.side} ${ev.symbol || o.symbol} ${ev.decision === "approved" ? "sent" : ev.decision || "not sent"}`, undefined, 3500);
      }
    } else if (ev.ev === "rejected" && String(ev.requester || "").startsWith("bot:")) {
      const first = list(ev.reasons).find((r) => r && r.text);
      ui.toast(`A rig order was refused: ${first ? first.text : ev.error || ""}`, "err");
    }
  },
};

