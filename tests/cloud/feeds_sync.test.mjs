// Two hosts signed in to one account on one fake cloud, each with its page in Chromium: cloud sync
// keeps their data in step, and a trade published from one is copied onto the other's paper desk
// at the follower's level, through its gate.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "../e2e/harness.mjs";
import { ready, toastSeen } from "../e2e/trading_kit.mjs";
import { signedInPage, startPair, until } from "./pair.mjs";

let a;
let b;
let browser;
let pageA;
let pageB;
const problems = [];
const FEED = "dev-gold";

before(async () => {
  const launched = launchBrowser();
  a = await startPair();
  [b, browser] = await Promise.all([startPair({ gateway: a.cloud.url, site: a.cloud.url }), launched]);
  [{ page: pageA }, { page: pageB }] = await Promise.all([signedInPage(a, browser, problems), signedInPage(b, browser, problems)]);
  await Promise.all([ready(pageA), ready(pageB)]);
  // The pages' first scheduled sync comes 6 s after their parts start, with sync still off; the
  // next is minutes away, so only the runs of the tests touch the cloud.
  const firstTickDone = () => performance.now() > performance.getEntriesByName("tovik:ready")[0].startTime + 6500;
  await Promise.all([pageA.waitForFunction(firstTickDone, null, { timeout: 20000 }), pageB.waitForFunction(firstTickDone, null, { timeout: 20000 })]);
});
after(async () => {
  await browser?.close().catch(() => {});
  await b?.stop();
  await a?.stop();
});

// A run of the page's own timer may be going: it is waited for, so this run does the work.
const runSync = (page) =>
  page.evaluate(async () => {
    const { cloudSync } = await import("/src/sync/start.js");
    while (cloudSync.running) await new Promise((r) => setTimeout(r, 50));
    return cloudSync.run();
  });
const setKey = (page, key, value) => page.evaluate(async ([k, v]) => (await import("/src/store.js")).store.set(k, v), [key, value]);
// The page keeps its strategy list in memory as well as in the store.
const setStrategies = (page, list) =>
  page.evaluate(async (l) => {
    const { S, store } = await import("/src/store.js");
    S.strategies = l;
    store.set("strategies", l);
  }, list);
const getKey = (page, key) => page.evaluate(async (k) => (await import("/src/store.js")).store.get(k, null), key);
const syncLog = (kind, method) => a.cloud.log.filter((r) => r.path === `/api/markets/sync/${kind}` && (!method || r.method === method));

describe("cloud sync", () => {
  test("the account menu turns it on; two PCs converge; a conflict retries once", async () => {
    const strat = (id, updated) => ({ id, name: id, source: "// " + id, updated });
    await setStrategies(pageA, [strat("s-a", 5)]);
    await pageA.click("#signChip");
    const row = pageA.locator(".sync-row");
    assert.equal(await row.locator(".sync-state").innerText(), "Off: strategies, layouts and notes stay on this PC");
    await row.locator("button", { hasText: "Turn on" }).click();
    await toastSeen(pageA, "Cloud sync is on.");
    assert.equal(await getKey(pageA, "cloudSync"), true);

    await setKey(pageB, "cloudSync", true);
    await setKey(pageB, "workspaces", { desk: { at: 7, layout: "2" } });
    const s = await runSync(pageB);
    assert.deepEqual([s.ok, s.error], [true, null]);
    assert.deepEqual((await getKey(pageB, "strategies")).map((x) => x.id), ["s-a"]);
    const puts = syncLog("strategies", "PUT").length;
    await runSync(pageA);
    assert.deepEqual(await getKey(pageA, "workspaces"), { desk: { at: 7, layout: "2" } });
    assert.equal(syncLog("strategies", "PUT").length, puts, "in step: nothing written again");

    // Another PC wrote between this read and write: the run reads again and writes once more.
    await setStrategies(pageB, [...(await getKey(pageB, "strategies")), strat("s-b", 9)]);
    a.cloud.script("PUT /api/markets/sync/strategies", { status: 409, json: { ok: false, error: "stale revision" } });
    const before = syncLog("strategies", "PUT").length;
    assert.equal((await runSync(pageB)).ok, true);
    assert.equal(syncLog("strategies", "PUT").length - before, 2, "the refused write and the one after the second read");
    await runSync(pageA);
    assert.deepEqual((await getKey(pageA, "strategies")).map((x) => x.id).sort(), ["s-a", "s-b"]);

    // Memory notes stay out while another project is active.
    await setKey(pageB, "project", "other");
    const mem = syncLog("memory").length;
    await runSync(pageB);
    assert.equal(syncLog("memory").length, mem);
    await setKey(pageB, "project", "default");

    await pageB.evaluate(async () => (window.__cs = (await import("/src/sync/start.js")).cloudSync) && true);
    await pageB.waitForFunction(() => !window.__cs.running);
    await pageB.click("#signChip");
    assert.match(await pageB.locator(".sync-row .sync-state").innerText(), /^Last synced \d\d:\d\d$/);
    // The button's states while the run goes, however short it is.
    await pageB.evaluate(() => {
      window.__states = [];
      new MutationObserver(() => {
        const btn = document.querySelector(".sync-row button");
        if (btn) window.__states.push(`${btn.disabled ? "disabled" : "enabled"} ${btn.textContent}`);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await pageB.locator(".sync-row button").click();
    // Disabled while it runs, then the popup again with the button back.
    await pageB.waitForFunction(() => {
      const s = window.__states;
      const busy = s.indexOf("disabled Syncing…");
      return busy >= 0 && s.lastIndexOf("enabled Sync now") > busy;
    });
  });
});

describe("trade feeds", () => {
  const feeds = (page) => page.evaluate(async () => (window.__feeds = (await import("/src/feeds/start.js")).feeds) && true);
  const fake = async (body) => (await fetch(`${a.cloud.url}/__fake/feeds`, { method: body ? "POST" : "GET", body: body ? JSON.stringify(body) : undefined })).json();
  const deskState = (page) => page.evaluate(async () => (await import("/src/trading/trade.js")).trade.desk({ cmd: "state" }, true));
  const buyOnA = () =>
    pageA.evaluate(async () => {
      const { S } = await import("/src/store.js");
      const { trade } = await import("/src/trading/trade.js");
      const q = S.quotes.get("EURUSD");
      return trade.desk({ cmd: "order", requester: "human", symbol: "EURUSD", side: "buy", kind: "market", volume: 0.1, sl: Number((q.ask - 0.002).toFixed(5)), tp: null }, true);
    });
  const opens = async () => ((await fake()).events[FEED] || []).filter((e) => e.kind === "open");
  const lines = (page) => page.evaluate((f) => window.__feeds.logOf(f).map((l) => l.line), FEED);

  test("a paper trade published on A reaches B as a proposal at Ideas only and a position on Auto", async () => {
    await feeds(pageA);
    await feeds(pageB);
    await fake({ op: "feed", feed: { id: FEED, name: "Dev <b>gold</b>", desc: "<img src=x onerror=alert(1)>", markets: ["EURUSD"] } });
    assert.deepEqual(await pageA.evaluate((f) => window.__feeds.startPublishing(f, "Dev gold", "", false), FEED), { ok: true });
    assert.deepEqual(await pageB.evaluate((f) => window.__feeds.follow(f, { level: "suggest" }), FEED), { ok: true });

    const placed = await buyOnA();
    assert.equal(placed.decision, "approved", JSON.stringify(placed));
    await until(async () => (await opens()).length === 1, 15000);
    const [ev] = await opens();
    assert.equal(ev.ticket, placed.ticket);
    await pageB.evaluate((f) => window.__feeds.poll(f), FEED);
    const st = await deskState(pageB);
    assert.equal(st.positions.length, 0);
    const proposal = st.proposals.find((p) => p.requester === `worker:fd_${FEED}`);
    assert.ok(proposal, JSON.stringify(st.proposals));
    assert.match((await lines(pageB))[0], /^buy [\d.]+ EURUSD, stop \d\.\d+: waiting for you on the Rigs page/);

    assert.deepEqual(await pageB.evaluate((f) => window.__feeds.follow(f, { level: "mandate", symbols: "EURUSD", risk: 0.5 }), FEED), { ok: true });
    await buyOnA();
    await until(async () => (await opens()).length === 2, 15000);
    await pageB.evaluate((f) => window.__feeds.poll(f), FEED);
    const after = await deskState(pageB);
    const copy = after.positions.find((p) => p.requester === `worker:fd_${FEED}`);
    assert.ok(copy, `${JSON.stringify(await lines(pageB))}`);
    assert.equal(copy.comment, `feed ${FEED} #${(await opens())[1].ticket}`);
    assert.match((await lines(pageB))[0], /^buy EURUSD placed on Auto/);
    // The gate log, newest first: B's own gate decided the copy.
    const decided = after.log.find((g) => g.requester === `worker:fd_${FEED}` && g.ticket === copy.ticket);
    assert.equal(decided && decided.result, "approved");

    // An event that comes 121 s late leaves its line and nothing on the desk.
    await fake({ op: "event", feed: FEED, ev: { kind: "open", ticket: 999, symbol: "EURUSD", base: "EURUSD", side: "buy", entry: 1.1, sl: 1.098, tp: null, risk_pct: 0.5 }, at: Date.now() - 121000 });
    await pageB.evaluate((f) => window.__feeds.poll(f), FEED);
    assert.equal((await lines(pageB))[0], "open EURUSD: it came in 2 min late, after the price moved: not copied");
    assert.equal((await deskState(pageB)).positions.length, after.positions.length);
  });

  test("the Feeds page renders each tab from the feed data, outside text as text", async () => {
    await pageB.evaluate(async () => (await import("/src/app/nav.js")).go("feeds"));
    await pageB.evaluate(() => window.__feeds.refresh());
    const card = pageB.locator(`#feedsBody .fd-card[data-feed="${FEED}"]`);
    await card.waitFor();
    assert.equal(await card.locator("h3").innerText(), "Dev <b>gold</b>");
    assert.match(await card.innerText(), /Copying at Auto, 0\.5% risk a trade on EURUSD/);
    assert.match(await card.locator(".fd-log").innerText(), /placed on Auto/);
    assert.equal(await pageB.locator("#feedsBody img").count(), 0);

    // Auto asks first for the markets and limits.
    await fake({ op: "feed", feed: { id: "tovik-fx", name: "FX", markets: ["EURUSD", "GBPUSD"] } });
    await pageB.evaluate(() => window.__feeds.refresh());
    const fx = pageB.locator('#feedsBody .fd-card[data-feed="tovik-fx"]');
    await fx.locator('select[data-f="level"]').selectOption("mandate");
    await fx.locator('[data-act="follow"]').click();
    await pageB.locator(".dlg-title", { hasText: "Copy FX on Auto?" }).waitFor();
    assert.equal(await pageB.locator('.dlg [data-d="symbols"]').inputValue(), "EURUSD, GBPUSD");
    await pageB.fill('.dlg [data-d="trades"]', "4");
    await pageB.click(".dlg button:has-text('Copy on Auto')");
    await toastSeen(pageB, "Copying. New trades come to you at Auto.");
    const rec = await pageB.evaluate(() => window.__feeds.follows()["tovik-fx"]);
    assert.deepEqual([rec.level, rec.symbols, rec.trades], ["mandate", ["EURUSD", "GBPUSD"], 4]);
    await fx.locator("text=Copying at Auto, 0.5% risk a trade on EURUSD, GBPUSD").waitFor();

    await pageB.click('#feedsBody [data-tab="account"]');
    const name = pageB.locator('#feedsBody [data-form="name"]');
    await name.fill("Tova <i>T</i>");
    // A background refresh while the field has the focus leaves the field alone.
    const same = await name.elementHandle();
    await pageB.evaluate(() => window.__feeds.refresh());
    assert.equal(await same.evaluate((el) => el.isConnected), true);
    await pageB.locator('#feedsBody [data-form="about"]').fill("Swing trades");
    await pageB.click('#feedsBody [data-act="apply"]');
    await toastSeen(pageB, "Sent. Tovik reviews it and the answer shows here.");
    await pageB.locator("#feedsBody", { hasText: "Waiting for Tovik" }).waitFor();

    await fake({ op: "application", status: "approved", message: "<img src=x onerror=alert(2)>" });
    await fake({ op: "request", nick: "<b>Ann</b>", note: "Hi" });
    await pageB.evaluate(() => window.__feeds.refresh());
    await toastSeen(pageB, 'Tovik approved your account: people can now ask to follow it. Tovik says: "<img src=x onerror=alert(2)>"');
    const tab = pageB.locator('#feedsBody [data-tab="followers"]');
    assert.match(await tab.innerText(), /Followers\s*1/);
    await tab.click();
    await pageB.locator("#feedsBody li", { hasText: "<b>Ann</b>" }).waitFor();
    // A click a script makes up accepts nobody: its handler returns before any call.
    await pageB.evaluate(() => document.querySelector('#feedsBody [data-act="accept"]').click());
    await pageB.click('#feedsBody [data-act="accept"]');
    await toastSeen(pageB, "<b>Ann</b> now follows your account.");
    await pageB.locator("#feedsBody", { hasText: "Nobody is waiting. People ask from Discover." }).waitFor();
    assert.equal(a.cloud.log.filter((r) => r.path === "/api/markets/follow/decide").length, 1);
    assert.equal(await pageB.locator("#feedsBody img, #toasts img").count(), 0);
    assert.deepEqual(problems, []);
  });
});
