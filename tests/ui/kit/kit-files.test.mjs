import { test } from "node:test";
import assert from "node:assert/strict";

const { download, dataBase64 } = await import("../../../ui/markets/src/kit/files.js");

test("saving through the window's bridge sends text as text and a data: address as its bytes", async () => {
  const sent = [];
  globalThis.__TOVIK_HOST__ = { post: async (path, body) => (sent.push([path, body]), { ok: false, cancelled: true }) };
  try {
    await download("a.txt", "plain, not an address: data:x");
    await download("p.png", "data:image/png;base64,iVBO\nRw0K");
    await download("t.txt", "data:text/plain,%C3%A9t%C3%A9%20ok");
  } finally {
    delete globalThis.__TOVIK_HOST__;
  }
  assert.deepEqual(sent, [
    ["/api/save-file", { name: "a.txt", text: "plain, not an address: data:x" }],
    ["/api/save-file", { name: "p.png", b64: "iVBORw0K" }],
    ["/api/save-file", { name: "t.txt", b64: Buffer.from("été ok").toString("base64") }],
  ]);
  assert.equal(dataBase64("data:,"), "");
});
