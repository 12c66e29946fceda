// The rig room's and the Rigs page's mini charts: a `slideChart` picture drawn on a small canvas
// with the chart engine's scale and palette, and the bars fetched once a minute per market.
import { DEFAULT_PALETTE } from "../chart/model.js";
import { fmtPrice, yOfPrice } from "../chart/scale.js";
import { FONT } from "../chart/renderers/axes.js";
import { api } from "../api.js";
import { emit, spec } from "../store.js";

const REFETCH_MS = 60000;
const LINE_COLORS = { trigger: "#d9a441", entry: "#8ea2ff", stop: "#ef5350", target: "#26a69a" };
const UP = "#26a69a";
const DOWN = "#ef5350";
const PRICE_W = 56;

// Bars per symbol and timeframe, fetched through `load` and fetched again after a minute; a
// fetch in flight is not repeated, and `onLoad` runs when new bars arrive.
export function barCache(load, onLoad = () => {}, now = () => Date.now()) {
  const cache = new Map();
  return (symbol, tf) => {
    const key = `${symbol}|${tf}`;
    const hit = cache.get(key);
    if (hit && (hit.busy || now() - hit.at < REFETCH_MS)) return hit.bars;
    const entry = { bars: hit ? hit.bars : [], at: now(), busy: true };
    cache.set(key, entry);
    Promise.resolve()
      .then(() => load(symbol, tf))
      .then((bars) => {
        entry.bars = Array.isArray(bars) ? bars : entry.bars;
        onLoad(symbol, tf);
      })
      .catch(() => {})
      .finally(() => {
        entry.busy = false;
        entry.at = now();
      });
    return entry.bars;
  };
}

// Draws one picture into a canvas sized by its box.
export function drawMini(canvas, pic, digits = 5) {
  const ctx = canvas.getContext && canvas.getContext("2d");
  if (!ctx) return;
  const dpr = globalThis.devicePixelRatio || 1;
  const w = canvas.clientWidth || 220;
  const h = canvas.clientHeight || 90;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const plotW = Math.max(10, w - PRICE_W);
  const y = (p) => yOfPrice(p, pic.lo, pic.hi, h);
  const n = pic.bars.length;
  const step = plotW / Math.max(n, 20);
  const body = Math.max(1, step * 0.6);
  for (let i = 0; i < n; i++) {
    const [, o, hi, lo, c] = pic.bars[i];
    const x = plotW - (n - i - 0.5) * step;
    ctx.strokeStyle = ctx.fillStyle = c >= o ? UP : DOWN;
    ctx.beginPath();
    ctx.moveTo(x + 0.5, y(hi));
    ctx.lineTo(x + 0.5, y(lo));
    ctx.stroke();
    const top = y(Math.max(o, c));
    ctx.fillRect(x - body / 2, top, body, Math.max(1, y(Math.min(o, c)) - top));
  }
  ctx.font = `10px ${FONT}`;
  ctx.setLineDash([4, 3]);
  for (const l of pic.lines) {
    const ly = Math.round(y(l.price)) + 0.5;
    ctx.strokeStyle = ctx.fillStyle = LINE_COLORS[l.kind] || DEFAULT_PALETTE.text;
    ctx.beginPath();
    ctx.moveTo(0, ly);
    ctx.lineTo(plotW, ly);
    ctx.stroke();
    ctx.fillText(l.label, 2, ly - 2);
  }
  ctx.setLineDash([]);
  if (Number.isFinite(pic.last)) {
    const ly = y(pic.last);
    ctx.fillStyle = DEFAULT_PALETTE.tag;
    ctx.fillRect(plotW, ly - 7, PRICE_W, 14);
    ctx.fillStyle = DEFAULT_PALETTE.legend;
    ctx.fillText(fmtPrice(pic.last, digits), plotW + 4, ly + 3);
  }
}

// The page's one cache: new bars tell the rig pages to paint again.
export const miniBars = barCache((symbol, tf) => api.bars(symbol, tf), () => emit("minibars"));

// Draws the pictures into the root's mini canvases, in order.
export function drawAll(root, pictures) {
  root.querySelectorAll("canvas[data-mini]").forEach((c, i) => pictures[i] && drawMini(c, pictures[i], (spec(pictures[i].symbol) || {}).digits ?? 5));
}
