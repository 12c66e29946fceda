// Plug-in frames through the loopback transport: a staged page renders in its sealed frame and can
// reach nothing, neither the host nor the page that holds it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { booted, openApp } from "./harness.mjs";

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
