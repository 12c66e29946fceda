// The trading aids around the desk: the loss gauge and its popup, the prop challenge on the Risk
// page, the correlation radar, the what-if explorer and the time machine on the chart, trading
// focus, market regimes, the session brief, the behaviour coach, desktop notices and the expiry of
// rig ideas. Desk commands go through the trade object quietly, with this module's own toasts.
import { api } from "../api.js";
import { emit, fmt, money, on, onStoreSet, S, sample, spec, store, uid } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { setHidden } from "../kit/patch.js";
import { go } from "../app/nav.js";
import { localDay } from "../app/terms-rules.js";
import { addCommands, AT } from "../app/commands.js";
import { addToolButtons } from "../charts/drawing.js";
import { runningRigs } from "../app/status.js";
import { limits, rulesOn, trade } from "../trading/trade.js";
import { equityNow } from "../trading/figures.js";
import * as A from "./aids-rules.js";
import { limitsCommand } from "../risk/rules.js";
import * as C from "../calendar/calendar-rules.js";
import { addCalendarEvent, calendar } from "../calendar/calendar.js";
import { readRegimes, regimeAnswer, regimes } from "./regimes.js";
import { COMMANDS } from "../assistant/chat.js";
import { writeDebrief } from "../journal/journal-review.js";
import { nightShiftLine } from "../strategies/evolve.js";

const byId = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);

export const aids = {
  challenge: () => A.readChallenge(store.get("challenge", null)),
  regimes,
  hooks: null,
};

// ---- desk commands of this module

async function send(command) {
  const reply = await trade.desk(command, true);
  if (reply.ok !== true) {
    const reasons = list(reply.reasons).map((r) => r && r.text).filter(Boolean);
    if (reply.decision === "rejected") toast(`Risk gate refused: ${reasons.join("; ")}`, "alert", 7000);
    else if (reply.error) toast(reply.error, "err");
  }
  return reply;
}

// The whole stored rule set with the challenge laid over it.
export const pushLimits = () => send(limitsCommand());

// ---- the gauge

let pop = null;

function gaugeView() {
  return A.gaugeView(S.account, { rulesOn: rulesOn(), limits: limits(), challenge: aids.challenge() });
}

const gaugeMarkup = new WeakMap();

function paintGauge() {
  const el = byId("lossGauge");
  if (!el) return;
  const v = gaugeView();
  setHidden(el, !v);
  if (!v) {
    if (pop) closePop();
    return;
  }
  // Painted every second: only what changed is written.
  const cls = `gauge ${v.tone}${v.stopped ? " stopped" : ""}`;
  if (el.className !== cls) el.className = cls;
  const fill = v.fraction.toFixed(3);
  if (el.style.getPropertyValue("--g-fill") !== fill) el.style.setProperty("--g-fill", fill);
  const inner = html`<span class="gauge-ring"></span><span class="gauge-text">${v.text}</span>${v.stopped ? "" : html`<span class="muted">loss budget</span>`}`.html;
  if (gaugeMarkup.get(el) !== inner) {
    el.innerHTML = inner;
    gaugeMarkup.set(el, inner);
  }
  if (pop) paintPop(v);
}

function paintPop(v) {
  const head = pop.querySelector(".gp-head");
  if (head) {
    head.innerHTML = html`<b>${money(v.left)}</b> <span class="muted">of ${money(v.limit)} loss budget left today</span><div class="small muted">Equity ${money(equityNow(S.account))} · ${list(S.account && S.account.positions).length} open</div>`.html;
  }
}

function closePop() {
  if (pop) pop.remove();
  pop = null;
  removeEventListener("pointerdown", outside, true);
}

function outside(e) {
  if (pop && !pop.contains(e.target) && !byId("lossGauge")?.contains(e.target)) closePop();
}

function openPop() {
  if (pop) return closePop();
  const v = gaugeView();
  if (!v) return;
  const L = limits();
  const c = aids.challenge();
  const field = (key, label, step, min) => html`<label>${label} <input type="number" data-f="${key}" step="${step}" min="${min}" value="${L[key]}"></label>`;
  pop = document.createElement("div");
  pop.className = "gauge-pop";
  pop.innerHTML = html`<div class="gp-head"></div>
    ${field("daily", "Daily loss limit %", 0.5, 0.5)}${field("risk", "Risk per trade %", 0.1, 0.1)}${field("lots", "Max lots", 0.01, 0.01)}${field("pos", "Max positions", 1, 1)}
    ${c ? html`<p class="small">${A.FIRMS[c.firm].name} rules are on: daily loss is capped at ${A.FIRMS[c.firm].daily}%.</p>` : ""}
    <div class="dlg-buttons">${S.account && S.account.kill ? html`<button type="button" class="btn" data-act="resume">Resume trading</button>` : html`<button type="button" class="btn danger" data-act="stop">Stop all</button>`}
    <button type="button" class="btn" data-act="all">All limits</button></div>`.html;
  document.body.append(pop);
  const r = byId("lossGauge").getBoundingClientRect();
  pop.style.top = `${r.bottom + 6}px`;
  pop.style.left = `${Math.max(8, Math.min(innerWidth - 290, r.left))}px`;
  paintPop(v);
  pop.addEventListener("change", async (e) => {
    const key = e.target.dataset.f;
    const value = Number(e.target.value);
    if (!key || !(value > 0)) return;
    store.set("limits", { ...limits(), [key]: value });
    const reply = await pushLimits();
    if (reply.ok === true) toast("Limit saved and sent to the risk gate.", "ok", 2400);
    trade.redraw();
  });
  pop.addEventListener("click", async (e) => {
    const act = e.target.closest("button")?.dataset.act;
    if (act === "all") {
      closePop();
      go("risk");
    } else if (act === "stop") {
      if (!S.account) return toast("Demo desk is not running.", "err");
      const reply = await send({ cmd: "stop_all", by: "human" });
      if (reply.ok === true) toast(`Stop all: closed ${reply.closed ?? 0}, cancelled ${reply.cancelled ?? 0}, rigs paused. Resume from Risk or Rigs.`, "alert", 6000);
      closePop();
    } else if (act === "resume") {
      const reply = await send({ cmd: "resume", by: "human" });
      if (reply.ok === true) toast("Trading resumed.", "ok");
      closePop();
    }
  });
  addEventListener("pointerdown", outside, true);
}

// ---- the prop challenge

const riskAt = (p) => (Number.isFinite(p.sl) ? Math.abs(p.entry - p.sl) * ((spec(p.symbol)?.tick_value || 0) / (spec(p.symbol)?.tick_size || 1)) * p.volume : 0);

function radarHtml() {
  const r = A.radar(S.account && S.account.positions, riskAt);
  if (!r.rows.length) return html`<div class="aid-radar"><b>Correlation radar</b><p class="muted">No open demo positions.</p></div>`;
  return html`<div class="aid-radar"><b>Correlation radar</b>${r.rows.map(
    (x) => html`<div class="cal-row${x.marked ? " aid-bad" : ""}"><b>${x.currency} ${x.side} ×${x.n}</b><span>${x.symbols.join(", ")}</span><span>${money(x.risk)}</span></div>`,
  )}${r.sameBet ? html`<p class="aid-bad">Several positions are the same bet on one currency.</p>` : ""}</div>`;
}

const pickState = { firm: "ftmo", size: 100000 };

function challengeHtml() {
  const c = aids.challenge();
  if (!c) {
    const f = A.FIRMS[pickState.firm];
    return html`<b>Prop challenge</b><p class="small muted">Practise a firm's challenge on demo: the risk gate loads its rule pack, and your pace shows here and in the top bar.</p>
      <label>Firm <select data-c="firm">${Object.values(A.FIRMS).map((x) => html`<option value="${x.key}"${x.key === f.key ? " selected" : ""}>${x.name} (target ${x.target}%, daily ${x.daily}%, max ${x.max}%)</option>`)}</select></label>
      <label>Account size <select data-c="size">${A.SIZES.map((s) => html`<option value="${s}"${s === pickState.size ? " selected" : ""}>${money(s)}</option>`)}</select></label>
      <button type="button" class="btn primary" data-c="start" title="Resets the demo account to the chosen size.">Start challenge on demo</button>
      <div class="aid-tiles"><div class="aid-tile"><b>Profit target</b><div>${f.target}%</div><small>reach it to pass</small></div>
        <div class="aid-tile"><b>Daily loss</b><div>${f.daily}%</div><small>the gate stops new risk for the day</small></div>
        <div class="aid-tile"><b>Max loss</b><div>${f.max}%</div><small>from the starting balance</small></div>
        <div class="aid-tile"><b>Trading days</b><div>${f.minDays} min</div><small>within ${f.days} days</small></div></div>
      <details><summary>How a challenge runs</summary><ol><li>Start on demo</li><li>The gate loads the rules</li><li>Trade as you would</li><li>Pass or reset</li></ol></details>`;
  }
  if (!S.account) return html`<b>Prop challenge</b><p class="muted">Demo desk is not running.</p>`;
  const eq = equityNow(S.account);
  const f = A.challengeFigures(c, S.account, eq, Date.now());
  const pace = typeof f.pace === "string" ? f.pace : `${money(f.pace.pace)} a day. At this pace the target is reached in about ${f.pace.more} more ${f.pace.more === 1 ? "day" : "days"}${f.pace.late ? " — after the deadline" : ""}.`;
  return html`<b>${f.firm.name} ${c.size / 1000}k challenge</b> <span class="muted">day ${f.day} of ${f.firm.days} · rule pack enforced by the risk gate</span>
    ${f.broken ? html`<p class="aid-bad">Rule broken. The gate now refuses new risk for today. Reset to try again.</p>` : ""}
    <div class="aid-tiles"><div class="aid-tile"><b>Profit target</b><div>${money(f.profit)} / ${money(f.target)}</div></div>
      <div class="aid-tile"><b>Daily loss left</b><div>${money(f.dailyLeft)}</div></div>
      <div class="aid-tile${f.maxWarn ? " warn" : ""}"><b>Max loss left</b><div>${money(f.maxLeft)}</div></div>
      <div class="aid-tile"><b>Trading days</b><div>${f.tradingDays} / ${f.firm.minDays} min</div></div></div>
    <p><b>Pace</b> ${pace}</p>${radarHtml()}
    <button type="button" class="btn" data-c="end">End challenge</button>`;
}

export async function startChallenge(firm = pickState.firm, size = pickState.size, ask = true) {
  const f = A.FIRMS[firm];
  if (!f) return null;
  if (ask) {
    const yes = await dialog({
      title: "Start a prop challenge",
      body: `${f.name}: this resets the demo account to ${money(size)} and stops demo rigs.`,
      buttons: [{ label: "Cancel", value: null }, { label: "Start", value: true, style: "primary" }],
    });
    if (yes !== true) return null;
  }
  store.set("challenge", { firm, size, start: Date.now() });
  const reply = await send({ cmd: "reset", balance: size });
  if (reply.ok === true && calendar.events().length) trade.desk(C.deskBody(calendar.events()), true);
  await pushLimits();
  paintChallenge();
  return reply;
}

async function endChallenge() {
  const yes = await dialog({
    title: "End the challenge",
    body: "The rule pack is removed; the demo account stays.",
    buttons: [{ label: "Cancel", value: null }, { label: "End challenge", value: true, style: "danger" }],
  });
  if (yes !== true) return;
  store.set("challenge", null);
  await pushLimits();
  paintChallenge();
}

function challengeBox() {
  const risk = byId("p-risk");
  if (!risk) return null;
  let box = risk.querySelector(".aid-challenge");
  if (box) return box;
  box = document.createElement("div");
  box.className = "aid-card aid-challenge";
  const real = risk.querySelector('[data-row="real"]');
  if (real) real.after(box);
  else risk.append(box);
  box.addEventListener("change", (e) => {
    const c = e.target.dataset.c;
    if (c === "firm") pickState.firm = e.target.value;
    else if (c === "size") pickState.size = Number(e.target.value);
    paintChallenge();
  });
  box.addEventListener("click", (e) => {
    const c = e.target.closest("button")?.dataset.c;
    if (c === "start") startChallenge();
    else if (c === "end") endChallenge();
  });
  return box;
}

function paintChallenge() {
  const box = challengeBox();
  if (!box || box.closest("[hidden]")) return;
  if (box.contains(document.activeElement) && document.activeElement.tagName === "SELECT") return;
  box.innerHTML = challengeHtml().html;
}

// ---- what-if

const whatIfState = { open: false, price: null, pane: null };

function whatIfPaint() {
  const pane = trade.activePane();
  const box = byId("whatIf");
  if (!box || !pane) return;
  const symbol = pane.cfg.symbol;
  const q = S.quotes.get(symbol);
  const s = spec(symbol) || { point: 0.00001, pip: 0.0001, tick_size: 0.00001, tick_value: 1 };
  const p = whatIfState.price ?? (q ? q.bid : NaN);
  const budget = S.account ? A.lossBudget(S.account, limits(), aids.challenge()) : null;
  const w = A.whatIf(S.account && S.account.positions, symbol, p, s, budget);
  const pips = q ? (p - q.bid) / (s.pip || 0.0001) : 0;
  const out = box.querySelector(".wi-out");
  out.innerHTML = (w.rows.length
    ? html`<div class="wi-total">At ${fmt(p, symbol)} (${pips.toFixed(1)} pips from bid): total ${money(w.total)}${w.budgetLeft !== null ? ` · loss budget would be ${w.budgetLeft}% left` : ""}</div>
      ${w.rows.map((r) => html`<div class="cal-row"><span>#${r.ticket} ${r.side} ${r.volume}</span><span>${fmt(r.entry, symbol)}</span><span>${r.hit}</span><span>${money(r.pnl)}</span></div>`)}`
    : html`<div>At ${fmt(p, symbol)}: no open demo positions on this symbol. Open one from the ticket (T) to see its P/L here.</div>`).html;
  pane.chart.setLevels(Number.isFinite(p) ? [{ price: p, label: `What-if ${fmt(p, symbol)}`, color: "#fbbf24" }] : []);
}

export function toggleWhatIf(on = !whatIfState.open) {
  const pane = trade.activePane();
  byId("whatIf")?.remove();
  if (whatIfState.pane && whatIfState.pane.chart) whatIfState.pane.chart.setLevels([]);
  whatIfState.open = on && !!pane;
  whatIfState.pane = null;
  whatIfState.price = null;
  if (!whatIfState.open) return;
  whatIfState.pane = pane;
  const symbol = pane.cfg.symbol;
  const q = S.quotes.get(symbol);
  const s = spec(symbol) || { point: 0.00001, pip: 0.0001 };
  const bid = q ? q.bid : 0;
  const box = document.createElement("div");
  box.id = "whatIf";
  box.className = "whatif";
  box.innerHTML = html`<b>What-if</b><div class="small muted">drag to a price: P/L of every open demo position and pending order on ${symbol}</div>
    <input type="range" min="${bid - 200 * s.pip}" max="${bid + 200 * s.pip}" step="${s.point}" value="${bid}"><div class="wi-out"></div>`.html;
  (pane.el || byId("gridHost")).append(box);
  box.querySelector("input").addEventListener("input", (e) => {
    whatIfState.price = Number(e.target.value);
    whatIfPaint();
  });
  whatIfPaint();
}

// Sets the explorer's price and returns its lines (the chat's "/whatif" and the tests use it).
export function whatIfAt(price) {
  if (!whatIfState.open) toggleWhatIf(true);
  whatIfState.price = Number(price);
  const input = byId("whatIf")?.querySelector("input");
  if (input) input.value = String(price);
  whatIfPaint();
  const out = byId("whatIf")?.querySelector(".wi-out");
  return out ? [...out.children].map((row) => (row.children.length ? [...row.children].map((c) => c.textContent).join(" ") : row.textContent).trim()) : [];
}

// ---- the time machine

export function timeMachineStart(day) {
  const pane = trade.activePane();
  if (!pane) return { error: "No chart." };
  const start = Date.parse(`${day}T00:00:00Z`) / 1000;
  const rows = list(pane.rows);
  const idx = rows.findIndex((r) => r[0] >= start);
  if (!Number.isFinite(start) || idx < 30) return { error: `No ${pane.cfg.tf} bars on ${day}. Try a more recent date or a lower timeframe.` };
  aids.hooks.grid.startReplay(pane, rows[idx][0]);
  aids.hooks.chatNote(`Time machine on ${day}. Press play in the replay bar; the chart shows only what was known then.`);
  return { ok: true, time: rows[idx][0] };
}

async function timeMachine() {
  go("markets");
  const d = new Date(Date.now() - 3 * 86400000).toISOString().slice(0, 10);
  const day = await dialog({
    title: "Time machine",
    body: html`<p>Replay a past day bar by bar, as if it were live. Practice only: nothing is sent.</p><label>Day (UTC) <input type="date" id="tmDay" value="${d}"></label>`,
    buttons: [{ label: "Cancel", value: null }, { label: "Start", value: "go", style: "primary" }],
    onOpen: (dlg) => {
      timeMachine.input = dlg.querySelector("#tmDay");
    },
  });
  if (day !== "go") return;
  const out = timeMachineStart(timeMachine.input ? timeMachine.input.value : d);
  if (out.error) toast(out.error, "alert", 6000);
}

// ---- trading focus

export function toggleFocus() {
  const on = !document.body.classList.contains("focus-trade");
  document.body.classList.toggle("focus-trade", on);
  if (on) {
    go("markets");
    trade.toggleWidget(true);
  }
  toast(on ? "Trading focus: charts, trade box, loss budget and Stop all. Ctrl+Shift+F to leave." : "Trading focus off.", "", 3000);
}

// ---- market regimes

const readMarkets = () => readRegimes(aids.hooks.watchSymbols());

// ---- the session brief

const opts = () => ({ coach: false, precheck: false, notify: false, brief: true, ...(store.get("featOpts", null) || {}) });

export async function sessionBrief() {
  store.set("briefDay", localDay());
  const now = new Date();
  const nowS = Math.floor(now.getTime() / 1000);
  const markets = [];
  for (const sym of aids.hooks.watchSymbols().slice(0, 12)) {
    try {
      const bars = list(await api.bars(sym, "H1"));
      if (bars.length < 30) continue;
      const last = bars[bars.length - 1];
      const ago = bars[Math.max(0, bars.length - 25)];
      const yday = C.dayOf(last[0]) - C.DAY;
      const prev = bars.filter((b) => C.dayOf(b[0]) === yday);
      const hi = Math.max(...prev.map((b) => b[2]));
      const lo = Math.min(...prev.map((b) => b[3]));
      const where = !prev.length ? "" : last[4] > hi ? "above yesterday" : last[4] < lo ? "below yesterday" : "inside yesterday";
      const ch = ((last[4] - ago[4]) / ago[4]) * 100;
      markets.push(html`<div class="cal-row" data-sym="${sym}"><b>${sym}</b><span>${ch >= 0 ? "▲" : "▼"} ${Math.abs(ch).toFixed(2)}%</span><span>${fmt(last[4], sym)}</span><span class="muted">${where}</span></div>`);
    } catch (_) {
      // skipped
    }
  }
  const feed = await calendar.feeds.get("calendar").catch(() => null);
  const mine = calendar.events().filter((e) => e.time >= nowS && e.time <= nowS + 86400);
  const extra = C.filterReleases(feed && feed.items, { impact: 3, from: nowS, to: nowS + 86400 })
    .filter((r) => !mine.some((e) => e.name === C.releaseEvent(r, "").name && Math.abs(e.time - r.time) < 60))
    .map((r) => ({ name: C.releaseEvent(r, "").name, time: r.time }));
  const next = [...mine, ...extra].sort((a, b) => a.time - b.time).slice(0, 8);
  const inH = (t) => (t - nowS < 3600 ? "<1" : String(Math.round((t - nowS) / 3600)));
  const history = list(S.account && S.account.history).filter((t) => t.close_ms > Date.now() - 16 * 3600000);
  const net = history.reduce((s, t) => s + (Number(t.pnl) || 0), 0);
  const waiting = list(S.account && S.account.proposals).filter((p) => !p.status || p.status === "pending").length;
  const night = nightShiftLine(store.get("evolve", {}));
  const body = html`<p><b>${A.greeting(now.getHours())}</b> · ${now.toLocaleDateString()} · ${C.hhmm(nowS)} UTC · ${A.briefSessions(now.getUTCHours()).join(", ")}</p>
    <div class="brief-markets">${markets}</div>
    <h4>Next 24 hours</h4>${next.length ? next.map((e) => html`<div class="cal-row"><span>${new Date(e.time * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })}</span><span>${e.name}</span><span class="muted">in ${inH(e.time)}h</span></div>`) : html`<p class="muted">No events on your calendar. Add the releases you trade around: the risk gate can pause new orders around them.</p>`}
    <div class="cal-row"><input id="briefName" placeholder="Add an event, e.g. US CPI"><select id="briefWhen"><option value="30">in 30m</option><option value="60" selected>in 1h</option><option value="120">in 2h</option><option value="240">in 4h</option></select><button type="button" class="btn" id="briefAdd">Add</button></div>
    <h4>While you were away</h4><p>${history.length} closed · net ${money(net, true)} · ${list(S.account && S.account.positions).length} open · ${runningRigs(S.account)} rigs running${waiting ? ` · ${waiting} proposal(s) waiting in your inbox` : ""}</p>
    ${night ? html`<p class="brief-night">${night}</p>` : ""}
    ${sample() ? html`<p class="small muted">Sample prices</p>` : ""}`;
  const out = await dialog({
    title: "Session brief",
    body,
    wide: true,
    buttons: [{ label: "Don’t show this automatically", value: "off" }, { label: "Start the session", value: true, style: "primary" }],
    onOpen: (dlg) => {
      dlg.querySelector("#briefAdd")?.addEventListener("click", () => {
        const name = dlg.querySelector("#briefName").value.trim();
        if (!name) return;
        const time = Math.floor(Date.now() / 60000) * 60 + Number(dlg.querySelector("#briefWhen").value) * 60;
        addCalendarEvent({ id: uid(), name: name.slice(0, 120), time, impact: 2 });
        toast(`${name} added for ${new Date(time * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })}.`, "ok");
      });
      dlg.addEventListener("click", (e) => {
        const sym = e.target.closest("[data-sym]")?.dataset.sym;
        if (sym && aids.hooks.grid) aids.hooks.grid.setSymbol(sym);
      });
    },
  });
  if (out === "off") store.set("featOpts", { ...opts(), brief: false });
}

// ---- the coach, notices and idea expiry

const coachState = { lastLoss: null, seen: 0 };

function coach(account) {
  if (!opts().coach || !account) return;
  const history = list(account.history);
  const last = history[history.length - 1];
  if (last && last.close_ms !== coachState.seen) {
    coachState.seen = last.close_ms;
    if (last.pnl < 0) coachState.lastLoss = { ...last, at: Date.now() };
  }
  const loss = coachState.lastLoss;
  if (!loss || Date.now() - loss.at < 15000) return;
  const nudged = list(store.get("nudged", []));
  for (const p of list(account.positions)) {
    if (nudged.includes(p.ticket)) continue;
    const note = A.coachNote(loss, p);
    if (!note) continue;
    store.set("nudged", [...nudged, p.ticket].slice(-100));
    aids.hooks.chatNote(`Coach: you opened ${p.volume} lots ${note.minutes} min after a ${money(loss.pnl)} loss on ${loss.volume} lots. That’s ${note.ratio.toFixed(1)}× the size. Still the plan?`);
    return;
  }
}

function notice(title, body) {
  if (!opts().notify || typeof Notification === "undefined" || Notification.permission !== "granted" || document.visibilityState !== "hidden") return;
  try {
    new Notification(title, { body });
  } catch (_) {
    // a refused notice changes nothing
  }
}
export const desktopNotice = notice;

// Permission is asked only once "notify" is switched on.
function askNoticePermission(key) {
  if (key !== "featOpts" || !opts().notify || typeof Notification === "undefined" || Notification.permission !== "default") return;
  Notification.requestPermission().catch(() => {});
}

const dismissed = new Set();

function expireIdeas() {
  for (const p of A.expiredIdeas(S.account && S.account.proposals, Date.now(), dismissed)) {
    dismissed.add(p.id);
    trade.desk({ cmd: "dismiss", proposal: p.id }, true);
  }
}

// ---- chat commands

// "/whatif <price>": the explorer at that price, and the P/L of the open positions there.
export function whatIfCommand(words) {
  const p = Number(String((words || [])[0] ?? "").replace(",", "."));
  if (!(Number.isFinite(p) && p > 0)) return "Give a price, like /whatif 1.0900.";
  const pane = trade.activePane();
  if (!pane) return "No chart.";
  const symbol = pane.cfg.symbol;
  whatIfAt(p);
  const s = spec(symbol) || { tick_size: 0.00001, tick_value: 1 };
  const w = A.whatIf(S.account && S.account.positions, symbol, p, s);
  if (!w.rows.length) return `No open demo positions on ${symbol}. I drew the price on the chart.`;
  const n = w.rows.length;
  return `At ${fmt(p, symbol)} your ${n} open ${symbol} demo position${n === 1 ? "" : "s"} would be at ${money(w.total)}.`;
}

function addChatCommands() {
  COMMANDS["/morning"] = ["Session-open briefing: overnight moves, events, rigs, night shift", () => void sessionBrief()];
  COMMANDS["/regime"] = ["Regime of every watched market (25)", () => regimeAnswer()];
  COMMANDS["/whatif"] = ["/whatif 1.0900 — P/L of open demo positions at a price (8)", (words) => whatIfCommand(words)];
  COMMANDS["/debrief"] = ["Write today’s debrief into the Journal (23)", async () => html`<p>${await writeDebrief()}</p>`];
  COMMANDS["/focus"] = ["Trading focus: only charts, trade box, loss budget and Stop all", () => void toggleFocus()];
}

// ---- the Journal's growth buttons

const HOUR_WATCH = "hourWatch";
const GROWTH = {
  // A reminder when the weakest opening hour starts, once a day.
  "watch-hour": (item) => {
    const record = /: (.*)\.$/.exec(String(item.text || ""));
    store.set(HOUR_WATCH, { hour: Number(item.hour), record: record ? record[1] : "", day: null });
    toast(`Watching ${String(item.hour).padStart(2, "0")}:00 UTC: Tovik tells you when your weakest hour starts.`, "ok", 3600);
  },
  // The Lab, with Tovik asked to add a partial exit to the strategy open there.
  "partial-exit": () => {
    go("strategies");
    emit("chat:ask", "Add a partial-exit rule to the strategy open in the Lab: take half off at 1R, move the stop to entry and let the rest run to the target. Backtest both versions and show me the difference.");
  },
  coach: () => {
    store.set("featOpts", { ...opts(), coach: true });
    emit("featOpts", opts());
    toast("Behaviour coach is on: a quiet note in the chat when a new trade follows a loss within minutes at a bigger size.", "ok", 4200);
  },
  evolve: async (item) => {
    const s = list(S.strategies).find((x) => x && x.id === item.id);
    if (!s) return toast("That strategy is no longer in your library.", "err");
    const { openCard } = await import("../strategies/vault.js");
    openCard(s, "evolve");
  },
};

function hourWatch() {
  const w = store.get(HOUR_WATCH, null);
  if (!A.hourWatchDue(w)) return;
  store.set(HOUR_WATCH, { ...w, day: new Date().toISOString().slice(0, 10) });
  const note = A.hourWatchNote(w);
  toast(note, "warn", 6000);
  aids.hooks.chatNote(note);
}

// ---- start

export function startAids(hooks) {
  aids.hooks = hooks;
  addChatCommands();
  const badge = byId("sampleBadge");
  if (badge && !byId("lossGauge")) {
    const g = document.createElement("button");
    g.type = "button";
    g.id = "lossGauge";
    g.hidden = true;
    g.title = "Daily loss budget left. Click to adjust limits or stop.";
    g.addEventListener("click", openPop);
    badge.before(g);
  }
  addToolButtons(() => [
    { act: "whatif", title: "What-if: P/L of open positions at a price", icon: "measure", run: () => toggleWhatIf() },
    { act: "timemachine", title: "Time machine: practise a past day", icon: "clock", run: timeMachine },
  ]);
  addCommands(() => [
    { icon: "risk", label: "Prop challenge", grp: "Risk", run: () => go("risk") },
    { icon: "markets", label: "Trading focus", grp: "Ctrl Shift F", run: toggleFocus },
    { icon: "markets", label: "What-if price explorer", grp: "Chart", run: () => (go("markets"), toggleWhatIf(true)) },
    { icon: "markets", label: "Time machine", grp: "Chart", run: timeMachine },
    { icon: "calendar", label: "Session-open briefing", grp: "Tovik", run: sessionBrief },
  ], AT.trading);
  addEventListener("keydown", (e) => {
    if (e.ctrlKey && e.shiftKey && !e.altKey && e.key.toLowerCase() === "f") {
      e.preventDefault();
      toggleFocus();
    }
  });
  onStoreSet(askNoticePermission);
  on("account", (a) => {
    coach(a);
    if (whatIfState.open) whatIfPaint();
  });
  on("desk", (ev) => {
    if (ev && ev.ev === "proposal") notice(`Proposal from ${ev.bot_name || "a rig"}`, String(ev.action ?? ""));
  });
  on("quote", (q) => {
    if (whatIfState.open && whatIfState.pane && q.symbol === whatIfState.pane.cfg.symbol && whatIfState.price === null) whatIfPaint();
  });
  for (const [action, run] of Object.entries(GROWTH)) on(`review:${action}`, (item) => Promise.resolve(run(item || {})).catch((e) => console.error("growth:", e)));
  setInterval(() => {
    paintGauge();
    expireIdeas();
    hourWatch();
    if (S.page === "risk") paintChallenge();
  }, 1000);
  readMarkets();
  setInterval(readMarkets, 300000);
  const o = opts();
  if (o.brief && store.get("onboarded", false) && store.get("briefDay", "") !== localDay()) {
    setTimeout(() => {
      if (!document.querySelector(".veil")) sessionBrief();
    }, 900);
  }
  paintGauge();
}
