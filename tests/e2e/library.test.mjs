// The Library page through the real host: a new strategy (a taken name reopens the dialog with what
// was typed), an edit saved as version 2 with its difference, a proposed change accepted against its
// base, a grant taken back, the find filter, and strategy.md holding HTML shown as text.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp } from "./harness.mjs";

const WORDS = "## The idea\nBuy the first pullback after the London open.\n## Stop\nUnder the low.";
const lib = (page, fn, arg) => page.evaluate(async ([src, a]) => new Function("L", "a", `return (${src})(L, a)`)(await import("/src/strategies/library.js"), a), [fn.toString(), arg]);

describe("the Library page", () => {
  let app;
  let page;
  before(async () => {
    app = await openApp({ contextOptions: { viewport: { width: 1400, height: 900 } } });
    page = app.page;
    await booted(page);
    await page.evaluate(async () => (await import("/src/store.js")).emit("go", "library"));
    await page.locator("#p-library .lib").waitFor();
  });
  after(async () => {
    if (app) await app.close();
  });

  const pane = () => page.locator("#p-library .lib-pane");
  const toast = (text) => page.locator(".toast", { hasText: text }).waitFor();

  test("a new strategy: a taken name reopens the dialog with what was typed", async () => {
    await pane().getByText("Your library").waitFor();
    await lib(page, (L, w) => L.library.saveText({ name: "Taken", text: w }), WORDS);
    await page.locator("#p-library .lib-top [data-act=new]").click();
    const dlg = page.locator(".dlg");
    assert.equal(await dlg.locator("[data-f=text]").inputValue(), await lib(page, (L) => L.TEMPLATE));
    await dlg.locator("[data-f=name]").fill("taken");
    await dlg.locator("[data-f=text]").fill(WORDS);
    await dlg.getByRole("button", { name: "Create" }).click();
    await toast("You already have a strategy called taken.");
    assert.equal(await page.locator(".dlg [data-f=name]").inputValue(), "taken");
    assert.equal(await page.locator(".dlg [data-f=text]").inputValue(), WORDS);
    await page.locator(".dlg [data-f=name]").fill("London pullback");
    await page.locator(".dlg").getByRole("button", { name: "Create" }).click();
    await toast("London pullback saved.");
    await pane().locator("h3", { hasText: "London pullback/strategy.md" }).waitFor();
    assert.equal(await pane().locator(".lib-doc h2").first().textContent(), "The idea");
  });

  test("an edit is saved as version 2 and its history shows +1 −1", async () => {
    await pane().getByRole("button", { name: "Edit" }).click();
    const ta = pane().locator(".lib-edit");
    assert.equal(await ta.inputValue(), WORDS);
    await ta.fill(WORDS.replace("Under the low.", "Under the swing low."));
    await pane().locator(".lib-msg").fill("Wider stop");
    // A repaint from elsewhere keeps the text being edited.
    await page.evaluate(async () => (await import("/src/store.js")).emit("library"));
    assert.match(await ta.inputValue(), /swing low/);
    await pane().getByRole("button", { name: "Save version 2" }).click();
    await toast("Saved as version 2.");
    await pane().getByRole("tab", { name: "History" }).click();
    await pane().locator(".lib-ver", { hasText: "v2 Wider stop" }).click();
    assert.equal((await pane().locator(".lib-dsum").innerText()).trim(), "+1 −1");
    assert.equal(await pane().locator(".lib-dl.del").innerText(), "−Under the low.");
    assert.equal(await pane().locator(".lib-dl.skip").count(), 1, "the first line is beyond two lines of context");
  });

  test("a proposal is shown against its base, accepted, and a grant is taken back", async () => {
    const sid = await lib(page, (L, w) => {
      const s = L.library.get("London pullback");
      L.library.propose({ name: s.name, text: w.replace("London", "New York"), by: "Scout", msg: "Try New York" });
      L.library.grant(s.id, "Scout", "rig:1");
      return s.id;
    }, WORDS.replace("Under the low.", "Under the swing low."));
    await page.locator(`#p-library [data-key="s:${sid}"]`).first().click();
    assert.equal(await page.locator(`#p-library .lib-badge`).getAttribute("title"), "1 change waiting for you");
    const prop = pane().locator(".lib-prop");
    await prop.getByText("Scout proposes: Try New York").waitFor();
    assert.equal((await prop.locator(".lib-dsum").innerText()).trim(), "+1 −1");
    await prop.getByRole("button", { name: "Accept as a new version" }).click();
    await toast("Saved as version 3.");
    assert.equal(await pane().locator(".lib-prop").count(), 0);
    const v = await lib(page, (L) => L.library.versions("London pullback").at(-1));
    assert.deepEqual([v.by, v.msg], ["Scout", "Try New York (accepted by you)"]);
    await pane().locator(".lib-grants").getByText("for its job").waitFor();
    await pane().getByRole("button", { name: "Take back" }).click();
    await toast("Taken back.");
    await pane().getByText("Nobody yet.", { exact: false }).waitFor();
  });

  test("the find filter hides Memory and opens the folders that hold a match", async () => {
    await lib(page, (L, w) => {
      const s = L.library.saveText({ name: "Gold breakout", text: w }).strategy;
      L.library.move(s.id, "Metals");
      L.library.saveText({ name: "Silver fade", text: w });
      L.library.move(L.library.get("Silver fade").id, "Other");
    }, WORDS);
    const tree = page.locator("#p-library .lib-rows");
    await tree.getByText("Memory").waitFor();
    await page.locator("#p-library .lib-find").fill("gold");
    await tree.getByText("Gold breakout").waitFor();
    assert.equal(await tree.getByText("Memory").count(), 0);
    assert.equal(await tree.getByText("Other").count(), 0, "a folder without a match is hidden");
    assert.equal(await tree.getByText("Metals").count(), 1);
    await page.locator("#p-library .lib-find").fill("zzz");
    await tree.getByText("No strategy matches").waitFor();
    await page.locator("#p-library .lib-find").fill("");
    await tree.getByText("Memory").waitFor();
  });

  test("a change written by the other window shows here", async () => {
    await page.evaluate(() => {
      const key = "tovik.markets.library";
      const doc = JSON.parse(localStorage.getItem(key));
      const at = Date.now();
      doc.strats.unshift({ id: "pb_other01", name: "From the editor", at, files: { "strategy.md": [{ n: 1, at, by: "you", msg: "First version", text: "Written in the other window, long enough." }] } });
      localStorage.setItem(key, JSON.stringify(doc));
      dispatchEvent(new StorageEvent("storage", { key }));
    });
    await page.locator("#p-library .lib-rows").getByText("From the editor").waitFor();
  });

  test("the lab's strategies are the Coded head at once, and one click on Blank strategy makes one", async () => {
    const names = () => page.evaluate(async () => (await import("/src/store.js")).S.strategies.map((s) => s.name));
    await page.evaluate(async () => (await import("/src/store.js")).emit("go", "strategies"));
    await page.locator(".ss-blank").click();
    await page.locator(".lab-name").waitFor();
    assert.deepEqual(await names(), ["Untitled"]);
    await page.evaluate(async () => {
      const lab = await import("/src/strategies/lab.js");
      lab.newStrategy(null, undefined, true);
      lab.newStrategy("// mean reversion\nexport const meta = { name: \"Fade\" };\nexport function onBar() {}\n", undefined, true);
    });
    assert.deepEqual(await names(), ["Fade", "Untitled 2", "Untitled"]);
    await page.evaluate(async () => (await import("/src/store.js")).emit("go", "library"));
    const coded = page.locator('#p-library .lib-head[data-head="h:coded"] .lib-count');
    assert.equal(await coded.textContent(), "3");
    const rows = page.locator("#p-library .lib-rows");
    for (const name of ["Fade", "Untitled 2", "Untitled"]) await rows.getByText(name, { exact: true }).waitFor();
    // One made while the Library shows is there without leaving it.
    await page.evaluate(async () => (await import("/src/strategies/lab.js")).newStrategy(null, undefined, true));
    await page.waitForFunction(() => document.querySelector('#p-library .lib-head[data-head="h:coded"] .lib-count').textContent === "4");
    await rows.getByText("Untitled 3", { exact: true }).waitFor();
  });

  test("strategy.md holding HTML is shown as text", async () => {
    const sid = await lib(page, (L) => L.library.saveText({ name: "Html", text: '<img src=x onerror="window.__bad=1"><b>not bold</b> for sure' }).strategy.id);
    await page.evaluate(async (k) => {
      (await import("/src/store.js")).store.set("libSel", k);
      (await import("/src/store.js")).emit("library");
    }, `s:${sid}:strategy.md`);
    await pane().getByRole("tab", { name: "Text" }).click();
    await pane().locator(".lib-doc").getByText("<b>not bold</b>", { exact: false }).waitFor();
    assert.equal(await pane().locator(".lib-doc img, .lib-doc b").count(), 0);
    assert.equal(await page.evaluate(() => window.__bad), undefined);
    assert.deepEqual(app.problems, []);
  });

  test("Hire a rig for it opens the hiring conversation with that strategy", async () => {
    const sid = await lib(page, (L) => L.library.strategies().find((s) => s.name === "London pullback").id);
    await page.evaluate(async (k) => {
      (await import("/src/store.js")).store.set("libSel", k);
      (await import("/src/store.js")).emit("library");
    }, `s:${sid}:strategy.md`);
    await pane().getByRole("button", { name: "Hire a rig for it" }).first().click();
    await page.locator("#p-rig .rh").waitFor();
    assert.equal(await page.locator('#p-rig [data-h="strategy"]').inputValue(), "London pullback");
  });
});
