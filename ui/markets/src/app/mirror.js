// The UI state mirror: every "tovik.markets." key of browser storage is copied to the host
// (ui-state.json) 2 s after the last store write, and a host copy newer than the local one is
// restored at boot, so settings survive a lost web-view storage.
import { api as sharedApi } from "../api.js";
import { onStoreSet as sharedOnStoreSet, PREFIX } from "../store.js";

const SAVED_AT = PREFIX + "_savedAt";
const RESTORED = "tovik.restored";
const DELAY_MS = 2000;

function safe(f, fallback) {
  try {
    return f();
  } catch (_) {
    return fallback;
  }
}

function failedClear(error) {
  return {
    ok: false,
    error,
    message: `The saved copy of your settings could not be cleared (${error}), so it may come back at the next start.`,
  };
}

export function createMirror({
  api = sharedApi,
  host = () => globalThis.__TOVIK_HOST__,
  local = () => globalThis.localStorage,
  session = () => globalThis.sessionStorage,
  reload = () => globalThis.location.reload(),
  now = () => Date.now(),
  onPageHide = (f) => globalThis.addEventListener("pagehide", f),
  // The other window's writes of the shared storage arrive as "storage" events.
  onOtherWindow = (f) => globalThis.addEventListener("storage", f),
  timers = { set: (f, ms) => setTimeout(f, ms), clear: (t) => clearTimeout(t) },
} = {}) {
  let started = false;
  let pending = null;

  const cancel = () => {
    if (pending !== null) timers.clear(pending);
    pending = null;
  };

  // The page's copy: every prefixed key with its text as stored, the mirror's own stamp left out.
  function snapshot() {
    const data = {};
    const s = local();
    for (let i = 0; i < s.length; i++) {
      const key = s.key(i);
      if (key && key.startsWith(PREFIX) && key !== SAVED_AT) data[key] = s.getItem(key);
    }
    return data;
  }

  // The host's copy when it is newer than the local one, else null.
  function newerCopy(copy) {
    const localTime = Number(safe(() => local().getItem(SAVED_AT), null)) || 0;
    if (!copy || copy.ok !== true || !copy.data || typeof copy.data !== "object") return null;
    return Number(copy.saved_at) > localTime + 1000 ? copy : null;
  }

  const asks = () => !!host() && typeof api.uiStateLoad === "function";
  const reloaded = () => safe(() => session().getItem(RESTORED), null) === "1";
  const load = async () => {
    try {
      return await api.uiStateLoad();
    } catch (_) {
      return null;
    }
  };

  // The copy read before the boot asks, taken by the next restore.
  let early = null;
  // Whether the next restore will reload the page, with no effect of its own; that restore takes
  // this read instead of asking the host again.
  function readAhead() {
    if (!asks() || reloaded()) return Promise.resolve(false);
    early = early || load();
    return early.then((copy) => newerCopy(copy) !== null);
  }

  async function restoreIfNeeded() {
    if (!asks()) return false;
    if (reloaded()) {
      safe(() => session().removeItem(RESTORED));
      return false;
    }
    const read = early || load();
    early = null;
    const copy = newerCopy(await read);
    if (!copy) return false;
    const hostTime = Number(copy.saved_at);
    const s = local();
    for (const [key, value] of Object.entries(copy.data)) {
      if (key.startsWith(PREFIX) && key !== SAVED_AT && typeof value === "string") safe(() => s.setItem(key, value));
    }
    safe(() => s.setItem(SAVED_AT, String(hostTime)));
    safe(() => session().setItem(RESTORED, "1"));
    reload();
    return true;
  }

  async function flush() {
    cancel();
    const s = local();
    // No stamp: "Start fresh" wiped the storage and nothing must go back to the host.
    if (safe(() => s.getItem(SAVED_AT), null) === null) return;
    const t = now();
    safe(() => s.setItem(SAVED_AT, String(t)));
    try {
      await api.uiStateSave({ saved_at: t, data: snapshot() });
    } catch (_) {
      // the next flush sends it all again
    }
  }

  // Replaces the host's copy with an empty one. Resolves to {ok: true}, or {ok: false, error,
  // message} so that "Start fresh" can tell the user the old settings would come back.
  async function clear() {
    cancel();
    try {
      const reply = await api.uiStateSave({ saved_at: now(), data: {} });
      if (reply && reply.ok === true) return { ok: true };
      return failedClear(reply && typeof reply.error === "string" && reply.error ? reply.error : "the host did not store it");
    } catch (e) {
      return failedClear((e instanceof Error ? e.message : String(e)) || "no answer");
    }
  }

  function init(onStoreSet = sharedOnStoreSet) {
    if (started || !host() || typeof api.uiStateSave !== "function") return false;
    started = true;
    const s = local();
    if (safe(() => s.getItem(SAVED_AT), null) === null) safe(() => s.setItem(SAVED_AT, String(now())));
    const later = () => {
      cancel();
      pending = timers.set(() => {
        pending = null;
        flush();
      }, DELAY_MS);
    };
    onStoreSet(later);
    onOtherWindow((e) => {
      if (e && typeof e.key === "string" && e.key.startsWith(PREFIX) && e.key !== SAVED_AT) later();
    });
    for (const name of ["quit", "updateInstall"]) {
      const inner = api[name];
      api[name] = async (...args) => {
        await flush();
        return inner.apply(api, args);
      };
    }
    onPageHide((e) => {
      if (!e || !e.persisted) flush();
    });
    return true;
  }

  return { readAhead, restoreIfNeeded, init, flush, clear, snapshot };
}

export const mirror = createMirror();
