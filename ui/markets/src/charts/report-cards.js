// The report card of an own study: its self-check run on the chart's raw bars with the default
// inputs, in slices so the page keeps its turns. The dialog opens at once and fills when done.
import { S } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog } from "../kit/pop.js";
import { studyDef } from "../chart/studies.js";
import { tfName } from "../chart/model.js";
import { runCheckSliced } from "../chart/self-checks.js";
import { countUp, verdict } from "./study-rules.js";

const day = (t) => new Date(t * 1000).toISOString().slice(0, 10);
const reduced = () => document.body.classList.contains("reduce-motion") || (typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches);

export function cardHead(def, symbol, tf, bars, sample) {
  const n = bars.length;
  return {
    name: def.name,
    desc: def.desc,
    where: `${symbol} ${tf}`,
    count: `${n.toLocaleString("en-US")} bars`,
    range: n ? `${day(bars[0][0])} → ${day(bars[n - 1][0])}` : "",
    sample: sample ? "Sample data" : "",
  };
}

function rowMarkup(row) {
  const { chip, count } = verdict(row);
  const pct = row.value === null ? 0 : Math.round(row.value * 100);
  const mark = row.baseline !== undefined ? row.baseline : row.aim;
  return html`<div class="rc-row"><div class="rc-label">${row.label}</div><div class="rc-num" data-to="${pct}">${row.value === null ? "—" : "0%"}</div>
    <div class="rc-bar"><i class="rc-fill" data-w="${pct}"></i>${mark !== undefined ? html`<i class="rc-mark" style="left:${mark * 100}%"></i>` : ""}</div>
    <span class="rc-chip">${chip}</span><span class="rc-n">${count}</span></div>`;
}

function regimeMarkup(res) {
  const top = Math.max(...res.groups.map((g) => g.median), 0) || 1;
  return html`<div class="rc-groups">${res.groups.map(
    (g) =>
      html`<div class="rc-group"><span class="rc-label">${g.label}</span><div class="rc-bar"><i class="rc-fill" style="background:${g.color}" data-w="${(g.median / top) * 100}"></i></div><span>${g.median.toFixed(1)}×</span><span class="rc-n">n ${g.count}</span></div>`,
  )}<p class="rc-unit">${res.unit}</p>${
    res.check
      ? html`<p><span class="rc-chip ${res.check.pass ? "ok" : "warn"}">${res.check.pass ? "Labels separate movement" : "Labels do not separate movement here"}</span> ${res.check.text}</p>`
      : ""
  }</div>`;
}

// Count-up of the shares over 900 ms and the bars after 60 ms (at once under reduced motion).
function animate(box) {
  const nums = [...box.querySelectorAll(".rc-num[data-to]")].filter((n) => n.textContent !== "—");
  const fills = [...box.querySelectorAll(".rc-fill[data-w]")];
  if (reduced()) {
    for (const n of nums) n.textContent = `${n.dataset.to}%`;
    for (const f of fills) f.style.width = `${f.dataset.w}%`;
    return;
  }
  setTimeout(() => fills.forEach((f) => (f.style.width = `${f.dataset.w}%`)), 60);
  const t0 = performance.now();
  const step = (now) => {
    const f = Math.min(1, (now - t0) / 900);
    for (const n of nums) n.textContent = `${Math.round(Number(n.dataset.to) * countUp(f))}%`;
    if (f < 1) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

export function openReportCard(pane, id) {
  const def = studyDef(id);
  if (!def || typeof def.check !== "function") return null;
  const bars = pane.chart ? pane.chart.raw.toBars() : [];
  const head = cardHead(def, pane.cfg.symbol || (pane.chart && pane.chart.symbol) || "", tfName((pane.chart && pane.chart.tf) || 900), bars, !!(S.info && S.info.mode === "sample"));
  const body = html`<div class="rc"><p class="rc-desc"><b>${head.name}</b> ${head.desc}</p>
    <p class="rc-meta">${head.where} · ${head.count} · ${head.range}${head.sample ? html` · <span class="rc-sample">${head.sample}</span>` : ""}</p>
    <div class="rc-result"><p class="ind-muted">Checking on the loaded bars…</p></div></div>`;
  let box = null;
  const done = dialog({ title: `${def.name} · report card`, body, wide: true, buttons: [{ label: "Close", value: true, style: "primary" }], onOpen: (dlg) => (box = dlg.querySelector(".rc-result")) });
  runCheckSliced(def.check(bars, { ...def.params }))
    .then((res) => {
      if (!box || !box.isConnected) return;
      box.innerHTML = html`${def.check && res.groups ? regimeMarkup(res) : ""}${res.rows.map(rowMarkup)}<ul class="rc-notes">${res.notes.map((n) => html`<li>${n}</li>`)}</ul>
        <p class="rc-close">Measured on the bars loaded on this chart. Past behaviour, not a promise.</p>`.html;
      animate(box);
    })
    .catch(() => box && (box.textContent = "The check could not run on these bars."));
  return done;
}
