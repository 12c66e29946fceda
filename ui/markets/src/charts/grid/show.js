// "show": another page shows a symbol, or a moment, on the active chart.
import { S, on } from "../../store.js";
import { go } from "../../app/nav.js";
import { grid, mapSym } from "./state.js";
import { setPaneSymbol } from "./links.js";

export async function show(symbol, time) {
  go("markets");
  const pane = grid.activePane;
  if (!pane) return;
  const sym = symbol ? mapSym(symbol) : null;
  if (sym && sym !== pane.cfg.symbol) {
    const loaded = new Promise((resolve) => {
      const off = on("pane:loaded", (p) => {
        if (p !== pane) return;
        off();
        resolve();
      });
      setTimeout(() => {
        off();
        resolve();
      }, 3000);
    });
    setPaneSymbol(pane, sym, false);
    await loaded;
  }
  if (time != null && Number.isFinite(Number(time))) {
    // From another page the charts come back through a transition: the time is revealed once
    // the pane has its size again, or a later resize would move it off the middle.
    await chartsShown();
    pane.chart.reveal(Number(time));
  }
}

async function chartsShown() {
  // A frame, or 50 ms where frames do not come (a hidden window).
  const frame = () =>
    new Promise((resolve) => {
      const t = setTimeout(resolve, 50);
      requestAnimationFrame(() => {
        clearTimeout(t);
        resolve();
      });
    });
  for (let i = 0; i < 40 && (S.page !== "markets" || document.getElementById("p-markets")?.hidden); i++) await frame();
  // Two frames: the size observers have run between them.
  await frame();
  await frame();
}
