// The Feeds page: renders the feeds module's state and turns clicks into its operations.
import { on, S } from "../store.js";
import { html, Markup } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { addPage, pageSection } from "../app/nav.js";
import { accountList } from "../trading/accounts.js";
import { feeds } from "./start.js";
import { BAD_FEED, cleanMarkets, LEVEL_NAMES, validFeed } from "./feeds.js";
import { feedsHtml, tabOf } from "./feeds-view.js";

// The open tab, the text typed into forms, each feed's level and risk choice, loaded reviews.
const view = { tab: "discover", form: {}, choice: {}, reviews: {} };
// Work a script may do without the trader's hand.
const FREE = new Set(["tab", "refresh", "dismiss", "stop-publishing", "unfollow"]);

const byId = (id) => document.getElementById(id);
const feedOf = (id) => feeds.state.list.find((f) => f.id === id) || { id, name: id, markets: [] };
const nameOfFeed = (id) => feedOf(id).name || id;
const fail = (r, fallback) => toast((r && r.error) || fallback, "err", 4500);

export function accountName(id) {
  if (id === "demo") return "Tovik Demo";
  const a = accountList.byId(id);
  return a && a.label ? String(a.label) : "your other account";
}

function body() {
  const sec = pageSection("feeds");
  let box = byId("feedsBody");
  if (!box) {
    box = document.createElement("div");
    box.id = "feedsBody";
    sec.append(box);
    init(box);
  }
  return box;
}

export function model(now = Date.now()) {
  const own = feeds.ownFeed();
  if (!view.form.markets && !view.form._filled) {
    view.form._filled = true;
    view.form.markets = feeds.recentMarkets().join(", ");
    view.form.broker = feeds.accountInfo().broker || "";
  }
  return {
    tab: view.tab,
    feeds: feeds.state.list,
    lastError: feeds.state.lastError,
    me: feeds.state.me,
    meError: feeds.state.meError,
    follows: feeds.follows(),
    pub: feeds.pub(),
    notes: feeds.notes(),
    reviews: view.reviews,
    form: view.form,
    choice: view.choice,
    info: feeds.accountInfo(),
    now,
    logOf: feeds.logOf,
    accountName,
    ownFeed: own,
  };
}

export function render() {
  const box = body();
  const m = model();
  view.tab = tabOf(view.tab, m.ownFeed);
  box.innerHTML = feedsHtml(m).html;
}

const shown = () => S.page === "feeds" && byId("p-feeds") && !byId("p-feeds").hidden;
const typing = (box) => box.contains(document.activeElement) && /^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement.tagName);

function fieldsOf(dlg) {
  const out = {};
  for (const el of dlg.querySelectorAll("[data-d]")) out[el.dataset.d] = el.type === "checkbox" ? el.checked : el.value;
  return out;
}
const ask = (title, inner, ok, style = "primary") => dialog({ title, body: new Markup(inner.html), buttons: [{ label: "Cancel", value: null }, { label: ok, value: fieldsOf, style }] });

async function followFeed(id, box) {
  const f = feedOf(id);
  const level = box.querySelector(`select[data-f="level"][data-feed="${CSS.escape(id)}"]`)?.value || "suggest";
  const risk = Number(box.querySelector(`input[data-f="risk"][data-feed="${CSS.escape(id)}"]`)?.value) || 0.5;
  let extra = {};
  if (level === "mandate") {
    const d = await ask(
      `Copy ${f.name || id} on Auto?`,
      html`<p>Its trades go to your account at once, sized from ${String(risk)}% of your equity a trade. Your risk gate checks every one; Stop all stops it.</p>
        <label>Markets it may trade (comma)<input data-d="symbols" value="${(f.markets || []).join(", ")}"></label>
        <label>Max lots an order<input data-d="lots" type="number" min="0.01" max="100" step="0.01" value="1"></label>
        <label>Trades a day<input data-d="trades" type="number" min="1" max="20" step="1" value="3"></label>`,
      "Copy on Auto",
    );
    if (!d) return;
    extra = { symbols: d.symbols, lots: Number(d.lots), trades: Number(d.trades) };
  }
  const r = await feeds.follow(id, { level, risk, ...extra });
  if (r.ok) toast(`Copying. New trades come to you at ${LEVEL_NAMES[level]}.`, "ok", 4000);
  else fail(r, "The risk gate did not take it.");
}

async function copyOther(id) {
  const pub = feeds.pub();
  const others = accountList.tradable().concat(accountList.list.accounts.filter((a) => a.status !== "connected")).filter((a, i, all) => a && a.id !== (pub.account || accountList.list.active) && all.findIndex((x) => x.id === a.id) === i);
  if (!others.length) return toast("Add your other MT5 account first (Navigator > Accounts > Add MT5 account).", "err", 4500);
  const pick = others.find((a) => a.id !== accountList.list.active) || others[0];
  const d = await ask(
    "Copy your account to another account",
    html`<p>Every trade you open, change or close here is copied onto the account you pick, sized from that account's own risk. Its risk gate checks each one. It works while both accounts are open in Tovik, whichever one is on screen.</p>
      <label>Copy onto<select data-d="account">${others.map((a) => html`<option value="${a.id}"${a.id === pick.id ? html` selected` : ""}>${accountName(a.id)}${a.id !== "demo" && a.status !== "connected" ? " · not connected" : ""}</option>`)}</select></label>
      <label>How it copies<select data-d="level">${Object.entries(LEVEL_NAMES).map(([v, n]) => html`<option value="${v}"${v === "mandate" ? html` selected` : ""}>${n}</option>`)}</select></label>
      <p class="muted small">Auto places them; Ask first asks each time; Ideas only shows them.</p>
      <label>Risk a trade (%)<input data-d="risk" type="number" min="0.05" max="5" step="0.05" value="0.5"></label>
      <label>Markets on Auto (comma)<input data-d="symbols" value="${(feedOf(id).markets || []).join(", ")}"></label>
      <label>Max lots an order<input data-d="lots" type="number" min="0.01" max="100" step="0.01" value="1"></label>`,
    "Start copying",
  );
  if (!d) return;
  const r = await feeds.follow(id, { level: d.level, risk: Number(d.risk), symbols: d.symbols, lots: Number(d.lots), trades: 20, account: d.account });
  if (r.ok) toast(`Copying to ${accountName(d.account)}. New trades on this account go there from now on.`, "ok", 4500);
  else fail(r, "That account did not take it.");
}

async function act(name, el, box) {
  const id = el.dataset.feed;
  const reqs = (feeds.state.me && feeds.state.me.provider && feeds.state.me.provider.requests) || [];
  const req = reqs.find((r) => r.id === el.dataset.req);
  const nick = req ? String(req.nick ?? "") : "";
  switch (name) {
    case "refresh":
      return feeds.refresh();
    case "dismiss":
      return feeds.dismissNote(Number(el.dataset.at));
    case "tab-followers":
      view.tab = "followers";
      return render();
    case "unfollow":
      return feeds.unfollow(id);
    case "stop-publishing":
      return feeds.stopPublishing();
    case "follow":
      return followFeed(id, box);
    case "copy-other":
      return copyOther(id);
    case "apply": {
      const f = view.form;
      const r = await feeds.apply(f.name || "", f.about || "", cleanMarkets(f.markets || ""), f.kind || (feeds.accountInfo().demo ? "demo" : "real"), f.broker || "");
      if (!r.ok) return fail(r, "no answer");
      view.form = { _filled: true };
      toast("Sent. Tovik reviews it and the answer shows here.", "ok", 4000);
      return render();
    }
    case "publish-feed": {
      const f = view.form;
      const feed = String(f.feedId || "").trim().toLowerCase();
      if (!validFeed(feed)) return toast(BAD_FEED, "err", 4000);
      const r = feeds.startPublishing(feed, f.feedName || feed, f.feedDesc || "", f.feedBots === true);
      if (r.ok) toast("Publishing: your next trades go out to this feed.", "ok", 4000);
      else fail(r);
      return render();
    }
    case "publish-own": {
      const a = feeds.state.me && feeds.state.me.application;
      const r = feeds.startPublishing(a && a.feed, a && a.name, a && a.about, view.form.ownBots === true);
      if (r.ok) toast("Publishing: your next trades go to your followers.", "ok", 4000);
      else fail(r);
      return render();
    }
    case "accept": {
      const r = await feeds.decide(req.id, true, "");
      return r.ok ? toast(`${nick} now follows your account.`, "ok", 4000) : fail(r, "no answer");
    }
    case "decline":
    case "remove": {
      const decline = name === "decline";
      const d = await ask(
        `${decline ? "Decline " : "Remove "}${nick}?`,
        html`<p>${decline ? "They can ask again later." : "Your trades stop going to them. They can ask again."}</p><label>A word for them (optional)<input data-d="message" maxlength="300"></label>`,
        decline ? "Decline" : "Remove",
        "danger",
      );
      if (!d) return;
      const r = decline ? await feeds.decide(req.id, false, d.message) : await feeds.removeFollower(req.id, d.message);
      return r.ok ? toast(decline ? "Declined." : `${nick} no longer follows your account.`, "ok", 4000) : fail(r, "no answer");
    }
    case "ask": {
      const name = nameOfFeed(id);
      const d = await ask(
        `Ask to follow ${name}`,
        html`<p>${name} sees the name below and your note, never your account or email. Once accepted, you choose how its trades come to you.</p>
          <label>Name ${name} sees<input data-d="nick" maxlength="30" value="${feeds.nick()}"></label><label>A note (optional)<textarea data-d="note" maxlength="200"></textarea></label>`,
        "Ask",
      );
      if (!d) return;
      const r = await feeds.ask(id, d.nick, d.note);
      if (!r.ok) return fail(r, "no answer");
      feeds.setNick(d.nick);
      return toast(`Asked. ${name} decides; you'll see the answer here.`, "ok", 4000);
    }
    case "leave": {
      const name = nameOfFeed(id);
      const f = ((feeds.state.me && feeds.state.me.following) || []).find((x) => x.feed === id);
      const pending = f && f.status === "pending";
      if (!pending) {
        const yes = await dialog({ title: `Leave ${name}?`, body: "Its trades stop coming to you and copying stops. You can ask again later.", buttons: [{ label: "Cancel", value: null }, { label: "Leave", value: true, style: "danger" }] });
        if (yes !== true) return;
      }
      const r = await feeds.leave(id);
      return r.ok ? toast(pending ? "Request cancelled." : "You left.", "ok", 3600) : fail(r, "no answer");
    }
    case "like":
      return feeds.like(id, !feedOf(id).liked);
    case "review": {
      const name = nameOfFeed(id);
      const d = await dialog({
        title: `Review ${name}`,
        body: new Markup(html`<div class="fd-stars">${[1, 2, 3, 4, 5].map((n) => html`<button type="button" class="star${n <= 4 ? " on" : ""}" data-star="${String(n)}">★</button>`)}</div><label>What was it like to follow?<textarea data-d="text" maxlength="600"></textarea></label>`.html),
        buttons: [
          { label: "Cancel", value: null },
          { label: "Post review", value: (dlg) => ({ ...fieldsOf(dlg), stars: dlg.querySelectorAll(".star.on").length }), style: "primary" },
        ],
        onOpen: (dlg) =>
          dlg.addEventListener("click", (e) => {
            const s = e.target.closest("[data-star]");
            if (!s) return;
            for (const b of dlg.querySelectorAll("[data-star]")) b.classList.toggle("on", Number(b.dataset.star) <= Number(s.dataset.star));
          }),
      });
      if (!d) return;
      const r = await feeds.review(id, d.stars, d.text);
      if (!r.ok) return fail(r, "no answer");
      delete view.reviews[id];
      return toast("Review posted.", "ok", 3600);
    }
  }
}

function init(box) {
  box.addEventListener("click", async (e) => {
    const tab = e.target.closest("[data-tab]");
    if (tab && box.contains(tab) && tab.classList.contains("tab")) {
      view.tab = tab.dataset.tab;
      return render();
    }
    const el = e.target.closest("[data-act]");
    if (!el || !box.contains(el)) return;
    if (!e.isTrusted && !FREE.has(el.dataset.act)) return;
    try {
      await act(el.dataset.act, el, box);
    } catch (err) {
      toast((err && err.message) || String(err), "err", 4500);
    }
  });
  const keep = (e) => {
    const d = e.target.dataset || {};
    if (d.form) view.form[d.form] = e.target.type === "checkbox" ? e.target.checked : e.target.value;
    else if (d.f && d.feed) view.choice[d.feed] = { ...view.choice[d.feed], [d.f]: e.target.value };
  };
  box.addEventListener("input", keep);
  box.addEventListener("change", keep);
  // A reviews fold loads its reviews the first time it opens.
  box.addEventListener(
    "toggle",
    async (e) => {
      const d = e.target;
      if (!d.open || d.dataset.fold !== "reviews" || view.reviews[d.dataset.feed]) return;
      const id = d.dataset.feed;
      view.reviews[id] = "loading";
      render();
      const r = await feeds.reviews(id);
      view.reviews[id] = r && r.ok === true && Array.isArray(r.reviews) ? r.reviews : [];
      if (shown() && !typing(box)) render();
    },
    true,
  );
}

on("feeds", () => {
  const box = byId("feedsBody");
  if (box && shown() && !typing(box)) render();
});

addPage("feeds", { render });
