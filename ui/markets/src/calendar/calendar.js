// The Calendar page: today as a strip of sessions, the week grid, the next event, the add form,
// past events and the news box. Every change of the list is stored and sent to the desk quietly.
import { api } from "../api.js";
import { emit, on, openSessions, S, SESSIONS, store, uid } from "../store.js";
import { html } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { addPage } from "../app/nav.js";
import { trade, limits } from "../trading/trade.js";
import { runningRigs } from "../app/status.js";
import * as C from "./calendar-rules.js";

const nowS = () => Math.floor(Date.now() / 1000);
const byId = (id) => document.getElementById(id);

export const calendar = {
  events: () => C.readEvents(S.calendar),
  feeds: C.createFeeds((kind) => api.gw(kind)),
};

// Stores the list and sends it to the desk; the reply is the desk's.
export function saveEvents(events) {
  S.calendar = events;
  store.set("calendar", events);
  emit("calendar:changed");
  return sendCalendar();
}

export const sendCalendar = () => trade.desk(C.deskBody(calendar.events()), true);

// Adds one event unless the same name and time is there; true when added.
export function addCalendarEvent(event) {
  const next = C.addEvent(calendar.events(), event);
  if (!next) return false;
  saveEvents(next);
  return true;
}

const view = { week: null, form: { name: "", date: "", time: "12:30", impact: "2" }, impact: 3, only: false, note: "" };
let countdownTimer = null;

function section() {
  let sec = byId("p-calendar");
  if (!sec) {
    sec = document.createElement("section");
    sec.id = "p-calendar";
    sec.className = "page";
    sec.hidden = true;
    document.querySelector(".pages")?.append(sec);
  }
  return sec;
}

const rigsLine = () => {
  const n = runningRigs(S.account);
  return n ? `${n} ${n === 1 ? "rig" : "rigs"} running; scripts with on event act on it.` : "No rigs running.";
};

function todayStrip(events, now, news) {
  const day = C.dayOf(now);
  const today = events.filter((e) => C.dayOf(e.time) === day);
  const open = openSessions(new Date(now * 1000).getUTCHours());
  const x = (t) => `${(((t - day) / C.DAY) * 100).toFixed(3)}%`;
  const lanes = SESSIONS.map((s) => {
    const spans = s.start < s.end ? [[s.start, s.end]] : [[s.start, 24], [0, s.end]];
    return html`<div class="cal-lane${open.includes(s.name) ? " open" : ""}"><span class="cal-lane-name">${s.name}</span>${spans.map(
      ([a, b]) => html`<span class="cal-span" style="left:${((a / 24) * 100).toFixed(3)}%;width:${(((b - a) / 24) * 100).toFixed(3)}%"></span>`,
    )}</div>`;
  });
  const shade = news > 0 ? today.map((e) => html`<span class="cal-shade" style="left:${x(e.time - news * 60)};width:${(((news * 120) / C.DAY) * 100).toFixed(3)}%"></span>`) : [];
  const marks = today.map((e) => html`<span class="cal-mark imp${e.impact}" style="left:${x(e.time)}" title="${e.name} · ${C.hhmm(e.time)} UTC"></span>`);
  const axis = [0, 3, 6, 9, 12, 15, 18, 21, 24].map((h) => html`<span style="left:${((h / 24) * 100).toFixed(3)}%">${String(h).padStart(2, "0")}</span>`);
  return html`<div class="card cal-today">
    <div class="cal-head"><b>Today, ${C.ymd(now)}</b><span class="muted">UTC · open now: ${open.length ? open.join(", ") : "none"}</span><span class="cal-clock">${C.hhmm(now)}</span></div>
    <div class="cal-strip">${lanes}<div class="cal-over">${shade}${marks}<span class="cal-now" style="left:${x(now)}"></span></div></div>
    <div class="cal-axis">${axis}</div>
    <p class="small muted">London and New York overlap 12:00–16:00 UTC, usually the busiest hours.${news > 0 ? ` Shaded: the risk gate's ${news}-minute news blackout either side of each event.` : ""}</p>
  </div>`;
}

function weekGrid(events, now) {
  const start = view.week ?? C.weekStart(now);
  const today = C.dayOf(now);
  const days = Array.from({ length: 7 }, (_, i) => start + i * C.DAY);
  return html`<div class="card cal-week">
    <div class="cal-head"><b>Week of ${C.ymd(start)}</b>
      <button type="button" class="btn" data-act="prev" title="A week back">‹</button>
      <button type="button" class="btn" data-act="this">This week</button>
      <button type="button" class="btn" data-act="next" title="A week forward">›</button></div>
    <div class="cal-days">${days.map((d) => {
      const mine = events.filter((e) => C.dayOf(e.time) === d);
      const cls = d === today ? " today" : d < today ? " past" : "";
      return html`<div class="cal-day${cls}" data-day="${d}">
        <div class="cal-day-head">${new Date(d * 1000).toLocaleDateString(undefined, { weekday: "short", timeZone: "UTC" })} ${C.ymd(d).slice(5)}
          <button type="button" class="icon-btn cal-add" data-add="${d}" title="Add an event on this day">+</button></div>
        ${mine.map((e) => html`<div class="cal-ev imp${e.impact}" data-id="${e.id}"><span>${C.hhmm(e.time)} ${e.name}</span><button type="button" class="icon-btn" data-del="${e.id}" title="Delete">×</button></div>`)}
      </div>`;
    })}</div>
  </div>`;
}

function nextCard(events, now, news) {
  const e = C.nextEvent(events, now);
  if (!e) return html`<div class="card cal-next"><b>Next event</b><p class="muted">Nothing on your calendar. Add the releases you trade around and the gate, rigs and Tovik use them.</p></div>`;
  return html`<div class="card cal-next" data-id="${e.id}"><b>Next event</b>
    <div class="cal-next-name"><span class="imp imp${e.impact}">${C.IMPACT_WORDS[e.impact]}</span> ${e.name}</div>
    <div class="cal-count" id="calCount" data-time="${e.time}">${C.countdown(e.time - now)}</div>
    <div class="muted">${C.ymd(e.time)} ${C.hhmm(e.time)} UTC</div>
    <p class="cal-blackout">${C.blackoutLine(e, news)}</p>
    <p class="small muted">${rigsLine()}</p>
    <button type="button" class="btn" data-ask="${e.name}">How price moved last time</button></div>`;
}

function addForm(now) {
  const f = view.form;
  const date = f.date || C.ymd(now);
  return html`<div class="card cal-form"><b>Add an event</b>
    <label>Event <input id="calName" list="calNames" placeholder="US Non-Farm Payrolls" value="${f.name}"></label>
    <datalist id="calNames">${C.SUGGESTED.map((n) => html`<option value="${n}"></option>`)}</datalist>
    <label>Date (UTC) <input id="calDate" inputmode="numeric" maxlength="10" placeholder="YYYY-MM-DD" autocomplete="off" value="${date}"></label>
    <label>Time (UTC) <input id="calTime" inputmode="numeric" maxlength="5" placeholder="HH:MM" autocomplete="off" value="${f.time}"></label>
    <label>Impact <select id="calImpact">${[3, 2, 1].map((i) => html`<option value="${i}"${String(i) === f.impact ? " selected" : ""}>${C.IMPACT_WORDS[i]}</option>`)}</select></label>
    <button type="button" class="btn primary" id="calAddBtn">Add to calendar</button>
    <p class="small muted" id="calNote">${view.note || "Or press Add on a release in the list."}</p></div>`;
}

function pastList(events, now) {
  const past = C.pastEvents(events, now);
  if (!past.length) return "";
  return html`<div class="card cal-past"><b>Past events</b> <span class="muted">${past.length} · Tovik measures the moves around these with /history</span>
    ${past.map((e) => html`<div class="cal-row" data-id="${e.id}"><span class="imp imp${e.impact}">${C.IMPACT_WORDS[e.impact]}</span><span>${e.name}</span><span class="muted">${C.ymd(e.time)} ${C.hhmm(e.time)}</span>
      <button type="button" class="btn" data-ask="${e.name}">Moves</button><button type="button" class="icon-btn" data-del="${e.id}" title="Delete">×</button></div>`)}</div>`;
}

// ---- the news box

function newsBox(news, rel, now) {
  const sym = trade.activeSymbol();
  const cur = C.currenciesOf(sym);
  const failed = [news, rel].filter((d) => d && (d.ok === false || d.stale));
  const loading = !news && !rel;
  const sentence = failed.length ? String(failed[0].error || "The news feed did not answer.").replace(/\.+$/, "") : "";
  const errLine = failed.length
    ? html`<p class="cal-err">Could not reach Tovik for this: ${sentence}.${failed.some((d) => d.items && d.items.length) ? " Showing the last copy." : ""}</p>`
    : "";
  const releases = feedState.releases;
  const heads = feedState.heads;
  return html`<div class="card cal-news"><div class="cal-head"><b>Market news and releases</b>
      <select id="calImpactFilter">${[[3, "High impact"], [2, "Medium"], [1, "Low"]].map(([v, l]) => html`<option value="${v}"${v === view.impact ? " selected" : ""}>${l}</option>`)}</select>
      ${sym ? html`<label class="small"><input type="checkbox" id="calOnly"${view.only ? " checked" : ""}> Only ${sym} (${cur.length ? cur.join(", ") : "no match"})</label>` : ""}
      <button type="button" class="btn" id="calRefresh">Refresh</button></div>
    ${loading ? html`<p class="muted">Loading…</p>` : ""}${errLine}
    <div class="cal-rel"><b>This week</b>${rel && rel.stale ? html` <span class="muted">(older copy)</span>` : ""}
      ${rel && !releases.length ? html`<p class="muted">Nothing at this impact.</p>` : ""}
      ${releases.map((r, i) => html`<div class="cal-row${r.time < now ? " past" : ""}" data-rel="${i}"><span class="muted">${C.mdhm(r.time)}</span><b>${r.country ?? ""}</b><span>${r.title ?? ""}</span>
        <span class="muted">${r.forecast ? `f ${r.forecast}` : ""}${r.previous ? ` p ${r.previous}` : ""}</span>
        <button type="button" class="btn" data-addrel="${i}" title="Add to your calendar (the gate and rigs use it)">Add</button></div>`)}</div>
    <div class="cal-heads"><b>Headlines</b>${news && !heads.length ? html`<p class="muted">No headlines yet.</p>` : ""}
      ${heads.map((h, i) => html`<div class="cal-headline"><a href="#" data-link="${i}">${h.title}</a><div class="small muted">${h.source ?? ""} · ${Number.isFinite(Date.parse(h.at)) ? C.mdhm(Date.parse(h.at) / 1000) : ""} UTC</div></div>`)}</div>
    <p class="small muted">Headlines: FXStreet and investingLive. Releases: Forex Factory. Times UTC. This is information, not advice.</p></div>`;
}

const feedState = { news: null, calendar: null, releases: [], heads: [] };

async function loadFeeds(force = false) {
  if (force) calendar.feeds.forget();
  const [news, rel] = await Promise.all([calendar.feeds.get("news", force), calendar.feeds.get("calendar", force)]);
  feedState.news = news;
  feedState.calendar = rel;
  if (S.page === "calendar") render();
}

function paint() {
  const sec = section();
  const now = nowS();
  const events = calendar.events();
  const news = Number(limits().news) || 0;
  const sym = trade.activeSymbol();
  const filterCur = view.only && sym ? C.currenciesOf(sym) : null;
  feedState.releases = feedState.calendar ? C.filterReleases(feedState.calendar.items, { impact: view.impact, currencies: filterCur }) : [];
  feedState.heads = feedState.news ? C.filterHeadlines(feedState.news.items, filterCur) : [];
  const focused = document.activeElement && sec.contains(document.activeElement) ? document.activeElement.id : "";
  sec.innerHTML = html`<div class="calendar">
    <div class="cal-col">${todayStrip(events, now, news)}${weekGrid(events, now)}${pastList(events, now)}</div>
    <div class="cal-col">${nextCard(events, now, news)}${addForm(now)}${newsBox(feedState.news, feedState.calendar, now)}</div>
  </div>`.html;
  if (focused) byId(focused)?.focus();
}

function readForm() {
  view.form = {
    name: byId("calName")?.value ?? "",
    date: byId("calDate")?.value ?? "",
    time: byId("calTime")?.value ?? "",
    impact: byId("calImpact")?.value ?? "2",
  };
}

function deleteEvent(id) {
  saveEvents(C.removeEvent(calendar.events(), id));
  render();
}

function addFromForm() {
  readForm();
  const out = C.formEvent(view.form, uid());
  if (out.error) {
    view.note = out.error;
    render();
    return;
  }
  if (!addCalendarEvent(out.event)) {
    view.note = "Already on your calendar.";
  } else {
    view.note = `Added ${out.event.name}.`;
    view.week = C.weekStart(out.event.time);
    view.form = { ...view.form, name: "" };
  }
  render();
}

function addRelease(i) {
  const r = feedState.releases[i];
  if (!r) return;
  const event = C.releaseEvent(r, uid());
  if (!addCalendarEvent(event)) {
    toast("Already on your calendar.", "", 2200);
    return;
  }
  toast(`Added ${event.name}.`, "ok", 2200);
  render();
}

function wire(sec) {
  sec.addEventListener("click", (e) => {
    const b = e.target.closest("button, a");
    if (!b) return;
    const d = b.dataset;
    if (d.act === "prev" || d.act === "next") {
      view.week = (view.week ?? C.weekStart(nowS())) + (d.act === "prev" ? -7 : 7) * C.DAY;
      render();
    } else if (d.act === "this") {
      view.week = null;
      render();
    } else if (d.add) {
      readForm();
      view.form.date = C.ymd(Number(d.add));
      render();
      byId("calName")?.focus();
    } else if (d.del) deleteEvent(d.del);
    else if (d.ask) emit("chat:ask", `/history ${d.ask}`);
    else if (d.addrel !== undefined) addRelease(Number(d.addrel));
    else if (d.link !== undefined) {
      e.preventDefault();
      const h = feedState.heads[Number(d.link)];
      if (h && typeof h.link === "string") api.openLink(h.link).catch(() => toast("Could not open the link.", "err"));
    } else if (b.id === "calAddBtn") addFromForm();
    else if (b.id === "calRefresh") {
      feedState.news = feedState.calendar = null;
      render();
      loadFeeds(true);
    }
  });
  sec.addEventListener("change", (e) => {
    if (e.target.id === "calImpactFilter") view.impact = Number(e.target.value) || 3;
    else if (e.target.id === "calOnly") view.only = e.target.checked;
    else return;
    render();
  });
  sec.addEventListener("input", (e) => {
    if (["calName", "calDate", "calTime", "calImpact"].includes(e.target.id)) readForm();
  });
}

let wired = false;
function render() {
  const sec = section();
  if (!wired) {
    wired = true;
    wire(sec);
  }
  paint();
  if (!feedState.news && !feedState.calendar && !render.loading) {
    render.loading = true;
    loadFeeds().finally(() => (render.loading = false));
  }
  clearInterval(countdownTimer);
  countdownTimer = setInterval(() => {
    if (S.page !== "calendar") return clearInterval(countdownTimer);
    const el = byId("calCount");
    if (el) el.textContent = C.countdown(Number(el.dataset.time) - nowS());
  }, 1000);
}

export function startCalendar() {
  section();
  // The boot sends the stored list to the desk with the rules.
  S.calendar = calendar.events();
  on("calendar", () => S.page === "calendar" && render());
  addEventListener("storage", (e) => {
    if (!e.key || !e.key.endsWith(".calendar")) return;
    S.calendar = C.readEvents(store.get("calendar", []));
    if (S.page === "calendar") render();
  });
}

addPage("calendar", { render });
