// The mode chip's text and the Trader chip's paused state against the desk's level.
import { test } from "node:test";
import assert from "node:assert/strict";

const { modeChipText, traderChip } = await import("../../../ui/markets/src/assistant/chat/chip-rules.js");

test("the mode chip names the mode, with the Reviser only in Auto", () => {
  assert.equal(modeChipText({ mode: "auto", reviser: true }), "Auto · Reviser");
  assert.equal(modeChipText({ mode: "plan", reviser: true }), "Plan");
  assert.equal(modeChipText({ mode: "nonsense", reviser: false }), "Auto");
});

test("the Trader chip is paused only while the desk holds an Auto or Free below Auto", () => {
  const cases = [
    ["suggest", "suggest", "Ideas", false],
    ["confirm", "suggest", "Ask first", false],
    ["mandate", "mandate", "Auto", false],
    ["free", "free", "Free", false],
    ["free", "mandate", "Free", false],
    ["mandate", "confirm", "Auto", "The risk gate has Tovik at Ask first (Tovik Markets restarted or the account changed). Click and pick Auto again to turn it back on."],
    ["free", undefined, "Free", "The risk gate has Tovik at Ideas only (Tovik Markets restarted or the account changed). Click and pick Free again to turn it back on."],
  ];
  for (const [level, desk, name, paused] of cases) {
    const chip = traderChip(level, desk);
    assert.equal(chip.name, name, `${level}/${desk}`);
    assert.equal(chip.paused, !!paused, `${level}/${desk}`);
    if (paused) assert.equal(chip.title, paused);
  }
});
