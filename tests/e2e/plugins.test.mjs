// Plug-in frames through the loopback transport: a staged page renders in its sealed frame and can
// reach nothing, neither the host nor the page that holds it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { booted, fakeHostCall, openApp } from "./harness.mjs";

let app;
before(async () => {
  app = await openApp({ shell: true });
  await booted(app.page);
});
after(async () => {
  if (app) await app.close();
});

// What the frame tries; each answer is "blocked" or what got through.
const PROBES = String.raw`
const out = {};
const probe = async (name, fn) => {
  try { out[name] = "through: " + (await fn()); } catch (e) { out[name] = "blocked"; }
};
await probe("fetch the host", () => fetch(HOST + "/api/quit", { method: "POST", mode: "no-cors", body: "{}" }).then((r) => r.type));
await probe("fetch its own origin", () => fetch("/api/about").then((r) => r.status));
await probe("websocket", () => new Promise((ok, no) => {
  const ws = new WebSocket(HOST.replace("http", "ws") + "/api/stream");
  ws.onopen = () => ok("open");
  ws.onerror = () => no(new Error("closed"));
}));
await probe("the shell", () => { if (!parent.__TOVIK_SHELL__) throw new Error("none"); return "present"; });
await probe("window.open", () => { if (!window.open(HOST + "/api/about")) throw new Error("none"); return "opened"; });
await probe("image from the host", () => new Promise((ok, no) => {
  const img = new Image();
  img.onload = () => ok("loaded");
  img.onerror = () => no(new Error("refused"));
  img.src = HOST + "/api/info";
}));
try { top.location.href = HOST + "/?moved=1"; } catch (e) {}
document.body.innerHTML = '<p id="shown">sealed tile</p>';
parent.postMessage({ probes: out, shown: document.getElementById("shown").textContent }, "*");
await new Promise((r) => setTimeout(r, 50));
const form = document.createElement("form");
form.method = "post";
form.action = HOST + "/api/quit";
document.body.append(form);
form.submit();
`;

test("a staged frame renders and reaches nothing; its address then answers gone", async () => {
  const { page, host } = app;
  const mainUrl = page.url();
  // The sandbox has no "allow-forms": the browser says so instead of sending the form.
  const formBlocked = page.waitForEvent("console", { predicate: (m) => /Blocked form submission/.test(m.text()), timeout: 15000 });
  const result = await page.evaluate(async ({ probes, origin }) => {
    const { buildPluginPage } = await import("/src/plugins/plugin-host.js");
    const code = `const HOST = ${JSON.stringify(origin)};\n${probes}`;
    const r = await fetch("/api/plugin/stage", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ html: buildPluginPage(code, "dark") }),
    }).then((x) => x.json());
    const got = new Promise((resolve) => addEventListener("message", (e) => e.data && e.data.probes && resolve(e.data)));
    const frame = document.createElement("iframe");
    frame.id = "sealed";
    frame.setAttribute("sandbox", "allow-scripts");
    frame.src = r.url;
    document.body.append(frame);
    const seen = await got;
    return { url: r.url, probes: seen.probes, shown: seen.shown };
  }, { probes: PROBES, origin: host.origin });
  assert.match(result.url, new RegExp(`^http://tovikplugin\\.localhost:${host.port}/[0-9a-f]{32}$`));
  for (const [name, outcome] of Object.entries(result.probes)) assert.equal(outcome, "blocked", name);
  assert.equal(Object.keys(result.probes).length, 6);
  assert.equal(result.shown, "sealed tile");

  // Neither the form's quit nor the top navigation got anywhere.
  await formBlocked;
  assert.equal(page.url(), mainUrl);
  const about = await host.request("/api/about");
  assert.equal(about.status, 200, "the host is still serving");

  // Loading the address again, as a reload does, shows "gone".
  await page.evaluate((url) => (document.getElementById("sealed").src = url + "?again"), result.url);
  const frame = await (await page.$("#sealed")).contentFrame();
  await frame.waitForFunction(() => document.body && document.body.textContent === "gone", null, { timeout: 10000 });
});

// The Creator page on the page's own plug-in host.
const TILE_CODE = (text) => `document.body.innerHTML = '<p id="t">${text}</p>';`;

async function onCreator(page) {
  await page.evaluate(async () => (await import("/src/app/nav.js")).go("creator"));
  await page.locator("#p-creator h2", { hasText: "Creator" }).waitFor();
}

test("the Creator page: ideas, cards with running previews, the switch, delete and import", async () => {
  const { page } = app;
  await onCreator(page);
  const sec = page.locator("#p-creator");
  await sec.getByText("Make Tovik Markets yours: tiles, a start screen and chart marks that Tovik builds from your words.").waitFor();
  await sec.getByText("Start from an idea").waitFor();
  assert.equal(await sec.locator(".pl-idea").count(), 6);
  assert.match(await sec.locator(".pl-foot").textContent(), /^Plugins run sealed: .*never your account number or login.*reach the internet\.$/);

  await page.evaluate(async (codes) => {
    const { PluginHost } = await import("/src/plugins/instance.js");
    PluginHost.save({ name: "<img src=x onerror=window.__hit=1>", kind: "tile", description: "<b>bold?</b>", code: codes[0] });
    PluginHost.save({ name: "Marks", kind: "chart", description: "", code: codes[1] });
    PluginHost.save({ name: "marks", kind: "chart", description: "", code: codes[1] });
  }, [TILE_CODE("first preview"), TILE_CODE("second preview")]);
  await page.locator(".pl-card").nth(1).waitFor();
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.equal(await page.locator(".pl-card .pl-name").last().textContent(), "<img src=x onerror=window.__hit=1>");
  assert.equal(await page.locator(".pl-card .pl-desc").last().textContent(), "<b>bold?</b>");
  assert.equal(await page.locator(".pl-card .pl-meta").first().textContent().then((t) => t.split(" · ").slice(0, 2).join(" · ")), "Chart marks · v2 of 2");
  // Both are off, and both previews run.
  for (const [i, text] of [[0, "second preview"], [1, "first preview"]]) {
    const frame = await (await page.locator(".pl-card").nth(i).locator("iframe.pl-frame").elementHandle()).contentFrame();
    await frame.locator("#t", { hasText: text }).waitFor();
  }

  // A script's click is undone; the trader's own turns it on.
  const sw = page.locator(".pl-card").first().locator('input[data-act="on"]');
  await sw.evaluate((el) => el.click());
  assert.equal(await sw.isChecked(), false);
  await sw.evaluate((el) => {
    el.checked = true;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
  assert.equal(await sw.isChecked(), false);
  const stored = () => page.evaluate(async () => (await import("/src/plugins/instance.js")).PluginHost.list().map((p) => p.on));
  assert.deepEqual(await stored(), [false, false]);
  await sw.click();
  await page.locator(".toast", { hasText: "On." }).waitFor();
  assert.deepEqual(await stored(), [true, false]);

  // Delete asks first.
  await page.locator(".pl-card").last().locator('[data-act="delete"]').click();
  const dlg = page.locator(".dlg", { hasText: "All its versions go. Export it first to keep a copy." });
  await dlg.getByText("Delete <img src=x onerror=window.__hit=1>?").waitFor();
  await dlg.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await page.locator(".pl-card").count(), 2);
  await page.locator(".pl-card").last().locator('[data-act="delete"]').click();
  await page.locator(".dlg").getByRole("button", { name: "Delete" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".pl-card").length === 1);

  // Import: a good file adds a plug-in that is off; a wrong one says why.
  const file = (name, doc) => ({ name, mimeType: "application/json", buffer: Buffer.from(JSON.stringify(doc)) });
  await page.locator("#plImport").setInputFiles(file("news.tovik-plugin.json", { tovik_plugin: 1, name: "News", kind: "tile", description: "", code: TILE_CODE("news") }));
  await page.locator(".toast", { hasText: "News imported. Turn it on when you want it." }).waitFor();
  await page.locator("#plImport").setInputFiles(file("bad.json", { tovik_plugin: 2, name: "Bad" }));
  await page.locator(".toast", { hasText: "not a plugin file" }).waitFor();
  assert.deepEqual(await page.locator(".pl-card .pl-name").allTextContents(), ["News", "marks"]);
});

test("write_plugin's trial reports a thrown error with its line; chart marks draw on the active chart", async () => {
  const { page } = app;
  const out = await page.evaluate(async () => {
    const { PluginHost } = await import("/src/plugins/instance.js");
    return PluginHost.writePlugin({ name: "Broken", kind: "tile", description: "", code: "const a = 1;\n\nthrow new Error('boom at three');" });
  });
  assert.equal(out.saved, true, JSON.stringify(out));
  assert.equal(out.started, true, JSON.stringify(out));
  assert.deepEqual(out.errors, ["boom at three (line 3)"]);
  assert.equal(out.note, "It failed when run: fix the code and call write_plugin again with the same name.");

  await page.evaluate(async () => (await import("/src/app/nav.js")).go("markets"));
  await page.evaluate(async () => {
    const { PluginHost } = await import("/src/plugins/instance.js");
    const code = "const c = await tovik.chart(); const q = await tovik.quote(c.symbol);\nconst r = await tovik.draw([{ price: q.bid, label: 'mid' }, { price: -1 }]);\nawait tovik.notify('drew ' + r.drawn + ' on ' + c.symbol);";
    const { plugin } = PluginHost.save({ name: "Marks now", kind: "chart", description: "", code });
    PluginHost.setOn(plugin.id, true);
  });
  await page.locator(".toast", { hasText: /drew 1 on [A-Z]+/ }).first().waitFor({ timeout: 15000 });
});

test("the Plugins tab counts the tiles that are on and shows each in its frame, without rebuilding on redraws", async () => {
  const { page } = app;
  // The broker card covers the markets page in the shell's front end: the tabs are pressed through the page.
  const tab = page.locator('.ap-tab[data-tab="plugins"]');
  await tab.evaluate((el) => el.click());
  await page.locator("#apBody .pl-none", { hasText: "No tiles on. Build one on the Creator page, or ask Tovik: \u201cmake me a tile that \u2026\u201d." }).waitFor();
  assert.equal(await tab.locator(".count").textContent(), "0");
  const id = await page.evaluate(async (code) => {
    const { PluginHost } = await import("/src/plugins/instance.js");
    const { plugin } = PluginHost.save({ name: "<i>Desk tile</i>", kind: "tile", description: "", code });
    PluginHost.setOn(plugin.id, true);
    return plugin.id;
  }, TILE_CODE("tile in the panel"));
  await page.waitForFunction(() => document.querySelector('.ap-tab[data-tab="plugins"] .count')?.textContent === "1");
  const tile = page.locator("#apBody .pl-tile");
  assert.equal(await tile.locator("h3").textContent(), "<i>Desk tile</i>");
  const frameEl = await tile.locator("iframe.pl-frame").elementHandle();
  await (await frameEl.contentFrame()).locator("#t", { hasText: "tile in the panel" }).waitFor();
  // A panel redraw keeps the running frame; turning the tile off empties the tab.
  await page.evaluate(async () => (await import("/src/trading/trade.js")).trade.view.panel());
  assert.equal(await frameEl.evaluate((el) => el.isConnected), true);
  await page.evaluate(async (pid) => (await import("/src/plugins/instance.js")).PluginHost.setOn(pid, false), id);
  await page.locator("#apBody .pl-none").waitFor();
  assert.equal(await tab.locator(".count").textContent(), "0");
  await page.locator('.ap-tab[data-tab="positions"]').evaluate((el) => el.click());
});

test("the start screen shows the start plug-ins that are on, 2.5 s after the start", async () => {
  const { page } = app;
  await page.evaluate(async (code) => {
    const { PluginHost } = await import("/src/plugins/instance.js");
    const { plugin } = PluginHost.save({ name: "Morning", kind: "start", description: "", code });
    PluginHost.setOn(plugin.id, true);
  }, TILE_CODE("good morning"));
  await page.reload();
  const dlg = page.locator(".dlg", { hasText: "Your Tovik Markets" });
  await dlg.waitFor({ timeout: 20000 });
  const frame = await (await dlg.locator("iframe.pl-frame").elementHandle()).contentFrame();
  await frame.locator("#t", { hasText: "good morning" }).waitFor();
  await dlg.getByRole("button", { name: "Start trading" }).click();
  await dlg.waitFor({ state: "detached" });
});

test("a crash the host left is offered once: the page asks, and sends it as a panic when allowed", async () => {
  const { page, host } = app;
  const { writeFileSync } = await import("node:fs");
  const sent = [];
  await fakeHostCall(app, page, "POST", "/api/crash", async (body) => (sent.push(body), { value: { ok: true } }));
  // No start screen over the question.
  await page.evaluate(async () => {
    const { PluginHost } = await import("/src/plugins/instance.js");
    for (const p of PluginHost.list()) PluginHost.setOn(p.id, false);
  });
  // The page of the test before reads the host's crashes a few seconds after its start: it goes
  // first, or on a slow machine it takes the crash that is this page's to offer.
  const url = page.url();
  await page.goto("about:blank");
  writeFileSync(`${host.dataDir}/crash-1700000000000.txt`, JSON.stringify({ kind: "panic", msg: "index out of range in /home/anna/x", stack: "src/x.cpp:9", version: "0.3.0", at: 1 }));
  await page.goto(url);
  const ask = page.locator(".toast", { hasText: "Tovik Markets hit an error. Send crash reports so we can fix it?" });
  await ask.waitFor({ timeout: 20000 });
  await ask.getByRole("button", { name: "Send reports" }).click();
  for (let i = 0; i < 100 && !sent.length; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(sent.length, 1);
  assert.deepEqual(
    sent[0].batch.map((c) => [c.kind, c.msg, c.stack, c.version]),
    [["panic", "index out of range in /home/…/x", "src/x.cpp:9", "0.3.0"]],
  );
});
