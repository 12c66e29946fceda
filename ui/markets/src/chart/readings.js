// The reading of a study instance: one plain sentence per line from its latest values, with the
// instance label and what the study measures.
import { studyParams } from "./studies.js";

// No decimals from 1000 up; the symbol's digits on price studies; 3 significant digits below 1
// in panes; else 2 decimals.
export function fmtReading(v, price, digits) {
  if (Math.abs(v) >= 1000) return v.toFixed(0);
  if (price) return v.toFixed(digits);
  if (Math.abs(v) < 1) return Number(v.toPrecision(3)).toString();
  return v.toFixed(2);
}

function lastDefined(a, from) {
  for (let i = from; i >= 0; i--) if (Number.isFinite(a[i])) return i;
  return -1;
}

function guidePlace(v, guides) {
  const gs = [...guides].sort((a, b) => a - b);
  const below = gs.filter((g) => g <= v);
  const above = gs.filter((g) => g > v);
  if (!above.length) return `above ${below[below.length - 1]}`;
  if (!below.length) return `below ${above[0]}`;
  return `between ${below[below.length - 1]} and ${above[0]}`;
}

// bars: the chart's bar list; res: the instance's result; null when there is nothing to read.
export function readingOf(def, ref, bars, res, digits = 5) {
  const N = bars.length;
  if (N < 10 || !res || !def) return null;
  const price = (def.kind || "overlay") !== "pane";
  const close = bars[N - 1][4];
  const keys = (def.lines || []).map(([key, , label]) => [key, label || def.name]);
  if (def.hist) keys.push([def.hist, def.name]);
  const lines = [];
  for (const [key, label] of keys) {
    const a = res[key];
    if (!a || !a.length) continue;
    const m = lastDefined(a, N - 1);
    if (m < 0) continue;
    const v = a[m];
    const f = (x) => fmtReading(x, price, digits);
    let s = `${label}: ${f(v)}`;
    if (m !== N - 1) s += ` (last defined ${N - 1 - m} bars back)`;
    if (m >= 5 && Number.isFinite(a[m - 5])) {
      const e = a[m - 5];
      s += `, ${v > e ? "up" : v < e ? "down" : "flat"} from ${f(e)} five bars earlier`;
    }
    if (price) s += `; the last close ${close.toFixed(digits)} is ${close >= v ? "above" : "below"} it`;
    else if (def.guides && def.guides.length) s += `; ${guidePlace(v, def.guides)}`;
    lines.push(s);
  }
  return { label: readingLabel(def, ref), about: def.about || def.desc || "", lines };
}

// The name and, when there are inputs, a blank and their values (defaults merged) joined by ", ".
export function readingLabel(def, ref) {
  const p = studyParams(def, ref);
  const vals = Object.keys(def.params || {}).map((k) => p[k]);
  return vals.length ? `${def.name} ${vals.join(", ")}` : def.name;
}
