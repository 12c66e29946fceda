// The page's side of updates without the DOM: the built-in release list, merging it with the
// cloud's, the tags, the sentence split, the dates, what a found release does and the settings
// row's status text. node:test covers it.
import { olderThan } from "./control-rules.js";

export const SITE = "tovik.app";

const r = (version, date, notes) => ({ version, date, notes });

// Newest first; one paragraph each, written for the people who use the app.
export const BUILT_IN_RELEASES = [
  r("0.3.0", "2026-11-25", "The tuning loop is here: hand a strategy to Tovik and it tests, changes and retests it against fresh data until it stops getting better, and shows you every round. Tovik Markets also switches to a black theme that is easier on the eyes during long sessions. Your old theme is one click away in Settings."),
  r("0.2.3", "2026-11-25", "Backtests that stop early now say why. The tester keeps your last five runs side by side."),
  r("0.2.2", "2026-11-25", "Order lines on the chart follow the price scale when you zoom. Dragging a stop past the entry asks first."),
  r("0.2.1", "2026-11-25", "The journal opens faster with thousands of trades. Filters remember what you picked."),
  r("0.2.0", "2026-11-25", "Coded rigs can ask before they trade, trade within a mandate you set, or run on their own. The rig room shows what each one is doing and why."),
  r("0.1.31", "2026-11-24", "The command bar finds settings, symbols and actions as you type. Press Ctrl+K anywhere to open it."),
  r("0.1.30", "2026-11-24", "Market Watch shows the day's change beside each price. Right-click a symbol to open it in a new chart."),
  r("0.1.29", "2026-11-18", "The risk page shows how close you are to your daily loss limit. The gate log lists every order the risk gate held back."),
  r("0.1.28", "2026-11-18", "Prop challenge mode tracks the rules of your challenge and warns you before a trade would break one."),
  r("0.1.26", "2026-11-17", "Layouts keep your charts, studies and drawings per tab. Floating charts can sit on a second screen."),
  r("0.1.24", "2026-11-13", "The strategy library keeps every version of a strategy, so you can compare and go back."),
  r("0.1.23", "2026-11-13", "Sweeps try many settings of a strategy at once and rank them by what you care about."),
  r("0.1.22", "2026-11-13", "Tovik can read your strategy's code and explain what it does in plain words."),
  r("0.1.21", "2026-11-12", "Watches tell you when a price, a study or a pattern does what you asked for."),
  r("0.1.20", "2026-11-12", "The calendar shows the week's market events with their expected impact."),
  r("0.1.19", "2026-11-12", "Drawing tools snap to candle highs and lows. Hold Shift for straight lines."),
  r("0.1.18", "2026-11-11", "The trade box sizes an order from the risk you choose and the distance to your stop."),
  r("0.1.16", "2026-11-09", "Bar replay plays a day back candle by candle, so you can practise without waiting for the market."),
  r("0.1.15", "2026-11-09", "Custom indicators run in their own worker, so a slow script never freezes the chart."),
  r("0.1.14", "2026-11-09", "Studies have a settings panel with colours, inputs and levels."),
  r("0.1.13", "2026-11-04", "The Tovik chat can look at your open positions and suggest stops and targets as cards you send yourself."),
  r("0.1.12", "2026-11-04", "Keyboard shortcuts for buying, selling and closing, listed in Settings."),
  r("0.1.11", "2026-11-04", "Charts load older history as you scroll back."),
  r("0.1.10", "2026-11-04", "The journal lets you add notes and screenshots to each trade."),
  r("0.1.9", "2026-11-04", "Strategy checks point at the line that breaks and say what is wrong."),
  r("0.1.8", "2026-11-04", "The tester shows the equity curve, drawdown and every trade of a backtest."),
  r("0.1.7", "2026-11-04", "The strategy lab lets you write strategies in Tovik Script, JavaScript or Python."),
  r("0.1.6", "2026-11-04", "Sign in with Tovik to use the chat and keep your settings on every computer."),
  r("0.1.5", "2026-11-04", "The Navigator lists your accounts, strategies and rigs in one place."),
  r("0.1.4", "2026-11-04", "Positions and pending orders are drawn on the chart."),
  r("0.1.3", "2026-11-04", "The paper account starts with 10,000 and keeps its history between runs."),
  r("0.1.2", "2026-11-04", "Candles, bars and lines, with moving averages, RSI and MACD."),
  r("0.1.1", "2026-11-04", "Faster start and fixes for the first week's reports."),
  r("0.1.0", "2026-10-27", "The first release of Tovik Markets: charts, a paper account on a sample market and the Tovik assistant."),
];

const text = (v) => (typeof v === "string" ? v : "");

// Keyed by version; only releases with a version and notes; later lists override earlier fields;
// newest first.
export function mergeReleases(...lists) {
  const byVersion = new Map();
  for (const list of lists) {
    for (const rel of Array.isArray(list) ? list : []) {
      if (!rel || typeof rel !== "object" || !text(rel.version)) continue;
      const had = byVersion.get(rel.version) || {};
      const next = { ...had };
      for (const [k, v] of Object.entries(rel)) if (v !== undefined && v !== null) next[k] = v;
      byVersion.set(rel.version, next);
    }
  }
  return [...byVersion.values()]
    .filter((rel) => text(rel.notes))
    .sort((a, b) => (olderThan(a.version, b.version) ? 1 : olderThan(b.version, a.version) ? -1 : 0));
}

export function releaseTag(version, installed, seen) {
  if (installed && version === installed) return "Installed";
  if (installed && olderThan(installed, version)) return "Available";
  if (seen && seen !== "0.0.0" && olderThan(seen, version)) return "New";
  return "";
}

// A break after a full stop followed by white space and a capital letter.
export function sentences(notes) {
  return text(notes)
    .split(/(?<=\.)\s+(?=[A-Z])/)
    .map((s) => s.trim())
    .filter(Boolean);
}

// Day, short month and year of the date's first 10 characters, at noon UTC; "" when unreadable.
export function shortDate(date, locale) {
  const day = text(date).slice(0, 10);
  if (!/^\d{4}-\d{2}-\d{2}$/.test(day)) return "";
  const at = new Date(`${day}T12:00:00Z`);
  if (Number.isNaN(at.getTime())) return "";
  return at.toLocaleDateString(locale, { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" });
}

// What a found release does: "cover" for a critical one, "none" while a download runs or once
// this version was downloaded in this run, else "download".
export function gotAction(state, release) {
  if (release && release.critical === true) return "cover";
  if (state.downloading || (release && state.downloaded === release.version)) return "none";
  return "download";
}

// The status text of the settings row "Updates".
export function updateStatus({ busy, check, current }) {
  if (busy === "install") return "Downloading and installing the update. Tovik Markets restarts by itself when it is done.";
  if (check && check.ok === true && check.available === true) {
    const notes = text(check.notes).slice(0, 200);
    return `Version ${check.version} is ready (you have ${current}).${notes ? ` ${notes}` : ""}`;
  }
  if (check && check.ok === true) return `You have the latest version (${current}).`;
  // The host's sentences end with their own full stop.
  if (check) return `Could not check for updates: ${text(check.error).replace(/\.$/, "") || "no answer"}.`;
  return `Tovik Markets checks ${SITE} for a newer version. Updates are signed: one that does not match our key is refused.`;
}

export const newer = (version, than) => olderThan(than, version);
