// The editor's Chart pane: the chart with its drawing tools, the replay bar under it and the
// visual test's bar. The chart, its pen and its replay player are the charts' own; this module
// keeps the drawings in the chat and paces the editor's replays.
import { Chart } from "../chart/chart.js";
import { ReplayPlayer } from "../chart/replay.js";
import { html, setContent } from "../kit/markup.js";
import { dialog } from "../kit/pop.js";
import { rigLayer } from "../strategies/dash-rules.js";
import { renderDash } from "../strategies/dash.js";
import { replayAt } from "../strategies/figures.js";
import { SPEED_MS } from "./replay.js";
import {
  TEXT_ASK,
  TEXT_MAX,
  TOOLS,
  VISUAL_NO_BARS,
  VISUAL_NO_BARS_HINT,
  VISUAL_SPEEDS,
  VISUAL_TICK_MS,
  chartTool,
  dashCorner,
  frameAt,
  markDrawings,
  replayRange,
  textDrawing,
  userDrawings,
  utcText,
  visualStart,
  visualTick,
} from "./chart-tools.js";

const money = (v) => Number(v || 0).toFixed(2);

// deps: {ui, saveUi, chat(), changeChat(id, f), replay(chatId, {from, to, speed}), ask(), log, newId}
export function createChartPane(deps) {
  let chart = null;
  let bars = [];
  let box = null;
  let tool = "cursor";
  let play = null; // {player, from, to, trades} while a replay plays
  let ended = false; // a replay reached its end and its bars are still shown
  let visual = null; // the visual test's state while it runs

  const chat = () => deps.chat();

  function mount(host) {
    box = host;
    setContent(
      host,
      html`<div class="ed-chartbar" role="toolbar" aria-label="Chart tools"><span class="ed-tools"></span><span class="ed-sep"></span><button type="button" class="btn" data-act="clear-drawings">Remove your drawings</button><button type="button" class="btn" data-act="clear-marks">Remove Tovik Coder's marks</button><button type="button" class="btn" data-act="ask">Ask about this</button></div><div class="ed-chart"></div><div class="ed-visual" hidden></div><div class="ed-replay" role="group" aria-label="Replay"></div>`,
    );
    chart = new Chart(host.querySelector(".ed-chart"));
    chart.onDrawingsChange = (list) => {
      const c = chat();
      if (c) deps.changeChat(c.id, (x) => ({ ...x, drawings: userDrawings(list) }));
    };
    chart.onPick = (what, at) => {
      if (what === "text") askText(at);
    };
    host.querySelector(".ed-chartbar").addEventListener("click", onBar);
    host.querySelector(".ed-chartbar").addEventListener("change", onBar);
    host.querySelector(".ed-replay").addEventListener("click", onReplayBar);
    host.querySelector(".ed-replay").addEventListener("change", onReplayBar);
    host.querySelector(".ed-visual").addEventListener("click", onVisualBar);
    paintTools();
    paintReplay();
    return chart;
  }

  function destroy() {
    stop(true);
    stopVisual(true);
    if (chart) chart.destroy();
    chart = null;
    box = null;
    bars = [];
  }

  // ---- drawing

  function paintTools() {
    const pen = deps.ui.pen === "smart" ? "smart" : "free";
    setContent(
      box.querySelector(".ed-tools"),
      html`${TOOLS.map((t) => html`<button type="button" class="btn tool${t.id === tool ? " on" : ""}" data-tool="${t.id}" aria-pressed="${t.id === tool ? "true" : "false"}">${t.label}</button>`)}<select class="ed-pen" data-f="pen" aria-label="Pen"><option value="free" ${pen === "free" ? "selected" : ""}>Free</option><option value="smart" ${pen === "smart" ? "selected" : ""}>Smart</option></select>`,
    );
    if (chart) chart.setTool(chartTool(tool, deps.ui.pen));
  }

  function onBar(e) {
    if (e.type === "change") {
      if (!e.target.matches("[data-f='pen']")) return;
      deps.ui.pen = e.target.value === "smart" ? "smart" : "free";
      deps.saveUi();
      tool = "pen";
      return paintTools();
    }
    const t = e.target.closest("[data-tool]");
    if (t) {
      tool = t.dataset.tool;
      return paintTools();
    }
    const act = e.target.closest("[data-act]")?.dataset.act;
    const c = chat();
    if (act === "ask") deps.ask();
    else if (c && act === "clear-drawings") {
      deps.changeChat(c.id, (x) => ({ ...x, drawings: [] }));
      paintLayers(chat());
    } else if (c && act === "clear-marks") {
      deps.changeChat(c.id, (x) => ({ ...x, marks: [] }));
      paintLayers(chat());
    }
  }

  async function askText(at) {
    const input = document.createElement("input");
    input.className = "input";
    input.maxLength = TEXT_MAX;
    input.setAttribute("aria-label", TEXT_ASK);
    const got = await dialog({
      title: TEXT_ASK,
      body: input,
      buttons: [
        { label: "Cancel", value: null },
        { label: "Add", value: () => input.value, style: "primary" },
      ],
      onOpen: () => input.focus(),
    });
    const c = chat();
    const d = c && typeof got === "string" ? textDrawing(got, at, deps.newId()) : null;
    if (!d) return;
    deps.changeChat(c.id, (x) => ({ ...x, drawings: [...userDrawings(x.drawings), d] }));
    paintLayers(chat());
  }

  // The trader's drawings with the coder's marks over them.
  function paintLayers(c) {
    if (!chart || !c) return;
    const last = bars.length ? Number(bars[bars.length - 1][0]) : null;
    chart.setDrawings([...userDrawings(c.drawings), ...markDrawings(c.marks, last)]);
  }

  function setBars(list, opts) {
    if (!chart) return;
    stop(true);
    stopVisual(true);
    bars = Array.isArray(list) ? list : [];
    ended = false;
    box.querySelector(".ed-visual").hidden = true;
    chart.setBars(bars, opts);
    paintReplay();
  }

  // ---- replay

  function paintReplay() {
    const bar = box && box.querySelector(".ed-replay");
    if (!bar) return;
    const r = replayRange(bars, deps.ui);
    const busy = !!play;
    const speeds = Object.keys(SPEED_MS).map((s) => html`<option value="${s}" ${s === r.speed ? "selected" : ""}>${s[0].toUpperCase()}${s.slice(1)}</option>`);
    setContent(
      bar,
      html`<span class="muted">Replay</span><input class="input" data-rp="rpFrom" value="${r.from}" aria-label="Replay from (UTC)" size="16"><span class="muted">to</span><input class="input" data-rp="rpTo" value="${r.to}" aria-label="Replay to (UTC)" size="16"><select data-rp="rpSpeed" aria-label="Replay speed">${speeds}</select><button type="button" class="btn" data-rpact="${busy ? "stop" : "play"}">${busy ? "Stop" : "Play"}</button>${ended && !busy ? html`<button type="button" class="btn" data-rpact="live">Back to live chart</button>` : ""}<span class="ed-rp-state muted">${busy ? `${play.from} → ${play.to} UTC` : "UTC"}</span>`,
    );
  }

  function onReplayBar(e) {
    const f = e.target.closest("[data-rp]");
    if (e.type === "change" && f) {
      deps.ui[f.dataset.rp] = f.value.trim();
      deps.saveUi();
      return;
    }
    const act = e.target.closest("[data-rpact]")?.dataset.rpact;
    if (act === "stop" || act === "live") {
      ended = false;
      if (play) stop();
      else deps.reload();
      return;
    }
    if (act !== "play") return;
    const c = chat();
    if (!c) return;
    for (const input of box.querySelectorAll("[data-rp]")) deps.ui[input.dataset.rp] = input.value.trim();
    deps.saveUi();
    const r = replayRange(bars, deps.ui);
    Promise.resolve(deps.replay(c.id, r)).then((reply) => {
      if (reply && reply.error) {
        deps.log("err", `Replay: ${reply.error}`);
        const state = box && box.querySelector(".ed-rp-state");
        if (state) state.textContent = reply.error;
      }
    });
  }

  // Plays bars [start, end] of `list` at `ms` per bar (0: at once), the trades opened by then shown.
  function playReplay({ list, opts, start, end, ms, trades, from, to }) {
    if (!chart) return false;
    stopVisual(true);
    stop(true);
    bars = list.slice(0, end + 1);
    chart.setBars(bars, opts);
    const showAt = () => {
      const n = chart.replaying ? chart.replayN : bars.length;
      const bar = bars[n - 1];
      if (!bar) return;
      shownAt(trades, bar);
    };
    if (!ms || start >= end) {
      ended = true;
      paintReplay();
      shownAt(trades, bars[bars.length - 1]);
      return true;
    }
    // The player's timer keeps the editor's pace and shows each bar's trades as it steps.
    const timers = {
      setInterval: (step) => globalThis.setInterval(() => (step(), showAt()), ms),
      clearInterval: (id) => globalThis.clearInterval(id),
    };
    const player = new ReplayPlayer(chart, { timers, onEnd: () => finishReplay() });
    if (!player.start(Number(bars[Math.max(0, start - 1)][0]))) return false;
    play = { player, from, to, trades };
    chart.onReplayEnd = () => finishReplay();
    showAt();
    player.play();
    paintReplay();
    return true;
  }

  // The end of the bars: all of the range stays with every trade opened in it.
  function finishReplay() {
    if (!play) return;
    const { trades } = play;
    play.player.pause();
    play = null;
    ended = true;
    if (chart) chart.onReplayEnd = null;
    paintReplay();
    if (chart && bars.length) shownAt(trades, bars[bars.length - 1]);
  }

  // The trades opened by the bar shown and its time, on the chart and on the bar (for a reader).
  function shownAt(trades, bar) {
    const t = Number(bar[0]);
    chart.setTrades(trades.filter((x) => Number(x.entry_time) <= t));
    chart.setStatus(`${utcText(t)} UTC`);
    const el = box && box.querySelector(".ed-replay");
    if (el) el.dataset.at = utcText(t);
  }

  // Stop: back to the chart as it was loaded.
  function stop(quiet = false) {
    if (!play) return;
    play.player.stop();
    play = null;
    if (chart) {
      chart.onReplayEnd = null;
      chart.setStatus("");
    }
    if (!quiet) {
      paintReplay();
      deps.reload();
    }
  }

  // ---- the visual test

  // Plays the test's bars with its trades, balance and recorded chart frames.
  function startVisual({ list, opts, report, deposit, speed = "fast", onDone = null }) {
    if (!chart) return { error: "the chart is not shown" };
    stop(true);
    stopVisual(true);
    if (!Array.isArray(list) || list.length < 2) {
      const el = box.querySelector(".ed-visual");
      el.hidden = false;
      setContent(el, html`<b>${VISUAL_NO_BARS}</b><span class="muted">${VISUAL_NO_BARS_HINT}</span>`);
      return { error: VISUAL_NO_BARS, hint: VISUAL_NO_BARS_HINT };
    }
    bars = list;
    chart.setBars(bars, opts);
    visual = { i: visualStart(bars.length), carry: 0, speed, paused: false, timer: null, report, deposit: Number(deposit) || 0, done: false, onDone, frame: null };
    chart.startReplay(visual.i + 1);
    paintReplay();
    paintVisual();
    visual.timer = setInterval(tickVisual, VISUAL_TICK_MS);
    return { ok: true };
  }

  function tickVisual() {
    const v = visual;
    if (!v || v.paused || v.done) return;
    const { step, carry } = visualTick(v.carry, v.speed);
    v.carry = carry;
    if (!step) return;
    v.i = Math.min(bars.length - 1, v.i + step);
    if (v.i >= bars.length - 1) return endVisual();
    chart.startReplay(v.i + 1);
    paintVisual();
  }

  function endVisual() {
    const v = visual;
    clearInterval(v.timer);
    v.timer = null;
    v.done = true;
    v.i = bars.length - 1;
    if (chart.replaying) chart.stopReplay();
    paintVisual(v.report.ui_last || null);
    if (v.onDone) v.onDone();
  }

  function paintVisual(last = null) {
    const v = visual;
    const bar = bars[v.i];
    const at = replayAt(v.report, Number(bar[0]), Number(bar[4]), v.deposit);
    chart.setTrades(at.trades);
    const frame = v.done && last ? last : frameAt(v.report.ui, Number(bar[0]));
    if (frame !== v.frame) {
      v.frame = frame;
      chart.setBotLayers(frame ? [rigLayer(frame)] : []);
      paintDash(frame && frame.dash);
    }
    const el = box.querySelector(".ed-visual");
    el.hidden = false;
    const state = v.done ? "Visual test finished" : v.paused ? "Paused" : "Visual test";
    const pct = Math.round(((v.i + 1) / bars.length) * 100);
    setContent(
      el,
      html`<b>${state}</b><span class="ed-vprog">${pct}%</span><span>${utcText(Number(bar[0]))} UTC</span><span>Trades ${at.tradesText}</span><span>Balance ${money(at.balance)}</span>${VISUAL_SPEEDS.map(([id, label]) => html`<button type="button" class="btn${v.speed === id ? " on" : ""}" data-vspeed="${id}">${label}</button>`)}${v.done ? "" : html`<button type="button" class="btn" data-vact="pause">${v.paused ? "Play" : "Pause"}</button><button type="button" class="btn" data-vact="skip">Skip to the end</button>`}<button type="button" class="btn" data-vact="stop">${v.done ? "Back to live chart" : "Stop"}</button>`,
    );
  }

  function paintDash(dash) {
    const host = box && box.querySelector(".ed-chart");
    if (!host) return;
    host.querySelector(".ed-vdash")?.remove();
    if (!dash || typeof dash !== "object") return;
    const holder = document.createElement("div");
    holder.className = `ed-vdash ${dashCorner(dash)}`;
    holder.append(renderDash({ id: "visual", name: "Rig" }, { title: "Rig", ...dash }));
    host.append(holder);
  }

  function onVisualBar(e) {
    const v = visual;
    if (!v) return;
    const s = e.target.closest("[data-vspeed]");
    if (s) {
      v.speed = s.dataset.vspeed;
      return paintVisual();
    }
    const act = e.target.closest("[data-vact]")?.dataset.vact;
    if (act === "pause") {
      v.paused = !v.paused;
      paintVisual();
    } else if (act === "skip") {
      v.speed = "instant";
      v.paused = false;
      paintVisual();
    } else if (act === "stop") stopVisual();
  }

  function stopVisual(quiet = false) {
    if (!visual) return;
    clearInterval(visual.timer);
    visual = null;
    if (chart) {
      if (chart.replaying) chart.stopReplay();
      chart.setBotLayers([]);
    }
    if (box) {
      box.querySelector(".ed-vdash")?.remove();
      const el = box.querySelector(".ed-visual");
      if (el) el.hidden = true;
    }
    if (!quiet) deps.reload();
  }

  return {
    mount,
    destroy,
    setBars,
    paintLayers,
    playReplay,
    stop,
    startVisual,
    stopVisual,
    get chart() {
      return chart;
    },
    get replaying() {
      return !!play;
    },
    get visual() {
      return visual ? { i: visual.i, count: bars.length, done: visual.done, speed: visual.speed, paused: visual.paused } : null;
    },
  };
}
