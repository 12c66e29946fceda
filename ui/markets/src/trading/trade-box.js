// The trade box on the active chart: Buy and Sell with the two-click confirm, the size, stops and
// targets, pending orders, the plan after entry, the target account and the gate preview.
import { clamp, S, store } from "../store.js";
import { html } from "../kit/markup.js";
import { menu } from "../kit/pop.js";
import { patch, patchHeld, setText } from "../kit/patch.js";
import { accountList } from "./accounts.js";
import { limits, rulesOn, trade } from "./trade.js";
import { digitsOf, gatePreview, pipOf, roundTo } from "./figures.js";

let box = null;
let boxPane = null;

// "1.10012" as its parts: the head, the two large digits and, with 3 digits or more, the last one raised.
export function priceParts(price, digits) {
  if (!Number.isFinite(price)) return { head: "—", big: "", sup: "" };
  const t = price.toFixed(digits);
  if (digits >= 3) return { head: t.slice(0, -3), big: t.slice(-3, -1), sup: t.slice(-1) };
  return { head: t.slice(0, -2), big: t.slice(-2), sup: "" };
}

const priceHtml = (price, digits) => {
  const p = priceParts(price, digits);
  return html`<span class="tb-ph">${p.head}</span><span class="tb-pb">${p.big}</span>${p.sup ? html`<sup>${p.sup}</sup>` : ""}`;
};

function accountButton() {
  const tradable = accountList.tradable();
  if (tradable.length <= 1) return "";
  const t = trade.targetAccount();
  const activeEntry = accountList.byId(accountList.list.active);
  const activeLabel = activeEntry ? (activeEntry.id === "demo" ? "Tovik Demo" : activeEntry.label) : "Tovik Demo";
  const text = t ? html`To ${t.label} <span class="muted">${t.demo === false ? "real" : "demo"} · chart stays on ${activeLabel}</span>` : activeLabel;
  return html`<button type="button" class="tb-acct" data-act="acct" title="Choose the account this box sends orders to">${text}</button>`;
}

function render(pane) {
  const s = trade.settings;
  const symbol = pane.cfg.symbol;
  const q = S.quotes.get(symbol) || {};
  const digits = digitsOf(symbol);
  const armed = trade.armed;
  const side = (x) => {
    const on = armed && armed.side === x;
    // An armed side drains a bar along its foot over the 4 s it waits, from where it stands now.
    const left = on ? trade.armLeft() : 0;
    return html`<button type="button" class="tb-side ${x}${on ? " armed" : ""}" data-side="${x}" title="${on ? trade.armTip(x) : ""}" style="${on ? `--arm-ms:${trade.armMs}ms;--arm-gone:${left - trade.armMs}ms` : ""}"><span class="tb-lbl">${on ? "CONFIRM" : x.toUpperCase()}</span><span class="tb-px">${priceHtml(x === "buy" ? q.ask : q.bid, digits)}</span></button>`;
  };
  const spread = spreadText(q, symbol);
  const risk = s.mode === "risk";
  const row = html`<div class="tb-row"><span class="tb-grip" title="Drag to move">⋮⋮</span>${side("sell")}
    <span class="tb-size"><input type="number" class="tb-vol" data-f="size" step="${risk ? 0.1 : 0.01}" min="0" value="${risk ? s.risk : s.lots}"><button type="button" class="tb-unit" data-act="unit" title="Switch between lots and risk %">${risk ? "risk %" : "lots"}</button><span class="tb-spread">${spread}</span></span>
    ${side("buy")}<button type="button" class="tb-more" data-act="more" title="${s.open ? "Less" : "Stops, targets, pending orders"}">${s.open ? "▴" : "▾"}</button></div>`;
  let extra = "";
  if (s.open) {
    const a = s.auto;
    const k = (kind, label) => html`<button type="button" class="tb-kind${s.kind === kind ? " on" : ""}" data-kind="${kind}">${label}</button>`;
    const preview = trade.plan(s.side, symbol);
    const sum = gatePreview(preview, { limits: limits(), rulesOn: rulesOn() });
    extra = html`<div class="tb-extra">
      <div class="tb-kinds">${k("market", "Market")}${k("limit", "Limit")}${k("stop", "Stop")}</div>
      ${s.kind !== "market" ? html`<label class="tb-f">Price <input type="number" data-f="price" step="${10 ** -digits}" placeholder="click the chart" value="${s.price ?? ""}"></label>` : ""}
      <label class="tb-f"><input type="checkbox" data-f="useSl" ${s.useSl ? "checked" : ""}> Stop <input type="number" data-f="sl" step="0.1" value="${s.sl}"> pips</label>
      <label class="tb-f"><input type="checkbox" data-f="useTp" ${s.useTp ? "checked" : ""}> Target <input type="number" data-f="tp" step="0.1" value="${s.tp}"> pips</label>
      <div class="tb-auto">Manage after entry <span class="muted">needs a stop</span>
        <label class="tb-f"><input type="checkbox" data-f="a.be" ${a.be ? "checked" : ""}> Break-even at <input type="number" data-f="a.beR" step="0.1" value="${a.beR}"> R</label>
        <label class="tb-f"><input type="checkbox" data-f="a.trail" ${a.trail ? "checked" : ""}> Trail <input type="number" data-f="a.trailPips" step="1" value="${a.trailPips}"> pips from <input type="number" data-f="a.trailR" step="0.1" value="${a.trailR}"> R</label>
        <label class="tb-f"><input type="checkbox" data-f="a.scale" ${a.scale ? "checked" : ""}> Take <input type="number" data-f="a.scalePct" step="5" min="5" max="95" value="${a.scalePct}"> % at <input type="number" data-f="a.scaleR" step="0.1" value="${a.scaleR}"> R</label>
      </div>
      <div class="tb-previews"><button type="button" class="btn sm${s.side === "buy" ? " on" : ""}" data-preview="buy">Preview buy</button><button type="button" class="btn sm${s.side === "sell" ? " on" : ""}" data-preview="sell">Preview sell</button></div>
      <div class="tb-sum">${sum.map((l) => html`<div class="${l.startsWith("!") || l.startsWith("The gate") ? "warn" : ""}">${l}</div>`)}</div>
      <label class="tb-f"><input type="checkbox" data-f="oneClick" ${s.oneClick ? "checked" : ""}> One-click trading <span class="muted">(no confirm step)</span></label>
    </div>`;
  }
  patch(box, html`${accountButton()}${row}${extra}`);
}

// The grid's pane draws its chart in `body`, under its header.
const mountOf = (pane) => pane.body || pane.el;

function place(pane) {
  const host = mountOf(pane);
  const w = box.offsetWidth;
  const legend = pane.chart && pane.chart.legendBottom > 0 ? pane.chart.legendBottom : 64;
  const saved = pane.cfg.widget && typeof pane.cfg.widget === "object" ? pane.cfg.widget : null;
  let x = saved && Number.isFinite(saved.x) ? saved.x : 10;
  let y = saved && Number.isFinite(saved.y) ? saved.y : legend + 8;
  if (x < 420) y = Math.max(y, legend + 8);
  if (x + w > host.clientWidth) x = Math.max(4, host.clientWidth - w - 4);
  box.style.left = `${x}px`;
  box.style.top = `${y}px`;
  box.style.maxHeight = `${Math.max(120, host.clientHeight - y - 6)}px`;
}

function setField(name, el) {
  const s = trade.settings;
  const value = el.type === "checkbox" ? el.checked : el.value === "" ? null : Number(el.value);
  if (name === "size") {
    if (s.mode === "risk") s.risk = value ?? 0;
    else s.lots = value ?? 0;
  } else if (name.startsWith("a.")) s.auto[name.slice(2)] = value;
  else s[name] = value;
  trade.save();
}

function wire() {
  box.addEventListener("click", (e) => {
    const t = e.target;
    const sideBtn = t.closest("[data-side]");
    const s = trade.settings;
    if (sideBtn) return void trade.clickSide(sideBtn.dataset.side);
    const kindBtn = t.closest("[data-kind]");
    if (kindBtn) {
      s.kind = kindBtn.dataset.kind;
      if (s.kind !== "market" && !(s.price > 0)) {
        const symbol = boxPane.cfg.symbol;
        const q = S.quotes.get(symbol);
        const pip = pipOf(symbol);
        if (q) s.price = roundTo(s.side === "buy" ? q.ask - 10 * pip : q.bid + 10 * pip, digitsOf(symbol));
      }
      trade.save();
      return trade.redraw();
    }
    const prev = t.closest("[data-preview]");
    if (prev) {
      s.side = prev.dataset.preview;
      trade.save();
      return trade.redraw();
    }
    const act = t.closest("[data-act]");
    if (!act) return;
    if (act.dataset.act === "more") s.open = !s.open;
    else if (act.dataset.act === "unit") s.mode = s.mode === "risk" ? "lots" : "risk";
    else if (act.dataset.act === "acct") return accountMenu(act);
    trade.save();
    trade.redraw();
  });
  box.addEventListener("mouseover", (e) => {
    const b = e.target.closest("[data-side]");
    if (b && trade.settings.side !== b.dataset.side && !trade.armed) {
      trade.settings.side = b.dataset.side;
      trade.save();
      trade.view.lines();
    }
  });
  box.addEventListener("change", (e) => {
    const f = e.target.dataset && e.target.dataset.f;
    if (!f) return;
    setField(f, e.target);
    trade.redraw();
  });
  box.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && e.target.dataset.f === "size") e.target.blur();
    e.stopPropagation();
  });
  const grip = () => box.querySelector(".tb-grip");
  box.addEventListener("pointerdown", (e) => {
    if (e.target !== grip()) return;
    e.preventDefault();
    const pane = boxPane;
    const x0 = box.offsetLeft;
    const y0 = box.offsetTop;
    const cx = e.clientX;
    const cy = e.clientY;
    const move = (ev) => {
      const legend = pane.chart && pane.chart.legendBottom > 0 ? pane.chart.legendBottom : 64;
      const host = mountOf(pane);
      const x = clamp(x0 + ev.clientX - cx, 4, host.clientWidth - box.offsetWidth - 72);
      let y = clamp(y0 + ev.clientY - cy, 4, host.clientHeight - box.offsetHeight - 28);
      if (x < 420) y = Math.max(y, legend + 8);
      box.style.left = `${x}px`;
      box.style.top = `${y}px`;
    };
    const up = () => {
      removeEventListener("pointermove", move);
      removeEventListener("pointerup", up);
      pane.cfg.widget = { x: box.offsetLeft, y: box.offsetTop };
      const g = trade.grid();
      if (g && typeof g.save === "function") g.save();
    };
    addEventListener("pointermove", move);
    addEventListener("pointerup", up);
  });
}

function accountMenu(anchor) {
  const activeId = accountList.list.active;
  const chosen = trade.targetAccount() ? trade.target : activeId;
  const r = anchor.getBoundingClientRect();
  menu(
    r.left,
    r.bottom + 4,
    accountList.tradable().map((a) => ({
      label: `${a.id === chosen ? "✓ " : ""}${accountList.line(a)}  ·  ${a.id === "demo" ? "sample" : a.demo === false ? "real" : "demo"}${a.id === activeId ? "  (this chart)" : ""}`,
      action: () => {
        if (a.id === activeId) trade.target = null;
        else {
          trade.target = a.id;
          trade.ui.toast(`Orders from this box now go to ${a.label}${a.demo === false ? " (real money)" : ""}. Its own risk gate checks each one.`);
        }
        trade.redraw();
      },
    })),
  );
}

// Mounts, moves or removes the box for the grid's active pane.
export function paintBox(grid) {
  const pane = grid ? grid.activePane : null;
  const want = trade.settings.show && pane && mountOf(pane) && !pane.replay && S.account;
  if (!want) {
    if (box) box.remove();
    box = null;
    boxPane = null;
    return;
  }
  if (!box) {
    box = document.createElement("div");
    box.className = "tbox";
    box.dataset.lock = "trading";
    wire();
  }
  if (boxPane !== pane || !box.isConnected) {
    mountOf(pane).append(box);
    boxPane = pane;
  }
  render(pane);
  place(pane);
}

// Only the prices, the preview and the tooltips change with a quote. A closed box at rest takes
// the new prices and spread in place; an open or armed one is drawn whole.
export function quoteBox(symbol) {
  if (!box || !boxPane || boxPane.cfg.symbol !== symbol) return;
  if (trade.settings.open || trade.armed || patchHeld(box) || !quotePrices(boxPane)) render(boxPane);
}

// False when the box does not have the shape the prices need (render draws it then).
function quotePrices(pane) {
  const symbol = pane.cfg.symbol;
  const q = S.quotes.get(symbol) || {};
  const digits = digitsOf(symbol);
  const cells = [];
  for (const [side, price] of [
    ["sell", q.bid],
    ["buy", q.ask],
  ]) {
    const px = box.querySelector(`.tb-side.${side} > .tb-px`);
    const p = priceParts(price, digits);
    const want = p.sup ? 3 : 2;
    if (!px || px.children.length !== want || px.childNodes.length !== want) return false;
    const [head, big, sup] = px.children;
    if (!head.matches(".tb-ph") || !big.matches(".tb-pb") || (sup && sup.tagName !== "SUP")) return false;
    cells.push([head, p.head], [big, p.big], [sup, p.sup]);
  }
  const spreadEl = box.querySelector(".tb-spread");
  if (!spreadEl) return false;
  for (const [el, text] of cells) if (el) setText(el, text);
  setText(spreadEl, spreadText(q, symbol));
  return true;
}

const spreadText = (q, symbol) => (Number.isFinite(q.ask) && Number.isFinite(q.bid) ? `${((q.ask - q.bid) / pipOf(symbol)).toFixed(1)} sp` : "");

export const boxFocused = () => !!(box && box.contains(document.activeElement));
