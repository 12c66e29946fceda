// The model picker's rules: which model each kind of work uses, the ranked candidates behind
// "auto", the wrapped assistant call with its fallbacks, and the call outcomes for the ranking.
// Nothing here touches the page; the chips and menus are in picker.js.

export const KINDS = { chat: "Chat", coder: "Coder", quick: "Quick tasks", manager: "Trade manager" };
const TASK_KIND = {
  chat: "chat", persona: "chat", debate_for: "chat", debate_against: "chat", debate_summary: "chat", research_summary: "chat", strategist_side: "chat",
  translate: "coder", strategist: "coder", coder: "coder", coder_words: "coder", coder_import: "coder", reviser: "coder", loopnext: "coder",
  watch_parse: "quick", rigdigest: "quick",
  tradeplan: "manager",
};
export const kindOf = (task) => TASK_KIND[task] || "chat";

const ENDING = new Set([400, 401, 402, 403, 413, 429]);
const UNAVAILABLE_STATUS = new Set([429, 500, 502, 503, 504]);
const UNAVAILABLE_TEXT = /billing|subscription|busy right now|temporarily unavailable|rate limiting|misconfigured/i;
const NO_MODEL = "No model is available right now. Try again in a minute, or pick another model.";
const PICTURE_NOTE =
  "[The picture could not be read this time. Work from the data tools instead (bars, levels, the trader's drawings as data) and say in one line that you could not see the picture.]";

export const unavailable = (r) => !!r && r.ok !== true && (UNAVAILABLE_STATUS.has(r.status) || UNAVAILABLE_TEXT.test(String(r.error ?? "")));
const final = (r) => !!r && (r.ok === true || r.stopped || r.offline || r.switched_off);

const isPicture = (p) => p && typeof p === "object" && (p.type === "image_url" || p.type === "image");
export const hasPictures = (messages) => (messages || []).some((m) => m && Array.isArray(m.content) && m.content.some(isPicture));

export function withoutPictures(messages) {
  return (messages || []).map((m) => {
    if (!m || !Array.isArray(m.content) || !m.content.some(isPicture)) return m;
    return { ...m, content: [...m.content.filter((p) => !isPicture(p)), { type: "text", text: PICTURE_NOTE }] };
  });
}

// The percentage a usage window shows and its look.
export function ringOf(w) {
  const pct = w && w.limit > 0 ? Math.min(100, Math.round((w.used / w.limit) * 100)) : 0;
  return { pct, look: pct >= 95 ? "full" : pct >= 75 ? "warn" : "" };
}

export function makePicker({ api, store, setTimer = setTimeout }) {
  const p = {
    list: [],
    scores: null,
    ai: false,
    def: "auto",
    limits: null,
    rank: store.get("mdlRank", null) || {},
    last: {},
    outcomes: [],
  };
  const entry = (id) => p.list.find((m) => m.id === id) || null;

  p.info = entry;
  p.label = (id) => (id === "auto" ? "Auto" : (entry(id) && entry(id).name) || String(id ?? ""));

  p.pick = (kind) => {
    const all = store.get("aiModels", {}) || {};
    const c = all[kind];
    return c && c.model ? { model: c.model, effort: c.effort ?? null } : { model: "auto", effort: null };
  };

  p.set = (kind, change) => {
    const all = { ...(store.get("aiModels", {}) || {}) };
    const before = p.pick(kind);
    const next = { model: change.model ?? before.model, effort: "effort" in change ? change.effort : change.model ? null : before.effort };
    all[kind] = next;
    store.set("aiModels", all);
    if (change.model && change.model !== "auto") {
      const recent = (store.get("mdlRecent", []) || []).filter((m) => m !== change.model);
      store.set("mdlRecent", [change.model, ...recent].slice(0, 6));
    }
    return next;
  };

  p.candidates = (kind) => {
    const ranked = (p.rank && (p.rank[kind] || p.rank.chat)) || [];
    const out = [];
    for (const r of Array.isArray(ranked) ? ranked : []) {
      const m = entry(r && r.model);
      if (!m || m.degraded || out.includes(m.id)) continue;
      out.push(m.id);
      if (out.length === 3) break;
    }
    return [...out, "auto"];
  };

  p.autoNow = (kind) => {
    const first = p.candidates(kind)[0];
    return first && first !== "auto" ? p.label(first) : undefined;
  };

  p.setRank = (reply) => {
    if (!reply || reply.ok !== true || !reply.kinds || typeof reply.kinds !== "object") return false;
    p.rank = reply.kinds;
    store.set("mdlRank", reply.kinds);
    return true;
  };

  p.setCatalogue = (reply) => {
    const models = reply && Array.isArray(reply.models) ? reply.models : [];
    p.list = models.filter((m) => m && typeof m === "object").map((m) => ({ ...m, thinking: Array.isArray(m.thinking) ? m.thinking : [] }));
    p.scores = reply ? reply.scores ?? null : null;
    p.ai = !!(reply && reply.ai);
    p.def = (reply && typeof reply.default === "string" && reply.default) || "auto";
  };

  function record(model, kind, r) {
    if (!r || r.stopped || r.switched_off || r.offline || !model || model === "auto") return;
    const fb = r.wire && Number.isFinite(r.wire.first_byte_ms) ? r.wire.first_byte_ms : Number.isFinite(r.ms) ? r.ms : null;
    p.outcomes.push({ model, kind, ok: r.ok === true, fb_ms: fb, cut: !!r.cut_off });
    if (p.outcomes.length > 200) p.outcomes.splice(0, p.outcomes.length - 200);
  }

  p.upload = async () => {
    if (store.get("shareUsage", true) === false || !p.outcomes.length) return;
    const batch = p.outcomes.splice(0, 200);
    try {
      await api.modelStats({ batch });
    } catch (_) {
      p.outcomes.unshift(...batch);
    }
  };

  // The client's assistant call wrapped: `call` is the unwrapped one.
  p.wrap = (call) =>
    async function ai(task, vars, messages, options = {}) {
      const kind = kindOf(task);
      const chosen = options.model || p.pick(kind).model || "auto";
      const effort = options.effort ?? p.pick(kind).effort;
      const status = (s) => typeof options.onStatus === "function" && options.onStatus(s);
      let streamed = false;
      const onDelta = options.onDelta
        ? (d) => {
            streamed = true;
            options.onDelta(d);
          }
        : undefined;
      const tryOne = async (model, extra, msgs) => {
        streamed = false;
        const opts = { ...options, ...(onDelta ? { onDelta } : {}), model, ...extra };
        delete opts.retryAfterStream;
        for (const k of ["effort", "first_byte_s"]) if (opts[k] === null || opts[k] === undefined) delete opts[k];
        const r = await call(task, vars, msgs, opts);
        record(model, kind, r);
        return r;
      };

      if (chosen !== "auto") {
        const first = await tryOne(chosen, effort ? { effort } : {}, messages);
        if (final(first) || streamed || !unavailable(first)) return first;
        status(`${p.label(chosen)} is not available right now, trying another model`);
        for (const model of p.candidates(kind).filter((m) => m !== chosen)) {
          const r = await tryOne(model, model === "auto" && effort ? { effort } : { effort: null }, messages);
          if (r && r.ok === true) {
            p.last[kind] = model;
            return { ...r, fallback: `${p.label(chosen)} was not available, so ${p.label(model)} answered.` };
          }
          if (final(r) || !unavailable(r)) break;
        }
        return { ...first, error: NO_MODEL };
      }

      const list = p.candidates(kind);
      let msgs = messages;
      let reply = null;
      let tried = 0;
      for (let i = 0; i < list.length; i++) {
        const model = list[i];
        const pictures = hasPictures(msgs);
        const extra = { effort: model === "auto" ? effort ?? null : null };
        if (model !== "auto") extra.first_byte_s = options.retryAfterStream || pictures ? 100 : 30;
        reply = await tryOne(model, extra, msgs);
        tried++;
        p.last[kind] = model;
        if (final(reply)) break;
        if (streamed && !options.retryAfterStream) break;
        if (ENDING.has(reply && reply.status) && !pictures) break;
        const next = list[i + 1];
        if (!next) break;
        const dropped = pictures;
        if (pictures) msgs = withoutPictures(msgs);
        status(`${p.label(model)} did not answer${dropped ? " with the picture" : ""}, trying ${p.label(next)}${dropped ? " without it" : ""}`);
      }
      if (reply && reply.ok === true && tried > 1) {
        return { ...reply, fallback: `${p.label(list[0])} did not answer, so ${p.label(list[tried - 1])} answered.` };
      }
      return reply;
    };

  p.schedule = setTimer;
  return p;
}
