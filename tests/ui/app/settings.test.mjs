// The settings window's rules without a page: what each store row writes, and the search.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { clampNumber, nothingMatches, rowText, rowValue, rowWrite, settingsView, STORE_ROWS } from "../../../ui/markets/src/app/settings-rules.js";

const row = (title) => Object.values(STORE_ROWS).flat().find((r) => r.title === title);

describe("settings rows", () => {
  test("each control writes its key and value", () => {
    const stored = { featOpts: { brief: true, other: 1 }, swarmBudget: { workers: 3 } };
    const get = (k, d) => (k in stored ? stored[k] : d);
    const workers = row("Tovik workers");
    const [atOnce, calls] = workers.fields;
    const cases = [
      ["Tovik marks what it notices", false, undefined, ["pulse", false]],
      ["Sound on alerts and fills", true, undefined, ["sound", true]],
      ["Reduce motion", true, undefined, ["motion", true]],
      ["Getting started list", true, undefined, ["gsShow", true]],
      ["Send crash reports", true, undefined, ["shareCrashes", true]],
      ["Share usage counts", false, undefined, ["shareUsage", false]],
      // A field of an object key keeps the other fields.
      ["Behaviour coach", true, undefined, ["featOpts", { brief: true, other: 1, coach: true }]],
      ["Tovik and orders", "confirm", undefined, ["tovikAutonomy", "confirm"]],
      ["Tovik and orders", "auto", undefined, ["tovikAutonomy", "suggest"]],
      ["Tovik and Tovik Coder", "off", undefined, ["coderLink", "off"]],
      ["Working steps", "simple", undefined, ["edMode", "simple"]],
      ["Answer length", "", undefined, ["edStyle", ""]],
      ["Layout when the Editor opens", "chart", undefined, ["edLayout", "chart"]],
      // Numbers are rounded and kept within their range; text gives the default.
      ["Tovik workers", "0", atOnce, ["swarmBudget", { workers: 1 }]],
      ["Tovik workers", "5.6", atOnce, ["swarmBudget", { workers: 6 }]],
      ["Tovik workers", "500", calls, ["swarmBudget", { workers: 3, calls: 200 }]],
      ["Tovik workers", "abc", calls, ["swarmBudget", { workers: 3, calls: 40 }]],
    ];
    for (const [title, input, field, want] of cases) assert.deepEqual(rowWrite(row(title), input, get, field), want, `${title} ${input}`);
  });

  test("what a control shows: defaults for absent or odd values", () => {
    const get = (stored) => (k, d) => (k in stored ? stored[k] : d);
    assert.equal(rowValue(row("Tovik marks what it notices"), get({})), true);
    assert.equal(rowValue(row("Send crash reports"), get({})), false);
    assert.equal(rowValue(row("Session-open briefing"), get({ featOpts: "x" })), true);
    assert.equal(rowValue(row("Tovik and orders"), get({ tovikAutonomy: "free" })), "suggest");
    assert.equal(rowValue(row("Tovik workers"), get({ swarmBudget: { workers: 99 } }), row("Tovik workers").fields[0]), 8);
    assert.equal(rowText(row("Tovik and orders"), get({ tovikAutonomy: "confirm" })).endsWith(" Tovik never sends an order by itself."), true);
    assert.equal(clampNumber(null, 1, 8, 4), 4);
  });
});

describe("settings search", () => {
  const rows = {
    general: [{ title: "Sound on alerts and fills", text: "A short tone." }, { title: "Reduce motion", text: "Fewer animations." }],
    appearance: [{ title: "Theme" }],
    trading: [{ title: "Trading hotkeys", text: "Keys for buy and sell, with a sound-free send." }],
  };
  const rowsOf = (id) => rows[id] || [];
  const view = (q, chosen) => settingsView(rowsOf, q, chosen).map((g) => [g.section.title, g.rows.map((r) => r.title)]);

  test("a query lists every section with matching rows; none gives the sentence", () => {
    assert.deepEqual(view(" Reduce ", "appearance"), [["General", ["Reduce motion"]]]);
    assert.deepEqual(view("sound"), [
      ["General", ["Sound on alerts and fills"]],
      ["Trading", ["Trading hotkeys"]],
    ]);
    assert.deepEqual(view("zebra"), []);
    assert.equal(nothingMatches(" Zebra "), "Nothing matches \u201czebra\u201d.");
  });

  test("without a query the chosen section shows; an empty or unknown one falls to the first", () => {
    assert.deepEqual(view("", "appearance"), [["Appearance", ["Theme"]]]);
    assert.deepEqual(view("", "phone"), [["General", ["Sound on alerts and fills", "Reduce motion"]]]);
  });
});
