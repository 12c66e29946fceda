// The Lens part of the main page: the chart grid's Lens controller and its hooks, the Navigator
// section, the rig guard and the page, started once the grid is there.
import { S, emit, on, resolveSym, store } from "../store.js";
import { toast } from "../kit/pop.js";
import { go } from "../app/nav.js";
import { navSection } from "../charts/navigator.js";
import { trade } from "../trading/trade.js";
import { BRAND, CHART_MODELS, NAMES, WHAT, lens } from "./index.js";
import { createLensLayers, lensOf } from "./layers.js";
import { createLensGuard } from "./guard.js";
import { customize, openDialog } from "./chart-pops.js";
import { bindPage } from "./page.js";
import { createLensTools } from "./tools.js";

const TICK_MS = 60000;

// The chart grid's Lens controller and the rig guard, once started; null before.
export const lensParts = { layers: null, guard: null };

// A pane's Lens layers: its settings, and their change through the grid's controller.
export const lensLayers = {
  of: lensOf,
  set: (pane, change) => (lensParts.layers ? lensParts.layers.set(pane, change) : Promise.resolve(null)),
};

// The Navigator's rows: an install row without a usable model, else one draggable row per chart
// model ("on" when the active pane shows it) and the way to the page.
export function lensNavRows({ ready, isOn, add, off, openPage }) {
  if (!ready) return [{ label: "Install Lens models", icon: "lens", click: openPage }];
  const rows = CHART_MODELS.map((m) => {
    const shown = isOn(m);
    return {
      label: NAMES[m],
      icon: "lens",
      tag: shown ? "on" : "",
      title: `${WHAT[m]}. Drag onto a chart, or click to add it to the active chart.`,
      drag: { type: "lens", id: m, name: NAMES[m] },
      click: () => (shown ? off(m) : add(m)),
    };
  });
  rows.push({ label: `All of ${BRAND}`, icon: "lens", click: openPage });
  return rows;
}

// The assistant's Lens member over a chart grid; `economic` is the calendar lookup.
export function lensToolsFor(grid, economic) {
  return createLensTools({ lens, layers: () => lensParts.layers, grid, economic, resolve: resolveSym });
}

export function startLens(hooks) {
  const grid = () => hooks.grid || null;
  const layers = createLensLayers({
    lens,
    emit,
    toast: (text) => toast(text),
    save: () => grid() && grid().save(),
    customize,
    open: openDialog,
  });
  lensParts.layers = layers;
  const g = grid();
  if (g) {
    g.refreshLens = (pane) => layers.refresh(pane, true);
    g.lensItems = (pane) => layers.menuItems(pane);
    for (const p of g.all) layers.refresh(p, true);
  }
  on("lens:drop", ({ id, pane }) => pane && layers.add(pane, id));
  setInterval(() => grid() && layers.tick(grid().all), TICK_MS);

  const active = () => (grid() && grid().activePane) || null;
  navSection(
    "lens",
    () =>
      lensNavRows({
        ready: lens.ready,
        isOn: (m) => {
          const p = active();
          return !!(p && layers.of(p).on && layers.of(p).layers[m]);
        },
        add: (m) => {
          go("markets");
          const p = active();
          if (p) layers.add(p, m);
        },
        off: (m) => {
          go("markets");
          const p = active();
          if (p) layers.set(p, { layers: { [m]: false } });
        },
        openPage: () => go("lens"),
      }),
    { own: true },
  );

  const guard = createLensGuard({
    lens,
    rigs: () => (S.account && Array.isArray(S.account.bots) ? S.account.bots : []),
    desk: (command) => trade.desk(command, true),
    store,
    toast: (text, kind, ms) => toast(text, kind, ms),
  });
  lensParts.guard = guard;
  guard.start();

  bindPage({ grid, layers });
  // The first list load: it may start the first install and the check of this PC.
  lens.models();
}
