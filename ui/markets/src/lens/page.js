// The Tovik Lens page: what is installed and the install buttons, the quality setting, the market
// to preview, one card per chart model with its reading, and what is still in training.
import { S, on, store } from "../store.js";
import { html, setContent } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { addPage, pageSection } from "../app/nav.js";
import { BRAND, CHART_MODELS, NAMES, PREVIEW_NOTE, QUALITY, REGIMES, TIERS, WHAT, bodyHtml, lens, setView, usable, viewOf, viewSwitch } from "./index.js";
import { openTour } from "./tour.js";

const SIZES = { low: "2 MB", mid: "30 MB", high: "230 MB" };
const HOW = {
  regime: "Lens looks at how the market has been moving lately and names its mood for the next few hours.",
  predictor: "Lens gives a range that price usually stays inside, for three horizons.",
  odds: "Lens compares now with many past moments and counts how often a trade's target came before its stop.",
  pressure: "After a big, fast move, Lens says how often moves like it faded soon after.",
  dejavu: "Lens finds past moments that looked like now and measures the moves that came after them.",
};
const TODO = {
  regime: "Match your trade style to the mood; sit out moods that do not suit it.",
  predictor: "Keep stops outside the range and targets inside it.",
  odds: "When conditions read Poor, waiting is often the better trade.",
  pressure: "Be careful chasing a move that looks tired.",
  dejavu: "Use the usual move size to set targets and size.",
};
const TRAINING = [
  ["Pairs", "Which markets will move together next week.", "Coming to charts soon.", "not on charts yet"],
  ["Impact", "How far price reacts to big data releases.", "In the lab: not ready to show yet.", "not accepted yet"],
  ["Scout", "Finds strategies that hold up in honest testing.", "In the lab: not ready to show yet.", "not accepted yet"],
];

const state = { symbol: null, reading: null, busy: false, seq: 0, installing: false, wired: false };
// Set by the Lens part: the chart grid and its Lens controller.
const ctx = { grid: () => null, layers: null };
export function bindPage({ grid, layers }) {
  ctx.grid = grid;
  ctx.layers = layers;
}

const symbols = () => ((S.info && Array.isArray(S.info.symbols) && S.info.symbols) || []).map((s) => s && s.name).filter((n) => typeof n === "string");
const activePane = () => {
  const g = ctx.grid();
  return (g && g.activePane) || null;
};

function chosenSymbol() {
  const names = symbols();
  if (state.symbol && names.includes(state.symbol)) return state.symbol;
  const pane = activePane();
  if (pane && names.includes(pane.cfg.symbol)) return pane.cfg.symbol;
  return names[0] || null;
}

const section = () => pageSection("lens");

const installedTiers = (list) => TIERS.filter((t) => usable(list).some((e) => e.tier === t));

function meterOf(model, res) {
  if (!res || !res.ok) return null;
  if (model === "odds" || model === "pressure") return Number.isFinite(res.p) ? res.p : null;
  if (model === "dejavu") return res.dv && Number(res.dv.n) > 0 ? Math.min(1, res.dv.n / 12) : null;
  if (model === "predictor") return Number.isFinite(res.pips) ? Math.min(1, res.pips / 100) : null;
  return null;
}

function pills(model, entry) {
  if (model === "dejavu") return [["Move size held up when checked", true], ["Direction did not", false]];
  const c = (entry && entry.card) || {};
  const out = [];
  if (c.beats_baseline === true) out.push(["Checked on data it never saw", true]);
  if (c.holdout_symbol && c.holdout_symbol.beats_baseline === true) out.push(["Works on a market it never learned", true]);
  if (c.coverage && typeof c.coverage === "object") out.push(["Ranges hold up", Math.abs(Number(c.coverage["90"]) - 0.9) <= 0.03]);
  return out;
}

function card(model, list) {
  const entry = model === "dejavu" ? (usable(list).length ? { card: null } : null) : lens.entry(list, model);
  const pane = activePane();
  const onActive = !!(pane && ctx.layers && ctx.layers.of(pane).on && ctx.layers.of(pane).layers[model]);
  const tag = !entry ? "not installed" : model === "dejavu" ? "beta" : "preview";
  const r = state.reading;
  const res = r && r.ok ? r.results[model] : r;
  let reading;
  if (!entry) reading = html`<p class="muted">Install Tovik Lens above to see it on your markets.</p>`;
  else if (state.busy) reading = html`<p class="muted">Reading…</p>`;
  else {
    const m = meterOf(model, res);
    const color = model === "regime" && res && res.ok ? (REGIMES[res.call] || REGIMES.none).color : null;
    reading = html`${res && res.ok ? html`<div class="lens-label"${color ? html` style="color:${color}"` : ""}>${res.label}</div>` : ""}${m !== null ? html`<div class="lens-meter"><i style="width:${Math.round(m * 100)}%"></i></div>` : ""}<div class="lens-cbody">${bodyHtml(res, viewOf(model))}</div>${res && res.ok ? html`<p class="lens-todo">${TODO[model]}</p>` : ""}`;
  }
  const lines = (res && res.ok && res.card) || [];
  return html`<article class="lens-card" data-model="${model}">
    <canvas class="lens-prev" data-model="${model}" width="240" height="64"></canvas>
    <div class="lens-card-head"><b class="lens-name">${NAMES[model]}</b><span class="lens-tag">${tag}</span>${viewSwitch(model)}</div>
    <p class="lens-what">${WHAT[model]}</p>
    <div class="lens-reading">${reading}</div>
    ${entry ? html`<div class="lens-pills">${pills(model, entry).map(([t, met]) => html`<span class="lens-pill${met ? " met" : ""}">${t}</span>`)}</div>` : ""}
    <details class="lens-about"><summary>What is this?</summary><p>${HOW[model]}</p><button type="button" class="btn ghost" data-tour="${model}">Show me</button>${lines.length ? html`<ul>${lines.map((l) => html`<li>${l}</li>`)}</ul>` : ""}</details>
    ${entry ? html`<div class="lens-card-acts"><button type="button" class="btn" data-add="${model}"${onActive ? html` disabled` : ""}>${onActive ? "On the active chart ✓" : "Add to active chart"}</button><button type="button" class="btn" data-add-all="${model}">Add to every chart</button></div>` : ""}
  </article>`;
}

function markup() {
  const list = lens.list || { models: [] };
  const have = installedTiers(list);
  const stored = store.get("lensTier", "auto");
  const scan = list.scan;
  const sym = chosenSymbol();
  const getBtn = (t) => {
    const has = have.includes(t);
    const label = has ? `${QUALITY[t]} ✓` : `${QUALITY[t]} · ${SIZES[t]}`;
    const title = has ? "Installed: click to check for an update" : `Download ${QUALITY[t]} (${SIZES[t]})`;
    return html`<button type="button" class="btn${t === "low" && !has ? " primary" : ""}" data-install="${t}" title="${title}"${state.installing ? html` disabled` : ""}>${label}</button>`;
  };
  const q = (id, label) => html`<button type="button" class="lens-seg-btn${stored === id ? " on" : ""}" data-tier="${id}">${label}</button>`;
  const note = PREVIEW_NOTE.replace("It does not tell you to buy or sell, and past", "Past");
  return html`<div class="lens-page">
    <header class="lens-head">
      <div class="lens-brand">${BRAND} · preview</div>
      <h2>See the market's mood and how far it could go</h2>
      <button type="button" class="btn" data-tour="intro">How Tovik Lens works <span class="muted">2 minutes, no jargon</span></button>
      <p class="lens-note"><b>Lens does not tell you to buy or sell.</b> Use it to size, filter and time trades; your strategy decides the side. Rigs and Tovik can use it the same way. ${note}</p>
    </header>
    <div class="lens-setup">
      <div><span class="muted">On this PC</span> <b class="lens-state">${have.length ? `Ready · ${have.map((t) => QUALITY[t]).join(", ")}` : "Not installed yet"}</b></div>
      <div><span class="muted">Get</span> ${TIERS.map(getBtn)}</div>
      <div><span class="muted">Quality</span> <span class="lens-seg">${q("auto", `Auto${scan && QUALITY[scan.pick] ? ` (${QUALITY[scan.pick]})` : ""}`)}${TIERS.map((t) => q(t, QUALITY[t]))}</span></div>
      <label><span class="muted">Preview on</span> <select data-act="symbol">${symbols().map((n) => html`<option value="${n}"${n === sym ? html` selected` : ""}>${n}</option>`)}</select></label>
    </div>
    <div class="lens-cards">${CHART_MODELS.map((m) => card(m, list))}</div>
    <h3 class="lens-sub">In training</h3>
    <div class="lens-training">${TRAINING.map(([name, what, when, tag]) => html`<div class="lens-card soon"><b>${name}</b><span class="lens-tag">${tag}</span><p>${what}</p><p class="muted">${when}</p></div>`)}</div>
  </div>`;
}

// Each card's canvas: the last 120 closes with the model's layer.
function drawPreviews(sec) {
  const r = state.reading;
  for (const cv of sec.querySelectorAll("canvas.lens-prev")) {
    const g = cv.getContext && cv.getContext("2d");
    if (!g) continue;
    const W = cv.width;
    const H = cv.height;
    g.clearRect(0, 0, W, H);
    g.font = "11px sans-serif";
    g.fillStyle = "#8d95ab";
    if (!r || !r.ok || !Array.isArray(r.series) || r.series.length < 2) {
      g.fillText((r && r.error) || "No read yet", 8, H / 2);
      continue;
    }
    const model = cv.dataset.model;
    const s = r.series;
    const ahead = 28;
    const cone = model === "predictor" && r.cone ? r.cone : null;
    const ghosts = model === "dejavu" && Array.isArray(r.ghosts) ? r.ghosts : [];
    const prices = s.map((p) => p.c);
    if (cone) for (const st of cone.steps) prices.push(st.p[0], st.p[4]);
    for (const gh of ghosts) for (const p of gh.pts) prices.push(p.p);
    const lo = Math.min(...prices);
    const hi = Math.max(...prices);
    const y = (p) => H - 10 - ((p - lo) / (hi - lo || 1)) * (H - 16);
    const step = (W - ahead) / (s.length - 1);
    const t0 = s[s.length - 1].t;
    const x = (t) => W - ahead + ((t - t0) / 900) * (ahead / 24);
    if (model === "regime" && Array.isArray(r.band)) {
      for (const b of r.band) {
        const i = s.findIndex((p) => p.t === b.t);
        if (i < 0) continue;
        g.fillStyle = (REGIMES[b.call] || REGIMES.none).color;
        g.globalAlpha = 0.6;
        g.fillRect(i * step, H - 5, Math.max(1, step), 5);
      }
      g.globalAlpha = 1;
    }
    g.strokeStyle = "#b9bfd2";
    g.lineWidth = 1;
    g.beginPath();
    s.forEach((p, i) => (i ? g.lineTo(i * step, y(p.c)) : g.moveTo(0, y(p.c))));
    g.stroke();
    if (cone) {
      g.fillStyle = "rgba(56,189,248,0.25)";
      g.beginPath();
      g.moveTo(x(cone.t0), y(cone.c0));
      for (const st of cone.steps) g.lineTo(x(st.t), y(st.p[4]));
      for (const st of [...cone.steps].reverse()) g.lineTo(x(st.t), y(st.p[0]));
      g.closePath();
      g.fill();
    }
    g.strokeStyle = "rgba(196,181,253,0.5)";
    for (const gh of ghosts) {
      g.beginPath();
      g.moveTo(x(t0), y(s[s.length - 1].c));
      for (const p of gh.pts) g.lineTo(x(p.t), y(p.p));
      g.stroke();
    }
  }
}

export function render() {
  const sec = section();
  if (!state.wired) {
    state.wired = true;
    sec.addEventListener("click", click);
    sec.addEventListener("change", change);
  }
  const sym = chosenSymbol();
  if (sym && !state.busy && (!state.reading || state.reading.symbol !== sym) && state.readFor !== sym) {
    load(sym);
    return;
  }
  setContent(sec, markup());
  drawPreviews(sec);
}

// Reads a symbol for the page; a reading that ends after the choice changed is dropped.
export async function load(symbol) {
  state.symbol = symbol;
  state.readFor = symbol;
  state.reading = null;
  state.busy = true;
  const mine = ++state.seq;
  if (S.page === "lens") render();
  const r = await lens.read(symbol);
  if (mine !== state.seq || state.symbol !== symbol) return null;
  state.reading = { ...r, symbol };
  state.busy = false;
  if (S.page === "lens") render();
  return r;
}

function panes() {
  const g = ctx.grid();
  return g ? g.all : [];
}

async function install(tier) {
  state.installing = true;
  render();
  toast(`Downloading the ${QUALITY[tier]} tier of Lens…`);
  const reply = await lens.install([tier]);
  state.installing = false;
  const got = Array.isArray(reply.installed) ? reply.installed.length : 0;
  if (reply.ok === true && got) toast(`Installed ${got} Lens model${got > 1 ? "s" : ""}.`, "ok");
  else if (reply.ok === true) toast("Lens is up to date.", "ok");
  else toast(`Install failed: ${(Array.isArray(reply.errors) && reply.errors.length ? reply.errors : [reply.error || "no answer"]).join("; ")}`, "err", 7000);
  rereadAll();
}

// The quality or the models changed: the page and every chart with Lens read again.
function rereadAll() {
  state.reading = null;
  state.readFor = null;
  if (ctx.layers) for (const p of panes()) if (ctx.layers.of(p).on) ctx.layers.refresh(p, true);
  if (S.page === "lens") render();
}

export function click(e) {
  const b = e.target.closest("button");
  if (!b) return;
  const d = b.dataset;
  if (d.tour) openTour(d.tour);
  else if (d.install) install(d.install);
  else if (d.tier) {
    store.set("lensTier", d.tier);
    rereadAll();
  } else if (d.lensView) {
    setView(d.model, d.lensView);
    render();
  } else if (d.add && ctx.layers) {
    const pane = activePane();
    if (pane) Promise.resolve(ctx.layers.add(pane, d.add)).then(() => render());
  } else if (d.addAll && ctx.layers) {
    Promise.all(panes().map((p) => ctx.layers.add(p, d.addAll))).then(() => render());
  }
}

export function change(e) {
  if (e.target.dataset.act === "symbol") load(e.target.value);
}

on("lens:models", () => {
  if (S.page === "lens") render();
});
on("lens:changed", () => {
  if (S.page === "lens") render();
});

addPage("lens", { render });
