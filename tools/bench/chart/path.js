// What the chart benchmarks share: the frame clock of frame-timer.js, the candles and the pan and
// zoom path every chart follows.
const raf = window.__raf;
export const macrotask = () => new Promise((r) => setTimeout(r, 0));

// Resolves after the next frame's callbacks and its rendering steps (style, layout, paint and
// the canvas flush all run before the next task), with the main-thread time of that frame.
export function nextFrame() {
  return new Promise((resolve) => {
    raf(() => {
      setTimeout(() => {
        const f = window.__frame;
        const ms = performance.now() - (f.start || performance.now());
        f.start = 0;
        f.work = 0;
        resolve(ms);
      }, 0);
    });
  });
}

export function makeBars(n, seed = 7) {
  let s = seed;
  const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  const bars = [];
  let p = 1.1;
  const t0 = 1700000000 - (1700000000 % 900) - n * 900;
  for (let i = 0; i < n; i++) {
    const o = p;
    const c = o + (rnd() - 0.5) * 0.002 + Math.sin(i / 50) * 0.0002;
    const h = Math.max(o, c) + rnd() * 0.0008;
    const l = Math.min(o, c) - rnd() * 0.0008;
    bars.push([t0 + i * 900, o, h, l, c, Math.round(50 + rnd() * 200), 1]);
    p = c;
  }
  return bars;
}

// The path both charts follow: pans back across history, zooms out to a thin spacing and in to a
// wide one, each a frame. Positions are in bars from the newest bar, widths in pixels per bar.
export function makePath() {
  const steps = [];
  let offset = 0;
  let w = 6;
  for (let k = 0; k < 90; k++) steps.push([(offset += 40), w]);
  for (let k = 0; k < 60; k++) steps.push([offset, (w = Math.max(1.5, w / 1.04))]);
  for (let k = 0; k < 60; k++) steps.push([(offset += 120), w]);
  for (let k = 0; k < 90; k++) steps.push([offset, (w = Math.min(24, w * 1.045))]);
  for (let k = 0; k < 90; k++) steps.push([(offset -= 30), w]);
  return steps;
}

