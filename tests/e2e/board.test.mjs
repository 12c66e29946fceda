// The journal's whiteboard on the main page through the real host: the first board, pen and
// arrow gestures, the zoom clamp, undo across "Clear" and a reload, boards deleted, typing saved.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp } from "./harness.mjs";
import { VIEW } from "./chart_page.mjs";

const boards = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.boards") || "null"));
const current = async (page) => {
  const b = await boards(page);
  return b && b.list.find((x) => x.id === b.cur);
};
const items = async (page) => (await current(page)).items;
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 8000 });

// The page point of a board point at the start view.
async function onBoard(page, x, y) {
  const r = await page.locator(".bd-surface").boundingBox();
  const v = (await current(page)).view;
  return { x: r.x + v.x + x * v.k, y: r.y + v.y + y * v.k };
}

// A first boot under load may take a while; the page's own waits keep their limits.
async function openJournal(page) {
  await page.click('#navItems [data-page="journal"]', { timeout: 30000 });
  await page.locator(".bd-surface").waitFor({ timeout: 30000 });
}

async function confirmDialog(page, label) {
  await page.locator(".dlg .dlg-buttons button", { hasText: label }).click();
}

describe("journal whiteboard", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ contextOptions: VIEW });
    page = app.page;
    // A stored view that does not exist falls back to the first one; the board is picked here.
    await page.evaluate(() => {
      localStorage.removeItem("tovik.markets.boards");
      localStorage.setItem("tovik.markets.jview", JSON.stringify("board"));
    });
    await page.reload();
    await booted(page);
    await openJournal(page);
  });
  after(async () => {
    if (app) await app.close();
  });

  test("a first visit: My board with its two notes and the text at their places", async () => {
    assert.deepEqual(await page.locator(".jv-tab").allTextContents(), ["Trades", "Board", "Review"]);
    assert.equal(await page.locator(".jv-tab.on").textContent(), "Board");
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tovik.markets.jview"))), "board");
    assert.equal(await page.locator(".bd-pick option:checked").textContent(), "My board");
    const shown = await page.$$eval(".bd-layer [data-id]", (els) =>
      els.map((e) => [e.className.split(" ")[0], e.style.left, e.style.top, e.style.width, e.querySelector("textarea").value]),
    );
    assert.deepEqual(shown, [
      ["bd-note", "96px", "56px", "220px", "My rules for this week:\n• one A+ setup a day\n• no trades in the first 15 min after news"],
      ["bd-note", "352px", "84px", "200px", "Gold: watch the Asia high and low before London opens."],
      ["bd-textitem", "100px", "240px", "360px", "Drag notes, write anywhere, draw with the pen."],
    ]);
    assert.equal(await page.locator(".bd-zoom").textContent(), "100%");
    const titles = await page.$$eval(".bd-tool", (l) => l.map((b) => b.title));
    assert.deepEqual(titles, ["Select and move (V)", "Sticky note (N)", "Text (T)", "Pen (P)", "Arrow (A)", "Eraser: click or drag over items (E)"]);
  });

  test("pen and arrow: a click or 5 units leave nothing, a real stroke stays; tool keys, Delete and undo", async () => {
    const tool = (id) => page.click(`.bd-tool[data-tool="${id}"]`);
    const drag = async (from, to, steps = 6) => {
      const a = await onBoard(page, ...from);
      const b = await onBoard(page, ...to);
      await page.mouse.move(a.x, a.y);
      await page.mouse.down();
      await page.mouse.move(b.x, b.y, { steps });
      await page.mouse.up();
    };
    const count = async () => (await items(page)).length;
    const n0 = await count();
    await tool("pen");
    await drag([600, 400], [600, 400], 1);
    await tool("arrow");
    await drag([600, 400], [603, 404]);
    assert.equal(await count(), n0);
    assert.equal(await page.locator(".bd-svg .bd-line").count(), 0);
    await drag([600, 400], [700, 400]);
    await tool("pen");
    await drag([600, 450], [680, 470]);
    const [arrow, path] = (await items(page)).slice(n0);
    assert.deepEqual([arrow.type, arrow.x1, arrow.y1, arrow.x2, arrow.y2], ["arrow", 600, 400, 700, 400]);
    assert.equal(path.type, "path");
    assert.ok(path.pts.length >= 3);

    // Keys go to the board: V picks select, a click on the stroke selects it, Delete removes it,
    // Ctrl+Z brings it back.
    await page.locator(".board").focus();
    await page.keyboard.press("v");
    assert.equal(await page.locator(".bd-tool.on").getAttribute("data-tool"), "select");
    const mid = await onBoard(page, 650, 400);
    await page.mouse.click(mid.x, mid.y);
    await page.keyboard.press("Delete");
    assert.deepEqual((await items(page)).slice(n0).map((i) => i.type), ["path"]);
    await page.keyboard.press("Control+z");
    assert.deepEqual((await items(page)).slice(n0).map((i) => i.type), ["arrow", "path"]);
  });

  test("zoom stops at 25% and 300%; Back to the start", async () => {
    const at = await onBoard(page, 300, 200);
    await page.mouse.move(at.x, at.y);
    await page.keyboard.down("Control");
    for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 400);
    assert.equal(await page.locator(".bd-zoom").textContent(), "25%");
    for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -400);
    await page.keyboard.up("Control");
    assert.equal(await page.locator(".bd-zoom").textContent(), "300%");
    await until(page, () => JSON.parse(localStorage.getItem("tovik.markets.boards")).list[0].view.k === 3);
    await page.click('.bd-top [data-act="home"]');
    assert.equal(await page.locator(".bd-zoom").textContent(), "100%");
    assert.deepEqual((await current(page)).view, { x: 0, y: 0, k: 1 });
  });

  test("typing is saved after the last key", async () => {
    const note = page.locator(".bd-note textarea").nth(1);
    await note.click();
    await note.press("End");
    await page.keyboard.type(" Then NY.");
    await until(page, () => JSON.parse(localStorage.getItem("tovik.markets.boards")).list[0].items[1].text.endsWith("opens. Then NY."));
  });

  test("undo after Clear brings the items back; after a reload it does not", async () => {
    const before = (await items(page)).map((i) => i.id);
    await page.click('.bd-top [data-act="clear"]');
    assert.equal(await page.locator(".dlg-title").textContent(), "Clear this board?");
    assert.match(await page.locator(".dlg-body").textContent(), /Everything on it goes\. Undo brings it back while this page is open\./);
    await confirmDialog(page, "Clear");
    assert.deepEqual(await items(page), []);
    await page.click('.bd-top [data-act="undo"]');
    assert.deepEqual((await items(page)).map((i) => i.id), before);

    await page.click('.bd-top [data-act="clear"]');
    await confirmDialog(page, "Clear");
    await page.reload();
    await booted(page);
    await page.locator(".bd-surface").waitFor();
    await page.locator(".board").focus();
    await page.keyboard.press("Control+z");
    await page.click('.bd-top [data-act="undo"]');
    assert.deepEqual(await items(page), []);
    assert.equal(await page.locator(".bd-layer [data-id]").count(), 0);
  });

  test("new, rename, and deleting the only board leaves a fresh My board", async () => {
    await page.click('.bd-top [data-act="new"]');
    assert.equal(await page.locator(".bd-pick option:checked").textContent(), "Board 2");
    await page.click('.bd-top [data-act="rename"]');
    assert.equal(await page.locator(".dlg-title").textContent(), "Rename board");
    await page.locator(".dlg input").fill("Ideas\u200b for later");
    await confirmDialog(page, "Rename");
    assert.equal(await page.locator(".bd-pick option:checked").textContent(), "Ideas for later");
    for (const name of ["Ideas for later", "My board"]) {
      await page.click('.bd-top [data-act="delete"]');
      assert.equal(await page.locator(".dlg-title").textContent(), `Delete "${name}"?`);
      assert.equal(await page.locator(".dlg-body").textContent(), "The board and everything on it are deleted from this device.");
      await confirmDialog(page, "Delete");
    }
    const b = await boards(page);
    assert.deepEqual(b.list.map((x) => [x.name, x.items.length]), [["My board", 3]]);
    assert.equal(await page.locator(".bd-layer .bd-note").count(), 2);
    assert.deepEqual(app.problems, []);
  });
});
