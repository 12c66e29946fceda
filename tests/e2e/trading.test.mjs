// Trading in a plain browser against the real host and paper desk on the sample market: hotkeys,
// the account panel, live P/L, position actions and their dialogs, Stop all, a reload, the
// hotkeys editor, and a desk that stops answering.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { openApp, tipText } from "./harness.mjs";
import { buyByKeys, positions, ready, toastSeen, untilPositions } from "./trading_kit.mjs";

describe("trading in the plain browser", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp();
    page = app.page;
    await ready(page);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("Shift+B arms and sends; in a text field it types a B and places nothing", async () => {
    await page.locator("#status").click();
    await page.keyboard.press("Shift+B");
    assert.equal(await page.evaluate(async () => (await import("/src/trading/trade.js")).trade.armed.side), "buy");
    await page.keyboard.press("Shift+B");
    await toastSeen(page, "Bought 0.10 EURUSD · stop");
    await untilPositions(page, 1);
    await page.evaluate(() => {
      const f = document.createElement("input");
      f.id = "typing";
      document.body.append(f);
    });
    await page.locator("#typing").focus();
    await page.keyboard.press("Shift+B");
    await page.keyboard.press("Shift+B");
    assert.equal(await page.locator("#typing").inputValue(), "BB");
    await page.waitForTimeout(600);
    assert.equal((await positions(page)).length, 1);
    await page.evaluate(() => document.getElementById("typing").remove());
  });

  test("the panel: counts, summary, columns, By, empty tabs, a row click shows the trade", async () => {
    await page.locator("#apBody tbody tr").first().waitFor();
    const tabs = await page.locator("#apTabs .ap-tab").allTextContents();
    assert.deepEqual(tabs, ["Positions 1", "Orders 0", "History 0", "Gate log 1", "Alerts 0", "Plugins 0"]);
    const sum = await page.locator("#apSum").textContent();
    assert.match(sum, /^Demo · sampleBalance 10,000\.00Equity [\d,.]+Open P\/L [+\u2212]?[\d.]+Today [+\u2212]?[\d.]+$/);
    assert.equal(await tipText(page.locator("#apSum .ap-si").nth(0)), "Tovik Demo: simulated fills on the quotes you see. No broker is involved.");
    const heads = await page.locator("#apBody thead th").allTextContents();
    assert.deepEqual(heads, ["Symbol", "Side", "Lots", "Entry", "Price", "Stop", "Target", "Pips", "R", "P/L", "Plan", "Opened", "By", ""]);
    const cells = await page.locator("#apBody tbody tr").first().locator("td").allTextContents();
    assert.equal(cells[0], "EURUSD");
    assert.equal(cells[1], "buy");
    assert.equal(cells[12], "You");
    assert.match(await page.locator(".ap-bar").textContent(), /^1 open · 0\.10 lots · /);

    const shown = page.evaluate(
      () =>
        new Promise(async (resolve) => {
          const { on } = await import("/src/store.js");
          const off = on("show", (symbol, time) => {
            off();
            resolve([symbol, time]);
          });
        }),
    );
    await page.locator("#apBody tbody tr td").first().click();
    const [symbol, time] = await shown;
    const [p] = await positions(page);
    assert.deepEqual([symbol, time], ["EURUSD", Math.floor(p.open_ms / 1000)]);

    await page.click("[data-tab=orders]");
    assert.equal(await page.locator("#apBody").textContent(), "No pending orders. Right-click the chart at a price to place a limit or stop order, or switch the trade box to Limit / Stop.");
    await page.click("[data-tab=alerts]");
    assert.equal(await page.locator("#apBody .ap-empty b").textContent(), "/alert 1.0850");
    await page.evaluate(async () => {
      const { S, store } = await import("/src/store.js");
      S.drawings = { EURUSD: [{ id: "al1", type: "alert", price: 1.2 }] };
      store.set("acctTab", "alerts");
      (await import("/src/trading/acct-panel.js")).renderPanel();
    });
    const removed = page.evaluate(
      () =>
        new Promise(async (resolve) => {
          const { on } = await import("/src/store.js");
          on("alert:remove", (symbol, id) => resolve([symbol, id]));
        }),
    );
    await page.click("#apBody [data-act=alertRemove]");
    assert.deepEqual(await removed, ["EURUSD", "al1"]);
    await page.evaluate(async () => {
      (await import("/src/store.js")).S.drawings = {};
    });
    await page.click("[data-tab=positions]");
  });

  test("the splitter resizes between 120 and 560, a double click resets 210, the header collapses", async () => {
    const height = () => page.locator("#acctPanel").evaluate((e) => e.getBoundingClientRect().height);
    assert.equal(Math.round(await height()), 210);
    const drag = async (dy) => {
      const box = await page.locator("#acctSplit").boundingBox();
      await page.mouse.move(box.x + 50, box.y + 2);
      await page.mouse.down();
      await page.mouse.move(box.x + 50, box.y + 2 + dy, { steps: 4 });
      await page.mouse.up();
    };
    await drag(-100);
    assert.equal(Math.round(await height()), 310);
    await drag(-900);
    assert.equal(Math.round(await height()), 560);
    await page.locator("#acctSplit").dblclick();
    assert.equal(Math.round(await height()), 210);
    await page.click("#acctPanel [data-act=collapse]");
    assert.equal(await page.locator("#apBody").isVisible(), false);
    await page.click("#acctPanel [data-act=collapse]");
    assert.equal(await page.locator("#apBody").isVisible(), true);
  });

  test("the chip's open P/L follows the feed while no desk state arrives", async () => {
    const seen = await page.evaluate(async () => {
      const { on } = await import("/src/store.js");
      let states = 0;
      const off = on("account", () => states++);
      const texts = new Set();
      const chip = document.getElementById("eqChip");
      const start = Date.now();
      while (Date.now() - start < 4000 && texts.size < 3) {
        texts.add(chip.textContent);
        await new Promise((r) => setTimeout(r, 150));
      }
      off();
      return { texts: [...texts], states };
    });
    assert.equal(seen.states, 0, "no desk state came in meanwhile");
    assert.ok(seen.texts.length >= 2, JSON.stringify(seen.texts));
    for (const t of seen.texts) assert.match(t, /^Demo · [\d,.]+ · [+\u2212]?[\d.]+$/);
  });

  test("half close, reverse and Stop all through their dialogs; then orders are refused until resume", async () => {
    await page.click("#apBody [data-act=posmenu]");
    await page.click(".menu-item:has-text('Close half (0.05 lots)')");
    await toastSeen(page, /^Closed 0\.05 EURUSD · /);
    await page.waitForFunction(() => window.__S.account.positions[0].volume === 0.05);

    await page.click("#apBody [data-act=posmenu]");
    await page.click(".menu-item:has-text('Reverse: close and open the other way')");
    const body = await page.locator(".dlg-body").textContent();
    assert.match(body, /^Close 0\.05 buy and open 0\.05 sell at market, stop \d\.\d{5} \(\d+\.\d pips\)\.The new order passes the risk gate like any other\. If the gate refuses it, you stay flat\.$/);
    assert.equal(await page.locator(".dlg-title").textContent(), "Reverse EURUSD");
    await page.click(".dlg-buttons .btn:has-text('Reverse to sell')");
    await toastSeen(page, "Reversed: now sell 0.05 EURUSD.");
    await page.waitForFunction(() => window.__S.account.positions.length === 1 && window.__S.account.positions[0].side === "sell");

    const stopped = page.evaluate(async () => (await import("/src/trading/trade.js")).trade.stopAll());
    await page.locator(".dlg-title", { hasText: "Stop all" }).waitFor();
    assert.equal(
      await page.locator(".dlg-body").textContent(),
      "Close 1 position, cancel 0 pending orders and pause every rig.New orders stay blocked until you resume on the Risk page. Demo account on sample data.",
    );
    await page.click(".dlg-buttons .btn:has-text('Stop all')");
    await stopped;
    await toastSeen(page, "Stopped: closed 1, cancelled 0. Trading is paused.");
    await page.locator("#apSum", { hasText: "Trading paused" }).waitFor();
    await buyByKeys(page);
    await toastSeen(page, "Stop all is on: resume first");
    assert.equal((await positions(page)).length, 0);
    const resumed = await page.evaluate(async () => (await import("/src/trading/trade.js")).trade.desk({ cmd: "resume" }));
    assert.equal(resumed.ok, true);
  });

  test("after an order a reload lists the position", async () => {
    await buyByKeys(page);
    await untilPositions(page, 1);
    await page.reload();
    await ready(page);
    await page.locator("#apBody tbody tr").first().waitFor();
    assert.equal(await page.locator("#apTabs .ap-tab").first().textContent(), "Positions 1");
    await page.locator("#gridHost .tbox").waitFor();
    await page.locator("#status").click();
    await page.keyboard.press("w");
    assert.equal(await page.locator("#gridHost .tbox").count(), 0, "W hides the box");
    await page.keyboard.press("w");
    await page.locator("#gridHost .tbox").waitFor();
  });

  test("a plan by hand: the dialog's steps go to the desk as one manage command", async () => {
    const [p] = await positions(page);
    const done = page.evaluate(async (ticket) => {
      const { trade } = await import("/src/trading/trade.js");
      return trade.dialogs.manage(trade.position(ticket));
    }, p.ticket);
    await page.locator(".dlg-title", { hasText: "Manage buy 0.10 EURUSD" }).waitFor();
    assert.equal(await page.locator(".dlg-body p").first().textContent(), `1 R = ${(p.risk0 / 0.0001).toFixed(1)} pips (the stop when it was first set). Steps only tighten the stop or reduce the size.`);
    await page.check("[data-f=be]");
    await page.fill("[data-f=beR]", "1.5");
    await page.check("[data-f=sc0]");
    await page.fill("[data-f=scx0]", (p.entry + 0.003).toFixed(5));
    await page.click(".dlg-buttons .btn:has-text('Save plan')");
    const reply = await done;
    assert.equal(reply.ok, true, JSON.stringify(reply));
    await toastSeen(page, `Plan set: BE 1.5R · 50% at ${(p.entry + 0.003).toFixed(5)}.`);
    await page.waitForFunction(() => !!window.__S.account.positions[0].manage);
    const [now] = await positions(page);
    assert.equal(now.manage.be_at_r, 1.5);
    assert.equal(now.manage.be_offset, 0.0001);
    assert.deepEqual(now.manage.scale.map((x) => [x.price, x.fraction]), [[Number((p.entry + 0.003).toFixed(5)), 0.5]]);
    assert.match(await page.locator("#apBody tbody tr td").nth(10).textContent(), /^BE 1\.5R · 50% at /);
  });

  test("the hotkeys dialog refuses a key bound twice and saves nothing", async () => {
    const done = page.evaluate(async () => (await import("/src/trading/trade-dialogs.js")).editHotkeys());
    const field = page.locator(".hk-key[data-id=sell]");
    await field.click();
    await page.keyboard.press("Shift+B");
    assert.equal(await field.inputValue(), "Shift+B");
    await page.click(".dlg-buttons .btn:has-text('Save')");
    await toastSeen(page, "Shift+B is set twice. Each key can do one thing.");
    assert.equal(await page.evaluate(async () => (await import("/src/store.js")).store.get("hotkeys", null)), null);
    await field.click();
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Control+Shift+S");
    await page.click(".dlg-buttons .btn:has-text('Save')");
    await toastSeen(page, "Hotkeys saved.");
    await done;
    assert.equal(await page.evaluate(async () => (await import("/src/store.js")).store.get("hotkeys").sell), "Ctrl+Shift+S");
    assert.deepEqual(app.problems, [], "no page errors along the way");
  });
});

describe("a desk that stops answering", () => {
  let app;
  before(async () => {
    app = await openApp();
  });
  after(async () => {
    if (app) await app.close();
  });

  const deskPid = (hostPid) => {
    for (const d of readdirSync("/proc")) {
      if (!/^\d+$/.test(d)) continue;
      try {
        const stat = readFileSync(`/proc/${d}/stat`, "utf8");
        const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        const cmd = readFileSync(`/proc/${d}/cmdline`, "utf8").split("\0");
        if (ppid === hostPid && cmd.includes("desk")) return Number(d);
      } catch (_) {}
    }
    return 0;
  };

  // A desk the host gave up on is gone or a zombie until it is reaped.
  const alive = (pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
    } catch (_) {
      return false;
    }
  };

  test("an order it never answers is told as unknown, and the position is there once it wakes", async () => {
    const page = app.page;
    await ready(page);
    const pid = deskPid(app.host.process.pid);
    assert.ok(pid > 0, "the paper desk runs under the host");
    process.kill(pid, "SIGSTOP");
    try {
      await buyByKeys(page);
      await toastSeen(page, "No answer from the desk", 25000);
      assert.match(await page.locator(".toast.warn").first().textContent(), /^No answer from the deskThe outcome is unknown: check your positions before you send it again\.$/);
      assert.equal(await page.locator(".toast.err").count(), 0, "not shown as refused");
      assert.equal(await page.locator(".toast.ok").count(), 0, "nor as done");
    } finally {
      // The host's watch may have put a new desk in its place already and ended this one.
      try {
        process.kill(pid, "SIGCONT");
      } catch (_) {}
    }
    // The woken desk works through what queued while it was stopped, unless the host gave up on it
    // first and put a desk restored from the saved account in its place: then the order never
    // reached a desk, and the account must not show it.
    // The host's own wait for the stopped desk runs first, then the account's next update.
    const deadline = Date.now() + 45000;
    let outcome = null;
    while (!outcome && Date.now() < deadline) {
      const n = await page.evaluate(() => (window.__S.account ? window.__S.account.positions.length : -1));
      if (n === 1) outcome = "filled";
      else if (!alive(pid)) outcome = "replaced";
      else await new Promise((r) => setTimeout(r, 100));
    }
    if (!outcome) {
      // What the page and the host hold then, to tell a lost order from one refused on waking.
      const seen = await page.evaluate(async () => {
        const host = await fetch("/api/account").then((r) => r.json()).catch((e) => ({ error: String(e) }));
        return {
          positions: window.__S.account ? window.__S.account.positions.length : null,
          host: JSON.stringify({ positions: (host.positions || []).length, log: (host.log || []).slice(-2), error: host.error }),
        };
      });
      let state = "gone";
      try {
        state = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].slice(0, 1);
      } catch (_) {}
      assert.fail(`neither a position nor a replaced desk: page positions ${seen.positions}, desk state ${state}, host account ${seen.host.slice(0, 600)}`);
    }
    if (outcome === "replaced") {
      await page.waitForTimeout(500);
      assert.equal(await page.evaluate(() => window.__S.account.positions.length), 0);
    }
  });
});
