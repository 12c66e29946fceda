// The page's diagnostics log, kept in memory while the page lives: recent assistant calls, tool
// steps and errors, for feedback and crash reports.
const cut = (text, n) => {
  const s = String(text ?? "");
  return s.length > n ? `${s.slice(0, n - 1)}…` : s;
};
const json = (v, n) => {
  try {
    return cut(JSON.stringify(v) ?? "", n);
  } catch (_) {
    return cut(String(v), n);
  }
};
const keep = (list, item, n) => {
  list.push(item);
  if (list.length > n) list.splice(0, list.length - n);
};

export const diag = {
  started: new Date().toISOString(),
  calls: [],
  steps: [],
  errors: [],
  onError: null,
  installed: false,

  // Records every assistant call of `api`; listens to the window's errors.
  init(api) {
    if (this.installed) return;
    this.installed = true;
    const call = api.ai;
    api.ai = async (task, vars, messages, options = {}) => {
      const at = Date.now();
      const asked = options.model || "default";
      try {
        const r = await call(task, vars, messages, options);
        this.call({ at, task, asked, r });
        return r;
      } catch (e) {
        this.call({ at, task, asked, r: { ok: false, error: e && e.message ? e.message : String(e) } });
        throw e;
      }
    };
    if (typeof addEventListener === "function") {
      addEventListener("error", (e) => this.error(e.error && e.error.stack ? e.message : `${e.message} (${e.filename}:${e.lineno}:${e.colno})`, "window", e.error && e.error.stack));
      addEventListener("unhandledrejection", (e) => this.error(e.reason && e.reason.message ? e.reason.message : String(e.reason), "promise", e.reason && e.reason.stack));
    }
  },

  call({ at, task, asked, r }) {
    const o = r || {};
    keep(
      this.calls,
      {
        at: new Date(at).toISOString(),
        task,
        asked,
        answered: o.model ?? null,
        ms: Date.now() - at,
        ok: o.ok === true,
        wire: o.wire ?? null,
        cut_off: o.cut_off ?? null,
        stopped: !!o.stopped,
        error: o.error ? cut(o.error, 400) : null,
        tools: Array.isArray(o.tool_calls) ? o.tool_calls.map((c) => c && c.function && c.function.name).filter(Boolean) : [],
      },
      40,
    );
  },

  step(where, s) {
    if (!s || s.phase === "start") return;
    const out = s.out || {};
    keep(
      this.steps,
      { at: new Date().toISOString(), where, name: s.name, args: json(s.args, 600), ok: !(out.error || out.denied || out.ok === false), out: json(s.out, 900), ms: s.ms ?? null, repeat: !!s.repeat },
      120,
    );
  },

  error(msg, where = "app", stack) {
    keep(this.errors, { at: new Date().toISOString(), where, msg: cut(msg, 400) }, 40);
    if (typeof this.onError === "function") this.onError(where, msg, stack);
  },
};
