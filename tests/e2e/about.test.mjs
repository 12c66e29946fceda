// The main page in both modes: the development transport of a plain browser, and the window's
// script interface over the loopback transport (TOVIK_SERVE_SHELL=1).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { fakeHostCall, openApp, shownAbout } from "./harness.mjs";

for (const mode of [
  { name: "the development transport", shell: false, rejected: [true, "/api/nothing: 500"] },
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

    test("shows the host's about reply", async () => {
      const about = await shownAbout(app.page);
      assert.equal(about.version, "0.3.0");
      assert.equal(about.arch, "x86_64");
      assert.ok(about.os.trim().length > 0, "an OS text");
      const bridge = await app.page.evaluate(() =>
        window.__TOVIK_HOST__ ? Object.keys(window.__TOVIK_HOST__).sort() : null,
      );
      assert.deepEqual(bridge, mode.shell ? ["get", "onAi", "post", "stream"] : null);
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

    test("outside texts are shown as text, and a failure is shown", async () => {
      const markup = { version: '<img src="x" id="injected">', os: "<b id=bold>bold</b>", arch: "x86_64" };
      const page = await app.newPage("/", {
        prepare: (p) => fakeHostCall(app, p, "GET", "/api/about", () => ({ value: markup })),
      });
      assert.deepEqual(await shownAbout(page), markup);
      assert.equal(await page.locator("#injected, #bold").count(), 0);
      await page.close();

      const failing = await app.newPage("/", {
        prepare: (p) => fakeHostCall(app, p, "GET", "/api/about", () => ({ error: "The host is busy." })),
      });
      await failing.locator("#about[data-state=error]").waitFor();
      const text = await failing.locator("#about").textContent();
      assert.ok(text.includes(mode.shell ? "The host is busy." : "/api/about: 500"), text);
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
        for (const [id, href, target] of links) {
          const a = document.createElement("a");
          a.id = id;
          a.href = href;
          if (target) a.target = target;
          const inner = document.createElement("span");
          inner.textContent = id;
          a.append(inner);
          document.body.append(a, " ");
        }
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
