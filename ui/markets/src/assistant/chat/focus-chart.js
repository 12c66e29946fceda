// The focus view's own chart: the active chart drawn large beside the chat, at the size last given.
import { S, sample, store } from "../../store.js";
import { chat as place } from "../../app/layout.js";
import { activeChart, byId } from "./state.js";

let focusChart = null;

export async function mountFocusChart() {
  const host = byId("focusHost");
  const a = activeChart();
  if (!host || !a.pane || !a.pane.chart) return;
  const { Chart } = await import("../../chart/chart.js");
  if (!focusChart) focusChart = new Chart(host, { theme: a.pane.chart.theme });
  const s = a.pane.cfg;
  focusChart.setBars(a.pane.rows, { symbol: s.symbol, tf: s.tf, digits: undefined });
  focusChart.setIndicators(s.indicators || []);
  focusChart.setLevels(a.pane.chart.levels || []);
  focusChart.zoomTo(5);
  if (sample()) focusChart.setWatermark("SAMPLE");
  const size = store.get("focusChartSize", null);
  const box = byId("focusChart");
  if (Array.isArray(size) && box) Object.assign(box.style, { width: `${size[0]}px`, height: `${size[1]}px` });
  if (box && !box.dataset.watched) {
    box.dataset.watched = "1";
    let t = null;
    new ResizeObserver(() => {
      clearTimeout(t);
      t = setTimeout(() => {
        const r = box.getBoundingClientRect();
        if (r.width > 0 && place.place === "focus") store.set("focusChartSize", [Math.round(r.width), Math.round(r.height)]);
      }, 300);
      focusChart?.resize();
    }).observe(box);
  }
}

export function paintFocusQuote() {
  if (!focusChart || !(place.open && place.place === "focus")) return;
  const a = activeChart();
  const q = a.pane && S.quotes.get(a.pane.cfg.symbol);
  if (q && Number.isFinite(q.bid)) focusChart.tick(q.bid, Date.now());
}
