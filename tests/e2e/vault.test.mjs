// The strategy vault and the library's exports through the real host
// and engine: words converted and backtested on seen and unseen bars, saved and opened in the lab,
// its card's tabs and share image, the persona chat, and the library saved as one file.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { booted, openApp } from "./harness.mjs";

const WORDS = 'Call it "RSI dip". Buy when RSI 14 drops below 25 and sell above 75, with a stop of 1.5 x ATR, a target of 2 x ATR and a risk of 1%.';

describe("the strategy vault", () => {
  let app;
  let page;
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tovik-vault-e2e-"));
  const saved = path.join(scratch, "saved.bin");
  const folder = path.join(scratch, "work");
  before(async () => {
    fs.mkdirSync(folder);
    app = await openApp({
      contextOptions: { viewport: { width: 1400, height: 900 }, acceptDownloads: true },
      hostOptions: { env: { HOME: path.join(scratch, "home"), TOVIK_TEST_PICK_FOLDER: folder } },
    });
    page = app.page;
    page.setDefaultTimeout(60000);
    await booted(page);
    // The page opens on the strategy sessions; opening the lab shows a session's Editor pane.
    await page.evaluate(async () => (await import("/src/strategies/lab.js")).open());
    await page.locator("#p-strategies .lab-code").waitFor();
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  });
  const dlg = () => page.locator(".dlg").last();
  // The browser's download of what a click saves: its name and bytes.
  const download = async (click) => {
    const [d] = await Promise.all([page.waitForEvent("download"), click()]);
    await d.saveAs(saved);
    return { name: d.suggestedFilename(), bytes: fs.readFileSync(saved) };
  };

  test("words become Tovik Script, tested on seen and unseen bars, then saved and opened in the lab", async () => {
    await page.locator(".lab-words").click();
    await dlg().locator(".dlg-title", { hasText: "Describe a strategy in words" }).waitFor();
    await dlg().locator(".vt-in").fill(WORDS);
    await dlg().getByRole("button", { name: "Convert and backtest" }).click();
    const out = dlg().locator(".vt-result");
    await out.getByText("In-sample PF", { exact: false }).waitFor();
    const text = await out.innerText();
    assert.match(text, /Rule-based · via rule-based converter/);
    assert.match(text, /input len = 14\ninput low_band = 25\ninput high_band = 75/);
    assert.match(text, /buy stop: a \* 1\.5, target: a \* 2/);
    assert.match(text, /→ out-of-sample PF .* trades on \w+ \w+\./);
    assert.match(text, /Too few trades on unseen data to judge\.|Holds up on unseen data|Honest verdict: it does not hold up as written/);
    await dlg().getByRole("button", { name: "Save to Vault and open" }).click();
    await page.waitForFunction(() => document.querySelector(".lab-name")?.value === "RSI dip");
    assert.match(await page.locator(".lab-code").inputValue(), /^strategy "RSI dip" \(risk: 1%\)/);
  });

  test("the card: exports need the model signed out, the plain-words summary, the PNG as bytes", async () => {
    await page.locator(".lab-card").click();
    await dlg().locator(".dlg-title", { hasText: "RSI dip" }).waitFor();
    await dlg().getByRole("tab", { name: "Exports" }).click();
    assert.equal(await dlg().getByText("Needs the Tovik model: sign in to generate it.").count(), 3);
    assert.equal(await dlg().getByRole("button", { name: "Download" }).count(), 2);
    await dlg().getByRole("tab", { name: "Plain-words summary" }).click();
    assert.match(await dlg().locator(".vt-tab").innerText(), /- Setting low_band = 25\n- Setting high_band = 75\n- Buy with a stop of a \* 1\.5 and a target of a \* 2/);
    await dlg().getByRole("tab", { name: "Share" }).click();
    const png = await download(() => dlg().getByRole("button", { name: "Download PNG" }).click());
    assert.equal(png.name, "RSI_dip-tovik.png");
    assert.deepEqual([...png.bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    await dlg().getByRole("button", { name: "Close" }).click();
  });

  test("a version saved in the Tovik Editor is in the card's Versions and restores its code", async () => {
    const id = await page.evaluate(async () => (await import("/src/store.js")).S.strategies.find((s) => s.name === "RSI dip").id);
    const ed = await app.newPage("/editor.html");
    await ed.locator("body[data-ready='1']").waitFor({ timeout: 30000 });
    const source = await ed.evaluate(async (sid) => {
      const W = await import("/src/editor/workbench.js");
      const chat = { strategyId: sid, title: "RSI dip", symbol: "EURUSD", tf: "H1" };
      const before = W.strategyOf(chat).source;
      W.saveStrategy(chat, `${before}\n# kept from the editor`, "you");
      W.saveStrategy(chat, before, "you");
      return before;
    }, id);
    await ed.close();
    await page.waitForFunction((sid) => (JSON.parse(localStorage.getItem("tovik.markets.versions"))[sid] || []).length >= 2, id);
    await page.locator(".lab-card").click();
    await dlg().getByRole("tab", { name: "Versions" }).click();
    // Newest first: the second row is the editor's first save.
    const row = dlg().locator(".vt-tab tr").nth(1);
    assert.match(await row.innerText(), /EURUSD H1/);
    await row.getByRole("button", { name: "Restore" }).click();
    const now = await page.evaluate(async (sid) => (await import("/src/store.js")).S.strategies.find((s) => s.id === sid).source, id);
    assert.equal(now, `${source}\n# kept from the editor`);
    await dlg().getByRole("button", { name: "Close" }).click();
  });

  test("the grid's card talks as its persona without the model", async () => {
    await page.evaluate(async () => {
      (await import("/src/strategies/vault.js")).openVault();
    });
    const card = dlg().locator(".vt-card", { hasText: "RSI dip" });
    assert.match(await card.innerText(), /Draft/);
    await card.getByRole("button", { name: /^Talk to / }).click();
    const chat = dlg().locator(".vt-chat");
    await chat.getByText("I’m ", { exact: false }).waitFor();
    assert.match(await chat.innerText(), /patient, fades extremes, dislikes news spikes\. Not backtested yet\./);
    await dlg().locator(".vt-ask input").fill("why do you trade?");
    await dlg().locator(".vt-ask input").press("Enter");
    await chat.getByText("I enter when RSI crossed back above the low band, or when RSI crossed back below the high band.").waitFor();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
  });

  test("the Library dialog saves everything as one file, JSON indented by one blank", async () => {
    await page.evaluate(async () => {
      const L = await import("/src/strategies/library.js");
      L.library.saveText({ name: "Exported", text: "Buy the first pullback after the open." });
      L.openLibrary();
    });
    await dlg().locator(".dlg-title", { hasText: "Library" }).waitFor();
    await dlg().getByRole("button", { name: "More", exact: true }).click();
    const file = await download(() => page.getByRole("menuitem", { name: "Save everything as one file" }).click());
    assert.equal(file.name, "tovik-library.json");
    const text = file.bytes.toString("utf8");
    assert.equal(text.split("\n")[1], ' "v": 1,');
    assert.equal(JSON.parse(text).strats[0].name, "Exported");
  });

  test("the git export: saved as a script without a workspace, run there after approval with one", async () => {
    await page.keyboard.press("Escape");
    const view = "/src/strategies/library-view.js";
    const script = await download(() => page.evaluate(async (v) => void (await import(v)).exportGit(), view));
    assert.equal(script.name, "tovik-library-export.py");
    assert.match(script.bytes.toString("utf8"), /^import json\n/);
    await page.locator(".toast", { hasText: "Saved a script that builds the git folder: run it with Python where you want the library." }).waitFor();

    await page.evaluate(async () => (await import("/src/workspace/workspace.js")).workspace.pick());
    await page.evaluate(async (v) => void (await import(v)).exportGit(), view);
    await dlg().getByText("Export the library as a git folder (", { exact: false }).waitFor();
    assert.match(await dlg().innerText(), /\(\d+ versions as commits\) into tovik-library in your workspace/);
    await dlg().getByRole("button", { name: "Run it" }).click();
    const done = page.locator(".toast", { hasText: " commits in " });
    await done.waitFor({ timeout: 60000 });
    assert.match(await done.innerText(), new RegExp(`^\\d+ commits in ${folder}/tovik-library$`));
    assert.ok(fs.existsSync(path.join(folder, "tovik-library", ".git")));
    assert.equal(fs.readFileSync(path.join(folder, "tovik-library", "strategies", "Exported", "strategy.md"), "utf8"), "Buy the first pullback after the open.");
    assert.deepEqual(app.problems, []);
  });
});
