// "Why trade #n": a lab trade's story in steps, and its replay on the Markets page from 20 bars
// before the entry (never before bar 30).
import { spec } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog } from "../kit/pop.js";
import { go } from "../app/nav.js";
import { replayStart, tradeStory } from "./judging.js";

const pipOf = (symbol) => {
  const s = spec(symbol);
  const d = s && Number.isInteger(s.digits) ? s.digits : 5;
  return d === 3 || d === 5 ? 10 ** -(d - 1) : 10 ** -d;
};

async function waitRows(pane, tf, ms = 8000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pane.cfg.tf === tf && pane.rows && pane.rows.length) return pane.rows;
    await new Promise((r) => setTimeout(r, 50));
  }
  return pane.rows || [];
}

export async function replayTrade(grid, trade, symbol, tf) {
  go("markets");
  const pane = grid && grid.activePane;
  if (!pane) return;
  if (pane.cfg.symbol !== symbol) grid.setPaneSymbol(pane, symbol);
  if (pane.cfg.tf !== tf) grid.setTf(tf);
  const rows = await waitRows(pane, tf);
  let at = rows.findIndex((r) => r[0] >= trade.entry_time);
  if (at < 0) at = rows.length - 1;
  const from = Math.min(rows.length - 1, replayStart(at));
  if (from >= 0) grid.startReplay(pane, rows[from][0]);
}

export function openStory({ trade, number, report, name, symbol, tf, barSec, grid }) {
  const steps = tradeStory(trade, report, { name, barSec, pip: pipOf(symbol) });
  const body = html`<ol class="story">${steps.map((s) => html`<li><b>${s.title}</b> <span class="muted">${s.at} UTC</span><div>${s.text}</div></li>`)}</ol>`;
  return dialog({
    title: `Why trade #${number}`,
    body,
    buttons: [
      { label: "Close", value: null },
      { label: "Replay this trade", value: () => replayTrade(grid, trade, symbol, tf), style: "primary" },
    ],
  });
}
