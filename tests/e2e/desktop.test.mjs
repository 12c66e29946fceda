// The page's desktop behaviour in Chromium on a test page served by the real host: enhanced
// selects, tooltips, fields without spelling or autocomplete, forms, caught keys, the context menu.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { openApp } from "./harness.mjs";

const PAGE = readFileSync(new URL("./fixtures/desktop.html", import.meta.url), "utf8");

describe("desktop behaviour", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp();
    page = await app.newPage("/desktop-test.html", {
      prepare: (p) => p.route(`${app.host.origin}/desktop-test.html*`, (route) => route.fulfill({ contentType: "text/html", body: PAGE })),
    });
    await page.waitForFunction(() => window.ready === true);
  });
  after(async () => {
    if (app) await app.close();
  });

  const button = (id) => page.locator(`#${id} + .sel-btn`);

  test("a select becomes a button and a list; keys and clicks choose, the select keeps its events", async () => {
    assert.equal(await button("pick").textContent(), "Alpha");
    assert.equal(await page.locator("#many + .sel-btn").count(), 0);
    assert.equal(await page.locator("#plain + .sel-btn").count(), 0);

    await button("pick").click();
    const opts = page.locator(".sel-list .sel-opt");
    assert.deepEqual(await opts.evaluateAll((els) => els.map((e) => [e.textContent, e.className])), [
      ["Alpha", "sel-opt on at"],
      ["Beta", "sel-opt off"],
      ["Gamma", "sel-opt"],
    ]);
    const list = await page.locator(".sel-list").boundingBox();
    const btn = await button("pick").boundingBox();
    assert.ok(list.y >= btn.y + btn.height, "below the button");
    // Down skips the disabled option; Enter chooses.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.equal(await page.locator(".sel-list").count(), 0);
    assert.equal(await page.inputValue("#pick"), "c");
    assert.deepEqual(await page.evaluate(() => window.events), ["input:c", "change:c"]);
    assert.equal(await button("pick").textContent(), "Gamma");

    await button("pick").focus();
    await page.keyboard.press("Space");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".sel-list").count(), 0);
    await button("pick").click();
    await page.locator(".sel-list .sel-opt >> text=Beta").click();
    assert.equal(await page.inputValue("#pick"), "c", "a disabled option is not chosen");
    await button("pick").click();
    await page.locator(".sel-list .sel-opt >> text=Alpha").click();
    assert.equal(await page.inputValue("#pick"), "a");

    // A script's change without an event, and a select added later.
    await page.evaluate(() => {
      document.getElementById("pick").value = "c";
      const s = document.createElement("select");
      s.id = "later";
      s.innerHTML = "<option>Later</option>";
      document.body.append(s);
    });
    await page.waitForFunction(() => document.querySelector("#pick + .sel-btn").textContent === "Gamma", null, { timeout: 3000 });
    assert.equal(await button("later").textContent(), "Later");
    await page.selectOption("#pick", "a");
    assert.equal(await button("pick").textContent(), "Alpha");
  });

  test("tooltips: the title moves to the tip, with its key cap; an empty element gets its label", async () => {
    assert.equal(await page.getAttribute("#name", "spellcheck"), "false");
    assert.equal(await page.getAttribute("#name", "autocomplete"), "off");
    assert.equal(await page.getAttribute("#notes", "spellcheck"), "true");
    await page.hover("#tipped");
    const tip = page.locator(".tip");
    await tip.waitFor({ state: "visible" });
    assert.equal(await tip.evaluate((t) => t.firstChild.textContent), "Side column");
    assert.equal(await tip.locator("kbd").textContent(), "Ctrl B");
    assert.equal(await page.getAttribute("#tipped", "aria-label"), "Side column");
    assert.equal(await page.getAttribute("#tipped", "title"), null);
    // Straight on to the next one: shown at once.
    await page.hover("#labelled");
    assert.equal(await tip.evaluate((t) => t.firstChild.textContent), "Save");
    assert.equal(await page.getAttribute("#labelled", "aria-label"), null);
    await page.mouse.move(600, 500);
    await tip.waitFor({ state: "hidden" });
  });

  test("forms, caught keys and the context menu", async () => {
    await page.fill("#name", "x");
    await page.press("#name", "Enter");
    assert.equal(await page.evaluate(() => window.ready), true, "the form did not reload the page");
    await page.locator("#other").click();
    await page.keyboard.press("Control+p");
    await page.keyboard.press("Control+s");
    const zoomed = await page.evaluate(() => {
      const e = new KeyboardEvent("keydown", { key: "=", ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(zoomed, true);
    assert.deepEqual(await page.evaluate(() => window.calls), ["palette", "save"]);

    const menuOn = (sel) =>
      page.evaluate((s) => {
        const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 20, clientY: 20 });
        document.querySelector(s).dispatchEvent(e);
        return e.defaultPrevented;
      }, sel);
    assert.equal(await menuOn("#name"), false, "a field keeps the browser's menu");
    assert.equal(await menuOn("#other"), true);
    assert.equal(await page.locator(".menu").count(), 0);
    await page.evaluate(() => getSelection().selectAllChildren(document.getElementById("copyable")));
    await menuOn("#copyable");
    assert.deepEqual(await page.locator(".menu .menu-item").allTextContents(), ["Copy"]);
    await page.keyboard.press("Escape");
  });
});
