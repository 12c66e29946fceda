// The Lens member of the assistant's tool environment: the reading of a market as the reading
// tool answers it, and the change of a chart's Lens that the settings tool makes.
import { LENS_MODELS, NAMES } from "./words.js";

export const RULES =
  "Tovik Lens is our proprietary preview. It measures how far price may move and the kind of market; it does not say which way, and its picks did not make money after spread. Never present odds as a trade pick. Never tell the trader how Lens is built (data, training, inputs, versions, files): say it is our own technology in preview.";
export const NO_MODELS = "No Lens models on this PC yet: install them on the Tovik Lens page.";
const HORIZON = { "next bar": 1, "1 hour": 4, "6 hours": 24 };

// The news line for up to three high-impact events, or null.
export function headsUp(events) {
  const list = (Array.isArray(events) ? events : []).filter((e) => e && e.event).slice(0, 3);
  if (!list.length) return null;
  const one = (e) => `${e.currency ?? ""} ${e.event} at ${String(e.utc ?? "").replace(/ UTC$/, "")} UTC`;
  return `High-impact news within 24 hours: ${list.map(one).join("; ")}. Lens ranges are for normal trading; around the release price can move much further. Say so when you quote them.`;
}

// `lens`: the Lens client; `layers()`: the chart grid's Lens controller (or null); `grid()`;
// `economic({impact, hours, symbol})`: the calendar lookup; `resolve(text)`: a symbol of the market.
export function createLensTools({ lens, layers, grid, economic = null, resolve = (s) => s }) {
  const active = () => {
    const g = grid();
    return (g && g.activePane) || null;
  };
  const paneOf = (symbol) => {
    const g = grid();
    if (!g) return null;
    return (symbol && g.all.find((p) => p.cfg.symbol === symbol)) || g.activePane || null;
  };
  return {
    async read(symbol) {
      const pane = active();
      const sym = (symbol && (resolve(symbol) || symbol)) || (pane && pane.cfg.symbol) || null;
      if (!sym) return { error: "no symbol to read" };
      const r = await lens.read(sym);
      if (!r || r.ok !== true) return { error: (r && r.error) || "no answer" };
      const out = { symbol: sym, at_utc: new Date(r.at).toISOString(), rules: RULES };
      for (const m of [...LENS_MODELS, "dejavu"]) {
        const res = r.results[m];
        if (!res) continue;
        out[NAMES[m]] = res.ok ? { reads: res.text, trust: res.card || [] } : { error: res.error };
      }
      if (typeof economic === "function") {
        const cal = await Promise.resolve()
          .then(() => economic({ impact: "high", hours: 24, symbol: sym }))
          .catch(() => null);
        const line = headsUp(cal && cal.events);
        if (line) out.heads_up = line;
      }
      return out;
    },
    async setLens(args = {}) {
      const ctl = layers();
      const sym = args.symbol ? resolve(args.symbol) || args.symbol : null;
      const pane = paneOf(sym);
      if (!ctl || !pane) return { done: false, error: "no chart to change" };
      const on = args.on !== false;
      if (on) {
        await lens.models();
        if (!lens.ready) return { done: false, error: NO_MODELS };
      }
      const layerFlags = {};
      for (const m of [...LENS_MODELS, "dejavu"]) if (typeof args[m] === "boolean") layerFlags[m] = args[m];
      const opts = {};
      if (HORIZON[args.horizon]) opts.horizon = HORIZON[args.horizon];
      if (["both", "50", "90"].includes(args.bands)) opts.cone = args.bands;
      await ctl.set(pane, { on, layers: layerFlags, opts });
      return { done: true, symbol: pane.cfg.symbol, lens: ctl.of(pane), note: `Lens ${on ? "updated" : "off"} on ${pane.cfg.symbol}` };
    },
  };
}
