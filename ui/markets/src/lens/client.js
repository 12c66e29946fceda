// The Lens client: the model list (one load in flight, the first "low" install and the capability
// scan once a page session), the tier and entry choice, the bars of a reading, the host's reading
// turned into card results with the chart's band, cone, paths and closes, and the reading log.
import { CHART_MODELS, LENS_MODELS, NOT_INSTALLED, NOT_PASSED, TIERS, cardLines, describe, describeDejavu, lastRow, outputOf, priceWords, regimeCall, reshape } from "./words.js";

const SLOT = 900;
const MIN_CLOSES = 402;
const HELD_ENOUGH = 3000;
const PAGE = 2000;
const LOG_MAX = 500;

const finite = (v) => typeof v === "number" && Number.isFinite(v);
const errorText = (e) => (e && typeof e.message === "string" && e.message) || String(e || "");

export const usable = (list) => ((list && Array.isArray(list.models) && list.models) || []).filter((m) => m && m.ok === true);

// The tier to use: the stored quality when it names a tier, else the scan's pick, else "low".
export function tierOf(list, stored) {
  if (TIERS.includes(stored)) return stored;
  const pick = list && list.scan && list.scan.pick;
  return TIERS.includes(pick) ? pick : "low";
}

// The entry of a model for a tier: that tier's, else the next lower one's down to "low", else the
// model's first usable entry with tier names in byte order.
export function entryOf(list, model, tier) {
  const mine = usable(list).filter((m) => m.model === model);
  for (let i = TIERS.indexOf(tier); i >= 0; i--) {
    const hit = mine.find((m) => m.tier === TIERS[i]);
    if (hit) return hit;
  }
  return mine.slice().sort((a, b) => (String(a.tier) < String(b.tier) ? -1 : String(a.tier) > String(b.tier) ? 1 : 0))[0] || null;
}

const field = (bar, i, name) => (Array.isArray(bar) ? bar[i] : bar && bar[name]);

// Bar rows (arrays [t, o, h, l, c, tick volume, spread] or objects) as the reading's columns.
export function barColumns(rows, { quote = null, point } = {}) {
  const quoteSpread = quote && finite(quote.ask) && finite(quote.bid) && point > 0 ? (quote.ask - quote.bid) / point : null;
  const cols = { time: [], open: [], high: [], low: [], close: [], tick_volume: [], spread: [] };
  for (const b of rows) {
    cols.time.push(Number(field(b, 0, "time")) * 1000);
    cols.open.push(Number(field(b, 1, "open")));
    cols.high.push(Number(field(b, 2, "high")));
    cols.low.push(Number(field(b, 3, "low")));
    cols.close.push(Number(field(b, 4, "close")));
    const v = Number(field(b, 5, "tick_volume"));
    cols.tick_volume.push(Number.isFinite(v) ? v : 0);
    const s = field(b, 6, "spread");
    cols.spread.push(finite(s) ? s : quoteSpread !== null ? quoteSpread : 0);
  }
  return cols;
}

export function pointOf(spec) {
  if (spec && spec.point > 0) return spec.point;
  const digits = spec && Number.isInteger(spec.digits) ? spec.digits : 5;
  return 10 ** -digits;
}

export function pipOf(spec) {
  if (spec && spec.pip > 0) return spec.pip;
  const digits = spec && Number.isInteger(spec.digits) ? spec.digits : 5;
  return pointOf(spec) * (digits % 2 === 1 ? 10 : 1);
}

// The chart's shapes of a reading: the regime rows aligned to the last bars, Reach's cone, the
// look-alike paths from the last close and the last 120 closes. Times in seconds.
export function shapes({ times, closes, bandRows, q, echo, atr }) {
  const n = closes.length;
  const t0 = Math.floor(times[n - 1] / 1000);
  const c0 = closes[n - 1];
  const band = [];
  bandRows.forEach((row, i) => {
    const at = n - bandRows.length + i;
    if (at < 0) return;
    const r = regimeCall(row);
    band.push({ t: Math.floor(times[at] / 1000), call: r.call, p: r.p, label: r.label });
  });
  let cone = null;
  const words = priceWords({ atr, close: c0 });
  if (Array.isArray(q) && q.length >= 3 && words.known) {
    cone = { t0, c0, steps: [1, 4, 24].map((bars, h) => ({ t: t0 + bars * SLOT, p: (q[h] || []).map((v) => words.toPrice(Number(v))) })) };
  }
  let ghosts = null;
  if (echo && Array.isArray(echo.paths) && echo.paths.length && finite(atr)) {
    ghosts = echo.paths.filter(Array.isArray).map((path) => ({ pts: path.map((v, k) => ({ t: t0 + (k + 1) * SLOT, p: c0 + Number(v) * atr })) }));
  }
  const series = [];
  for (let i = Math.max(0, n - 120); i < n; i++) series.push({ t: Math.floor(times[i] / 1000), c: closes[i] });
  return { band, cone, ghosts, series };
}

// What a reading logs of each successful model.
export function logOut(results) {
  const out = {};
  for (const [model, r] of Object.entries(results || {})) {
    if (!r || !r.ok) continue;
    if (model === "predictor") out[model] = r.q ?? null;
    else if (model === "odds") out[model] = [r.long, r.short];
    else if (model === "regime") out[model] = [r.call, r.p];
    else if (model === "dejavu") out[model] = (r.dv && r.dv.size) || null;
    else out[model] = finite(r.p) ? r.p : null;
  }
  return out;
}

// The reading log: newest first, one entry per symbol and bar, at most 500.
export function logged(list, entry) {
  const rest = (Array.isArray(list) ? list : []).filter((e) => !(e && e.symbol === entry.symbol && e.bar === entry.bar));
  return [entry, ...rest].slice(0, LOG_MAX);
}

// `api`: the API client; `store`; `emit` (the page bus); `hasHost()`: whether the host bridge or
// transport is there; `spec(symbol)` and `quote(symbol)`; `now()` in milliseconds.
export function createLensClient({ api, store, emit = () => {}, hasHost = () => true, spec = () => null, quote = () => null, now = () => Date.now() }) {
  let list = null;
  let pending = null;
  let autoTried = false;
  let scanStarted = false;
  const none = () => ({ ok: false, models: [] });

  function load() {
    const p = (async () => {
      let r = null;
      try {
        r = await api.lens();
      } catch (_) {
        r = null;
      }
      if (!r || r.ok !== true) return none();
      list = r;
      if ((!Array.isArray(r.models) || !r.models.length) && !autoTried && !store.get("lensAutoDone", false)) {
        autoTried = true;
        client.install(["low"]).then((reply) => {
          if (reply && reply.ok === true) store.set("lensAutoDone", true);
        });
      }
      if (usable(r).length && !r.scan && !scanStarted && typeof api.lensScan === "function") {
        scanStarted = true;
        Promise.resolve()
          .then(() => api.lensScan())
          .then(
            (scan) => {
              if (!scan || scan.ok !== true || !list) return;
              list.scan = scan;
              emit("lens:models", list);
            },
            () => {},
          );
      }
      emit("lens:models", r);
      return r;
    })();
    pending = p;
    p.then(() => {
      if (pending === p) pending = null;
    });
    return p;
  }

  const client = {
    models(force = false) {
      if (list && !force) return Promise.resolve(list);
      if (!hasHost() || !api || typeof api.lens !== "function") return Promise.resolve(none());
      if (pending) return force ? pending.then(() => (pending ? pending : load())) : pending;
      return load();
    },
    get list() {
      return list;
    },
    get ready() {
      return usable(list).length > 0;
    },
    usable,
    tier: (l = list) => tierOf(l, store.get("lensTier", "auto")),
    entry: (l, model, tier) => entryOf(l, model, tier === undefined ? client.tier(l) : tier),
    async install(tiers = ["low"]) {
      let reply;
      try {
        reply = await api.lensInstall({ tiers });
      } catch (e) {
        reply = { ok: false, errors: [errorText(e)] };
      }
      if (!reply || typeof reply !== "object") reply = { ok: false, errors: ["no answer"] };
      await client.models(true);
      return reply;
    },
    async bars(symbol) {
      let rows = null;
      let more = true;
      try {
        const first = await api.barsPage(symbol, "M15");
        if (!first || !Array.isArray(first.bars)) throw new Error("no bars");
        rows = first.bars;
        if (first.more === false) more = false;
      } catch (_) {
        rows = await api.bars(symbol, "M15");
      }
      rows = Array.isArray(rows) ? rows : [];
      for (let pages = 0; more && pages < 2 && rows.length && rows.length < HELD_ENOUGH; pages++) {
        const oldest = Number(field(rows[0], 0, "time"));
        let page;
        try {
          page = await api.barsPage(symbol, "M15", { before: oldest, count: PAGE });
        } catch (_) {
          break;
        }
        const older = ((page && Array.isArray(page.bars) && page.bars) || []).filter((b) => Number(field(b, 0, "time")) < oldest);
        if (!older.length) break;
        rows = [...older, ...rows];
        if (page.more === false) break;
      }
      const s = spec(symbol);
      const point = pointOf(s);
      return { bars: barColumns(rows, { quote: quote(symbol), point }), point };
    },
    async read(symbol, band = 96) {
      const l = await client.models();
      if (!usable(l).length) return { ok: false, error: l.models && l.models.length ? NOT_PASSED : NOT_INSTALLED };
      let gathered;
      try {
        gathered = await client.bars(symbol);
      } catch (e) {
        return { ok: false, error: errorText(e) || "no answer" };
      }
      const { bars, point } = gathered;
      const n = bars.close.length;
      if (n < MIN_CLOSES) return { ok: false, error: `needs more history of ${symbol}` };
      const tier = client.tier(l);
      const chosen = LENS_MODELS.map((model) => [model, client.entry(l, model, tier)]).filter(([, e]) => e);
      let reply;
      try {
        reply = await api.lensRead({ bars, point, band, models: chosen.map(([model, e]) => ({ model, tier: e.tier })) });
      } catch (e) {
        reply = { ok: false, error: errorText(e) };
      }
      if (!reply || reply.ok !== true) return { ok: false, error: (reply && typeof reply.error === "string" && reply.error) || "no answer" };
      const s = spec(symbol);
      const atr = finite(reply.atr) ? reply.atr : null;
      const ctx = { digits: s && Number.isInteger(s.digits) ? s.digits : undefined, pip: pipOf(s), atr, close: bars.close[n - 1], ret16: reply.ret_16_atr };
      const results = {};
      let q = null;
      for (const [model, e] of chosen) {
        const got = reply.results && reply.results[model];
        if (!got) continue;
        if (got.error) {
          results[model] = { ok: false, error: String(got.error) };
          continue;
        }
        const all = {};
        for (const [name, o] of Object.entries(got.out || {})) all[name] = reshape(o && o.data, o && o.shape);
        const row = lastRow(all[outputOf(model)]);
        const words = describe(model, row, { ...ctx, card: e.card });
        if (model === "predictor") q = row;
        results[model] = { ok: true, tier: e.tier, version: e.version, gpu: !!got.gpu, ...words, card: cardLines(e.card), all };
      }
      results.dejavu = describeDejavu(reply.echo, ctx);
      const regimeOut = reply.band && reply.band.regime;
      const bandRows = regimeOut ? reshape(regimeOut.probs && regimeOut.probs.data, regimeOut.probs && regimeOut.probs.shape) : [];
      const made = shapes({ times: bars.time, closes: bars.close, bandRows: Array.isArray(bandRows[0]) ? bandRows : [], q: results.predictor && results.predictor.ok ? q : null, echo: reply.echo, atr });
      const reading = {
        ok: true,
        symbol,
        at: bars.time[n - 1],
        tier,
        results,
        band: made.band,
        ...(made.cone ? { cone: made.cone } : {}),
        ...(made.ghosts ? { ghosts: made.ghosts } : {}),
        series: made.series,
        atr,
        feats: { ret_16_atr: finite(reply.ret_16_atr) ? reply.ret_16_atr : null },
      };
      client.log(reading);
      return reading;
    },
    log(reading) {
      if (!reading || reading.ok !== true) return;
      const entry = { at: now(), bar: reading.at, symbol: reading.symbol, tier: reading.tier, out: logOut(reading.results) };
      store.set("lensLog", logged(store.get("lensLog", []), entry));
    },
    // A new page session, for tests: forgets the list and the once-a-session starts.
    reset() {
      list = null;
      pending = null;
      autoTried = false;
      scanStarted = false;
    },
  };
  return client;
}

export { CHART_MODELS };
