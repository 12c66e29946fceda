// The phone's screens: for the view it set, the symbols, chart bars and the forming bar, the chat
// thread, news, calendar and history, each sent only when it changed and trimmed to its caps.
import { TF_SEC } from "../store.js";

const list = (v) => (Array.isArray(v) ? v : []);
const CHART_EVERY = 30000;
const STUDIES_EVERY = 20000;
const MAX_BARS = 300;
const STUDY_JSON_MAX = 60000;
const STUDY_CUT = 150;
const errText = (e) => String(e?.message || e || "failed").slice(0, 200);

// Bars as [time s, open, high, low, close, volume]: arrays or objects, ms times made seconds,
// rows with a non-finite value or no time dropped; the last `cap`.
export function normBars(rows, cap = MAX_BARS) {
  const out = [];
  for (const r of list(rows)) {
    const a = Array.isArray(r)
      ? r.slice(0, 6)
      : r && [r.time ?? r.t, r.open ?? r.o, r.high ?? r.h, r.low ?? r.l, r.close ?? r.c, r.volume ?? r.tick_volume ?? r.v];
    if (!a) continue;
    let [t, o, h, l, c, v] = a.map(Number);
    if (t > 1e11) t /= 1000;
    t = Math.round(t);
    v = v > 0 ? Math.round(v) : 0;
    if (![t, o, h, l, c].every(Number.isFinite) || t <= 0) continue;
    out.push([t, o, h, l, c, v]);
  }
  return cap ? out.slice(-cap) : out;
}

// The forming bar after a price at `time` (s); a new bar when its start moved on.
export function formBar(bar, price, time, tf) {
  const sec = TF_SEC[tf] || 60;
  const start = Math.floor(time / sec) * sec;
  if (!bar || start > bar[0]) return [start, price, price, price, price, 0];
  return [bar[0], bar[1], Math.max(bar[2], price), Math.min(bar[3], price), price, bar[5]];
}

// Drops the oldest messages while more than one is left and the thread is over 60000 characters.
export function trimThread(thread) {
  const t = { ...thread, msgs: list(thread?.msgs).slice() };
  while (t.msgs.length > 1 && JSON.stringify(t).length > 60000) t.msgs.shift();
  return t;
}

// The chart's bars with the forming bar folded in: the same time replaces its prices, a later
// one is appended with no volume.
export function withForming(raw, bar) {
  const rows = normBars(raw, 0);
  if (!bar) return rows;
  const last = rows.at(-1);
  if (last && last[0] === bar[0]) rows[rows.length - 1] = [last[0], bar[1], bar[2], bar[3], bar[4], last[5]];
  else if (!last || bar[0] > last[0]) rows.push([bar[0], bar[1], bar[2], bar[3], bar[4], 0]);
  return rows;
}

// A study list too long for one message keeps the last 150 points of every item with a `t0`.
export function cutStudies(items, rows) {
  if (JSON.stringify(items).length <= STUDY_JSON_MAX || rows.length <= STUDY_CUT) return items;
  const t0 = rows[rows.length - STUDY_CUT][0];
  const last = (v) => (Array.isArray(v) ? v.slice(-STUDY_CUT) : v);
  return items.map((it) => {
    if (it.t0 === undefined) return it;
    const out = { ...it, t0 };
    if (it.lines) out.lines = it.lines.map((l) => ({ ...l, v: last(l.v) }));
    if (it.hist) out.hist = last(it.hist);
    if (it.ribbon) out.ribbon = { ...it.ribbon, v: last(it.ribbon.v) };
    return out;
  });
}

// `link`: PhoneLink (view, phones, send, sentViews); `hooks`: bars, quote, digits, spec, symbols,
// thread, news, calendar, history, chartBars (an open pane's bars), study(id, rows) (the item of
// one of the program's own or custom studies, null for any other), rig(id), lib(strat), now.
export function makeViews(link, hooks) {
  let chart = null; // {id, bar, prev, raw}
  const sentOnce = (kind, text, force) => {
    const c = link.sentViews;
    if (!force && c[kind] === text) return false;
    c[kind] = text;
    return true;
  };

  async function chartView(v, force) {
    const c = link.sentViews;
    const id = `${v.sym}|${v.tf}`;
    const now = hooks.now();
    const due = force || c.chartId !== id || now >= (c.chartNext || 0);
    const q = hooks.quote(v.sym);
    if (due) {
      let raw = list(hooks.chartBars?.(v.sym, v.tf));
      let bars = normBars(raw);
      if (bars.length <= 30) {
        raw = list(await Promise.resolve(hooks.bars(v.sym, v.tf)).catch(() => []));
        bars = normBars(raw);
      }
      const spec = hooks.spec(v.sym);
      const base = { k: "bars", sym: v.sym, tf: v.tf, digits: hooks.digits(v.sym), spec, bid: q?.bid ?? null, ask: q?.ask ?? null, t: q?.time_msc ? Math.floor(q.time_msc / 1000) : null };
      if (bars.length) {
        c.empty = 0;
        c.chartId = id;
        c.chartNext = now + CHART_EVERY;
        chart = { id, bar: bars.at(-1), prev: bars.at(-2) ?? null, raw };
        link.send({ ...base, bars }, "chart");
        c.studiesKey = null;
      } else {
        c.empty = c.chartId === id ? (c.empty || 0) + 1 : 1;
        c.chartId = id;
        c.chartNext = now + Math.min(8000, 1500 * c.empty);
        chart = null;
        link.send({ ...base, bars: [], loading: c.empty < 12 }, "chart");
      }
      return;
    }
    if (q && Number.isFinite(q.bid) && chart && chart.id === id) {
      const t = Math.floor((q.time_msc ?? now) / 1000);
      const next = formBar(chart.bar, q.bid, t, v.tf);
      if (next[0] > chart.bar[0]) chart.prev = chart.bar;
      chart.bar = next;
      const text = JSON.stringify([chart.bar, q.bid, q.ask]);
      if (sentOnce("bar", text, false)) link.send({ k: "bar", sym: v.sym, tf: v.tf, bar: chart.bar, prev: chart.prev, bid: q.bid, ask: q.ask ?? null, t }, "bar");
    }
  }

  async function studiesView(v, force) {
    const c = link.sentViews;
    const id = `${v.sym}|${v.tf}`;
    if (!chart || chart.id !== id || !hooks.study) return;
    const key = `${id}|${list(v.inds).join(",")}|${chart.bar?.[0] ?? ""}`;
    const now = hooks.now();
    if (!force && c.studiesKey === key && now - (c.studiesAt || 0) < STUDIES_EVERY) return;
    c.studiesKey = key;
    c.studiesAt = now;
    const rows = withForming(chart.raw, chart.bar);
    if (rows.length < 20) return;
    const items = [];
    for (const ind of list(v.inds)) {
      try {
        const it = await hooks.study(ind, rows);
        if (it) items.push(it);
      } catch (e) {
        items.push({ id: ind, error: errText(e) });
      }
    }
    link.send({ k: "studies", sym: v.sym, tf: v.tf, list: cutStudies(items, rows) }, "studies");
  }

  async function pageView(kind, make, force) {
    let page;
    try {
      page = await make();
    } catch (e) {
      page = { error: errText(e) };
    }
    if (page && sentOnce(kind, JSON.stringify(page), force)) link.send({ k: kind, ...page }, kind);
  }

  return {
    get chart() {
      return chart;
    },
    async views(force = false) {
      if (!force && !(link.phones > 0)) return;
      const v = link.view || { tab: "home" };
      if (v.symbols && (force || !link.sentViews.symbols)) {
        link.sentViews.symbols = true;
        link.send({ k: "symbols", list: list(hooks.symbols()).slice(0, 600) }, "symbols");
      }
      if (v.sym && v.tf) {
        await chartView(v, force);
        if (list(v.inds).length) await studiesView(v, force);
      }
      if (v.tab === "chat" && hooks.thread) {
        const t = trimThread(await hooks.thread(v.thread || "tovik"));
        if (sentOnce("chat", JSON.stringify(t), force)) link.send({ k: "chat", ...t }, "chat");
      }
      for (const kind of ["news", "calendar"]) {
        if (!v[kind] || !hooks[kind]) continue;
        const items = list(await Promise.resolve(hooks[kind]()).catch(() => []));
        const shown =
          kind === "news"
            ? items.slice(0, 60).map((n) => ({ title: String(n.title ?? "").slice(0, 200), source: String(n.source ?? "").slice(0, 40), at: n.at ?? null, link: typeof n.link === "string" && n.link.startsWith("https://") ? n.link : null }))
            : items
                .filter((e) => Number(e.at) > hooks.now() - 6 * 3600000)
                .slice(0, 80)
                .map((e) => ({ title: String(e.title ?? "").slice(0, 120), ccy: e.country ?? null, at: e.at, impact: e.impact ?? null, forecast: e.forecast ?? null, previous: e.previous ?? null, actual: e.actual ?? null }));
        if (sentOnce(kind, JSON.stringify(shown), force)) link.send({ k: kind, items: shown, ...(kind === "news" ? { stale: false } : {}) }, kind);
      }
      if (v.trades && v.sym && hooks.history) {
        const deals = list(hooks.history())
          .filter((d) => d && (d.s ?? d.symbol) === v.sym)
          .slice(-40);
        const lastAt = deals.at(-1)?.t ?? deals.at(-1)?.close_ms ?? "";
        if (sentOnce("trades", `${v.sym}|${deals.length}|${lastAt}`, force)) link.send({ k: "trades", sym: v.sym, deals }, "trades");
      }
      if (v.tab === "rig" && v.rig && hooks.rig) {
        await pageView("rig", async () => {
          try {
            return (await hooks.rig(v.rig)) || { id: v.rig, gone: true };
          } catch (e) {
            return { id: v.rig, error: errText(e) };
          }
        }, force);
      }
      if (v.tab === "library" && hooks.lib) await pageView("lib", () => hooks.lib(v.strat || null), force);
      if (v.tab === "history" && hooks.history) {
        const deals = list(hooks.history()).slice(-80);
        if (sentOnce("history", `${deals.length}|${deals.at(-1)?.t ?? ""}`, force)) link.send({ k: "history", deals }, "history");
      }
    },
    // A live tick moves the forming bar; the next `views` sends it.
    onQuote(q) {
      const v = link.view;
      if (!(link.phones > 0) || !q || v?.sym !== q.symbol || !Number.isFinite(q.bid) || !chart || chart.id !== `${v.sym}|${v.tf}`) return;
      const t = Math.floor((q.time_msc ?? (q.time ? q.time * 1000 : hooks.now())) / 1000);
      const next = formBar(chart.bar, q.bid, t, v.tf);
      if (next[0] > chart.bar[0]) chart.prev = chart.bar;
      chart.bar = next;
    },
  };
}
