// Runs in the Lens benchmark page: our chart over 20,000 candles along the pan and zoom path,
// with the Lens layers on (a 96-row strip, the cone, 12 look-alike paths) or off.
import { Chart } from "/ui/markets/src/chart/chart.js";
import { macrotask, makeBars, makePath, nextFrame } from "./path.js";

const host = document.getElementById("host");
const CALLS = ["chop", "volatile", "quiet", "none"];

// A layer record the size of a real reading's, ending on the last bar.
export function lensRecord(bars) {
  const last = bars[bars.length - 1];
  const t0 = last[0];
  const c0 = last[4];
  const band = bars.slice(-96).map((b, i) => ({ t: b[0], call: CALLS[Math.floor(i / 12) % 4], p: 0.4 + (i % 10) / 20 }));
  const spread = [-2, -0.8, 0, 0.8, 2];
  const steps = [1, 4, 24].map((k) => ({ t: t0 + k * 900, p: spread.map((q) => c0 + q * 0.0004 * Math.sqrt(k)) }));
  const ghosts = Array.from({ length: 12 }, (_, g) => ({ pts: Array.from({ length: 24 }, (_, k) => ({ t: t0 + (k + 1) * 900, p: c0 + Math.sin(g + k / 5) * 0.0003 * Math.sqrt(k + 1) })) }));
  return { band, cone: { t0, c0, steps, bands: "both" }, ghosts, ghostFrom: c0 };
}

// One round: the frame times along the path, with or without the layers.
export async function round(withLens, n) {
  const bars = makeBars(n);
  await macrotask();
  await nextFrame();
  const chart = new Chart(host);
  chart.setVolume(false);
  chart.setBars(bars, { symbol: "EURUSD", digits: 5, tf: 900 });
  if (withLens) chart.setLens(lensRecord(bars));
  await nextFrame();
  const frames = [];
  for (const [offset, w] of makePath()) {
    const s = performance.now();
    chart.view.barW = w;
    // From the live edge (the cone's room right of the last bar) back along the path.
    chart.view.offset = offset - chart.view.rightPad;
    chart.dirty = true;
    const apply = performance.now() - s;
    frames.push(apply + (await nextFrame()));
  }
  chart.destroy();
  host.replaceChildren();
  return frames;
}

window.bench = { round };
