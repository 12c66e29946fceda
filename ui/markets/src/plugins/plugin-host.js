// Plug-ins: small pages the trader or the assistant writes, run in sealed frames that the host
// stages once. The page answers a fixed set of read requests over messages; nothing a frame asks
// can trade, change a setting or reach the network.

export const KINDS = { tile: "Tile", start: "Start screen", chart: "Chart marks" };
export const LIMITS = { plugins: 30, versions: 8, code: 40000, name: 60, desc: 200, message: 200000, rate: 40, ratePer: 1000, trialMs: 2000, levels: 12 };
const REQS = new Set(["quote", "bars", "positions", "account", "calendar", "news", "chart", "draw", "notify", "idea", "height", "ready", "error"]);
const BAR_TFS = new Set(["M1", "M5", "M15", "M30", "H1", "H4", "D1"]);
const FRAME_POLICY = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:";

// The value as text with the control characters but tab and line feed removed, cut to `max`.
export function clean(value, max = Infinity) {
  const s = value === null || value === undefined ? "" : String(value);
  return s.replace(/[\u0000-\u0008\u000B-\u001F]/g, "").slice(0, max);
}

const num = (v) => (typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN);
const orNull = (v) => (v === undefined || v === null ? null : v);

// The file name an export is saved under.
export function exportName(name) {
  return `${String(name).replace(/[^A-Za-z0-9_-]+/g, "-")}.tovik-plugin.json`;
}

// The frame's whole document: the bridge, then the plug-in's code as an async function body.
export function buildPluginPage(code, theme) {
  const light = theme === "light";
  const colours = light ? "color:#0f172a;background:#ffffff;color-scheme:light" : "color:#e8ebf5;background:#07080f;color-scheme:dark";
  const body = String(code).replace(/<\/(script)/gi, "<\\/$1");
  const page = `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}"><style>html,body{margin:0;font:13px/1.45 Inter,system-ui,sans-serif;${colours}}*,*::before,*::after{box-sizing:border-box}</style>
<script>(() => {
  const pending = new Map();
  let counter = 0;
  const post = (m) => parent.postMessage(m, "*");
  // A line of the plug-in's own code: the browser's stack counts lines of this whole document.
  const FIRST = __FIRST_LINE__;
  const lineOf = (e) => {
    const m = e && typeof e.stack === "string" ? /:(\\d+):\\d+\\)?\\s*(?:\\n|$)/.exec(e.stack) : null;
    const n = m ? Number(m[1]) - FIRST + 1 : null;
    return n !== null && n >= 1 ? n : null;
  };
  const report = (message, line) => post({ req: "error", args: { message: String(message), line: line ?? null } });
  addEventListener("message", (e) => {
    if (e.source !== parent) return;
    const m = e.data;
    if (!m || typeof m !== "object") return;
    if (m.ev === "tick") {
      if (typeof window.onTick === "function") {
        try { window.onTick(m.data); } catch (err) { report(err && err.message ? err.message : err, lineOf(err)); }
      }
      return;
    }
    const p = pending.get(m.re);
    if (!p) return;
    pending.delete(m.re);
    clearTimeout(p.timer);
    if ("error" in m) p.reject(new Error(String(m.error)));
    else p.resolve(m.data);
  });
  const ask = (req, args) => new Promise((resolve, reject) => {
    const id = ++counter;
    const timer = setTimeout(() => { pending.delete(id); reject(new Error(req + ": no answer")); }, 8000);
    pending.set(id, { resolve, reject, timer });
    post({ req, args, id });
  });
  window.onerror = (message, source, line, col, err) => { report(message, lineOf(err) ?? (line >= FIRST ? line - FIRST + 1 : null)); };
  addEventListener("unhandledrejection", (e) => {
    const r = e.reason;
    report(r && r.message ? r.message : r, lineOf(r));
  });
  window.tovik = Object.freeze({
    quote: (symbol) => ask("quote", { symbol }),
    bars: (symbol, tf, count) => ask("bars", { symbol, tf, count }),
    positions: () => ask("positions"),
    account: () => ask("account"),
    calendar: () => ask("calendar"),
    chart: () => ask("chart"),
    news: (query) => ask("news", { query }),
    draw: (levels) => ask("draw", { levels }),
    notify: (text) => ask("notify", { text }),
    idea: (order) => ask("idea", order),
    error: (err) => report(err && err.message ? err.message : err, lineOf(err)),
  });
  new ResizeObserver(() => post({ req: "height", args: { h: document.documentElement.scrollHeight } })).observe(document.documentElement);
  post({ req: "ready" });
})();</script></head><body>
<script>(async () => {
`;
  const tail = `
})().catch((err) => tovik.error(err));</script></body></html>`;
  return page.replace("__FIRST_LINE__", String(page.split("\n").length)) + body + tail;
}

// The answer to one request of a frame, from the page's hooks. Throws a sentence for a failure.
export async function answerPluginRequest(req, args, hooks) {
  const a = args && typeof args === "object" ? args : {};
  switch (req) {
    case "quote": {
      const symbol = hooks.resolve ? hooks.resolve(a.symbol) : null;
      const q = symbol && hooks.quote ? hooks.quote(symbol) : null;
      return q ? { symbol, bid: q.bid, ask: q.ask } : null;
    }
    case "bars": {
      const symbol = hooks.resolve ? hooks.resolve(a.symbol) : null;
      if (!symbol) throw new Error("unknown market");
      const n = num(a.count);
      const count = Math.min(500, Math.max(1, !n || Number.isNaN(n) ? 100 : Math.floor(n)));
      const tf = BAR_TFS.has(a.tf) ? a.tf : "H1";
      const rows = (await hooks.bars(symbol, tf)) || [];
      return rows.slice(-count).map((r) => r.slice(0, 6));
    }
    case "positions":
      return ((hooks.account && hooks.account()) || {}).positions?.map((p) => ({ ticket: p.ticket, symbol: p.symbol, side: p.side, volume: p.volume, entry: p.entry, sl: orNull(p.sl), tp: orNull(p.tp), pnl: p.pnl })) || [];
    case "account": {
      const acc = (hooks.account && hooks.account()) || {};
      return {
        equity: orNull(acc.equity),
        balance: orNull(acc.balance),
        today: acc.day_start !== undefined && acc.day_start !== null ? (acc.equity || 0) - acc.day_start : null,
        open: (acc.positions || []).length,
        currency: orNull(acc.currency),
        demo: hooks.demo ? hooks.demo() !== false : true,
      };
    }
    case "calendar":
      return ((hooks.calendar && hooks.calendar()) || []).slice(0, 100).map((e) => ({ name: e.name, time: e.time }));
    case "news":
      return hooks.news ? await hooks.news(clean(a.query, 80)) : [];
    case "chart":
      return hooks.active ? hooks.active() : { symbol: null, timeframe: null };
    case "draw": {
      const levels = (Array.isArray(a.levels) ? a.levels : [])
        .slice(0, LIMITS.levels)
        .map((l) => ({ price: num(l && l.price), label: clean(l && l.label, 40) }))
        .filter((l) => Number.isFinite(l.price) && l.price > 0);
      return hooks.draw(levels);
    }
    case "notify":
      return hooks.notify(clean(a.text, 200));
    case "idea":
      return hooks.idea({
        symbol: clean(a.symbol, 20),
        side: a.side === "sell" ? "sell" : "buy",
        sl: num(a.sl),
        tp: a.tp === undefined || a.tp === null ? null : num(a.tp),
        reason: clean(a.reason, 200) || "from a plugin",
      });
    default:
      throw new Error(`${clean(req, 20)} is not something a plugin can ask for`);
  }
}

// One plug-in host over a store, an event bus and a document. `win` is the page's window whose
// messages the bridge reads.
export function createPluginHost({ store, emit = () => {}, now = () => Date.now(), uid, doc = globalThis.document, win = globalThis.window, wait = (ms) => new Promise((r) => setTimeout(r, ms)) } = {}) {
  const frames = new Map();
  let hooks = {};
  const newId = uid || (() => "pl_" + Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join(""));

  const list = () => {
    const l = store.get("plugins", []);
    return Array.isArray(l) ? l : [];
  };
  const write = (l) => {
    store.set("plugins", l.slice(0, LIMITS.plugins));
    emit("plugins");
  };
  const get = (id) => list().find((p) => p.id === id) || null;

  function save({ id, name, kind, description, code } = {}) {
    const nm = clean(name, LIMITS.name).trim();
    const src = code === undefined || code === null ? "" : String(code);
    if (!nm) return { ok: false, error: "name is required" };
    if (!KINDS[kind]) return { ok: false, error: "kind must be tile, start or chart" };
    if (!src.trim()) return { ok: false, error: "code is empty" };
    if (src.length > LIMITS.code) return { ok: false, error: `code is ${src.length} characters; ${LIMITS.code} at most` };
    const all = list();
    const lower = nm.toLowerCase();
    // The id wins; a name only finds a plug-in when no id is given, and never takes another's.
    let at = id ? all.findIndex((p) => p.id === id) : -1;
    const named = all.findIndex((p) => String(p.name).toLowerCase() === lower);
    if (at >= 0 && named >= 0 && named !== at) return { ok: false, error: `another plugin is called ${nm}` };
    if (at < 0 && !id) at = named;
    if (at < 0 && named >= 0) return { ok: false, error: `another plugin is called ${nm}` };
    const t = now();
    const desc = clean(description, LIMITS.desc);
    if (at >= 0) {
      const old = all[at];
      const v = Math.max(0, ...old.versions.map((x) => x.v)) + 1;
      const plugin = { ...old, name: nm, kind, desc: desc || old.desc, versions: [{ v, code: src, at: t }, ...old.versions].slice(0, LIMITS.versions), cur: v, at: t };
      all[at] = plugin;
      write(all);
      return { ok: true, plugin, version: v, created: false };
    }
    if (all.length >= LIMITS.plugins) return { ok: false, error: `${LIMITS.plugins} plugins at most` };
    const plugin = { id: newId(), name: nm, kind, desc, versions: [{ v: 1, code: src, at: t }], cur: 1, on: false, at: t };
    write([plugin, ...all]);
    return { ok: true, plugin, version: 1, created: true };
  }

  function update(id, fn) {
    const all = list();
    const i = all.findIndex((p) => p.id === id);
    if (i < 0) return false;
    const next = fn(all[i]);
    if (!next) return false;
    all[i] = next;
    write(all);
    return true;
  }

  const codeOf = (p, v) => {
    const rec = typeof p === "string" ? get(p) : p;
    const want = v === undefined || v === null ? rec && rec.cur : v;
    const ver = rec && rec.versions.find((x) => x.v === want);
    return ver ? ver.code : "";
  };

  function exportJson(id) {
    const p = get(id);
    if (!p) return undefined;
    return JSON.stringify({ tovik_plugin: 1, name: p.name, kind: p.kind, description: p.desc, code: codeOf(p) }, null, 2);
  }

  function importJson(text) {
    let f;
    try {
      f = JSON.parse(text);
    } catch {
      return { ok: false, error: "not a plugin file" };
    }
    if (!f || typeof f !== "object" || f.tovik_plugin !== 1) return { ok: false, error: "not a plugin file" };
    return save({ name: f.name, kind: f.kind, description: f.description, code: f.code });
  }

  function register(el) {
    const w = el.contentWindow;
    if (!w || frames.has(w)) return;
    frames.set(w, { id: el.dataset.plugin, el, rate: [], errors: [], ready: false });
  }

  async function mount(plugin, container, { v, hidden = false, theme = "dark" } = {}) {
    const el = doc.createElement("iframe");
    el.setAttribute("sandbox", "allow-scripts");
    el.setAttribute("referrerpolicy", "no-referrer");
    el.title = plugin.name;
    el.className = hidden ? "pl-frame pl-hidden" : "pl-frame";
    el.dataset.plugin = plugin.id;
    let r;
    try {
      r = await hooks.stage(buildPluginPage(codeOf(plugin, v), theme));
    } catch (e) {
      r = { ok: false, error: e && e.message ? e.message : String(e) };
    }
    if (!r || !r.ok) {
      const p = doc.createElement("p");
      p.className = "muted small";
      p.textContent = `Could not start ${plugin.name}: ${(r && r.error) || "no answer"}`;
      container.appendChild(p);
      return null;
    }
    el.src = r.url;
    container.appendChild(el);
    register(el);
    el.addEventListener("load", () => register(el));
    return el;
  }

  function unmount(el) {
    if (!el) return;
    for (const [w, f] of frames) if (f.el === el) frames.delete(w);
    el.remove();
  }

  function onMessage(e) {
    const f = frames.get(e.source);
    if (!f) return;
    const m = e.data;
    if (!m || typeof m !== "object" || typeof m.req !== "string" || !REQS.has(m.req)) return;
    // The rate is counted before the message is written as JSON, so a flood of huge messages
    // costs the page no more than 40 serialisations a second.
    const t = now();
    f.rate = f.rate.filter((x) => t - x < LIMITS.ratePer);
    if (f.rate.length >= LIMITS.rate) return;
    f.rate.push(t);
    let json;
    try {
      json = JSON.stringify(m);
    } catch {
      return;
    }
    if (typeof json !== "string" || json.length > LIMITS.message) return;
    const args = m.args && typeof m.args === "object" ? m.args : {};
    if (m.req === "height") {
      const h = num(args.h);
      f.el.style.height = `${Math.min(900, Math.max(40, !h || Number.isNaN(h) ? 40 : h))}px`;
      return;
    }
    if (m.req === "ready") {
      f.ready = true;
      return;
    }
    if (m.req === "error") {
      const line = args.line === undefined || args.line === null ? "" : ` (line ${args.line})`;
      const error = clean(args.message, 300) + line;
      f.errors.push(error);
      emit("plugins:error", { id: f.id, error });
      return;
    }
    const reply = (msg) => {
      try {
        e.source.postMessage(msg, "*");
      } catch {
        // the frame went away
      }
    };
    Promise.resolve()
      .then(() => answerPluginRequest(m.req, m.args, hooks))
      .then(
        (data) => reply({ re: m.id, data }),
        (err) => reply({ re: m.id, error: clean(err && err.message ? err.message : err, 200) }),
      );
  }

  async function trial(plugin, container, ms = LIMITS.trialMs) {
    const el = await mount(plugin, container, { hidden: true, theme: hooks.theme ? hooks.theme() : "dark" });
    if (!el) return { started: false, errors: ["the frame could not be staged"] };
    await wait(ms);
    const f = [...frames.values()].find((x) => x.el === el);
    unmount(el);
    if (!f) return { started: false, errors: ["the frame did not start"] };
    return { started: f.ready, errors: f.errors.slice(0, 5) };
  }

  // The assistant's tool: save, run once hidden, and say how it went.
  async function writePlugin({ name, kind, description, code }) {
    const saved = save({ name, kind, description: clean(description, LIMITS.desc), code });
    if (!saved.ok) return { error: saved.error };
    const run = await trial(saved.plugin, doc.body, LIMITS.trialMs);
    emit("plugins");
    const on = !!(get(saved.plugin.id) || saved.plugin).on;
    const note = run.errors.length
      ? "It failed when run: fix the code and call write_plugin again with the same name."
      : on
        ? "It ran without errors; the new version shows where it belongs."
        : "It ran without errors. It is off until the trader turns it on in Creator; tell them in one line.";
    return { saved: true, plugin: saved.plugin.name, version: saved.version, kind: saved.plugin.kind, on, started: run.started, errors: run.errors, note };
  }

  return {
    init(h) {
      hooks = h || {};
      if (win && win.addEventListener) win.addEventListener("message", onMessage);
    },
    list,
    get,
    code: codeOf,
    save,
    setOn: (id, on) => update(id, (p) => ({ ...p, on: !!on })),
    revert: (id, v) => update(id, (p) => (p.versions.some((x) => x.v === v) ? { ...p, cur: v } : null)),
    remove(id) {
      const all = list();
      const next = all.filter((p) => p.id !== id);
      if (next.length === all.length) return false;
      write(next);
      return true;
    },
    exportJson,
    importJson,
    mount,
    unmount,
    onMessage,
    trial,
    writePlugin,
    frameOf: (w) => frames.get(w),
  };
}

// The headlines a plug-in gets from a news reply: those whose JSON text holds the query (any
// case), the first 20.
export function pickNews(reply, query) {
  const r = reply && typeof reply === "object" ? reply : {};
  const list = [r.headlines, r.items, r.news].find(Array.isArray) || [];
  const q = String(query || "").toLowerCase();
  return list
    .filter((h) => !q || JSON.stringify(h).toLowerCase().includes(q))
    .slice(0, 20)
    .map((h) => ({ title: h && h.title, source: orNull(h && h.source), time: orNull(h && (h.time ?? h.published)) }));
}
