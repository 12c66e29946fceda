// The program's own studies as the phone draws them: series over the last 300 points at 7
// significant digits, the regime as a ribbon, magnets as zones, the analog paths as a cone.
const list = (v) => (Array.isArray(v) ? v : []);
const SHOWN = 300;

export const d7 = (v) => (typeof v === "number" && Number.isFinite(v) ? Number(v.toPrecision(7)) : null);
const series = (v, n) => {
  const a = Array.from(v ?? [], d7).slice(-n);
  return a.length < n ? [...Array(n - a.length).fill(null), ...a] : a;
};
const quantiles = (q) => (q ? Object.keys(q).sort((a, b) => a - b).map((k) => d7(q[k])) : []);

// `own`: the registry of the program's own studies; `colors`: the regime palette. Null for a
// study that is not one of them.
export function ownStudyItem(id, rows, own, colors = {}) {
  const s = own?.[id];
  if (!s || typeof s.calc !== "function") return null;
  const n = Math.min(SHOWN, rows.length);
  const out = s.calc(rows, s.params || {});
  const item = { id, name: String(s.name ?? id).slice(0, 40), kind: s.kind === "pane" ? "pane" : "overlay", t0: rows[rows.length - n][0], guides: list(s.guides).slice(0, 4).map(d7) };
  if (id === "tregime") {
    const names = Object.keys(colors);
    item.ribbon = { pal: names.map((k) => colors[k]), names, v: list(out.label).slice(-n).map((l) => names.indexOf(l)) };
    while (item.ribbon.v.length < n) item.ribbon.v.unshift(-1);
  } else if (id === "tmagnet") {
    item.zones = list(out.zones)
      .slice(0, 8)
      .map((z) => ({ t: rows[Math.max(0, Math.min(rows.length - 1, z.first ?? 0))][0], top: d7(z.top), bot: d7(z.bottom), side: z.side, count: z.count }));
  } else if (id === "tdejavu") {
    if (out.cone) item.cone = { t: rows.at(-1)[0], base: d7(rows.at(-1)[4]), a: d7(out.atr ?? null), n: list(out.cone.paths).length, p25: quantiles(out.cone.q25), p50: quantiles(out.cone.q50), p75: quantiles(out.cone.q75) };
  } else {
    const lines = Object.entries(out).filter(([k, v]) => k !== "h" && (Array.isArray(v) || ArrayBuffer.isView(v)));
    item.lines = lines.slice(0, 6).map(([, v], i) => ({ c: i ? "#94a3b8" : s.color || "#2dd4bf", v: series(v, n) }));
    if (out.h) item.hist = series(out.h, n);
  }
  return item;
}

// A custom indicator ("u_" + its id) as the phone draws it, from the worker's reply for `rows`:
// its line plots (up to 6) in their colours, its histogram plot, its levels as guides.
export function customStudyItem(rec, rows, reply) {
  if (!rec) return null;
  const id = `u_${rec.id}`;
  const name = String(rec.name ?? id).slice(0, 40);
  if (!reply || reply.error) return { id, name, error: String((reply && reply.error) || "no answer").slice(0, 200) };
  const n = Math.min(SHOWN, rows.length);
  const stored = new Map(list(rec.plots).map((p) => [p && p.name, p]));
  const item = { id, name, kind: rec.overlay ? "overlay" : "pane", t0: rows[rows.length - n][0], guides: list(reply.levels).slice(0, 4).map(d7) };
  const plots = list(reply.plots);
  const hist = plots.find((p) => (stored.get(p.name) || p).style === "hist");
  item.lines = plots
    .filter((p) => p !== hist)
    .slice(0, 6)
    .map((p) => ({ c: (stored.get(p.name) || {}).color || p.color || "#22d3ee", v: series(p.values, n) }));
  if (hist) item.hist = series(hist.values, n);
  return item;
}

// The studies offered to the phone: the program's own first, then the user's custom indicators.
export function studyList(own, customs) {
  const mine = Object.entries(own || {}).map(([id, x]) => ({ id, name: String(x.name ?? id).slice(0, 40), kind: x.kind === "pane" ? "pane" : "overlay", by: "tovik", desc: x.desc }));
  const yours = list(customs).map((r) => ({ id: `u_${r.id}`, name: String(r.name).slice(0, 40), kind: r.overlay ? "overlay" : "pane", by: "you", desc: r.desc || "" }));
  return [...mine, ...yours].slice(0, 40);
}
