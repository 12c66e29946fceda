// Runs indicator code written by the assistant, one request at a time, with no network and no
// storage. The host serves this script with a policy of its own that allows evaluation and nothing
// else; the names below are taken away as well, and posting stays with this script alone.
"use strict";

(() => {
  const G = self;
  const post = G.postMessage.bind(G);
  const listen = G.addEventListener.bind(G);
  // Captured before any code runs: code may replace the globals, never what this script uses.
  const { isArray } = Array;
  const { isFinite } = Number;
  const { floor, min, max, sqrt } = Math;
  const ArrayOf = Array;
  const F64 = Float64Array;
  const assign = Object.assign;
  const NumberOf = Number;
  const StringOf = String;
  const FunctionOf = Function;
  const hasOwn = Object.prototype.hasOwnProperty;
  const callOf = FunctionOf.prototype.call.bind(FunctionOf.prototype.call);
  const own = (o, k) => callOf(hasOwn, o, k);
  const keysOf = Object.keys;
  const freeze = Object.freeze;
  const HEX = /^#[0-9a-fA-F]{6}$/;
  const test = (re, s) => callOf(RegExp.prototype.test, re, s);
  const TRAILING = /;\s*$/;
  const DECL = /^function\s*\*?\s*([A-Za-z_$][\w$]*)\s*\(/;
  const EXPR = /^(async\s+)?(function\b|\(|[A-Za-z_$][\w$]*\s*=>)/;

  const SEALED = ["fetch", "XMLHttpRequest", "WebSocket", "WebTransport", "EventSource", "importScripts", "indexedDB", "caches", "BroadcastChannel", "Worker", "SharedWorker", "Request", "navigator", "postMessage"];
  for (let o = G; o; o = Object.getPrototypeOf(o)) {
    for (const name of SEALED) {
      try {
        Object.defineProperty(o, name, { value: undefined, writable: false, configurable: false, enumerable: false });
      } catch (_) {
        // a name the engine keeps fixed on this object stays as it is
      }
    }
  }

  // ---- the library

  const guard = (n) => {
    const v = NumberOf(n);
    return isFinite(v) && v >= 1 ? min(floor(v), 5000) : 14;
  };
  const nanArray = (n) => {
    const out = new ArrayOf(n);
    for (let i = 0; i < n; i++) out[i] = NaN;
    return out;
  };
  const windowed = (x, n, fn) => {
    n = guard(n);
    const out = nanArray(x.length);
    for (let i = n - 1; i < x.length; i++) out[i] = fn(i - n + 1, i, n);
    return out;
  };
  const sma = (x, n) =>
    windowed(x, n, (a, b, k) => {
      let s = 0;
      for (let i = a; i <= b; i++) s += x[i];
      return s / k;
    });
  const wma = (x, n) =>
    windowed(x, n, (a, b, k) => {
      let s = 0;
      for (let i = a; i <= b; i++) s += x[i] * (i - a + 1);
      return s / ((k * (k + 1)) / 2);
    });
  const stdev = (x, n) =>
    windowed(x, n, (a, b, k) => {
      let s = 0;
      for (let i = a; i <= b; i++) s += x[i];
      const m = s / k;
      let q = 0;
      for (let i = a; i <= b; i++) q += (x[i] - m) * (x[i] - m);
      return sqrt(q / k);
    });
  const highest = (x, n) =>
    windowed(x, n, (a, b) => {
      let m = -Infinity;
      for (let i = a; i <= b; i++) m = max(m, x[i]);
      return m;
    });
  const lowest = (x, n) =>
    windowed(x, n, (a, b) => {
      let m = Infinity;
      for (let i = a; i <= b; i++) m = min(m, x[i]);
      return m;
    });
  const ema = (x, n) => {
    n = guard(n);
    const k = 2 / (n + 1);
    const out = nanArray(x.length);
    let prev = NaN;
    for (let i = 0; i < x.length; i++) {
      const v = NumberOf(x[i]);
      if (v === v) prev = prev === prev ? v * k + prev * (1 - k) : v;
      if (i >= n - 1) out[i] = prev;
    }
    return out;
  };
  const rma = (x, n) => {
    n = guard(n);
    const out = nanArray(x.length);
    if (x.length < n) return out;
    let v = 0;
    for (let i = 0; i < n; i++) v += x[i];
    v /= n;
    out[n - 1] = v;
    for (let i = n; i < x.length; i++) out[i] = v = (v * (n - 1) + x[i]) / n;
    return out;
  };
  const col = (bars, k) => {
    const out = new ArrayOf(bars.length);
    for (let i = 0; i < bars.length; i++) out[i] = bars[i][k];
    return out;
  };
  const tr = (h, l, c) => {
    if (l === undefined && isArray(h) && isArray(h[0])) return tr(col(h, 2), col(h, 3), col(h, 4));
    const out = new ArrayOf(h.length);
    for (let i = 0; i < h.length; i++) out[i] = i ? max(h[i], c[i - 1]) - min(l[i], c[i - 1]) : h[i] - l[i];
    return out;
  };
  const atr = (h, l, c, n) => (isArray(h) && isArray(h[0]) ? rma(tr(h), l) : rma(tr(h, l, c), n));
  const rsi = (x, n) => {
    const up = new ArrayOf(x.length);
    const down = new ArrayOf(x.length);
    for (let i = 0; i < x.length; i++) {
      const d = i ? x[i] - x[i - 1] : 0;
      up[i] = d > 0 ? d : 0;
      down[i] = d < 0 ? -d : 0;
    }
    const g = rma(up, n);
    const l = rma(down, n);
    return g.map((v, i) => (v !== v ? NaN : l[i] === 0 ? 100 : 100 - 100 / (1 + v / l[i])));
  };
  const change = (x, k = 1) => x.map((v, i) => (i >= k ? v - x[i - k] : NaN));
  const cross = (a, b, i) => a[i - 1] <= b[i - 1] && a[i] > b[i];
  const crossunder = (a, b, i) => a[i - 1] >= b[i - 1] && a[i] < b[i];
  const ta = freeze({ sma, wma, stdev, highest, lowest, ema, rma, tr, atr, rsi, change, cross, crossunder });

  // One run's code must not reach into the next: the built-ins this script and the library use are
  // frozen, so no run can change how a later one is read back.
  for (const o of [Object, Object.prototype, Array, Array.prototype, Function.prototype, Number, Number.prototype, String.prototype, Math, JSON, RegExp.prototype, F64, F64.prototype, Object.getPrototypeOf(F64.prototype), Object.getPrototypeOf(F64)]) freeze(o);

  // ---- one run

  function callable(code) {
    let src = StringOf(code || "").trim().replace(TRAILING, "");
    const args = "bars, params, ta, open, high, low, close, volume, time";
    const decl = src.match(DECL);
    if (decl) return new FunctionOf(args, `"use strict";\n${src}\n;return ${decl[1]}(${args});`);
    if (test(EXPR, src)) return new FunctionOf(args, `"use strict";\nreturn (${src}\n)(${args});`);
    return new FunctionOf(args, `"use strict";\n${src}\n`);
  }

  function plotList(res, n) {
    if (isArray(res)) return res;
    for (const k of ["plots", "lines", "series"]) if (res && isArray(res[k])) return res[k];
    const out = [];
    if (res && typeof res === "object") for (const k of keysOf(res)) if (isArray(res[k]) && res[k].length === n) out.push({ name: k, values: res[k] });
    return out;
  }

  function plotOf(item, pos, n) {
    let values = item;
    let name = "";
    let color = null;
    let style = "line";
    if (!isArray(item)) {
      const o = item && typeof item === "object" ? item : {};
      name = o.name == null ? "" : StringOf(o.name);
      color = typeof o.color === "string" && test(HEX, o.color) ? o.color : null;
      style = o.style === "dots" || o.style === "hist" ? o.style : "line";
      values = o.values ?? o.data ?? o.y ?? o.series;
    }
    const src = values && typeof values.length === "number" ? values : [];
    const out = new F64(n);
    for (let i = 0; i < n; i++) {
      const v = NumberOf(src[i]);
      out[i] = isFinite(v) ? v : NaN;
    }
    return { name: (name || `plot ${pos + 1}`).slice(0, 24), color, style, values: out };
  }

  // Bars come as six columns of numbers, or as rows of six.
  function rowsOf(bars) {
    if (isArray(bars) && bars.length === 6 && bars[0] instanceof F64) {
      const t = bars[0];
      const o = bars[1];
      const h = bars[2];
      const l = bars[3];
      const c = bars[4];
      const v = bars[5];
      const out = new ArrayOf(t.length);
      for (let i = 0; i < t.length; i++) out[i] = [t[i], o[i], h[i], l[i], c[i], v[i]];
      return out;
    }
    return isArray(bars) ? bars : [];
  }

  function run(msg) {
    const rows = rowsOf(msg.bars);
    const params = msg.params && typeof msg.params === "object" ? msg.params : {};
    const n = rows.length;
    const bars = rows.map((b) => b);
    const series = { time: col(rows, 0), open: col(rows, 1), high: col(rows, 2), low: col(rows, 3), close: col(rows, 4), volume: col(rows, 5) };
    assign(bars, series, { params, inputs: params, ta, bars: rows, input: (name, dflt) => (own(params, name) ? params[name] : dflt) });
    const args = [bars, params, ta, series.open, series.high, series.low, series.close, series.volume, series.time];
    const fn = callable(msg.code);
    let res = fn(...args);
    if (typeof res === "function") res = res(...args);
    if (res == null) res = {};
    const list = plotList(res, n).slice(0, 8);
    const plots = list.map((p, i) => plotOf(p, i, n));
    if (!plots.length) return { error: "return { plots: [{ name, values }] } with one value per bar" };
    const levels = (isArray(res.levels) ? res.levels : []).map(NumberOf).filter((v) => isFinite(v)).slice(0, 6);
    return { plots, levels };
  }

  listen("message", (e) => {
    const msg = e.data || {};
    let reply;
    try {
      reply = run(msg);
    } catch (err) {
      reply = { error: StringOf((err && err.message) || err) };
    }
    try {
      // The plots' buffers move to the page rather than being copied.
      post({ id: msg.id, ...reply }, reply.plots ? reply.plots.map((p) => p.values.buffer) : []);
    } catch (err) {
      post({ id: msg.id, error: StringOf((err && err.message) || err) });
    }
  });
})();
