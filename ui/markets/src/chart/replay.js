// Bar replay player: starts a chart's replay at a bar, steps it, plays it at 1×, 2×, 5× or 10×
// (one bar every 1000 / speed ms) and stops it. The pane draws the controls and calls these.
import { indexOfTime } from "./scale.js";

export const REPLAY_SPEEDS = [1, 2, 5, 10];

export class ReplayPlayer {
  constructor(chart, { onEnd = null, timers = globalThis } = {}) {
    this.chart = chart;
    this.onEnd = onEnd;
    this.timers = timers;
    this.speed = 1;
    this.timer = null;
  }
  get playing() {
    return this.timer !== null;
  }
  get active() {
    return this.chart.replaying;
  }
  // Starts showing the bars up to the one at `time` and one more (at least 20).
  start(time) {
    const raw = this.chart.raw;
    if (!raw.n) return false;
    const idx = Math.max(0, Math.floor(indexOfTime(raw.t, raw.n, Number(time), this.chart.tf)));
    this.pause();
    this.chart.startReplay(idx + 2);
    return this.chart.replaying;
  }
  step(k = 1) {
    if (!this.chart.replaying) return false;
    const more = this.chart.stepReplay(k);
    if (!more) this.end();
    return more;
  }
  play() {
    if (!this.chart.replaying || this.timer !== null) return;
    this.timer = this.timers.setInterval(() => this.step(1), 1000 / this.speed);
  }
  pause() {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
  }
  toggle() {
    if (this.playing) this.pause();
    else this.play();
  }
  setSpeed(speed) {
    if (!REPLAY_SPEEDS.includes(speed)) return;
    this.speed = speed;
    if (this.playing) {
      this.pause();
      this.play();
    }
  }
  // "Exit replay": all bars shown again at once.
  stop() {
    this.pause();
    if (this.chart.replaying) this.chart.stopReplay();
  }
  end() {
    this.pause();
    if (this.onEnd) this.onEnd();
  }
}
