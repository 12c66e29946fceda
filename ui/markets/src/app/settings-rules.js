// The settings window's sections, its search and the rows that only write a store key. No DOM
// here, so node:test covers it; settings.js draws the controls.

export const SECTIONS = [
  { id: "general", title: "General", icon: "gear" },
  { id: "appearance", title: "Appearance", icon: "sun" },
  { id: "tovik", title: "Tovik", icon: "chat" },
  { id: "workspace", title: "Workspace", icon: "file" },
  { id: "trading", title: "Trading", icon: "markets" },
  { id: "accounts", title: "Accounts", icon: "wallet" },
  { id: "editor", title: "Tovik Editor", icon: "code" },
  { id: "phone", title: "Phone", icon: "live" },
  { id: "privacy", title: "Privacy", icon: "key" },
  { id: "app", title: "App and data", icon: "layout1" },
];
export const SECTION_IDS = new Set(SECTIONS.map((s) => s.id));

export const searchText = (row) => `${row.title || ""} ${row.text || ""}`.toLowerCase();

// What the content shows: [{section, rows}], for the query or else the chosen section.
export function settingsView(rowsOf, query, chosen) {
  const q = String(query || "").trim().toLowerCase();
  const listed = SECTIONS.filter((s) => rowsOf(s.id).length);
  if (!q) {
    const s = listed.find((x) => x.id === chosen) || listed[0];
    return s ? [{ section: s, rows: rowsOf(s.id) }] : [];
  }
  return listed.map((s) => ({ section: s, rows: rowsOf(s.id).filter((r) => searchText(r).includes(q)) })).filter((g) => g.rows.length);
}

export const nothingMatches = (query) => `Nothing matches \u201c${String(query).trim().toLowerCase()}\u201d.`;

// A number kept within its range and rounded; text that is not a number gives the default.
export function clampNumber(value, low, high, fallback) {
  const n = Number(value);
  if (value === "" || value == null || !Number.isFinite(n)) return fallback;
  return Math.min(high, Math.max(low, Math.round(n)));
}

// Rows that write one key: `kind` toggle (`key`, `def`, `sub` for a field of an object key),
// choice (`options` of [label, value]) or numbers (`fields` of an object key).
export const STORE_ROWS = {
  general: [
    { title: "Tovik marks what it notices", text: "Levels, unusual activity and positions near their stop, pinned to the candle on your chart. Never in the chat.", kind: "toggle", key: "pulse", def: true },
    { title: "Rig notes in the chat", text: "What your rigs explain about their trades shows in the Tovik chat.", kind: "toggle", key: "botNotesInChat", def: true },
    { title: "Sound on alerts and fills", text: "A short tone when an alert fires or an order fills.", kind: "toggle", key: "sound", def: false },
    { title: "Getting started list", text: "A small checklist in the corner that ticks itself off as you use the app.", kind: "toggle", key: "gsShow", def: false },
    { title: "Reduce motion", text: "Fewer animations across the app.", kind: "toggle", key: "motion", def: false },
  ],
  tovik: [
    {
      title: "Tovik and orders",
      text: "",
      kind: "choice",
      key: "tovikAutonomy",
      def: "suggest",
      options: [
        ["Ideas only", "suggest"],
        ["Ask first", "confirm"],
      ],
      texts: {
        suggest: "Tovik prepares order cards; you open one in the trade box and place it yourself.",
        confirm: "Tovik prepares order cards with a one-tap send; nothing goes until you tap it, and the risk gate still decides.",
      },
      tail: " Tovik never sends an order by itself.",
    },
    { title: "Behaviour coach", text: "A quiet note in the chat when a new trade follows a loss within minutes at a bigger size.", kind: "toggle", key: "featOpts", sub: "coach", def: false },
    { title: "Pre-trade check", text: "Three short lines from Tovik before an order from the trade box goes out.", kind: "toggle", key: "featOpts", sub: "precheck", def: false },
    { title: "Session-open briefing", text: "Once a day when the first session of your day opens: the calendar, your levels and open risk.", kind: "toggle", key: "featOpts", sub: "brief", def: true },
    { title: "Desktop notifications", text: "Rig ideas and watch hits as desktop notifications when the window is in the background.", kind: "toggle", key: "featOpts", sub: "notify", def: false, asks: true },
    {
      title: "Tovik workers",
      text: "For big searches Tovik can start other Tovik runs that work at the same time (they only read and analyse). How many at once, and how many model calls one job may use in all.",
      kind: "numbers",
      key: "swarmBudget",
      fields: [
        { label: "At once", sub: "workers", def: 4, low: 1, high: 8 },
        { label: "Calls per job", sub: "calls", def: 40, low: 6, high: 200 },
      ],
    },
  ],
  editor: [
    {
      title: "Tovik and Tovik Coder",
      kind: "choice",
      key: "coderLink",
      def: "ask",
      options: [
        ["Ask me each time", "ask"],
        ["Always allowed", "on"],
        ["Off", "off"],
      ],
      texts: {
        ask: "Tovik in this window asks you before it hands a strategy job to Tovik Coder in the Editor.",
        on: "Tovik hands strategy jobs to Tovik Coder without asking; Tovik Coder reports back here.",
        off: "Tovik never hands jobs to Tovik Coder. You use the Editor yourself.",
      },
    },
    {
      title: "Working steps",
      kind: "choice",
      key: "edMode",
      def: "detailed",
      options: [
        ["Detailed", "detailed"],
        ["Simple", "simple"],
      ],
      texts: { simple: "One line per answer: what Tovik Coder did. Click it to see every step.", detailed: "Every step Tovik Coder takes shows while it works, then folds into one line." },
    },
    {
      title: "Answer length",
      text: "How long Tovik Coder answers in a chat. A chat can set its own in its chat settings.",
      kind: "choice",
      key: "edStyle",
      def: "",
      options: [
        ["Short", "short"],
        ["Balanced", ""],
        ["Thorough", "thorough"],
      ],
    },
    {
      title: "Layout when the Editor opens",
      kind: "choice",
      key: "edLayout",
      def: "keep",
      options: [
        ["As I left it", "keep"],
        ["Chat first", "chat"],
        ["Chart first", "chart"],
      ],
      texts: { keep: "The Editor opens the way you left it.", chart: "Chart and code in the middle, the tester under them, Tovik Coder on the right.", chat: "The conversation in the middle, one view beside it." },
    },
  ],
  privacy: [
    { title: "Send crash reports", text: "When something in Tovik Markets breaks, the error, where it happened and the app version go to the Tovik team so we can fix it. No chat, prices or account details.", kind: "toggle", key: "shareCrashes", def: false },
    { title: "Share Tovik\u2019s self-checks", text: "When Reviser checks Tovik\u2019s work, its verdict and note go to the Tovik team so we can see which mistakes happen and fix them. A note can quote your request.", kind: "toggle", key: "shareReviews", def: true },
    { title: "Share usage counts", text: "How many trades, questions, backtests and rigs, and which coming-soon tools you asked about. Never symbols, prices, sizes, results, code or chat text.", kind: "toggle", key: "shareUsage", def: true },
  ],
};

const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// The value a row's control shows, read from `get(key, fallback)`.
export function rowValue(row, get, field) {
  if (row.kind === "numbers") {
    const v = obj(get(row.key, {}))[field.sub];
    return clampNumber(v, field.low, field.high, field.def);
  }
  if (row.sub) {
    const v = obj(get(row.key, {}))[row.sub];
    return typeof v === "boolean" ? v : row.def;
  }
  const v = get(row.key, row.def);
  if (row.kind === "toggle") return typeof v === "boolean" ? v : row.def;
  return row.options.some(([, value]) => value === v) ? v : row.def;
}

// What the control writes for `input`: [key, value].
export function rowWrite(row, input, get, field) {
  if (row.kind === "numbers") return [row.key, { ...obj(get(row.key, {})), [field.sub]: clampNumber(input, field.low, field.high, field.def) }];
  if (row.sub) return [row.key, { ...obj(get(row.key, {})), [row.sub]: !!input }];
  if (row.kind === "toggle") return [row.key, !!input];
  return [row.key, row.options.some(([, value]) => value === input) ? input : row.def];
}

// A row's explanation: a choice row's follows its value.
export function rowText(row, get) {
  if (row.kind !== "choice" || !row.texts) return row.text || "";
  return (row.texts[rowValue(row, get)] || "") + (row.tail || "");
}
