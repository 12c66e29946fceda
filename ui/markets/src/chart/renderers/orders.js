// Order lines (the records come from the trading desk): lines with axis tags, grouped labels,
// action buttons and close crosses, edge tags for lines off the price area, and their hit tests.
import { PRICE_AXIS_W } from "../model.js";
import { fmtPrice } from "../scale.js";
import { font, ruleAcross } from "./axes.js";

// Where each line and label goes. `openGroups` holds the keys of groups opened by their chip.
export function layoutOrders(G, lines, openGroups, dragKey = "", dragPrice = NaN) {
  const rows = [];
  const tags = { top: [], bottom: [] };
  const inside = [];
  for (const line of lines) {
    const price = line.key === dragKey && Number.isFinite(dragPrice) ? dragPrice : Number(line.price);
    if (!Number.isFinite(price)) continue;
    const y = G.y(price);
    if (y < -10 || y > G.priceH + 10) {
      if (line.kind === "ghost") continue;
      const edge = y < 0 ? tags.top : tags.bottom;
      if (edge.length < 4) edge.push({ line, price, up: y < 0 });
      continue;
    }
    inside.push({ line, price, y });
  }
  inside.sort((a, b) => a.y - b.y);
  const open = new Map(); // kind → the group it is filling
  for (const it of inside) {
    const group = open.get(it.line.kind);
    if (group && it.y - group.lastY <= 20) {
      group.members.push(it);
      group.lastY = it.y;
    } else {
      const g = { kind: it.line.kind, members: [it], lastY: it.y };
      open.set(it.line.kind, g);
      rows.push(g);
    }
  }
  const out = [];
  for (const g of rows) {
    const head = g.members[0];
    const open = g.members.length > 1 && openGroups.has(head.line.key);
    g.members.forEach((m, k) => {
      out.push({
        line: m.line,
        price: m.price,
        y: m.y,
        label: k === 0 || open,
        labelY: open ? head.y + k * 22 : m.y,
        chip: k === 0 && g.members.length > 1 ? (open ? "−" : `+${g.members.length - 1}`) : "",
        group: head.line.key,
      });
    });
  }
  return { rows: out, tags };
}

export function orderLabel(line, price, dragging, digits, pip) {
  if (!dragging && line.kind !== "ghost") return String(line.label ?? "");
  let text = `${line.name || ""} ${fmtPrice(price, digits)}`.trim();
  if (Number.isFinite(line.ref) && pip > 0) {
    const pips = (price - line.ref) / pip;
    text += `  ${pips >= 0 ? "+" : ""}${pips.toFixed(1)} pips`;
  }
  if (typeof line.extra === "function") {
    try {
      const extra = line.extra(price);
      if (extra) text += `  ${extra}`;
    } catch (_) {
      // a failing money text leaves the label without it
    }
  }
  return text;
}

// Draws the lines and records hit boxes into `boxes` ({x0, y0, x1, y1, what, line, id, group}).
export function drawOrders(F, lay, boxes, dragKey, legendBottom) {
  const { ctx, plotW } = F;
  boxes.length = 0;
  for (const r of lay.rows) {
    const { line, y: yRaw } = r;
    const y = Math.round(yRaw) + 0.5;
    const color = line.color || "#67e8f9";
    ctx.strokeStyle = color;
    ctx.lineWidth = 1;
    ctx.globalAlpha = line.kind === "ghost" ? 0.8 : 1;
    ruleAcross(ctx, y, plotW, line.kind === "pos" ? [] : line.kind === "ghost" ? [1.5, 3] : [7, 4]);
    ctx.globalAlpha = 1;
    // axis tag
    ctx.font = font(11, 600);
    ctx.textBaseline = "middle";
    ctx.beginPath();
    ctx.roundRect(plotW + 1, y - 9, PRICE_AXIS_W - 2, 18, 3);
    if (line.kind === "pos") {
      ctx.fillStyle = color;
      ctx.fill();
      ctx.fillStyle = "#07080f";
    } else {
      ctx.fillStyle = F.pal.tag;
      ctx.fill();
      ctx.stroke();
      ctx.fillStyle = color;
    }
    ctx.fillText(fmtPrice(r.price, F.digits), plotW + 6, y);
    if (!r.label) {
      ctx.textBaseline = "alphabetic";
      continue;
    }
    const text = orderLabel(line, r.price, line.key === dragKey, F.digits, F.pip);
    ctx.font = font(11, 600);
    const parts = [];
    let w = ctx.measureText(text).width + 16;
    for (const a of line.actions || []) {
      const aw = ctx.measureText(String(a.label)).width + 12;
      parts.push(["action", a.id, String(a.label), aw]);
      w += aw + 4;
    }
    if (r.chip) {
      const cw = ctx.measureText(r.chip).width + 12;
      parts.push(["chip", "", r.chip, cw]);
      w += cw + 4;
    }
    if (line.close) {
      parts.push(["close", "", "×", 18]);
      w += 22;
    }
    const ly = r.labelY;
    let lx = 8;
    if (ly - 11 < legendBottom) lx = Math.max(8, plotW - w - 8);
    ctx.fillStyle = F.pal.float;
    ctx.beginPath();
    ctx.roundRect(lx, ly - 10, w, 20, 4);
    ctx.fill();
    ctx.strokeStyle = color;
    ctx.stroke();
    ctx.fillStyle = color;
    ctx.fillText(text, lx + 8, ly);
    boxes.push({ x0: lx, y0: ly - 10, x1: lx + w, y1: ly + 10, what: "label", line, id: "", group: r.group });
    let px = lx + ctx.measureText(text).width + 16;
    for (const [what, id, label, pw] of parts) {
      ctx.fillStyle = F.pal.tag;
      ctx.fillRect(px, ly - 8, pw, 16);
      ctx.fillStyle = what === "close" ? "#fb7185" : F.pal.legend;
      ctx.fillText(label, px + 6, ly);
      boxes.push({ x0: px, y0: ly - 8, x1: px + pw, y1: ly + 8, what, line, id, group: r.group });
      px += pw + 4;
    }
    ctx.textBaseline = "alphabetic";
  }
  // Off-area lines: tags at the top or bottom edge, placed leftwards from the axis.
  for (const edge of ["top", "bottom"]) {
    let x = plotW - 4;
    for (const t of lay.tags[edge]) {
      const word = String(t.line.label || t.line.name || "").split(/\s+/)[0];
      const text = `${t.up ? "↑" : "↓"} ${word} ${fmtPrice(t.price, F.digits)}`.replace(/\s+/g, " ");
      ctx.font = font(10, 600);
      const w = ctx.measureText(text).width + 12;
      const y = edge === "top" ? 4 : F.priceH - 22;
      x -= w;
      ctx.fillStyle = F.pal.tag;
      ctx.beginPath();
      ctx.roundRect(x, y, w, 18, 4);
      ctx.fill();
      ctx.strokeStyle = t.line.color || "#67e8f9";
      ctx.stroke();
      ctx.fillStyle = t.line.color || "#67e8f9";
      ctx.fillText(text, x + 6, y + 13);
      boxes.push({ x0: x, y0: y, x1: x + w, y1: y + 18, what: "tag", line: t.line, id: "", group: "" });
      x -= 6;
    }
  }
}

// Boxes first, newest first; otherwise the nearest draggable line within 8 px.
export function hitOrder(boxes, rows, x, y) {
  for (let i = boxes.length - 1; i >= 0; i--) {
    const b = boxes[i];
    if (x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1) return { what: b.what, line: b.line, id: b.id, group: b.group };
  }
  let best = null;
  let bestD = 8;
  for (const r of rows) {
    if (!r.line.drag) continue;
    const d = Math.abs(r.y - y);
    if (d <= bestD) {
      bestD = d;
      best = { what: "line", line: r.line, id: "", group: r.group };
    }
  }
  return best;
}
