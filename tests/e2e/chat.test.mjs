// The assistant's chat signed out, in Chromium through `tovik-markets --serve`: placements and
// keys, the ask bars, the composer's menu and attachments, saved chats coming back cleaned, and
// the commands that answer without the model.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { booted, openApp, repoRoot, waitUntil } from "./harness.mjs";

const shots = path.join(repoRoot, "build", "e2e-shots", "chat");
mkdirSync(shots, { recursive: true });

let app;
before(async () => {
  app = await openApp({ shell: true, contextOptions: { viewport: { width: 1400, height: 860 } } });
  await booted(app.page);
});
after(() => app.close());

const until = async (page, fn, arg, ms = 8000) => page.waitForFunction(fn, arg, { timeout: ms, polling: 50 });

async function fresh(mode = "dock", open = true) {
  const page = app.page;
  await page.evaluate(
    async ([m, o]) => {
      const { setMode, close, newChat } = await import("/src/assistant/chat.js");
      if (o) setMode(m);
      else {
        setMode(m);
        close();
      }
      newChat(true);
    },
    [mode, open],
  );
  return page;
}

const appClass = (page) => page.evaluate(() => document.getElementById("app").className);
const lastTovik = (page) =>
  page.evaluate(() => {
    const all = [...document.querySelectorAll("#chatLog .cm-tovik")];
    return all.length ? all[all.length - 1].innerText : "";
  });

async function sendText(page, text) {
  await page.fill("#chatInput", text);
  await page.press("#chatInput", "Enter");
}

describe("placements and keys", () => {
  test("each placement shows its frame", async () => {
    const page = await fresh("dock");
    const cases = [
      ["dock", (c, v) => !c.includes("chat-closed") && v.dock],
      ["float", (c, v) => c.includes("chat-float") && v.dock],
      ["mini", (c, v) => c.includes("chat-closed") && v.mini],
      ["focus", (c, v) => c.includes("focus-on") && v.focus && v.inFocus],
      ["chart", (c, v) => c.includes("ca-on") && v.askbar],
    ];
    for (const [mode, ok] of cases) {
      await page.evaluate(async (m) => (await import("/src/assistant/chat.js")).setMode(m), mode);
      await page.waitForTimeout(120);
      const cls = await appClass(page);
      const seen = await page.evaluate(() => ({
        dock: getComputedStyle(document.getElementById("dock")).display !== "none",
        mini: !document.getElementById("mini").hidden,
        focus: !document.getElementById("focus").hidden,
        inFocus: !!document.querySelector("#focus #chatInput"),
        askbar: [...document.querySelectorAll(".askbar")].some((b) => !b.hidden),
      }));
      assert.ok(ok(cls, seen), `${mode}: ${cls} ${JSON.stringify(seen)}`);
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.chatMode"))), mode);
      await page.screenshot({ path: path.join(shots, `place-${mode}.png`) });
    }
  });

  test("Ctrl+J toggles, Ctrl+Shift+J cycles with its hint, Escape leaves focus, the toggle button", async () => {
    const page = await fresh("dock");
    await page.click("#status");
    await page.keyboard.press("Control+j");
    assert.match(await appClass(page), /chat-closed/);
    await page.keyboard.press("Control+j");
    assert.doesNotMatch(await appClass(page), /chat-closed/);
    await page.keyboard.press("Control+Shift+J");
    assert.match(await appClass(page), /chat-float/);
    await page.locator(".toast", { hasText: "Tovik: Floating window" }).waitFor();
    assert.match(await page.locator(".toast", { hasText: "Tovik: Floating window" }).innerText(), /Ctrl Shift J/);
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("focus"));
    await page.click("#status").catch(() => {});
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(async () => (await import("/src/assistant/chat.js")).chat.mode), "dock");
    await page.click("#chatToggle");
    assert.match(await appClass(page), /chat-closed/);
    await page.click("#chatToggle");
    assert.doesNotMatch(await appClass(page), /chat-closed/);
  });

  test('"/" outside a field opens the chat with the command menu; in the chart placement it goes to the ask bar', async () => {
    const page = await fresh("dock", false);
    await page.click("#status");
    await page.keyboard.press("/");
    await until(page, () => document.activeElement && document.activeElement.id === "chatInput");
    assert.equal(await page.inputValue("#chatInput"), "/");
    await page.keyboard.type("br");
    await until(page, () => !document.getElementById("chatMenu").hidden);
    assert.equal(await page.locator("#chatMenu .cc-cmd b").first().innerText(), "/brief");
    await page.keyboard.press("Escape");
    await page.fill("#chatInput", "");
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("chart"));
    await page.click("#status");
    await page.keyboard.press("/");
    await until(page, () => document.activeElement && document.activeElement.classList.contains("ab-input"));
    await page.screenshot({ path: path.join(shots, "key-slash-chart.png") });
  });

  test("the float box is clamped into the window and the dock width is dragged", async () => {
    const page = await fresh("dock");
    await page.evaluate(async () => {
      localStorage.setItem("tovik.markets.floatPos", JSON.stringify({ x: 5000, y: -50, w: 400, h: 300 }));
      (await import("/src/assistant/chat.js")).setMode("float");
    });
    await page.waitForTimeout(400);
    const box = await page.evaluate(() => document.getElementById("dock").getBoundingClientRect().toJSON());
    assert.deepEqual([box.left, box.top, box.width, box.height].map(Math.round), [1400 - 200, 8, 400, 300]);
    await page.screenshot({ path: path.join(shots, "float-clamped.png") });

    await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
    await page.waitForTimeout(300);  // the dock settles into its width first
    const split = await page.locator("#dockSplit").boundingBox();
    await page.mouse.move(split.x + split.width / 2, split.y + 200);
    await page.mouse.down();
    await page.mouse.move(split.x - 100, split.y + 200, { steps: 5 });
    await page.mouse.up();
    // The width is stored once the drag has ended.
    const w = await page
      .waitForFunction(() => JSON.parse(localStorage.getItem("tovik.markets.dockW")), null, { timeout: 5000, polling: 50 })
      .then((h) => h.jsonValue(), () => null);
    assert.ok(w >= 440 && w <= 480, `dragged to ${w}`);
    await page.evaluate(() => localStorage.setItem("tovik.markets.dockW", "360"));
  });

  test("reveal at 900 px opens the mini bar", async () => {
    const page = await app.newPage("/");
    await page.setViewportSize({ width: 900, height: 700 });
    await booted(page);
    await page.evaluate(async () => {
      const c = await import("/src/assistant/chat.js");
      c.setMode("dock");
      c.close();
      c.reveal();
    });
    assert.equal(await page.evaluate(async () => (await import("/src/assistant/chat.js")).chat.mode), "mini");
    assert.equal(await page.locator("#mini").isVisible(), true);
    await page.screenshot({ path: path.join(shots, "reveal-900.png") });
    await page.close();
  });

  test("every pane gets an ask bar, at start and when one is made", async () => {
    const page = await fresh("chart");
    const before = await page.evaluate(() => [document.querySelectorAll(".cpane").length, document.querySelectorAll(".cpane .askbar").length]);
    assert.ok(before[0] >= 1);
    assert.equal(before[1], before[0]);
    await page.evaluate(async () => {
      const { hooks } = await import("/src/app/main.js");
      hooks.grid.setLayout("2");
    });
    await until(page, () => document.querySelectorAll(".cpane").length >= 2);
    const after = await page.evaluate(() => [document.querySelectorAll(".cpane").length, document.querySelectorAll(".cpane .askbar").length]);
    assert.equal(after[1], after[0]);
    await page.evaluate(async () => (await import("/src/app/main.js")).hooks.grid.setLayout("1"));
  });
});

describe("commands signed out", () => {
  test("/levels draws four levels; /help lists the commands", async () => {
    const page = await fresh("dock");
    await sendText(page, "/levels");
    await until(page, () => /Drew 4 levels on/.test(document.getElementById("chatLog").innerText));
    const levels = await page.evaluate(async () => (await import("/src/app/main.js")).hooks.grid.activePane.chart.levels.map((l) => l.label.split(" ").slice(0, 2).join(" ")));
    assert.deepEqual(levels, ["Yesterday high", "Yesterday low", "Yesterday close", "Today open"]);
    await sendText(page, "/help");
    await until(page, () => /\/clear Remove Tovik drawings/.test(document.getElementById("chatLog").innerText));
    const help = await lastTovik(page);
    assert.match(help, /\/brief/);
    assert.doesNotMatch(help, /\/resume/);
    // The built-in entries first, then those the other parts add (once the words are all shown).
    await waitUntil(page, async () => {
      const { COMMANDS } = await import("/src/assistant/chat.js");
      const shown = [...document.querySelectorAll("#chatLog .cm-tovik")].pop().innerText;
      return Object.keys(COMMANDS).every((c) => c === "/help" || c === "/resume" || shown.includes(`${c} `));
    });
    const all = await lastTovik(page);
    const at = (c) => all.indexOf(`${c} `);
    assert.ok(at("/new") >= 0 && at("/new") < at("/clear") && at("/clear") < at("/library") && at("/clear") < at("/watch") && at("/clear") < at("/loop"), all);
  });

  test("/plan fills the trade box and sends nothing; /pause sends stop_all only on its button", async () => {
    const page = await fresh("dock");
    const desk = [];
    await page.exposeFunction("__deskSeen", (cmd) => desk.push(cmd)).catch(() => {});
    await page.evaluate(async () => {
      const { trade } = await import("/src/trading/trade.js");
      const send = trade.transport;
      trade.transport = (c) => {
        window.__deskSeen(c.cmd);
        return send(c);
      };
    });
    await sendText(page, "/plan buy 0.2 stop 20 target 40");
    await until(page, () => /The trade box is filled/.test(document.getElementById("chatLog").innerText));
    const s = await page.evaluate(async () => (await import("/src/trading/trade.js")).trade.settings);
    assert.equal(s.side, "buy");
    assert.equal(s.lots, 0.2);
    assert.equal(s.sl, 20);
    assert.equal(s.tp, 40);
    assert.equal(s.open, true);
    await sendText(page, "/plan hold");
    await until(page, () => /Say \/plan buy or \/plan sell/.test(document.getElementById("chatLog").innerText));

    await sendText(page, "/pause all");
    await page.locator("#chatLog button", { hasText: "Stop all" }).waitFor();
    await page.waitForTimeout(200);
    assert.ok(!desk.includes("stop_all"), "nothing sent before the button");
    await page.locator("#chatLog button", { hasText: "Stop all" }).click();
    await until(page, () => /Done\. Closed|The desk refused that/.test(document.getElementById("chatLog").innerText));
    assert.deepEqual(desk.filter((c) => c === "stop_all"), ["stop_all"]);
    await page.evaluate(() => fetch("/api/desk", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ cmd: "resume" }) }));
  });

  test('"how volatile is gold?" runs /stats when signed out', async () => {
    const page = await fresh("dock");
    await sendText(page, "how volatile is gold?");
    // The answer's words appear a few at a time after its evidence line.
    await until(page, () => {
      const all = [...document.querySelectorAll("#chatLog .cm-tovik")];
      const last = all.length ? all[all.length - 1].innerText : "";
      return /From \d+ bars on the chart\./.test(last) && /Most active UTC hours/.test(last);
    });
    assert.match(await lastTovik(page), /XAUUSD volatility/);
  });

  test("outside texts in command answers stay text", async () => {
    const page = await fresh("dock");
    const bad = '<img src=x onerror="window.__pwned=1">';
    await page.evaluate((name) => {
      localStorage.setItem("tovik.markets.calendar", JSON.stringify([{ name, time: Math.floor(Date.now() / 1000) - 3600 }]));
    }, bad);
    await page.evaluate(async (name) => {
      const { S } = await import("/src/store.js");
      S.calendar = [{ name, time: Math.floor(Date.now() / 1000) - 3600 }];
    }, bad);
    for (const text of [`/history ${bad}`, "/history img", `/alert ${bad}`]) {
      await sendText(page, text);
      await page.waitForTimeout(300);
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll("#chatLog img").length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await until(page, () => /Give a price, like \/alert 1\.0850\./.test(document.getElementById("chatLog").innerText));
    assert.match(await page.locator("#chatLog").innerText(), /around “<img src=x onerror=/);
  });

  test("a signed-out question gets the preview answer with its footnote", async () => {
    const page = await fresh("dock");
    await sendText(page, "tell me a story about markets");
    await until(page, () => /open conversation in this preview/.test(document.getElementById("chatLog").innerText));
    assert.equal(await page.locator("#chatLog .cm-tovik").last().locator(".cm-ev").innerText(), "Try: brief me, draw the levels, how volatile is it, review my day, what can you do?");
  });

  test("the brief names the calendar's next event", async () => {
    const page = await fresh("dock");
    const at = Math.floor(Date.now() / 1000 / 60) * 60 + 7200;
    await page.evaluate(async (time) => {
      // Only this event: one another test left sooner would be the next.
      const { addCalendarEvent, saveEvents } = await import("/src/calendar/calendar.js");
      await saveEvents([]);
      addCalendarEvent({ name: "US CPI", time, impact: 3 });
    }, at);
    await sendText(page, "/brief");
    // The answer is drawn as it streams: the row is read once its time is in.
    await until(page, () => /Next event in your calendar[^\n]* UTC/.test(document.getElementById("chatLog").innerText), undefined, 15000);
    const row = await page.evaluate(() => [...[...document.querySelectorAll("#chatLog .cm-tovik")].pop().querySelectorAll("tr")].find((r) => /Next event/.test(r.innerText)).cells[1].innerText);
    assert.equal(row, `US CPI ${new Date(at * 1000).toISOString().slice(0, 16).replace("T", " ")} UTC`);
  });
});

describe("the commands other parts add", () => {
  // Through `send`: Enter on a command that takes words would pick it from the menu instead.
  const say = (page, text) => page.evaluate(async (t) => (await import("/src/assistant/chat.js")).send(t, []), text);
  const lastHas = (page, re) => until(page, (src) => new RegExp(src).test([...document.querySelectorAll("#chatLog .cm-tovik")].pop()?.innerText ?? ""), re.source, 15000);

  test("/regime reads the shared regimes or says it is still reading", async () => {
    const page = await fresh("dock");
    await page.evaluate(async () => (await import("/src/aids/regimes.js")).regimes.clear());
    await sendText(page, "/regime");
    await lastHas(page, /Still reading the markets…/);
    const symbols = await page.evaluate(async () => {
      const { S } = await import("/src/store.js");
      const r = await import("/src/aids/regimes.js");
      await r.readRegimes(S.info.symbols.map((s) => s.name).slice(0, 3));
      return [...r.regimes.keys()];
    });
    assert.ok(symbols.length > 0);
    await sendText(page, "/regime");
    await lastHas(page, /Regimes on H1 \(also on each watchlist row\):/);
    const rows = await page.evaluate(() => [...[...document.querySelectorAll("#chatLog .cm-tovik")].pop().querySelectorAll("tr")].map((r) => r.innerText.split("\t")[0]));
    assert.deepEqual(rows, symbols);
    assert.match(await lastTovik(page), /eff \d+%[\s\S]*Rule-based: trend efficiency \+ ATR percentile\./);
  });

  test("/whatif gives the P/L of the open demo positions at a price and draws it", async () => {
    const page = await fresh("dock");
    const symbol = await page.evaluate(async () => (await import("/src/app/main.js")).hooks.grid.activePane.cfg.symbol);
    await say(page, "/whatif");
    await lastHas(page, /Give a price, like \/whatif 1\.0900\./);
    const bid = await page.evaluate(async (s) => (await import("/src/store.js")).S.quotes.get(s).bid, symbol);
    const open = (await page.evaluate(async (s) => ((await import("/src/store.js")).S.account?.positions || []).filter((p) => p.symbol === s).length, symbol));
    if (!open) {
      await sendText(page, `/whatif ${bid}`);
      await lastHas(page, new RegExp(`No open demo positions on ${symbol}\\. I drew the price on the chart\\.`));
      const reply = await page.evaluate((s) => fetch("/api/desk", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ cmd: "order", symbol: s, side: "buy", kind: "market", volume: 0.1 }) }).then((r) => r.json()), symbol);
      assert.equal(reply.ok, true, JSON.stringify(reply));
    }
    const n = await waitUntil(page, async (s) => ((await import("/src/store.js")).S.account?.positions || []).filter((p) => p.symbol === s).length, symbol);
    assert.ok(n > 0);
    const at = Number((bid * 1.01).toFixed(5));
    await sendText(page, `/whatif ${at}`);
    await lastHas(page, new RegExp(`At \\S+ your ${n} open ${symbol} demo position${n === 1 ? "" : "s"} would be at `));
    const total = await page.evaluate(() => /total (\S+)/.exec(document.querySelector("#whatIf .wi-total").textContent)[1]);
    assert.match(await lastTovik(page), new RegExp(`would be at ${total.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\.`));
    const levels = await page.evaluate(async () => (await import("/src/app/main.js")).hooks.grid.activePane.chart.levels.map((l) => l.label));
    assert.ok(levels.some((l) => l.startsWith("What-if ")), levels.join());
    await page.evaluate(async () => (await import("/src/aids/aids.js")).toggleWhatIf(false));
  });

  test("/watch stores the rule and answers it; /watch alone opens the panel", async () => {
    const page = await fresh("dock");
    const bid = await page.evaluate(async () => (await import("/src/store.js")).S.quotes.get("XAUUSD").bid);
    const level = Math.floor(bid * 0.9);
    await sendText(page, `/watch XAUUSD below ${level}`);
    await lastHas(page, new RegExp(`Watching: XAUUSD trades below ${level}\\. It runs on every tick locally; I’ll ping you with the chart when it happens\\.`));
    assert.match(await lastTovik(page), /Compiled rule, no model running\./);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.watches"))[0]);
    assert.deepEqual([stored.symbol, stored.kind, stored.value], ["XAUUSD", "below", level]);
    await sendText(page, "/watch XAUUSD below 999999999");
    await lastHas(page, /That is already true now/);
    await say(page, "/watch");
    await page.locator("#livePanel").waitFor();
  });

  test("/loop with words opens the strategy loop's dialog with them; /library, /focus, /morning and /debrief", async () => {
    const page = await fresh("dock");
    const name = "Quiet breakout";
    await page.evaluate(async (n) => {
      const { S } = await import("/src/store.js");
      S.strategies = [{ id: "s_quiet", name: n, source: "export function onBar(ctx) {}" }, ...(S.strategies || [])];
    }, name);
    await sendText(page, `/loop ${name} on EURUSD H4 short only pf 2`);
    await lastHas(page, /Set up the loop in the card that opened: which way it trades, the goal, and the never-seen 30% that judges it\./);
    const picked = await page.locator(".lw").evaluate((b) => ({ sym: b.querySelector('[data-w="symbol"]').value, tf: b.querySelector('[data-w="tf"]').value, side: b.querySelector('[data-w="side"]').value, pf: b.querySelector('[data-w="pf"]').value }));
    assert.deepEqual(picked, { sym: "EURUSD", tf: "H4", side: "short", pf: "2" });
    await page.keyboard.press("Escape");
    await page.locator(".lw").waitFor({ state: "detached" });

    await sendText(page, "/library");
    await page.locator(".veil", { hasText: "Strategy library" }).first().waitFor();
    await page.keyboard.press("Escape");
    await sendText(page, "/focus");
    await until(page, () => document.body.classList.contains("focus-trade"));
    await sendText(page, "/focus");
    await until(page, () => !document.body.classList.contains("focus-trade"));
    await sendText(page, "/morning");
    await page.locator(".veil", { hasText: "Session brief" }).first().waitFor();
    await page.keyboard.press("Escape");
    await sendText(page, "/debrief");
    await lastHas(page, /Tomorrow: |No trades today/);
    const day = await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.debriefs"))[0]);
    assert.equal(day.day, await page.evaluate(() => new Date().toLocaleDateString("en-CA")));
  });
});

describe("the dock head, the welcome and the focus view", () => {
  const menuItems = (page) => page.locator(".menu .menu-item").allInnerTexts();

  test("without rigs the welcome shows the heat map of closed trades; its tabs are kept", async () => {
    const page = await fresh("dock");
    await page.evaluate(() => localStorage.removeItem("tovik.markets.agentBots"));
    await page.evaluate(async () => (await import("/src/store.js")).emit("agents"));
    const tabs = page.locator("#chatLog .cw-heat .cw-tab");
    assert.deepEqual(await tabs.allInnerTexts(), ["Today", "Week", "Month", "Year"]);
    await tabs.filter({ hasText: "Month" }).click();
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.cwHeat"))), "month");
    assert.match(await page.locator("#chatLog .cw-foot").innerText(), /^(No closed trades this month yet\.|\d+ closed trades? · \d+ days up · \d+ down)$/);
    assert.ok((await page.locator("#chatLog .cw-cells .cw-cell:not(.blank)").count()) >= 28);
  });

  test("the who-menu offers this chat, Tovik Coder, each agent and New agent…; the welcome lists the rigs", async () => {
    const page = await fresh("dock");
    await page.click("#chatWho");
    assert.deepEqual(await menuItems(page), ["Tovik · this chat", "Tovik Coder · the Editor", "New agent…"]);
    await page.locator(".menu .menu-item", { hasText: "New agent…" }).click();
    await page.locator(".veil", { hasText: "New agent" }).first().waitFor();
    await page.keyboard.press("Escape");
    const made = await page.evaluate(async () => {
      const { agents } = await import("/src/agents/boot.js");
      return agents.create({ name: "Gold scout", goal: "watch gold breakouts", symbols: "XAUUSD" });
    });
    assert.equal(made.ok, true, JSON.stringify(made));
    await page.locator("#chatLog .cw-rigs").waitFor();
    assert.match(await page.locator("#chatLog .cw-rigs .cw-head").innerText(), /Your rigs\s+0 of 1 running/);
    assert.match(await page.locator("#chatLog .cw-rig").innerText(), /Gold scout[\s\S]*XAUUSD · Ideas only[\s\S]*Paused/);
    await page.click("#chatWho");
    assert.deepEqual(await menuItems(page), ["Tovik · this chat", "Tovik Coder · the Editor", "Gold scout · Ideas only", "New agent…"]);
    await page.keyboard.press("Escape");
    await page.locator("#chatLog .cw-rig").click();
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.rigId"))), made.agent.id);
    await page.evaluate(async (id) => (await import("/src/agents/boot.js")).agents.remove(id), made.agent.id);
  });

  test("the focus view's suggestions send their commands", async () => {
    const page = await fresh("focus");
    assert.deepEqual(await page.locator("#focus .fc-asks button").allInnerTexts(), ["Brief me on this chart", "Review my day", "Draw yesterday’s levels", "Tune my strategy"]);
    await page.locator("#focus .fc-asks button", { hasText: "Draw yesterday’s levels" }).click();
    await until(page, () => /Drew 4 levels on/.test(document.getElementById("chatLog").innerText));
    const mine = await page.evaluate(() => [...document.querySelectorAll("#chatLog .cm-me")].pop()?.innerText);
    assert.equal(mine, "/levels");
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
  });
});

describe("composer and saved chats", () => {
  test("a fifth picture, a 21 MB PDF and a 50,000-character file", async () => {
    const page = await fresh("dock");
    const png = await page.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = c.height = 4;
      return c.toDataURL("image/png").split(",")[1];
    });
    // The files are made in the page and handed to the picker's input as a pick would.
    const pick = (list) =>
      page.evaluate(async (specs) => {
        const made = [];
        for (const f of specs) {
          let body;
          if (f.png) {
            const c = document.createElement("canvas");
            c.width = c.height = 4;
            body = await new Promise((r) => c.toBlob(r, "image/png"));
          } else body = f.fill ? new Uint8Array(f.size).fill(f.fill) : new Uint8Array(f.size);
          made.push(new File([body], f.name, { type: f.type }));
        }
        const dt = new DataTransfer();
        for (const f of made) dt.items.add(f);
        const input = document.getElementById("chatFile");
        input.files = dt.files;
        input.dispatchEvent(new Event("change"));
      }, list);
    await pick([1, 2, 3, 4, 5].map((i) => ({ name: `p${i}.png`, type: "image/png", png: true })));
    await page.locator(".toast", { hasText: "Four pictures per message at most." }).waitFor();
    await until(page, () => document.querySelectorAll("#chatAtts .cc-att.pic").length === 4);
    await page.waitForTimeout(200);
    assert.equal(await page.locator("#chatAtts .cc-att.pic").count(), 4);

    await pick([{ name: "big.pdf", type: "application/pdf", size: 21 * 1024 * 1024 }]);
    await page.locator(".toast", { hasText: "big.pdf is larger than 20 MB." }).waitFor();

    await pick([{ name: "notes.txt", type: "text/plain", size: 50000, fill: 97 }]);
    await page.locator("#chatAtts .cc-att.file", { hasText: "50,000 characters, first 40,000 sent" }).waitFor();
    await page.evaluate(() => {
      for (const b of document.querySelectorAll("#chatAtts [data-drop]")) b.click();
    });
  });

  test("a queued message waits for the turn and goes out by itself; /help runs at once", async () => {
    const page = await fresh("dock");
    await page.evaluate(async () => {
      const { chat } = await import("/src/assistant/chat.js");
      const { emit } = await import("/src/store.js");
      window.__sent = [];
      window.__busy = true;
      chat.hooks.busy = () => window.__busy;
      window.__realChat = chat.hooks.chat;
      chat.hooks.chat = (text) => {
        window.__sent.push(text);
        return true;
      };
      window.__endTurn = () => {
        window.__busy = false;
        emit("tovik:run", { sid: chat.chatId, busy: false });
      };
    });
    await sendText(page, "first question");
    await page.locator("#chatLog .cm-me.queued", { hasText: "first question" }).waitFor();
    assert.ok(await page.locator("#chatLog button", { hasText: "Send now" }).isVisible());
    await sendText(page, "/help");
    await until(page, () => /These shortcuts work too/.test(document.getElementById("chatLog").innerText));
    assert.deepEqual(await page.evaluate(() => window.__sent), []);
    await page.evaluate(() => window.__endTurn());
    await until(page, () => window.__sent.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__sent), ["first question"]);
    assert.equal(await page.locator("#chatLog .cm-me.queued").count(), 0);
    await page.evaluate(async () => {
      const { chat } = await import("/src/assistant/chat.js");
      chat.hooks.chat = window.__realChat;
      chat.hooks.busy = () => false;
    });
  });

  test("a tampered saved chat reopens with its text and no handler; pictures come back as labels", async () => {
    const page = await fresh("dock");
    await page.evaluate(() => {
      const chats = [
        {
          id: "tamper01",
          title: "Tampered",
          at: Date.now(),
          msgs: [
            { who: "me", html: "<p>hello</p>", text: "hello" },
            {
              who: "tovik",
              html: '<p onclick="window.__pwned=1">kept text</p><img src="x" onerror="window.__pwned=2"><script>window.__pwned=3</script><button data-msg-act="1" onmouseover="window.__pwned=4">b</button><a href="javascript:window.__pwned=5">link</a>',
              text: "kept text",
            },
          ],
          hist: [],
        },
      ];
      localStorage.setItem("tovik.markets.tovikChats", JSON.stringify(chats));
    });
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).openChat("tamper01"));
    await page.locator("#chatLog", { hasText: "kept text" }).waitFor();
    const found = await page.evaluate(() => {
      const log = document.getElementById("chatLog");
      const attrs = [...log.querySelectorAll("*")].flatMap((el) => [...el.attributes].map((a) => a.name)).filter((n) => n.startsWith("on"));
      return { attrs, scripts: log.querySelectorAll("script").length, imgs: log.querySelectorAll("img").length, links: log.querySelectorAll("a").length };
    });
    assert.deepEqual(found, { attrs: [], scripts: 0, imgs: 0, links: 0 });
    await page.locator("#chatLog p", { hasText: "kept text" }).click();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // A chat saved with a picture reopens with the label.
    await page.evaluate(async () => {
      const c = await import("/src/assistant/chat.js");
      c.newChat(true);
      const png = (() => {
        const k = document.createElement("canvas");
        k.width = k.height = 2;
        return k.toDataURL("image/png");
      })();
      c.send("look at this", [{ id: "p1", src: png }]);
    });
    const id = await page.evaluate(async () => (await import("/src/assistant/chat.js")).chat.chatId);
    await until(page, (sid) => (JSON.parse(localStorage.getItem("tovik.markets.tovikChats")) || []).some((c) => c.id === sid), id);
    await page.evaluate(async (sid) => {
      const c = await import("/src/assistant/chat.js");
      c.newChat(true);
      c.openChat(sid);
    }, id);
    await page.locator("#chatLog .cm-muted", { hasText: "[picture]" }).waitFor();
    assert.equal(await page.evaluate(() => document.querySelectorAll("#chatLog img").length), 0);
  });

  test("an answer with a picture tag shows the tag as text", async () => {
    const page = await fresh("dock");
    await page.evaluate(async () => {
      const { chat } = await import("/src/assistant/chat.js");
      const { renderMarkdown } = await import("/src/assistant/render.js");
      const { Markup } = await import("/src/kit/markup.js");
      chat.say(new Markup(renderMarkdown("Look: <img src=x onerror=window.__pwned=1> **done**")), { stream: false });
    });
    await page.locator("#chatLog", { hasText: "<img src=x onerror=window.__pwned=1>" }).waitFor();
    assert.equal(await page.evaluate(() => document.querySelectorAll("#chatLog img").length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

// Parsing the tampered fixtures makes Chromium report (and refuse) their inline handlers, which is
// the page's policy at work; anything else is a fault.
test("no page errors", () => {
  assert.deepEqual(
    app.problems.filter((p) => !p.includes("Executing inline event handler violates")),
    [],
  );
});
