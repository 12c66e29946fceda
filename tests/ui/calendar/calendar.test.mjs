// The calendar without a page: UTC weeks, currencies and headline keywords, feed copies.
import { describe, test } from "node:test";
import assert from "node:assert/strict";

const C = await import("../../../ui/markets/src/calendar/calendar-rules.js");

const at = (iso) => Date.parse(iso) / 1000;

describe("calendar", () => {
  test("weeks start on the UTC Monday; a Sunday 09:00 release lands in the week before", () => {
    for (const [when, monday] of [
      ["2026-12-20T09:00:00Z", "2026-12-14"], // Sunday
      ["2026-12-14T00:00:00Z", "2026-12-14"], // Monday midnight
      ["2026-12-13T23:59:59Z", "2026-12-07"],
      ["2026-12-16T12:30:00Z", "2026-12-14"],
    ]) {
      assert.equal(C.ymd(C.weekStart(at(when))), monday, when);
    }
  });

  test("a symbol's currencies", () => {
    for (const [sym, want] of [
      ["EURUSD", ["EUR", "USD"]],
      ["XAUUSD", ["XAU", "USD"]],
      ["eur/jpy", ["EUR", "JPY"]],
      ["USOIL", ["OIL", "USD"]],
      ["UKBRENT", ["OIL"]],
      ["US30", ["USD"]],
      ["NAS100", ["USD"]],
      ["BTCUSD", ["BTC", "USD"]],
      ["USDXAU", ["USD"]], // letters four to six only from the first nine
      ["ABCDEF", []],
    ]) {
      assert.deepEqual(C.currenciesOf(sym), want, sym);
    }
  });

  test("headline keywords by currency", () => {
    for (const [title, currencies, want] of [
      ["Fed holds rates", ["USD"], true],
      ["US stocks rally", ["USD"], true],
      ["Stocks rise", ["USD"], false],
      ["Gold slips as bullion demand fades", ["XAU"], true],
      ["ECB speakers line up", ["EUR", "USD"], true],
      ["Bank of England minutes", ["GBP"], true],
      ["Opec meets", ["OIL"], true],
      ["Yen weakens", ["EUR"], false],
    ]) {
      assert.equal(C.headlineMatches(title, currencies), want, title);
    }
  });

  test("the add form, duplicates and the desk body", () => {
    assert.deepEqual(C.formEvent({ name: " ", date: "2026-12-16", time: "12:30" }, "a"), { error: "Give the event a name, a date and a time." });
    assert.deepEqual(C.formEvent({ name: "US CPI", date: "2026-02-30", time: "12:30" }, "a"), { error: "Give the event a name, a date and a time." });
    const { event } = C.formEvent({ name: "US CPI", date: "2026-12-16", time: "13:30", impact: "3" }, "a");
    assert.deepEqual(event, { id: "a", name: "US CPI", time: at("2026-12-16T13:30:00Z"), impact: 3 });
    const one = C.addEvent([], event);
    assert.equal(C.addEvent(one, { ...event, id: "b" }), null);
    const release = { at: "2026-12-18T13:30:00Z", country: "USD", title: "Retail Sales", impact: "medium" };
    const two = C.addEvent(one, C.releaseEvent(release, "c"));
    assert.deepEqual(C.deskBody(two), { cmd: "calendar", events: [{ name: "US CPI", time: event.time }, { name: "USD Retail Sales", time: at(release.at) }] });
    assert.equal(C.addEvent(two, C.releaseEvent(release, "d")), null);
  });

  test("next, past, countdown and the blackout sentence", () => {
    const now = at("2026-12-16T12:00:00Z");
    const events = C.readEvents([
      { id: "1", name: "old", time: now - 7200 },
      { id: "2", name: "recent", time: now - 600 },
      { id: "3", name: "soon", time: now + 90061 },
      { name: "", time: now },
    ]);
    assert.equal(C.nextEvent(events, now).name, "soon");
    assert.deepEqual(C.pastEvents(events, now).map((e) => e.name), ["old"]);
    assert.equal(C.countdown(90061), "01d 01h 01m 01s");
    assert.equal(C.countdown(0), "now");
    assert.equal(C.blackoutLine({ time: at("2026-12-16T13:30:00Z") }, 15), "New orders are blocked from 13:15 to 13:45 UTC.");
    assert.match(C.blackoutLine({ time: now }, 0), /^No news blackout set/);
  });

  test("releases filter by impact and currency", () => {
    const items = [
      { at: "2026-12-16T13:30:00Z", country: "USD", title: "CPI", impact: "high" },
      { at: "2026-12-16T09:00:00Z", country: "EUR", title: "PMI", impact: "medium" },
      { at: "2026-12-16T10:00:00Z", country: "JPY", title: "Tankan", impact: "low" },
      { at: "bad", country: "USD", title: "x", impact: "high" },
    ];
    assert.deepEqual(C.filterReleases(items).map((r) => r.title), ["CPI"]);
    assert.deepEqual(C.filterReleases(items, { impact: 1, currencies: ["EUR", "USD"] }).map((r) => r.title), ["CPI", "PMI"]);
  });

  test("feed copies: reused for five minutes, kept and marked stale on failure", async () => {
    let clock = 0;
    const answers = [{ ok: true, items: [1] }, { ok: false, error: "Sign in." }, { ok: true, items: [2] }];
    let calls = 0;
    const feeds = C.createFeeds(async () => answers[calls++], () => clock);
    assert.deepEqual(await feeds.get("news"), { ok: true, items: [1] });
    clock = 299000;
    await feeds.get("news");
    assert.equal(calls, 1);
    clock = 301000;
    assert.deepEqual(await feeds.get("news"), { ok: true, items: [1], stale: true, error: "Sign in." });
    assert.deepEqual(await feeds.get("news", true), { ok: true, items: [2] });
    const none = C.createFeeds(async () => ({ ok: false }));
    assert.deepEqual(await none.get("calendar"), { ok: false, items: [], error: "The news feed did not answer." });
  });
});

