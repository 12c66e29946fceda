// Cloud sync on the page: each kind is read from the cloud, merged three ways with the local copy and
// the last copy both sides agreed on, saved here, and written back under the revision it was read at.
// The host only relays; every decision is made here. Hooks keep it free of the DOM for the tests.
import { canonical, KINDS, mergeKind } from "./merge.js";

export const SYNC_KINDS = ["strategies", "indicators", "memory", "journal", "layouts", "library"];
export const FIRST_RUN_MS = 6000;
export const EVERY_MS = 180000;

const list = (v) => (Array.isArray(v) ? v : []);
const object = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// The text a kind's copy is compared by. A list is compared as its items by key, not in its order:
// the merge puts local items first, so two PCs holding the same items in another order would
// otherwise each write on every run.
function contentOf(kind, data) {
  const k = KINDS[kind];
  if (!k || !k.list || !Array.isArray(data)) return canonical(data ?? null);
  const keyed = data.filter((i) => i && typeof i === "object").map((i) => [String(k.key(i) ?? ""), i]);
  keyed.sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
  return canonical(keyed);
}

// Where each kind lives on the page and how a merged copy is written back. `S` is the page state
// for the kinds the page keeps in memory as well.
export function pageSources({ store, S = null, emit = () => {} }) {
  const keep = (key, value, announce) => {
    store.set(key, value);
    if (S && (key === "strategies" || key === "tradeNotes")) S[key] = value;
    if (announce) emit(announce);
  };
  return {
    strategies: {
      read: () => list(S ? S.strategies : store.get("strategies", [])),
      write: (data) => keep("strategies", list(data), "strategies"),
    },
    indicators: { read: () => list(store.get("customInds", [])), write: (data) => keep("customInds", list(data).slice(-40)) },
    memory: {
      read: () => list(store.get("tovikNotes", [])),
      write: (data) => keep("tovikNotes", [...list(data)].sort((a, b) => (a.at || 0) - (b.at || 0)).slice(-80)),
    },
    journal: {
      read: () => object(S ? S.tradeNotes : store.get("tradeNotes", {})),
      write: (data) => keep("tradeNotes", object(data), "journal"),
    },
    layouts: { read: () => object(store.get("workspaces", {})), write: (data) => keep("workspaces", object(data)) },
    library: { read: () => store.get("library", null), write: (data) => keep("library", data, "library") },
  };
}

// `sync` is the API client's call (null without a host); `project` the active project's id.
export function createCloudSync({ sync, store, sources, emit = () => {}, project = () => "default", now = () => Date.now(), timers = globalThis }) {
  let running = false;

  const status = () => store.get("syncStatus", null);
  const on = () => store.get("cloudSync", false) === true;

  // One kind, at most two attempts; answers the error text, or "" when it is in step.
  async function syncKind(kind, bases) {
    const src = sources[kind];
    for (let attempt = 0; attempt < 2; attempt++) {
      const read = await sync({ kind });
      if (!read || read.ok !== true) return (read && read.error) || "no answer";
      const base = bases[kind] ? bases[kind].data ?? null : null;
      const local = src.read();
      const cloud = read.data ?? null;
      const merged = mergeKind(kind, base, local, cloud);
      const text = contentOf(kind, merged);
      if (text !== contentOf(kind, local)) src.write(merged);
      if (text === contentOf(kind, cloud)) {
        bases[kind] = { rev: read.rev, data: merged };
        return "";
      }
      const put = await sync({ kind, put: true, base_rev: read.rev, data: merged });
      if (put && put.ok === true) {
        bases[kind] = { rev: put.rev, data: merged };
        return "";
      }
      if (!put || put.status !== 409) return (put && put.error) || "not saved";
    }
    // Changed on another PC twice while this run wrote: the old base stays for the next run.
    return `${kind} changed on another PC meanwhile; it syncs on the next run`;
  }

  async function run() {
    if (!on() || running || !sync) return status();
    running = true;
    let error = "";
    const bases = object(store.get("syncBase", {}));
    try {
      for (const kind of SYNC_KINDS) {
        if (kind === "memory" && project() !== "default") continue;
        const e = await syncKind(kind, bases);
        if (e) error = e;
      }
    } catch (e) {
      error = (e && e.message) || String(e);
    } finally {
      running = false;
    }
    store.set("syncBase", bases);
    const s = { at: now(), ok: !error, error: error || null };
    store.set("syncStatus", s);
    emit("sync", s);
    return s;
  }

  let started = false;
  function init() {
    if (started) return;
    started = true;
    timers.setTimeout(() => {
      run();
      timers.setInterval(run, EVERY_MS);
    }, FIRST_RUN_MS);
  }

  return { status, on, init, run, get running() {
    return running;
  } };
}

// The account menu's "Cloud sync" line for a status.
export function syncLine(isOn, s) {
  if (!isOn) return "Off: strategies, layouts and notes stay on this PC";
  if (!s) return "Not synced yet";
  if (s.ok) {
    const d = new Date(s.at);
    return `Last synced ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  }
  return `Last try failed: ${s.error || "no answer"}`;
}
