// The maker's control document in the page: the checks, the cover, the notice banner, the
// feature locks, and the API client's and trade object's refusals of switched-off operations.
import { api } from "../api.js";
import { store } from "../store.js";
import { svg } from "../kit/icons.js";
import { apiFeature, coverState, deskFeature, DOWNLOAD_PAGE, FEATURES, featuresOff, refusal, seenWith } from "./control-rules.js";

const CHECK_MS = 180000;
const LOCK_MS = 2000;
const QUIT_AFTER_MS = 60000;
const inside = () => !!globalThis.__TOVIK_HOST__;
const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

const st = { doc: {}, version: "", quitAt: 0, tick: null, lockTimer: null, coverKey: "" };

// The page areas of the features; the trade box and the chart's ask bars carry data-lock.
const AREAS = { chat: ["#dock"], sessions: ["#p-strategies"], bots: ["#p-bots"], backtests: ["#p-backtests"], trading: [] };

export const refusalOf = (feature) => refusal(st.doc, feature, st.version);

function refused(feature, extra = {}) {
  const text = feature ? refusalOf(feature) : "";
  return text ? { ok: false, ...extra, error: text, switched_off: feature } : null;
}

// Wraps the API client's guarded members.
function guardApi() {
  for (const name of ["backtest", "sweep", "feedback", "ai", "wsCall"]) {
    const inner = api[name];
    if (typeof inner !== "function") continue;
    api[name] = async (...args) => refused(apiFeature(name, args)) || inner.apply(api, args);
  }
}

// The trade object's desk refuses new orders and rig starts while they are off.
export function guardDesk(trade) {
  const inner = trade.desk;
  trade.desk = async function (command, quiet = false) {
    const no = refused(deskFeature(command), { decision: "refused" });
    if (!no) return inner.call(this, command, quiet);
    if (!quiet && typeof this.explain === "function") this.explain(no);
    return no;
  };
}

// ---- the cover

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

const TITLES = { closed: "Tovik Markets is closed", maintenance: "Down for maintenance", update: "Please update Tovik Markets" };

function backBy(until) {
  const t = new Date(until);
  return Number.isNaN(t.getTime()) ? "" : `Back by ${t.toLocaleString(undefined, { weekday: "short", hour: "2-digit", minute: "2-digit" })}`;
}

function quitLabel() {
  if (!st.quitAt) return "Quit";
  const left = Math.max(0, Math.ceil((st.quitAt - Date.now()) / 1000));
  return `Quit (closes in ${left} s)`;
}

function paintCover(state) {
  let cover = document.getElementById("ctlCover");
  if (!state) {
    cover?.remove();
    st.coverKey = "";
    return;
  }
  const part = obj(st.doc[state === "update" ? "min_version" : state]);
  const key = JSON.stringify([state, part, !!st.quitAt]);
  if (cover && key === st.coverKey) return;
  st.coverKey = key;
  if (!cover) {
    cover = el("div", "ctl-cover");
    cover.id = "ctlCover";
    cover.setAttribute("role", "alertdialog");
    document.body.append(cover);
  }
  const card = el("div", "ctl-card");
  card.insertAdjacentHTML("beforeend", svg("risk").html);
  card.append(el("h2", "", TITLES[state]));
  if (typeof part.message === "string" && part.message) card.append(el("p", "ctl-msg", part.message));
  if (state === "maintenance" && part.until) {
    const back = backBy(part.until);
    if (back) card.append(el("p", "", back));
  }
  card.append(el("p", "", "Your positions and orders stay at your broker with their stops and targets."));
  const row = el("div", "dlg-buttons");
  const button = (label, run, id) => {
    const b = el("button", "btn", label);
    b.type = "button";
    if (id) b.id = id;
    b.addEventListener("click", (e) => {
      if (e.isTrusted) run(b);
    });
    row.append(b);
    return b;
  };
  if (state === "update") {
    if (inside()) button("Update now", updateNow, "ctlUpdate");
    const a = el("a", "btn", "Download page");
    a.href = DOWNLOAD_PAGE;
    a.target = "_blank";
    a.rel = "noopener";
    row.append(a);
  }
  if (state === "maintenance") button("Check again", () => check(), "ctlCheck");
  if (inside()) button(quitLabel(), () => api.quit(), "ctlQuit");
  card.append(row);
  cover.replaceChildren(card);
}

async function updateNow(b) {
  b.disabled = true;
  b.textContent = "Updating…";
  let reply = null;
  try {
    reply = await api.updateInstall();
  } catch (e) {
    reply = { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  if (reply && reply.ok === true) return;
  b.disabled = false;
  b.textContent = "Update now";
  b.title = (reply && reply.error) || "";
}

function tickQuit() {
  if (!st.quitAt) return;
  const q = document.getElementById("ctlQuit");
  if (q) q.textContent = quitLabel();
  if (Date.now() >= st.quitAt) {
    stopQuit();
    api.quit();
  }
}

function stopQuit() {
  st.quitAt = 0;
  clearInterval(st.tick);
  st.tick = null;
}

// ---- the banner

function paintBanner() {
  const notice = obj(st.doc.notice);
  const seen = store.get("controlSeen", []);
  let banner = document.getElementById("ctlBanner");
  const show = typeof notice.text === "string" && notice.text && !(Array.isArray(seen) && seen.includes(notice.id));
  if (!show) {
    banner?.remove();
    return;
  }
  if (banner && banner.dataset.id === String(notice.id) && banner.dataset.text === notice.text) return;
  banner?.remove();
  banner = el("div", `ctl-banner${notice.level === "warn" ? " warn" : ""}`);
  banner.id = "ctlBanner";
  banner.setAttribute("role", "status");
  banner.dataset.id = String(notice.id);
  banner.dataset.text = notice.text;
  banner.insertAdjacentHTML("beforeend", svg("bell").html);
  banner.append(el("span", "", notice.text));
  const x = el("button", "icon-btn", null);
  x.type = "button";
  x.title = "Dismiss";
  x.innerHTML = svg("x").html;
  x.addEventListener("click", (e) => {
    if (!e.isTrusted) return;
    store.set("controlSeen", seenWith(store.get("controlSeen", []), notice.id));
    banner.remove();
  });
  banner.append(x);
  document.body.append(banner);
}

// ---- the locks

function lockAreas() {
  const off = new Set(featuresOff(st.doc));
  const locked = [];
  for (const id of Object.keys(FEATURES)) {
    const areas = [...(AREAS[id] || []).map((s) => document.querySelector(s)), ...document.querySelectorAll(`[data-lock="${id}"]`)].filter(Boolean);
    for (const area of areas) {
      const on = off.has(id);
      area.classList.toggle("is-off", on);
      let cover = [...area.children].find((c) => c.classList.contains("off-cover"));
      if (!on) {
        cover?.remove();
        continue;
      }
      locked.push(area);
      const f = obj(obj(st.doc.features)[id]);
      const heading = `${FEATURES[id]} · unavailable`;
      if (!cover) {
        cover = el("div", "off-cover");
        cover.setAttribute("role", "status");
        area.append(cover);
      }
      const small = area.getBoundingClientRect().height < 120;
      const want = small ? heading : `${heading}\n${refusalOf(id)}`;
      if (cover.dataset.text !== want) {
        cover.dataset.text = want;
        cover.replaceChildren();
        if (small) cover.textContent = heading;
        else {
          cover.insertAdjacentHTML("beforeend", svg("risk").html);
          cover.append(el("b", "", heading), el("p", "", (typeof f.message === "string" && f.message) || refusalOf(id)));
        }
      }
      for (const c of area.querySelectorAll("input, textarea, select, button")) {
        if (c.closest(".off-cover")) continue;
        if (!("ctlWas" in c.dataset)) c.dataset.ctlWas = c.disabled ? "1" : "0";
        c.disabled = true;
      }
    }
  }
  // Controls no longer inside a locked area get their own state back.
  for (const c of document.querySelectorAll("[data-ctl-was]")) {
    if (locked.some((a) => a.contains(c))) continue;
    c.disabled = c.dataset.ctlWas === "1";
    delete c.dataset.ctlWas;
  }
  if (off.size && !st.lockTimer) st.lockTimer = setInterval(lockAreas, LOCK_MS);
  if (!off.size && st.lockTimer) {
    clearInterval(st.lockTimer);
    st.lockTimer = null;
  }
}

// ---- applying and checking

export function applyControl(doc) {
  st.doc = obj(doc);
  const state = coverState(st.doc, st.version);
  if (state === "closed" && obj(st.doc.closed).quit !== false) {
    if (!st.quitAt) {
      st.quitAt = Date.now() + QUIT_AFTER_MS;
      st.tick = setInterval(tickQuit, 1000);
    }
  } else if (st.quitAt) stopQuit();
  paintCover(state);
  lockAreas();
  paintBanner();
  document.dispatchEvent(new CustomEvent("tovik:control", { detail: st.doc }));
}

export async function check() {
  let reply;
  try {
    reply = await api.control();
  } catch (_) {
    return;
  }
  if (!reply || typeof reply !== "object") return;
  if (typeof reply.app_version === "string" && reply.app_version) st.version = reply.app_version;
  if (reply.ok !== true) return;
  const doc = obj(reply.control);
  store.set("control", doc);
  applyControl(doc);
  if (reply.signed_out === true) {
    location.reload();
    return;
  }
  if (typeof reply.email === "string") store.set("acctEmail", reply.email);
  if (Array.isArray(reply.coder_looks)) store.set("coderLooks", reply.coder_looks);
  if (reply.latest && typeof reply.latest === "object") {
    document.dispatchEvent(new CustomEvent("tovik:latest", { detail: { ...reply.latest, current: st.version } }));
  }
}

// The version is read first, so a stored minimum version is judged against the running one.
async function readVersion() {
  try {
    const about = await api.about();
    const v = about && (about.app_version || about.version);
    if (typeof v === "string" && v) st.version = v;
  } catch (_) {
    // the first check's reply brings it
  }
}

export async function startControl({ trade } = {}) {
  guardApi();
  if (trade) guardDesk(trade);
  await readVersion();
  applyControl(store.get("control", {}));
  check();
  setInterval(check, CHECK_MS);
}
