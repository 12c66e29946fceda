// Themes and candle looks: a theme is a set of token values picked by the root's data-theme.
import { store } from "../store.js";
import { themePalette } from "../chart/model.js";

export const THEMES = [
  { id: "tovik", name: "Tovik", swatch: ["#07080f", "#22d3ee"] },
  { id: "black", name: "Black", swatch: ["#000000", "#2dd4bf"] },
  { id: "graphite", name: "Graphite", swatch: ["#16171a", "#93c5fd"] },
  { id: "ocean", name: "Ocean", swatch: ["#071726", "#22d3ee"] },
  { id: "light", name: "Light", swatch: ["#f4f6fa", "#2563eb"] },
  { id: "dark", name: "Dark", swatch: ["#1e1e1e", "#4f8ff7"] },
];

const IDS = new Set(THEMES.map((t) => t.id));

// Parts that draw with the theme's colours (the charts) listen here.
const themeListeners = [];
export function onTheme(f) {
  themeListeners.push(f);
}

// The candle looks are the chart engine's; it hands its table over with setCandleLooks.
let looks = null;
const lookListeners = [];
export function setCandleLooks(table) {
  looks = table;
}
export function onCandles(f) {
  lookListeners.push(f);
}

export function themeId(id) {
  return IDS.has(id) ? id : "black";
}

// The chart colours, each read back from its token.
export const chartColors = (root = document.documentElement) => themePalette(root);

// The look a theme allows: the dark theme has its own candles, so the Tovik looks (and unknown
// ones) become "classic" there.
export function lookFor(theme, look) {
  if (theme !== "dark") return look;
  const known = looks ? Object.prototype.hasOwnProperty.call(looks, look) : true;
  return !known || String(look).startsWith("tovik") ? "classic" : look;
}

export function applyCandles(id, root = document.documentElement) {
  const look = lookFor(themeId(store.get("theme", "black")), id);
  store.set("candles", look);
  const l = looks && looks[look];
  if (l) {
    root.style.setProperty("--up", l.up);
    root.style.setProperty("--down", l.down);
  } else {
    root.style.removeProperty("--up");
    root.style.removeProperty("--down");
  }
  for (const f of lookListeners) f(look);
  return look;
}

export function applyTheme(id, root = document.documentElement) {
  const theme = themeId(id);
  store.set("theme", theme);
  if (theme === "tovik") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
  const colors = chartColors(root);
  for (const f of themeListeners) f(colors);
  if (theme === "dark") {
    const look = store.get("candles", "tovik");
    if (lookFor(theme, look) !== look) applyCandles(look, root);
  }
  return theme;
}

// Once per installation the old default "tovik" becomes "black".
export function migrateTheme() {
  if (store.get("themeBlack1", false)) return;
  store.set("themeBlack1", true);
  if (store.get("theme", null) === "tovik") store.set("theme", "black");
}
