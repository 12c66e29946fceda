// The Journal's "Review": the trader profile, growth items and daily debriefs, learned from every
// closed trade on this device.
import { emit, S, store } from "../store.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import { trade } from "../trading/trade.js";
import { allClosed } from "./notes.js";
import { debriefText, growthItems, traderProfile, withDebrief } from "./review.js";

const list = (v) => (Array.isArray(v) ? v : []);
let host = null;
let shown = [];

export async function paintReview() {
  if (!host || !host.isConnected) return;
  const a = S.account;
  const all = await allClosed(a, (c) => trade.desk(c, true));
  const profile = traderProfile(all);
  const growth = growthItems(all, { strategies: store.get("strategies", []), versions: store.get("versions", {}) });
  shown = growth;
  const debriefs = list(store.get("debriefs", [])).slice(0, 4);
  patch(
    host,
    html`<div class="jr">
      <header><h3>Review</h3><p class="muted">learned from your own trades and backtests on this device</p></header>
      <section class="jr-card"><h4>Trader profile</h4>${
        profile.empty ? html`<p class="muted">${profile.empty}</p>` : html`<dl class="jr-profile">${profile.items.map(([k, v]) => html`<div><dt>${k}</dt><dd>${v}</dd></div>`)}</dl>`
      }</section>
      <section class="jr-card"><h4>Growth</h4>${
        growth.length
          ? growth.map((g, i) => html`<div class="jr-grow"><span>${g.text}</span><button type="button" class="btn sm" data-grow="${i}">${g.label}</button></div>`)
          : html`<p class="muted">Nothing to flag yet. Growth items appear as your records grow.</p>`
      }</section>
      <section class="jr-card"><h4>Debriefs <button type="button" class="btn sm" data-act="debrief">Write today’s</button></h4>${
        debriefs.length
          ? debriefs.map((d) => html`<div class="jr-debrief"><div class="muted small">${d.day}</div><p>${String(d.html ?? "")}</p></div>`)
          : html`<p class="muted">At the end of a session, Tovik writes what you traded, what rigs did and one thing to improve.</p>`
      }</section>
    </div>`,
  );
}

// Writes today's debrief in place of an earlier one of today; its text.
export async function writeDebrief() {
  const all = await allClosed(S.account, (c) => trade.desk(c, true));
  const text = debriefText(all, S.account && S.account.log);
  store.set("debriefs", withDebrief(store.get("debriefs", []), text));
  paintReview();
  return text;
}

async function onClick(e) {
  const b = e.target.closest("button");
  if (!b) return;
  if (b.dataset.act === "debrief") await writeDebrief(); else if (b.dataset.grow) {
    // The aids that answer these (watches, the lab, the coach) pick the item up from the bus.
    const item = shown[Number(b.dataset.grow)];
    if (item) emit(`review:${item.action}`, item);
  }
}

export function mountReview(box) {
  host = box;
  box.addEventListener("click", onClick);
  paintReview();
  return { paint: paintReview };
}
