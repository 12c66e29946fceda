// The phone's screens over fixtures: bar rows normalised, an empty chart retried with "loading"
// for 11 tries, the forming bar from ticks, chat trimming that keeps the last message, and views
// sent only when they changed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { formBar, makeViews, normBars, trimThread } from "../../../ui/markets/src/phone/views.js";
import { answerPics, answerSteps, plainText } from "../../../ui/markets/src/phone/text.js";
import { agentThread, rigPage, tovikThread } from "../../../ui/markets/src/phone/threads.js";

function fakeLink(view) {
  const sent = [];
  return { view, phones: 1, sentViews: {}, sent, send: (m, key) => sent.push({ ...m, key }) };
}

test("bar rows: arrays or objects, milliseconds made seconds, bad rows dropped, the last 300", () => {
  const rows = [
    { t: 1_700_000_000_000, o: 1, h: 2, l: 0.5, c: 1.5, tick_volume: 10.6 },
    [1_700_000_060, 1, 2, 0.5, 1.5, -3],
    [1_700_000_120, 1, NaN, 0.5, 1.5, 1],
    { time: 0, open: 1, high: 1, low: 1, close: 1 },
  ];
  assert.deepEqual(normBars(rows), [
    [1_700_000_000, 1, 2, 0.5, 1.5, 11],
    [1_700_000_060, 1, 2, 0.5, 1.5, 0],
  ]);
  assert.equal(normBars(Array.from({ length: 400 }, (_, i) => [i + 1, 1, 1, 1, 1, 1])).length, 300);
  assert.deepEqual(formBar([60, 1, 2, 0.5, 1.5, 7], 2.5, 119, "M1"), [60, 1, 2.5, 0.5, 2.5, 7]);
  assert.deepEqual(formBar([60, 1, 2, 0.5, 1.5, 7], 3, 120, "M1"), [120, 3, 3, 3, 3, 0]);
});

test("an empty chart says loading on tries 1 to 11 and retries after 1.5, 3, 4.5, 6, 7.5, then 8 s", async () => {
  let now = 1000;
  const link = fakeLink({ tab: "chart", sym: "EURUSD", tf: "M1" });
  const v = makeViews(link, { now: () => now, bars: async () => [], quote: () => null, digits: () => 5, spec: () => null, symbols: () => [] });
  const gaps = [];
  for (let i = 0; i < 12; i++) {
    await v.views(false);
    gaps.push(link.sentViews.chartNext - now);
    now = link.sentViews.chartNext;
  }
  assert.deepEqual(gaps.slice(0, 7), [1500, 3000, 4500, 6000, 7500, 8000, 8000]);
  assert.deepEqual(link.sent.map((m) => m.loading), [...Array(11).fill(true), false]);
  assert.ok(link.sent.every((m) => m.key === "chart" && m.bars.length === 0));
});

test("bars, then the forming bar from ticks, sent only when it changed", async () => {
  const now = 1_700_000_100_000;
  let quote = { symbol: "EURUSD", bid: 1.1, ask: 1.1002, time_msc: now };
  const link = fakeLink({ tab: "chart", sym: "EURUSD", tf: "M1", symbols: true });
  const bars = Array.from({ length: 40 }, (_, i) => [1_700_000_040 - (39 - i) * 60, 1, 1.2, 0.9, 1.1, 5]);
  const v = makeViews(link, { now: () => now, bars: async () => bars, quote: () => quote, digits: () => 5, spec: () => ({ digits: 5 }), symbols: () => ["EURUSD", "GBPUSD"] });
  await v.views(false);
  assert.deepEqual(link.sent.map((m) => m.k), ["symbols", "bars"]);
  v.onQuote({ ...quote, bid: 1.3 });
  await v.views(false);
  await v.views(false);
  const barMsgs = link.sent.filter((m) => m.k === "bar");
  assert.equal(barMsgs.length, 1);
  assert.equal(barMsgs[0].bar[0], 1_700_000_100 - (1_700_000_100 % 60));
  assert.deepEqual(barMsgs[0].prev, bars.at(-1));
  quote = { ...quote, bid: 1.31 };
  await v.views(false);
  assert.equal(link.sent.filter((m) => m.k === "bar").length, 2);
});

test("a 70000-character thread loses its oldest messages, never its last", () => {
  const msgs = Array.from({ length: 14 }, (_, i) => ({ id: String(i), who: "me", text: "x".repeat(5000) }));
  const t = trimThread({ thread: "tovik", msgs });
  assert.ok(JSON.stringify(t).length <= 60000);
  assert.equal(t.msgs.at(-1).id, "13");
  const one = trimThread({ thread: "tovik", msgs: [{ id: "only", text: "y".repeat(70000) }] });
  assert.equal(one.msgs.length, 1);
});

test("studies: the forming bar folded in, errors kept per item, the 20 s wait, and the cut to 150 points", async () => {
  let now = 1000;
  const raw = Array.from({ length: 400 }, (_, i) => [60 * (i + 1), 1, 2, 0.5, 1 + i / 1000, 5]);
  const link = fakeLink({ tab: "chart", sym: "EURUSD", tf: "M1", inds: ["tbig", "tboom", "sma"] });
  const seen = [];
  const study = (id, rows) => {
    seen.push(rows.length);
    if (id === "tboom") throw new Error("no data");
    if (id !== "tbig") return null;
    const v = rows.map((r) => r[4] * Math.PI);
    return { id, name: "Big", kind: "pane", t0: rows[0][0], lines: Array.from({ length: 9 }, () => ({ c: "#fff", v })), hist: v, guides: [1] };
  };
  const v = makeViews(link, { now: () => now, bars: async () => raw, quote: () => null, digits: () => 5, spec: () => null, symbols: () => [], study });
  await v.views(true);
  const msgs = link.sent.filter((m) => m.k === "studies");
  assert.equal(msgs.length, 1);
  const [big, boom] = msgs[0].list;
  assert.deepEqual(boom, { id: "tboom", error: "no data" });
  assert.equal(msgs[0].list.length, 2, "a study that is neither own nor custom gives nothing");
  assert.equal(big.lines[0].v.length, 150);
  assert.equal(big.hist.length, 150);
  assert.equal(big.t0, raw[250][0]);
  assert.equal(big.lines[0].v.at(-1), raw.at(-1)[4] * Math.PI);
  // The same forming bar within 20 s sends nothing more; after 20 s it goes again.
  now += 19999;
  await v.views(false);
  assert.equal(link.sent.filter((m) => m.k === "studies").length, 1);
  now += 1;
  v.onQuote({ symbol: "EURUSD", bid: 1.5, time_msc: (raw.at(-1)[0] + 1) * 1000 });
  await v.views(false);
  assert.equal(link.sent.filter((m) => m.k === "studies").length, 2);
  assert.equal(seen.at(-1), 400, "a tick in the last bar replaces it");
  // Fewer than 20 rows: nothing.
  const short = fakeLink({ tab: "chart", sym: "EURUSD", tf: "M1", inds: ["tbig"] });
  await makeViews(short, { now: () => now, bars: async () => raw.slice(0, 19), quote: () => null, digits: () => 5, spec: () => null, symbols: () => [], study }).views(true);
  assert.equal(short.sent.some((m) => m.k === "studies"), false);
  // A small list is sent whole.
  const small = fakeLink({ tab: "chart", sym: "EURUSD", tf: "M1", inds: ["tbig"] });
  await makeViews(small, { now: () => now, bars: async () => raw.slice(0, 100), quote: () => null, digits: () => 5, spec: () => null, symbols: () => [], study }).views(true);
  assert.equal(small.sent.find((m) => m.k === "studies").list[0].lines[0].v.length, 100);
});

test("rig, library and trades views: sent when changed, a missing rig gone, a failing one with its error", async () => {
  const deals = [
    { t: 10, s: "EURUSD", pnl: 1 },
    { t: 11, s: "GBPUSD", pnl: 2 },
  ];
  let page = { id: "r1", name: "Trend", running: true };
  const rig = async (id) => {
    if (id === "boom") throw new Error("the rig page broke");
    return id === "r1" ? page : null;
  };
  const link = fakeLink({ tab: "rig", rig: "r1", sym: "EURUSD", trades: true });
  const v = makeViews(link, { now: () => 0, bars: async () => [], quote: () => null, digits: () => 5, spec: () => null, symbols: () => [], history: () => deals, rig, lib: (sid) => ({ strategies: [{ id: "s1" }], strategy: sid ? { id: sid } : undefined }) });
  await v.views(false);
  await v.views(false);
  const of = (k) => link.sent.filter((m) => m.k === k);
  assert.deepEqual(of("rig").map(({ key, ...m }) => m), [{ k: "rig", ...page }]);
  assert.deepEqual(of("trades")[0].deals, [deals[0]]);
  assert.equal(of("trades").length, 1);
  deals.push({ t: 12, s: "EURUSD", pnl: 3 });
  page = { ...page, running: false };
  await v.views(false);
  assert.equal(of("trades").length, 2);
  assert.equal(of("rig").at(-1).running, false);
  for (const [id, want] of [
    ["gone1", { id: "gone1", gone: true }],
    ["boom", { id: "boom", error: "the rig page broke" }],
  ]) {
    link.view = { tab: "rig", rig: id };
    await v.views(false);
    const { k, key, ...m } = of("rig").at(-1);
    assert.deepEqual(m, want);
  }
  link.view = { tab: "library", strat: "s1" };
  await v.views(false);
  await v.views(false);
  assert.equal(of("lib").length, 1);
  assert.deepEqual(of("lib")[0].strategy, { id: "s1" });
});

test("an answer as plain text, its steps and pictures", () => {
  const table = [
    ["<p>Hello <b>EURUSD</b> is at <code>1.1</code></p><p>Next</p>", "Hello **EURUSD** is at `1.1`\nNext"],
    ["<ul><li>one</li><li>two</li></ul>", "• one\n• two"],
    ['<p class="rev">  checked   the   stop </p><p>Go</p>', "[[rev]] checked the stop\n\nGo"],
    ["a<br>b <details><summary>x</summary>hidden</details><script>x()</script>", "a\nb"],
    ["&lt;tag&gt; &amp;lt; &quot;q&quot; &#39;a&#39;&nbsp;b", "<tag> &lt; \"q\" 'a' b"],
    ["<h2>Title</h2>\n\n\n\n<p>text   </p>", "Title\n\ntext"],
  ];
  for (const [html, want] of table) assert.equal(plainText(html), want, html);
  assert.deepEqual(answerSteps([{ title: "<b>Read</b> bars", error: false }, { title: "Order", error: "refused" }]), [
    { t: "**Read** bars", err: false },
    { t: "Order", err: true },
  ]);
  const jpg = (n) => "data:image/jpeg;base64," + "A".repeat(n);
  const pics = answerPics([{ src: jpg(10), cap: "one" }, { src: jpg(70000), cap: "big" }, { src: jpg(10), cap: "two &amp; three" }, { src: "https://x/y.jpg", cap: "remote" }, { src: jpg(10), cap: "four" }]);
  assert.deepEqual(pics.map((p) => p.cap), ["two   three", "four"]);
});

test("threads: the assistant's answers as plain text with their steps, an agent's chat, a rig's page", () => {
  const msgs = [
    { id: "m1", who: "me", html: "<p>hi</p>", text: "hi" },
    { id: "m2", who: "tovik", html: "<p>Bought <b>0.1</b></p><ul><li>a</li><li>b</li></ul>", text: "Bought 0.1ab", steps: [{ name: "place_order", ok: false }], pics: [] },
  ];
  // The chat module's own thread builder calls the hooks per answer.
  const chat = { thread: ({ steps, pics }) => ({ thread: "tovik", id: "c1", busy: false, queued: 0, msgs: msgs.map((m) => ({ id: m.id, who: m.who, text: m.text, ev: null, ...(m.who === "tovik" ? { steps: steps(m), pics: pics(m) } : {}) })) }) };
  const t = tovikThread(chat);
  assert.deepEqual(t.msgs.map((m) => m.text), ["hi", "Bought **0.1**\n\n• a\n• b"]);
  assert.deepEqual(t.msgs[1].steps, [{ t: "place_order", err: true }]);

  const agent = { id: "ab_1", name: "Goldie", goal: "trade gold", level: "confirm", running: false, why: "Paused from your phone.", symbols: ["XAUUSD"], chat: [{ at: 5, who: "me", md: "why?" }, { at: 6, who: "wake", md: "Checked.", orders: ["buy 0.1 XAUUSD"] }], mem: [{ at: 3, type: "rule", text: "no Fridays", by: "you" }] };
  const a = agentThread(agent, true);
  assert.deepEqual(a.msgs, [
    { id: "ab_1-5", who: "me", wake: false, text: "why?", orders: [] },
    { id: "ab_1-6", who: "tovik", wake: true, text: "Checked.", orders: ["buy 0.1 XAUUSD"] },
  ]);
  const page = rigPage(agent, { busy: false });
  assert.deepEqual([page.levelName, page.state, page.lastAt, page.notes[0].text, page.model], ["Ask first", "Paused from your phone.", 6, "no Fridays", "auto"]);
  assert.equal(rigPage(null), null);
});

test("the program's own studies as phone items: ribbon, zones, cone and series of 300 points", async () => {
  const { OWN, REGIME_COLORS } = await import("../../../ui/markets/src/chart/own-studies.js");
  const { ownStudyItem } = await import("../../../ui/markets/src/phone/studies.js");
  const rows = Array.from({ length: 400 }, (_, i) => [60 * (i + 1), 1 + Math.sin(i / 9) / 50, 1.012 + Math.sin(i / 9) / 50 + (i % 7) / 1000, 0.988 + Math.sin(i / 9) / 50 - (i % 5) / 1000, 1 + Math.sin(i / 8) / 50, 5]);
  const items = Object.fromEntries(Object.keys(OWN).map((id) => [id, ownStudyItem(id, rows, OWN, REGIME_COLORS)]));
  assert.equal(items.tregime.ribbon.v.length, 300);
  assert.equal(items.tregime.ribbon.v.every((x) => x >= -1 && x < items.tregime.ribbon.names.length), true);
  assert.ok(items.tmagnet.zones.length <= 8);
  for (const it of Object.values(items)) assert.equal(it.t0, rows[100][0]);
  for (const it of [items.tthrust, items.tbudget]) for (const l of it.lines) assert.equal(l.v.length, 300);
  assert.ok(items.tthrust.lines[0].v.filter((x) => x !== null).every((x) => String(Math.abs(x)).replace(/^0\.0*|\./g, "").length <= 7));
  assert.equal(ownStudyItem("sma", rows, OWN, REGIME_COLORS), null);
});
