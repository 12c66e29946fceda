// The Risk page, the History tab and the Journal in a plain browser against the real host and
// paper desk on the sample market: rules saved reach the desk, a bad window saves nothing, Reset
// sends the rules and the calendar again, refusals in the gate log; trades made through POST
// "/api/desk" in both lists, the CSV of the filter, tags and notes across a reload, and a history
// longer than the desk state's 200 trades.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { booted, openApp } from "./harness.mjs";
import { ready, savedAccountFolder, toastSeen } from "./trading_kit.mjs";

const until = async (check, what, timeout = 10000) => {
  const t0 = Date.now();
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() - t0 > timeout) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

// The page's own POST "/api/desk", as any script of the page would send it.
const desk = (page, body) =>
  page.evaluate(async (b) => {
    const r = await fetch("/api/desk", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(b) });
    return r.json();
  }, body);
const deskLimits = (page) => page.evaluate(async () => (await (await fetch("/api/account")).json()).limits);
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(`tovik.markets.${k}`)), key);
const go = (page, id) => page.evaluate(async (p) => (await import("/src/store.js")).emit("go", p), id);

// Opens `n` buys and closes them in one command, then waits for the page's state to count them.
async function closedTrades(page, n, symbol = "EURUSD") {
  const before = await page.evaluate(() => window.__S.account.history_total);
  const out = await page.evaluate(
    async ([count, sym]) => {
      const post = async (b) => (await fetch("/api/desk", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(b) })).json();
      const tickets = [];
      for (let i = 0; i < count; i++) {
        const r = await post({ cmd: "order", symbol: sym, side: "buy", kind: "market", volume: 0.01, sl: null, tp: null });
        if (r.decision !== "approved") return JSON.stringify(r);
        tickets.push(r.ticket);
      }
      return (await post({ cmd: "close_all", tickets })).ok === true ? "" : "close_all refused";
    },
    [n, symbol],
  );
  assert.equal(out, "");
  await page.waitForFunction((want) => window.__S.account.history_total === want, before + n, { timeout: 15000 });
}

describe("risk page, history and journal", () => {
  let app;
  let page;
  let seeded;
  const posted = [];
  before(async () => {
    seeded = savedAccountFolder(250);
    app = await openApp({ hostOptions: { env: { TOVIK_MARKETS_DATA: seeded } }, contextOptions: { viewport: { width: 1480, height: 920 }, acceptDownloads: true } });
    page = app.page;
    page.on("request", (r) => {
      if (r.method() === "POST" && new URL(r.url()).pathname === "/api/desk") posted.push(JSON.parse(r.postData() || "null"));
    });
    await ready(page);
  });
  after(async () => {
    if (app) await app.close();
    if (seeded) rmSync(seeded, { recursive: true, force: true });
  });

  test("past the state's 200 trades the CSV of All and the Journal read the desk's whole history", async () => {
    await page.waitForFunction(() => window.__S.account.history_total === 250);
    assert.equal(await page.evaluate(() => window.__S.account.history.length), 200);
    await page.locator("[data-tab=history]").click();
    await until(async () => (await page.locator("#apBody .tf-count").textContent()) === "250 trades", "the count of all trades");
    const [file] = await Promise.all([page.waitForEvent("download"), page.locator("[data-act=csv]").click()]);
    const lines = readFileSync(await file.path(), "utf8").trim().split("\n");
    assert.equal(lines.length, 251);
    assert.equal(new Set(lines.slice(1).map((l) => l.split(",")[0])).size, 250);
    assert.equal(await page.locator("#apBody tbody tr").count(), 100);
    assert.equal(await page.locator(".ap-foot .muted").textContent(), "150 not shown");
    await page.locator("[data-act=histMore]").click();
    assert.equal(await page.locator("#apBody tbody tr").count(), 200);
    await page.locator("[data-tab=positions]").click();
    await go(page, "journal");
    await until(async () => (await page.locator(".jt-tiles").textContent()).includes("Trades250"), "the journal's count");
    assert.match(await page.locator(".jt-tiles [data-tile=exp]").textContent(), /^Expectancy\+0\.50R$/);
    await page.locator(".jv-tab", { hasText: "Review" }).click();
    await page.locator(".jr-profile").waitFor();
    assert.match(await page.locator(".jr-profile").textContent(), /Trades250 · 166 wins/);
  });

  test("the switch turns the rules on and the gate gets them; a saved field reaches the desk", async () => {
    await go(page, "risk");
    await page.locator("#rkOn").waitFor();
    assert.equal(await page.locator("#rkOn").isChecked(), false);
    assert.equal(await page.locator("#rkOffNote").isVisible(), true);
    await page.locator("#rkOn").check();
    await toastSeen(page, "Your risk rules are on.");
    assert.equal(await page.locator("#rkOnText").textContent(), "checked on every order");
    await page.locator('[data-f="lots"]').fill("2");
    await page.locator('[data-f="windows"]').fill("07:00-07:15, 13:25 - 13:40");
    await page.locator('[data-f="windows"]').press("Tab");
    await toastSeen(page, "Limits saved. The risk gate uses them from now on.");
    const saved = await stored(page, "limits");
    assert.equal(saved.lots, 2);
    assert.deepEqual(saved.windows, [[420, 435], [805, 820]]);
    const got = await until(async () => {
      const l = await deskLimits(page);
      return l && l.lots === 2 && l.windows.length === 2 && l;
    }, "the desk's limits");
    for (const k of ["risk", "lots", "pos", "daily", "dd", "news", "pack", "sl", "cool", "streak", "trades"]) assert.equal(got[k], saved[k], k);
    assert.deepEqual(got.windows, saved.windows);
  });

  test("a bad window saves nothing", async () => {
    const was = await stored(page, "limits");
    await page.locator('[data-f="windows"]').fill("24:00-01:00");
    await page.locator('[data-f="windows"]').press("Tab");
    await toastSeen(page, "No-trade windows: write them like 07:00-07:15, 13:25-13:40 (UTC).");
    assert.deepEqual(await stored(page, "limits"), was);
    await page.locator('[data-f="windows"]').fill("07:00-07:15, 13:25-13:40");
    await page.locator('[data-f="windows"]').press("Tab");
    await toastSeen(page, "Limits saved.");
  });

  test("a refusal is listed under Refused with you; the health tiles follow the rules", async () => {
    const r = await desk(page, { cmd: "order", symbol: "EURUSD", side: "buy", kind: "market", volume: 0.5, sl: null, tp: null, comment: "ticket" });
    assert.equal(r.decision, "rejected");
    await page.locator("#rkLogFilter [data-log=refused]").click();
    const row = page.locator("#rkLog tbody tr").first();
    await row.waitFor();
    const cells = await row.locator("td").allTextContents();
    assert.equal(cells[1], "you");
    assert.equal(cells[3], "rejected");
    assert.match(cells[4], /stop/i);
    await page.locator("#rkLogFilter [data-log=approved]").click();
    assert.equal(await page.locator("#rkLog tbody tr.refused").count(), 0);
    const pos = await page.locator('[data-tile="pos"] .rk-s').textContent();
    assert.equal(pos, "of 10 allowed");
    assert.match(await page.locator('[data-tile="daily"] .rk-s').textContent(), /^of 300\.00 · \d+% used$/);
    assert.equal(await page.locator('[data-tile="gate"] .rk-v').textContent(), "Accepting orders");
  });

  test("Stop all blocks new orders until Resume on the page", async () => {
    await page.locator(".rk-acts [data-act=stopAll]").click();
    await page.locator(".dlg .dlg-buttons button", { hasText: "Stop all" }).click();
    await page.locator('[data-tile="gate"] .rk-v', { hasText: "Stop all is on" }).waitFor();
    assert.equal(await page.locator('[data-tile="gate"] .rk-s').textContent(), "New orders are blocked until you resume.");
    await page.locator("#rkResumeHead").click();
    await toastSeen(page, "Trading resumed.");
    await page.locator('[data-tile="gate"] .rk-v', { hasText: "Accepting orders" }).waitFor();
    assert.equal(await page.locator("#rkResumeHead").isHidden(), true);
  });

  test("Reset sends the rules and the calendar again", async () => {
    await page.evaluate(() => localStorage.setItem("tovik.markets.calendar", JSON.stringify([{ id: "ab12cd34", name: "US CPI", time: 1767270600, impact: 3 }])));
    posted.length = 0;
    await page.locator("[data-act=reset]").click();
    await page.locator("#rkBalance").fill("25000");
    await page.locator(".dlg .dlg-buttons button", { hasText: "Reset" }).click();
    await toastSeen(page, "Demo account reset to 25,000.00.");
    await until(() => posted.some((b) => b.cmd === "calendar"), "the calendar after the reset");
    const cmds = posted.map((b) => b.cmd);
    assert.deepEqual(cmds.slice(cmds.indexOf("reset")), ["reset", "limits", "calendar"]);
    assert.deepEqual(posted.find((b) => b.cmd === "calendar").events, [{ name: "US CPI", time: 1767270600 }]);
    const saved = await stored(page, "limits");
    const got = await until(async () => {
      const l = await deskLimits(page);
      return l && l.lots === saved.lots && l.windows.length === 2 && l;
    }, "the desk's limits after the reset");
    assert.deepEqual(got.windows, saved.windows);
    await page.waitForFunction(() => window.__S.account.balance === 25000);
  });

  test("trades made through the desk show in the History tab and the Journal; the CSV holds the filtered ones", async () => {
    // The rules are off so bare market orders pass.
    await page.locator("#rkOn").uncheck();
    await toastSeen(page, "Risk rules off.");
    await closedTrades(page, 2, "EURUSD");
    await closedTrades(page, 1, "GBPUSD");
    await go(page, "markets");
    await page.locator("[data-tab=history]").click();
    await page.locator("#apBody tbody tr").nth(2).waitFor();
    assert.match(await page.locator("#apTabs [data-tab=history]").textContent(), /^History 3$/);
    assert.equal(await page.locator("#apBody tbody tr").count(), 3);
    const heads = await page.locator("#apBody thead th").allTextContents();
    assert.deepEqual(heads, ["Closed (UTC)", "Symbol", "Side", "Lots", "Entry", "Exit", "Why", "Held", "R", "MAE", "MFE", "P/L", "By"]);
    assert.equal(await page.locator("#apBody tbody tr td").nth(6).textContent(), "closed");
    assert.equal(await page.locator("#apBody .tf-count").textContent(), "3 trades");

    // The chart's symbol only: the CSV holds exactly those trades.
    await page.locator('[data-tf=hist][data-sym=chart]').click();
    await until(async () => (await page.locator("#apBody tbody tr").count()) === 2, "the filtered rows");
    assert.equal(await page.locator("#apBody .tf-count").textContent(), "2 of 3");
    const [file] = await Promise.all([page.waitForEvent("download"), page.locator("[data-act=csv]").click()]);
    assert.match(file.suggestedFilename(), /^tovik-history-\d{4}-\d{2}-\d{2}\.csv$/);
    const lines = readFileSync(await file.path(), "utf8").trim().split("\n");
    assert.equal(lines[0], "ticket,symbol,side,volume,entry,exit,open_utc,close_utc,pnl,r,mae_r,mfe_r,reason,by");
    assert.equal(lines.length, 3);
    assert.ok(lines.slice(1).every((l) => l.split(",")[1] === "EURUSD"));

    await go(page, "journal");
    await page.locator(".jv-tab", { hasText: "Trades" }).click();
    await until(async () => (await page.locator(".jt-list .jt-item").count()) >= 1, "the journal's list");
    // Groups hold their trades once opened, so every trade is listed once.
    for (const g of await page.locator(".jt-list > .jt-group > summary").all()) await g.click();
    await until(async () => (await page.locator(".jt-list .jt-trade").count()) === 3, "every trade listed");
    assert.match(await page.locator(".jt-tiles").textContent(), /Trades3/);
    // The Journal's own CSV holds the trades of its filter: all three here.
    const [all] = await Promise.all([page.waitForEvent("download"), page.locator(".jt .jt-csv").click()]);
    const rows = readFileSync(await all.path(), "utf8").trim().split("\n");
    assert.equal(rows[0], lines[0]);
    assert.deepEqual(rows.slice(1).map((l) => l.split(",")[1]).sort(), ["EURUSD", "EURUSD", "GBPUSD"]);
  });

  test("a tag and a note survive a reload", async () => {
    const first = page.locator(".jt-list > .jt-trade").first();
    await first.locator("summary").click();
    await first.locator("[data-tag=news]").click();
    await first.locator("textarea.jt-note").fill("Entered <b>late</b> on the news");
    const key = await first.getAttribute("data-trade");
    await until(async () => {
      const n = await stored(page, "tradeNotes");
      return n && n[key] && n[key].text === "Entered <b>late</b> on the news" && n[key].tags.includes("news");
    }, "the stored note");
    await page.reload();
    // The page comes back on the journal, so the panel under the charts stays hidden.
    await booted(page);
    await page.evaluate(async () => {
      window.__S = (await import("/src/store.js")).S;
    });
    await page.waitForFunction(() => window.__S.account !== null);
    await page.locator(`.jt-trade[data-trade="${key}"]`).waitFor();
    const again = page.locator(`.jt-trade[data-trade="${key}"]`);
    assert.equal(await again.locator(".jt-tag").first().textContent(), "news");
    await again.locator("summary").click();
    assert.equal(await again.locator("textarea.jt-note").inputValue(), "Entered <b>late</b> on the news");
    assert.equal(await again.locator("[data-tag=news]").getAttribute("class"), "tf-btn on");
    // The tag filter keeps only single trades with that tag.
    await page.locator("[data-jtag=news]").click();
    assert.equal(await page.locator(".jt-list .jt-trade").count(), 1);
  });
});
