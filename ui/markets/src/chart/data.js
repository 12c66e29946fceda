// Chart data for a pane: bars saved on disk first, then the broker's fresh bars, then older
// history paged back in the background, and afterwards live quotes moving the last bar.
//
//   const loader = createLoader({ api, spec, emit, toast, refreshLens });
//   loader.load(pane);             // on creation and on every symbol or timeframe change
//   followQuote(panes, quote);     // for every "tick" of the stream: ticks each pane of the symbol
//   headerQuote(bid, dayOpen, digits)  // the pane header's price and change since the day's open
//   dayOpenFromInfo(info, symbol), dayOpenFromBars(h1Bars)  // where the day's open comes from
//
// A pane is a plain object {chart, symbol, tf (timeframe name), token}; `load` gives it a new
// token, and every step of a load stops silently once the pane's token is no longer its own, so
// the late replies of an older load change nothing.
//
// Dependencies: `api` (the API client), `spec(symbol)` (the symbol's {digits, pip} or nothing),
// `emit(name, ...args)` (the page's event bus), `toast(text, kind)`, `refreshLens(pane)` (called
// after each load; the Lens part decides whether the pane has Lens on), `notice` (shows a failed
// load on the pane with a way to try again, `show(pane, text, retry)`, and takes it off,
// `hide(pane)`), and for tests `now`, `wait(ms)` and `newToken`.

export const TF_SEC = { M1: 60, M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D1: 86400 };
export const HISTORY_PAGE = 2000;
export const HISTORY_MAX = 20000;
export const HISTORY_DELAY_MS = 2800;

export const countText = (n) => Number(n).toLocaleString();

let tokens = 0;
const defaultToken = () => `${Date.now().toString(36)}.${(++tokens).toString(36)}`;

export function createLoader({
  api,
  spec = () => null,
  emit = () => {},
  toast = () => {},
  refreshLens = () => {},
  notice = { show() {}, hide() {} },
  now = () => performance.now(),
  wait = (ms) => new Promise((r) => setTimeout(r, ms)),
  newToken = defaultToken,
} = {}) {
  async function load(pane) {
    const token = newToken();
    pane.token = token;
    const { chart, symbol, tf } = pane;
    const own = () => pane.token === token;
    notice.hide(pane);
    const sp = spec(symbol) || {};
    chart.setBars([], {
      symbol,
      digits: Number.isFinite(sp.digits) ? sp.digits : 5,
      tf: TF_SEC[tf] || 900,
      pip: Number(sp.pip) > 0 ? Number(sp.pip) : 0.0001,
    });
    chart.setStatus(`Loading ${symbol} ${tf}…`);
    const t0 = now();
    const elapsed = () => `${Math.round(now() - t0)} ms`;

    // Both reads go out at once, so the fresh one does not wait for the disk's round trip.
    const cacheRead = api.barsPage(symbol, tf, { only: "cache" });
    const freshRead = api.barsPage(symbol, tf);
    freshRead.catch(() => {}); // handled where it is awaited; an early rejection is not unhandled
    let cached = 0;
    try {
      const reply = await cacheRead;
      if (!own()) return;
      const bars = reply && Array.isArray(reply.bars) ? reply.bars : [];
      if (bars.length) {
        chart.setBars(bars, { symbol });
        cached = chart.raw.n;
        chart.setStatus(`⚡ ${elapsed()} from disk · catching up with the broker`);
      }
    } catch (_) {
      if (!own()) return; // a failed cache read counts as no cache
    }

    let reply;
    try {
      reply = await freshRead;
    } catch (e) {
      if (!own()) return;
      const reason = (e && e.message) || (typeof e === "string" && e) || "no reason given";
      const text = `Could not load ${symbol} ${tf}: ${reason}`;
      chart.setStatus(text, "err", 0);
      toast(text, "error");
      notice.show(pane, text, () => load(pane));
      emit("pane:loaded", pane);
      return;
    }
    if (!own()) return;
    const bars = reply && Array.isArray(reply.bars) ? reply.bars : [];
    if (cached) {
      chart.replaceBars(bars);
      const fresh = Number(reply.fresh) || 0;
      if (fresh > 0) chart.grow(chart.count - fresh);
    } else {
      chart.setBars(bars, { symbol });
      chart.grow(Math.max(0, chart.count - 90));
    }
    const gap = Number(reply.gap) || 0;
    if (typeof reply.stale === "string") chart.setStatus(`Saved bars · the broker did not answer: ${reply.stale}`, "err", 8000);
    else if (gap > 0) chart.setStatus(`⚡ Ready in ${elapsed()} · filled ${gap} missed bar${gap > 1 ? "s" : ""}`, "", 2500);
    else chart.setStatus(`⚡ Ready in ${elapsed()}`, "", 2500);
    emit("pane:loaded", pane);
    try {
      refreshLens(pane);
    } catch (_) {
      // Lens trouble does not stop the chart
    }
    pane.backfill = backfill(pane, token);
    return pane.backfill;
  }

  async function backfill(pane, token) {
    const { chart, symbol, tf } = pane;
    const own = () => pane.token === token;
    await wait(HISTORY_DELAY_MS);
    if (!own()) return;
    while (own() && chart.raw.n > 0 && chart.raw.n < HISTORY_MAX) {
      chart.setStatus(`Loading history · ${countText(chart.raw.n)} bars`, "hist");
      let page;
      try {
        page = await api.barsPage(symbol, tf, { before: chart.raw.t[0], count: HISTORY_PAGE });
      } catch (_) {
        break;
      }
      if (!own()) return;
      const added = chart.prependBars(page && Array.isArray(page.bars) ? page.bars : []);
      if (!added || !(page && page.more)) break;
    }
    if (own()) chart.setStatus(`${countText(chart.raw.n)} bars loaded`, "", 2000);
  }

  return { load };
}

// A quote moves every pane of its symbol (grid and floating windows alike).
export function followQuote(panes, quote, nowMs = Date.now()) {
  if (!quote || !Number.isFinite(Number(quote.bid))) return 0;
  let moved = 0;
  for (const pane of panes) {
    if (!pane || pane.symbol !== quote.symbol || !pane.chart) continue;
    pane.chart.tick(Number(quote.bid), Number(quote.time_msc) || nowMs);
    moved++;
  }
  return moved;
}

// The day's open from the market info's quotes (`day_open`, sample market), or NaN.
export function dayOpenFromInfo(info, symbol) {
  const quotes = info && Array.isArray(info.quotes) ? info.quotes : [];
  const q = quotes.find((x) => x && x.symbol === symbol);
  const open = q ? Number(q.day_open) : NaN;
  return open > 0 ? open : NaN;
}

// The day's open from H1 bars: the open of the first bar of the latest UTC day.
export function dayOpenFromBars(bars) {
  if (!Array.isArray(bars) || !bars.length) return NaN;
  const day = Math.floor(bars[bars.length - 1][0] / 86400);
  for (let i = bars.length - 1; i >= 0; i--) {
    if (Math.floor(bars[i][0] / 86400) !== day) return Number(bars[i + 1][1]);
  }
  return Number(bars[0][1]);
}

// The header's price and its change since the day's open ("+0.12%", "up" or "down").
export function headerQuote(bid, dayOpen, digits = 5) {
  const price = Number.isFinite(bid) ? bid.toFixed(digits) : "—";
  if (!(dayOpen > 0) || !Number.isFinite(bid)) return { price, change: "", dir: "" };
  const pct = ((bid - dayOpen) / dayOpen) * 100;
  const change = `${pct > 0 ? "+" : ""}${pct.toFixed(2)}%`;
  return { price, change, dir: pct > 0 ? "up" : pct < 0 ? "down" : "" };
}
