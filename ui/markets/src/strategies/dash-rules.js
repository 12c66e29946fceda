// The rules of rig dashboards without the DOM: accepted colours and tones, which rigs belong on a
// chart, countdowns on the rig's clock, the logo letters, the user's looks and their limits, the
// chart layers from a rig's drawings and plots, and the signature that lets a refresh skip.

const TONES = new Set(["pos", "neg", "warn", "muted", "accent"]);

// "#" with 3 to 8 hex digits, or a word of 3 to 12 letters; anything else is not a colour.
export function colour(value) {
  const v = typeof value === "string" ? value.trim() : "";
  return /^#[0-9a-fA-F]{3,8}$/.test(v) || /^[A-Za-z]{3,12}$/.test(v) ? v : null;
}
export const tone = (value) => (TONES.has(value) ? value : "");

// The six-digit form shown in a colour field, else the default accent.
export function hex6(value) {
  const v = colour(value) || "";
  if (/^#[0-9a-fA-F]{6}$/.test(v)) return v.toLowerCase();
  if (/^#[0-9a-fA-F]{3}$/.test(v)) return ("#" + [...v.slice(1)].map((c) => c + c).join("")).toLowerCase();
  if (/^#[0-9a-fA-F]{8}$/.test(v)) return v.slice(0, 7).toLowerCase();
  return "#22d3ee";
}

const norm = (s) => String(s ?? "").toUpperCase().replace(/[^A-Z0-9]/g, "");
export function symbolsMatch(a, b) {
  const x = norm(a);
  const y = norm(b);
  return !!x && !!y && (x === y || x.startsWith(y) || y.startsWith(x));
}

export const LEVELS = { suggest: "Ideas only", confirm: "Ask first", mandate: "Auto, limited", full_auto: "Auto" };

// Two capital letters of the title when it has two, else its first two letters or digits; "B".
export function logoLetters(title) {
  const t = String(title ?? "");
  const caps = t.match(/[A-Z]/g) || [];
  if (caps.length >= 2) return caps[0] + caps[1];
  const alnum = (t.match(/[A-Za-z0-9]/g) || []).slice(0, 2).join("").toUpperCase();
  return alnum || "B";
}

const two = (n) => String(n).padStart(2, "0");
export function hms(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

// A countdown's text at rig time `now` (seconds).
export function countdownText(block, now) {
  const left = Number(block && block.to) - now;
  if (!(left > 0) && block && typeof block.done === "string" && block.done) return block.done;
  const template = block && typeof block.text === "string" && block.text ? block.text : "{t}";
  return template.split("{t}").join(hms(Number.isFinite(left) ? left : 0));
}

// The rig's clock: a number `clock` is remembered with the local time it changed at and moved on
// by the time elapsed since; without one, the local time.
export function makeClocks() {
  const seen = new Map();
  return (id, clock, nowMs = Date.now()) => {
    if (typeof clock !== "number" || !Number.isFinite(clock)) return nowMs / 1000;
    const was = seen.get(id);
    if (!was || was.clock !== clock) seen.set(id, { clock, at: nowMs });
    const got = seen.get(id);
    return got.clock + (nowMs - got.at) / 1000;
  };
}

export const lookKey = (rig) => String((rig && (rig.name || rig.id)) ?? "").slice(0, 60);

const LIMITS = { scale: [0.7, 1.4], width: [180, 560], opacity: [0.35, 1], lineWidth: [1, 4], boxFill: [0, 0.6] };
const clampTo = (v, [lo, hi]) => Math.min(hi, Math.max(lo, v));
const round4 = (v) => Math.round(v * 1e4) / 1e4;

// A look as stored: numbers within their limits, a position within the area, no empty values.
export function cleanLook(look) {
  const out = {};
  for (const [k, v] of Object.entries(look || {})) {
    if (v === "" || v === null || v === undefined) continue;
    if (Array.isArray(v) && !v.length) continue;
    if (v && typeof v === "object" && !Array.isArray(v) && !Object.keys(v).length) continue;
    if (k in LIMITS) {
      if (!Number.isFinite(Number(v))) continue;
      out[k] = clampTo(Number(v), LIMITS[k]);
    } else if (k === "pos") {
      if (!Number.isFinite(Number(v.x)) || !Number.isFinite(Number(v.y))) continue;
      out.pos = { x: round4(clampTo(Number(v.x), [0, 1])), y: round4(clampTo(Number(v.y), [0, 1])) };
    } else out[k] = v;
  }
  return out;
}

// The width a dashboard is drawn at: the look's, else the description's, else by template.
export function dashWidth(dash, look) {
  const own = Number(dash && dash.width);
  const given = Number(look && look.width) || (own > 0 ? own : (dash && dash.template) === "full" ? 470 : 236);
  return clampTo(given, LIMITS.width);
}

export function isFull(dash) {
  return !!dash && (dash.template === "full" || Array.isArray(dash.tabs) || Array.isArray(dash.blocks));
}

export function legendHeight(legends) {
  const lists = (legends || []).filter((l) => Array.isArray(l) && l.length);
  return lists.length ? lists.reduce((s, l) => s + 16 * l.length + 14, 0) + 6 : 0;
}

const KIND_OF = { hline: "levels", vline: "times", line: "lines", box: "boxes", label: "labels", arrow: "arrows" };

// A rig's chart layer under the user's look; plots are mapped from `points` to the chart's `pts`.
export function rigLayer(ui, look = {}) {
  const hiddenS = new Set((look.hideStrats || []).map((s) => String(s).toLowerCase()));
  const hiddenKinds = new Set(look.hideKinds || []);
  const stratColors = look.stratColors || {};
  const labels = look.labels !== false;
  const fill = Number.isFinite(Number(look.boxFill)) ? clampTo(Number(look.boxFill), LIMITS.boxFill) : null;
  const draw = [];
  for (const d of (ui && Array.isArray(ui.draw) && ui.draw) || []) {
    if (!d || typeof d !== "object") continue;
    const s = typeof d.s === "string" ? d.s.toLowerCase() : "";
    if (s && hiddenS.has(s)) continue;
    if (hiddenKinds.has(KIND_OF[d.kind])) continue;
    if (!labels && d.kind === "label") continue;
    const c = { ...d };
    c.color = colour(stratColors[s]) || colour(look.lineColor) || colour(d.color) || undefined;
    if (c.width !== undefined || look.lineWidth !== undefined) c.width = clampTo(Number(look.lineWidth ?? c.width) || 1.5, LIMITS.lineWidth);
    if (!labels) {
      delete c.label;
      delete c.text;
    }
    if (d.kind === "box" && fill !== null) c.alpha = fill;
    draw.push(c);
  }
  const plots =
    look.plots === false
      ? []
      : ((ui && Array.isArray(ui.plots) && ui.plots) || []).map((p) => ({ name: p.name, color: colour(p.color) || undefined, pts: Array.isArray(p.points) ? p.points : Array.isArray(p.pts) ? p.pts : [] }));
  return { draw, plots };
}

// The strategies a rig names: the lower-cased `s` of its drawings and its legend labels, 12 at most.
export function namedStrategies(ui) {
  const out = [];
  const add = (v) => {
    const s = String(v ?? "").toLowerCase();
    if (s && !out.includes(s) && out.length < 12) out.push(s);
  };
  for (const d of (ui && ui.draw) || []) add(d && d.s);
  for (const l of (ui && ui.dash && ui.dash.legend) || []) add(l && l.label);
  return out;
}

// Calls `paint` only when the signature of what is shown changed.
export function makeSkipper() {
  let last = null;
  return (parts, paint) => {
    const sig = JSON.stringify(parts);
    if (sig === last) return false;
    last = sig;
    paint();
    return true;
  };
}
