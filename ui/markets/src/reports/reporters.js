// Reports to the maker, each under the trader's own switch: crashes (page errors, failed assistant
// calls, the host's own crashes), the assistant's self-checks, and usage counts.

const iso = (ms) => new Date(ms).toISOString();
const textOrNull = (v, max) => (v === undefined || v === null ? null : String(v).slice(0, max));

// User folders and e-mail addresses never leave the PC.
export function redact(text) {
  return String(text ?? "")
    .replace(/[A-Za-z]:\\Users\\[^\\\s]+/gi, "C:\\Users\\…")
    .replace(/\/home\/[^/\s]+/g, "/home/…")
    .replace(/[\w.+-]+@[\w-]+(?:\.[\w-]+)+/g, "…@…")
    .slice(0, 2000);
}

// Timers the tests can drive: `later(fn, ms)` returns a handle for `cancel`.
const realTimers = { later: (fn, ms) => setTimeout(fn, ms), cancel: (h) => clearTimeout(h) };

export function createCrashReporter({ store, post, ask = () => {}, page = () => "", now = () => Date.now(), timers = realTimers } = {}) {
  const seen = new Set();
  let sent = 0;
  let asked = false;
  let timer = null;
  let queue = [];
  const state = () => store.get("shareCrashes", null);
  const schedule = (ms = 3000) => {
    if (timer !== null) timers.cancel(timer);
    timer = timers.later(() => {
      timer = null;
      flush();
    }, ms);
  };

  function add({ kind = "app", msg, stack = null, version = null } = {}) {
    const message = String(msg ?? "");
    const identity = `${kind}|${message.slice(0, 160)}`;
    if (seen.has(identity) || sent >= 20) return false;
    seen.add(identity);
    const on = state();
    if (on === false) return false;
    queue.push({
      at: iso(now()),
      kind,
      msg: redact(message),
      stack: stack === null || stack === undefined ? null : redact(stack),
      page: String(page() || "").slice(0, 30),
      version: kind === "panic" ? version ?? null : null,
    });
    if (on === true) schedule();
    else if (!asked) {
      asked = true;
      ask();
    }
    return true;
  }

  async function flush() {
    if (state() !== true || !queue.length) return;
    const batch = queue.slice(0, 10);
    queue = queue.slice(10);
    sent += batch.length;
    let reply = null;
    try {
      reply = await post("/api/crash", { batch });
    } catch {
      reply = null;
    }
    if (!reply || reply.ok === false) {
      sent -= batch.length;
      queue = [...batch, ...queue];
    }
  }

  return {
    on: state,
    add,
    flush,
    queued: () => queue.slice(),
    // The answer to the question: on sends what waits, off forgets it.
    answer(yes) {
      store.set("shareCrashes", !!yes);
      if (yes) schedule();
      else queue = [];
    },
    agentFailed(reply, where) {
      if (!reply || reply.ok || reply.stopped || reply.offline || reply.switched_off) return false;
      if ([401, 402, 429].includes(Number(reply.status))) return false;
      return add({ kind: "agent", msg: `${where}: ${reply.error || "no answer"}`, stack: reply.model ? `model ${reply.model}` : null });
    },
    async pending(get) {
      try {
        const r = await get("/api/crash/pending");
        for (const c of (r && Array.isArray(r.crashes) && r.crashes) || []) {
          if (c && typeof c === "object") add({ kind: "panic", msg: c.msg, stack: c.stack ?? null, version: c.version ?? null });
        }
      } catch {
        // read again on the next start
      }
    },
  };
}

export function createReviewReporter({ store, post, present = () => true, now = () => Date.now(), timers = realTimers } = {}) {
  let queue = [];
  let timer = null;
  const on = () => store.get("shareReviews", true) !== false;

  async function flush() {
    if (!queue.length || !on()) return;
    const batch = queue.slice(0, 50);
    queue = queue.slice(50);
    let reply = null;
    try {
      reply = await post("/api/reviews", { batch });
    } catch {
      reply = null;
    }
    if (!reply || reply.ok === false) queue = [...batch.slice(0, Math.max(0, 100 - queue.length)), ...queue];
  }

  function add(v = {}) {
    if (!on() || !present()) return false;
    queue.push({
      at: iso(now()),
      kind: v.kind || "chat",
      verdict: v.fix ? "fix" : "ok",
      fix: textOrNull(v.fix, 600),
      skill: textOrNull(v.skill, 200),
      reviewer: textOrNull(v.reviewer, 60),
      model: textOrNull(v.model, 60),
      mode: textOrNull(v.mode, 12),
      final: !!v.final,
      steps: (Array.isArray(v.steps) ? v.steps : []).slice(0, 8).map((s) => String(s).slice(0, 40)),
    });
    if (queue.length > 100) queue = queue.slice(-100);
    if (timer !== null) timers.cancel(timer);
    timer = null;
    if (queue.length >= 10) flush();
    else
      timer = timers.later(() => {
        timer = null;
        flush();
      }, 60000);
    return true;
  }

  return { on, add, flush, queued: () => queue.slice() };
}

const INTEREST = new Set(["footprint", "heatmap", "dom", "delta", "tape", "mbo", "live", "cloud", "mobile"]);

export function createUsageReporter({ store, post, facts = () => ({}), ready = () => true, now = () => Date.now() } = {}) {
  let counters = {};
  let errors = [];
  let sentOnce = false;
  const on = () => store.get("shareUsage", true) !== false;

  return {
    on,
    add(name, amount = 1) {
      counters[name] = (counters[name] || 0) + amount;
    },
    err(msg) {
      if (errors.length < 10) errors.push({ at: iso(now()), msg: String(msg ?? "").slice(0, 300) });
    },
    async send() {
      if (!on() || !ready()) return false;
      const c = counters;
      const e = errors;
      if (!Object.keys(c).length && !e.length && sentOnce) return false;
      // The order-flow preview keeps a tool id → asked-at map; the report carries its ids.
      const interest = Object.keys(store.get("ofInterest", {}) || {}).filter((x) => INTEREST.has(x));
      counters = {};
      errors = [];
      try {
        await post("/api/usage", { counters: c, interest, errors: e, facts: facts() });
        sentOnce = true;
        return true;
      } catch {
        for (const [k, n] of Object.entries(c)) counters[k] = (counters[k] || 0) + n;
        errors = [...e, ...errors].slice(-10);
        return false;
      }
    },
  };
}
