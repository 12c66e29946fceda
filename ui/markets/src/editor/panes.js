// The side panes and the frame's sizes: which pane a tab click shows and how far a splitter goes.
export const PANES = [
  { id: "info", title: "Overview", text: "This chat at a glance: the strategy, its market, the last test and how much Tovik Coder remembers." },
  { id: "code", title: "Code", text: "The strategy itself. Tovik Coder writes it here and you can edit it too. Check looks for mistakes, Test runs it on past bars." },
  { id: "chart", title: "Chart", text: "The market, with the trades of the last test. Draw on it, then ask Tovik Coder about your drawing." },
  { id: "results", title: "Tester", text: "Run the strategy on past bars: set the deposit and modelling, read the report, tune the inputs." },
  { id: "versions", title: "Versions", text: "Every save and every change by Tovik Coder is kept, so you can always go back." },
  { id: "log", title: "Log", text: "What ran: checks, tests and each step Tovik Coder took." },
  { id: "library", title: "Library", text: "Your strategies in your words, what rigs found about them, and what Tovik remembers: the same library as the main window." },
];

// A click on the tab already shown hides the side area; any other shows its pane.
export function sideKey(ui, id) {
  if (!ui.sideHidden && ui.side === id) return { side: id, sideHidden: true };
  return { side: id, sideHidden: false };
}

export const NAV_MIN = 180;
export const NAV_MAX = 420;
export const SIDE_MIN = 300;
export const SIDE_MAX = 1400;
export const REST_MIN = 340;

// The list is 180 to 420 px; the side pane 300 to 1400 px and never leaves under 340 px for the
// rest of the window.
export function clampWidth(key, width, windowWidth, { navW = 0 } = {}) {
  const w = Math.round(Number(width) || 0);
  if (key === "navW") return Math.min(NAV_MAX, Math.max(NAV_MIN, w));
  const room = Math.max(SIDE_MIN, windowWidth - navW - REST_MIN);
  return Math.min(SIDE_MAX, room, Math.max(SIDE_MIN, w));
}
