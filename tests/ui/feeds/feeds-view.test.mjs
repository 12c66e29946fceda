import { test } from "node:test";
import assert from "node:assert/strict";
import { feedsHtml, reapplyAt, scoreClass, sortAccounts, statusOf, tabOf } from "../../../ui/markets/src/feeds/feeds-view.js";

const EVIL = "<img src=x onerror=alert(1)>";
const DAY = 86400000;
const NOW = Date.UTC(2026, 5, 10);
const model = (extra = {}) => ({ tab: "discover", feeds: [], lastError: null, me: null, meError: null, follows: {}, pub: { on: false, queue: [], sent: 0 }, notes: [], reviews: {}, form: {}, info: { demo: true, broker: "" }, now: NOW, logOf: () => [], accountName: () => "Tovik Demo", ownFeed: null, ...extra });
const acct = (id, extra = {}) => ({ id: `acct-${id}`, name: `T ${id}`, followers: 0, ...extra });

test("feed statuses, score classes and the order of account feeds", () => {
  for (const [mine, st] of [["provider", "provider"], ["pending", "pending"], ["approved", "approved"], ["rejected", "declined"], [null, "ask"]]) assert.equal(statusOf(acct("aaaaaaaaaa", { mine })), st);
  assert.equal(statusOf({ id: "tovik-gold", mine: "approved" }), "open");
  for (const [score, cls] of [[null, "new"], [{ score: 75 }, "strong"], [{ score: 60 }, "steady"], [{ score: 45 }, "mixed"], [{ score: 44.9 }, "weak"]]) assert.equal(scoreClass(score), cls);
  const sorted = sortAccounts([acct("0000000001", { score: { score: 90 } }), acct("0000000002", { mine: "pending" }), acct("0000000003", { mine: "approved", score: { score: 10 } }), acct("0000000004", { score: { score: 90 }, followers: 5 })]);
  assert.deepEqual(sorted.map((f) => f.id.slice(-1)), ["3", "2", "4", "1"]);
});

test("outside texts render as text on every tab", () => {
  const feeds = [
    { id: "tovik-gold", name: EVIL, desc: EVIL, markets: [EVIL], record: {} },
    acct("abcdefabcd", { name: EVIL, provider: { about: EVIL, broker: EVIL, markets: [] }, score: { score: 70, why: EVIL, label: EVIL }, mine: "approved" }),
  ];
  const me = { ok: true, application: { status: "approved", feed: "acct-0123456789", name: EVIL, message: EVIL }, provider: { feed: "acct-0123456789", requests: [{ id: "r1", nick: EVIL, note: EVIL, status: "pending", at: NOW }] }, following: [{ feed: "acct-abcdefabcd", name: EVIL, status: "approved", message: EVIL }] };
  const base = { feeds, me, ownFeed: "acct-0123456789", notes: [{ at: 1, kind: "err", text: EVIL }], reviews: { "acct-abcdefabcd": [{ stars: 5, nick: EVIL, text: EVIL, at: NOW }] }, form: { name: EVIL }, logOf: () => [{ at: NOW, line: EVIL }], follows: { "tovik-gold": { level: "suggest", risk: 0.5 } } };
  for (const tab of ["discover", "account", "followers"]) {
    const out = feedsHtml(model({ ...base, tab })).html;
    assert.doesNotMatch(out, /<img/, tab);
    assert.match(out, /&lt;img src=x onerror=alert\(1\)&gt;/, tab);
  }
});

test("the tabs and boxes that come and go", () => {
  assert.equal(tabOf("followers", null), "account");
  assert.equal(tabOf("followers", "acct-0123456789"), "followers");
  const noOwn = feedsHtml(model({ tab: "followers", me: { ok: true, application: null, following: [] } })).html;
  assert.match(noOwn, /data-tab="account"/);
  assert.doesNotMatch(noOwn, />Followers</);
  assert.match(noOwn, /Let people follow your account/);

  const rejected = (days) => ({ ok: true, application: { status: "rejected", decided_at: NOW - days * DAY, message: "More history please" }, following: [] });
  assert.equal(reapplyAt(rejected(2).application, NOW), NOW + DAY);
  const twoDays = feedsHtml(model({ tab: "account", me: rejected(2) })).html;
  assert.match(twoDays, /You can apply again on 2026-06-11\./);
  assert.doesNotMatch(twoDays, /Send to Tovik/);
  const threeDays = feedsHtml(model({ tab: "account", me: rejected(3) })).html;
  assert.match(threeDays, /You can apply again now\./);
  assert.match(threeDays, /Send to Tovik/);

  const none = { ok: true, application: null, following: [] };
  assert.doesNotMatch(feedsHtml(model({ tab: "account", me: none, feeds: [{ id: "tovik-gold" }] })).html, /Tovik feed \(team\)/);
  assert.match(feedsHtml(model({ tab: "account", me: none, feeds: [{ id: "dev-gold" }] })).html, /Tovik feed \(team\)/);
  const chosen = feedsHtml(model({ feeds: [{ id: "tovik-gold" }], choice: { "tovik-gold": { level: "mandate", risk: "1.5" } } })).html;
  assert.match(chosen, /<option value="mandate" selected>Auto<\/option>/);
  assert.match(chosen, /data-f="risk"[^>]*value="1.5"/);
  assert.match(feedsHtml(model({ lastError: "offline" })).html, /Could not load feeds: offline/);
  assert.match(feedsHtml(model()).html, /No feeds yet/);
});
