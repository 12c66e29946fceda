// What the composer's mode and Trader chips say, kept apart from the page so it can be checked alone.

export const MODE_NAMES = { ask: "Ask", plan: "Plan", auto: "Auto" };
export const MODE_TEXTS = {
  ask: "Answers and explains. Reads the market, your positions and files; changes nothing.",
  plan: "Looks into it and lays out a plan with choices for you. Changes nothing until you say go.",
  auto: "Reads what you want and does it: a question gets an answer, a job is done end to end (charts, strategies, backtests, files), a trade gets a card. Writes and runs follow Settings > Workspace.",
};
export const REVISER_TEXT = "A second model checks each step, catches mistakes and keeps reusable skills. About 2x tokens.";
export const TRADER_TEXT = "Tovik trades with you: says what it expects and where it is wrong, prepares orders and manages them. At Auto or Free it places them itself.";

// Each order level: its menu entry, the entry's note and the chip's own name.
export const TRADER_LEVELS = [
  ["suggest", "Ideas only", "Order cards; you place them", "Ideas"],
  ["confirm", "Ask first", "One tap on Send", "Ask first"],
  ["mandate", "Auto", "Trades on its own inside your limits", "Auto"],
  ["free", "Free", "Trades on its own, like a rig at Free", "Free"],
];
const RANK = { suggest: 0, confirm: 1, mandate: 2, free: 3 };
const chipName = (level) => (TRADER_LEVELS.find((l) => l[0] === level) || TRADER_LEVELS[0])[3];
const entryName = (level) => (TRADER_LEVELS.find((l) => l[0] === level) || TRADER_LEVELS[0])[1];

export function modeChipText({ mode, reviser }) {
  const name = MODE_NAMES[mode] || MODE_NAMES.auto;
  return mode === "auto" && reviser ? `${name} · Reviser` : name;
}

// The Trader chip for the chosen level and the desk's level for the assistant: paused while the
// desk holds it below an Auto or Free that was chosen.
export function traderChip(level, deskLevel) {
  const lv = RANK[level] === undefined ? "suggest" : level;
  const desk = RANK[deskLevel] === undefined ? "suggest" : deskLevel;
  const onItsOwn = lv === "mandate" || lv === "free";
  if (!onItsOwn || RANK[desk] >= RANK.mandate) return { level: lv, name: chipName(lv), paused: false, title: entryName(lv) };
  const held = desk === "confirm" ? "Ask first" : "Ideas only";
  return {
    level: lv,
    name: chipName(lv),
    paused: true,
    title: `The risk gate has Tovik at ${held} (Tovik Markets restarted or the account changed). Click and pick ${chipName(lv)} again to turn it back on.`,
  };
}
