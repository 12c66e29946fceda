// The tuning loop in the page: the loops of this window, the start dialog, the loop board with
// its survivor actions, and the status line's loop menu. The rules live in loop-rules.js and the
// runner in tuning.js; this file wires them to the API client, the store and the DOM.
import { api } from "../api.js";
import { emit, on, resolveSym, S, store, uid } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, menu, toast } from "../kit/pop.js";
import { addEscape } from "../app/keys.js";
import { go, reducedMotion } from "../app/nav.js";
import { library } from "./library.js";
import { createLoops, loopTool, startLoopAnswer } from "./tuning.js";
import { keepSurvivor, propTable } from "./loop-actions.js";
import * as R from "./loop-rules.js";
import { prefill, settings as testerRunSettings, testerSettings } from "./tester.js";
import { startEvolve } from "./evolve-view.js";
import { startResearch } from "./research-view.js";
import { startSessions } from "./session-view.js";
import { strategyActions } from "./actions.js";
import { openTesterAnswer, runBacktestAnswer, writeStrategyAnswer } from "./strategy-tools.js";
import { btSettings, lab, newStrategy, record, run as labRun, save as saveStrategies } from "./lab.js";
import { saveVersion } from "./versions.js";
import { openEditor } from "../editor/link.js";

export const { FIRMS, STAGES, judge, maxDD, mcDD, mutate, neighbours, nudge, propSim, randomSet, rng, score, scoreOf, setInputs, setKey } = R;

export const loops = createLoops({
  store,
  backtest: (source, symbol, tf, set, settings, part) => api.backtest(source, symbol, tf, set, settings, part),
  ai: (task, vars, messages) => api.ai(task, vars, messages),
  emit,
  toast,
  uid,
});

const COL = { tuned: "#22d3ee", unseen: "#e5e7eb", pass: "#2dd4bf", fell: "#fb7185" };
const TFS = ["M5", "M15", "M30", "H1", "H4", "D1"];
const strategies = () => (Array.isArray(S.strategies) ? S.strategies : []).filter((s) => s && s.source);
const stageLabel = (id) => (STAGES.find((s) => s.id === id) || { label: id }).label;
const setText = (set, sep = " · ") =>
  Object.entries(set || {})
    .map(([k, v]) => `${k} ${v}`)
    .join(sep);
const two = (n) => String(n).padStart(2, "0");

export function runningFor(l, now = Date.now()) {
  const end = l.status === "paused" && l.pausedAt ? l.pausedAt : l.status === "done" && l.doneAt ? l.doneAt : now;
  const s = Math.max(0, Math.floor((end - l.created) / 1000));
  return `${Math.floor(s / 3600)}h ${two(Math.floor(s / 60) % 60)}m ${two(s % 60)}s`;
}

// ---- the start dialog

export async function startLoopWizard({ strategy, symbol, timeframe, side = "both", goal = {}, hours = 3 } = {}) {
  const list = strategies();
  if (!list.length) return toast("Write a strategy first (Tovik Coder in the Editor): the Loop tunes real code.", "err");
  const pick = list.find((s) => s.id === strategy || s.name === strategy) || list.find((s) => s.id === S.current) || list[0];
  const names = ((S.info && S.info.symbols) || []).map((s) => s.name);
  const g = R.clampGoal(goal);
  const opt = (v, l, on) => html`<option value="${v}" ${on ? "selected" : ""}>${l}</option>`;
  const body = document.createElement("div");
  body.className = "lw";
  body.innerHTML = html`
    <label>Strategy <select data-w="strategy">${list.map((s) => opt(s.id, s.name, s === pick))}</select></label>
    <label>Market <select data-w="symbol">${names.map((n, i) => opt(n, n, symbol ? n === symbol : !i))}</select></label>
    <label>Timeframe <select data-w="tf">${TFS.map((t) => opt(t, t, t === (TFS.includes(timeframe) ? timeframe : "H1")))}</select></label>
    <div class="lw-h">1 · Which way</div>
    <select data-w="side" aria-label="Which way">${[["both", "Long and short"], ["long", "Long only"], ["short", "Short only"]].map(([v, l]) => opt(v, l, v === side))}</select>
    <div class="lw-h">2 · The goal</div>
    <label>Profit factor at least <input type="number" step="0.1" data-w="pf" value="${g.pf}"></label>
    <label>Drawdown under % <input type="number" step="1" data-w="dd" value="${g.dd}"></label>
    <label>Trades at least <input type="number" step="1" data-w="trades" value="${g.trades}"></label>
    <div class="lw-split"><span style="flex:70">Tuned on the first 70%</span><span style="flex:30">Never seen: the last 30%</span></div>
    <p class="lw-note">Settings are only ever chosen on the first 70%; the last 30% judges them. It runs by itself for up to ${hours} hours or 300 attempts and keeps at most five survivors.</p>`.html;
  const read = (dlg) => Object.fromEntries([...dlg.querySelectorAll("[data-w]")].map((e) => [e.dataset.w, e.value]));
  const picked = await dialog({ title: "Start a loop", body, wide: true, buttons: [{ label: "Cancel", value: null }, { label: "Start the loop", value: read, style: "primary" }] });
  if (!picked) return null;
  const s = list.find((x) => x.id === picked.strategy);
  const r = loops.create({
    strategy: s,
    symbol: picked.symbol,
    tf: picked.tf,
    side: picked.side,
    goal: { pf: picked.pf, dd: picked.dd, trades: picked.trades },
    hours,
    commission: testerSettings().commission,
  });
  if (!r.ok) return toast(r.error, "err"), r;
  loopBoard.open(r.loop.id);
  return r;
}

// ---- the chart views: nice grid steps, wheel and drag zoom

function view(canvas, { x, y, vertical = true, paint, hover = null }) {
  const v = { fit: { x, y }, x: x.slice(), y: y.slice(), vertical, paint, at: null };
  const pad = { l: 8, r: 8, t: 10, b: 18 };
  v.draw = () => {
    const dpr = globalThis.devicePixelRatio || 1;
    const w = Math.max(60, canvas.clientWidth || 400);
    const h = Math.max(60, canvas.clientHeight || 160);
    if (canvas.width !== Math.round(w * dpr)) canvas.width = Math.round(w * dpr);
    if (canvas.height !== Math.round(h * dpr)) canvas.height = Math.round(h * dpr);
    const ctx = canvas.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const px = (t) => pad.l + ((t - v.x[0]) / (v.x[1] - v.x[0] || 1)) * (w - pad.l - pad.r);
    const py = (u) => pad.t + (1 - (u - v.y[0]) / (v.y[1] - v.y[0] || 1)) * (h - pad.t - pad.b);
    v.at = (t, u) => [px(t), py(u)];
    v.width = w;
    const step = R.niceStep(v.y[1] - v.y[0]);
    ctx.strokeStyle = "rgba(255,255,255,0.05)";
    ctx.fillStyle = "rgba(255,255,255,0.38)";
    ctx.font = "10px sans-serif";
    for (let g = Math.ceil(v.y[0] / step) * step; g <= v.y[1]; g += step) {
      ctx.beginPath();
      ctx.moveTo(pad.l, py(g));
      ctx.lineTo(w - pad.r, py(g));
      ctx.stroke();
      ctx.fillText(Math.round(g).toLocaleString("en-US"), pad.l + 2, py(g) - 2);
    }
    paint(ctx, px, py, w, h);
  };
  const zoom = (f, cx, cy, alt) => {
    const rect = canvas.getBoundingClientRect();
    const fx = (cx - rect.left) / (rect.width || 1);
    const mid = v.x[0] + fx * (v.x[1] - v.x[0]);
    v.x = [mid - (mid - v.x[0]) * f, mid + (v.x[1] - mid) * f];
    if (v.vertical && !alt) {
      const fy = 1 - (cy - rect.top) / (rect.height || 1);
      const m = v.y[0] + fy * (v.y[1] - v.y[0]);
      v.y = [m - (m - v.y[0]) * f, m + (v.y[1] - m) * f];
    }
    v.draw();
  };
  canvas.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      if (e.shiftKey) {
        const d = ((v.x[1] - v.x[0]) * e.deltaY) / 1000;
        v.x = [v.x[0] + d, v.x[1] + d];
        return v.draw();
      }
      zoom(R.wheelZoom(e.deltaY, e.ctrlKey), e.clientX, e.clientY, e.altKey);
    },
    { passive: false },
  );
  let drag = null;
  canvas.addEventListener("pointerdown", (e) => (drag = { x: e.clientX, y: e.clientY, vx: v.x.slice(), vy: v.y.slice() }));
  addEventListener("pointerup", () => (drag = null));
  canvas.addEventListener("pointermove", (e) => {
    const rect = canvas.getBoundingClientRect();
    if (!drag) return hover && hover([e.clientX - rect.left, e.clientY - rect.top]);
    const dx = ((e.clientX - drag.x) / (rect.width || 1)) * (drag.vx[1] - drag.vx[0]);
    v.x = [drag.vx[0] - dx, drag.vx[1] - dx];
    if (v.vertical) {
      const dy = ((e.clientY - drag.y) / (rect.height || 1)) * (drag.vy[1] - drag.vy[0]);
      v.y = [drag.vy[0] + dy, drag.vy[1] + dy];
    }
    v.draw();
  });
  if (hover) canvas.addEventListener("pointerleave", () => hover(null));
  canvas.addEventListener("dblclick", () => ((v.x = v.fit.x.slice()), (v.y = v.fit.y.slice()), v.draw()));
  v.zoomBy = (f) => {
    const r = canvas.getBoundingClientRect();
    zoom(f, r.left + r.width / 2, r.top + r.height / 2, false);
  };
  v.fitNow = () => ((v.x = v.fit.x.slice()), (v.y = v.fit.y.slice()), v.draw());
  return v;
}

function curvesRange(tries) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const t of tries) for (const u of [...(t.curve || []), ...(t.oosCurve || [])]) if (Number.isFinite(u)) (lo = Math.min(lo, u)), (hi = Math.max(hi, u));
  if (!Number.isFinite(lo)) return [9000, 11000];
  const m = (hi - lo || 100) * 0.08;
  return [lo - m, hi + m];
}

// ---- the board

const board = { id: null, el: null, views: {}, timer: null, clock: null, lastPaint: 0, hover: null, anim: 0 };

// A small curve of one attempt: the tuned part solid (filled fading when asked), the never-seen
// part dashed.
function miniCurve(canvas, a, { fill = false } = {}) {
  const { tuned, unseen } = R.curvePoints(a);
  if (!canvas || !tuned.length) return;
  const dpr = globalThis.devicePixelRatio || 1;
  const w = Math.max(40, canvas.clientWidth || 160);
  const h = Math.max(20, canvas.clientHeight || 40);
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(h * dpr);
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const [lo, hi] = curvesRange([a]);
  const X = (t) => 2 + t * (w - 4);
  const Y = (u) => 2 + (1 - (u - lo) / (hi - lo || 1)) * (h - 4);
  const line = (pts) => {
    ctx.beginPath();
    pts.forEach(([t, u], i) => (i ? ctx.lineTo(X(t), Y(u)) : ctx.moveTo(X(t), Y(u))));
  };
  ctx.lineWidth = 1.5;
  if (fill) {
    line(tuned);
    ctx.lineTo(X(tuned[tuned.length - 1][0]), h);
    ctx.lineTo(X(tuned[0][0]), h);
    ctx.closePath();
    const g = ctx.createLinearGradient(0, 0, 0, h);
    g.addColorStop(0, "rgba(34,211,238,0.35)");
    g.addColorStop(1, "rgba(34,211,238,0)");
    ctx.fillStyle = g;
    ctx.fill();
  }
  ctx.strokeStyle = COL.tuned;
  line(tuned);
  ctx.stroke();
  if (unseen.length) {
    ctx.setLineDash([4, 3]);
    ctx.strokeStyle = COL.unseen;
    line(unseen);
    ctx.stroke();
    ctx.setLineDash([]);
  }
}

// The newest attempt is drawn in over 900 ms (white while drawing); a failed one then sinks by
// 16 pixels while fading. `k` is the share drawn, `sink` the share of the sinking done.
const DRAW_MS = 900;
const SINK_MS = 600;
function drawingIn(tries) {
  const t = tries[tries.length - 1];
  const age = t ? Date.now() - (t.at || 0) : Infinity;
  if (!t || reducedMotion() || age < 0 || age >= DRAW_MS + (t.pass ? 0 : SINK_MS)) return { t: null };
  if (!board.anim) board.anim = requestAnimationFrame(() => ((board.anim = 0), board.el && board.views.all && board.views.all.draw()));
  return { t, k: Math.min(1, age / DRAW_MS), sink: Math.max(0, Math.min(1, (age - DRAW_MS) / SINK_MS)) };
}

function drawFresh(ctx, px, py, { t, k, sink }) {
  const { tuned, unseen } = R.curvePoints(t);
  const pts = [...tuned, ...unseen.slice(1)].filter(([x]) => x <= k);
  if (!pts.length) return;
  const dy = 16 * sink;
  ctx.save();
  ctx.globalAlpha = sink ? 1 - 0.66 * sink : 1;
  ctx.strokeStyle = k < 1 ? "#ffffff" : t.pass ? COL.pass : COL.fell;
  ctx.lineWidth = 2;
  ctx.beginPath();
  pts.forEach(([x, u], i) => (i ? ctx.lineTo(px(x), py(u) + dy) : ctx.moveTo(px(x), py(u) + dy)));
  ctx.stroke();
  if (sink) {
    const [x, u] = pts[pts.length - 1];
    ctx.fillStyle = COL.fell;
    ctx.textAlign = "right";
    ctx.fillText(`fell at ${stageLabel(t.stage)}`, px(x) - 4, py(u) + dy - 4);
  }
  ctx.restore();
}

// The attempt under the pointer: drawn at full strength and described beside it.
function hoverAll(tries, pointer) {
  const v = board.views.all;
  const tip = board.el && board.el.querySelector(".lb-tip");
  const t = pointer && v && v.at ? R.nearestTry(tries, v.at, pointer) : null;
  const n = t ? t.n : null;
  if (tip) {
    tip.hidden = !t;
    if (t) {
      tip.innerHTML = html`${R.tipLines(t, stageLabel).map((line) => html`<div>${line}</div>`)}`.html;
      tip.style.left = `${Math.min(pointer[0] + 12, Math.max(0, v.width - 260))}px`;
      tip.style.top = `${pointer[1] + 12}px`;
    }
  }
  if (n !== board.hover) {
    board.hover = n;
    v.draw();
  }
}

function bestOf(l) {
  const pass = R.byScore(l.tries.filter((t) => t.pass));
  if (pass.length) return pass[0];
  return l.tries.slice().sort((a, b) => scoreOf(b, l.goal) - scoreOf(a, l.goal) || score(b) - score(a))[0] || null;
}

function boardHtml(l) {
  const best = bestOf(l);
  const status = l.status === "running" ? "Looping" : l.status === "paused" ? `Paused${l.pauseWhy ? `: ${l.pauseWhy}` : ""}` : `Done: ${l.doneWhy}`;
  const ideas = l.ai && l.ai.calls ? `${l.ai.calls} idea${l.ai.calls === 1 ? "" : "s"}` : "no ideas yet";
  const reached = STAGES.map((s, i) => ({ s, reached: l.tries.filter((t) => (t.passed || []).length >= i).length, passed: l.tries.filter((t) => (t.passed || []).length > i).length }));
  const surv = l.survivors.map((n) => l.tries.find((t) => t.n === n)).filter(Boolean).reverse();
  const nets = (w) => (w || []).map((n) => (n == null ? "—" : `${n >= 0 ? "+" : ""}${n}`)).join(" · ");
  const partText = (p) => `PF ${R.pfText(p && p.pf)} · DD ${p && p.dd != null ? p.dd : "—"}% · ${p ? p.trades : 0} trades`;
  return html`<div class="lb-in">
    <header class="lb-head"><div><div class="lb-k">Backtest loop</div><h2>${l.name}</h2>
      <div class="lb-sub">${l.symbol} ${l.tf} · ${l.side === "both" ? "long and short" : `${l.side} only`} · backtest on recorded spread</div>
      <div class="lb-chips"><span>PF ≥ ${l.goal.pf}</span><span>Drawdown ≤ ${l.goal.dd}%</span><span>≥ ${l.goal.trades} trades</span><span>30% never seen</span></div></div>
      <div class="lb-ctl"><span class="lb-status">${status}</span>${l.status === "running" ? html`<button type="button" class="btn lb-pause">Pause</button>` : l.status === "paused" ? html`<button type="button" class="btn lb-resume">Resume</button>` : ""}<button type="button" class="btn lb-close" title="Close (Esc). The loop keeps running." aria-label="Close">×</button></div></header>
    <div class="lb-figs">
      <div><span>Attempts</span><b class="lb-tries">${l.tries.length} / ${l.maxTries}</b></div>
      <div><span>Survivors</span><b class="lb-surv">${l.survivors.length}</b></div>
      <div><span>Best score</span><b>${best ? `${scoreOf(best, l.goal)} / 100` : "—"}</b></div>
      <div><span>Running for</span><b class="lb-time">${runningFor(l)}</b></div>
      <div><span>Tovik</span><b>${ideas}</b></div>
    </div>
    <section><h3>Every attempt</h3><div class="lb-note">red fell at a gate · teal survived · scroll to zoom, drag to move</div><div class="lb-zoom"><button type="button" class="btn" data-z="all:out">−</button><button type="button" class="btn" data-z="all:in">+</button><button type="button" class="btn" data-z="all:fit">fit</button></div><div class="lb-plot"><canvas class="lb-all" style="width:100%;height:200px"></canvas><div class="lb-tip" role="tooltip" hidden></div></div></section>
    <section><h3>Score by attempt</h3><canvas class="lb-score" style="width:100%;height:140px"></canvas></section>
    <section><h3>The gates</h3><div class="lb-note">in order: one failed gate ends a try</div>${reached.map((g) => html`<div class="lb-gate"><span>${g.s.label}</span><span class="lb-bar"><i style="width:${l.tries.length ? (g.reached / l.tries.length) * 100 : 0}%"></i><i class="p" style="width:${l.tries.length ? (g.passed / l.tries.length) * 100 : 0}%"></i></span><span>${g.passed}/${g.reached}</span></div>`)}</section>
    <section><h3>Best so far</h3>${best && best.curve && best.curve.length ? html`<canvas class="lb-bestc" style="width:100%;height:90px"></canvas><div class="lb-best">#${best.n} · score ${scoreOf(best, l.goal)} · tuned PF ${R.pfText(best.is && best.is.pf)}${best.oos ? ` · never seen PF ${R.pfText(best.oos.pf)}` : ""}</div>` : html`<div class="lb-best">The best line shows once a try gets that far.</div>`}</section>
    <section><h3>Why the last ones fell</h3><ul class="lb-fell">${l.tries.length ? l.tries.slice(-9).reverse().map((t) => html`<li>#${t.n} · ${t.pass ? "Survived" : stageLabel(t.stage)} · ${t.reason || "passed every gate"}</li>`) : html`<li>Waiting for the first try…</li>`}</ul>${l.ai && l.ai.notes && l.ai.notes.length ? html`<div class="lb-ai">Tovik, next: ${l.ai.notes[0]}</div>` : ""}</section>
    <section><h3>Survivors</h3><div class="lb-note">each passed every gate, the never-seen part included</div>${
      surv.length
        ? surv.map(
            (t, i) => html`<div class="lb-s" data-n="${t.n}"><span class="lb-ring">${scoreOf(t, l.goal)}</span><b>${l.stratName} #${t.n}</b><div>Held up on the never-seen 30%</div>
            <div class="lb-chips">${Object.entries(t.set).map(([k, v]) => html`<span>${k} ${v}</span>`)}</div>
            <div>Tuned ${partText(t.is)}</div><div>Never seen ${partText(t.oos)}</div><div>Walk-forward ${nets(t.w)}</div><canvas class="lb-mini" data-n="${t.n}" style="width:180px;height:40px"></canvas>
            <div class="lb-acts"><button type="button" class="btn${i ? "" : " primary"}" data-act="keep">Keep as a version</button><button type="button" class="btn" data-act="chart">Add to chart</button><button type="button" class="btn" data-act="prop">Prop test</button><button type="button" class="btn" data-act="rig">Run as a rig</button></div></div>`,
          )
        : html`<p>None yet. A try survives only when it passes every gate: enough trades, the goal on the tuned 70%, the three walk-forward windows, the never-seen 30%, neighbouring settings that also make money, and reshuffled trade orders.</p>`
    }</section>
    <footer>Backtests on ${l.symbol} with its recorded spread${l.commission ? ` and ${l.commission} commission a lot` : ""}. Settings are only ever chosen on the first 70% of the bars; the last 30% judges them. Results are not promises.</footer>
  </div>`;
}

function paintCharts(l) {
  const tries = l.tries.slice(-240);
  const all = board.el.querySelector(".lb-all");
  board.views.all = view(all, {
    x: [0, 1],
    y: curvesRange(tries),
    paint: (ctx, px, py, w, h) => {
      ctx.fillStyle = "rgba(255,255,255,0.028)";
      ctx.fillRect(px(0.7), 0, px(1) - px(0.7), h);
      ctx.setLineDash([4, 4]);
      ctx.strokeStyle = "rgba(255,255,255,0.38)";
      ctx.beginPath();
      ctx.moveTo(px(0), py(10000));
      ctx.lineTo(px(1), py(10000));
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.fillStyle = "rgba(255,255,255,0.38)";
      ctx.fillText("Tuned · first 70%", px(0) + 4, h - 6);
      ctx.fillText("Never seen · last 30%", px(0.7) + 4, h - 6);
      const line = (pts) => {
        ctx.beginPath();
        pts.forEach(([a, u], i) => (i ? ctx.lineTo(px(a), py(u)) : ctx.moveTo(px(a), py(u))));
        ctx.stroke();
      };
      const lit = tries.find((t) => t.n === board.hover);
      const fresh = drawingIn(tries);
      for (const t of [...tries.filter((x) => x !== lit && x !== fresh.t), ...(lit && lit !== fresh.t ? [lit] : [])]) {
        const { tuned, unseen } = R.curvePoints(t);
        ctx.lineWidth = t === lit ? 2.5 : 1;
        ctx.strokeStyle = t.pass ? COL.pass : t === lit ? COL.fell : "rgba(251,113,133,0.34)";
        ctx.shadowColor = t.pass ? COL.pass : "transparent";
        ctx.shadowBlur = t.pass ? 6 : 0;
        line(tuned);
        line(unseen);
      }
      ctx.shadowBlur = 0;
      ctx.lineWidth = 1;
      if (fresh.t) drawFresh(ctx, px, py, fresh);
    },
    hover: (p) => hoverAll(tries, p),
  });
  const n = Math.max(10, l.tries.length + 1);
  board.views.score = view(board.el.querySelector(".lb-score"), {
    x: [0, n],
    y: [-4, 116],
    vertical: false,
    paint: (ctx, px, py) => {
      let best = 0;
      ctx.strokeStyle = "rgba(255,255,255,0.62)";
      ctx.beginPath();
      l.tries.forEach((t, i) => {
        best = Math.max(best, scoreOf(t, l.goal));
        if (i) ctx.lineTo(px(i + 1), py(best));
        else ctx.moveTo(px(i + 1), py(best));
      });
      ctx.stroke();
      for (const [i, t] of l.tries.entries()) {
        ctx.fillStyle = t.pass ? COL.pass : COL.fell;
        ctx.fillRect(px(i + 1) - 2, py(scoreOf(t, l.goal)) - 2, 4, 4);
      }
      ctx.setLineDash([4, 4]);
      ctx.beginPath();
      ctx.moveTo(px(0), py(100));
      ctx.lineTo(px(n), py(100));
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.fillText("passes every gate", px(0) + 4, py(100) - 3);
    },
  });
  board.views.all.draw();
  board.views.score.draw();
  const best = bestOf(l);
  if (best) miniCurve(board.el.querySelector(".lb-bestc"), best, { fill: true });
  for (const c of board.el.querySelectorAll(".lb-mini")) miniCurve(c, l.tries.find((t) => t.n === Number(c.dataset.n)));
}

function paint() {
  const l = board.id && loops.get(board.id);
  if (!board.el || !l) return;
  board.lastPaint = Date.now();
  board.el.innerHTML = boardHtml(l).html;
  paintCharts(l);
}

// Repaints for the open loop's changes, at most every 120 ms.
function schedule() {
  if (board.timer) return;
  const wait = Math.max(0, 120 - (Date.now() - board.lastPaint));
  board.timer = setTimeout(() => {
    board.timer = null;
    paint();
  }, wait);
}

async function act(kind, n) {
  const l = loops.get(board.id);
  const t = l && l.tries.find((x) => x.n === n);
  if (!t) return;
  if (kind === "keep") {
    const r = keepSurvivor(library, l, t);
    return toast(r.ok ? r.message : r.error, r.ok ? "ok" : "err");
  }
  if (kind === "rig") {
    emit("bots:launch", { strategy: l.strategyId, symbol: l.symbol, tf: l.tf, inputs: { ...t.set } });
    loopBoard.close();
    return toast("Its settings open first: start it on demo, at Ideas only or Ask first.");
  }
  if (kind === "chart") return addToChart(l, t);
  if (kind === "prop") return propDialog(l, t);
}

async function addToChart(l, t) {
  loopBoard.close();
  go("markets");
  try {
    const settings = { model: "ohlc", commission: l.commission, ...(l.side !== "both" ? { side: l.side } : {}) };
    const r = await api.backtest(l.source, l.symbol, l.tf, t.set, settings);
    if (!r || r.ok !== true || !r.report) throw new Error((r && r.error) || "backtest failed");
    const pane = hooksRef.grid && hooksRef.grid.activePane;
    if (pane) {
      if (pane.cfg.symbol !== l.symbol && typeof pane.setSymbol === "function") pane.setSymbol(l.symbol);
      pane.chart.setTrades(r.report.trades || []);
      pane.chart.setNotes(r.report.annotations || []);
    }
    toast(`${l.stratName} #${t.n}: ${(r.report.trades || []).length} backtest trades on the chart.`, "ok");
  } catch (e) {
    toast(`Could not draw it: ${e.message || e}`, "err");
  }
}

function propDialog(l, t) {
  const { perDay, rows } = propTable(t);
  const body = document.createElement("div");
  body.innerHTML = html`<p>1,000 simulated challenges built from its backtest trades (tuned and never seen), at ${perDay.toFixed(1)} trades a day. A simulation, not a promise.</p>
    <table class="lab-table"><thead><tr><th>Firm rules</th><th>Size</th><th>Pass rate</th><th>Median days</th></tr></thead><tbody>${rows.map(
      (r) =>
        html`<tr><td>${r.firm.name} target ${r.firm.target}%, daily ${r.firm.daily}%, max ${r.firm.total}%, ${r.firm.minDays} days</td><td>${r.size}x</td><td class="${r.pass >= 50 ? "pos" : ""}">${r.pass}%</td><td>${r.days ?? "—"}</td></tr>`,
    )}</tbody></table>`.html;
  return dialog({ title: `Prop test · ${l.stratName} #${t.n}`, body, wide: true, buttons: [{ label: "Close", value: null }] });
}

export const loopBoard = {
  open(id) {
    if (!loops.get(id)) return false;
    loopBoard.close();
    board.id = id;
    board.el = document.createElement("div");
    board.el.id = "loopBoard";
    board.el.className = "veil lb";
    board.el.setAttribute("role", "dialog");
    board.el.setAttribute("aria-label", "Loop board");
    board.el.addEventListener("mousedown", (e) => e.target === board.el && loopBoard.close());
    board.el.addEventListener("click", loopBoard.click);
    document.body.append(board.el);
    paint();
    board.clock = setInterval(() => {
      const l = loops.get(board.id);
      const el = board.el && board.el.querySelector(".lb-time");
      if (l && el) el.textContent = runningFor(l);
    }, 1000);
    return true;
  },
  close() {
    if (board.el) board.el.remove();
    clearInterval(board.clock);
    cancelAnimationFrame(board.anim);
    Object.assign(board, { id: null, el: null, views: {}, anim: 0 });
  },
  paint,
  click(e) {
    const t = e.target;
    if (t.closest(".lb-close")) return loopBoard.close();
    if (t.closest(".lb-pause")) return loops.pause(board.id);
    if (t.closest(".lb-resume")) return loops.resume(board.id);
    const z = t.closest("[data-z]");
    if (z) {
      const [which, how] = z.dataset.z.split(":");
      const v = board.views[which];
      if (v) how === "fit" ? v.fitNow() : v.zoomBy(how === "in" ? 0.7 : 1.4);
      return;
    }
    const a = t.closest("[data-act]");
    if (a) act(a.dataset.act, Number(a.closest("[data-n]").dataset.n));
  },
  escape() {
    if (!board.el || document.querySelector(".veil:not(#loopBoard)")) return false;
    loopBoard.close();
    return true;
  },
  get openId() {
    return board.id;
  },
};

// ---- the status line and the page's start

let hooksRef = {};

function statusButton() {
  const list = loops.summary();
  if (!list.length) return null;
  return html`<button type="button" class="st-loops" data-loops="menu">${list.length} loop${list.length === 1 ? "" : "s"}</button>`;
}

function loopMenu(x, y) {
  const items = loops.summary().map((s) => ({ label: `${s.name} · ${s.tries}/${s.max} · ${s.survivors} survivors`, action: () => loopBoard.open(s.id) }));
  items.push({ label: "Start a loop…", action: () => startLoopWizard() });
  menu(x, y, items);
}

export function startTuning(hooks = {}) {
  hooksRef = hooks;
  hooks.loopsSummary = statusButton;
  loopTool.start = (args) => {
    const pane = hooks.grid && hooks.grid.activePane;
    const chart = pane ? { symbol: pane.cfg.symbol, tf: pane.cfg.tf } : {};
    return startLoopAnswer(loops, args, { strategies: S.strategies || [], chart, commission: Number(testerSettings().commission) || 0 });
  };
  addEscape(() => loopBoard.escape());
  on("loop:start", (pick) => startLoopWizard(pick || {}));
  on("loop", (id) => {
    if (id === board.id) schedule();
  });
  document.addEventListener("click", (e) => {
    const b = e.target.closest && e.target.closest("[data-loops]");
    if (!b) return;
    if (b.dataset.loops === "menu") {
      const r = b.getBoundingClientRect();
      return loopMenu(r.left, r.top);
    }
    loopBoard.open(b.dataset.loops);
  });
  loops.init();
  startEvolve(hooks);
  startResearch(hooks);
  startSessions(hooks);
  strategyActions.runBacktest = (args) => {
    const pane = hooks.grid && hooks.grid.activePane;
    return runBacktestAnswer(args, {
      strategies: strategies(),
      current: S.current,
      chart: pane ? { symbol: pane.cfg.symbol, tf: pane.cfg.tf } : {},
      resolve: resolveSym,
      backtest: (...a) => api.backtest(...a),
      settings: testerRunSettings(),
      record: (st, report, symbol, tf, oos) => record(st, report, undefined, symbol, tf, oos, testerRunSettings()),
    });
  };
  strategyActions.writeStrategy = (args) =>
    writeStrategyAnswer(args, {
      strategies,
      now: Date.now,
      setLab(symbol, tf) {
        if (symbol) store.set("labSym", resolveSym(symbol) || symbol);
        if (tf) store.set("labTf", tf);
      },
      saveVersion: (id, code) => saveVersion(store, id, { source: code, by: "tovik" }),
      replace(id, patch) {
        const st = strategies().find((x) => x.id === id);
        Object.assign(st, patch);
        S.current = id;
        saveStrategies();
        return st;
      },
      create: (code, name) => newStrategy(code, name, true),
      wait: (ms) => new Promise((r) => setTimeout(r, ms)),
      labMarket: () => ({ symbol: lab.sym, tf: lab.tf }),
      labRun: () => labRun({ quiet: true }),
      backtest: (code, symbol, tf, part) => api.backtest(code, symbol, tf, undefined, btSettings(), part),
    });
  strategyActions.openTester = (args) => openTesterAnswer(args, { prefill, openEditor, strategies: strategies(), current: S.current });
}
