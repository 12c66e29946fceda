// The strategy context of a JavaScript strategy. Evaluated once in a bare context before the
// strategy's own code; the engine then calls __tovik.block(...) with one bar or a run of bars.
// No shared memory: with it, Atomics.wait (or a wait inside WebAssembly code) blocks the thread
// where no time limit can reach it, and a rig would hang the desk. The engine also starts its
// JavaScript machine without WebAssembly; these globals go before any strategy code runs, so no
// reference to them can be kept.
(function () {
  "use strict";
  for (const name of ["SharedArrayBuffer", "Atomics", "WebAssembly", "ShadowRealm"]) {
    if (name in globalThis && !delete globalThis[name]) throw new Error(name + " cannot be removed");
  }
})();
(function () {
  "use strict";
  const MOST_FRAMES = 5000;
  // The engine keeps every bar's numbers and hands older ones over only when asked
  // (rows(from, to): a Float64Array of those bars, COLUMNS to a bar, to read at once); a series
  // array is filled only once the strategy reads it (from then on a bar at a time), since growing
  // seven arrays a bar at a time costs more than a whole bar of most strategies.
  const COLUMNS = ["time", "open", "high", "low", "close", "volume", "spread"];
  const WIDTH = COLUMNS.length;
  let rows = null, kept = 0;
  // This bar's numbers, and the close of the bar before it (for the true range); the ones few
  // strategies read stay in `io`, at barAt, until one does.
  let barT = 0, barH = 0, barL = 0, barC = 0, prevC = 0, barAt = 0;
  const arrays = COLUMNS.map(() => []);  // the series, by column
  const read = COLUMNS.map(() => false);
  let readBesidesClose = false;  // whether a series other than close is kept
  // The bars of the whole run when the engine knows them (a backtest): a series read the first
  // time gets room for all of them at once. Grown a bar at a time, an array is copied again and
  // again into fresh memory, and the system's fresh pages cost more than the bars that fill them.
  let barsInAll = 0;
  function roomy(n) {
    const a = new Array(n).fill(0);
    while (a.length) a.pop();  // a pop keeps the room, unlike a shorter length
    return a;
  }
  // The series of column k, brought up to date and kept so from now on. The catch-up is a
  // function apart: left inside, the engine's compiler copies its loop into every strategy that
  // reads a series, and compiles a larger strategy for longer before its fast code runs.
  function column(k) {
    const a = arrays[k];
    return read[k] && a.length === kept ? a : catchUp(k);
  }
  function catchUp(k) {
    let a = arrays[k];
    if (!read[k]) {
      read[k] = true;
      if (k !== 4) readBesidesClose = true;
      if (barsInAll > kept) a = arrays[k] = roomy(barsInAll);
    }
    const from = a.length;
    if (from < kept) {
      const h = rows(from, kept);
      for (let i = from; i < kept; i++) a.push(h[(i - from) * WIDTH + k]);
    }
    return a;
  }
  const ATR = {};  // the key of ATR's states, which read the bars rather than a series
  const states = new Map();
  let out = { a: [], x: [] };
  let hSide = 0;  // the open position's side; its other numbers stay in `io`
  const crosses = new Map(), crossesByCall = [];
  let crossCalls = 0, barsSeen = 0;  // barsSeen: the engine's count, whatever ctx.index is set to
  let pip = 0, point = 0;
  let barNow = null, barIndex = -1;
  let drawNow = null, dashNow = null, drewThisBar = false, plots = new Map(), lastDraw = [];
  let frames = [], framesDropped = 0, recordUi = false;
  let onBar = null, io = null;  // the strategy's onBar; the engine's numbers of the bar
  let more = null;  // the engine's growth of a block
  // The call's numbers both ways: [0] the block's bars (more() sets it anew), [1] what the call
  // gave, which the engine reads without its lock.
  let call = null;

  // The checks of every ta call are small functions, their faults apart, so that the engine's
  // compiler folds them into the caller.
  function fail(text) { throw new Error(text); }
  function length(fn, n) {
    const v = Math.round(Number(n));
    if (!(v >= 1 && v <= 10000000)) badLength(fn, n);
    return v;
  }
  function badLength(fn, n) { fail("ctx.ta." + fn + " needs a length from 1 to 10000000, not " + n + "."); }
  function source(fn, src) {
    if (!Array.isArray(src)) notSeries(fn);
    return src;
  }
  function notSeries(fn) { fail("ctx.ta." + fn + " takes a series (an array such as ctx.close) first."); }
  // One running state per series, function and length: it catches up on every value the series
  // gained since the last call, so a call that is skipped on some bars still sees every bar.
  // Keyed by objects and numbers, so a call builds no text. A strategy makes the same calls in
  // the same order bar after bar, so the k-th call of a bar first tries the state the k-th call
  // of the bar before found, without a lookup.
  const lastFound = [];
  let taCalls = 0;
  function state(src, fn, n, make) {
    const at = taCalls++;
    const hit = lastFound[at];
    if (hit !== undefined && hit.src === src && hit.fn === fn && hit.n === n) return hit.s;
    return found(at, src, fn, n, make);
  }
  function found(at, src, fn, n, make) {
    let m = states.get(src);
    if (!m) { m = new Map(); states.set(src, m); }
    let byLength = m.get(fn);
    if (!byLength) { byLength = new Map(); m.set(fn, byLength); }
    let s = byLength.get(n);
    if (!s) { s = make(n); s.done = 0; byLength.set(n, s); }
    if (at < 256) lastFound[at] = { src, fn, n, s };
    return s;
  }
  // The states' first forms, made once rather than as a function on every call.
  const newSma = () => ({ ring: [], seen: 0, sum: 0, value: NaN });
  const newAverage = () => ({ seen: 0, sum: 0, value: NaN });
  // The EMA's weight is worked out once: the same number as on every bar, without a division.
  const newEma = (n) => ({ seen: 0, sum: 0, value: NaN, k: 2 / (n + 1) });
  const newRsi = () => ({ seen: 0, gain: 0, loss: 0, last: NaN, value: NaN });
  function num(x) { return typeof x === "number" ? x : NaN; }
  // High - low, widened to the close before when there is a bar before.
  function trueRange(h, l, c, first) {
    return first ? h - l : Math.max(h - l, Math.abs(h - c), Math.abs(l - c));
  }
  function moveAtr(s, n, tr) {
    if (++s.seen <= n) { s.sum += tr; if (s.seen === n) s.value = s.sum / n; }
    else s.value = (s.value * (n - 1) + tr) / n;
  }

  const ta = {
    sma(src, n) {
      source("sma", src); n = length("sma", n);
      const s = state(src, "sma", n, newSma);
      for (; s.done < src.length; s.done++) {
        const x = num(src[s.done]);
        if (x !== x) continue;
        const at = s.seen % n;
        if (s.seen >= n) s.sum -= s.ring[at];
        s.ring[at] = x; s.sum += x; s.seen++;
        if (s.seen >= n) s.value = s.sum / n;
      }
      return s.value;
    },
    ema(src, n) {
      source("ema", src); n = length("ema", n);
      const s = state(src, "ema", n, newEma);
      for (; s.done < src.length; s.done++) {
        const x = num(src[s.done]);
        if (x !== x) continue;
        if (++s.seen <= n) { s.sum += x; if (s.seen === n) s.value = s.sum / n; }
        else s.value += (x - s.value) * s.k;
      }
      return s.value;
    },
    rsi(src, n) {
      source("rsi", src); n = length("rsi", n);
      const s = state(src, "rsi", n, newRsi);
      for (; s.done < src.length; s.done++) {
        const x = num(src[s.done]);
        if (x !== x) continue;
        if (s.last !== s.last) { s.last = x; continue; }
        const change = x - s.last; s.last = x;
        const g = change > 0 ? change : 0, l = change < 0 ? -change : 0;
        if (++s.seen <= n) {
          s.gain += g; s.loss += l;
          if (s.seen < n) continue;
          s.gain /= n; s.loss /= n;
        } else {
          s.gain = (s.gain * (n - 1) + g) / n;
          s.loss = (s.loss * (n - 1) + l) / n;
        }
        s.value = s.loss === 0 ? (s.gain === 0 ? 50 : 100) : 100 - 100 / (1 + s.gain / s.loss);
      }
      return s.value;
    },
    atr(n) {
      n = length("atr", n);
      const s = atrState(n);
      // The usual call, once a bar, has this bar's numbers at hand. The rest is in functions
      // apart, which keeps this one small enough for the compiler to fold into the strategy.
      if (s.done === kept - 1) nextAtr(s, n);
      else atrBehind(s, n);
      return s.value;
    },
    highest(src, n) { return extreme("highest", src, n, 1); },
    lowest(src, n) { return extreme("lowest", src, n, -1); },
  };
  function atrState(n) { return state(ATR, "atr", n, newAverage); }
  function atrBehind(s, n) { if (s.done < kept) atrCatchUp(s, n); }
  function nextAtr(s, n) {
    moveAtr(s, n, trueRange(barH, barL, prevC, s.done === 0));
    s.done = kept;
  }
  // An ATR behind by more than this bar (first called late, or skipped on some bars): the bars
  // it missed, from the engine.
  function atrCatchUp(s, n) {
    const first = s.done > 0 ? s.done - 1 : 0, h = rows(first, kept);
    for (; s.done < kept; s.done++) {
      const at = (s.done - first) * WIDTH;
      moveAtr(s, n, trueRange(h[at + 2], h[at + 3], s.done > 0 ? h[at - WIDTH + 4] : 0, s.done === 0));
    }
  }
  function extreme(fn, src, n, sign) {
    source(fn, src); n = length(fn, n);
    let best = NaN, seen = 0;
    for (let i = src.length - 1; i >= 0 && seen < n; i--) {
      const x = num(src[i]);
      if (x !== x) continue;
      seen++;
      if (best !== best || (sign > 0 ? x > best : x < best)) best = x;
    }
    return seen < n ? NaN : best;
  }

  const newCross = () => ({ a: NaN, b: NaN, at: -2, pa: NaN, pb: NaN, pat: -2 });
  function keyedCross(k) {
    let r = crosses.get(k);
    if (r === undefined) { r = newCross(); crosses.set(k, r); }
    return r;
  }
  // A crossing compares with the values the same call had on the previous bar: the k-th call of
  // a bar with the k-th of the bar before, or the call with the same key. One record per call,
  // kept across bars, so a bar allocates nothing here.
  function cross(above, a, b, key) {
    let r;
    if (key === undefined) {
      const k = crossCalls++;
      r = crossesByCall[k];
      if (r === undefined) r = crossesByCall[k] = newCross();
    } else {
      r = keyedCross(String(key));
    }
    a = num(a); b = num(b);
    const bar = barsSeen;
    if (r.at !== bar) { r.pa = r.a; r.pb = r.b; r.pat = r.at; r.at = bar; }
    r.a = a; r.b = b;
    const pa = r.pa, pb = r.pb;
    if (r.pat !== bar - 1 || a !== a || b !== b || pa !== pa || pb !== pb) return false;
    return above ? pa <= pb && a > b : pa >= pb && a < b;
  }

  function distance(x) {
    if (x === undefined || x === null) return null;
    // Number() only for what is not a number: on a number its compiled code kept failing the
    // compiler's guess, which threw the strategy's compiled onBar away several times a run.
    const v = typeof x === "number" ? x : Number(x);
    return v - v === 0 ? v : 0;  // not a number above 0: the backtester skips the order
  }
  function why(text) { if (text !== undefined && text !== null && text !== "") out.x.push(String(text)); }
  function market(side, o) {
    o = o || {};
    out.a.push({ k: side, stop: distance(o.stop), target: distance(o.target) });
    why(o.why);
  }

  // The next release of the built-in calendar (US Non-Farm Payrolls: the first Friday of every
  // month at 08:30 New York time) at or after `t`.
  function nfpAt(y, m) {
    let d = 1;
    while (new Date(Date.UTC(y, m, d)).getUTCDay() !== 5) d++;
    // New York is on summer time from the second Sunday of March to the first Sunday of November.
    const sunday = (mm, nth) => { let dd = 1, seen = 0; for (;; dd++) if (new Date(Date.UTC(y, mm, dd)).getUTCDay() === 0 && ++seen === nth) return dd; };
    const t = Date.UTC(y, m, d, 12, 30) / 1000;
    const summerFrom = Date.UTC(y, 2, sunday(2, 2), 7) / 1000, summerTo = Date.UTC(y, 10, sunday(10, 1), 6) / 1000;
    return t >= summerFrom && t < summerTo ? t : t + 3600;
  }
  function nextEvent(t) {
    const d = new Date(t * 1000);
    let y = d.getUTCFullYear(), m = d.getUTCMonth();
    for (let k = 0; k < 3; k++) {
      const e = nfpAt(y, m);
      if (e >= t) return e;
      if (++m === 12) { m = 0; y++; }
    }
    return NaN;
  }

  const ctx = {
    time: 0, index: -1, pip: 0, point: 0,
    get times() { return column(0); }, get open() { return column(1); }, get high() { return column(2); },
    get low() { return column(3); }, get close() { return column(4); }, get volume() { return column(5); },
    get spread() { return column(6); },
    set times(v) { own("times", v); }, set open(v) { own("open", v); }, set high(v) { own("high", v); },
    set low(v) { own("low", v); }, set close(v) { own("close", v); }, set volume(v) { own("volume", v); },
    set spread(v) { own("spread", v); },
    position: 0, orders: [], equity: 0, balance: 0,
    // This bar as an object, made only when a strategy reads it.
    get bar() {
      if (barIndex !== ctx.index) {
        barNow = { time: barT, open: io[barAt + 1], high: barH, low: barL, close: barC, volume: io[barAt + 5], spread: io[barAt + 6] };
        barIndex = ctx.index;
      }
      return barNow;
    },
    set bar(v) { barNow = v; barIndex = ctx.index; },
    // The open position (at most one) as a list, made only when a strategy reads it.
    get positions() {
      if (!hSide) return [];
      const sl = io[barAt + 14], tp = io[barAt + 15];
      return [{ side: hSide > 0 ? "buy" : "sell", entry: io[barAt + 12], lots: io[barAt + 13], sl: sl === sl ? sl : null, tp: tp === tp ? tp : null, time: io[barAt + 16] }];
    },
    inputs: {}, store: {}, ta,
    crossAbove: (a, b, key) => cross(true, a, b, key),
    crossBelow: (a, b, key) => cross(false, a, b, key),
    buy: (o) => market("buy", o),
    sell: (o) => market("sell", o),
    closePosition: (text) => { out.a.push({ k: "exit" }); why(text); },
    explain: (text) => why(text),
    order: (o) => {
      o = o || {};
      const side = o.side === "sell" ? "sell" : o.side === "buy" ? "buy" : fail("ctx.order needs side \"buy\" or \"sell\".");
      const type = o.type === undefined ? "market" : String(o.type);
      if (type === "market") return market(side, o);
      if (type !== "stop" && type !== "limit") fail("ctx.order's type is \"market\", \"stop\" or \"limit\".");
      let price = Number(o.price);
      if (!Number.isFinite(price)) fail("ctx.order needs a price for a " + type + " order.");
      if (o.offsetPips !== undefined) price += (side === "buy" ? 1 : -1) * Number(o.offsetPips) * pip;
      const a = { k: "order", side, type, price, stop: distance(o.stop), target: distance(o.target) };
      if (o.expiryBars !== undefined) a.expiry = Math.max(1, Math.round(Number(o.expiryBars)));
      if (o.tag !== undefined) a.tag = String(o.tag);
      out.a.push(a);
      why(o.why);
    },
    cancel: (tag) => { out.a.push({ k: "cancel", tag: tag === undefined ? null : String(tag) }); },
    nextEvent: (contains) => {
      const want = contains === undefined ? "" : String(contains).toLowerCase();
      const name = "US Non-Farm Payrolls";
      let best = null;
      if (name.toLowerCase().includes(want)) {
        const t = nextEvent(ctx.time);
        if (t === t) best = { name, time: t };
      }
      // A desk's own calendar, when a rig runs live.
      for (const e of deskCalendar) {
        if (e.time >= ctx.time && String(e.name).toLowerCase().includes(want) && (!best || e.time < best.time)) best = { name: e.name, time: e.time };
      }
      return best ? { name: best.name, time: best.time, seconds: best.time - ctx.time } : null;
    },
    chart: (draw) => { drawNow = Array.isArray(draw) ? draw : []; drewThisBar = true; },
    plot: (name, value, color) => {
      name = String(name);
      let p = plots.get(name);
      if (!p) { p = { name, color: color === undefined ? null : String(color), points: [] }; plots.set(name, p); }
      const v = Number(value);
      if (Number.isFinite(v)) p.points.push([ctx.time, v]);
    },
    dashboard: (dash) => { dashNow = dash && typeof dash === "object" ? dash : null; drewThisBar = true; },
  };

  // A strategy that sets ctx.close (or another series) keeps its own value, as with a plain member.
  function own(name, v) { Object.defineProperty(ctx, name, { value: v, writable: true, enumerable: true, configurable: true }); }

  const SLOTS = 17;
  let noOrders = [];
  // One bar from `io` at `at`; the JSON text of what it gave, or "" when nothing.
  function bar(at, orders) {
    const t = io[at], h = io[at + 2], l = io[at + 3], c = io[at + 4];
    const eq = io[at + 7], bal = io[at + 8], pp = io[at + 9], pt = io[at + 10], side = io[at + 11];
    prevC = barC;
    barT = t; barH = h; barL = l; barC = c; barAt = at;
    kept++;
    if (read[4]) arrays[4].push(c);
    if (readBesidesClose) keepSeries(at);
    barsSeen++;
    ctx.time = t; ctx.index++; ctx.position = side; ctx.equity = eq; ctx.balance = bal;
    ctx.pip = pip = pp; ctx.point = point = pt;
    hSide = side;
    // Bars without resting orders share one empty list while the strategy leaves it empty: a
    // new one on every bar is garbage the collector pays for.
    if (!orders && noOrders.length !== 0) noOrders = [];
    ctx.orders = orders || noOrders;
    crossCalls = 0; taCalls = 0; drewThisBar = false;
    onBar(ctx);
    runStrategies();
    if (drewThisBar) drew(t);
    if (out.a.length === 0 && out.x.length === 0) return 0;
    return answer();
  }
  // What a bar gave, for the engine: 1 when it is in `said` and `saidChars`, else its JSON text.
  // `said` holds the number of market orders and exits, then kind (0 buy, 1 sell, 2 exit), stop
  // and target (NaN: none) of each, then the number of explanations and the length of each;
  // `saidChars` holds their UTF-16 units one after the other. Resting orders, cancels, texts
  // longer than saidChars and texts with surrogate characters, whose UTF-8 the engine would have
  // to make otherwise, go as JSON.
  const MOST_SAID = 16;
  let said = null, saidChars = null;
  function answer() {
    const a = out.a, x = out.x;
    if (a.length > MOST_SAID || x.length > MOST_SAID) return given();
    for (let i = 0; i < a.length; i++) {
      const k = a[i].k;
      if (k !== "buy" && k !== "sell" && k !== "exit") return given();
    }
    let units = 0;
    for (let i = 0; i < x.length; i++) {
      if (surrogates(x[i])) return given();
      units += x[i].length;
    }
    if (units > saidChars.length) return given();
    said[0] = a.length;
    let at = 1;
    for (let i = 0; i < a.length; i++, at += 3) {
      const e = a[i];
      said[at] = e.k === "buy" ? 0 : e.k === "sell" ? 1 : 2;
      said[at + 1] = e.stop == null ? NaN : e.stop + 0;  // + 0: -0 reads 0, as in JSON
      said[at + 2] = e.target == null ? NaN : e.target + 0;
    }
    said[at++] = x.length;
    let c = 0;
    for (let i = 0; i < x.length; i++) {
      const text = x[i];
      said[at++] = text.length;
      for (let j = 0; j < text.length; j++) saidChars[c++] = text.charCodeAt(j);
    }
    out = { a: [], x: [] };
    return 1;
  }
  function surrogates(text) {
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdfff) return true;
    }
    return false;
  }
  // The bar's numbers for the series other than close that the strategy reads.
  function keepSeries(at) {
    for (let k = 0; k < WIDTH; k++) if (k !== 4 && read[k]) arrays[k].push(io[at + k]);
  }
  // Kept apart from `bar`, so that its every-bar part stays small for the engine's compiler.
  function drew(t) {
    if (recordUi) {
      if (drawNow) lastDraw = drawNow;
      if (frames.length < MOST_FRAMES) frames.push([t, { draw: drawNow || [], dash: dashNow }]);
      else framesDropped++;
    } else if (drawNow) lastDraw = drawNow;
  }
  function given() {
    const text = JSON.stringify(out);
    out = { a: [], x: [] };
    return text;
  }

  // A module may also export `strategies`: entries with `label`, `mode` and `onBar`. After the
  // module's onBar, "AUTO" entries run with their orders, "SHOW" without them, "OFF" not at all.
  // `typeof` of a name the module never declared takes the engine's slow path on every bar, so
  // whether it declared one is learned once; a global made later is still found on globalThis.
  let declared = null;
  function runStrategies() {
    if (declared === null) declared = typeof strategies !== "undefined";
    const found = declared ? strategies : globalThis.strategies;
    const list = Array.isArray(found) ? found : null;
    if (!list) return;
    for (const s of list) {
      if (!s || typeof s.onBar !== "function") continue;
      const mode = String(s.mode || "OFF").toUpperCase();
      if (mode === "AUTO") s.onBar(ctx);
      else if (mode === "SHOW") {
        const kept = out.a.length;
        s.onBar(ctx);
        out.a.length = kept;
      }
    }
  }

  let deskCalendar = [];
  globalThis.__tovik = {
    ctx,
    get ran() { return kept; },
    // A live rig's event (a dashboard control): onEvent(ctx, event) at the state of the last
    // bar; "none" without onEvent, else what it gave as a bar's answer.
    event(eventJson) {
      const f = typeof onEvent === "function" ? onEvent : null;
      if (typeof f !== "function") return "none";
      out = { a: [], x: [] };
      f(ctx, JSON.parse(eventJson));
      return given();
    },
    bars(n) { barsInAll = n; },
    calendar(eventsJson) {
      const list = JSON.parse(eventsJson);
      deskCalendar = Array.isArray(list) ? list.filter((e) => e && typeof e.time === "number") : [];
    },
    start(inputsJson, ui, strategyOnBar, slots, bars, grow, answers, answerChars, numbers) {
      ctx.inputs = JSON.parse(inputsJson);
      recordUi = ui;
      onBar = strategyOnBar;
      io = slots;
      rows = bars;
      more = grow;
      said = answers;
      saidChars = answerChars;
      call = numbers;
    },
    // Runs the strategy through call[0] bars whose numbers are in `io`, SLOTS to a bar in the
    // engine's order; `ordersJson`, when given, holds each bar's resting orders (null: none).
    // Sets call[1] to 0 when no bar gave anything, else k + 1 (bar k gave what `said` holds) or
    // -1 and returns "k json" (bar k gave json); the bars after it did not run (they depend on
    // what it gave). Without resting orders, a block run through asks the engine for more bars
    // (more(): the block's bars now in call[0]).
    block(ordersJson) {
      const lists = ordersJson ? JSON.parse(ordersJson) : null;
      let count = call[0];
      for (let k = 0; k < count; k++) {
        const given = bar(k * SLOTS, lists ? lists[k] : null);
        if (given === 1) { call[1] = k + 1; return; }
        if (given !== 0) { call[1] = -1; return k + " " + given; }
        if (k + 1 === count && !lists) { more(); count = call[0]; }
      }
      call[1] = 0;
    },
    // A live rig's chart now: its dashboard, its last drawings (at most 500) and its lines (at
    // most 20, their last 1000 points, which is all a live rig keeps); "" while it drew nothing.
    live() {
      if (!dashNow && !lastDraw.length && !plots.size) return "";
      const lines = Array.from(plots.values()).slice(0, 20);
      for (const p of plots.values()) if (p.points.length > 1000) p.points.splice(0, p.points.length - 1000);
      return JSON.stringify({ dash: dashNow, draw: lastDraw.slice(0, 500), plots: lines });
    },
    ui() {
      return JSON.stringify({ frames, dropped: framesDropped, last: { draw: lastDraw, plots: Array.from(plots.values()) } });
    },
  };
})();
