// The two pop-ups of Lens on a chart: the customize popup of one pane (every change applies at
// once) and the Lens dialog with the reading, the quality setting and the check of this PC.
import { api } from "../api.js";
import { store, utc } from "../store.js";
import { html, setContent } from "../kit/markup.js";
import { dialog, dismiss, toast } from "../kit/pop.js";
import { go } from "../app/nav.js";
import { CHART_MODELS, NAMES, PREVIEW_NOTE, QUALITY, TIERS, WHAT, bodyHtml, lens, setView, viewOf, viewSwitch } from "./index.js";

const SWITCHES = [
  ["regime", "Tempo strip"],
  ["predictor", "Reach cone"],
  ["odds", "Odds"],
  ["pressure", "Fatigue"],
  ["dejavu", "Echo (beta)"],
];
const HORIZONS = [
  [1, "Next bar"],
  [4, "1 hour"],
  [24, "6 hours"],
];
const BANDS = [
  ["both", "50% + 90%"],
  ["50", "50%"],
  ["90", "90%"],
];

let openPop = null;

function customizeMarkup(ctl, pane) {
  const s = ctl.of(pane);
  const seg = (key, items, current) => html`<div class="lens-seg" role="group">${items.map(([v, label]) => html`<button type="button" class="lens-seg-btn${v === current ? " on" : ""}" data-${key}="${v}">${label}</button>`)}</div>`;
  return html`<div class="lens-pop-head"><b>Lens on ${pane.cfg.symbol}</b><span class="muted">This chart only</span></div>
    ${SWITCHES.map(([k, label]) => html`<label class="lens-sw"><input type="checkbox" data-layer="${k}"${s.layers[k] ? html` checked` : ""}> ${label}</label>`)}
    <div class="lens-pop-row"><span class="muted">Reach</span>${seg("horizon", HORIZONS, s.opts.horizon)}</div>
    <div class="lens-pop-row"><span class="muted">Bands</span>${seg("bands", BANDS, s.opts.cone)}</div>`;
}

export function customize(ctl, pane) {
  if (openPop) openPop();
  const pop = document.createElement("div");
  pop.className = "lens-pop";
  const paint = () => setContent(pop, customizeMarkup(ctl, pane));
  pop.addEventListener("change", (e) => {
    const k = e.target.dataset.layer;
    if (k) ctl.set(pane, { layers: { [k]: e.target.checked } }).then(paint);
  });
  pop.addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b) return;
    if (b.dataset.horizon) ctl.set(pane, { opts: { horizon: Number(b.dataset.horizon) } });
    else if (b.dataset.bands) ctl.set(pane, { opts: { cone: b.dataset.bands } });
    paint();
  });
  paint();
  (pane.el || document.body).append(pop);
  const close = () => {
    pop.remove();
    if (openPop === stop) openPop = null;
  };
  const undo = dismiss(pop, close);
  const stop = () => (undo(), close());
  openPop = stop;
  return pop;
}

// The Lens dialog's body, from the pane's reading and the model list.
function dialogMarkup(ctl, pane, check) {
  const list = lens.list || { models: [] };
  const r = ctl.last(pane);
  const scan = list.scan;
  const stored = store.get("lensTier", "auto");
  const q = (id, label) => html`<button type="button" class="lens-seg-btn${stored === id ? " on" : ""}" data-tier="${id}">${label}</button>`;
  const sections = CHART_MODELS.map((m) => {
    const res = r && r.ok ? r.results[m] : r;
    const lines = (res && res.ok && res.card) || [];
    return html`<section class="lens-dsec" data-model="${m}"><div class="lens-dsec-head"><b>${NAMES[m]}</b><span class="muted">${WHAT[m]}</span><span class="lens-tag">${m === "dejavu" ? "beta" : "preview"}</span>${viewSwitch(m)}</div>
      <div class="lens-dbody">${bodyHtml(res, viewOf(m))}</div>
      ${lines.length ? html`<div class="lens-trust"><span class="muted">How far to trust it</span><ul>${lines.map((l) => html`<li>${l}</li>`)}</ul></div>` : ""}</section>`;
  });
  const refused = (list.models || []).some((e) => e && e.ok !== true);
  const checkLine = check === "busy" ? "Timing the models…" : check && check.ok ? `Done: ${QUALITY[check.pick] || check.pick} fits this PC` : check ? "Check failed" : "";
  return html`<div class="lens-dlg">
    <div class="lens-dlg-sym"><b>${pane.cfg.symbol}</b>${r && r.ok ? html` <span class="muted">· ${utc(r.at)} UTC</span>` : ""}</div>
    <p class="lens-note">${PREVIEW_NOTE}</p>
    ${sections}
    <div class="lens-pop-row"><span class="muted">Quality</span><div class="lens-seg">${q("auto", `Auto${scan && QUALITY[scan.pick] ? ` (${QUALITY[scan.pick]})` : ""}`)}${TIERS.map((t) => q(t, QUALITY[t]))}</div></div>
    <div class="lens-pop-row"><button type="button" class="btn" data-act="check"${check === "busy" ? html` disabled` : ""}>${scan ? "Check this PC again" : "Check this PC"}</button><span class="lens-check">${checkLine}</span></div>
    ${scan && QUALITY[scan.pick] ? html`<p class="muted">${QUALITY[scan.pick]} quality runs smoothly on this PC.</p>` : ""}
    ${refused ? html`<p class="lens-warn">Some parts did not pass their checks and were left off. Reinstall from the Tovik Lens page.</p>` : ""}
  </div>`;
}

export function openDialog(ctl, pane) {
  let check = null;
  let body = null;
  const paint = () => body && setContent(body, dialogMarkup(ctl, pane, check));
  const wire = (dlg) => {
    body = dlg.querySelector(".dlg-body");
    paint();
    body.addEventListener("click", async (e) => {
      const b = e.target.closest("button");
      if (!b) return;
      if (b.dataset.lensView) {
        setView(b.dataset.model, b.dataset.lensView);
        paint();
      } else if (b.dataset.tier) {
        store.set("lensTier", b.dataset.tier);
        paint();
        await ctl.refresh(pane, true);
        paint();
      } else if (b.dataset.act === "check") {
        check = "busy";
        paint();
        let got;
        try {
          got = await api.lensScan();
        } catch (_) {
          got = null;
        }
        await lens.models(true);
        check = got && got.ok === true ? got : { ok: false };
        if (check.ok) toast(`Lens set ${QUALITY[check.pick] || check.pick} quality for this PC.`, "ok");
        else toast("The check did not finish.", "err");
        paint();
      }
    });
  };
  return dialog({
    title: "Tovik Lens",
    wide: true,
    body: "",
    onOpen: wire,
    buttons: [
      { label: "Open the Tovik Lens page", value: "page" },
      { label: "Close", value: null, style: "primary" },
    ],
  }).then((v) => {
    if (v === "page") go("lens");
    return v;
  });
}
