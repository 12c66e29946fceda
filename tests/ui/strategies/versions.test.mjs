// Strategy versions in their stored form {at, source, ...}, and lists written by earlier builds
// under `code`: still listed, compared with the next save and restored, then rewritten.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { store } = await import("../../../ui/markets/src/store.js");
const { listVersions, saveVersion, versionSource } = await import("../../../ui/markets/src/strategies/versions.js");
const { saveStrategy, versionsHtml } = await import("../../../ui/markets/src/editor/workbench.js");

const raw = () => JSON.parse(localStorage.getItem("tovik.markets.versions"));

test("a save is stored as {at, source, by, ...} and never under code", () => {
  localStorage.map.clear();
  saveVersion(store, "s1", { source: "export function onBar(ctx) {}", by: "coder", at: 5, inputs: {}, symbol: "EURUSD", tf: "M15" });
  assert.deepEqual(raw().s1, [{ inputs: {}, symbol: "EURUSD", tf: "M15", at: 5, source: "export function onBar(ctx) {}", by: "coder" }]);
  // The editor's own save writes the same form, with the chat's market.
  const { strategy } = saveStrategy({ title: "New chat", symbol: "XAUUSD", tf: "H1" }, "// gold", "you");
  const [v] = raw()[strategy.id];
  assert.deepEqual([v.source, v.by, v.symbol, v.tf, "code" in v], ["// gold", "you", "XAUUSD", "H1", false]);
});

test("versions written with code are listed, compared and restored, then rewritten as source", () => {
  localStorage.map.clear();
  const old = [
    { code: "first", at: 1, by: "you", inputs: {} },
    { code: "second", at: 2, by: "coder", inputs: {} },
    { at: 3, by: "you" },
  ];
  localStorage.setItem("tovik.markets.versions", JSON.stringify({ s1: old, s2: [{ code: "other", at: 9 }] }));
  localStorage.setItem("tovik.markets.strategies", JSON.stringify([{ id: "s1", name: "Old", source: "second" }]));
  // A version without code in either form is not a version.
  assert.deepEqual(listVersions(store, "s1").map((v) => [v.source, v.at, "code" in v]), [["first", 1, false], ["second", 2, false]]);
  assert.deepEqual([versionSource(old[0]), versionSource({ source: "", code: "x" }), versionSource(old[2])], ["first", "", null]);
  const pane = String(versionsHtml({ id: "s1" }));
  assert.equal((pane.match(/<li /g) || []).length, 2);
  assert.equal((pane.match(/data-restore="1"/g) || []).length, 1, "the older one can be restored");

  // The same code as the old newest updates it in place.
  const again = saveStrategy({ strategyId: "s1", title: "Old" }, "second", "you");
  assert.deepEqual(again.versions.map((v) => [v.source, v.by]), [["first", "you"], ["second", "you"]]);
  // Restoring the first brings its code back as a new version by undo.
  const first = listVersions(store, "s1").find((v) => v.at === 1);
  saveStrategy({ strategyId: "s1", title: "Old" }, first.source, "undo");
  assert.equal(JSON.parse(localStorage.getItem("tovik.markets.strategies"))[0].source, "first");
  const stored = raw();
  assert.deepEqual(stored.s1.map((v) => [v.source, v.by, "code" in v]), [["first", "you", false], ["second", "you", false], ["first", "undo", false]]);
  assert.deepEqual(stored.s2, [{ code: "other", at: 9 }], "another strategy's list is left as it was");
});
