// The workspace in Chromium through the real host: the settings rows (a folder added through the
// picker's test switch, the real Python check), the approval dialog in Ask mode and none in Auto,
// and the path rule answering through the loopback transport.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { openApp } from "./harness.mjs";

const PAGE = readFileSync(new URL("./fixtures/workspace.html", import.meta.url), "utf8");

describe("workspace through the host", () => {
  let app;
  let page;
  const scratch = mkdtempSync(path.join(tmpdir(), "ws-e2e-"));
  const picked = path.join(scratch, "picked");
  const outside = path.join(scratch, "outside");

  before(async () => {
    mkdirSync(picked);
    mkdirSync(outside);
    writeFileSync(path.join(outside, "secret.txt"), "secret\n");
    writeFileSync(path.join(picked, "notes.txt"), "hello\n");
    app = await openApp({
      shell: true,
      hostOptions: { env: { HOME: path.join(scratch, "home"), TOVIK_TEST_PICK_FOLDER: picked } },
      contextOptions: {},
    }).catch((e) => {
      throw e;
    });
    page = await app.newPage("/ws-test.html", {
      prepare: (p) => p.route(`${app.host.origin}/ws-test.html*`, (route) => route.fulfill({ contentType: "text/html", body: PAGE })),
    });
    await page.waitForFunction(() => !!window.T).catch((e) => {
      throw new Error(`${e.message}: ${app.problems.join("; ")}`);
    });
  });

  after(async () => {
    if (app) await app.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  test("Add folder through the picker lists it in the row", async () => {
    await page.evaluate(() => window.T.renderWorkspaceSettings(document.getElementById("ws")));
    await page.locator("#ws").getByText("No folders yet.").waitFor();
    await page.locator("#ws button[data-act=pick]").click();
    await page.locator("#ws .ws-folder").getByText(picked).waitFor();
    assert.match(await page.locator("#ws").textContent(), /Folders Tovik can work in/);
  });

  test("This PC shows the real check: a Python, and no MT5 package", async () => {
    await page.evaluate(() => window.T.renderThisPc(document.getElementById("pc")));
    await page.locator("#pc .pc-line.ok").first().waitFor({ timeout: 30000 });
    const text = await page.locator("#pc").textContent();
    assert.match(text, /Python 3\.\d+\.\d+/);
    assert.match(text, /MetaTrader5 MT5 accounts · not installed/);
    assert.match(text, /Check again/);
  });

  test("Ask mode shows the dialog and Write it writes the file; Auto runs without one", async () => {
    const target = path.join(picked, "out", "plan.txt");
    await page.evaluate(() => window.T.store.set("wsMode", "ask"));
    const result = page.evaluate(
      (p) => window.T.TOOLS.ws_write({ path: p, content: "<b>buy</b> at 2300\n" }, { ws: window.T.workspace.env() }),
      target,
    );
    const dlg = page.locator(".dlg");
    await dlg.getByText("Tovik wants to write a file").waitFor();
    assert.ok((await dlg.textContent()).includes("<b>buy</b> at 2300"), "the content shows as text");
    await dlg.getByRole("button", { name: "Write it" }).click();
    const written = await result;
    assert.equal(written.ok, true, JSON.stringify(written));
    assert.equal(readFileSync(target, "utf8"), "<b>buy</b> at 2300\n");

    await page.evaluate(() => window.T.store.set("wsMode", "auto"));
    const ran = await page.evaluate(
      (cwd) => window.T.TOOLS.run_python({ code: "import os\nprint(os.environ['TOVIK_WORKSPACE'])", cwd }, { ws: window.T.workspace.env() }),
      picked,
    );
    assert.equal(await page.locator(".dlg").count(), 0);
    assert.equal(ran.stdout.trim(), picked, JSON.stringify(ran));
  });

  test("the host refuses what leads out, whatever the page sends", async () => {
    const call = (route, body) =>
      page.evaluate(([r, b]) => window.__TOVIK_HOST__.post(r, b), [route, body]);
    const beyond = ` is outside the workspace folders (${picked})`;
    assert.equal((await call("/api/ws/read", { path: "../outside/secret.txt" })).error, path.join(outside, "secret.txt") + beyond);
    assert.equal((await call("/api/ws/write", { path: path.join(outside, "x.txt"), content: "x" })).error, path.join(outside, "x.txt") + beyond);
    assert.equal((await call("/api/ws/run", { kind: "python", code: "print(1)", cwd: ".." })).error, scratch + beyond);
    assert.equal(existsSync(path.join(outside, "x.txt")), false);
    assert.equal(readFileSync(path.join(outside, "secret.txt"), "utf8"), "secret\n");
  });
});
