// The shortcuts dialog: the window's fixed keys and the trading hotkeys that are assigned.
import { dialog } from "../kit/pop.js";
import { bindings, rows as hotkeyRows } from "../trading/hotkeys.js";

export const FIXED_KEYS = [
  ["Ctrl K", "Command bar: go anywhere, run anything, ask Tovik"],
  ["Ctrl B", "Market Watch and Navigator"],
  ["Ctrl M", "Market Watch"],
  ["Ctrl N / Alt N", "Navigator"],
  ["Ctrl T / Alt T", "Tool strip (drawing tools)"],
  ["Ctrl J", "Tovik on or off"],
  ["Ctrl Shift J", "Next Tovik mode: docked, floating, mini, focus"],
  ["/", "Type a command to Tovik"],
  ["Alt 1…7", "Chart layouts"],
  ["V T R H X F P M A N", "Cursor, trend, ray, horizontal, rectangle, Fibonacci, position, measure, alert, note"],
  ["Delete", "Remove the selected drawing"],
  ["W", "Trade box"],
  ["End", "Back to now"],
  ["Space, →", "Play / step bar replay"],
  ["Ctrl ↵", "Backtest in the Lab"],
  ["Esc", "Close, cancel the tool, leave focus"],
];

// The fixed rows, then each assigned hotkey with "+" written as a blank.
export function shortcutRows(map = bindings()) {
  const trading = hotkeyRows(map)
    .filter(([key]) => key && key !== "—")
    .map(([key, text]) => [key.replace(/\+/g, " "), text]);
  return [...FIXED_KEYS, ...trading];
}

// Each blank-separated key of a row is its own cap; "/" and "," separate alternatives.
function caps(keys) {
  const cell = document.createElement("td");
  for (const part of keys.split(" ")) {
    if (part === "/") {
      cell.append(" / ");
      continue;
    }
    const cap = document.createElement("kbd");
    cap.className = "kcap";
    cap.textContent = part;
    cell.append(cap);
  }
  return cell;
}

export function showShortcuts() {
  const body = document.createElement("div");
  const line = document.createElement("p");
  line.textContent = "Trading keys can be changed in Settings → Trading → Edit hotkeys.";
  const table = document.createElement("table");
  table.className = "keys-table";
  for (const [keys, text] of shortcutRows()) {
    const tr = document.createElement("tr");
    const what = document.createElement("td");
    what.textContent = text;
    tr.append(caps(keys), what);
    table.append(tr);
  }
  body.append(line, table);
  return dialog({ title: "Keyboard shortcuts", body, wide: true, buttons: [{ label: "Close", value: null }] });
}
