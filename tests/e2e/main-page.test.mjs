// The main page in both modes: the development transport of a plain browser, and the window's
// script interface over the loopback transport (TOVIK_SERVE_SHELL=1), with the real host.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, fakeHostCall, openApp } from "./harness.mjs";

for (const mode of [
  { name: "the development transport", shell: false, rejected: [true, "unknown call POST /api/nothing"] },
  { name: "the shell interface", shell: true, rejected: [false, "unknown call POST /api/nothing"] },
]) {
  describe(`main page over ${mode.name}`, () => {
    let app;
    before(async () => {
      app = await openApp({ shell: mode.shell });
    });
    after(async () => {
      if (app) await app.close();
    });

    test("boots through the host: terms first, then the account chip and status line from its replies", async () => {
      const page = app.page;
      assert.equal(await page.locator("#terms h1").textContent(), "Before you start");
      const shown = await booted(page);
      // Inside the program on the sample market there is no broker; a plain browser sees the sample feed.
      if (mode.shell) assert.deepEqual([shown.name, shown.sub], ["No broker connected", "Add an MT5 account for live data"]);
      else assert.equal(shown.name, "Tovik Demo · sample feed");
      assert.ok(shown.status.includes(" ticks · 0 rigs running · "), shown.status);
      // The live stream comes up with the page: ticks are counted and the feed part follows.
      const status = mode.shell
        ? "^No broker connected · [1-9][\\d,]* ticks · 0 rigs running · Volume = tick volume\\d\\d:\\d\\d UTC$"
        : "^Sample feed · [1-9][\\d,]* ticks · 0 rigs running · Sample data, not market prices · Volume = tick volume\\d\\d:\\d\\d UTC$";
      await page.waitForFunction((re) => new RegExp(re).test(document.getElementById("status").textContent), status, { timeout: 8000 });
      if (!mode.shell) assert.equal(await page.locator("#acctSub").textContent(), "Synthetic prices, no MT5 account");
      const frame = await page.evaluate(() => ({
        badge: !document.getElementById("sampleBadge").hidden,
        equity: document.getElementById("eqChip").textContent,
        crumb: document.getElementById("crumb").textContent,
        ctx: document.getElementById("barCtx").textContent,
        theme: document.documentElement.dataset.theme,
        font: document.fonts.check("13px Inter") && [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Inter" && f.status === "loaded"),
        bridge: window.__TOVIK_HOST__ ? Object.keys(window.__TOVIK_HOST__).sort() : null,
      }));
      assert.deepEqual(frame, {
        badge: true,
        equity: "Demo · 10,000.00",
        crumb: "Markets",
        ctx: "SAMPLE DATA (synthetic, not market prices)",
        theme: "black",
        font: true,
        bridge: mode.shell ? ["get", "onAi", "post", "stream"] : null,
      });
      assert.deepEqual(app.problems, [], "no page errors or policy refusals");
    });

    test("a call the host rejects reaches the caller with the host's text", async () => {
      const got = await app.page.evaluate(async () => {
        const { api } = await import("/src/api.js");
        try {
          await api.wsCall("/api/nothing", {});
          return "resolved";
        } catch (e) {
          return [e instanceof Error, e instanceof Error ? e.message : e];
        }
      });
      assert.deepEqual(got, mode.rejected);
    });

    test("the live stream comes up and stops", async () => {
      const got = await app.page.evaluate(async () => {
        const { api } = await import("/src/api.js");
        return new Promise((resolve, reject) => {
          setTimeout(() => reject(new Error("the stream never came up")), 5000);
          const stop = api.stream({
            up: () => {
              stop();
              resolve("up");
            },
          });
        });
      });
      assert.equal(got, "up");
    });

    test("outside texts are shown as text; a failed /api/info shows the bridge message and nothing starts", async () => {
      const label = '<img src="x" id="injected">';
      const page = await app.newPage("/", {
        prepare: (p) =>
          fakeHostCall(app, p, "GET", "/api/info", () => ({
            value: { mode: "mt5", label, symbols: [], quotes: [], status: { algo_trading: true }, account: { label: "<b id=bold>Acct</b>", login: "<i>", demo: false, status: "connected" } },
          })),
      });
      const shown = await booted(page);
      assert.equal(shown.name, "<b id=bold>Acct</b>");
      assert.match(shown.sub, /^#<i> · real · /);
      assert.equal(await page.locator("#barCtx").textContent(), label);
      assert.equal(await page.locator("#injected, #bold").count(), 0);
      await page.close();

      const failing = await app.newPage("/", {
        prepare: (p) => fakeHostCall(app, p, "GET", "/api/info", () => ({ error: "The host is busy." })),
      });
      const down = await booted(failing);
      assert.equal(down.failed, "The data bridge is not running. Start it with node ui/dev/bridge.cjs.");
      assert.equal(await failing.locator("#bridgeDown code").textContent(), "node ui/dev/bridge.cjs");
      assert.equal(await failing.locator("body[data-ready]").count(), 0);
      await failing.close();
    });

    test("a new-window web link goes to the host; other links go on as usual", async () => {
      const page = app.page;
      const opened = [];
      await fakeHostCall(app, page, "POST", "/api/open", (body) => {
        opened.push(body);
        return { value: { ok: true, error: null } };
      });
      let popups = 0;
      const countPopup = () => popups++;
      app.context.on("page", countPopup);
      await page.evaluate(() => {
        const links = [
          ["l1", "https://example.invalid/Page", "_blank"],
          ["l2", "HTTP://EXAMPLE.INVALID/CAPS", "_blank"],
          ["l3", "mailto:someone@example.invalid", "_blank"],
          ["l4", "https://example.invalid/same-window", null],
        ];
        window.__clicks = [];
        const box = document.createElement("div");
        box.style.cssText = "position:fixed;left:300px;top:200px;z-index:999";
        for (const [id, href, target] of links) {
          const a = document.createElement("a");
          a.id = id;
          a.href = href;
          if (target) a.target = target;
          const inner = document.createElement("span");
          inner.textContent = id;
          a.append(inner);
          box.append(a, " ");
        }
        document.body.append(box);
        // Records what the capture decided, then keeps the browser from following any link.
        window.addEventListener("click", (e) => {
          window.__clicks.push([e.target.closest("a").id, e.defaultPrevented]);
          e.preventDefault();
        });
      });
      for (const id of ["l1", "l2", "l3", "l4"]) await page.click(`#${id} span`);
      const deadline = Date.now() + 5000;
      while (opened.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      app.context.off("page", countPopup);
      assert.deepEqual(await page.evaluate(() => window.__clicks), [
        ["l1", true],
        ["l2", true],
        ["l3", false],
        ["l4", false],
      ]);
      assert.deepEqual(opened, [{ url: "https://example.invalid/Page" }, { url: "http://example.invalid/CAPS" }]);
      assert.equal(popups, 0);
      await page.unrouteAll();
    });
  });
}
