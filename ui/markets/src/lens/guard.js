// The Lens guard of coded rigs: a flat rig sits out while its market reads choppy or conditions
// read poor, and runs again once the reason is gone. A rig the user resumed is left alone until
// the reason has gone once. Its switches and state per rig live in the store under "lensGuard".
import { html } from "../kit/markup.js";

const SLOT = 900;
export const FIRST_MS = 15000;
export const EVERY_MS = 60000;
export const REASONS = { chop: "choppy market", poor: "conditions are poor" };

const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// The reason a reading gives a rig with its switches, or null.
export function reasonOf(reading, { chop, poor }) {
  const res = (reading && reading.ok && reading.results) || {};
  if (chop && res.regime && res.regime.ok && res.regime.call === "chop") return REASONS.chop;
  if (poor && res.odds && res.odds.ok && res.odds.poor) return REASONS.poor;
  return null;
}

const flat = (rig) => {
  const open = rig.open;
  if (Array.isArray(open)) return open.length === 0;
  return !(Number(open) > 0);
};

// `lens`: the Lens client; `rigs()`: the account's rigs (`id`, `name`, `symbol`, `running`,
// `open`); `desk(command)`: the desk's reply; `store`, `toast(text, kind, ms)`, `now()`.
export function createLensGuard({ lens, rigs, desk, store, toast = () => {}, now = () => Date.now() }) {
  const readings = new Map(); // "symbol|slot" → a reading's promise, shared by the rigs
  let running = null;

  const all = () => obj(store.get("lensGuard", {}));
  const readOf = (symbol) => {
    const slot = Math.floor(now() / 1000 / SLOT) * SLOT;
    for (const key of readings.keys()) if (!key.endsWith(`|${slot}`)) readings.delete(key);
    const key = `${symbol}|${slot}`;
    if (!readings.has(key)) readings.set(key, Promise.resolve(lens.read(symbol)).catch((e) => ({ ok: false, error: (e && e.message) || "no answer" })));
    return readings.get(key);
  };

  async function pass() {
    await lens.models();
    if (!lens.ready) return;
    const list = (rigs() || []).filter((r) => r && typeof r.id === "string");
    for (const rig of list) {
      const g = obj(all()[rig.id]);
      if (!g.chop && !g.poor) continue;
      const reading = await readOf(rig.symbol);
      if (!reading || reading.ok !== true) continue;
      const reason = reasonOf(reading, g);
      const next = { ...g };
      const on = rig.running !== false;
      if (next.paused && on) {
        // The user resumed it.
        next.paused = false;
        next.hold = !!reason;
        next.why = null;
      }
      if (next.hold) {
        if (!reason) next.hold = false;
      } else if (reason && on && flat(rig)) {
        const reply = await desk({ cmd: "bot_pause", bot: rig.id, running: false });
        if (reply && reply.ok === true) {
          next.paused = true;
          next.why = reason;
          toast(`${rig.name || rig.id} sits out: Lens says ${reason} on ${rig.symbol}.`, "", 4000);
        }
      } else if (!reason && next.paused && !on) {
        const reply = await desk({ cmd: "bot_pause", bot: rig.id, running: true });
        if (reply && reply.ok === true) {
          toast(`${rig.name || rig.id} is back: Lens no longer says ${next.why || "sit out"}.`, "", 4000);
          next.paused = false;
          next.why = null;
        }
      }
      // The switches may have changed while the desk answered: only the guard's own fields go back.
      const latest = all();
      store.set("lensGuard", { ...latest, [rig.id]: { ...obj(latest[rig.id]), paused: !!next.paused, hold: !!next.hold, why: next.why || null } });
    }
  }

  const guard = {
    // One pass over the rigs; a pass still running is shared.
    tick() {
      if (!running) running = pass().finally(() => (running = null));
      return running;
    },
    // The guard's part of a rig card.
    html(rig) {
      const g = obj(all()[rig.id]);
      const box = (key, label) => html`<label class="lens-guard-sw"><input type="checkbox" data-lens-guard="${key}" data-rig="${rig.id}"${g[key] ? html` checked` : ""}> ${label}</label>`;
      let status = "";
      if (!lens.ready) status = "Install Lens models first (Tovik Lens page)";
      else if (g.paused && g.why) status = `Paused by Lens: ${g.why}`;
      else if (g.hold) status = "You resumed it; the guard waits for the next change";
      return html`<div class="lens-guard"><div class="lens-guard-head">Lens guard</div>${box("chop", "Sit out choppy markets")}${box("poor", "Sit out poor conditions")}${status ? html`<div class="lens-guard-status">${status}</div>` : ""}</div>`;
    },
    // A switch of a rig ("chop" or "poor") turned on or off.
    change(rigId, key, value) {
      if (!REASONS[key] || typeof rigId !== "string") return;
      const cur = all();
      store.set("lensGuard", { ...cur, [rigId]: { ...obj(cur[rigId]), [key]: !!value } });
    },
    // The first pass after 15 s, then one every 60 s; returns the stop.
    start(timers = globalThis) {
      let every = null;
      const first = timers.setTimeout(() => {
        guard.tick();
        every = timers.setInterval(() => guard.tick(), EVERY_MS);
      }, FIRST_MS);
      return () => {
        timers.clearTimeout(first);
        if (every !== null) timers.clearInterval(every);
      };
    },
  };
  return guard;
}
