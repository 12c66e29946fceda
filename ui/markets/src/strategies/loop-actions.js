// What the loop board does with a survivor: keep it in the library with its evidence, and the
// prop-firm test's table. The library and the clock come in, so node:test checks the texts.
import { FIRMS, propSim, setInputs, START_BALANCE, tradesPerDay } from "./loop-rules.js";

const pairs = (set, sep) =>
  Object.entries(set)
    .map(([k, v]) => `${k} = ${v}`)
    .join(sep);
const figures = (p) => `profit factor ${p && p.pf != null ? p.pf : "—"}, drawdown ${p && p.dd != null ? p.dd : "—"}%, ${p ? p.trades : 0} trades, net ${p && p.net != null ? p.net : "—"}`;
const day = (ms) => new Date(ms).toISOString().slice(0, 10);
const sideText = (side) => (side === "both" ? "long and short" : `${side} only`);

export const codePath = (name) => `code/${String(name).replace(/[^A-Za-z0-9_-]+/g, "-")}.js`;

export function findingText(loop, t) {
  const nets = (t.w || []).map((n) => (n == null ? "—" : n)).join(", ");
  return [
    `Settings: ${pairs(t.set, ", ")}.`,
    `Tuned part (first 70%): ${figures(t.is)}.`,
    `Never seen (last 30%): ${figures(t.oos)}.`,
    `Walk-forward thirds (net): ${nets}. Neighbours making money: ${t.nb}. Drawdown 95% of reshuffled orders stay under: ${t.mc}%.`,
  ].join("\n");
}

export function evidenceText(loop, t, now) {
  const g = loop.goal;
  const c = loop.commission ? ` and ${loop.commission} commission a lot` : "";
  return `Backtest on ${loop.symbol} ${loop.tf} with the recorded spread${c}, ${sideText(loop.side)}, goal PF ${g.pf}+, drawdown under ${g.dd}%, ${g.trades}+ trades; attempt ${t.n} of ${loop.tries.length}; ${day(now)}.`;
}

// Keeps the survivor's code and a finding; the library ignores an unchanged code text.
export function keepSurvivor(library, loop, t, now = Date.now()) {
  const name = loop.stratName;
  const code = library.saveText({
    name,
    path: codePath(name),
    text: setInputs(loop.source, t.set),
    by: "Tovik",
    msg: `Loop survivor #${t.n}: ${Object.entries(t.set)
      .map(([k, v]) => `${k} = ${v}`)
      .join(", ")}`,
  });
  if (!code.ok && /a few lines/.test(String(code.error))) return { ok: false, error: code.error };
  const s = library.get(name);
  if (s && !(s.files && s.files["strategy.md"] && s.files["strategy.md"].length)) {
    library.saveText({ id: s.id, name, text: `# ${name}\nCoded strategy (see code/). Its settings and evidence from the Loop are in findings/.\n`, by: "Tovik", msg: "First version (from the Loop)" });
  }
  const f = library.finding({ strategy: name, who: "Loop", topic: `Survivor ${t.n} on ${loop.symbol} ${loop.tf}`, text: findingText(loop, t), evidence: evidenceText(loop, t, now) });
  if (f && f.ok === false) return { ok: false, error: f.error };
  return { ok: true, message: `Kept: ${name} has this version and its evidence in the Library.` };
}

// Each firm at sizes 0.5, 1 and 2, from the survivor's trades as percent of the account.
export function propTable(t) {
  const results = (t.trades || []).map((p) => (p / START_BALANCE) * 100);
  const count = ((t.is && t.is.trades) || 0) + ((t.oos && t.oos.trades) || 0);
  const perDay = tradesPerDay(count, t.days);
  const rows = [];
  for (const firm of FIRMS) for (const size of [0.5, 1, 2]) rows.push({ firm, size, ...propSim(results, perDay, firm, { size }) });
  return { perDay, rows };
}
