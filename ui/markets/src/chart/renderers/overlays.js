// Overlays other parts hand to the chart: levels, trades, notes, pins and marks, rig layers, Lens
// layers, anchored VWAPs and the volume profile. Each is drawn from its plain record.
import { clamp, fmtPrice } from "../scale.js";
import { font, ruleAcross } from "./axes.js";

export function dashOf(style) {
  return style === "dash" ? [6, 4] : style === "dot" ? [1.5, 3] : [];
}

// Levels: a zone is a filled band with its label, a line is dashed with its label at the right;
// labels on the same 14 px row move left so they do not overlap. `fade` 0..1.
export function drawLevels(F, levels, fade) {
  const { ctx, plotW } = F;
  ctx.globalAlpha = fade;
  ctx.font = font(10, 600);
  const rows = new Map();
  for (const lv of levels) {
    const color = lv.color || "#67e8f9";
    let y;
    if (Number.isFinite(lv.high) && Number.isFinite(lv.low)) {
      const y0 = F.y(lv.high);
      const y1 = F.y(lv.low);
      ctx.fillStyle = color;
      ctx.globalAlpha = fade * 0.12;
      ctx.fillRect(0, y0, plotW, y1 - y0);
      ctx.globalAlpha = fade;
      y = y0 + 12;
    } else if (Number.isFinite(lv.price)) {
      y = Math.round(F.y(lv.price)) + 0.5;
      ctx.strokeStyle = color;
      ruleAcross(ctx, y, plotW, [6, 4]);
      y -= 3;
    } else continue;
    if (!lv.label) continue;
    const text = String(lv.label);
    const tw = ctx.measureText(text).width;
    const row = Math.round(y / 14);
    const right = rows.has(row) ? rows.get(row) : plotW - 6;
    ctx.fillStyle = color;
    ctx.fillText(text, right - tw, y);
    rows.set(row, right - tw - 8);
  }
  ctx.globalAlpha = 1;
}

export function drawTrades(F, trades) {
  const { ctx } = F;
  for (const tr of trades) {
    const x0 = F.xOfTime(tr.entry_time);
    const x1 = F.xOfTime(tr.exit_time);
    if (!Number.isFinite(x0) || (x0 > F.plotW && x1 > F.plotW) || (x0 < 0 && x1 < 0)) continue;
    const y0 = F.y(tr.entry);
    const y1 = F.y(tr.exit);
    const color = Number(tr.pnl) >= 0 ? "rgba(45,212,191,0.9)" : "rgba(251,113,133,0.9)";
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    ctx.setLineDash([4, 3]);
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    ctx.lineTo(x1, y1);
    ctx.stroke();
    ctx.setLineDash([]);
    const d = tr.side === "sell" ? -1 : 1;
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    ctx.lineTo(x0 - 5, y0 + 8 * d);
    ctx.lineTo(x0 + 5, y0 + 8 * d);
    ctx.closePath();
    ctx.fill();
    ctx.beginPath();
    ctx.arc(x1, y1, 3, 0, Math.PI * 2);
    ctx.fill();
  }
}

// Notes above the bar's high, pins at their price, marks below the bar's low. Returns the hover
// targets drawn ([x, y, text] each) for the hover box.
export function drawMarkers(F, notes, pins, marks, out) {
  const { ctx } = F;
  out.length = 0;
  for (const nt of notes) {
    const i = Math.round(F.indexOf(nt[0]));
    if (i < F.first || i > F.last) continue;
    const x = F.x(i);
    const y = F.y(F.cols.h[i]) - 8;
    ctx.fillStyle = "#67e8f9";
    ctx.beginPath();
    ctx.arc(x, y, 3.5, 0, Math.PI * 2);
    ctx.fill();
    out.push([x, y, String(nt[1] ?? "")]);
  }
  for (const p of pins) {
    const x = F.xOfTime(p.t);
    const y = F.y(p.price);
    if (x < 0 || x > F.plotW) continue;
    ctx.fillStyle = "#fbbf24";
    ctx.beginPath();
    ctx.moveTo(x, y - 5);
    ctx.lineTo(x + 5, y);
    ctx.lineTo(x, y + 5);
    ctx.lineTo(x - 5, y);
    ctx.closePath();
    ctx.fill();
    out.push([x, y, String(p.text ?? "")]);
  }
  for (const m of marks) {
    const i = Math.round(F.indexOf(m.t));
    if (i < F.first || i > F.last) continue;
    const x = F.x(i);
    const y = F.y(F.cols.l[i]) + 12;
    const g = ctx.createLinearGradient(x - 6, y - 6, x + 6, y + 6);
    g.addColorStop(0, "#22d3ee");
    g.addColorStop(1, "#a78bfa");
    ctx.fillStyle = g;
    ctx.beginPath();
    ctx.roundRect(x - 6, y - 6, 12, 12, 3);
    ctx.fill();
    ctx.fillStyle = "#07080f";
    ctx.font = font(9, 700);
    ctx.textAlign = "center";
    ctx.fillText("A", x, y + 3);
    ctx.textAlign = "left";
    out.push([x, y, String(m.text ?? "")]);
  }
}

// Wraps text into at most `maxLines` lines of at most `width` px.
export function wrapText(ctx, text, width, maxLines) {
  const words = String(text).split(/\s+/).filter(Boolean);
  const lines = [];
  let line = "";
  for (const w of words) {
    const next = line ? `${line} ${w}` : w;
    if (ctx.measureText(next).width > width && line) {
      lines.push(line);
      line = w;
      if (lines.length === maxLines) break;
    } else line = next;
  }
  if (line && lines.length < maxLines) lines.push(line);
  return lines;
}

// Hovering within 9 px shows the text in a box 140 to 300 px wide, at most 6 lines.
export function drawHoverText(F, targets, mx, my) {
  const { ctx } = F;
  for (const [x, y, text] of targets) {
    if (Math.hypot(mx - x, my - y) > 9 || !text) continue;
    ctx.font = font(11);
    const lines = wrapText(ctx, text, 280, 6);
    let w = 140;
    for (const l of lines) w = Math.max(w, Math.min(300, ctx.measureText(l).width + 20));
    const h = lines.length * 15 + 12;
    const bx = clamp(x + 10, 0, F.plotW - w);
    const by = clamp(y - h - 6, 0, F.priceH - h);
    ctx.fillStyle = F.pal.float;
    ctx.beginPath();
    ctx.roundRect(bx, by, w, h, 6);
    ctx.fill();
    ctx.fillStyle = F.pal.legend;
    lines.forEach((l, k) => ctx.fillText(l, bx + 10, by + 18 + k * 15));
    return;
  }
}

// Rig layers: plot polylines with their name at the last point, and drawing commands.
export function drawRigLayers(F, layers) {
  const { ctx } = F;
  const t0 = F.n ? F.cols.t[0] : Infinity;
  for (const layer of layers) {
    for (const plot of layer.plots || []) {
      ctx.strokeStyle = plot.color || "#a78bfa";
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      let started = false;
      let lx = 0;
      let ly = 0;
      for (const [t, p] of plot.pts || []) {
        if (t < t0 || !Number.isFinite(p)) continue;
        lx = F.xOfTime(t);
        ly = F.y(p);
        if (started) ctx.lineTo(lx, ly);
        else ctx.moveTo(lx, ly);
        started = true;
      }
      ctx.stroke();
      if (started && plot.name) {
        ctx.fillStyle = plot.color || "#a78bfa";
        ctx.font = font(10, 600);
        ctx.fillText(String(plot.name), lx + 4, ly - 4);
      }
    }
    for (const cmd of layer.draw || []) drawRigCommand(F, cmd, t0);
  }
  ctx.lineWidth = 1;
  ctx.setLineDash([]);
}

function drawRigCommand(F, cmd, t0) {
  const { ctx, plotW, priceH } = F;
  const color = cmd.color || "#a78bfa";
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineWidth = Number(cmd.width) > 0 ? Number(cmd.width) : 1;
  ctx.setLineDash(dashOf(cmd.style));
  ctx.font = font(10, 600);
  const before = (t) => !(t >= t0);
  switch (cmd.kind) {
    case "hline": {
      const y = F.y(cmd.price);
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(plotW, y);
      ctx.stroke();
      if (cmd.label) ctx.fillText(String(cmd.label), 6, y - 4);
      break;
    }
    case "vline": {
      if (before(cmd.time)) break;
      const x = F.xOfTime(cmd.time);
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(x, priceH);
      ctx.stroke();
      if (cmd.label) ctx.fillText(String(cmd.label), x + 4, 14);
      break;
    }
    case "line":
    case "box": {
      const a = cmd.from || {};
      const b = cmd.to || {};
      if (before(a.time) || before(b.time)) break;
      const x0 = F.xOfTime(a.time);
      const x1 = F.xOfTime(b.time);
      const y0 = F.y(a.price);
      const y1 = F.y(b.price);
      if (cmd.kind === "line") {
        ctx.beginPath();
        ctx.moveTo(x0, y0);
        ctx.lineTo(x1, y1);
        ctx.stroke();
      } else {
        const al = Number(cmd.alpha);
        ctx.globalAlpha = al >= 0 && al <= 0.6 ? al : 0.12;
        ctx.fillStyle = cmd.fill || color;
        ctx.fillRect(x0, y0, x1 - x0, y1 - y0);
        ctx.globalAlpha = 1;
        ctx.strokeRect(x0, y0, x1 - x0, y1 - y0);
      }
      break;
    }
    case "label":
      if (before(cmd.time)) break;
      ctx.fillText(String(cmd.text ?? ""), F.xOfTime(cmd.time), F.y(cmd.price));
      break;
    case "arrow": {
      if (before(cmd.time)) break;
      const x = F.xOfTime(cmd.time);
      const y = F.y(cmd.price);
      const d = cmd.dir === "down" ? -1 : 1;
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x - 5, y + 9 * d);
      ctx.lineTo(x + 5, y + 9 * d);
      ctx.closePath();
      ctx.fill();
      if (cmd.text) ctx.fillText(String(cmd.text), x + 7, y + 12 * d);
      break;
    }
    default:
  }
}

const CALL_RGB = { chop: "148,163,184", volatile: "245,158,11", quiet: "96,165,250", none: "100,116,139" };

export function lensBandAlpha(call, p) {
  if (call === "none" || !CALL_RGB[call]) return 0.25;
  return 0.35 + 0.6 * clamp((Number(p) - 0.33) / 0.5, 0, 1);
}

export function drawLens(F, lens) {
  if (!lens) return;
  const { ctx, priceH, plotW } = F;
  if (Array.isArray(lens.band) && lens.band.length && F.xOfTime(lens.band[0].t) - F.barW / 2 <= plotW) {
    const top = priceH - 6;
    for (const e of lens.band) {
      const x0 = F.xOfTime(e.t) - F.barW / 2;
      const x1 = F.xOfTime(e.t + 900) - F.barW / 2;
      if (x1 < 0 || x0 > plotW) continue;
      const rgb = CALL_RGB[e.call] || CALL_RGB.none;
      ctx.fillStyle = `rgba(${rgb},${lensBandAlpha(e.call, e.p)})`;
      ctx.fillRect(x0, top, Math.max(1, x1 - x0), 5);
    }
  }
  // Paths and cone start at the last bar: panned back past it, they are off the right edge.
  const ahead = (t) => F.xOfTime(t) <= plotW;
  if (Array.isArray(lens.ghosts) && lens.ghosts.length && lens.ghosts[0].pts && lens.ghosts[0].pts.length && ahead(lens.ghosts[0].pts[0].t - 900)) {
    ctx.strokeStyle = "rgba(196,181,253,0.32)";
    ctx.lineWidth = 1;
    for (const g of lens.ghosts) {
      const pts = g.pts || [];
      if (!pts.length) continue;
      const start = Number.isFinite(lens.ghostFrom) ? lens.ghostFrom : pts[0].p;
      ctx.beginPath();
      ctx.moveTo(F.xOfTime(pts[0].t - 900), F.y(start));
      for (const pt of pts) ctx.lineTo(F.xOfTime(pt.t), F.y(pt.p));
      ctx.stroke();
    }
  }
  const cone = lens.cone;
  if (cone && Array.isArray(cone.steps) && cone.steps.length && ahead(cone.t0)) {
    const x0 = F.xOfTime(cone.t0);
    const y0 = F.y(cone.c0);
    const band = (a, b, fill) => {
      ctx.beginPath();
      ctx.moveTo(x0, y0);
      for (const s of cone.steps) ctx.lineTo(F.xOfTime(s.t), F.y(s.p[b]));
      for (let k = cone.steps.length - 1; k >= 0; k--) ctx.lineTo(F.xOfTime(cone.steps[k].t), F.y(cone.steps[k].p[a]));
      ctx.closePath();
      ctx.fillStyle = fill;
      ctx.fill();
    };
    const end = cone.steps[cone.steps.length - 1];
    const xEnd = F.xOfTime(end.t);
    if (cone.bands !== "50") {
      const g = ctx.createLinearGradient(x0, 0, xEnd, 0);
      g.addColorStop(0, "rgba(56,189,248,0.22)");
      g.addColorStop(1, "rgba(56,189,248,0.07)");
      band(0, 4, g);
    }
    if (cone.bands !== "90") band(1, 3, "rgba(56,189,248,0.20)");
    ctx.strokeStyle = "rgba(125,211,252,0.85)";
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    for (const s of cone.steps) ctx.lineTo(F.xOfTime(s.t), F.y(s.p[2]));
    ctx.stroke();
    ctx.setLineDash([]);
    if (xEnd < plotW - 30) {
      ctx.font = font(10, 600);
      ctx.fillStyle = "rgba(125,211,252,0.85)";
      if (cone.bands !== "50") ctx.fillText("90%", xEnd + 4, F.y(end.p[4]));
      if (cone.bands !== "90") ctx.fillText("50%", xEnd + 4, F.y(end.p[3]));
    }
  }
}

// Anchored VWAP from the first bar at or after the anchor, weighted by max(1, tick volume).
export function avwapFrom(cols, n, start, out) {
  let pv = 0;
  let w = 0;
  for (let i = start; i < n; i++) {
    const wt = Math.max(1, cols.v[i]);
    pv += ((cols.h[i] + cols.l[i] + cols.c[i]) / 3) * wt;
    w += wt;
    out[i] = pv / w;
  }
  return out;
}

export function drawAvwaps(F, anchors, scratch) {
  const { ctx, cols, n } = F;
  for (const a of anchors) {
    let start = Math.ceil(F.indexOf(a) - 1e-9);
    if (start < 0) start = 0;
    if (start >= n) continue;
    avwapFrom(cols, n, start, scratch);
    const from = Math.max(start, F.first);
    if (from > F.last) continue;
    ctx.strokeStyle = "#fb923c";
    ctx.lineWidth = 1.4;
    ctx.beginPath();
    ctx.moveTo(F.x(from), F.y(scratch[from]));
    for (let i = from + 1; i <= F.last; i++) ctx.lineTo(F.x(i), F.y(scratch[i]));
    ctx.stroke();
    ctx.fillStyle = "#fb923c";
    ctx.font = font(10, 600);
    ctx.fillText("AVWAP", F.x(F.last) + 4, F.y(scratch[F.last]) - 4);
  }
  ctx.lineWidth = 1;
}

// Volume profile over the visible range: bins, point of control and the 70% value area.
export function volumeProfile(cols, first, last, lo, hi, bins) {
  const vol = new Float64Array(bins);
  const span = hi - lo;
  if (!(span > 0)) return { vol, poc: -1, vaLo: -1, vaHi: -1 };
  let total = 0;
  for (let i = first; i <= last; i++) {
    const b0 = clamp(Math.floor(((cols.l[i] - lo) / span) * bins), 0, bins - 1);
    const b1 = clamp(Math.floor(((cols.h[i] - lo) / span) * bins), 0, bins - 1);
    const share = cols.v[i] / (b1 - b0 + 1);
    for (let b = b0; b <= b1; b++) vol[b] += share;
    total += cols.v[i];
  }
  let poc = 0;
  for (let b = 1; b < bins; b++) if (vol[b] > vol[poc]) poc = b;
  let vaLo = poc;
  let vaHi = poc;
  let inside = vol[poc];
  while (inside < 0.7 * total && (vaLo > 0 || vaHi < bins - 1)) {
    const below = vaLo > 0 ? vol[vaLo - 1] : -1;
    const above = vaHi < bins - 1 ? vol[vaHi + 1] : -1;
    if (above >= below) inside += vol[++vaHi];
    else inside += vol[--vaLo];
  }
  return { vol, poc, vaLo, vaHi };
}

export function drawProfile(F) {
  const { ctx, cols, first, last, lo, hi, priceH, plotW } = F;
  if (last < first) return;
  const bins = clamp(Math.floor(priceH / 9), 20, 60);
  const { vol, poc, vaLo, vaHi } = volumeProfile(cols, first, last, lo, hi, bins);
  if (poc < 0 || !(vol[poc] > 0)) return;
  const maxW = plotW * 0.22;
  const binH = (F.y(lo) - F.y(hi)) / bins;
  for (let b = 0; b < bins; b++) {
    const w = (vol[b] / vol[poc]) * maxW;
    const y = F.y(lo + ((b + 1) / bins) * (hi - lo));
    ctx.fillStyle = b >= vaLo && b <= vaHi ? "rgba(103,232,249,0.16)" : "rgba(174,180,200,0.08)";
    ctx.fillRect(plotW - w, y, w, Math.max(1, binH - 1));
  }
  const pocPrice = lo + ((poc + 0.5) / bins) * (hi - lo);
  const y = Math.round(F.y(pocPrice)) + 0.5;
  ctx.strokeStyle = "rgba(103,232,249,0.55)";
  ruleAcross(ctx, y, plotW, [4, 3]);
  ctx.fillStyle = "rgba(103,232,249,0.8)";
  ctx.font = font(10, 600);
  ctx.fillText(`Tick volume profile · POC ${fmtPrice(pocPrice, F.digits)}`, 8, y - 4);
}
