// A pane's bar replay: the pick of the first bar, the control bar over the chart and its keys,
// driving the chart's `ReplayPlayer`. `pane.replay` is null, {picking}, or the running state.
import { REPLAY_SPEEDS, ReplayPlayer } from "../chart/replay.js";
import { svg } from "../kit/icons.js";
import { html } from "../kit/markup.js";

export const PICK_HINT = "Click the bar where the replay should start. Esc cancels.";

export class ReplayControls {
  constructor(pane, { emit, toast, redraw }) {
    this.pane = pane;
    this.emit = emit;
    this.toast = toast;
    this.redraw = redraw;
    this.player = null;
    this.bar = null;
  }
  toggle() {
    const r = this.pane.replay;
    if (r && r.picking) this.cancelPick();
    else if (r) this.exit();
    else this.startPick();
  }
  startPick() {
    this.pane.replay = { picking: true };
    this.pane.chart.setTool("replay");
    this.toast(PICK_HINT, "", 3000);
  }
  cancelPick() {
    if (!this.pane.replay || !this.pane.replay.picking) return;
    this.pane.chart.setTool("cursor");
    this.pane.replay = null;
  }
  picked(time) {
    if (!this.pane.replay || !this.pane.replay.picking) return;
    this.pane.chart.setTool("cursor");
    this.start(time);
  }
  start(time) {
    const chart = this.pane.chart;
    if (this.pane.replay && !this.pane.replay.picking) this.exit(true);
    this.player = new ReplayPlayer(chart);
    if (!this.player.start(time)) {
      this.pane.replay = null;
      this.player = null;
      return false;
    }
    const player = this.player;
    this.pane.replay = {
      picking: false,
      player,
      get speed() {
        return player.speed;
      },
      get playing() {
        return player.playing;
      },
    };
    this.paint();
    this.redraw();
    this.emit("replay", true, this.pane);
    return true;
  }
  // Ends the replay at once ("Exit replay", the end of the bars, a new symbol or timeframe).
  exit(quiet = false) {
    if (!this.pane.replay) return;
    if (this.pane.replay.picking) return this.cancelPick();
    if (this.player) this.player.stop();
    this.player = null;
    this.pane.replay = null;
    if (this.bar) this.bar.remove();
    this.bar = null;
    if (!quiet) this.redraw();
    this.emit("replay", false, this.pane);
  }
  // Space plays or pauses, → steps one bar; true when the key was the replay's.
  key(e) {
    if (!this.player) return false;
    if (e.key === " " || e.code === "Space") this.player.toggle();
    else if (e.key === "ArrowRight" && !e.ctrlKey && !e.metaKey) this.step();
    else return false;
    this.paint();
    return true;
  }
  step() {
    if (this.player) this.player.step(1);
  }
  paint() {
    if (!this.player) return;
    if (!this.bar) {
      this.bar = document.createElement("div");
      this.bar.className = "replay-bar";
      this.bar.addEventListener("click", (e) => this.onClick(e));
      this.pane.el.append(this.bar);
    }
    const p = this.player;
    const play = p.playing ? ["Pause (Space)", "pause"] : ["Play (Space)", "play"];
    this.bar.innerHTML = html`<span class="rb-title">Replay</span><button type="button" class="rb-btn" data-rb="play" title="${play[0]}" aria-label="${play[0]}">${svg(play[1])}</button><button type="button" class="rb-btn" data-rb="step">Next bar  →</button>${REPLAY_SPEEDS.map(
      (s) => html`<button type="button" class="rb-btn rb-speed${s === p.speed ? " on" : ""}" data-speed="${s}">${s}×</button>`,
    )}<span class="rb-note">Trading is off during replay</span><button type="button" class="rb-btn rb-exit" data-rb="exit">Exit replay</button>`.html;
  }
  onClick(e) {
    const b = e.target.closest("button");
    if (!b || !this.player) return;
    if (b.dataset.speed) this.player.setSpeed(Number(b.dataset.speed));
    else if (b.dataset.rb === "play") this.player.toggle();
    else if (b.dataset.rb === "step") this.step();
    else if (b.dataset.rb === "exit") return this.exit();
    this.paint();
  }
}
