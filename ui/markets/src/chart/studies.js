// The chart's side of studies: the table the indicator catalogue registers its definitions in,
// the per-indicator result cache, and the drawing of overlay lines and study panes.
import { clamp, fmtAxis, fmtValue, yOfPrice } from "./scale.js";
import { tfName } from "./model.js";
import { font } from "./renderers/axes.js";

const table = new Map();
let customVersion = 0;
const versionListeners = new Set();

// `defs` maps a definition id to {name, kind, params, lines, hist, fill, range, guides, dots, future,
// calc(bars, params), calcCols(cols, params), color, legend(result, i), draw(F, result, ref), tovik,
// custom}.
export function registerStudies(defs) {
  for (const [id, def] of Object.entries(defs || {})) table.set(id, def);
}
export function unregisterStudy(id) {
  table.delete(id);
}
export const studyDef = (type) => table.get(type) || null;
// [id, definition] pairs in the order they were registered.
export const studyDefs = () => [...table.entries()];

export function bumpCustomVersion() {
  customVersion++;
  for (const fn of versionListeners) fn();
}
export function onCustomVersion(fn) {
  versionListeners.add(fn);
  return () => versionListeners.delete(fn);
}

export function studyShown(ref, tf) {
  if (!ref || ref.hidden) return false;
  const tfs = ref.style && ref.style.tfs;
  return !Array.isArray(tfs) || !tfs.length || tfs.includes(tfName(tf));
}

export function studyParams(def, ref) {
  return { ...(def.params || {}), ...((ref && ref.params) || {}) };
}

// Own and custom studies show their name; others the name and parameter values.
export function studyLabel(def, ref, sep = " ") {
  if (def.tovik || def.custom) return def.name;
  const params = studyParams(def, ref);
  const vals = Object.keys(def.params || {}).map((k) => params[k]);
  return vals.length ? `${def.name} ${vals.join(sep)}` : def.name;
}

// Cache of results per indicator id: recomputed when the key changes, and when only the last close
// moved, after min(1000, max(150, bars / 20)) ms. `due`: when a result handed out stale may be
// recomputed (0: none is stale), so the chart draws again then.
export class StudyCache {
  constructor() {
    this.entries = new Map();
    this.due = 0;
  }
  get(ref, def, cols, now) {
    const n = cols.n;
    const params = studyParams(def, ref);
    const key = `${ref.id}|${ref.type}|${JSON.stringify(params)}|${n}|${n ? cols.t[0] : 0}|${def.custom ? customVersion : 0}`;
    const last = n ? cols.c[n - 1] : NaN;
    const e = this.entries.get(ref.id);
    if (e && e.key === key) {
      if (e.last === last) return e.res;
      const wait = Math.min(1000, Math.max(150, n / 20));
      if (now - e.at < wait) {
        if (!this.due || e.at + wait < this.due) this.due = e.at + wait;
        return e.res;
      }
    }
    let res = null;
    try {
      // A definition that reads the columns skips making 20,000 bar rows per recompute.
      res = (typeof def.calcCols === "function" ? def.calcCols(cols, params) : def.calc(cols.toBars(), params)) || null;
    } catch (_) {
      res = null; // a failing study draws nothing
    }
    this.entries.set(ref.id, { key, last, at: now, res });
    return res;
  }
  prune(ids) {
    for (const id of this.entries.keys()) if (!ids.has(id)) this.entries.delete(id);
  }
}

// Style colours are kept by series key (by line index in older tabs).
export function lineColor(def, ref, k) {
  const colors = ref.style && ref.style.colors;
  const key = def.lines && def.lines[k] && def.lines[k][0];
  if (colors && key && colors[key]) return colors[key];
  if (colors && colors[k]) return colors[k];
  if (k === 0 && ref.color) return ref.color;
  const ln = def.lines && def.lines[k];
  return (ln && ln[1]) || def.color || "#67e8f9";
}

function applyLineStyle(ctx, ref, inPane) {
  const st = ref.style || {};
  ctx.lineWidth = Number(st.width) > 0 ? Number(st.width) : inPane ? 1.3 : 1.4;
  ctx.setLineDash(st.dash === "dashed" ? [6, 4] : st.dash === "dotted" ? [1.5, 3] : []);
  const op = Number(st.opacity);
  ctx.globalAlpha = op > 0 && op <= 1 ? op : 1;
}

function strokeSeries(F, ctx, values, y) {
  ctx.beginPath();
  let pen = false;
  for (let i = F.first; i <= F.last; i++) {
    const v = values[i];
    if (!Number.isFinite(v)) {
      pen = false;
      continue;
    }
    const x = F.x(i);
    if (pen) ctx.lineTo(x, y(v));
    else ctx.moveTo(x, y(v));
    pen = true;
  }
  ctx.stroke();
}

function dots(F, ctx, values, y) {
  const r = clamp(0.22 * F.barW, 1.5, 3);
  ctx.beginPath();
  for (let i = F.first; i <= F.last; i++) {
    const v = values[i];
    if (!Number.isFinite(v)) continue;
    const yy = y(v);
    ctx.moveTo(F.x(i) + r, yy);
    ctx.arc(F.x(i), yy, r, 0, Math.PI * 2);
  }
  ctx.fill();
}

// Fills between two lines of overlay studies.
export function drawStudyFills(F, items) {
  const { ctx } = F;
  for (const { def, res } of items) {
    if (!def.fill || !res) continue;
    const [upKey, lowKey, color] = def.fill;
    const a = res[upKey];
    const b = res[lowKey];
    if (!a || !b) continue;
    ctx.fillStyle = color || "rgba(103,232,249,0.08)";
    let i = F.first;
    while (i <= F.last) {
      while (i <= F.last && !(Number.isFinite(a[i]) && Number.isFinite(b[i]))) i++;
      const start = i;
      while (i <= F.last && Number.isFinite(a[i]) && Number.isFinite(b[i])) i++;
      if (i - start < 2) continue;
      ctx.beginPath();
      ctx.moveTo(F.x(start), F.y(a[start]));
      for (let k = start + 1; k < i; k++) ctx.lineTo(F.x(k), F.y(a[k]));
      for (let k = i - 1; k >= start; k--) ctx.lineTo(F.x(k), F.y(b[k]));
      ctx.closePath();
      ctx.fill();
    }
  }
}

export function drawOverlayStudies(F, items) {
  const { ctx } = F;
  for (const { def, ref, res } of items) {
    if (!res) continue;
    (def.lines || []).forEach(([key], k) => {
      const values = res[key];
      if (!values) return;
      const color = lineColor(def, ref, k);
      ctx.strokeStyle = color;
      ctx.fillStyle = color;
      applyLineStyle(ctx, ref, false);
      if (def.dots) dots(F, ctx, values, F.y);
      else strokeSeries(F, ctx, values, F.y);
    });
    ctx.setLineDash([]);
    ctx.globalAlpha = 1;
    if (typeof def.draw === "function") {
      try {
        def.draw(F, res, ref);
      } catch (_) {
        // an own study's drawing failing leaves the rest of the frame intact
      }
    }
  }
  ctx.lineWidth = 1;
}

// Visible range of a pane: the definition's fixed range, else its lines and histogram padded 10%.
export function paneRange(def, res, first, last) {
  if (Array.isArray(def.range) && def.range.length === 2) return { lo: def.range[0], hi: def.range[1] };
  let lo = Infinity;
  let hi = -Infinity;
  const keys = (def.lines || []).map((l) => l[0]);
  if (def.hist) keys.push(def.hist);
  for (const key of keys) {
    const a = res && res[key];
    if (!a) continue;
    for (let i = first; i <= last; i++) {
      const v = a[i];
      if (!Number.isFinite(v)) continue;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  if (def.hist && lo <= hi) {
    lo = Math.min(lo, 0);
    hi = Math.max(hi, 0);
  }
  if (!(lo <= hi)) return { lo: 0, hi: 1 };
  const pad = (hi - lo) * 0.1 || Math.abs(hi) * 0.1 || 1;
  return { lo: lo - pad, hi: hi + pad };
}

export function drawPane(F, item, top, h, hoverIdx) {
  const { ctx, plotW } = F;
  const { def, ref, res } = item;
  const { lo, hi } = paneRange(def, res, F.first, F.last);
  const y = (v) => top + yOfPrice(v, lo, hi, h);
  ctx.strokeStyle = F.pal.axis;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(0, top + 0.5);
  ctx.lineTo(F.w, top + 0.5);
  ctx.stroke();
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, top, plotW, h);
  ctx.clip();
  ctx.setLineDash([3, 4]);
  ctx.strokeStyle = "rgba(174,180,200,0.18)";
  for (const g of def.guides || []) {
    ctx.beginPath();
    ctx.moveTo(0, y(g));
    ctx.lineTo(plotW, y(g));
    ctx.stroke();
  }
  ctx.setLineDash([]);
  if (def.hist && res && res[def.hist]) {
    const a = res[def.hist];
    const u = Math.max(1, Math.floor(0.6 * F.barW));
    const y0 = y(0);
    // One fillRect a bar: as one path, bars that all reach the zero line have the rasteriser walk
    // every bar's edges on each row they share, ten times the rectangles' own fill zoomed out.
    for (let pass = 0; pass < 2; pass++) {
      ctx.fillStyle = pass === 0 ? "rgba(45,212,191,.45)" : "rgba(59,130,246,.5)";
      for (let i = F.first; i <= F.last; i++) {
        const v = a[i];
        if (!Number.isFinite(v) || v >= 0 !== (pass === 0)) continue;
        const yv = y(v);
        ctx.fillRect(Math.round(F.x(i) - u / 2), Math.min(y0, yv), u, Math.abs(yv - y0));
      }
    }
  }
  (def.lines || []).forEach(([key], k) => {
    const values = res && res[key];
    if (!values) return;
    ctx.strokeStyle = lineColor(def, ref, k);
    ctx.fillStyle = ctx.strokeStyle;
    applyLineStyle(ctx, ref, true);
    if (def.dots) dots(F, ctx, values, y);
    else strokeSeries(F, ctx, values, y);
  });
  ctx.setLineDash([]);
  ctx.globalAlpha = 1;
  ctx.restore();
  ctx.font = font(10);
  ctx.fillStyle = F.pal.muted;
  ctx.fillText(fmtAxis(hi, lo, hi), plotW + 8, top + 12);
  ctx.fillText(fmtAxis(lo, lo, hi), plotW + 8, top + h - 4);
  // The guide levels are labelled where they stand, unless they would sit on the ends' labels.
  ctx.textBaseline = "middle";
  for (const g of def.guides || []) {
    const gy = y(g);
    if (gy > top + 18 && gy < top + h - 14) ctx.fillText(fmtAxis(g, lo, hi), plotW + 8, gy);
  }
  ctx.textBaseline = "alphabetic";
  const i = hoverIdx >= 0 ? hoverIdx : F.n - 1;
  let text = studyLabel(def, ref);
  if (!(ref.style && ref.style.labels === false)) {
    for (const [key] of def.lines || []) if (res && res[key]) text += `  ${fmtValue(res[key][i])}`;
    if (def.hist && res && res[def.hist]) text += `  ${fmtValue(res[def.hist][i])}`;
  }
  ctx.font = font(11, 500);
  ctx.fillStyle = F.pal.text;
  ctx.fillText(text, 8, top + 14);
}
