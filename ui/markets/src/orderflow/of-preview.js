// The order-flow menu and the preview dialog: heatmap, footprint, delta, DOM and time and sales on
// the generated sample session, with a replay over its columns.
import { store } from "../store.js";
import { dismiss, placePop } from "../kit/pop.js";
import {
  OF_TABS,
  OF_TOOLS,
  clockOf,
  cellFill,
  ease,
  footprintRows,
  footprintTotals,
  heatColours,
  initialRows,
  priceStep,
  printRadius,
  replayStart,
  replayStep,
  tabOf,
  tapeRows,
  timeStep,
  zoomPrice,
  zoomTime,
} from "./of-rules.js";

const MENU_FOOT = "Footprint, heatmap, DOM, delta and tape open on a generated sample session; live versions are coming soon.";
const LIVE_NOTE = "Live order flow is coming soon: these tools will run on your own markets once a depth and trade-print feed is connected.";

const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
};

// ---- the data, loaded once per page
let data = null;
let loading = null;
export const ofStats = { loads: 0 };
function loadData() {
  if (data) return Promise.resolve(data);
  if (!loading) {
    ofStats.loads++;
    loading = import("./of-preview-data.js").then((m) => (data = m.OF_PREVIEW));
    loading.catch(() => (loading = null));
  }
  return loading;
}

// ---- the menu

let openMenu = null;
export function orderFlowMenu(anchor, pane, toggleProfile) {
  if (openMenu) openMenu();
  const pop = el("div", "of-menu pop");
  pop.setAttribute("role", "menu");
  pop.append(el("div", "of-menu-title", "Order flow"));
  const close = () => {
    stop();
    pop.remove();
    openMenu = null;
  };
  for (const t of OF_TOOLS) {
    const row = el("button", "of-row");
    row.type = "button";
    row.dataset.tool = t.id;
    const text = el("span", "of-row-text");
    text.append(el("span", "of-row-name", t.name), el("span", "of-row-line", t.line));
    const tag = el("span", `of-tag${t.status === "Available" ? " on" : ""}`, t.id === "profile" ? (pane && pane.cfg && pane.cfg.profile ? "On" : "Off") : "Preview");
    row.append(text, tag);
    row.addEventListener("click", () => {
      close();
      if (t.id === "profile") toggleProfile && toggleProfile();
      else openOrderFlowPreview(t);
    });
    pop.append(row);
  }
  pop.append(el("p", "of-menu-foot", MENU_FOOT));
  document.body.append(pop);
  placePop(pop, anchor);
  const stop = dismiss(pop, close, anchor);
  openMenu = close;
}

// ---- the dialog

let current = null;
const css = (name, fallback) => (getComputedStyle(document.documentElement).getPropertyValue(name) || "").trim() || fallback;
const theme = () => ({
  bg: css("--bg0", "#07080f"),
  panel: css("--bg1", "#0b0d17"),
  text2: css("--text2", "#aeb4c8"),
  text: css("--text", "#e9ebf5"),
  muted: css("--muted", "#6f778f"),
  warn: css("--warn", "#fbbf24"),
  up: css("--up", "#2dd4bf"),
  down: css("--down", "#3b82f6"),
  guide: "rgba(255,255,255,.13)",
  font: css("--font", "sans-serif"),
});

export function openOrderFlowPreview(tool) {
  if (current) current.close();
  const veil = el("div", "veil of-veil");
  const box = el("div", "of-dlg");
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-label", "Order flow preview");
  veil.append(box);
  const head = el("div", "of-head");
  const titles = el("div", "of-titles");
  titles.append(el("span", "of-label", "Order flow preview"), el("h2", "of-title", "Order flow"), el("span", "of-tag soft", "Sample data"));
  const tabs = el("div", "of-tabs");
  const closeBtn = el("button", "icon-btn of-close", "×");
  closeBtn.type = "button";
  closeBtn.title = "Close  Esc";
  head.append(titles, tabs, closeBtn);
  const note = el("div", "of-note");
  const noteText = el("span", "of-note-text", "Loading the sample session…");
  const live = el("span", "of-note-live", LIVE_NOTE);
  const tell = el("button", "btn of-tell");
  tell.type = "button";
  note.append(noteText, live, tell);
  const body = el("div", "of-body", "Rebuilding the order book…");
  const foot = el("div", "of-foot");
  box.append(head, note, body, foot);
  document.body.append(veil);

  const st = { tab: tabOf(tool && tool.id), col: data ? Math.round(data.heat_cols * 0.33) : 0, playing: false, view: null, closed: false };
  const refreshTell = () => {
    const asked = store.get("ofInterest", {}) || {};
    const done = Object.prototype.hasOwnProperty.call(asked, st.tab);
    tell.textContent = done ? "You will be told" : "Tell me when it is live";
    tell.disabled = done;
  };
  tell.addEventListener("click", () => {
    const asked = { ...(store.get("ofInterest", {}) || {}) };
    asked[st.tab] = Date.now();
    store.set("ofInterest", asked);
    refreshTell();
  });
  const close = () => {
    if (st.closed) return;
    st.closed = true;
    if (st.view) st.view.stop();
    document.removeEventListener("keydown", onKey, true);
    veil.remove();
    if (current && current.veil === veil) current = null;
  };
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      close();
    }
  };
  document.addEventListener("keydown", onKey, true);
  veil.addEventListener("pointerdown", (e) => e.target === veil && close());
  closeBtn.addEventListener("click", close);
  current = { veil, close, state: st };

  for (const t of OF_TABS) {
    const b = el("button", "of-tab", t.title);
    b.type = "button";
    b.dataset.tab = t.id;
    b.addEventListener("click", () => show(t.id));
    tabs.append(b);
  }
  const show = (id) => {
    if (st.view) st.view.stop();
    st.playing = false;
    st.tab = id;
    for (const b of tabs.children) b.classList.toggle("on", b.dataset.tab === id);
    refreshTell();
    body.replaceChildren();
    foot.replaceChildren();
    if (!data) return void (body.textContent = "Rebuilding the order book…");
    st.view = VIEWS[id](data, st, body, foot);
  };
  show(st.tab);
  loadData().then(
    (d) => {
      if (st.closed) return;
      const nf = new Intl.NumberFormat();
      noteText.replaceChildren(el("b", "", String(d.source).split(",")[0]), ` · ${d.contract} · ${d.day} · ${d.start_utc}–${d.end_utc} UTC · ${nf.format(d.trades)} trades from ${nf.format(d.events)} order events`);
      if (!st.view) {
        if (!st.colSet) st.col = Math.round(d.heat_cols * 0.33);
        show(st.tab);
      }
    },
    () => !st.closed && (body.textContent = "The sample session could not be loaded."),
  );
  return current;
}

// ---- shared pieces

// A canvas sized to its box × the device pixel ratio, drawn in box pixels; redraws come one per frame.
function surface(parent, draw) {
  const canvas = el("canvas", "of-canvas");
  parent.append(canvas);
  let queued = 0;
  let size = { w: 0, h: 0 };
  const paint = () => {
    queued = 0;
    const r = canvas.getBoundingClientRect();
    const dpr = devicePixelRatio || 1;
    if (r.width !== size.w || r.height !== size.h) {
      size = { w: r.width, h: r.height };
      canvas.width = Math.max(1, Math.round(r.width * dpr));
      canvas.height = Math.max(1, Math.round(r.height * dpr));
    }
    const ctx = canvas.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    draw(ctx, size.w, size.h);
    canvas.dataset.painted = String(Number(canvas.dataset.painted || 0) + 1);
  };
  const redraw = () => {
    if (!queued) queued = requestAnimationFrame(paint);
  };
  const ro = new ResizeObserver(redraw);
  ro.observe(canvas);
  return { canvas, redraw, stop: () => (cancelAnimationFrame(queued), ro.disconnect()) };
}

const price = (d, ticks) => (ticks * d.tick).toFixed(1);
const SPEEDS = [1, 10, 60, 300];

// A "Replay" button and its speed choice, with the preset chosen.
function playAndSpeed(speeds, preset) {
  const play = el("button", "btn of-play", "Replay");
  play.type = "button";
  const speed = el("select", "of-speed");
  speed.title = "Replay speed";
  for (const s of speeds) speed.append(new Option(`${s}×`, String(s), s === preset, s === preset));
  return [play, speed];
}

// The replay control of the heatmap and DOM views.
function replayControl(d, st, foot, changed) {
  const bar = el("div", "of-replay");
  const [play, speed] = playAndSpeed(SPEEDS, 60);
  const slider = el("input", "of-slider");
  slider.type = "range";
  slider.min = "0";
  slider.max = String(d.heat_cols - 1);
  slider.setAttribute("aria-label", "Time");
  const clock = el("span", "of-clock");
  bar.append(play, speed, slider, clock);
  foot.append(bar);
  let raf = 0;
  let last = 0;
  const sync = () => {
    slider.value = String(Math.round(st.col));
    clock.textContent = `${clockOf(d.t0, Math.round(st.col) * d.heat_sec)} UTC`;
    play.textContent = st.playing ? "Pause" : "Replay";
    changed();
  };
  const frame = (t) => {
    const step = replayStep(st.col, last ? (t - last) / 1000 : 0, Number(speed.value), d.heat_sec, d.heat_cols);
    last = t;
    st.col = step.col;
    st.playing = step.playing;
    sync();
    raf = st.playing ? requestAnimationFrame(frame) : 0;
  };
  const stopPlay = () => {
    st.playing = false;
    cancelAnimationFrame(raf);
    raf = 0;
  };
  play.addEventListener("click", () => {
    if (st.playing) {
      stopPlay();
      return sync();
    }
    st.col = replayStart(st.col, d.heat_cols);
    st.playing = true;
    last = 0;
    sync();
    raf = requestAnimationFrame(frame);
  });
  slider.addEventListener("input", () => {
    st.col = Number(slider.value);
    st.colSet = true;
    sync();
  });
  sync();
  return { stop: stopPlay, sync };
}

// A depth ladder of one column: asks from the highest down, then bids from the best down.
function ladder(d, col, big = false) {
  const [bids, asks] = d.dom[Math.max(0, Math.min(d.dom.length - 1, Math.round(col)))] || [[], []];
  const max = Math.max(1, ...bids.map((x) => x[1]), ...asks.map((x) => x[1]));
  const t = el("div", `of-ladder${big ? " big" : ""}`);
  const headRow = el("div", "of-lrow of-lhead");
  headRow.append(el("span", "", "Bids"), el("span", "", "Price"), el("span", "", "Asks"));
  t.append(headRow);
  const row = (p, size, side) => {
    const r = el("div", `of-lrow ${side}`);
    const cell = (on) => {
      const c = el("span", "of-lsize");
      if (on) {
        const b = el("i", "of-lbar");
        b.style.width = `${Math.round((size / max) * 100)}%`;
        c.append(b, el("span", "", String(size)));
      }
      return c;
    };
    r.append(cell(side === "bid"), el("span", "of-lprice", price(d, p)), cell(side === "ask"));
    return r;
  };
  for (const [p, s] of [...asks].sort((a, b) => b[0] - a[0])) t.append(row(p, s, "ask"));
  for (const [p, s] of bids) t.append(row(p, s, "bid"));
  const sum = (l) => l.reduce((a, x) => a + x[1], 0);
  const end = el("div", "of-lrow of-lfoot");
  const spread = bids.length && asks.length ? `spread ${((asks[0][0] - bids[0][0]) * d.tick).toFixed(1)}` : "";
  end.append(el("span", "", `${sum(bids)} bid`), el("span", "", spread), el("span", "", `${sum(asks)} ask`));
  t.append(end);
  return t;
}

// ---- the views

function heatmapView(d, st, body, foot) {
  const c = theme();
  const wrap = el("div", "of-heat");
  const side = el("div", "of-side");
  body.append(wrap, side);
  // The image is built once per mount: one pixel a cell, the highest price on top.
  const colours = heatColours();
  const bytes = Uint8Array.from(atob(d.heat), (ch) => ch.charCodeAt(0));
  const img = new ImageData(d.heat_cols, d.levels);
  for (let col = 0; col < d.heat_cols; col++) {
    for (let row = 0; row < d.levels; row++) {
      const [r, g, b, a] = colours[bytes[col * d.levels + row]];
      const i = ((d.levels - 1 - row) * d.heat_cols + col) * 4;
      img.data[i] = r;
      img.data[i + 1] = g;
      img.data[i + 2] = b;
      img.data[i + 3] = a;
    }
  }
  const bitmap = document.createElement("canvas");
  bitmap.width = d.heat_cols;
  bitmap.height = d.levels;
  bitmap.getContext("2d").putImageData(img, 0, 0);
  const home = () => ({ c0: 0, c1: d.heat_cols, ...initialRows(d.bbo, d.lo, d.levels) });
  let target = home();
  let view = { ...target };
  let hover = null;
  const plot = (w, h) => ({ w: Math.max(1, w - 58), h: Math.max(1, h - 20) });
  const xOf = (col, p) => ((col - view.c0) / (view.c1 - view.c0)) * p.w;
  const yOf = (row, p) => p.h - ((row - view.r0) / (view.r1 - view.r0)) * p.h;
  const s = surface(wrap, (ctx, w, h) => {
    const p = plot(w, h);
    ctx.fillStyle = c.bg;
    ctx.fillRect(0, 0, w, h);
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, 0, p.w, p.h);
    ctx.clip();
    ctx.imageSmoothingEnabled = false;
    const sy = d.levels - view.r1;
    ctx.drawImage(bitmap, view.c0, sy, view.c1 - view.c0, view.r1 - view.r0, 0, 0, p.w, p.h);
    // Best bid and ask through the cells' centres, broken where unknown.
    for (const [k, colour] of [[0, c.up], [1, c.down]]) {
      ctx.strokeStyle = colour;
      ctx.lineWidth = 1.4;
      ctx.beginPath();
      let open = false;
      for (let col = Math.floor(view.c0); col < Math.min(d.heat_cols, Math.ceil(view.c1)); col++) {
        const v = d.bbo[col] && d.bbo[col][k];
        if (v == null) {
          open = false;
          continue;
        }
        const x = xOf(col + 0.5, p);
        const y = yOf(v - d.lo + 0.5, p);
        if (open) ctx.lineTo(x, y);
        else ctx.moveTo(x, y);
        open = true;
      }
      ctx.stroke();
    }
    for (const [ms, pr, size, sideOf] of d.big) {
      const x = xOf(ms / 1000 / d.heat_sec, p);
      if (x < -22 || x > p.w + 22) continue;
      ctx.beginPath();
      ctx.arc(x, yOf(pr - d.lo + 0.5, p), printRadius(size), 0, Math.PI * 2);
      ctx.fillStyle = sideOf === "B" ? "rgba(45,212,191,.55)" : "rgba(59,130,246,.6)";
      ctx.fill();
      ctx.strokeStyle = "rgba(255,255,255,.7)";
      ctx.lineWidth = 1;
      ctx.stroke();
    }
    ctx.setLineDash([4, 4]);
    ctx.strokeStyle = "#fff";
    const cx = xOf(st.col + 0.5, p);
    ctx.beginPath();
    ctx.moveTo(cx, 0);
    ctx.lineTo(cx, p.h);
    ctx.stroke();
    ctx.setLineDash([]);
    if (hover) {
      ctx.strokeStyle = c.guide;
      ctx.beginPath();
      ctx.moveTo(0, hover.y);
      ctx.lineTo(p.w, hover.y);
      ctx.stroke();
    }
    ctx.restore();
    ctx.fillStyle = c.text2;
    ctx.font = `11px ${c.font}`;
    const rs = priceStep(view.r1 - view.r0, p.h);
    for (let row = Math.ceil(view.r0 / rs) * rs; row <= view.r1; row += rs) ctx.fillText(price(d, d.lo + row), p.w + 6, yOf(row, p) + 4);
    const cs = timeStep(view.c1 - view.c0, p.w);
    for (let col = Math.ceil(view.c0 / cs) * cs; col <= view.c1; col += cs) ctx.fillText(clockOf(d.t0, col * d.heat_sec, false), xOf(col, p) - 14, p.h + 14);
    if (hover) {
      ctx.fillStyle = c.text;
      ctx.fillText(hover.tip, Math.min(hover.x + 10, p.w - 220), Math.max(14, hover.y - 8));
    }
  });
  // The view eases toward its target, one step a frame.
  let raf = 0;
  const settle = () => {
    raf = 0;
    const next = { c0: ease(view.c0, target.c0), c1: ease(view.c1, target.c1), r0: ease(view.r0, target.r0), r1: ease(view.r1, target.r1) };
    const moving = Object.keys(next).some((k) => next[k] !== target[k]);
    view = next;
    s.redraw();
    if (moving) raf = requestAnimationFrame(settle);
  };
  const aim = (t) => {
    target = t;
    if (!raf) raf = requestAnimationFrame(settle);
  };
  const at = (e) => {
    const r = s.canvas.getBoundingClientRect();
    const p = plot(r.width, r.height);
    const x = e.clientX - r.left;
    const y = e.clientY - r.top;
    return { x, y, p, col: target.c0 + (x / p.w) * (target.c1 - target.c0), row: target.r0 + ((p.h - y) / p.h) * (target.r1 - target.r0) };
  };
  s.canvas.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      const a = at(e);
      if (e.shiftKey) {
        const [r0, r1] = zoomPrice(target, a.row, e.deltaY, d.levels);
        aim({ ...target, r0, r1 });
      } else {
        const [c0, c1] = zoomTime(target, a.col, e.deltaY, d.heat_cols);
        aim({ ...target, c0, c1 });
      }
    },
    { passive: false },
  );
  let drag = null;
  s.canvas.addEventListener("pointerdown", (e) => {
    drag = { x: e.clientX, y: e.clientY, from: { ...target }, moved: false };
    s.canvas.setPointerCapture?.(e.pointerId);
  });
  s.canvas.addEventListener("pointermove", (e) => {
    const a = at(e);
    if (drag) {
      const dx = e.clientX - drag.x;
      const dy = e.clientY - drag.y;
      if (Math.abs(dx) > 3 || Math.abs(dy) > 3) drag.moved = true;
      if (drag.moved) {
        const f = drag.from;
        const dc = (-dx / a.p.w) * (f.c1 - f.c0);
        const dr = (dy / a.p.h) * (f.r1 - f.r0);
        const c0 = Math.max(0, Math.min(f.c0 + dc, d.heat_cols - (f.c1 - f.c0)));
        const r0 = Math.max(0, Math.min(f.r0 + dr, d.levels - (f.r1 - f.r0)));
        aim({ c0, c1: c0 + (f.c1 - f.c0), r0, r1: r0 + (f.r1 - f.r0) });
      }
    }
    const col = Math.max(0, Math.min(d.heat_cols - 1, Math.floor(a.col)));
    const row = Math.floor(a.row);
    const pr = d.lo + row;
    const book = d.dom[col] ? [...d.dom[col][0], ...d.dom[col][1]].find((x) => x[0] === pr) : null;
    hover = { x: a.x, y: a.y, tip: `${clockOf(d.t0, col * d.heat_sec)} UTC · ${price(d, pr)}${book ? ` · ${book[1]} resting` : ""}` };
    s.redraw();
  });
  s.canvas.addEventListener("pointerleave", () => ((hover = null), s.redraw()));
  s.canvas.addEventListener("pointerup", (e) => {
    if (drag && !drag.moved) {
      st.col = Math.max(0, Math.min(d.heat_cols - 1, at(e).col));
      st.colSet = true;
      control.sync();
    }
    drag = null;
  });
  s.canvas.addEventListener("dblclick", () => aim(home()));
  side.append(el("h4", "of-side-title", "Book at the cursor"));
  const book = el("div");
  side.append(book);
  let bookCol = -1;
  const control = replayControl(d, st, foot, () => {
    // Keep the cursor in view while it plays: at 70% once it passes the right edge less 10.
    if (st.playing && (st.col > target.c1 - 10 || st.col < target.c0)) {
      const span = target.c1 - target.c0;
      const c0 = Math.max(0, Math.min(st.col - span * 0.7, d.heat_cols - span));
      aim({ ...target, c0, c1: c0 + span });
    }
    // The ladder changes with the whole column only.
    if (Math.round(st.col) !== bookCol) {
      bookCol = Math.round(st.col);
      book.replaceChildren(ladder(d, st.col));
    }
    s.redraw();
  });
  foot.append(el("p", "of-hint", `Wheel zooms time, Shift+wheel zooms price, drag pans, click moves the cursor, double-click resets. Brighter = more resting size. Circles = trades of ${d.big_lots}+ contracts (teal bought, blue sold).`));
  return {
    stop: () => (control.stop(), s.stop(), cancelAnimationFrame(raf)),
    view: () => ({ ...target }),
  };
}

function domView(d, st, body, foot) {
  const wrap = el("div", "of-domview");
  const holder = el("div", "of-dom-ladder");
  const text = el("div", "of-dom-text");
  const p = el("p");
  p.append(el("b", "", "DOM ladder."), ` Contracts resting at each price, ${(d.dom[0] && d.dom[0][0].length) || 0} levels a side, rebuilt from every order event. Replay to watch size get added, pulled and traded through.`);
  text.append(p, el("p", "muted", "When live, clicking a price places an order there through the same risk gate as every other order."));
  wrap.append(holder, text);
  body.append(wrap);
  let shown = -1;
  const control = replayControl(d, st, foot, () => {
    if (Math.round(st.col) === shown) return;
    shown = Math.round(st.col);
    holder.replaceChildren(ladder(d, st.col, true));
  });
  return { stop: control.stop };
}

const ROW_CHOICES = [
  [1, "$0.10"],
  [2, "$0.20"],
  [5, "$0.50"],
  [10, "$1.00"],
];

function footprintView(d, st, body, foot) {
  const c = theme();
  let ticks = 5;
  const n = d.footprint.length;
  let first = Math.max(0, n - 9);
  const s = surface(body, (ctx, w, h) => {
    ctx.fillStyle = c.bg;
    ctx.fillRect(0, 0, w, h);
    const fit = Math.max(1, Math.floor((w - 58) / 128));
    first = Math.max(0, Math.min(first, n - fit));
    const bars = d.footprint.slice(first, first + fit).map(([i, cells]) => ({ i, rows: footprintRows(cells, ticks) }));
    const all = bars.flatMap((b) => b.rows);
    if (!all.length) return;
    const lo = Math.min(...all.map((r) => r[0]));
    const hi = Math.max(...all.map((r) => r[0]));
    const count = (hi - lo) / ticks + 1;
    const rh = Math.max(9, Math.min(22, (h - 38 - 8) / count));
    const largest = Math.max(1, ...all.map((r) => r[1] + r[2]));
    const yOf = (p) => 4 + ((hi - p) / ticks) * rh;
    ctx.font = `${Math.min(11, rh - 2)}px ${c.font}`;
    ctx.textBaseline = "middle";
    bars.forEach((b, k) => {
      const x = k * 128 + 6;
      const tot = footprintTotals(b.rows);
      b.rows.forEach(([p, sold, bought], idx) => {
        const y = yOf(p);
        ctx.fillStyle = cellFill(sold, bought, largest);
        ctx.fillRect(x, y, 116, rh - 1);
        if (idx === tot.top) {
          ctx.strokeStyle = c.warn;
          ctx.strokeRect(x + 0.5, y + 0.5, 115, rh - 2);
        }
        ctx.fillStyle = c.text;
        ctx.textAlign = "right";
        ctx.fillText(String(sold), x + 52, y + rh / 2);
        ctx.fillStyle = c.muted;
        ctx.textAlign = "center";
        ctx.fillText("×", x + 58, y + rh / 2);
        ctx.fillStyle = c.text;
        ctx.textAlign = "left";
        ctx.fillText(String(bought), x + 64, y + rh / 2);
      });
      ctx.textAlign = "left";
      ctx.fillStyle = c.text2;
      ctx.fillText(clockOf(d.t0, b.i * 300, false), x, h - 26);
      ctx.fillStyle = tot.delta >= 0 ? c.up : c.down;
      ctx.fillText(`Δ ${tot.delta > 0 ? "+" : ""}${tot.delta} · ${tot.volume}`, x, h - 12);
    });
    ctx.fillStyle = c.text2;
    ctx.textAlign = "left";
    const every = Math.ceil(16 / rh);
    for (let k = 0, p = hi; p >= lo; p -= ticks, k++) if (k % every === 0) ctx.fillText(price(d, p), w - 52, yOf(p) + rh / 2);
  });
  s.canvas.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      first += Math.sign(e.deltaY || e.deltaX);
      s.redraw();
    },
    { passive: false },
  );
  let drag = null;
  s.canvas.addEventListener("pointerdown", (e) => (drag = { x: e.clientX, first }));
  s.canvas.addEventListener("pointermove", (e) => {
    if (!drag) return;
    first = drag.first - Math.round((e.clientX - drag.x) / 128);
    s.redraw();
  });
  s.canvas.addEventListener("pointerup", () => (drag = null));
  const choice = el("select", "of-rows");
  choice.title = "Row";
  for (const [t, label] of ROW_CHOICES) choice.append(new Option(label, String(t), t === 5, t === 5));
  choice.addEventListener("change", () => {
    ticks = Number(choice.value);
    s.redraw();
  });
  const label = el("label", "of-choice", "Row ");
  label.append(choice);
  foot.append(
    label,
    el(
      "p",
      "of-hint",
      "Each cell: contracts sold at the bid × bought at the ask. Teal rows bought more, blue sold more; the outlined row is the bar's most-traded price. Under each bar: delta and volume. Wheel or drag to move through the session.",
    ),
  );
  return { stop: s.stop };
}

function deltaView(d, st, body, foot) {
  const c = theme();
  let hover = null;
  const bars = d.bars;
  const s = surface(body, (ctx, w, h) => {
    ctx.fillStyle = c.bg;
    ctx.fillRect(0, 0, w, h);
    const pw = Math.max(1, w - 64);
    const cw = pw / Math.max(1, bars.length);
    const top = { y: 0, h: h * 0.5 };
    const mid = { y: top.h + 8, h: h * 0.2 };
    const low = { y: mid.y + mid.h + 8, h: h * 0.24 };
    const hi = Math.max(...bars.map((b) => b[2]));
    const lo = Math.min(...bars.map((b) => b[3]));
    const py = (p) => top.y + ((hi - p) / Math.max(1, hi - lo)) * top.h;
    const maxD = Math.max(1, ...bars.map((b) => Math.abs(b[7])));
    const cums = bars.map((b) => b[8]);
    const cHi = Math.max(0, ...cums);
    const cLo = Math.min(0, ...cums);
    const cy = (v) => low.y + ((cHi - v) / Math.max(1, cHi - cLo)) * low.h;
    const zero = mid.y + mid.h / 2;
    bars.forEach(([, o, hh, l, cl, , , dl], i) => {
      const x = i * cw;
      const colour = cl >= o ? c.up : c.down;
      ctx.strokeStyle = colour;
      ctx.fillStyle = colour;
      ctx.beginPath();
      ctx.moveTo(x + cw / 2, py(hh));
      ctx.lineTo(x + cw / 2, py(l));
      ctx.stroke();
      ctx.fillRect(x + cw * 0.15, Math.min(py(o), py(cl)), cw * 0.7, Math.max(1, Math.abs(py(o) - py(cl))));
      ctx.fillStyle = dl >= 0 ? c.up : c.down;
      const dh = (dl / maxD) * (mid.h / 2);
      ctx.fillRect(x + cw * 0.15, dl >= 0 ? zero - dh : zero, cw * 0.7, Math.abs(dh));
    });
    ctx.strokeStyle = c.guide;
    for (const y of [zero, cy(0)]) {
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(pw, y);
      ctx.stroke();
    }
    ctx.strokeStyle = "#fbbf24";
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    cums.forEach((v, i) => (i ? ctx.lineTo(i * cw + cw / 2, cy(v)) : ctx.moveTo(cw / 2, cy(v))));
    ctx.stroke();
    ctx.lineWidth = 1;
    ctx.fillStyle = c.text2;
    ctx.font = `11px ${c.font}`;
    for (let k = 0; k < 5; k++) {
      const p = hi - ((hi - lo) * k) / 4;
      ctx.fillText(price(d, p), pw + 6, py(p) + 4);
    }
    ctx.fillText("Delta", pw + 6, mid.y + 10);
    ctx.fillText(`±${maxD}`, pw + 6, mid.y + 24);
    ctx.fillText("Cum. Δ", pw + 6, low.y + 10);
    ctx.fillText(String(cums[cums.length - 1] ?? 0), pw + 6, low.y + 24);
    for (let i = 0; i < bars.length; i += 30) ctx.fillText(clockOf(d.t0, bars[i][0] * 60, false), i * cw, h - 2);
    if (hover != null && bars[hover]) {
      const [m, o, hh, l, cl, bought, sold, dl, cum] = bars[hover];
      ctx.strokeStyle = c.guide;
      ctx.beginPath();
      ctx.moveTo(hover * cw + cw / 2, 0);
      ctx.lineTo(hover * cw + cw / 2, h);
      ctx.stroke();
      ctx.fillStyle = c.text;
      const tx = Math.min(hover * cw + 10, pw - 300);
      ctx.fillText(`${clockOf(d.t0, m * 60, false)} UTC · O ${price(d, o)} H ${price(d, hh)} L ${price(d, l)} C ${price(d, cl)}`, tx, 14);
      ctx.fillText(`bought ${bought} · sold ${sold} · Δ ${dl > 0 ? "+" : ""}${dl} · cum ${cum}`, tx, 28);
    }
  });
  s.canvas.addEventListener("pointermove", (e) => {
    const r = s.canvas.getBoundingClientRect();
    hover = Math.floor(((e.clientX - r.left) / Math.max(1, r.width - 64)) * bars.length);
    s.redraw();
  });
  s.canvas.addEventListener("pointerleave", () => ((hover = null), s.redraw()));
  foot.append(el("p", "of-hint", "Top: 1-minute candles. Middle: delta per minute (contracts bought at the ask minus sold at the bid). Bottom: cumulative delta over the window (amber)."));
  return { stop: s.stop };
}

const TAPE_SPEEDS = [1, 10, 60];
function tapeView(d, st, body, foot) {
  const tape = d.tape;
  let revealed = Math.min(tape.length, 400);
  let clock = revealed ? tape[revealed - 1][0] : 0;
  let shownTo = revealed;
  let min = 1;
  let playing = false;
  let raf = 0;
  let last = 0;
  const list = el("div", "of-tape");
  body.append(list);
  const stamp = (ms) => {
    const x = new Date((d.t0 * 1000) + ms);
    const p = (n, k = 2) => String(n).padStart(k, "0");
    return `${p(x.getUTCHours())}:${p(x.getUTCMinutes())}:${p(x.getUTCSeconds())}.${p(x.getUTCMilliseconds(), 3)}`;
  };
  const draw = () => {
    const head = el("div", "of-trow of-thead");
    for (const t of ["Time (UTC)", "Price", "Size", "Side"]) head.append(el("span", "", t));
    const rows = tapeRows(tape, revealed, min).map((pr) => {
      const idx = tape.indexOf(pr);
      const r = el("div", `of-trow ${pr[3] === "B" ? "buy" : "sell"}${pr[2] >= d.big_lots ? " large" : ""}${idx >= shownTo ? " fresh" : ""}`);
      r.append(el("span", "", stamp(pr[0])), el("span", "", price(d, pr[1])), el("span", "", String(pr[2])), el("span", "", pr[3] === "B" ? "Buy" : "Sell"));
      return r;
    });
    shownTo = revealed;
    list.replaceChildren(head, ...rows);
  };
  const [play, speed] = playAndSpeed(TAPE_SPEEDS, 10);
  const size = el("select", "of-min");
  size.title = "Min size";
  for (const [v, label] of [[1, "1"], [3, "3"], [5, "5"], [d.big_lots, `${d.big_lots}+`]]) size.append(new Option(label, String(v)));
  size.addEventListener("change", () => {
    min = Number(size.value);
    draw();
  });
  const frame = (t) => {
    clock += (last ? t - last : 0) * Number(speed.value);
    last = t;
    while (revealed < tape.length && tape[revealed][0] <= clock) revealed++;
    if (revealed >= tape.length) playing = false;
    draw();
    play.textContent = playing ? "Pause" : "Replay";
    raf = playing ? requestAnimationFrame(frame) : 0;
  };
  play.addEventListener("click", () => {
    if (playing) {
      playing = false;
      cancelAnimationFrame(raf);
      play.textContent = "Replay";
      return;
    }
    if (revealed >= tape.length) {
      revealed = Math.min(1, tape.length);
      shownTo = revealed;
      clock = tape.length ? tape[0][0] : 0;
    }
    playing = true;
    last = 0;
    play.textContent = "Pause";
    raf = requestAnimationFrame(frame);
  });
  const minLabel = el("label", "of-choice", "Min size ");
  minLabel.append(size);
  foot.append(play, speed, minLabel, el("p", "of-hint", `${tape.length} prints, ${d.tape_from}–${d.tape_to} UTC (New York open). Large prints are highlighted.`));
  draw();
  return { stop: () => ((playing = false), cancelAnimationFrame(raf)) };
}

const VIEWS = { heatmap: heatmapView, footprint: footprintView, delta: deltaView, dom: domView, tape: tapeView };

// The dialog that is open, for the page's own checks.
export const ofCurrent = () => current;
