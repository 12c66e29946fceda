// Input: wheel pan and zoom, drag with glide, pinch, price-axis scaling, keys, double click,
// order-line drags, and the chart's part of the drawing tools. Returns a function that detaches it.
import { barAtX, clampOffset, priceAtY, timeOfIndex } from "./scale.js";
import { axisWheelFactor, isLive, panBy, releaseSpeed, wheelKind, wheelPixels, wheelZoomFactor } from "./view.js";
import { hitDrawing, moveHandle } from "./renderers/drawings.js";
import { hitOrder } from "./renderers/orders.js";
import { finishStroke } from "./pen.js";

const TWO_POINT = new Set(["trend", "ray", "rect", "fib", "measure"]);
const PICK_TOOLS = new Set(["alert", "note", "text", "replay"]);

function newId() {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  let id = "";
  for (const b of bytes) id += (b % 36).toString(36);
  return id;
}

export function attachInput(chart) {
  const canvas = chart.canvas;
  let wheelKindNow = "";
  let wheelAt = 0;
  let drag = null; // {kind, ...}
  const touches = new Map();
  let pinch = null;

  const local = (e) => {
    const r = canvas.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  };
  const plotW = () => chart.F.plotW;
  const n = () => chart.drawN || 0;
  const dirty = () => (chart.dirty = true);
  const emitDrawings = (added) => {
    if (chart.onDrawingsChange) chart.onDrawingsChange(chart.drawings.map(copyDrawing), added ? copyDrawing(added) : undefined);
  };

  function onWheel(e) {
    e.preventDefault();
    if (!n()) return;
    const [x] = local(e);
    const [dx, dy] = wheelPixels(e);
    const now = performance.now();
    if (x > plotW()) {
      chart.scaleY(axisWheelFactor(dy));
      return;
    }
    if (!wheelKindNow || now - wheelAt > 150) wheelKindNow = wheelKind(dx, dy, e.shiftKey, e.ctrlKey);
    wheelAt = now;
    const v = chart.view;
    if (wheelKindNow === "pan") {
      // Scrolling right (a positive delta) shows newer bars.
      const d = dx || (e.shiftKey ? dy : 0);
      v.glide = 0;
      if (panBy(v, -d, n(), plotW())) dirty();
      chart.fitOrders = false;
    } else {
      chart.zoomBy(wheelZoomFactor(dy, e.ctrlKey), x);
    }
  }

  function startPan(x, y, e) {
    drag = { kind: "pan", x0: x, y0: y, lastX: x, lastY: y, samples: [[e.timeStamp, x]], moved: false };
    chart.view.glide = 0;
  }

  function onDown(e) {
    canvas.focus({ preventScroll: true });
    if (chart.onFocus) chart.onFocus();
    if (e.button === 2) return;
    const [x, y] = local(e);
    if (e.pointerType === "touch") {
      touches.set(e.pointerId, [x, y]);
      if (touches.size === 2) {
        const [a, b] = [...touches.values()];
        pinch = { dist: Math.hypot(a[0] - b[0], a[1] - b[1]), w: chart.view.barW };
        drag = null;
        return;
      }
    }
    canvas.setPointerCapture?.(e.pointerId);
    if (!n()) return;
    const F = chart.F;
    if (x > F.plotW) {
      drag = { kind: "axis", y0: y, z0: chart.view.yZoom };
      chart.axisDrag = true;
      return;
    }
    if (y > F.plotH) return startPan(x, y, e);
    // Order lines first.
    const hit = chart.orders.length ? hitOrder(chart.orderBoxes, chart.orderLay.rows, x, y) : null;
    if (hit) {
      if (hit.what === "tag") {
        chart.view.yZoom = 1;
        chart.view.yShift = 0;
        chart.fitOrders = true;
        chart.range.jump = true;
        return dirty();
      }
      if (hit.what === "chip") {
        if (chart.openGroups.has(hit.group)) chart.openGroups.delete(hit.group);
        else chart.openGroups.add(hit.group);
        return dirty();
      }
      if (hit.what === "action") return chart.onOrderAction && chart.onOrderAction(hit.line, hit.id);
      if (hit.what === "close") return chart.onOrderClose && chart.onOrderClose(hit.line);
      if (hit.line.drag) {
        chart.range.frozen = { lo: F.lo, hi: F.hi };
        chart.orderDrag = { line: hit.line, y0: y, price: Number(hit.line.price), moved: 0 };
        drag = { kind: "order" };
        canvas.style.cursor = "ns-resize";
        return dirty();
      }
    }
    if (y > F.priceH) return startPan(x, y, e);
    const tool = chart.tool;
    const pt = chart.pointAt(x, y);
    if (tool === "cursor") {
      if (chart.measure) {
        chart.measure = null;
        dirty();
      }
      const dh = chart.drawings.length ? hitDrawing(F, chart.drawings, x, y, chart.selected) : null;
      if (dh) {
        chart.select(dh.drawing.id);
        drag = {
          kind: dh.handle >= 0 ? "handle" : "body",
          d: dh.drawing,
          handle: dh.handle,
          start: pt,
          orig: dh.drawing.pts.map((p) => ({ ...p })),
          moved: false,
        };
        return;
      }
      if (chart.selected) chart.select("");
      return startPan(x, y, e);
    }
    // Drawing tools.
    if (chart.draft && chart.draft.pending) {
      chart.draft.pts[1] = { t: pt.t, p: pt.p };
      finishDraft();
      return;
    }
    if (tool === "pen" || tool === "pens") {
      drag = { kind: "pen", screen: [[x, y]], pts: [{ t: pt.t, p: pt.p }] };
      chart.draft = { id: "draft", type: "pen", pts: drag.pts };
      return dirty();
    }
    if (tool === "hline" || tool === "vline") return addDrawing({ type: tool, pts: [{ t: pt.t, p: pt.p }] });
    if (PICK_TOOLS.has(tool)) return chart.onPick && chart.onPick(tool, { time: pt.t, price: pt.p, x, y });
    if (tool === "long" || tool === "short") return addDrawing(riskDrawing(chart, tool, pt));
    if (TWO_POINT.has(tool)) {
      chart.draft = { id: "draft", type: tool, pts: [{ t: pt.t, p: pt.p }, { t: pt.t, p: pt.p }] };
      drag = { kind: "draft", x0: x, y0: y };
      return dirty();
    }
  }

  function addDrawing(fields) {
    const d = { id: newId(), created: Date.now(), ...fields };
    chart.drawings.push(d);
    if (d.type !== "pen") chart.selected = d.id;
    dirty();
    emitDrawings(d);
  }

  function finishDraft() {
    const d = chart.draft;
    chart.draft = null;
    drag = null;
    if (d.type === "measure") {
      chart.measure = { ...d, id: "measure", pending: false };
      dirty();
      if (chart.onPick) chart.onPick("measured", { time: d.pts[1].t, price: d.pts[1].p, x: 0, y: 0 });
      return;
    }
    addDrawing({ type: d.type, pts: d.pts });
  }

  function onMove(e) {
    const [x, y] = local(e);
    if (e.pointerType === "touch" && touches.has(e.pointerId)) {
      touches.set(e.pointerId, [x, y]);
      if (pinch && touches.size === 2) {
        const [a, b] = [...touches.values()];
        const dist = Math.hypot(a[0] - b[0], a[1] - b[1]);
        const mid = (a[0] + b[0]) / 2;
        chart.zoomTo((pinch.w * dist) / Math.max(10, pinch.dist), mid);
        return;
      }
    }
    chart.hover = { x, y };
    dirty();
    if (!drag) {
      reportHover(x, y);
      return;
    }
    const F = chart.F;
    switch (drag.kind) {
      case "pan": {
        const dx = x - drag.lastX;
        const dy = y - drag.lastY;
        drag.lastX = x;
        drag.lastY = y;
        if (Math.abs(x - drag.x0) + Math.abs(y - drag.y0) > 2) drag.moved = true;
        drag.samples.push([e.timeStamp, x]);
        if (drag.samples.length > 32) drag.samples.splice(0, drag.samples.length - 32);
        panBy(chart.view, dx, n(), plotW());
        const v = chart.view;
        if (v.yZoom !== 1 || v.yShift !== 0) v.yShift += (dy / (F.priceH - 16)) * (F.hi - F.lo);
        chart.fitOrders = false;
        break;
      }
      case "axis":
        chart.view.yZoom = Math.min(20, Math.max(0.05, drag.z0 * Math.exp((y - drag.y0) * 0.006)));
        break;
      case "order": {
        const od = chart.orderDrag;
        od.moved = Math.max(od.moved, Math.abs(y - od.y0));
        od.price = priceAtY(y, F.lo, F.hi, F.priceH);
        break;
      }
      case "draft": {
        const pt = chart.pointAt(x, y);
        chart.draft.pts[1] = { t: pt.t, p: pt.p };
        break;
      }
      case "pen": {
        const last = drag.screen[drag.screen.length - 1];
        if (Math.hypot(x - last[0], y - last[1]) > 2) {
          const pt = chart.pointAt(x, y, false);
          drag.screen.push([x, y]);
          drag.pts.push({ t: pt.t, p: pt.p });
        }
        break;
      }
      case "handle":
      case "body": {
        const pt = chart.pointAt(x, y);
        drag.moved = true;
        if (drag.kind === "handle") moveHandle(drag.d, drag.handle, pt.t, pt.p);
        else {
          const di = Math.round(pt.idx) - Math.round(drag.start.idx);
          const dp = pt.p - drag.start.p;
          const times = chart.bars.t;
          drag.d.pts = drag.orig.map((p) => {
            const idx = Math.round(chart.F.indexOf(p.t)) + di;
            return { t: timeOfIndex(times, n(), idx, chart.tf), p: p.p + dp };
          });
        }
        break;
      }
      default:
    }
  }

  function reportHover(x, y) {
    if (!n()) return;
    const F = chart.F;
    const inside = x >= 0 && x <= F.plotW && y >= 0 && y <= F.plotH;
    const i = Math.round(barAtX(x, n(), F.plotW, chart.view.barW, chart.view.offset));
    const ok = inside && i >= 0 && i < n();
    if (chart.onCrosshair) chart.onCrosshair(inside ? timeOfIndex(chart.bars.t, n(), i, chart.tf) : null);
    if (chart.onHover) chart.onHover(ok ? chart.bars.bar(i) : null);
  }

  function onUp(e) {
    if (e.pointerType === "touch") {
      touches.delete(e.pointerId);
      if (touches.size < 2) pinch = null;
    }
    const d = drag;
    drag = null;
    chart.axisDrag = false;
    if (!d) return;
    const [x, y] = local(e);
    switch (d.kind) {
      case "pan": {
        const v = releaseSpeed(d.samples, e.timeStamp);
        if (v) chart.view.glide = v;
        break;
      }
      case "order": {
        const od = chart.orderDrag;
        chart.orderDrag = null;
        chart.range.frozen = null;
        canvas.style.cursor = chart.tool === "cursor" ? "" : "crosshair";
        if (od.moved > 3) {
          const price = Number(od.price.toFixed(chart.digits));
          od.line.price = price;
          od.line.pending = true;
          if (chart.onOrderMove) chart.onOrderMove(od.line, price);
        }
        break;
      }
      case "draft":
        if (Math.hypot(x - d.x0, y - d.y0) > 6) finishDraft();
        else if (chart.draft) chart.draft.pending = true;
        break;
      case "pen": {
        chart.draft = null;
        const made = finishStroke(d.screen, chart.tool === "pens");
        if (made) {
          const toPt = ([sx, sy]) => {
            const pt = chart.pointAt(sx, sy, false);
            return { t: pt.t, p: pt.p };
          };
          const fields = { type: made.type, pts: made.pts.map(toPt) };
          if (made.closed) fields.closed = true;
          addDrawing(fields);
        }
        break;
      }
      case "handle":
      case "body":
        if (d.moved) emitDrawings();
        break;
      default:
    }
    dirty();
  }

  function onLeave() {
    chart.hover = null;
    dirty();
    if (chart.onCrosshair) chart.onCrosshair(null);
    if (chart.onHover) chart.onHover(null);
  }

  function onDblClick(e) {
    const [x, y] = local(e);
    const F = chart.F;
    if (x > F.plotW) {
      chart.view.yZoom = 1;
      chart.view.yShift = 0;
      return dirty();
    }
    if (chart.drawings.length && hitDrawing(F, chart.drawings, x, y, chart.selected)) return;
    chart.goLive();
  }

  function onKey(e) {
    const F = chart.F;
    const screen = F.plotW / chart.view.barW;
    let handled = true;
    switch (e.key) {
      case "Delete":
      case "Backspace":
        if (chart.selected) {
          chart.drawings = chart.drawings.filter((d) => d.id !== chart.selected);
          chart.selected = "";
          emitDrawings();
        } else handled = false;
        break;
      case "Escape":
        chart.draft = null;
        chart.selected = "";
        break;
      case "ArrowLeft":
        move(e.ctrlKey ? 0.8 * screen : 5);
        break;
      case "ArrowRight":
        move(-(e.ctrlKey ? 0.8 * screen : 5));
        break;
      case "PageUp":
        move(0.8 * screen);
        break;
      case "PageDown":
        move(-0.8 * screen);
        break;
      case "+":
      case "=":
      case "ArrowUp":
        chart.zoomBy(1.3);
        break;
      case "-":
      case "ArrowDown":
        chart.zoomBy(1 / 1.3);
        break;
      case "Home":
        chart.view.offset = clampOffset(Infinity, n(), F.plotW, chart.view.barW);
        break;
      case "End":
        chart.goLive();
        break;
      default:
        handled = false;
    }
    if (handled) {
      e.preventDefault();
      dirty();
    }
  }
  function move(bars) {
    const v = chart.view;
    v.glide = 0;
    v.offset = clampOffset(v.offset + bars, n(), chart.F.plotW, v.barW);
    chart.fitOrders = false;
  }

  function onContext(e) {
    e.preventDefault();
    if (!chart.onContext || !n()) return;
    const [x, y] = local(e);
    const pt = chart.pointAt(x, y, false);
    const dh = chart.drawings.length ? hitDrawing(chart.F, chart.drawings, x, y, chart.selected) : null;
    const oh = chart.orders.length ? hitOrder(chart.orderBoxes, chart.orderLay.rows, x, y) : null;
    chart.onContext(e, { t: pt.t, p: pt.p, drawing: dh ? dh.drawing : null, order: oh ? oh.line : null });
  }

  const opts = { passive: false };
  canvas.addEventListener("wheel", onWheel, opts);
  canvas.addEventListener("pointerdown", onDown);
  canvas.addEventListener("pointermove", onMove);
  canvas.addEventListener("pointerup", onUp);
  canvas.addEventListener("pointercancel", onUp);
  canvas.addEventListener("pointerleave", onLeave);
  canvas.addEventListener("dblclick", onDblClick);
  canvas.addEventListener("keydown", onKey);
  canvas.addEventListener("contextmenu", onContext);
  return () => {
    canvas.removeEventListener("wheel", onWheel, opts);
    canvas.removeEventListener("pointerdown", onDown);
    canvas.removeEventListener("pointermove", onMove);
    canvas.removeEventListener("pointerup", onUp);
    canvas.removeEventListener("pointercancel", onUp);
    canvas.removeEventListener("pointerleave", onLeave);
    canvas.removeEventListener("dblclick", onDblClick);
    canvas.removeEventListener("keydown", onKey);
    canvas.removeEventListener("contextmenu", onContext);
  };
}

function copyDrawing(d) {
  return { ...d, pts: d.pts.map((p) => ({ ...p })) };
}

// Long and short: the stop 1.5 and the target 3 typical ranges away, 30 bars to the right.
export function riskDrawing(chart, type, pt) {
  const cols = chart.bars;
  const count = chart.drawN || 0;
  let d;
  if (count > 14) {
    let sum = 0;
    for (let i = count - 14; i < count; i++) {
      const pc = cols.c[i - 1];
      sum += Math.max(cols.h[i] - cols.l[i], Math.abs(cols.h[i] - pc), Math.abs(cols.l[i] - pc));
    }
    d = sum / 14;
  } else {
    const F = chart.F;
    d = Math.abs(priceAtY(0, F.lo, F.hi, F.priceH) - priceAtY(40, F.lo, F.hi, F.priceH)) / 4;
  }
  const dir = type === "long" ? 1 : -1;
  const right = timeOfIndex(cols.t, count, Math.round(pt.idx) + 30, chart.tf);
  return {
    type,
    pts: [
      { t: pt.t, p: pt.p },
      { t: right, p: pt.p - dir * 1.5 * d },
      { t: right, p: pt.p + dir * 3 * d },
    ],
  };
}

export { isLive };
