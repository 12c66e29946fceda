// Loops (set by the trader with /loop) and jobs (set by the assistant with keep_working): tasks
// that wake a conversation on a timer while the page runs. The list persists under "loops".
import { esc } from "../store.js";

const MAX = 8;
const MIN = 60000;
const DAY = 86400000;
const UNITS = { s: 1000, sec: 1000, secs: 1000, second: 1000, seconds: 1000, m: 60000, min: 60000, mins: 60000, minute: 60000, minutes: 60000, h: 3600000, hr: 3600000, hrs: 3600000, hour: 3600000, hours: 3600000 };

export function everyText(ms) {
  if (ms % 3600000 === 0) return `${ms / 3600000} h`;
  if (ms % 60000 === 0) return `${ms / 60000} min`;
  return `${Math.round(ms / 1000)} s`;
}
const hhmm = (ms) => new Date(ms).toISOString().slice(11, 16);

// "<number><unit> <task>", the unit minutes when none; else 10 minutes and the whole text.
export function readLoopArgument(arg) {
  const a = String(arg).trim();
  const m = /^(\d+(?:\.\d+)?)(?:\s*([a-z]+)\b)?\s*([\s\S]*)$/i.exec(a);
  if (!m) return { ms: 600000, text: a };
  const unit = m[2] ? UNITS[m[2].toLowerCase()] : undefined;
  if (m[2] && !unit) return { ms: Math.round(Number(m[1]) * 60000), text: `${m[2]} ${m[3]}`.trim() };
  return { ms: Math.round(Number(m[1]) * (unit || 60000)), text: m[3].trim() };
}

export function createLoops({ store, busy, available, run, notice, revive = () => true, now = () => Date.now(), startWizard = null }) {
  const timers = new Map(); // id -> interval handle
  let list = [];

  const save = () => store.set("loops", list.map(({ id, ms, text, runs, sid, until, job }) => ({ id, ms, text, runs, sid, until, job })));
  const nextId = () => (list.length ? Math.max(...list.map((t) => t.id)) + 1 : 1);
  const end = (t, text) => {
    clearInterval(timers.get(t.id));
    timers.delete(t.id);
    list = list.filter((x) => x !== t);
    save();
    if (text) notice(`✓ ${text}`, t.sid);
  };

  function tick(t) {
    if (t.until && now() > t.until) return end(t, `Job ${t.id} finished: its time is up.`);
    if (busy(t.sid) || !available()) return;
    if (t.sid && !revive(t.sid)) return end(t, "");
    t.runs += 1;
    save();
    const every = everyText(t.ms);
    if (t.job) {
      notice(`↻ Job ${t.id} · check ${t.runs} · every ${every}${t.until ? ` until ${hhmm(t.until)} UTC` : ""}`, t.sid);
      run(
        `[Job ${t.id}, check ${t.runs}] ${t.text}\n\n(This is your own scheduled check on the job the trader gave you. Work it now: read what changed, act at your Trader level (orders go out at once at Auto and Free), manage your open trades. Then say in one or two lines what you did or why you waited. When the job is done, call stop_working.)`,
        t.sid,
      );
    } else {
      notice(`↻ Loop ${t.id} · run ${t.runs} · every ${every}: ${t.text}`, t.sid);
      run(`${t.text}\n\n(Repeating task, run ${t.runs}, every ${every}. ${t.runs > 1 ? "Say only what changed since the last run, briefly; if nothing changed, say so in one line." : "Do it fully this first time."})`, t.sid);
    }
  }

  function begin(t, firstIn) {
    list.push(t);
    save();
    const start = () => timers.set(t.id, setInterval(() => tick(t), t.ms));
    if (firstIn !== null) {
      const first = setTimeout(() => {
        if (timers.get(t.id) !== first) return;
        tick(t);
        if (list.includes(t)) start();
      }, firstIn);
      timers.set(t.id, first);
    } else start();
  }

  const api = {
    list: () => list.slice(),
    jobs: () => list.filter((t) => t.job).map((t) => ({ id: t.id, text: t.text, sid: t.sid, runs: t.runs, until: t.until, every: everyText(t.ms) })),
    stopJob(id) {
      const t = list.find((x) => x.job && x.id === Number(id));
      if (!t) return false;
      end(t, `Job ${t.id} stopped by you.`);
      return true;
    },
    restore() {
      const kept = store.get("loops", []);
      for (const t of Array.isArray(kept) ? kept : []) {
        if (!t || !(Number(t.ms) >= MIN) || typeof t.text !== "string" || !t.text || list.some((x) => x.id === t.id)) continue;
        begin({ id: Number(t.id), ms: Number(t.ms), text: t.text, runs: Number(t.runs) || 0, sid: t.sid ?? null, until: t.until ?? null, job: t.job === true || undefined }, null);
      }
    },
    keepWorking(a = {}, sid = null) {
      const minutes = Number.isFinite(Number(a.every_minutes)) && a.every_minutes !== null && a.every_minutes !== "" ? Math.min(240, Math.max(1, Math.round(Number(a.every_minutes)))) : 10;
      const text = String(a.job ?? "").trim().slice(0, 600);
      if (text.length < 8) return { error: "job: say the job in a sentence (what to do on each check)" };
      for (const t of list.filter((x) => x.job && x.sid === sid)) end(t, "");
      if (list.length >= MAX) return { error: "eight loops and jobs are running already; the trader stops one with /loop stop" };
      const hours = Number(a.for_hours);
      const until = hours > 0 ? now() + Math.min(72, hours) * 3600000 : null;
      const t = { id: nextId(), ms: minutes * 60000, text, runs: 0, sid, until, job: true };
      begin(t, t.ms);
      return {
        started: true,
        job: t.id,
        every_minutes: minutes,
        until_utc: until ? new Date(until).toISOString().slice(0, 16) : "until stopped",
        note: "You are woken in this chat on each check. Do the first step of the job now, in this answer; do not wait for the first check.",
      };
    },
    stopWorking(sid = null) {
      const mine = list.filter((t) => t.job && t.sid === sid);
      for (const t of mine) end(t, "");
      return { stopped: mine.length };
    },
    // The chat command; the answer is HTML with every task text escaped.
    command(arg, sid = null) {
      const a = String(arg ?? "").trim();
      if (!a) {
        if (!list.length) return "No loops running. Start one like: <b>/loop 15m check gold and draw today's levels</b>";
        const rows = list.map(
          (t) =>
            `#${t.id} · ${t.job ? "job" : "loop"} · every ${everyText(t.ms)}${t.until ? ` until ${hhmm(t.until)} UTC` : ""} · ${t.runs} ${t.runs === 1 ? "run" : "runs"} · ${esc(t.text)}`,
        );
        return `<b>Your loops and jobs</b><br>${rows.join("<br>")}<br>/loop stop 2 ends one, /loop stop ends all.`;
      }
      const stop = /^(?:stop|off|end|cancel)\b\s*#?\s*(\d+)?/i.exec(a);
      if (stop) {
        if (!list.length) return "No loops running.";
        if (stop[1]) {
          const t = list.find((x) => x.id === Number(stop[1]));
          if (!t) return "No loops running.";
          end(t, "");
          return `Stopped loop ${t.id}.`;
        }
        for (const t of list.slice()) end(t, "");
        return "Stopped every loop.";
      }
      if (!/^\d/.test(a)) {
        if (typeof startWizard !== "function") return "Strategy loops are not available here.";
        startWizard(a);
        return "Set up the loop in the card that opened: which way it trades, the goal, and the never-seen 30% that judges it.";
      }
      const { ms, text } = readLoopArgument(a);
      if (!(ms >= MIN && ms <= DAY)) return "A loop runs every 1 minute to 24 hours.";
      if (list.length >= MAX) return "Eight loops and jobs are running already. Stop one first (/loop stop 1).";
      if (!available()) return "Loops need Tovik: sign in first.";
      const t = { id: nextId(), ms, text: (text || a).slice(0, 600), runs: 0, sid, until: null };
      begin(t, 50);
      return `Loop ${t.id} on: every ${everyText(ms)}, while Tovik Markets runs (closing the window keeps it in the tray). /loop lists them, /loop stop ${t.id} ends it.`;
    },
  };
  return api;
}
