// What the two windows say to each other. They share one browser storage and signal only through
// it: a window writes a key, the other hears the "storage" event and reads it. One-shot requests
// carry a time stamp and are honoured only while fresh, then cleared by their reader.
import { api as sharedApi, makeRequestId } from "../api.js";
import { store as sharedStore } from "../store.js";

export const FRESH_MS = 60000;
export const JOBS_KEPT = 40;
export const LINK_LABELS = { ask: "Ask me each time", on: "Always allowed", off: "Off" };
export const NO_DESKTOP = "the Tovik Editor needs the desktop app";

// A request is fresh while its stamp is under a minute old; the editor also takes exactly a minute.
export function isFresh(request, now, { inclusive = false } = {}) {
  if (!request || typeof request !== "object") return false;
  const at = Number(request.at);
  if (!Number.isFinite(at)) return false;
  const age = now - at;
  return inclusive ? age <= FRESH_MS : age < FRESH_MS;
}

const errorText = (e) => (e && typeof e.message === "string" ? e.message : String(e));

export function createLink({
  store = sharedStore,
  api = sharedApi,
  host = () => globalThis.__TOVIK_HOST__,
  now = () => Date.now(),
  win = globalThis,
  newId = makeRequestId,
} = {}) {
  // Takes a one-shot request: the record when it holds `field` and is fresh (the key is cleared),
  // else null, leaving a stale one where it is.
  function take(key, field, opts) {
    const r = store.get(key, null);
    if (!r || typeof r !== "object" || r[field] == null || r[field] === "" || !isFresh(r, now(), opts)) return null;
    store.set(key, null);
    return r;
  }

  async function openEditor(strategy = null, extra = {}) {
    if (strategy != null && strategy !== "") {
      store.set("editorOpen", { ...(extra && typeof extra === "object" ? extra : {}), strategy, at: now() });
    }
    if (!host()) return { ok: false, error: NO_DESKTOP };
    try {
      return await api.openEditor(strategy != null && strategy !== "" ? strategy : null);
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }

  async function launchBot(strategy, symbol, tf) {
    store.set("botLaunch", { strategy, symbol, tf, at: now() });
    if (!host()) return;
    try {
      await api.showMain();
    } catch (_) {
      // the request stays in the store; the trading window reads it when it comes up
    }
  }

  const link = {
    get() {
      const v = store.get("coderLink", "ask");
      return Object.hasOwn(LINK_LABELS, v) ? v : "ask";
    },
    set(value) {
      const v = Object.hasOwn(LINK_LABELS, value) ? value : "ask";
      store.set("coderLink", v);
      return v;
    },
    label: (value) => LINK_LABELS[Object.hasOwn(LINK_LABELS, value) ? value : "ask"],
  };

  const jobs = {
    list() {
      const l = store.get("coderJobs", []);
      return Array.isArray(l) ? l.filter((j) => j && typeof j === "object" && typeof j.id === "string") : [];
    },
    save(list) {
      const kept = (Array.isArray(list) ? list : []).slice(-JOBS_KEPT);
      store.set("coderJobs", kept);
      return kept;
    },
    add({ brief = "", symbol = null, timeframe = null, strategy = null } = {}) {
      const job = { id: newId(), status: "new", at: now(), brief, symbol, timeframe, strategy, summary: "", chat: null, delivered: null, updated: now() };
      jobs.save([...jobs.list(), job]);
      return job;
    },
    update(id, fields) {
      const list = jobs.list();
      const i = list.findIndex((j) => j.id === id);
      if (i < 0) return null;
      list[i] = { ...list[i], ...(fields || {}), id, updated: now() };
      jobs.save(list);
      return list[i];
    },
    get: (id) => jobs.list().find((j) => j.id === id) || null,
  };

  // Calls back with the job list when another window changes it, when this window gains the
  // focus, and once shortly after registering. Returns the remover.
  function onJobs(callback) {
    const call = () => callback(jobs.list());
    const onStorage = (e) => {
      if (e && typeof e.key === "string" && e.key.endsWith(".coderJobs")) call();
    };
    win.addEventListener("storage", onStorage);
    win.addEventListener("focus", call);
    const timer = setTimeout(call, 600);
    return () => {
      clearTimeout(timer);
      win.removeEventListener("storage", onStorage);
      win.removeEventListener("focus", call);
    };
  }

  return { openEditor, launchBot, link, jobs, onJobs, take };
}

const shared = createLink();
export const { openEditor, launchBot, link, jobs, onJobs, take } = shared;
