// The Feeds page as markup, from the feeds module's state and the page's own: no DOM here, so the
// node tests render it as it is. Every text from outside goes in through `html` as text.
import { html } from "../kit/markup.js";
import { accountFeed, LEVEL_NAMES } from "./feeds.js";

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => (v === null || v === undefined || v === "" ? NaN : Number(v));
const DAY = 86400000;

export const EMPTY_TEXT =
  "Feeds are live trades from Tovik and from traders Tovik approved. Following one turns each of its trades into an idea or an order you confirm, sized from your own risk; your risk gate checks every one.";
export const APPLY_TEXT =
  "Tovik reviews every account. Once approved, it is listed in Discover with its record, and you accept each follower. Followers see your trades as they happen (market, side, entry, stop, target and the result in R); never your account number, balance or lot sizes.";

export function scoreClass(score) {
  const s = score && Number.isFinite(num(score.score)) ? num(score.score) : null;
  if (s === null) return "new";
  return s >= 75 ? "strong" : s >= 60 ? "steady" : s >= 45 ? "mixed" : "weak";
}

// "provider", "pending", "approved", "declined" or "ask" for an account feed; "open" for others.
export function statusOf(feed) {
  if (!accountFeed(feed.id)) return "open";
  return { provider: "provider", pending: "pending", approved: "approved", rejected: "declined" }[feed.mine] || "ask";
}
const RANK = { approved: 3, provider: 2, pending: 1 };
export function sortAccounts(feeds) {
  const key = (f) => (RANK[statusOf(f)] || 0) * 1000 + (f.score && Number.isFinite(num(f.score.score)) ? num(f.score.score) : -1) + (num(f.followers) || 0) / 1000;
  return [...feeds].sort((a, b) => key(b) - key(a));
}

export function initials(name) {
  const words = String(name ?? "").trim().split(/\s+/).filter(Boolean);
  const s = words.slice(0, 2).map((w) => w[0]).join("").toUpperCase();
  return s || "?";
}

// The tab shown: "followers" only while the user has an approved account feed.
export const tabOf = (tab, ownFeed) => (tab === "followers" && !ownFeed ? "account" : tab || "discover");

// When a rejected application may be sent again: null when it may be now.
export function reapplyAt(app, now) {
  const at = num(app && app.decided_at) + 3 * DAY;
  return Number.isFinite(at) && now < at ? at : null;
}

const dateOf = (ms) => (Number.isFinite(num(ms)) ? new Date(num(ms)).toISOString().slice(0, 10) : "—");
function ago(ms, now) {
  if (!Number.isFinite(num(ms))) return "—";
  const d = now - num(ms);
  if (d < 45000) return "just now";
  if (d < 3600000) return `${Math.max(1, Math.round(d / 60000))} min ago`;
  if (d < DAY) return `${Math.floor(d / 3600000)} h ago`;
  return `${Math.floor(d / DAY)} d ago`;
}
const signed = (v) => (Number.isFinite(num(v)) ? `${num(v) >= 0 ? "+" : "−"}${Math.abs(num(v)).toFixed(2)}` : "—");

function stats(record) {
  const r = record || {};
  const win = Number.isFinite(num(r.win_rate)) ? `${Math.round(num(r.win_rate) * (num(r.win_rate) <= 1 ? 100 : 1))}%` : "—";
  const dd = Number.isFinite(num(r.max_dd_r)) ? `${num(r.max_dd_r).toFixed(2)} R` : "—";
  const cell = (label, value) => html`<div class="fd-stat"><span class="muted small">${label}</span><b>${value}</b></div>`;
  return html`<div class="fd-stats">${cell("Trades", String(num(r.trades) || 0))}${cell("Win rate", win)}${cell("Avg R", signed(r.avg_r))}${cell("Total R", signed(r.sum_r))}${cell("Max DD", dd)}</div>`;
}

function activity(m, feed) {
  const lines = m.logOf(feed.id);
  const followed = !!m.follows[feed.id];
  const open = lines.length && followed ? html` open` : "";
  const body = lines.length
    ? html`<ul class="fd-log">${lines.slice(0, 12).map((l) => html`<li><span class="muted small">${ago(l.at, m.now)}</span> ${l.line}</li>`)}</ul>`
    : html`<p class="muted small">Nothing yet.</p>`;
  return html`<details class="fd-fold" data-fold="activity"${open}><summary>Activity</summary>${body}</details>`;
}

function followControls(m, feed) {
  const f = m.follows[feed.id];
  if (f) {
    const on = f.level === "mandate" && list(f.symbols).length ? ` on ${list(f.symbols).join(", ")}` : "";
    return html`<div class="fd-follow"><span>Copying at ${LEVEL_NAMES[f.level] || f.level}, ${f.risk}% risk a trade${on}</span><button type="button" class="btn" data-act="unfollow" data-feed="${feed.id}">Stop copying</button></div>`;
  }
  const paused = feed.paused ? html` disabled` : "";
  // The choice made so far survives a re-render.
  const pick = (m.choice && m.choice[feed.id]) || {};
  const level = LEVEL_NAMES[pick.level] ? pick.level : "suggest";
  return html`<div class="fd-follow">
    <select data-f="level" data-feed="${feed.id}" aria-label="How it copies">${Object.entries(LEVEL_NAMES).map(([v, name]) => html`<option value="${v}"${v === level ? html` selected` : ""}>${name}</option>`)}</select>
    <input type="number" data-f="risk" data-feed="${feed.id}" min="0.05" max="5" step="0.05" value="${pick.risk ?? "0.5"}" title="Risk per copied trade, from your equity and the provider's stop" aria-label="Risk a trade (%)">
    <button type="button" class="btn primary" data-act="follow" data-feed="${feed.id}"${paused}>${accountFeed(feed.id) ? "Copy trades" : "Follow"}</button>
  </div>`;
}

const lastTrade = (f, now) => (f.last_at ? `last trade ${ago(f.last_at, now)}` : "no trades yet");

function tovikCard(m, f) {
  return html`<article class="fd-card" data-feed="${f.id}">
    <header><h3>${f.name || f.id}</h3><span class="tag ${f.paused ? "warn" : "ok"}">${f.paused ? "Paused" : "Live"}</span></header>
    <p class="muted">${f.desc || "Tovik feed · live trades"}</p>
    ${stats(f.record)}
    <p class="muted small">${list(f.markets).join(", ")} · since ${dateOf(f.created)} · ${String(num(f.open) || 0)} open now · ${lastTrade(f, m.now)} · results in R from its own closed trades</p>
    ${followControls(m, f)}
    ${activity(m, f)}
  </article>`;
}

function reviewsFold(m, f) {
  const r = m.reviews[f.id];
  const count = f.rating && num(f.rating.count) > 0 ? ` (${num(f.rating.count)})` : "";
  let body = "";
  if (r === "loading") body = html`<p class="muted small">Loading…</p>`;
  else if (Array.isArray(r)) {
    body = r.length
      ? html`<ul class="fd-reviews">${r.map((x) => html`<li><b>${"★".repeat(Math.max(0, Math.min(5, num(x.stars) || 0)))}</b> ${x.nick ?? ""}${x.mine ? " (you)" : ""} <span class="muted small">${ago(x.at, m.now)}</span><p>${x.text ?? ""}</p></li>`)}</ul>`
      : html`<p class="muted small">No reviews yet. Followers review after a day of following.</p>`;
  }
  return html`<details class="fd-fold" data-fold="reviews" data-feed="${f.id}"${Array.isArray(r) || r === "loading" ? html` open` : ""}><summary>Reviews${count}</summary>${body}</details>`;
}

function statusActions(m, f) {
  const st = statusOf(f);
  const b = (act, label, cls = "btn") => html`<button type="button" class="${cls}" data-act="${act}" data-feed="${f.id}">${label}</button>`;
  if (st === "provider") {
    const fo = m.follows[f.id];
    const copy = fo
      ? html`<span>Copying to ${m.accountName(fo.account)} · ${LEVEL_NAMES[fo.level]}</span>${b("unfollow", "Stop copying")}`
      : b("copy-other", "Copy to another account");
    return html`<div class="fd-actions"><span class="tag">Your account</span>${copy}${b("tab-followers", "Followers")}</div>`;
  }
  if (st === "ask") return html`<div class="fd-actions">${b("ask", "Ask to follow", "btn primary")}<span class="muted small">The trader accepts each follower.</span></div>`;
  if (st === "declined") return html`<div class="fd-actions"><span class="tag err">Declined</span>${b("ask", "Ask again")}</div>`;
  if (st === "pending") return html`<div class="fd-actions"><span class="tag">Asked · waiting for the trader</span>${b("leave", "Cancel")}</div>`;
  return html`<div class="fd-actions"><span class="tag ok">Following</span>${b("like", f.liked ? "Liked" : "Like")}${b("review", "Review")}${b("leave", "Leave")}</div>${followControls(m, f)}`;
}

function accountCard(m, f) {
  const p = f.provider || {};
  const sc = f.score || null;
  const cls = scoreClass(sc);
  const rating = f.rating && num(f.rating.count) > 0 ? html`${num(f.rating.avg).toFixed(1)} (${num(f.rating.count)})` : html`<b>—</b> no reviews`;
  const followers = num(f.followers) || 0;
  const why = (sc && sc.why) || "scored after 10 closed trades";
  return html`<article class="fd-card fd-acct" data-feed="${f.id}">
    <header><span class="fd-initials">${initials(f.name)}</span><div><h3>${f.name || f.id}</h3>
      <p class="muted small">${p.kind === "real" ? "Real account" : "Demo account"} · ${p.broker ?? ""} · ${list(p.markets).join(", ")}</p></div>
      <span class="fd-score ${cls}" title="${(sc && sc.why) || ""}">${sc && Number.isFinite(num(sc.score)) ? String(Math.round(num(sc.score))) : "New"} <small>${(sc && sc.label) || "Tovik score"}</small></span></header>
    <p>${p.about ?? ""}</p>
    <p class="muted small">${String(followers)} ${followers === 1 ? "follower" : "followers"} · ${String(num(f.likes) || 0)} likes · ${rating} · approved ${dateOf(p.since ?? f.created)}</p>
    ${stats(f.record)}
    <p class="muted small">Tovik score: ${why}. ${String(num(f.open) || 0)} open now · ${lastTrade(f, m.now)}</p>
    ${statusActions(m, f)}
    ${reviewsFold(m, f)}
    ${m.follows[f.id] ? activity(m, f) : ""}
  </article>`;
}

function discover(m) {
  const feeds = list(m.feeds);
  if (!feeds.length) {
    return m.lastError
      ? html`<p class="fd-empty">Could not load feeds: ${m.lastError}</p>`
      : html`<div class="fd-empty"><h3>No feeds yet</h3><p class="muted">${EMPTY_TEXT}</p></div>`;
  }
  const accts = sortAccounts(feeds.filter((f) => accountFeed(f.id)));
  const tovik = feeds.filter((f) => !accountFeed(f.id));
  return html`${accts.length ? html`<section class="fd-sec"><h2>Traders' accounts <span class="count">${String(accts.length)}</span></h2>${accts.map((f) => accountCard(m, f))}</section>` : ""}
    ${tovik.length ? html`<section class="fd-sec"><h2>Tovik feeds <span class="count">${String(tovik.length)}</span></h2>${tovik.map((f) => tovikCard(m, f))}</section>` : ""}`;
}

const field = (m, name, label, max, tag = "input") => {
  const v = m.form[name] ?? "";
  return tag === "textarea"
    ? html`<label>${label}<textarea data-form="${name}" maxlength="${String(max)}">${v}</textarea></label>`
    : html`<label>${label}<input data-form="${name}" maxlength="${String(max)}" value="${v}"></label>`;
};

function applyForm(m) {
  const kind = m.form.kind || (m.info.demo ? "demo" : "real");
  return html`<section class="fd-box" data-box="apply"><h3>Let people follow your account</h3><p class="muted">${APPLY_TEXT}</p>
    ${field(m, "name", "Name people see", 40)}${field(m, "about", "How you trade", 400, "textarea")}${field(m, "markets", "Markets you trade", 200)}
    <label>Account <select data-form="kind"><option value="real"${kind === "real" ? html` selected` : ""}>Real</option><option value="demo"${kind === "demo" ? html` selected` : ""}>Demo</option></select></label>
    ${field(m, "broker", "Broker", 60)}
    <button type="button" class="btn primary" data-act="apply">Send to Tovik</button></section>`;
}

function publishCard(m) {
  const p = m.pub;
  const err = p.error ? html`<p class="err small">${p.error}</p>` : "";
  if (p.on && p.own) {
    return html`<section class="fd-box" data-box="publish"><h3>Publishing your trades <span class="tag ok">Live</span></h3>
      <div class="fd-stats"><div class="fd-stat"><span class="muted small">Sent</span><b>${String(p.sent || 0)}</b></div><div class="fd-stat"><span class="muted small">Waiting</span><b>${String(list(p.queue).length)}</b></div></div>${err}
      <p class="muted small">Your opens, stop and target changes and closes go to your followers as they happen, from this account only. Your account number, balance and lot sizes never do.</p>
      <button type="button" class="btn" data-act="stop-publishing">Stop publishing</button></section>`;
  }
  return html`<section class="fd-box" data-box="publish"><h3>Publish your trades</h3><p class="muted small">Trades you open from now on, on the account open now, go to your followers. Trades open now stay private.</p>
    <label class="check"><input type="checkbox" data-form="ownBots"${m.form.ownBots ? html` checked` : ""}> Include trades from my rigs and agents</label>${err}
    <button type="button" class="btn primary" data-act="publish-own">Start publishing</button></section>`;
}

function devFeedBox(m) {
  if (!list(m.feeds).some((f) => String(f.id).startsWith("dev-"))) return "";
  const p = m.pub;
  if (p.on && !accountFeed(p.feed)) {
    return html`<section class="fd-box" data-box="tovik-feed"><h3>Tovik feed: publishing <span class="tag ok">Live</span></h3><p>${p.name} · ${p.feed}</p>
      <div class="fd-stats"><div class="fd-stat"><span class="muted small">Sent</span><b>${String(p.sent || 0)}</b></div><div class="fd-stat"><span class="muted small">Waiting</span><b>${String(list(p.queue).length)}</b></div></div>
      ${p.error ? html`<p class="err small">${p.error}</p>` : ""}<button type="button" class="btn" data-act="stop-publishing">Stop publishing</button></section>`;
  }
  return html`<details class="fd-fold" data-box="tovik-feed"><summary>Tovik feed (team)</summary>
    <label>Feed id<input data-form="feedId" maxlength="32" placeholder="tovik-gold" value="${m.form.feedId ?? ""}"></label>
    ${field(m, "feedName", "Name", 60)}${field(m, "feedDesc", "One line about it", 300)}
    <label class="check"><input type="checkbox" data-form="feedBots"${m.form.feedBots ? html` checked` : ""}> Include trades from my rigs and agents</label>
    <button type="button" class="btn primary" data-act="publish-feed">Start publishing</button><p class="muted small">Demo accounts only.</p></details>`;
}

function following(m) {
  const rows = list(m.me && m.me.following);
  if (!rows.length) return "";
  const tag = { approved: "Following", pending: "Asked", rejected: "Declined", removed: "Removed" };
  return html`<section class="fd-box"><h3>Accounts you follow</h3><ul class="fd-rows">${rows.map(
    (f) =>
      html`<li><b>${f.name || f.feed}</b> <span class="tag">${tag[f.status] || f.status}</span>${f.message ? html` <span class="muted">"${f.message}"</span>` : ""}
      ${f.status === "approved" ? html`<button type="button" class="btn" data-act="leave" data-feed="${f.feed}">Leave</button>` : f.status === "pending" ? html`<button type="button" class="btn" data-act="leave" data-feed="${f.feed}">Cancel</button>` : ""}</li>`,
  )}</ul></section>`;
}

function accountTab(m) {
  if (!m.me) return html`<p class="muted">${m.meError || "Loading…"}</p>`;
  const a = m.me.application;
  let top;
  if (!a) top = applyForm(m);
  else if (a.status === "pending") {
    top = html`<section class="fd-box"><h3>Waiting for Tovik</h3><p class="muted small">Sent ${ago(a.at, m.now)}</p>
      <p><b>${a.name ?? ""}</b> · ${a.kind === "real" ? "Real" : "Demo"} · ${a.broker ?? ""} · ${list(a.markets).join(", ")}</p><p>${a.about ?? ""}</p>
      <p class="muted small">Tovik reads every application. The answer shows here and as a notice.</p></section>`;
  } else if (a.status === "rejected") {
    const again = reapplyAt(a, m.now);
    top = html`<section class="fd-box"><h3>Not approved this time</h3>${a.message ? html`<p class="muted small">Tovik says</p><blockquote>${a.message}</blockquote>` : ""}
      <p>${again ? `You can apply again on ${dateOf(again)}.` : "You can apply again now."}</p></section>${again ? "" : applyForm(m)}`;
  } else if (a.status === "revoked") {
    top = html`<section class="fd-box"><h3>Taken out of Feeds</h3>${a.message ? html`<blockquote>${a.message}</blockquote>` : ""}<p>Your account is no longer listed and its followers stopped receiving its trades.</p></section>`;
  } else {
    const own = list(m.feeds).find((f) => f.id === a.feed) || {};
    const waiting = list(m.me.provider && m.me.provider.requests).filter((r) => r.status === "pending").length;
    top = html`<section class="fd-box"><h3>Approved <span class="tag ok">${a.name ?? ""}</span></h3>${a.message ? html`<blockquote>${a.message}</blockquote>` : ""}
      <p class="muted small">${String(num(own.followers) || 0)} followers · ${String(num(own.likes) || 0)} likes · ${own.rating && num(own.rating.count) > 0 ? `${num(own.rating.avg).toFixed(1)} (${num(own.rating.count)})` : "no reviews"}</p>
      <button type="button" class="btn" data-act="tab-followers">${waiting ? `${waiting} asking to follow` : "Followers"}</button></section>${publishCard(m)}`;
  }
  return html`${top}${following(m)}${devFeedBox(m)}`;
}

function followersTab(m) {
  const reqs = list(m.me && m.me.provider && m.me.provider.requests);
  const pending = reqs.filter((r) => r.status === "pending");
  const approved = reqs.filter((r) => r.status === "approved");
  const earlier = reqs.filter((r) => !["pending", "approved"].includes(r.status)).sort((a, b) => (num(b.decided_at ?? b.at) || 0) - (num(a.decided_at ?? a.at) || 0)).slice(0, 20);
  const who = (r) => html`<span class="fd-initials">${initials(r.nick)}</span><b>${r.nick ?? ""}</b> <span class="muted small">${ago(r.at, m.now)}</span>`;
  const tag = { rejected: "Declined", removed: "Removed", left: "Left" };
  return html`<section class="fd-box"><h3>Asking to follow <span class="count">${String(pending.length)}</span></h3>${
    pending.length
      ? html`<ul class="fd-rows">${pending.map((r) => html`<li data-req="${r.id}">${who(r)}<p>${r.note ?? ""}</p><button type="button" class="btn primary" data-act="accept" data-req="${r.id}">Accept</button><button type="button" class="btn" data-act="decline" data-req="${r.id}">Decline</button></li>`)}</ul>`
      : html`<p class="muted">Nobody is waiting. People ask from Discover.</p>`
  }</section>
  <section class="fd-box"><h3>Following you <span class="count">${String(approved.length)}</span></h3>${
    approved.length
      ? html`<ul class="fd-rows">${approved.map((r) => html`<li data-req="${r.id}">${who(r)}<button type="button" class="btn" data-act="remove" data-req="${r.id}">Remove</button></li>`)}</ul>`
      : html`<p class="muted">No followers yet.</p>`
  }</section>
  ${earlier.length ? html`<details class="fd-fold"><summary>Earlier</summary><ul class="fd-rows">${earlier.map((r) => html`<li>${who(r)} <span class="tag">${tag[r.status] || r.status}</span></li>`)}</ul></details>` : ""}`;
}

// `m`: {tab, feeds, lastError, me, meError, follows, pub, notes, reviews, form, choice, info, now,
// logOf(feed), accountName(id), ownFeed}.
export function feedsHtml(m) {
  const tab = tabOf(m.tab, m.ownFeed);
  const waiting = list(m.me && m.me.provider && m.me.provider.requests).filter((r) => r.status === "pending").length;
  const t = (id, label, badge = "") => html`<button type="button" class="tab${tab === id ? " on" : ""}" data-tab="${id}">${label}${badge ? html` <span class="count">${badge}</span>` : ""}</button>`;
  const notes = list(m.notes).slice(0, 3);
  return html`<div class="fd-page" data-tab="${tab}">
    <div class="fd-bar"><div class="tabs">${t("discover", "Discover")}${t("account", "Your account")}${m.ownFeed ? t("followers", "Followers", waiting ? String(waiting) : "") : ""}</div>
      <button type="button" class="btn" data-act="refresh">Refresh</button></div>
    ${notes.length ? html`<ul class="fd-notes">${notes.map((n) => html`<li class="${n.kind === "ok" ? "ok" : "err"}"><span>${n.text}</span><button type="button" class="btn icon" data-act="dismiss" data-at="${String(n.at)}" title="Dismiss">×</button></li>`)}</ul>` : ""}
    <div class="fd-body">${tab === "discover" ? discover(m) : tab === "account" ? accountTab(m) : followersTab(m)}</div>
  </div>`;
}
